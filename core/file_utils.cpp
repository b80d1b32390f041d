/*
 * Provides whole-file saving, reading and appending, text decoding, existence and size queries,
 * temporary names, folder listing with wildcard masks and date filters, recursive deletion,
 * SHA3-256 file hashing, deletions deferred to program end, and detection of a log file's
 * encoding. Write paths raise exceptions: EFileSave with the errno text, EOSError when the
 * platform layer throws, or a plain Exception. Read and query paths instead return empty, zero, -1
 * or false. The only shared state is the deferred-deletion list. It is guarded by a mutex and
 * worked through in reverse order when its function-local static is destroyed at exit.
 */
#include "core/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/charsets.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/variant.h"
#include "platform/file_toolkit.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// One 64 KiB buffer is reused for every read while hashing, so memory stays flat whatever the file
// size.
constexpr size_t kHashBlock = 65536;

// Random file-name characters (6 bits each).
std::string RandomName(size_t length) {
  // Any std::exception from the platform generator becomes EOSError. RaiseError never returns, so
  // the function needs no trailing return.
  try {
    return platform::RandomFileNamePart(length);
  } catch (const std::exception&) {
    RaiseError(&EOSError::StaticClass(), u"The system's random generator failed");
  }
}

// Example message: Couldn't SaveBufferToFile "/x/y".\r\n13: followed by the system text for errno
// 13.
[[noreturn]] void RaiseSaveError(const String& fileName, int err) {
  throw EFileSave(Format(u"Couldn't SaveBufferToFile \"%s\".\r\n%d: %s",
                         {fileName, err, SysErrorMessage(err)}));
}

// Shifts the UTC seconds by the local offset, then adds the nanoseconds as a fraction of a day.
// Example: tv_sec 86400 with a +3600 offset gives UnixToDateTime(90000), and tv_nsec 500000000
// adds 0.5 seconds' worth of a day.
TDateTime ToLocalDateTime(const struct timespec& ts) {
  struct tm local {};
  const time_t t = ts.tv_sec;
  localtime_r(&t, &local);
  return UnixToDateTime(static_cast<int64_t>(ts.tv_sec) + local.tm_gmtoff) +
         static_cast<double>(ts.tv_nsec) / 1e9 / SecsPerDay;
}

// An empty string becomes "/". A trailing backslash is accepted as a delimiter and kept.
String WithDelimiter(String s) {
  if (s.empty() || (s.back() != u'/' && s.back() != u'\\')) s.push_back(u'/');
  return s;
}

// ASCII lowercase is uppercased directly and other ASCII is returned as is. Non-ASCII goes through
// AnsiUpperCase, whose result is used only when it is a single UTF-16 unit.
char16_t FoldChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c < 0x80) return c;
  const String up = AnsiUpperCase(StringView(&c, 1));
  return up.size() == 1 ? up[0] : c;
}

// Wildcard match with '*' and '?', letter case ignored; "*.*" matches every name.
bool MatchesMask(StringView name, StringView mask) {
  // The shortcut also matches names with no dot at all, which the loop below would reject for
  // "*.*".
  if (mask == u"*.*" || mask == u"*") return true;
  // starM is the mask position of the last '*' and starN is where that star began absorbing the
  // name. On a mismatch the star takes one more name character and matching resumes after it.
  // Example: "ab.txt" against "*.txt" fails at 'a', then at 'b', and succeeds once the star has
  // absorbed "ab".
  size_t n = 0, m = 0, starM = StringView::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == u'?' || FoldChar(mask[m]) == FoldChar(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == u'*') {
      starM = m++;
      starN = n;
    } else if (starM != StringView::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  // Trailing stars match empty, so "abc" matches "abc*" but not "abc?".
  return m == mask.size();
}

// The destructor runs during static destruction at exit. Entries are processed newest first, and
// every error is swallowed so that one failure does not stop the rest.
struct EndOfProgramDeletions {
  std::mutex lock;
  std::vector<std::pair<bool, String>> entries;  // (is folder, path)
  ~EndOfProgramDeletions() {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      try {
        if (it->first) {
          DeleteFolderTree(it->second);
        } else {
          const std::string p = U8(it->second);
          ::chmod(p.c_str(), 0600);
          ::unlink(p.c_str());
        }
      } catch (...) {
      }
    }
  }
};

