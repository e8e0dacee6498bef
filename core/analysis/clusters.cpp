/*
 * Compares the assets of one cluster and reports which are copies, smaller copies, burst frames or
 * look-alikes of a better one. The members are ranked first, and from then on they are named by
 * rank, so index 0 is the top member. Related members are split into sub-groups, and in each the
 * best remaining member is the keeper of a round that tests the others, cheapest test first.
 * Proven members are settled; the rest go to the burst pass and then to the look-alike pass, which
 * reads the marks of both earlier steps.
 */
#include "core/analysis/clusters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/estimate.hpp"
#include "core/analysis/orderings.hpp"
#include "core/analysis/pixel_verdict.hpp"
#include "core/dates/date_time.hpp"

namespace pm::analysis {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
// Largest allowed gap between two width/height ratios. 6000x4000 (1.5) and 1600x1067 (about
// 1.4995) count as one shape; 4000x3000 (1.333) and 1920x1080 (1.778) do not.
constexpr double kAspectTolerance = 0.01;
// Fewer non-zero trailing bytes than this are padding, not embedded data.
constexpr std::size_t kSignificantTail = 17;

constexpr std::array<std::string_view, 9> kPixelFormats = {"jpg", "jpe",  "png",  "tif", "gif",
                                                           "bmp", "jpeg", "tiff", "webp"};

// NULL is no evidence of damage.
bool damaged(const Media& f) { return f.decode_ok == false || f.ends_with_eoi == false; }

// Counts differing bits: bytes 0x0F and 0x05 differ in 0x0A, which adds 2. Each byte that only the
// longer text has adds 8, so a shortened hash never looks closer than it is. The casts to unsigned
// char keep a negative char from adding sign bits.
std::uint64_t perceptual_distance(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < common; ++i)
    bits += static_cast<std::uint64_t>(
        std::popcount(static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]))));
  return bits + 8 * static_cast<std::uint64_t>(std::max(a.size(), b.size()) - common);
}

// Sticks at UINT64_MAX on overflow. A wrapped sum could come out small and pass the budget test in
// digest_proof().
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A negative size counts as 0; cast directly, -1 would become the largest 64-bit value and fail
// every size limit.
std::uint64_t recorded_size(const Media& f) { return f.size < 0 ? 0 : static_cast<std::uint64_t>(f.size); }

// The members of one cluster: asset and candidate position, ranked.
struct Member {
  // Index into the asset list, used to reach the files.
  std::uint32_t asset = 0;
  // Index into the candidate list. Burst numbers are looked up by this one, not by the asset
  // index, so the two must not be swapped.
  std::uint32_t candidate = 0;
};

