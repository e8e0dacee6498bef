/*
 * Computes the card figures once and returns them in three forms: as JSON and as two lists of
 * sentences. All three come from the same result, so the numbers on the page agree with each
 * other. The formatters depend only on their arguments and need neither the state nor the lock.
 */
#include "app/commands/certificate.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace pm::app {
namespace {

std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural) {
  // Only 1 takes the singular; 0 gives "0 files".
  return fmt::format("{} {}", text::format_thousands(n), n == 1 ? singular : plural);
}

Result<Json> certificate(Call& c) {
  auto plan_ids = c.args().text_list("planIds");
  if (!plan_ids) return fail(std::move(plan_ids.error()));
  auto st = c.state();
  if (!st) return fail(std::move(st.error()));
  AppState& s = **st;
  // Declared outside the block so that the result outlives the database lock, which is released
  // before any logging or formatting.
  Result<CertificateFigures> figures;
  {
    auto db = lock_db(s);
    if (!db) return fail(std::move(db.error()));
    figures = card_statistics(**db, s.job_id, *plan_ids);
  }
  if (!figures) {
    log_line("ERROR", figures.error());
    return fail(std::move(figures.error()));
  }
  return Json{{"certificate", certificate_figures_json(*figures)},
              {"receipt_lines", receipt_lines(*figures)},
              {"certificate_lines", certificate_lines(*figures)}};
}

}  // namespace

std::string certificate_size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // The unit and the number of decimals are chosen on the exact integer, and the double is used
  // only for printing. 12,345,678 is at least 10,000,000 and below 1,000,000,000, so it prints
  // without decimals as "12 MB"; 12,345,678,900 prints as "12.3 GB".
  if (bytes < 1'000) return fmt::format("{} B", bytes);
  if (bytes < 1'000'000) return fmt::format("{:.0f} KB", b / 1e3);
  if (bytes < 10'000'000) return fmt::format("{:.1f} MB", b / 1e6);
  if (bytes < 1'000'000'000) return fmt::format("{:.0f} MB", b / 1e6);
  if (bytes < 10'000'000'000) return fmt::format("{:.2f} GB", b / 1e9);
  if (bytes < 1'000'000'000'000) return fmt::format("{:.1f} GB", b / 1e9);
  return fmt::format("{:.2f} TB", b / 1e12);
}

std::string certificate_price_text(std::uint64_t cents) {
  const std::uint64_t r = cents % 100;
  if (r == 0) return fmt::format("${}", text::format_thousands(cents / 100));
  // The padding to two digits matters: 1907 cents split into 19 and 7 and give "$19.07", where an
  // unpadded 7 would read as "$19.7".
  return fmt::format("${}.{:02}", text::format_thousands(cents / 100), r);
}

std::vector<std::string> receipt_lines(const CertificateFigures& f) {
  std::vector<std::string> out = {
      counted(f.duplicates_found, "duplicate", "duplicates") + " found",
      certificate_size_text(f.bytes_you_can_get_back) + " you can get back",
      counted(f.files_accounted_for, "file", "files") + " accounted for",
      text::format_thousands(f.lost) + " lost",
  };
  // The presence test must come first, since savings are optional; absent savings and savings of 0
  // both leave the line out.
  if (f.savings && f.savings->usd_per_year_cents > 0)
    out.push_back(fmt::format("{}/yr {} you can cancel", certificate_price_text(f.savings->usd_per_year_cents),
                              f.savings->providers_label));
  return out;
}

std::vector<std::string> certificate_lines(const CertificateFigures& f) {
  std::vector<std::string> out = {
      counted(f.files_accounted_for, "file", "files") + " accounted for",
      text::format_thousands(f.lost) + " lost",
      "from " + counted(f.sources.size(), "source", "sources"),
  };
  if (f.set_aside > 0) out.push_back(counted(f.set_aside, "file", "files") + " set aside, not erased");
  out.push_back(f.stage == "library" && f.verified ? "every library copy checked by reading it back"
                                                   : "library not built yet");
  return out;
}

void register_certificate_commands(CommandTable& table) { table.add("certificate", Mode::async, certificate); }

}  // namespace pm::app