// Built on first use, so registrations made before main still find the list.
EndOfProgramDeletions& Deletions() {
  static EndOfProgramDeletions d;
  return d;
}

}  // namespace

// ---- whole files -----------------------------------------------------------

static_assert(kKeepFileMode == platform::kKeepFileMode);

// A nonzero errno from the platform's atomic replace is reported as EFileSave.
void AtomicReplaceFile(const String& fileName, const void* buffer, size_t count, int mode) {
  if (const int err = platform::AtomicReplace(U8(fileName), buffer, count, mode)) RaiseSaveError(fileName, err);
}

void AtomicReplaceFile(const String& fileName, const RawByteString& bytes, int mode) {
  AtomicReplaceFile(fileName, bytes.data(), bytes.size(), mode);
}

void WriteRawFile(const String& fileName, const RawByteString& bytes) {
  SaveBufferToFile(fileName, bytes.data(), bytes.size());
}

// Truncates and rewrites in place, so a failure part-way leaves a shortened file. errno is saved
// before close because close may change it. A failing close is also reported, because a deferred
// write error can surface there.
void SaveBufferToFile(const String& fileName, const void* buffer, size_t count) {
  const std::string path = U8(fileName);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) RaiseSaveError(fileName, errno);
  if (!platform::WriteAll(fd, buffer, count)) {
    const int err = errno;
    ::close(fd);
    RaiseSaveError(fileName, err);
  }
  if (::close(fd) != 0) RaiseSaveError(fileName, errno);
}

RawByteString ReadRawFile(const String& fileName) {
  // INT64_MAX stands for no limit.
  return ReadFilePart(fileName, INT64_MAX, 0);
}

// Never raises: bad arguments, an open failure or a folder all give an empty result.
RawByteString ReadFilePart(const String& fileName, int64_t maxCount, int64_t offset) {
  if (maxCount <= 0 || offset < 0) return {};
  const std::string path = U8(fileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  RawByteString out;
  struct stat st {};
  // For a regular file, exactly min(maxCount, size - offset) bytes are read, retrying short
  // preads. Example: size 100, offset 90, maxCount 50 gives want 10. An offset at or past the end
  // gives empty.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (offset < st.st_size) {
      const int64_t want = std::min<int64_t>(maxCount, st.st_size - offset);
      out.resize(static_cast<size_t>(want));
      size_t got = 0;
      while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got,
                                  static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      out.resize(got);  // a file shortened meanwhile gives what was there
    }
  } else if (!S_ISDIR(st.st_mode)) {
    // Pipes and /proc entries announce no size: read to the end.
    char chunk[65536];
    // A stream cannot seek, so the first offset bytes are read and dropped. Example: with offset
    // 70000, the first 65536-byte chunk is skipped entirely and the second chunk is kept from byte
    // 4464. If fstat fails, st stays zeroed and the file is read this way too.
    int64_t skipped = 0;
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int64_t from = 0;
      if (skipped < offset) {
        from = std::min<int64_t>(n, offset - skipped);
        skipped += from;
      }
      const int64_t take = std::min<int64_t>(n - from, maxCount - static_cast<int64_t>(out.size()));
      out.append(chunk + from, static_cast<size_t>(take));
      if (static_cast<int64_t>(out.size()) >= maxCount) break;
    }
  }
  ::close(fd);
  return out;
}

