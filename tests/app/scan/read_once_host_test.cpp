// The scan job's read-once mode: with "read_once_apply" set to "on" and a
// library folder chosen, the scan stages its photos in the library; with
// any other value nothing is written there.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/db/accessors.hpp"
#include "core/db/connection.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "core/library/staged.hpp"
#include "host_helpers.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;

// Three cases, each in a fresh home folder, run the same steps and differ in the setting alone.
// Staging is proved by a completion list in the library, its absence by the library folder never
// having been made.
TEST(ScanHost, ReadOnceStagesPhotosInTheLibraryOnlyWhenOn) {
  const struct {
    const char* name;
    // An empty optional leaves the setting unwritten, which is a different case from a stored
    // value other than "on".
    std::optional<std::string> setting;
    bool staged;
  } cases[] = {
      {"on", "on", true},
      {"another value", "yes", false},
      {"unset", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    std::set<std::string> photos;
    // Seeds 7, 8 and 9 give three different pictures. Their BLAKE3 hashes are what the completion
    // list must name later.
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto jpeg = image::encode_jpeg(test::photo_like(64, 48, i + 7), 90);
      ASSERT_TRUE(jpeg) << jpeg.error();
      const auto path = home / fmt::format("Pictures/p{}.jpg", i);
      fs::create_directories(path.parent_path());
      test::write_bytes(path, *jpeg);
      photos.insert(hash::blake3_hex(std::span<const std::uint8_t>(*jpeg)));
    }
    const auto before = test::tree_state(home / "Pictures");
    const auto library = home / "Library";
    {
      // Adding the source through the host leaves a row in sources, and the settings below need
      // its job_id. The host's scope ends before the database is opened directly.
      test::Host host(home.path());
      const Json added = host.call("add_source", {{"path", (home / "Pictures").string()}});
      ASSERT_TRUE(added.contains("ok")) << dump_json(added);
    }
    {
      auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
      ASSERT_TRUE(db) << db.error();
      auto job = db->prepare("SELECT job_id FROM sources LIMIT 1");
      ASSERT_TRUE(job);
      ASSERT_TRUE(*job->step());
      const std::int64_t job_id = job->int64(0);
      ASSERT_TRUE(db::put_setting(*db, job_id, db::kSettingLibrary, library.string()));
      if (c.setting) {
        ASSERT_TRUE(db::put_setting(*db, job_id, db::kSettingReadOnceApply, *c.setting));
      }
    }
    {
      test::Host host(home.path());
      const Json started = host.call("start_scan");
      ASSERT_TRUE(started.contains("ok")) << dump_json(started);
      ASSERT_TRUE(host.wait_event("scan-done"));
      host.wait_event("analysis-done", std::chrono::seconds(60));
    }
    EXPECT_EQ(test::tree_state(home / "Pictures"), before);
    const auto list = staging_folder(library) / "complete-0.pm-scratch";
    // ASSERT, because the list is read next when it should exist.
    ASSERT_EQ(fs::exists(list), c.staged);
    if (!c.staged) {
      EXPECT_FALSE(fs::exists(library));
      continue;
    }
    // A failed read becomes an empty list, which then fails the comparison with the three hashes.
    const auto keys = parse_completion_list(io::read_regular_file(list.c_str()).value_or(""));
    // Compared as sets, so the order in the list doesn't matter.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), photos);
  }
}

}  // namespace
}  // namespace pm
