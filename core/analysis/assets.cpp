#include "core/analysis/assets.hpp"

// Files are grouped folder by folder: a folder is (source, zip file, folder
// text lower-cased), so Trip/ and trip/ of one source share a folder while a
// folder inside a zip never meets the same folder outside it. Within a
// folder two passes run in a fixed order, and that order is what decides a
// contested file:
//   1. Live Photo pairs by content identifier, identifiers in byte order;
//      only the first still and the first video of an identifier are tried.
//   2. Per name key in byte order: each free still starts an asset; each RAW
//      joins the first of those (or of the pass-1 pairs of its name) that
//      has no RAW and was shot within 2 s; each video joins the first new
//      still asset it pairs with; each sidecar joins the first photo asset.
// Assets leave in creation order, so the result never depends on a hash
// order.
//
// A million records go through here, so each record's keys are computed
// once, the folder and name groups are index sorts over flat arrays, and
// records are only ever addressed by index.

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <tuple>

#include "core/analysis/names.hpp"
#include "core/analysis/orderings.hpp"
#include "core/base/text.hpp"
#include "core/dates/date_time.hpp"

namespace pm::analysis {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Only a QuickTime or MPEG-4 movie can be a Live Photo's video; an m4v
// beside a still of the same name is never paired with it.
bool is_live_video_ext(std::string_view ext) { return ext == "mov" || ext == "mp4" || ext == "qt"; }

unsigned char ascii_lower(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

// Compares the ASCII lower-case forms byte-wise without building them: a
// proper prefix sorts first.
int compare_ascii_lower(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(a[i]), y = ascii_lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::optional<std::int64_t> stored_seconds(const OptText& text) {
  if (!text) return std::nullopt;
  const auto dt = dates::parse_stored_date_time(*text);
  if (!dt) return std::nullopt;
  return dates::to_unix(*dt);
}

// What a file is to the grouping, worked out once per file: kinds are
// compared as text, and each file is looked at many times.
enum Trait : std::uint8_t { kPhoto = 1, kVideo = 2, kRaw = 4 };

std::uint8_t traits_of(const Media& m) {
  std::uint8_t t = 0;
  if (m.kind == "photo") t |= kPhoto;
  if (m.kind == "video") t |= kVideo;
  if (is_raw_ext(m.ext)) t |= kRaw;
  return t;
}

bool is_still(std::uint8_t traits) { return (traits & (kPhoto | kRaw)) == kPhoto; }

struct FolderKey {
  std::int64_t source_id;
  std::string_view zip;  // the zip file's rel for members, else ""
  std::string folder;    // own path before its last "/", lower-cased
  bool operator<(const FolderKey& o) const {
    return std::tie(source_id, zip, folder) < std::tie(o.source_id, o.zip, o.folder);
  }
};

std::string_view zip_of(const Media& m) { return m.entry.empty() ? std::string_view() : m.rel; }

std::string_view raw_folder_of(const Media& m) {
  const std::string_view own = m.own_path();
  const auto slash = own.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : own.substr(0, slash);
}

// An asset while its folder is grouped; its members and primary live in the
// GroupedAsset it will become.
struct Progress {
  std::uint32_t primary = 0;  // folder position
  std::optional<std::string_view> pair_rule;
  bool has_raw = false;
  bool has_sidecar = false;
};

// Groups the files of one folder. Holds its scratch buffers across folders
// so that a million small folders cost no more allocations than one big one.
class FolderGrouper {
 public:
  FolderGrouper(const MediaList& files, AssetGrouping& out) : files_(files), out_(out) {}

  void group(std::span<const std::uint32_t> folder) {
    folder_ = folder;
    base_ = out_.assets.size();
    const std::size_t n = folder.size();
    taken_.assign(n, false);
    traits_.resize(n);
    for (std::uint32_t pos = 0; pos < n; ++pos) traits_[pos] = traits_of(at(pos));
    primary_asset_.assign(n, kNone);
    progress_.clear();
    pair_by_content_id();
    group_by_name();
    finish();
  }

 private:
  const Media& at(std::uint32_t pos) const { return files_[folder_[pos]]; }

  // Starts an asset with the file at folder position `pos` as its primary;
  // returns its index among the folder's assets.
  std::size_t start(std::uint32_t pos) {
    taken_[pos] = true;
    primary_asset_[pos] = static_cast<std::uint32_t>(progress_.size());
    GroupedAsset asset;
    asset.members.push_back(folder_[pos]);
    asset.primary = folder_[pos];
    out_.assets.push_back(std::move(asset));
    progress_.emplace_back().primary = pos;
    return progress_.size() - 1;
  }

  void join(std::size_t local, std::uint32_t pos) {
    taken_[pos] = true;
    out_.assets[base_ + local].members.push_back(folder_[pos]);
  }

  const Media& primary_of(std::size_t local) const { return at(progress_[local].primary); }
  std::uint8_t primary_traits(std::size_t local) const { return traits_[progress_[local].primary]; }

  void pair_by_content_id() {
    ids_.clear();
    for (std::uint32_t pos = 0; pos < folder_.size(); ++pos) {
      const Media& m = at(pos);
      if (m.live_id && (traits_[pos] & (kPhoto | kVideo))) ids_.push_back(pos);
    }
    // Gathered by identifier (ASCII lower case), each run's positions
    // ascending; the groups are then taken in the content-id order. The
    // group buffers are reused across folders, so nothing is allocated here
    // once they have grown.
    std::sort(ids_.begin(), ids_.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = compare_ascii_lower(*at(a).live_id, *at(b).live_id);
      return c != 0 ? c < 0 : a < b;
    });
    std::size_t count = 0;
    for (std::size_t i = 0; i < ids_.size(); ++count) {
      std::size_t end = i + 1;
      while (end < ids_.size() && compare_ascii_lower(*at(ids_[i]).live_id, *at(ids_[end]).live_id) == 0) ++end;
      if (live_groups_.size() == count) live_groups_.emplace_back();
      ContentIdGroup& group = live_groups_[count];
      const std::string_view id = *at(ids_[i]).live_id;
      group.id.resize(id.size());
      std::transform(id.begin(), id.end(), group.id.begin(), [](char c) { return static_cast<char>(ascii_lower(c)); });
      group.positions.assign(ids_.begin() + static_cast<std::ptrdiff_t>(i),
                             ids_.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
    }
    const std::span<ContentIdGroup> groups(live_groups_.data(), count);
    stable_sort_by(groups, content_id_group_order);
    for (const ContentIdGroup& group : groups) {
      std::uint32_t still = kNone, video = kNone;
      for (const std::uint32_t pos : group.positions) {
        const std::uint8_t t = traits_[pos];
        if (still == kNone && is_still(t)) still = pos;
        if (video == kNone && (t & kVideo)) video = pos;
      }
      if (still != kNone && video != kNone && live_pair_rule(at(still), at(video))) {
        const std::size_t local = start(still);
        join(local, video);
        progress_[local].pair_rule = "content_id";
      }
    }
  }

  void group_by_name() {
    const std::size_t n = folder_.size();
    keys_.resize(std::max(keys_.size(), n));
    by_key_.resize(n);
    for (std::uint32_t pos = 0; pos < n; ++pos) {
      keys_[pos] = pairing_stem(at(pos));
      by_key_[pos] = pos;
    }
    const auto key_order = [&](std::uint32_t a, std::uint32_t b) {
      const int c = keys_[a].compare(keys_[b]);
      return c != 0 ? c < 0 : a < b;
    };
    // The input is in path order, so a folder's keys mostly are already.
    if (!std::is_sorted(by_key_.begin(), by_key_.end(), key_order))
      std::sort(by_key_.begin(), by_key_.end(), key_order);
    for (std::size_t i = 0; i < n;) {
      std::size_t end = i + 1;
      while (end < n && keys_[by_key_[end]] == keys_[by_key_[i]]) ++end;
      group_name(std::span<const std::uint32_t>(by_key_).subspan(i, end - i));
      i = end;
    }
  }

  // One name key: `positions` are its folder positions in folder order.
  void group_name(std::span<const std::uint32_t> positions) {
    existing_.clear();
    stills_.clear();
    raws_.clear();
    videos_.clear();
    others_.clear();
    for (std::uint32_t pos : positions) {
      if (primary_asset_[pos] != kNone) existing_.push_back(primary_asset_[pos]);
      if (taken_[pos]) continue;
      const std::uint8_t t = traits_[pos];
      if (t & kRaw)
        raws_.push_back(pos);
      else if (t & kPhoto)
        stills_.push_back(pos);
      else if (t & kVideo)
        videos_.push_back(pos);
      else
        others_.push_back(pos);
    }
    std::sort(existing_.begin(), existing_.end());  // creation order

    const std::size_t first_new = progress_.size();
    for (std::uint32_t pos : stills_) start(pos);

    targets_ = existing_;
    for (std::size_t a = first_new; a < progress_.size(); ++a) targets_.push_back(static_cast<std::uint32_t>(a));
    for (std::uint32_t pos : raws_) {
      const auto raw_time = stored_seconds(at(pos).exif_dto);
      std::uint32_t target = kNone;
      for (std::uint32_t t : targets_) {
        if (progress_[t].has_raw) continue;
        const auto time = stored_seconds(primary_of(t).exif_dto);
        // Without both times there is nothing to tell them apart: the name
        // alone joins them.
        if (raw_time && time) {
          const std::int64_t d = *raw_time - *time;
          if (d <= -3 || d >= 3) continue;
        }
        target = t;
        break;
      }
      if (target == kNone) {
        start(pos);
      } else {
        join(target, pos);
        progress_[target].has_raw = true;
      }
    }

    for (std::uint32_t pos : videos_) {
      std::size_t target = progress_.size();
      std::optional<std::string_view> rule;
      for (std::size_t a = first_new; a < progress_.size(); ++a) {
        if (progress_[a].pair_rule || !is_still(primary_traits(a))) continue;
        rule = live_pair_rule(primary_of(a), at(pos));
        if (rule) {
          target = a;
          break;
        }
      }
      if (rule) {
        join(target, pos);
        progress_[target].pair_rule = rule;
      } else {
        start(pos);
      }
    }

    targets_ = existing_;
    for (std::size_t a = first_new; a < progress_.size(); ++a) targets_.push_back(static_cast<std::uint32_t>(a));
    for (std::uint32_t pos : others_) {
      if (targets_.empty()) {
        start(pos);
        continue;
      }
      std::uint32_t target = targets_.front();
      for (std::uint32_t t : targets_)
        if (primary_traits(t) & kPhoto) {
          target = t;
          break;
        }
      join(target, pos);
      progress_[target].has_sidecar = true;
    }
  }

  void finish() {
    for (std::size_t local = 0; local < progress_.size(); ++local) {
      const Progress& p = progress_[local];
      GroupedAsset& asset = out_.assets[base_ + local];
      if (p.pair_rule) {
        asset.kind = AssetKind::live_photo;
        asset.rule = "live photo (";
        asset.rule += *p.pair_rule;
        asset.rule += ')';
        if (asset.members.size() >= 2 && (p.has_raw || p.has_sidecar)) asset.rule += " + more";
      } else if (p.has_raw) {
        asset.kind = AssetKind::raw_jpeg;
        asset.rule = "raw+jpeg (same name)";
      } else if (p.has_sidecar) {
        asset.kind = AssetKind::with_sidecars;
        asset.rule = "sidecar (same name)";
      } else {
        asset.kind = AssetKind::single;
        asset.rule = "single file";
      }
      for (std::uint32_t member : asset.members) out_.asset_of_file[member] = static_cast<std::uint32_t>(base_ + local);
    }
  }

  const MediaList& files_;
  AssetGrouping& out_;
  std::span<const std::uint32_t> folder_;  // input indices in input order
  std::size_t base_ = 0;                   // index of the folder's first asset
  std::vector<bool> taken_;
  std::vector<std::uint8_t> traits_;
  std::vector<std::uint32_t> primary_asset_;  // per position: the asset it is primary of
  std::vector<Progress> progress_;
  std::vector<std::uint32_t> ids_, by_key_, existing_, stills_, raws_, videos_, others_, targets_;
  std::vector<ContentIdGroup> live_groups_;  // the first groups are the folder's
  std::vector<std::string> keys_;
};

}  // namespace

std::string_view asset_kind_word(AssetKind kind) {
  switch (kind) {
    case AssetKind::single: return "single";
    case AssetKind::live_photo: return "live_photo";
    case AssetKind::raw_jpeg: return "raw_jpeg";
    case AssetKind::with_sidecars: return "with_sidecars";
  }
  return "single";
}

std::optional<std::string_view> live_pair_rule(const Media& still, const Media& video) {
  if (!is_live_video_ext(video.ext)) return std::nullopt;
  if (still.live_id && video.live_id) {
    if (still.live_id->size() == video.live_id->size() && compare_ascii_lower(*still.live_id, *video.live_id) == 0)
      return "content_id";
    return std::nullopt;
  }
  const auto still_time = stored_seconds(still.best_date);
  const auto video_time = stored_seconds(video.best_date);
  if (!still_time || !video_time) return "same_name";
  // A Live Photo's still and video carry one moment, but one of them may
  // have been written in local time and the other in UTC: a whole number of
  // quarter hours apart (zones are) within 14 h, give or take 10 s, is
  // still the same moment.
  const std::int64_t d = *still_time - *video_time;
  if (d > 50460 || d < -50460) return std::nullopt;
  const std::int64_t r = ((d % 900) + 900) % 900;
  if (std::min(r, 900 - r) < 11) return "same_name+time";
  return std::nullopt;
}

AssetGrouping group_assets(const MediaList& files) {
  const std::size_t n = files.size();
  AssetGrouping out;
  out.asset_of_file.assign(n, kNone);
  if (n == 0) return out;

  // Folder id of every record. Records of one folder mostly come in a run
  // (the input is sorted by path), so the lower-casing and the map lookup
  // happen once per run, not once per file.
  std::map<FolderKey, std::uint32_t> folder_ids;
  std::vector<std::uint32_t> folder_of(n);
  std::vector<std::uint32_t> count;
  std::string_view prev_zip, prev_folder;
  for (std::size_t i = 0; i < n; ++i) {
    const Media& m = files[i];
    const std::string_view zip = zip_of(m), folder = raw_folder_of(m);
    if (i > 0 && files[i - 1].source_id == m.source_id && prev_zip == zip && prev_folder == folder) {
      folder_of[i] = folder_of[i - 1];
      ++count[folder_of[i]];
      continue;
    }
    prev_zip = zip;
    prev_folder = folder;
    FolderKey key{m.source_id, zip, text::to_lower(folder)};
    auto [it, added] = folder_ids.try_emplace(std::move(key), static_cast<std::uint32_t>(count.size()));
    if (added) count.push_back(0);
    folder_of[i] = it->second;
    ++count[it->second];
  }

  // All folders' members in one flat array, each folder's run in input
  // order (a counting sort by folder id).
  std::vector<std::size_t> start(count.size() + 1, 0);
  for (std::size_t f = 0; f < count.size(); ++f) start[f + 1] = start[f] + count[f];
  std::vector<std::uint32_t> members(n);
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) members[next[folder_of[i]]++] = static_cast<std::uint32_t>(i);
  }

  out.assets.reserve(n);
  FolderGrouper grouper(files, out);
  for (const auto& [key, id] : folder_ids)
    grouper.group(std::span<const std::uint32_t>(members).subspan(start[id], start[id + 1] - start[id]));
  return out;
}

}  // namespace pm::analysis
