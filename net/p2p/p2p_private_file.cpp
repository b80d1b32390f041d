#include "net/p2p/p2p_private_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/str_utils.h"
#include "platform/file_toolkit.h"
#include "platform/paths.h"

namespace olvarn::p2p {

namespace {
[[noreturn]] void Fail(const std::string& path, const char* what) {
  throw EOSError(UTF8ToString(std::string(what) + " \"" + path + "\""));
}

// A descriptor closed on every road out.
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd) : FFd(fd) {}
  ~TFileDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return FFd; }
  // The descriptor is handed on: it is not closed here.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }

 private:
  int FFd;
};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The folder of a private file, created 0700 when missing and create is
// set: false when it is missing. Raises for a link, something that is no
// folder, or another user's folder; a folder that group or others may use is
// made 0700 (logged), since whoever may write in it may remove or replace
// the files.
bool CheckPrivateFolder(const std::string& folder, bool create) {
  if (folder.empty()) return true;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) Fail(folder, "Cannot use the folder of the key file");
    if (!create) return false;
    if (!platform::ForceFolder(folder, 0700) || ::lstat(folder.c_str(), &st) != 0)
      Fail(folder, "Cannot create the folder of the key file");
  }
  if (S_ISLNK(st.st_mode)) Fail(folder, "The folder of the key file is a link");
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) Fail(folder, "The folder of the key file is not this user's");
  if ((st.st_mode & 077) != 0) {
    if (::chmod(folder.c_str(), 0700) != 0) Fail(folder, "Cannot make the folder of the key file private");
    LogMessage(u"P2P: the folder \"" + UTF8ToString(folder) + u"\" could be used by others; it was made private");
  }
  return true;
}
}  // namespace

bool ReadPrivateFile(const std::string& path, RawByteString& content) {
  content.clear();
  if (!CheckPrivateFolder(FolderOf(path), false)) return false;
  // Without blocking: a FIFO put in the file's place would wait for a writer.
  const TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return false;
    Fail(path, "Cannot open the key file");
  }
  struct stat st{};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    Fail(path, "The key file is not private to this user");
  if (st.st_size > off_t(kMaxPrivateFileSize)) Fail(path, "The key file is too large");
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, "Cannot read the key file");
    if (n == 0) break;
    content.append(buf, size_t(n));
    if (content.size() > kMaxPrivateFileSize) Fail(path, "The key file is too large");
  }
  return true;
}

void WritePrivateFile(const std::string& path, const RawByteString& content) {
  CheckPrivateFolder(FolderOf(path), true);
  if (platform::AtomicReplace(path, content.data(), content.size(), 0600) != 0) Fail(path, "Cannot write the key file");
}

TPrivateFileLock::TPrivateFileLock(const std::string& path) {
  CheckPrivateFolder(FolderOf(path), true);
  const std::string name = path + ".lock";
  TFileDescriptor fd(::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.Get() < 0) Fail(name, "Cannot open the lock file");
  struct stat st{};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
    Fail(name, "The lock file is not private to this user");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPrivateFileLockWaitMs);
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) Fail(name, "Cannot lock the lock file");
    if (std::chrono::steady_clock::now() >= until) Fail(name, "The lock file is held elsewhere for too long");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FFd = fd.Release();
}

TPrivateFileLock::~TPrivateFileLock() { ::close(FFd); }

}  // namespace olvarn::p2p
