// The safe-to-erase checklist on fixture jobs built directly in the job
// database: every reason of the three items, the verdict's explanation and
// the texts of times and sizes.
#include "core/safety/gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/backup/job.hpp"
#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "core/manifest/verify_runs.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::safety {
namespace {

constexpr std::int64_t kJob = 1;
// Falls exactly on a full minute, so adding 59 seconds keeps the same text and adding 60 gives
// 14:04.
constexpr std::int64_t kT = 1714572180;  // 2024-05-01 14:03 UTC
// The same bytes are written into the library and hashed for the backup row, which is how the two
// fingerprints come to agree.
constexpr const char* kManifest = "abc  data/a.jpg\n";

// Cases fill this by position, so {"kept", {}, true} is a kept file with a library copy, and {} is
// a scanned file that has no ledger row at all.
struct Ledger {
  const char* outcome = nullptr;  // null: no ledger row
  // A file id in the same database. It is stored as given, so a case can leave it out or point it
  // at a file that isn't kept.
  std::optional<std::int64_t> target;
  bool in_library = false;
  bool is_package = false;
};

// Which disks the fixture's volume queries tell the library and the backup
// folder to be on.
enum class Disks { apart, same, backup_unknown, library_unknown };

// One fixture job in a fresh database: source 1 at /photos/one, a library
// folder and a backup folder, on disks as `disks_` says.
class GateJob {
 public:
  GateJob() {
    auto opened = db::open_job_database(dir_ / "jobs.db");
    EXPECT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    test::add_source(db_, kJob, 1, "/photos/one");
    // The lambda captures this and reads disks_ when it is called, so a test can choose the disks
    // after construction. It also means the fixture must stay where it was built: a copy or move
    // would leave the lambda pointing at the old object.
    volumes_.volume_identity = [this](const std::string& path) -> std::optional<std::string> {
      const auto canonical = [](const test::TempDir& d) { return std::filesystem::canonical(d.path()).string(); };
      // Compared with the canonical folder, because a temporary directory may be reached through a
      // symbolic link and a plain prefix test would then miss.
      if (library::path_within(path, canonical(library_)))
        return disks_ == Disks::library_unknown ? std::nullopt : std::optional<std::string>("8:1");
      if (library::path_within(path, canonical(backup_dir_))) {
        if (disks_ == Disks::backup_unknown) return std::nullopt;
        return std::optional<std::string>(disks_ == Disks::same ? "8:1" : "8:17");
      }
      // Any path outside the two fixture folders has no known disk.
      return std::nullopt;
    };
  }

  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }

  // Files 1..n of source 1 with their ledger rows, in order.
  void add_files(const std::vector<Ledger>& files, std::int64_t source = 1, std::int64_t job = kJob) {
    for (const auto& f : files) {
      test::FileRow row;
      row.job_id = job;
      row.source_id = source;
      // The counter runs on across calls, so files added for several sources never share a name.
      // It starts at 0 while file ids start at 1: f0.jpg is file 1 in a fresh database.
      row.rel_path = fmt::format("f{}.jpg", next_++);
      row.is_package = f.is_package ? 1 : 0;
      const std::int64_t id = test::add_file(db_, row);
      if (f.outcome) test::add_ledger(db_, job, id, f.outcome, f.target);
      // The ledger outcome and the library copy are set independently, which lets a case have a
      // kept file that never reached the library. The id in the destination keeps those paths
      // distinct.
      if (f.in_library)
        exec(fmt::format("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES ({0},{1},'d{0}','h',1)",
                         id, kJob));
    }
  }

  // The gates compare updated_at with the times of verifies and backups, so this value decides
  // whether a check is stale. The library path is the fixture's real folder, which the backup gate
  // needs in order to find the manifest.
  void add_run(const char* state, std::int64_t updated_at, const char* receipt = nullptr) {
    auto st = db_.prepare(
        "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, receipt) VALUES (?1,?2,?3,'done',0,?4,?5)");
    ASSERT_TRUE(st);
    st->bind(1, kJob).bind_text(2, library_.path().string()).bind_text(3, state).bind(4, updated_at);
    if (receipt) {
      st->bind_text(5, receipt);
    } else {
      // Stored as NULL, so that "no receipt" differs from a receipt that can't be parsed.
      st->bind_null(5);
    }
    ASSERT_TRUE(st->run());
  }

