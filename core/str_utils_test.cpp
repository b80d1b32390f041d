/*
 * Tests the string routines of core/str_utils.h with Google Test, mostly as tables of cases fed
 * through a loop. Where a text routine has a byte twin, the same ASCII case is also passed through
 * U8 to the twin, so both must give the same position or result. The groups follow the header's
 * sections: search, replace, prefixes and comparison, the code-page tables, extraction,
 * conversion, and splitting with stream output. The only shared state is the tables returned by
 * BuildRawCompareTables, so the tests can run in any order.
 */
#include "core/str_utils.h"

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/streams.h"
#include "core/x_string_list.h"

namespace olvarn {
namespace {

TEST(StrUtilsSearch, Positions) {
  struct Case {
    StringView t, s;
    // sub is the subStart argument; want is the expected 1-based position, 0 meaning not found.
    int start, sub, want;
  } cases[] = {
      {u"abcabc", u"bc", 1, 1, 2},  {u"abcabc", u"bc", 3, 1, 5},  {u"abcabc", u"bc", 6, 1, 0},
      {u"abcabc", u"", 1, 1, 0},    {u"", u"a", 1, 1, 0},         {u"abc", u"a", 0, 1, 0},
      {u"abc", u"abc", 1, 1, 1},    {u"abc", u"abcd", 1, 1, 0},   {u"abc", u"a", 4, 1, 0},
      {u"xxbc", u"abc", 1, 2, 3},   {u"xbc", u"abc", 1, 2, 2},    {u"abc", u"ab", 1, 0, 0},
      {u"aab", u"ab", 1, 1, 2},
  };
  // All cases are ASCII, so byte positions in RawPosEx equal the character positions in FastPosEx.
  for (const auto& c : cases) {
    EXPECT_EQ(FastPosEx(c.t, c.s, c.start, c.sub), c.want) << U8(c.t) << " / " << U8(c.s);
    EXPECT_EQ(RawPosEx(U8(c.t), U8(c.s), c.start, c.sub), c.want);
  }
  EXPECT_EQ(FastPos(u"hello", u"lo"), 4);
  EXPECT_EQ(PosIgnoreCase(u"Hello WORLD", u"world"), 7);
  EXPECT_EQ(PosExIgnoreCase(u"aXbx", u"X", 3), 4);
  // A start of 0 counts as 1, so the comma at 2 is found.
  EXPECT_EQ(CharPos(u"a,b,c", u',', 0), 2);
  EXPECT_EQ(CharPos(u"a,b,c", u',', 3), 4);
  // The only comma is at 2, before start 3, so the result is 0.
  EXPECT_EQ(RawCharPos("a,b", ',', 3), 0);
  EXPECT_EQ(LastCharPos(u"a,b,c", u','), 4);
  // With n = 3 the comma at 4 lies past n, leaving the one at 2.
  EXPECT_EQ(LastCharPos(u"a,b,c", u',', 3), 2);
  // 99 is outside 1..4, so the search starts from the end.
  EXPECT_EQ(LastCharPos(u"a,b,c", u',', 99), 4);
  EXPECT_EQ(LastPos(u"abcabc", u"bc"), 5);
  EXPECT_EQ(LastPos(u"abcabc", u"bc", 5), 2);  // the second occurrence ends at 6
  EXPECT_EQ(LastPos(u"abcabc", u"x"), 0);
  EXPECT_EQ(CountChar(u'a', u"banana"), 3);
  // From position 5, "banana" leaves "na", which holds one 'a'.
  EXPECT_EQ(CountChar(u'a', u"banana", 5), 1);
  EXPECT_TRUE(IsDigitsFrom(u"ab123", 3));
  EXPECT_FALSE(IsDigitsFrom(u"ab1x3", 3));
  // Position 9 lies past the end of "ab", and that counts as true.
  EXPECT_TRUE(IsDigitsFrom(u"ab", 9));
  EXPECT_TRUE(IsAsciiString(u"plain"));
  EXPECT_FALSE(IsAsciiString(u"\u00E9t\u00E9"));
}

TEST(StrUtilsSearch, PosOfAnyCharBothStrategies) {
  // A set shorter than half the text scans the text; a longer one looks up each of its characters.
  EXPECT_EQ(PosOfAnyChar(u"hello world", u"ow"), 5);
  // Start 6 passes over the 'o' at 5; the next hit is 'w' at 7.
  EXPECT_EQ(PosOfAnyChar(u"hello world", u"ow", 6), 7);
  // The set "zyxcb" is longer than the text, yet the result is the lowest text position ('b' at
  // 2), not the set order.
  EXPECT_EQ(PosOfAnyChar(u"abc", u"zyxcb"), 2);
  EXPECT_EQ(PosOfAnyChar(u"abc", u"xyz"), 0);
  EXPECT_EQ(PosOfAnyChar(u"", u"a"), 0);
}

TEST(StrUtilsReplace, FastReplaceStrategies) {
  struct Case {
    StringView oldText, newText, t, want;
  } cases[] = {
      {u"ab", u"x", u"abab", u"xx"},          // shorter
      {u"a", u"aa", u"aXa", u"aaXaa"},        // longer
      {u"a", u"", u"banana", u"bnn"},         // removal
      {u"an", u"AN", u"banana", u"bANANa"},   // same length
      {u"", u"x", u"text", u"text"},          // empty old never occurs
      {u"zz", u"y", u"text", u"text"},
      {u"aa", u"b", u"aaa", u"ba"},           // no overlap
      {u"text", u"", u"text", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FastReplace(c.oldText, c.newText, c.t), c.want) << U8(c.t);
    // The byte version gets the same cases, converted with U8.
    EXPECT_EQ(RawFastReplace(U8(c.oldText), U8(c.newText), U8(c.t)), U8(c.want));
  }
  // Both "Ab" and "aB" match "AB" without case.
  EXPECT_EQ(FastReplaceIgnoreCase(u"AB", u"ab", u"xAbyaBz"), u"xabyabz");
  // The search goes on after the inserted text, which holds the searched text.
  EXPECT_EQ(FastReplaceIgnoreCase(u"a", u"AA", u"aXa"), u"AAXAA");
  // Only the first of the three matches is replaced.
  EXPECT_EQ(RawReplaceFirst("a", "b", "aaa"), "baa");
  EXPECT_EQ(ReplaceChar(u'/', u'\\', u"a/b/c"), u"a\\b\\c");
}

TEST(StrUtilsReplace, ReplaceRange) {
  String t = u"abcdef";
  // Characters 2 and 3 ("bc") become "XYZ", so the text grows by one.
  ReplaceRange(t, 2, 2, u"XYZ");
  EXPECT_EQ(t, u"aXYZdef");
  ReplaceRange(t, 5, 100, u"!");  // n is cut at the end
  EXPECT_EQ(t, u"aXYZ!");
  // n = 0 inserts before position 1 without removing anything.
  ReplaceRange(t, 1, 0, u">");
  EXPECT_EQ(t, u">aXYZ!");
  RawByteString b = "abc";
  // Removes the 'c' at 3, leaving "ab".
  RawReplaceRange(b, 3, 1, "");
  EXPECT_EQ(b, "ab");
  EXPECT_THROW(ReplaceRange(t, 0, 1, u"x"), EAssertionFailed);
  EXPECT_THROW(ReplaceRange(t, 1, -1, u"x"), EAssertionFailed);
  // 99 is beyond the length of 6, so the assertion fires.
  EXPECT_THROW(ReplaceRange(t, 99, 1, u"x"), EAssertionFailed);
  // b is now "ab"; i = 3 is past its end, so even an insertion at the end raises.
  EXPECT_THROW(RawReplaceRange(b, 3, 0, "x"), EAssertionFailed);
}

TEST(StrUtilsCompare, Prefixes) {
  EXPECT_TRUE(StrBeginsWith(u"abc", u"ab"));
  EXPECT_FALSE(StrBeginsWith(u"abc", u""));
  EXPECT_FALSE(StrBeginsWith(u"ab", u"abc"));
  EXPECT_TRUE(StrEndsWith(u"abc", u"bc"));
  EXPECT_FALSE(StrEndsWith(u"abc", u""));
  EXPECT_TRUE(StrIBeginsWith(u"\u00C9T\u00C9 chaud", u"\u00E9t\u00E9"));  // non-ASCII letters without case
  EXPECT_FALSE(StrIBeginsWith(u"abc", u""));
  EXPECT_TRUE(StrIEndsWith(u"File.TXT", u".txt"));
  // s is longer than t, which gives false.
  EXPECT_FALSE(StrIEndsWith(u"txt", u"a.txt"));
  EXPECT_TRUE(RawBeginsWith("abc", "a"));
  // n = 0 gives false although the first byte would match.
  EXPECT_FALSE(RawBeginsWithBytes("abc", "a", 0));
  EXPECT_TRUE(RawBeginsWithBytes("abc", "ab", 2));
  EXPECT_TRUE(RawIBeginsWith("\xC9T\xC9", "\xE9t"));  // through the Windows-1252 upper-case table
  EXPECT_FALSE(RawIBeginsWith("abc", ""));
  EXPECT_TRUE(RawIEndsWith("NAME.XML", ".xml"));
  EXPECT_TRUE(StrBeginsWithChar(u"#x", u'#'));
  EXPECT_FALSE(StrEndsWithChar(u"", u'#'));
  EXPECT_TRUE(RawEndsWithChar("x;", ';'));
  EXPECT_FALSE(RawBeginsWithChar("", ';'));
}

TEST(StrUtilsCompare, Wildcards) {
  const String longText = String(97, u'x') + u"abc";  // 100 characters: the fast paths decide
  // One 'a', 96 'x' and "abc" also make 100 characters, so the same fast paths decide for this
  // text.
  const String startsA = u"a" + String(96, u'x') + u"abc";
  struct Case {
    StringView t, mask;
    bool want;
  } cases[] = {
      {longText, u"abc", false},        {longText, u"*abc", true},       {startsA, u"a*c", true},
      {longText, u"a*c", false},        {longText, u"*", true},          {longText, u"*xab*", true},
      {longText, u"*xyz*", false},      {longText, u"xx*", true},        {longText, u"ab*", false},
      {longText, u"*x*c", true},        {longText, u"x*a*c", true},      {longText, u"x?x*", true},
      {longText, u"", false},
      // Short texts: the general matcher.
      {u"abc", u"a?c", true},           {u"abc", u"a*", true},           {u"abc", u"*b*", true},
      {u"abc", u"*d", false},           {u"abc", u"abc?", false},        {u"", u"*", true},
      {u"", u"?", false},               {u"ab", u"a**b", true},          {u"aXbYc", u"a*b*c", true},
      {u"abc", u"ABC", false},          {u"mississippi", u"*sip*", true}, {u"abab", u"*ab", true},
  };
  // The message shows the text and mask of a failing case.
  for (const auto& c : cases) EXPECT_EQ(StrMatchesWildcard(c.t, c.mask), c.want) << U8(c.t) << " ~ " << U8(c.mask);
}

TEST(StrUtilsCompare, RawCompareTextFollowsCaseAndAccents) {
  EXPECT_EQ(RawCompareText("abc", "ABC"), 0);
  EXPECT_EQ(RawCompareText("", ""), 0);
  EXPECT_LT(RawCompareText("", "a"), 0);
  // A string that is a prefix of the other sorts first.
  EXPECT_LT(RawCompareText("ab", "abc"), 0);
  // Byte order would put 'B' (0x42) before 'a' (0x61); the case-insensitive order puts "a" first.
  EXPECT_LT(RawCompareText("a", "B"), 0);
  EXPECT_GT(RawCompareText("b", "A"), 0);
  // In the user's collation the accented letters sort beside their base letter.
  EXPECT_LT(RawCompareText("\xE9", "f"), 0);   // é < f
  EXPECT_GT(RawCompareText("\xE9", "e"), 0);   // é > e
  EXPECT_EQ(RawCompareText("\xE9t\xE9", "\xC9T\xC9"), 0);
}

TEST(StrUtilsTables, Windows1252) {
  const auto& t = BuildRawCompareTables();
  EXPECT_EQ(t.RawUpperCase[0], 0);
  EXPECT_EQ(t.RawUpperCase['a'], 'A');
  EXPECT_EQ(t.RawUpperCase['Z'], 'Z');
  EXPECT_EQ(t.RawUpperCase[0xE9], 0xC9);  // é -> É
  EXPECT_EQ(t.RawUpperCase[0x9A], 0x8A);  // š -> Š
  EXPECT_EQ(t.RawUpperCase[0x9C], 0x8C);  // œ -> Œ
  EXPECT_EQ(t.RawUpperCase[0xFF], 0x9F);  // ÿ -> Ÿ
  EXPECT_EQ(t.RawUpperCase[0xDF], 0xDF);  // ß has no single upper-case byte
  EXPECT_EQ(t.RawUpperCase[0xB5], 0xB5);  // µ upper-cases outside the code page
  EXPECT_EQ(t.RawUpperCase[0xF7], 0xF7);  // ÷
  // The collation ranks are a permutation of 1..255.
  std::array<int, 256> seen{};
  EXPECT_EQ(t.RawCollationOrder[0], 0);
  // Counts how often each rank occurs among the bytes 1..255.
  for (int b = 1; b < 256; ++b) ++seen[t.RawCollationOrder[b]];
  // Each rank 1..255 seen exactly once proves the ranks are a permutation.
  for (int k = 1; k < 256; ++k) EXPECT_EQ(seen[k], 1) << k;
  EXPECT_LT(t.RawCollationOrder['a'], t.RawCollationOrder['b']);
  EXPECT_LT(t.RawCollationOrder['A'], t.RawCollationOrder['b']);
  // Digits rank below letters.
  EXPECT_LT(t.RawCollationOrder['9'], t.RawCollationOrder['a']);
  const auto& ansi = AnsiCharTable();
  EXPECT_EQ(ansi[0x41], u'A');
  EXPECT_EQ(ansi[0x80], u'\u20AC');
  EXPECT_EQ(ansi[0x9F], u'\u0178');
  // Byte 0x81 maps to the code unit of the same value.
  EXPECT_EQ(ansi[0x81], u'\u0081');
  EXPECT_EQ(ansi[0xE9], u'\u00E9');
}

TEST(StrUtilsExtract, Pieces) {
  EXPECT_EQ(StrAfter(u"key=value", u"="), u"value");
  EXPECT_EQ(StrAfter(u"key", u"="), u"");
  EXPECT_EQ(StrAfterIgnoreCase(u"Path: X", u"PATH: "), u"X");
  EXPECT_EQ(StrAfterChar(u"a.b.c", u'.'), u"b.c");
  EXPECT_EQ(StrBeforeChar(u"a.b.c", u'.'), u"a");
  EXPECT_EQ(StrBeforeChar(u"abc", u'.'), u"abc");
  EXPECT_EQ(RawAfterChar("abc", '.'), "");
  EXPECT_EQ(RawBeforeChar("abc", '.'), "abc");
  EXPECT_EQ(TextAfterNthChar(u"a/b/c", u'/', 0), u"a/b/c");
  EXPECT_EQ(TextAfterNthChar(u"a/b/c", u'/', 2), u"c");
  EXPECT_EQ(TextAfterNthChar(u"a/b/c", u'/', 3), u"");
  EXPECT_EQ(TextBeforeNthChar(u"a/b/c", u'/', 0), u"");
  EXPECT_EQ(TextBeforeNthChar(u"a/b/c", u'/', 2), u"a/b");
  EXPECT_EQ(TextBeforeNthChar(u"a/b/c", u'/', 3), u"a/b/c");
  EXPECT_EQ(CopyAfterIndex(u"abcd", 2), u"cd");
  EXPECT_EQ(CopyAfterIndex(u"abcd", 4), u"");
  EXPECT_EQ(CopyBeforeIndex(u"abcd", 3), u"ab");
  EXPECT_EQ(CopyBeforeIndex(u"abcd", 1), u"");
  EXPECT_EQ(RawCopy("abcdef", 2, 3), "bcd");
  EXPECT_EQ(RawCopy("abc", 3, 10), "c");
  // The end mark is missing after "[", so the rest of the text is returned.
  EXPECT_EQ(StrBetween(u"key=[v", u"[", u"]"), u"v");
  EXPECT_EQ(StrBetween(u"a[b]c", u"[", u"]"), u"b");
  EXPECT_EQ(StrBetween(u"abc", u"[", u"]"), u"");
  EXPECT_EQ(StrBetweenIgnoreCase(u"a<B>c</B>", u"<b>", u"</b>"), u"c");
  // The start mark "<i>" is absent, so the result is empty.
  EXPECT_EQ(StrBetweenIgnoreCase(u"a<B>c</B>", u"<i>", u"</b>"), u"");
  // Unlike StrBetween, a missing end mark gives '' here.
  EXPECT_EQ(StrBetweenIgnoreCase(u"a<B>c", u"<b>", u"</b>"), u"");
  // "<B>" has to match the lower-case "<b>", so the marks are found without case; from 2 passes
  // over the mark at 1 and yields the second pair.
  EXPECT_EQ(StrBetweenFrom(u"<b>1</b><b>2</b>", u"<B>", u"</B>", 2), u"2");
  EXPECT_EQ(RawStrBetweenFrom("<b>1</b><B>2</B>", "<b>", "</b>", 2), "2");
  // The text runs from the first '(' to the first ')' after it; "g(z)" is never reached.
  EXPECT_EQ(StrBetweenChars(u"f(x, y) g(z)", u'(', u')'), u"x, y");
  EXPECT_EQ(StrBetweenChars(u"f(x", u'(', u')'), u"");
}

TEST(StrUtilsConvert, FloatsAcceptPointOrComma) {
  EXPECT_DOUBLE_EQ(StrToExtended(u"1,5"), 1.5);
  // Leading and trailing spaces, tabs and CR LF are ignored.
  EXPECT_DOUBLE_EQ(StrToExtended(u" \t-1.5e2\r\n"), -150.0);
  // Trailing "x" makes the text invalid, so the default 7 is returned.
  EXPECT_DOUBLE_EQ(StrToExtendedDef(u"1.5x", 7), 7);
  double d = 0;
  EXPECT_TRUE(TryTextToDouble(u"1.5", d));
  EXPECT_DOUBLE_EQ(d, 1.5);
  EXPECT_FALSE(TryStrToExtended(u"1e1234", d));  // at most three exponent digits
  try {
    StrToExtended(u"abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Invalid floating point value: \"abc\"");
  }
  // FloatToStr writes '.' as the decimal separator.
  EXPECT_EQ(FloatToStr(1.5), u"1.5");
}

TEST(StrUtilsConvert, Booleans) {
  struct Case {
    StringView t;
    bool def, want;
  } cases[] = {{u"oui", false, true}, {u"-1", false, true}, {u"0", true, false}, {u"", true, true},
               {u"Yes", false, true}, {u"ja", false, true}, {u"vrai", false, true}, {u"non", true, false},
               {u"-2", true, false}, {u"1", false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(TextToBooleanDef(c.t, c.def), c.want) << U8(c.t);
    EXPECT_EQ(TextToBooleanDefA(U8(c.t), c.def), c.want);
  }
  EXPECT_EQ(BoolToYN(true), u"Y");
  EXPECT_EQ(BoolToYN(false), u"N");
}

TEST(StrUtilsConvert, Integers) {
  EXPECT_EQ(SubStrToIntDef(u"ab123cd", 3, 3, -1), 123);
  // Four characters from 3 take in "123c", which is no integer, so -1.
  EXPECT_EQ(SubStrToIntDef(u"ab123cd", 3, 4, -1), -1);
  // A leading space is accepted.
  EXPECT_EQ(RawStrToInt(" 42"), 42);
  EXPECT_THROW(RawStrToInt("4x"), EConvertError);
  EXPECT_EQ(RawStrToIntDef("4x", 9), 9);
  EXPECT_EQ(RawIntToStr(INT32_MIN), "-2147483648");
  EXPECT_EQ(RawIntToStr(7), "7");

  struct Hex {
    StringView t;
    int32_t want;
  } hex[] = {{u"$1F", 31}, {u"0x10", 16}, {u"1G", 7}, {u"FFFFFFFF", 7}, {u"", 7}, {u"#ff", 255}, {u"7FFFFFFF", INT32_MAX}};
  for (const auto& c : hex) EXPECT_EQ(HexToIntDef(c.t, 7), c.want) << U8(c.t);
  EXPECT_EQ(HexToInt64(u"&H1"), -1);  // 'H' is no digit
  // The 'x' is skipped, and a value above 32 bits is kept whole in the 64-bit result.
  EXPECT_EQ(HexToInt64(u"x1FFFFFFFF"), 0x1FFFFFFFFLL);
  EXPECT_EQ(HexToInt64(u"\u0130"), -1);  // the low byte alone would read as a digit
  // Three bytes: the '$' is skipped, then "ab" reads as 0xAB.
  EXPECT_EQ(HexBufferToInt("$ab", 3), 0xAB);
  const char16_t wide[] = u"1f";
  // Two characters two bytes apart read the UTF-16 text "1f" as 0x1F.
  EXPECT_EQ(HexCharsToInt(wide, 2, 2), 0x1F);

  EXPECT_EQ(IntToHexA(255, 4), "00FF");
  // 4096 is 0x1000, four digits, and is not cut to width 2.
  EXPECT_EQ(IntToHexA(4096, 2), "1000");
  EXPECT_EQ(IntToHexA(0, 0), "");
  EXPECT_EQ(IntToHexA(0, 1), "0");
  // -1 as an unsigned 32-bit value is FFFFFFFF; a width above 8 adds no padding.
  EXPECT_EQ(IntToHexA(-1, 12), "FFFFFFFF");
  // A negative width adds no padding.
  EXPECT_EQ(IntToHexA(10, -3), "A");
  // 32 = 1·32 + 0, giving "10".
  EXPECT_EQ(Int64ToBase32(32), "10");
  // 31 is the digit 'V'; the sign comes first.
  EXPECT_EQ(Int64ToBase32(-31), "-V");
  EXPECT_EQ(Int64ToBase32(0), "0");
  // 2^63 = 8·32^12, so '8' is followed by twelve '0' digits.
  EXPECT_EQ(Int64ToBase32(INT64_MIN), "-8000000000000");
}

TEST(StrUtilsConvert, TextForms) {
  // U+1F600 is a surrogate pair in UTF-16 and becomes four UTF-8 bytes.
  EXPECT_EQ(StringToUTF8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(UTF8ToString("a\xC3\xA9"), u"a\u00E9");
  // Only ASCII is lower-cased; byte 0xC9 stays.
  EXPECT_EQ(RawLowerCase("AbC\xC9"), "abc\xC9");
  EXPECT_EQ(RemoveAccents(u"\u00C0\u00C7\u00C8\u00CC\u00D1\u00D2\u00D9\u00DD\u00E0\u00E7\u00E8\u00EC\u00F1\u00F2\u00F9\u00FD\u00FF"),
            u"ACEINOUYaceinouyy");
  // These code units, all below 256, are read as the code page's accented letters and lose the
  // accent.
  EXPECT_EQ(RemoveAccents(u"\u008A\u008E\u009A\u009E\u009F"), u"SZszY");
  // Letters with no base letter stay, and U+0160, above 255, is left unchanged.
  EXPECT_EQ(RemoveAccents(u"\u00C6\u00D0\u00D7\u00D8\u00DE\u00DF\u00E6\u00F0\u00F7\u00F8\u00FE\u0160"),
            u"\u00C6\u00D0\u00D7\u00D8\u00DE\u00DF\u00E6\u00F0\u00F7\u00F8\u00FE\u0160");
  // 'é' becomes 'e' and '-' becomes '_'; the leading '1' is kept.
  EXPECT_EQ(ToIdentifier(u"1\u00E9t\u00E9-x"), u"1ete_x");
  EXPECT_EQ(ToIdentifier(u"-a b"), u"-a_b");  // the first character is kept
  EXPECT_EQ(ToIdentifier(u""), u"");
}

TEST(StrUtilsSplit, SplitJoinQuote) {
  TXStringList list;
  list.Add(u"old");
  // The list is cleared first, so "old" goes; the trailing comma adds a fourth, empty piece.
  SplitToStrings(u"a,,b,", u',', list);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[0], u"a");
  EXPECT_EQ(list[1], u"");
  EXPECT_EQ(list[3], u"");
  SplitToStrings(u"", u',', list);
  EXPECT_EQ(list.Count(), 0);

  EXPECT_EQ(SplitToArray(u"a,b", u','), (std::vector<String>{u"a", u"b"}));
  // One comma gives CountChar + 1 = 2 empty pieces.
  EXPECT_EQ(SplitToArray(u",", u','), (std::vector<String>{u"", u""}));
  EXPECT_TRUE(SplitToArray(u"", u',').empty());

  // Line length 12: "(a, bb, " is 8, "ccc, " would make 13.
  EXPECT_EQ(JoinWrapped({u"a", u"bb", u"ccc", u"d"}, 12, u", ", u"\r\n", u"  ", u"(", u")"),
            u"(a, bb, \r\n  ccc, d)");
  // No items leave only the prefix and the suffix.
  EXPECT_EQ(JoinWrapped({}, 10, u", ", u"\n", u"", u"[", u"]"), u"[]");

  EXPECT_EQ(QuoteWithChar(u"it's", u'\''), u"'it''s'");
  EXPECT_EQ(UnQuoteString(u"\"a\"\"b\""), u"a\"b");
  // A lone quote counts as quoted with an empty inside.
  EXPECT_EQ(UnQuoteString(u"\""), u"");
  // No closing quote, so the text is returned unchanged.
  EXPECT_EQ(UnQuoteString(u"\"abc"), u"\"abc");
  EXPECT_EQ(UnQuoteStringA("\"x\""), "x");
  // Byte 0x01 is below 33 and is removed like the whitespace; the inner space stays.
  EXPECT_EQ(RawTrim(" \t\r\nab c\x01 "), "ab c");
  EXPECT_EQ(RawTrimRight("  ab \r\n"), "  ab");
  EXPECT_EQ(RawStringOfChar('-', 3), "---");
  // A negative count gives an empty string.
  EXPECT_EQ(RawStringOfChar('-', -1), "");
}

TEST(StrUtilsSplit, WriteRawLineAndSwaps) {
  TMemoryStream s;
  WriteRawLine("abc", s);
  // An empty line still writes CR LF.
  WriteRawLine("", s);
  EXPECT_EQ(s.DataString(), "abc\r\n\r\n");

  String t = u"\u0102\u0304";
  SwapUTF16String(t);
  // Each unit's bytes swap: 0x0102 becomes 0x0201.
  EXPECT_EQ(t, u"\u0201\u0403");
  std::vector<int32_t> a = {0x01020304, -1};
  SwapInt32Array(a);
  EXPECT_EQ(a[0], 0x04030201);
  // All four bytes of -1 are 0xFF, so reversing them changes nothing.
  EXPECT_EQ(a[1], -1);
  unsigned char buf[4] = {1, 2, 3, 4};
  // n counts 16-bit units: both units of the 4-byte buffer are swapped.
  SwapUTF16Buffer(buf, 2);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[3], 3);
}

}  // namespace
}  // namespace olvarn
