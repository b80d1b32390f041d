// Tagged compression: a byte string becomes a self-describing compressed byte
// string whose first three bytes name the method, and back.
//
//   tag    format  payload
//   "RAW"  0       the input unchanged (also the fallback of every method)
//   "RW1"  1       an RW1 block stream (LZRW1/KH blocks of 32768 bytes)
//   "UCL"  2, 3    uint32 LE length, then UCL NRV2E data (levels 3 and 9);
//                  a length of 0 means the rest is the input unchanged
//   "SLZ"  5       SynLZ data (core/synlz.h)
//   "DEF"  6, 7    raw deflate, RFC 1951 (levels 9 and 1)
//   "LZM"  8       LZMA wrapper stream: 09 14, uint16 LE 5, the 5 LZMA
//                  property bytes, raw LZMA data
//   "LZe"  9       as "LZM", of the input after the call-address transform
//
// Format 4 tries every method and keeps the shortest result. The empty
// string stands for empty input; inputs below 16 bytes are stored "RAW", and
// a method's result is kept only when it saves more than 16 bytes.
#pragma once

#include <cstdint>
#include <functional>

#include "core/exceptions.h"
#include "core/types.h"

namespace olvarn {

class TStream;

constexpr int cfRAW = 0;
constexpr int cfRW1 = 1;
constexpr int cfUCL3 = 2;
constexpr int cfUCL9 = 3;
constexpr int cfBest = 4;
constexpr int cfSynLZ = 5;
constexpr int cfDeflate9 = 6;
constexpr int cfDeflate1 = 7;
constexpr int cfLZMA = 8;
constexpr int cfLZMAexe = 9;

// format 0..9; anything else raises EAssertionFailed "Invalid compression
// format". A non-zero scramble byte combines byte i of the whole result
// (tag included) with scramble + i by exclusive or.
RawByteString CompressString(const RawByteString& data, uint8_t scramble, int format);

// The inverse of CompressString under the same scramble byte. Raises
// Exception with the method's message on data that is not sound: decoders
// check every stated length and offset before allocating or copying.
RawByteString DeCompressString(const RawByteString& data, uint8_t scramble);
// The same for a reader that knows the uncompressed length (the archive):
// LZMA data written without an end marker may decode a few bytes too many;
// they are cut off before the inverse call-address transform of "LZe", so
// the transform covers exactly the positions the forward one covered.
RawByteString DeCompressString(const RawByteString& data, uint8_t scramble, int64_t knownLength);

// Data that would decompress to more than its reader allows.
OLVARN_DECLARE_EXCEPTION(EDecompressionLimit, Exception)
// The inverse of CompressString for data from outside (peers, clients): the
// caller sets the most bytes the result may hold. Data that would decompress
// to more raises EDecompressionLimit "DeCompressString : output larger than
// %d bytes." before more than maxLength + 1 bytes of output (and an LZMA
// dictionary above that) are ever allocated; stated lengths above the limit
// are refused before anything is allocated for them.
RawByteString DeCompressStringAtMost(const RawByteString& data, uint8_t scramble, size_t maxLength);

// Called after each block of CompressStream with the context, the
// destination, the source's size, the source bytes consumed so far and the
// destination's size.
using TCompressProgress =
    std::function<void(void* context, TStream* dest, int64_t sourceSize, int64_t consumed, int64_t destSize)>;

// Writes the whole source (from position 0, whatever its position) as an RW1
// block stream at the destination's position.
void CompressStream(TStream* source, TStream* dest, const TCompressProgress& progress = nullptr,
                    void* progressContext = nullptr);
// Reads one RW1 block stream from the source's position and writes the
// uncompressed bytes at the destination's position.
void DeCompressStream(TStream* source, TStream* dest);

// The call-address transform of format 9, in place: from index 1024 while
// index < length - 5, a byte 0xE8 has the following 32-bit LE value
// increased (encode) or decreased (decode) by its index, and the scan moves
// on by 5. Inputs of 1024 bytes or less are left unchanged.
void CallAddressTransform(RawByteString& data, bool encode);

// When not empty, LZMA payloads are cached as files named this folder (with
// its trailing separator) + the lower-case hexadecimal SHA3-256 of the input.
String LZMACacheFolder();
void SetLZMACacheFolder(const String& folder);

}  // namespace olvarn
