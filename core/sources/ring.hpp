// Small source files read many at a time through the kernel's submission
// ring (io_uring): one system call opens a group of files, one checks that
// each is a regular file (the fstat of open_with_retry), and one reads them
// all and closes them, instead of four calls for every file. On a scan of
// many small files those calls, not the bytes, are most of a reading
// thread's work.
//
// Only the easy case is done here: a file that opens at once, is regular,
// is no larger than the caller allows and is read to its end from the page
// cache without waiting on the disk. Every other file (an open error, a
// link, a file that is not regular, too large, not cached, grown or shrunk
// between the check and the read) is left unread, and the caller reads it
// the ordinary way, which then sees and reports whatever is wrong with it.
// Where the ring is refused (an old kernel, a container's seccomp profile
// that forbids it) or switched off, nothing is read and every file takes
// the ordinary way.
//
// Thread safety: any thread may call these; each thread has its own ring,
// made on its first use and closed when the thread ends.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace pm::srcio {

// The most files read_small_files reads in one call.
inline constexpr std::size_t kRingFiles = 32;

struct RingFile {
  int folder_fd = -1;          // the folder `name` is opened in (borrowed); AT_FDCWD: the working folder
  const char* name = nullptr;  // relative to folder_fd; a final symbolic link is never followed
  std::uint64_t max_size = 0;  // a file found larger is left unread
  // Set by read_small_files: the file was read to its end, and `bytes`
  // holds exactly its contents at the size it had when opened.
  bool read = false;
  // The buffer taken for the file, also when it was left unread (its
  // contents then mean nothing): the caller gives it back.
  std::vector<std::uint8_t> bytes;
};

// Takes a buffer of exactly `size` bytes to read into (what it held before
// does not matter).
using RingBuffer = std::function<std::vector<std::uint8_t>(std::uint64_t size)>;

// Reads up to kRingFiles files at once (more are left unread), setting
// `read` and `bytes` of each. Answers false, reading nothing, when this
// thread has no ring (refused by the system, or switched off).
bool read_small_files(std::span<RingFile> files, const RingBuffer& buffer);

// Switches the ring off (or on again) for the whole process; tests and
// benchmarks compare both ways. A thread that already made its ring keeps
// it, unused, while switched off.
void set_ring_reads(bool on);
// Files read through the ring by this process.
std::uint64_t ring_files_read();

}  // namespace pm::srcio
