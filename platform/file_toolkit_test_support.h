// Test support: a full disk for the toolkit's writers, limited to the files
// whose path holds a given text.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

#include "platform/file_toolkit.h"

namespace olvarn::platform::testing {

struct TWriteFaultState {
  std::string pathPart;
  size_t allowed = 0;  // bytes still stored before the writes fail
  int error = ENOSPC;
  int failures = 0;
};

inline TWriteFaultState& WriteFaultState() {
  static TWriteFaultState state;
  return state;
}

inline std::string PathOfDescriptor(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

inline ssize_t FaultyWrite(int fd, const void* data, size_t size) {
  TWriteFaultState& s = WriteFaultState();
  if (PathOfDescriptor(fd).find(s.pathPart) == std::string::npos) return ::write(fd, data, size);
  if (s.allowed == 0) {
    ++s.failures;
    errno = s.error;
    return -1;
  }
  const ssize_t n = ::write(fd, data, std::min(size, s.allowed));
  if (n > 0) s.allowed -= static_cast<size_t>(n);
  return n;
}

// While alive, writes through the toolkit to files whose path contains
// `pathPart` store `allowed` more bytes in all, then fail with `error`.
class TScopedWriteFault {
 public:
  TScopedWriteFault(const std::string& pathPart, size_t allowed, int error = ENOSPC) {
    TWriteFaultState& s = WriteFaultState();
    s.pathPart = pathPart;
    s.allowed = allowed;
    s.error = error;
    s.failures = 0;
    SetWriteFunction(FaultyWrite);
  }
  ~TScopedWriteFault() { SetWriteFunction(nullptr); }
  TScopedWriteFault(const TScopedWriteFault&) = delete;
  TScopedWriteFault& operator=(const TScopedWriteFault&) = delete;
  int Failures() const { return WriteFaultState().failures; }
};

// The number of open descriptors of the process.
inline int OpenDescriptorCount() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (!PathOfDescriptor(fd).empty()) ++count;
  return count;
}

}  // namespace olvarn::platform::testing
