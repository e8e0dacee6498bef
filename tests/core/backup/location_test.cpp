// The backup marker is recognised through the library's one marker reader:
// only a small regular file reads, and a FIFO at the marker's name never
// blocks the check.
#include "core/backup/location.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/library/marker.hpp"
#include "tests/support/temp.hpp"

namespace pm::backup {
namespace {

TEST(BackupMarker, OnlyOurSmallRegularBackupMarkerCounts) {
  const std::string backup = serialize_marker(new_marker(MarkerRole::backup, std::nullopt));
  enum class Put { file, fifo, link, nothing };
  const struct {
    const char* name;
    Put put;
    std::string bytes;
    bool holds;
  } cases[] = {
      {"our backup marker", Put::file, backup, true},
      {"a library marker", Put::file, serialize_marker(new_marker(MarkerRole::library, std::nullopt)), false},
      {"another application's backup marker", Put::file,
       R"({"app":"other","version":"1","role":"backup","created":"","protocol":1,"rule":"r"})", false},
      {"padded past 64 KiB", Put::file, backup + std::string(kMaxMarkerBytes, ' '), false},
      {"a FIFO", Put::fifo, "", false},
      {"a link to our backup marker", Put::link, backup, false},
      {"nothing there", Put::nothing, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::filesystem::create_directories(dir / "bak");
    dir.write("bak/photo.jpg", "someone's photo");
    const auto target = dir / "bak" / std::string(kFolderMarkerName);
    switch (c.put) {
      case Put::file: dir.write("bak/" + std::string(kFolderMarkerName), c.bytes); break;
      case Put::fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
      case Put::link:
        dir.write("elsewhere.json", c.bytes);
        std::filesystem::create_symlink(dir / "elsewhere.json", target);
        break;
      case Put::nothing: break;
    }
    EXPECT_EQ(holds_backup_marker(dir / "bak"), c.holds);
    // A folder that is not empty is taken as it is only when it holds our
    // backup marker; otherwise the backup goes into a folder of its own.
    EXPECT_EQ(propose_backup_folder(dir / "bak", "/photos/Family"),
              c.holds ? dir / "bak" : dir / "bak" / "Family Backup");
  }
}

}  // namespace
}  // namespace pm::backup
