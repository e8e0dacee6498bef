#include "core/sources/ring.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

namespace pm::srcio {
namespace {

std::atomic<bool> g_on{true};
std::atomic<std::uint64_t> g_files_read{0};

// Each file takes two entries at most at once (its read and its close).
constexpr unsigned kEntries = 2 * kRingFiles;

// The flags of open_with_retry for a file read without waiting.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (state_ == State::ready) io_uring_queue_exit(&ring_);
  }

  // The ring, made on first use; null when the system refuses it or it
  // once failed.
  io_uring* get() {
    if (state_ == State::untried) state_ = make() ? State::ready : State::refused;
    return state_ == State::ready ? &ring_ : nullptr;
  }
  // A ring that failed midway is not trusted again by this thread.
  void broke() {
    io_uring_queue_exit(&ring_);
    state_ = State::refused;
  }

 private:
  enum class State : std::uint8_t { untried, ready, refused };

  bool make() {
    // One thread submits and reaps: the kernel can then skip work on its
    // side. Kernels before 6.1 refuse these flags; a plain ring serves too.
    if (io_uring_queue_init(kEntries, &ring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) < 0 &&
        io_uring_queue_init(kEntries, &ring_, 0) < 0)
      return false;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    const bool can = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                     io_uring_opcode_supported(probe, IORING_OP_STATX) &&
                     io_uring_opcode_supported(probe, IORING_OP_READ) &&
                     io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe) io_uring_free_probe(probe);
    if (!can) io_uring_queue_exit(&ring_);
    return can;
  }

  io_uring ring_{};
  State state_ = State::untried;
};

// Submits what is queued and reaps `count` completions, handing each
// one's user data and result to `done`. False when the ring failed: the
// completions still owed may then never come.
template <typename Done>
bool run(io_uring* ring, unsigned count, Done&& done) {
  int submitted;
  do submitted = io_uring_submit_and_wait(ring, count);
  while (submitted == -EINTR);
  if (submitted < 0) return false;
  while (count > 0) {
    io_uring_cqe* cqe = nullptr;
    const int r = io_uring_wait_cqe(ring, &cqe);
    if (r == -EINTR) continue;
    if (r < 0) return false;
    done(cqe->user_data, cqe->res);
    io_uring_cqe_seen(ring, cqe);
    --count;
  }
  return true;
}

}  // namespace

bool read_small_files(std::span<RingFile> files, const RingBuffer& buffer) {
  if (!g_on.load(std::memory_order_relaxed)) return false;
  thread_local Ring ring_of_thread;
  io_uring* ring = ring_of_thread.get();
  if (!ring) return false;
  files = files.first(std::min(files.size(), kRingFiles));
  const auto n = static_cast<unsigned>(files.size());
  std::array<int, kRingFiles> fds;
  std::array<int, kRingFiles> got;
  std::array<struct statx, kRingFiles> status;
  fds.fill(-1);
  std::array<bool, kRingFiles> wanted{};
  // A ring that fails before any close was queued: the descriptors it
  // opened are closed here. Once closes are queued, a descriptor number is
  // never closed here, for it may already be another file's.
  auto give_up = [&](bool close_open) {
    if (close_open)
      for (unsigned i = 0; i < n; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
    ring_of_thread.broke();
    return true;
  };
  for (unsigned i = 0; i < n; ++i) {
    files[i].read = false;
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    io_uring_prep_openat(sqe, files[i].folder_fd, files[i].name, kOpenFlags, 0);
    io_uring_sqe_set_data64(sqe, i);
  }
  if (!run(ring, n, [&](std::uint64_t i, int res) { fds[i] = res >= 0 ? res : -1; })) return give_up(true);

  // The status of what was opened, not of the name: an entry swapped for
  // something else after it was listed is caught, as fstat catches it.
  unsigned opened = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (fds[i] < 0) continue;
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    io_uring_prep_statx(sqe, fds[i], "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE,
                        &status[i]);
    io_uring_sqe_set_data64(sqe, i);
    ++opened;
  }
  bool stat_ok[kRingFiles] = {};
  if (!run(ring, opened, [&](std::uint64_t i, int res) { stat_ok[i] = res == 0; })) return give_up(true);

  // One byte more than the size is asked for, so a file that grew since
  // the check shows itself. The close is hard-linked to the read: it runs
  // whatever the read answers.
  unsigned queued = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (fds[i] < 0) continue;
    got[i] = -1;
    const auto& st = status[i];
    wanted[i] = stat_ok[i] && (st.stx_mask & (STATX_TYPE | STATX_SIZE)) == (STATX_TYPE | STATX_SIZE) &&
                        S_ISREG(st.stx_mode) && st.stx_size <= files[i].max_size;
    if (wanted[i]) {
      files[i].bytes = buffer(st.stx_size + 1);
      io_uring_sqe* sqe = io_uring_get_sqe(ring);
      io_uring_prep_read(sqe, fds[i], files[i].bytes.data(), static_cast<unsigned>(st.stx_size + 1), 0);
      // Only what the page cache holds: a read that would wait on the
      // disk is left to the caller, which takes its disk turn first.
      sqe->rw_flags = RWF_NOWAIT;
      sqe->flags |= IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(sqe, i);
      ++queued;
    }
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    io_uring_prep_close(sqe, fds[i]);
    io_uring_sqe_set_data64(sqe, kRingFiles + i);
    ++queued;
  }
  const bool ran = run(ring, queued, [&](std::uint64_t i, int res) {
    if (i < kRingFiles) got[i] = res;
  });
  if (!ran) return give_up(false);
  std::uint64_t read = 0;
  for (unsigned i = 0; i < n; ++i) {
    auto& f = files[i];
    if (!wanted[i] || got[i] < 0) continue;
    const std::uint64_t size = f.bytes.size() - 1;
    if (static_cast<std::uint64_t>(got[i]) != size) continue;
    f.bytes.resize(size);
    f.read = true;
    ++read;
  }
  g_files_read.fetch_add(read, std::memory_order_relaxed);
  return true;
}

void set_ring_reads(bool on) { g_on.store(on, std::memory_order_relaxed); }
std::uint64_t ring_files_read() { return g_files_read.load(std::memory_order_relaxed); }

}  // namespace pm::srcio
