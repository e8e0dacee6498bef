/*
 * Estimates how far each camera's clock is off by comparing its shots with phone shots that share
 * a context key, and stores the results as proposals. collect_shots splits the files into phone
 * shots and camera bodies, and store_clock_offsets indexes the phone shots, runs
 * detect_clock_offset on each body and brings the table into line. A difference is phone time
 * minus camera time throughout, so a positive offset belongs to a camera that runs behind.
 * Detection bisects the phone lists and therefore needs them sorted, as index_phone_shots leaves
 * them.
 */
#include "core/repair/clock.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "core/base/text.hpp"

namespace pm::repair {
namespace {

// Two days either side, both ends included.
constexpr std::int64_t kWindowSeconds = 172'800;
// A shot agrees when its difference lies this near the best minute's centre.
constexpr std::int64_t kAgreeSeconds = 120;
// With fewer agreeing shots there is no proposal, even when all of them agree.
constexpr std::int64_t kMinSupport = 5;

// FNV-1a: fixed across runs and builds, unlike std::hash.
std::uint64_t key_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  // Bytes are read unsigned: a signed char would be sign-extended and give non-ASCII text a
  // different hash on some platforms.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Integer division truncates toward zero, which would put -30 and 30 seconds both in minute 0.
// Rounding down puts -30 in minute -1, so every minute is 60 seconds wide. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// `value` / `unit` to the nearest integer, a half away from zero, times `unit`.
std::int64_t round_to(std::int64_t value, std::int64_t unit) {
  // With -5400 and 3600 the quotient is -1 and the remainder -1800; twice that reaches the unit,
  // so the result is -7200. `unit` must be positive.
  std::int64_t q = value / unit;
  const std::int64_t r = value % unit;
  if (2 * std::llabs(r) >= unit) q += value < 0 ? -1 : 1;
  return q * unit;
}

// Shot::keys has room for four, exactly the most shot_context_keys returns. A fifth kind of key
// needs a larger array, or this loop writes past its end.
Shot make_shot(std::int64_t time, const EffectiveInput& file) {
  Shot shot;
  shot.time = time;
  for (const auto& key : shot_context_keys(file)) shot.keys[shot.key_count++] = key_hash(key);
  return shot;
}

}  // namespace

std::optional<std::int64_t> shot_time(const DateCandidate& c, const std::optional<Position>& position,
                                      const ZoneRules& zones) {
  if (!c.date || c.precision != dates::Precision::second) return std::nullopt;
  const std::int64_t wall = dates::to_unix(*c.date);
  if (!c.date_is_utc) return wall;
  // Without a position, a zone or an offset, the local time of a UTC date is unknown, and the shot
  // is dropped instead of being compared as UTC.
  if (!position) return std::nullopt;
  const auto zone = zones.name_at(position->lat, position->lon);
  if (!zone) return std::nullopt;
  const auto offset = zones.offset_at_utc(*zone, wall);
  if (!offset) return std::nullopt;
  // The zone offset is cut to whole minutes, toward zero: 1172 seconds counts as 1140.
  return wall + *offset / 60 * 60;
}

std::vector<std::string> shot_context_keys(const EffectiveInput& f) {
  std::vector<std::string> keys;
  // For an archive member the folder comes from its path inside the archive, and the archive's
  // path joins the key, so equal folders in two archives stay apart. In source 3, "Trip/x.jpg"
  // inside "a.zip" gives "d:3:a.zip:trip", and as a plain file "d:3::trip".
  const bool member = !f.zip_entry.empty();
  const std::string_view inner = member ? std::string_view(f.zip_entry) : std::string_view(f.rel_path);
  const auto cut = inner.rfind('/');
  const std::string_view folder = cut == std::string_view::npos ? std::string_view{} : inner.substr(0, cut);
  std::string d = "d:" + std::to_string(f.source_id) + ":";
  if (member) d += f.rel_path;
  d += ":";
  d += text::to_lower(folder);
  keys.push_back(std::move(d));
  // The name, album and event keys carry no source id, so a camera and a phone imported from
  // different sources can still meet.
  if (f.folder_name) keys.push_back("n:" + text::to_lower(*f.folder_name));
  if (f.album) keys.push_back("a:" + text::to_lower(*f.album));
  if (f.event_id) keys.push_back("e:" + std::to_string(*f.event_id));
  return keys;
}

ClockShots collect_shots(std::span<const EffectiveInput> files, std::span<const DateCandidate> candidates,
                         const ZoneRules& zones) {
  ClockShots out;
  // Holds positions in `bodies` and not pointers, since the vector moves its elements as it grows.
  std::unordered_map<std::string, std::size_t> body_at;
  for (std::size_t i = 0; i < files.size() && i < candidates.size(); ++i) {
    const EffectiveInput& f = files[i];
    const DateCandidate& c = candidates[i];
    // Scans carry the scanning day or a print's date, not a camera clock.
    if (is_scan_like(f)) continue;
    if (is_phone(f.make, f.model)) {
      // The file's own position comes before the sidecar's. It matters only for UTC dates, as
      // shot_time takes local ones as they read.
      const auto position = f.gps ? f.gps : f.sidecar_gps;
      if (const auto t = shot_time(c, position, zones)) out.phone.push_back(make_shot(*t, f));
      continue;
    }
    auto key = body_key_of(f.make, f.model, f.serial);
    if (!key) continue;
    // The size is taken before the push, so it is the index the new body is about to get. The key
    // is copied into the map, which leaves the original free to be moved into the body.
    auto [it, created] = body_at.try_emplace(*key, out.bodies.size());
    if (created) out.bodies.push_back(CameraBody{std::move(*key), f.make, f.model, f.serial, 0, {}});
    CameraBody& body = out.bodies[it->second];
    // Counted before the date is looked at, so files without a usable time are included.
    ++body.files;
    // A camera's UTC date was converted by software, not read off its clock.
    if (c.date_is_utc) continue;
    if (const auto t = shot_time(c, std::nullopt, zones)) body.shots.push_back(make_shot(*t, f));
  }
  return out;
}

PhoneIndex index_phone_shots(std::span<const Shot> phone) {
  PhoneIndex index;
  // A shot is listed under each of its keys, so a camera shot sharing two keys with it sees its
  // time twice.
  for (const Shot& s : phone)
    for (std::uint8_t k = 0; k < s.key_count; ++k) index[s.keys[k]].push_back(s.time);
  for (auto& [key, times] : index) {
    // Sorting serves the bisection in detect_clock_offset and also std::unique, which removes only
    // neighbouring equals.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
  }
  return index;
}

std::optional<ClockDetection> detect_clock_offset(std::span<const Shot> camera, const PhoneIndex& phones) {
  // Two passes over the windows instead of keeping every shot's
  // differences: a busy album puts thousands of phone shots in one
  // window, and tens of thousands of camera shots would hold them all.
  std::vector<bool> met(camera.size(), false);
  // Differences lie within the window, so minutes run from -kMaxMinute to
  // kMaxMinute: votes live in a flat table, the hot loop's only write.
  constexpr std::int64_t kMaxMinute = kWindowSeconds / 60;
  // One slot per minute, 5761 in all: a difference of -172800 seconds falls in slot 0 and one of
  // 172800 in slot 5760.
  std::vector<std::int64_t> votes(2 * kMaxMinute + 1, 0);
  bool any_vote = false;
  std::vector<std::int64_t> diffs;
  std::int64_t candidates = 0;
  for (std::size_t i = 0; i < camera.size(); ++i) {
    const Shot& shot = camera[i];
    diffs.clear();
    int lists = 0;
    for (std::uint8_t k = 0; k < shot.key_count; ++k) {
      const auto it = phones.find(shot.keys[k]);
      if (it == phones.end()) continue;
      ++lists;
      const auto& times = it->second;
      for (auto p = std::lower_bound(times.begin(), times.end(), shot.time - kWindowSeconds);
           p != times.end() && *p <= shot.time + kWindowSeconds; ++p)
        diffs.push_back(*p - shot.time);
    }
    // A shot with no phone shot nearby is no candidate, so it does not count against the agreement
    // later.
    if (diffs.empty()) continue;
    met[i] = true;
    ++candidates;
    // Sorted differences give ascending minutes: one vote per distinct one.
    // One key's list is sorted already.
    if (lists > 1) std::sort(diffs.begin(), diffs.end());
    std::optional<std::int64_t> last;
    for (const std::int64_t x : diffs) {
      const std::int64_t minute = floor_div(x, 60);
      // Otherwise one camera shot beside fifty phone shots of the same minute would cast fifty
      // votes. The empty `last` differs from every minute, so the first one always votes.
      if (last != minute) ++votes[static_cast<std::size_t>(minute + kMaxMinute)];
      last = minute;
    }
    any_vote = true;
  }
  if (!any_vote) return std::nullopt;

  auto votes_at = [&](std::int64_t m) {
    return m < -kMaxMinute || m > kMaxMinute ? 0 : votes[static_cast<std::size_t>(m + kMaxMinute)];
  };
  std::int64_t best = 0, best_score = -1;
  // Ascending minutes with strict comparisons: of a minute and its negative
  // tied on score, the negative one wins. Only minutes with votes compete.
  for (std::int64_t m = -kMaxMinute; m <= kMaxMinute; ++m) {
    const std::int64_t v = votes_at(m);
    if (v == 0) continue;
    // The neighbours count too, because differences around one true offset spread over minute
    // borders: 3590 falls in minute 59 and 3610 in minute 60.
    const std::int64_t score = votes_at(m - 1) + v + votes_at(m + 1);
    if (score > best_score || (score == best_score && std::llabs(m) < std::llabs(best))) {
      best = m;
      best_score = score;
    }
  }

  // Each shot's difference nearest the centre (the smaller of two equally
  // near), found by bisection in each of its keys' windows.
  const std::int64_t centre = 60 * best + 30;
  std::vector<std::int64_t> agreeing;
  for (std::size_t i = 0; i < camera.size(); ++i) {
    if (!met[i]) continue;
    const Shot& shot = camera[i];
    std::optional<std::int64_t> nearest;
    auto consider = [&](std::int64_t d) {
      // Compares across all keys of the shot, so each shot adds at most one difference to
      // `agreeing`.
      if (!nearest || std::llabs(d - centre) < std::llabs(*nearest - centre) ||
          (std::llabs(d - centre) == std::llabs(*nearest - centre) && d < *nearest))
        nearest = d;
    };
    for (std::uint8_t k = 0; k < shot.key_count; ++k) {
      const auto it = phones.find(shot.keys[k]);
      if (it == phones.end()) continue;
      const auto& times = it->second;
      // In a sorted list the time nearest the target is either the first one at or after it or the
      // one just before, so two checks per key are enough.
      const auto above = std::lower_bound(times.begin(), times.end(), shot.time + centre);
      // The window is checked again because the neighbour found may lie outside it, where it cast
      // no vote in the first pass.
      if (above != times.end() && *above <= shot.time + kWindowSeconds) consider(*above - shot.time);
      if (above != times.begin() && *std::prev(above) >= shot.time - kWindowSeconds)
        consider(*std::prev(above) - shot.time);
    }
    // If minute 60 is best, the centre is 3630 and differences from 3510 to 3750 agree.
    if (nearest && std::llabs(*nearest - centre) <= kAgreeSeconds) agreeing.push_back(*nearest);
  }
  const auto support = static_cast<std::int64_t>(agreeing.size());
  // At least half of the candidates must agree: 6 of 12 pass, 6 of 13 do not.
  if (support < kMinSupport || 2 * support < candidates) return std::nullopt;

  std::sort(agreeing.begin(), agreeing.end());
  // For an even count the median is the mean of the two middle values, so a few outliers hardly
  // move it.
  const std::size_t mid = agreeing.size() / 2;
  const std::int64_t median =
      agreeing.size() % 2 == 1 ? agreeing[mid] : (agreeing[mid - 1] + agreeing[mid]) / 2;
  const std::int64_t hours = round_to(median, 3600);
  // A median near a full hour is taken as that hour: 3650 becomes 3600. One of 5430 is 1770
  // seconds from the nearest hour, so it is rounded to the minute instead, 5460.
  const std::int64_t offset = std::llabs(median - hours) <= kAgreeSeconds ? hours : round_to(median, 60);
  // A median within two minutes of zero snaps to hour 0 and ends here, so small drift gives no
  // proposal.
  if (offset == 0) return std::nullopt;
  return ClockDetection{offset, support, candidates};
}

Result<void> store_clock_offsets(db::JobDatabase& db, std::int64_t job_id, const ClockShots& shots,
                                 std::int64_t now) {
  const PhoneIndex phones = index_phone_shots(shots.phone);
  // On a conflict the status, make, model and serial stay as stored; the CASE keeps the offset of
  // a row that is no longer proposed.
  auto upsert = db.prepare(
      "INSERT INTO clock_offsets(job_id, body_key, make, model, serial, offset_seconds, support, files, status, "
      "updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'proposed', ?9) "
      "ON CONFLICT(job_id, body_key) DO UPDATE SET support=excluded.support, files=excluded.files, "
      "updated_at=excluded.updated_at, offset_seconds=CASE WHEN clock_offsets.status='proposed' "
      "THEN excluded.offset_seconds ELSE clock_offsets.offset_seconds END");
  if (!upsert) return fail(upsert.error());
  // The views point into the keys of `shots`, which stays unchanged for the whole call.
  std::unordered_set<std::string_view> written;
  for (const CameraBody& body : shots.bodies) {
    const auto found = detect_clock_offset(body.shots, phones);
    if (!found) continue;
    upsert->reset();
    upsert->bind(1, job_id)
        .bind_text(2, body.key)
        .bind_opt_text(3, body.make)
        .bind_opt_text(4, body.model)
        .bind_opt_text(5, body.serial)
        .bind(6, found->offset_seconds)
        .bind(7, found->support)
        .bind(8, body.files)
        .bind(9, now);
    if (auto done = upsert->run(); !done) return fail(done.error());
    written.insert(body.key);
  }

  // Stale keys are gathered first and deleted after the walk, so the table does not change under
  // the running SELECT.
  std::vector<std::string> stale;
  auto proposed = db.prepare("SELECT body_key FROM clock_offsets WHERE job_id=?1 AND status='proposed'");
  if (!proposed) return fail(proposed.error());
  proposed->bind(1, job_id);
  auto walked = proposed->for_each_row([&](db::Statement& row) -> Result<void> {
    auto key = row.strict_text(0);
    if (!key) return fail(key.error());
    if (!written.contains(*key)) stale.push_back(std::move(*key));
    return {};
  });
  if (!walked) return fail(walked.error());
  // The status is tested again here, so this statement can remove only a row that is still
  // proposed.
  auto remove = db.prepare("DELETE FROM clock_offsets WHERE job_id=?1 AND body_key=?2 AND status='proposed'");
  if (!remove) return fail(remove.error());
  for (const auto& key : stale) {
    remove->reset();
    remove->bind(1, job_id).bind_text(2, key);
    if (auto done = remove->run(); !done) return fail(done.error());
  }
  return {};
}

}  // namespace pm::repair
