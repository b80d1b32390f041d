/*
 * Reads and writes the frames of the older peer-to-peer stream, parses its base-32 packet numbers,
 * turns packets into records and back, and wraps payloads in the AES cipher of one direction. On
 * sending, SerializeP2PLegacyRecord makes the record, TP2PLegacyCipher::Encrypt may wrap it, and
 * WriteP2PLegacyFrame adds the header. On receipt, TakeP2PLegacyFrame cuts a frame off the input
 * buffer, Decrypt checks and unwraps its payload, and ReadP2PLegacyPacket builds the packet
 * object. TPOLegacyIdentification proves the connection key with a challenge, and the process-wide
 * TP2PChallengeCache from P2PLegacyChallenges refuses any challenge it has already accepted.
 */
#include "net/p2p/p2p_legacy_stream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/binary_filer.h"
#include "core/ciphers.h"
#include "core/compression.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "core/streams.h"
#include "net/p2p/p2p_ecc.h"
#include "net/p2p/p2p_private_file.h"
#include "net/p2p/sha256.h"
#include "platform/paths.h"

namespace olvarn {

// These two classes are not registered by name, so FindClassCachedUTF8 never finds them;
// ReadP2PLegacyPacket reaches them only through the wire names it maps explicitly.
P2P_CLASS_UNREGISTERED(TPOLegacyIdentification, TP2PPacketObject)
P2P_CLASS_UNREGISTERED(TPOKeyChange, TP2PPacketObject)

namespace {

// The signature literal ends with a terminating nul, which sizeof counts, so one is taken off; the
// tests show the seven characters "VYX-P2P".
constexpr size_t kSigLen = sizeof(kP2PSignature) - 1;

// Takes upper and lower case; -1 marks any other character, which the length parser reports as an
// error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Runs one whole AES-256-CBC pass with the fixed IV and OpenSSL's default PKCS#7 padding; the key
// must already be 32 bytes. On any failed step `out` is left empty and false is returned.
bool AESCBC(bool encrypt, const RawByteString& key, const RawByteString& in, RawByteString& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // CBC with padding adds at most one 16-byte block, so 32 spare bytes are more than enough for
  // both directions; the real length is set at the end.
  out.assign(in.size() + 32, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* i = reinterpret_cast<const unsigned char*>(in.data());
  const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, kP2PLegacyIV, encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, o, &len, i, int(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, o + len, &fin) == 1;
  // The context is freed on every path, including a failed init; the OpenSSL free function ignores
  // a null pointer.
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? size_t(len + fin) : 0);
  return ok;
}

// Appends the low byte first, e.g. 0x11223344 becomes 44 33 22 11; Decrypt reads the CRC back in
// the same order.
void PutLE32(RawByteString& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char(uint8_t(v >> (8 * i)));
}

}  // namespace

// Writes the signature, the payload length as 8 hex digits, then CR. Example from the tests: a
// 6-byte ping payload gives "VYX-P2P00000006\r1\rbeta\ralpha\rTPOPing\r" followed by the payload.
RawByteString WriteP2PLegacyFrame(const TP2PLegacyFrame& frame) {
  RawByteString out(kP2PSignature, kSigLen);
  out += IntToHexA(int64_t(frame.Payload.size()), 8);
  out += '\r';
  // The four header lines go in a fixed order, each ended by CR. None of them may hold a CR,
  // because the reader splits at the first one.
  for (const RawByteString* line : {&frame.Number, &frame.Destination, &frame.Source, &frame.ClassName}) {
    out += *line;
    out += '\r';
  }
  out += frame.Payload;
  return out;
}

// Reads without changing `offset` or `frame` until a whole frame is present; on success it moves
// `offset` past the frame, so repeated calls drain several frames from one buffer.
bool TakeP2PLegacyFrame(const RawByteString& input, size_t& offset, int32_t maxLength, TP2PLegacyFrame& frame) {
  // An offset past the end counts as nothing available rather than wrapping the size.
  const size_t avail = offset <= input.size() ? input.size() - offset : 0;
  const char* p = input.data() + offset;
  auto incomplete = [&] {
    if (avail > kP2PLegacyMaxHeaderBuffer) throw EP2PBufferOverrun(u"TP2PConnectionThread - Buffer-overrun protection");
    return false;
  };
  // With too few bytes for signature, length and CR, it still compares the bytes that are there
  // against the signature. Input that is plainly not this stream (an HTTP reply, say) is then
  // refused at once instead of waiting for more.
  if (avail < kSigLen + 9) {
    if (std::memcmp(p, kP2PSignature, std::min(avail, kSigLen)) != 0)
      throw Exception(u"Invalid packet header");
    return false;
  }
  if (std::memcmp(p, kP2PSignature, kSigLen) != 0) throw Exception(u"Invalid packet header");
  int64_t len = 0;
  // Each of the 8 digits must be hex, or the call raises the "too long" message. The value is at
  // most 0xFFFFFFFF, which fits int64_t before the maxLength check.
  for (size_t i = 0; i < 8; ++i) {
    const int d = HexDigit(p[kSigLen + i]);
    if (d < 0) throw Exception(u"Input packet is too long.");
    len = len * 16 + d;
  }
  if (len > maxLength) throw Exception(u"Input packet is too long.");
  if (p[kSigLen + 8] != '\r') throw Exception(u"Invalid packet header");
  size_t at = kSigLen + 9;
  RawByteString lines[4];
  // A header line with no CR yet makes the frame incomplete. Only here does the overrun guard
  // apply: more than kP2PLegacyMaxHeaderBuffer bytes waiting without the header lines complete
  // raises EP2PBufferOverrun.
  for (auto& line : lines) {
    const void* cr = std::memchr(p + at, '\r', avail - at);
    if (!cr) return incomplete();
    const size_t end = size_t(static_cast<const char*>(cr) - p);
    line.assign(p + at, end - at);
    at = end + 1;
  }
  // A payload that is still short just waits, with no overrun check, so a frame as long as
  // maxLength can be buffered in full.
  if (avail - at < size_t(len)) return false;
  // The lines are moved into the frame only after the whole frame is known to be present, so a
  // partial read never changes the caller's frame.
  frame.Number = std::move(lines[0]);
  frame.Destination = std::move(lines[1]);
  frame.Source = std::move(lines[2]);
  frame.ClassName = std::move(lines[3]);
  frame.Payload.assign(p + at, size_t(len));
  offset += at + size_t(len);
  return true;
}

// Takes an optional '-' and then 1 to 13 digits from 0-9 and A-V, upper case only, with A meaning
// 10. Example: "1A" is 1*32+10 = 42. Empty text, a lone '-', 'W' or lower case give false and
// leave `value` alone.
bool ParseP2PBase32(const RawByteString& text, int64_t& value) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i >= text.size() || text.size() - i > 13) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'V')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 32 + uint64_t(d);
  }
  // A magnitude above INT64_MAX is refused, so the negation below stays in range.
  if (v > uint64_t(INT64_MAX)) return false;
  value = negative ? -int64_t(v) : int64_t(v);
  return true;
}

