// The first-choice library path of a kept file, '/'-separated and relative
// to the library folder. Two rules: by month ("2019/2019-07/IMG_0042.JPG",
// "_NoDate/<source mirror>" without a usable date), and by the folder plan,
// which falls back to the month rule for a file it does not list. The copy
// plan then makes the path safe to join and resolves taken names.
// Thread safety: pure functions; the plan map is only read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace pm::apply {

struct NamingInput {
  std::optional<std::int64_t> file_id;
  std::string label;                 // the source's display label
  std::string rel_path;              // in the source; a zip member's archive
  std::string zip_entry;             // the member's name, empty for a plain file
  std::optional<std::string> date;   // "YYYY-MM..." when usable
};

// file id -> `dest` of the folder plan.
using PlanMap = std::unordered_map<std::int64_t, std::string>;

inline constexpr std::string_view kNoDateFolder = "_NoDate";

// "YYYY/YYYY-MM/<safe name>" for a date with year 1800-2200 and month 01-12
// and a safe name other than "_"; else "_NoDate/" + the source mirror path.
std::string month_destination(const NamingInput& input);

// The plan's `dest` for the file when it lists it, else month_destination.
std::string plan_destination(const PlanMap& plan, const NamingInput& input);

}  // namespace pm::apply
