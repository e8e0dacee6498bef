// The best date of every photo and video of a job: the most trustworthy
// capture time among EXIF, QuickTime, the Takeout sidecar, the file name
// and the folders, with its source, confidence, UTC-or-local flag and zone,
// and every candidate kept as JSON beside it. Runs at the end of a scan;
// only rows whose values change are written, so a rescan without changes
// writes nothing.
// Thread safety: uses the caller's connection on the caller's thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/connection.hpp"
#include "core/base/result.hpp"

namespace pm::dates {

// What one file offers, as stored.
struct DateInputs {
  std::string rel_path;
  std::string zip_entry;
  std::optional<std::string> exif_dto, exif_digitized, qt_date;
  std::optional<std::int64_t> exif_tz_min, qt_tz_min;
  bool is_scan = false;
  std::optional<std::int64_t> photo_taken_ts;  // of the matched sidecar
};

// The six best-date columns.
struct BestDate {
  std::optional<std::string> best_date;
  std::optional<std::string> date_source;
  std::optional<double> date_confidence;
  std::optional<std::int64_t> date_is_utc;
  std::optional<std::int64_t> tz_offset_min;
  std::optional<std::string> raw_dates;
  bool operator==(const BestDate&) const = default;
};

// The best date of one file, against the current time.
BestDate choose_best_date(const DateInputs& in);

// Recomputes the best dates of every photo and video of `job_id` in one
// transaction; fails with the database error's text (nothing of this run
// is then written).
[[nodiscard]] Result<void> compute_best_dates(db::JobDatabase& db, std::int64_t job_id);

// The same work as part of another walk of a job's files, inside the
// caller's transaction: `load`, then `visit` every photo and video of the
// job with `kColumns` selected from column `first` on, then `write`.
class BestDatePass {
 public:
  static constexpr std::string_view kColumns =
      "id, rel_path, zip_entry, exif_dto, exif_digitized, exif_tz_min, qt_date, qt_tz_min, is_scan, "
      "best_date, date_source, date_confidence, date_is_utc, tz_offset_min, raw_dates, sidecar_id";

  BestDatePass();
  ~BestDatePass();
  BestDatePass(BestDatePass&&) noexcept;
  BestDatePass& operator=(BestDatePass&&) noexcept;

  // Reads the sidecars' Takeout times.
  [[nodiscard]] Result<void> load(db::JobDatabase& db);
  // Chooses the row's best date and keeps it when the stored one differs;
  // answers whether the row has a best date once written.
  bool visit(const db::Statement& row, int first);
  // Writes the kept changes.
  [[nodiscard]] Result<void> write(db::JobDatabase& db) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pm::dates
