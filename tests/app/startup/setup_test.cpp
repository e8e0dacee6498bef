// The setup hook in this process (the test main points HOME and the XDG
// folders into a temporary folder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <thread>

#include "app/startup.hpp"
#include "app/state.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  return names;
}

TEST(SetupHook, RegistersOneStateWithThreeThumbnailWorkers) {
  App app(nullptr, nullptr);
  EXPECT_EQ(app.state(), nullptr);
  ASSERT_TRUE(setup_app_state(app));
  AppState* first = app.state();
  ASSERT_NE(first, nullptr);
  // Each worker names itself as it starts.
  auto has_workers = [] {
    const auto names = thread_names();
    return names.count("thumb-0") && names.count("thumb-1") && names.count("thumb-2");
  };
  for (int i = 0; i < 500 && !has_workers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has_workers());
  EXPECT_EQ(first->data_folder, std::filesystem::canonical(test::isolated_root() / "data" / "net.veldane.photomarmix"));
  EXPECT_EQ(first->thumb_folder, first->data_folder / "thumbs");
  EXPECT_EQ(first->db_path, first->data_folder / "photo-marmix.db");
  for (auto* slot : {&first->analysis, &first->thumbnails, &first->apply, &first->ai_names, &first->backup})
    EXPECT_FALSE(slot->is_set());
  EXPECT_FALSE(first->scan.is_set());

  // A second run keeps the registered state (and the same current job).
  ASSERT_TRUE(setup_app_state(app));
  EXPECT_EQ(app.state(), first);

  // Queued thumbnail requests are answered by the workers: file 1 does not
  // exist in the fresh database.
  std::promise<int> status;
  first->thumb_queue->push_back(MediaRequest{[&](MediaResponse r) { status.set_value(r.status); }, 1, 320});
  auto f = status.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 404);
}

TEST(SetupHook, FirstLineForm) {
  EXPECT_EQ(first_log_line("0.9.1", "linux", "Debian 12 6.1.0", "x86_64"),
            "Photo Marmix 0.9.1 started on linux Debian 12 6.1.0 (x86_64)");
  EXPECT_EQ(first_log_line("0.9.1", "linux", "", "x86_64"), "Photo Marmix 0.9.1 started on linux  (x86_64)")
      << "an unknown version leaves two blanks";
}

}  // namespace
}  // namespace pm::app
