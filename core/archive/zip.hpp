// Zip archives read in place. Nothing is extracted: member names are lookup
// keys, never paths; lengths read from an archive are bounded before use.
//
// Opening reads the end record (ZIP64 locator and record where present) and
// the central directory, nothing else. A directory that cannot be read or is
// inconsistent fails the whole archive. A member that cannot be read safely
// (encrypted, unknown method, sizes that contradict each other, a ratio no
// deflate stream can reach, overlapping data, a duplicate name) is still
// listed, with `fault` saying why; opening it fails with
// "zip entry unreadable: " and that text, so a caller records one bad member
// and goes on with the rest.
//
// Thread safety: an open Archive is immutable and may be read by many
// threads at once (all reads are positioned); a MemberStream belongs to one
// thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pm::zip {

// Prefix of every member-level failure.
inline constexpr std::string_view kEntryUnreadable = "zip entry unreadable: ";

struct Member {
  // UTF-8 as stored when the bytes are valid UTF-8 (whatever flag bit 11
  // says), otherwise the bytes decoded as code page 437. This is the name
  // every caller stores and looks members up by.
  std::string name;
  // The stored bytes when they differ from `name` (code page 437 names),
  // else empty.
  std::string raw_name;
  std::uint64_t size = 0;             // uncompressed, as declared: reading stops here
  std::uint64_t compressed_size = 0;  // as declared
  std::uint64_t local_offset = 0;     // of the local header
  std::uint32_t crc32 = 0;
  std::uint32_t dos_time = 0;  // MS-DOS date (high 16 bits) and time (low 16 bits)
  std::uint16_t method = 0;    // 0 stored, 8 deflate
  std::uint16_t flags = 0;
  std::string fault;           // why the member cannot be read; empty when readable

  // Names ending in "/" or "\" are folders.
  bool is_folder() const {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
  }
  const std::string& stored_name() const { return raw_name.empty() ? name : raw_name; }
};

// MS-DOS local date and time as seconds since 1970 read as UTC; 0 for a
// value that is no date.
std::int64_t dos_time_to_unix(std::uint32_t dos_time);

// The decompressed bytes of one member. Reading stops at the declared size:
// more data fails, less data fails, and a CRC-32 mismatch fails when the end
// is reached; the final read returning 0 means every byte was checked.
class MemberStream {
 public:
  MemberStream(MemberStream&&) noexcept;
  MemberStream& operator=(MemberStream&&) noexcept;
  ~MemberStream();

  // Fills up to out.size() bytes; 0 at the verified end. Failures start
  // with "zip entry unreadable: ".
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);
  std::uint64_t size() const;

 private:
  struct State;
  explicit MemberStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend class Archive;
};

class Archive {
 public:
  // Reads the central directory of the archive open on `fd` (borrowed: keep
  // it open while the Archive and its streams live). Fails, naming the
  // fault, if the directory is missing or inconsistent.
  [[nodiscard]] static Result<Archive> open(int fd);
  // As open(), but the Archive owns `fd` and closes it (also on failure).
  [[nodiscard]] static Result<Archive> open_owned(int fd);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::span<const Member> members() const { return members_; }
  std::uint64_t file_size() const { return file_size_; }

  // The member called exactly `name` (see Member::name); null when absent.
  const Member* find(std::string_view name) const;

  // A stream over the member's decompressed bytes. `member` must belong to
  // this archive. Fails for a faulty member or a damaged local header.
  [[nodiscard]] Result<MemberStream> open_member(const Member& member) const;
  // By exact name; fails with "zip entry not found: " and the name.
  [[nodiscard]] Result<MemberStream> open_member(std::string_view name) const;

  // Offset in the archive file of a stored member's bytes, so a caller may
  // read them directly. Fails for compressed or faulty members.
  [[nodiscard]] Result<std::uint64_t> data_offset(const Member& member) const;

 private:
  Archive() = default;
  [[nodiscard]] Result<std::uint64_t> locate_data(std::size_t index) const;

  int fd_ = -1;
  bool owns_fd_ = false;
  std::uint64_t file_size_ = 0;
  std::vector<Member> members_;
  std::vector<std::uint64_t> data_limit_;  // per member: where its data must end
  std::vector<std::uint32_t> by_name_;     // member indices sorted by name
};

}  // namespace pm::zip
