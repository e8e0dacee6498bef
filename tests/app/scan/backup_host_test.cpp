// Backups through pm-host: a backup made on another disk holds the whole
// library and its marker; that disk is refused as a source, and a scan of
// it as an older database may hold it skips the backup as the
// application's own folder instead of reading the library back in. A
// folder holding the library is never a source and never safe to erase.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "core/library/records.hpp"
#include "host_helpers.hpp"
#include "tests/support/backup_library.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;

// Each test mounts a small tmpfs inside its temporary home to stand for a second disk, then drives
// a host by JSON calls and waits for its events. The first host lives in an inner block. Once it
// is gone the test opens the job database itself and inserts rows that add_source would have
// refused. A second host on the same home then works from those rows, and its answers or the
// stored rows are checked. The steps depend on this order, since both hosts and the direct edits
// share one database.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BackupHost, ABackupIsMadeAndNeverScannedBackIn) {
  test::TempDir home;
  // A tmpfs is a file system of its own, so the backup really lands on another disk than the
  // library; 8u << 20 is 8 MiB. It is declared after `home` and so destroyed before the folder it
  // is mounted in.
  test::Tmpfs usb(home / "USB", 8u << 20);
  if (!usb.mounted()) GTEST_SKIP() << "cannot mount tmpfs";
  const fs::path library = home / "Photo Library";
  const auto files = test::sample_library(5);
  test::write_finished_library(library, files);
  auto jpeg = image::encode_jpeg(test::photo_like(96, 64, 7), 90);
  ASSERT_TRUE(jpeg) << jpeg.error();
  // The control for the later scan: this picture beside the backup must be recorded, or the
  // absence of backup files could just mean that the disk was not read.
  test::write_bytes(home / "USB/other.jpg", *jpeg);

  {
    test::Host host(home.path());
    const Json chosen = host.call("set_library", {{"path", library.string()}});
    ASSERT_TRUE(chosen.contains("ok")) << dump_json(chosen);
    // The check is given the disk's root and answers with a folder inside it; that folder is what
    // start_backup takes below.
    const Json target = host.call("backup_check_target", {{"path", (home / "USB").string()}});
    ASSERT_TRUE(target.contains("ok")) << dump_json(target);
    const fs::path folder = home / "USB/Photo Library Backup";
    // The whole object is compared, so an added or missing key fails as well as a wrong value.
    EXPECT_EQ(target["ok"], (Json{{"folder", folder.string()}, {"ok", true}, {"refused", nullptr}}));
    const Json started = host.call("start_backup", {{"path", folder.string()}});
    ASSERT_TRUE(started.contains("ok")) << dump_json(started);
    const auto done = host.wait_event("backup-done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["record"]["result"], "ok") << dump_json(*done);
    // The host counts four files more than `files` lists; the loop below compares only the listed
    // ones byte for byte.
    EXPECT_EQ((*done)["record"]["copied"], files.size() + 4);
    for (const auto& [rel, bytes] : files) EXPECT_EQ(read_all(folder / rel), bytes) << rel;
    EXPECT_TRUE(fs::is_regular_file(folder / ".photomarmix-library"));
    // The path is the disk, one level above the backup, so the refusal has to look inside the
    // folder it is offered. A call that succeeds has no "err" and yields "", which fails the
    // comparison.
    const Json refused = host.call("add_source", {{"path", (home / "USB").string()}});
    EXPECT_EQ(refused.value("err", ""),
              "That folder holds your backup “Photo Library Backup”. Add the folders beside it instead.")
        << dump_json(refused);
  }
  {
    // The disk as a source, as a database written before the refusal can
    // hold it.
    auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    // Job 1, source 1, written straight to the table so that the refusal just tested does not
    // apply.
    test::add_source(*db, 1, 1, (home / "USB").string());
  }

  test::Host host(home.path());
  ASSERT_TRUE(host.call("start_scan").contains("ok"));
  ASSERT_TRUE(host.wait_event("scan-done"));
  // The result is left unchecked: this only gives the analysis up to 60 seconds to end before the
  // host is finished.
  host.wait_event("analysis-done", std::chrono::seconds(60));
  // This host stays in scope to the end of the test, so it is finished by hand before its rows are
  // read.
  host.finish();
  auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  // The left join keeps files without a ledger row, so a backup file that was recorded but given
  // no outcome would still show up.
  auto st = db->prepare(
      "SELECT f.rel_path, coalesce(l.reason, '') FROM files f LEFT JOIN ledger l ON l.file_id = f.id");
  ASSERT_TRUE(st);
  std::map<std::string, std::string> rows;
  while (*st->step()) rows[std::string(st->text(0))] = std::string(st->text(1));
  EXPECT_TRUE(rows.contains("other.jpg"));
  // The slash in the prefix matters: the folder's own row, "Photo Library Backup", is expected
  // below, while a row such as "Photo Library Backup/a.jpg" means the scan went inside.
  for (const auto& [rel, reason] : rows)
    EXPECT_FALSE(rel.starts_with("Photo Library Backup/")) << rel << " was recorded";
  // Asserted first because operator[] on the map would insert an empty reason for a missing row.
  ASSERT_TRUE(rows.contains("Photo Library Backup"));
  EXPECT_EQ(rows["Photo Library Backup"], "Photo Marmix's own folder (not opened)");
}

