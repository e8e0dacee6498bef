// run_verify on a real AppState over a library written with its manifests:
// what it answers, what it stores in the receipt and as a verify_runs row,
// the "gate-changed" it sends, and the failures that store and send
// nothing.
#include "app/commands/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/apply/receipt.hpp"
#include "core/base/log.hpp"
#include "core/db/accessors.hpp"
#include "core/manifest/verify_runs.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/backup_library.hpp"
#include "tests/support/events.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/process_log.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The receipt a finished build of `files` stored, not yet checked.
apply::Receipt built_receipt(const fs::path& library) {
  // The figures agree with each other: 3 kept and 2 proven copies account for the 5 files in, and
  // 15000 bytes in less 9000 in the library gives 6000 freed. `verified` starts true, so a case
  // that expects false shows that the check changed it.
  apply::Receipt r;
  r.library = library.native();
  r.files_in = 5;
  r.kept = 3;
  r.proven_copies = 2;
  r.bytes_in = 15000;
  r.bytes_library = 9000;
  r.bytes_freed = 6000;
  r.accounted = 5;
  r.verified = true;
  r.manifest_path = (library / "manifest.csv").native();
  return r;
}

// The sink is declared before the app that is given its address, so it outlives the app on
// destruction. Tests set up the library and the rows through the helpers, call run_verify through
// `d`, then read the database and the sink.
struct Harness {
  test::TempDir data;
  test::TempDir work;
  test::RecordingSink sink;
  App app{&sink, nullptr};
  std::unique_ptr<Dispatcher> d;
  fs::path library;
  test::LibraryFiles files = test::sample_library(3);
  Harness() {
    CommandTable t;
    register_verify_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
    // This only names the folder. Nothing creates it until a test writes a library, and the case
    // of a library folder that is gone depends on that.
    library = work / "Library";
  }
  AppState& s() { return *app.state(); }
  // The lock taken here is given up when the function returns, so callers get a plain reference
  // and hold nothing while the command runs. It needs a connection that is not poisoned, since
  // there is no value to take otherwise.
  db::JobDatabase& db() { return *s().db.lock().value(); }
  // A failed ASSERT in a void helper like this one leaves the helper only; the test goes on with
  // the failure recorded.
  void choose() { ASSERT_TRUE(db::put_setting(db(), s().job_id, db::kSettingLibrary, library.native())); }
  void run_row(const std::optional<std::string>& receipt) {
    auto st = db().prepare(
        "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, receipt) "
        "VALUES (?1, ?2, 'done', 'done', 1, 1, ?3)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, s().job_id).bind_text(2, library.native());
    // With no receipt the third parameter stays unbound, which SQLite stores as NULL.
    if (receipt) st->bind_text(3, *receipt);
    ASSERT_TRUE(st->run());
  }
  // One library copy per library file, each with its read-back (`ok`), or
  // none for the file named `unread`.
  void copies(bool ok, const std::string& unread = "") {
    auto& conn = db();
    // The source row comes first, then each file row, whose id links the library copy and its
    // read-back to it.
    test::add_source(conn, s().job_id, 1, (work / "src").native());
    for (const auto& [rel, bytes] : files) {
      test::FileRow row;
      row.job_id = s().job_id;
      row.rel_path = rel;
      row.size = static_cast<std::int64_t>(bytes.size());
      const auto id = test::add_file(conn, row);
      auto st = conn.prepare("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES (?1, ?2, ?3, '', ?4)");
      ASSERT_TRUE(st) << st.error();
      st->bind(1, id).bind(2, s().job_id).bind_text(3, rel).bind(4, row.size);
      ASSERT_TRUE(st->run());
      // Skipping here leaves a library copy with no read-back row at all, which is a different
      // state from a row with ok = 0. The tests cover both.
      if (rel == unread) continue;
      auto v = conn.prepare("INSERT INTO library_verified(file_id, job_id, ok) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(v) << v.error();
      v->bind(1, id).bind(2, s().job_id).bind(3, ok ? 1 : 0);
      ASSERT_TRUE(v->run());
    }
  }
  // Tells three states apart: nullopt when there is no run row, "-" when the row holds a NULL
  // receipt, and otherwise the stored text.
  std::optional<std::string> stored_receipt() {
    auto st = db().prepare("SELECT receipt FROM apply_runs WHERE job_id=?1");
    EXPECT_TRUE(st);
    st->bind(1, s().job_id);
    auto row = st->query_one([](db::Statement& r) { return r.is_null(0) ? std::string("-") : std::string(r.text(0)); });
    EXPECT_TRUE(row);
    return row && *row ? std::optional<std::string>(**row) : std::nullopt;
  }
  // "listed ok bytes missing mismatched unreadable manifest" of every row.
  std::vector<std::string> verify_rows() {
    std::vector<std::string> out;
    auto& conn = db();
    // Creating the table if need be lets a job without any recorded check read as an empty list
    // instead of failing on a missing table.
    EXPECT_TRUE(manifest::ensure_verify_runs_table(conn));
    auto st = conn.prepare(
        "SELECT listed, ok, bytes, missing, mismatched, unreadable, manifest, library FROM verify_runs ORDER BY id");
    EXPECT_TRUE(st);
    // The library path is appended after the columns named above, so a row also shows which
    // library was checked.
    EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
      out.push_back(fmt::format("{} {} {} {} {} {} {} {}", r.int64(0), r.int64(1), r.int64(2), r.int64(3), r.int64(4),
                                r.int64(5), r.text(6), r.text(7)));
    }));
    return out;
  }
};

