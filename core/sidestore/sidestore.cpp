/*
 * Keeps blobs in numbered pairs of append-only files, one for the bytes and one for the index
 * lines that locate them. The writer appends a blob and then its line, tracking the offset itself.
 * The reader merges the indexes of a job's pairs into one key map and rechecks each blob's hash
 * when it is fetched. Writing is best effort: put reports nothing to its caller, and a blob may
 * simply be absent later.
 */
#include "core/sidestore/sidestore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs/scratch.hpp"
#include "core/fs/write.hpp"
#include "core/base/log.hpp"
#include "core/sidestore/index.hpp"
#include "core/base/text.hpp"

namespace pm::sidestore {
namespace {

// An index larger than this is not read: it would describe more blobs than
// a store can hold.
constexpr std::uint64_t kMaxIndexBytes = 256ull << 20;

// On failure `out` may hold part of the file and must not be used.
[[nodiscard]] bool read_whole(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIndexBytes) return false;
  out.clear();
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // Checked again while reading, because the file can grow after fstat.
    if (out.size() + static_cast<std::size_t>(n) > kMaxIndexBytes) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The closing dash keeps jobs apart: "side-1-" does not match a file of job 12, which starts with
// "side-12-".
std::string store_prefix(std::int64_t job_id) { return fmt::format("side-{}-", job_id); }

std::string data_file_name(std::int64_t job_id, std::uint64_t n) {
  return fmt::format("{}{}.pack{}", store_prefix(job_id), n, kScratchSuffix);
}

std::string index_file_name(std::int64_t job_id, std::uint64_t n) {
  return fmt::format("{}{}.idx{}", store_prefix(job_id), n, kScratchSuffix);
}

std::filesystem::path side_folder(const std::filesystem::path& database_path) {
  const std::filesystem::path parent = database_path.parent_path();
  return (parent.empty() ? std::filesystem::path("/") : parent) / "side";
}

std::optional<DiskSpace> disk_space_of(int fd) {
  struct statvfs v {};
  if (::fstatvfs(fd, &v) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, and both counts are in units of
  // f_frsize.
  return DiskSpace{static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize,
                   static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize};
}

// On a disk of 1000 GB a twentieth is 50 GB, which is the floor unless kMinFreeBytes is larger.
std::uint64_t free_space_floor(std::uint64_t total_bytes) { return std::max(kMinFreeBytes, total_bytes / 20); }

// ---- writer ---------------------------------------------------------------

SideStoreWriter::SideStoreWriter(io::Sys& sys, io::UniqueFd data, io::UniqueFd index, std::uint64_t size_limit,
                                 DiskSpaceProbe probe)
    : sys_(sys), data_(std::move(data)), index_(std::move(index)), size_limit_(size_limit), probe_(std::move(probe)) {}

void SideStoreWriter::put(const hash::Digest& key, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // A key already stored is dropped, so each blob is appended once per writer.
  if (failed_ || stored_keys_.contains(key)) return;
  const std::uint64_t len = bytes.size();
  // Testing len first keeps the subtraction from wrapping. With a limit of 100 and an offset of
  // 70, 30 bytes fit and 31 do not.
  if (len > size_limit_ || next_offset_ > size_limit_ - len) return;  // smaller blobs may still fit
  // The store must not fill the disk the library and the database live on.
  if (probe_) {
    // When the probe gives no answer, the write goes ahead.
    if (auto space = probe_(data_.get())) {
      const std::uint64_t floor = free_space_floor(space->total_bytes);
      // With a floor of 50 and 60 free, 10 bytes are accepted and 11 refused; the first test keeps
      // the subtraction from wrapping.
      if (space->free_bytes < floor || space->free_bytes - floor < len) {
        // Only the first refusal is logged. The key is not recorded and failed_ stays false, so
        // later puts are tried again.
        if (refused_for_space_++ == 0)
          log_line("WARN", fmt::format("side store: free space below {} bytes; the scan goes on without "
                                       "keeping copies",
                                       floor));
        return;
      }
    }
  }
  const std::string_view blob(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The blob goes first, so a failed blob write leaves no index line pointing at it.
  if (!io::write_all(sys_, data_.get(), blob) ||
      !io::write_all(sys_, index_.get(), format_index_line(hash::to_hex(key), next_offset_, len))) {
    // A failed write may have left part of its bytes behind, after which next_offset_ no longer
    // matches the end of the data file. The writer therefore stops for good.
    failed_ = true;
    return;
  }
  next_offset_ += len;
  stored_keys_.insert(key);
}

std::uint64_t SideStoreWriter::next_offset() const {
  std::lock_guard lock(mu_);
  return next_offset_;
}

bool SideStoreWriter::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::uint64_t SideStoreWriter::refused_for_space() const {
  std::lock_guard lock(mu_);
  return refused_for_space_;
}

// ---- reader ---------------------------------------------------------------

std::optional<SideStore> open_side_store(const std::filesystem::path& folder, std::int64_t job_id,
                                         std::uint64_t size_limit) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  io::UniqueFd dir(dir_fd);
  // The stream takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate; dir stays open for the openat calls below.
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (!d) return std::nullopt;
  const std::string prefix = store_prefix(job_id);
  const std::string suffix = fmt::format(".idx{}", kScratchSuffix);
  std::vector<std::string> middles;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // Strictly longer, so the part between prefix and suffix is not empty.
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      middles.emplace_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  }
  ::closedir(d);
  // Store numbers ascending (the listing's own order is arbitrary), so the
  // earliest store's copy of a key is the one used.
  auto number = [](const std::string& m) -> std::optional<std::uint64_t> { return parse_decimal(m); };
  // Compared as numbers, 2 comes before 10. Names that are not numbers go last, and equal numbers
  // such as "1" and "01" fall back to text order, which keeps the ordering strict.
  std::sort(middles.begin(), middles.end(), [&](const std::string& a, const std::string& b) {
    const auto na = number(a), nb = number(b);
    if (na.has_value() != nb.has_value()) return na.has_value();
    if (na && *na != *nb) return *na < *nb;
    return a < b;
  });

  SideStore store;
  store.limit_ = size_limit;
  std::string text;
  for (const std::string& m : middles) {
    // Names are resolved inside the folder already opened. O_NOFOLLOW refuses a symbolic link, and
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    io::UniqueFd data(::openat(dir.get(), fmt::format("{}{}.pack{}", prefix, m, kScratchSuffix).c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!data.valid()) continue;
    io::UniqueFd index(::openat(dir.get(), fmt::format("{}{}{}", prefix, m, suffix).c_str(),
                                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // An index that cannot be read whole or is not UTF-8 drops its pair, and the other stores
    // still load.
    if (!index.valid() || !read_whole(index.get(), text) || !text::is_valid_utf8(text)) continue;
    // Entries refer to the data file by its position in files_. Keys are copied into strings
    // because the parsed views point into `text`, which the next round overwrites.
    const auto file = static_cast<std::uint32_t>(store.files_.size());
    store.files_.push_back(std::move(data));
    for (const IndexLine& line : parse_side_index(text))
      store.index_.try_emplace(std::string(line.key), SideStore::Entry{file, line.offset, line.length});
  }
  if (store.index_.empty()) return std::nullopt;
  return store;
}

// Every failure gives nullopt, the same as an unknown key, so the caller needs another way to get
// the bytes.
std::optional<std::vector<std::uint8_t>> side_store_get(const SideStore& store, std::string_view key) {
  if (store.index_.empty()) return std::nullopt;
  const auto it = store.index_.find(std::string(key));
  if (it == store.index_.end()) return std::nullopt;
  const SideStore::Entry& e = it->second;
  const int fd = store.files_[e.file].get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // A damaged line must not force a huge allocation or a read past the end.
  if (e.length > store.limit_ || e.offset > file_size || e.length > file_size - e.offset) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(e.length));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so reads of the same
    // file do not disturb each other. It may return less than asked, hence the loop.
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(e.offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file ended early, so it has shrunk since fstat.
    if (n == 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  // Catches changed bytes and an index line that points at the wrong range.
  if (hash::blake3_hex(std::span<const std::uint8_t>(bytes)) != key) return std::nullopt;
  return bytes;
}

}  // namespace pm::sidestore

namespace pm::sidestore {

// Returns null when no store can be made. Both files are created before the writer exists, so a
// writer starts with a complete pair.
std::shared_ptr<SideStoreWriter> create_side_store(const WritableRoots& roots,
                                                   const std::filesystem::path& database_path, std::int64_t job_id,
                                                   io::Sys& sys) {
  auto folder = create_folders(roots, side_folder(database_path), sys);
  if (!folder) return nullptr;
  // Bounded: a folder holding this many stores of one job is not normal.
  for (std::uint64_t n = 0; n < 100'000; ++n) {
    const auto data_path = *folder / data_file_name(job_id, n);
    const auto index_path = *folder / index_file_name(job_id, n);
    struct stat st {};
    // Either name being taken rules out the number, so a new store does not mix with a leftover
    // half of an older pair. lstat also sees a dangling link.
    if (::lstat(data_path.c_str(), &st) == 0 || ::lstat(index_path.c_str(), &st) == 0) continue;
    auto data = create_new_file(roots, data_path, sys);
    if (!data) return nullptr;
    // A failed index leaves the empty data file: it is a scratch file and
    // the next store simply takes the next number.
    auto index = create_new_file(roots, index_path, sys);
    if (!index) return nullptr;
    return std::make_shared<SideStoreWriter>(sys, std::move(*data), std::move(*index));
  }
  return nullptr;
}

Result<void> remove_side_stores(const WritableRoots& roots, const std::filesystem::path& folder,
                                std::int64_t job_id, io::Sys& sys) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    // No folder means there is nothing to remove, which counts as success.
    if (errno == ENOENT) return {};
    return fail(io::os_error_text(errno));
  }
  const std::string prefix = store_prefix(job_id);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // Matches data and index files alike, including one left without its partner.
    if (name.starts_with(prefix) && name.ends_with(kScratchSuffix)) names.emplace_back(name);
  }
  ::closedir(d);
  // Names are collected before any removal, so the folder does not change while it is being
  // listed; sorting makes the order repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto removed = remove_scratch_file(roots, folder / name, sys);
    // Stops at the first failure; files removed before it stay removed, and a later call can take
    // up the rest.
    if (!removed) return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace pm::sidestore
