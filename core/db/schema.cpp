/*
 * Creates the job database's tables and upgrades older files step by step. The base tables are
 * written so that they can run at every opening, while later changes sit in numbered batches that
 * run once each. SQLite's user_version, kept in the file itself, counts the batches already
 * applied and so is the index of the next one to run. apply_schema reads that count, and when
 * batches are due it runs the base tables, the batches and the new count in one transaction. A
 * file is therefore left either at its old version or fully upgraded.
 */
#include "core/db/schema.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

namespace pm::db {

// Runs at every opening, so each statement must be harmless when its table or index exists. A new
// file gets these tables first and then every batch, so a column that a batch adds must not be put
// here as well: its ALTER TABLE would fail on a duplicate column. Changing a column here does not
// reach existing files either, because IF NOT EXISTS skips the whole statement. In files,
// zip_entry is NOT NULL because SQLite treats NULLs as distinct in a UNIQUE constraint, and NULL
// entries would let the same file be stored twice.
const std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sources (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL REFERENCES jobs(id),
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  read_only INTEGER NOT NULL DEFAULT 0,
  placeholder_count INTEGER NOT NULL DEFAULT 0,
  package_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE(job_id, path)
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  source_id INTEGER NOT NULL REFERENCES sources(id),
  rel_path TEXT NOT NULL,
  zip_entry TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  blake3 TEXT,
  kind TEXT NOT NULL,
  ext TEXT NOT NULL,
  best_date TEXT,
  date_source TEXT,
  date_confidence REAL,
  date_is_utc INTEGER,
  tz_offset_min INTEGER,
  raw_dates TEXT,
  exif_dto TEXT,
  exif_digitized TEXT,
  exif_tz_min INTEGER,
  qt_date TEXT,
  qt_tz_min INTEGER,
  is_scan INTEGER NOT NULL DEFAULT 0,
  make TEXT,
  model TEXT,
  serial TEXT,
  gps_lat REAL,
  gps_lon REAL,
  gps_alt REAL,
  width INTEGER,
  height INTEGER,
  orientation INTEGER,
  burst_id TEXT,
  live_photo_id TEXT,
  decode_ok INTEGER,
  ends_with_eoi INTEGER,
  embedded_payload TEXT,
  phash BLOB,
  is_placeholder INTEGER NOT NULL DEFAULT 0,
  is_package INTEGER NOT NULL DEFAULT 0,
  takeout_album TEXT,
  album TEXT,
  folder_name TEXT,
  collection TEXT,
  sidecar_id INTEGER,
  sidecar_rule TEXT,
  error TEXT,
  UNIQUE(job_id, source_id, rel_path, zip_entry)
);
CREATE INDEX IF NOT EXISTS files_blake3 ON files(job_id, blake3);
CREATE TABLE IF NOT EXISTS sidecars (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  file_id INTEGER NOT NULL UNIQUE REFERENCES files(id),
  album_dir TEXT NOT NULL,
  json_name TEXT NOT NULL,
  title TEXT,
  photo_taken_ts INTEGER,
  geo_lat REAL,
  geo_lon REAL,
  geo_alt REAL,
  album_title TEXT,
  matched_file_id INTEGER,
  match_rule TEXT
);
CREATE TABLE IF NOT EXISTS ledger (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  file_id INTEGER NOT NULL UNIQUE REFERENCES files(id),
  outcome TEXT NOT NULL,
  reason TEXT,
  target_file_id INTEGER,
  target_path TEXT
);
)sql";

// The same index that kBaseSchema makes, as a single statement. Keep the two alike: IF NOT EXISTS
// compares the name alone, so if their columns differed, whichever ran first would decide the
// index.
const std::string_view kFilesHashIndex = "CREATE INDEX IF NOT EXISTS files_blake3 ON files(job_id, blake3)";

namespace {

// One row per file, and no two files of a job may hold the same dest_path. The comparison is by
// bytes, so paths that differ only in letter case count as different here.
constexpr std::string_view kBatch0 = R"sql(
CREATE TABLE IF NOT EXISTS library_files (
  file_id INTEGER PRIMARY KEY REFERENCES files(id),
  job_id INTEGER NOT NULL,
  dest_path TEXT NOT NULL,
  blake3 TEXT NOT NULL,
  size INTEGER NOT NULL,
  UNIQUE(job_id, dest_path)
);
)sql";

