/*
 * Writes values with the binary writer into an in-memory stream, compares the bytes with expected
 * hex and reads them back through the binary reader over a read-only stream on the same bytes.
 * Written builds a writer over a fresh block string stream and returns what it produced. ReadAllOf
 * runs a read and checks that no byte is left over. ReadErrorOf runs a read that must fail and
 * returns the EReadError message. The cases cover integer widths, text encodings, length forms,
 * reader tolerances, type errors, truncated and hostile input, variants, nested arrays and string
 * lists.
 */
#include "core/binary_filer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

#include "core/exceptions.h"
#include "core/streams.h"
#include "core/x_string_list.h"
#include "core/test_support/allocation_peak.h"
#include "core/test_support/hex.h"

namespace olvarn {
namespace {

using testing_support::FromHex;
using testing_support::ToHex;

// The filer ignores the buffer size and writes straight to the stream, so the bytes are in the
// stream as soon as write returns and ToDataString can take them at once.
RawByteString Written(const std::function<void(TBinaryWriter&)>& write) {
  TBlockStringStream stream;
  TBinaryWriter writer(&stream, 16384);
  write(writer);
  return stream.ToDataString();
}

// Reads from the bytes and checks that everything was consumed.
template <class F>
auto ReadAllOf(const RawByteString& bytes, F&& read) {
  TReadOnlyStream stream(bytes);
  TBinaryReader reader(&stream, 16384);
  auto result = read(reader);
  // EXPECT rather than ASSERT: gtest's ASSERT macros return from the function, which only works in
  // a function returning void, and this one must hand back the read result.
  EXPECT_EQ(stream.Position(), stream.Size()) << "bytes left unread";
  return result;
}

// Only EReadError is caught; any other exception leaves the function and fails the test. A read
// that completes records a failure and yields an empty message, so a caller comparing against an
// expected message fails as well.
template <class F>
String ReadErrorOf(const RawByteString& bytes, F&& read) {
  TReadOnlyStream stream(bytes);
  TBinaryReader reader(&stream, 16384);
  try {
    read(reader);
  } catch (const EReadError& e) {
    return e.Message();
  }
  ADD_FAILURE() << "no EReadError for " << ToHex(bytes);
  return {};
}

// ---------------------------------------------------------------- integers

TEST(BinaryFilerTest, IntegersTakeTheSmallestFormAndReadBackSignExtended) {
  struct Case {
    int64_t value;
    const char* hex;
  };
  // Values on both sides of each width's limits. For example, 128 is beyond the int8 range of
  // -128..127, so it takes tag 03 with 0x0080 little-endian (80 00). -129 is 0xFF7F as an int16
  // and is written 7F FF.
  const Case cases[] = {
      {0, "02 00"},           {5, "02 05"},           {-1, "02 FF"},          {127, "02 7F"},
      {-128, "02 80"},        {128, "03 80 00"},      {-129, "03 7F FF"},     {300, "03 2C 01"},
      {32767, "03 FF 7F"},    {-32768, "03 00 80"},   {32768, "04 00 80 00 00"}, {100000, "04 A0 86 01 00"},
      {INT32_MAX, "04 FF FF FF 7F"}, {INT32_MIN, "04 00 00 00 80"},
      {2147483648LL, "13 00 00 00 80 00 00 00 00"},    {-2147483649LL, "13 FF FF FF 7F FF FF FF FF"},
      {INT64_MIN, "13 00 00 00 00 00 00 00 80"},
  };
  for (const Case& c : cases) {
    // Each value is checked byte for byte and then read back. This also checks sign extension of
    // the short forms: 02 FF must come back as -1, not 255.
    const RawByteString bytes = Written([&](TBinaryWriter& w) { w.WriteInteger(u"N", c.value); });
    EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.hex))) << c.value;
    EXPECT_EQ(ReadAllOf(bytes, [](TBinaryReader& r) { return r.ReadInt64(u"N"); }), c.value);
  }
}

