/*
 * Loads one planned source into memory while checking it against its scan identity, then decides
 * whether the library copy receives rewritten bytes or the source's own. The JPEG head yields
 * facts about existing metadata, these and the file's effective row yield the values to write, and
 * the rewriter turns them into new bytes. When the head cannot be walked, or the rewrite fails or
 * changes nothing, the outcome falls back to the source bytes plus a sidecar. A single buffer
 * serves all these steps, so it is given away only at the end of a path.
 */
#include "core/repair/enrich.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "core/fs/scratch.hpp"
#include "core/hash/hash.hpp"
#include "core/scan/light_key.hpp"

namespace pm::repair {
namespace {

constexpr std::string_view kSourceChanged = "the source changed since the scan (its size, start or end differ); scan again";

// Keeps what it is given in one buffer, and refuses anything past the
// planned size + 1 byte: a source that grew since the scan must not fill
// memory before the check after the read would refuse it anyway.
class BoundedBufferSink final : public hashio::ByteSink {
 public:
  // The limit lies one byte past the plan so that growth becomes visible: with 10 bytes planned,
  // 10 are accepted, while an 11th reaches the limit of 11 and fails the write. The buffer is
  // borrowed and must outlive the sink.
  BoundedBufferSink(std::vector<std::uint8_t>& out, std::uint64_t planned) : out_(out), limit_(planned + 1) {}

