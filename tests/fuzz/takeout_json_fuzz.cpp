// Takeout JSON reading on arbitrary bytes: always a verdict, never a throw,
// and the sidecar's texts stay valid UTF-8. The input's first line also
// serves as a media name against an album made of its other lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/takeout/names.hpp"
#include "core/takeout/sidecar.hpp"
#include "core/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  pm::scan::ScannedFile rec;
  rec.rel_path = "Takeout/Google Photos/a/metadata.json";
  pm::takeout::read_takeout_json(in, rec);
  if (!rec.verdict) std::abort();
  if (rec.sidecar && rec.sidecar->title && !pm::text::is_valid_utf8(*rec.sidecar->title)) std::abort();

  const std::string valid = pm::text::lossy_utf8(in);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= valid.size() && lines.size() < 64; ++i) {
    if (i == valid.size() || valid[i] == '\n') {
      lines.push_back(valid.substr(start, i - start));
      start = i + 1;
    }
  }
  if (lines.size() < 2) return 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  for (std::size_t i = 1; i < lines.size(); ++i)
    rows.emplace_back(lines[i], i % 2 ? std::optional<std::string>(lines[i - 1]) : std::nullopt);
  const auto index = pm::takeout::takeout_json_names(rows);
  if (auto m = pm::takeout::sidecar_name_rules(index, lines[0]); m && m->position >= rows.size()) std::abort();
  return 0;
}
