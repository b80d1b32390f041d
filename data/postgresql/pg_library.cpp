/*
 * Decides which libpq file the driver loads, caches the path in gLibPQPath, and extracts the
 * bundled copy when needed. LibPQDLLPath returns the cached path or runs LocateLibPQ, which tries
 * the two folders, then ExtractLibPQBundle, then the bare file name. Extraction puts files into a
 * folder named from the library's digest; TLibPQInitializer::CallBack is called for each archive
 * file, skipping companions and files whose SHA3 digest already matches. gPathLock guards only the
 * cached string, so the search itself runs unlocked.
 */
#include "data/postgresql/pg_library.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "core/code_page.h"
#include "core/file_utils.h"
#include "core/resources.h"
#include "data/std_sdb.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// Guards gLibPQPath; an empty gLibPQPath means nothing is cached.
std::mutex gPathLock;
String gLibPQPath;

constexpr const char16_t* kDigestSuffix = u".sha3";

bool EndsWith(const String& s, StringView tail) {
  return s.size() >= tail.size() && StringView(s).substr(s.size() - tail.size()) == tail;
}

// The archive path with '/' separators, relative to the folder.
String RelativePath(const String& name) {
  // Example: "\share\ssl.conf" becomes "share/ssl.conf", which is appended to the folder that ends
  // with '/'.
  String p = name;
  for (char16_t& c : p)
    if (c == u'\\') c = u'/';
  while (!p.empty() && p.front() == u'/') p.erase(0, 1);
  return p;
}

RawByteString CompanionDigest(TSFSObject& sfs, const String& name) {
  TSFSFile* f = sfs.GetFile(name + kDigestSuffix);
  if (!f) throw stdsdb::ESDBException(u"Malformed libpq bundle: no digest for \"" + name + u"\"");
  RawByteString d = f->Data();
  // A SHA3-256 digest is 32 bytes; any other length raises EAssertionFailed, not ESDBException.
  if (d.size() != 32) throw EAssertionFailed(u"Assertion failure");
  return d;
}

bool FileMatches(const String& path, const RawByteString& digest) {
  TSHA3Digest actual;
  HashFileSHA3File(path, actual);
  // Reads as many bytes from digest as actual holds; both callers pass a value that
  // CompanionDigest has already checked.
  return std::equal(actual.begin(), actual.end(), reinterpret_cast<const uint8_t*>(digest.data()));
}

}  // namespace

String DigestFolderName(const RawByteString& digest) {
  static constexpr char16_t kAlphabet[] = u"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  String s;
  // Only the low 6 bits of each byte are used, so 0x40 and 0x00 both give 'a'; a digest shorter
  // than 10 bytes gives a shorter name.
  for (size_t i = 0; i < 10 && i < digest.size(); ++i) s += kAlphabet[static_cast<uint8_t>(digest[i]) & 0x3F];
  return s;
}

void TLibPQInitializer::CallBack(const String& name) {
  // Companion files are never written to the folder.
  if (EndsWith(name, kDigestSuffix)) return;
  String target = FFolder + RelativePath(name);
  // The companion is looked up only when the target already exists: a matching file is left
  // untouched, while a new file is written without checking that its companion exists.
  if (FileExists(target) && FileMatches(target, CompanionDigest(*SFS, name))) return;
  TSFSFile* f = SFS->GetFile(name);
  if (!f) throw stdsdb::ESDBException(u"Malformed libpq bundle: \"" + name + u"\" missing");
  std::filesystem::path parent = std::filesystem::path(U8(target)).parent_path();
  // The parent may be a sub-folder of the archive, such as "share/", that does not exist yet; 0700
  // keeps it private to the user.
  if (!platform::ForceFolder(parent.string(), 0700))
    throw stdsdb::ESDBException(u"Cannot create the folder " + U16(parent.string()));
  f->ReadToFile(target);
}

String ExtractLibPQBundle(TSFSObject& sfs, const String& cacheRoot) {
  // Archive paths begin with a backslash, so this is the library's name inside the archive.
  const String libName = String(u"\\") + LibPQFileName;
  RawByteString digest = CompanionDigest(sfs, libName);
  // The folder is named after the library's digest, so a library with different content goes to a
  // different folder and never overwrites one in use.
  String folder = cacheRoot + DigestFolderName(digest) + u"/";
  if (!platform::ForceFolder(U8(folder), 0700)) throw stdsdb::ESDBException(u"Cannot create the folder " + folder);
  TLibPQInitializer init(&sfs, folder);
  // Files are extracted in the order the archive enumerates them; a throw stops extraction partway
  // through.
  sfs.EnumerateFiles([&](const String& name) { init.CallBack(name); });
  String path = folder + LibPQFileName;
  // Checked again just before the library is loaded from there.
  if (!FileExists(path) || !FileMatches(path, digest))
    throw stdsdb::ESDBException(u"The extracted client library " + path + u" does not match its digest");
  return path;
}

void LocateLibPQ() {
  const String program = U16(platform::ProgramFolder());
  String path;
  auto isDir = [](const String& p) {
    std::error_code ec;
    return std::filesystem::is_directory(U8(p), ec);
  };
  // Only the existence of the folder is checked, not the library inside it, so an empty "libpq"
  // folder still wins.
  if (isDir(program + u"libpq")) {
    path = program + u"libpq/" + LibPQFileName;
  } else {
    std::error_code ec;
    // weakly_canonical resolves the "..", and any error sends the search on to the bundle.
    auto up = std::filesystem::weakly_canonical(std::filesystem::path(U8(program)) / ".." / "libpq", ec);
    if (!ec && isDir(U16(up.string()))) {
      path = U16(up.string()) + u"/" + LibPQFileName;
    } else if (FindResource(LibPQBundleName, LibPQBundleType)) {
      auto sfs = TSFSObject::CreateFromResource(LibPQBundleName, LibPQBundleType);
      path = ExtractLibPQBundle(*sfs, U16(platform::UserCacheFolder()) + u"libpq/");
    } else {
      path = LibPQFileName;  // the system's library, found by the loader
    }
  }
  // Stored only once the search has finished; an exception from the extraction leaves the cache
  // empty.
  std::lock_guard lock(gPathLock);
  gLibPQPath = path;
}

String LibPQDLLPath() {
  {
    std::lock_guard lock(gPathLock);
    if (!gLibPQPath.empty()) return gLibPQPath;
  }
  // Runs without the lock, so extraction does not block readers; two first callers may both
  // search, and the last store wins.
  LocateLibPQ();
  std::lock_guard lock(gPathLock);
  return gLibPQPath;
}

void ResetLibPQDLLPath() {
  std::lock_guard lock(gPathLock);
  gLibPQPath.clear();
}

}  // namespace olvarn
