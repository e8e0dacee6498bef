// The library build end to end through pm-host on generated trees that it
// scanned, compared and planned: killed at random points and resumed until
// it finishes with every kept file in the library exactly once; a link at
// the recovery folder's name refused; and a library disk that fills up
// mid-copy and, once it has room, resumes to the end. No build makes
// anything beside the library folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/db/connection.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "core/library/marker.hpp"
#include "core/manifest/read.hpp"
#include "core/manifest/write.hpp"
#include "core/scan/summary.hpp"
#include "host_helpers.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/tmpfs.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A picture of its own with a camera's EXIF date, so no two photos are
// copies of each other and each has its place in the plan.
std::string photo(std::uint32_t seed, std::uint32_t width, std::uint32_t height) {
  auto jpeg = image::encode_jpeg(test::photo_like(width, height, seed), 92);
  EXPECT_TRUE(jpeg) << jpeg.error();
  if (!jpeg) return {};
  const std::string bytes(jpeg->begin(), jpeg->end());
  test::TiffBuilder t;
  t.ascii(test::Ifd::tiff, 271, "Canon").ascii(test::Ifd::tiff, 272, "EOS R5");
  t.rational(test::Ifd::exif, 0x829A, {{1, 125}});
  t.ascii(test::Ifd::exif, 0x9003, fmt::format("{}:{:02}:{:02} 10:00:00", 2015 + seed % 5, 1 + seed % 12, 1 + seed % 28));
  return bytes.substr(0, 2) + test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + t.build()) + bytes.substr(2);
}

void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << file;
}

// `photos` distinct photos and byte-identical copies of the first
// `copies`, which the comparison proves instead of copying.
void write_tree(const fs::path& src, int photos, int copies, std::uint32_t width = 160, std::uint32_t height = 120) {
  for (int i = 0; i < photos; ++i) {
    const std::string bytes = photo(static_cast<std::uint32_t>(i + 1), width, height);
    put(src / fmt::format("{}/IMG_{:04}.jpg", 2015 + i % 5, i), bytes);
    if (i < copies) put(src / fmt::format("copies/IMG_{:04} copy.jpg", i), bytes);
  }
}

fs::path db_path(const fs::path& home) { return home / "DATA/net.veldane.photomarmix/photo-marmix.db"; }

// Scans and compares `src`, plans the library and chooses `library`.
void prepare(test::Host& host, const fs::path& src, const fs::path& library) {
  ASSERT_TRUE(host.call("add_source", {{"path", src.string()}}).contains("ok"));
  ASSERT_TRUE(host.call("start_scan").contains("ok"));
  ASSERT_TRUE(host.wait_event("analysis-done", 600s));
  const Json plan = host.call("organize_plan");
  ASSERT_TRUE(plan.contains("ok")) << dump_json(plan);
  const Json chosen = host.call("set_library", {{"path", library.string()}});
  ASSERT_TRUE(chosen.contains("ok")) << dump_json(chosen);
}

// The build's status once it no longer runs (done, paused or failed), or
// none on time-out. A build that has not recorded its run yet reads as
// still running. Polled: a start that finds the build done sends nothing.
std::optional<Json> wait_build_end(test::Host& host, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json status = host.call("apply_status");
    if (!status.contains("ok")) return status;
    if (status["ok"].is_object() && status["ok"]["state"] != "running") return status["ok"];
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Library path to its BLAKE3 hex, as manifest-blake3.txt lists them.
std::map<std::string, std::string> blake3_manifest(const fs::path& library) {
  std::map<std::string, std::string> out;
  std::istringstream lines(read_all(library / std::string(manifest::kBlake3Name)));
  for (std::string line; std::getline(lines, line);) {
    const auto gap = line.find("  ");
    if (gap == std::string::npos) continue;
    out[manifest::decode_manifest_path(line.substr(gap + 2))] = line.substr(0, gap);
  }
  return out;
}

std::vector<std::string> column(db::JobDatabase& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) { out.emplace_back(r.text(0)); }));
  return out;
}

