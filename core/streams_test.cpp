/*
 * Tests for the read-only views, the block streams and their text writers, the aggregation stream,
 * and the memory and file streams. Each test drives Read, Write, Seek and SetSize and checks
 * positions, sizes, content and the class and message of each raised exception. Two tests run
 * seeded random operations against a flat byte string that models the same content. MessageOf
 * captures an exception's message, ReadAll reads from the position to the end, and FileStreamTest
 * gives each file test its own temporary folder.
 */
#include "core/streams.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/test_support/temp_folder.h"

namespace olvarn {
namespace {

// Runs f and returns the message of the E it raises; another exception class propagates and fails
// the test, and a normal return records a failure and yields an empty string, so the caller's
// EXPECT_EQ fails as well.
template <class E, class F>
String MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  ADD_FAILURE() << "no exception of the expected class";
  return {};
}

// Sizes the buffer to Size minus Position, then trims it to what one Read returned, so a short
// read shows as a shorter string instead of trailing zero bytes.
RawByteString ReadAll(TStream& s) {
  RawByteString out(static_cast<size_t>(s.Size() - s.Position()), '\0');
  out.resize(static_cast<size_t>(s.Read(out.data(), static_cast<int64_t>(out.size()))));
  return out;
}

// ------------------------------------------------------------ read-only view

TEST(ReadOnlyStreamTest, ReadsWholeStringOrTheTailFromAOneBasedStart) {
  struct Case {
    int32_t start;
    RawByteString expected;
  };
  // The start is 1-based: 4 gives "3456789", 11 is one past the end and gives nothing, and 0 or -7
  // count as 1.
  const Case cases[] = {{1, "0123456789"}, {4, "3456789"}, {10, "9"}, {11, ""}, {12, ""},
                        // a start below 1 never reaches before the string
                        {0, "0123456789"}, {-7, "0123456789"}};
  for (const Case& c : cases) {
    TReadOnlyStream s(RawByteString("0123456789"), c.start);
    EXPECT_EQ(s.Size(), static_cast<int64_t>(c.expected.size())) << c.start;
    EXPECT_EQ(ReadAll(s), c.expected) << c.start;
  }
}

TEST(ReadOnlyStreamTest, ShortReadsAndReadBufferError) {
  TReadOnlyStream s(RawByteString("abcde"));
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 3), 3);
  EXPECT_EQ(s.Read(buf, 0), 0);
  // A negative count reads nothing and returns 0 rather than raising.
  EXPECT_EQ(s.Read(buf, -4), 0);
  // After 3 of 5 bytes, only 2 are left, so the read comes back short without an error.
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "de");
  EXPECT_EQ(s.Read(buf, 8), 0);
  // Position 3 leaves 2 bytes, so ReadBuffer of 3 must raise.
  s.SetPosition(3);
  EXPECT_EQ(MessageOf<EReadError>([&] { s.ReadBuffer(buf, 3); }), u"Stream read error");
  EXPECT_EQ(s.Write("xy", 2), 0);
  // The expected text matches the message the header documents for this class.
  EXPECT_EQ(MessageOf<EStreamError>([&] { s.SetSize(1); }), u"SetSize no supported");
}

TEST(ReadOnlyStreamTest, SeekOutsideTheRangeRaises) {
  TReadOnlyStream s(RawByteString("abcdefghij"));
  s.SetPosition(4);
  // From 4, +2 gives 6; -10 from the end of 10 bytes gives 0, the lowest allowed position.
  EXPECT_EQ(s.Seek(2, soCurrent), 6);
  EXPECT_EQ(s.Seek(-10, soEnd), 0);
  EXPECT_EQ(s.Seek(0, soEnd), 10);
  struct Case {
    int64_t offset;
    TSeekOrigin origin;
  };
  // Offsets just outside either end, extremes whose sum with the base would overflow 64 bits, and
  // 0x100000000, which is past the 32-bit positions.
  const Case bad[] = {{-1, soBeginning}, {11, soBeginning}, {1, soEnd}, {-11, soEnd},
                      {INT64_MAX, soEnd}, {INT64_MIN, soCurrent}, {0x100000000LL, soBeginning}};
  for (const Case& c : bad) {
    // Reset each time so the following check proves a refused seek left the position at 5.
    s.SetPosition(5);
    EXPECT_THROW(s.Seek(c.offset, c.origin), EStreamError) << c.offset;
    EXPECT_EQ(s.Position(), 5) << "a refused seek leaves the position";
  }
}

