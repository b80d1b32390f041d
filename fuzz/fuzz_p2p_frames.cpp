// The peer-to-peer stream reader on untrusted bytes: frames are cut from the
// input, unprotected (scrambled form, or the AES form under fixed keys when
// the first byte is odd) and read as packets. Nothing may read outside the
// input or allocate more than the frame and record limits of a peer not yet
// identified allow (the seeds "*first_frame_bomb" hold a record that
// decompresses to 32 MiB). With the second bit of the first byte set the
// input is read as the older stream (header lines, AES-CBC under a fixed
// connection key when the first bit is set too).
#include <cstddef>
#include <cstdint>

#include "core/error_log.h"
#include "core/exceptions.h"
#include "net/p2p/p2p_cipher.h"
#include "net/p2p/p2p_legacy_stream.h"
#include "net/p2p/peer_to_peer.h"

namespace {
// Unknown class names are logged; the log is not what is under test.
const bool kQuiet = (olvarn::SuspendLogging(), true);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool aes = (data[0] & 1) != 0;
  const olvarn::RawByteString input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 2) {
    olvarn::TP2PLegacyCipher legacy("key");
    size_t offset = 0;
    olvarn::TP2PLegacyFrame frame;
    try {
      while (olvarn::TakeP2PLegacyFrame(input, offset, olvarn::kP2PMaxFirstFrameLength, frame)) {
        try {
          olvarn::RawByteString record = frame.Payload;
          int64_t number = 0;
          if (aes && (!olvarn::ParseP2PBase32(frame.Number, number) ||
                      !legacy.Decrypt(frame.Number, number, frame.Payload, record)))
            continue;
          auto packet =
              olvarn::ReadP2PLegacyPacket(frame.ClassName, record, nullptr, olvarn::kP2PMaxFirstRecordLength);
          if (packet) olvarn::SerializeP2PLegacyRecord(*packet);
        } catch (const olvarn::Exception&) {
        }
      }
    } catch (const olvarn::Exception&) {
    }
    return 0;
  }
  olvarn::TP2PAES cipher("key", std::string(32, 's'), std::string(16, 'n'), false);
  size_t offset = 0;
  olvarn::RawByteString frame;
  try {
    while (olvarn::P2PTakeFrame(input, offset, olvarn::kP2PMaxFirstFrameLength, frame)) {
      try {
        const olvarn::RawByteString plain = olvarn::DecryptP2PPayload(aes ? &cipher : nullptr, frame);
        auto packet = olvarn::ReadP2PPacket(plain, nullptr, olvarn::kP2PMaxFirstRecordLength);
        if (packet) packet->Serialize();
      } catch (const olvarn::Exception&) {
      }
    }
  } catch (const olvarn::Exception&) {
  }
  return 0;
}
