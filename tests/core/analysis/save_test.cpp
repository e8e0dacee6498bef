/*
 * Runs save_analysis against a job database in a temporary folder and compares the rows it leaves,
 * rendered as text, with expected lines. A case adds file rows, loads them into working tables,
 * then records copies and groups by file name and saves. Loading has to come before copies and
 * groups, because verdicts, assets and groups refer to files by their position in the loaded list,
 * not by database id. One test checks what a save writes into a fresh job, a second that it
 * replaces one job's earlier results and leaves another job alone, and a third that a statement
 * failing midway leaves the stored rows as they were.
 */
#include "core/analysis/save.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/dedupe.hpp"
#include "core/db/accessors.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::analysis {
namespace {

using Lines = std::vector<std::string>;

// A file of the job as a case states it. Source 1 lies at "/s", source 2 at
// "/s-2": the second sorts after the first by source path (load order) but
// before it by display path, since '-' is smaller than '/'.
struct F {
  std::string rel;
  std::int64_t size = 10;
  // Stored as the row's blake3 value, so files with equal cid stand for equal contents. The
  // default is shared, so a case that wants distinct contents has to set it.
  std::string cid = "c";
  int source = 1;
  // Empty means a plain file on disk; otherwise this is the member inside the zip that `rel`
  // names.
  std::string entry = "";
  // Disk identity. The hard link case expects a copy to lose its bytes only when both values are
  // present and equal to those of the kept file.
  std::optional<std::int64_t> dev = std::nullopt, inode = std::nullopt;
  std::string kind = "photo";
};

// One job database in its own folder, its files, and working tables built
// by hand over the loaded list. Files are named by their rel path (and
// "!member" for a zip member), unique within a case.
class Job {
 public:
  // Uses EXPECT because the ASSERT macros return from the enclosing function with a value, which a
  // constructor does not allow.
  Job() {
    auto opened = db::open_job_database(dir_ / "jobs.db");
    EXPECT_TRUE(opened) << opened.error();
    if (opened) db = std::move(*opened);
    // The source ids 1 and 2 are the values that F::source refers to; both sources belong to job
    // 1.
    test::add_source(db, 1, 1, "/s");
    test::add_source(db, 1, 2, "/s-2");
  }

  // May be called several times before load, which reads whatever rows job 1 has by then. Each new
  // id is remembered with its name, so later output can show names instead of ids.
  void files(std::initializer_list<F> list) {
    for (const F& f : list) {
      test::FileRow row;
      row.source_id = f.source;
      row.rel_path = f.rel;
      row.zip_entry = f.entry;
      row.size = f.size;
      row.blake3 = f.cid;
      row.kind = f.kind;
      row.dev = f.dev;
      row.inode = f.inode;
      const std::int64_t id = test::add_file(db, row);
      // A zip member reads "t.zip!z.jpg". pos returns the first match, so a repeated name would
      // hide the later file.
      names_[id] = f.entry.empty() ? f.rel : f.rel + "!" + f.entry;
    }
  }

  // Loads the files; every file an asset of its own unless `joined` puts
  // it into a multi-file asset (primary first) ahead of the singles.
  void load(std::initializer_list<std::vector<std::string>> joined = {}) {
    // A failed ASSERT here returns from load alone and the caller runs on. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE or check HasFatalFailure afterwards.
    auto list = load_analysis_input(db, 1);
    ASSERT_TRUE(list) << list.error();
    t.files = std::move(*list);
    // Verdicts run parallel to the file list. An entry left at its default means the file is no
    // copy, and the expected ledgers show such a file as kept.
    t.verdicts.resize(t.files.size());
    // Marks files that no joined asset has claimed, so the last loop knows which ones still need
    // an asset of their own.
    const std::uint32_t none = UINT32_MAX;
    t.assets.asset_of_file.assign(t.files.size(), none);
    for (const auto& names : joined) {
      GroupedAsset a;
      for (const auto& n : names) a.members.push_back(pos(n));
      // The first name becomes the primary, so a joined list must not be empty.
      a.primary = a.members.front();
      a.kind = AssetKind::live_photo;
      a.rule = "content_id";
      add_asset(std::move(a));
    }
    // Singles are numbered after the joined assets. With d, k, r and s loaded and r and s joined,
    // the joined asset is 0 and d.jpg and k.jpg get 1 and 2.
    for (std::uint32_t f = 0; f < t.files.size(); ++f)
      if (t.assets.asset_of_file[f] == none) add_asset({.members = {f}, .primary = f, .rule = "single"});
  }

  // Gives the position in the loaded list, not the database id. Loaded files must have been added
  // through files(), since names_.at throws for an unknown id.
  std::uint32_t pos(const std::string& name) const {
    for (std::uint32_t f = 0; f < t.files.size(); ++f)
      if (names_.at(t.files[f].id) == name) return f;
    // A function that returns a value cannot use ASSERT, so the miss is recorded as a failure and
    // position 0 is returned to let the case finish.
    ADD_FAILURE() << "no file " << name;
    return 0;
  }
  std::uint32_t asset(const std::string& name) const { return t.assets.asset_of_file[pos(name)]; }

  // Records the verdict and nothing else; a case that also wants a duplicate group has to call
  // group. The bulk case leaves that out, so its ten copies count as duplicates while auto_bytes
  // stays 0.
  void copy(const std::string& name, const std::string& target, const std::string& reason = "byte-identical (BLAKE3)",
            db::LedgerOutcome outcome = db::LedgerOutcome::duplicate_of) {
    t.verdicts[pos(name)] = FileVerdict{pos(target), outcome, reason};
  }