TEST(ReadOnlyStreamTest, OnBufferAndSharedString) {
  const char data[] = {'x', 'y', 'z'};
  TReadOnlyStream onBuffer(data, 3);
  EXPECT_EQ(ReadAll(onBuffer), "xyz");

  auto shared = std::make_shared<const RawByteString>("shared bytes");
  TReadOnlyStream s(shared);
  // Data pointing into the shared string shows the stream reads it in place.
  EXPECT_EQ(s.Data(), reinterpret_cast<const uint8_t*>(shared->data())) << "no copy";
  shared.reset();
  // Only the stream's shared_ptr still holds the string here.
  EXPECT_EQ(ReadAll(s), "shared bytes") << "the stream keeps the string alive";
}

// ------------------------------------------------------------- block streams

TEST(BlockStreamTest, BlockSizeAndGrowth) {
  EXPECT_EQ(TBlockBufferedStream().BlockSize(), 16384);
  // 100 is below the minimum, so 16384 is used; 20000 is above it and kept.
  EXPECT_EQ(TBlockBufferedStream::CreateWithBlockSize(100)->BlockSize(), 16384);
  EXPECT_EQ(TBlockBufferedStream::CreateWithBlockSize(20000)->BlockSize(), 20000);

  TBlockBufferedStream s;
  const RawByteString block(16384, 'a');
  // Exactly one block's worth fills the first block without a second.
  s.WriteBuffer(block.data(), 16384);
  EXPECT_EQ(s.BlockCount(), 1);
  EXPECT_EQ(s.Position(), 16384);
  EXPECT_EQ(s.Size(), 16384);
  // One more byte allocates a second block.
  s.WriteBuffer("b", 1);
  EXPECT_EQ(s.BlockCount(), 2);
  EXPECT_EQ(s.Size(), 16385);
  EXPECT_EQ(s.ToDataString(), block + "b");
}

TEST(BlockStreamTest, SeekClampsAndWritesOverwriteThenExtend) {
  TBlockBufferedStream s;
  s.WriteBuffer("ABCD", 4);
  // Block streams clamp: -5 gives 0, 100 past the end gives 4, and INT64_MIN from the current
  // position gives 0 without overflow.
  EXPECT_EQ(s.Seek(-5, soBeginning), 0);
  EXPECT_EQ(s.Seek(100, soEnd), 4);
  EXPECT_EQ(s.Seek(INT64_MIN, soCurrent), 0);
  s.SetPosition(2);
  // From position 2, ten bytes overwrite "CD" and extend the stream to 2 + 10 = 12.
  s.WriteBuffer("0123456789", 10);
  EXPECT_EQ(s.Size(), 12);
  EXPECT_EQ(s.ToDataString(), "AB0123456789");
  s.SetPosition(0);
  EXPECT_EQ(s.ToDataString(), "AB0123456789") << "whatever the position";
  char buf[4];
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "AB01");

  s.SetPosition(10);
  // Shrinking below the position pulls the position back to the new end.
  s.SetSize(5);
  EXPECT_EQ(s.Size(), 5);
  EXPECT_EQ(s.Position(), 5) << "moved back to the new end";
  // 40000 bytes need three 16384-byte blocks; the position stays at 5.
  s.SetSize(40000);
  EXPECT_EQ(s.BlockCount(), 3);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_THROW(s.SetSize(-1), EStreamError);
  EXPECT_EQ(TBlockBufferedStream().ToDataString(), "");
}

