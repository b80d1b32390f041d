// Run-time binding of the system's OpenSSL 3 libraries: loaded by system
// name (or an absolute path) on first use, their entry points resolved into a
// process-wide table, unloaded on request or at shutdown.
#pragma once

#include "core/types.h"

namespace olvarn {

// Library names: a bare name looked up by the system loader ("libssl.so.3")
// or an absolute path; anything else is refused at load time.
void SetSSLLibraryNames(const String& cryptoLibrary, const String& sslLibrary, const String& sslLibrary2);
bool LoadSSLLibrary();
bool IsSSLLoaded();
bool UnloadSSLLibrary();
// The bound entry point, nullptr when not loaded or missing from the library.
void* SSLEntryPoint(const char* name);
// Full paths of the loaded modules ('' when not loaded).
String SSLCryptoLibraryPath();
String SSLLibraryPath();
int SSLBoundEntryPointCount();
void SSLRemoveState(unsigned long n);
void SSLEVPCleanup();
void SSLCryptoCleanup();

}  // namespace olvarn
