// The comparison's stored summary on arbitrary bytes: never crashes, and a
// summary it accepts writes out to text that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/analysis/summary.hpp"

namespace {

// Compares field by field and exactly, with no tolerance even for elapsed_secs. A field added to
// the summary has to be added here too, or the fuzzer will not notice when writing or reading
// loses it.
bool same(const pm::analysis::AnalysisSummary& a, const pm::analysis::AnalysisSummary& b) {
  return a.files == b.files && a.assets == b.assets && a.live_photos == b.live_photos &&
         a.raw_jpeg == b.raw_jpeg && a.with_sidecars == b.with_sidecars && a.duplicates == b.duplicates &&
         a.hard_links == b.hard_links && a.merged == b.merged && a.auto_bytes == b.auto_bytes &&
         a.classes == b.classes && a.candidate_clusters == b.candidate_clusters && a.hash_pairs == b.hash_pairs &&
         a.burst_links == b.burst_links && a.pixel_checks == b.pixel_checks &&
         a.digest_checks == b.digest_checks && a.stored_checks == b.stored_checks &&
         a.stored_declined == b.stored_declined && a.source_reads == b.source_reads &&
         a.source_read_bytes == b.source_read_bytes && a.side_reads == b.side_reads &&
         a.side_read_bytes == b.side_read_bytes && a.thumbs_rendered == b.thumbs_rendered &&
         a.too_large == b.too_large && a.decode_failed == b.decode_failed &&
         a.decode_peak_bytes == b.decode_peak_bytes && a.resumed_clusters == b.resumed_clusters &&
         a.ledger_complete == b.ledger_complete && a.elapsed_secs == b.elapsed_secs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto summary = pm::analysis::read_analysis_summary(text);
  // Refused text is an ordinary outcome; only accepted summaries go on to the round trip.
  if (!summary) return 0;
  // The second reading is compared with the first, not with the input text, whose layout may
  // differ from what is written out.
  const auto again = pm::analysis::read_analysis_summary(pm::analysis::write_analysis_summary(*summary));
  // Failing to read its own output counts as much as a changed value. Aborting is how the fuzzer
  // learns of either.
  if (!again || !same(*summary, *again)) std::abort();
  return 0;
}