  hashio::IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    // Taking the smaller value first keeps the unsigned subtraction from wrapping; a full buffer
    // gives room 0.
    const std::uint64_t room = limit_ - std::min<std::uint64_t>(limit_, out_.size());
    const std::uint64_t take = std::min<std::uint64_t>(room, bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (out_.size() >= limit_) {
      return std::unexpected(hashio::IoError{hashio::ErrorKind::invalid_data, std::string(kSourceChanged), true});
    }
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t limit_;
};

// Compares whole path components, so a folder whose name merely contains the staging name does not
// match.
bool in_staging(const std::filesystem::path& path) {
  return std::any_of(path.begin(), path.end(), [](const auto& part) { return part.native() == kStagingFolderName; });
}

// Reads the whole source into `out`, verified against its scan identity;
// gives its BLAKE3 hex or the failure's text.
Result<std::string> read_source(const EnrichSource& src, hashio::ZipArchiveCache& zip_cache,
                                std::vector<std::uint8_t>& out) {
  out.clear();
  // Memory for the planned size is claimed before anything is opened, so the size limit in
  // enrich_metadata has to be applied first.
  out.reserve(src.planned_size);
  BoundedBufferSink sink(out, src.planned_size);
  auto verify = [&](hashio::ByteReader& reader) -> Result<std::string> {
    auto d = hashio::read_verified(reader, &sink, src.identity, src.planned_size, &read::format_light_key);
    if (!d) return fail(std::move(d.error().text));
    return std::move(d->blake3);
  };
  // Staging is tested before the zip member: a staged path is read as a file in its own right even
  // when a member name is set. With the tests swapped, such a file would be opened as an archive.
  if (in_staging(src.path)) {
    auto reader = hashio::open_long_path_file(src.path);
    if (!reader) return fail(std::move(reader.error().text));
    return verify(*reader);
  }
  if (!src.zip_member.empty()) {
    auto archive = hashio::cached_zip_archive(zip_cache, src.path);
    if (!archive) return fail(std::move(archive.error().text));
    auto stream = (*archive)->open_member(src.zip_member);
    if (!stream) return fail(std::move(stream.error()));
    hashio::MemberReader reader(std::move(*stream));
    return verify(reader);
  }
  auto fd = hashio::open_for_reading(src.path);
  if (!fd) return fail(std::move(fd.error().text));
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  hashio::FileReader reader = hashio::wrap_file_reader(std::move(*fd));
  return verify(reader);
}

ByteView view(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

EnrichOutcome unchanged(std::vector<std::uint8_t> bytes, std::string blake3, std::vector<std::string> fields,
                        std::string_view method) {
  EnrichOutcome o;
  // The size is taken, and the first hash copied, before the moves below empty their sources.
  o.size = bytes.size();
  o.bytes = std::move(bytes);
  o.library_blake3 = blake3;
  o.source_blake3 = std::move(blake3);
  o.fields = std::move(fields);
  o.method = method;
  o.identity = "media_bytes_unchanged";
  return o;
}

}  // namespace

std::string saved_head_path(std::string_view source_blake3) {
  // A hash shorter than two characters has no prefix to fan out on and goes under "00": "a" gives
  // "_Recovery/_Metadata/00/a.jpghead".
  const std::string_view fan = source_blake3.size() < 2 ? std::string_view("00") : source_blake3.substr(0, 2);
  return "_Recovery/_Metadata/" + std::string(fan) + "/" + std::string(source_blake3) + ".jpghead";
}

Result<std::optional<EnrichOutcome>> enrich_metadata(const EnrichSource& source, const EnrichmentInputs& inputs,
                                                     hashio::ZipArchiveCache& zip_cache) {
  const auto effective = inputs.effective.find(source.file_id);
  // Both cases return nothing rather than an error, before any read. A source of exactly
  // kMaxEnrichBytes is still enriched.
  if (effective == inputs.effective.end() || source.planned_size > kMaxEnrichBytes) return std::nullopt;

  std::vector<std::uint8_t> bytes;
  auto blake3 = read_source(source, zip_cache, bytes);
  if (!blake3) return fail(std::move(blake3.error()));

  // Moves the buffer and the hash out, so it can run once at most and its result is returned
  // immediately. The fields are planned here without JPEG facts, and stay empty when nothing is
  // planned for the file.
  auto sidecar = [&]() {
    auto planned = enrichment_values_for_file(inputs, source.file_id);
    std::vector<std::string> fields = planned ? std::move(planned->fields) : std::vector<std::string>{};
    return unchanged(std::move(bytes), std::move(*blake3), std::move(fields), "xmp_sidecar");
  };

  auto found = find_metadata_segments(view(bytes));
  if (!found) return sidecar();
  FileFacts facts;
  facts.exif_dto = std::move(found->exif_dto);
  facts.exif_digitized = std::move(found->exif_digitized);
  facts.exif_offset = std::move(found->exif_offset);
  facts.exif_caption = std::move(found->exif_caption);
  facts.has_gps = found->has_gps;
  facts.has_xmp = found->has_xmp;
  MetadataValues values = metadata_values(effective->second, facts);
  if (values.fields.empty()) return unchanged(std::move(bytes), std::move(*blake3), {}, "none");

  auto rewritten = rewrite_jpeg_metadata(view(bytes), values);
  if (!rewritten || rewritten->bytes == bytes) return sidecar();

  EnrichOutcome o;
  // The head is cut from the source buffer, not from the rewritten bytes, and its path needs the
  // source hash; both must happen before that hash is moved into the outcome.
  SavedHead head;
  head.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(rewritten->head_size));
  head.blake3 = hash::blake3_hex(view(head.bytes));
  head.size = head.bytes.size();
  head.path = saved_head_path(*blake3);
  o.head = std::move(head);
  o.bytes = std::move(rewritten->bytes);
  o.size = o.bytes.size();
  o.library_blake3 = hash::blake3_hex(view(o.bytes));
  o.source_blake3 = std::move(*blake3);
  // Only a packet carries a title; a copy whose own XMP kept it out does
  // not, and the record says so until the build's sidecar step puts the
  // title beside the copy and adds the field.
  o.fields = std::move(values.fields);
  if (!rewritten->packet_inserted) std::erase(o.fields, std::string("title"));
  o.method = "exif";
  o.identity = "scan_data_identical";
  return o;
}

}  // namespace pm::repair
