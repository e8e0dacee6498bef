#include "core/library/marker.hpp"

#include <blake3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/base/sys.hpp"
#include "core/fs/write.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"

namespace pm {
namespace {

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
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The resolved path of `p` (every link and "." or ".." gone), or none.
std::optional<std::string> canonical_text(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

}  // namespace

Marker new_marker(MarkerRole role, std::optional<std::string> path) {
  Marker m;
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
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::filesystem::path source_marker_path(const std::filesystem::path& data_folder, const std::string& path_text) {
  return data_folder / std::string(kProtectedRootsFolder) / (hex_blake3(path_text).substr(0, 16) + ".json");
}

Result<bool> ensure_folder_marker(const WritableRoots& roots, const std::filesystem::path& folder,
                                  MarkerRole role, io::Sys& sys) {
  const auto target = folder / std::string(kFolderMarkerName);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return false;
  if (auto made = create_folders(roots, folder, sys); !made) return fail(std::move(made.error()));
  if (auto removed = remove_partial_file(roots, target, sys); !removed) return fail(std::move(removed.error()));
  auto written = write_file_via_partial(roots, target, serialize_marker(new_marker(role, std::nullopt)), sys);
  if (!written) {
    if (io::is_os_error(written.error(), EEXIST) || written.error() == "already exists") return false;
    return fail(std::move(written.error()));
  }
  return true;
}

Result<bool> protect_source_root(const WritableRoots& data_roots, const std::filesystem::path& data_folder,
                                 const std::filesystem::path& source_root) {
  const std::string text = canonical_text(source_root).value_or(source_root.string());
  const auto target = source_marker_path(data_folder, text);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return false;
  auto folder = create_folders(data_roots, target.parent_path());
  if (!folder) return fail(std::move(folder.error()));
  auto written = write_file_via_partial(data_roots, target, serialize_marker(new_marker(MarkerRole::source, text)));
  if (!written) {
    if (io::is_os_error(written.error(), EEXIST) || written.error() == "already exists") return false;
    return fail(std::move(written.error()));
  }
  return true;
}

}  // namespace pm
