/*
 * Tests the SynLZ codec: fixed byte vectors, the long header, the all-literal layout, and round
 * trips over random, repetitive and mixed data. It also covers refusal of malformed streams,
 * staying in bounds under truncation and flipped bytes, byte-for-byte agreement with the
 * test-support reference codec, and the limit and probe of SynLZCompressBelow. Expected bytes are
 * written as hex through ToLowerHex and FromHex. Random data comes from seeded mt19937, so every
 * run sees the same inputs.
 */
#include "core/synlz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/test_support/hex.h"
#include "core/test_support/synlz_reference.h"

namespace olvarn {
namespace {

using testing_support::ToLowerHex;
using testing_support::FromHex;


// Each case checks both directions: the encoder must produce exactly the packed bytes, and
// decoding them must give the input back.
TEST(SynLZ, WorkedExamplesEncodeAndDecodeByteForByte) {
  struct Case {
    RawByteString input;
    RawByteString packed;
  } cases[] = {
      {"", "00 00"},
      {"A", "01 00 00 00 00 00 41"},
      {RawByteString(24, 'a'), "18 00 00 00 00 00 " + ToLowerHex(RawByteString(24, 'a'))},
      {"cat cat dog dog dog dog dog dog!", "20 00 10 02 00 00 63 61 74 20 52 62 64 6f 67 20 20 91 01 21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerHex(SynLZCompress(c.input)), c.packed) << c.input;
    auto back = SynLZDecompress(FromHex(c.packed));
    ASSERT_TRUE(back) << c.input;
    EXPECT_EQ(*back, c.input);
  }
}

TEST(SynLZ, LongLengthsUseTwoHeaderWords) {
  // 32768 is the first length that needs the four-byte header, with bit 15 of the first word set.
  EXPECT_EQ(ToLowerHex(SynLZCompress(RawByteString(32768, 'x')).substr(0, 4)), "00 80 01 00");
  EXPECT_EQ(ToLowerHex(SynLZCompress(RawByteString(100000, 'x')).substr(0, 4)), "a0 86 03 00");
  // The low 15 bits of the first word plus the second word shifted by 15 rebuild the length:
  // 0x86A0 & 0x7FFF = 1696, plus 3 << 15 = 98304, gives 100000.
  EXPECT_EQ(SynLZUncompressedLength(FromHex("a0 86 03 00")), 100000u);
  EXPECT_EQ(SynLZUncompressedLength(FromHex("ff 7f")), 32767u);
  // Bit 15 is set, but the second header word is cut short.
  EXPECT_FALSE(SynLZUncompressedLength(FromHex("00 80 01")));
}

TEST(SynLZ, ShortAndIncompressibleInputsAreAllLiterals) {
  // Up to 10 bytes there is no match search; without repeats the size is
  // header + N + 4 per started group of 32, and a full last group is
  // followed by an empty control word.
  EXPECT_EQ(ToLowerHex(SynLZCompress("abcabcabca")), "0a 00 00 00 00 00 61 62 63 61 62 63 61 62 63 61");
  RawByteString distinct;
  // 37 is odd, so i * 37 mod 256 gives 64 distinct bytes and no three-byte sequence repeats.
  for (int i = 0; i < 64; ++i) distinct += char(i * 37);
  RawByteString packed = SynLZCompress(distinct);
  EXPECT_EQ(packed.size(), 2u + 64 + 4 * 3);
  EXPECT_EQ(ToLowerHex(packed.substr(packed.size() - 4)), "00 00 00 00");
  EXPECT_EQ(SynLZDecompress(packed), distinct);
}

TEST(SynLZ, RoundTripsVariedInputs) {
  std::mt19937 rng(7);
  RawByteString random(70000, '\0');
  for (char& c : random) c = char(rng());
  RawByteString text;
  while (text.size() < 200000) text += "the quick brown fox " + std::to_string(text.size() % 997) + " jumps; ";
  // Text, random bytes, a zero run and then text again make the encoder switch between
  // compressible and incompressible stretches.
  RawByteString mixed = text.substr(0, 40000) + random.substr(0, 30000) + RawByteString(5000, '\0') + text;
  RawByteString longRuns;
  // Runs grow up to 898 bytes, past the 273-byte match cap, which forces consecutive long matches.
  for (int i = 0; i < 300; ++i) longRuns += RawByteString(size_t(i) * 3 + 1, char('a' + i % 5)) + "xyz";
  for (const RawByteString* in : {&random, &text, &mixed, &longRuns}) {
    RawByteString packed = SynLZCompress(*in);
    auto back = SynLZDecompress(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *in);
    // This is the encoder's worst case: a header of at most 4 bytes, every byte a literal, and a
    // control word for every started group plus one.
    EXPECT_LE(packed.size(), 4 + in->size() + 4 * (in->size() / 32 + 1));
  }
  // Repetitive text must shrink below a quarter of its size.
  EXPECT_LT(SynLZCompress(text).size(), text.size() / 4);
}

TEST(SynLZ, DecoderRefusesUnsoundData) {
  const RawByteString good = FromHex("20 00 10 02 00 00 63 61 74 20 52 62 64 6f 67 20 20 91 01 21");
  struct Case {
    const char* why;
    RawByteString data;
  } cases[] = {
      {"short header", FromHex("05")},
      {"short long header", FromHex("00 80 01")},
      {"match on an unset slot", FromHex("05 00 01 00 00 00 11 00")},
      {"stated length longer than the input can give", FromHex("ff 7f 00 00 00 00 41")},
      {"output longer than stated", FromHex("01 00 00 00 00 00 41 42")},
      {"output shorter than stated", FromHex("03 00 00 00 00 00 41 42")},
      {"truncated control word", FromHex("01 00 00 00 00")},
      {"match word cut off", good.substr(0, 11)},
      {"extra byte of a long match cut off", good.substr(0, 18)},
      {"truncated before the last literal", good.substr(0, good.size() - 1)},
      // "abc", then a 3-byte match on the slot of "abc" (0x457): 6 bytes.
      {"match past the stated length", FromHex("05 00 08 00 00 00 61 62 63 71 45")},
  };
  // Every case must be refused. The call below uses the same items as the last case with a stated
  // length of six, showing that only the length made that case unsound.
  for (const auto& c : cases) EXPECT_FALSE(SynLZDecompress(c.data)) << c.why;
  EXPECT_EQ(SynLZDecompress(FromHex("06 00 08 00 00 00 61 62 63 71 45")), "abcabc");
}

TEST(SynLZ, EveryTruncationAndByteFlipStaysInBounds) {
  RawByteString text;
  while (text.size() < 3000) text += "abc abd abe " + std::to_string(text.size());
  const RawByteString packed = SynLZCompress(text);
  // A prefix that still decodes must give the full stated length, since the decoder checks the
  // output against the header.
  for (size_t n = 0; n < packed.size(); ++n) {
    auto r = SynLZDecompress(std::string_view(packed).substr(0, n));
    if (r) {
      EXPECT_EQ(r->size(), text.size());
    }
  }
  // Starting at 2 leaves the first header word intact, and every seventh byte is flipped.
  for (size_t i = 2; i < packed.size(); i += 7) {
    RawByteString bad = packed;
    bad[i] = char(bad[i] ^ 0x5A);
    auto r = SynLZDecompress(bad);
    if (r) {
      EXPECT_EQ(r->size(), text.size());
    }
  }
}


// The library's codec against the byte-at-a-time reference on inputs that
// reach every path: group boundaries, whole-group fast paths and their ends,
// long and overlapping matches, runs, random and mixed data.
TEST(SynLZ, MatchesTheReferenceCodecByteForByte) {
  std::mt19937 rng(11);
  auto random = [&](size_t n) {
    RawByteString r(n, '\0');
    for (char& c : r) c = char(rng());
    return r;
  };
  RawByteString text;
  while (text.size() < 300000) text += "SELECT name, value FROM t" + std::to_string(rng() % 300) + " WHERE id = ?;\n";
  RawByteString words;
  while (words.size() < 100000) words += RawByteString(1 + rng() % 12, char('a' + rng() % 4)) + char(' ' + rng() % 3);
  std::vector<RawByteString> inputs = {text, words, random(100000), RawByteString(100000, 'q'),
                                       text.substr(0, 5000) + random(3000) + RawByteString(700, '\0') + text};
  // The lengths sit around 11, the shortest input that gets a match search, around the 32-item
  // group edges, and around 32768, where the long header begins.
  for (size_t n : {11, 12, 31, 32, 33, 95, 96, 97, 1023, 1024, 8736, 32767, 32768, 32769})
    inputs.push_back(text.substr(rng() % 1000, n));
  for (const RawByteString& in : inputs) {
    const RawByteString expected = testing_support::ReferenceSynLZCompress(in);
    const RawByteString packed = SynLZCompress(in);
    ASSERT_EQ(packed, expected) << "size " << in.size();
    auto back = SynLZDecompress(packed);
    ASSERT_TRUE(back) << "size " << in.size();
    ASSERT_EQ(*back, in);
    // A bounded encoding is the same bytes, or none when they pass the bound.
    EXPECT_EQ(SynLZCompressBelow(in, packed.size()), packed);
    EXPECT_FALSE(SynLZCompressBelow(in, packed.size() - 1));
    // Damaged data is refused or decoded the way the reference decodes it.
    RawByteString bad = packed;
    // Damage accumulates: each of the 20 rounds changes one more byte of the same copy, never
    // touching the two-byte first header word.
    for (int k = 0; k < 20; ++k) {
      const size_t at = 2 + rng() % (bad.size() - 2);
      bad[at] = char(rng());
      EXPECT_EQ(SynLZDecompress(bad), testing_support::ReferenceSynLZDecompress(bad)) << "size " << in.size();
    }
  }
}

TEST(SynLZ, TheProbeGivesUpOnIncompressibleInputOnly) {
  std::mt19937 rng(5);
  RawByteString random(300000, '\0');
  for (char& c : random) c = char(rng());
  RawByteString text;
  while (text.size() < 300000) text += "row " + std::to_string(text.size() % 5000) + ";";
  // Random bytes bring no gain over the first 65536 input bytes, so the probe gives up even with
  // no size limit.
  EXPECT_FALSE(SynLZCompressBelow(random, SIZE_MAX, 65536));
  // Compressible text passes the probe and yields the same bytes as the unbounded call.
  EXPECT_EQ(SynLZCompressBelow(text, SIZE_MAX, 65536), SynLZCompress(text));
  EXPECT_EQ(SynLZCompressBelow(random.substr(0, 1000), SIZE_MAX, 65536), SynLZCompress(random.substr(0, 1000)))
      << "input shorter than the probe is only held to the limit";
}

}  // namespace
}  // namespace olvarn
