/*
 * Wraps dlopen, dlsym, dlclose and dlerror. A null handle makes freeing a no-op and makes symbol
 * lookup return nullptr.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace olvarn::platform {

void* LoadLibrary(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }

void FreeLibrary(void* handle) {
  if (handle) dlclose(handle);
}

void* GetProcAddress(void* handle, const char* symbol) { return handle ? dlsym(handle, symbol) : nullptr; }

std::string LastLibraryError() {
  const char* e = dlerror();
  return e ? e : "";
}

// Stops at the first name that loads. The handle is set on every path, to nullptr when no name
// loads.
int LoadFirstLibrary(const std::vector<std::string>& candidates, void*& handle) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    handle = LoadLibrary(candidates[i]);
    if (handle) return static_cast<int>(i);
  }
  handle = nullptr;
  return -1;
}

}  // namespace olvarn::platform
