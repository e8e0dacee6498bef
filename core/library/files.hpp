// Single files inside a library: small files written whole (a sidecar, a
// saved JPEG head), a library copy read back from the disk with its digests,
// and what a copy that could not be moved into place says and gives back.
// Library paths are joined with join_library_path, so an unsafe path never
// reaches the disk.
//
// Errors keep their kind (hashio::ErrorKind): `already_exists` means a name
// that had to be new is taken, which callers answer by choosing another
// name; `invalid_input` an unsafe library path.
// Thread safety: no shared state; staged copies are handed back through the
// caller's StagedCopies, whose registry has its own lock.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/fs/roots.hpp"
#include "core/hash/stream.hpp"

namespace pm::library {

// Copies of content the scan staged in the library while reading a source
// once: `take` gives the scratch file of `key` and forgets it, so each
// staged copy is handed out once; `put_back` enters it again. The build
// uses the process-wide registry (library_staged_copies); tests may hand in
// their own.
struct StagedCopies {
  std::function<std::optional<std::filesystem::path>(const WritableRoots&, const std::string& key)> take;
  std::function<void(const WritableRoots&, const std::string& key, const std::filesystem::path& scratch)>
      put_back;
};

// take_staged_copy and put_staged_copy_back of the registry.
StagedCopies library_staged_copies();

// A staged copy taken for one destination.
struct StagedCopy {
  std::string key;                  // BLAKE3 hex of its content
  std::filesystem::path scratch;    // its scratch file
};

// An error of the file layer (a text) with its kind: "already exists" and
// EEXIST texts are `already_exists`, the rest `other`.
hashio::IoError file_error(std::string text);

// Writes `bytes` at `dest_path` in `library` through a ".partial" file
// moved into place without replacing, after making the missing folders and
// removing a leftover partial of an interrupted write. A file already there
// with the same bytes is success without writing; other bytes give "{} exists
// with other content" (already_exists). An unsafe path gives "unsafe library
// path {}" (invalid_input) and touches nothing.
[[nodiscard]] hashio::IoResult<void> write_library_file(const WritableRoots& roots,
                                                        const std::filesystem::path& library,
                                                        std::string_view dest_path, std::string_view bytes,
                                                        io::Sys& sys = io::posix_sys());

// The digests (BLAKE3 and SHA-256) of the library file read back from the
// disk (hashio::hash_file, unbuffered). Fails with "unsafe path" for a path
// join_library_path refuses, else with the read's text.
[[nodiscard]] Result<hashio::FileDigests> read_back_library_file(const std::filesystem::path& library,
                                                                 std::string_view dest_path);

// What a copy that could not be moved into place reports: for a taken name,
// "{} appeared in the library meanwhile; resume to pick another name" with
// the copy's library path; else the error's own text.
std::string placement_failure_text(std::string_view dest_path, const hashio::IoError& error);

// Gives a staged copy whose move failed back to the registry of the library
// (the first root), under its key. Nothing is moved or deleted.
void return_staged_copy(const std::optional<StagedCopy>& copy, const WritableRoots& roots,
                        const StagedCopies& staged = library_staged_copies());

}  // namespace pm::library
