#include "core/dates/best.hpp"

#include <fmt/format.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "core/dates/names.hpp"
#include "core/base/json.hpp"

namespace pm::dates {
namespace {

// iCloud placeholders ".IMG_1234.JPG.icloud" stand for "IMG_1234.JPG".
std::string_view file_name_of(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  constexpr std::string_view kIcloud = ".icloud";
  if (name.size() > 8 && name[0] == '.' && name.substr(name.size() - kIcloud.size()) == kIcloud)
    name = name.substr(1, name.size() - 1 - kIcloud.size());
  return name;
}

// The folder date of a path, which depends only on its folders: the rows
// of a folder share one reading of its name.
class FolderDates {
 public:
  const std::optional<FolderDate>& of(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    // Only a path with a non-empty last part is the same reading as its
    // folder's; anything else is read on its own.
    if (cut == std::string_view::npos || cut + 1 == path.size()) {
      single_ = parse_folder_name(path).date;
      return single_;
    }
    const std::string_view folder = path.substr(0, cut + 1);
    if (!have_ || folder != folder_) {
      folder_.assign(folder);
      date_ = parse_folder_name(path).date;
      have_ = true;
    }
    return date_;
  }

 private:
  bool have_ = false;
  std::string folder_;
  std::optional<FolderDate> date_;
  std::optional<FolderDate> single_;
};

// What one row offers, viewed in place (the texts live in the statement's
// current row, or in the caller's DateInputs).
struct InputView {
  std::string_view rel_path;
  std::string_view zip_entry;
  std::optional<std::string_view> exif_dto, exif_digitized, qt_date;
  std::optional<std::int64_t> exif_tz_min, qt_tz_min;
  bool is_scan = false;
  std::optional<std::int64_t> photo_taken_ts;
};

// A zip member's folders are those of its path inside the archive.
std::string_view date_path(const InputView& in) { return in.zip_entry.empty() ? in.rel_path : in.zip_entry; }

// The candidates as the compact JSON object of their keys in byte order.
// The stored EXIF and QuickTime texts may hold anything and go through the
// JSON writer; the formed dates are plain digits and separators.
std::optional<std::string> raw_dates_of(const InputView& in, const std::optional<DateTime>& from_name,
                                        const std::optional<DateTime>& folder,
                                        const std::optional<DateTime>& takeout) {
  if (in.exif_digitized || in.exif_dto || in.qt_date) {
    Json raw = Json::object();  // keys inserted in byte order
    if (in.exif_digitized) raw["exif_digitized"] = *in.exif_digitized;
    if (in.exif_dto) raw["exif_original"] = *in.exif_dto;
    if (from_name) raw["file_name"] = format_date_time(*from_name);
    if (folder) raw["folder"] = format_date_time(*folder);
    if (in.qt_date) raw["quicktime_utc"] = *in.qt_date;
    if (takeout) raw["takeout_utc"] = format_date_time(*takeout);
    return dump_json(raw);
  }
  if (!from_name && !folder && !takeout) return std::nullopt;
  std::string out = "{";
  const auto member = [&](std::string_view key, const std::optional<DateTime>& dt) {
    if (!dt) return;
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":\"";
    out += format_date_time(*dt);
    out += '"';
  };
  member("file_name", from_name);
  member("folder", folder);
  member("takeout_utc", takeout);
  out += '}';
  return out;
}

BestDate choose(const InputView& in, const std::optional<FolderDate>& folder_date) {
  const std::string_view path = date_path(in);
  const auto read = [](const std::optional<std::string_view>& t) {
    return t ? parse_stored_date_time(*t) : std::optional<DateTime>{};
  };
  const auto exif_original = read(in.exif_dto);
  const auto exif_digitized = read(in.exif_digitized);
  const auto quicktime = read(in.qt_date);
  // Takeout times beyond years 1..9999 are no date.
  const auto takeout = in.photo_taken_ts ? from_unix(*in.photo_taken_ts) : std::optional<DateTime>{};
  const auto from_name = date_from_file_name(file_name_of(path));
  std::optional<DateTime> folder;
  bool folder_has_day = false;
  if (folder_date) {
    folder = make_date_time(folder_date->year, folder_date->month, folder_date->day.value_or(1));
    folder_has_day = folder_date->day.has_value();
  }

  BestDate out;
  out.raw_dates = raw_dates_of(in, from_name, folder, takeout);

  auto pick = [&](const DateTime& dt, const char* source, double confidence, bool utc,
                  std::optional<std::int64_t> tz) {
    out.best_date = format_date_time(dt);
    out.date_source = source;
    out.date_confidence = confidence;
    out.date_is_utc = utc ? 1 : 0;
    out.tz_offset_min = tz;
  };
  if (!in.is_scan && exif_original) {
    pick(*exif_original, "exif_original", 0.95, false, in.exif_tz_min);
  } else if (!in.is_scan && exif_digitized) {
    pick(*exif_digitized, "exif_digitized", 0.85, false, in.exif_tz_min);
  } else if (!in.is_scan && quicktime) {
    std::optional<DateTime> local;
    if (in.qt_tz_min) local = add_minutes(*quicktime, *in.qt_tz_min);
    if (in.qt_tz_min && local) {
      pick(*local, "quicktime", 0.85, false, in.qt_tz_min);
    } else {
      pick(*quicktime, "quicktime", 0.8, true, std::nullopt);
    }
  } else if (takeout && is_plausible_date(*takeout, 1800)) {
    pick(*takeout, "takeout_json", 0.75, true, 0);
  } else if (from_name) {
    pick(*from_name, "file_name", 0.6, false, std::nullopt);
  } else if (folder) {
    pick(*folder, "folder_name", folder_has_day ? 0.3 : 0.2, false, std::nullopt);
  }
  return out;
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::optional<std::string_view> opt_view(const db::Statement& row, int col) {
  return row.is_null(col) ? std::nullopt : std::optional<std::string_view>(row.text(col));
}

bool same(const db::Statement& row, int col, const std::optional<std::string>& v) {
  return row.is_null(col) ? !v : v && row.text(col) == *v;
}

bool same(const db::Statement& row, int col, const std::optional<std::int64_t>& v) {
  return row.is_null(col) ? !v : v && row.int64(col) == *v;
}

bool same(const db::Statement& row, int col, const std::optional<double>& v) {
  return row.is_null(col) ? !v : v && row.real(col) == *v;
}

}  // namespace

BestDate choose_best_date(const DateInputs& in) {
  const InputView view{in.rel_path,  in.zip_entry, opt_view(in.exif_dto), opt_view(in.exif_digitized),
                       opt_view(in.qt_date), in.exif_tz_min, in.qt_tz_min, in.is_scan, in.photo_taken_ts};
  return choose(view, parse_folder_name(date_path(view)).date);
}

// Each row's best date is chosen as it is read; only the rows whose values
// change are kept, and written once the reading is done.
struct BestDatePass::State {
  // The Takeout times of the sidecars, looked up by id here rather than by
  // a join for every row (most rows have no sidecar).
  std::unordered_map<std::int64_t, std::int64_t> taken;
  FolderDates folders;
  InputView in;
  struct Change {
    std::int64_t id = 0;
    BestDate best;
  };
  std::vector<Change> changes;
};

BestDatePass::BestDatePass() : s_(std::make_unique<State>()) {}
BestDatePass::~BestDatePass() = default;
BestDatePass::BestDatePass(BestDatePass&&) noexcept = default;
BestDatePass& BestDatePass::operator=(BestDatePass&&) noexcept = default;

Result<void> BestDatePass::load(db::JobDatabase& db) {
  auto st = db.prepare("SELECT id, photo_taken_ts FROM sidecars WHERE photo_taken_ts IS NOT NULL");
  if (!st) return fail(st.error());
  auto& taken = s_->taken;
  return st->for_each_row([&](const db::Statement& row) { taken[row.int64(0)] = row.int64(1); });
}

bool BestDatePass::visit(const db::Statement& row, int c) {
  InputView& in = s_->in;
  in.rel_path = row.text(c + 1);
  in.zip_entry = row.text(c + 2);
  in.exif_dto = opt_view(row, c + 3);
  in.exif_digitized = opt_view(row, c + 4);
  in.exif_tz_min = row.opt_int64(c + 5);
  in.qt_date = opt_view(row, c + 6);
  in.qt_tz_min = row.opt_int64(c + 7);
  in.is_scan = row.int64(c + 8) != 0;
  // Only an integer can equal a sidecar's id.
  in.photo_taken_ts.reset();
  if (row.column_type(c + 15) == SQLITE_INTEGER) {
    if (auto it = s_->taken.find(row.int64(c + 15)); it != s_->taken.end()) in.photo_taken_ts = it->second;
  }
  BestDate best = choose(in, s_->folders.of(date_path(in)));
  const bool dated = best.best_date.has_value();
  const bool unchanged = same(row, c + 9, best.best_date) && same(row, c + 10, best.date_source) &&
                         same(row, c + 11, best.date_confidence) && same(row, c + 12, best.date_is_utc) &&
                         same(row, c + 13, best.tz_offset_min) && same(row, c + 14, best.raw_dates);
  if (!unchanged) s_->changes.push_back({row.int64(c), std::move(best)});
  return dated;
}

Result<void> BestDatePass::write(db::JobDatabase& db) const {
  if (s_->changes.empty()) return {};
  auto upd = db.prepare(
      "UPDATE files SET best_date=?2, date_source=?3, date_confidence=?4, date_is_utc=?5, tz_offset_min=?6, "
      "raw_dates=?7 WHERE id=?1");
  if (!upd) return fail(upd.error());
  for (const auto& [id, best] : s_->changes) {
    upd->reset();
    upd->bind(1, id).bind_opt_text(2, best.best_date).bind_opt_text(3, best.date_source);
    if (best.date_confidence) {
      upd->bind(4, *best.date_confidence);
    } else {
      upd->bind_null(4);
    }
    upd->bind_opt(5, best.date_is_utc).bind_opt(6, best.tz_offset_min).bind_opt_text(7, best.raw_dates);
    if (auto done = upd->run(); !done) return fail(done.error());
  }
  return {};
}

Result<void> compute_best_dates(db::JobDatabase& db, std::int64_t job_id) {
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  BestDatePass pass;
  if (auto r = pass.load(db); !r) return r;
  {
    // A job's rows are nearly always the whole table: reading it in rowid
    // order is several times faster than through an index by job with a
    // table lookup per row.
    auto sel = db.prepare(fmt::format("SELECT {} FROM files NOT INDEXED WHERE job_id=?1 AND kind IN ('photo', 'video')",
                                      BestDatePass::kColumns));
    if (!sel) return fail(sel.error());
    sel->bind(1, job_id);
    auto read = sel->for_each_row([&](const db::Statement& row) { (void)pass.visit(row, 0); });
    if (!read) return fail(read.error());
  }
  if (auto r = pass.write(db); !r) return r;
  return tx->commit();
}

}  // namespace pm::dates
