// Read-once staging: while a scan reads each source file whole, a writer
// thread named "staging" keeps a copy of its bytes in the library's staging
// folder (layout in core/library/staged.hpp), so the build moves the copy
// into place instead of reading the source again. The scan reaches the
// writer only through its StagingFeed; at the scan's end the feed's finish
// runs complete_staging, which flushes every staged file and writes the
// run's completion list. Only then does the build trust the run's files.
//
// The writer writes the files in the order offered, each as a new file
// (never replacing); a content already staged is passed over. Its first
// other failure stops the run's writing: the files written before stay,
// the failed one is removed, and later contents are dropped unwritten.
//
// Texts: "staging writer panicked", "cannot start the staging writer: {}",
// "staging folder holds a foreign name: {}", plus the roots' refusals and
// system errors (io::os_error_text).
// Thread safety: a Staging is shared by the scan's threads (through its
// feed) and the writer; complete_staging runs at most once, on any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/channel.hpp"
#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/base/volume_key.hpp"
#include "core/fs/roots.hpp"
#include "core/scan/staging_feed.hpp"

namespace pm::staging {

// Bytes offered and not yet written, at most.
inline constexpr std::uint64_t kInFlightBudget = 256ull << 20;
// The largest single write.
inline constexpr std::uint64_t kMaxWritePiece = 4'294'967'295ull;

// What the writer did in one run.
struct StagingReport {
  std::vector<std::string> keys;  // written, in the order written
  std::uint64_t files_written = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t files_failed = 0;
};

struct StagingMessage {
  std::string key;
  SharedBytes bytes;
};

// One staging run, from start_staging to complete_staging.
struct Staging {
  std::filesystem::path folder;  // the staging folder (canonical)
  WritableRoots roots;           // the library's
  io::Sys* sys = nullptr;        // every file change goes through it
  // What the scan sees; its sender feeds `channel`, its finish calls
  // complete_staging on this handle.
  std::shared_ptr<StagingFeed> feed;
  std::shared_ptr<scan::Channel<StagingMessage>> channel;

  std::mutex writer_mu;
  std::optional<std::thread> writer;
  std::shared_ptr<std::optional<StagingReport>> writer_result;  // empty: the writer did not end normally

  std::mutex state_mu;
  std::optional<StagingReport> finished;  // set once the completion ran

  // Closes the channel and waits for the writer when the run never
  // completed.
  ~Staging();
};

// Whether a scan stages: the setting `read_once_apply` is exactly "on" and
// the job has a library folder.
bool read_once_wanted(const std::optional<std::string>& read_once_apply,
                      const std::optional<std::string>& library_folder);

// The library's volume key, through the system's `volume_key` (the text
// rule when empty).
std::uint64_t library_volume_key(const std::filesystem::path& library_folder, const VolumeKeyFn& volume_key = {});

// Makes the library's roots and its staging folder and starts the writer.
// The scan drops an error and runs without staging.
[[nodiscard]] Result<std::shared_ptr<Staging>> start_staging(const std::filesystem::path& library_folder,
                                                             const VolumeKeyFn& volume_key = {},
                                                             io::Sys& sys = io::posix_sys());

// Ends the run: closes the feed, waits for the writer, opens and flushes
// every file it reported (then their shard folders and the staging
// folder), and writes the keys as the next free "complete-<n>.pm-scratch".
// Runs once: later calls succeed doing nothing. A failure before the list
// is written leaves the run unfinished; a failing list write finishes it
// with that error.
[[nodiscard]] Result<void> complete_staging(Staging& staging);

// The writer's report once the run completed.
std::optional<StagingReport> staging_report(Staging& staging);

// Removes the staging folder and everything in it (after forgetting the
// library's index). Every name must be a scratch name; a foreign one stops
// the clean-up with its refusal, except a completion list's ".partial" left
// by a crash, which is removed. Success without a staging folder.
[[nodiscard]] Result<void> clean_staging(const WritableRoots& roots, const std::filesystem::path& library_folder,
                                         io::Sys& sys = io::posix_sys());

}  // namespace pm::staging
