// The share cards, the certificate and the life map through pm-host, on a
// library whose photos were scanned with their GPS positions in three
// countries over three years and whose build receipt is stored; sharing
// shows the saved card in a stand-in file manager on the test's own bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "core/apply/receipt.hpp"
#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "tests/app/scan/host_helpers.hpp"
#include "tests/dbus/file_manager_stand_in.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using test::FakeFileManager;
using test::png_size;
using test::read_all;
using test::wait_for;

namespace fs = std::filesystem;

// Missing parent folders are created first, so the first photo written also brings the Pictures
// folder into being. Binary mode keeps the bytes exactly as given.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> dms(double v) {
  v = std::fabs(v);
  const auto deg = static_cast<std::uint32_t>(v);
  const double m = (v - deg) * 60;
  const auto min = static_cast<std::uint32_t>(m);
  // Rounded, not cut, because the subtractions above can leave the product a hair under the whole
  // number.
  const auto sec = static_cast<std::uint32_t>(std::llround((m - min) * 60 * 10000));
  return {{deg, 1}, {min, 1}, {sec, 10000}};
}

// A camera JPEG of its own with a capture time and, when given, a position.
std::string camera_photo(std::uint32_t seed, const std::string& when, std::optional<std::pair<double, double>> at) {
  auto jpeg = image::encode_jpeg(test::photo_like(96, 64, seed), 85);
  EXPECT_TRUE(jpeg) << jpeg.error();
  const std::string bytes(jpeg->begin(), jpeg->end());
  test::TiffBuilder t;
  t.ascii(test::Ifd::tiff, 271, "Canon").ascii(test::Ifd::tiff, 272, "EOS R5");
  t.rational(test::Ifd::exif, 0x829A, {{1, 125}});
  t.ascii(test::Ifd::exif, 0x9003, when);
  if (at) {
    const auto [lat, lon] = *at;
    // The letter carries the sign that dms drops. Without it, a southern latitude would read as a
    // northern one, and the longitude below needs its own letter in the same way.
    t.ascii(test::Ifd::gps, 0x0001, lat < 0 ? "S" : "N");
    t.rational(test::Ifd::gps, 0x0002, dms(lat));
    t.ascii(test::Ifd::gps, 0x0003, lon < 0 ? "W" : "E");
    t.rational(test::Ifd::gps, 0x0004, dms(lon));
  }
  // The Exif segment goes straight after the two-byte marker that opens every JPEG, and the rest
  // of the picture follows unchanged. The length 6 is spelled out because the string would
  // otherwise end at the first zero byte.
  return bytes.substr(0, 2) + test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + t.build()) + bytes.substr(2);
}

// Unwraps a successful reply. A reply without "ok" is recorded as a failure and printed, but the
// test runs on with a null value.
Json ok(const Json& reply) {
  EXPECT_TRUE(reply.contains("ok")) << dump_json(reply);
  return reply.value("ok", Json());
}

// The counterpart of ok for calls that must be refused. An unexpected success gives an empty
// string, so the comparison with the expected code fails as well.
std::string err(const Json& reply) {
  EXPECT_TRUE(reply.contains("err")) << dump_json(reply);
  return reply.value("err", std::string());
}

