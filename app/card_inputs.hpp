// What the share cards and the certificate show: the library's figures for
// one job (files in, accounted for, lost, duplicates, space to get back, the
// build's state, the same counts per source, the picked plans' savings),
// and a card request turned into the record the card layouts draw.
//
// Both only read the job database. The one file gathering may write is a
// missing 1600-pixel collage thumbnail, through the thumbnail cache's roots,
// made after the command connection is released so decoding never blocks
// other commands' database work.
// Thread safety: card_statistics runs on the caller's connection (held by
// the caller); gather_card_inputs takes the command connection itself.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/commands/storage_plans.hpp"
#include "app/state.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/cards/layouts.hpp"
#include "core/db/connection.hpp"

namespace pm::app {

// Collage photos are drawn from thumbnails of this size.
inline constexpr std::uint32_t kCollageThumbPx = 1600;

// A card request as the page sends it.
struct CardOptions {
  cards::CardKind kind = cards::CardKind::kReceipt;
  cards::CardSize size = cards::CardSize::kPortrait;
  std::vector<std::string> plan_ids;             // absent: none
  std::optional<std::int32_t> year;              // a life map's year
  std::vector<std::int64_t> collage_file_ids;    // only the first four are used
};

struct CertificateSource {
  std::int64_t id = 0;
  std::string name;        // the root's last component; a root without one, whole
  std::string kind;        // the stored word
  std::string kind_label;  // "Folder", "Google Takeout", …
  std::uint64_t files = 0;
  std::uint64_t accounted = 0;  // with a ledger outcome
  std::uint64_t bytes = 0;
};

struct CertificateFigures {
  std::string stage;  // "library" once a build receipt is stored, else "plan"
  std::uint64_t files_total = 0;
  std::uint64_t files_accounted_for = 0;
  std::uint64_t lost = 0;  // never below 0
  std::uint64_t duplicates_found = 0;
  std::uint64_t proven_copies = 0;
  std::uint64_t set_aside = 0;
  std::uint64_t bytes_you_can_get_back = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t files_kept = 0;
  bool verified = false;
  bool ledger_complete = false;
  std::vector<CertificateSource> sources;  // ascending id
  std::optional<Savings> savings;          // only when plan ids were given
};

// The figures of `job_id` with the savings of `plan_ids` (none when empty).
// Fails with the plan ids' text or the database's.
[[nodiscard]] Result<CertificateFigures> card_statistics(db::JobDatabase& db, std::int64_t job_id,
                                                         std::span<const std::string> plan_ids);

// The figures as the certificate's JSON object, keys in field order.
Json certificate_figures_json(const CertificateFigures& f);

// The label of a source kind's stored word ("Folder" for a word not known).
std::string_view source_kind_label(std::string_view kind);

// A UTC day written "March 5, 2026".
std::string card_date_text(std::chrono::sys_days day);

// The card's record: the figures, the savings of the picked plans, today's
// date on a certificate, the life map on a life-map card and up to four
// collage thumbnails (a photo that cannot be found or pictured is left out).
// Failures of the figures and the map are logged and answered.
[[nodiscard]] Result<cards::CardData> gather_card_inputs(AppState& s, const CardOptions& options);

}  // namespace pm::app
