/*
 * Checks the functions that judge a file by its name or path text alone, without touching a disk.
 * One sorts names into media, sidecars, archives and skips with a reason, one cuts out the
 * extension, and one finds the Google Photos part of a Takeout path. The tables lean on odd
 * spellings: mixed case, stray dots, backslashes, invalid UTF-8 and letters outside ASCII.
 */
#include "core/sources/names.hpp"

#include <gtest/gtest.h>

namespace pm::sources {
namespace {

const EntryClass kPhoto = EntryClass::of_media(MediaKind::photo);
const EntryClass kVideo = EntryClass::of_media(MediaKind::video);
const EntryClass kSidecar = EntryClass::of(EntryTag::sidecar);
const EntryClass kArchive = EntryClass::of(EntryTag::archive);
const EntryClass kJunk = EntryClass::skip("junk (os/lightroom)");
// Builds the expected reason with the extension in lower case. For names without one, the words
// "no ext" take its place, giving "not media (.no ext)".
EntryClass not_media(const char* ext) { return EntryClass::skip(std::string("not media (.") + ext + ")"); }

TEST(ClassifyName, ByExtensionAndJunkNames) {
  // The flag changes the result for json, which is a sidecar just inside a Takeout. Junk names win
  // over the extension, so "._IMG_0001.JPG" is not a photo. A zip counts as an archive when its
  // name starts with "takeout-" in either case, and "takeout.zip" lacks the dash. Trailing blanks
  // belong to the extension, so "jpg " is not jpg.
  const struct {
    const char* name;
    bool in_takeout;
    EntryClass want;
  } cases[] = {
      {"IMG_0001.JPG", false, kPhoto},
      {"photo.Jpg", false, kPhoto},
      {"raw.CR3", false, kPhoto},
      {"clip.MTS", false, kVideo},
      {"clip.m2ts", false, kVideo},
      {"IMG_0001.AAE", false, kSidecar},
      {"photo.jpg.json", false, not_media("json")},
      {"photo.jpg.json", true, kSidecar},
      {"takeout-20240101T000000Z-001.zip", false, kArchive},
      {"Takeout-1.ZIP", false, kArchive},
      {"takeout.zip", false, not_media("zip")},
      {"export.zip", false, not_media("zip")},
      {"._IMG_0001.JPG", false, kJunk},
      {"._", false, kJunk},
      {"Thumbs.db", false, kJunk},
      {".DS_Store", false, kJunk},
      {"desktop.ini", false, kJunk},
      {"Icon\r", false, kJunk},
      {"Preview.lrprev", false, kJunk},
      {"cache.tmp", false, kJunk},
      {"anything.DB", false, kJunk},
      {"README", false, not_media("no ext")},
      {".nomedia", false, not_media("no ext")},
      {"name.", false, not_media("no ext")},
      {".", false, not_media("no ext")},
      {"archive.tar.gz", false, not_media("gz")},
      {"photo.jpg ", false, not_media("jpg ")},
      {"photo.jpeg2", false, not_media("jpeg2")},
      {"caf\xE9.jpg", false, kPhoto},  // invalid UTF-8 before the extension
      {"\xC3\x89T\xC3\x89.JPG", false, kPhoto},
      {"clip.\xC3\x89", false, not_media("\xC3\xA9")},  // full Unicode lower case of the extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_name(c.name, c.in_takeout), c.want);
  }
}

// A dot at the very start marks a hidden file, not an extension, and nothing after the last dot
// means none. What is found comes back in lower case.
TEST(NameExtension, LastDotUnlessFirst) {
  EXPECT_EQ(name_extension("a.B.JPG"), "jpg");
  EXPECT_EQ(name_extension(".bashrc"), "");
  EXPECT_EQ(name_extension("end."), "");
  EXPECT_EQ(name_extension("none"), "");
}

// The result pairs the first folder below Google Photos with the last name in the path, so
// "a/b/c.jpg" gives "a" and "c.jpg". The folder is empty when the file lies directly inside. A
// path that stops at Google Photos has no file and gives no value. When a path holds two Takeout
// pairs, the first sets the folder, even if that folder is itself called Takeout. Doubled slashes
// are ignored, and localised folder names match regardless of case.
TEST(GooglePhotosFolder, FindsFirstTakeoutPair) {
  const struct {
    const char* path;
    std::optional<GooglePhotosPlace> want;
  } cases[] = {
      {"Takeout/Google Photos/Trip 2019/IMG_1.jpg", GooglePhotosPlace{"Trip 2019", "IMG_1.jpg"}},
      {"takeout\\GOOGLE FOTOS\\IMG_1.jpg", GooglePhotosPlace{"", "IMG_1.jpg"}},
      {"Takeout/Google Photos", std::nullopt},
      {"Takeout//Google Photos/a/b/c.jpg", GooglePhotosPlace{"a", "c.jpg"}},
      {"Takeout/Drive/x.jpg", std::nullopt},
      {"Google Photos/Trip/x.jpg", std::nullopt},
      {"TakeOut/Google \xE3\x83\x95\xE3\x82\xA9\xE3\x83\x88/x.jpg", GooglePhotosPlace{"", "x.jpg"}},
      {"TAKEOUT/GOOGLE FOTO\xC4\x9E" "RAFLAR/A/x.jpg", GooglePhotosPlace{"A", "x.jpg"}},
      {"Takeouts/Google Photos/x.jpg", std::nullopt},
      {"x/Takeout/Google Photos/a/y.json/Takeout/Google Fotos/b/z.jpg", GooglePhotosPlace{"a", "z.jpg"}},
      {"x/Takeout/Google Photos/Takeout/Google Fotos/b/z.jpg", GooglePhotosPlace{"Takeout", "z.jpg"}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_google_photos_folder(c.path), c.want);
  }
}

}  // namespace
}  // namespace pm::sources
