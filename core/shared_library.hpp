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

#include "core/log.hpp"
#include "core/result.hpp"

namespace pm {

// Opens `file` (a soname, or a path) and resolves each of `names` in order.
// Fails naming the library and the loader's reason, or the missing function.
[[nodiscard]] Result<std::vector<void*>> open_shared_library(const char* file,
                                                             std::span<const char* const> names);

// The functions a caller takes, written once as an X-macro list of names:
// PM_LIBRARY_FIELD declares a member of the function's own type,
// PM_LIBRARY_NAME gives its name, PM_LIBRARY_TAKE fills the member from
// `symbols` (in list order, counting with `i`).
#define PM_LIBRARY_FIELD(name) decltype(&::name) name = nullptr;
#define PM_LIBRARY_NAME(name) #name,
#define PM_LIBRARY_TAKE(name) api.name = reinterpret_cast<decltype(api.name)>(symbols[i++]);

// Opens `file` on the first call from this call site (`Take` is the
// caller's own lambda) and fills an Api with `take(api, symbols)`. Gives the
// same Api, or nullptr when the library cannot be opened (logged once as a
// warning), to every later call.
template <typename Api, typename Take>
const Api* open_library_once(const char* file, std::span<const char* const> names, Take take) {
  static const Api* const api = [&]() -> const Api* {
    auto symbols = open_shared_library(file, names);
    if (!symbols) {
      log_line("WARN", symbols.error());
      return nullptr;
    }
    static Api loaded;
    take(loaded, *symbols);
    return &loaded;
  }();
  return api;
}

}  // namespace pm