// Random writes, reads and seeks across block boundaries against a plain
// byte string holding the same content.
TEST(BlockStreamTest, MatchesAFlatModelAcrossBlockBoundaries) {
  // A fixed seed makes every run and any failure repeat.
  std::mt19937 rng(1234);
  TBlockBufferedStream s;
  RawByteString model;
  size_t pos = 0;
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    // One step in four uses up to 39999 bytes, crossing 16384-byte block boundaries; the rest use
    // 0 to 8.
    const size_t n = (rng() % 4 == 0) ? rng() % 40000 : rng() % 9;
    if (op == 0) {
      RawByteString data(n, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      ASSERT_EQ(s.Write(data.data(), static_cast<int64_t>(n)), static_cast<int64_t>(n));
      // The model grows to cover the write, then is overwritten, as the stream overwrites and then
      // extends.
      if (pos + n > model.size()) model.resize(pos + n);
      model.replace(pos, n, data);
      pos += n;
    } else if (op == 1) {
      RawByteString got(n, '\0');
      const int64_t r = s.Read(got.data(), static_cast<int64_t>(n));
      // Reads near the end must come back short by exactly the missing bytes.
      const size_t expected = std::min(n, model.size() - pos);
      ASSERT_EQ(r, static_cast<int64_t>(expected));
      ASSERT_EQ(got.substr(0, expected), model.substr(pos, expected));
      pos += expected;
    } else {
      // Targets range over 0..size inclusive, so seeks to the very end are covered.
      const size_t target = model.empty() ? 0 : rng() % (model.size() + 1);
      ASSERT_EQ(s.Seek(static_cast<int64_t>(target), soBeginning), static_cast<int64_t>(target));
      pos = target;
    }
    ASSERT_EQ(s.Position(), static_cast<int64_t>(pos));
    ASSERT_EQ(s.Size(), static_cast<int64_t>(model.size()));
  }
  EXPECT_EQ(s.ToDataString(), model);
}

TEST(BlockStreamTest, TextWriters) {
  TBlockBufferedStream s;
  // UTF-16LE without terminator: 'A' is 41 00, U+00E9 is E9 00, and U+20AC is AC 20.
  s.WriteString(u"A\u00e9");
  s.WriteChar(u'\u20ac');
  // UINT64_MAX has 20 decimal digits, each written as a code unit, so 40 bytes.
  s.WriteUInt64AsText(UINT64_MAX);
  // The empty middle text adds nothing.
  s.WriteStrings(u"x", u"", u"z");
  EXPECT_EQ(s.ToDataString(), RawByteString("A\0\xe9\0\xac\x20", 6) +
                                  RawByteString("1\0" "8\0" "4\0" "4\0" "6\0" "7\0" "4\0" "4\0" "0\0" "7\0"
                                                "3\0" "7\0" "0\0" "9\0" "5\0" "5\0" "1\0" "6\0" "1\0" "5\0",
                                                40) +
                                  RawByteString("x\0z\0", 4));

  struct Case {
    int32_t start, count;
    String expected;
  };
  // The substring covers positions start to start+count-1, clipped to 1..5: {0,2} covers 0..1 and
  // keeps "a", {-1,3} covers -1..1 and keeps "a", {-3,3} keeps nothing, and INT_MAX takes the
  // whole text without overflow.
  const Case cases[] = {{1, 3, u"abc"}, {2, 2, u"bc"},  {4, 10, u"de"}, {0, 2, u"a"},  {-1, 3, u"a"},
                        {-3, 3, u""},   {1, 0, u""},    {3, -1, u""},   {6, 1, u""},   {1, INT_MAX, u"abcde"}};
  for (const Case& c : cases) {
    TBlockStringStream t;
    t.WriteSubString(u"abcde", c.start, c.count);
    EXPECT_EQ(t.ToString(), c.expected) << c.start << "," << c.count;
  }
}

