#include "app/commands/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Harness {
  test::TempDir data;  // the application's data folder
  test::TempDir user;  // where the user saves things
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  AppState* state = nullptr;
  Harness() {
    CommandTable t;
    register_diagnostics_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 2);
    state = &app.manage(test::new_test_state(data));
  }
  Result<Json> run(const std::string& out_path) { return d->call("export_diagnostics", {{"outPath", out_path}}); }
  void sql(const std::string& text) {
    auto db = lock_db(*state);
    ASSERT_TRUE((**db).exec(text));
  }
};

TEST(DiagnosticsExport, TargetNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/report", "/d/report.txt"},       {"/d/Report.TXT", "/d/Report.TXT"},
      {"/d/report.log", "/d/report.log.txt"}, {"/d/.txt", "/d/.txt.txt"},
      {"/d/a.tXt", "/d/a.tXt"},             {"/d/atxt", "/d/atxt.txt"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(diagnostics_target_name(in).string(), out) << in;
}

TEST(DiagnosticsExport, RefusalsWriteNothing) {
  Harness h;
  std::filesystem::create_directories(h.user / "src" / "inner");
  std::filesystem::create_directories(h.user / "lib");
  std::filesystem::create_directories(h.user / "free");
  h.sql("INSERT INTO sources(job_id, kind, path, read_only) VALUES (" + std::to_string(h.state->job_id) +
        ", 'folder', '" + (h.user / "src").string() + "', 0)");
  ASSERT_TRUE([&] {
    auto db = lock_db(*h.state);
    return db::put_setting(**db, h.state->job_id, "library", (h.user / "lib").string()).has_value();
  }());
  const struct {
    const char* name;
    std::string path;
    const char* says;
  } cases[] = {
      {"empty", "", "not_absolute"},
      {"blanks only", "   ", "not_absolute"},
      {"relative", "report.txt", "not_absolute"},
      {"missing folder", (h.user / "nope" / "r.txt").string(), "no_folder"},
      {"in a source root", (h.user / "src" / "r.txt").string(), "inside_source"},
      {"below a source root", (h.user / "src" / "inner" / "r.txt").string(), "inside_source"},
      {"in the library", (h.user / "lib" / "r.txt").string(), "inside_library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.run(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.says);
  }
  EXPECT_TRUE(std::filesystem::is_empty(h.user / "src" / "inner"));
  EXPECT_TRUE(std::filesystem::is_empty(h.user / "lib"));
  // A sibling whose name merely starts like the source is fine.
  std::filesystem::create_directories(h.user / "src2");
  EXPECT_TRUE(h.run((h.user / "src2" / "r").string()));
}

TEST(DiagnosticsExport, ReportContentAndNoReplace) {
  Harness h;
  const auto job = std::to_string(h.state->job_id);
  h.sql("INSERT INTO settings(job_id, key, value) VALUES (0, 'onboarded', '1'), (3, 'library', '/x'), "
        "(" + job + ", 'ai_names.cli_path', '" + std::string(500, 'v') + "'), (" + job + ", 'api_token', 'abc'), "
        "(0, 'user_email', 'a@b')");
  h.sql("INSERT INTO sources(job_id, kind, path, read_only) VALUES (" + job + ", 'takeout_zip', '/z/t.zip', 1)");

  const std::string want = (h.user / "report.txt").string();
  auto r = h.run("  " + (h.user / "report").string() + " ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(want));
  const std::string text = h.user.read("report.txt");
  EXPECT_TRUE(text.starts_with("Photo Marmix diagnostics\n"));
  EXPECT_THAT(text, HasSubstr("App version: 0.9.1\nSystem: linux "));
  EXPECT_THAT(text, HasSubstr("[settings]\nonboarded = 1\njob" + job + ".ai_names.cli_path = " +
                                  std::string(200, 'v') + "\njob3.library = /\u2026\n\n[counts]\n"));
  EXPECT_THAT(text, Not(HasSubstr("token")));
  EXPECT_THAT(text, Not(HasSubstr("email")));
  EXPECT_THAT(text, HasSubstr("[counts]\nsources = 1\nsource 1 kind = takeout_zip\nfiles scanned = 0\n"));
  EXPECT_THAT(text, HasSubstr("undated = 0\nscan running = false\n\n[recent log]\n"));
  EXPECT_FALSE(h.user.exists("report.txt.partial"));

  auto again = h.run((h.user / "report").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "exists");
  EXPECT_EQ(h.user.read("report.txt"), text) << "the existing report is never replaced";
}

// The last build's state and file counts stand just before "scan running";
// before any build there are no such lines.
TEST(DiagnosticsExport, BuildLines) {
  const struct {
    const char* name;
    const char* run;  // state and phase of the job's run row; none when null
    const char* lines;
  } cases[] = {
      {"no build yet", nullptr, "undated = 0\nscan running = false\n"},
      {"finished", "'done', 'manifest'", "undated = 0\nbuild state = done / manifest\nbuild files = 0 of 0\nscan running"},
      {"left running by a closed application", "'running', 'copy'",
       "undated = 0\nbuild state = paused / copy\nbuild files = 0 of 0\nscan running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.run)
      h.sql("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES (" +
            std::to_string(h.state->job_id) + ", '/lib', " + c.run + ", 0, 0)");
    auto r = h.run((h.user / "report.txt").string());
    ASSERT_TRUE(r) << r.error();
    const std::string text = h.user.read("report.txt");
    EXPECT_THAT(text, HasSubstr(c.lines));
    if (!c.run) {
      EXPECT_THAT(text, Not(HasSubstr("build state")));
      EXPECT_THAT(text, Not(HasSubstr("build files")));
    }
  }
}

}  // namespace
}  // namespace pm::app
