/*
 * Checks the tagged compression functions end to end with GoogleTest. Every format must
 * round-trip, tag its output and fall back to "RAW" when it cannot save enough. Malformed or
 * truncated data must be refused with an Exception, and reading must stop at a caller's output
 * limit. Inputs come from two repeatable builders: seeded random bytes that do not compress and
 * repeated SQL text that does. ExpectFailure compares the message of whatever Exception a call
 * raises. The stream tests tie CompressStream's output to the "RW1" string format, and the cache
 * test sends LZMA results through a temporary folder that it removes at the end.
 */
#include "core/compression.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/streams.h"
#include "core/test_support/allocation_peak.h"
#include "core/test_support/hex.h"

namespace olvarn {
namespace {

// Listed in format order, so tags[f] in TagsAndStoredFallback can be indexed by the format value
// itself.
constexpr int kFormats[] = {cfRAW, cfRW1, cfUCL3, cfUCL9, cfBest, cfSynLZ, cfDeflate9, cfDeflate1, cfLZMA, cfLZMAexe};

using testing_support::ToLowerHex;

// The fixed seed makes each call with the same n and seed give the same bytes, so failures
// reproduce; char(rng()) keeps only the low byte of each 32-bit draw.
RawByteString Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  RawByteString s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Only 40 distinct lines repeat, so the text compresses well; resize cuts the last line mid-way to
// give exactly n bytes.
RawByteString Text(size_t n) {
  RawByteString s;
  for (int i = 0; s.size() < n; ++i)
    s += "INSERT INTO sys_values (nom, valeur) VALUES ('DB_COMPATv1." + std::to_string(i % 40) + "', 'ok');\r\n";
  s.resize(n);
  return s;
}

// Asserts the message of the Exception raised by f.
template <class F>
void ExpectFailure(F f, const char16_t* message, const char* what) {
  // Only Exception and its descendants are caught, so any other exception leaves the helper and
  // fails the test; a call that returns normally is reported with its label.
  try {
    f();
    ADD_FAILURE() << "no exception: " << what;
  } catch (const Exception& e) {
    // Both messages go through U8 so that a mismatch prints as readable text.
    EXPECT_EQ(U8(e.Message()), U8(message)) << what;
  }
}

TEST(CompressString, RoundTripsEveryFormatAndScramble) {
  // The inputs sit on both sides of the 16-byte threshold (15 and 16 bytes) and include random
  // data that does not compress. The last one ends with 70000 bytes of 0xE8 past index 1024, so
  // the call-address transform of "LZe" has work to do.
  const RawByteString inputs[] = {"", "short", RawByteString(15, 'z'), RawByteString(16, 'z'), Random(5000, 1),
                                  Text(20000), Text(3000) + Random(3000, 2) + RawByteString(70000, '\xE8')};
  for (const auto& in : inputs) {
    for (int f : kFormats) {
      // A non-zero scramble checks that descrambling happens before the tag is read.
      for (uint8_t scramble : {uint8_t(0), uint8_t(0xA7)}) {
        const RawByteString packed = CompressString(in, scramble, f);
        EXPECT_EQ(DeCompressString(packed, scramble), in) << "format " << f << " size " << in.size();
      }
    }
  }
}

TEST(CompressString, TagsAndStoredFallback) {
  for (int f : kFormats) {
    // Empty input gives the empty string for every format, cfBest included.
    EXPECT_EQ(CompressString("", 0, f), "") << f;
    // 15 bytes is below the 16-byte minimum, so each format stores the input after "RAW".
    EXPECT_EQ(CompressString("123456789012345", 0, f), "RAW123456789012345") << f;
    const RawByteString random = Random(4000, 9);
    // 4000 random bytes cannot be shrunk by more than 16, so every method falls back to storing.
    EXPECT_EQ(CompressString(random, 0, f), "RAW" + random) << f;
  }
  const RawByteString text = Text(20000);
  // cfBest has no fixed tag, since it returns whichever method won.
  const char* tags[] = {"RAW", "RW1", "UCL", "UCL", nullptr, "SLZ", "DEF", "DEF", "LZM", "LZe"};
  for (int f : kFormats) {
    if (!tags[f]) continue;
    EXPECT_EQ(CompressString(text, 0, f).substr(0, 3), tags[f]) << f;
  }
  // 16 bytes that no method can shrink by more than 16 stay stored.
  EXPECT_EQ(CompressString(RawByteString(16, 'z'), 0, cfDeflate9), "RAW" + RawByteString(16, 'z'));
  EXPECT_EQ(DeCompressString("", 0), "");
  // 10 and -1 lie just outside the valid range 0..9.
  EXPECT_THROW(CompressString("x", 0, 10), EAssertionFailed);
  EXPECT_THROW(CompressString("x", 0, -1), EAssertionFailed);
}

TEST(CompressString, BestKeepsTheFirstShortest) {
  for (const RawByteString& in : {Text(20000), Random(2000, 4) + Text(2000), RawByteString(50000, 'q')}) {
    const RawByteString best = CompressString(in, 0x11, cfBest);
    RawByteString expected;
    // The same methods in format order, with cfBest left out; the strict < keeps the earlier
    // format on a tie, which is the choice cfBest must make.
    for (int f : {cfRAW, cfRW1, cfUCL3, cfUCL9, cfSynLZ, cfDeflate9, cfDeflate1, cfLZMA, cfLZMAexe}) {
      RawByteString c = CompressString(in, 0x11, f);
      if (expected.empty() || c.size() < expected.size()) expected = c;
    }
    EXPECT_EQ(best, expected);
    EXPECT_EQ(DeCompressString(best, 0x11), in);
  }
}

TEST(CompressString, ScrambleCoversTheTag) {
  // 14 bytes is below 16, so even cfDeflate9 gives "RAW" plus the input.
  const RawByteString in = "0123456789abcd";
  const RawByteString packed = CompressString(in, 0xFE, cfDeflate9);
  const RawByteString plain = "RAW" + in;
  ASSERT_EQ(packed.size(), plain.size());
  // The key byte 0xFE + i is taken as uint8 and wraps: i = 2 gives 0x00, which leaves 'W'
  // unchanged, and i = 3 gives 0x01.
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(uint8_t(packed[i]), uint8_t(plain[i] ^ uint8_t(0xFE + i))) << i;
  EXPECT_EQ(DeCompressString(packed, 0xFE), in);
  // Read without the scramble, the first three bytes no longer spell a known tag.
  ExpectFailure([&] { DeCompressString(packed, 0); }, u"DeCompressString : unknown compression.", "scramble 0");
}

TEST(CompressString, RW1GoldenBytesForOneValue) {
  // 100000 bytes: three blocks of 32768 as eight run items each (seven of
  // 4111 bytes, one of 3991), and one block of 1696 as one run item.
  const RawByteString packed = CompressString(RawByteString(100000, 'A'), 0, cfRW1);
  RawByteString full = "23 00 40 ff 00";
  for (int i = 0; i < 7; ++i) full += " 00 0f ff 41";
  full += " 00 0f 87 41 00 80 20 00";
  EXPECT_EQ(ToLowerHex(packed), "52 57 31 a0 86 01 00 " + full + " " + full + " " + full +
                             " 07 00 40 80 00 00 06 90 41 a0 ae 01 00");
  EXPECT_EQ(DeCompressString(packed, 0), RawByteString(100000, 'A'));
}

TEST(CompressString, LZMAWrapperHeaderAndExactLength) {
  const RawByteString in = Text(30000);
  const RawByteString packed = CompressString(in, 0, cfLZMA);
  // Tag, 09 14, property length 5, lc=3 lp=0 pb=2 (0x5d), dictionary size.
  EXPECT_EQ(ToLowerHex(packed.substr(0, 8)), "4c 5a 4d 09 14 05 00 5d");
  // Without a known length, the plain reader must still return exactly the input's size for data
  // written now.
  EXPECT_EQ(DeCompressString(packed, 0).size(), in.size());
}

TEST(CompressString, ReadsLZMADataWithoutEndMarker) {
  // Data as it used to be written: no end marker, the decoder stops when the
  // input runs out; the leading bytes are the input.
  const RawByteString in = Text(10000);
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.ext_flags = 0;
  opt.ext_size_low = opt.ext_size_high = UINT32_MAX;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t props[5];
  // The 5 property bytes come from a plain LZMA1 filter with the same options, since the wrapper
  // stores them in that form.
  lzma_filter lzma1[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  ASSERT_EQ(lzma_properties_encode(&lzma1[0], props), LZMA_OK);
  // 1000 bytes of slack over the input size leave room for the encoder; outPos then gives the real
  // length.
  RawByteString raw(in.size() + 1000, '\0');
  size_t outPos = 0;
  ASSERT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                   reinterpret_cast<uint8_t*>(raw.data()), &outPos, raw.size()),
            LZMA_OK);
  raw.resize(outPos);
  // Builds the wrapper by hand as the header describes: tag, 09 14, the property length 5 as
  // uint16 LE, the properties, then the raw data.
  const RawByteString old = RawByteString("LZM\x09\x14\x05\x00", 7) + RawByteString(reinterpret_cast<char*>(props), 5) + raw;
  const RawByteString back = DeCompressString(old, 0);
  // Without a known length the result may be longer than the input; only its first in.size() bytes
  // are fixed.
  ASSERT_GE(back.size(), in.size());
  EXPECT_EQ(back.substr(0, in.size()), in);
  // The overload that takes the known length cuts off the surplus bytes.
  EXPECT_EQ(DeCompressString(old, 0, int64_t(in.size())), in);
}

TEST(CompressString, CallAddressTransform) {
  // Exactly 1024 bytes is not above 1024, so nothing changes even though every byte is 0xE8.
  RawByteString small(1024, '\xE8');
  RawByteString copy = small;
  CallAddressTransform(copy, true);
  EXPECT_EQ(copy, small);

  RawByteString data(2000, '\0');
  data[1023] = '\xE8';  // before the scanned range
  data[1024] = '\xE8';  // value 0 + 1024
  data[1500] = '\xE8';
  data[1501] = '\x01';  // value 1 + 1500
  data[1989] = '\xE8';  // value 0 + 1989
  data[1995] = '\xE8';  // index length - 5: not scanned
  RawByteString t = data;
  CallAddressTransform(t, true);
  // 1024 is 0x400, so 00 04 00 00 follows the E8 at 1024; the E8 at 1023 stays as it was.
  EXPECT_EQ(ToLowerHex(t.substr(1023, 6)), "e8 e8 00 04 00 00");
  // 1 + 1500 = 1501 = 0x5DD, hence dd 05 in little-endian order.
  EXPECT_EQ(ToLowerHex(t.substr(1500, 5)), "e8 dd 05 00 00");
  // 1989 = 0x7C5, hence c5 07. After this E8 the scan moves on to 1994, and 1995 equals length -
  // 5, so the E8 there is never examined.
  EXPECT_EQ(ToLowerHex(t.substr(1989, 7)), "e8 c5 07 00 00 00 e8");
  // Decoding subtracts the same indices, so the original bytes come back.
  CallAddressTransform(t, false);
  EXPECT_EQ(t, data);
}

TEST(DeCompressString, RefusesBadTagsAndLengths) {
  // Input too short to hold a tag gets a different message from a wrong tag.
  ExpectFailure([] { DeCompressString("AB", 0); }, u"DeCompressString : invalid data.", "2 bytes");
  ExpectFailure([] { DeCompressString("A", 0); }, u"DeCompressString : invalid data.", "1 byte");
  ExpectFailure([] { DeCompressString("XYZanything", 0); }, u"DeCompressString : unknown compression.", "XYZ");
  // Tags are matched case-sensitively.
  ExpectFailure([] { DeCompressString("raw", 0); }, u"DeCompressString : unknown compression.", "case");
  // A bare tag with no payload stands for stored empty input.
  EXPECT_EQ(DeCompressString("RAW", 0), "");
  EXPECT_EQ(DeCompressString(RawByteString("UCL\0\0\0\0stored", 13), 0), "stored");
  struct Case {
    RawByteString data;
    const char16_t* message;
  } cases[] = {
      {RawByteString("UCL\xff\xff\xff\x7f\x00", 8), u"UCL decompression failed"},  // 2 GiB from one byte
      {RawByteString("UCL\x10\x00\x00\x00", 7), u"UCL decompression failed"},
      {"UCL\x01", u"UCL decompression failed"},
      {"DEF", u"Deflate decompression failed"},
      {"DEF\xff\xff\xff", u"Deflate decompression failed"},
      {"LZM\x09\x14\x05", u"LZMA decompression failed"},
      {RawByteString("LZM\x09\x14\x04\x00\x5d\x00\x00\x01\x00", 12), u"LZMA decompression failed"},
      {RawByteString("LZe\x09\x14\x05\x00\xff\x00\x00\x01\x00\x00", 13), u"LZMA decompression failed"},
      {"SLZ", u"SynLZ decompression failed"},
      {RawByteString("RW1\xff\xff\xff\xff", 7), u"DeCompressStream : data corrupt, failed total size test !"},
      {RawByteString("RW1\x00\x00\x00\x10\x07\x00", 9), u"DeCompressStream : data corrupt, failed total size test !"},
      {RawByteString("RW1\x03\x00\x00\x00\x04\x00\x80xyz\x00\x00\x00\x00", 17),
       u"DeCompressStream : data corrupt, failed CRC test !"},
      {RawByteString("RW1\x02\x00\x00\x00\x04\x00\x80xyz\x00\x00\x00\x00", 17),
       u"DeCompressStream : data corrupt, failed size test !"},
      {"RW1\x05\x00", u"Stream read error"},
  };
  // Each case is labelled with its hex, so a failure names the data that caused it.
  for (const auto& c : cases) ExpectFailure([&] { DeCompressString(c.data, 0); }, c.message, ToLowerHex(c.data).c_str());
  // A stored block of 32769 bytes overflows the 32768-byte block.
  RawByteString big = RawByteString("RW1\x01\x80\x00\x00\x02\x80\x80", 10) + RawByteString(32769, 'a');
  big += RawByteString("\0\0\0\0", 4);
  ExpectFailure([&] { DeCompressString(big, 0); }, u"DeCompressStream : data corrupt, failed size test !", "big block");
}

TEST(DeCompressString, TruncatedAndDamagedDataNeverEscapes) {
  // A random stretch between two text runs varies each method's output while it still compresses.
  const RawByteString in = Text(6000) + Random(500, 5) + Text(3000);
  for (int f : {cfRW1, cfUCL3, cfUCL9, cfSynLZ, cfDeflate9, cfDeflate1, cfLZMA, cfLZMAexe}) {
    const RawByteString packed = CompressString(in, 0, f);
    ASSERT_NE(packed.substr(0, 3), "RAW") << f;
    // The step grows with n (1 up to n = 7, then about n/8), so long outputs are cut at a few
    // dozen points rather than at every length.
    for (size_t n = 3; n < packed.size(); n += 1 + n / 8) {
      try {
        // Any Exception is accepted; a result returned without one passes only for the LZMA
        // formats.
        RawByteString r = DeCompressString(packed.substr(0, n), 0);
        // Only the LZMA methods may give a prefix of old-style data.
        EXPECT_TRUE(f == cfLZMA || f == cfLZMAexe) << f << " prefix " << n;
      } catch (const Exception&) {
      }
    }
    for (size_t i = 3; i < packed.size(); i += 1 + i / 4) {
      RawByteString bad = packed;
      // XOR with 0x24 flips two bits of one byte; the result is not checked, only that nothing but
      // an Exception leaves the decoder.
      bad[i] = char(bad[i] ^ 0x24);
      try {
        DeCompressString(bad, 0);
      } catch (const Exception&) {
      }
    }
  }
}

// Data from outside is read with a limit its reader sets: a small input that
// would decompress to far more (a "bomb") is refused once the output passes
// the limit, and what is allocated meanwhile stays near the limit, whatever
// length or LZMA dictionary the data states.
TEST(DeCompressString, OutputLimitStopsEveryMethodBeforeItAllocates) {
  // 4 MiB of zeros is 4194304 bytes, so a limit one below it gives the 4194303 in the expected
  // message.
  const RawByteString zeros(size_t(4) << 20, '\0');
  struct Case {
    std::string what;
    RawByteString packed;
    uint8_t scramble;
  };
  std::vector<Case> cases;
  // cfRAW is included so the stored path is limited too, and each method runs with and without a
  // scramble.
  for (int f : {cfRAW, cfRW1, cfUCL3, cfSynLZ, cfDeflate9, cfLZMA, cfLZMAexe})
    for (uint8_t scramble : {uint8_t(0), uint8_t(0x5A)})
      cases.push_back({"format " + std::to_string(f) + " scramble " + std::to_string(scramble),
                       CompressString(zeros, scramble, f), scramble});
  // The same LZMA data stating a 64 MiB dictionary: it still decodes.
  RawByteString bigDictionary = CompressString(zeros, 0, cfLZMA);
  ASSERT_EQ(bigDictionary.substr(0, 3), "LZM");
  // Offset 3 + 5 skips the tag, 09 14, the two length bytes and the first property byte, so the
  // four bytes replaced are the LE dictionary size, here 0x04000000, which is 64 MiB.
  bigDictionary.replace(3 + 5, 4, RawByteString("\x00\x00\x00\x04", 4));
  cases.push_back({"LZMA stating a 64 MiB dictionary", bigDictionary, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A limit equal to the output size passes, so the limit is inclusive.
    EXPECT_EQ(DeCompressStringAtMost(c.packed, c.scramble, zeros.size()), zeros);  // exactly at the limit
    ExpectFailure([&] { DeCompressStringAtMost(c.packed, c.scramble, zeros.size() - 1); },
                  u"DeCompressString : output larger than 4194303 bytes.", "one byte below");
    // 65536 is far below the output size, so the check must fire early.
    EXPECT_THROW(DeCompressStringAtMost(c.packed, c.scramble, 65536), EDecompressionLimit);
    // Peak measurement is skipped where the allocation counter is not available.
    if (!testing_support::TAllocationPeak::Available()) continue;
    testing_support::TAllocationPeak peak;
    try {
      DeCompressStringAtMost(c.packed, c.scramble, 65536);
    } catch (const EDecompressionLimit&) {
    }
    // The input (and its unscrambled copy) plus a little more than the limit.
    EXPECT_LT(peak.Peak(), 2 * c.packed.size() + 512 * 1024);
  }
  // Unlimited reading is unchanged.
  EXPECT_EQ(DeCompressString(bigDictionary, 0), zeros);
}

TEST(CompressStream, BlockStreamAtPositionsAndProgress) {
  const RawByteString in = Text(70000);
  TBlockStringStream source(in);
  source.Seek(100, soBeginning);  // the whole source is compressed anyway
  TBlockStringStream packed;
  // "HDR" shows that compression writes at the destination's position, after the bytes already
  // there.
  packed.WriteRawBytes("HDR");
  std::vector<int64_t> consumed;
  int context = 0;
  CompressStream(&source, &packed, [&](void* ctx, TStream* dest, int64_t size, int64_t done, int64_t destSize) {
    EXPECT_EQ(ctx, &context);
    EXPECT_EQ(dest, &packed);
    EXPECT_EQ(size, 70000);
    EXPECT_EQ(destSize, dest->Size());
    consumed.push_back(done);
  }, &context);
  // One call per 32768-byte block: the third block holds the last 4464 bytes and ends at 70000.
  EXPECT_EQ(consumed, (std::vector<int64_t>{32768, 65536, 70000}));
  // The same bytes as the string method, after its tag.
  EXPECT_EQ("RW1" + packed.ToDataString().substr(3), CompressString(in, 0, cfRW1));

  // Position 3 skips "HDR", so reading starts at the block stream.
  packed.Seek(3, soBeginning);
  TBlockStringStream out;
  out.WriteRawBytes("prefix");
  DeCompressStream(&packed, &out);
  EXPECT_EQ(out.ToDataString(), "prefix" + in);
  // The reader consumes exactly one block stream and stops at its end.
  EXPECT_EQ(packed.Position(), packed.Size());

  TBlockStringStream empty, emptyPacked, emptyOut;
  CompressStream(&empty, &emptyPacked);
  // Even an empty source produces four bytes, and reading them back yields nothing.
  EXPECT_EQ(ToLowerHex(emptyPacked.ToDataString()), "00 00 00 00");
  emptyPacked.Seek(0, soBeginning);
  DeCompressStream(&emptyPacked, &emptyOut);
  EXPECT_EQ(emptyOut.Size(), 0);
}

TEST(CompressStream, NilStreamsAndShortSources) {
  TBlockStringStream s;
  // All four nil cases share one message, the decompressing ones included.
  ExpectFailure([&] { CompressStream(nullptr, &s); }, u"CompressStream got nil TStream", "compress source");
  ExpectFailure([&] { CompressStream(&s, nullptr); }, u"CompressStream got nil TStream", "compress dest");
  ExpectFailure([&] { DeCompressStream(nullptr, &s); }, u"CompressStream got nil TStream", "decompress source");
  ExpectFailure([&] { DeCompressStream(&s, nullptr); }, u"CompressStream got nil TStream", "decompress dest");
  // A truncated stream ends with a read error, never a loop.
  const RawByteString packed = CompressString(Text(50000), 0, cfRW1).substr(3);
  // Cutting 10 bytes off the end makes a late read run out of data.
  TReadOnlyStream cut(packed.substr(0, packed.size() - 10));
  TBlockStringStream out;
  EXPECT_THROW(DeCompressStream(&cut, &out), EReadError);
}

TEST(CompressString, LZMACacheFiles) {
  // The process id keeps parallel runs from sharing a folder.
  const auto folder = std::filesystem::temp_directory_path() / ("olvarn_lzma_cache_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // The trailing "/" is needed because the cache name is the folder with the hash appended
  // directly.
  SetLZMACacheFolder(U16(folder.string() + "/"));
  const RawByteString in = Text(5000);
  const RawByteString packed = CompressString(in, 0, cfLZMA);
  // The file name is the hash of the input, not of the result.
  const auto file = folder / SHA3_256Hex(in);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream f(file, std::ios::binary);
  RawByteString cached((std::istreambuf_iterator<char>(f)), {});
  // The file holds the payload without its tag.
  EXPECT_EQ("LZM" + cached, packed);
  // A cached payload is taken as it is.
  const RawByteString other = CompressString(Text(4000), 0, cfLZMA).substr(3);
  // Writing another input's payload into the file shows that a cached payload is used without
  // being checked against the input.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << other;
  EXPECT_EQ(CompressString(in, 0, cfLZMA), "LZM" + other);
  SetLZMACacheFolder(u"");
  // An empty folder turns caching off, so the result is computed again.
  EXPECT_EQ(CompressString(in, 0, cfLZMA), packed);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace olvarn
