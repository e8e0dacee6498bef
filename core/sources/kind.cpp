/*
 * Puts one path through a fixed ladder of tests and returns at the first match, so their order
 * decides for a path that fits several kinds. The folder is listed once; its names serve first the
 * search for Takeout archives and then, folded to lower-case words, the Amazon and iCloud tests
 * beside the words of the path itself. A failed stat or listing merely leaves those tests without
 * a match, so the path's own words can still decide.
 */
#include "core/sources/kind.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/sources/names.hpp"
#include "core/base/text.hpp"

namespace pm::sources {
namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names directly inside `path` (links followed for the folder itself, the
// entries not looked at); empty when it cannot be listed.
std::vector<std::string> entry_names(const std::string& path, bool& listed) {
  std::vector<std::string> names;
  listed = false;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  listed = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// Lower case with "_" and "-" read as blanks.
std::string word(std::string_view name) {
  // "Amazon_Photos-2" becomes "amazon photos 2", so one prefix test covers these spellings.
  std::string w = lower_name(name);
  for (char& c : w)
    if (c == '_' || c == '-') c = ' ';
  return w;
}

// "/mnt/Amazon-Photos/" gives "/", "mnt" and "amazon photos"; doubled and trailing slashes add no
// word.
std::vector<std::string> path_words(std::string_view path) {
  std::vector<std::string> words;
  if (!path.empty() && path.front() == '/') words.push_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty()) words.push_back(word(part));
    pos = end + 1;
  }
  return words;
}

// Trailing slashes go first, so "/data/Takeout//" still gives "Takeout"; "/" alone gives an empty
// view. The result points into the argument.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool amazon_path_word(std::string_view w) {
  return w == "amazon" || w == "amazonphotos" || w.starts_with("amazon photos") || w.starts_with("amazon drive");
}
// Stricter than the path test: a bare "amazon" among the entries does not turn an ordinary folder
// into a download.
bool amazon_entry_word(std::string_view w) { return w.starts_with("amazon photos") || w.starts_with("amazon drive"); }
bool icloud_path_word(std::string_view w) {
  return w.find("icloud") != std::string_view::npos || w == "photo details.csv" || w == "mobile documents" ||
         w.starts_with("photos details");
}
bool icloud_entry_word(std::string_view w) { return w.starts_with("icloud photos") || w == "photo details.csv"; }

}  // namespace

SourceKind detect_source_kind(std::string_view path_view) {
  const std::string path(path_view);
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A zip named directly counts whatever it is called; inside a folder the name must also start
  // with "takeout-".
  if (exists && !S_ISDIR(st.st_mode) && lower_name(path).ends_with(".zip")) return SourceKind::takeout_zip;

  bool listed = false;
  const std::vector<std::string> entries = entry_names(path, listed);
  // One archive among the entries is enough. The flag is false because it affects JSON names
  // alone, which cannot become archives.
  for (const auto& name : entries)
    if (classify_name(text::lossy_utf8(name), false).tag == EntryTag::archive) return SourceKind::takeout_zip;

  if (is_folder(path + "/Takeout")) return SourceKind::takeout_folder;
  if (ascii_iequals(last_component(path), "takeout")) return SourceKind::takeout_folder;

  const std::vector<std::string> pwords = path_words(path);
  std::vector<std::string> ewords;
  ewords.reserve(entries.size());
  for (const auto& name : entries) ewords.push_back(word(name));

  // Amazon is tried before iCloud, on path and entries alike, so "/iCloud/Amazon Photos" is
  // Amazon.
  for (const auto& w : pwords)
    if (amazon_path_word(w)) return SourceKind::amazon;
  for (const auto& w : ewords)
    if (amazon_entry_word(w)) return SourceKind::amazon;
  for (const auto& w : pwords)
    if (icloud_path_word(w)) return SourceKind::icloud;
  for (const auto& w : ewords)
    if (icloud_entry_word(w)) return SourceKind::icloud;

  // Tested late so that a disk whose top level holds "iCloud Photos" is still taken as iCloud.
  if (is_whole_disk_path(std::filesystem::path(path))) return SourceKind::disk;
  return SourceKind::folder;
}

}  // namespace pm::sources