TEST(BlockStringStreamTest, InitialBytesAreOverwrittenByTheNextWrite) {
  // The stream holds the three initial bytes but stands at position 0.
  TBlockStringStream s("RW1");
  EXPECT_EQ(s.Size(), 3);
  EXPECT_EQ(s.Position(), 0);
  // "ab" overwrites the first two bytes; the size stays 3.
  s.WriteRawBytes("ab");
  EXPECT_EQ(s.ToDataString(), "ab1");
}

TEST(BlockStringStreamTest, ByteTextAndLineBreaks) {
  TBlockStringStream s;
  // INT32_MIN is the one value whose negation does not fit in 32 bits.
  s.WriteAsciiInteger(INT32_MIN);
  // The default style 0 writes CR LF.
  s.WriteLineBreak();
  s.WriteAsciiInteger(0);
  s.SetLineBreakStyle(0x0D0A);
  s.WriteRawLine("raw");
  s.SetLineBreakStyle(10);
  // more than one 32-character chunk; the low byte of each code unit
  s.WriteAsciiLine(String(40, u'x') + u"\u0141\u00e9");
  // U+0141 keeps its low byte 0x41 and U+00E9 keeps 0xE9; style 10 ends the last line with LF
  // alone.
  EXPECT_EQ(s.ToDataString(), "-2147483648\r\n0raw\r\n" + RawByteString(40, 'x') + "\x41\xe9\n");
  s.SetLineBreakStyle(13);
  const int64_t size = s.Size();
  // 13 is not a valid style, so the writer raises, and the unchanged size shows nothing was
  // written first.
  EXPECT_THROW(s.WriteLineBreak(), EAssertionFailed);
  EXPECT_EQ(s.Size(), size);
}

TEST(BlockStringStreamTest, ToStringReadsUtf16AndDropsAnOddByte) {
  TBlockStringStream s;
  s.WriteString(u"h\u00e9");
  s.WriteRawBytes("z");
  // Five bytes give 5 div 2 = 2 code units, so the trailing "z" byte is dropped.
  EXPECT_EQ(s.ToString(), u"h\u00e9");
}

// ---------------------------------------------------------------- aggregation

// Counts how many of its instances are alive.
class TCountedStream : public TReadOnlyStream {
 public:
  // The counter must outlive the stream; construction and destruction move it so tests can see
  // when a stream is freed.
  explicit TCountedStream(RawByteString data, int* alive) : TReadOnlyStream(std::move(data)), FAlive(alive) {
    ++*FAlive;
  }
  ~TCountedStream() override { --*FAlive; }

 private:
  int* FAlive;
};

TEST(AggregationStreamTest, ReadsStreamsInTurnSkippingEmptyAndNull) {
  // a has 3 bytes left at position 2, b is empty and c has 5, so 8 bytes in all.
  TReadOnlyStream a(RawByteString("xxABC")), b(RawByteString("")), c(RawByteString("defgh"));
  a.SetPosition(2);  // only what is left at creation counts
  // The null entry is skipped.
  TReadOnlyAggregationStream s({&a, nullptr, &b, &c});
  EXPECT_EQ(s.Size(), 8);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, 2), 2);
  // This read crosses from a, past the empty b, into c.
  EXPECT_EQ(s.Read(buf + 2, 3), 3);
  EXPECT_EQ(s.Position(), 5);
  // Only 3 bytes are left, so asking for 10 returns 3.
  EXPECT_EQ(s.Read(buf + 5, 10), 3);
  EXPECT_EQ(std::string(buf, 8), "ABCdefgh");
  EXPECT_EQ(s.Read(buf, 10), 0);
  EXPECT_EQ(s.Position(), 8);

  // Even a seek to 0 from the beginning is refused; only Seek(0, soCurrent), which Position uses,
  // is allowed.
  EXPECT_EQ(MessageOf<EStreamError>([&] { s.Seek(0, soBeginning); }), u"Seek not supported");
  EXPECT_EQ(MessageOf<EStreamError>([&] { s.Seek(1, soCurrent); }), u"Seek not supported");
  EXPECT_EQ(MessageOf<EStreamError>([&] { s.SetSize(0); }), u"SetSize not supported");
  EXPECT_EQ(s.Write("a", 1), 0);
}

