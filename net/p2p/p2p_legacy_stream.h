// The older peer-to-peer stream, spoken with peers of the earlier builds.
//
// Every frame: "VYX-P2P", the payload length as 8 hexadecimal digits, CR,
// then four CR-ended header lines (packet number in base 32, destination
// machine, source machine, class name) and the payload: the tagged compressed
// record without a "ClassName" field. With a connection key every payload
// but the identification is AES-256-CBC (PKCS#7) of 12 random bytes, the
// CRC32 of the packet number text and the record, under SHA-256 of the key
// (extended to 256 bytes with bytes equal to its length); a TPOKeyChange
// moves a direction to 32 fresh random bytes. Peers prove they hold the same
// key with the keyed SHA-256 of a challenge in their identification.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "core/types.h"
#include "net/p2p/peer_to_peer.h"

namespace olvarn {

// Above this many bytes buffered without a complete header the connection
// is closed ("TP2PConnectionThread - Buffer-overrun protection").
constexpr size_t kP2PLegacyMaxHeaderBuffer = 0x80000;
// The initial vector of every encrypted payload of the older stream.
constexpr unsigned char kP2PLegacyIV[16] = {0x4F, 0x6C, 0x76, 0x2D, 0x50, 0x32, 0x50, 0x2D,
                                            0x49, 0x56, 0x2D, 0x32, 0x30, 0x30, 0x31, 0x21};

struct TP2PLegacyFrame {
  RawByteString Number, Destination, Source, ClassName, Payload;
};

class EP2PBufferOverrun : public Exception {
 public:
  using Exception::Exception;
};

RawByteString WriteP2PLegacyFrame(const TP2PLegacyFrame& frame);
// Takes the next frame at offset; false while it is incomplete. Raises
// "Input packet is too long." for a length above maxLength (or one
// that is not hexadecimal), EP2PBufferOverrun when more than
// kP2PLegacyMaxHeaderBuffer bytes wait without a complete header.
bool TakeP2PLegacyFrame(const RawByteString& input, size_t& offset, int32_t maxLength, TP2PLegacyFrame& frame);
// The value of a base-32 packet number; false for another text.
bool ParseP2PBase32(const RawByteString& text, int64_t& value);

// The record of a packet in the older stream: its fields without "ClassName",
// compressed as the packet asks.
RawByteString SerializeP2PLegacyRecord(const TP2PPacketObject& packet);

// One direction of an older connection with a key.
class TP2PLegacyCipher {
 public:
  // The key of a new connection: SHA-256 of the connection key extended to
  // 256 bytes.
  explicit TP2PLegacyCipher(const RawByteString& connectionKey);
  ~TP2PLegacyCipher();
  // A key change: the 32 bytes become the AES key.
  void ChangeKey(const RawByteString& key32);
  RawByteString Encrypt(const RawByteString& numberText, const RawByteString& record);
  // False (record empty) when the payload does not decrypt, its CRC32 does not
  // match numberText, or number is not above the last accepted one.
  bool Decrypt(const RawByteString& numberText, int64_t number, const RawByteString& payload, RawByteString& record);

 private:
  RawByteString FKey;
  int64_t FLastNumber = INT64_MIN;
};

// The identification of the older stream: versions 0 to 2. Version 2 carries
// a challenge (SHA-256 of 32 random bytes) and its keyed hash under the
// connection key.
class TPOLegacyIdentification : public TP2PPacketObject {
  OLVARN_CLASS(TPOLegacyIdentification)
 public:
  TPOLegacyIdentification() { FSynchronizeExecution = false; }
  RawByteString WireClassName() const override { return "TPOIdentification"; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  // Fills Version, Key1 and Key2 for a connection key (version 2), else
  // version 1 with capabilities, 0 without. Raises for a key above 32 bytes.
  void Prove(const RawByteString& connectionKey);
  // Whether a peer's identification proves the key: version 2 with the right
  // keyed hash when we have a key, version 0 or 1 when we have none.
  bool Proves(const RawByteString& connectionKey) const;
  int64_t Version = 1;
  RawByteString MachineName, Capabilities = ",ADV,SLZ,";
  int32_t Port = 0;
  uint8_t Key1[32] = {}, Key2[32] = {};
};

// Moves the receiving direction of an older connection to a new key.
class TPOKeyChange : public TP2PPacketObject {
  OLVARN_CLASS(TPOKeyChange)
 public:
  TPOKeyChange() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  RawByteString Key;
};

// Challenges already accepted: a challenge seen once is never accepted
// again, so a recorded identification cannot be replayed. The older
// identification carries no time, so a challenge stays valid for as long as
// the connection key does: with a file the guard is shared by every process
// of the user and kept across restarts, holding the last `bound` accepted
// challenges (32 bytes each, 0600, replaced in one step under a lock); when
// the file cannot be used (not private, a link, too large, its lock a link
// or held elsewhere too long, not writable) every challenge is refused and
// that is logged. Without a file it holds them in memory only.
class TP2PChallengeCache {
 public:
  static constexpr size_t kDefaultBound = 16384;
  explicit TP2PChallengeCache(std::string fileName = {}, size_t bound = kDefaultBound);
  // True (and remembered) the first time; false for a repeat.
  bool Accept(const uint8_t challenge[32]);

 private:
  bool AcceptInFile(const RawByteString& challenge);
  std::string FFileName;
  size_t FBound;
  std::mutex FLock;
  std::set<RawByteString> FSeen;
  std::deque<RawByteString> FOrder;
};
// The process's guard, kept in "<user configuration folder>/p2p/legacy_challenges".
std::string P2PLegacyChallengesFileName();
TP2PChallengeCache& P2PLegacyChallenges();

// How an older peer that proved a connection key is known to the allow lists
// (it has no public key): "LegacyKey-" and 22 characters of a hash of the
// key; empty for no key.
String P2PLegacyKeyIdentity(const RawByteString& connectionKey);

// Creates and reads the packet of a frame's class and record (already
// decrypted): nullptr and "Unknown packet class" logged for an unknown class;
// EDecompressionLimit for a record that would decompress to more than
// maxRecordLength bytes.
std::unique_ptr<TP2PPacketObject> ReadP2PLegacyPacket(const RawByteString& className, const RawByteString& record,
                                                      TP2PConnectionThread* connection = nullptr,
                                                      size_t maxRecordLength = size_t(kP2PMaxFrameLength));

}  // namespace olvarn
