#include "core/analysis/dedupe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "core/analysis/keeper.hpp"
#include "core/analysis/names.hpp"
#include "core/analysis/orderings.hpp"

namespace pm::analysis {
namespace {

constexpr std::string_view kHardLinkReason = "hard link of the kept file (same data on disk)";
constexpr std::string_view kByteIdentical = "byte-identical (BLAKE3)";
constexpr std::string_view kSamePhotoDetail = "byte-identical to a same-photo copy";

// The exact phase's own copy table: per file, why it is a copy and of what.
struct CopyEntry {
  std::string reason;
  std::uint32_t target = 0;
};
using CopyTable = std::vector<std::optional<CopyEntry>>;

// (asset, file) of each copy placed under one keeper file, by keeper.
using ExactGroups = std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

// Content ids in byte order (std::string_view compares as unsigned bytes).
using ByContent = std::map<std::string_view, std::vector<std::uint32_t>>;

// The first file reached from `start` through the targets that has no
// entry (`start` itself when it has none). None when the targets loop or
// leave the table: that is a fault of whoever filled it, and following it
// further could only pick a wrong keeper.
template <class Entries>
std::optional<std::uint32_t> final_target(const Entries& entries, std::uint32_t start) {
  std::uint32_t at = start;
  for (std::size_t steps = 0; steps <= entries.size(); ++steps) {
    if (at >= entries.size()) return std::nullopt;
    if (!entries[at]) return at;
    at = entries[at]->target;
  }
  return std::nullopt;
}

void find_asset_copies(const MediaList& files, const std::vector<GroupedAsset>& assets,
                       std::vector<bool>& consumed, CopyTable& copies, ExactGroups& groups,
                       std::uint64_t& hard_links) {
  ByContent by_content;
  for (std::uint32_t a = 0; a < assets.size(); ++a) by_content[files[assets[a].primary].blake3].push_back(a);

  for (auto& [content, ranked] : by_content) {
    if (ranked.size() < 2) continue;
    stable_sort_by(ranked, AssetKeeperOrder(files, assets, ranked));
    const GroupedAsset& kept = assets[ranked.front()];
    for (std::size_t i = 1; i < ranked.size(); ++i) {
      const GroupedAsset& copy = assets[ranked[i]];
      const auto pairs = pair_asset_members(files, copy.members, kept.members);
      if (!pairs) continue;  // not a whole copy; its files may still be copies one by one
      for (const MemberPair& p : *pairs) {
        const bool part = p.member != copy.primary;
        copies[p.member] = CopyEntry{copy_reason(files[p.member], files[p.counterpart], part, hard_links),
                                     p.counterpart};
      }
      consumed[ranked[i]] = true;
      groups[kept.primary].emplace_back(ranked[i], copy.primary);
    }
  }
}

void find_file_copies(const MediaList& files, const AssetGrouping& grouping, std::vector<bool>& consumed,
                      CopyTable& copies, ExactGroups& groups, std::uint64_t& hard_links) {
  const auto files_of_asset = [&](std::uint32_t f) -> std::uint64_t {
    return grouping.assets[grouping.asset_of_file[f]].members.size();
  };

  ByContent by_content;
  for (std::uint32_t f = 0; f < files.size(); ++f)
    if (!consumed[grouping.asset_of_file[f]]) by_content[files[f].blake3].push_back(f);

  for (const auto& [content, same] : by_content) {
    if (same.size() < 2) continue;
    // A file of a multi-file asset is kept whenever there is one: it cannot
    // become a copy here without splitting its asset.
    bool any_multi = false;
    for (std::uint32_t f : same) any_multi = any_multi || files_of_asset(f) >= 2;
    std::optional<std::uint32_t> keeper;
    for (std::uint32_t f : same) {
      if (any_multi && files_of_asset(f) < 2) continue;
      if (!keeper || keeper_order({&files[f], files_of_asset(f)}, {&files[*keeper], files_of_asset(*keeper)}))
        keeper = f;
    }
    for (std::uint32_t f : same) {
      if (f == *keeper || files_of_asset(f) != 1) continue;
      copies[f] = CopyEntry{copy_reason(files[f], files[*keeper], false, hard_links), *keeper};
      consumed[grouping.asset_of_file[f]] = true;
      groups[*keeper].emplace_back(grouping.asset_of_file[f], f);
    }
  }
}

// Points every copy at the file finally kept and moves the copies placed
// under a keeper that is itself a copy to that file.
void close_exact_chains(CopyTable& copies, ExactGroups& groups) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> retarget;
  for (std::uint32_t f = 0; f < copies.size(); ++f) {
    if (!copies[f]) continue;
    const auto end = final_target(copies, f);
    if (end && *end != copies[f]->target) retarget.emplace_back(f, *end);
  }
  for (const auto& [f, end] : retarget) copies[f]->target = end;

