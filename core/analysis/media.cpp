#include "core/analysis/media.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/base/text.hpp"
#include "core/db/connection.hpp"
#include "core/scan/entry.hpp"

namespace pm::analysis {
namespace {

// The content id: the full digest, else the light key marked with "u" so
// the two kinds of key can never be equal.
#define PM_CONTENT_ID "coalesce(f.blake3, 'u' || f.light_key)"

constexpr std::string_view kLoadSql =
    "SELECT f.id, f.source_id, s.kind, s.path, f.rel_path, f.zip_entry, f.size, " PM_CONTENT_ID
    ", f.kind, f.ext, f.width, f.height, f.orientation, f.decode_ok, f.ends_with_eoi, f.embedded_payload, "
    "f.phash, f.make, f.model, f.best_date, f.date_source, f.exif_dto, f.gps_lat, f.gps_lon, f.gps_alt, "
    "f.burst_id, f.live_photo_id, f.takeout_album, f.album, f.folder_name, f.collection, f.dev, f.inode, "
    "sc.title, sc.description, sc.geo_lat, sc.geo_lon, sc.geo_alt, f.has_exif, f.camera_exposure, "
    "f.user_comment, f.capture_id "
    "FROM files f JOIN sources s ON s.id=f.source_id "
    "LEFT JOIN sidecars sc ON sc.id=f.sidecar_id "
    "LEFT JOIN ledger l ON l.file_id=f.id "
    "WHERE f.job_id=?1 AND " PM_CONTENT_ID
    " IS NOT NULL AND f.kind IN ('photo','video','sidecar') AND f.is_placeholder=0 AND f.is_package=0 "
    "AND (l.file_id IS NULL OR l.outcome IN ('kept','duplicate_of','merged_into')) "
    "ORDER BY s.path, f.rel_path, f.zip_entry";

#undef PM_CONTENT_ID

// Column positions of kLoadSql.
enum Col : int {
  kId, kSourceId, kSourceKind, kSourcePath, kRel, kEntry, kSize, kContentId, kKind, kExt,
  kWidth, kHeight, kOrientation, kDecodeOk, kEndsWithEoi, kPayload, kPhash, kMake, kModel,
  kBestDate, kDateSource, kExifDto, kGpsLat, kGpsLon, kGpsAlt, kBurstId, kLiveId,
  kTakeoutAlbum, kAlbum, kFolderName, kCollection, kDev, kInode, kScTitle, kScDescription,
  kScLat, kScLon, kScAlt, kHasExif, kCameraExposure, kUserComment, kCaptureId, kColumns
};
static_assert(kColumns == 42);

// The folder a source's files are read from: a source that is a regular
// file (a Takeout zip) is read from the folder holding it. stat follows
// links; a path it cannot read counts as not a file.
std::string_view source_root(TextPool& texts, std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
  return texts.intern(std::filesystem::path(path).parent_path().native());
}

// What one source gives all its files, worked out once per load.
struct SourceShare {
  std::string_view path;  // interned
  std::string_view root;
};

// Reads rows into records and their texts into the list's pool. A column
// that cannot be read keeps the first error; the row then counts as failed.
class RowReader {
 public:
  explicit RowReader(TextPool& texts) : texts_(texts) {}

  Result<void> read(const db::Statement& st, Media& m) {
    m.id = need(st.strict_int64(kId));
    m.source_id = need(st.strict_int64(kSourceId));
    m.source_kind = repeated(kSourceKind, need(st.strict_text_view(kSourceKind)));
    const std::string_view path = need(st.strict_text_view(kSourcePath));
    const std::string_view rel = need(st.strict_text_view(kRel));
    const std::string_view entry = need(st.strict_text_view(kEntry));
    if (!error_.empty()) return fail(std::move(error_));
    const SourceShare& source = share(path);
    m.root = source.root;
    // One text for the whole path; rel and entry are views into it.
    join_.assign(source.path);
    join_ += '/';
    join_ += rel;
    if (!entry.empty()) {
      join_ += '!';
      join_ += entry;
    }
    m.display = texts_.add(join_);
    m.rel = m.display.substr(source.path.size() + 1, rel.size());
    m.entry = m.display.substr(entry.empty() ? m.display.size() : source.path.size() + 2 + rel.size());
    m.size = need(st.strict_int64(kSize));
    m.blake3 = texts_.add(need(st.strict_text_view(kContentId)));
    m.kind = repeated(kKind, need(st.strict_text_view(kKind)));
    m.ext = repeated(kExt, need(st.strict_text_view(kExt)));
    m.width = need(st.strict_opt_uint32(kWidth));
    m.height = need(st.strict_opt_uint32(kHeight));
    m.orientation = need(st.strict_opt_uint32(kOrientation));
    m.decode_ok = boolean(st, kDecodeOk);
    m.ends_with_eoi = boolean(st, kEndsWithEoi);
    m.payload = unique(st, kPayload);
    const auto phash = need(st.strict_opt_bytes(kPhash));
    m.phash = phash ? OptText(texts_.add(*phash)) : OptText();
    m.make = repeated(st, kMake);
    m.model = repeated(st, kModel);
    m.best_date = unique(st, kBestDate);
    m.date_source = repeated(st, kDateSource);
    m.exif_dto = unique(st, kExifDto);
    m.gps = geo(st, kGpsLat);
    m.burst_id = unique(st, kBurstId);
    m.live_id = unique(st, kLiveId);
    m.takeout_album = repeated(st, kTakeoutAlbum);
    m.album = repeated(st, kAlbum);
    m.folder_name = repeated(st, kFolderName);
    m.collection = repeated(st, kCollection);
    m.dev = need(st.strict_opt_int64(kDev));
    m.inode = need(st.strict_opt_int64(kInode));
    m.sc_title = unique(st, kScTitle);
    m.sc_description = unique(st, kScDescription);
    m.sc_geo = geo(st, kScLat);
    m.has_exif = boolean(st, kHasExif);
    m.camera_exposure = boolean(st, kCameraExposure);
    m.user_comment = unique(st, kUserComment);
    m.capture_id = unique(st, kCaptureId);
    if (!error_.empty()) return fail(std::move(error_));
    return {};
  }