// ADD COLUMN has no IF NOT EXISTS form, so a second run of this batch would fail; the version
// count is what prevents that. The new columns are NULL in rows stored earlier. The index
// files_asset has to come after the statement that adds asset_id. In analysis_members a file may
// belong to several groups, but only once to each.
constexpr std::string_view kBatch1 = R"sql(
ALTER TABLE files ADD COLUMN dev INTEGER;
ALTER TABLE files ADD COLUMN inode INTEGER;
ALTER TABLE files ADD COLUMN asset_id INTEGER;
ALTER TABLE sidecars ADD COLUMN description TEXT;
CREATE TABLE IF NOT EXISTS assets (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  primary_file_id INTEGER NOT NULL,
  rule TEXT NOT NULL,
  members INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS assets_job ON assets(job_id);
CREATE INDEX IF NOT EXISTS files_asset ON files(asset_id);
CREATE TABLE IF NOT EXISTS analysis_groups (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  class TEXT NOT NULL,
  keeper_file_id INTEGER,
  keeper_reason TEXT,
  auto INTEGER NOT NULL,
  files INTEGER NOT NULL,
  bytes INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS analysis_groups_class ON analysis_groups(job_id, class, id);
CREATE TABLE IF NOT EXISTS analysis_members (
  group_id INTEGER NOT NULL,
  job_id INTEGER NOT NULL,
  file_id INTEGER NOT NULL,
  asset_id INTEGER,
  is_keeper INTEGER NOT NULL,
  verdict TEXT,
  tile_max REAL,
  mean_diff REAL,
  detail TEXT,
  PRIMARY KEY(group_id, file_id)
);
CREATE INDEX IF NOT EXISTS analysis_members_file ON analysis_members(file_id);
CREATE TABLE IF NOT EXISTS merge_plan (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  keeper_file_id INTEGER NOT NULL,
  field TEXT NOT NULL,
  value TEXT NOT NULL,
  source_file_id INTEGER NOT NULL,
  source TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS merge_plan_keeper ON merge_plan(job_id, keeper_file_id);
CREATE TABLE IF NOT EXISTS analysis_runs (
  job_id INTEGER PRIMARY KEY,
  finished_at INTEGER NOT NULL,
  summary TEXT NOT NULL
);
)sql";

// The keys set how much is remembered: one decision per group of a job, one value per setting, and
// one apply run per job. Storing a second run for the same job must therefore update or replace
// the first row, as a plain INSERT would fail on the key.
constexpr std::string_view kBatch2 = R"sql(
CREATE TABLE IF NOT EXISTS review_decisions (
  job_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  keeper_file_id INTEGER,
  saved_file_ids TEXT NOT NULL,
  source TEXT NOT NULL,
  decided_at INTEGER NOT NULL,
  PRIMARY KEY(job_id, group_id)
);
CREATE TABLE IF NOT EXISTS settings (
  job_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(job_id, key)
);
CREATE TABLE IF NOT EXISTS apply_runs (
  job_id INTEGER PRIMARY KEY,
  library TEXT NOT NULL,
  state TEXT NOT NULL,
  phase TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  elapsed_secs REAL NOT NULL DEFAULT 0,
  error TEXT,
  receipt TEXT
);
CREATE TABLE IF NOT EXISTS apply_set_aside (
  file_id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  primary_file_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS apply_set_aside_job ON apply_set_aside(job_id, primary_file_id);
CREATE TABLE IF NOT EXISTS library_verified (
  file_id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  detail TEXT
);
)sql";

// Needs library_verified from batch 2, so it can't move ahead of it. Files verified before this
// batch have a row with a NULL sha256.
constexpr std::string_view kBatch3 = R"sql(
ALTER TABLE library_verified ADD COLUMN sha256 TEXT;
)sql";

// Feedback has no uniqueness rule, so repeated entries for one group are all kept. A date
// suggestion is unique per job, file and source: a second one from the same source conflicts even
// when its year differs, while another source may add its own.
constexpr std::string_view kBatch4 = R"sql(
CREATE TABLE IF NOT EXISTS game_feedback (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  class TEXT,
  file_ids TEXT NOT NULL,
  blake3s TEXT NOT NULL,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS game_feedback_job ON game_feedback(job_id, group_id);
CREATE TABLE IF NOT EXISTS date_suggestions (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  file_id INTEGER NOT NULL,
  blake3 TEXT,
  year INTEGER NOT NULL,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(job_id, file_id, source)
);
)sql";

// organize_renames is keyed by job and key but has no reference to organize_events, so event rows
// can be deleted and written again without touching the stored names. The key of organize_albums
// covers all four columns, which lets a file be in many albums but not twice in the same one with
// the same kind.
constexpr std::string_view kBatch5 = R"sql(
CREATE TABLE IF NOT EXISTS organize_runs (
  job_id INTEGER PRIMARY KEY,
  stamp TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS organize_events (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  name TEXT NOT NULL,
  folder TEXT,
  start_date TEXT NOT NULL,
  end_date TEXT NOT NULL,
  files INTEGER NOT NULL,
  assets INTEGER NOT NULL,
  samples TEXT NOT NULL,
  source TEXT NOT NULL,
  place TEXT,
  renamed INTEGER NOT NULL DEFAULT 0,
  UNIQUE(job_id, key)
);
CREATE TABLE IF NOT EXISTS organize_files (
  file_id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  dest TEXT NOT NULL,
  event_id INTEGER,
  kind TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS organize_files_job ON organize_files(job_id, kind);
CREATE TABLE IF NOT EXISTS organize_albums (
  job_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  file_id INTEGER NOT NULL,
  PRIMARY KEY(job_id, name, kind, file_id)
);
CREATE TABLE IF NOT EXISTS organize_renames (
  job_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY(job_id, key)
);
)sql";

// SQLite refuses to add a NOT NULL column without a non-NULL default, so status needs its default;
// suggestions stored earlier become 'pending' through it. library_extras is keyed by destination
// path and not by file_id, so one file may have several extras. folder_date_suggestions holds one
// row per folder of a job, whatever the year.
constexpr std::string_view kBatch6 = R"sql(
ALTER TABLE date_suggestions ADD COLUMN status TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE date_suggestions ADD COLUMN month INTEGER;
ALTER TABLE date_suggestions ADD COLUMN decided_at INTEGER;
CREATE TABLE IF NOT EXISTS folder_date_suggestions (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  folder TEXT NOT NULL,
  year INTEGER NOT NULL,
  month INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL,
  decided_at INTEGER,
  UNIQUE(job_id, folder)
);
CREATE TABLE IF NOT EXISTS folder_date_files (
  suggestion_id INTEGER NOT NULL,
  file_id INTEGER NOT NULL,
  PRIMARY KEY(suggestion_id, file_id)
);
CREATE TABLE IF NOT EXISTS clock_offsets (
  job_id INTEGER NOT NULL,
  body_key TEXT NOT NULL,
  make TEXT,
  model TEXT,
  serial TEXT,
  offset_seconds INTEGER NOT NULL,
  support INTEGER NOT NULL,
  files INTEGER NOT NULL,
  status TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(job_id, body_key)
);
CREATE TABLE IF NOT EXISTS date_effective (
  file_id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  date TEXT,
  tz_offset_min INTEGER,
  tz_source TEXT,
  precision TEXT NOT NULL,
  fixes TEXT NOT NULL,
  gps_lat REAL,
  gps_lon REAL,
  gps_alt REAL,
  gps_from TEXT,
  caption TEXT,
  title TEXT,
  body_key TEXT
);
CREATE INDEX IF NOT EXISTS date_effective_job ON date_effective(job_id);
CREATE TABLE IF NOT EXISTS metadata_enriched (
  file_id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  method TEXT NOT NULL,
  fields TEXT NOT NULL,
  identity TEXT NOT NULL,
  source_blake3 TEXT NOT NULL,
  library_blake3 TEXT NOT NULL,
  head_path TEXT,
  sidecar_path TEXT,
  at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS library_extras (
  job_id INTEGER NOT NULL,
  dest_path TEXT NOT NULL,
  file_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  blake3 TEXT NOT NULL,
  size INTEGER NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT,
  PRIMARY KEY(job_id, dest_path)
);
)sql";

// ai_name_cache has no job_id: its rows are found by hash alone and so are shared by all jobs in
// the file. Suggestions belong to one job, with one row per key.
constexpr std::string_view kBatch7 = R"sql(
CREATE TABLE IF NOT EXISTS ai_name_cache (
  hash TEXT PRIMARY KEY,
  what TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_name_suggestions (
  job_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  what TEXT NOT NULL,
  name TEXT NOT NULL,
  folder TEXT NOT NULL,
  sheet_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  final_name TEXT,
  created_at INTEGER NOT NULL,
  decided_at INTEGER,
  PRIMARY KEY(job_id, key)
);
)sql";

// All three are NULL in rows stored before this batch, so a reader must keep NULL apart from a
// stored 0.
constexpr std::string_view kBatch8 = R"sql(
ALTER TABLE files ADD COLUMN has_exif INTEGER;
ALTER TABLE files ADD COLUMN camera_exposure INTEGER;
ALTER TABLE files ADD COLUMN user_comment TEXT;
)sql";

// Quick even on a large files table: for a nullable column SQLite changes only the stored table
// definition and rewrites no rows.
constexpr std::string_view kBatch9 = R"sql(
ALTER TABLE files ADD COLUMN light_key TEXT;
)sql";