// A version 0 block with a list of 1 and 2 and a Boolean: no names, no framing.
TEST(BinaryFilerTest, ObjectFieldsFollowOneAnotherWithoutNames) {
  const RawByteString bytes = Written([](TBinaryWriter& w) {
    // Object begin and end write nothing in the binary form. The version is just the integer 0,
    // and the list is framed by tags 01 and 00.
    w.WriteObjectBegin(u"Obj");
    w.WriteVersion(0);
    w.WriteListBegin(u"Items");
    w.WriteInteger(u"", 1);
    w.WriteInteger(u"", 2);
    w.WriteListEnd();
    w.WriteBoolean(u"Flag", true);
    w.WriteVersionEnd();
    w.WriteObjectEnd();
  });
  // 02 00 is version 0, 01 opens the list, 02 01 and 02 02 are the items, 00 ends the list and 09
  // is true.
  EXPECT_EQ(ToHex(bytes), "02 00 01 02 01 02 02 00 09");
  ReadAllOf(bytes, [](TBinaryReader& r) {
    r.ReadObjectBegin(u"Obj");
    EXPECT_EQ(r.ReadVersion(), 0);
    r.ReadListBegin();
    std::vector<int64_t> items;
    while (!r.EndOfList()) items.push_back(r.ReadInteger(u""));
    r.ReadListEnd();
    EXPECT_EQ(items, (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(r.ReadBoolean(u"Flag"));
    r.ReadVersionEnd();
    r.ReadObjectEnd();
    // A dummy result is needed because ReadAllOf stores what the lambda returns in a variable, and
    // a void result cannot be stored.
    return 0;
  });
}

// ------------------------------------------------------------------ strings

TEST(BinaryFilerTest, TextEncodingIsChosenByContent) {
  struct Case {
    String text;
    const char* hex;
  };
  const Case cases[] = {
      {u"", "06 00"},
      {u"abc", "06 03 61 62 63"},
      {u"caf\u00e9", "14 05 00 00 00 63 61 66 C3 A9"},              // 5 bytes < 2 x 4 units
      {u"\u00e9\u00e8", "12 02 00 00 00 E9 00 E8 00"},              // 4 bytes, not below 2 x 2
      {u"\u65e5\u672c\u8a9e", "12 03 00 00 00 E5 65 2C 67 9E 8A"},  // 9 bytes for 3 units
      // a lone surrogate has no UTF-8 form: its code units are kept as they are
      {u"a\u00e9\u00e9\u00e9\u00e9\u00e9\xd800", "12 07 00 00 00 61 00 E9 00 E9 00 E9 00 E9 00 E9 00 00 D8"},
  };
  // ReadString must give back each text unchanged. For the lone surrogate case, this checks that
  // the UTF-16 form keeps code unit D800 as it is.
  for (const Case& c : cases) {
    const RawByteString bytes = Written([&](TBinaryWriter& w) { w.WriteString(u"S", c.text); });
    EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.hex)));
    EXPECT_EQ(ReadAllOf(bytes, [](TBinaryReader& r) { return r.ReadString(u"S"); }), c.text);
  }
  // 7-bit text longer than 255 characters takes the 4-byte length
  const RawByteString long7 = Written([](TBinaryWriter& w) { w.WriteString(u"", String(300, u'x')); });
  // 300 is 0x012C, which gives the 4-byte length 2C 01 00 00. The text is 7-bit, so each character
  // takes one byte.
  EXPECT_EQ(long7, FromHex("0C 2C 01 00 00") + RawByteString(300, 'x'));
  // a character and a wide string are texts too
  EXPECT_EQ(Written([](TBinaryWriter& w) { w.WriteChar(u"", u'Z'); }), FromHex("06 01 5A"));
  // A wide string of 7-bit text also takes the byte form 06, not 12: the tag follows the content,
  // not the method that wrote it.
  EXPECT_EQ(Written([](TBinaryWriter& w) { w.WriteWideString(u"", u"ab"); }), FromHex("06 02 61 62"));
}

