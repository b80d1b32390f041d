// The LZRW1/KH block compressor: one call packs at most 32768 bytes into a
// block whose first byte says whether it is compressed (0x40) or stored (0x80).
#pragma once

#include <cstddef>
#include <cstdint>

namespace olvarn {

constexpr size_t LZRW1MaxBlock = 32768;
constexpr uint8_t LZRW1FlagCompressed = 0x40;
constexpr uint8_t LZRW1FlagStored = 0x80;
// Room the destination of LZRW1Compress must offer for n source bytes.
constexpr size_t LZRW1CompressBound(size_t n) { return n + 1; }

// Compresses length (<= 32768) bytes; returns the block length, at most
// length + 1 (the stored form). Each call has its own hash table, so calls
// may run on several threads at once.
size_t LZRW1Compress(const uint8_t* source, uint8_t* dest, size_t length);

// Expands one block into dest, which holds capacity bytes. Returns the
// uncompressed length, or -1 when the block is corrupt: a truncated item, a
// copy reaching before the start of the output, output beyond capacity or an
// unknown flag byte. Never reads or writes outside either buffer.
long LZRW1Decompress(const uint8_t* block, uint8_t* dest, size_t blockLength, size_t capacity);

}  // namespace olvarn
