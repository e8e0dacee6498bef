// A first scan that sets the BLAKE3 index aside walks the files for the
// best dates and totals on another connection while the index is rebuilt.
// Each job here is scanned into two databases, with that walk ahead and
// without it: every row and every summary must be the same. Where a pass
// after the rebuild rewrites files rows (Takeout links, BLAKE3 of files
// whose sizes collide), what the walk ahead read is stale and must be
// thrown away; the log says which way each scan went.
#include "core/scan/driver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/db/connection.hpp"
#include "core/base/log.hpp"
#include "core/scan/settled.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/process_log.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A QuickTime file: its movie header gives it a capture date.
std::string movie(std::size_t mdat, std::uint32_t seed) {
  const std::string ftyp = test::box("ftyp", std::string("qt  \0\0\0\0qt  ", 12));
  return ftyp + test::box("mdat", test::filler(mdat, seed)) + test::box("moov", test::mvhd(test::mac_time(2020, 1, 1)));
}

// `n` empty files that are not media: enough new rows for the index to be
// set aside, each one quick to scan.
void bulk(const std::filesystem::path& root, int n) {
  std::filesystem::create_directories(root / "bulk");
  for (int i = 0; i < n; ++i) {
    const auto p = root / "bulk" / ("n" + std::to_string(i) + ".txt");
    ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  }
}

constexpr int kMany = 21'000;

// Files with and without a date of every kind the scan itself finds.
void dated_and_undated(const std::filesystem::path& root) {
  write(root / "IMG_20170304_101112.mov", test::filler(300, 1));  // from the name
  write(root / "2016-07 Summer/clip.mov", test::filler(301, 2));  // from the folder
  write(root / "movies/qt.mov", movie(500, 3));                   // from QuickTime
  write(root / "movies/plain.mov", test::filler(302, 4));         // none
  write(root / "movies/placeholder.mov", test::filler(303, 5));
}

void takeout_album(const std::filesystem::path& root) {
  write(root / "Takeout/Google Photos/Trip/IMG_1.mov", test::filler(400, 6));
  write(root / "Takeout/Google Photos/Trip/IMG_1.mov.json",
        R"({"title":"IMG_1.mov","photoTakenTime":{"timestamp":"1500000000"}})");
  write(root / "Takeout/Google Photos/Trip/IMG_2.mov", movie(600, 7));
}

// Every row of `table`, each column quoted, in text order. The pool may
// store rows in another order from one scan to the next, so ids of files
// (and of the sidecars' and ledger's rows) stand as the file's path.
std::vector<std::string> dump(db::JobDatabase& db, const std::string& table) {
  const auto path_of = [](const std::string& id) {
    return "(SELECT source_id || ':' || rel_path || ':' || zip_entry FROM files WHERE id=t." + id + ")";
  };
  std::string columns;
  auto names = db.prepare("SELECT name FROM pragma_table_info(?1)");
  EXPECT_TRUE(names) << names.error();
  names->bind_text(1, table);
  EXPECT_TRUE(names->for_each_row([&](const db::Statement& r) {
    const std::string name(r.text(0));
    std::string value = "t." + name;
    if (name == "id" && table != "sources") return;
    if (name == "file_id" || name == "matched_file_id" || name == "target_file_id") value = path_of(name);
    if (name == "sidecar_id")
      value = "(SELECT f.rel_path FROM sidecars s JOIN files f ON f.id=s.file_id WHERE s.id=t.sidecar_id)";
    columns += (columns.empty() ? "quote(" : " || ',' || quote(") + value + ")";
  }));
  std::vector<std::string> rows;
  auto st = db.prepare("SELECT " + columns + " FROM " + table + " t ORDER BY 1");
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) { rows.emplace_back(r.text(0)); }));
  return rows;
}

std::string summary_text(const Result<ScanSummary>& s) {
  EXPECT_TRUE(s) << s.error();
  return s ? dump_json(serialize_scan_summary(*s)) : std::string();
}

// The process log, in a folder of this test: what the scans say of the walk.
class LogTail {
 public:
  // The lines written since the last call.
  std::string next() {
    const std::string all = log_.text();
    std::string out = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return out;
  }

 private:
  test::ProcessLog log_;
  std::size_t seen_ = 0;
};

enum class Ahead { taken, walked_again, not_run };

constexpr std::string_view kTaken = "from the walk beside the BLAKE3 index";
constexpr std::string_view kWalkedAgain = "the files are walked again";