TEST(BinaryFilerTest, DataStringLengthForms) {
  // Even an empty byte string writes its tag and a zero length.
  EXPECT_EQ(Written([](TBinaryWriter& w) { w.WriteDataString(u"", ""); }), FromHex("06 00"));
  const RawByteString b255(255, '\xAB'), b256(256, '\xCD');
  // 255 is the largest length that the one-byte form holds. 256 (0x100) moves to tag 0C with the
  // length 00 01 00 00.
  EXPECT_EQ(Written([&](TBinaryWriter& w) { w.WriteDataString(u"", b255); }), FromHex("06 FF") + b255);
  EXPECT_EQ(Written([&](TBinaryWriter& w) { w.WriteDataString(u"", b256); }), FromHex("0C 00 01 00 00") + b256);
  // Both length forms read back to the same bytes through ReadDataString.
  for (const RawByteString& b : {b255, b256})
    EXPECT_EQ(ReadAllOf(Written([&](TBinaryWriter& w) { w.WriteDataString(u"", b); }),
                        [](TBinaryReader& r) { return r.ReadDataString(u""); }),
              b);
  // the stream form: from the stream's position to its end
  TReadOnlyStream source(RawByteString("skip:payload"));
  // Position 5 skips the five bytes before the payload, leaving seven bytes, hence length 07.
  source.SetPosition(5);
  EXPECT_EQ(Written([&](TBinaryWriter& w) { w.WriteDataString(u"", source); }), FromHex("06 07") + "payload");
}

TEST(BinaryFilerTest, ReaderTolerances) {
  // byte strings read as text go through the system code page
  EXPECT_EQ(ReadAllOf(FromHex("06 03 80 41 E9"), [](TBinaryReader& r) { return r.ReadString(u""); }), u"\u20acA\u00e9");
  // The 4-byte length byte form is accepted as text just like the 1-byte form.
  EXPECT_EQ(ReadAllOf(FromHex("0C 01 00 00 00 41"), [](TBinaryReader& r) { return r.ReadString(u""); }), u"A");
  // An empty UTF-8 string has count 0 and no payload, and reads back as empty text.
  EXPECT_EQ(ReadAllOf(FromHex("14 00 00 00 00"), [](TBinaryReader& r) { return r.ReadString(u""); }), u"");
  // UTF-8 strings read as bytes are left as they are
  EXPECT_EQ(ReadAllOf(FromHex("14 02 00 00 00 C3 A9"), [](TBinaryReader& r) { return r.ReadDataString(u""); }),
            "\xC3\xA9");
  // ReadWideString accepts the UTF-8 form and decodes C3 A9 to a single code unit.
  EXPECT_EQ(ReadAllOf(FromHex("14 02 00 00 00 C3 A9"), [](TBinaryReader& r) { return r.ReadWideString(u""); }),
            u"\u00e9");
  // ReadChar accepts a byte string of exactly one byte. The type error cases below show that
  // lengths 0 and 2 are refused.
  EXPECT_EQ(ReadAllOf(FromHex("06 01 41"), [](TBinaryReader& r) { return r.ReadChar(u""); }), u'A');
  // every float width reads as a double
  const RawByteString single = Written([](TBinaryWriter& w) { w.WriteSingle(u"", 0.1f); });
  EXPECT_EQ(ToHex(single), "0F CD CC CC 3D");
  // The expected double is the widened float, not 0.1, because 0.1 has no exact single-precision
  // form.
  EXPECT_EQ(ReadAllOf(single, [](TBinaryReader& r) { return r.ReadFloat(u""); }), static_cast<double>(0.1f));
  // 80-bit extended: an 8-byte mantissa with an explicit top bit (80 at the high end), then 16
  // bits of sign and exponent. Exponent 3FFF with mantissa 1.0 gives 1.0.
  EXPECT_EQ(ReadAllOf(FromHex("05 00 00 00 00 00 00 00 80 FF 3F"), [](TBinaryReader& r) { return r.ReadFloat(u""); }),
            1.0);
  // Mantissa A0... is binary 1.01, or 1.25. Exponent 4000 doubles it, and the sign bit in C0 makes
  // it -2.5.
  EXPECT_EQ(ReadAllOf(FromHex("05 00 00 00 00 00 00 00 A0 00 C0"), [](TBinaryReader& r) { return r.ReadFloat(u""); }),
            -2.5);
  // The largest exponent 7FFF with only the top bit set is infinity, which has to stay infinite
  // when narrowed to a double.
  EXPECT_TRUE(std::isinf(
      ReadAllOf(FromHex("05 00 00 00 00 00 00 00 80 FF 7F"), [](TBinaryReader& r) { return r.ReadFloat(u""); })));
}

