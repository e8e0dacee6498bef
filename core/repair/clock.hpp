// Camera clock offsets: compares each camera body's shots with the phone
// shots taken within two days of them in the same folder, folder name,
// album or organize event, and proposes the one offset enough of the body's
// shots agree on. Phones are the reference. A proposal moves no date; only
// an offset the person accepted does, through the per-file rule.
//
// Shot times are wall-clock seconds (the local date-time counted since 1970
// as if it were UTC), so camera and phone compare as their owners read the
// clocks. Context keys are held as fixed 64-bit hashes of their texts.
// Thread safety: pure functions but `store_clock_offsets`, which runs on
// the rebuild's connection inside its transaction.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/repair/effective.hpp"

namespace pm::repair {

struct Shot {
  std::int64_t time = 0;
  std::array<std::uint64_t, 4> keys{};
  std::uint8_t key_count = 0;
};

struct CameraBody {
  std::string key;
  std::optional<std::string> make, model, serial;  // as stored for its first file
  std::int64_t files = 0;                          // its kept files, shot or not
  std::vector<Shot> shots;
};

struct ClockShots {
  std::vector<CameraBody> bodies;  // in order of first file
  std::vector<Shot> phone;
};

struct ClockDetection {
  std::int64_t offset_seconds = 0;  // to add to the camera's times
  std::int64_t support = 0;         // camera shots that agree
  std::int64_t candidates = 0;      // camera shots that met any phone shot
  bool operator==(const ClockDetection&) const = default;
};

// Phone shot times by context key, sorted, without duplicates.
using PhoneIndex = std::unordered_map<std::uint64_t, std::vector<std::int64_t>>;

// The wall-clock seconds of a candidate with a date to the second: a local
// date as it reads, a UTC one moved into the zone at `position`; none
// otherwise.
std::optional<std::int64_t> shot_time(const DateCandidate& candidate, const std::optional<Position>& position,
                                      const ZoneRules& zones = system_zone_rules());

// The file's context keys: "d:source:archive:folder", then "n:" folder
// name, "a:" album (lower-cased) and "e:" event when it has them.
std::vector<std::string> shot_context_keys(const EffectiveInput& file);

// The bodies and phone shots of the kept files; `candidates` runs beside
// `files`. Scans are left out.
ClockShots collect_shots(std::span<const EffectiveInput> files, std::span<const DateCandidate> candidates,
                         const ZoneRules& zones = system_zone_rules());

PhoneIndex index_phone_shots(std::span<const Shot> phone);

// The offset one body's shots agree on against the phones, or none when
// too few agree or the offset is 0.
std::optional<ClockDetection> detect_clock_offset(std::span<const Shot> camera, const PhoneIndex& phones);

// Detects every body and writes its proposal: a new row is "proposed"; an
// existing row gets the new support, file count and time, and the new
// offset only while still proposed. Proposals of bodies without a result
// are deleted; decided rows of such bodies are left alone. Runs inside the
// caller's transaction; fails with the database error.
[[nodiscard]] Result<void> store_clock_offsets(db::JobDatabase& db, std::int64_t job_id, const ClockShots& shots,
                                               std::int64_t now);

}  // namespace pm::repair
