/*
 * Copies file contents that a scan offers into a staging folder, then makes them durable and lists
 * their keys. start_staging wires a feed to a channel and starts one thread, which drains the
 * channel in staging_writer and leaves its report in a shared result slot. complete_staging cuts
 * off the sender, closes the channel, joins the thread and only then reads that slot, flushes the
 * reported files and writes the list. The files must reach the disk before the list that names
 * them, so this order has to stay. clean_staging is separate and removes the whole folder again.
 */
#include "core/staging/staging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/fs/scratch.hpp"
#include "core/fs/write.hpp"
#include "core/library/staged.hpp"

namespace pm::staging {
namespace {

Result<void> os_fail(int err) { return fail(io::os_error_text(err)); }

// The thread gets its own copy of this. It shares ownership of the feed and channel but holds
// nothing of the Staging itself, so a running writer does not keep its Staging alive. `sys` is
// borrowed and must outlive the thread.
struct WriterInput {
  std::filesystem::path folder;
  WritableRoots roots;
  io::Sys* sys = nullptr;
  std::shared_ptr<StagingFeed> feed;
  std::shared_ptr<scan::Channel<StagingMessage>> channel;
};

// Writes one staged file; a failure after it was created removes it, so no
// short file ever sits under a content's name.
Result<void> write_staged_file(const WriterInput& in, const std::filesystem::path& target, const SharedBytes& bytes,
                               bool flush) {
  auto fd = create_new_file(in.roots, target, *in.sys);
  // Returning here skips the removal below, so when the name already exists (EEXIST) the file that
  // holds it is left alone.
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto finish = [&]() -> Result<void> {
    const auto& data = *bytes;
    std::uint64_t done = 0;
    // The body runs at least once, so an empty content makes one pass with a zero-length view. A
    // content of 5,368,709,120 bytes takes two passes: 4,294,967,295 bytes, then the remaining
    // 1,073,741,825.
    do {
      const std::uint64_t piece = std::min<std::uint64_t>(data.size() - done, kMaxWritePiece);
      const std::string_view view(reinterpret_cast<const char*>(data.data()) + done, piece);
      if (auto w = io::write_all(*in.sys, fd->get(), view); !w) return w;
      done += piece;
    } while (done < data.size());
    if (flush && in.sys->fsync(fd->get()) != 0) return os_fail(errno);
    // release() gives up ownership before the close, so a failing close is reported without the
    // descriptor being closed a second time below.
    const int closed = in.sys->close(fd->release());
    if (closed != 0) return os_fail(errno);
    return {};
  };
  auto done = finish();
  if (!done) {
    // Still valid only when a write or the flush failed before the close was reached.
    if (fd->valid()) (void)in.sys->close(fd->release());
    (void)remove_scratch_file(in.roots, target, *in.sys);
  }
  return done;
}

// Runs until the channel is closed and empty. After a failure it keeps receiving without writing,
// so queued buffers are still freed and their sizes still leave `in_flight`.
StagingReport staging_writer(const WriterInput& in) {
  StagingReport report;
  std::set<std::filesystem::path> shards;
  bool failed = false;
  while (auto message = in.channel->receive()) {
    const std::uint64_t size = message->bytes ? message->bytes->size() : 0;
    if (!failed && message->bytes) {
      const auto target = scratch_path(in.folder, message->key);
      Result<void> written{};
      const auto shard = target.parent_path();
      // Each shard folder is created at most once per run. It is remembered only after success,
      // and a failure to create it is handled below like a failed write.
      if (!shards.contains(shard)) {
        if (auto made = create_folders(in.roots, shard, *in.sys); made)
          shards.insert(shard);
        else
          written = std::unexpected(std::move(made.error()));
      }
      if (written) {
        std::unique_lock<std::mutex> lock;
        // When the feed says the disk is shared, the lock is held across the write and its fsync,
        // so the disk work is over before the lock is released. Otherwise the flush is left to
        // write_completion_list.
        const bool shared = in.feed->disk_shared.load();
        if (shared) lock = std::unique_lock(*in.feed->disk_lock);
        written = write_staged_file(in, target, message->bytes, shared);
      }
      if (written) {
        report.keys.push_back(message->key);
        ++report.files_written;
        // An existing file (EEXIST) counts neither as written nor as failed: its key stays out of
        // the report, and so out of this run's completion list, and writing goes on.
        report.bytes_written += size;
      } else if (!io::is_os_error(written.error(), EEXIST)) {
        ++report.files_failed;
        failed = true;
        log_line("WARN", fmt::format("staging stops after a failed write: {}", written.error()));
      }
    }
    in.feed->in_flight.fetch_sub(size);
    message.reset();  // the buffer goes back before the next one is taken
  }
  return report;
}

// Opens `path` (checked against `roots`) read-only without following a
// final link and flushes it to the disk; a failing close counts.
Result<void> flush_file(const WritableRoots& roots, const std::filesystem::path& path, io::Sys& sys, int extra) {
  // `extra` adds open flags: O_DIRECTORY lets the same function flush a folder, which is what
  // makes new names in it durable.
  auto t = check_target(roots, path);
  if (!t) return std::unexpected(std::move(t.error()));
  if (t->rest.empty()) return fail("no file name");
  if (!t->in_folder()) return fail(missing_folder_error(*t));
  const int fd = sys.openat(t->folder.get(), t->name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | extra, 0);
  if (fd < 0) return os_fail(errno);
  const int synced = sys.fsync(fd);
  // Saved before the close, which may overwrite errno.
  const int sync_err = errno;
  const int closed = sys.close(fd);
  if (synced != 0) return os_fail(sync_err);
  if (closed != 0) return os_fail(errno);
  return {};
}

// Does only the flushing that must precede the list; complete_staging writes the list itself once
// this succeeds. The first failure ends it, so no list is written for files that may not be on the
// disk.
Result<void> write_completion_list(Staging& s, const StagingReport& report) {
  auto roots = new_writable_roots(s.folder, *s.sys);
  if (!roots) return std::unexpected(std::move(roots.error()));
  std::set<std::filesystem::path> shards;
  for (const auto& key : report.keys) {
    const auto path = scratch_path(s.folder, key);
    if (auto f = flush_file(*roots, path, *s.sys, 0); !f) return f;
    shards.insert(path.parent_path());
  }
  // The new names must be on the disk too, not only the bytes.
  for (const auto& shard : shards)
    if (auto f = flush_file(*roots, shard, *s.sys, O_DIRECTORY); !f) return f;
  if (auto f = flush_file(*roots, s.folder, *s.sys, O_DIRECTORY); !f) return f;
  return {};
}

}  // namespace

Staging::~Staging() {
  // Closing must come before the join: the writer waits in receive() and leaves its loop only once
  // the channel is closed.
  if (channel) channel->close();
  std::lock_guard lock(writer_mu);
  if (writer && writer->joinable()) writer->join();
}

bool read_once_wanted(const std::optional<std::string>& read_once_apply,
                      const std::optional<std::string>& library_folder) {
  // An unset setting compares unequal to "on", and so does any other spelling, such as "On".
  return read_once_apply == "on" && library_folder && !library_folder->empty();
}

std::uint64_t library_volume_key(const std::filesystem::path& library_folder, const VolumeKeyFn& volume_key) {
  return volume_key ? volume_key(library_folder.native()) : volume_key_by_text(library_folder.native());
}

Result<std::shared_ptr<Staging>> start_staging(const std::filesystem::path& library_folder,
                                               const VolumeKeyFn& volume_key, io::Sys& sys) {
  auto roots = library_writable_roots(library_folder, sys);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto folder = create_folders(*roots, staging_folder(roots->roots.front()), sys);
  if (!folder) return std::unexpected(std::move(folder.error()));

  auto s = std::make_shared<Staging>();
  s->folder = std::move(*folder);
  s->roots = std::move(*roots);
  s->sys = &sys;
  s->channel = std::make_shared<scan::Channel<StagingMessage>>();
  s->feed = std::make_shared<StagingFeed>(
      [channel = s->channel](std::string key, SharedBytes bytes) {
        return channel->send(StagingMessage{std::move(key), std::move(bytes)});
      },
      kInFlightBudget);
  s->feed->volume_key = library_volume_key(s->folder, volume_key);
  // The Staging owns the feed, so a strong pointer here would form a cycle and the destructor
  // would never run. Once the Staging is gone, finish succeeds without doing anything.
  s->feed->finish = [weak = std::weak_ptr<Staging>(s)]() -> Result<void> {
    if (auto held = weak.lock()) return complete_staging(*held);
    return {};
  };
  s->writer_result = std::make_shared<std::optional<StagingReport>>();
  WriterInput in{s->folder, s->roots, &sys, s->feed, s->channel};
  try {
    s->writer.emplace([in = std::move(in), result = s->writer_result] {
      pthread_setname_np(pthread_self(), "staging");
      try {
        *result = staging_writer(in);
      } catch (const std::exception& e) {
        // An exception must not leave the thread, as that would end the process. The result slot
        // stays empty, which complete_staging turns into its "panicked" error.
        log_line("ERROR", fmt::format("staging writer: {}", e.what()));
        // Whatever is still queued is dropped unwritten.
        while (auto m = in.channel->try_receive()) in.feed->in_flight.fetch_sub(m->bytes ? m->bytes->size() : 0);
      }
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("cannot start the staging writer: {}", e.what()));
  }
  return s;
}

Result<void> complete_staging(Staging& s) {
  // Held for the whole completion, so a second caller waits and then finds the run finished.
  std::lock_guard state(s.state_mu);
  if (s.finished) return {};
  if (s.feed) {
    std::lock_guard lock(s.feed->sender_mu);
    // Dropped under the feed's own lock, before the channel closes.
    s.feed->sender = {};
  }
  if (s.channel) s.channel->close();
  std::optional<std::thread> writer;
  {
    std::lock_guard lock(s.writer_mu);
    // Moving the thread out under the lock leaves a single owner to join it, and the join itself
    // runs without holding writer_mu.
    writer = std::exchange(s.writer, std::nullopt);
  }
  if (!writer) return {};
  if (writer->joinable()) writer->join();
  // Safe to read without a lock, since the join has already ended the only thread that writes it.
  if (!s.writer_result || !*s.writer_result) return fail("staging writer panicked");
  StagingReport report = std::move(**s.writer_result);
  if (auto flushed = write_completion_list(s, report); !flushed) return flushed;

  std::string text;
  for (std::size_t i = 0; i < report.keys.size(); ++i) {
    // Newlines stand only between keys, with none at the end. A run that wrote nothing still gets
    // a list, an empty one.
    if (i) text += '\n';
    text += report.keys[i];
  }
  Result<void> answer{};
  auto roots = new_writable_roots(s.folder, *s.sys);
  if (!roots) {
    answer = std::unexpected(std::move(roots.error()));
  } else {
    // Lists of earlier runs are never replaced: with numbers 0 and 1 taken, both attempts give
    // EEXIST and the list is written as number 2. Any other error ends the search.
    for (std::uint64_t n = 0;; ++n) {
      auto written = write_file_via_partial(*roots, s.folder / completion_list_name(n), text, *s.sys);
      if (written) break;
      if (io::is_os_error(written.error(), EEXIST)) continue;
      answer = std::unexpected(std::move(written.error()));
      break;
    }
  }
  // Set even when the list could not be written, so later calls return at once and the report can
  // still be read.
  s.finished = std::move(report);
  return answer;
}

std::optional<StagingReport> staging_report(Staging& s) {
  std::lock_guard state(s.state_mu);
  return s.finished;
}

namespace {

// "complete-<digits>.pm-scratch.partial": what a crash while writing a
// completion list leaves.
bool is_completion_partial(std::string_view name) {
  constexpr std::string_view prefix = "complete-";
  const std::string suffix = std::string(kScratchSuffix) + std::string(kPartialSuffix);
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // The prefix has no dot and the suffix starts with one, so they cannot overlap and the length
  // cannot wrap. "complete-12.pm-scratch.partial" leaves "12"; with nothing between them the name
  // is refused.
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the complete listing before returning, so the caller can delete entries without disturbing
// an open iteration.
Result<std::vector<std::filesystem::directory_entry>> list(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("listing {}: {}", folder.native(), io::os_error_text(ec.value())));
  std::vector<std::filesystem::directory_entry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(*it);
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // this check keeps a partial listing from passing as a full one.
  if (ec) return fail(fmt::format("listing {}: {}", folder.native(), io::os_error_text(ec.value())));
  return out;
}

Result<void> remove_scratch(const WritableRoots& roots, const std::filesystem::path& path, io::Sys& sys) {
  auto removed = remove_scratch_file(roots, path, sys);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

}  // namespace

Result<void> clean_staging(const WritableRoots& roots, const std::filesystem::path& library_folder, io::Sys& sys) {
  {
    auto held = lock_staged_registry();
    forget_staged_index(held, library_folder);
  }
  const auto folder = staging_folder(library_folder);
  struct stat st;
  // lstat does not follow links, so a link under the staging folder's name counts as no staging
  // folder and is left in place.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto entries = list(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const auto& path = entry.path();
    const std::string name = path.filename().native();
    if (is_completion_partial(name)) {
      // Takes the list's final name, so the ".partial" ending is cut off first:
      // "complete-12.pm-scratch.partial" is passed as "complete-12.pm-scratch".
      auto removed = remove_partial_file(roots, folder / name.substr(0, name.size() - kPartialSuffix.size()), sys);
      if (!removed) return std::unexpected(std::move(removed.error()));
      continue;
    }
    std::error_code ec;
    // is_directory follows links, so the second test keeps a link to a folder from being entered;
    // the link goes to remove_scratch itself. Only one level is opened, and contents go before
    // their folder.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      // A foreign folder is refused before anything in it is touched.
      if (auto ok = check_scratch_file(roots, path); !ok) return std::unexpected(std::move(ok.error()));
      auto inner = list(path);
      if (!inner) return std::unexpected(std::move(inner.error()));
      for (const auto& file : *inner)
        if (auto r = remove_scratch(roots, file.path(), sys); !r) return r;
    }
    if (auto r = remove_scratch(roots, path, sys); !r) return r;
  }
  return remove_scratch(roots, folder, sys);
}

}  // namespace pm::staging