TEST(BinaryFilerTest, FixedSizeValuesGoldenAndRoundTrip) {
  TGUID g;
  g.D1 = 0x11223344;
  g.D2 = 0x5566;
  g.D3 = 0x7788;
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(0xA0 + i);
  const RawByteString bytes = Written([&](TBinaryWriter& w) {
    w.WriteBoolean(u"", false);
    // Raw 12345678 is 0x00BC614E, written as 8 little-endian bytes after tag 10.
    w.WriteCurrency(u"", Currency::FromRaw(12345678));  // 1234.5678
    w.WriteFloat(u"", 1.5);
    // A date is stored like a double: 2.25 is 0x4002000000000000.
    w.WriteDate(u"", 2.25);
    // In the GUID, D1, D2 and D3 are each written little-endian, and D4's eight bytes follow in
    // order.
    w.WriteGUID(u"", g);
  });
  EXPECT_EQ(ToHex(bytes), ToHex(FromHex("08"
                                    "10 4E 61 BC 00 00 00 00 00"
                                    "15 00 00 00 00 00 00 F8 3F"
                                    "11 00 00 00 00 00 00 02 40"
                                    "0A 44 33 22 11 66 55 88 77 A0 A1 A2 A3 A4 A5 A6 A7")));
  ReadAllOf(bytes, [&](TBinaryReader& r) {
    EXPECT_FALSE(r.ReadBoolean(u""));
    EXPECT_EQ(r.ReadCurrency(u"").Value, 12345678);
    EXPECT_EQ(r.ReadFloat(u""), 1.5);
    EXPECT_EQ(r.ReadDate(u""), 2.25);
    EXPECT_EQ(r.ReadGUID(u""), g);
    return 0;
  });
  // raw blocks carry no tag and no length
  const int32_t raw[2] = {1, -2};
  // A raw write emits just the 8 bytes of the two int32 values, with no tag and no length.
  const RawByteString block = Written([&](TBinaryWriter& w) { w.Write(raw, sizeof raw); });
  EXPECT_EQ(ToHex(block), "01 00 00 00 FE FF FF FF");
  int32_t back[2] = {};
  ReadAllOf(block, [&](TBinaryReader& r) {
    r.Read(back, sizeof back);
    return 0;
  });
  EXPECT_EQ(back[1], -2);
}

TEST(BinaryFilerTest, ReadTypeErrorsNameReaderAndTags) {
  struct Case {
    const char* hex;
    std::function<void(TBinaryReader&)> read;
    const char16_t* expected;
  };
  // The expected tag is the one each read looks for first, even where other tags would also be
  // accepted. Integer reads report vaInt64, float reads vaExtended and Boolean reads vaTrue.
  const Case cases[] = {
      {"06 01 41", [](TBinaryReader& r) { r.ReadWideString(u""); }, u"expected vaWString, encountered vaString"},
      {"09", [](TBinaryReader& r) { r.ReadInteger(u""); }, u"expected vaInt64, encountered vaTrue"},
      {"02 01", [](TBinaryReader& r) { r.ReadBoolean(u""); }, u"expected vaTrue, encountered vaInt8"},
      {"06 02 41 42", [](TBinaryReader& r) { r.ReadChar(u""); }, u"expected vaInt8, encountered vaString"},
      {"06 00", [](TBinaryReader& r) { r.ReadChar(u""); }, u"expected vaInt8, encountered vaString"},
      {"02 01", [](TBinaryReader& r) { r.ReadString(u""); }, u"expected vaString, encountered vaInt8"},
      {"12 00 00 00 00", [](TBinaryReader& r) { r.ReadDataString(u""); }, u"expected vaString, encountered vaWString"},
      {"15 00 00 00 00 00 00 00 00", [](TBinaryReader& r) { r.ReadSingle(u""); },
       u"expected vaSingle, encountered vaDouble"},
      {"11 00 00 00 00 00 00 00 00", [](TBinaryReader& r) { r.ReadFloat(u""); },
       u"expected vaExtended, encountered vaDate"},
      {"15", [](TBinaryReader& r) { r.ReadCurrency(u""); }, u"expected vaCurrency, encountered vaDouble"},
      {"0F", [](TBinaryReader& r) { r.ReadDate(u""); }, u"expected vaDate, encountered vaSingle"},
      {"06", [](TBinaryReader& r) { r.ReadGUID(u""); }, u"expected vaBinary, encountered vaString"},
      {"00", [](TBinaryReader& r) { r.ReadListBegin(); }, u"expected vaList, encountered vaNull"},
      {"01", [](TBinaryReader& r) { r.ReadListEnd(); }, u"expected vaNull, encountered vaList"},
      {"30", [](TBinaryReader& r) { r.ReadInteger(u""); }, u"expected vaInt64, encountered 48"},
  };
  // Every message starts with the reader's class name. A tag beyond the enumeration, such as 0x30,
  // shows as its decimal number 48.
  for (const Case& c : cases)
    EXPECT_EQ(ReadErrorOf(FromHex(c.hex), c.read), String(u"TBinaryReader, read type error: ") + c.expected) << c.hex;
}

