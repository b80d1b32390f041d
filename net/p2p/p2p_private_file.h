// Owner-only files of the peer-to-peer keys and the machine secret.
#pragma once

#include <string>

#include "core/types.h"

namespace olvarn::p2p {

// False when the file is missing. Raises EOSError for a file that is not a
// regular file of this user, or that group or others may access.
bool ReadPrivateFile(const std::string& path, RawByteString& content);
// Replaces the file in one step, mode 0600, the folder made 0700 when missing.
// Raises EOSError on failure.
void WritePrivateFile(const std::string& path, const RawByteString& content);

// Holds the lock of a private file across the processes of the user (an
// exclusive lock of "<path>.lock", 0600, the folder made 0700 when missing),
// so that reading, changing and replacing the file is one step. Raises
// EOSError when the lock cannot be had.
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