RawByteString SerializeP2PLegacyRecord(const TP2PPacketObject& packet) {
  TMemoryStream stream;
  {
    TBinaryWriter writer(&stream, 4096);
    packet.WriteToFiler(writer);
  }
  // The compression follows the packet's own setting; the tests show the result starts with a
  // 3-byte tag such as "RAW".
  return CompressString(stream.DataString(), 0, P2PCompressionFormat(packet.Compression()));
}

// ---- cipher ----------------------------------------------------------------------

TP2PLegacyCipher::TP2PLegacyCipher(const RawByteString& connectionKey) {
  // A key shorter than 256 bytes is padded with bytes equal to its length: "k3y" (3 bytes) gets
  // 253 bytes of 0x03. Longer keys are hashed as they are. The length is cast to uint8_t, so only
  // its low byte is used.
  RawByteString extended = connectionKey;
  if (extended.size() < 256) extended.append(256 - extended.size(), char(uint8_t(connectionKey.size())));
  TSHA256Digest d;
  SHA256String(extended, d);
  FKey.assign(reinterpret_cast<const char*>(d.data()), d.size());
  // The padded copy and the digest are wiped once the 32-byte key is stored.
  OPENSSL_cleanse(extended.data(), extended.size());
  OPENSSL_cleanse(d.data(), d.size());
}

TP2PLegacyCipher::~TP2PLegacyCipher() { OPENSSL_cleanse(FKey.data(), FKey.size()); }

// The given 32 bytes become the AES key directly, without hashing. FLastNumber is kept, so numbers
// must keep rising across the change.
void TP2PLegacyCipher::ChangeKey(const RawByteString& key32) {
  if (key32.size() != 32) throw Exception(u"Invalid key change");
  OPENSSL_cleanse(FKey.data(), FKey.size());
  FKey = key32;
}

// The plaintext is 12 random bytes, the little-endian CRC32 of the number text, then the record.
// The random start makes the same record encrypt differently each time. With a 15-byte record, 31
// bytes pad to one 32-byte payload.
RawByteString TP2PLegacyCipher::Encrypt(const RawByteString& numberText, const RawByteString& record) {
  RawByteString plain = CryptoRandomBytes(12);
  PutLE32(plain, CRC32OfString(numberText));
  plain += record;
  RawByteString out;
  if (!AESCBC(true, FKey, plain, out)) throw Exception(u"AES encryption failed");
  return out;
}