  // All problems are booked as missing and taken off the ok count: 10 listed with 3 problems gives
  // 7 ok and 3 missing. The table is made here on demand, so a job without a verify starts without
  // it.
  void add_verify(std::int64_t at, std::int64_t listed, std::int64_t bytes, std::int64_t problems = 0) {
    ASSERT_TRUE(manifest::ensure_verify_runs_table(db_));
    exec(fmt::format(
        "INSERT INTO verify_runs(job_id, library, at, manifest, listed, ok, bytes, missing, mismatched, unreadable) "
        "VALUES ({}, 'L', {}, 'sha256', {}, {}, {}, {}, 0, 0)",
        kJob, at, listed, listed - problems, bytes, problems));
  }

  // The defaults describe a backup that passes against a library last updated at kT, so a case
  // names only what it spoils.
  struct Backup {
    const char* kind = "create";
    const char* result = "ok";
    std::int64_t finished_at = kT;
    bool same_volume = false;
    bool reachable = true;
    bool same_fingerprint = true;
    // When set, this replaces the path chosen by reachable. The folder is only named in the row
    // and is not created.
    const char* folder = nullptr;  // below the backup folder; none: the folder itself
  };
  void add_backup(const Backup& b) {
    ASSERT_TRUE(backup::ensure_backup_table(db_));
    // Rewrites the library's manifest every time, so a case that wants it missing must delete it
    // after this call.
    library_.write("manifest-sha256.txt", kManifest);
    std::string path = b.reachable ? backup_dir_.path().string() : (backup_dir_ / "gone").string();
    if (b.folder) path = (backup_dir_ / b.folder).string();
    const std::string fingerprint = b.same_fingerprint ? hash::blake3_hex(std::string_view(kManifest)) : "0000";
    // The counts are fixed and differ from one another (1 missing, 2 changed, 3 in the way, 4
    // unreadable), so a text that mixes up two columns is caught. They are stored for passing runs
    // too, where the result column decides. The bytes are 1.5 x 1024^3, shown as 1.5 GB.
    auto st = db_.prepare(
        "INSERT INTO backup_runs(job_id, kind, path, library, started_at, finished_at, files, bytes, ok_files, copied, "
        "already_there, missing, mismatched, conflicts, unreadable, result, same_volume, manifest_fingerprint, detail) "
        "VALUES (?1,?2,?3,'L',0,?4,5,1610612736,5,5,0,1,2,3,4,?5,?6,?7,'[]')");
    ASSERT_TRUE(st);
    st->bind(1, kJob).bind_text(2, b.kind).bind_text(3, path).bind(4, b.finished_at).bind_text(5, b.result);
    st->bind(6, b.same_volume ? 1 : 0).bind_text(7, fingerprint);
    ASSERT_TRUE(st->run());
  }

  // Reads the build state afresh on each call, so rows added since the last call are taken into
  // account.
  GateItem library_item() {
    auto run = apply_run_state(db_, kJob);
    EXPECT_TRUE(run) << run.error();
    auto item = gate_library_items(db_, kJob, *run);
    EXPECT_TRUE(item) << item.error();
    return *item;
  }
  GateItem backup_item() {
    auto run = apply_run_state(db_, kJob);
    EXPECT_TRUE(run) << run.error();
    auto item = gate_backup_item(db_, kJob, *run, volumes_);
    EXPECT_TRUE(item) << item.error();
    return *item;
  }
  // The library and backup items default to passing, so unless a test hands in others, the verdict
  // rests on the source's own files.
  SourceGate source_gate(std::int64_t source_id = 1, const GateItem& lib = {"library_verified", true, "L", kT},
                         const GateItem& bak = {"second_copy", true, "B", kT}) {
    auto sources = load_sources(db_, kJob);
    EXPECT_TRUE(sources);
    for (const auto& s : *sources)
      if (s.id == source_id) {
        auto g = gate_source_accounting(db_, kJob, s, lib, bak);
        EXPECT_TRUE(g) << g.error();
        return *g;
      }
    // Reached when the id isn't among the job's sources. The returned gate is empty, which is why
    // tests that index its items check their number first.
    ADD_FAILURE() << "no source " << source_id;
    return {};
  }

