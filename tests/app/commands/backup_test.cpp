// Backups end to end on a real AppState: a library written with its
// manifests on one tmpfs, backups on another. Create, create again, verify,
// the per-file problems, cancelling in the proof phase, the records, the
// folder check with its proposal and refusals, and the start's refusals.
// Mounting needs privileges; without them the tests skip.
#include "app/commands/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "app/app.hpp"
#include "app/jobs/backup_job.hpp"
#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/backup_library.hpp"
#include "tests/support/events.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Reads in binary mode, so contents compare byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cancels the running backup from its first report of the proof phase,
// which comes on the job's own thread, so the cancel lands before the next
// proof file every time.
class Sink : public test::RecordingSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    // The name is tested before the payload is looked into, so "phase" is read only from progress
    // reports.
    if (cancel_in_proof && name == "backup-progress" && payload["phase"] == "proof" && state)
      request_stop(state->backup);
    // Recorded after the stop request, so whoever sees the report here can rely on the cancel
    // being in place.
    test::RecordingSink::emit(name, payload);
  }
  // Copies the payloads of one event in the order they were sent, so back() is the latest.
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  // Atomic because the test sets it on its own thread while the job's thread reads it in emit.
  std::atomic<bool> cancel_in_proof{false};
  AppState* state = nullptr;
};

// Members are destroyed in reverse order, so both disks go before the work folder that holds their
// mount points, and the app goes before the sink it points at.
struct Harness {
  test::TempDir data;
  test::TempDir work;
  Sink sink;
  App app{&sink, nullptr};
  std::unique_ptr<Dispatcher> d;
  std::unique_ptr<test::Tmpfs> lib_disk;
  std::unique_ptr<test::Tmpfs> backup_disk;
  fs::path library;
  test::LibraryFiles files = test::sample_library(6);

