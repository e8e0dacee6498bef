// Libraries opened when first needed, not at start-up: the image codecs
// (libheif pulls in the HEVC and AV1 decoders and encoders, LibRaw its colour
// and OpenMP libraries, libtiff five compression libraries) and libcrypto.
// Loading them and running their initialisers cost every start of a process
// tens of milliseconds, though most runs never meet a HEIC, RAW or TIFF file
// and hash nothing with SHA-256.
//
// A caller opens its library once per process, names the functions it
// takes from the library's own header (`decltype(&function)`), so a changed
// signature still fails the build, and says what a missing library means
// for its own work.
// Thread safety: open_shared_library may run on any thread; a handle that
// opened is never closed, so resolved functions stay valid for the life of
// the process.
#pragma once
#include <span>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/result.hpp"

namespace pm {

// Opens `file` (a soname, or a path) and resolves each of `names` in order.
// Fails naming the library and the loader's reason, or the missing function.
[[nodiscard]] Result<std::vector<void*>> open_shared_library(const char* file,
                                                             std::span<const char* const> names);

// PM_LIBRARY_API(Api, LIST) declares the struct `Api` for the functions a
// caller takes, written once as an X-macro list of names (`LIST(X)` gives
// `X(name)` for each): a member of each function's own type, their names
// (`kNames`) and `take`, which fills the members from the resolved symbols
// in list order.
#define PM_LIBRARY_FIELD(name) decltype(&::name) name = nullptr;
#define PM_LIBRARY_NAME(name) #name,
#define PM_LIBRARY_TAKE(name) api.name = reinterpret_cast<decltype(api.name)>(symbols[i++]);
#define PM_LIBRARY_API(Api, LIST)                                       \
  struct Api {                                                          \
    LIST(PM_LIBRARY_FIELD)                                              \
    static constexpr const char* kNames[] = {LIST(PM_LIBRARY_NAME)};    \
    static void take(Api& api, const std::vector<void*>& symbols) {     \
      std::size_t i = 0;                                                \
      LIST(PM_LIBRARY_TAKE)                                             \
    }                                                                   \
  }

// Opens `file` on the first call for this Api (a PM_LIBRARY_API struct,
// used for one library) and fills it. Gives the same Api, or nullptr when
// the library cannot be opened (logged once as a warning), to every later
// call.
template <typename Api>
const Api* open_library_once(const char* file) {
  static const Api* const api = [&]() -> const Api* {
    auto symbols = open_shared_library(file, Api::kNames);
    if (!symbols) {
      log_line("WARN", symbols.error());
      return nullptr;
    }
    static Api loaded;
    Api::take(loaded, *symbols);
    return &loaded;
  }();
  return api;
}

}  // namespace pm