// Every value cut short, lengths that are negative or beyond the data, and
// counts that would allocate far more than the input holds.
TEST(BinaryFilerTest, TruncatedAndHostileInputRaisesReadError) {
  using Read = std::function<void(TBinaryReader&)>;
  const Read readInt = [](TBinaryReader& r) { r.ReadInteger(u""); };
  const Read readText = [](TBinaryReader& r) { r.ReadString(u""); };
  const Read readBytes = [](TBinaryReader& r) { r.ReadDataString(u""); };
  const Read readVariant = [](TBinaryReader& r) { r.ReadVariant(u""); };
  // Complete values. The array entry is list begin, count 2, the integer 1, an empty byte string
  // and the list end.
  const std::pair<const char*, Read> whole[] = {
      {"04 A0 86 01 00", readInt},
      {"13 00 00 00 80 00 00 00 00", readInt},
      {"06 03 61 62 63", readText},
      {"0C 02 00 00 00 61 62", readBytes},
      {"12 02 00 00 00 E9 00 E8 00", readText},
      {"14 02 00 00 00 C3 A9", readText},
      {"05 00 00 00 00 00 00 00 80 FF 3F", [](TBinaryReader& r) { r.ReadFloat(u""); }},
      {"10 4E 61 BC 00 00 00 00 00", [](TBinaryReader& r) { r.ReadCurrency(u""); }},
      {"0A 44 33 22 11 66 55 88 77 A0 A1 A2 A3 A4 A5 A6 A7", [](TBinaryReader& r) { r.ReadGUID(u""); }},
      {"01 02 02 02 01 06 00 00", readVariant},
  };
  for (const auto& [hex, read] : whole) {
    const RawByteString full = FromHex(hex);
    ReadAllOf(full, [&](TBinaryReader& r) {
      read(r);
      return 0;
    });
    // For a value of n bytes, every prefix of 0 to n-1 bytes must raise EReadError. ReadErrorOf
    // records a failure if one does not.
    for (size_t n = 0; n < full.size(); ++n) ReadErrorOf(full.substr(0, n), read);
  }
  // Only the raising of EReadError is checked here, not the message. 0C FF FF FF FF is a length of
  // -1, and 14 00 00 00 80 is 0x80000000, which is negative as an int32.
  const std::pair<const char*, Read> hostile[] = {
      {"0C FF FF FF FF 61", readBytes},           // negative length
      {"0C FF FF FF 7F 61 62", readText},         // length beyond the data
      {"14 00 00 00 80", readBytes},              //
      {"12 00 00 00 40 41 00", readText},         // count x 2 overflows 32 bits
      {"12 03 00 00 00 41 00 42 00 43", readText},  // odd byte short
      {"01 04 FF FF FF 7F 0D", readVariant},      // array count far beyond the bytes
      {"01 02 FF 0D 00", readVariant},            // negative array count
      {"", [](TBinaryReader& r) { r.NextValue(); }},
      {"", [](TBinaryReader& r) { r.EndOfList(); }},
  };
  // With empty input, even peeking at the next tag must raise EReadError rather than report an end
  // of list.
  for (const auto& [hex, read] : hostile) ReadErrorOf(FromHex(hex), read);

  // nested arrays deep enough to exhaust the stack are refused
  RawByteString deep;
  // Each 01 02 01 opens an array of one element and never closes it, 100000 levels deep. The
  // expected message shows that the nesting limit is reached before the data runs out.
  for (int i = 0; i < 100000; ++i) deep += FromHex("01 02 01");
  EXPECT_EQ(ReadErrorOf(deep, readVariant), u"Invalid variant stream (nesting too deep)");
  // a short raw block
  ReadErrorOf(FromHex("01 02 03"), [](TBinaryReader& r) {
    char buf[4];
    r.Read(buf, 4);
  });
}