// The sources_updated trigger of batch 15 does not list seek_ms, so updating it leaves the change
// counter alone.
constexpr std::string_view kBatch10 = R"sql(
ALTER TABLE sources ADD COLUMN seek_ms REAL;
)sql";

// The files_updated trigger of batch 15 names no columns, so filling in this digest with an UPDATE
// counts as a change to the row.
constexpr std::string_view kBatch11 = R"sql(
ALTER TABLE files ADD COLUMN pixel_digest BLOB;
)sql";

// Three statements, because SQLite's ALTER TABLE adds one column at a time.
constexpr std::string_view kBatch12 = R"sql(
ALTER TABLE sources ADD COLUMN disk_medium TEXT;
ALTER TABLE sources ADD COLUMN disk_origin TEXT;
ALTER TABLE sources ADD COLUMN disk_bus TEXT;
)sql";

// Neither column gets an index, so a search by capture_id alone has to walk the rows.
constexpr std::string_view kBatch13 = R"sql(
ALTER TABLE files ADD COLUMN signature BLOB;
ALTER TABLE files ADD COLUMN capture_id TEXT;
)sql";

// The fingerprint is not part of the key, so a cluster keeps at most one row: work for a new
// fingerprint has to replace the old row and cannot sit beside it.
constexpr std::string_view kBatch14 = R"sql(
CREATE TABLE IF NOT EXISTS analysis_work (
  job_id INTEGER NOT NULL,
  cluster INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  work BLOB NOT NULL,
  PRIMARY KEY(job_id, cluster)
);
)sql";

