/*
 * Encodes data as a stream of LZRW1 blocks, each with its compressed length and the byte sum of
 * its uncompressed bytes. Decode reads such a stream from a Source into a Sink and checks the
 * stated total, each block's expanded size and its sum.
 */
#include "core/rw1_codec.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/lzrw1.h"

namespace olvarn::rw1 {

namespace {

// The smallest record: a 2-byte length, a 1-byte block and the 4-byte sum.
constexpr int64_t kMinRecord = 7;

void PutLE16(RawByteString& out, unsigned v) {
  out += char(v & 0xFF);
  out += char((v >> 8) & 0xFF);
}

void PutLE32(RawByteString& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

[[noreturn]] void Corrupt(const char16_t* test) {
  RaiseError(&Exception::StaticClass(), String(u"DeCompressStream : data corrupt, failed ") + test + u" test !");
}

}  // namespace

uint32_t ByteSum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += data[i];
  return sum;
}

void AppendBlock(const uint8_t* source, size_t length, RawByteString& out) {
  uint8_t block[LZRW1CompressBound(LZRW1MaxBlock)];
  const size_t n = LZRW1Compress(source, block, length);
  PutLE16(out, unsigned(n));
  out.append(reinterpret_cast<const char*>(block), n);
  PutLE32(out, ByteSum(source, length));
}

void Encode(std::string_view data, RawByteString& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  PutLE32(out, uint32_t(data.size()));
  for (size_t off = 0; off < data.size(); off += LZRW1MaxBlock) {
    // Example: 70000 bytes give blocks of 32768, 32768 and 4464; empty data writes only the zero
    // total, which Decode returns on at once.
    const size_t n = std::min(LZRW1MaxBlock, data.size() - off);
    AppendBlock(p + off, n, out);
  }
}

void Decode(Source& source, Sink& sink) {
  uint8_t word[4];
  source.ReadBuffer(word, 4);
  // Stored unsigned, read signed: a negative total is corrupt.
  int64_t total = int32_t(GetLE32(word));
  if (total < 0) Corrupt(u"total size");
  if (total == 0) return;
  const int64_t remaining = source.Remaining();
  // Each record is at least 7 bytes and expands to at most 32768, so with 70 bytes left the total
  // may not exceed (10+1)*32768 = 360448. A negative Remaining skips this bound.
  if (remaining >= 0 && total > (remaining / kMinRecord + 1) * int64_t(LZRW1MaxBlock)) Corrupt(u"total size");
  // Reserves only after the bounds pass, so an unchecked total never sizes an allocation.
  sink.Reserve(total);

  uint8_t block[65535];
  uint8_t out[LZRW1MaxBlock];
  while (total > 0) {
    source.ReadBuffer(word, 2);
    const size_t n = size_t(word[0]) | size_t(word[1]) << 8;
    source.ReadBuffer(block, n);
    source.ReadBuffer(word, 4);
    const uint32_t check = GetLE32(word);
    const long got = LZRW1Decompress(block, out, n, LZRW1MaxBlock);
    // A block may not expand past what is still owed, so the sink never receives more than the
    // stated total.
    if (got < 0 || got > total) Corrupt(u"size");
    if (ByteSum(out, size_t(got)) != check) Corrupt(u"CRC");
    sink.Write(out, size_t(got));
    total -= got;
  }
}

}  // namespace olvarn::rw1