TEST(AggregationStreamTest, OwnedStreamsAreFreedWhenFinishedAndAtDestruction) {
  int alive = 0;
  {
    // The three owned streams hold 3, 2 and 1 bytes.
    auto s = TReadOnlyAggregationStream::CreateOwned(
        {new TCountedStream("abc", &alive), new TCountedStream("de", &alive), new TCountedStream("f", &alive)});
    EXPECT_EQ(alive, 3);
    char buf[8];
    // Four bytes take all of "abc" and one byte of "de", so the first stream is freed.
    EXPECT_EQ(s->Read(buf, 4), 4);
    EXPECT_EQ(alive, 2) << "the first is finished; the second is current";
    // This byte is the last of "de", and its stream is freed right away, before any further read.
    EXPECT_EQ(s->Read(buf, 1), 1);
    EXPECT_EQ(alive, 1) << "a request that ends with a stream finishes it";
  }
  // Destruction frees the unread third stream.
  EXPECT_EQ(alive, 0);
  {
    TCountedStream a("abc", &alive);
    // Not owned, so a is freed only by its own destructor at the end of the block.
    TReadOnlyAggregationStream s({&a});
    char buf[4];
    s.Read(buf, 4);
  }
  EXPECT_EQ(alive, 0);
}

// -------------------------------------------------------- memory and files

TEST(MemoryStreamTest, WriteReadSeekAndSize) {
  TMemoryStream m;
  m.WriteBuffer("hello world", 11);
  EXPECT_EQ(m.Size(), 11);
  m.SetPosition(6);
  EXPECT_EQ(ReadAll(m), "world");
  m.SetPosition(5);
  // From position 5, eight bytes overwrite " world" and extend the content by 2 to 13 bytes.
  m.WriteBuffer("!!!!!!!!", 8);
  EXPECT_EQ(m.DataString(), "hello!!!!!!!!");
  EXPECT_THROW(m.Seek(1, soEnd), EStreamError);
  EXPECT_THROW(m.Seek(-1, soBeginning), EStreamError);
  // The position 13 lies past the new size 3, so it moves back to 3.
  m.SetSize(3);
  EXPECT_EQ(m.Position(), 3);
  EXPECT_EQ(m.DataString(), "hel");
  // Growing to INT64_MAX cannot succeed; the stream raises EOutOfMemory and keeps its bytes.
  EXPECT_THROW(m.SetSize(INT64_MAX), EOutOfMemory);
  EXPECT_EQ(m.DataString(), "hel") << "a failed growth keeps the content";
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
}

TEST(StreamTest, CopyFromWholeSourceOrCountAndShortSourceRaises) {
  // 70003 bytes, more than one file-stream buffer.
  TReadOnlyStream src(RawByteString(70000, 'q') + "end");
  src.SetPosition(100);
  TMemoryStream dst;
  // A count of 0 copies from the source's start despite its position 100.
  EXPECT_EQ(dst.CopyFrom(src, 0), 70003) << "0 copies the whole source from its start";
  EXPECT_EQ(dst.DataString(), RawByteString(70000, 'q') + "end");

  // Position 70000 leaves "end".
  src.SetPosition(70000);
  TBlockStringStream part;
  EXPECT_EQ(part.CopyFrom(src, 2), 2);
  EXPECT_EQ(part.ToDataString(), "en");
  // One byte is left, so copying 5 raises.
  EXPECT_EQ(MessageOf<EReadError>([&] { part.CopyFrom(src, 5); }), u"Stream read error");
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder, removed with all its files in TearDown.
    FDir = testing_support::MakeTestFolder("olvarn-streams");
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  String PathOf(const char* name) const { return U16(FDir + "/" + name); }
  std::string FDir;
};