// `record` is cleared first, so every false return leaves it empty.
bool TP2PLegacyCipher::Decrypt(const RawByteString& numberText, int64_t number, const RawByteString& payload,
                               RawByteString& record) {
  record.clear();
  RawByteString plain;
  // Empty payloads and sizes that are not a multiple of the block size are refused before
  // decrypting. At least 16 plaintext bytes are needed for the random prefix and the CRC.
  if (payload.empty() || payload.size() % 16 != 0 || !AESCBC(false, FKey, payload, plain) || plain.size() < 16)
    return false;
  uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc |= uint32_t(uint8_t(plain[12 + size_t(i)])) << (8 * i);
  // The CRC ties the payload to the number text in the frame header, and the number must be
  // strictly above the last one accepted. A refused payload does not move FLastNumber, so a later
  // valid one with a lower number than the refused one is still accepted.
  if (crc != CRC32OfString(numberText) || number <= FLastNumber) return false;
  FLastNumber = number;
  record.assign(plain, 16, plain.size() - 16);
  return true;
}

// ---- packets ---------------------------------------------------------------------

void TPOLegacyIdentification::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  writer.WriteVersion(int32_t(Version));
  writer.WriteDataString(u"MachineName", MachineName);
  writer.WriteInteger(u"Port", Port);
  if (Version >= 1) writer.WriteDataString(u"Capabilities", Capabilities);
  if (Version >= 2) {
    writer.Write(u"Key1", Key1, 32);
    writer.Write(u"Key2", Key2, 32);
  }
}

// Versions outside 0..2 raise, and so do negative ones.
void TPOLegacyIdentification::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  Version = reader.ReadVersion();
  if (Version < 0 || Version > 2) RaiseFilerException(u"TPOIdentification", Version);
  MachineName = reader.ReadDataString(u"MachineName");
  const int64_t port = reader.ReadInteger(u"Port");
  // A port outside 1..65535 is kept as 0 rather than refused.
  Port = port > 0 && port < 65536 ? int32_t(port) : 0;
  // Cleared before the version test, so a version 0 record leaves Capabilities empty instead of
  // keeping the default ",ADV,SLZ,".
  Capabilities.clear();
  if (Version >= 1) Capabilities = reader.ReadDataString(u"Capabilities");
  if (Version >= 2) {
    reader.Read(u"Key1", Key1, 32);
    reader.Read(u"Key2", Key2, 32);
  }
}

// With no key, version 0 or 1 is chosen by whether capabilities are set. With a key, the challenge
// Key1 is SHA-256 of 32 fresh random bytes and Key2 is HMACSHA256Block32 of it under the key.
void TPOLegacyIdentification::Prove(const RawByteString& connectionKey) {
  if (connectionKey.empty()) {
    Version = Capabilities.empty() ? 0 : 1;
    return;
  }
  if (connectionKey.size() > 32) throw EAssertionFailed(u"Connection keys of the older stream hold at most 32 bytes");
  Version = 2;
  TSHA256Digest d;
  SHA256String(CryptoRandomBytes(32), d);
  std::memcpy(Key1, d.data(), 32);
  HMACSHA256Block32(connectionKey, Key1, d);
  std::memcpy(Key2, d.data(), 32);
}

// Without a key, only versions 0 and 1 pass. With one, version 2 must carry the right keyed hash.
// Only then is the challenge offered to the shared cache, so a forged proof never uses up a
// challenge. Accept records it, so a second call on the same packet returns false.
bool TPOLegacyIdentification::Proves(const RawByteString& connectionKey) const {
  if (connectionKey.empty()) return Version < 2;
  if (Version != 2 || connectionKey.size() > 32) return false;
  return VerifyKeyedProof(connectionKey, Key1, Key2) && P2PLegacyChallenges().Accept(Key1);
}

// Version 0 is the only form written and the only one read back.
void TPOKeyChange::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  writer.WriteVersion(0);
  writer.WriteDataString(u"Key", Key);
}

void TPOKeyChange::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(v);
  Key = reader.ReadDataString(u"Key");
}

// A bound of 0 is raised to 1, so the cache always keeps at least the last challenge.
TP2PChallengeCache::TP2PChallengeCache(std::string fileName, size_t bound)
    : FFileName(std::move(fileName)), FBound(std::max<size_t>(bound, 1)) {}

