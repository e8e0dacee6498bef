/*
 * Keeps an in-memory index for each library folder that maps lower-cased content keys to staged
 * files. It is filled from the completion lists on first request and from then on changed only in
 * memory. Taking a copy erases its entry and putting it back enters it again, so two workers
 * cannot take the same entry. One mutex guards the registry and is held through a first load; each
 * index has its own mutex for its entries, taken after the registry's has been released.
 */
#include "core/library/staged.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/base/sys.hpp"
#include "core/fs/scratch.hpp"

namespace pm {
namespace {

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

// Paths compare by their elements without a look at the disk, so "lib" and "./lib" would get
// separate indexes.
std::map<std::filesystem::path, std::shared_ptr<StagedIndex>>& registry() {
  static std::map<std::filesystem::path, std::shared_ptr<StagedIndex>> map;
  return map;
}

std::string lower(std::string_view key) {
  std::string out(key);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_regular_file_no_link(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder_no_link(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::shared_ptr<StagedIndex> load_index(const std::filesystem::path& library_folder) {
  auto index = std::make_shared<StagedIndex>();
  const auto folder = staging_folder(library_folder);
  if (!is_folder_no_link(folder)) return index;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return index;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().native();
    if (!is_completion_list_name(name)) continue;
    auto text = io::read_regular_file(entry.path().c_str());
    if (!text) continue;
    for (const auto& key : parse_completion_list(*text)) {
      auto path = scratch_path(folder, key);
      // Emplace keeps the first path when several lists, or two spellings of one key, name the
      // same content.
      if (is_regular_file_no_link(path)) index->copies.emplace(lower(key), std::move(path));
    }
  }
  return index;
}

}  // namespace

std::filesystem::path staging_folder(const std::filesystem::path& library_folder) {
  return library_folder / std::string(kStagingFolderName);
}

std::string completion_list_name(std::uint64_t n) {
  return "complete-" + std::to_string(n) + std::string(kScratchSuffix);
}

bool is_completion_list_name(std::string_view name) {
  return name.starts_with("complete-") && name.ends_with(kScratchSuffix);
}

bool is_staging_key(std::string_view key) {
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::vector<std::string> parse_completion_list(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line feed the line is the whole rest, and emptying the text here ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (is_staging_key(line)) keys.emplace_back(line);
  }
  return keys;
}

StagedRegistryLock lock_staged_registry() { return StagedRegistryLock(registry_mutex()); }

std::shared_ptr<StagedIndex> staged_index_for(const std::filesystem::path& library_folder) {
  // Held through the load so that two first callers share one index. The mutex is not recursive: a
  // thread already holding the registry's lock must not call this.
  auto held = lock_staged_registry();
  auto& map = registry();
  if (auto it = map.find(library_folder); it != map.end()) return it->second;
  auto index = load_index(library_folder);
  map.emplace(library_folder, index);
  return index;
}

std::optional<std::filesystem::path> take_staged_copy(const WritableRoots& roots, std::string_view key) {
  if (roots.roots.empty()) return std::nullopt;
  const auto& library = roots.roots.front();
  // Checked before the registry is asked, so a missing folder does not leave an empty index cached
  // that would hide copies staged later.
  if (!is_folder_no_link(staging_folder(library))) return std::nullopt;
  auto index = staged_index_for(library);
  std::lock_guard lock(index->mu);
  auto it = index->copies.find(lower(key));
  if (it == index->copies.end()) return std::nullopt;
  auto path = std::move(it->second);
  index->copies.erase(it);
  return path;
}

void put_staged_copy_back(const WritableRoots& roots, std::string_view key, const std::filesystem::path& path) {
  if (roots.roots.empty()) return;
  auto index = staged_index_for(roots.roots.front());
  std::lock_guard lock(index->mu);
  index->copies.insert_or_assign(lower(key), path);
}

void forget_staged_index(const StagedRegistryLock& held, const std::filesystem::path& library_folder) {
  (void)held;
  // Only the registry's reference goes; a worker still holding the old index keeps it alive until
  // done.
  registry().erase(library_folder);
}

}  // namespace pm
