/*
 * Low-level file writing on POSIX: a write loop, an all-or-nothing append, a staged replacement by
 * rename, and exclusive creation of new files. Every write goes through one replaceable hook, so
 * tests can inject interruptions and full disks. TStagedFile keeps the temporary path and the
 * target between Stage and Commit. Stage must succeed before Commit, and Discard removes a
 * temporary that was not committed. Random name parts come from getrandom and name both the
 * temporary files and the private files.
 */
#include "platform/file_toolkit.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "platform/paths.h"

namespace olvarn::platform {

namespace {

constexpr size_t kWriteChunk = 0x2000000;  // 32 MiB per system call

// 64 characters, so any byte masked to its low six bits picks one of them.
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::atomic<TWriteFunction> gWrite{nullptr};

ssize_t SystemWrite(int fd, const void* data, size_t size) {
  // Acquire pairs with the release in SetWriteFunction, so a hook installed on one thread is seen
  // whole on another.
  const TWriteFunction hook = gWrite.load(std::memory_order_acquire);
  return hook ? hook(fd, data, size) : ::write(fd, data, size);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Examples: "a" gives ".", "/a" gives "/", and "x/y/a" gives "x/y".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's umask, read without changing it (other threads may be creating
// files); setting and restoring it is the fallback for old kernels.
mode_t CurrentUmask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string status;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      status.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      mode_t mask = 0;
      // Skips the seven characters of "\nUmask:". A line such as "Umask:\t0022" then parses its
      // octal digits to 022.
      size_t i = at + 7;
      while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
      bool any = false;
      for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i, any = true)
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(status[i] - '0'));
      if (any) return mask & 0777;
    }
  }
  // umask can only be read by setting it, so a value is set and the old one is put straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

void FlushFolder(const std::string& folder) {
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);  // some file systems refuse; the rename itself is done
    ::close(dirFd);
  }
}

}  // namespace

void SetWriteFunction(TWriteFunction write) { gWrite.store(write, std::memory_order_release); }

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = SystemWrite(fd, p, std::min(size, kWriteChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that stores nothing without an error is reported as a full disk; without this the
    // loop would never end.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AppendRecord(int fd, const void* data, size_t size, bool exclusive) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  off_t start = -1;  // where the record began, known after the first write
  int err = 0;
  while (done < size) {
    const ssize_t n = SystemWrite(fd, p + done, std::min(size - done, kWriteChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    if (done == 0) {
      // O_APPEND leaves the offset at the end of what this write stored.
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      // Under O_APPEND the start is only known after the first write: the end minus the bytes just
      // written. -1 marks it unknown, so nothing is cut.
      start = end >= n ? end - n : -1;
    }
    done += static_cast<size_t>(n);
    // Without the lock another writer could append between two calls, so the record stops after a
    // short first part and is cut back.
    if (!exclusive && done < size) {
      err = ENOSPC;
      break;
    }
  }
  if (done == size) return true;
  if (done > 0 && start >= 0) {
    struct stat st {};
    // Cut back only when the file still ends exactly at this record. Example: "old\r\n" (5 bytes)
    // plus 4 stored bytes gives start 5 and size 9, so the file is truncated to 5. A larger size
    // means someone appended after it, and the file is left as it is.
    if (::fstat(fd, &st) == 0 && st.st_size == start + static_cast<off_t>(done)) {
      while (::ftruncate(fd, start) != 0 && errno == EINTR) {
      }
    }
  }
  // errno is set last, because fstat and ftruncate may have changed it.
  errno = err;
  return false;
}

// ---- staged replacement ------------------------------------------------------------

TStagedFile::~TStagedFile() { Discard(); }

void TStagedFile::Discard() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  target_.clear();
}

int TStagedFile::Stage(const std::string& path, const void* data, size_t size, int mode) {
  // A new stage first drops any earlier temporary that was not committed.
  Discard();
  const std::string folder = FolderOf(path);

  mode_t finalMode;
  struct stat old {};
  // lstat does not follow links, so a symbolic link counts as no file, and its target's mode and
  // owner are not taken.
  const bool hadFile = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (mode != kKeepFileMode) {
    finalMode = static_cast<mode_t>(mode) & 07777;
  } else if (hadFile) {
    finalMode = old.st_mode & 07777;
  } else {
    finalMode = 0666 & ~CurrentUmask();
  }

  std::string temp;
  int fd = -1;
  try {
    // Up to 16 random names are tried. Only a name clash retries; any other error ends the loop
    // with errno from the open.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      temp = folder + "/." + NameOf(path) + ".$" + RandomFileNamePart(8);
      fd = CreateNewFile(temp, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
  } catch (const std::exception&) {
    return EIO;
  }
  if (fd < 0) return errno;

  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (!WriteAll(fd, data, size)) return fail(errno);
  if (hadFile && mode == kKeepFileMode && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Keep the owner of a shared file when we may (root); otherwise the new file is ours.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    }
  }
  // The file stays 0600 while it is written and gets its final mode only afterwards, before it
  // takes the target's name.
  if (::fchmod(fd, finalMode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  // fd is cleared first so that fail does not close it twice, since close can still report an
  // error.
  if (closed != 0) return fail(errno);
  target_ = path;
  temp_ = temp;
  return 0;
}

int TStagedFile::Commit() {
  if (temp_.empty()) return EINVAL;
  // A failed rename leaves the target as it was and removes the temporary.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Discard();
    return err;
  }
  temp_.clear();
  // The folder is flushed so that the new name survives a crash.
  FlushFolder(FolderOf(target_));
  target_.clear();
  return 0;
}

int AtomicReplace(const std::string& path, const void* data, size_t size, int mode) {
  TStagedFile staged;
  if (const int err = staged.Stage(path, data, size, mode)) return err;
  return staged.Commit();
}

// ---- new files -----------------------------------------------------------------------

int CreateNewFile(const std::string& path, unsigned mode, int access) {
  int fd;
  do {
    // O_EXCL with O_NOFOLLOW fails with EEXIST on any existing name, a link included, even a
    // dangling one.
    fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int WriteNewFile(const std::string& path, const void* data, size_t size, unsigned mode) {
  const int fd = CreateNewFile(path, mode);
  if (fd < 0) return errno;
  int err = 0;
  if (!WriteAll(fd, data, size) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // On any failure the half-written file is removed, so only a complete file keeps the name.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

int CreatePrivateFile(const std::string& prefix, const std::string& suffix, std::string& path) {
  const std::string folder = PrivateTempFolder();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = folder + prefix + RandomFileNamePart(12) + suffix;
    const int fd = CreateNewFile(candidate, 0600);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

std::string RandomFileNamePart(size_t length) {
  std::string bytes(length, '\0');
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::getrandom(bytes.data() + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the system's random generator failed");
    got += static_cast<size_t>(n);
  }
  // Each random byte keeps its low six bits; for example, 0x41 & 63 = 1 selects 'B'.
  for (char& c : bytes) c = kNameAlphabet[static_cast<unsigned char>(c) & 63];
  return bytes;
}

}  // namespace olvarn::platform