TEST(BackupHost, AFolderHoldingTheLibraryIsNoSourceAndNeverSafeToErase) {
  test::TempDir home;
  test::Tmpfs usb(home / "USB", 8u << 20);
  if (!usb.mounted()) GTEST_SKIP() << "cannot mount tmpfs";
  const fs::path disk = home / "Disk";
  const fs::path library = disk / "Photo Library";
  const fs::path pictures = home / "Pictures";
  test::write_finished_library(library, test::sample_library(3));
  fs::create_directories(pictures);
  const fs::path db_path = home / "DATA/net.veldane.photomarmix/photo-marmix.db";

  {
    test::Host host(home.path());
    ASSERT_TRUE(host.call("set_library", {{"path", library.string()}}).contains("ok"));
    // Parent, grandparent and the library itself: the first two are told that they hold the
    // library, the last that it is the library.
    const struct {
      const char* name;
      fs::path path;
      const char* err;
    } refusals[] = {
        {"the folder holding the library", disk,
         "That folder holds your new library “Photo Library”. Add the folders beside it instead."},
        {"the home folder holding that", home.path(),
         "That folder holds your new library “Photo Library”. Add the folders beside it instead."},
        {"the library", library,
         "That folder is your new library “Photo Library”. Add the folders your photos come from instead."},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(host.call("add_source", {{"path", r.path.string()}}).value("err", ""), r.err);
    }
    const Json added = host.call("add_source", {{"path", pictures.string()}});
    ASSERT_TRUE(added.contains("ok")) << dump_json(added);
    // One source after three refusals and one success shows that the refused calls stored nothing.
    EXPECT_EQ(added["ok"].size(), 1u) << "only Pictures is a source";
  }
  {
    // The state a database written before the refusal can hold: the folder
    // holding the library as a second source, and a finished build with
    // both sources' files in the library.
    auto db = db::open_job_database(db_path);
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 2, disk.string());
    // Both sources get the same kind of file, ledger row and library copy, so they differ only in
    // where they lie. The file id keeps the destinations apart: file 1 goes to 'd1', file 2 to
    // 'd2'.
    for (std::int64_t source : {1, 2}) {
      test::FileRow row;
      row.source_id = source;
      row.rel_path = "IMG_0001.jpg";
      const std::int64_t file = test::add_file(*db, row);
      test::add_ledger(*db, 1, file, "kept");
      ASSERT_TRUE(db->exec(fmt::format(
          "INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES ({0},1,'d{0}','h',1)", file)));
    }
    // ?2 fills both times with a moment 60 seconds ago, so the verify and the backup made below
    // come after the build.
    auto run = db->prepare(
        "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES (1,?1,'done','done',?2,?2)");
    ASSERT_TRUE(run) << run.error();
    run->bind_text(1, library.string()).bind(2, library::unix_now() - 60);
    ASSERT_TRUE(run->run());
  }

  test::Host host(home.path());
  // The library is verified and backed up before the gate is asked, because Pictures is expected
  // to pass every check there.
  ASSERT_TRUE(host.call("run_verify").contains("ok"));
  const fs::path backup = home / "USB/Photo Library Backup";
  ASSERT_TRUE(host.call("start_backup", {{"path", backup.string()}}).contains("ok"));
  const auto done = host.wait_event("backup-done");
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["record"]["result"], "ok") << dump_json(*done);
  // Here the path is the backup itself, not a folder above it, so the text says "is" where the
  // other test's says "holds".
  EXPECT_EQ(host.call("add_source", {{"path", backup.string()}}).value("err", ""),
            "That folder is your backup “Photo Library Backup”. Add the folders your photos come from instead.");

  const Json gate = host.call("gate_status");
  ASSERT_TRUE(gate.contains("ok")) << dump_json(gate);
  const Json& sources = gate["ok"]["sources"];
  // The indexes below rely on this size and on the order: Pictures first, then the disk holding
  // the library.
  ASSERT_EQ(sources.size(), 2u) << dump_json(gate);
  // Pictures passes every check: the library and its backup are in order.
  EXPECT_EQ(sources[0]["safe"], true) << dump_json(sources[0]);
  // One unsafe source makes the whole gate unsafe, even though Pictures passes.
  EXPECT_EQ(sources[1]["safe"], false);
  EXPECT_EQ(gate["ok"]["safe"], false);
  const Json& items = sources[1]["items"];
  EXPECT_EQ(items[0]["pass"], false);
  EXPECT_EQ(items[0]["reason"], fmt::format("This source holds your new library at {}, so erasing it would erase "
                                            "library files too.",
                                            library.string()));
  // The next two checks pass for the disk too, which pins its failure on the library's place
  // alone.
  EXPECT_EQ(items[1]["pass"], true) << dump_json(items[1]);
  EXPECT_EQ(items[2]["pass"], true) << dump_json(items[2]);
  EXPECT_EQ(gate["ok"]["explanation"], items[0]["reason"]);
  // Asked about by its id, source 2 gets the same verdict as in the full list.
  const Json one = host.call("source_gate", {{"sourceId", 2}});
  EXPECT_EQ(one["ok"]["safe"], false) << dump_json(one);
}

}  // namespace
}  // namespace pm
