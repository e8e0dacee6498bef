// The diagnostics report a user saves for support: one plain text with the
// application's version and system, its settings, a few counts and the
// recent log, every value passed through the privacy scrub. Settings whose
// key names a secret are left out entirely.
// Thread safety: pure functions, plus reads of the log files that need no
// lock (a rotation between the two reads may overlap or skip lines).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace pm {

struct DiagnosticsReport {
  std::string version;
  std::string system;  // the system's name, a blank and its version text
  std::string arch;
  std::vector<std::pair<std::string, std::string>> settings;  // ("job3.library", value)
  std::vector<std::pair<std::string, std::string>> counts;
};

inline constexpr std::uint64_t kRecentLogBytes = 262144;

// The report text (always ending with a line feed), created now.
std::string write_diagnostics_report(const DiagnosticsReport& report, std::string_view recent_log,
                                     std::optional<std::string_view> home);
// The same with the "Created:" time given ("%Y-%m-%dT%H:%M:%SZ").
std::string write_diagnostics_report_at(const DiagnosticsReport& report, std::string_view recent_log,
                                        std::optional<std::string_view> home, std::string_view created);

// Whether a settings key names a secret and is left out of the report.
bool is_secret_setting_key(std::string_view key);

// The last 256 KiB of "photo-marmix.log" in `log_folder`, preceded by as
// much of the end of "photo-marmix.1.log" as the budget leaves, each part
// starting at a line start. Missing or unreadable files give nothing.
std::string read_recent_log(const std::filesystem::path& log_folder);

// The last `n` bytes of the file as text (invalid UTF-8 replaced); when the
// file is longer than `n`, the text starts after the first line feed of
// those bytes (when there is one). Fails with the I/O error's text.
[[nodiscard]] Result<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t n);

}  // namespace pm
