/*
 * Collects one job's figures from its database and shapes them either as the certificate's JSON or
 * as the record a card is drawn from. card_statistics combines the ledger report, the apply
 * summary, the receipt and a count per source, and the first read that fails ends it.
 * gather_card_inputs calls it under the database lock, reads the life map and photo locations in
 * the same hold, then releases the lock before it touches thumbnails. A collage photo that cannot
 * be pictured is dropped, while a database error fails the whole card.
 */
#include "app/card_inputs.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "app/schemes.hpp"
#include "core/apply/receipt.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/library/space_plan.hpp"
#include "core/lifemap/life_map.hpp"
#include "core/scan/summary.hpp"
#include "core/sources/source.hpp"
#include "core/thumbs/thumbs.hpp"

namespace pm::app {
namespace {

// A negative value becomes 0, because casting -1 to an unsigned type would give
// 18446744073709551615.
std::uint64_t column_count(const db::Statement& row, int col) {
  const auto v = row.int64(col);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// The source's display name: its root's last component, or the whole root
// when it has none ("/").
std::string source_name(const std::filesystem::path& root) {
  std::filesystem::path p = root;
  // "/photos/" names "photos", as "/photos" does.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  const std::string last = p.has_relative_path() ? p.filename().string() : std::string();
  // Linux path bytes need not be UTF-8, but the name ends up in JSON, so it is converted here.
  return text::lossy_utf8(last.empty() ? root.string() : last);
}

Result<std::uint64_t> job_bytes(db::JobDatabase& db, std::int64_t job_id) {
  // sum() over no rows is NULL in SQL, so coalesce makes a job without files total 0.
  auto st = db.prepare("SELECT coalesce(sum(size),0) FROM files WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  return *row ? column_count(*st, 0) : 0;
}

Result<CertificateSource> source_figures(db::JobDatabase& db, std::int64_t job_id, const Source& src) {
  CertificateSource out;
  out.id = src.id;
  out.name = source_name(src.path);
  out.kind = std::string(source_kind_text(src.kind));
  // Reads out.kind, so it has to follow the line that sets it.
  out.kind_label = std::string(source_kind_label(out.kind));
  // EXISTS gives 1 or 0 per file, so a file with several ledger rows still counts once. With three
  // files that have two, one and no ledger rows, files is 3 and accounted is 2.
  auto st = db.prepare(
      "SELECT count(*), coalesce(sum(EXISTS(SELECT 1 FROM ledger l WHERE l.file_id=f.id)),0), "
      "coalesce(sum(f.size),0) FROM files f WHERE f.job_id=?1 AND f.source_id=?2");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind(2, src.id);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (*row) {
    out.files = column_count(*st, 0);
    out.accounted = column_count(*st, 1);
    out.bytes = column_count(*st, 2);
  }
  return out;
}

// The thumbnail of one collage photo, made and stored when missing; none
// when it cannot be pictured.
std::optional<std::filesystem::path> collage_thumb(const WritableRoots& cache, const thumbs::ThumbSource& src,
                                                   thumbs::ZipArchiveCache& zips) {
  // The size passed here, to make_thumb and to store_thumb must stay the same, or the path
  // returned would not belong to the picture that was stored.
  auto path = thumbs::thumb_path(cache, src, kCollageThumbPx);
  if (!path) return std::nullopt;
  std::error_code ec;
  // A cached thumbnail ends the work before the photo is loaded. The error_code form does not
  // throw: a path that cannot be checked counts as missing and the thumbnail is made again.
  if (std::filesystem::is_regular_file(*path, ec)) return *path;
  auto bytes = thumbs::load_thumb_source(zips, src);
  if (!bytes) return std::nullopt;
  auto jpeg = thumbs::make_thumb(*bytes, src.orientation, kCollageThumbPx, thumbs_render_context());
  if (!jpeg) return std::nullopt;
  // The path is handed out only after the store succeeded, so the card is not given the path of a
  // thumbnail that was not written.
  if (!thumbs::store_thumb(cache, src, kCollageThumbPx, *jpeg)) return std::nullopt;
  return *path;
}

// Hands the text back after logging it, so fail(logged(...)) records an error and answers with it
// in one expression.
std::string logged(std::string text) {
  log_line("ERROR", text);
  return text;
}

}  // namespace

// Words are compared exactly, case included. The views point at string literals, so they stay
// valid for callers that keep them.
std::string_view source_kind_label(std::string_view kind) {
  if (kind == "disk") return "Disk";
  if (kind == "takeout_zip" || kind == "takeout_folder") return "Google Takeout";
  if (kind == "amazon") return "Amazon Photos";
  if (kind == "icloud") return "iCloud Photos";
  return "Folder";
}

Result<CertificateFigures> card_statistics(db::JobDatabase& db, std::int64_t job_id,
                                           std::span<const std::string> plan_ids) {
  CertificateFigures f;
  // Savings come before any database read, so bad plan ids fail at once. Without ids f.savings
  // stays unset, which the JSON shows as null.
  if (!plan_ids.empty()) {
    auto savings = compute_savings(plan_ids);
    if (!savings) return fail(std::move(savings.error()));
    f.savings = std::move(*savings);
  }
  auto ledger = scan::build_ledger_report(db, job_id);
  if (!ledger) return fail(std::move(ledger.error()));
  f.files_total = ledger->files;
  f.files_accounted_for = ledger->with_outcome;
  // The counts are unsigned, so they are compared before subtracting: 10 files with 7 outcomes
  // give 3 lost, and 10 with 12 give 0 instead of wrapping to a huge number.
  f.lost = ledger->files > ledger->with_outcome ? ledger->files - ledger->with_outcome : 0;
  f.ledger_complete = scan::ledger_is_complete(*ledger);

  auto summary = library::build_apply_summary(db, job_id);
  if (!summary) return fail(std::move(summary.error()));
  f.files_kept = summary->kept;
  f.set_aside = summary->set_aside;
  f.proven_copies = summary->proven_copies;
  f.duplicates_found = summary->set_aside + summary->proven_copies;

  auto receipt = apply::load_receipt(db, job_id);
  if (!receipt) return fail(std::move(receipt.error()));
  auto bytes = job_bytes(db, job_id);
  if (!bytes) return fail(std::move(bytes.error()));
  f.bytes_in = *bytes;
  // A stored receipt decides the stage. With one, the space is what the build recorded as freed;
  // without one it is an estimate from the summary, so 300 proven and 50 set-aside bytes give 350,
  // and verified keeps its default of false.
  if (*receipt) {
    f.stage = "library";
    f.bytes_you_can_get_back = (*receipt)->bytes_freed;
    f.verified = (*receipt)->verified;
  } else {
    f.stage = "plan";
    f.bytes_you_can_get_back = summary->proven_bytes + summary->set_aside_bytes;
  }

  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  for (const auto& src : *sources) {
    auto one = source_figures(db, job_id, src);
    if (!one) return fail(std::move(one.error()));
    f.sources.push_back(std::move(*one));
  }
  return f;
}

Json certificate_figures_json(const CertificateFigures& f) {
  Json sources = Json::array();
  for (const auto& s : f.sources)
    sources.push_back(Json{{"id", s.id},       {"name", s.name},   {"kind", s.kind},
                           {"kind_label", s.kind_label}, {"files", s.files}, {"accounted", s.accounted},
                           {"bytes", s.bytes}});
  return Json{{"stage", f.stage},
              {"files_total", f.files_total},
              {"files_accounted_for", f.files_accounted_for},
              {"lost", f.lost},
              {"duplicates_found", f.duplicates_found},
              {"proven_copies", f.proven_copies},
              {"set_aside", f.set_aside},
              {"bytes_you_can_get_back", f.bytes_you_can_get_back},
              {"bytes_in", f.bytes_in},
              {"files_kept", f.files_kept},
              {"verified", f.verified},
              {"ledger_complete", f.ledger_complete},
              {"sources", std::move(sources)},
              {"savings", f.savings ? serialize_savings(*f.savings) : Json(nullptr)}};
}

std::string card_date_text(std::chrono::sys_days day) {
  static constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
  // Converting from sys_days yields a real calendar date, so the month is 1 to 12 and the index
  // below stays within 0 to 11: March is 3 and reads kMonths[2].
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{} {}, {}", kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                     static_cast<int>(ymd.year()));
}

Result<cards::CardData> gather_card_inputs(AppState& s, const CardOptions& options) {
  cards::CardData card;
  card.kind = options.kind;
  card.size = options.size;
  // Both are declared outside the locked block because the code after it has no connection and
  // works from these copies.
  std::optional<CertificateFigures> figures;
  std::vector<thumbs::ThumbSource> locations;
  {
    auto db = lock_db(s);
    if (!db) return fail(std::move(db.error()));
    auto stats = card_statistics(**db, s.job_id, options.plan_ids);
    if (!stats) return fail(logged(std::move(stats.error())));
    figures = std::move(*stats);
    if (options.kind == cards::CardKind::kLifeMap) {
      auto map = lifemap::build_life_map(**db, s.job_id, options.year);
      if (!map) return fail(logged(std::move(map.error())));
      card.life_map = std::move(*map);
    }
    // The limit applies to the ids asked for, not to the photos found. If the second of five ids
    // has no location, three photos remain and the fifth is not tried in its place.
    for (std::size_t i = 0; i < options.collage_file_ids.size() && i < cards::kMaxCollageImages; ++i) {
      auto loc = thumbs::load_file_location(**db, options.collage_file_ids[i]);
      if (!loc) return fail(logged(std::move(loc.error())));
      if (*loc) locations.push_back(std::move(**loc));
    }
  }

  thumbs::ZipArchiveCache zips;
  for (const auto& loc : locations)
    if (auto path = collage_thumb(s.thumb_roots, loc, zips)) card.collage.push_back(std::move(*path));

  // The day is taken in UTC, so a certificate made at 23:30 on March 4 at UTC-5 is dated March 5.
  if (options.kind == cards::CardKind::kCertificate)
    card.date_text = card_date_text(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  // figures is set by now, since the block above either fills it or returns. Without plans the
  // card's names and yearly amount stay untouched; plans named A and B give "A + B".
  if (figures->savings && !figures->savings->plans.empty()) {
    std::string names;
    for (const auto& plan : figures->savings->plans) {
      if (!names.empty()) names += " + ";
      names += plan.name;
    }
    card.plan_names = std::move(names);
    card.savings_usd_per_year = figures->savings->usd_per_year;
  }
  card.duplicates_found = figures->duplicates_found;
  card.bytes_you_can_get_back = figures->bytes_you_can_get_back;
  card.files_accounted_for = figures->files_accounted_for;
  card.lost = figures->lost;
  // Counts every loaded source, including one that has no files.
  card.source_count = figures->sources.size();
  return card;
}

}  // namespace pm::app