  std::vector<std::uint32_t> moving;
  for (const auto& [keeper, pairs] : groups)
    if (copies[keeper]) moving.push_back(keeper);
  for (std::uint32_t keeper : moving) {
    const auto end = final_target(copies, keeper);
    if (!end) continue;
    auto node = groups.extract(keeper);
    auto& into = groups[*end];
    into.insert(into.end(), node.mapped().begin(), node.mapped().end());
  }
}

}  // namespace

bool is_hard_link(const Media& copy, const Media& kept) {
  return copy.entry.empty() && kept.entry.empty() && copy.dev && copy.inode && kept.dev && kept.inode &&
         *copy.dev == *kept.dev && *copy.inode == *kept.inode;
}

std::string copy_reason(const Media& copy, const Media& kept, bool part_of_copied_asset,
                        std::uint64_t& hard_links) {
  // A hard link frees nothing when removed, whatever else holds: that is
  // what a person most needs to know, so it wins over the asset note.
  if (is_hard_link(copy, kept)) {
    ++hard_links;
    return std::string(kHardLinkReason);
  }
  if (part_of_copied_asset) return fmt::format("{}, part of a copied asset", kByteIdentical);
  return std::string(kByteIdentical);
}

std::optional<std::uint32_t> match_member(const MediaList& files, std::uint32_t member,
                                          std::span<const std::uint32_t> kept) {
  const Media& m = files[member];
  std::optional<std::uint32_t> first;
  for (std::uint32_t k : kept) {
    const Media& candidate = files[k];
    if (candidate.blake3 != m.blake3) continue;
    if (candidate.ext == m.ext) return k;
    if (!first) first = k;
  }
  return first;
}

std::optional<std::vector<MemberPair>> pair_asset_members(const MediaList& files,
                                                          std::span<const std::uint32_t> copy,
                                                          std::span<const std::uint32_t> kept) {
  std::vector<MemberPair> pairs;
  pairs.reserve(copy.size());
  for (std::uint32_t member : copy) {
    const auto counterpart = match_member(files, member, kept);
    if (!counterpart) return std::nullopt;
    pairs.push_back({member, *counterpart});
  }
  return pairs;
}

void find_exact_copies(WorkingTables& tables) {
  const MediaList& files = tables.files;
  const std::size_t asset_count = tables.assets.assets.size();
  if (tables.consumed.size() != asset_count) tables.consumed.resize(asset_count);
  if (tables.verdicts.size() != files.size()) tables.verdicts.resize(files.size());

  CopyTable copies(files.size());
  ExactGroups groups;
  std::uint64_t& hard_links = tables.counters.hard_links;
  find_asset_copies(files, tables.assets.assets, tables.consumed, copies, groups, hard_links);
  find_file_copies(files, tables.assets, tables.consumed, copies, groups, hard_links);
  close_exact_chains(copies, groups);

  for (std::uint32_t f = 0; f < copies.size(); ++f) {
    if (!copies[f]) continue;
    tables.verdicts[f] =
        FileVerdict{copies[f]->target, db::LedgerOutcome::duplicate_of, std::move(copies[f]->reason)};
  }
  for (const auto& [keeper, pairs] : groups) {
    auto& members = tables.groups[GroupKey{AnalysisClass::duplicate, keeper}];
    for (const auto& [asset, file] : pairs) {
      GroupMember& m = members.emplace_back();
      m.asset = asset;
      m.file = file;
      m.verdict = AnalysisClass::duplicate;
    }
  }
}

