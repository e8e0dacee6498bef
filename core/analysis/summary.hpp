// The comparison's account of itself: what it loaded, what it set aside on
// its own, the totals per class and what the work cost. One writer serves
// the copy stored with the run, the "analysis-done" payload and the reply
// of `analysis_counts`, so all three carry the same bytes.
// Thread safety: plain values and pure functions.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/analysis/class.hpp"
#include "core/base/result.hpp"

namespace pm::analysis {

// One class's totals. `files` counts the files of the member assets, the
// keepers' files not counted.
struct ClassCount {
  AnalysisClass cls = AnalysisClass::duplicate;
  std::uint64_t groups = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ClassCount&) const = default;
};

// All seven classes in class order, every total zero.
constexpr std::array<ClassCount, kAnalysisClassCount> empty_class_counts() {
  std::array<ClassCount, kAnalysisClassCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i].cls = static_cast<AnalysisClass>(i);
  return out;
}

struct AnalysisSummary {
  std::uint64_t files = 0;          // loaded for the comparison
  std::uint64_t assets = 0;
  std::uint64_t live_photos = 0;    // assets by kind
  std::uint64_t raw_jpeg = 0;
  std::uint64_t with_sidecars = 0;
  std::uint64_t duplicates = 0;     // files whose ledger outcome became duplicate_of
  std::uint64_t hard_links = 0;     // copies found to be hard links of their keeper
  std::uint64_t merged = 0;         // files whose ledger outcome became merged_into
  std::uint64_t auto_bytes = 0;     // bytes of the duplicate and same_photo groups
  // Indexed by class value; classes[i].cls is class i, and the writer
  // names entry i after class i.
  std::array<ClassCount, kAnalysisClassCount> classes = empty_class_counts();
  std::uint64_t candidate_clusters = 0;
  std::uint64_t hash_pairs = 0;
  std::uint64_t burst_links = 0;
  // The work counters summed over all clusters, stored ones included.
  std::uint64_t pixel_checks = 0;
  std::uint64_t digest_checks = 0;
  std::uint64_t stored_checks = 0;
  std::uint64_t stored_declined = 0;
  std::uint64_t source_reads = 0;
  std::uint64_t source_read_bytes = 0;
  std::uint64_t side_reads = 0;
  std::uint64_t side_read_bytes = 0;
  std::uint64_t thumbs_rendered = 0;
  std::uint64_t too_large = 0;
  std::uint64_t decode_failed = 0;
  std::uint64_t decode_peak_bytes = 0;  // most the decode budget held at once
  std::uint64_t resumed_clusters = 0;   // outcomes taken from stored work
  bool ledger_complete = false;         // the audit after the save found every file
  double elapsed_secs = 0;              // start of the run to the end of the save
};

// Compact JSON, 28 keys in the order of the fields, `classes` as seven
// objects {"class","groups","files","bytes"} in class order, and
// `elapsed_secs` always with a fraction part ("0.0"), never an integer.
std::string write_analysis_summary(const AnalysisSummary& summary);

// Reads a stored summary back: a JSON object with its keys in any order
// (unknown keys skipped), or a JSON array of the 28 values in the order of
// the fields, with only white space after it. What is absent keeps its
// default. `classes` may list any of the classes, each at most once, each
// filling its own slot; a class count is an object with all four keys or
// an array of its four values. Counts are non-negative integers written
// without fraction or exponent; `elapsed_secs` is any number. Fails on text
// that is not such JSON, a value of the wrong type, a key given twice or a
// class count without one of its keys, naming the key.
[[nodiscard]] Result<AnalysisSummary> read_analysis_summary(std::string_view json);

}  // namespace pm::analysis