  test::TempDir dir_;
  db::JobDatabase db_;
  // Two separate temporary folders, so neither the library nor the backup lies inside the other.
  test::TempDir library_;
  test::TempDir backup_dir_;
  Disks disks_ = Disks::apart;
  library::VolumeQueries volumes_;
  int next_ = 0;
};

// The cases fix the order of the reasons as well as their wording. A copy without a target also
// has no library copy, yet it is reported as pointing at nothing kept. A skipped file in a package
// is named before a cloud placeholder, with only its own kind counted.
TEST(Gate, LedgerItemGivesTheFirstReasonThatApplies) {
  // File ids count from 1 in each case's fresh database.
  const struct {
    const char* name;
    // A target of 1 means the first file in the same list. A copy is judged by its target's
    // library copy: one kept file without such a copy plus one duplicate of it makes 2 files not
    // in the library.
    std::vector<Ledger> files;
    bool pass;
    const char* reason;
  } cases[] = {
      {"no scanned files", {}, false, "This source has no scanned files yet."},
      {"a file without an outcome", {{"kept", {}, true}, {}}, false, "1 of 2 files have no outcome yet."},
      {"a copy pointing at a set-aside file",
       {{"set_aside", {}, true}, {"duplicate_of", 1, false}},
       false,
       "1 files point at a copy that is not kept."},
      {"a copy without a target", {{"merged_into", {}, false}}, false, "1 files point at a copy that is not kept."},
      {"a kept file without its library copy", {{"kept", {}, false}}, false, "1 files are not in the new library yet."},
      {"a copy whose kept target has no library copy",
       {{"kept", {}, false}, {"duplicate_of", 1, false}},
       false,
       "2 files are not in the new library yet."},
      {"a skipped file inside a package before a placeholder",
       {{"skipped", {}, false, true}, {"skipped", {}, false}},
       false,
       "1 files inside a photo library package (like Photos Library.photoslibrary) were not opened, so they are not "
       "in the new library. Export them first."},
      {"a cloud placeholder",
       {{"kept", {}, true}, {"skipped", {}, false}},
       false,
       "1 cloud placeholders were not downloaded, so those photos are not in the new library. Download them first."},
      {"unreadable and non-media files only change the text",
       {{"kept", {}, true}, {"duplicate_of", 1, false}, {"unreadable", {}}, {"skipped_non_media", {}}},
       true,
       "All 4 files are accounted for; 2 unreadable or non-photo files were not copied."},
      {"everything kept or copied", {{"kept", {}, true}, {"merged_into", 1, true}}, true, "All 2 files are accounted for."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateJob j;
    j.add_files(c.files);
    const SourceGate g = j.source_gate();
    ASSERT_EQ(g.items.size(), 3u);
    EXPECT_EQ(g.items[0].id, "ledger_complete");
    EXPECT_EQ(g.items[0].pass, c.pass);
    EXPECT_EQ(g.items[0].reason, c.reason);
    // The accounting is worked out from the current rows, so it has no time of checking to report.
    EXPECT_EQ(g.items[0].at, std::nullopt);
    // With the other two items passing by default, the verdict must equal this item's result.
    EXPECT_EQ(g.safe, c.pass);
  }
}

// A verify can be recorded in two places, as a row of its own or inside the build receipt. The
// newer one is judged, and on a tie the row wins. Whichever is used must be no older than the
// build's last update: a check at kT passes for an update at kT and is stale for one at kT + 1.
TEST(Gate, LibraryItemJudgesTheNewerCheck) {
  // Doubled braces are fmt's escape for literal ones. The outer count of 9 differs from the inner
  // 7, so the expected text shows that the number comes from last_check.
  const std::string receipt_at_t = fmt::format(R"({{"files":9,"last_check":{{"files":7,"ok":7,"problems":0,"at":{}}}}})", kT);
  const std::string receipt_later =
      fmt::format(R"({{"last_check":{{"files":7,"ok":7,"problems":0,"at":{}}}}})", kT + 60);
  const struct {
    const char* name;
    const char* state;  // null: no build run
    std::int64_t updated_at;
    std::optional<std::int64_t> verify_at;
    // Used only when verify_at is set. A byte total of 0 leaves the size out of the sentence,
    // while 536870912 is 512 x 1024 x 1024 and reads 512.0 MB.
    std::int64_t listed, bytes, problems;
    std::string receipt;
    bool pass;
    std::string reason;
    // Set whenever a check was judged, even a stale or failed one. A running build has none
    // although a verify row exists, because that row isn't looked at yet.
    std::optional<std::int64_t> at;
  } cases[] = {
      {"no build", nullptr, 0, {}, 0, 0, 0, "", false, "Your new library hasn't been built yet.", {}},
      {"build running", "running", kT, kT, 3, 0, 0, "", false, "The new library isn't finished yet.", {}},
      {"never verified", "done", kT, {}, 0, 0, 0, "", false,
       "Run verify to read every file of the new library back from the disk.", {}},
      {"receipt that does not read", "done", kT, {}, 0, 0, 0, "{not json", false,
       "Run verify to read every file of the new library back from the disk.", {}},
      {"verified before the last change", "done", kT + 1, kT, 3, 0, 0, "", false,
       "The library changed after the last verify. Run verify again.", kT},
      {"verify of no files", "done", kT, kT, 0, 0, 0, "", false,
       "The last verify (2024-05-01 14:03 UTC) found 0 problems in 0 files.", kT},
      {"verify with problems", "done", kT, kT, 10, 5, 3, "", false,
       "The last verify (2024-05-01 14:03 UTC) found 3 problems in 10 files.", kT},
      {"verify that matched", "done", kT, kT, 10, 536870912, 0, "", true,
       "All 10 files (512.0 MB) read back from the disk and matched on 2024-05-01 14:03 UTC.", kT},
      {"verify without a byte total", "done", kT, kT, 10, 0, 0, "", true,
       "All 10 files read back from the disk and matched on 2024-05-01 14:03 UTC.", kT},
      {"receipt check at the same second: the run is judged", "done", kT, kT, 10, 536870912, 0, receipt_at_t, true,
       "All 10 files (512.0 MB) read back from the disk and matched on 2024-05-01 14:03 UTC.", kT},
      {"a later receipt check wins over a failed run", "done", kT, kT, 10, 5, 3, receipt_later, true,
       "All 7 files read back from the disk and matched on 2024-05-01 14:04 UTC.", kT + 60},
      {"receipt check alone", "done", kT, {}, 0, 0, 0, receipt_at_t, true,
       "All 7 files read back from the disk and matched on 2024-05-01 14:03 UTC.", kT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateJob j;
    if (c.state) j.add_run(c.state, c.updated_at, c.receipt.empty() ? nullptr : c.receipt.c_str());
    if (c.verify_at) j.add_verify(*c.verify_at, c.listed, c.bytes, c.problems);
    const GateItem item = j.library_item();
    EXPECT_EQ(item.id, "library_verified");
    EXPECT_EQ(item.pass, c.pass);
    EXPECT_EQ(item.reason, c.reason);
    EXPECT_EQ(item.at, c.at);
  }
}

// Each build here was last updated at kT, so a backup finished at kT - 1 is stale and one finished
// at kT counts. The second limit on age is the manifest: its current hash must equal the one
// stored with the run, and a library without a manifest can't match.
TEST(Gate, BackupItemJudgesTheNewestRunAgainstTheLibraryAsItIs) {
  const struct {
    const char* name;
    const char* state;  // null: no build run
    std::optional<GateJob::Backup> backup;
    bool delete_manifest;
    bool pass;
    std::string reason;  // "{path}": the backup folder
    std::optional<std::int64_t> at;
    // Last and with a default, so that the many cases with two separate disks can leave it out. An
    // unknown disk on either side fails the item, because a second copy has to be shown to be on
    // another disk. A same disk recorded by the run fails it even when the disks now look
    // separate.
    Disks disks = Disks::apart;
  } cases[] = {
      {"no build", nullptr, GateJob::Backup{}, false, false, "Back up the new library once it is finished.", {}},
      {"build not finished", "paused", GateJob::Backup{}, false, false, "Back up the new library once it is finished.", {}},
      {"no backup", "done", {}, false, false, "No backup yet. Back up the new library to another disk or a NAS.", {}},
      {"finished before the library's last update", "done", GateJob::Backup{.finished_at = kT - 1}, false, false,
       "The library changed after the last backup. Refresh the backup.", kT - 1},
      {"another manifest", "done", GateJob::Backup{.same_fingerprint = false}, false, false,
       "The library changed after the last backup. Refresh the backup.", kT},
      {"the library lost its manifest", "done", GateJob::Backup{}, true, false,
       "The library changed after the last backup. Refresh the backup.", kT},
      {"same disk although it matches", "done", GateJob::Backup{.same_volume = true}, false, false,
       "The backup is on the same disk as the library. Use another disk or a NAS.", kT},
      {"disk not connected", "done", GateJob::Backup{.reachable = false}, false, false,
       "The backup folder {path}/gone isn't reachable right now. Connect the disk or NAS.", kT},
      {"finished in the second of the last update", "done", GateJob::Backup{}, false, true,
       "Backup at {path} holds all 5 files (1.5 GB), checked on 2024-05-01 14:03 UTC.", kT},
      {"cancelled", "done", GateJob::Backup{.result = "cancelled"}, false, false,
       "The last backup was stopped before it finished. Run it again.", kT},
      {"failed backup", "done", GateJob::Backup{.result = "failed"}, false, false,
       "The last backup at {path} found 1 missing and 2 changed files (3 in the way, 4 unreadable).", kT},
      {"failed check of a backup", "done", GateJob::Backup{.kind = "verify", .result = "failed"}, false, false,
       "The last check of the backup at {path} found 1 missing and 2 changed files (3 in the way, 4 unreadable).",
       kT},
      // The run recorded no same disk; the disks as they are told now decide.
      {"the backup's disk cannot be told", "done", GateJob::Backup{}, false, false,
       "Photo Marmix can't tell whether the backup at {path} is on another disk than the library, so it doesn't "
       "count as a second copy yet.",
       kT, Disks::backup_unknown},
      {"the library's disk cannot be told", "done", GateJob::Backup{}, false, false,
       "Photo Marmix can't tell whether the backup at {path} is on another disk than the library, so it doesn't "
       "count as a second copy yet.",
       kT, Disks::library_unknown},
      {"told to be the library's disk now", "done", GateJob::Backup{}, false, false,
       "The backup is on the same disk as the library. Use another disk or a NAS.", kT, Disks::same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateJob j;
    j.disks_ = c.disks;
    if (c.state) j.add_run(c.state, kT);
    if (c.backup) j.add_backup(*c.backup);
    // Must follow add_backup, which writes this file.
    if (c.delete_manifest) std::filesystem::remove(j.library_ / "manifest-sha256.txt");
    const GateItem item = j.backup_item();
    std::string reason = c.reason;
    // Six is the length of "{path}". Only the first occurrence is replaced, so an expected text
    // may hold just one.
    if (auto p = reason.find("{path}"); p != std::string::npos) reason.replace(p, 6, j.backup_dir_.path().string());
    EXPECT_EQ(item.id, "second_copy");
    EXPECT_EQ(item.pass, c.pass);
    EXPECT_EQ(item.reason, reason);
    EXPECT_EQ(item.at, c.at);
  }
}

TEST(Gate, AJobWithoutVerifyOrBackupReadsNoRowsAndMakesBothTables) {
  GateJob j;
  // Without a finished build both gates would stop at their first reason, before turning to the
  // tables this test is about.
  j.add_run("done", kT);
  EXPECT_FALSE(j.library_item().pass);
  EXPECT_FALSE(j.backup_item().pass);
  for (const char* table : {"verify_runs", "backup_runs"}) {
    // Asked after both items were read, since that reading is what creates the tables. Nothing
    // else in this test does: the fixture's own helpers for them aren't called.
    auto n = j.db_.query_int64(fmt::format("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='{}'", table));
    ASSERT_TRUE(n);
    EXPECT_EQ(**n, 1) << table;
  }
}

TEST(Gate, ExplanationNamesTheSourceAndJoinsTheFailingReasons) {
  GateJob j;
  j.add_files({{"kept", {}, true}});
  const SourceGate safe = j.source_gate();
  EXPECT_TRUE(safe.safe);
  EXPECT_EQ(safe.source_path, "/photos/one");
  EXPECT_EQ(safe.source_kind, "folder");
  EXPECT_EQ(safe.explanation,
            "Safe to erase /photos/one: every file is accounted for, the new library read back cleanly, and a checked "
            "backup is on another disk. Photo Marmix never erases anything itself.");

  // The accounting still passes here, so its sentence must be absent and the two failing reasons
  // follow in item order, joined by a space.
  const SourceGate unfinished = j.source_gate(1, {"library_verified", false, "The new library isn't finished yet.", {}},
                                            {"second_copy", false, "Back up the new library once it is finished.", {}});
  EXPECT_FALSE(unfinished.safe);
  EXPECT_TRUE(unfinished.items[0].pass);
  EXPECT_EQ(unfinished.explanation,
            "Not safe to erase /photos/one yet. The new library isn't finished yet. Back up the new library once it "
            "is finished.");
}

// Source 2 has two files without an outcome and job 7 has one more. If either leaked into source
// 1, its text would name missing outcomes instead of 1 file accounted for.
TEST(Gate, CountsStayWithinTheirSourceAndJob) {
  GateJob j;
  test::add_source(j.db_, kJob, 2, "/photos/two", "takeout_zip");
  test::add_source(j.db_, 7, 3, "/photos/other-job");
  j.add_files({{"kept", {}, true}});
  j.add_files({{}, {}}, 2);
  j.add_files({{}}, 3, 7);
  EXPECT_EQ(j.source_gate(1).items[0].reason, "All 1 files are accounted for.");
  const SourceGate two = j.source_gate(2);
  EXPECT_EQ(two.items[0].reason, "2 of 2 files have no outcome yet.");
  EXPECT_EQ(two.source_kind, "takeout_zip");
}

// Overlap is tested in both directions, since erasing a parent folder removes the library as
// surely as erasing the library itself. The whole disk holds both the library and the backup, and
// the library is the one named. The neighbour case shows that whole path segments are compared:
// "L-old" begins with the library's text but isn't inside it.
TEST(Gate, ASourceMeetingTheLibraryOrABackupIsNeverSafe) {
  // Paths from the fixture's library ("L") or the backup ("B", a folder
  // inside the backup fixture's folder, so that its parent holds only the
  // backup); "/" is the whole disk.
  const struct {
    const char* name;
    const char* source;
    bool built;  // false: the library is only chosen
    const char* reason;  // null: the source's own accounting decides
  } cases[] = {
      {"the library itself", "L", true, "This source is your new library at {L}, so erasing it would erase library files too."},
      {"a folder inside the library", "L/2020", true,
       "This source lies inside your new library at {L}, so erasing it would erase library files too."},
      {"the folder holding the library", "L/..", true,
       "This source holds your new library at {L}, so erasing it would erase library files too."},
      {"the whole disk", "/", true,
       "This source holds your new library at {L}, so erasing it would erase library files too."},
      {"a library only chosen", "L/..", false,
       "This source holds your new library at {L}, so erasing it would erase library files too."},
      {"the backup itself", "B", true, "This source is the backup at {B}, so erasing it would erase the backup too."},
      {"a folder inside the backup", "B/2020", true,
       "This source lies inside the backup at {B}, so erasing it would erase the backup too."},
      {"the folder holding the backup", "B/..", true,
       "This source holds the backup at {B}, so erasing it would erase the backup too."},
      {"a neighbour whose name starts like the library's", "L-old", true, nullptr},
      {"a folder elsewhere", "/photos/two", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateJob j;
    const std::string lib = j.library_.path().string();
    const std::string bak = (j.backup_dir_ / "disk/Backup").string();
    std::string source = c.source;
    // Only the first letter is replaced, so "L/2020" becomes a folder below the library and
    // "L-old" a sibling. Afterwards the text starts with the library's path, so the next line
    // leaves it alone.
    if (source[0] == 'L') source = lib + source.substr(1);
    if (source[0] == 'B') source = bak + source.substr(1);
    // The first parent_path drops the ".." segment and the second steps up to the real parent, so
    // the source is stored as a plain path.
    if (source.ends_with("/..")) source = std::filesystem::path(source).parent_path().parent_path().string();
    if (c.built) {
      j.add_run("done", kT);
    } else {
      // With no build run, this setting is the only place that names the library, and the overlap
      // must still be found.
      ASSERT_TRUE(db::put_setting(j.db_, kJob, db::kSettingLibrary, lib));
    }
    j.add_backup({.folder = "disk/Backup"});
    test::add_source(j.db_, kJob, 2, source);
    // A kept file with a library copy would pass the accounting, so a failure below can only come
    // from the overlap.
    j.add_files({{"kept", {}, true}}, 2);
    const SourceGate g = j.source_gate(2);
    ASSERT_EQ(g.items.size(), 3u);
    EXPECT_EQ(g.items[0].id, "ledger_complete");
    if (!c.reason) {
      EXPECT_TRUE(g.safe) << g.explanation;
      continue;
    }
    std::string reason = c.reason;
    // Both placeholders are three characters long, which is the length replaced.
    for (const auto& [key, value] : {std::pair{"{L}", lib}, std::pair{"{B}", bak}})
      if (auto p = reason.find(key); p != std::string::npos) reason.replace(p, 3, value);
    EXPECT_FALSE(g.safe);
    // The overlap is reported in the accounting item's place, so the gate keeps three items and
    // its explanation holds this one reason.
    EXPECT_FALSE(g.items[0].pass);
    EXPECT_EQ(g.items[0].reason, reason);
    EXPECT_EQ(g.explanation, fmt::format("Not safe to erase {} yet. {}", source, reason));
  }
}

// Times are rounded down to the minute, also before 1970: -1 belongs to 23:59 of the day before
// and not to 00:00. Seconds too far out for a calendar date give an empty text.
TEST(GateTexts, TimesAndSizes) {
  const struct {
    std::int64_t secs;
    const char* text;
  } times[] = {
      {0, "1970-01-01 00:00 UTC"},
      {kT, "2024-05-01 14:03 UTC"},
      {kT + 59, "2024-05-01 14:03 UTC"},
      {-1, "1969-12-31 23:59 UTC"},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& t : times) EXPECT_EQ(gate_time_text(t.secs), t.text) << t.secs;

  // Units are powers of 1024, and the unit is chosen before rounding: one byte short of 1 GB still
  // reads 1024.0 MB. The largest value is about 2^64 / 2^30 = 2^34 GB.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0.0 MB"},
      {536'870'912, "512.0 MB"},
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {1'610'612'736, "1.5 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
  };
  for (const auto& s : sizes) EXPECT_EQ(format_size(s.bytes), s.text) << s.bytes;
}

// Position is the outer order and source the inner one. Source a failing at its backup loses to
// source b failing at its ledger, because no source's later item is looked at until the earlier
// position has passed for all of them.
TEST(GateTexts, FirstFailingReasonGoesByPositionThenSource) {
  // The tag goes into each reason, so the expected text tells both which source and which item was
  // picked.
  const auto gate = [](bool a, bool b, bool c, const char* tag) {
    SourceGate g;
    g.items = {{"ledger_complete", a, fmt::format("{} ledger", tag), {}},
               {"library_verified", b, fmt::format("{} library", tag), {}},
               {"second_copy", c, fmt::format("{} backup", tag), {}}};
    return g;
  };
  const struct {
    const char* name;
    std::vector<SourceGate> gates;
    std::optional<std::string> reason;
  } cases[] = {
      {"no sources", {}, std::nullopt},
      {"all pass", {gate(true, true, true, "a")}, std::nullopt},
      {"a later source's ledger before an earlier source's backup",
       {gate(true, true, false, "a"), gate(false, true, false, "b")},
       "b ledger"},
      {"library before backup", {gate(true, true, false, "a"), gate(true, false, true, "b")}, "b library"},
      {"first source wins within a position", {gate(false, true, true, "a"), gate(false, true, true, "b")}, "a ledger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_failing_reason(0, 2, c.gates), c.reason);
  }
}

}  // namespace
}  // namespace pm::safety
