/*
 * Checks the path the user chose, gathers facts from the database and the system, and writes them
 * out as one text file. The connection is taken twice, once inside check_target_folder and once
 * for the facts, and is free in between and again before the log is read and the file is written.
 * The write is the last step that can fail, so an earlier refusal leaves nothing on disk. Settings
 * that cannot be read end the export, while the scan and build figures are left out if theirs
 * cannot.
 */
#include "app/commands/diagnostics.hpp"

#include <fmt/format.h>

#include <optional>

#include "app/app_info.hpp"
#include "app/state.hpp"
#include "core/apply/status.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/write.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/library/library_target.hpp"
#include "core/library/run.hpp"
#include "core/sources/source.hpp"
#include "core/base/text.hpp"
#include "platform/linux/sysinfo.hpp"

namespace pm::app {
namespace {

// Counted in code points, not bytes, by first_chars.
constexpr std::size_t kSettingValueChars = 200;

// Steps over whole code points, so the cut never falls inside a multi-byte character: with n = 1,
// "é1" is cut after two bytes and gives "é". A text shorter than n comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) text::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

// The target folder must lie in no source and not in the library.
Result<void> check_target_folder(AppState& s, const std::filesystem::path& folder) {
  // The lock ends with this function, which lets export_diagnostics take the connection again
  // afterwards.
  auto db = lock_db(s);
  if (!db) return fail(std::move(db.error()));
  auto sources = load_sources(**db, s.job_id);
  if (!sources) return fail(std::move(sources.error()));
  for (const auto& src : *sources) {
    // The folder passed in is already canonical, so the source is resolved too; otherwise a path
    // through a symbolic link would not match. A source that cannot be resolved is compared by its
    // stored path.
    const std::filesystem::path root = library::canonical_path(src.path.native()).value_or(src.path.native());
    // A whole-disk source at "/" holds every folder.
    if (root == "/" || path_has_prefix(folder.native(), root.native())) return fail("inside_source");
  }
  // With no library chosen yet there is nothing to compare against.
  if (auto lib = library::library_root(**db, s.job_id); lib && *lib) {
    const std::filesystem::path root = library::canonical_path(**lib).value_or(**lib);
    if (path_has_prefix(folder.native(), root.native())) return fail("inside_library");
  }
  return {};
}

// The scan's figures for the report: the counts of the job's files rows and
// ledger; none when they cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> scan_counts(db::JobDatabase& db, std::int64_t job) {
  // Each comparison yields 1 or 0, so its sum counts the rows that match. Placeholders are kept
  // out of the undated figure, as are kinds other than photo and video. Grouping gives one row per
  // kind, and the totals are added up in the walk below.
  auto files = db.prepare(
      "SELECT kind, count(*), sum(is_placeholder=1), "
      "sum(kind IN ('photo','video') AND is_placeholder=0 AND best_date IS NULL), sum(size) "
      "FROM files WHERE job_id=?1 GROUP BY kind ORDER BY kind");
  if (!files) return std::nullopt;
  files->bind(1, job);
  std::uint64_t n = 0, placeholders = 0, undated = 0, bytes = 0;
  std::vector<std::pair<std::string, std::uint64_t>> kinds;
  auto walked = files->for_each_row([&](const db::Statement& r) {
    const auto count = static_cast<std::uint64_t>(r.int64(1));
    n += count;
    placeholders += static_cast<std::uint64_t>(r.int64(2));
    undated += static_cast<std::uint64_t>(r.int64(3));
    bytes += static_cast<std::uint64_t>(r.int64(4));
    kinds.emplace_back(std::string(r.text(0)), count);
  });
  if (!walked) return std::nullopt;
  // A sum over no rows is NULL in SQL, so coalesce turns an empty ledger into zeros. Without GROUP
  // BY the query gives exactly one row, even then.
  auto ledger = db.prepare(
      "SELECT coalesce(sum(outcome IN ('skipped','skipped_non_media')),0), coalesce(sum(outcome='unreadable'),0) "
      "FROM ledger WHERE job_id=?1");
  if (!ledger) return std::nullopt;
  ledger->bind(1, job);
  auto row = ledger->step();
  if (!row || !*row) return std::nullopt;
  // Columns follow the SELECT: 0 is skipped, 1 is unreadable. They are read while the ledger
  // statement still stands on its row.
  std::vector<std::pair<std::string, std::string>> out = {
      {"files scanned", std::to_string(n)},
      {"bytes scanned", std::to_string(bytes)},
      {"not downloaded (cloud placeholders)", std::to_string(placeholders)},
      {"unreadable", std::to_string(ledger->int64(1))},
      {"skipped", std::to_string(ledger->int64(0))},
      {"undated", std::to_string(undated)},
  };
  for (const auto& [kind, count] : kinds) out.emplace_back("kind " + kind, std::to_string(count));
  return out;
}

Result<Json> export_diagnostics(Call& c) {
  auto out_path = c.args().text("outPath");
  if (!out_path) return fail(std::move(out_path.error()));
  auto st = c.state();
  if (!st) return fail(std::move(st.error()));
  AppState& s = **st;

  const std::filesystem::path trimmed(std::string(text::trim_white_space(*out_path)));
  // A relative path would be resolved against the working folder of the process, which the user
  // did not choose.
  if (!trimmed.is_absolute()) return fail("not_absolute");
  const auto target = diagnostics_target_name(trimmed);
  if (!target.has_parent_path() || target.parent_path() == target) return fail("no_folder");
  // Only the parent is resolved, since the file itself is not expected to exist yet.
  const auto folder = library::canonical_path(target.parent_path().native());
  if (!folder) return fail("no_folder");
  if (auto ok = check_target_folder(s, *folder); !ok) return fail(std::move(ok.error()));

  // Read before the connection is taken: the scan slot is never locked
  // while the command connection is held.
  const bool scan_running = is_scan_running(s);
  DiagnosticsReport report;
  {
    auto db = lock_db(s);
    if (!db) return fail(std::move(db.error()));
    // Reads the settings of all jobs, not just the current one. Rows of job 0 keep their bare key;
    // the key "theme" of job 3 is reported as "job3.theme".
    auto rows = (**db).prepare("SELECT job_id, key, value FROM settings ORDER BY job_id, key");
    if (!rows) return fail(std::move(rows.error()));
    auto walked = rows->for_each_row([&](const db::Statement& r) {
      const auto job = r.int64(0);
      std::string key = job == 0 ? std::string(r.text(1)) : fmt::format("job{}.{}", job, r.text(1));
      // Made valid UTF-8 first, so that first_chars counts over well-formed text.
      report.settings.emplace_back(std::move(key), first_chars(text::lossy_utf8(r.text(2)), kSettingValueChars));
    });
    if (!walked) return fail(std::move(walked.error()));
    auto sources = load_sources(**db, s.job_id);
    // A failed read of the sources is counted as 0 and does not end the export.
    report.counts.emplace_back("sources", std::to_string(sources ? sources->size() : 0));
    if (sources)
      for (const auto& src : *sources)
        report.counts.emplace_back(fmt::format("source {} kind", src.id), std::string(source_kind_text(src.kind)));
    if (auto scan = scan_counts(**db, s.job_id))
      report.counts.insert(report.counts.end(), scan->begin(), scan->end());
    // No run row means no build yet: the report then says nothing of one.
    if (auto build = apply::apply_status_snapshot(**db, s.job_id); build && *build) {
      report.counts.emplace_back("build state", fmt::format("{} / {}", (*build)->state, (*build)->phase));
      report.counts.emplace_back("build files", fmt::format("{} of {}", (*build)->done_files, (*build)->total_files));
    }
  }
  // The connection was released with the block above, so the slower reading of the log and writing
  // of the file do not keep other commands waiting.
  report.counts.emplace_back("scan running", scan_running ? "true" : "false");
  report.version = std::string(kVersion);
  report.system = std::string(text::trim_white_space("linux " + platform::os_version_text()));
  report.arch = platform::machine_arch();

  const Logger* log = process_log();
  auto home = home_folder();
  std::string recent;
  // The log pointer only tells whether logging is on; without it the recent part stays empty.
  if (log) {
    if (auto folder_of_log = log_folder(kAppId)) recent = read_recent_log(*folder_of_log);
  }
  // The view points into home, which lives past this call.
  const std::string text = write_diagnostics_report(
      report, recent, home ? std::optional<std::string_view>(*home) : std::nullopt);

  // No existence check comes before this: the write itself refuses an existing file, so none can
  // slip in between. That refusal may arrive as an EEXIST error or as plain text, and both are
  // answered as "exists".
  auto written = write_new_file(target, text);
  if (!written) {
    if (io::is_os_error(written.error(), EEXIST) || written.error() == "already exists") return fail("exists");
    return fail(std::move(written.error()));
  }
  log_line("INFO", "diagnostics exported");
  return Json(written->string());
}

}  // namespace

std::filesystem::path diagnostics_target_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // More than four characters are needed, so a file named just ".txt" gets the ending appended.
  // Setting bit 0x20 lowers an ASCII letter ('T' 0x54 becomes 't' 0x74), which makes the test
  // ignore case.
  const bool has_txt = name.size() > 4 && name[name.size() - 4] == '.' &&
                       (name[name.size() - 3] | 0x20) == 't' && (name[name.size() - 2] | 0x20) == 'x' &&
                       (name[name.size() - 1] | 0x20) == 't';
  if (has_txt) return path;
  // Appended, never swapped for another ending: "report" becomes "report.txt" and "notes.md"
  // becomes "notes.md.txt", while "report.TXT" was returned unchanged above.
  return std::filesystem::path(path.string() + ".txt");
}

void register_diagnostics_commands(CommandTable& table) {
  table.add("export_diagnostics", Mode::async, export_diagnostics);
}

}  // namespace pm::app
