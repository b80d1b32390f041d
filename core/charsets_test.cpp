/*
 * Table-driven checks of DetectEncoding and RawBytesToText on marks and zero patterns, then
 * declared XML and HTML charsets, the name-to-code-page table, and direct conversions with their
 * system code-page and Latin-1 fallbacks. The byte 0x80 recurs because the system code page turns
 * it into U+20AC while Latin-1 and ISO-8859-1 keep U+0080, so it tells the decoding paths apart.
 */
#include "core/charsets.h"

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/exceptions.h"

namespace olvarn {
namespace {

using namespace std::string_view_literals;

// Each row fixes every field DetectEncoding fills, plus the decoded text; a bomLength of 0 marks a
// match by zero pattern rather than by mark.
TEST(Charsets, ByteOrderMarksAndZeroPatterns) {
  struct Case {
    std::string_view bytes;
    TStringEncodingType encoding;
    int width;
    bool bigEndian;
    size_t bomLength;
    StringView charset, text;
  } cases[] = {
      {"\xEF\xBB\xBF\x41"sv, setUnicode, 1, false, 3, u"utf-8", u"A"},
      {"\xFF\xFE\x41\x00"sv, setUnicode, 2, false, 2, u"utf-16", u"A"},
      {"\xFE\xFF\x00\x41"sv, setUnicode, 2, true, 2, u"utf-16", u"A"},
      {"\xFF\xFE\x00\x00\x41\x00\x00\x00"sv, setUnicode, 4, false, 4, u"utf-32", u"A"},
      {"\x00\x00\xFE\xFF\x00\x01\xF6\x00"sv, setUnicode, 4, true, 4, u"utf-32", u"\U0001F600"},
      {"\x41\x00\x42\x00"sv, setUnicode, 2, false, 0, u"utf-16", u"AB"},
      {"\x00\x41\x00\x42"sv, setUnicode, 2, true, 0, u"utf-16", u"AB"},
      {"\x41\x00\x00\x00\x42\x00\x00\x00"sv, setUnicode, 4, false, 0, u"utf-32", u"AB"},
      {"\x00\x00\x00\x41\x00\x00\x00\x42"sv, setUnicode, 4, true, 0, u"utf-32", u"AB"},
      {"\x41\x00\x42"sv, setUnknown, 1, false, 0, u"", u"A\0B"sv},
      {"\x41\x00\x42\x00\x43"sv, setUnicode, 2, false, 0, u"utf-16", u"AB"},  // odd last byte dropped
      {"caf\xE9"sv, setUnknown, 1, false, 0, u"", u"caf\u00E9"},
  };
  for (const auto& c : cases) {
    const TStringEncoding e = DetectEncoding(c.bytes);
    SCOPED_TRACE(U8(c.text));
    EXPECT_EQ(e.Encoding, c.encoding);
    EXPECT_EQ(e.BytesPerChar, c.width);
    EXPECT_EQ(e.BigEndian, c.bigEndian);
    EXPECT_EQ(e.BOM.size(), c.bomLength);
    EXPECT_EQ(e.Charset, c.charset);
    // Decoding the same bytes end to end checks that the mark is stripped and that the width and
    // byte order are applied.
    EXPECT_EQ(RawBytesToText(c.bytes, false), c.text);
  }
}

TEST(Charsets, DeclaredCharsets) {
  // The declared value keeps its case; CharsetToCodePage lower-cases it for the lookup, giving
  // 28590 + 1.
  const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9\x80</a>";
  TStringEncoding e = DetectEncoding(latin);
  EXPECT_EQ(e.Encoding, setCharset);
  EXPECT_EQ(e.Charset, u"ISO-8859-1");
  EXPECT_EQ(CharsetToCodePage(e.Charset), 28591);
  EXPECT_NE(RawBytesToText(latin, false).find(u"<a>\u00E9\u0080</a>"), String::npos);  // true ISO-8859-1, not 1252

  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>";
  e = DetectEncoding(utf8);
  // A UTF-8 declaration is classed as Unicode with width 1, so decoding bypasses DecodeCharset.
  EXPECT_EQ(e.Encoding, setUnicode);
  EXPECT_EQ(e.BytesPerChar, 1);
  EXPECT_NE(RawBytesToText(utf8, false).find(u"<a>\u00E9</a>"), String::npos);

  // No encoding attribute, or one after the declaration's end: unknown, system code page.
  const std::string bare = "<?xml version=\"1.0\"?><a encoding=\"UTF-8\">\x80</a>";
  e = DetectEncoding(bare);
  EXPECT_EQ(e.Encoding, setUnknown);
  EXPECT_EQ(e.Charset, u"");
  // With no declared charset, the system code page reads 0x80 as the euro sign.
  EXPECT_NE(RawBytesToText(bare, false).find(u"\">\u20AC</a>"), String::npos);
  EXPECT_NE(RawBytesToText(bare, true).find(u"\">\u0080</a>"), String::npos);  // Latin-1 fallback

  const std::string html =
      "<html><HEAD><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\"></head>"
      "<body>\x80</body></html>";
  // The charset is found inside the HEAD element, after the '<' found in the first ten bytes, and
  // ends at the closing quote of the content attribute.
  e = DetectEncoding(html);
  EXPECT_EQ(e.Encoding, setCharset);
  EXPECT_EQ(e.Charset, u"iso-8859-1");
  EXPECT_NE(RawBytesToText(html, false).find(u"<body>\u0080</body>"), String::npos);  // 1252 would give the euro sign

  // The quote follows "charset=" at once, so the text up to the next quote is empty.
  const std::string quoted = "<html><head><meta charset=\"utf-8\"></head></html>";
  e = DetectEncoding(quoted);
  EXPECT_EQ(e.Encoding, setUnknown);  // the name found is empty
  EXPECT_EQ(e.Charset, u"");

  // ISO-8859-15 has the euro sign at A4.
  EXPECT_EQ(DecodeCharset("\xA4", u"iso-8859-15"), u"\u20AC");
}

// Covers case folding, both ISO-8859 prefixes, trailing characters after the digits, a prefix
// without digits, unlisted names and the empty name.
TEST(Charsets, CharsetNames) {
  struct Case {
    StringView name;
    int cp;
  } cases[] = {{u"Windows-1252", 1252}, {u"iso-8859-15", 28605}, {u"ISO8859-2", 28592}, {u"windows-1252x", 1252},
               {u"windows-x", -1},      {u"latin1", -1},         {u"UTF-8", 65001},     {u"us-ascii", 20127},
               {u"koi8-r", 20866},      {u"gb2312", 936},        {u"iso-2022-jp", 50220}, {u"utf-16", 1200},
               {u"UTF-16LE", 1200},     {u"utf-16be", 1201},     {u"utf-32", 12000},    {u"utf-32be", 12001},
               {u"", -1}};
  for (const auto& c : cases) EXPECT_EQ(CharsetToCodePage(c.name), c.cp) << U8(c.name);
}

TEST(Charsets, Conversions) {
  // ISO-2022-JP text is decoded as such: ESC $ B 0x30 0x21 ESC ( B is U+4E9C.
  EXPECT_EQ(DecodeCharset("\x1B$B0!\x1B(B", u"iso-2022-jp"), u"\u4E9C");
  EXPECT_EQ(DecodeCharset("\xD4\xCF", u"koi8-r"), u"\u0442\u043E");
  EXPECT_EQ(DecodeCharset("\xC3\xA9", u"utf-8"), u"\u00E9");
  EXPECT_EQ(DecodeCharset("\x80", u"us-ascii"), u"\u20AC");   // the system single-byte conversion
  // Unknown names and the empty name take the same system code-page path.
  EXPECT_EQ(DecodeCharset("\x80", u"unknown-x"), u"\u20AC");
  EXPECT_EQ(DecodeCharset("\x80", u""), u"\u20AC");
  EXPECT_EQ(DecodeCharset("A\x80", u"utf-16"), u"A\u20AC");   // no UTF-16 code page for byte data
  // A page the converter rejects falls back instead of raising.
  EXPECT_EQ(DecodeCharset("\x80", u"windows-9999"), u"\u20AC");
  EXPECT_EQ(DecodeCodePage("\xE9", 28591), u"\u00E9");
  EXPECT_EQ(DecodeCodePage("\x80", 9999), u"\u20AC");
  // DecodeCodePage skips DecodeCharset's filter on Unicode pages, so page 1200 is converted as
  // UTF-16.
  EXPECT_EQ(DecodeCodePage("A\x00"sv, 1200), u"A");
  EXPECT_EQ(Latin1ToString("\x80\xFF"), u"\u0080\u00FF");
  EXPECT_EQ(StringToLatin1(u"\u0080\u01FF"), "\x80\xFF");

  TStringEncoding bad;
  bad.Encoding = setUnicode;
  bad.BytesPerChar = 3;
  // Width 3 reaches the default branch of the width switch.
  EXPECT_THROW(DecodeWithEncoding("abc", bad, false), EAssertionFailed);
  TStringEncoding utf32;
  utf32.Encoding = setUnicode;
  utf32.BytesPerChar = 4;
  // Three bytes are less than one UTF-32 unit, so the result is empty; in the next call the fifth
  // byte is left over and dropped.
  EXPECT_EQ(DecodeWithEncoding("\x41\x00\x00"sv, utf32, false), u"");
  EXPECT_EQ(DecodeWithEncoding("\x41\x00\x00\x00\x42"sv, utf32, false), u"A");
  // A 32-bit value beyond the last character is no character.
  EXPECT_EQ(DecodeWithEncoding("\x00\x00\x11\x00\x41\x00\x00\x00"sv, utf32, false), u"\uFFFDA");
}

}  // namespace
}  // namespace olvarn