void close_copy_chains(WorkingTables& tables) {
  auto& verdicts = tables.verdicts;

  // Found over the table as it stands, then applied, so no file sees
  // another's entry half rewritten.
  struct Closed {
    std::uint32_t file = 0;
    std::uint32_t end = 0;
    bool through_merged = false;
  };
  std::vector<Closed> closed;
  for (std::uint32_t f = 0; f < verdicts.size(); ++f) {
    if (!verdicts[f]) continue;
    const auto end = final_target(verdicts, f);
    if (!end) continue;
    bool through_merged = false;
    for (std::uint32_t at = verdicts[f]->target; at != *end; at = verdicts[at]->target)
      through_merged = through_merged || verdicts[at]->outcome == db::LedgerOutcome::merged_into;
    closed.push_back({f, *end, through_merged});
  }
  for (const Closed& c : closed) {
    FileVerdict& v = *verdicts[c.file];
    v.target = c.end;
    if (c.through_merged && v.outcome != db::LedgerOutcome::merged_into) {
      v.outcome = db::LedgerOutcome::merged_into;
      v.reason = fmt::format("{}; that copy is the same photo as the kept file", v.reason);
    }
  }

  std::vector<GroupKey> moving;
  for (const auto& [key, members] : tables.groups)
    if (key.keeper < verdicts.size() && verdicts[key.keeper]) moving.push_back(key);
  for (const GroupKey& key : moving) {
    const auto end = final_target(verdicts, key.keeper);
    if (!end) continue;
    const bool merged = verdicts[key.keeper]->outcome == db::LedgerOutcome::merged_into;
    const AnalysisClass cls =
        key.cls == AnalysisClass::duplicate && merged ? AnalysisClass::same_photo : key.cls;
    auto node = tables.groups.extract(key);
    std::vector<GroupMember>& members = node.mapped();
    if (cls == AnalysisClass::same_photo) {
      for (GroupMember& m : members) {
        if (m.verdict != AnalysisClass::duplicate) continue;
        m.verdict = AnalysisClass::same_photo;
        m.detail = std::string(kSamePhotoDetail);
      }
    }
    auto& into = tables.groups[GroupKey{cls, *end}];
    into.insert(into.end(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  }
}

namespace {

std::string_view source_label(std::string_view kind) {
  if (kind == "takeout_zip" || kind == "takeout_folder") return "Google Takeout";
  if (kind == "amazon") return "Amazon Photos";
  if (kind == "icloud") return "iCloud";
  return "disk";
}

// A missing width counts as 0 and a missing height zeroes the count, so a
// keeper without a height is never "larger".
std::uint64_t pixel_count(const Media& m) {
  if (!m.height) return 0;
  return std::uint64_t{m.width.value_or(0)} * std::uint64_t{*m.height};
}

bool has_payload(const Media& m) { return m.payload && !m.payload->empty(); }

bool has_original_date(const Media& m) {
  if (!m.date_source) return false;
  const std::string_view s = *m.date_source;
  return s == "quicktime" || s == "takeout_json" || s == "exif_original" || s == "exif_digitized";
}

bool in_album(const Media& m) { return m.album || m.folder_name || m.collection; }

}  // namespace

std::string explain_keeper(const MediaList& files, std::uint32_t keeper, std::uint64_t keeper_asset_files,
                           std::span<const ExplainPeer> others) {
  const Media& k = files[keeper];
  const auto any_other = [&](auto&& test) {
    return std::any_of(others.begin(), others.end(), [&](const ExplainPeer& p) { return test(files[p.file], p); });
  };

  std::vector<std::string_view> reasons;
  const bool original = !is_edited_name(k) && any_other([](const Media& m, auto&) { return is_edited_name(m); });
  // A plain source's file inside a zip was not read from the disk as a
  // photo: it came out of an archive.
  const std::string_view label = source_label(k.source_kind);
  const std::string source = fmt::format("{}from {}", original ? "original " : "",
                                         label == "disk" && !k.entry.empty() ? "a zip archive" : label);
  reasons.push_back(source);

  // An absent decode result on either side is no evidence of damage: only
  // a member known to be damaged makes a keeper "clean".
  if (k.decode_ok.value_or(true) && k.ends_with_eoi.value_or(true) &&
      any_other([](const Media& m, auto&) { return m.decode_ok == false || m.ends_with_eoi == false; }))
    reasons.push_back("decodes cleanly (the other copy is cut off or damaged)");

  if (has_payload(k) && any_other([](const Media& m, auto&) { return !has_payload(m); })) {
    const auto tags = embedded_tags(k);
    const auto has = [&](std::string_view t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); };
    reasons.push_back(has("motion_photo") ? "has the Motion Photo video"
                      : has("mpf")        ? "has the HDR gain map / extra frames"
                                          : "has extra embedded data");
  }

  if (any_other([&](const Media&, const ExplainPeer& p) { return p.asset_files < keeper_asset_files; }))
    reasons.push_back("complete asset (Live Photo video, RAW or sidecars)");

  const std::uint64_t pixels = pixel_count(k);
  if (any_other([&](const Media& m, auto&) { return pixels > pixel_count(m); })) reasons.push_back("larger");

  // The keeper order's size test: at one pixel count and in one format,
  // the file with more bytes is the less compressed one.
  const std::string_view format = keeper_format(k);
  if (pixels > 0 && !format.empty() && any_other([&](const Media& m, auto&) {
        return pixel_count(m) == pixels && keeper_format(m) == format && m.size < k.size;
      }))
    reasons.push_back("less compressed (more bytes in the same format)");

  if ((k.gps || k.sc_geo) && any_other([](const Media& m, auto&) { return !m.gps && !m.sc_geo; }))
    reasons.push_back("has GPS");

  if (has_original_date(k) && any_other([](const Media& m, auto&) { return !has_original_date(m); }))
    reasons.push_back("has the original date");

  if (in_album(k) && any_other([](const Media& m, auto&) { return !in_album(m); }))
    reasons.push_back("in an album or event folder");

  if (reasons.size() == 1) {
    const bool identical = std::all_of(others.begin(), others.end(),
                                       [&](const ExplainPeer& p) { return files[p.file].blake3 == k.blake3; });
    reasons.push_back(identical ? "identical copies, shortest path" : "shortest path");
  }
  return fmt::format("Kept: {}", fmt::join(reasons, ", "));
}

}  // namespace pm::analysis