// A counter of changes to the rows a scan's whole-job passes read. New rows
// of files, ledger, sidecars and sources show as a larger greatest id (rows
// are added without an explicit id); every other change bumps the counter.
// A source's disk profile is measured again by every scan and feeds no
// pass, so only the columns the passes read count for sources.
constexpr std::string_view kBatch15 = R"sql(
CREATE TABLE IF NOT EXISTS change_counter (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  n INTEGER NOT NULL
);
INSERT OR IGNORE INTO change_counter(id, n) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS files_updated AFTER UPDATE ON files BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS files_deleted AFTER DELETE ON files BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS ledger_updated AFTER UPDATE ON ledger BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS ledger_deleted AFTER DELETE ON ledger BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS sidecars_updated AFTER UPDATE ON sidecars BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS sidecars_deleted AFTER DELETE ON sidecars BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS sources_updated
  AFTER UPDATE OF id, job_id, kind, path, read_only, placeholder_count, package_count ON sources BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS sources_deleted AFTER DELETE ON sources BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS library_files_added AFTER INSERT ON library_files
  BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS library_files_updated AFTER UPDATE ON library_files
  BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS library_files_deleted AFTER DELETE ON library_files
  BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS metadata_enriched_added AFTER INSERT ON metadata_enriched
  BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS metadata_enriched_updated AFTER UPDATE ON metadata_enriched
  BEGIN UPDATE change_counter SET n = n + 1; END;
CREATE TRIGGER IF NOT EXISTS metadata_enriched_deleted AFTER DELETE ON metadata_enriched
  BEGIN UPDATE change_counter SET n = n + 1; END;
)sql";

// A rescanned file's row is dropped together with the sidecar matches that
// point at it; without an index each drop reads every sidecar of every job.
// Only matched sidecars are indexed, so storing new ones costs nothing more.
constexpr std::string_view kBatch16 = R"sql(
CREATE INDEX IF NOT EXISTS sidecars_matched ON sidecars(matched_file_id) WHERE matched_file_id IS NOT NULL;
)sql";

