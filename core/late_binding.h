// Functions of system libraries bound by name at run time, so that a program
// runs where a library or a function is missing: the caller gets null and
// falls back. Each library is loaded once (also when loading failed, so a
// missing library is not searched again) and stays loaded until the process
// ends.
#pragma once

#include <string>

namespace olvarn {

// The address of `functionName` in the library of that file name (compared
// exactly), or nullptr when the library or the function is missing.
void* BindDLLFunction(const std::string& libraryName, const char* functionName);

// Frees every bound library; later calls load them again. Run at the end of
// the process; callers must no longer hold addresses from before.
void FreeBoundDLLs();

}  // namespace olvarn