TEST_F(FileStreamTest, CreateWriteReopenAndSetSize) {
  const String name = PathOf("data.bin");
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("0123456789", 10);
    // Size counts the pending bytes before they reach the file; the destructor writes them.
    EXPECT_EQ(f.Size(), 10);
  }
  {
    // The share mode is accepted and ignored.
    TFileStream f(name, fmOpenReadWrite | fmShareDenyNone);
    // 10 - 3 = 7.
    EXPECT_EQ(f.Seek(-3, soEnd), 7);
    EXPECT_EQ(ReadAll(f), "789");
    // Unlike the block streams, file streams raise on an out-of-range seek.
    EXPECT_THROW(f.Seek(11, soBeginning), EStreamError);
    EXPECT_THROW(f.Seek(-1, soBeginning), EStreamError);
    // Truncating below the position 10 moves the position to 4.
    f.SetSize(4);
    EXPECT_EQ(f.Size(), 4);
    EXPECT_EQ(f.Position(), 4);
  }
  TMemoryStream m;
  m.LoadFromFile(name);
  EXPECT_EQ(m.DataString(), "0123");
  m.SaveToFile(PathOf("copy.bin"));
  TFileStream copy(PathOf("copy.bin"), fmOpenRead);
  EXPECT_EQ(ReadAll(copy), "0123");
  char c = 'x';
  // The write raises at once instead of buffering.
  EXPECT_THROW(copy.Write(&c, 1), EOSError) << "a write on a read-only file is no silent 0";
}

TEST_F(FileStreamTest, OpenAndCreateErrorsCarryNameAndSystemMessage) {
  const String missing = PathOf("missing.bin");
  // The message carries the quoted name and the system's text for the error.
  EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream f(missing, fmOpenRead); }),
            u"Cannot open file \"" + missing + u"\". No such file or directory");
  const String noDir = PathOf("no/such/dir.bin");
  EXPECT_EQ(MessageOf<EFCreateError>([&] { TFileStream f(noDir, fmCreate); }),
            u"Cannot create file \"" + noDir + u"\". No such file or directory");
  // Opening a folder fails with EFOpenError.
  EXPECT_THROW(TFileStream(U16(FDir), fmOpenRead), EFOpenError) << "a folder is no file";
}


