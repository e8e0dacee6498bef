#include "core/analysis/screenshots.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/text.hpp"

namespace pm::analysis {
namespace {

// Width by height as the devices report them, portrait phones first.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 36> kScreenSizes = {{
    {640, 1136},  {750, 1334},  {828, 1792},  {1080, 1920}, {1125, 2436}, {1170, 2532},
    {1179, 2556}, {1242, 2208}, {1242, 2688}, {1284, 2778}, {1290, 2796}, {1206, 2622},
    {1320, 2868}, {720, 1280},  {1080, 2340}, {1080, 2400}, {1440, 2560}, {1440, 3040},
    {1440, 3200}, {1440, 3120}, {1366, 768},  {1920, 1080}, {2560, 1440}, {1440, 900},
    {1280, 800},  {2560, 1600}, {2880, 1800}, {3024, 1964}, {3456, 2234}, {3840, 2160},
    {1536, 2048}, {1668, 2224}, {1668, 2388}, {2048, 2732}, {1640, 2360}, {1488, 2266},
}};

std::string_view last_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool has_screenshot_name(const Media& file) {
  // Made valid UTF-8 only to be matched: "ö" in the pattern must meet a
  // well-formed "ö", and the record keeps its bytes.
  return screenshot_re().matches(text::lossy_utf8(last_component(file.own_path())));
}

bool has_screenshot_comment(const Media& file) {
  if (!file.user_comment) return false;
  const std::string_view word = text::trim_white_space(*file.user_comment);
  constexpr std::string_view kWord = "screenshot";
  if (word.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

bool has_screenshot_size(const Media& file) {
  if (!file.width || !file.height || !is_screen_size(*file.width, *file.height)) return false;
  if (file.ext == "png") return true;
  // Screen captures are written without EXIF: a file known to have it is
  // taken for a camera's, and when it is unknown, an orientation, capture
  // date or GPS position is taken as a trace of it.
  if (!file.has_exif) return !file.orientation && !file.exif_dto && !file.gps;
  return !*file.has_exif;
}

}  // namespace

const Pattern& screenshot_re() {
  static const Pattern re = Pattern::fixed(
      "(screenshot|screen shot|bildschirmfoto|ekran g[öo]r[üu]nt[üu]s[üu]|ekran resmi|capture d.[ée]cran|"
      "^img-\\d{8}-wa\\d+)",
      {.caseless = true});
  return re;
}

bool is_screen_size(std::uint32_t width, std::uint32_t height) {
  for (const auto& [w, h] : kScreenSizes)
    if ((width == w && height == h) || (width == h && height == w)) return true;
  return false;
}

bool is_screenshot(const Media& file) {
  // Only a file known to lack exposure data qualifies: an unknown flag
  // (a record from before it was read) is no evidence of a screen capture.
  if (file.kind != "photo" || file.make || file.model || file.camera_exposure != false) return false;
  return has_screenshot_name(file) || has_screenshot_comment(file) || has_screenshot_size(file);
}

std::vector<std::uint32_t> find_screenshots(const WorkingTables& tables) {
  const auto& assets = tables.assets.assets;
  std::vector<bool> copied(assets.size(), false);
  for (const auto& [key, members] : tables.groups) {
    if (key.cls != AnalysisClass::duplicate && key.cls != AnalysisClass::same_photo &&
        key.cls != AnalysisClass::resaved && key.cls != AnalysisClass::smaller_copy)
      continue;
    for (const GroupMember& m : members)
      if (m.asset < copied.size()) copied[m.asset] = true;
  }

  std::vector<std::uint32_t> found;
  for (std::uint32_t a = 0; a < assets.size(); ++a) {
    if ((a < tables.consumed.size() && tables.consumed[a]) || copied[a]) continue;
    if (is_screenshot(tables.files[assets[a].primary])) found.push_back(a);
  }
  return found;
}

}  // namespace pm::analysis
