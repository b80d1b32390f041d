/*
 * Packs one block of at most 32768 bytes into a flag byte followed by groups, each of one 16-bit
 * control word and up to 16 items: literal bytes, copies (a 12-bit back offset and a 4-bit length)
 * found through a 4096-slot hash table of last positions, and runs of 16 to 4111 equal bytes. When
 * the packed form would be longer than the source, the source is stored behind the stored flag
 * instead. LZRW1Decompress walks the same layout and checks each item against both buffer lengths
 * before touching memory.
 */
#include "core/lzrw1.h"

#include <cstring>

#include "core/exceptions.h"

namespace olvarn {

namespace {

constexpr size_t kMaxRun = 4111;    // run items hold L = run - 16 in 12 bits
constexpr size_t kMaxCopy = 18;     // copy items hold length - 3 in 4 bits
constexpr size_t kMaxOffset = 4095; // 12-bit offsets, 0 marks a run item
// The slot value for a position never recorded; setting every byte of the table to 0xFF gives it.
constexpr uint16_t kEmpty = 0xFFFF;

}  // namespace

size_t LZRW1Compress(const uint8_t* src, uint8_t* dest, size_t n) {
  Check(n <= LZRW1MaxBlock, u"LZRW1Compress : block too large");
  uint16_t table[4096];
  std::memset(table, 0xFF, sizeof table);

  // Items may run up to one control word and one run item past n before the
  // loop notices; the work buffer leaves room for that.
  uint8_t out[LZRW1MaxBlock + 16];
  out[0] = LZRW1FlagCompressed;
  // ctrlPos reserves bytes 1 and 2 for the first control word; y is where the next item goes and x
  // the next source byte.
  size_t ctrlPos = 1, y = 3, x = 0;
  unsigned bits = 0;
  uint16_t ctrl = 0;

  // Stopping as soon as the output outgrows the source sends the block to the stored form below.
  while (x < n && y <= n) {
    // A full control word is written into its reserved place and two bytes are reserved for the
    // next one at y.
    if (bits == 16) {
      out[ctrlPos] = uint8_t(ctrl >> 8);
      out[ctrlPos + 1] = uint8_t(ctrl);
      ctrlPos = y;
      y += 2;
      bits = 0;
      ctrl = 0;
    }
    size_t run = 1;
    while (run < kMaxRun && x + run < n && src[x + run] == src[x]) ++run;
    // Shorter runs are left to the copy search, which can still cover them.
    if (run >= 16) {
      const size_t L = run - 16;
      // A zero first byte and L >> 8 below 16 make the decoder's 12-bit offset zero, its sign of a
      // run; a run of 20 gives L = 4.
      out[y] = 0;
      out[y + 1] = uint8_t(L >> 8);
      out[y + 2] = uint8_t(L);
      out[y + 3] = src[x];
      y += 4;
      x += run;
      ctrl = uint16_t(ctrl << 1 | 1);
    } else {
      size_t len = 0, cand = 0;
      if (x + 2 < n) {
        // A 12-bit hash of the next three bytes, used only while three bytes remain.
        const unsigned h =
            ((((((unsigned(src[x]) << 4) ^ src[x + 1]) << 4) ^ src[x + 2]) * 40543u) >> 4) & 0x0FFF;
        const uint16_t c = table[h];
        // The slot always keeps the latest position, so matches are looked for at the most recent
        // occurrence only.
        table[h] = uint16_t(x);
        if (c != kEmpty && x - c <= kMaxOffset) {
          cand = c;
          // The last source byte is kept out of copies; with n = 12 and x = 3 the cap is 8.
          size_t cap = n - x - 1;
          if (cap > kMaxCopy) cap = kMaxCopy;
          while (len < cap && src[x + len] == src[cand + len]) ++len;
        }
      }
      if (len >= 3) {
        // Offset 3 and length 6 give the key 0x033: offset in the upper 12 bits, length minus 3 in
        // the lower 4.
        const unsigned key = unsigned(x - cand) << 4 | unsigned(len - 3);
        out[y] = uint8_t(key >> 8);
        out[y + 1] = uint8_t(key);
        y += 2;
        x += len;
        ctrl = uint16_t(ctrl << 1 | 1);
      } else {
        out[y++] = src[x++];
        ctrl = uint16_t(ctrl << 1);
      }
    }
    ++bits;
  }
  // A partial last word is shifted so its first item still sits in bit 15.
  ctrl = uint16_t(ctrl << (16 - bits));
  out[ctrlPos] = uint8_t(ctrl >> 8);
  out[ctrlPos + 1] = uint8_t(ctrl);

  if (y <= n) {
    std::memcpy(dest, out, y);
    return y;
  }
  dest[0] = LZRW1FlagStored;
  if (n) std::memcpy(dest + 1, src, n);
  return n + 1;
}

long LZRW1Decompress(const uint8_t* block, uint8_t* dest, size_t len, size_t capacity) {
  // An empty block or a lone flag byte expands to nothing.
  if (len <= 1) return 0;
  if (block[0] == LZRW1FlagStored) {
    if (len - 1 > capacity) return -1;
    std::memcpy(dest, block + 1, len - 1);
    return static_cast<long>(len - 1);
  }
  if (block[0] != LZRW1FlagCompressed) return -1;

  size_t x = 1, y = 0;
  while (x < len) {
    if (len - x < 2) return -1;
    const unsigned ctrl = unsigned(block[x]) << 8 | block[x + 1];
    x += 2;
    // A zero control word with 16 bytes left means 16 literals, copied in one step.
    if (ctrl == 0 && len - x >= 16) {
      if (capacity - y < 16) return -1;
      std::memcpy(dest + y, block + x, 16);
      x += 16;
      y += 16;
      continue;
    }
    // Ending at the block's end lets the last control word carry unused bits.
    for (unsigned bit = 0x8000; bit && x < len; bit >>= 1) {
      if (!(ctrl & bit)) {
        if (y >= capacity) return -1;
        dest[y++] = block[x++];
        continue;
      }
      if (len - x < 2) return -1;
      const unsigned offset = unsigned(block[x]) << 4 | block[x + 1] >> 4;
      if (offset == 0) {
        if (len - x < 4) return -1;
        const size_t run = (size_t(block[x + 1]) << 8 | block[x + 2]) + 16;
        if (capacity - y < run) return -1;
        std::memset(dest + y, block[x + 3], run);
        y += run;
        x += 4;
      } else {
        const size_t count = (block[x + 1] & 15u) + 3;
        // A copy may not reach before the first output byte nor past capacity.
        if (offset > y || capacity - y < count) return -1;
        const uint8_t* from = dest + y - offset;
        for (size_t i = 0; i < count; ++i) dest[y + i] = from[i];  // overlaps repeat the pattern
        y += count;
        x += 2;
      }
    }
  }
  return static_cast<long>(y);
}

}  // namespace olvarn