// O_APPEND makes every write land at the current end. Empty bytes still create the file. Failures
// raise a plain Exception, not EFileSave.
void AppendStringToFile(const String& fileName, const RawByteString& bytes) {
  const std::string path = U8(fileName);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  auto raise = [&](int err) {
    throw Exception(Format(u"Couldn't AppendStringToFile \"%s\".\r\n%s", {fileName, SysErrorMessage(err)}));
  };
  if (fd < 0) raise(errno);
  // A lost append is lost data: a failed write is reported like a failed open.
  if (!bytes.empty() && !platform::WriteAll(fd, bytes.data(), bytes.size())) {
    const int err = errno;
    ::close(fd);
    raise(err);
  }
  ::close(fd);
}

String ReadTextFile(const String& fileName) { return DecodeTextFileBytes(ReadRawFile(fileName)); }

// A byte-order mark or other detected encoding wins. Example: unmarked bytes C3 A9 decode as UTF-8
// "é", while a lone E9 is not valid UTF-8 and goes to the system code page.
String DecodeTextFileBytes(const RawByteString& bytes) {
  if (bytes.empty()) return {};
  const TStringEncoding encoding = DetectEncoding(bytes);
  // Unmarked text that is valid UTF-8 is UTF-8 on this system; other unmarked
  // bytes are in the system code page.
  String text;
  if (encoding.Encoding == setUnknown && TryUtf8ToUtf16(bytes, text)) return text;
  return DecodeWithEncoding(bytes, encoding, false);
}

