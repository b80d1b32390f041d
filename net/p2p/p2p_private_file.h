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

}  // namespace olvarn::p2p
