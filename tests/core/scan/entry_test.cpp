#include "core/scan/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::scan {
namespace {

// Files met one after another, as a reading thread meets them, get the
// same folder context from the per-folder memo as worked out on their own:
// also where neighbours differ only in a folder the context reads (a year
// folder, an album, a dated folder) and where a name holds a backslash.
TEST(FolderContexts, EveryFileGetsTheContextOfItsOwnPath) {
  const std::vector<std::string> paths = {
      "a.mov",
      "Takeout/Google Photos/Trip/a.jpg",
      "Takeout/Google Photos/Trip/b.jpg",
      "Takeout/Google Photos/Trip/b.jpg.json",
      "Takeout/Google Photos/Photos from 2019/c.jpg",
      "Takeout/Google Photos/Photos from 2019/d.jpg",
      "Takeout/Google Photos/e.jpg",
      "Takeout/Google Photos",
      "Takeout/Fotos de Google/Playa/f.jpg",
      "2020-05-17 Beach party/g.jpg",
      "2020-05-17 Beach party/h.jpg",
      "2020-05-17 Beach party/sub\\i.jpg",
      "2020-05-17 Beach party/j.jpg",
      "0000_Prints/_print/k.jpg",
      "x/_Edited/l.jpg",
      "x/_Edited/",
      "x\\y/m.jpg",
      "x\\y/n.jpg",
      "2020-05-17 Beach party/o.jpg",
  };
  FolderContexts memo;
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    const ScannedFile want = detect_takeout_folder(7, p, "", 10, 20, "jpg");
    const ScannedFile got = memo.new_record(7, p, 10, 20, "jpg");
    EXPECT_EQ(got.source_id, 7);
    EXPECT_EQ(got.rel_path, p);
    EXPECT_EQ(got.zip_entry, "");
    EXPECT_EQ(got.size, 10u);
    EXPECT_EQ(got.mtime, 20);
    EXPECT_EQ(got.ext, "jpg");
    EXPECT_EQ(got.folder_name, want.folder_name);
    EXPECT_EQ(got.collection, want.collection);
    EXPECT_EQ(got.takeout_album, want.takeout_album);
    EXPECT_EQ(got.album, want.album);
  }
}

}  // namespace
}  // namespace pm::scan
