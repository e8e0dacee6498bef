/*
 * Builds, writes and reads back the JSON markers that label a folder with its role. Both public
 * writers build a fresh marker and hand it to write_marker_once, which serializes it and leaves a
 * name that is already taken alone. Reading goes the other way: open, bound the size, parse, then
 * check field by field, giving up with no marker at the first mismatch. role_word and role_of tie
 * the enum to the words stored in the file.
 */
#include "core/library/marker.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/base/sys.hpp"
#include "core/fs/write.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/library/library_target.hpp"

#ifndef PM_CORE_VERSION
#error "PM_CORE_VERSION must be set by the build (core/CMakeLists.txt)"
#endif

namespace pm {
namespace {

// These words are the stored format: changing one makes markers already on disk unreadable, since
// role_of compares against them. The last return serves values outside the enum.
std::string_view role_word(MarkerRole r) {
  switch (r) {
    case MarkerRole::library: return "library";
    case MarkerRole::recovery: return "recovery";
    case MarkerRole::backup: return "backup";
    case MarkerRole::source: return "source";
  }
  return "library";
}

std::string hex_blake3(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : out) {
    // High half first: byte 0xaf gives kHex[10] and kHex[15], "af". The bytes are unsigned, so the
    // shift cannot yield a negative index.
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

std::optional<MarkerRole> role_of(std::string_view text) {
  // A new role must be listed here as well as in role_word, or its markers are written but not
  // recognised on reading.
  for (const auto r : {MarkerRole::library, MarkerRole::recovery, MarkerRole::backup, MarkerRole::source})
    if (role_word(r) == text) return r;
  return std::nullopt;
}

// At most kMaxMarkerBytes + 1 bytes of the open file: one byte more than
// allowed tells a file that grew past the limit after its size was taken.
std::optional<std::string> read_small(int fd) {
  std::string bytes(kMaxMarkerBytes + 1, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends; an interrupted call is retried.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The limit is 65536 and the buffer holds 65537, so a full buffer means too large.
  if (got > kMaxMarkerBytes) return std::nullopt;
  // Cuts the unused zero bytes, which the JSON parser would otherwise see after the text.
  bytes.resize(got);
  return bytes;
}

// Writes `marker` at `target` unless anything is there already. A partial
// file left by a crash mid-write is removed first: the write would
// otherwise find it in the way and report the marker as there for ever.
// Removing it is safe only while no other writer is between creating its
// partial and renaming it, so this process's writers take turns (one
// application process owns the data, library and backup folders).
Result<bool> write_marker_once(const WritableRoots& roots, const std::filesystem::path& target,
                               const Marker& marker, io::Sys& sys) {
  // One lock for all targets, shared by folder and source markers.
  static std::mutex writers;
  const std::lock_guard lock(writers);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return false;
  if (auto made = create_folders(roots, target.parent_path(), sys); !made) return fail(std::move(made.error()));
  if (auto removed = remove_partial_file(roots, target, sys); !removed) return fail(std::move(removed.error()));
  auto written = write_file_via_partial(roots, target, serialize_marker(marker), sys);
  if (!written) {
    // Another process can take the name after the lstat above; that is the lost race, not a
    // failure.
    if (io::is_os_error(written.error(), EEXIST) || written.error() == "already exists") return false;
    return fail(std::move(written.error()));
  }
  return true;
}

}  // namespace

std::optional<Marker> read_folder_marker(const std::filesystem::path& folder) {
  const auto target = folder / std::string(kFolderMarkerName);
  io::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxMarkerBytes))
    return std::nullopt;
  const auto bytes = read_small(fd.get());
  if (!bytes) return std::nullopt;
  auto json = parse_json(*bytes);
  if (!json || !json->is_object()) return std::nullopt;
  const Json& j = *json;
  // A missing key and a value of another type both give none, so the typed get cannot throw.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Marker m;
  auto app = text("app"), version = text("version"), role = text("role"), created = text("created"),
       rule = text("rule");
  const auto protocol = j.find("protocol");
  // The number must be stored as a non-negative integer: 1 passes, -1 and 1.0 do not.
  if (!app || !version || !role || !created || !rule || protocol == j.end() || !protocol->is_number_unsigned())
    return std::nullopt;
  const auto known_role = role_of(*role);
  if (!known_role) return std::nullopt;
  m.app = std::move(*app);
  m.version = std::move(*version);
  m.role = *known_role;
  m.created = std::move(*created);
  m.protocol = protocol->get<std::uint64_t>();
  m.rule = std::move(*rule);
  // An absent or null path is fine, as folder markers have none; any other non-string rejects the
  // whole marker.
  if (const auto path = j.find("path"); path != j.end() && !path->is_null()) {
    if (!path->is_string()) return std::nullopt;
    m.path = path->get<std::string>();
  }
  return m;
}

// The application name, protocol and rule keep the defaults of Marker.
Marker new_marker(MarkerRole role, std::optional<std::string> path) {
  Marker m;
  m.version = PM_CORE_VERSION;
  m.role = role;
  m.created = utc_timestamp();
  m.path = std::move(path);
  return m;
}

std::string serialize_marker(const Marker& m) {
  Json j = Json::object();
  j["app"] = m.app;
  j["version"] = m.version;
  j["role"] = role_word(m.role);
  j["created"] = m.created;
  if (m.path) j["path"] = *m.path;
  j["protocol"] = m.protocol;
  j["rule"] = m.rule;
  // A path is raw bytes and may not be valid UTF-8, on which a strict dump would throw. Bad bytes
  // become replacement characters, so the stored path can differ from the real one.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::filesystem::path source_marker_path(const std::filesystem::path& data_folder, const std::string& path_text) {
  // Hashes the text byte for byte, so "/a" and "/a/" get different files.
  return data_folder / std::string(kProtectedRootsFolder) / (hex_blake3(path_text).substr(0, 16) + ".json");
}

Result<bool> ensure_folder_marker(const WritableRoots& roots, const std::filesystem::path& folder,
                                  MarkerRole role, io::Sys& sys) {
  return write_marker_once(roots, folder / std::string(kFolderMarkerName), new_marker(role, std::nullopt), sys);
}

Result<bool> protect_source_root(const WritableRoots& data_roots, const std::filesystem::path& data_folder,
                                 const std::filesystem::path& source_root) {
  // Resolved first, so a root reached through a link shares the marker of its real path. The same
  // text names the file and fills its path field.
  const std::string text = library::canonical_path(source_root.native()).value_or(source_root.native());
  return write_marker_once(data_roots, source_marker_path(data_folder, text), new_marker(MarkerRole::source, text),
                           io::posix_sys());
}

}  // namespace pm
