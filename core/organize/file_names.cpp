#include "core/organize/file_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <tuple>
#include <unordered_map>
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
std::string suffix_of(std::string_view name, std::string_view stem, std::string_view stem_key) {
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
  if (suffixes.size() < 2) return;  // most assets: nothing to compare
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

// Folders repeat across thousands of assets: each distinct folder key is
// folded once and sorted once, and an asset sorts by the key's rank.
struct SortKey {
  std::uint32_t folder_rank = 0;
  std::string_view stem_key;
  const PlanAsset* asset = nullptr;
  std::size_t index = 0;
};

bool sorts_before(const SortKey& a, const SortKey& b) {
  if (a.folder_rank != b.folder_rank) return a.folder_rank < b.folder_rank;
  if (a.stem_key != b.stem_key) return a.stem_key < b.stem_key;
  const PlanAsset& x = *a.asset;
  const PlanAsset& y = *b.asset;
  // An undated asset sorts before any dated one.
  const auto date_of = [](const PlanAsset& p) { return std::make_tuple(p.date_time.has_value(), p.date_time); };
  return std::make_tuple(date_of(x), std::string_view(x.source_label), std::string_view(x.primary_rel_path),
                         std::string_view(x.primary_zip_entry), x.primary_file_id, a.index) <
         std::make_tuple(date_of(y), std::string_view(y.source_label), std::string_view(y.primary_rel_path),
                         std::string_view(y.primary_zip_entry), y.primary_file_id, b.index);
}

// Texts of the pool, each with a number, by open addressing: a node-based
// set of a million keys spends more on allocating and freeing its nodes
// than on hashing, and a look-up that misses already holds the slot to
// insert into.
class ViewTable {
 public:
  explicit ViewTable(std::size_t expected) { rehash(std::bit_ceil(std::max<std::size_t>(16, expected * 2))); }

  std::size_t size() const { return size_; }

  bool contains(std::string_view key) const { return slots_[slot_of(key, hash_of(key))].data != nullptr; }

  // The number under `key`; when absent, 0 is put under the text `store()`
  // returns (equal to `key`, living as long as the table).
  template <class Store>
  std::pair<std::uint64_t*, bool> try_emplace(std::string_view key, Store&& store) {
    const std::uint64_t h = hash_of(key);
    std::size_t i = slot_of(key, h);
    if (slots_[i].data) return {&slots_[i].value, false};
    if ((size_ + 1) * 2 > slots_.size()) {
      rehash(slots_.size() * 2);
      i = slot_of(key, h);
    }
    const std::string_view kept = store();
    slots_[i] = Slot{kept.data(), static_cast<std::uint32_t>(kept.size()), static_cast<std::uint32_t>(h), 0};
    ++size_;
    return {&slots_[i].value, true};
  }

 private:
  struct Slot {
    const char* data = nullptr;  // null: empty
    std::uint32_t size = 0;
    std::uint32_t hash = 0;  // low bits of the full hash
    std::uint64_t value = 0;
  };

  static std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>()(key); }

  std::size_t slot_of(std::string_view key, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.data) return i;
      if (s.hash == static_cast<std::uint32_t>(h) && std::string_view(s.data, s.size) == key) return i;
    }
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& s : old)
      if (s.data) slots_[slot_of(std::string_view(s.data, s.size), hash_of(std::string_view(s.data, s.size)))] = s;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace

Result<std::vector<std::string_view>> name_library_paths(std::span<const PlanAsset> assets,
                                                         std::span<const std::string_view> folders, TextPool& pool,
                                                         NamingStats* stats) {
  if (folders.size() != assets.size())
    return std::unexpected(fmt::format("{} folders for {} assets", folders.size(), assets.size()));
  NamingStats local;
  NamingStats& counts = stats ? *stats : local;

  std::vector<std::size_t> first_member(assets.size() + 1, 0);
  for (std::size_t i = 0; i < assets.size(); ++i) first_member[i + 1] = first_member[i] + assets[i].members.size();
  const std::size_t files = first_member.back();
  // Sized once: growing the set by rehashing would make a large folder cost
  // more per file than a small one.
  std::vector<std::string_view> dest(files);
  ViewTable taken(files);
  for (std::size_t i = 0; i < assets.size(); ++i)
    for (std::size_t k = 0; k < assets[i].members.size(); ++k)
      if (const auto& path = assets[i].members[k].library_path) {
        const std::string key = name_fold_key(*path);
        taken.try_emplace(key, [&] { return pool.add(key); });
        dest[first_member[i] + k] = pool.add(*path);
      }

  // Each distinct folder folded once; its rank orders the assets.
  std::vector<std::uint32_t> folder_of(assets.size());
  std::vector<std::string_view> folder_keys;
  {
    std::unordered_map<std::string_view, std::uint32_t> distinct;
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const auto [it, fresh] = distinct.try_emplace(folders[i], static_cast<std::uint32_t>(folder_keys.size()));
      if (fresh) folder_keys.push_back(pool.intern(name_fold_key(folders[i])));
      folder_of[i] = it->second;
    }
  }
  std::vector<std::uint32_t> rank(folder_keys.size());
  {
    std::vector<std::uint32_t> by_key(folder_keys.size());
    for (std::uint32_t f = 0; f < by_key.size(); ++f) by_key[f] = f;
    std::sort(by_key.begin(), by_key.end(),
              [&](std::uint32_t x, std::uint32_t y) { return folder_keys[x] < folder_keys[y]; });
    // Folders whose keys fold alike share a rank, as their keys compare equal.
    std::uint32_t r = 0;
    for (std::size_t j = 0; j < by_key.size(); ++j) {
      if (j > 0 && folder_keys[by_key[j]] != folder_keys[by_key[j - 1]]) ++r;
      rank[by_key[j]] = r;
    }
  }

  std::vector<SortKey> order(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const PlanAsset& a = assets[i];
    const std::string_view primary =
        last_part(a.primary_zip_entry.empty() ? a.primary_rel_path : a.primary_zip_entry);
    order[i] = SortKey{rank[folder_of[i]], pool.add(name_fold_key(stem_of(primary))), &a, i};
  }
  std::sort(order.begin(), order.end(), sorts_before);

  ViewTable last_number(assets.size());
  std::vector<std::size_t> fresh;
  std::vector<std::string> suffixes, names, keys;
  std::string memo, path;
  for (const SortKey& sk : order) {
    const PlanAsset& a = *sk.asset;
    const std::size_t base_index = first_member[sk.index];
    fresh.clear();
    for (std::size_t k = 0; k < a.members.size(); ++k)
      if (!a.members[k].library_path) fresh.push_back(k);
    if (fresh.empty()) continue;

    const std::string_view folder_key = folder_keys[folder_of[sk.index]];
    const std::string_view stem =
        stem_of(last_part(a.primary_zip_entry.empty() ? a.primary_rel_path : a.primary_zip_entry));
    suffixes.clear();
    for (const std::size_t k : fresh) suffixes.push_back(suffix_of(a.members[k].name, stem, sk.stem_key));
    make_suffixes_distinct(suffixes);
    std::size_t longest = 0;
    for (const auto& s : suffixes) longest = std::max(longest, s.size());
    const std::size_t budget = longest + kMinBudget + 1 > kNameLimit ? kMinBudget : kNameLimit - longest;
    const std::string base = limit_name_length(safe_folder_name(stem), budget);
    const std::string_view folder = folders[sk.index];

    memo.assign(folder_key).append("/").append(base);
    for (const auto& s : suffixes) {
      memo.push_back('\0');
      memo += s;
    }
    std::uint64_t& hint = *last_number.try_emplace(memo, [&] { return pool.add(memo); }).first;

    // Each taken path can block one number per member; beyond that (and the
    // self-collisions) no number can ever fit.
    const std::uint64_t max_tries = static_cast<std::uint64_t>(taken.size()) * fresh.size() + kMaxSelfCollisions + 1;
    std::uint64_t self_collisions = 0;
    bool accepted = false;
    for (std::uint64_t n = hint + 1, tries = 0; tries < max_tries; ++n, ++tries) {
      const std::string name = safe_folder_name(candidate(base, n, longest));
      names.resize(suffixes.size());
      keys.resize(suffixes.size());
      for (std::size_t i = 0; i < suffixes.size(); ++i) {
        names[i].assign(name).append(suffixes[i]);
        keys[i].assign(folder_key).append("/").append(name_fold_key(names[i]));
      }
      bool clash = false;
      for (std::size_t i = 0; i < keys.size() && !clash; ++i)
        for (std::size_t j = 0; j < i && !clash; ++j) clash = keys[i] == keys[j];
      if (clash) {
        if (++self_collisions > kMaxSelfCollisions) break;
        continue;
      }
      if (keys.size() == 1) {
        // A lone path is taken as it is probed: one look-up, not two.
        ++counts.probes;
        clash = !taken.try_emplace(keys[0], [&] { return pool.add(keys[0]); }).second;
      } else {
        for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
          ++counts.probes;
          clash = taken.contains(keys[i]);
        }
        if (!clash)
          for (const auto& key : keys) taken.try_emplace(key, [&] { return pool.add(key); });
      }
      if (clash) continue;
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        path.assign(folder).append("/").append(names[i]);
        dest[base_index + fresh[i]] = pool.add(path);
      }
      hint = n;
      accepted = true;
      break;
    }
    if (!accepted)
      return std::unexpected(fmt::format("no free library name for {} in {}",
                                         text::lossy_utf8(a.members[fresh.front()].name), text::lossy_utf8(folder)));
  }
  return dest;
}

Result<std::unordered_map<std::int64_t, std::string>> name_library_files(std::span<const PlanAsset> assets,
                                                                          std::span<const std::string> folders,
                                                                          NamingStats* stats) {
  const std::vector<std::string_view> views(folders.begin(), folders.end());
  TextPool pool;
  auto paths = name_library_paths(assets, views, pool, stats);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::unordered_map<std::int64_t, std::string> dest;
  dest.reserve(paths->size());
  // Library files first and then the named ones, so a file id listed twice
  // ends with its new name.
  for (const bool kept_path : {true, false}) {
    std::size_t at = 0;
    for (const auto& asset : assets)
      for (const auto& m : asset.members) {
        if (m.library_path.has_value() == kept_path) dest[m.file_id] = std::string((*paths)[at]);
        ++at;
      }
  }
  return dest;
}

}  // namespace pm::organize
