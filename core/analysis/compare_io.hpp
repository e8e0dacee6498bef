// Reading, decoding and measuring photos for the cluster verdicts.
//
// A CompareContext belongs to one worker and holds what one cluster needs:
// the bytes read so far (at most 24 MiB of them), the decoded pictures and
// the keeper's picture in a one-entry slot. Bytes come from, in order: this
// cache, the scan's side store (keyed by the content id and verified there),
// an identical copy on a faster disk (accepted only when its BLAKE3 equals
// the content id), and finally the file itself. Each disk read happens under
// one slot of its lane's gate, so a disk is read by at most its reader limit
// at once; a worker holds one slot at a time and only around one read.
//
// Decoding reserves its memory in the run's DecodeBudget before any pixel is
// allocated; a decoded picture holds that reservation until its last
// reference dies. No single decode may take more than half the budget, so a
// keeper and a candidate always fit together. When the budget is full, the
// context first drops its own cached pictures; only then does it wait, in
// arrival order, and before waiting it gives back the keeper's picture when
// nothing but the slot holds it, to take it again together with the new
// reservation. A caller that wants that hand-back to work must not keep its
// own reference to the keeper's picture while decoding a candidate.
//
// Sizes read from files and archives are never trusted for allocation: a
// plain file and a zip member alike are read into a buffer sized from the
// size the scan recorded (itself bounded by the per-file cap), and reading
// stops one byte past that size.
//
// Read and decode failures are values with fixed texts, never errors of the
// comparison; each is counted once per time it is handed out.
// Thread safety: a context belongs to one thread. The budget, the lane
// gates, the side store and the process-wide byte count are shared and
// guard themselves.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/analysis/media.hpp"
#include "core/analysis/settings.hpp"
#include "core/base/budget.hpp"
#include "core/fs/roots.hpp"
#include "core/image/image.hpp"
#include "core/image/verdict.hpp"

namespace pm::sidestore {
class SideStore;
}

namespace pm::analysis {

// Cached bytes are capped per context.
inline constexpr std::uint64_t kCompareByteCache = 25'165'824;
// Largest single read() of a source file.
inline constexpr std::uint64_t kCompareReadChunk = 4'194'304;
// The thumbnail size rendered on the way.
inline constexpr std::uint32_t kCompareThumbPx = 320;

inline constexpr std::string_view kTooLargeForBudget = "too large to compare within the memory budget";
inline constexpr std::string_view kFileTooLarge = "file too large to compare";
inline constexpr std::string_view kCouldNotRead = "could not read the file";
inline constexpr std::string_view kCouldNotDecode = "could not decode";

// A counting gate over the reads of one lane (a disk, or the side store):
// at most `limit` slots are out at once.
class LaneGate {
 public:
  // A limit of 0 is taken as 1: a lane must be readable.
  explicit LaneGate(std::uint32_t limit) : limit_(limit == 0 ? 1 : limit) {}
  LaneGate(const LaneGate&) = delete;
  LaneGate& operator=(const LaneGate&) = delete;

  // One read in flight; gives its slot back when it dies.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class LaneGate;
    explicit Slot(LaneGate* gate) : gate_(gate) {}
    LaneGate* gate_ = nullptr;
  };

  // Waits while every slot is out, then takes one.
  [[nodiscard]] Slot take();
  std::uint32_t limit() const { return limit_; }
  std::uint32_t in_flight() const;

 private:
  void give_back();
  const std::uint32_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::uint32_t in_flight_ = 0;
};

// Where each file's bytes are read, made by the compare stage. Everything is
// borrowed and must outlive the contexts that use it.
struct ReadPlan {
  std::span<LaneGate* const> gates;          // one per lane; the side-store lane among them
  std::span<const std::uint32_t> disk_lane;  // per file: the lane of the disk holding it
  std::span<const std::uint32_t> read_source;  // per file: the file read in its place
  std::uint32_t side_lane = 0;               // the side store's lane
};

