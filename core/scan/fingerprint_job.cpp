#include "core/scan/fingerprint_job.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include "core/scan/fingerprint_step.hpp"
#include "core/image/signature.hpp"
#include "core/takeout/sidecar.hpp"
#include "core/image/verdict.hpp"

namespace pm {
namespace {

bool is_hex64(const std::optional<std::string>& text) {
  return text && text->size() == 64 &&
         std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

bool fingerprint_decodes(std::string_view ext) {
  for (std::string_view e : {"jpg", "jpe", "png", "tif", "gif", "bmp", "jpeg", "tiff", "webp"})
    if (ext == e) return true;
  return false;
}

bool decode_wanted(scan::DecodeCheck mode, std::int64_t queued_before, std::uint64_t short_queue) {
  switch (mode) {
    case scan::DecodeCheck::never: return false;
    case scan::DecodeCheck::always: return true;
    case scan::DecodeCheck::adaptive: break;
  }
  const std::int64_t waiting = std::max<std::int64_t>(queued_before - 1, 0);
  return static_cast<std::uint64_t>(waiting) < short_queue;
}

void fingerprint_file(scan::ReadItem&& item, bool decode, const FingerprintContext& ctx) {
  scan::ScannedFile& rec = item.record;
  const scan::FileKind kind = rec.kind;
  const bool whole = item.read.whole();
  const bool decodable_photo = kind == scan::FileKind::photo && fingerprint_decodes(rec.ext) && whole;
  // An exact copy of a photo met earlier in this scan takes that photo's
  // results: the same bytes decode to the same fields.
  const bool memo = ctx.memo && !ctx.fingerprint_step && ctx.decode_budget && decodable_photo &&
                    is_hex64(item.read.blake3);
  std::optional<read::MemoEntry> known;
  if (memo) known = ctx.memo->find(*item.read.blake3);
  read::FingerprintStep step = ctx.fingerprint_step ? ctx.fingerprint_step : &read::fingerprint_step;
  read::read_media(item.read, rec.ext, kind, ctx.decode_budget, rec, known ? nullptr : step);
  // The step is read_media's last one, so its fields can be taken over here.
  if (known) read::apply_step_fields(*known, rec);
  std::optional<read::MemoEntry> learned;
  if (memo && !known) learned = read::step_fields(rec);

  if (decode && decodable_photo) {
    if (known && known->checked) {
      rec.pixel_digest = known->pixel_digest;
    } else {
      DecodeVerdict verdict = decode_verdict(item.read.head, *ctx.decode_budget, ctx.max_decode_need);
      if (auto* picture = std::get_if<DecodedPicture>(&verdict))
        rec.pixel_digest = encode_pixel_digest(*picture);
      else
        rec.pixel_digest.reset();
      if (memo) {
        if (!learned) learned = std::move(known);
        learned->checked = true;
        learned->pixel_digest = rec.pixel_digest;
      }
    }
  }
  if (learned) ctx.memo->remember(*item.read.blake3, std::move(*learned));

  const bool stage = ctx.staging && (kind == scan::FileKind::photo || kind == scan::FileKind::video) &&
                     !rec.verdict && whole && is_hex64(rec.blake3);
  const bool probe = ctx.match_index && decodable_photo && rec.phash.has_value();
  if (stage || probe) {
    // One buffer for the feed, the index and the store: moved, not copied.
    // The buffer goes back to the reading step's shelf when the last holder
    // lets go of it.
    auto content = SharedBytes(new scan::Bytes(std::move(item.read.head)), [](const scan::Bytes* b) {
      read::give_read_buffer(std::move(*const_cast<scan::Bytes*>(b)));
      delete b;
    });
    if (stage) offer_to_staging(*ctx.staging, *rec.blake3, content);
    if (probe)
      if (auto p = sidestore::build_match_probe(rec)) ctx.match_index->enter(*p, content);
  }

  if (item.is_json) {
    const auto& head = item.read.head;
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    takeout::read_takeout_json(text, rec);
  }

  read::give_read_buffer(std::move(item.read.head));
  item.read = scan::FileRead{};
  if (ctx.read_budget_owed) *ctx.read_budget_owed += item.reserved;
  else ctx.read_budget->release(item.reserved);
  if (ctx.writer) ctx.writer(std::move(rec));
}

void run_fingerprint_worker(read::ItemQueue& queue, read::ReadCounters& counters, scan::DecodeCheck mode,
                            std::uint64_t short_queue, const FingerprintContext& ctx) {
  read::RecordBatcher out(ctx.records, ctx.writer);
  FingerprintContext local = ctx;
  local.writer = out.sender();
  std::uint64_t owed = 0;
  local.read_budget_owed = &owed;
  auto next = [&] {
    if (auto batch = queue.try_receive()) return batch;
    // About to wait for work: the records held here go to the writer now
    // only when nothing is queued for it (it may be waiting for them).
    // Otherwise they wait to fill their batch: the record channel is
    // bounded in batches, and part-full ones would leave it holding less
    // than the writer's next slice of 10,000, so that the writer, having
    // drained it, would wait for the pool. All are sent when the work ends.
    if (!ctx.records || ctx.records->size() == 0) out.flush();
    return queue.receive();
  };
  while (auto batch = next()) {
    read::read_ahead(*batch);
    for (auto& item : *batch) {
      const std::int64_t before = counters.queued.fetch_sub(1, std::memory_order_relaxed);
      if (!item.path.empty())
        if (auto failed = read::read_handed_file(item)) {
          out.add(std::move(*failed));
          continue;
        }
      fingerprint_file(std::move(item), decode_wanted(mode, before, short_queue), local);
    }
    // The batch's files are done with: their bytes go back before this
    // worker takes more or waits.
    if (owed) ctx.read_budget->release(std::exchange(owed, 0));
    queue.give_spare(std::move(*batch));
  }
}

}  // namespace pm