bool RenameFile(const String& oldName, const String& newName) {
  const std::string from = U8(oldName), to = U8(newName);
  // The platform's move never replaces an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only a kernel or filesystem that rejects the no-replace flag falls back. Any other error,
  // including an existing target, returns false.
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st {};
  // lstat also sees a dangling symlink as an existing target.
  if (::lstat(to.c_str(), &st) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// ---- information -----------------------------------------------------------

TDateTime GetFileTimeStamp(const String& fileName) {
  struct stat st {};
  // Follows symlinks. Returns 0 when stat fails.
  if (::stat(U8(fileName).c_str(), &st) != 0) return 0;
  return ToLocalDateTime(st.st_mtim);
}

int32_t GetFileSizeByName(const String& fileName) {
  struct stat st {};
  if (::stat(U8(fileName).c_str(), &st) != 0) return -1;
  // Returns -1 on failure. Sizes of 2 GiB and above are clamped to INT32_MAX.
  return static_cast<int32_t>(std::min<int64_t>(st.st_size, INT32_MAX));
}

bool IsFolderWritable(const String& folder) {
  // An empty folder means the current directory.
  std::string path = folder.empty() ? std::string("./") : U8(folder);
  if (path.back() != '/') path.push_back('/');
  path += RandomName(20);
  // Creating a new file with a random 20-character name is the real test. The file is removed at
  // once, and RandomName may raise EOSError.
  const int fd = platform::CreateNewFile(path, 0600, O_RDWR);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  ::close(fd);
  return true;
}

bool DirectoryExists(const String& name, bool followLinks) {
  if (name.empty()) return false;
  const std::string path = U8(name);
  struct stat st {};
  // Only the listed errno values mean absent. Others, such as EACCES, count as present because the
  // entry exists but cannot be examined.
  if (::lstat(path.c_str(), &st) != 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ENAMETOOLONG:
      case ELOOP:
      case EINVAL:
        return false;
      default:
        return true;  // it is there, we may not look at it
    }
  }
  // A symlink counts only with followLinks, and only when its target is a folder that can actually
  // be opened.
  if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
  if (!followLinks) return false;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

bool FileExists(const String& fileName) {
  struct stat st {};
  // Follows symlinks. Any non-folder counts, devices and pipes included.
  return !fileName.empty() && ::stat(U8(fileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- folders and names -----------------------------------------------------

String GetTempFolder() {
  try {
    return U16(platform::PrivateTempFolder());
  } catch (const std::exception& e) {
    RaiseError(&EOSError::StaticClass(), U16(e.what()));
  }
}

String NewTempFileName(const String& prefix) {
  // GetTempFolder is called first so that an unusable temp folder raises before any file is made.
  // The folder is used only to name a failure here.
  const String folder = GetTempFolder();  // raises EOSError when it cannot be made safe
  std::string path;
  int fd;
  try {
    fd = platform::CreatePrivateFile(U8(prefix), ".tmp", path);
  } catch (const std::exception& e) {
    RaiseError(&EOSError::StaticClass(), U16(e.what()));
  }
  if (fd < 0) RaiseSaveError(folder + prefix, errno);
  ::close(fd);
  // The created file is closed but left on disk, and the caller removes it.
  return U16(path);
}

String GetLongFolderName(const String& path) {
  if (path.empty()) return WithDelimiter(path);
  // realpath resolves relative parts and symlinks. On failure the input is returned with a
  // delimiter added.
  char* resolved = ::realpath(U8(path).c_str(), nullptr);
  if (!resolved) return WithDelimiter(path);
  String out = U16(resolved);
  ::free(resolved);
  return WithDelimiter(out);
}

// One trailing delimiter is dropped first. Example: "/a/b/" gives "/a/", "name" gives empty, and
// "/" gives empty.
String ParentFolder(const String& path) {
  String p = path;
  if (!p.empty() && (p.back() == u'/' || p.back() == u'\\')) p.pop_back();
  const size_t cut = p.find_last_of(u"/\\");
  if (cut == String::npos) return {};
  return p.substr(0, cut + 1);
}

String GetSystemRootFolder(bool) { return u"/"; }

// Hidden (dot) folders and symlinks to folders are skipped. Each level is sorted, and a parent is
// listed before its children, depth first. A folder that cannot be opened adds nothing.
void ListSubFolders(const String& folder, TStringDynArray& list, bool recurse) {
  const String base = WithDelimiter(folder);
  DIR* d = ::opendir(U8(base).c_str());
  if (!d) return;
  std::vector<String> names;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string full = U8(base) + e->d_name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(U16(e->d_name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const String& n : names) {
    list.push_back(base + n);
    if (recurse) ListSubFolders(base + n, list, true);
  }
}

// The callback runs once per folder and mask pass. Setting stop skips only that folder and its
// subtree for that pass.
void FindFiles(const String& folder, const String& masks, TStringDynArray& list,
               const TFindFilesCallback& callback, TDateTime before, TDateTime after, bool recurse) {
  if (callback) {
    bool stop = false;
    callback(folder, stop);
    if (stop) return;
  }
  String mask = Trim(masks);
  const size_t semi = masks.find(u';');
  if (semi != String::npos) {
    // Masks after the first ';' are handled first by this recursive call. Example: for
    // "*.txt;*.log", the "*.log" results come before the "*.txt" ones, and each mask recurses on
    // its own.
    FindFiles(folder, masks.substr(semi + 1), list, callback, before, after, recurse);
    mask = Trim(StringView(masks).substr(0, semi));
  }
  if (mask.empty()) mask = u"*.*";

  const String base = WithDelimiter(folder);
  const std::string base8 = U8(base);
  DIR* d = ::opendir(base8.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());

  std::vector<String> subFolders;
  for (const std::string& n : names) {
    if (n == "." || n == "..") continue;
    const std::string full = base8 + n;
    struct stat lst {};
    if (::lstat(full.c_str(), &lst) != 0) continue;
    // lstat classifies folders, so a symlink to a folder is not recursed into. stat then rejects
    // it as not regular, while symlinks to regular files are listed.
    if (S_ISDIR(lst.st_mode)) {
      // Hidden files are listed, but hidden subfolders are not searched.
      if (n[0] != '.') subFolders.push_back(U16(n));
      continue;
    }
    struct stat st {};
    // Devices, sockets and pipes are the "system" entries that are never listed.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const String name = U16(n);
    if (!MatchesMask(name, mask)) continue;
    const TDateTime t = ToLocalDateTime(st.st_mtim);
    // A date of 0 disables that bound. Both comparisons are strict, so a file stamped exactly at a
    // bound is excluded.
    if (after != 0 && !(t > after)) continue;
    if (before != 0 && !(t < before)) continue;
    list.push_back(base + name);
  }
  if (recurse)
    for (const String& sub : subFolders)
      FindFiles(base + sub, mask, list, callback, before, after, true);
}

// A lone "/" keeps its delimiter. Symlinks are unlinked, not followed, and every failure is
// ignored, so the final rmdir fails if anything is left.
void DeleteFolderTree(const String& folder) {
  String base = folder;
  while (base.size() > 1 && (base.back() == u'/' || base.back() == u'\\')) base.pop_back();
  const std::string base8 = U8(base);
  if (DIR* d = ::opendir(base8.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) {
      if (n == "." || n == "..") continue;
      const std::string full = base8 + "/" + n;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        DeleteFolderTree(U16(full));
      else
        ::unlink(full.c_str());
    }
  }
  ::rmdir(base8.c_str());
}

// Streams the file into a SHA3-256 digest. Open errors become one of three messages. A read error
// or digest failure, including a length other than digest.size(), raises once the context and
// descriptor are freed.
void HashFileSHA3File(const String& fileName, TSHA3Digest& digest) {
  const int fd = ::open(U8(fileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw Exception(u"HashFileSHA3File: not found");
    if (err == EACCES || err == EPERM) throw Exception(u"HashFileSHA3File: access denied");
    throw Exception(Format(u"Error %s while opening file", {IntToStr(err)}));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr) == 1;
  std::vector<unsigned char> block(kHashBlock);
  while (ok) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a digest of part of the file would be a wrong answer
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(n)) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1 && len == digest.size();
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (!ok) throw Exception(u"HashFileSHA3File: digest failed");
}

// Entries keep their call order under the lock, and the end-of-program pass undoes them newest
// first.
void DeleteFileAtProgramEnd(const String& fileName) {
  auto& d = Deletions();
  std::lock_guard g(d.lock);
  d.entries.emplace_back(false, fileName);
}

void DeleteFolderAtProgramEnd(const String& folder) {
  auto& d = Deletions();
  std::lock_guard g(d.lock);
  d.entries.emplace_back(true, folder);
}

// ---- text logs ---------------------------------------------------------------

namespace {
// Only the last 64 KiB of a log are examined.
constexpr size_t kTextLogSample = 65536;
}  // namespace

// A UTF-8 character has at most three continuation bytes, so at most three leading ones are
// dropped. Example: a tail starting 80 A9 41 skips two bytes and tests from 41.
TTextLogEncoding TextLogEncodingOfTail(std::string_view tail) {
  // A window that starts inside a character: its continuation bytes go.
  size_t skip = 0;
  while (skip < 3 && skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  return IsValidUtf8(tail.substr(skip)) ? TTextLogEncoding::Utf8 : TTextLogEncoding::SystemCodePage;
}

// A negative descriptor, failed fstat, empty file or short read all default to UTF-8. Example: a
// 100000-byte file is sampled from offset 34464 to its end.
TTextLogEncoding TextLogEncodingOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return TTextLogEncoding::Utf8;
  const size_t n = std::min<size_t>(kTextLogSample, static_cast<size_t>(st.st_size));
  std::string tail(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t k = ::pread(fd, tail.data() + done, n - done, st.st_size - static_cast<off_t>(n) + static_cast<off_t>(done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return TTextLogEncoding::Utf8;
    done += static_cast<size_t>(k);
  }
  return TextLogEncodingOfTail(tail);
}

// The encoding chosen by TextLogEncodingOf keeps new lines consistent with the text already in the
// log.
RawByteString EncodeTextLog(StringView text, TTextLogEncoding encoding) {
  return encoding == TTextLogEncoding::SystemCodePage ? StringToAnsi(text) : Utf16ToUtf8(text);
}

}  // namespace olvarn