// Checked under the mutex: first the in-memory set, then the file if one is set. The challenge is
// remembered in memory only after both accept it.
bool TP2PChallengeCache::Accept(const uint8_t challenge[32]) {
  RawByteString c(reinterpret_cast<const char*>(challenge), 32);
  std::lock_guard lock(FLock);
  if (FSeen.count(c)) return false;
  if (!FFileName.empty()) {
    try {
      if (!AcceptInFile(c)) return false;
    } catch (const Exception& e) {
      // Fails closed: a store that cannot be trusted (or written) cannot tell
      // a replay, which another process would otherwise accept.
      LogMessage(u"P2P: the store of accepted challenges cannot be used, the identification is refused: " +
                 e.Message());
      return false;
    }
  }
  // FOrder keeps the acceptance order so that, past FBound entries, the oldest is dropped from
  // both the deque and the set.
  FSeen.insert(c);
  FOrder.push_back(std::move(c));
  if (FOrder.size() > FBound) {
    FSeen.erase(FOrder.front());
    FOrder.pop_front();
  }
  return true;
}

// The file is a plain run of 32-byte challenges, oldest first.
bool TP2PChallengeCache::AcceptInFile(const RawByteString& challenge) {
  // Read, checked and replaced as one step for every process of the user.
  const p2p::TPrivateFileLock lock(FFileName);
  RawByteString stored;
  p2p::ReadPrivateFile(FFileName, stored);
  // A trailing fragment shorter than 32 bytes is dropped, so the scan below never compares a
  // partial entry.
  stored.resize(stored.size() - stored.size() % 32);
  for (size_t at = 0; at < stored.size(); at += 32)
    if (std::memcmp(stored.data() + at, challenge.data(), 32) == 0) return false;
  stored += challenge;
  // Only the last FBound challenges are kept: with bound 2, accepting a, b, then c leaves b and c,
  // and a may be accepted again.
  if (stored.size() > FBound * 32) stored.erase(0, stored.size() - FBound * 32);
  p2p::WritePrivateFile(FFileName, stored);
  return true;
}

std::string P2PLegacyChallengesFileName() { return platform::UserConfigFolder() + "/p2p/legacy_challenges"; }

// A function-local static, so it is built once on first use and shared by every caller in the
// process, with the default bound.
TP2PChallengeCache& P2PLegacyChallenges() {
  static TP2PChallengeCache cache(P2PLegacyChallengesFileName());
  return cache;
}

// Deterministic for a key: the key is hashed with SHA3_256 after a fixed domain prefix, the first
// 22 of the result go through P2PHashText, and "LegacyKey-" is put in front. A different key gives
// a different name; an empty key gives empty text.
String P2PLegacyKeyIdentity(const RawByteString& connectionKey) {
  if (connectionKey.empty()) return {};
  return u"LegacyKey-" + P2PHashText(std::string_view(SHA3_256("VYX-P2P older key:" + connectionKey)).substr(0, 22));
}

std::unique_ptr<TP2PPacketObject> ReadP2PLegacyPacket(const RawByteString& className, const RawByteString& record,
                                                      TP2PConnectionThread* connection, size_t maxRecordLength) {
  TClass cls;
  // The older stream's wire names map to the legacy classes; any other name is looked up among the
  // registered classes.
  if (className == "TPOIdentification")
    cls = &TPOLegacyIdentification::StaticClass();
  else if (className == "TPOKeyChange")
    cls = &TPOKeyChange::StaticClass();
  else
    cls = FindClassCachedUTF8(className, false);
  // The newer identification class is refused along with unknown names: it is logged, and nullptr
  // tells the caller to skip the frame.
  if (!cls || cls == &TPOIdentification::StaticClass()) {
    LogMessageFmt(u"Unknown packet class \"%s\"", {UTF8ToString(className)});
    return nullptr;
  }
  if (!cls->InheritsFrom(&TP2PPacketObject::StaticClass()) || !cls->Factory)
    throw Exception(Format(u"Invalid packet class \"%s\"", {UTF8ToString(className)}));
  // A second identification on a connection that already has one stops that connection and raises.
  if (connection && cls == &TPOLegacyIdentification::StaticClass() && connection->IdentificationReceived()) {
    connection->Terminate();
    throw Exception(u"Multiple identification packets");
  }
  std::unique_ptr<TP2PPacketObject> packet(static_cast<TP2PPacketObject*>(cls->NewInstance()));
  // The record is decompressed with at most maxRecordLength bytes of output before the fields are
  // read; the connection is attached to the packet before ReadFromFiler runs.
  TReadOnlyStream stream(DeCompressStringAtMost(record, 0, maxRecordLength));
  TBinaryReader reader(&stream, 4096);
  packet->SetConnection(connection);
  packet->ReadFromFiler(reader);
  return packet;
}

}  // namespace olvarn
