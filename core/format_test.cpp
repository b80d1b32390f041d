/*
 * Checks Format's placeholder syntax, rounding and error cases. Also covers the number conversions
 * to and from text (FloatToStr, StrToFloat, StrToInt, IntToHex, FormatFloat pictures) and the
 * case-insensitive text helpers. The expected strings use a no-break space for thousands and '.'
 * for decimals.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/exceptions.h"

using namespace olvarn;

// An unindexed placeholder after an indexed one takes the next argument, so "%1:s %s" uses
// arguments 1 and 2, giving "b c". "%x" of -1 shows 32 bits. "%f" defaults to two decimals. "%.0f"
// rounds 2.5 to 2 and 3.5 to 4, that is half to even. "%.1f" of -0.04 drops the minus sign. "%*d"
// takes its width from the argument before the value. "%.2s" cuts the text.
TEST(Format, Placeholders) {
  struct Case {
    const char16_t* fmt;
    std::vector<Variant> args;
    const char16_t* want;
  } cases[] = {
      {u"%s-%d", {u"a", 12}, u"a-12"},
      {u"%0:s %1:s %0:s", {u"x", u"y"}, u"x y x"},
      {u"%1:s %s", {u"a", u"b", u"c"}, u"b c"},
      {u"[%5d][%-5d]", {42, 42}, u"[   42][42   ]"},
      {u"%.3d", {7}, u"007"},
      {u"%x %.4x [%4x]", {255, 10, 10}, u"FF 000A [   A]"},
      {u"%x", {-1}, u"FFFFFFFF"},
      {u"%u", {-1}, u"4294967295"},
      {u"%d", {int64_t(-9000000000)}, u"-9000000000"},
      {u"%.2f", {3.14159}, u"3.14"},
      {u"%f", {2.5}, u"2.50"},
      {u"%.0f", {2.5}, u"2"},
      {u"%.0f", {3.5}, u"4"},
      {u"%e", {1234.5}, u"1.23450000000000E+003"},
      {u"%g", {0.1}, u"0.1"},
      {u"%.1f", {-0.04}, u"0.0"},
      {u"%*d", {4, 1}, u"   1"},
      {u"%.2s", {u"abcdef"}, u"ab"},
      {u"100%%", {}, u"100%"},
      {u"%s", {RawByteString("caf\xE9")}, u"caf\u00E9"},
  };
  // Every case must give exactly the expected text; the format is printed when one fails.
  for (const auto& c : cases) EXPECT_EQ(Format(c.fmt, c.args), String(c.want)) << U8(c.fmt);
}

// "%n" groups thousands with U+00A0 and keeps two decimals. "%m" adds two decimals and a space
// before the currency sign.
TEST(Format, NumberSeparatorAndThousands) {
  EXPECT_EQ(Format(u"%n", {1234567.891}), u"1\u00A0234\u00A0567.89");
  EXPECT_EQ(Format(u"%m", {12.5}), u"12.50 \u20AC");
}

// No implicit conversion happens: text for "%d", an integer for "%s" or "%f", too few arguments,
// an unknown letter and a trailing '%' all raise EConvertError.
TEST(Format, MismatchRaises) {
  EXPECT_THROW(Format(u"%d", {u"text"}), EConvertError);
  EXPECT_THROW(Format(u"%s", {12}), EConvertError);
  EXPECT_THROW(Format(u"%f", {12}), EConvertError);
  EXPECT_THROW(Format(u"%d %d", {1}), EConvertError);
  EXPECT_THROW(Format(u"%q", {1}), EConvertError);
  EXPECT_THROW(Format(u"%", {1}), EConvertError);
  try {
    Format(u"%d", {u"x"});
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Format '%d' invalid or incompatible with argument");
    EXPECT_EQ(e.ClassName(), u"EConvertError");
  }
}

TEST(Numbers, FloatToStrGeneral) {
  EXPECT_EQ(FloatToStr(0.1), u"0.1");
  EXPECT_EQ(FloatToStr(1.0 / 3), u"0.333333333333333");
  EXPECT_EQ(FloatToStr(1e20), u"1E20");
  EXPECT_EQ(FloatToStr(0.0001), u"0.0001");
  EXPECT_EQ(FloatToStr(0.00001), u"1E-5");
  EXPECT_EQ(FloatToStr(-2.5), u"-2.5");
  EXPECT_EQ(FloatToStr(0), u"0");
  EXPECT_EQ(FloatToStr(123456789012345.0), u"123456789012345");
}

// Either ',' or '.' is taken as the decimal separator, and surrounding spaces and CR LF are
// trimmed. Trailing junk, an exponent out of range and empty text fail.
TEST(Numbers, TextToFloatAcceptsBothSeparators) {
  EXPECT_DOUBLE_EQ(StrToFloat(u"1,5"), 1.5);
  EXPECT_DOUBLE_EQ(StrToFloat(u"1.5"), 1.5);
  EXPECT_DOUBLE_EQ(StrToFloat(u"  -2.5e3 \r\n"), -2500);
  double d;
  EXPECT_FALSE(TryStrToFloat(u"1.5x", d));
  EXPECT_FALSE(TryStrToFloat(u"1e1234", d));
  EXPECT_FALSE(TryStrToFloat(u"", d));
  try {
    StrToFloat(u"abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Invalid floating point value: \"abc\"");
  }
}

// '$' and "0x" mark hexadecimal. The 32-bit range is checked, so INT32_MIN passes and 2147483648
// raises.
TEST(Numbers, Integers) {
  EXPECT_EQ(StrToInt(u"-12"), -12);
  EXPECT_EQ(StrToInt(u"$FF"), 255);
  EXPECT_EQ(StrToInt(u"0x10"), 16);
  EXPECT_EQ(StrToInt(u"-2147483648"), INT32_MIN);
  EXPECT_THROW(StrToInt(u"2147483648"), EConvertError);
  EXPECT_THROW(StrToInt(u"12a"), EConvertError);
  EXPECT_EQ(StrToIntDef(u"", 7), 7);
  EXPECT_EQ(IntToHex(255, 4), u"00FF");
  EXPECT_EQ(IntToStr(INT64_MIN), u"-9223372036854775808");
}

TEST(Numbers, FormatFloatPictures) {
  EXPECT_EQ(FormatFloat(u"0.00", 3.14159), u"3.14");
  EXPECT_EQ(FormatFloat(u"#,##0.00", 1234.5), u"1\u00A0234.50");
  EXPECT_EQ(FormatFloat(u"0.###", 2.5), u"2.5");
  EXPECT_EQ(FormatFloat(u"000", 7), u"007");
  EXPECT_EQ(FormatFloat(u"0.000", -0.0004), u"0.000");
  EXPECT_EQ(FormatFloat(u"0.0 'ms'", 12.34), u"12.3 ms");
}

// UpperCase changes only ASCII letters, while AnsiUpperCase also maps accented ones. Copy is
// 1-based, clips the length, and returns empty past the end. Here StringReplace turns both "X" and
// "x" into "-".
TEST(Text, CaseAndCompare) {
  EXPECT_EQ(CompareText(u"abc", u"ABD"), -1);
  EXPECT_EQ(CompareText(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);
  EXPECT_TRUE(SameText(u"Stra\u00DFe", u"STRA\u00DFE"));
  EXPECT_EQ(CompareText(u"ab", u"abc"), -1);
  EXPECT_EQ(UpperCase(u"\u00e9a"), u"\u00e9A");
  EXPECT_EQ(AnsiUpperCase(u"\u00e9a"), u"\u00c9A");
  EXPECT_EQ(Copy(u"hello", 2, 3), u"ell");
  EXPECT_EQ(Copy(u"hello", 4, 100), u"lo");
  EXPECT_EQ(Copy(u"hello", 9, 1), u"");
  EXPECT_EQ(StringReplace(u"aXbxc", u"x", u"-", true, true), u"a-b-c");
}
