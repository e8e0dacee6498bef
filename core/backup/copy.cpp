/*
 * Copies library files into a backup and checks backup files against the library's manifests,
 * counting every outcome in a BackupRecord. check_backup_manifests gathers the expected digests
 * per path; verify_backup_file and backup_copy then handle one path each against such digests. A
 * copy is streamed into a partial file while being hashed, synced, read back and only then
 * renamed. Trouble with a single file goes into the record instead of being returned, so a caller
 * can continue; the number returned is bytes processed, not a sign of success.
 */
#include "core/backup/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/fs/write.hpp"
#include "core/hash/stream.hpp"
#include "core/library/paths.hpp"
#include "core/library/records.hpp"
#include "core/manifest/read.hpp"

namespace pm::backup {
namespace {

using hashio::ErrorKind;
using hashio::IoError;

constexpr std::size_t kWriteBuffer = 1u << 20;

// Whether `got` satisfies `expected`: a listed BLAKE3 must equal, and a
// listed SHA-256 must have been computed and equal.
bool digests_match(const hashio::FileDigests& got, const ManifestDigests& expected) {
  // BLAKE3 is compared whenever it is listed. A digest that is not listed is not checked, so an
  // entry with only SHA-256 is decided by that alone.
  if (expected.blake3 && got.blake3 != *expected.blake3) return false;
  if (expected.sha256 && (!got.sha256 || *got.sha256 != *expected.sha256)) return false;
  return true;
}

// A 1 MiB buffer in front of the partial file's sink.
class BufferedSink final : public hashio::ByteSink {
 public:
  // Reserving the full size once means inserts do not reallocate, as the buffer never holds more
  // than this.
  explicit BufferedSink(hashio::ByteSink& out) : out_(out) { buffer_.reserve(kWriteBuffer); }
  hashio::IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    // Held bytes go out first to keep the order. With 900,000 held, another 200,000 would pass
    // 1,048,576, so the 900,000 are written and the 200,000 buffered.
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (auto f = flush(); !f) return f;
    }
    // The buffer is empty by now: with anything in it, a block this large would have caused the
    // flush above.
    if (bytes.size() >= kWriteBuffer) return out_.write_all(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // There is no flush on destruction, so the user must call this after the last write. The buffer
  // is cleared even when the write fails, so a second call would not resend the bytes.
  hashio::IoResult<void> flush() {
    if (buffer_.empty()) return {};
    auto r = out_.write_all(std::span<const std::uint8_t>(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return r;
  }

 private:
  hashio::ByteSink& out_;
  std::vector<std::uint8_t> buffer_;
};

IoError other(std::string text) { return IoError{ErrorKind::other, std::move(text)}; }

// Removes the partial file `name` in `dir` when it is there.
void drop_partial(io::Sys& sys, int dir, const std::string& name) {
  // Not following links means a symbolic link under this name is itself removed, not its target.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) (void)sys.unlinkat(dir, name.c_str(), 0);
}

// Sub-steps of the copy of an absent file: returns the bytes copied or the
// failure with its kind. The partial is read back before the rename, so
// only a copy proven equal ever gets its final name.
hashio::IoResult<std::uint64_t> copy_into_backup(const WritableRoots& roots, const std::filesystem::path& source,
                                                 const std::filesystem::path& target,
                                                 const ManifestDigests& expected, io::Sys& sys) {
  if (target.has_parent_path()) {
    if (auto made = create_folders(roots, target.parent_path(), sys); !made) return std::unexpected(other(made.error()));
  }
  // A partial left by an earlier run would make the exclusive create below fail. The folders must
  // exist before this point, and check_target() runs afterwards so that it finds them.
  if (auto removed = remove_partial_file(roots, target, sys); !removed)
    return std::unexpected(other(removed.error()));
  auto t = check_target(roots, target);
  if (!t) return std::unexpected(other(std::move(t.error())));
  if (t->rest.empty() || t->name().empty()) return std::unexpected(other("no file name"));
  if (!t->in_folder()) return std::unexpected(other(missing_folder_error(*t)));
  // Taken from `t`, which therefore has to stay in scope until the rename.
  const int dir = t->folder.get();
  const std::string name = t->name();
  const std::string partial = name + std::string(kPartialSuffix);

  auto created = retry_in_use(sys, [&] {
    // O_EXCL with O_NOFOLLOW refuses a name that already exists, link or not, so the bytes go only
    // to a file created here.
    return sys.openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (!created) return std::unexpected(other(std::move(created.error())));
  int fd = *created;
  // Captures `fd` by reference: once it is set to -1 below, a later failure removes the partial
  // without closing a descriptor twice.
  const auto fail_with = [&](IoError error) -> hashio::IoResult<std::uint64_t> {
    if (fd >= 0) (void)sys.close(fd);
    drop_partial(sys, dir, partial);
    return std::unexpected(std::move(error));
  };

  auto in = hashio::open_for_reading(source);
  if (!in) return fail_with(std::move(in.error()));
  (void)::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  hashio::FileReader reader = hashio::wrap_file_reader(std::move(*in));
  hashio::FdSink raw(sys, fd);
  BufferedSink sink(raw);
  // Hashes the same bytes that go to the sink, so a changed library file is noticed without
  // reading it a second time.
  auto digests = hashio::hash_stream(reader, &sink, true);
  if (!digests) return fail_with(std::move(digests.error()));
  // Up to 1 MiB may still be in memory; it has to reach the file before the fsync and the
  // read-back.
  if (auto flushed = sink.flush(); !flushed) return fail_with(std::move(flushed.error()));
  if (!digests_match(*digests, expected))
    return fail_with(IoError{ErrorKind::invalid_data, "the library copy no longer matches its manifest"});

  // Syncing comes before the rename, so the final name is not given to data the system has yet to
  // write out.
  if (sys.fsync(fd) != 0) return fail_with(hashio::os_error(errno));
  const int closed = sys.close(fd);
  fd = -1;  // released even when close reports an error
  if (closed != 0) return fail_with(hashio::os_error(errno));

  auto back = hashio::hash_file(t->folder_path / partial, true, true);
  if (!back) return fail_with(std::move(back.error()));
  // The length is compared too, against what was read from the library.
  if (!digests_match(*back, expected) || back->bytes != digests->bytes)
    return fail_with(IoError{ErrorKind::invalid_data, "read-back after the copy does not match"});

  // Refuses to replace: if a file has appeared under the final name since the caller looked, that
  // file stays and the partial is dropped.
  if (auto moved = rename_no_replace_at(sys, dir, partial, dir, name); !moved)
    return fail_with(other(std::move(moved.error())));
  return digests->bytes;
}

}  // namespace

BackupRecord new_backup_record(std::string_view kind, const std::filesystem::path& path,
                               const std::filesystem::path& library, std::string fingerprint, bool same_volume) {
  BackupRecord r;
  r.kind = std::string(kind);
  r.path = text::lossy_utf8(path.native());
  r.library = text::lossy_utf8(library.native());
  r.started_at = library::unix_now();
  r.same_volume = same_volume;
  r.manifest_fingerprint = std::move(fingerprint);
  return r;
}

void keep_first_problems(BackupRecord& record, std::string text) {
  // Only the text is capped. Callers raise the counters separately, so totals stay right after the
  // list is full.
  if (record.detail.size() < kMaxProblemTexts) record.detail.push_back(std::move(text));
}

Result<LibraryManifests> check_backup_manifests(const std::filesystem::path& library) {
  LibraryManifests m;
  auto sha = manifest::read_bagit_manifest(library / "manifest-sha256.txt");
  if (!sha) return fail(std::move(sha.error()));
  // Both manifests merge by path. A path found only in the BLAKE3 file gets an entry without
  // SHA-256.
  for (auto& line : *sha) m.entries[line.path].sha256 = std::move(line.digest);
  const auto blake_file = library / "manifest-blake3.txt";
  struct stat st {};
  // The BLAKE3 manifest is optional, but one that exists and cannot be read fails the call. lstat
  // means a symbolic link does not count as one.
  if (::lstat(blake_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto blake = manifest::read_bagit_manifest(blake_file);
    if (!blake) return fail(std::move(blake.error()));
    for (auto& line : *blake) m.entries[line.path].blake3 = std::move(line.digest);
  }
  auto fd = hashio::open_for_reading(library / "manifest-sha256.txt");
  if (!fd) return fail(std::move(fd.error().text));
  hashio::FileReader reader = hashio::wrap_file_reader(std::move(*fd));
  // The fingerprint is the BLAKE3 of the manifest's raw bytes, so even reordering its lines
  // changes it.
  auto digest = hashio::hash_stream(reader, nullptr, false);
  if (!digest) return fail(std::move(digest.error().text));
  m.fingerprint = std::move(digest->blake3);
  return m;
}

std::uint64_t verify_backup_file(const std::filesystem::path& backup, std::string_view rel,
                                 const ManifestDigests& expected, BackupRecord& record) {
  const auto joined = library::join_library_path(backup, rel);
  if (!joined) {
    ++record.unreadable;
    keep_first_problems(record, fmt::format("{}: unsafe path in the manifest", rel));
    return 0;
  }
  struct stat st {};
  if (::lstat(joined->c_str(), &st) != 0) {
    // Saved at once, as later calls may overwrite errno.
    const int err = errno;
    // ENOTDIR means a parent of the path is not a folder, so the file cannot be there either.
    if (err == ENOENT || err == ENOTDIR) {
      ++record.missing;
      keep_first_problems(record, fmt::format("{}: missing from the backup", rel));
    } else {
      ++record.unreadable;
      keep_first_problems(record, fmt::format("{}: {}", rel, io::os_error_text(err)));
    }
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    ++record.unreadable;
    keep_first_problems(record, fmt::format("{}: not a regular file", rel));
    return 0;
  }
  // SHA-256 is requested only when there is a listed value to compare with.
  auto got = hashio::hash_file(*joined, true, expected.sha256.has_value());
  if (!got) {
    ++record.unreadable;
    keep_first_problems(record, fmt::format("{}: {}", rel, got.error().text));
    return 0;
  }
  if (!digests_match(*got, expected)) {
    ++record.mismatched;
    keep_first_problems(record, fmt::format("{}: different bytes than the library's manifest", rel));
    // Bytes of a mismatched file are returned as work done but not added to `record.bytes`, which
    // counts good files only.
    return got->bytes;
  }
  ++record.ok_files;
  record.bytes += got->bytes;
  return got->bytes;
}

std::uint64_t backup_copy(const WritableRoots& roots, const std::filesystem::path& library,
                          const std::filesystem::path& backup, std::string_view rel, const ManifestDigests& expected,
                          BackupRecord& record, io::Sys& sys) {
  const auto source = library::join_library_path(library, rel);
  const auto target = library::join_library_path(backup, rel);
  if (!source || !target) {
    ++record.unreadable;
    keep_first_problems(record, fmt::format("{}: unsafe path in the manifest", rel));
    return 0;
  }
  struct stat st {};
  // Anything already at the target is left alone: a matching file counts as done, and the rest is
  // recorded without being replaced.
  if (::lstat(target->c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      ++record.conflicts;
      keep_first_problems(record, fmt::format("{}: something that is not a file is in the way in the backup", rel));
      return 0;
    }
    auto got = hashio::hash_file(*target, true, true);
    if (!got) {
      ++record.unreadable;
      keep_first_problems(record, fmt::format("{}: backup copy unreadable: {}", rel, got.error().text));
      return 0;
    }
    if (!digests_match(*got, expected)) {
      ++record.conflicts;
      keep_first_problems(record, fmt::format("{}: a different file is already in the backup; left as it is", rel));
      return got->bytes;
    }
    // Raised together with `ok_files`, so files already present are part of that total, as copied
    // ones are below.
    ++record.already_there;
    ++record.ok_files;
    record.bytes += got->bytes;
    return got->bytes;
  }
  // errno is still that of the failed lstat. Only ENOENT leads to a copy.
  if (errno != ENOENT) {
    ++record.unreadable;
    keep_first_problems(record, fmt::format("{}: {}", rel, io::os_error_text(errno)));
    return 0;
  }

  auto copied = copy_into_backup(roots, *source, *target, expected, sys);
  if (copied) {
    ++record.copied;
    ++record.ok_files;
    record.bytes += *copied;
    return *copied;
  }
  const IoError& e = copied.error();
  // This kind covers both a library file that differs from its manifest and a read-back that
  // differs from the copy.
  if (e.kind == ErrorKind::invalid_data) {
    ++record.mismatched;
    keep_first_problems(record, fmt::format("{}: {}", rel, e.text));
  } else if (struct stat lib {}; e.kind == ErrorKind::not_found && ::stat(source->c_str(), &lib) != 0) {
    // Not-found alone could also come from the backup side, so the library file is looked up again
    // before it is called missing.
    ++record.missing;
    keep_first_problems(record, fmt::format("{}: missing from the library", rel));
  } else {
    ++record.unreadable;
    keep_first_problems(record, fmt::format("{}: {}", rel, e.text));
  }
  return 0;
}

}  // namespace pm::backup