// ----------------------------------------------------------------- variants

TEST(BinaryFilerTest, VariantsGoldenAndRoundTrip) {
  struct Case {
    Variant value;
    const char* hex;
    TVarType readType;  // what comes back
  };
  const Case cases[] = {
      {Variant(), "0D", varEmpty},
      {Variant::Null(), "00", varNull},
      {Variant(int8_t(-5)), "02 FB", varSmallint},
      {Variant(uint8_t(200)), "03 C8 00", varSmallint},
      {Variant(int16_t(300)), "03 2C 01", varSmallint},
      {Variant(uint16_t(60000)), "04 60 EA 00 00", varInteger},
      {Variant(int32_t(100000)), "04 A0 86 01 00", varInteger},
      {Variant(uint32_t(0xFFFFFFFFu)), "13 FF FF FF FF 00 00 00 00", varInt64},
      {Variant(int64_t(-2147483649LL)), "13 FF FF FF 7F FF FF FF FF", varInt64},
      // the 64 bits as a signed value, in the smallest form
      {Variant(uint64_t(UINT64_MAX)), "02 FF", varSmallint},
      {Variant(uint64_t(1) << 63), "13 00 00 00 00 00 00 00 80", varInt64},
      {Variant(1.5f), "0F 00 00 C0 3F", varSingle},
      {Variant(1.5), "15 00 00 00 00 00 00 F8 3F", varDouble},
      {Variant(Currency::FromRaw(10000)), "10 10 27 00 00 00 00 00 00", varCurrency},
      {Variant::FromDate(2.25), "11 00 00 00 00 00 00 02 40", varDate},
      {Variant(true), "09", varBoolean},
      {Variant(RawByteString("\x01\xFF", 2)), "06 02 01 FF", varString},
      {Variant(String(u"caf\u00e9")), "14 05 00 00 00 63 61 66 C3 A9", varUString},
      {Variant::FromOleStr(u"ab"), "06 02 61 62", varString},
  };
  for (const Case& c : cases) {
    const RawByteString bytes = Written([&](TBinaryWriter& w) { w.WriteVariant(u"V", c.value); });
    EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.hex))) << c.hex;
    const Variant back = ReadAllOf(bytes, [](TBinaryReader& r) { return r.ReadVariant(u"V"); });
    EXPECT_EQ(back.VType(), c.readType) << c.hex;
    // The value check is skipped for empty and null, for byte strings, and for unsigned 64-bit
    // values, which come back signed (UINT64_MAX reads as -1). Accepting the same text covers
    // values that change width on the way back.
    if (!c.value.IsEmptyOrNull() && c.readType != varString && c.value.VType() != varUInt64) {
      EXPECT_TRUE(back == c.value || back.AsString() == c.value.AsString()) << c.hex;
    }
  }
  // An 80-bit extended value read as a variant becomes a double.
  EXPECT_EQ(ReadAllOf(FromHex("05 00 00 00 00 00 00 00 80 FF 3F"), [](TBinaryReader& r) { return r.ReadVariant(u""); })
                .VType(),
            varDouble);
}

