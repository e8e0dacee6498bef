// A source that holds the application's own folders (the home folder, a
// whole disk): the scan records the person's files and none of the
// application's, also after thumbnails were made between two scans, and
// none of the library's once one was chosen (such a source is refused now,
// but a database written before that refusal can still hold one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "host_helpers.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnReason = "Photo Marmix's own folder (not opened)";

struct FileRow {
  std::int64_t id = 0;
  std::string kind;
  std::string reason;
};

// rel_path -> row, for the one source of the job.
std::map<std::string, FileRow> recorded(const fs::path& home) {
  std::map<std::string, FileRow> out;
  auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
  EXPECT_TRUE(db) << db.error();
  if (!db) return out;
  auto st = db->prepare(
      "SELECT f.rel_path, f.id, f.kind, coalesce(l.reason, '') FROM files f LEFT JOIN ledger l ON l.file_id = f.id "
      "WHERE f.zip_entry = ''");
  EXPECT_TRUE(st);
  while (*st->step())
    out[std::string(st->text(0))] = {st->int64(1), std::string(st->text(2)), std::string(st->text(3))};
  return out;
}

void scan(const fs::path& home) {
  test::Host host(home);
  const Json started = host.call("start_scan");
  ASSERT_TRUE(started.contains("ok")) << dump_json(started);
  const auto done = host.wait_event("scan-done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["summary"]["complete"], true);
  host.wait_event("analysis-done", std::chrono::seconds(60));
}

void put(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  test::write_bytes(path, bytes);
}

std::size_t files_below(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

TEST(ScanHost, AHomeFolderSourceRecordsNoneOfTheApplicationsOwnFiles) {
  test::TempDir home;
  // The person's photos, some right beside the application's folders.
  const std::vector<std::string> photos = {"Pictures/2019/beach.jpg", "Pictures/party.jpg", "desk.jpg",
                                           "DATA/other-app/kept.jpg", "CACHE/net.veldane.photomarmix-notes/n.jpg"};
  for (std::size_t i = 0; i < photos.size(); ++i) {
    auto jpeg = image::encode_jpeg(test::photo_like(96, 64, static_cast<std::uint32_t>(i + 1)), 90);
    ASSERT_TRUE(jpeg) << jpeg.error();
    put(home / photos[i], *jpeg);
  }
  // What the window leaves in its cache and card folders looks like photos.
  auto tile = image::encode_jpeg(test::photo_like(32, 32, 99), 80);
  ASSERT_TRUE(tile);
  put(home / "CACHE/net.veldane.photomarmix/webview/cached.jpg", *tile);
  put(home / "CACHE/photo-marmix-cards/card.jpg", *tile);
  const auto pictures_before = test::tree_state(home / "Pictures");

  // Below home; each is the application's.
  const std::vector<std::string> own = {"DATA/net.veldane.photomarmix", "STATE/net.veldane.photomarmix/logs",
                                        "CACHE/net.veldane.photomarmix", "CACHE/photo-marmix-cards"};
  {
    test::Host host(home.path());
    const Json added = host.call("add_source", {{"path", home.path().string()}});
    ASSERT_TRUE(added.contains("ok")) << dump_json(added);
    // A source that is, or lies in, one of the application's folders is refused.
    for (const char* inside : {"DATA/net.veldane.photomarmix", "DATA/net.veldane.photomarmix/thumbs",
                               "STATE/net.veldane.photomarmix/logs", "CACHE/net.veldane.photomarmix/webview",
                               "CACHE/photo-marmix-cards"}) {
      SCOPED_TRACE(inside);
      const Json refused = host.call("add_source", {{"path", (home / inside).string()}});
      EXPECT_EQ(refused.value("err", ""), "That folder is Photo Marmix's own work folder.") << dump_json(refused);
    }
  }

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto rows = recorded(home.path());
    for (const auto& [rel, row] : rows)
      for (const auto& folder : own) EXPECT_FALSE(rel.starts_with(folder + "/")) << rel << " was recorded";
    // Each is reported once, as a folder that was not opened.
    for (const auto& folder : own) {
      const auto it = rows.find(folder);
      if (it == rows.end()) {
        ADD_FAILURE() << folder << " was not reported";
        continue;
      }
      EXPECT_EQ(it->second.reason, kOwnReason) << folder;
    }
    std::set<std::string> recorded_photos;
    for (const auto& [rel, row] : rows)
      if (row.kind == "photo") recorded_photos.insert(rel);
    EXPECT_EQ(recorded_photos, std::set<std::string>(photos.begin(), photos.end()));
    return rows;
  };
  scan(home.path());
  const auto first = check("first scan");

  // The thumbnails the window would ask for, between the scans.
  {
    test::HttpHost http(home.path());
    for (const auto& p : photos) {
      SCOPED_TRACE(p);
      const auto it = first.find(p);
      ASSERT_NE(it, first.end());
      EXPECT_EQ(http.get(fmt::format("/thumb/{}", it->second.id)).first, 200);
      EXPECT_EQ(http.get(fmt::format("/thumb/{}?s=1600", it->second.id)).first, 200);
    }
  }
  ASSERT_GE(files_below(home / "DATA/net.veldane.photomarmix/thumbs"), photos.size());

  scan(home.path());
  check("scan after the thumbnails");
  EXPECT_EQ(test::tree_state(home / "Pictures"), pictures_before);
}

TEST(ScanHost, TheChosenLibraryIsNotScannedBackIn) {
  test::TempDir home;
  for (const auto& [rel, seed] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"Pictures/beach.jpg", 1}, {"Photo Library/2020/beach.jpg", 1}}) {
    auto jpeg = image::encode_jpeg(test::photo_like(96, 64, seed), 90);
    ASSERT_TRUE(jpeg) << jpeg.error();
    put(home / rel, *jpeg);
  }
  const auto before = test::tree_state(home.path() / "Pictures");
  {
    test::Host host(home.path());
    // Chosen while no source holds it; the home folder is refused afterwards.
    const Json chosen = host.call("set_library", {{"path", (home / "Photo Library").string()}});
    ASSERT_TRUE(chosen.contains("ok")) << dump_json(chosen);
    const Json refused = host.call("add_source", {{"path", home.path().string()}});
    EXPECT_EQ(refused.value("err", ""),
              "That folder holds your new library “Photo Library”. Add the folders beside it instead.")
        << dump_json(refused);
  }
  {
    // The home folder as a source all the same, as a database written
    // before that refusal can hold it.
    auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 1, home.path().string());
  }
  scan(home.path());
  const auto rows = recorded(home.path());
  for (const auto& [rel, row] : rows) EXPECT_FALSE(rel.starts_with("Photo Library/")) << rel << " was recorded";
  const auto it = rows.find("Photo Library");
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->second.reason, kOwnReason);
  EXPECT_TRUE(rows.contains("Pictures/beach.jpg"));
  EXPECT_EQ(test::tree_state(home.path() / "Pictures"), before);
}

}  // namespace
}  // namespace pm
