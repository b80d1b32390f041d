/*
 * Checks LZRW1Compress and LZRW1Decompress together: exact blocks for small inputs, the layout of
 * a full block of one value, round trips of text, random and run-heavy data at edge sizes, and the
 * decoder's refusal of damaged blocks.
 */
#include "core/lzrw1.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace olvarn {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte vector of a string's characters, without a terminator.
Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sizes the output to the bound, then trims it to the length the compressor returns.
Bytes Pack(const Bytes& in) {
  Bytes out(LZRW1CompressBound(in.size()));
  out.resize(LZRW1Compress(in.data(), out.data(), in.size()));
  return out;
}

// Fills the whole capacity first, so a decoder writing past its answer would show in out; out
// shrinks only on success.
long Unpack(const Bytes& block, Bytes& out, size_t capacity = LZRW1MaxBlock) {
  out.assign(capacity, 0);
  long n = LZRW1Decompress(block.data(), out.data(), block.size(), capacity);
  if (n >= 0) out.resize(size_t(n));
  return n;
}

// Each block is checked both ways: packing the input must give it, and unpacking it must give the
// input back.
TEST(LZRW1, GoldenBlocks) {
  struct Case {
    Bytes input;
    Bytes block;
  } cases[] = {
      // One run item: L = 20 - 16, control bit 15.
      {Bytes(20, 'a'), {0x40, 0x80, 0x00, 0x00, 0x00, 0x04, 'a'}},
      // Three literals, a copy of 6 bytes from 3 back (03 << 4 | 6 - 3), and
      // three literals: the last byte never joins a copy.
      {Of("abcabcabcXYZ"), {0x40, 0x10, 0x00, 'a', 'b', 'c', 0x00, 0x33, 'X', 'Y', 'Z'}},
      // Nothing to gain: the stored form.
      {Of("abcdefgh"), {0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
      {Bytes{}, {0x80}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pack(c.input), c.block);
    Bytes out;
    ASSERT_EQ(Unpack(c.block, out), long(c.input.size()));
    EXPECT_EQ(out, c.input);
  }
}

// Eight run items set the top eight bits of the single control word; 32768 = 7 × 4111 + 3991.
TEST(LZRW1, FullBlockOfOneValueIsEightRuns) {
  // 7 runs of 4111 bytes and one of 3991 (L = 0x0F87).
  Bytes in(32768, 0x41);
  Bytes expected = {0x40, 0xFF, 0x00};
  for (int i = 0; i < 7; ++i) expected.insert(expected.end(), {0x00, 0x0F, 0xFF, 0x41});
  expected.insert(expected.end(), {0x00, 0x0F, 0x87, 0x41});
  EXPECT_EQ(Pack(in), expected);
}

// Sizes 1 to 3 meet the three-byte hash limit, 4097 passes the 4095-byte offset window and 32767
// and 32768 end at the block limit; random data is expected to fall back to the stored form.
TEST(LZRW1, RoundTripsAtBlockSizes) {
  std::mt19937 rng(3);
  std::string text;
  while (text.size() < 40000) text += "SELECT nom FROM sys_values WHERE id = " + std::to_string(rng() % 5000) + ";\r\n";
  Bytes random(32768);
  for (auto& b : random) b = uint8_t(rng());
  Bytes runs;
  while (runs.size() < 32768) runs.insert(runs.end(), rng() % 5000 + 1, uint8_t(rng() % 3));
  runs.resize(32768);
  for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(17), size_t(4097), size_t(32767), size_t(32768)}) {
    for (const Bytes& src : {Bytes(text.begin(), text.begin() + n), Bytes(random.begin(), random.begin() + n),
                             Bytes(runs.begin(), runs.begin() + n)}) {
      Bytes block = Pack(src);
      // Even incompressible input may cost at most the one flag byte.
      EXPECT_LE(block.size(), n + 1);
      Bytes out;
      ASSERT_EQ(Unpack(block, out), long(n));
      EXPECT_EQ(out, src);
    }
  }
}

// Each case trips a single check of the decoder, named in why; the capacities are chosen just
// below what the block would need.
TEST(LZRW1, DecoderRefusesUnsoundBlocks) {
  struct Case {
    const char* why;
    Bytes block;
    size_t capacity;
  } cases[] = {
      {"unknown flag", {0x41, 0x00, 0x00, 'a'}, 100},
      {"copy before the start", {0x40, 0x80, 0x00, 0x00, 0x10}, 100},
      {"copy further back than written", {0x40, 0x20, 0x00, 'a', 0x00, 0x20}, 100},
      {"copy item cut off", {0x40, 0x40, 0x00, 'a', 0x00}, 100},
      {"run item cut off", {0x40, 0x80, 0x00, 0x00, 0x00, 0x04}, 100},
      {"control word cut off", {0x40, 0x00}, 100},
      {"run beyond capacity", {0x40, 0x80, 0x00, 0x00, 0x0F, 0xFF, 'a'}, 4110},
      {"literals beyond capacity", {0x40, 0x00, 0x00, 'a', 'b', 'c'}, 2},
      {"stored beyond capacity", {0x80, 'a', 'b', 'c'}, 2},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(Unpack(c.block, out, c.capacity), -1) << c.why;
  }
  Bytes out;
  // A lone compressed flag and an empty block both decode to zero bytes rather than an error.
  EXPECT_EQ(Unpack({0x40}, out), 0);
  EXPECT_EQ(Unpack({}, out), 0);
}

}  // namespace
}  // namespace olvarn
