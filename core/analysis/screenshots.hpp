// Screen captures: photos without any camera data whose name, user comment
// or pixel size gives them away. Each one later becomes a group of its own
// with no keeper and no automatic action; a person decides in review, so
// the rules lean towards asking rather than towards certainty.
// Thread safety: pure functions; the shared pattern is compiled once, on
// first use, and may be used by every thread.
#pragma once
#include <cstdint>
#include <vector>

#include "core/analysis/media.hpp"
#include "core/analysis/settings.hpp"
#include "core/base/pattern.hpp"

namespace pm::analysis {

// The screen-capture words of several languages, searched anywhere in a
// file name ignoring case, and a messenger's "IMG-20240101-WA0001" name,
// which must start the name.
const Pattern& screenshot_re();

// True when width by height, in either order, is one of the screen sizes
// of common phones, tablets and displays.
bool is_screen_size(std::uint32_t width, std::uint32_t height);

// Whether a file looks like a screen capture: a photo with no camera make
// or model and known to have no exposure data (unknown does not do), and a screenshot name (the last component of its
// zip entry or relative path), a user comment that is just "screenshot"
// (any ASCII case, white space around it), or a screen size with a PNG
// extension, with no EXIF, or with unknown EXIF and no orientation,
// capture date or GPS position.
bool is_screenshot(const Media& file);

// The assets whose primary file `is_screenshot`, in asset order. Consumed
// assets and members of duplicate, same_photo, resaved and smaller_copy
// groups are already copies of something kept and are not looked at;
// keepers, and members of burst and lookalike groups, are.
std::vector<std::uint32_t> find_screenshots(const WorkingTables& tables);

}  // namespace pm::analysis