  struct M {
    std::string file;
    AnalysisClass verdict;
    // Values left unset are expected as NULL columns, which groups() leaves out of its text.
    std::optional<double> tile = std::nullopt, mean = std::nullopt;
    std::optional<std::string> detail = std::nullopt;
  };
  void group(AnalysisClass cls, const std::string& keeper, std::initializer_list<M> members) {
    // The key is class plus keeper position, so a second call with the same pair adds to the same
    // group instead of starting another. The order of calls need not match the order of the saved
    // rows.
    auto& list = t.groups[GroupKey{cls, pos(keeper)}];
    for (const M& m : members)
      list.push_back({m.tile, m.mean, m.detail, asset(m.file), pos(m.file), m.verdict});
  }

  Result<AnalysisSummary> save() {
    SaveInput in{t, screenshots, plans, std::chrono::steady_clock::now()};
    return save_analysis(db, 1, in);
  }

  // A null id, as in the keeper column of screenshot groups, reads "-". An id that files() did not
  // create reads "#7" or the like, so an unexpected row shows up in the comparison instead of
  // throwing.
  std::string name(std::optional<std::int64_t> id) const {
    if (!id) return "-";
    auto it = names_.find(*id);
    return it == names_.end() ? fmt::format("#{}", *id) : it->second;
  }

  // Rows as text: groups in id order with their members.
  Lines groups() {
    Lines out;
    auto st = db.prepare(
        "SELECT id, class, keeper_file_id, keeper_reason IS NOT NULL, auto, files, bytes FROM analysis_groups "
        "WHERE job_id=1 ORDER BY id");
    EXPECT_TRUE(st) << st.error();
    auto walked = st->for_each_row([&](db::Statement& r) {
      std::string line = fmt::format("{} keeper={}{} auto={} files={} bytes={}:", r.text(1), name(r.opt_int64(2)),
                                     r.int64(3) ? " (reason)" : "", r.int64(4), r.int64(5), r.int64(6));
      // Ordering by rowid shows the order of insertion: the keeper first, then the members as
      // listed. `IS` compares asset ids so that two NULLs count as equal, where `=` would give
      // NULL.
      auto m = db.prepare(
          "SELECT m.file_id, m.is_keeper, m.asset_id IS f.asset_id, m.verdict, m.tile_max, m.mean_diff, m.detail, "
          "m.job_id FROM analysis_members m JOIN files f ON f.id=m.file_id WHERE m.group_id=?1 ORDER BY m.rowid");
      EXPECT_TRUE(m) << m.error();
      m->bind(1, r.int64(0));
      auto rows = m->for_each_row([&](db::Statement& x) {
        // The WRONG markers appear just when a row disagrees with its file's asset or with job 1.
        // Expected lines can thus leave ids out and still fail on a bad one.
        line += fmt::format(" [{}{}{}{}", name(x.int64(0)), x.int64(1) ? " keeper" : "",
                            x.int64(2) ? "" : " WRONG-ASSET", x.int64(7) == 1 ? "" : " WRONG-JOB");
        // The keeper's own row is expected to have no verdict, which is why it reads "[k.jpg
        // keeper]".
        if (!x.is_null(3)) line += fmt::format(" {}", x.text(3));
        // Whole numbers print without a fraction, so a stored 2.0 reads "tile=2" in the expected
        // lines.
        if (!x.is_null(4)) line += fmt::format(" tile={}", x.real(4));
        if (!x.is_null(5)) line += fmt::format(" mean={}", x.real(5));
        if (!x.is_null(6)) line += fmt::format(" ({})", x.text(6));
        line += "]";
      });
      EXPECT_TRUE(rows) << rows.error();
      out.push_back(line);
    });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }

  // One line per ledger row in file id order. A kept file's reason shows
  // as "<keeper reason>" when it is the keeper_reason of the first group
  // (by id) that the file keeps, whatever the explanation's words.
  Lines ledger() {
    std::map<std::int64_t, std::string> first_reason;
    auto g = db.prepare(
        "SELECT keeper_file_id, keeper_reason FROM analysis_groups WHERE keeper_file_id IS NOT NULL ORDER BY id");
    EXPECT_TRUE(g) << g.error();
    // emplace does not overwrite, and the rows come in id order, so a file that keeps several
    // groups stays mapped to the reason of the lowest id.
    auto gr = g->for_each_row([&](db::Statement& r) { first_reason.emplace(r.int64(0), r.text(1)); });
    EXPECT_TRUE(gr) << gr.error();
    Lines out;
    // Reads the whole table without a job filter, so a row written under another job would appear
    // and be marked WRONG-JOB.
    auto st = db.prepare(
        "SELECT file_id, outcome, reason, target_file_id, target_path, job_id FROM ledger ORDER BY file_id");
    EXPECT_TRUE(st) << st.error();
    auto walked = st->for_each_row([&](db::Statement& r) {
      std::string reason(r.text(2));
      // A reason taken from a later group of the same keeper does not match and is printed in
      // full, which makes the comparison fail.
      if (auto it = first_reason.find(r.int64(0)); it != first_reason.end() && it->second == reason)
        reason = "<keeper reason>";
      std::string line = fmt::format("{}: {} {}", name(r.int64(0)), r.text(1), reason);
      if (!r.is_null(3)) line += fmt::format(" -> {} at {}", name(r.int64(3)), r.text(4));
      if (r.int64(5) != 1) line += " WRONG-JOB";
      out.push_back(line);
    });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }

  test::TempDir dir_;  // first: it outlives the database in it
  db::JobDatabase db;
  WorkingTables t;
  // Indexes of assets, not file positions; cases fill it through asset().
  std::vector<std::uint32_t> screenshots;
  // A plan names its keeper by list position, but the source file inside each item is a database
  // id. Cases have to convert the latter through t.files.
  std::vector<KeeperPlan> plans;

 private:
  void add_asset(GroupedAsset a) {
    // The index is the list size before the push. Setting asset_of_file here keeps both directions
    // in step: each member file points back to the asset that lists it.
    const auto at = static_cast<std::uint32_t>(t.assets.assets.size());
    for (const std::uint32_t f : a.members) t.assets.asset_of_file[f] = at;
    t.assets.assets.push_back(std::move(a));
  }