// The set-aside plan counts, per file, the copies whose ledger rows name it
// as their target; without an index that is a walk of the whole ledger.
constexpr std::string_view kBatch17 = R"sql(
CREATE INDEX IF NOT EXISTS ledger_target ON ledger(target_file_id) WHERE target_file_id IS NOT NULL;
)sql";

// The position is the version: entry k takes a file from version k to k + 1. New batches go at the
// end. Reordering entries, or editing one that files have already passed, would leave those files
// without the change, since they never run it again.
constexpr std::array<std::string_view, 18> kMigrations = {
    kBatch0, kBatch1, kBatch2,  kBatch3,  kBatch4,  kBatch5,  kBatch6,  kBatch7,  kBatch8,
    kBatch9, kBatch10, kBatch11, kBatch12, kBatch13, kBatch14, kBatch15, kBatch16, kBatch17,
};
// Stops the build when a batch is added without raising kSchemaVersion. It sees the array's
// declared length, not the names listed: with fewer names than that length, the rest would be
// empty texts and this would still compile.
static_assert(kMigrations.size() == kSchemaVersion);

}  // namespace

// The span points at static storage, so it stays valid for the whole run. Passing a shorter part
// of it to apply_schema builds an older layout: the first 10 entries bring a new file to version
// 10.
std::span<const std::string_view> migrations() { return kMigrations; }

// A new file answers 0, meaning that no batch has run. query_int64 finalizes its statement before
// returning, so this read leaves no read transaction open when apply_schema goes on to take the
// write lock.
Result<std::int64_t> read_user_version(JobDatabase& db) {
  auto version = db.query_int64("PRAGMA user_version");
  if (!version) return fail(std::move(version.error()));
  if (!*version) return fail("PRAGMA user_version returned no row");
  // The first star opens the Result and the second the optional; both were checked above.
  return **version;
}

// The batches must be the full list from entry 0, because the stored version is used as an index
// into it. The version is read first without a lock, so opening a current file need not wait for a
// writer just to learn that nothing is due.
Result<void> apply_schema(JobDatabase& db, std::span<const std::string_view> batches) {
  const auto target = static_cast<std::int64_t>(batches.size());
  auto version = read_user_version(db);
  if (!version) return fail(std::move(version.error()));
  // Also taken by a file with a higher version than this list, say 20 against 18: its version is
  // never lowered. With all base tables and the index in place, the statements change nothing.
  if (*version >= target) return db.exec(kBaseSchema);

  // One write transaction for the base tables and every batch: a new file
  // is made with one commit instead of one per statement and batch.
  auto tx = Transaction::begin(db);
  // The write lock may be held elsewhere for longer than the busy timeout. Nothing has been
  // changed at this point.
  if (!tx) return fail(std::move(tx.error()));
  // Must come before the batches, since batch 1 alters files and sidecars, which a new file does
  // not have yet. Returning early here drops the transaction and so undoes the tables already
  // made.
  if (auto base = db.exec(kBaseSchema); !base) return base;
  // Read again under the write lock: another process may have migrated
  // while this one waited, and a batch must never run twice.
  auto now = read_user_version(db);
  if (!now) return fail(std::move(now.error()));
  // user_version is a signed number, and a negative one would become a huge index after the cast
  // to size_t. Such a file is treated as version 0.
  const std::int64_t from = *now < 0 ? 0 : *now;
  // From version 15 with 18 batches this runs entries 15, 16 and 17. When another process has
  // finished the upgrade meanwhile, the loop body does not run at all.
  for (std::int64_t k = from; k < target; ++k) {
    auto ran = db.exec(batches[static_cast<std::size_t>(k)]);
    if (!ran) return ran;  // `tx` rolls every batch of this run back
  }
  // Skipped when the second read found the file current or newer, so a higher version written by
  // another process is not overwritten. The version is stored in the database file and obeys the
  // transaction, so it is committed or rolled back together with the batches.
  if (from < target) {
    // An integer from our own count, never outside text.
    auto set = db.exec(fmt::format("PRAGMA user_version = {}", target));
    if (!set) return set;
  }
  // Tables, batches and version become visible to other connections together here. If the commit
  // fails, its error is returned and the transaction is rolled back when it is dropped while still
  // open.
  return tx->commit();
}

}  // namespace pm::db
