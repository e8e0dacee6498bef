// The one way the application opens a file for reading, sources above all.
// Only regular files are opened: the open never blocks on a FIFO or a
// device (O_NONBLOCK), and fstat must then show a regular file, which also
// catches an entry swapped for something else after it was listed.
// Errors the system reports while another program holds the file (busy,
// text busy, would block on a lease) are retried after 50, 100, 200, 400
// and 800 ms; every other error is final at once.
// Thread safety: any thread may call these; nothing is shared.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"

namespace pm::srcio {

inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr int kOpenTries = 6;

// The system's text for `err` with "(os error N)".
std::string os_error_text(int err);

// An open source file; closes its descriptor when it dies.
class SourceFile {
 public:
  SourceFile() = default;
  SourceFile(int fd, std::uint64_t size, std::int64_t mtime) : fd_(fd), size_(size), mtime_(mtime) {}
  SourceFile(SourceFile&& other) noexcept { *this = std::move(other); }
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  int fd() const { return fd_; }
  // Hands the descriptor over (the caller closes it).
  int release() { return std::exchange(fd_, -1); }
  std::uint64_t size() const { return size_; }    // at the time of opening
  std::int64_t mtime() const { return mtime_; }   // Unix seconds at the time of opening

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ = 0;
};

enum class OpenFailure : std::uint8_t { busy, not_regular, other };

struct OpenError {
  OpenFailure kind = OpenFailure::other;
  int os_error = 0;   // errno of the last try; 0 for a file that is not regular
  std::string text;   // ready for the user or a record's reason
};

template <typename T>
using OpenResult = std::expected<T, OpenError>;

struct OpenOptions {
  // A final symbolic link is followed only where the user named the path
  // itself (a source root); entries of a walk are never followed.
  bool follow_link = false;
  // Extra flags for the open (O_DIRECT for the disk probe).
  int extra_flags = 0;
  // Leaves O_NONBLOCK set after the open, saving a system call per file
  // where many small files are read: the system ignores the flag for
  // regular files on local disks. A reader that still meets EAGAIN calls
  // make_blocking and reads again.
  bool keep_nonblocking = false;
  // Waits between tries; tests shorten them.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The open and the waits (unless `sleep` is set) go through these calls
  // where given, so a test can fail the open; none: the system's own.
  io::Sys* sys = nullptr;
};

// Opens `path` read-only, retrying while the file is in use. After six busy
// tries the text is "file is in use by another program (tried 6 times): "
// and the system's text. A file that is not regular fails with "not a
// regular file" at once.
[[nodiscard]] OpenResult<SourceFile> open_with_retry(const std::string& path, const OpenOptions& options = {});

// The same for `path` relative to the folder open on `folder_fd` (a
// handle the caller keeps; AT_FDCWD: the working folder), as openat does.
[[nodiscard]] OpenResult<SourceFile> open_with_retry_at(int folder_fd, const char* path,
                                                        const OpenOptions& options = {});

// Clears O_NONBLOCK on `fd`, so reads wait for the disk; false when the
// system refuses.
bool make_blocking(int fd);

// The process-wide count of bytes read from sources.
void add_source_bytes_read(std::uint64_t bytes);
std::uint64_t source_bytes_read();

}  // namespace pm::srcio
