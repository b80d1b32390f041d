#include "net/p2p/p2p_private_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/exceptions.h"
#include "core/str_utils.h"
#include "platform/file_toolkit.h"
#include "platform/paths.h"

namespace olvarn::p2p {

namespace {
[[noreturn]] void Fail(const std::string& path, const char* what) {
  throw EOSError(UTF8ToString(std::string(what) + " \"" + path + "\""));
}
}  // namespace

bool ReadPrivateFile(const std::string& path, RawByteString& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    Fail(path, "Cannot open the key file");
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    Fail(path, "The key file is not private to this user");
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      Fail(path, "Cannot read the key file");
    }
    if (n == 0) break;
    content.append(buf, size_t(n));
    if (content.size() > (1u << 20)) {
      ::close(fd);
      Fail(path, "The key file is too large");
    }
  }
  ::close(fd);
  return true;
}

void WritePrivateFile(const std::string& path, const RawByteString& content) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::ForceFolder(path.substr(0, slash), 0700);
  if (platform::AtomicReplace(path, content.data(), content.size(), 0600) != 0) Fail(path, "Cannot write the key file");
}

TPrivateFileLock::TPrivateFileLock(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::ForceFolder(path.substr(0, slash), 0700);
  const std::string name = path + ".lock";
  FFd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (FFd < 0) Fail(name, "Cannot open the lock file");
  while (::flock(FFd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(FFd);
    Fail(name, "Cannot lock the lock file");
  }
}

TPrivateFileLock::~TPrivateFileLock() { ::close(FFd); }

}  // namespace olvarn::p2p