// What a finished build must leave: nothing half-written, nothing the
// manifests do not list, every kept file's bytes in the library exactly
// once, a read-back that finds nothing wrong, a complete ledger.
void expect_finished_library(test::Host& host, const fs::path& home, const fs::path& library) {
  const Json verify = host.call("run_verify");
  ASSERT_TRUE(verify.contains("ok")) << dump_json(verify);
  EXPECT_EQ(verify["ok"]["problems"], 0) << dump_json(verify);
  EXPECT_EQ(verify["ok"]["files"], verify["ok"]["ok"]);
  const Json receipt = host.call("apply_receipt");
  ASSERT_TRUE(receipt.contains("ok") && receipt["ok"].is_object()) << dump_json(receipt);
  EXPECT_EQ(receipt["ok"]["lost"], 0);
  EXPECT_EQ(receipt["ok"]["accounted"], receipt["ok"]["files_in"]);

  const auto listed = blake3_manifest(library);
  // The manifests themselves, and the folder markers (the library's and its
  // recovery folder's), are the only files the manifests do not list.
  std::set<std::string> own;
  for (auto name : manifest::kManifestNames) own.insert(std::string(name));
  std::map<std::string, std::string> present;  // library path to BLAKE3 hex
  for (const auto& e : fs::recursive_directory_iterator(library)) {
    const std::string rel = fs::relative(e.path(), library).generic_string();
    EXPECT_EQ(rel.find(".partial"), std::string::npos) << rel;
    if (!e.is_regular_file() || own.count(rel) || e.path().filename() == pm::kFolderMarkerName) continue;
    EXPECT_TRUE(listed.count(rel)) << "not in the manifests: " << rel;
    present[rel] = hash::blake3_hex(read_all(e.path()));
  }

  auto db = db::open_job_database(db_path(home));
  ASSERT_TRUE(db) << db.error();
  auto report = scan::build_ledger_report(*db, 1);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(scan::ledger_is_complete(*report)) << scan::ledger_report_text(*report);
  // Each kept file has one library copy, holding the bytes recorded for it,
  // and no other library file holds those bytes.
  const auto kept = column(*db, "SELECT file_id FROM ledger WHERE outcome='kept' ORDER BY file_id");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(column(*db, "SELECT l.file_id FROM ledger l JOIN library_files lf ON lf.file_id=l.file_id "
                        "WHERE l.outcome='kept' ORDER BY l.file_id"),
            kept);
  EXPECT_EQ(column(*db, "SELECT count(*) FROM library_files"), std::vector<std::string>{std::to_string(kept.size())});
  std::map<std::string, int> holders;  // BLAKE3 hex to library files holding it
  for (const auto& [rel, digest] : present) ++holders[digest];
  auto st = db->prepare("SELECT dest_path, blake3 FROM library_files");
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(st->for_each_row([&](const db::Statement& r) {
    const std::string dest(r.text(0)), digest(r.text(1));
    EXPECT_EQ(present.count(dest) ? present[dest] : "missing", digest) << dest;
    EXPECT_EQ(holders[digest], 1) << dest;
  }));
}

// The names in `folder`, which held only the library before the build.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

std::uint64_t kill_seed() {
  if (const char* s = std::getenv("PM_KILL_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

TEST(BuildHost, KilledAtRandomPointsItResumesToOneExactLibrary) {
  constexpr int kKills = 30;
  const std::uint64_t seed = kill_seed();
  std::cout << "kill points from seed " << seed << " (PM_KILL_SEED=" << seed << " repeats them)\n";
  RecordProperty("kill_seed", std::to_string(seed));
  SCOPED_TRACE(fmt::format("PM_KILL_SEED={}", seed));

  test::TempDir dir;
  const auto src = dir / "src";
  write_tree(src, 60, 4);
  const auto before = test::tree_state(src);
  fs::create_directories(dir / "out");
  const auto library = dir / "out/Library";
  test::TempDir home;
  {
    test::Host host(home.path());
    prepare(host, src, library);
    if (HasFatalFailure()) return;
  }

  // A start spends a while before its first copy and each start loses the
  // copy in flight, so the kills' window widens from start to start: the
  // early ones land in the preparations and the copies, the later ones in
  // the read-back, the manifests and a finished library.
  std::mt19937_64 rng(seed);
  const auto delay_ms = [&rng](int k) { return std::uniform_int_distribution<int>(0, 40 + 10 * k)(rng); };
  std::map<std::string, int> landed;  // the run row's state/phase each kill left
  for (int k = 0; k < kKills; ++k) {
    {
      test::Host host(home.path());
      const Json started = host.call("start_apply");
      ASSERT_TRUE(started.contains("ok")) << k << ": " << dump_json(started);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(k)));
      host.kill();
    }
    auto db = db::open_job_database(db_path(home.path()));
    ASSERT_TRUE(db) << db.error();
    const auto row = column(*db, "SELECT state || '/' || phase || ' with ' || (SELECT count(*) FROM library_files) || ' copies' FROM apply_runs");
    ++landed[row.empty() ? "no run yet" : row.front()];
  }
  for (const auto& [where, n] : landed) std::cout << n << " kill(s) left the run " << where << "\n";

  test::Host host(home.path());
  ASSERT_TRUE(host.call("start_apply").contains("ok"));
  const auto end = wait_build_end(host, 600s);
  ASSERT_TRUE(end);
  ASSERT_EQ((*end)["state"], "done") << dump_json(*end);
  expect_finished_library(host, home.path(), library);
  EXPECT_EQ(test::tree_state(src), before) << "the sources were changed";
  EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"Library"}) << "made beside the library";
}

