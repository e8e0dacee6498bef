#include "core/organize/file_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/base/safe_name.hpp"
#include "core/base/text.hpp"
#include "core/organize/event_names.hpp"

// Naming walks the assets folder by folder and, within a folder, from the
// earliest to the latest, so the first of several same-named files keeps the
// plain name. Every try of a name is a lookup of its folded path in one hash
// set; the only other cost is remembering, for each (folder, base, suffixes)
// already named, the number it took: a later asset with the same three
// would find every lower number taken again (the set only grows), so it
// starts above it. Without that, the k-th of many same-named files would try
// k names and a folder of 50,000 of them would cost over a billion lookups.
//
// A numbered name keeps its " (n)" whole: when base, number and suffix
// would pass the 240-byte cut, the base is shortened instead, so every
// number yields a new name and the search ends.

namespace pm::organize {
namespace {

constexpr std::size_t kNameLimit = kMaxNameBytes;
constexpr std::size_t kMinBudget = 8;
// Tries whose own members' names coincide do not depend on what the library
// holds; after this many the asset is given up rather than tried on.
constexpr std::uint64_t kMaxSelfCollisions = 64;

std::string_view last_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool char_starts_at(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// What follows the shared base in a member's name: the rest of its name
// when it begins with the stem (letter case and composition aside), else
// its extension, else nothing.
std::string suffix_of(std::string_view name, std::string_view stem, const std::string& stem_key) {
  const std::size_t s = stem.size();
  if (s == 0) return std::string(name);
  if (name.size() >= s && char_starts_at(name, s) && name_fold_key(name.substr(0, s)) == stem_key)
    return std::string(name.substr(s));
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) return std::string(name.substr(dot));
  return {};
}

// Members whose suffixes fold alike (IMG_1.xmp beside IMG_1.XMP) would have
// equal paths at every number; the repeat gets "_2", "_3"… in front.
void make_suffixes_distinct(std::vector<std::string>& suffixes) {
  std::unordered_set<std::string> seen;
  for (auto& suffix : suffixes) {
    std::string key = name_fold_key(suffix);
    if (seen.contains(key)) {
      const std::string plain = suffix;
      for (std::uint64_t k = 2; seen.contains(key); ++k) {
        suffix = fmt::format("_{}{}", k, plain);
        key = name_fold_key(suffix);
      }
    }
    seen.insert(std::move(key));
  }
}

// The base of try `n`: the plain base for 1, else the base and " (n)",
// the base cut at a character start when the whole would pass the limit.
std::string candidate(const std::string& base, std::uint64_t n, std::size_t longest_suffix) {
  if (n == 1) return base;
  const std::string tag = fmt::format(" ({})", n);
  std::size_t room = kNameLimit > tag.size() + longest_suffix ? kNameLimit - tag.size() - longest_suffix : 0;
  room = std::max(room, kMinBudget);
  if (base.size() <= room) return base + tag;
  return std::string(base, 0, text::floor_char_boundary(base, room)) + tag;
}

struct SortKey {
  std::string folder_key;
  std::string stem_key;
  const PlanAsset* asset = nullptr;
  std::size_t index = 0;
};

bool sorts_before(const SortKey& a, const SortKey& b) {
  const PlanAsset& x = *a.asset;
  const PlanAsset& y = *b.asset;
  // An undated asset sorts before any dated one.
  const auto date_of = [](const PlanAsset& p) { return std::make_tuple(p.date_time.has_value(), p.date_time); };
  return std::tie(a.folder_key, a.stem_key) < std::tie(b.folder_key, b.stem_key) ||
         (std::tie(a.folder_key, a.stem_key) == std::tie(b.folder_key, b.stem_key) &&
          std::make_tuple(date_of(x), std::string_view(x.source_label), std::string_view(x.primary_rel_path),
                          std::string_view(x.primary_zip_entry), x.primary_file_id, a.index) <
              std::make_tuple(date_of(y), std::string_view(y.source_label), std::string_view(y.primary_rel_path),
                              std::string_view(y.primary_zip_entry), y.primary_file_id, b.index));
}

}  // namespace

Result<std::unordered_map<std::int64_t, std::string>> name_library_files(std::span<const PlanAsset> assets,
                                                                          std::span<const std::string> folders,
                                                                          NamingStats* stats) {
  if (folders.size() != assets.size())
    return std::unexpected(fmt::format("{} folders for {} assets", folders.size(), assets.size()));
  NamingStats local;
  NamingStats& counts = stats ? *stats : local;

  std::size_t files = 0;
  for (const auto& asset : assets) files += asset.members.size();
  // Sized once: growing the set by rehashing would make a large folder cost
  // more per file than a small one.
  std::unordered_map<std::int64_t, std::string> dest;
  std::unordered_set<std::string> taken;
  dest.reserve(files);
  taken.reserve(files);
  for (const auto& asset : assets)
    for (const auto& m : asset.members)
      if (m.library_path) {
        taken.insert(name_fold_key(*m.library_path));
        dest[m.file_id] = *m.library_path;
      }

  std::vector<SortKey> order(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const PlanAsset& a = assets[i];
    const std::string_view primary =
        last_part(a.primary_zip_entry.empty() ? a.primary_rel_path : a.primary_zip_entry);
    order[i] = SortKey{name_fold_key(folders[i]), name_fold_key(stem_of(primary)), &a, i};
  }
  std::sort(order.begin(), order.end(), sorts_before);

  std::unordered_map<std::string, std::uint64_t> last_number;
  last_number.reserve(assets.size());
  std::vector<const PlanMember*> fresh;
  std::vector<std::string> suffixes, names, keys;
  for (const SortKey& sk : order) {
    const PlanAsset& a = *sk.asset;
    fresh.clear();
    for (const auto& m : a.members)
      if (!m.library_path) fresh.push_back(&m);
    if (fresh.empty()) continue;

    const std::string_view stem =
        stem_of(last_part(a.primary_zip_entry.empty() ? a.primary_rel_path : a.primary_zip_entry));
    suffixes.clear();
    for (const PlanMember* m : fresh) suffixes.push_back(suffix_of(m->name, stem, sk.stem_key));
    make_suffixes_distinct(suffixes);
    std::size_t longest = 0;
    for (const auto& s : suffixes) longest = std::max(longest, s.size());
    const std::size_t budget = longest + kMinBudget + 1 > kNameLimit ? kMinBudget : kNameLimit - longest;
    const std::string base = limit_name_length(safe_folder_name(stem), budget);
    const std::string& folder = folders[sk.index];

    std::string memo = fmt::format("{}/{}", sk.folder_key, base);
    for (const auto& s : suffixes) {
      memo.push_back('\0');
      memo += s;
    }
    const auto hint = last_number.try_emplace(std::move(memo), 0).first;

    // Each taken path can block one number per member; beyond that (and the
    // self-collisions) no number can ever fit.
    const std::uint64_t max_tries = static_cast<std::uint64_t>(taken.size()) * fresh.size() + kMaxSelfCollisions + 1;
    std::uint64_t self_collisions = 0;
    bool accepted = false;
    for (std::uint64_t n = hint->second + 1, tries = 0; tries < max_tries; ++n, ++tries) {
      const std::string name = safe_folder_name(candidate(base, n, longest));
      names.clear();
      keys.clear();
      for (const auto& s : suffixes) {
        names.push_back(name + s);
        keys.push_back(fmt::format("{}/{}", sk.folder_key, name_fold_key(names.back())));
      }
      bool clash = false;
      for (std::size_t i = 0; i < keys.size() && !clash; ++i)
        for (std::size_t j = 0; j < i && !clash; ++j) clash = keys[i] == keys[j];
      if (clash) {
        if (++self_collisions > kMaxSelfCollisions) break;
        continue;
      }
      for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
        ++counts.probes;
        clash = taken.contains(keys[i]);
      }
      if (clash) continue;
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        taken.insert(std::move(keys[i]));
        dest[fresh[i]->file_id] = fmt::format("{}/{}", folder, names[i]);
      }
      hint->second = n;
      accepted = true;
      break;
    }
    if (!accepted)
      return std::unexpected(fmt::format("no free library name for {} in {}", text::lossy_utf8(fresh.front()->name),
                                         text::lossy_utf8(folder)));
  }
  return dest;
}

}  // namespace pm::organize
