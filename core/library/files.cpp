/*
 * Writes small files into a library, reads library files back for their digests, and shapes the
 * errors and staged copies left by a copy that failed. Both file functions join the path first and
 * return if it is refused, before any disk access. Texts from the file layer pass through
 * file_error, which gives them the kind by which callers tell a taken name from other failures.
 */
#include "core/library/files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/fs/write.hpp"
#include "core/library/paths.hpp"
#include "core/library/staged.hpp"

namespace pm::library {
namespace {

hashio::IoError invalid_input(std::string text) {
  return hashio::IoError{hashio::ErrorKind::invalid_input, std::move(text)};
}

}  // namespace

// The lambdas hold no state, so each StagedCopies made here reaches the same registry.
StagedCopies library_staged_copies() {
  StagedCopies c;
  c.take = [](const WritableRoots& roots, const std::string& key) { return take_staged_copy(roots, key); };
  c.put_back = [](const WritableRoots& roots, const std::string& key, const std::filesystem::path& scratch) {
    put_staged_copy_back(roots, key, scratch);
  };
  return c;
}

hashio::IoError file_error(std::string text) {
  // Tested before the text is moved into the result below.
  const bool taken = text == "already exists" || io::is_os_error(text, EEXIST);
  return hashio::IoError{taken ? hashio::ErrorKind::already_exists : hashio::ErrorKind::other, std::move(text),
                         false, taken ? EEXIST : 0};
}

hashio::IoResult<void> write_library_file(const WritableRoots& roots, const std::filesystem::path& library,
                                          std::string_view dest_path, std::string_view bytes, io::Sys& sys) {
  const auto target = join_library_path(library, dest_path);
  if (!target) return std::unexpected(invalid_input(fmt::format("unsafe library path {}", dest_path)));
  if (auto made = create_folders(roots, target->parent_path(), sys); !made)
    return std::unexpected(file_error(std::move(made.error())));
  struct stat st {};
  // lstat sees a dangling link as present, so its name counts as taken. Any lstat failure leads to
  // the write, whose rename without replacing still refuses an occupied name.
  if (::lstat(target->c_str(), &st) != 0) {
    if (auto removed = remove_partial_file(roots, *target, sys); !removed)
      return std::unexpected(file_error(std::move(removed.error())));
    if (auto written = write_file_via_partial(roots, *target, bytes, sys); !written)
      return std::unexpected(file_error(std::move(written.error())));
    return {};
  }
  auto fd = hashio::open_for_reading(*target);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string existing;
  hashio::StringSink sink(existing);
  hashio::FileReader reader = hashio::wrap_file_reader(std::move(*fd));
  // Run for its sink, which gathers the file's bytes in `existing`; the digests are not used.
  if (auto read = hashio::hash_stream(reader, &sink, false); !read) return std::unexpected(std::move(read.error()));
  if (existing == bytes) return {};
  return std::unexpected(hashio::IoError{hashio::ErrorKind::already_exists,
                                         fmt::format("{} exists with other content", dest_path), false, EEXIST});
}

Result<hashio::FileDigests> read_back_library_file(const std::filesystem::path& library,
                                                   std::string_view dest_path) {
  const auto path = join_library_path(library, dest_path);
  if (!path) return fail("unsafe path");
  auto d = hashio::hash_file(*path, /*unbuffered=*/true, /*with_sha256=*/true);
  // Only the text goes on; the error's kind is dropped here.
  if (!d) return fail(std::move(d.error().text));
  return std::move(*d);
}

std::string placement_failure_text(std::string_view dest_path, const hashio::IoError& error) {
  if (error.kind == hashio::ErrorKind::already_exists)
    return fmt::format("{} appeared in the library meanwhile; resume to pick another name", dest_path);
  return error.text;
}

void return_staged_copy(const std::optional<StagedCopy>& copy, const WritableRoots& roots,
                        const StagedCopies& staged) {
  // Calling an empty std::function would throw, and the copy is entered under the first root, so
  // one must exist.
  if (!copy || !staged.put_back || roots.roots.empty()) return;
  staged.put_back(roots, copy->key, copy->scratch);
}

}  // namespace pm::library