  std::map<std::int64_t, std::string> names_;
};

// Classes without groups are left out. Each entry ends in a space, also the last one, so expected
// strings need that trailing space, and empty_class_counts_with uses it to find where an entry
// starts.
std::string class_totals(const AnalysisSummary& s) {
  std::string out;
  for (const ClassCount& c : s.classes)
    if (c.groups) out += fmt::format("{}:{}/{}/{} ", analysis_class_word(c.cls), c.groups, c.files, c.bytes);
  return out;
}

// The seven class totals with those of `totals` (as class_totals writes
// them) filled in.
std::array<ClassCount, kAnalysisClassCount> empty_class_counts_with(const std::string& totals) {
  auto out = empty_class_counts();
  for (ClassCount& c : out) {
    const std::string word = fmt::format("{}:", analysis_class_word(c.cls));
    const auto at = totals.find(word);
    // A hit counts only at the start or after a space, so a class word could not match as the tail
    // of a longer one. Classes not found keep their zeros.
    if (at == std::string::npos || (at != 0 && totals[at - 1] != ' ')) continue;
    unsigned long long g = 0, f = 0, b = 0;
    // Reads just behind the colon: "lookalike:1/2/100 " gives 1 group, 2 files and 100 bytes. The
    // temporaries are there because %llu needs pointers to unsigned long long, whatever type the
    // fields have.
    std::sscanf(totals.c_str() + at + word.size(), "%llu/%llu/%llu", &g, &f, &b);
    c.groups = g;
    c.files = f;
    c.bytes = b;
  }
  return out;
}

using enum AnalysisClass;

// Each case builds a fresh job, saves it once and checks groups, ledger and totals. Sizes default
// to 10, so byte sums that a case does not set up explicitly are multiples of ten.
TEST(SaveAnalysis, WritesGroupsMembersAndLedger) {
  const struct {
    const char* name;
    std::function<void(Job&)> build;
    Lines groups;
    Lines ledger;
    std::string totals;  // class:groups/files/bytes of classes with groups
    // auto_bytes sums the bytes of groups shown with auto=1, while the two counts follow the
    // copies' verdicts and do not depend on a group being there.
    std::uint64_t auto_bytes, duplicates, merged;
  } cases[] = {
      {"keeper of a duplicate and a resaved group keeps the first group's reason",
       [](Job& j) {
         j.files({{.rel = "k.jpg", .size = 100, .cid = "k"},
                  {.rel = "longer/name/d.jpg", .size = 100, .cid = "k"},
                  {.rel = "r.jpg", .size = 70, .cid = "r"}});
         j.load();
         j.copy("longer/name/d.jpg", "k.jpg");
         // This group is added first, yet the duplicate group is expected first, so rows follow
         // the order of classes and not of calls. The kept file's reason must then come from the
         // duplicate group.
         j.group(resaved, "k.jpg", {{"r.jpg", resaved, 1.5, 0.25}});
         j.group(duplicate, "k.jpg", {{"longer/name/d.jpg", duplicate}});
       },
       {"duplicate keeper=k.jpg (reason) auto=1 files=1 bytes=100: [k.jpg keeper] [longer/name/d.jpg duplicate]",
        "resaved keeper=k.jpg (reason) auto=0 files=1 bytes=70: [k.jpg keeper] [r.jpg resaved tile=1.5 mean=0.25]"},
       {"k.jpg: kept <keeper reason>",
        "longer/name/d.jpg: duplicate_of byte-identical (BLAKE3) -> k.jpg at /s/k.jpg",
        "r.jpg: kept kept for review: resaved of /s/k.jpg"},
       "duplicate:1/1/100 resaved:1/1/70 ", 100, 1, 0},
      {"a keeper's own reason outranks a review reason given to it earlier",
       [](Job& j) {
         j.files({{.rel = "a.jpg", .cid = "a"}, {.rel = "b.jpg", .cid = "b"}, {.rel = "c.jpg", .cid = "c"}});
         j.load();
         // b.jpg is a member to review in this group and the keeper of the next one. Its ledger
         // row must end with the burst group's keeper reason, although the review reason is met
         // first; c.jpg, a member only, keeps its review reason.
         j.group(resaved, "a.jpg", {{"b.jpg", resaved}});
         j.group(burst, "b.jpg", {{"c.jpg", burst}});
       },
       {"resaved keeper=a.jpg (reason) auto=0 files=1 bytes=10: [a.jpg keeper] [b.jpg resaved]",
        "burst keeper=b.jpg (reason) auto=0 files=1 bytes=10: [b.jpg keeper] [c.jpg burst]"},
       {"a.jpg: kept <keeper reason>", "b.jpg: kept <keeper reason>",
        "c.jpg: kept kept for review: burst of /s/b.jpg"},
       "resaved:1/1/10 burst:1/1/10 ", 0, 0, 0},
      {"a hard link of a kept file adds no bytes; other copies do",
       [](Job& j) {
         // link.jpg matches device 1 and inode 5 and adds nothing. other-dev.jpg has the same
         // inode on another device and no-inode.jpg lacks half of the identity, so each adds 100:
         // three files, 200 bytes.
         j.files({{.rel = "k.jpg", .size = 100, .cid = "k", .dev = 1, .inode = 5},
                  {.rel = "link.jpg", .size = 100, .cid = "k", .dev = 1, .inode = 5},
                  {.rel = "other-dev.jpg", .size = 100, .cid = "k", .dev = 2, .inode = 5},
                  {.rel = "no-inode.jpg", .size = 100, .cid = "k", .dev = 1}});
         j.load();
         for (const char* c : {"link.jpg", "other-dev.jpg", "no-inode.jpg"}) j.copy(c, "k.jpg");
         j.group(duplicate, "k.jpg",
                 {{"link.jpg", duplicate}, {"other-dev.jpg", duplicate}, {"no-inode.jpg", duplicate}});
       },
       {"duplicate keeper=k.jpg (reason) auto=1 files=3 bytes=200: [k.jpg keeper] [link.jpg duplicate] "
        "[other-dev.jpg duplicate] [no-inode.jpg duplicate]"},
       {"k.jpg: kept <keeper reason>", "link.jpg: duplicate_of byte-identical (BLAKE3) -> k.jpg at /s/k.jpg",
        "other-dev.jpg: duplicate_of byte-identical (BLAKE3) -> k.jpg at /s/k.jpg",
        "no-inode.jpg: duplicate_of byte-identical (BLAKE3) -> k.jpg at /s/k.jpg"},
       "duplicate:1/3/200 ", 200, 3, 0},
      {"copies sharing a disk identity only with another copy or a zip member keep their bytes",
       [](Job& j) {
         // x.jpg and y.jpg are links of one another, but the kept k.jpg has no disk identity, so
         // both count: 200 bytes. z.jpg shares its identity with an entry inside a zip, which is
         // no separate file on disk, so its 50 bytes count too and the total is 250.
         j.files({{.rel = "k.jpg", .size = 100, .cid = "k"},
                  {.rel = "x.jpg", .size = 100, .cid = "k", .dev = 1, .inode = 7},
                  {.rel = "y.jpg", .size = 100, .cid = "k", .dev = 1, .inode = 7},
                  {.rel = "t.zip", .size = 50, .cid = "z", .entry = "z.jpg", .dev = 1, .inode = 9},
                  {.rel = "z.jpg", .size = 50, .cid = "z", .dev = 1, .inode = 9}});
         j.load();
         j.copy("x.jpg", "k.jpg");
         j.copy("y.jpg", "k.jpg");
         j.copy("z.jpg", "t.zip!z.jpg");
         j.group(duplicate, "k.jpg", {{"x.jpg", duplicate}, {"y.jpg", duplicate}});
         j.group(duplicate, "t.zip!z.jpg", {{"z.jpg", duplicate}});
       },
       {"duplicate keeper=k.jpg (reason) auto=1 files=2 bytes=200: [k.jpg keeper] [x.jpg duplicate] "
        "[y.jpg duplicate]",
        "duplicate keeper=t.zip!z.jpg (reason) auto=1 files=1 bytes=50: [t.zip!z.jpg keeper] [z.jpg duplicate]"},
       {"k.jpg: kept <keeper reason>", "x.jpg: duplicate_of byte-identical (BLAKE3) -> k.jpg at /s/k.jpg",
        "y.jpg: duplicate_of byte-identical (BLAKE3) -> k.jpg at /s/k.jpg", "t.zip!z.jpg: kept <keeper reason>",
        "z.jpg: duplicate_of byte-identical (BLAKE3) -> t.zip!z.jpg at /s/t.zip!z.jpg"},
       "duplicate:2/3/250 ", 250, 3, 0},
      {"groups of one class follow their keepers' display paths as bytes, not load order",
       [](Job& j) {
         j.files({{.rel = "k.jpg", .cid = "1"},
                  {.rel = "m1.jpg", .cid = "2"},
                  {.rel = "m2.jpg", .cid = "4", .source = 2},
                  {.rel = "m3.jpg", .cid = "5", .source = 2}});
         j.load();
         j.group(lookalike, "k.jpg", {{"m1.jpg", lookalike}});  // /s/k.jpg, loaded first
         j.group(lookalike, "m2.jpg", {{"m3.jpg", lookalike}});  // /s-2/m2.jpg
         // m1.jpg keeps this group and is a member of a lookalike group; its keeper reason wins.
         // m3.jpg is a member of two groups and takes its review reason from this one, the first
         // by id. The lookalike of m2.jpg precedes that of k.jpg because "/s-2" sorts before
         // "/s/".
         j.group(resaved, "m1.jpg", {{"m3.jpg", resaved}});      // an earlier class first
       },
       {"resaved keeper=m1.jpg (reason) auto=0 files=1 bytes=10: [m1.jpg keeper] [m3.jpg resaved]",
        "lookalike keeper=m2.jpg (reason) auto=0 files=1 bytes=10: [m2.jpg keeper] [m3.jpg lookalike]",
        "lookalike keeper=k.jpg (reason) auto=0 files=1 bytes=10: [k.jpg keeper] [m1.jpg lookalike]"},
       {"k.jpg: kept <keeper reason>", "m1.jpg: kept <keeper reason>", "m2.jpg: kept <keeper reason>",
        "m3.jpg: kept kept for review: resaved of /s/m1.jpg"},
       "resaved:1/1/10 lookalike:2/2/20 ", 0, 0, 0},
      {"a member repeating the keeper or another member is skipped, the first row stays",
       [](Job& j) {
         j.files({{.rel = "k.jpg", .cid = "k"}, {.rel = "r.jpg", .cid = "r"}});
         j.load();
         // The second r.jpg entry and the keeper itself get no row, so r.jpg keeps verdict resaved
         // and tile 2. The group's counts are still expected to cover the three listed entries: 3
         // files and 3 x 10 = 30 bytes.
         j.group(resaved, "k.jpg",
                 {{"r.jpg", resaved, 2.0}, {"r.jpg", smaller_copy, 9.0}, {"k.jpg", resaved, 1.0}});
       },
       {"resaved keeper=k.jpg (reason) auto=0 files=3 bytes=30: [k.jpg keeper] [r.jpg resaved tile=2]"},
       {"k.jpg: kept <keeper reason>", "r.jpg: kept kept for review: resaved of /s/k.jpg"},
       "resaved:1/3/30 ", 0, 0, 0},
      {"screenshot groups come after the others, one per asset, keeping earlier review reasons",
       [](Job& j) {
         j.files({{.rel = "k.jpg", .cid = "k"},
                  {.rel = "s1.png", .size = 40, .cid = "s1"},
                  {.rel = "s1.xmp", .size = 2, .cid = "x1", .kind = "sidecar"},
                  {.rel = "s2.png", .size = 30, .cid = "s2"}});
         // The sidecar shares the picture's asset, so the screenshot group has one member row, for
         // s1.png, but counts 2 files and 40 + 2 = 42 bytes. Both files get the review reason in
         // the ledger.
         j.load({{"s1.png", "s1.xmp"}});
         j.screenshots = {j.asset("s1.png"), j.asset("s2.png")};
         // s2.png is also a screenshot, so it appears in two groups. Its ledger reason stays the
         // lookalike one, because screenshot groups come last and do not replace a reason already
         // given.
         j.group(lookalike, "k.jpg", {{"s2.png", lookalike}});
       },
       {"lookalike keeper=k.jpg (reason) auto=0 files=1 bytes=30: [k.jpg keeper] [s2.png lookalike]",
        "screenshot keeper=- auto=0 files=2 bytes=42: [s1.png screenshot (screenshot (no camera data; name, EXIF "
        "comment or screen size))]",
        "screenshot keeper=- auto=0 files=1 bytes=30: [s2.png screenshot (screenshot (no camera data; name, EXIF "
        "comment or screen size))]"},
       {"k.jpg: kept <keeper reason>", "s1.png: kept kept for review: screenshot",
        "s1.xmp: kept kept for review: screenshot", "s2.png: kept kept for review: lookalike of /s/k.jpg"},
       "lookalike:1/1/30 screenshot:2/3/72 ", 0, 0, 0},
      {"every file of a reviewed member's asset is kept for review, with its detail kept",
       [](Job& j) {
         j.files({{.rel = "k.heic", .cid = "k"},
                  {.rel = "b.heic", .size = 20, .cid = "b"},
                  {.rel = "b.mov", .size = 300, .cid = "bm", .kind = "video"},
                  {.rel = "u.jpg", .cid = "u"}});
         j.load({{"b.heic", "b.mov"}});
         // Only the primary is named, but its asset also holds b.mov: the group counts 2 files and
         // 20 + 300 = 320 bytes, and b.mov gets the same ledger reason. u.jpg is in no group and
         // reads "unique".
         j.group(burst, "k.heic", {{"b.heic", burst, std::nullopt, std::nullopt, "shot 2 of a burst"}});
       },
       {"burst keeper=k.heic (reason) auto=0 files=2 bytes=320: [k.heic keeper] [b.heic burst (shot 2 of a burst)]"},
       {"k.heic: kept <keeper reason>", "b.heic: kept kept for review: burst of /s/k.heic",
        "b.mov: kept kept for review: burst of /s/k.heic", "u.jpg: kept unique"},
       "burst:1/2/320 ", 0, 0, 0},
      {"auto_bytes counts duplicate and same_photo groups; merged copies count as merged",
       [](Job& j) {
         j.files({{.rel = "k.jpg", .size = 1000, .cid = "k"},
                  {.rel = "d.jpg", .size = 1000, .cid = "k"},
                  {.rel = "p.jpg", .size = 600, .cid = "p"},
                  {.rel = "r.jpg", .size = 400, .cid = "r"}});
         j.load();
         j.copy("d.jpg", "k.jpg");
         // Takes the merged_into outcome, so it counts in merged and not in duplicates. Its 600
         // bytes join the duplicate's 1000 in auto_bytes, giving 1600; the 400 bytes of the
         // smaller copy stay out because that group has auto=0.
         j.copy("p.jpg", "k.jpg", "same photo, pixels equal", db::LedgerOutcome::merged_into);
         j.group(duplicate, "k.jpg", {{"d.jpg", duplicate}});
         j.group(same_photo, "k.jpg", {{"p.jpg", same_photo, 0.0, 0.0}});
         j.group(smaller_copy, "k.jpg", {{"r.jpg", smaller_copy, 12.0, 2.5}});
       },
       {"duplicate keeper=k.jpg (reason) auto=1 files=1 bytes=1000: [k.jpg keeper] [d.jpg duplicate]",
        "same_photo keeper=k.jpg (reason) auto=1 files=1 bytes=600: [k.jpg keeper] [p.jpg same_photo tile=0 mean=0]",
        "smaller_copy keeper=k.jpg (reason) auto=0 files=1 bytes=400: [k.jpg keeper] [r.jpg smaller_copy tile=12 "
        "mean=2.5]"},
       {"k.jpg: kept <keeper reason>", "d.jpg: duplicate_of byte-identical (BLAKE3) -> k.jpg at /s/k.jpg",
        "p.jpg: merged_into same photo, pixels equal -> k.jpg at /s/k.jpg",
        "r.jpg: kept kept for review: smaller_copy of /s/k.jpg"},
       "duplicate:1/1/1000 same_photo:1/1/600 smaller_copy:1/1/400 ", 1600, 1, 1},
      {"many rows of one outcome and reason go in bulk with the right targets",
       [](Job& j) {
         j.files({{.rel = "a.jpg", .cid = "a"}, {.rel = "b.jpg", .cid = "b"}});
         for (int i = 0; i < 10; ++i) j.files({{.rel = fmt::format("c{}.jpg", i), .cid = "a"}});
         for (int i = 0; i < 10; ++i) j.files({{.rel = fmt::format("l{}.jpg", i), .cid = fmt::format("l{}", i)}});
         j.load();
         // Odd numbers go to a.jpg and even ones to b.jpg, so neighbouring rows share outcome and
         // reason but not target. A bulk write that gave one target to the whole batch would fail
         // here.
         for (int i = 0; i < 10; ++i) j.copy(fmt::format("c{}.jpg", i), i % 2 ? "a.jpg" : "b.jpg");
         // Fills the group directly because group() takes an initializer list, which cannot be
         // built up in a loop.
         auto& members = j.t.groups[GroupKey{lookalike, j.pos("a.jpg")}];
         for (int i = 0; i < 10; ++i) {
           const auto f = j.pos(fmt::format("l{}.jpg", i));
           members.push_back({std::nullopt, std::nullopt, std::nullopt, j.t.assets.asset_of_file[f], f, lookalike});
         }
       },
       {"lookalike keeper=a.jpg (reason) auto=0 files=10 bytes=100: [a.jpg keeper] [l0.jpg lookalike] [l1.jpg "
        "lookalike] [l2.jpg lookalike] [l3.jpg lookalike] [l4.jpg lookalike] [l5.jpg lookalike] [l6.jpg lookalike] "
        "[l7.jpg lookalike] [l8.jpg lookalike] [l9.jpg lookalike]"},
       [] {
         // File ids follow the order of adding, so the ledger reads a, b, c0 to c9, l0 to l9.
         // b.jpg is a copy target but keeps no group, so its reason is "unique" and not a keeper
         // reason.
         Lines l = {"a.jpg: kept <keeper reason>", "b.jpg: kept unique"};
         for (int i = 0; i < 10; ++i)
           l.push_back(fmt::format("c{0}.jpg: duplicate_of byte-identical (BLAKE3) -> {1} at /s/{1}", i,
                                   i % 2 ? "a.jpg" : "b.jpg"));
         for (int i = 0; i < 10; ++i)
           l.push_back(fmt::format("l{}.jpg: kept kept for review: lookalike of /s/a.jpg", i));
         return l;
       }(),
       "lookalike:1/10/100 ", 0, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    c.build(j);
    // An ASSERT that fails inside load ends only that helper, so this check stops the test before
    // it saves half-built tables.
    if (::testing::Test::HasFatalFailure()) return;
    auto saved = j.save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(j.groups(), c.groups);
    EXPECT_EQ(j.ledger(), c.ledger);
    EXPECT_EQ(class_totals(*saved), c.totals);
    EXPECT_EQ(saved->auto_bytes, c.auto_bytes);
    EXPECT_EQ(saved->duplicates, c.duplicates);
    EXPECT_EQ(saved->merged, c.merged);
    EXPECT_TRUE(saved->ledger_complete);
    // The stored copy is the same record, written before the audit.
    auto stored = j.db.prepare("SELECT summary FROM analysis_runs WHERE job_id=1");
    ASSERT_TRUE(stored) << stored.error();
    // The result has two layers: the outer one is false on a database error, the inner one when no
    // row came back. Both are tested before the double dereference.
    auto text = stored->query_one([](db::Statement& r) { return std::string(r.text(0)); });
    ASSERT_TRUE(text && *text) << "no analysis_runs row";
    auto back = read_analysis_summary(**text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_FALSE(back->ledger_complete);
    EXPECT_EQ(class_totals(*back), c.totals);
    EXPECT_EQ(back->auto_bytes, c.auto_bytes);
  }
}


// Every row of the tables the save touches, as text, per job; a table that
// does not exist gives nothing.
Lines snapshot(db::JobDatabase& db, std::string_view job_filter) {
  Lines out;
  for (const char* table : {"assets", "analysis_groups", "analysis_members", "merge_plan", "review_decisions",
                            "analysis_work", "analysis_runs", "settings", "ledger", "files"}) {
    // SELECT * also takes in columns added later. A table whose query cannot be prepared is
    // skipped, so the filter must name a column that each listed table has, or be "true".
    auto st = db.prepare(fmt::format("SELECT * FROM {} WHERE {} ORDER BY rowid", table, job_filter));
    if (!st) continue;
    auto walked = st->for_each_row([&](db::Statement& r) {
      std::string line = table;
      for (int c = 0; c < sqlite3_column_count(r.handle()); ++c) {
        // NULL is tested first, integers and floats print bare, and the rest prints in quotes from
        // its bytes. The number 1 and the text '1' therefore give different lines.
        if (r.is_null(c)) line += " NULL";
        else if (r.column_type(c) == SQLITE_INTEGER) line += fmt::format(" {}", r.int64(c));
        else if (r.column_type(c) == SQLITE_FLOAT) line += fmt::format(" {}", r.real(c));
        else line += fmt::format(" '{}'", r.blob(c));
      }
      out.push_back(line);
    });
    EXPECT_TRUE(walked) << walked.error();
  }
  return out;
}

// Returns -1 on an error or when there is no value. A count(*) cannot be negative, so the caller's
// comparison fails as well.
std::int64_t count(db::JobDatabase& db, const std::string& sql) {
  auto n = db.query_int64(sql);
  EXPECT_TRUE(n) << n.error();
  return n && *n ? **n : -1;
}

// ASSERT leaves this helper only; a caller that must stop on failure has to wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void exec(db::JobDatabase& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error();
}

// A saved comparison of job 1 with the rows a person's review and an
// interrupted run leave beside it, and results of job 2 that no save of
// job 1 may touch.
void seed_previous(Job& j) {
  j.files({{.rel = "k.jpg", .size = 100, .cid = "k"},
           {.rel = "d.jpg", .size = 100, .cid = "k"},
           {.rel = "r.jpg", .size = 80, .cid = "r"},
           {.rel = "s.png", .size = 20, .cid = "s"}});
  ASSERT_NO_FATAL_FAILURE(j.load());
  j.copy("d.jpg", "k.jpg");
  j.group(duplicate, "k.jpg", {{"d.jpg", duplicate}});
  j.group(resaved, "k.jpg", {{"r.jpg", resaved, 1.0, 0.5}});
  j.screenshots = {j.asset("s.png")};
  auto saved = j.save();
  ASSERT_TRUE(saved) << saved.error();
  j.screenshots.clear();
  // load and group append to these tables, so old assets and groups would mix into the next
  // comparison. The screenshot list is cleared with them because its indexes point into the old
  // assets.
  j.t = WorkingTables{};
  test::add_source(j.db, 2, 3, "/o");
  test::FileRow other;
  other.job_id = 2;
  other.source_id = 3;
  other.blake3 = "o";
  const std::int64_t o = test::add_file(j.db, other);
  test::add_ledger(j.db, 2, o, "kept");
  // Both jobs get the same kinds of rows; a save of job 1 must remove its own and leave those of
  // job 2. Both merge_plan rows name job 2's file as keeper, so the job_id column is what tells
  // them apart.
  for (const std::int64_t job : {1, 2}) {
    exec(j.db, fmt::format("INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) "
                           "VALUES ({0}, {1}, 'date', '\"2020\"', {1}, 'exif')",
                           job, o));
    exec(j.db, fmt::format("INSERT INTO review_decisions(job_id, group_id, keeper_file_id, saved_file_ids, source, "
                           "decided_at) VALUES ({}, 1, NULL, '[]', 'person', 5)",
                           job));
    exec(j.db, fmt::format("INSERT INTO analysis_work(job_id, cluster, fingerprint, work) VALUES ({}, 0, 'f', x'00')",
                           job));
    exec(j.db, fmt::format("INSERT INTO settings(job_id, key, value) VALUES ({}, 'analysis_state', 'running')", job));
    // An ordinary setting that has to outlive the save, unlike analysis_state in the same table.
    exec(j.db, fmt::format("INSERT INTO settings(job_id, key, value) VALUES ({}, 'layout', 'y/m')", job));
  }
  exec(j.db, fmt::format("INSERT INTO assets(job_id, kind, primary_file_id, rule, members) VALUES (2, 'single', {}, "
                         "'single', 1)",
                         o));
  // last_insert_rowid() is the asset just inserted on this connection, so no other insert may come
  // between the two statements. The group and its member row below depend on the same order.
  exec(j.db, fmt::format("UPDATE files SET asset_id=last_insert_rowid() WHERE id={}", o));
  exec(j.db, fmt::format("INSERT INTO analysis_groups(job_id, class, keeper_file_id, keeper_reason, auto, files, "
                         "bytes) VALUES (2, 'burst', {}, 'Kept: x', 0, 1, 1)",
                         o));
  exec(j.db, fmt::format("INSERT INTO analysis_members(group_id, job_id, file_id, asset_id, is_keeper) VALUES "
                         "(last_insert_rowid(), 2, {}, NULL, 1)",
                         o));
  // The summary is compared as text only; the tests parse the one of job 1.
  exec(j.db, "INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES (2, 7, '{}')");
}

// Starts from seeded results of two jobs, saves a new comparison of job 1, and counts what is left
// of each kind of row.
TEST(SaveAnalysis, ReplacesOnlyTheJobsPreviousResults) {
  const struct {
    const char* name;
    std::function<void(Job&)> build;  // the new comparison of job 1
    // members includes the keeper's row, and files_with_asset counts files of job 1 whose asset_id
    // is set after the save.
    std::int64_t assets, groups, members, files_with_asset, plan_items;
    std::string totals;
  } cases[] = {
      {"an empty comparison still clears everything", [](Job&) {}, 0, 0, 0, 0, 0, ""},
      {"a new comparison leaves only its own rows",
       [](Job& j) {
         // Joining two of the four files gives 3 assets while all 4 files still have one. The
         // group below names r.jpg but counts its whole asset: 2 files and 80 + 20 = 100 bytes,
         // with 2 member rows including the keeper.
         j.load({{"r.jpg", "s.png"}});
         j.group(lookalike, "d.jpg", {{"r.jpg", lookalike}});
         const std::int64_t r = j.t.files[j.pos("r.jpg")].id;
         j.plans = {{j.pos("d.jpg"),
                     {{MergeField::date, "\"2020-01-01 10:00:00\"", r, MergeSource::exif},
                      {MergeField::album, "\"Summer\"", r, MergeSource::folder}}}};
       },
       3, 1, 2, 4, 2, "lookalike:1/2/100 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    ASSERT_NO_FATAL_FAILURE(seed_previous(j));
    const Lines other_job = snapshot(j.db, "job_id=2");
    c.build(j);
    // Whole seconds, rounded down, to match a finished_at kept in seconds; a save within the same
    // second passes because the check is "not less than".
    const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    auto saved = j.save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(snapshot(j.db, "job_id=2"), other_job);
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM assets WHERE job_id=1"), c.assets);
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM analysis_groups WHERE job_id=1"), c.groups);
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM analysis_members WHERE job_id=1"), c.members);
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM files WHERE job_id=1 AND asset_id IS NOT NULL"), c.files_with_asset);
    // The inner join drops files whose asset_id names no existing asset. Equal counts here and
    // above show that no file still points to a deleted one.
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM files f JOIN assets a ON a.id=f.asset_id WHERE f.job_id=1"),
              c.files_with_asset);
    for (const char* table : {"review_decisions", "analysis_work"})
      EXPECT_EQ(count(j.db, fmt::format("SELECT count(*) FROM {} WHERE job_id=1", table)), 0) << table;
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM merge_plan p JOIN files f ON f.id=p.keeper_file_id "
                          "WHERE p.job_id=1 AND f.rel_path='d.jpg'"),
              c.plan_items);
    // The check above counts plans kept by d.jpg, this one all plans of the job. If both agree,
    // the seeded plan, whose keeper is another file, is gone.
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM merge_plan WHERE job_id=1"), c.plan_items);
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM settings WHERE job_id=1 AND key='analysis_state'"), 0);
    EXPECT_EQ(count(j.db, "SELECT count(*) FROM settings WHERE job_id=1 AND key='layout'"), 1);
    EXPECT_GE(count(j.db, "SELECT finished_at FROM analysis_runs WHERE job_id=1"), before);

    auto stored = j.db.prepare("SELECT summary FROM analysis_runs WHERE job_id=1");
    ASSERT_TRUE(stored) << stored.error();
    auto text = stored->query_one([](db::Statement& r) { return std::string(r.text(0)); });
    ASSERT_TRUE(text && *text);
    auto back = read_analysis_summary(**text);
    ASSERT_TRUE(back) << back.error();
    // Compares the whole array, so classes without groups must be stored as zeros. For the empty
    // comparison that is each of them.
    EXPECT_EQ(back->classes, empty_class_counts_with(c.totals));
    EXPECT_EQ(class_totals(*saved), c.totals);
    EXPECT_EQ(back->files, saved->files);
    EXPECT_EQ(back->assets, static_cast<std::uint64_t>(c.assets));
  }
}