TEST(BinaryFilerTest, VariantArraysAndUnsupportedKinds) {
  const Variant array = VarArrayOf({Variant(1), Variant(u"x"), VarArrayOf({Variant(true)})});
  const RawByteString bytes = Written([&](TBinaryWriter& w) { w.WriteVariant(u"", array); });
  // 01 list, 02 03 count 3, 02 01 the integer 1, 06 01 78 the text "x", then 01 02 01 09 00 the
  // inner array of one true, and 00 to end the outer list.
  EXPECT_EQ(ToHex(bytes), "01 02 03 02 01 06 01 78 01 02 01 09 00 00");
  const Variant back = ReadAllOf(bytes, [](TBinaryReader& r) { return r.ReadVariant(u""); });
  ASSERT_TRUE(back.IsArray());
  ASSERT_EQ(back.ArrayLength(), 3);
  EXPECT_EQ(back[0].AsInteger(), 1);
  EXPECT_EQ(back[1].AsString(), u"x");
  EXPECT_TRUE(back[2][0].AsBoolean());

  // An interface with nothing to stream, which WriteVariant must refuse.
  struct Nothing : IInterface {};
  try {
    Written([](TBinaryWriter& w) { w.WriteVariant(u"", Variant(std::shared_ptr<IInterface>(new Nothing))); });
    ADD_FAILURE() << "an interface was streamed";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), u"Streaming not supported");
  }
  // 07, 0A, 0B and 0E are tags of the enumeration that ReadVariant does not accept; 16 and FF lie
  // beyond it. The message gives each tag in decimal.
  for (const char* hex : {"07", "0A", "0B", "0E", "16", "FF"}) {
    const RawByteString b = FromHex(hex);
    EXPECT_EQ(ReadErrorOf(b, [](TBinaryReader& r) { r.ReadVariant(u""); }),
              u"Invalid variant stream (valType " + ToString16(std::to_string(static_cast<uint8_t>(b[0]))) + u")");
  }
}

// Nested arrays share the bytes left: an inner array cannot claim the bytes
// that its outer arrays' other elements still need, so however deep the
// nesting, what the reader reserves stays within what the input could hold.
TEST(BinaryFilerTest, NestedArraysReserveNoMoreThanTheBytesLeftCanHold) {
  // First input: after the outer count 3 and the inner count 5, six bytes are left. The inner
  // array needs 5 elements plus its end, and the outer array still needs 2 elements and its end,
  // nine bytes in all, so count 5 is refused. Second input: count 2 needs 3 bytes and the outer
  // array 3 more, exactly the 6 that are left.
  const auto readVariant = [](TBinaryReader& r) { r.ReadVariant(u""); };
  // An outer array of 3 whose first element claims every byte left.
  EXPECT_EQ(ReadErrorOf(FromHex("01 02 03 01 02 05 0D 0D 0D 0D 0D 00"), readVariant),
            u"Invalid variant stream (count 5)");
  // The same when the claim leaves room for the other elements and the ends.
  ReadAllOf(FromHex("01 02 03 01 02 02 0D 0D 00 0D 0D 00"), [](TBinaryReader& r) { return r.ReadVariant(u""); });

  // 1 MiB: 64 levels of arrays, each stating as many elements as bytes are left.
  const size_t size = size_t(1) << 20;
  RawByteString deep;
  for (int level = 0; level < 64; ++level) {
    // Each level writes a 6-byte header (01, the int32 tag 04 and a 4-byte count), and its count
    // equals every byte left after that header. The first level states 1048576 - 6 = 1048570.
    const uint32_t left = uint32_t(size - deep.size() - 6);
    deep += FromHex("01 04");
    for (int i = 0; i < 4; ++i) deep += char(uint8_t(left >> (8 * i)));
  }
  // The rest is padded with empty variants (0D) and no list end. Whichever level refuses, the read
  // must throw.
  deep.resize(size, '\x0D');
  TReadOnlyStream stream(deep);
  TBinaryReader reader(&stream, 16384);
  // The peak allocation is measured from here, so only the failing read is counted.
  testing_support::TAllocationPeak peak;
  EXPECT_THROW(reader.ReadVariant(u""), EReadError);
  // The memory bound is only checked where allocation tracking is available.
  if (testing_support::TAllocationPeak::Available()) {
    // One array of as many elements as bytes at most, not one per level.
    EXPECT_LE(peak.Peak(), size * sizeof(Variant) + 65536);
  }
}

