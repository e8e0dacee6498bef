// The table the build packs from the interface's output and links in with
// asm(".incbin") (library pm-ui-assets).
#include <cstdio>
#include <cstdlib>

#include "app/assets/assets.hpp"

extern "C" const std::uint8_t pm_ui_assets_data[];
extern "C" const std::uint8_t pm_ui_assets_end[];

namespace pm::app::assets {

const Table& embedded() {
  static const Table table = [] {
    auto t = Table::parse({pm_ui_assets_data, static_cast<std::size_t>(pm_ui_assets_end - pm_ui_assets_data)});
    if (!t) {
      // The packer wrote these bytes in this build: a failure is a build fault.
      std::fprintf(stderr, "embedded interface: %s\n", t.error().c_str());
      std::abort();
    }
    return std::move(*t);
  }();
  return table;
}

}  // namespace pm::app::assets