// Makes one step of the save fail per case and expects the earlier steps to be undone too.
// RAISE(ABORT) takes back only the statement that hit it and leaves the transaction open, so the
// rollback has to come from the save itself.
TEST(SaveAnalysis, AFailingStatementLeavesEveryPreviousRow) {
  const struct {
    const char* name;
    // SQL run just before the save. The WHEN conditions let earlier statements of the same kind
    // pass: with NEW.is_keeper=0 the group and its keeper row are already written when the failure
    // comes.
    const char* fault;
  } cases[] = {
      {"clearing an old table", "DROP TABLE merge_plan"},
      {"clearing review decisions",
       "CREATE TRIGGER f BEFORE DELETE ON review_decisions BEGIN SELECT RAISE(ABORT, 'injected'); END"},
      {"clearing asset ids",
       "CREATE TRIGGER f BEFORE UPDATE OF asset_id ON files WHEN NEW.asset_id IS NULL BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END"},
      {"inserting an asset", "CREATE TRIGGER f BEFORE INSERT ON assets BEGIN SELECT RAISE(ABORT, 'injected'); END"},
      {"setting a file's asset",
       "CREATE TRIGGER f BEFORE UPDATE OF asset_id ON files WHEN NEW.asset_id IS NOT NULL BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END"},
      {"inserting a group",
       "CREATE TRIGGER f BEFORE INSERT ON analysis_groups BEGIN SELECT RAISE(ABORT, 'injected'); END"},
      {"inserting a screenshot group",
       "CREATE TRIGGER f BEFORE INSERT ON analysis_groups WHEN NEW.class='screenshot' BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END"},
      {"inserting a member",
       "CREATE TRIGGER f BEFORE INSERT ON analysis_members WHEN NEW.is_keeper=0 BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END"},
      {"writing a copy's ledger row",
       "CREATE TRIGGER f BEFORE UPDATE ON ledger WHEN NEW.outcome='merged_into' BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END"},
      {"writing a kept ledger row",
       "CREATE TRIGGER f BEFORE INSERT ON ledger WHEN NEW.reason='unique' BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END"},
      {"writing a reviewed file's ledger row",
       "CREATE TRIGGER f BEFORE UPDATE ON ledger WHEN NEW.reason LIKE 'kept for review%' BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END"},
      {"writing a merge plan",
       "CREATE TRIGGER f BEFORE INSERT ON merge_plan BEGIN SELECT RAISE(ABORT, 'injected'); END"},
      {"writing the run's summary",
       "CREATE TRIGGER f BEFORE UPDATE ON analysis_runs BEGIN SELECT RAISE(ABORT, 'injected'); END"},
      {"dropping the run state",
       "CREATE TRIGGER f BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT, 'injected'); END"},
  };
  // The seeded save left ledger rows for d.jpg and r.jpg and a run row for job 1, which the BEFORE
  // UPDATE triggers need. v.jpg is new and in no group, so its "unique" row is an insert.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    ASSERT_NO_FATAL_FAILURE(seed_previous(j));
    // The new comparison differs in every table: other assets, groups,
    // verdicts and reasons.
    j.files({{.rel = "u.jpg", .size = 5, .cid = "u"}, {.rel = "v.jpg", .size = 5, .cid = "v"}});
    ASSERT_NO_FATAL_FAILURE(j.load({{"r.jpg", "s.png"}}));
    j.copy("d.jpg", "k.jpg", "same photo", db::LedgerOutcome::merged_into);
    j.group(same_photo, "k.jpg", {{"d.jpg", same_photo, 0.0, 0.0}});
    j.group(burst, "k.jpg", {{"r.jpg", burst}});
    j.screenshots = {j.asset("u.jpg")};
    // Gives the save a plan to write; without one the trigger on merge_plan inserts would have
    // nothing to stop.
    j.plans = {{j.pos("k.jpg"), {{MergeField::caption, "\"at the lake\"", j.t.files[j.pos("d.jpg")].id,
                                   MergeSource::xmp}}}};
    // Installed after seeding, whose own save would otherwise fail, and before the snapshot,
    // because dropping a table changes what the snapshot sees.
    ASSERT_NO_FATAL_FAILURE(exec(j.db, c.fault));
    const Lines before = snapshot(j.db, "true");
    // Two empty snapshots would compare equal and prove nothing.
    ASSERT_FALSE(before.empty());

    auto saved = j.save();
    ASSERT_FALSE(saved);
    // A transaction left open would still show its partial work to this connection and would hold
    // up whatever uses the database next.
    EXPECT_FALSE(j.db.in_transaction());
    EXPECT_EQ(snapshot(j.db, "true"), before);
  }
}

}  // namespace
}  // namespace pm::analysis