TEST(ScanWalkAhead, GivesTheRowsAndSummariesOfTheWalkAfterThePasses) {
  LogTail log;
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> tree;
    // Changes for a second scan of the same job; none: one scan.
    std::function<void(const std::filesystem::path&)> change;
    Ahead ahead;  // in the last scan
  } cases[] = {
      {"dated and undated files",
       [](const auto& root) {
         bulk(root, kMany);
         dated_and_undated(root);
       },
       nullptr, Ahead::taken},
      {"Takeout sidecars linked during the scan",
       [](const auto& root) {
         bulk(root, kMany);
         takeout_album(root);
         dated_and_undated(root);
       },
       nullptr, Ahead::walked_again},
      {"files of two sources sharing a size, hashed after the store",
       [](const auto& root) {
         bulk(root, kMany);
         write(root / "big/a.mov", movie(2 << 20, 8));
         write(root / "big/lone.mov", movie(3 << 20, 10));
       },
       nullptr, Ahead::walked_again},
      {"a rescan bringing many new files, one gone and one grown",
       [](const auto& root) {
         dated_and_undated(root);
         takeout_album(root);
       },
       [](const auto& root) {
         bulk(root, kMany);
         std::filesystem::remove(root / "movies/plain.mov");
         write(root / "2016-07 Summer/clip.mov", test::filler(999, 11));
         write(root / "2015-03-02/new.mov", test::filler(350, 12));
       },
       Ahead::taken},
      {"too few new files to set the index aside",
       [](const auto& root) {
         bulk(root, 300);
         dated_and_undated(root);
         takeout_album(root);
       },
       nullptr, Ahead::not_run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto root = dir / "src";
    c.tree(root);
    const Source source{1, SourceKind::folder, root, false};
    struct Way {
      bool ahead;
      db::JobDatabase db;
      std::string said;  // the log of the last scan
      std::string totals;
    } ways[2] = {{true, {}, {}, {}}, {false, {}, {}, {}}};
    // Another source of the job, scanned before on its own: its lone
    // large file got a light key only, and its size may come back.
    const auto other_root = dir / "other";
    write(other_root / "big/x.mov", movie(2 << 20, 13));
    const Source other{2, SourceKind::folder, other_root, false};
    for (auto& w : ways) {
      auto db = db::open_job_database(dir / (w.ahead ? "ahead.db" : "after.db"));
      ASSERT_TRUE(db) << db.error();
      test::add_source(*db, 1, 1, root.string());
      test::add_source(*db, 1, 2, other_root.string());
      ScanOptions options;
      ScanToken token;
      ASSERT_TRUE(scan_sources(*db, 1, {other}, options, token));
      w.db = std::move(*db);
    }
    const int scans = c.change ? 2 : 1;
    for (int scan = 0; scan < scans; ++scan) {
      if (scan == 1) c.change(root);
      for (auto& w : ways) {
        ScanOptions options;
        options.pool_threads = 2;
        options.walk_ahead = w.ahead;
        options.placeholder_test = [](std::string_view path, const sources::ListedEntry&) {
          return path.ends_with("/placeholder.mov");
        };
        ScanToken token;
        (void)log.next();
        auto scanned = scan_sources(w.db, 1, {source}, options, token);
        ASSERT_TRUE(scanned) << scanned.error();
        EXPECT_TRUE(scanned->complete);
        w.said = log.next();
        w.totals = dump_json(serialize_scan_summary({*scanned, {}, false}));
      }
    }
    auto& [ahead, after] = ways;
    // Measured by each scan: they may differ under load.
    for (auto* db : {&ahead.db, &after.db})
      ASSERT_TRUE(db->exec("UPDATE sources SET seek_ms=NULL, disk_medium=NULL, disk_origin=NULL, disk_bus=NULL"));
    for (const char* table : {"files", "sidecars", "sources", "ledger"}) {
      SCOPED_TRACE(table);
      const auto want = dump(after.db, table);
      const auto got = dump(ahead.db, table);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]);
    }
    EXPECT_EQ(ahead.totals, after.totals);
    // The summary right after takes the walk the scan kept; it must be the
    // one a fresh connection makes.
    const auto summary = summary_text(load_scan_summary(ahead.db, 1, true));
    EXPECT_EQ(summary, summary_text(load_scan_summary(after.db, 1, true)));
    auto fresh = db::open_job_database(dir / "ahead.db");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(summary, summary_text(load_scan_summary(*fresh, 1, true)));

    EXPECT_EQ(ahead.said.find(kTaken) != std::string::npos, c.ahead == Ahead::taken) << ahead.said;
    EXPECT_EQ(ahead.said.find(kWalkedAgain) != std::string::npos, c.ahead == Ahead::walked_again) << ahead.said;
    EXPECT_EQ(after.said.find(kTaken), std::string::npos) << after.said;
    EXPECT_EQ(after.said.find(kWalkedAgain), std::string::npos) << after.said;
  }
}

}  // namespace
}  // namespace pm::scan
