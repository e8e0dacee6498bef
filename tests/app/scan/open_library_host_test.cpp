// The library folder and its manifest opened through pm-host's own desktop
// services with recording default handlers: the session is the test's own,
// so no real file manager or program is ever started.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/manifest/write.hpp"
#include "host_helpers.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << file;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host's desktop opens paths with the session's default handlers. Here
// the session is the test's own: handlers and the MIME globs live in the
// temporary data folder, the system's folders are out of reach, and there
// is no session bus, so showing a file falls back to opening its folder.
// The library is written by hand: what is opened does not depend on a build.
TEST(OpenLibraryHost, OpensTheLibraryAndItsManifestWithTheDefaultHandlers) {
  test::TempDir dir;
  fs::create_directories(dir / "out");
  const auto library = dir / "out/My Library";
  test::TempDir home;
  const auto record = dir / "opened";
  const auto handler = dir.write("handler.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s %s\\n' \"$0\" \"$a\"; done >> \"" +
                                                   record.string() + "\"\n");
  fs::permissions(handler, fs::perms::owner_all);
  const auto apps = home / "DATA/applications";
  for (const char* role : {"folders", "tables"}) {
    fs::create_symlink(handler, dir / role);
    put(apps / fmt::format("pm-test-{}.desktop", role),
        fmt::format("[Desktop Entry]\nType=Application\nName={0}\nNoDisplay=true\nMimeType={1};\nExec={2} %u\n", role,
                    std::string(role) == "folders" ? "inode/directory" : "text/csv", (dir / role).string()));
  }
  put(home / "DATA/mime/globs2", "50:text/csv:*.csv\n");
  const std::string mimeapps = "[Default Applications]\ninode/directory=pm-test-folders.desktop\n";
  put(home / "CONFIG/mimeapps.list", mimeapps + "text/csv=pm-test-tables.desktop\n");
  const std::vector<std::string> env = {"XDG_DATA_DIRS=" + (dir / "no-system-data").string(),
                                        "XDG_CONFIG_DIRS=" + (dir / "no-system-config").string(),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};

  // Waits up to ten seconds for the handlers to have recorded `want`.
  const auto opened = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 1000 && got != want; ++i) {
      got = read_all(record);
      if (got != want) std::this_thread::sleep_for(10ms);
    }
    return got;
  };
  // The handlers take a path (%u of a local file gives its path).
  const std::string folder = library.string();
  const std::string folders = (dir / "folders").string(), tables = (dir / "tables").string();
  std::string want;
  {
    test::Host host(home.path(), env);
    ASSERT_TRUE(host.call("set_library", {{"path", library.string()}}).contains("ok"));
    EXPECT_EQ(host.call("open_library")["err"], "The library folder does not exist yet.");
    EXPECT_EQ(host.call("manifest_path")["ok"], Json());
    fs::create_directories(library);
    EXPECT_EQ(host.call("open_manifest")["err"], "The manifest isn't written yet.");
    put(library / "manifest.csv", std::string(manifest::kCsvHeader));

    EXPECT_TRUE(host.call("open_library").contains("ok"));
    want += folders + " " + folder + "\n";
    EXPECT_EQ(opened(want), want);
    EXPECT_EQ(host.call("manifest_path")["ok"], (library / "manifest.csv").string());
    EXPECT_TRUE(host.call("open_manifest").contains("ok"));
    want += tables + " " + folder + "/manifest.csv\n";
    EXPECT_EQ(opened(want), want);
    EXPECT_EQ(host.finish(), 0);
  }
  // Without a program for tables the file is shown in its folder. A new
  // host: the handlers a process has looked up stay as it found them.
  put(home / "CONFIG/mimeapps.list", mimeapps);
  fs::remove(apps / "pm-test-tables.desktop");
  test::Host host(home.path(), env);
  EXPECT_TRUE(host.call("open_manifest").contains("ok"));
  want += folders + " " + folder + "\n";
  EXPECT_EQ(opened(want), want);
}

}  // namespace
}  // namespace pm
