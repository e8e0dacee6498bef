#include "core/library/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/fs/scratch.hpp"
#include "core/fs/write.hpp"
#include "core/scan/light_key.hpp"

namespace pm::library {
namespace {

using hashio::ErrorKind;
using hashio::IoError;

// Removes our partial file after a failure; nothing else can be done about
// an error here, and the next run's planner clears a leftover.
void drop_partial(io::Sys& sys, int dir, const std::string& partial) {
  struct stat st {};
  if (::fstatat(dir, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) (void)sys.unlinkat(dir, partial.c_str(), 0);
}

void set_mtime(int fd, std::int64_t ns) {
  if (ns == 0 || ns == -1) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    --times[1].tv_sec;
  }
  (void)::futimens(fd, times);
}

// Hands each written stretch to the disk at once, so the fsync before the
// rename waits for the last stretch only, not for the whole file. Only a
// hint: the fsync still decides and reports.
class WritebackSink final : public hashio::ByteSink {
 public:
  WritebackSink(io::Sys& sys, int fd) : inner_(sys, fd), fd_(fd) {}
  hashio::IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto written = inner_.write_all(bytes);
    if (!written) return written;
    end_ += bytes.size();
    if (end_ - started_ >= kWritebackStretch) {
      (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(end_ - started_),
                              SYNC_FILE_RANGE_WRITE);
      started_ = end_;
    }
    return {};
  }

 private:
  static constexpr std::uint64_t kWritebackStretch = 1 << 20;
  hashio::FdSink inner_;
  int fd_;
  std::uint64_t started_ = 0, end_ = 0;
};

}  // namespace

hashio::IoResult<CopyResult> write_via_partial(const WritableRoots& roots, const std::filesystem::path& destination,
                                               hashio::ByteReader& reader, const hashio::ScanIdentity& identity,
                                               std::uint64_t size, std::optional<std::int64_t> mtime_ns,
                                               std::mutex* disk_lock, io::Sys& sys) {
  auto t = check_target(roots, destination);
  if (!t) return std::unexpected(file_error(std::move(t.error())));
  if (t->rest.empty() || t->name().empty()) return std::unexpected(IoError{ErrorKind::other, "no file name"});
  if (!t->in_folder()) return std::unexpected(file_error(missing_folder_error(*t)));
  // Nothing is read for a name that is already taken.
  if (t->exists) return std::unexpected(IoError{ErrorKind::already_exists, "already exists", false, EEXIST});
  const int dir = t->folder.get();
  const std::string name = t->name();
  const std::string partial = name + std::string(kPartialSuffix);

  auto created = retry_in_use(sys, [&] {
    return sys.openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (!created) {
    // A leftover partial is not a taken name: the destination may be free.
    if (io::is_os_error(created.error(), EEXIST))
      return std::unexpected(IoError{ErrorKind::other, fmt::format("{} is left from an earlier write: {}",
                                                                   (t->folder_path / partial).native(),
                                                                   created.error())});
    return std::unexpected(file_error(std::move(created.error())));
  }
  int fd = *created;
  const auto fail_with = [&](IoError error) -> hashio::IoResult<CopyResult> {
    if (fd >= 0) (void)sys.close(fd);
    drop_partial(sys, dir, partial);
    return std::unexpected(std::move(error));
  };

  WritebackSink sink(sys, fd);
  std::unique_lock<std::mutex> reading;
  if (disk_lock) reading = std::unique_lock(*disk_lock);
  auto digests = hashio::read_verified(reader, &sink, identity, size, &read::format_light_key);
  if (reading.owns_lock()) reading.unlock();
  if (!digests) return fail_with(std::move(digests.error()));

  if (mtime_ns) set_mtime(fd, *mtime_ns);

  std::unique_lock<std::mutex> placing;
  if (roots.write_lock) placing = std::unique_lock(*roots.write_lock);
  // Sync before the rename: after a crash the name must never point at
  // missing bytes. A failing close may have lost written bytes too.
  if (sys.fsync(fd) != 0) return fail_with(hashio::os_error(errno));
  const int closed = sys.close(fd);
  fd = -1;  // released even when close reports an error
  if (closed != 0) return fail_with(hashio::os_error(errno));
  if (auto moved = rename_no_replace_at(sys, dir, partial, dir, name); !moved)
    return fail_with(file_error(std::move(moved.error())));
  return CopyResult{digests->bytes, std::move(digests->blake3)};
}

hashio::IoResult<CopyResult> write_copy(const WritableRoots& roots, const std::filesystem::path& destination,
                                        const hashio::SourceItem& item, hashio::ZipArchiveCache& zip_cache,
                                        std::mutex* disk_lock, io::Sys& sys, const StagedCopies& staged) {
  if (staged.take && item.identity.kind == hashio::ScanIdentity::Kind::blake3) {
    if (auto scratch = staged.take(roots, item.identity.text)) {
      auto moved = commit_scratch_file(roots, *scratch, destination, item.size, sys);
      if (moved) return CopyResult{item.size, item.identity.text};
      IoError error = file_error(std::move(moved.error()));
      if (error.kind == ErrorKind::already_exists) {
        return_staged_copy(StagedCopy{item.identity.text, *scratch}, roots, staged);
        return std::unexpected(std::move(error));
      }
      // Not retried: the staged copy is no longer handed out and the
      // source is read instead.
    }
  }
  if (!item.zip_entry.empty()) {
    auto archive = hashio::cached_zip_archive(zip_cache, item.path);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto stream = (*archive)->open_member(item.zip_entry);
    if (!stream) return std::unexpected(IoError{ErrorKind::invalid_data, std::move(stream.error()), true});
    hashio::MemberReader reader(std::move(*stream));
    return write_via_partial(roots, destination, reader, item.identity, item.size, std::nullopt, disk_lock, sys);
  }
  // A source that cannot be opened (no permission, held by another program,
  // out of descriptors or memory) was never read: it is a failed copy the
  // person can fix and resume, not a file to write off as unreadable.
  auto fd = hashio::open_for_reading(item.path, 0, false, sys);
  if (!fd) return std::unexpected(std::move(fd.error()));
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  hashio::FileReader reader = hashio::wrap_file_reader(std::move(*fd));
  return write_via_partial(roots, destination, reader, item.identity, item.size, std::nullopt, disk_lock, sys);
}

}  // namespace pm::library