// Read-after-write, seeks inside and outside the buffer, appends and mixed
// small and large transfers, checked against a flat model of the file; the
// bytes on disk are compared after each step's Flush.
TEST_F(FileStreamTest, BufferedTransfersMatchAFlatModel) {
  const String name = PathOf("model.bin");
  TFileStream f(name, fmCreate);
  std::string model;
  int64_t pos = 0;
  std::mt19937 rng(7);
  const int64_t B = TFileStream::BufferSize;
  // Sizes straddle the buffer size, so transfers fit, exactly fill or exceed the buffer.
  const int64_t sizes[] = {1, 3, 17, 4096, B - 1, B, B + 5, 3 * B};
  for (int step = 0; step < 400; ++step) {
    const int op = static_cast<int>(rng() % 5);
    const int64_t n = sizes[rng() % std::size(sizes)];
    // Ops 0 and 1 write, so two steps in five are writes.
    if (op <= 1) {  // write, overwriting then extending
      std::string bytes(static_cast<size_t>(n), '\0');
      for (auto& c : bytes) c = static_cast<char>('a' + rng() % 26);
      f.WriteBuffer(bytes.data(), n);
      if (model.size() < static_cast<size_t>(pos + n)) model.resize(static_cast<size_t>(pos + n));
      model.replace(static_cast<size_t>(pos), static_cast<size_t>(n), bytes);
      pos += n;
    } else if (op == 2) {  // read, short at the end
      std::string got(static_cast<size_t>(n), '\0');
      const int64_t r = f.Read(got.data(), n);
      const int64_t want = std::min<int64_t>(n, static_cast<int64_t>(model.size()) - pos);
      ASSERT_EQ(r, want) << "step " << step;
      ASSERT_EQ(got.substr(0, static_cast<size_t>(r)), model.substr(static_cast<size_t>(pos), static_cast<size_t>(r)));
      pos += r;
    } else if (op == 3) {  // seek near the position (often inside the buffer) or anywhere
      const int64_t size = static_cast<int64_t>(model.size());
      // Either within 19 bytes before or 20 after the position, clamped to 0..size, which often
      // stays inside the buffer, or anywhere from 0 to the end.
      const int64_t target = rng() % 2 ? std::clamp<int64_t>(pos - static_cast<int64_t>(rng() % 40) + 20, 0, size)
                                       : static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 1));
      // A relative seek by target - pos.
      ASSERT_EQ(f.Seek(target - pos, soCurrent), target);
      pos = target;
    } else {  // one-byte look-ahead as the readers do it
      uint8_t c = 0;
      // At the end nothing is read, so there is no step back.
      if (f.Read(&c, 1) == 1) {
        ASSERT_EQ(static_cast<char>(c), model[static_cast<size_t>(pos)]);
        f.Seek(-1, soCurrent);
      }
    }
    ASSERT_EQ(f.Position(), pos) << "step " << step;
    ASSERT_EQ(f.Size(), static_cast<int64_t>(model.size())) << "step " << step;
    // Every 50 steps, pending bytes are flushed and read back through a second descriptor to check
    // the bytes on disk.
    if (step % 50 == 49) {
      f.Flush();
      TFileStream other(name, fmOpenRead);
      ASSERT_EQ(ReadAll(other), model) << "step " << step;
    }
  }
  EXPECT_THROW(f.Seek(static_cast<int64_t>(model.size()) + 1, soBeginning), EStreamError);
  EXPECT_EQ(f.Seek(0, soEnd), static_cast<int64_t>(model.size()));
}

TEST_F(FileStreamTest, WriteInvalidatesReadAheadAndSizeFollowsAppends) {
  const String name = PathOf("ahead.bin");
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("0123456789", 10);
  }
  TFileStream f(name, fmOpenReadWrite);
  char c[3] = {};
  // This first read fills the buffer with all 10 bytes of the file.
  f.ReadBuffer(c, 2);  // the whole file is read ahead
  // The write at position 2 drops the read-ahead; overwriting keeps the size at 10.
  f.WriteBuffer("ab", 2);
  EXPECT_EQ(f.Size(), 10);
  f.ReadBuffer(c, 3);
  EXPECT_EQ(std::string(c, 3), "456") << "read after a write continues behind it";
  f.SetPosition(0);
  // Reading from 0 must show "ab", not the stale read-ahead copy.
  EXPECT_EQ(ReadAll(f), "01ab456789") << "the read-ahead copy was replaced";
  // The position is 10, so three bytes extend the size to 13.
  f.WriteBuffer("XYZ", 3);  // append at the end
  EXPECT_EQ(f.Size(), 13);
  EXPECT_EQ(f.Seek(-2, soEnd), 11);
  EXPECT_EQ(ReadAll(f), "YZ");
  // The position 13 is past the new size 12, so it moves back to 12.
  f.SetSize(12);
  EXPECT_EQ(f.Position(), 12);
  f.SetPosition(9);
  // From 9, the file now holds "9XY" up to its 12-byte end.
  EXPECT_EQ(ReadAll(f), "9XY");
}

TEST_F(FileStreamTest, AWriteOnAReadOnlyFileRaisesAtOnce) {
  const String name = PathOf("ro.bin");
  { TFileStream f(name, fmCreate); }
  TFileStream f(name, fmOpenRead);
  // The file is empty and read-only; the write raises and leaves nothing pending, so the size
  // stays 0.
  EXPECT_THROW(f.Write("x", 1), EOSError);
  EXPECT_EQ(f.Size(), 0);
}

}  // namespace
}  // namespace olvarn
