// Owner-only files of the peer-to-peer keys, the machine secret, the known
// peers and the accepted challenges. Such a file and its folder are this
// user's alone: a file in another state is refused, never read nor waited on
// for good, and its folder is refused when it is a link or another user's,
// and made 0700 when group or others may use it.
#pragma once

#include <string>

#include "core/types.h"

namespace olvarn::p2p {

// Private files are small: a larger one is refused before it is read.
constexpr size_t kMaxPrivateFileSize = 1u << 20;
// How long a lock held by another process of the user is waited for.
constexpr int kPrivateFileLockWaitMs = 5000;

// False when the file (or its folder) is missing. Raises EOSError for a file
// that is not a regular file of this user (a FIFO included: it is never
// waited on), that group or others may access, or that is larger than
// kMaxPrivateFileSize, and for a folder that is a link or another user's.
bool ReadPrivateFile(const std::string& path, RawByteString& content);
// Replaces the file in one step, mode 0600, the folder made 0700 when missing.
// Raises EOSError on failure.
void WritePrivateFile(const std::string& path, const RawByteString& content);

// Holds the lock of a private file across the processes of the user (an
// exclusive lock of "<path>.lock", a regular 0600 file, the folder made 0700
// when missing), so that reading, changing and replacing the file is one
// step. Raises EOSError when the lock cannot be had, or is still held
// elsewhere after kPrivateFileLockWaitMs.
class TPrivateFileLock {
 public:
  explicit TPrivateFileLock(const std::string& path);
  ~TPrivateFileLock();
  TPrivateFileLock(const TPrivateFileLock&) = delete;
  TPrivateFileLock& operator=(const TPrivateFileLock&) = delete;

 private:
  int FFd = -1;
};

}  // namespace olvarn::p2p