// `verified` stays true only when the check is clean and every library copy has a good read-back.
// A failed read-back, an absent one or no copies at all turn it false although the reply reports
// no problems. Damaged libraries still answer successfully, with the problem counted in the column
// that fits it.
TEST(RunVerify, AnswersStoresAndAnnounces) {
  const std::string first = "2020/01/IMG_0000.jpg";
  const struct {
    const char* name;
    std::function<void(Harness&)> before;
    const char* says;
    bool verified;               // the receipt's, after the check
    const char* row;             // listed ok bytes missing mismatched unreadable
  } cases[] = {
      {"a clean library whose every copy read back", [](Harness& h) { h.copies(true); },
       R"({"files":3,"ok":3,"problems":0})", true, "3 3 9000 0 0 0"},
      {"a clean check of a copy whose read-back failed", [](Harness& h) { h.copies(false); },
       R"({"files":3,"ok":3,"problems":0})", false, "3 3 9000 0 0 0"},
      {"a clean check of a copy never read back", [&](Harness& h) { h.copies(true, first); },
       R"({"files":3,"ok":3,"problems":0})", false, "3 3 9000 0 0 0"},
      {"a clean check of a job without library copies", [](Harness&) {}, R"({"files":3,"ok":3,"problems":0})",
       false, "3 3 9000 0 0 0"},
      {"one missing file",
       [&](Harness& h) {
         // The read-backs are all good here, so the missing file alone has to turn `verified`
         // false.
         h.copies(true);
         fs::remove(h.library / first);
       },
       R"({"files":3,"ok":2,"problems":1})", false, "3 2 6000 1 0 0"},
      {"one changed file",
       [&](Harness& h) {
         h.copies(true);
         // Opening with `in` keeps the existing content, so one byte is overwritten and the size
         // stays the same. Without it the file would be cut to a single byte, and the case would
         // no longer need the content to be compared.
         std::ofstream(h.library / first, std::ios::binary | std::ios::in) << "X";
       },
       R"({"files":3,"ok":2,"problems":1})", false, "3 2 6000 0 1 0"},
      {"a folder in a file's place",
       [&](Harness& h) {
         h.copies(true);
         fs::remove(h.library / first);
         // Something does exist under the listed name, so this counts as unreadable and not as
         // missing.
         fs::create_directory(h.library / first);
       },
       R"({"files":3,"ok":2,"problems":1})", false, "3 2 6000 0 0 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    test::write_finished_library(h.library, h.files);
    h.choose();
    const auto before = built_receipt(h.library);
    h.run_row(apply::serialize_receipt(before));
    // Runs after the library is written and the receipt stored, because some cases then damage
    // files that must already be there.
    c.before(h);

    auto r = h.d->call("run_verify", Json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_json(*r), c.says);

    auto stored = apply::load_receipt(h.db(), h.s().job_id);
    ASSERT_TRUE(stored && *stored);
    apply::Receipt want = before;
    want.verified = c.verified;
    ASSERT_TRUE((*stored)->last_check);
    // The check's time cannot be predicted, so the stored `last_check` is copied into the
    // expectation. The equality below then covers all the other fields, and the lines after it
    // check `last_check` on its own.
    want.last_check = (*stored)->last_check;
    EXPECT_EQ(**stored, want) << "only last_check and verified change";
    // Ties the stored counts to the reply, so the receipt and the answer cannot differ.
    EXPECT_EQ(dump_json(*r), fmt::format(R"({{"files":{},"ok":{},"problems":{}}})", want.last_check->files,
                                         want.last_check->ok, want.last_check->problems));
    // The exact time is unknown; the bound rules out a zero or an elapsed time in place of clock
    // time.
    EXPECT_GT(want.last_check->at, 1'600'000'000);
    // Exactly one row is expected. For one missing file of 3000 bytes it begins "3 2 6000 1 0 0",
    // then names both digest manifests and the library.
    EXPECT_EQ(h.verify_rows(), std::vector<std::string>{fmt::format(
                                   "{} manifest-blake3.txt + manifest-sha256.txt {}", c.row, h.library.native())});
    EXPECT_EQ(h.sink.count("gate-changed"), 1u);
  }
}

// The check needs only the chosen library, so its reply, its verify_runs row and its event do not
// depend on a receipt that can be updated.
TEST(RunVerify, WithoutAReceiptTheCheckIsStillRecorded) {
  const struct {
    const char* name;
    std::optional<std::string> run;  // none: no build run at all
  } cases[] = {
      {"no build run", std::nullopt},
      {"a run without a receipt", std::string()},
      {"a receipt that does not read", std::string(R"({"library":"/l"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    test::write_finished_library(h.library, h.files);
    h.choose();
    // An empty string in the table stands for a run whose receipt is NULL, so it is turned into
    // nullopt here; the first case adds no run row.
    if (c.run) h.run_row(c.run->empty() ? std::nullopt : c.run);
    auto r = h.d->call("run_verify", Json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_json(*r), R"({"files":3,"ok":3,"problems":0})");
    if (c.run) {
      // The stored value must be unchanged: NULL stays NULL, and a receipt that cannot be read is
      // kept as it was, not replaced.
      EXPECT_EQ(h.stored_receipt(), c.run->empty() ? std::optional<std::string>("-") : c.run);
    }
    EXPECT_EQ(h.verify_rows().size(), 1u);
    EXPECT_EQ(h.sink.count("gate-changed"), 1u);
  }
}

TEST(RunVerify, FailuresStoreAndSendNothing) {
  // One log serves all the cases, so each case later looks only at the text added after its own
  // starting length.
  test::ProcessLog test_log;
  const struct {
    const char* name;
    std::function<void(Harness&)> before;
    const char* says;
    bool logged;
  } cases[] = {
      {"no library chosen", [](Harness&) {}, "no_library", false},
      {"a library folder that is gone", [](Harness& h) { h.choose(); }, "No such file or directory", true},
      {"a library without its manifests",
       [](Harness& h) {
         h.choose();
         // The folder exists but holds no manifest, which sets this case apart from the one
         // before, where the library itself is absent.
         fs::create_directories(h.library / "2020");
       },
       "No such file or directory", true},
      {"a folder in a digest manifest's place",
       [](Harness& h) {
         h.choose();
         test::write_finished_library(h.library, h.files);
         // All three manifests are replaced, so no readable one is left to check against, and the
         // error names manifest.csv. Each file has to be removed before a folder can take its
         // name.
         fs::remove(h.library / "manifest-blake3.txt");
         fs::create_directory(h.library / "manifest-blake3.txt");
         fs::remove(h.library / "manifest-sha256.txt");
         fs::create_directory(h.library / "manifest-sha256.txt");
         fs::remove(h.library / "manifest.csv");
         fs::create_directory(h.library / "manifest.csv");
       },
       "manifest.csv: not a regular file", true},
      {"an unavailable connection",
       [](Harness& h) {
         h.choose();
         test::write_finished_library(h.library, h.files);
         // The exception unwinds past the held lock, which leaves the connection poisoned. It is
         // caught at once so that the test can go on to call the command; the library itself is
         // complete and chosen, so the connection is the only cause of failure.
         try {
           auto held = h.s().db.lock();
           throw std::runtime_error("failed while holding the lock");
         } catch (const std::runtime_error&) {
         }
       },
       "The database is unavailable after an error. Restart Photo Marmix.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.before(h);
    // Measured after the set-up, so that anything logged while preparing the case is not taken for
    // the command's own output.
    const auto log_before = test_log.text().size();
    auto r = h.d->call("run_verify", Json::object());
    ASSERT_FALSE(r) << dump_json(*r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
    const std::string logged = test_log.text().substr(log_before);
    if (c.logged) {
      // The log shortens paths; the reason is whole.
      EXPECT_THAT(logged, HasSubstr(" ERROR "));
      // Only the text after the last ": " is looked for, as in "not a regular file" from an error
      // that ends "manifest.csv: not a regular file". The 2 skips the colon and the blank; an
      // error without that separator is compared whole.
      const auto reason = r.error().rfind(": ");
      EXPECT_THAT(logged, HasSubstr(reason == std::string::npos ? r.error() : r.error().substr(reason + 2)));
    } else {
      EXPECT_THAT(logged, Not(HasSubstr(" ERROR ")));
    }
    EXPECT_EQ(h.sink.count("gate-changed"), 0u);
    // A poisoned connection cannot be locked to read the rows, so for that case only the missing
    // event is checked.
    if (!h.s().db.poisoned()) {
      EXPECT_TRUE(h.verify_rows().empty());
    }
  }
}

}  // namespace
}  // namespace pm::app
