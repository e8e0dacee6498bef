// Local dates and offsets from GPS, end to end through pm-host, checked
// against GeoNames: each place there carries its own IANA zone, chosen
// independently of the boundary data the application looks positions up
// in. Half the photos hold an EXIF local time without an offset, half only
// a UTC time in a Takeout sidecar; many fall near a zone's offset change.
// The expected local time comes straight from the system's zone files for
// the GeoNames zone.
#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "core/image/encode.hpp"
#include "host_helpers.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using namespace std::chrono_literals;
using Seconds = date::sys_seconds;

struct Place {
  std::string name, zone;
  double lat = 0, lon = 0;
};

std::vector<Place> load_places() {
  std::ifstream in(std::string(PM_SOURCE_DIR) +
                   "/tests/app/scan/geonames_places.tsv");
  std::vector<Place> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream f(line);
    Place p;
    std::string lat, lon;
    std::getline(f, p.name, '\t');
    std::getline(f, lat, '\t');
    std::getline(f, lon, '\t');
    std::getline(f, p.zone, '\t');
    p.lat = std::stod(lat);
    p.lon = std::stod(lon);
    out.push_back(std::move(p));
  }
  return out;
}

void write_file(const std::filesystem::path &p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A small picture of its own, so no two files are copies of each other.
std::string picture(std::uint32_t seed) {
  auto bytes = image::encode_jpeg(test::photo_like(48, 32, seed), 80);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Degrees as EXIF's degrees, minutes and seconds (to 1/10000 s).
std::vector<std::pair<std::uint32_t, std::uint32_t>> dms(double v) {
  v = std::fabs(v);
  const auto deg = static_cast<std::uint32_t>(v);
  const double m = (v - deg) * 60;
  const auto min = static_cast<std::uint32_t>(m);
  const auto sec =
      static_cast<std::uint32_t>(std::llround((m - min) * 60 * 10000));
  return {{deg, 1}, {min, 1}, {sec, 10000}};
}

std::string with_exif(const std::string &jpeg, const std::string &local,
                      const Place &p) {
  // A camera's make and exposure: a file without an exposure reads as a scan,
  // whose EXIF date is not the capture's.
  test::TiffBuilder t;
  t.ascii(test::Ifd::tiff, 271, "Canon").ascii(test::Ifd::tiff, 272, "EOS R5");
  t.rational(test::Ifd::exif, 0x829A, {{1, 125}});
  t.ascii(test::Ifd::exif, 0x9003, local);
  t.ascii(test::Ifd::gps, 0x0001, p.lat < 0 ? "S" : "N");
  t.rational(test::Ifd::gps, 0x0002, dms(p.lat));
  t.ascii(test::Ifd::gps, 0x0003, p.lon < 0 ? "W" : "E");
  t.rational(test::Ifd::gps, 0x0004, dms(p.lon));
  return jpeg.substr(0, 2) +
         test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + t.build()) +
         jpeg.substr(2);
}

std::string text_of(date::local_seconds t, const char *fmt) {
  return date::format(fmt, t);
}

// Offset changes of `zone` over 2000-2025.
std::vector<Seconds> changes(const date::time_zone *zone) {
  std::vector<Seconds> out;
  Seconds t = date::sys_days(date::year(2000) / 1 / 1);
  const Seconds end = date::sys_days(date::year(2026) / 1 / 1);
  while (t < end) {
    const auto info = zone->get_info(t);
    if (info.end >= end)
      break;
    out.push_back(info.end);
    t = info.end;
  }
  return out;
}

struct Expected {
  std::string rel, place, zone, how;
  std::string date; // local, "YYYY-MM-DD HH:MM:SS"
  std::int64_t offset_min = 0;
};

TEST(GeoNamesDatesHost, LocalTimeAndOffsetFromGpsMatchTheGeoNamesZone) {
  const auto places = load_places();
  ASSERT_GT(places.size(), 2000u) << "the committed places";
  test::TempDir dir;
  const auto src = dir / "src";
  std::mt19937_64 rng(29);
  const Seconds first = date::sys_days(date::year(2000) / 1 / 1);
  const Seconds last = date::sys_days(date::year(2025) / 12 / 31);
  std::vector<Expected> expected;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Place &p = places[i];
    const date::time_zone *zone = nullptr;
    try {
      zone = date::locate_zone(p.zone);
    } catch (const std::exception &) {
      ADD_FAILURE() << "the system has no zone " << p.zone;
      continue;
    }
    // Every other file near an offset change of its zone, where there is one.
    Seconds when;
    const auto ch = changes(zone);
    if (i % 4 < 2 && !ch.empty()) {
      const auto pick = ch[rng() % ch.size()];
      when = pick + std::chrono::minutes(static_cast<int>(rng() % 360) - 180);
    } else {
      when = first + std::chrono::seconds(rng() % static_cast<std::uint64_t>(
                                                      (last - first).count()));
    }
    Expected e;
    e.place = p.name;
    e.zone = p.zone;
    const std::string jpeg = picture(static_cast<std::uint32_t>(1000 + i));
    if (i % 2 == 0) {
      // A camera's wall clock: the local time at that instant, no offset.
      auto local = zone->to_local(when);
      auto info = zone->get_info(local);
      if (info.result == date::local_info::nonexistent) {
        local += 3h; // no clock shows a time the change skipped
        info = zone->get_info(local);
      }
      // A time the change repeats is read in its earlier span.
      const auto offset = info.first.offset;
      e.how = info.result == date::local_info::ambiguous ? "exif, repeated hour"
                                                         : "exif";
      e.date = text_of(date::floor<std::chrono::seconds>(local),
                       "%Y-%m-%d %H:%M:%S");
      e.offset_min =
          std::chrono::duration_cast<std::chrono::minutes>(offset).count();
      e.rel = fmt::format("Camera/IMG_{:04}.jpg", i);
      write_file(src / e.rel,
                 with_exif(jpeg,
                           text_of(date::floor<std::chrono::seconds>(local),
                                   "%Y:%m:%d %H:%M:%S"),
                           p));
    } else {
      const auto offset = zone->get_info(when).offset;
      e.how = "takeout utc";
      e.date = text_of(date::local_seconds((when + offset).time_since_epoch()),
                       "%Y-%m-%d %H:%M:%S");
      e.offset_min =
          std::chrono::duration_cast<std::chrono::minutes>(offset).count();
      e.rel = fmt::format("Takeout/Google Photos/Places/PXL_{:04}.jpg", i);
      write_file(src / e.rel, jpeg);
      write_file(
          src / (e.rel + ".json"),
          fmt::format(
              R"({{"title":"PXL_{:04}.jpg","photoTakenTime":{{"timestamp":"{}"}},)"
              R"("geoData":{{"latitude":{},"longitude":{},"altitude":0.0}}}})",
              i, when.time_since_epoch().count(), p.lat, p.lon));
    }
    expected.push_back(std::move(e));
  }

  test::TempDir home;
  test::Host host(home.path());
  ASSERT_TRUE(host.call("add_source", {{"path", src.string()}}).contains("ok"));
  ASSERT_TRUE(host.call("start_scan").contains("ok"));
  ASSERT_TRUE(host.wait_event("analysis-done", 600s));
  const Json summary = host.call("dates_summary");
  ASSERT_TRUE(summary.contains("ok")) << dump_json(summary);

  auto db = db::open_job_database(
      home / "DATA/net.veldane.photomarmix/photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  std::map<std::string, std::pair<std::string, std::optional<std::int64_t>>>
      got;
  auto st = db->prepare("SELECT f.rel_path, e.date, e.tz_offset_min FROM "
                        "date_effective e JOIN files f ON f.id=e.file_id");
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(st->for_each_row([&](const db::Statement &r) {
    got[std::string(r.text(0))] = {
        r.is_null(1) ? "NULL" : std::string(r.text(1)),
        r.is_null(2) ? std::nullopt : std::optional<std::int64_t>(r.int64(2))};
  }));

  std::size_t right = 0;
  std::string misses;
  for (const auto &e : expected) {
    const auto it = got.find(e.rel);
    if (it != got.end() && it->second.first == e.date &&
        it->second.second == e.offset_min) {
      ++right;
      continue;
    }
    misses += fmt::format(
        "  {} ({}, {}, {}): want {} {:+}, got {}\n", e.rel, e.place, e.zone,
        e.how, e.date, e.offset_min,
        it == got.end()
            ? std::string("no row")
            : fmt::format("{} {}", it->second.first,
                          it->second.second
                              ? fmt::format("{:+}", *it->second.second)
                              : std::string("NULL")));
  }
  const double share = expected.empty()
                           ? 0
                           : 100.0 * static_cast<double>(right) /
                                 static_cast<double>(expected.size());
  std::cout << fmt::format("{} of {} right ({:.2f} %)\n{}", right,
                           expected.size(), share, misses);
  EXPECT_GE(share, 99.0) << misses;
}

} // namespace
} // namespace pm
