// The library folder commands on a real AppState and real folders: every
// refusal of the target check and of set_library, what set_library stores,
// and that plan_space stores nothing. tmpfs mounts stand for volume roots
// and read-only volumes (tests run as root, where modes alone never
// refuse); cases that need one skip when mounting is not permitted.
#include "app/commands/library.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "core/library/library_target.hpp"
#include "platform/linux/volumes.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm::app {
namespace {

namespace fs = std::filesystem;

struct Harness {
  test::TempDir data;
  test::TempDir work;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_library_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
  }
  AppState& state() { return *app.state(); }
  void exec(const std::string& sql) {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    auto r = (*db)->exec(sql);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }
  void add_source(const fs::path& path) {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    test::add_source(**db, state().job_id, 1, fs::canonical(path).native());
  }
  std::optional<std::string> stored_library() {
    auto db = lock_db(state());
    EXPECT_TRUE(db) << db.error();
    auto v = db::get_setting(**db, state().job_id, db::kSettingLibrary);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : std::nullopt;
  }
  Result<std::string> check(const std::string& path) {
    auto db = lock_db(state());
    if (!db) return fail(std::move(db.error()));
    return library::check_library_target(**db, state().job_id, path, platform::system_volume_queries());
  }
};

TEST(LibraryTarget, RefusalsOfTheCheckAndOfSetLibrary) {
  Harness h;
  fs::create_directories(h.work / "src");
  fs::create_directories(h.work / "out");
  fs::create_directories(h.data / "inside");
  h.work.write("file.txt", "x");
  fs::create_directory_symlink(h.work / "out", h.work / "link");
  h.add_source(h.work / "src");
  test::Tmpfs mounted(h.work / "mnt", 1 << 20);
  test::Tmpfs read_only(h.work / "ro", 1 << 20, /*read_only=*/true);
  const bool can_mount = mounted.mounted() && read_only.mounted();
  const std::string work = fs::canonical(h.work.path()).native();
  const std::string data = fs::canonical(h.data.path()).native();
  const std::string data_parent = fs::path(data).parent_path().native();

  const struct {
    const char* name;
    std::string path;
    const char* check;  // refusal code; "" accepted
    const char* set;    // refusal text; "" accepted
    std::string resolved = {};  // when the check accepts
    bool needs_mount = false;
  } cases[] = {
      {"relative", "photos/library", "not_absolute", "not_absolute"},
      {"a '..' component", work + "/out/../out/lib", "not_absolute", "not_absolute"},
      {"the file system root", "/", "not_writable", "not_writable"},
      {"a mount point", work + "/mnt", "not_writable", "not_writable", {}, true},
      {"a file", work + "/file.txt", "not_a_folder", "not_a_folder"},
      {"a folder below a file", work + "/file.txt/lib", "not_writable", "not_writable"},
      {"equal to a source", work + "/src", "inside_source", "inside_source"},
      {"inside a source", work + "/src/lib", "inside_source", "inside_source"},
      {"holding a source", work, "contains_source", "contains_source"},
      {"on a read-only volume", work + "/ro/lib", "not_writable", "not_writable", {}, true},
      {"the data folder", data, "", "inside_app_data", data},
      {"inside the data folder", data + "/inside", "", "inside_app_data", data + "/inside"},
      // The data folder's parent holds the test's other folders, the source
      // among them.
      {"the data folder's parent", data_parent, "contains_source", "contains_source"},
      {"a missing folder inside the data folder", data + "/new/lib", "", "inside_app_data", data + "/new/lib"},
      {"a missing folder through a link", work + "/link/new/lib", "", "", work + "/out/new/lib"},
      {"a missing folder on a mounted volume", work + "/mnt/lib", "", "", work + "/mnt/lib", true},
      // The file system's longest name is 255 bytes: one more cannot be made.
      {"a missing folder named past the name limit", work + "/out/" + std::string(256, 'n') + "/lib", "not_writable",
       "not_writable"},
      {"a missing folder named at the name limit", work + "/out/" + std::string(255, 'n'), "", "",
       work + "/out/" + std::string(255, 'n')},
  };
  int skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_mount && !can_mount) {
      ++skipped;
      continue;
    }
    auto checked = h.check(c.path);
    if (*c.check) {
      ASSERT_FALSE(checked) << *checked;
      EXPECT_EQ(checked.error(), c.check);
    } else {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, c.resolved);
    }
    const auto before = h.stored_library();
    // Blanks around the path are not part of it.
    auto set = h.d->call("set_library", Json{{"path", " \t" + c.path + "  "}});
    if (*c.set) {
      ASSERT_FALSE(set) << dump_json(*set);
      EXPECT_EQ(set.error(), c.set);
      EXPECT_EQ(h.stored_library(), before);
    } else {
      ASSERT_TRUE(set) << set.error();
      EXPECT_EQ(h.stored_library(), c.resolved);
      EXPECT_EQ((*set)["library"], c.resolved);
      EXPECT_EQ((*set)["library_ok"], true);
      EXPECT_EQ((*set)["library_error"], nullptr);
    }
  }

  // With no source in it, a folder holding the data folder is refused for
  // that.
  {
    Harness bare;
    const auto before = bare.stored_library();
    auto holding = bare.d->call("set_library", Json{{"path", data_parent}});
    ASSERT_FALSE(holding) << dump_json(*holding);
    EXPECT_EQ(holding.error(), "contains_app_data");
    EXPECT_EQ(bare.stored_library(), before);
  }

  // A relative path is refused as such, even where it would name the data
  // folder from the process's working folder.
  {
    const fs::path cwd = fs::current_path();
    fs::current_path(h.data.path());
    auto relative = h.d->call("set_library", Json{{"path", "."}});
    fs::current_path(cwd);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "not_absolute");
  }

  // Once the build has started the library stays where it is.
  const auto before = h.stored_library();
  h.exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES(" +
         std::to_string(h.state().job_id) + ", '/elsewhere', 'paused', 'copy', 0, 0)");
  auto started = h.d->call("set_library", Json{{"path", work + "/out/later"}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "apply_started");
  EXPECT_EQ(h.stored_library(), before);
  if (skipped) GTEST_SKIP() << "cannot mount tmpfs: " << skipped << " cases not run";
}

TEST(PlanSpace, PlansForTheStoredFolderOrACandidateAndStoresNothing) {
  Harness h;
  fs::create_directories(h.work / "src");
  fs::create_directories(h.work / "out");
  h.add_source(h.work / "src");
  const std::string work = fs::canonical(h.work.path()).native();
  ASSERT_TRUE(h.d->call("set_library", Json{{"path", work + "/out"}}));
  const struct {
    const char* name;
    Json args;
    std::string library;
    const char* error;  // null: accepted
  } cases[] = {
      {"no candidate", Json::object(), work + "/out", nullptr},
      {"an empty candidate", Json{{"library", ""}}, work + "/out", nullptr},
      {"a blank candidate", Json{{"library", " \t "}}, work + "/out", nullptr},
      {"a candidate elsewhere", Json{{"library", work + "/out/new"}}, work + "/out/new", nullptr},
      {"a refused candidate", Json{{"library", work + "/src/lib"}}, work + "/src/lib", "inside_source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = h.d->call("plan_space", c.args);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["library"], c.library);
    EXPECT_EQ((*plan)["library_ok"], c.error == nullptr);
    EXPECT_EQ((*plan)["library_error"], c.error ? Json(c.error) : Json());
    EXPECT_EQ((*plan)["free_bytes"].is_null(), c.error != nullptr);
    EXPECT_EQ(h.stored_library(), work + "/out");
  }
}

}  // namespace
}  // namespace pm::app
