// Where the PostgreSQL client library is loaded from.
//
// In order: a folder "libpq" beside the program, a folder "libpq" beside the
// program's folder, the program's resource bundle "libpq" (an archive holding
// libpq.so.5, the files to place beside it and a ".sha3" digest companion for
// each) extracted into the user's private cache folder, and otherwise the
// system's libpq.so.5.
#pragma once

#include <memory>

#include "core/sfs_archive.h"
#include "core/types.h"

namespace olvarn {

// File name of the client library inside its folder (and of the system's).
inline constexpr const char16_t* LibPQFileName = u"libpq.so.5";
// Resource name and type of the bundle.
inline constexpr const char* LibPQBundleName = "libpq";
inline constexpr const char* LibPQBundleType = "bundle";

// The cached path; LocateLibPQ runs first while it is empty.
String LibPQDLLPath();
// Computes the path and caches it. A failure caches nothing.
void LocateLibPQ();
// Empties the cache (tests, end of the program).
void ResetLibPQDLLPath();

// 10 characters from the first 10 bytes of the digest: each byte's low 6 bits
// index "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_".
String DigestFolderName(const RawByteString& digest);

// Extracts the files of an opened bundle into a folder, one call per archive
// file (its path inside the archive, beginning with a backslash). A file whose
// digest already matches its companion is left in place.
class TLibPQInitializer {
 public:
  TLibPQInitializer(TSFSObject* sfs, String folder) : SFS(sfs), FFolder(std::move(folder)) {}
  void CallBack(const String& name);
  TSFSObject* SFS;

 private:
  String FFolder;  // with a trailing '/'
};

// Extracts the bundle of the given archive below `cacheRoot` (a folder with a
// trailing '/') and returns the full path of the library after checking its
// digest. Used by LocateLibPQ with the program's resource.
String ExtractLibPQBundle(TSFSObject& sfs, const String& cacheRoot);

}  // namespace olvarn
