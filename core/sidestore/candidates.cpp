/*
 * Fills a scan's side-store handle with the job's already hashed photos. Each row is checked
 * column by column, and the first column of an unexpected type ends the load with an error. Rows
 * are gathered first and entered under the handle's lock only once the whole read has succeeded,
 * so a failed read leaves candidates and bands as they were. The bands map 16-bit words of the
 * perceptual hash to positions in the candidates list.
 */
#include "core/sidestore/candidates.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace pm::sidestore {

// One pass over the table in row order: through the (job, blake3) index
// every keyed row would cost a table seek, and after a scan nearly every
// row is keyed.
const char* const kCandidateQuery =
    "SELECT blake3, phash, pixel_digest, make, model, exif_dto, width, height, orientation FROM files NOT INDEXED\n"
    "                 WHERE job_id=?1 AND kind='photo' AND phash IS NOT NULL AND blake3 IS NOT NULL AND ext IN "
    "('jpg','jpeg','jpe','png','tif','tiff','gif','bmp','webp') ORDER BY id";

namespace {

std::string type_error(const db::Statement& st, int col) {
  return fmt::format("Invalid column type at index: {}, name: {}", col, st.column_name(col));
}

// A column that must hold `type`, or NULL when `optional`.
Result<std::optional<std::string>> bytes_column(const db::Statement& st, int col, int type, bool optional) {
  // The outer Result carries a type error and the inner optional carries NULL, so callers must
  // check both levels.
  const int t = st.column_type(col);
  if (t == SQLITE_NULL && optional) return std::optional<std::string>();
  // A NULL in a required column ends here too.
  if (t != type) return fail(type_error(st, col));
  return std::optional<std::string>(type == SQLITE_BLOB ? st.blob(col) : st.text(col));
}

Result<std::optional<std::int64_t>> int_column(const db::Statement& st, int col) {
  const int t = st.column_type(col);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>();
  if (t != SQLITE_INTEGER) return fail(type_error(st, col));
  return std::optional<std::int64_t>(st.int64(col));
}

// The column numbers follow the order of the SELECT list in kCandidateQuery, so the two must
// change together.
Result<Candidate> read_candidate(const db::Statement& st) {
  Candidate c;
  auto blake3 = bytes_column(st, 0, SQLITE_TEXT, false);
  if (!blake3) return std::unexpected(blake3.error());
  // The second dereference is sound because a required column gives either an error or a value.
  c.blake3 = std::move(**blake3);
  auto phash = bytes_column(st, 1, SQLITE_BLOB, false);
  if (!phash) return std::unexpected(phash.error());
  c.phash = std::move(**phash);
  auto pixel = bytes_column(st, 2, SQLITE_BLOB, true);
  if (!pixel) return std::unexpected(pixel.error());
  c.pixel_digest = std::move(*pixel);
  std::optional<std::string>* texts[] = {&c.make, &c.model, &c.exif_dto};
  for (int i = 0; i < 3; ++i) {
    auto t = bytes_column(st, 3 + i, SQLITE_TEXT, true);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  std::optional<std::int64_t>* ints[] = {&c.width, &c.height, &c.orientation};
  for (int i = 0; i < 3; ++i) {
    auto v = int_column(st, 6 + i);
    if (!v) return std::unexpected(v.error());
    *ints[i] = *v;
  }
  return c;
}

}  // namespace

Result<void> load_candidates(SideStoreHandle& handle, db::JobDatabase& db, std::int64_t job_id,
                             const std::filesystem::path& side_folder) {
  handle.reader = open_side_store(side_folder, job_id);
  auto st = db.prepare(kCandidateQuery);
  if (!st) return std::unexpected(st.error());
  st->bind(1, job_id);
  std::vector<Candidate> rows;
  auto read = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    auto c = read_candidate(r);
    if (!c) return std::unexpected(c.error());
    rows.push_back(std::move(*c));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  std::lock_guard lock(handle.mu);
  for (Candidate& c : rows) {
    // Taken before the push_back below, so it is the position this candidate is about to get.
    const auto number = static_cast<std::uint32_t>(handle.candidates.size());
    // A hash shorter than 32 bytes enters fewer bands: with 5 bytes, only bands 0 and 1 are
    // filled.
    for (std::size_t i = 0; i < 16 && 2 * i + 1 < c.phash.size(); ++i) {
      // Low byte first: bytes 0x34, 0x12 give 0x1234. The casts to uint8_t stop a negative char
      // from spreading its sign into the high bits.
      const auto word = static_cast<std::uint16_t>(static_cast<std::uint8_t>(c.phash[2 * i]) |
                                                   (static_cast<std::uint8_t>(c.phash[2 * i + 1]) << 8));
      handle.bands[i][word].push_back(number);
    }
    handle.candidates.push_back(std::move(c));
  }
  handle.loaded += rows.size();
  return {};
}

}  // namespace pm::sidestore