// -------------------------------------------------------------- string lists

TEST(BinaryFilerTest, StringListFormsAndTagsStayNumbers) {
  TXStringList list;
  list.Add(u"a");
  list.AddID(u"b", TID64{0x1234567890LL});  // only the low 32 bits are stored
  list.AddID(u"\u00e9t\u00e9", TID64{0xFFFFFFFFLL});
  // Item "a" has no tag, so no integer follows it. 0x34567890 fits an int32 (04 90 78 56 34),
  // while 0xFFFFFFFF is beyond INT32_MAX and takes the int64 form 13.
  const RawByteString withObjects = Written([&](TBinaryWriter& w) { w.WriteStrings(u"L", list, true); });
  EXPECT_EQ(ToHex(withObjects), ToHex(FromHex("01 06 01 61 06 01 62 04 90 78 56 34"
                                          "14 05 00 00 00 C3 A9 74 C3 A9 13 FF FF FF FF 00 00 00 00 00")));
  // Without objects, only the texts sit between 01 and 00.
  EXPECT_EQ(ToHex(Written([&](TBinaryWriter& w) { w.WriteStrings(u"L", list, false); })),
            ToHex(FromHex("01 06 01 61 06 01 62 14 05 00 00 00 C3 A9 74 C3 A9 00")));

  TXStringList back;
  // ReadStrings clears the list first, so "old" is gone and three items remain, not four.
  back.Add(u"old");
  ReadAllOf(withObjects, [&](TBinaryReader& r) {
    r.ReadStrings(u"L", back);
    return 0;
  });
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back[2], u"\u00e9t\u00e9");
  // An item stored without a tag reads back with ID 0.
  EXPECT_EQ(back.GetID(0).ID, 0);
  EXPECT_EQ(back.GetID(1).ID, 0x34567890);
  EXPECT_EQ(back.GetID(2).ID, 0xFFFFFFFFLL);

  // the older counted form, without and with objects
  struct Case {
    const char* hex;
    int count;
    int64_t lastTag;
  };
  // Counted form: a Boolean that says whether tags follow, then the count as an integer, then each
  // item's text and, when the Boolean is true, its tag.
  const Case counted[] = {{"08 02 02 06 01 61 06 01 62", 2, 0}, {"09 02 01 06 01 61 02 07", 1, 7},
                          {"08 02 00", 0, 0}};
  for (const Case& c : counted) {
    TXStringList l;
    ReadAllOf(FromHex(c.hex), [&](TBinaryReader& r) {
      r.ReadStrings(u"", l);
      return 0;
    });
    ASSERT_EQ(l.Count(), c.count) << c.hex;
    if (c.count) {
      EXPECT_EQ(l.GetID(c.count - 1).ID, c.lastTag);
    }
  }
  // counts beyond the data are refused before anything is added
  TXStringList l;
  // Count 0x7FFFFFFF with two bytes left must fail. The next input states a count of -1.
  EXPECT_NE(ReadErrorOf(FromHex("08 04 FF FF FF 7F 06 00"), [&](TBinaryReader& r) { r.ReadStrings(u"", l); }), u"");
  ReadErrorOf(FromHex("08 02 FF 06 00"), [&](TBinaryReader& r) { r.ReadStrings(u"", l); });
  // Both failures must leave the list's update count at 0, so each update begun by ReadStrings is
  // ended on the exception path as well.
  EXPECT_EQ(l.UpdateCount(), 0) << "the update is closed on the error road";
  // a list whose items are followed by a stray value stops and wants its end
  ReadErrorOf(FromHex("01 06 01 61 09 00"), [&](TBinaryReader& r) { r.ReadStrings(u"", l); });
  EXPECT_EQ(l.Count(), 1);
}

}  // namespace
}  // namespace olvarn
