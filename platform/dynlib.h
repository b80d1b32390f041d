// Loading shared libraries by name and binding their functions.
#pragma once

#include <string>
#include <vector>

namespace olvarn::platform {

// A handle of dlopen; nullptr when the library cannot be loaded.
void* LoadLibrary(const std::string& name);
void FreeLibrary(void* handle);
void* GetProcAddress(void* handle, const char* symbol);
// The last dlerror() text.
std::string LastLibraryError();
// Loads the first of the candidate names that loads; returns its index, or -1.
int LoadFirstLibrary(const std::vector<std::string>& candidates, void*& handle);

}  // namespace olvarn::platform
