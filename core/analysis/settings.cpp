#include "core/analysis/settings.hpp"

#include <fmt/format.h>

#include "core/base/json.hpp"

namespace pm::analysis {

namespace {
std::string_view verdict_io_word(VerdictIo io) {
  switch (io) {
    case VerdictIo::automatic:
      break;
  }
  return "auto";
}
}  // namespace

std::uint64_t effective_decode_budget(const AnalysisSettings& settings) {
  return settings.decode_budget == 0 ? 1 : settings.decode_budget;
}

std::string settings_fingerprint_json(const AnalysisSettings& s) {
  // Written by hand rather than through the JSON library: the reals must
  // take exactly the shortest form, whatever the library's own choice.
  std::string classes;
  for (const AnalysisClass c : s.stored_verdicts) {
    if (!classes.empty()) classes += ',';
    classes += fmt::format("\"{}\"", analysis_class_word(c));
  }
  // `read_fast_copies` is written as true whatever its value: a fast copy
  // has the same BLAKE3 as the file it stands for, so which of the two is
  // read changes no verdict and must not discard stored work.
  return fmt::format(
      R"({{"hamming_max":{},"bucket_cap":{},"burst_secs":{},"resaved_tile_max":{},"resaved_mean_max":{},)"
      R"("smaller_tile_max":{},"smaller_mean_max":{},"decode_budget":{},"max_file_bytes":{},"max_rounds":{},)"
      R"("tight_hamming":{},"reread_proof":{},"verdict_io":"{}","read_fast_copies":true,)"
      R"("stored_verdicts":[{}]}})",
      s.hamming_max, s.bucket_cap, s.burst_secs, json_real(s.resaved_tile_max), json_real(s.resaved_mean_max),
      json_real(s.smaller_tile_max), json_real(s.smaller_mean_max), s.decode_budget, s.max_file_bytes,
      s.max_rounds, s.tight_hamming, s.reread_proof, verdict_io_word(s.verdict_io), classes);
}

void add_counts(Counts& sum, const Counts& c) {
  sum.pixel_checks += c.pixel_checks;
  sum.digest_checks += c.digest_checks;
  sum.stored_checks += c.stored_checks;
  sum.stored_declined += c.stored_declined;
  sum.too_large += c.too_large;
  sum.decode_failed += c.decode_failed;
  sum.files_read += c.files_read;
  sum.bytes_read += c.bytes_read;
  sum.side_reads += c.side_reads;
  sum.side_bytes += c.side_bytes;
  sum.thumbs += c.thumbs;
}

}  // namespace pm::analysis