enum class ReadFailure : std::uint8_t { too_large, other };
struct ReadError {
  ReadFailure kind = ReadFailure::other;
  std::string text;
};
template <typename T>
using ReadResult = std::expected<T, ReadError>;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A decode that gave no picture, with its fixed text.
struct CompareFailure {
  std::string text;
  bool too_large = false;  // counted as too_large, else as decode_failed
};
// A decoded picture (upright, holding its reservation) or why there is none.
using DecodedImage = std::variant<CompareFailure, DecodedPicture>;
using SharedImage = std::shared_ptr<const DecodedImage>;

inline const DecodedPicture* picture_of(const SharedImage& image) {
  return image ? std::get_if<DecodedPicture>(image.get()) : nullptr;
}

struct CompareContext {
  const MediaList& files;
  const AnalysisSettings& settings;
  DecodeBudget& budget;
  std::optional<ReadPlan> plan;
  std::shared_ptr<const sidestore::SideStore> side;
  std::optional<WritableRoots> thumbs;  // the thumbnail cache, when rendering on the way

  std::unordered_map<std::uint32_t, SharedImage> images;
  struct LastDecode {
    std::uint32_t file = 0;
    SharedImage image;
  };
  std::optional<LastDecode> last_decode;
  std::unordered_map<std::uint32_t, SharedBytes> bytes;
  std::uint64_t bytes_total = 0;
  Counts counts;
};

// A fresh context: empty caches, zero counters. `files`, `settings` and
// `budget` are borrowed for the context's life; the side store is shared.
CompareContext new_compare_context(const MediaList& files, const AnalysisSettings& settings,
                                   DecodeBudget& budget, std::optional<ReadPlan> plan,
                                   std::shared_ptr<const sidestore::SideStore> side,
                                   std::optional<WritableRoots> thumbs);
// Its counters; drops the caches, the slot (giving reservations back), the
// plan and the side store.
Counts finish_compare_context(CompareContext& ctx);

// Drops one file's cached bytes and picture.
void forget_file(CompareContext& ctx, std::uint32_t file);
// Drops every cached byte and picture and the keeper slot.
void clear_cluster_caches(CompareContext& ctx);

// File `file`'s bytes: cached, from the side store, from its fast copy or
// from itself, with max_file_bytes as the cap. Every success passes through
// cache_file_bytes.
[[nodiscard]] ReadResult<SharedBytes> read_compare_bytes(CompareContext& ctx, std::uint32_t file);

// The bytes of `file` (a plain file or a zip member) read from its source,
// refused with "{} bytes is over the per-file cap" of kind too_large when the
// recorded size (or a member's size now declared) exceeds `cap`. Takes no
// lane slot: the caller holds one where there is a plan. Counts files_read
// and bytes_read.
[[nodiscard]] ReadResult<std::vector<std::uint8_t>> read_media_bytes(CompareContext& ctx, const Media& file,
                                                                     std::uint64_t cap);

// Renders the file's thumbnail from `bytes` when the context has a cache
// (failures ignored) and caches the bytes while the 24 MiB cap allows.
void cache_file_bytes(CompareContext& ctx, std::uint32_t file, const SharedBytes& bytes);

// The file's upright picture, or its failure; cached until forgotten. A
// cached failure is counted again each time it is returned.
SharedImage decode_for_compare(CompareContext& ctx, std::uint32_t file);

// Decodes `bytes` holding `permit`, refusing a need over `half`. On failure
// the permit is given back.
DecodedImage decode_in_permit(std::span<const std::uint8_t> bytes, std::uint64_t half, DecodePermit permit);

// Largest per-tile mean difference (tiles of 16 x 16 from the top left) and
// mean difference over all samples, on the 0..255 scale.
struct PixelDifference {
  double tile = 0;
  double mean = 0;
};
// None when the sizes differ.
std::optional<PixelDifference> compare_pixels(const image::Image& a, const image::Image& b);

// Area-averaging resize to exactly width x height.
image::Image resize_to(const image::Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace pm::analysis