TEST(BuildHost, ALinkAtTheRecoveryFolderIsRefusedAndTheBuildWritesOnlyInsideTheLibrary) {
  test::TempDir dir;
  const auto src = dir / "src";
  write_tree(src, 4, 1);
  const auto before = test::tree_state(src);
  const auto library = dir / "out/Library";
  fs::create_directories(library);
  const auto recovery = library / "_Recovery";
  fs::create_directory_symlink(src, recovery);
  test::TempDir home;
  test::Host host(home.path());
  prepare(host, src, library);
  if (HasFatalFailure()) return;

  // Refused before any phase; the screen hears why once the build's slot is
  // free again.
  ASSERT_TRUE(host.call("start_apply").contains("ok"));
  const auto refused = host.wait_event("apply-error", 600s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, Json("writable root is a symlink: " + (fs::canonical(library) / "_Recovery").string()));
  EXPECT_EQ(test::tree_state(src), before) << "written through the link";
  EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"Library"}) << "made beside the library";

  // With the link gone the build makes the folder inside the library.
  fs::remove(recovery);
  ASSERT_TRUE(host.call("start_apply").contains("ok"));
  const auto done = wait_build_end(host, 600s);
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["state"], "done") << dump_json(*done);
  expect_finished_library(host, home.path(), library);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(recovery)));
  EXPECT_EQ(test::tree_state(src), before) << "the sources were changed";
  EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"Library"}) << "made beside the library";
}

TEST(BuildHost, AFullLibraryDiskFailsMidCopyAndResumesOnceItHasRoom) {
  test::TempDir dir;
  const auto src = dir / "src";
  // Larger photos, so the disk fills after some of them are in.
  write_tree(src, 12, 0, 640, 480);
  std::uint64_t tree_bytes = 0;
  for (const auto& [rel, state] : test::tree_state(src)) tree_bytes += state.first.size();
  test::Tmpfs disk(dir / "disk", tree_bytes / 2);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const auto before = test::tree_state(src);
  const auto library = disk / "Library";
  test::TempDir home;
  test::Host host(home.path());
  prepare(host, src, library);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(host.call("start_apply").contains("ok"));
  const auto failed = wait_build_end(host, 600s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["state"], "failed") << dump_json(*failed);
  EXPECT_EQ((*failed)["phase"], "copy");
  EXPECT_NE((*failed)["error"].get<std::string>().find("No space left on device"), std::string::npos)
      << dump_json(*failed);
  const Json status = host.call("apply_status");
  EXPECT_EQ(status["ok"]["state"], "failed");
  EXPECT_NE(dump_json(status).find("No space left on device"), std::string::npos) << dump_json(status);
  std::set<std::string> partial;
  for (const auto& e : fs::recursive_directory_iterator(library))
    if (e.path().filename().string().find(".partial") != std::string::npos) partial.insert(e.path().string());
  EXPECT_TRUE(partial.empty()) << *partial.begin();

  ASSERT_TRUE(disk.resize(tree_bytes * 4)) << "remount with more room";
  ASSERT_TRUE(host.call("start_apply").contains("ok"));
  const auto done = wait_build_end(host, 600s);
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["state"], "done") << dump_json(*done);
  expect_finished_library(host, home.path(), library);
  EXPECT_EQ(test::tree_state(src), before) << "the sources were changed";
}

}  // namespace
}  // namespace pm
