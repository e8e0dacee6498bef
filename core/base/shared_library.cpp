#include "core/base/shared_library.hpp"

#include <dlfcn.h>

#include <string>

namespace pm {

Result<std::vector<void*>> open_shared_library(const char* file, std::span<const char* const> names) {
  // Local symbols: the codec's own dependencies must not resolve anything of
  // ours or of another codec.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(std::string("cannot load ") + file + ": " + (why ? why : "unknown reason"));
  }
  std::vector<void*> found;
  found.reserve(names.size());
  for (const char* name : names) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
      dlclose(handle);
      return fail(std::string("cannot load ") + file + ": it has no function " + name);
    }
    found.push_back(symbol);
  }
  return found;
}

}  // namespace pm
