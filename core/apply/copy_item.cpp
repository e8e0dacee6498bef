/*
 * Turns one planned item into a library file, or finds it already there, and reports the outcome
 * as a value. An item not planned for enrichment in place is either reported as present or handed
 * to plain_copy. The others may first claim a staged copy, which is moved in as it is when its
 * head lacks nothing, and otherwise serves as the source that enrich_metadata reads. The enriched
 * bytes are then written from memory, after the original head has been saved. From the claim on,
 * `held` owns the staged copy, and an exit must first have moved it, deleted it or given it back.
 */
#include "core/apply/copy_item.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "core/fs/scratch.hpp"
#include "core/library/copy.hpp"
#include "core/repair/enrich.hpp"
#include "core/repair/jpeg.hpp"

namespace pm::apply {
namespace {

using library::Copied;
using library::CopyFailed;
using library::ItemCopyResult;

// A staged copy is judged by its head alone: the metadata lives there.
constexpr std::size_t kStagedCheckBytes = 262'144;

// Reads a buffer the caller owns.
class SpanReader final : public hashio::ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  hashio::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    // `at_` never passes the end, so the subtraction cannot wrap. Ten bytes read through a
    // four-byte buffer come as 4, 4, 2 and then 0, which tells the reader it is at the end.
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A failed commit hands back only text, so the kind of error is recovered from that text.
bool already_exists(const std::string& text) {
  return library::file_error(text).kind == hashio::ErrorKind::already_exists;
}

// Builds the same error a refused placement gives, so a target that turned up during a quick move
// reads like one met while writing.
CopyFailed appeared(const CopyPlanItem& item) {
  return CopyFailed{library::placement_failure_text(
      item.dest_path, hashio::IoError{hashio::ErrorKind::already_exists, "", false, EEXIST})};
}

// True when the staged JPEG's head already holds every value the file
// should carry. Any failure to tell is false: the copy then goes the long way.
bool staged_carries_everything(const std::filesystem::path& scratch, std::int64_t file_id,
                               const repair::EnrichmentInputs& inputs) {
  // Without effective values for the file there is nothing to compare the head with.
  const auto effective = inputs.effective.find(file_id);
  if (effective == inputs.effective.end()) return false;
  auto reader = hashio::open_long_path_file(scratch);
  if (!reader) return false;
  std::vector<std::uint8_t> head(kStagedCheckBytes);
  std::size_t have = 0;
  // One read may return less than asked for, so this goes on until the buffer is full or a read
  // gives 0. A 100,000-byte file ends with `have` at 100,000.
  while (have < head.size()) {
    auto n = reader->read(std::span(head).subspan(have));
    if (!n) return false;
    if (*n == 0) break;
    have += *n;
  }
  // The view ends at `have`, which keeps the zero fill behind a short file out of the parsing.
  const repair::ByteView bytes{head.data(), have};
  if (!repair::walk_jpeg_segments(bytes)) return false;
  auto found = repair::find_metadata_segments(bytes);
  if (!found) return false;
  // The extension comes from the planned facts, but the metadata must come from the staged bytes
  // themselves, as they are what would be moved in.
  repair::FileFacts facts;
  if (const auto planned = inputs.facts.find(file_id); planned != inputs.facts.end()) facts.ext = planned->second.ext;
  facts.exif_dto = std::move(found->exif_dto);
  facts.exif_digitized = std::move(found->exif_digitized);
  facts.exif_offset = std::move(found->exif_offset);
  facts.exif_caption = std::move(found->exif_caption);
  facts.has_gps = found->has_gps;
  facts.has_xmp = found->has_xmp;
  return repair::metadata_values(effective->second, facts).fields.empty();
}

// Carries over the saved head's path, hash and size, not its bytes, which are written separately.
library::EnrichmentResult enrichment_of(const repair::EnrichOutcome& o) {
  library::EnrichmentResult e{o.method, o.fields, o.identity, o.library_blake3, o.size, std::nullopt};
  if (o.head) e.head = library::SavedHeadRecord{o.head->path, o.head->blake3, o.head->size};
  return e;
}

std::optional<std::filesystem::path> root_of(const CopyPlanItem& item) {
  return item.source_root ? std::optional<std::filesystem::path>(*item.source_root) : std::nullopt;
}

// A light identity is no content hash, so it yields an empty text rather than passing for one.
std::string scan_blake3(const CopyPlanItem& item) {
  return item.identity.kind == hashio::ScanIdentity::Kind::blake3 ? item.identity.text : std::string();
}

// The planned hash wins over the scan's. No size is given because nothing was written.
ItemCopyResult present(const CopyPlanItem& item) {
  return Copied{item.expected_blake3.value_or(scan_blake3(item)), std::nullopt, std::nullopt};
}

ItemCopyResult plain_copy(const CopyPlanItem& item, const WritableRoots& roots, WriterContext& writer,
                          const library::StagedCopies& staged) {
  const hashio::SourceItem source{item.identity, item.source_path, item.zip_entry, item.size};
  auto written = library::write_copy(roots, item.target, source, writer.zip_cache, writer.disk_lock, *writer.sys,
                                     staged);
  if (written) return Copied{std::move(written->blake3), written->bytes, std::nullopt};
  const hashio::IoError& error = written.error();
  // Only a light-keyed item can end as SourceUnreadable; the same read error on a blake3-keyed one
  // is a CopyFailed.
  if (item.identity.kind == hashio::ScanIdentity::Kind::light &&
      hashio::is_unreadable_source(error, item.source_path, root_of(item)))
    return library::SourceUnreadable{error.text};
  return CopyFailed{library::placement_failure_text(item.dest_path, error)};
}

}  // namespace

ItemCopyResult copy_plan_item(const CopyPlanItem& item, const WritableRoots& roots,
                              const std::filesystem::path& library_root, const repair::EnrichmentInputs& inputs,
                              WriterContext& writer, const library::StagedCopies& staged) {
  io::Sys& sys = writer.sys ? *writer.sys : io::posix_sys();
  if (!item.enrich_in_place) return item.already_present ? present(item) : plain_copy(item, roots, writer, staged);

  std::optional<library::StagedCopy> held;
  const auto give_back = [&] {
    library::return_staged_copy(held, roots, staged);
    held.reset();
  };
  // A failed removal is ignored: the library copy is in place by then, and a leftover scratch file
  // must not fail the item.
  const auto drop_held = [&] {
    if (held) (void)remove_scratch_file(roots, held->scratch, sys);
    held.reset();
  };
  // Staged copies are claimed by content hash, so a light-keyed item never holds one.
  if (item.identity.kind == hashio::ScanIdentity::Kind::blake3 && staged.take)
    if (auto scratch = staged.take(roots, item.identity.text))
      held = library::StagedCopy{item.identity.text, std::move(*scratch)};

  if (held && !item.already_present && staged_carries_everything(held->scratch, item.file_id, inputs)) {
    auto moved = commit_scratch_file(roots, held->scratch, item.target, item.size, sys);
    if (moved) {
      held.reset();
      return Copied{item.identity.text, item.size,
                    library::EnrichmentResult{"none", {}, "media_bytes_unchanged", item.identity.text, item.size,
                                              std::nullopt}};
    }
    // Failures other than an existing target fall through with `held` still set, and the item
    // takes the longer way.
    if (already_exists(moved.error())) {
      give_back();
      return appeared(item);
    }
  }

  repair::EnrichSource source{item.identity, item.source_path, item.zip_entry, item.file_id, item.size};
  if (held) {
    // The scratch file is the content itself, not an archive, so the member name has to go along
    // with the old path.
    source.path = held->scratch;
    source.zip_member.clear();
  }
  Result<std::optional<repair::EnrichOutcome>> enriched;
  {
    // A staged copy lies in the library, not on the source's disk.
    std::unique_lock<std::mutex> lock;
    if (!held && writer.disk_lock) lock = std::unique_lock(*writer.disk_lock);
    enriched = repair::enrich_metadata(source, inputs, writer.zip_cache);
  }
  if (!enriched) {
    give_back();
    return CopyFailed{std::move(enriched.error())};
  }
  // No outcome and no error means there is nothing to enrich. The staged copy goes back first, so
  // that plain_copy, given the same `staged`, can still use it.
  if (!*enriched) {
    give_back();
    return item.already_present ? present(item) : plain_copy(item, roots, writer, staged);
  }
  repair::EnrichOutcome& out = **enriched;
  // The head is saved before the enriched file is placed; if that fails, no copy with a changed
  // head is written without its original.
  if (out.head) {
    const std::string_view bytes(reinterpret_cast<const char*>(out.head->bytes.data()), out.head->bytes.size());
    if (auto saved = library::write_library_file(roots, library_root, out.head->path, bytes, sys); !saved) {
      give_back();
      return CopyFailed{fmt::format("original header: {}", saved.error().text)};
    }
  }
  auto result = [&](std::optional<std::uint64_t> size) {
    return Copied{out.source_blake3, size, enrichment_of(out)};
  };
  if (item.already_present) {
    drop_held();
    return result(std::nullopt);
  }
  // Equal hashes mean enrichment left the bytes alone, so the staged file can be moved instead of
  // written again. If the move fails for another reason than an existing target, the bytes in
  // memory are written below.
  if (held && out.library_blake3 == out.source_blake3) {
    auto moved = commit_scratch_file(roots, held->scratch, item.target, item.size, sys);
    if (moved) {
      held.reset();
      return result(out.size);
    }
    if (already_exists(moved.error())) {
      give_back();
      return appeared(item);
    }
  }
  // What is written is checked against the hash of the enriched bytes; the scan identity would no
  // longer match them.
  SpanReader reader(out.bytes);
  auto written = library::write_via_partial(roots, item.target, reader, hashio::ScanIdentity::blake3(out.library_blake3),
                                            out.size, std::nullopt, nullptr, sys);
  if (!written) {
    give_back();
    return CopyFailed{library::placement_failure_text(item.dest_path, written.error())};
  }
  drop_held();
  return result(written->bytes);
}

}  // namespace pm::apply
