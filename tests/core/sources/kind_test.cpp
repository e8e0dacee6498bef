/*
 * Builds a tree of folders and files named like photo exports and asks detect_source_kind about
 * paths in and around it. The answer comes from the path's own name, its place in the file system
 * and the names one level inside it, and the table pins which of these wins when they disagree.
 */
#include "core/sources/kind.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp.hpp"

namespace pm::sources {
namespace {

namespace fs = std::filesystem;

TEST(DetectSourceKind, FromPathMetadataAndFirstLevelNames) {
  test::TempDir dir;
  // The contents are single letters, not real archives, so a zip can be recognised here by name
  // alone.
  dir.write("Downloads/takeout-20240101T000000Z-001.zip", "z");
  dir.write("Downloads/photos.ZIP", "z");
  dir.write("Downloads/notes.txt", "n");
  dir.write("Mixed/takeout-001.zip", "z");
  dir.write("Mixed/other.jpg", "j");
  dir.write("Exports/Takeout/Google Photos/a.jpg", "j");
  dir.write("Zips/Takeout/takeout-001.zip", "z");
  dir.write("Sync/Amazon-Drive/a.jpg", "a");
  dir.write("Plain/Amazon/a.jpg", "a");
  dir.write("Cloud/iCloud_Photos_Part_1/a.jpg", "a");
  dir.write("Details/Photo Details.csv", "c");
  dir.write("Merely/My iCloud stuff/a.jpg", "a");
  dir.write("Pictures/a.jpg", "a");
  // The target is relative and resolves from the folder that holds the link, so it does lead to
  // the zip above.
  fs::create_directory_symlink("Downloads/photos.ZIP", dir / "zip-link");
  const std::string d = dir.path().string();
  // Several rows name folders that were not created, such as "amazon_drive", so their own name
  // must be enough. One takeout zip decides for Mixed although a photo lies beside it. "Amazon"
  // counts as the path's own name but not as an entry inside it. For "Amazon Photos/Takeout" the
  // last name wins over its parent. The /media, /run/media and /mnt rows turn on depth:
  // "/mnt/backup" is a disk, and one level further down is a plain folder.
  const struct {
    std::string path;
    SourceKind want;
  } cases[] = {
      {d + "/Downloads/takeout-20240101T000000Z-001.zip", SourceKind::takeout_zip},
      {d + "/Downloads/photos.ZIP", SourceKind::takeout_zip},
      {d + "/zip-link", SourceKind::folder},  // a link to a zip is judged by its own name
      {d + "/Downloads", SourceKind::takeout_zip},
      {d + "/Mixed", SourceKind::takeout_zip},
      {d + "/Exports", SourceKind::takeout_folder},
      {d + "/Exports/Takeout", SourceKind::takeout_folder},
      {d + "/Gone/TAKEOUT", SourceKind::takeout_folder},  // by name, also when missing
      {d + "/Zips/Takeout", SourceKind::takeout_zip},      // zips inside come first
      {d + "/Amazon Photos Downloads", SourceKind::amazon},
      {d + "/amazon_drive", SourceKind::amazon},
      {d + "/Backup/Amazon", SourceKind::amazon},
      {d + "/Sync", SourceKind::amazon},
      {d + "/Plain", SourceKind::folder},  // an entry named Amazon alone does not count
      {d + "/Amazon Photos/Takeout", SourceKind::takeout_folder},
      {d + "/me/iCloudDrive", SourceKind::icloud},
      {d + "/Pictures/iCloud Photos", SourceKind::icloud},
      {d + "/Cloud", SourceKind::icloud},
      {d + "/Details", SourceKind::icloud},
      {d + "/Merely", SourceKind::folder},  // an entry merely holding "icloud"
      {d + "/Pictures", SourceKind::folder},
      {"/media/me/USB Disk", SourceKind::disk},
      {"/media/CARD", SourceKind::disk},
      {"/run/media/me/CARD", SourceKind::disk},
      {"/mnt/backup", SourceKind::disk},
      {"/mnt/backup/Photos", SourceKind::folder},
      {"/media/me/USB Disk/DCIM", SourceKind::folder},
      {"/", SourceKind::disk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detect_source_kind(c.path), c.want);
  }
}

}  // namespace
}  // namespace pm::sources
