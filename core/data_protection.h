// Protection of bytes for the current user: what only this user, on this
// machine, can read back.
//
// AES-256-GCM under a random key of 32 bytes kept in the user's key file
// <$XDG_CONFIG_HOME/Olvarn>/protection.key (mode 0600, created on first use).
// A key file of another owner, of the wrong size, or whose mode gives group
// or others any access is refused (EOSError) and logged.
// A protected blob is: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
// The entropy (may be empty) is authenticated with it and must be the same to
// read the blob back.
#pragma once

#include "core/types.h"

namespace olvarn {

// Raises EOSError when the key file cannot be made or read.
RawByteString ProtectData(const RawByteString& plain, const RawByteString& entropy = {});
// Raises EOSError "The data is invalid." for a blob that is not one, and
// "Key not valid for use in specified state." when the blob was protected
// under another key (another user, another machine) or was altered.
RawByteString UnprotectData(const RawByteString& blob, const RawByteString& entropy = {});
// The key file of the current user.
String DataProtectionKeyFileName();

}  // namespace olvarn
