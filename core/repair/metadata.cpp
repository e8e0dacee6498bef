#include "core/repair/metadata.hpp"

namespace pm::repair {

Result<EnrichmentInputs> load_enrichment_inputs(db::JobDatabase&, std::int64_t) { return EnrichmentInputs{}; }
MetadataValues metadata_values(const StoredEffectiveDate&, const FileFacts&) { return {}; }
std::optional<MetadataValues> enrichment_values_for_file(const EnrichmentInputs&, std::int64_t) { return std::nullopt; }
bool plan_file_enrichment(const EnrichmentInputs&, std::int64_t) { return false; }
bool is_jpeg_ext(std::string_view) { return false; }
std::string offset_text(std::int64_t) { return {}; }
std::string build_xmp_packet(const XmpValues&) { return {}; }
std::string xml_escape(std::string_view) { return {}; }

}  // namespace pm::repair
