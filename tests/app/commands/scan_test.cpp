// `start_scan` around its thread: a start that fails leaves the record of the
// last scan as it was.
#include "app/commands/scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

TEST(StartScan, ThreadThatCannotStartKeepsTheLastScanComplete) {
  test::TempDir data;
  App app(nullptr, nullptr);
  CommandTable table;
  register_scan_commands(table);
  Dispatcher d(app, std::move(table), 1);
  AppState& s = app.manage(test::new_test_state(
      data, [](std::function<void()>) -> Result<std::thread> { return fail("Resource temporarily unavailable"); }));
  std::filesystem::create_directories(data / "src");
  {
    auto db = lock_db(s);
    ASSERT_TRUE(db);
    test::add_source(**db, s.job_id, 1, (data / "src").string());
    // What the last scan, which ran to its end, left.
    ASSERT_TRUE(db::put_setting(**db, s.job_id, kSettingScanComplete, "1"));
  }

  auto started = d.call("start_scan", Json::object());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Resource temporarily unavailable");
  EXPECT_FALSE(s.scan.is_set());

  auto db = lock_db(s);
  ASSERT_TRUE(db);
  auto stored = db::get_setting(**db, s.job_id, kSettingScanComplete);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, std::optional<std::string>("1")) << "after a restart the last scan must still read as complete";
}

}  // namespace
}  // namespace pm::app