 private:
  template <typename T>
  T need(Result<T>&& value) {
    if (value) return std::move(*value);
    if (error_.empty()) error_ = std::move(value.error());
    return T{};
  }

  // A text many files share, held once. Rows come sorted by folder, so the
  // previous row's value is the likely one and spares the hash lookup.
  std::string_view repeated(int col, std::string_view bytes) {
    std::string_view& last = last_[static_cast<std::size_t>(col)];
    if (last.data() == nullptr || last != bytes) last = texts_.intern(bytes);
    return last;
  }

  OptText repeated(const db::Statement& st, int col) {
    const auto v = need(st.strict_opt_text_view(col));
    return v ? OptText(repeated(col, *v)) : OptText();
  }

  OptText unique(const db::Statement& st, int col) {
    const auto v = need(st.strict_opt_text_view(col));
    return v ? OptText(texts_.add(*v)) : OptText();
  }

  // 0 is false, any other integer true.
  std::optional<bool> boolean(const db::Statement& st, int col) {
    const auto v = need(st.strict_opt_int64(col));
    return v ? std::optional<bool>(*v != 0) : std::nullopt;
  }

  // Latitude, longitude and altitude at `lat`, `lat`+1, `lat`+2. Half a
  // position is none, and its altitude is not even read.
  std::optional<GeoPoint> geo(const db::Statement& st, int lat) {
    const auto la = need(st.strict_opt_real(lat));
    const auto lo = need(st.strict_opt_real(lat + 1));
    if (!la || !lo) return std::nullopt;
    return GeoPoint{*la, *lo, need(st.strict_opt_real(lat + 2))};
  }

  const SourceShare& share(std::string_view path) {
    if (current_ && current_->path == path) return *current_;
    auto it = sources_.find(path);
    if (it == sources_.end()) {
      const std::string_view stored = texts_.intern(path);
      it = sources_.emplace(stored, SourceShare{stored, source_root(texts_, stored)}).first;
    }
    current_ = &it->second;
    return *current_;
  }

  TextPool& texts_;
  std::string error_;
  std::array<std::string_view, kColumns> last_{};
  // Keyed by the source path; nodes stay put, so `current_` survives inserts.
  std::unordered_map<std::string_view, SourceShare> sources_;
  const SourceShare* current_ = nullptr;
  std::string join_;
};

}  // namespace

std::string_view analysis_input_sql() { return kLoadSql; }

Result<MediaList> load_analysis_input(db::JobDatabase& db, std::int64_t job_id) {
  MediaList list;
  // The job's file count bounds the list: reserved up front, the records
  // are never moved, and growth never holds two copies of a list of several
  // hundred megabytes at once. Capacity the filters leave unused is never
  // touched, so it takes address space, not memory.
  {
    auto count = db.prepare("SELECT count(*) FROM files WHERE job_id=?1");
    if (!count) return fail(std::move(count.error()));
    count->bind(1, job_id);
    auto n = count->query_one([](db::Statement& row) { return row.int64(0); });
    if (!n) return fail(std::move(n.error()));
    if (*n && **n > 0) list.items.reserve(static_cast<std::size_t>(**n));
  }
  // One pass reads each page once: a large page cache would only keep a
  // copy of the files table for the rest of the run.
  db::CacheSizeHold small_cache(db, 16 * 1024);
  auto st = db.prepare(kLoadSql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  RowReader reader(list.texts);
  auto walked = st->for_each_row([&](db::Statement& row) -> Result<void> {
    Media& m = list.items.emplace_back();
    return reader.read(row, m);
  });
  if (!walked) return fail(std::move(walked.error()));
  return list;
}

Result<std::string> file_display_path(db::JobDatabase& db, std::int64_t file_id) {
  auto st = db.prepare("SELECT s.path, f.rel_path, f.zip_entry FROM files f JOIN sources s ON s.id=f.source_id "
                       "WHERE f.id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, file_id);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail("Query returned no rows");
  auto root = st->strict_text_view(0);
  if (!root) return fail(std::move(root.error()));
  auto rel = st->strict_text_view(1);
  if (!rel) return fail(std::move(rel.error()));
  auto entry = st->strict_text_view(2);
  if (!entry) return fail(std::move(entry.error()));
  std::string out = text::lossy_utf8(scan::join_source_path(*root, *rel));
  if (!entry->empty()) {
    out += '!';
    out += text::lossy_utf8(*entry);
  }
  return out;
}

std::optional<PixelSize> oriented_size(const Media& file) {
  if (!file.width || !file.height) return std::nullopt;
  if (file.orientation && *file.orientation >= 5 && *file.orientation <= 8) return PixelSize{*file.height, *file.width};
  return PixelSize{*file.width, *file.height};
}

}  // namespace pm::analysis
