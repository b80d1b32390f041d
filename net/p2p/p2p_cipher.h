// Protection of one direction pair of a peer-to-peer connection: the
// scrambled form (seed word, xorshift stream, xxHash32 check byte) used before
// the keys are agreed and in emXorShift mode, and the AES-256 form with its
// 16-byte tag over ciphertext, key and message counter.
#pragma once

#include <cstdint>
#include <memory>

#include "core/types.h"

namespace olvarn {

// The scrambled form of data with the given seed word (the stream takes it
// from the time-stamp counter). Empty in, empty out.
RawByteString ScrambleXorShift(const RawByteString& data, uint32_t seed);
RawByteString ScrambleXorShift(const RawByteString& data);
// False for input below 5 bytes or a wrong check byte.
bool UnscrambleXorShift(const RawByteString& data, RawByteString& plain);

// One key per direction: the two ends derive the same pair and use them
// crosswise, so a frame sent back to its sender fails its check.
class TP2PAES {
 public:
  // connectionKey, sharedSecret and nonce as agreed; initiator tells which
  // end this is.
  TP2PAES(const RawByteString& connectionKey, const RawByteString& sharedSecret,
                 const RawByteString& nonce, bool initiator);
  ~TP2PAES();
  RawByteString Encrypt(const RawByteString& plain);
  // Raises "Integrity check failed." on a short payload or a tag mismatch.
  RawByteString Decrypt(const RawByteString& payload);
  int64_t SendCounter() const { return FSendCounter; }
  int64_t ReceiveCounter() const { return FReceiveCounter; }

 private:
  RawByteString FSendKey, FReceiveKey, FSendHashKey, FReceiveHashKey;
  int64_t FSendCounter = 0, FReceiveCounter = 0;
};

// Protects a payload: AES form with a cipher, else the scrambled form.
RawByteString EncryptP2PPayload(TP2PAES* cipher, const RawByteString& payload);
// The inverse; raises "Integrity check failed.".
RawByteString DecryptP2PPayload(TP2PAES* cipher, const RawByteString& payload);

}  // namespace olvarn