// Union-find over sorted positions: the smaller root parents the larger, so
// every root is its set's first member in sorted order.
class Forest {
 public:
  explicit Forest(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }
  // Two passes: the first finds the root, the second points each node on the way straight at it,
  // which keeps later lookups short.
  std::uint32_t root(std::uint32_t i) {
    std::uint32_t r = i;
    while (parent_[r] != r) r = parent_[r];
    while (parent_[i] != r) i = std::exchange(parent_[i], r);
    return r;
  }
  // Only roots are linked. After join(2, 5) and join(1, 5), the root of 5 is 1, the smallest
  // position in the set; sub_groups() relies on that.
  void join(std::uint32_t a, std::uint32_t b) {
    a = root(a), b = root(b);
    if (a == b) return;
    if (a < b) parent_[b] = a;
    else parent_[a] = b;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

class Judge {
 public:
  // Holds references to the context and the input, so both must outlive it. One object serves one
  // cluster, since run() appends to members_ and moves the outcome away.
  Judge(CompareContext& ctx, const ClusterInput& in) : ctx_(ctx), in_(in), files_(in.files) {}

  ClusterOutcome run(std::span<const std::uint32_t> cluster);

 private:
  const GroupedAsset& asset(std::uint32_t a) const { return in_.assets.assets[a]; }
  const Media& primary(std::uint32_t a) const { return files_[asset(a).primary]; }

  bool same_group_pair(const Media& a, const Media& b) const;
  std::vector<std::vector<std::uint32_t>> sub_groups();
  void rounds(const std::vector<std::uint32_t>& group);
  void settle(std::uint32_t keeper, std::uint32_t candidate, MemberVerdict v);
  MemberVerdict pair(std::uint32_t keeper, std::uint32_t candidate);
  std::optional<MemberVerdict> digest_proof(std::uint32_t keeper, std::uint32_t candidate, bool burst, bool coverage);
  std::optional<MemberVerdict> estimate(std::uint32_t keeper, std::uint32_t candidate, bool burst);
  MemberVerdict pixels(std::uint32_t keeper, std::uint32_t candidate, bool burst, bool coverage);
  SharedImage keeper_image(std::uint32_t kf);
  bool coverage(std::uint32_t keeper, std::uint32_t candidate) const;
  bool same_burst(std::uint32_t i, std::uint32_t j) const {
    return in_.bursts[members_[i].candidate] == in_.bursts[members_[j].candidate];
  }
  void bursts();
  void lookalikes();

  CompareContext& ctx_;
  const ClusterInput& in_;
  const MediaList& files_;

  std::vector<Member> members_;       // ranked
  std::vector<bool> settled_;         // per ranked member
  std::vector<bool> in_burst_;        // per ranked member
  // Filled only in rounds where member 0 is the keeper, because the later passes reuse its numbers
  // and text as measured against that member.
  std::map<std::uint32_t, MemberVerdict> remembered_;  // ranked member -> its verdict against the top member
  ClusterOutcome out_;
};

ClusterOutcome Judge::run(std::span<const std::uint32_t> cluster) {
  members_.reserve(cluster.size());
  for (std::uint32_t c : cluster) members_.push_back({in_.candidates[c], c});
  std::vector<std::uint32_t> ranked;
  ranked.reserve(members_.size());
  for (const Member& m : members_) ranked.push_back(m.asset);
  const AssetKeeperOrder order(files_, in_.assets.assets, ranked);
  // A stable sort leaves members that the order ranks equal in the sequence the cluster gave them.
  stable_sort_by(members_, [&](const Member& a, const Member& b) { return order(a.asset, b.asset); });
  // The empty test must come first, as members_[0] is read next. With a damaged top member the
  // whole cluster yields an empty outcome, since nothing may be set aside in favour of a damaged
  // file.
  if (members_.empty() || damaged(primary(members_[0].asset))) return {};
  settled_.assign(members_.size(), false);
  in_burst_.assign(members_.size(), false);

  // Zero rounds must be caught here: rounds() counts from 1 before it tests the limit, so a limit
  // of 0 would never be met there. The burst and look-alike passes still run.
  if (in_.settings.max_rounds > 0) {
    for (const auto& group : sub_groups()) {
      if (group.size() >= 2) rounds(group);
      clear_cluster_caches(ctx_);
    }
  }
  bursts();
  lookalikes();
  return std::move(out_);
}

bool Judge::same_group_pair(const Media& a, const Media& b) const {
  // Any one of three signs links a pair: close perceptual hashes, equal content hashes, or the
  // same camera, time and size. A missing perceptual hash only rules out the first.
  if (a.phash && b.phash && perceptual_distance(*a.phash, *b.phash) <= in_.settings.tight_hamming) return true;
  if (a.blake3 == b.blake3) return true;
  // One camera, one second, one size: two frames of one shot.
  if (!a.make || !b.make || *a.make != *b.make) return false;
  // Make and time must be present on both sides, but a model missing from both counts as equal.
  if (!(a.model == b.model)) return false;
  if (!a.exif_dto || !b.exif_dto || *a.exif_dto != *b.exif_dto) return false;
  return oriented_size(a) == oriented_size(b);
}

std::vector<std::vector<std::uint32_t>> Judge::sub_groups() {
  const auto n = static_cast<std::uint32_t>(members_.size());
  // Links are transitive: if 0 matches 1 and 1 matches 2, all three share a group even when 0 and
  // 2 do not match directly. Being in one group is therefore no proof about a given pair.
  Forest forest(n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (same_group_pair(primary(members_[i].asset), primary(members_[j].asset))) forest.join(i, j);
  // Roots are first members, so walking in sorted order meets the groups in
  // ascending root order and fills each in sorted order.
  std::vector<std::vector<std::uint32_t>> groups;
  // Maps a root to its group's index; UINT32_MAX means that no group has been opened for it yet.
  std::vector<std::uint32_t> slot(n, UINT32_MAX);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t r = forest.root(i);
    if (slot[r] == UINT32_MAX) {
      slot[r] = static_cast<std::uint32_t>(groups.size());
      groups.emplace_back();
    }
    groups[slot[r]].push_back(i);
  }
  return groups;
}

void Judge::rounds(const std::vector<std::uint32_t>& group) {
  std::vector<std::uint32_t> remaining = group;
  std::uint64_t round = 0;
  // Each round drops its keeper and the settled members. From 0, 3, 5, 7 with only 3 settled, the
  // next round has 5 as keeper and 7 to test. Fewer than two members leave nothing to compare.
  while (remaining.size() >= 2) {
    const std::uint32_t k = remaining[0];
    const std::uint32_t kf = asset(members_[k].asset).primary;
    // A damaged file may not be a keeper, so the group stops here and its remaining members go on
    // to the later passes.
    if (damaged(files_[kf])) break;
    ctx_.last_decode.reset();
    ++round;
    std::vector<std::uint32_t> next;
    for (std::size_t i = 1; i < remaining.size(); ++i) {
      const std::uint32_t c = remaining[i];
      MemberVerdict v = pair(k, c);
      // Relies on the numeric order of the classes: values below burst (4), such as smaller_copy
      // (3), settle the member, while burst and lookalike (5) leave it open for another keeper.
      if (static_cast<std::uint8_t>(v.verdict) < static_cast<std::uint8_t>(AnalysisClass::burst)) {
        // A settled candidate meets no further keeper, so only it is forgotten here; an open one
        // may be needed again next round.
        forget_file(ctx_, v.file);
        settled_[c] = true;
        settle(k, c, std::move(v));
      } else {
        next.push_back(c);
        if (k == 0) remembered_[c] = std::move(v);
      }
    }
    forget_file(ctx_, kf);
    remaining = std::move(next);
    if (round == in_.settings.max_rounds) break;
  }
}

void Judge::settle(std::uint32_t k, std::uint32_t c, MemberVerdict v) {
  const GroupedAsset& ka = asset(members_[k].asset);
  const GroupedAsset& ca = asset(members_[c].asset);
  const AnalysisClass cls = v.verdict;
  // The class and the text are copied out before v is moved into the outcome, because both are
  // still read below.
  std::optional<std::string> detail = v.detail;
  out_.members.push_back({cls, ka.primary, std::move(v)});
  if (cls != AnalysisClass::same_photo) return;

  // Only same_photo merges the asset and writes ledger decisions; the other settled classes are
  // just reported as members.
  out_.merged.push_back(members_[c].asset);
  out_.decisions.push_back(
      {ca.primary, db::LedgerOutcome::merged_into, ka.primary,
       fmt::format("same photo ({}; same ICC profile, no embedded data lost)",
                   detail.value_or("pixel-identical after rotation"))});
  // The other files of the merged asset point at their own twins. If candidate files 7 (primary)
  // and 8 merge into keeper files 2 (primary) and 3, and 8 has the bytes of 3, then 7 is merged
  // into 2 and 8 is a duplicate of 3.
  for (std::uint32_t f : ca.members) {
    if (f == ca.primary) continue;
    const auto twin = std::find_if(ka.members.begin(), ka.members.end(),
                                   [&](std::uint32_t g) { return files_[g].blake3 == files_[f].blake3; });
    if (twin == ka.members.end()) continue;
    out_.decisions.push_back({f, db::LedgerOutcome::duplicate_of, *twin,
                              fmt::format("{}, part of a copied asset", "byte-identical (BLAKE3)")});
  }
}

// Every other file of the candidate's asset has an identical file in the
// keeper's asset: merging the candidate then loses nothing.
bool Judge::coverage(std::uint32_t k, std::uint32_t c) const {
  const GroupedAsset& ka = asset(members_[k].asset);
  const GroupedAsset& ca = asset(members_[c].asset);
  // An asset with nothing but its primary file is covered at once. A twin may be any file of the
  // keeper's asset, its primary included.
  for (std::uint32_t f : ca.members) {
    if (f == ca.primary) continue;
    const bool twin = std::any_of(ka.members.begin(), ka.members.end(),
                                  [&](std::uint32_t g) { return files_[g].blake3 == files_[f].blake3; });
    if (!twin) return false;
  }
  return true;
}

// Runs from the cheapest test to the dearest and stops at the first answer: content hash, capture
// time, file type, recorded size, stored digests, stored signatures, and decoding last.
MemberVerdict Judge::pair(std::uint32_t k, std::uint32_t c) {
  const std::uint32_t kf = asset(members_[k].asset).primary;
  const std::uint32_t cf = asset(members_[c].asset).primary;
  const Media& km = files_[kf];
  const Media& cm = files_[cf];
  const bool burst = same_burst(k, c);
  MemberVerdict v;
  v.asset = members_[c].asset;
  v.file = cf;
  // Burst when the pair is one, else a look-alike; no numbers.
  auto unproved = [&](std::string detail) {
    v.verdict = burst ? AnalysisClass::burst : AnalysisClass::lookalike;
    v.detail = std::move(detail);
    return v;
  };

  const bool covered = coverage(k, c);
  // Comes before the burst test, so identical files in one burst are still the same photo. The
  // differences are zero without decoding. If the candidate's asset holds a file the keeper's
  // lacks, the pair is only a look-alike and nothing is merged.
  if (km.blake3 == cm.blake3) {
    v.tile_max = 0.0;
    v.mean_diff = 0.0;
    v.verdict = covered ? AnalysisClass::same_photo : AnalysisClass::lookalike;
    v.detail = std::string(covered ? std::string_view("byte-identical main file") : kAssetHasMore);
    return v;
  }

  if (burst && km.exif_dto && cm.exif_dto) {
    const auto kt = dates::parse_stored_date_time(*km.exif_dto);
    const auto ct = dates::parse_stored_date_time(*cm.exif_dto);
    // Two different capture times within one burst mean separate frames, so no pixels are
    // compared. If either time cannot be parsed, the pair goes on to the tests below.
    if (kt && ct && *kt != *ct) {
      v.verdict = AnalysisClass::burst;
      return v;
    }
  }

  // The match is exact, so only a lower-case extension without its dot passes. Both files must
  // pass, otherwise the pair stays unproved.
  const auto pixel_format = [](std::string_view ext) {
    return std::find(kPixelFormats.begin(), kPixelFormats.end(), ext) != kPixelFormats.end();
  };
  if (!pixel_format(km.ext) || !pixel_format(cm.ext))
    return unproved(fmt::format("not compared pixel by pixel (.{} / .{})", km.ext, cm.ext));

  const auto ks = oriented_size(km);
  const auto cs = oriented_size(cm);
  // Decides only when both sizes are recorded. When one is missing, pixels() judges by the decoded
  // sizes instead.
  if (ks && cs && *ks != *cs) {
    // A candidate with more pixels than the keeper cannot be a smaller copy of it. The product is
    // taken in 64 bits so that large sides do not overflow.
    const bool larger = std::uint64_t{cs->w} * cs->h > std::uint64_t{ks->w} * ks->h;
    const bool other_shape =
        larger || ks->h == 0 || cs->h == 0 ||
        std::fabs(static_cast<double>(ks->w) / ks->h - static_cast<double>(cs->w) / cs->h) > kAspectTolerance;
    if (other_shape) return unproved(fmt::format("different size ({}x{} vs {}x{})", cs->w, cs->h, ks->w, ks->h));
  }

  if (auto proved = digest_proof(k, c, burst, covered)) return *proved;
  if (auto estimated = estimate(k, c, burst)) return *estimated;
  return pixels(k, c, burst, covered);
}

std::optional<MemberVerdict> Judge::digest_proof(std::uint32_t k, std::uint32_t c, bool burst, bool covered) {
  const AnalysisSettings& s = in_.settings;
  // Returning nothing here and below means no answer, not a difference; pair() then tries the next
  // test.
  if (s.reread_proof || in_.digests.empty()) return std::nullopt;
  const std::uint32_t kf = asset(members_[k].asset).primary;
  const std::uint32_t cf = asset(members_[c].asset).primary;
  const auto ki = in_.digests.find(kf);
  const auto ci = in_.digests.find(cf);
  if (ki == in_.digests.end() || ci == in_.digests.end()) return std::nullopt;
  const PixelDigest& kd = ki->second;
  const PixelDigest& cd = ci->second;
  // Only a pair the decoded comparison would accept may be proved without it.
  const std::uint64_t half = s.decode_budget / 2;
  // Both files must pass, and a value equal to the limit still does. At 4000x3000 the sum is
  // 72,000,000 + 1,048,576 = 73,048,576, so decode_budget must be at least 146,097,152. An unknown
  // picture size skips that check, but the digest's own need is still tested.
  for (const auto& [file, digest] : {std::pair{kf, &kd}, std::pair{cf, &cd}}) {
    const Media& m = files_[file];
    if (recorded_size(m) > s.max_file_bytes) return std::nullopt;
    if (const auto size = oriented_size(m); size && sat_add(sat_mul(sat_mul(6, size->w), size->h), kMiB) > half)
      return std::nullopt;
    if (digest->need > half) return std::nullopt;
  }
  if (kd.width != cd.width || kd.height != cd.height || kd.color_code != cd.color_code || kd.bands != cd.bands)
    return std::nullopt;
  ++ctx_.counts.pixel_checks;
  ++ctx_.counts.digest_checks;
  PairFacts facts;
  // Two files without a profile agree; a profile on one side only is a difference.
  facts.same_icc = kd.has_icc() == cd.has_icc() && (!kd.has_icc() || kd.icc == cd.icc);
  // Only the candidate's trailing data matters, because the candidate is the one set aside; extra
  // data in the keeper is not lost.
  facts.no_extra_trailing = !cd.tail_has_data() || cd.tail == kd.tail;
  facts.clean_end = kd.clean_end();
  facts.burst = burst;
  facts.coverage = covered;
  return pixel_verdict_text(files_, in_.assets, s, members_[k].asset, members_[c].asset, 0.0, 0.0, facts);
}

std::optional<MemberVerdict> Judge::estimate(std::uint32_t k, std::uint32_t c, bool burst) {
  const AnalysisSettings& s = in_.settings;
  // An empty list of accepted verdicts switches estimates off.
  if (s.stored_verdicts.empty()) return std::nullopt;
  const std::uint32_t kf = asset(members_[k].asset).primary;
  const std::uint32_t cf = asset(members_[c].asset).primary;
  const auto ks = in_.signatures.find(kf);
  const auto cs = in_.signatures.find(cf);
  if (ks == in_.signatures.end() || cs == in_.signatures.end()) return std::nullopt;
  // A digest is optional here and is passed on as null when absent, whereas both signatures are
  // required.
  const auto digest = [&](std::uint32_t f) -> const PixelDigest* {
    const auto it = in_.digests.find(f);
    return it == in_.digests.end() ? nullptr : &it->second;
  };
  auto v = stored_estimate(files_[kf], files_[cf], digest(kf), digest(cf), ks->second, cs->second, burst, s);
  if (!v) return std::nullopt;
  // An estimate counts only if its class is on the accepted list. Any other is tallied as declined
  // and the pair goes on to be decoded.
  if (std::find(s.stored_verdicts.begin(), s.stored_verdicts.end(), v->verdict) == s.stored_verdicts.end()) {
    ++ctx_.counts.stored_declined;
    return std::nullopt;
  }
  // Estimates are counted as pixel checks too, so stored_checks is a part of pixel_checks and must
  // not be added to it.
  ++ctx_.counts.pixel_checks;
  ++ctx_.counts.stored_checks;
  v->detail = v->detail ? fmt::format("{} (estimated from the scan)", *v->detail) : "estimated from the scan";
  v->asset = members_[c].asset;
  v->file = cf;
  return v;
}

// The keeper's picture through the last-decode slot, so a round decodes its
// keeper once.
SharedImage Judge::keeper_image(std::uint32_t kf) {
  // A failed decode sits in the slot as well, so an unreadable keeper is not tried again for each
  // candidate while it stays there.
  if (ctx_.last_decode && ctx_.last_decode->file == kf) return ctx_.last_decode->image;
  SharedImage image = decode_for_compare(ctx_, kf);
  ctx_.last_decode = CompareContext::LastDecode{kf, image};
  return image;
}

MemberVerdict Judge::pixels(std::uint32_t k, std::uint32_t c, bool burst, bool covered) {
  const std::uint32_t kf = asset(members_[k].asset).primary;
  const std::uint32_t cf = asset(members_[c].asset).primary;
  MemberVerdict v;
  v.asset = members_[c].asset;
  v.file = cf;
  auto unproved = [&](std::string detail) {
    v.verdict = burst ? AnalysisClass::burst : AnalysisClass::lookalike;
    v.detail = std::move(detail);
    return v;
  };
  auto keeper_failed = [&](const SharedImage& image) -> std::optional<MemberVerdict> {
    if (const auto* f = std::get_if<CompareFailure>(image.get())) return unproved(fmt::format("kept file: {}", f->text));
    return std::nullopt;
  };

  // No reference to the keeper's picture is held while the candidate
  // decodes: a full budget may hand it back and take it again with the
  // candidate's need.
  if (auto failed = keeper_failed(keeper_image(kf))) return *failed;
  const SharedImage candidate = decode_for_compare(ctx_, cf);
  if (const auto* f = std::get_if<CompareFailure>(candidate.get())) return unproved(f->text);
  // Fetched again after the candidate: usually this comes from the slot, but if the slot was
  // emptied meanwhile the keeper is decoded anew, and that can fail, hence the second check.
  const SharedImage keeper = keeper_image(kf);
  if (auto failed = keeper_failed(keeper)) return *failed;

  const DecodedPicture& kp = std::get<DecodedPicture>(*keeper);
  const DecodedPicture& cp = std::get<DecodedPicture>(*candidate);
  const image::Image& ki = kp.image;
  const image::Image& ci = cp.image;
  ++ctx_.counts.pixel_checks;
  const auto diff = compare_pixels(ki, ci);
  if (!diff) {
    // The smaller-copy path needs a strictly wider keeper of the same shape. For 4000x3000 against
    // 2000x1500 the keeper is scaled down to 2000x1500 and compared at that size. The height tests
    // guard the divisions.
    if (ki.height != 0 && ci.height != 0 && ki.width > ci.width &&
        std::fabs(static_cast<double>(ki.width) / ki.height - static_cast<double>(ci.width) / ci.height) <=
            kAspectTolerance) {
      if (const auto small = compare_pixels(resize_to(ki, ci.width, ci.height), ci)) {
        v.tile_max = small->tile;
        v.mean_diff = small->mean;
        // A burst pair keeps its measured differences but is never called a smaller copy, so it
        // stays open for the burst pass.
        if (burst) {
          v.verdict = AnalysisClass::burst;
          return v;
        }
        const std::string d = fmt::format("{}x{} copy of {}x{}", ci.width, ci.height, ki.width, ki.height);
        // Both limits must hold, and a value equal to its limit passes.
        if (small->tile <= in_.settings.smaller_tile_max && small->mean <= in_.settings.smaller_mean_max) {
          v.verdict = AnalysisClass::smaller_copy;
          v.detail = d;
        } else {
          v.verdict = AnalysisClass::lookalike;
          v.detail = fmt::format("{}, but the pictures differ", d);
        }
        return v;
      }
    }
    return unproved(fmt::format("different size ({}x{} vs {}x{})", ci.width, ci.height, ki.width, ki.height));
  }

  PairFacts facts;
  facts.same_icc = kp.icc == cp.icc;
  // Counts non-zero bytes only: a long tail with 16 of them is still padding, while 17 count as
  // embedded data unless the keeper has the identical tail.
  const auto nonzero = static_cast<std::size_t>(std::count_if(cp.tail.begin(), cp.tail.end(),
                                                              [](std::uint8_t b) { return b != 0; }));
  facts.no_extra_trailing = cp.tail.empty() || nonzero < kSignificantTail || cp.tail == kp.tail;
  facts.clean_end = kp.clean_end;
  facts.burst = burst;
  facts.coverage = covered;
  return pixel_verdict_text(files_, in_.assets, in_.settings, members_[k].asset, members_[c].asset, diff->tile,
                            diff->mean, facts);
}

void Judge::bursts() {
  // Collects the unsettled members by burst number. Positions are added in ascending rank, so
  // group[0] is the best of its burst.
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_burst;
  for (std::uint32_t i = 0; i < members_.size(); ++i)
    if (!settled_[i]) by_burst[in_.bursts[members_[i].candidate]].push_back(i);
  for (const auto& [number, group] : by_burst) {
    if (group.size() < 2) continue;
    const std::uint32_t first = group[0];
    const std::uint32_t ff = asset(members_[first].asset).primary;
    if (damaged(files_[ff])) continue;
    for (std::size_t g = 1; g < group.size(); ++g) {
      const std::uint32_t m = group[g];
      in_burst_[m] = true;
      MemberVerdict v;
      const auto kept = remembered_.find(m);
      // A remembered verdict was measured against member 0, so it is reused only when that member
      // leads this burst. Otherwise the entry carries no numbers.
      if (first == 0 && kept != remembered_.end() && kept->second.verdict == AnalysisClass::burst) v = kept->second;
      v.asset = members_[m].asset;
      v.file = asset(members_[m].asset).primary;
      v.verdict = AnalysisClass::burst;
      // Reported against the best frame of its own burst, which need not be the top member of the
      // cluster.
      out_.members.push_back({AnalysisClass::burst, ff, std::move(v)});
    }
  }
}

void Judge::lookalikes() {
  if (members_.size() < 2) return;
  const Media& top = primary(members_[0].asset);
  const std::uint32_t top_file = asset(members_[0].asset).primary;
  for (std::uint32_t m = 1; m < members_.size(); ++m) {
    // The leader of a burst is not marked in in_burst_. With 2, 4 and 6 in one burst, 4 and 6 are
    // reported against 2, while 2 itself is listed here as a look-alike of member 0.
    if (settled_[m] || in_burst_[m]) continue;
    const Media& own = primary(members_[m].asset);
    MemberVerdict v;
    const auto kept = remembered_.find(m);
    // Prefers the verdict from the round against member 0, with its reason and any numbers. A
    // member from another sub-group has none and gets a text based on the hashes instead.
    if (kept != remembered_.end() && kept->second.verdict == AnalysisClass::lookalike) {
      v = kept->second;
    } else if (!top.phash || !own.phash) {
      v.detail = "same camera and time";
    } else {
      v.detail = fmt::format("perceptual hash {} of 256 bits apart", perceptual_distance(*top.phash, *own.phash));
    }
    v.asset = members_[m].asset;
    v.file = asset(members_[m].asset).primary;
    v.verdict = AnalysisClass::lookalike;
    out_.members.push_back({AnalysisClass::lookalike, top_file, std::move(v)});
  }
}

}  // namespace

// The cluster lists positions in in.candidates, not asset indices. Each call builds a new Judge,
// so only ctx carries anything over between clusters.
ClusterOutcome analyse_clusters(CompareContext& ctx, const ClusterInput& in, std::span<const std::uint32_t> cluster) {
  return Judge(ctx, in).run(cluster);
}

}  // namespace pm::analysis
