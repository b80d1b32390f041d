// Loading the Oracle client library: where it is found and the table of its
// bound entry points. A library is loaded once per path and stays loaded
// until the end of the process (or UnloadOCIClients).
#pragma once

#include "core/exceptions.h"
#include "core/types.h"
#include "data/oracle/oci_api.h"

namespace olvarn {

// An error of the client layer itself (no library, no home), as opposed to
// an error the server or the client library reports (EOraError).
class EOraClientError : public Exception {
  OLVARN_EXCEPTION_BODY(EOraClientError, Exception)
};

// File name of the client library, found by the loader's search path.
inline constexpr const char16_t* OCILibraryFileName = u"libclntsh.so";

// The library file to load: HOME_PATH (the folder of the client libraries),
// else ORA_HOME (an Oracle home folder; its lib/ folder holds the library),
// else the ClientLibrary setting of section [ORA], else the file name alone.
// Raises EOraClientError "Not found Oracle Home" for an ORA_HOME that is a
// number (a registry home) or a folder without the library.
String LocateOCILibrary(const String& homePath, const String& oracleHome);

// The bound client of that file, loaded on first use. Raises EOraClientError
// naming the library, what to set and the loader's text when the library
// cannot be loaded, or naming the entry point that it lacks.
const oci::TClient& OCIClient(const String& libraryPath);

// Unloads every client (tests; no session may remain).
void UnloadOCIClients();

}  // namespace olvarn