  Harness() {
    CommandTable t;
    register_backup_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 2);
    app.manage(test::new_test_state(data));
    // Possible only once the state is managed; until then the pointer is null and emit does not
    // try to cancel.
    sink.state = &state();
    // Library and backup need separate mounts, because a target on the library's own file system
    // is refused with "same_volume".
    lib_disk = std::make_unique<test::Tmpfs>(work / "libdisk", 8u << 20);
    backup_disk = std::make_unique<test::Tmpfs>(work / "disk", 8u << 20);
    library = work / "libdisk/Photos 2024";
  }
  bool mounted() const { return lib_disk->mounted() && backup_disk->mounted(); }
  AppState& state() { return *app.state(); }
  // The ASSERTs leave only this function, so after a failure here the calling test still goes on.
  void choose_library(const fs::path& folder) {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db::put_setting(**db, state().job_id, db::kSettingLibrary, folder.native()));
  }
  // Can also be called on a library folder that exists already and is chosen: it then supplies the
  // manifests that make it a finished library.
  void finished_library() {
    test::write_finished_library(library, files);
    choose_library(library);
  }
  // Starts a run and waits for its end; gives the "backup-done" payload.
  Json run(const char* command, const fs::path& folder) {
    // Taken before the start, so the wait below is for this run and not an earlier one. Counting
    // "backup-done" works for "gate-changed" because a run sends one of each.
    const auto before = sink.count("backup-done");
    auto started = d->call(command, Json{{"path", folder.native()}});
    EXPECT_TRUE(started) << started.error();
    // A refused start would never send the event, so waiting for it is pointless.
    if (!started) return Json();
    // "gate-changed" is the job's last word.
    EXPECT_TRUE(sink.wait_for("gate-changed", before + 1));
    auto done = sink.payloads("backup-done");
    return done.empty() ? Json() : done.back();
  }
  Json records() {
    auto r = d->call("backup_records", Json::object());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // The size a full backup should report: the library's files plus its four proof files. Those
  // four are also the + 4 in the expected file counts.
  std::uint64_t library_bytes() const {
    std::uint64_t n = 0;
    for (const auto& [rel, bytes] : files) n += bytes.size();
    for (const char* proof : {"bagit.txt", "manifest-blake3.txt", "manifest-sha256.txt", "manifest.csv"})
      n += fs::file_size(library / proof);
    return n;
  }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself.
#define REQUIRE_MOUNTS(h) \
  if (!(h).mounted()) GTEST_SKIP() << "cannot mount tmpfs"

TEST(Backup, CreateThenAgainThenVerify) {
  Harness h;
  REQUIRE_MOUNTS(h);
  h.finished_library();
  const fs::path target = h.work / "disk/Photos Backup";

  Json first = h.run("start_backup", target);
  ASSERT_EQ(first["error"], Json()) << first.dump();
  EXPECT_EQ(first["kind"], "create");
  EXPECT_EQ(first["cancelled"], false);
  const Json& r1 = first["record"];
  EXPECT_EQ(r1["result"], "ok");
  EXPECT_EQ(r1["files"], h.files.size() + 4);
  EXPECT_EQ(r1["copied"], h.files.size() + 4);
  EXPECT_EQ(r1["already_there"], 0);
  EXPECT_EQ(r1["bytes"], h.library_bytes());
  EXPECT_EQ(r1["same_volume"], false);
  // The fingerprint is the BLAKE3 hash of the SHA-256 manifest's bytes, which ties the record to
  // the exact list that was backed up.
  EXPECT_EQ(r1["manifest_fingerprint"], hash::blake3_hex(read_all(h.library / "manifest-sha256.txt")));
  for (const auto& [rel, bytes] : h.files) EXPECT_EQ(read_all(target / rel), bytes) << rel;
  EXPECT_EQ(read_all(target / "manifest-sha256.txt"), read_all(h.library / "manifest-sha256.txt"));
  auto marker = parse_json(read_all(target / ".photomarmix-library"));
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ((*marker)["role"], "backup");
  EXPECT_EQ(h.sink.count("gate-changed"), 1u);
  // The last report is the finished status, and none is kept afterwards.
  const auto progress = h.sink.payloads("backup-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["state"], "done");
  EXPECT_EQ(progress.back()["phase"], "done");
  EXPECT_EQ(progress.back()["done_files"], h.files.size() + 4);
  EXPECT_EQ(*h.d->call("backup_status", Json::object()), Json());

  // A second run into the same folder copies nothing, but counts every file as already there and
  // still reports the full size.
  Json again = h.run("start_backup", target);
  const Json& r2 = again["record"];
  EXPECT_EQ(r2["result"], "ok");
  EXPECT_EQ(r2["copied"], 0);
  EXPECT_EQ(r2["already_there"], h.files.size() + 4);
  EXPECT_EQ(r2["bytes"], h.library_bytes());

  Json verify = h.run("start_backup_verify", target);
  EXPECT_EQ(verify["kind"], "verify");
  EXPECT_EQ(verify["record"]["result"], "ok");
  // No + 4 here: a verify counts the files listed in the manifest, not the proof files.
  EXPECT_EQ(verify["record"]["files"], h.files.size());
  EXPECT_EQ(verify["record"]["ok_files"], h.files.size());

  const Json runs = h.records();
  ASSERT_EQ(runs.size(), 3u);
  // Records come newest first, so the verify is at 0 and the first run at 2. The stored row must
  // equal the record sent with the event.
  EXPECT_EQ(runs[0]["kind"], "verify");
  EXPECT_EQ(runs[2], r1);
}

TEST(Backup, ForeignFileStaysAndDeletedLibraryCopyIsMissing) {
  Harness h;
  REQUIRE_MOUNTS(h);
  h.finished_library();
  const fs::path target = h.work / "disk/B";
  // Two different files of the library: one gets a stranger in its place in the backup, the other
  // is deleted from the library.
  const std::string in_the_way = h.files.begin()->first;
  const std::string deleted = std::next(h.files.begin())->first;
  fs::create_directories((target / in_the_way).parent_path());
  { std::ofstream(target / in_the_way) << "not the library's"; }
  fs::remove(h.library / deleted);

  Json done = h.run("start_backup", target);
  const Json& r = done["record"];
  EXPECT_EQ(r["result"], "failed");
  EXPECT_EQ(r["conflicts"], 1);
  EXPECT_EQ(r["missing"], 1);
  // Everything but the two problem files is still copied, so one bad file does not stop the run.
  EXPECT_EQ(r["copied"], h.files.size() + 4 - 2);
  EXPECT_EQ(r["detail"], (Json{in_the_way + ": a different file is already in the backup; left as it is",
                               deleted + ": missing from the library"}));
  EXPECT_EQ(read_all(target / in_the_way), "not the library's");
  EXPECT_FALSE(fs::exists(target / deleted));
  // Not even a half-written copy may remain for a file that could not be read from the library.
  EXPECT_FALSE(fs::exists(target / (deleted + ".partial")));
  EXPECT_EQ(h.sink.payloads("backup-progress").back()["error"],
            "1 files missing, 0 changed, 1 in the way, 0 unreadable");

  // A check of that backup sees the hole and the stranger.
  Json verify = h.run("start_backup_verify", target);
  // A verify only compares the backup with its manifest, so the stranger counts as a mismatch here
  // and not as a conflict.
  EXPECT_EQ(verify["record"]["missing"], 1);
  EXPECT_EQ(verify["record"]["mismatched"], 1);
}

TEST(Backup, CancelInTheProofPhaseStoresACancelledRow) {
  Harness h;
  REQUIRE_MOUNTS(h);
  h.finished_library();
  h.sink.cancel_in_proof = true;
  Json done = h.run("start_backup", h.work / "disk/B");
  // The event carries no record after a cancel, although the row is stored and shows up in
  // backup_records below.
  EXPECT_EQ(done["record"], Json());
  EXPECT_EQ(done["cancelled"], true);
  // A cancel is not an error: only the cancelled flag and the final state tell of it.
  EXPECT_EQ(done["error"], Json());
  const Json last = h.sink.payloads("backup-progress").back();
  EXPECT_EQ(last["state"], "cancelled");
  EXPECT_EQ(last["phase"], "done");
  const Json runs = h.records();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["result"], "cancelled");
  // Every library file and the first proof file, then it stopped.
  EXPECT_EQ(runs[0]["copied"], h.files.size() + 1);
  // bagit.txt is the one proof file that was copied; manifest.csv was still to come when the run
  // stopped.
  EXPECT_TRUE(fs::exists(h.work / "disk/B/bagit.txt"));
  EXPECT_FALSE(fs::exists(h.work / "disk/B/manifest.csv"));
  // The slot must be free again, or the next start would be refused with "backup_running".
  EXPECT_FALSE(h.state().backup.is_set());
}

TEST(Backup, VerifyOfAMissingFolderStoresNoRow) {
  Harness h;
  REQUIRE_MOUNTS(h);
  h.finished_library();
  Json done = h.run("start_backup_verify", h.work / "disk/never made");
  EXPECT_EQ(done["error"], "backup_not_found");
  EXPECT_EQ(done["record"], Json());
  // A verify must not create the folder it was asked to check.
  EXPECT_FALSE(fs::exists(h.work / "disk/never made"));
  EXPECT_EQ(h.records(), Json::array());
}

TEST(Backup, AnEmptyManifestNeverPasses) {
  Harness h;
  REQUIRE_MOUNTS(h);
  // Emptied before the library is written, so its manifests list no files.
  h.files = {};
  h.finished_library();
  EXPECT_EQ(*h.d->call("backup_status", Json::object()), Json());
  const fs::path target = h.work / "disk/B";
  Json made = h.run("start_backup", target);
  // Only the proof files: those copied, the run is good.
  EXPECT_EQ(made["record"]["files"], 4);
  EXPECT_EQ(made["record"]["result"], "ok");
  Json verify = h.run("start_backup_verify", target);
  // Zero files checked proves nothing, so the result is "failed" even though every problem count
  // is zero.
  EXPECT_EQ(verify["record"]["files"], 0);
  EXPECT_EQ(verify["record"]["result"], "failed");
  EXPECT_EQ(h.sink.payloads("backup-progress").back()["error"],
            "0 files missing, 0 changed, 0 in the way, 0 unreadable");
}

TEST(Backup, SixtyUnreadableKeepFiftyTexts) {
  Harness h;
  REQUIRE_MOUNTS(h);
  h.files = {};
  h.finished_library();
  std::string manifest;
  // Each line has a manifest's form: 64 hash digits, two blanks, then a path. The backslash makes
  // the path unsafe, so each line counts as unreadable.
  for (int i = 0; i < 60; ++i) manifest += fmt::format("{}  dir\\{:02}.jpg\n", std::string(64, '0'), i);
  { std::ofstream(h.library / "manifest-sha256.txt") << manifest; }
  // The volume root cannot take a backup; a folder on it can.
  const auto d = h.d->call("start_backup_verify", Json{{"path", (h.work / "disk").native()}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "volume_root");
  fs::create_directories(h.work / "disk/B");
  Json done = h.run("start_backup_verify", h.work / "disk/B");
  const Json& r = done["record"];
  // The count covers all 60 lines, while the texts stop after the first 50 in manifest order, \00
  // to \49.
  EXPECT_EQ(r["unreadable"], 60);
  ASSERT_EQ(r["detail"].size(), 50u);
  EXPECT_EQ(r["detail"][0], "dir\\00.jpg: unsafe path in the manifest");
  EXPECT_EQ(r["detail"][49], "dir\\49.jpg: unsafe path in the manifest");
}

TEST(Backup, StartRefusals) {
  Harness h;
  REQUIRE_MOUNTS(h);
  // Gives the refusal's text, or "null" if the run started.
  const auto start = [&](const std::string& path) {
    auto r = h.d->call("start_backup", Json{{"path", path}});
    return r ? std::string("null") : r.error();
  };
  // The order of the checks matters: each step removes the reason for the refusal before it, so
  // the next one can show. The path's form is judged before the library is looked up.
  EXPECT_EQ(start("relative/B"), "not_absolute");
  EXPECT_EQ(start((h.work / "disk/B").native()), "no_library");
  fs::create_directories(h.library);
  h.choose_library(h.library);
  // The folder exists and is chosen but holds no manifests yet.
  EXPECT_EQ(start((h.work / "disk/B").native()), "library_not_finished");
  h.finished_library();
  // This folder is also on the library's disk and contains the library; being a volume root is the
  // answer that wins.
  EXPECT_EQ(start((h.work / "libdisk").native()), "volume_root");
  EXPECT_EQ(start((h.library / "inside").native()), "inside_library");
  EXPECT_EQ(start(h.work.path().native()), "contains_library");
  { std::ofstream(h.work / "disk/a file") << "x"; }
  EXPECT_EQ(start((h.work / "disk/a file").native()), "not_a_folder");
  EXPECT_EQ(start((h.work / "libdisk/beside").native()), "same_volume");
  {
    // Puts a flag in the slot as a running apply would. The block ends the lock before the start
    // looks at the same slot.
    auto flag = h.state().apply.lock();
    ASSERT_TRUE(flag);
    **flag = new_cancel_flag();
  }
  EXPECT_EQ(start((h.work / "disk/B").native()), "busy");
  h.state().apply.clear();
  {
    // The same with the backup's own slot, which has its own refusal and blocks a verify as well.
    auto flag = h.state().backup.lock();
    ASSERT_TRUE(flag);
    **flag = new_cancel_flag();
  }
  EXPECT_EQ(start((h.work / "disk/B").native()), "backup_running");
  auto verify = h.d->call("start_backup_verify", Json{{"path", (h.work / "disk/B").native()}});
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error(), "backup_running");
  // The answer tells whether there was a run to cancel: true while the slot is filled, false once
  // it is cleared.
  EXPECT_EQ(*h.d->call("cancel_backup", Json::object()), true);
  h.state().backup.clear();
  EXPECT_EQ(*h.d->call("cancel_backup", Json::object()), false);
  // Blanks around an absolute path are dropped.
  Json done;
  {
    auto r = h.d->call("start_backup", Json{{"path", "  " + (h.work / "disk/B").native() + "\t"}});
    ASSERT_TRUE(r) << r.error();
    // No count is needed, because this is the first run that gets to start in this test.
    ASSERT_TRUE(h.sink.wait_for("gate-changed"));
    done = h.sink.payloads("backup-done").back();
  }
  // The record keeps the canonical path, not the text that was passed in.
  EXPECT_EQ(done["record"]["path"], fs::canonical(h.work / "disk/B").native());
  // None of the refused starts left a row.
  EXPECT_EQ(h.records().size(), 1u);
}

TEST(Backup, CheckTargetProposalsAndRefusals) {
  Harness h;
  REQUIRE_MOUNTS(h);
  // A refusal is part of a successful reply here, unlike in start_backup, so the call itself must
  // succeed.
  const auto check = [&](const fs::path& path) {
    auto r = h.d->call("backup_check_target", Json{{"path", path.native()}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  };
  // An empty text for `refused` stands for an accepted folder: "ok" is then true and "refused"
  // null.
  const auto reply = [](const fs::path& folder, const char* refused) {
    return Json{{"folder", folder.native()}, {"ok", *refused == 0}, {"refused", *refused ? Json(refused) : Json()}};
  };
  const fs::path disk = h.work / "disk";
  EXPECT_EQ(check(disk / "B"), reply(disk / "B", "no_library"));
  // A relative path fails the command itself. An absolute path with ".." gets a normal reply that
  // carries the same text, as the table shows.
  auto relative = h.d->call("backup_check_target", Json{{"path", "disk/B"}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "not_absolute");
  fs::create_directories(h.library);
  h.choose_library(h.library);
  EXPECT_EQ(check(disk / "B"), reply(disk / "B", "library_not_finished"));
  h.finished_library();

  // Folders to choose from.
  fs::create_directories(disk / "empty");
  fs::create_directories(disk / "full");
  { std::ofstream(disk / "full/notes.txt") << "x"; }
  fs::create_directories(disk / "fifo");
  // Opening a FIFO for reading blocks until a writer comes, so a check that simply opened the
  // marker would hang here.
  ASSERT_EQ(::mkfifo((disk / "fifo/.photomarmix-library").c_str(), 0644), 0);
  fs::create_directories(disk / "huge");
  {
    // The JSON stays valid with 70 KiB of blanks behind it, so only its size can rule this marker
    // out.
    std::ofstream out(disk / "huge/.photomarmix-library");
    out << R"({"app":"photo-marmix","version":"0.1.0","role":"backup","created":"","protocol":1,"rule":"r"})"
        << std::string(70 * 1024, ' ');
  }
  fs::create_directories(disk / "library role");
  {
    std::ofstream(disk / "library role/.photomarmix-library")
        << R"({"app":"photo-marmix","version":"0.1.0","role":"library","created":"","protocol":1,"rule":"r"})";
  }
  fs::create_directories(disk / "other app");
  {
    std::ofstream(disk / "other app/.photomarmix-library")
        << R"({"app":"else","version":"0.1.0","role":"backup","created":"","protocol":1,"rule":"r"})";
  }
  // A real run, so that this folder carries the marker the program itself writes.
  ASSERT_EQ(h.run("start_backup", disk / "made")["record"]["result"], "ok");
  fs::create_directories(disk / "has manifest");
  { std::ofstream(disk / "has manifest/manifest-sha256.txt") << ""; }
  fs::create_directories(h.work / "src");
  {
    auto db = lock_db(h.state());
    ASSERT_TRUE(db);
    test::add_source(**db, h.state().job_id, 1, fs::canonical(h.work / "src").native());
  }
  fs::create_directories(h.work / "libdisk/other");
  fs::create_directories(h.work / "bind");
  // The bind mount shows the library's file system under a path outside the library's disk, so
  // comparing paths alone would miss that the volume is the same.
  ASSERT_EQ(::mount((h.work / "libdisk/other").c_str(), (h.work / "bind").c_str(), nullptr, MS_BIND, nullptr), 0);
  // Declared after the harness and so run before it, also when an ASSERT leaves the test early.
  // MNT_DETACH takes the mount away even while it is in use.
  struct Unbind {
    fs::path at;
    ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
  } unbind{h.work / "bind"};

  // The proposal is a subfolder named after the library folder, "Photos 2024", with " Backup"
  // added.
  const auto proposed = [](const fs::path& chosen) { return chosen / "Photos 2024 Backup"; };
  struct Case {
    const char* name;
    fs::path chosen;
    fs::path folder;
    const char* refused;
  };
  // An empty or new folder and an earlier backup are taken as they are; a folder with other
  // contents gets the subfolder. Under a chosen file that subfolder cannot be made, hence
  // "not_writable".
  const std::vector<Case> cases = {
      {"a folder that does not exist", disk / "new/deeper", disk / "new/deeper", ""},
      {"an empty folder", disk / "empty", disk / "empty", ""},
      {"a folder with files", disk / "full", proposed(disk / "full"), ""},
      {"the top of a disk holding files", disk, proposed(disk), ""},
      {"an earlier backup, by its marker", disk / "made", disk / "made", ""},
      {"a folder holding a manifest", disk / "has manifest", disk / "has manifest", ""},
      {"a FIFO at the marker's name is no marker", disk / "fifo", proposed(disk / "fifo"), ""},
      {"an oversized marker is no marker", disk / "huge", proposed(disk / "huge"), ""},
      {"a library's marker is no backup's", disk / "library role", proposed(disk / "library role"), ""},
      {"another application's marker", disk / "other app", proposed(disk / "other app"), ""},
      {"an empty folder on the library's disk", h.work / "libdisk/other", h.work / "libdisk/other", "same_volume"},
      {"inside the library", h.library / "sub", h.library / "sub", "inside_library"},
      {"inside a source", h.work / "src/sub", h.work / "src/sub", "inside_source"},
      {"a file chosen as the folder", disk / "full/notes.txt", proposed(disk / "full/notes.txt"), "not_writable"},
      {"a path with ..", disk / "x/../y", disk / "x/../y", "not_absolute"},
      {"the library's file system under another mount", h.work / "bind/Backups", h.work / "bind/Backups",
       "same_volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.chosen), reply(c.folder, c.refused));
  }
  // An empty mount root is refused as a whole disk.
  test::Tmpfs empty_disk(h.work / "empty disk", 1 << 20);
  // The table has already run by now, so the skip leaves out only this last case.
  if (!empty_disk.mounted()) GTEST_SKIP() << "cannot mount a second tmpfs: the empty volume root case did not run";
  // The disk with files above is accepted because its proposal is a subfolder. An empty root would
  // be used itself, so it is refused.
  EXPECT_EQ(check(h.work / "empty disk"), reply(h.work / "empty disk", "volume_root"));
}

}  // namespace
}  // namespace pm::app
