// Backups through pm-host: a backup made on another disk holds the whole
// library and its marker, and a later scan of that disk skips the backup as
// the application's own folder instead of reading the library back in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "host_helpers.hpp"
#include "tests/support/backup_library.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BackupHost, ABackupIsMadeAndNeverScannedBackIn) {
  test::TempDir home;
  test::Tmpfs usb(home / "USB", 8u << 20);
  if (!usb.mounted()) GTEST_SKIP() << "cannot mount tmpfs";
  const fs::path library = home / "Photo Library";
  const auto files = test::sample_library(5);
  test::write_finished_library(library, files);
  auto jpeg = image::encode_jpeg(test::photo_like(96, 64, 7), 90);
  ASSERT_TRUE(jpeg) << jpeg.error();
  test::write_bytes(home / "USB/other.jpg", *jpeg);

  {
    test::Host host(home.path());
    const Json chosen = host.call("set_library", {{"path", library.string()}});
    ASSERT_TRUE(chosen.contains("ok")) << dump_json(chosen);
    const Json target = host.call("backup_check_target", {{"path", (home / "USB").string()}});
    ASSERT_TRUE(target.contains("ok")) << dump_json(target);
    const fs::path folder = home / "USB/Photo Library Backup";
    EXPECT_EQ(target["ok"], (Json{{"folder", folder.string()}, {"ok", true}, {"refused", nullptr}}));
    const Json started = host.call("start_backup", {{"path", folder.string()}});
    ASSERT_TRUE(started.contains("ok")) << dump_json(started);
    const auto done = host.wait_event("backup-done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["record"]["result"], "ok") << dump_json(*done);
    EXPECT_EQ((*done)["record"]["copied"], files.size() + 4);
    for (const auto& [rel, bytes] : files) EXPECT_EQ(read_all(folder / rel), bytes) << rel;
    EXPECT_TRUE(fs::is_regular_file(folder / ".photomarmix-library"));
    const Json added = host.call("add_source", {{"path", (home / "USB").string()}});
    ASSERT_TRUE(added.contains("ok")) << dump_json(added);
  }

  test::Host host(home.path());
  ASSERT_TRUE(host.call("start_scan").contains("ok"));
  ASSERT_TRUE(host.wait_event("scan-done"));
  host.wait_event("analysis-done", std::chrono::seconds(60));
  host.finish();
  auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  auto st = db->prepare(
      "SELECT f.rel_path, coalesce(l.reason, '') FROM files f LEFT JOIN ledger l ON l.file_id = f.id");
  ASSERT_TRUE(st);
  std::map<std::string, std::string> rows;
  while (*st->step()) rows[std::string(st->text(0))] = std::string(st->text(1));
  EXPECT_TRUE(rows.contains("other.jpg"));
  for (const auto& [rel, reason] : rows)
    EXPECT_FALSE(rel.starts_with("Photo Library Backup/")) << rel << " was recorded";
  ASSERT_TRUE(rows.contains("Photo Library Backup"));
  EXPECT_EQ(rows["Photo Library Backup"], "Photo Marmix's own folder (not opened)");
}

}  // namespace
}  // namespace pm