// The steps build on each other: one host scans, the test then writes a receipt into the database,
// and a second host on the same home answers from what both left behind.
TEST(CardsThroughTheHost, EveryCommandOnAScannedLibrary) {
  test::TempDir home;
  const fs::path src = home / "Pictures";
  const fs::path library = home / "Photo Library";
  const fs::path out = home / "Desktop";
  fs::create_directories(library);
  fs::create_directories(out);
  // Three photos fall in 2019, two in 2021 and one in 2022, all with places. The one from 2020 has
  // none, which separates counting photos from counting places.
  const struct {
    const char* name;
    const char* when;
    std::optional<std::pair<double, double>> at;
  } photos[] = {
      {"paris.jpg", "2019:06:01 10:00:00", std::pair{48.8566, 2.3522}},
      {"paris2.jpg", "2019:06:02 11:00:00", std::pair{48.8570, 2.3530}},
      {"lyon.jpg", "2019:07:14 12:00:00", std::pair{45.7640, 4.8357}},
      {"berlin.jpg", "2021:03:01 09:00:00", std::pair{52.5200, 13.4050}},
      {"tokyo.jpg", "2021:08:01 08:00:00", std::pair{35.6895, 139.6917}},
      {"osaka.jpg", "2022:04:05 15:00:00", std::pair{34.6937, 135.5023}},
      {"nowhere.jpg", "2020:01:01 12:00:00", std::nullopt},
  };
  std::uint32_t seed = 1;
  for (const auto& p : photos) write_file(src / p.name, camera_photo(seed++, p.when, p.at));
  // An exact copy: found as a duplicate, never a second dot.
  fs::copy_file(src / "paris.jpg", src / "copy of paris.jpg");

  {
    // This host lives only inside the block, so it is gone before the test opens the database
    // itself.
    test::Host host(home.path());
    ok(host.call("add_source", {{"path", src.string()}}));
    ok(host.call("set_library", {{"path", library.string()}}));
    ok(host.call("start_scan"));
    ASSERT_TRUE(host.wait_event("scan-done"));
    host.wait_event("analysis-done", std::chrono::seconds(60));
  }
  // The build's receipt as a finished, read-back build stores it.
  std::vector<std::int64_t> photo_ids;
  {
    auto db = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    // The figures have to add up: 8 files came in, 7 were kept and 1 was a proven copy, so all 8
    // are accounted for and the certificate can say that 0 were lost.
    apply::Receipt r;
    r.library = library.string();
    r.files_in = 8;
    r.kept = 7;
    r.proven_copies = 1;
    r.bytes_freed = 4321;
    r.accounted = 8;
    r.verified = true;
    // Selecting from jobs fills in the job's id without the test having to know it.
    auto st = db->prepare(
        "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, receipt) "
        "SELECT id, ?1, 'done', 'done', 0, 0, ?2 FROM jobs");
    ASSERT_TRUE(st);
    st->bind_text(1, library.string()).bind_text(2, apply::serialize_receipt(r));
    ASSERT_TRUE(st->run());
    // The fixed order makes the collage further down use the same files on every run.
    auto ids = db->prepare("SELECT id FROM files WHERE kind='photo' ORDER BY rel_path");
    ASSERT_TRUE(ids);
    while (*ids->step()) photo_ids.push_back(ids->int64(0));
  }
  // Seven photos and the copy. The test stops here on a mismatch, since the collage loop indexes
  // the first six entries.
  ASSERT_EQ(photo_ids.size(), 8u);

  test::TempDir rec;
  const fs::path record = rec / "record";
  FakeFileManager fm(record);
  test::Host host(home.path());

  const Json cert = ok(host.call("certificate", {{"planIds", Json::array({"google_one_2tb"})}}));
  EXPECT_EQ(cert["certificate"]["stage"], "library");
  EXPECT_EQ(cert["certificate"]["verified"], true);
  EXPECT_EQ(cert["certificate"]["files_total"], 8);
  EXPECT_EQ(cert["certificate"]["files_accounted_for"], 8);
  EXPECT_EQ(cert["certificate"]["lost"], 0);
  EXPECT_EQ(cert["certificate"]["proven_copies"], 1);
  EXPECT_EQ(cert["certificate"]["bytes_you_can_get_back"], 4321);
  ASSERT_EQ(cert["certificate"]["sources"].size(), 1u);
  EXPECT_EQ(cert["certificate"]["sources"][0]["name"], "Pictures");
  EXPECT_EQ(cert["certificate"]["sources"][0]["files"], 8);
  // The 4321 bytes checked above as an exact number appear here shortened to 4 KB. The last line
  // belongs to the plan whose id was passed in.
  EXPECT_EQ(cert["receipt_lines"], Json::array({"1 duplicate found", "4 KB you can get back",
                                                "8 files accounted for", "0 lost",
                                                "$99.99/yr Google One you can cancel"}));
  EXPECT_EQ(cert["certificate_lines"], Json::array({"8 files accounted for", "0 lost", "from 1 source",
                                                    "every library copy checked by reading it back"}));

  const Json all = ok(host.call("life_map"));
  EXPECT_TRUE(all["year"].is_null());
  EXPECT_EQ(all["photos_total"], 7);  // the copy is one photo with its original
  EXPECT_EQ(all["photos_with_place"], 6);
  EXPECT_EQ(all["country_codes"], Json::array({"DE", "FR", "JP"}));
  EXPECT_EQ(all["points"][0]["count"], 2);  // the two Paris photos share a cell
  // Six placed photos make five points: Paris once, then Lyon, Berlin, Tokyo and Osaka.
  EXPECT_EQ(all["points"].size(), 5u);
  // These counts cover placed photos only, so 2020 is absent although it has a photo.
  EXPECT_EQ(all["years"], Json::array({Json{{"year", 2019}, {"count", 3}}, Json{{"year", 2021}, {"count", 2}},
                                       Json{{"year", 2022}, {"count", 1}}}));
  const Json y2021 = ok(host.call("life_map", {{"year", 2021}}));
  EXPECT_EQ(y2021["country_codes"], Json::array({"DE", "JP"}));
  EXPECT_EQ(y2021["photos_with_place"], 2);
  // Choosing a year narrows the points and totals but leaves the list of years whole.
  EXPECT_EQ(y2021["years"], all["years"]);
  const Json none = ok(host.call("life_map", {{"year", 2020}}));
  EXPECT_EQ(none["points"], Json::array());
  EXPECT_EQ(none["photos_total"], 1);  // dated, without a place

  const Json outline = ok(host.call("world_outline"));
  EXPECT_EQ(outline["view_box"], "0 0 360 141");
  EXPECT_EQ(ok(host.call("world_outline")), outline);

  // Six photos are offered although no card below draws more than four, so collage_drawn shows the
  // layout's own limit and not the length of the list.
  Json collage = Json::array();
  for (std::size_t i = 0; i < 6; ++i) collage.push_back(photo_ids[i]);
  const struct {
    const char* kind;
    const char* size;
    std::uint32_t w, h;
    int drawn;
  } renders[] = {
      {"receipt", "portrait", 1080, 1350, 4},     {"receipt", "wide", 1200, 630, 4},
      {"certificate", "portrait", 1080, 1350, 4}, {"certificate", "wide", 1200, 630, 4},
      {"life_map", "portrait", 1080, 1350, 4},    {"life_map", "wide", 1200, 630, 2},
  };
  std::set<std::string> previews;
  for (const auto& r : renders) {
    SCOPED_TRACE(fmt::format("{} {}", r.kind, r.size));
    // Each round sends the same year, plan and photos, so only the kind and size differ.
    const Json image = ok(host.call("render_card", {{"kind", r.kind},
                                                    {"size", r.size},
                                                    {"planIds", Json::array({"google_one_2tb"})},
                                                    {"year", 2019},
                                                    {"collageFileIds", collage}}));
    EXPECT_EQ(image["width"], r.w);
    EXPECT_EQ(image["height"], r.h);
    EXPECT_EQ(image["collage_drawn"], r.drawn);
    const std::string path = image["path"];
    EXPECT_TRUE(path.starts_with((home / "CACHE").string())) << path;
    // The size is read back from the written file, so the picture itself must agree with the
    // reply.
    EXPECT_EQ(png_size(read_all(path)), std::make_pair(r.w, r.h));
    previews.insert(path);
  }
  // Six different paths mean that no preview replaced another kind or size.
  EXPECT_EQ(previews.size(), 6u);

  const Json receipt = {{"kind", "receipt"}, {"size", "portrait"}};
  auto with_out = [&](const fs::path& p) {
    Json a = receipt;
    a["outPath"] = p.string();
    return a;
  };
  EXPECT_EQ(err(host.call("copy_card", receipt)), "not_supported");
  // The path has no extension here, and the reply must name the file with .png added.
  const std::string saved = ok(host.call("save_card", with_out(out / "receipt")));
  EXPECT_EQ(saved, (out / "receipt.png").string());
  EXPECT_EQ(png_size(read_all(saved)), std::make_pair(1080u, 1350u));
  // Kept to prove that the refused save below leaves the existing file untouched, byte for byte.
  const std::string before = read_all(saved);
  EXPECT_EQ(err(host.call("save_card", with_out(out / "receipt.png"))), "exists");
  EXPECT_EQ(read_all(saved), before);
  // Each of these paths breaks one rule: inside a scanned source, inside the library, relative,
  // and in a folder that was never created.
  EXPECT_EQ(err(host.call("save_card", with_out(src / "r.png"))), "inside_source");
  EXPECT_EQ(err(host.call("save_card", with_out(library / "r.png"))), "inside_library");
  EXPECT_EQ(err(host.call("save_card", with_out(fs::path("r.png")))), "not_absolute");
  EXPECT_EQ(err(host.call("save_card", with_out(out / "missing/r.png"))), "no_folder");

  const std::string shared = ok(host.call("share_card", with_out(out / "shared card.png")));
  EXPECT_EQ(shared, (out / "shared card.png").string());
  const std::string want = "show file://" + out.string() + "/shared%20card.png|\n";
  // The record is written by another process, so it is polled. On a timeout wait_for returns what
  // it last read, which the failure then prints.
  EXPECT_EQ(wait_for(record, want), want);
  // Saved cards may be shown again later; the neighbour they sit beside may not.
  ok(host.call("reveal_in_finder", {{"path", saved}}));
  EXPECT_EQ(wait_for(record, want + "show file://" + saved + "|\n"), want + "show file://" + saved + "|\n");
  write_file(out / "other.png", "x");
  EXPECT_EQ(err(host.call("reveal_in_finder", {{"path", (out / "other.png").string()}})), "not_allowed");
}

}  // namespace
}  // namespace pm
