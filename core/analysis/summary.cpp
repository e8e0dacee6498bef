#include "core/analysis/summary.hpp"

#include <fmt/format.h>

#include <iterator>

#include "core/base/json.hpp"

namespace pm::analysis {

std::string write_analysis_summary(const AnalysisSummary& s) {
  // Written by hand: every key is fixed ASCII, and the one real must keep
  // its fraction part whatever the JSON library would print.
  std::string out;
  auto put = [&](const char* key, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "\"{}\":{},", key, v); };
  out += '{';
  put("files", s.files);
  put("assets", s.assets);
  put("live_photos", s.live_photos);
  put("raw_jpeg", s.raw_jpeg);
  put("with_sidecars", s.with_sidecars);
  put("duplicates", s.duplicates);
  put("hard_links", s.hard_links);
  put("merged", s.merged);
  put("auto_bytes", s.auto_bytes);
  out += "\"classes\":[";
  for (std::size_t i = 0; i < s.classes.size(); ++i) {
    // The word comes from the position, so the list is in class order
    // even if an entry's own class were set wrongly.
    const ClassCount& c = s.classes[i];
    fmt::format_to(std::back_inserter(out), R"({}{{"class":"{}","groups":{},"files":{},"bytes":{}}})",
                   i ? "," : "", analysis_class_word(static_cast<AnalysisClass>(i)), c.groups, c.files, c.bytes);
  }
  out += "],";
  put("candidate_clusters", s.candidate_clusters);
  put("hash_pairs", s.hash_pairs);
  put("burst_links", s.burst_links);
  put("pixel_checks", s.pixel_checks);
  put("digest_checks", s.digest_checks);
  put("stored_checks", s.stored_checks);
  put("stored_declined", s.stored_declined);
  put("source_reads", s.source_reads);
  put("source_read_bytes", s.source_read_bytes);
  put("side_reads", s.side_reads);
  put("side_read_bytes", s.side_read_bytes);
  put("thumbs_rendered", s.thumbs_rendered);
  put("too_large", s.too_large);
  put("decode_failed", s.decode_failed);
  put("decode_peak_bytes", s.decode_peak_bytes);
  put("resumed_clusters", s.resumed_clusters);
  fmt::format_to(std::back_inserter(out), "\"ledger_complete\":{},\"elapsed_secs\":{}}}", s.ledger_complete,
                 json_real(s.elapsed_secs));
  return out;
}

}  // namespace pm::analysis
