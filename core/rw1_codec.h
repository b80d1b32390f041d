// The RW1 block stream, shared by the string and the stream forms of the RW1
// method: uint32 LE total, then per block of at most 32768 bytes a uint16 LE
// block length, the LZRW1/KH block and a uint32 LE byte sum of the block's
// uncompressed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/types.h"

namespace olvarn::rw1 {

// Sum of the bytes, each 0..255, modulo 2^32.
uint32_t ByteSum(const uint8_t* data, size_t length);

// Appends one block record for length (<= 32768) source bytes.
void AppendBlock(const uint8_t* source, size_t length, RawByteString& out);

// The whole stream (total and blocks) for data.
void Encode(std::string_view data, RawByteString& out);

class Source {
 public:
  virtual ~Source() = default;
  // Fills the buffer completely or raises (EReadError for a short read).
  virtual void ReadBuffer(void* buffer, size_t count) = 0;
  // Bytes left to read; bounds the stated total before anything is reserved.
  virtual int64_t Remaining() const = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Room for total more bytes, once the total has passed its checks.
  virtual void Reserve(int64_t total) = 0;
  virtual void Write(const void* data, size_t count) = 0;
};

// Reads one block stream. Raises Exception "DeCompressStream : data corrupt,
// failed total size test !" for a negative total or one the remaining input
// could never produce, "... failed size test !" for a block that does not
// expand soundly into 32768 bytes and the remaining total, "... failed CRC
// test !" for a wrong byte sum.
void Decode(Source& source, Sink& sink);

}  // namespace olvarn::rw1
