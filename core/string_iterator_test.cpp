/*
 * Unit tests for TStringIterator's collectors, peeks, skips and bounds, and for TextToHTML and
 * MakeHTMLPage. Init is called again before each collector because collectors move Position.
 */
#include "core/string_iterator.h"

#include <gtest/gtest.h>

namespace olvarn {

TEST(StringIteratorTest, CollectingMovesTheCursorAsDocumented) {
  TStringIterator it;
  it.Init(u"a=1");
  String t;
  // trim 1 drops the '=' itself, and trim 0 below keeps it.
  it.CollectUntilChar(u'=', 0, t, 1);
  EXPECT_EQ(t, u"a");
  EXPECT_EQ(it.Current(), u'1');
  it.Init(u"a=1");
  it.CollectUntilChar(u'=', 0, t, 0);
  EXPECT_EQ(t, u"a=");

  // Nothing found: CollectUntilChar takes the rest, CollectUntilAnyChar nothing.
  it.Init(u"abc");
  it.CollectUntilChar(u'#', 0, t, 1);
  EXPECT_EQ(t, u"abc");
  EXPECT_TRUE(it.Eof());
  it.Init(u"abc");
  it.CollectUntilAnyChar(u"#;", 0, t, 1);
  EXPECT_EQ(t, u"");
  EXPECT_TRUE(it.Eof());
  it.Init(u"ab;cd#e");
  it.CollectUntilAnyChar(u"#;", 0, t, 1);
  EXPECT_EQ(t, u"ab");
  EXPECT_EQ(it.Current(), u'c');

  it.Init(u"x<!-- c -->y");
  // offset 1 starts after 'x', and trim 3 removes the "-->" delimiter.
  it.CollectUntilString(u"-->", 1, t, 3);
  EXPECT_EQ(t, u"<!-- c ");
  EXPECT_EQ(it.Current(), u'y');
  it.Init(u"x<!-- c");
  it.CollectUntilString(u"-->", 0, t, 3);
  EXPECT_EQ(t, u"x<!-- c");
  EXPECT_TRUE(it.Eof());

  // Offsets that reach outside the text give nothing rather than a fault.
  it.Init(u"ab");
  // start 6 lies past both characters, so Span's length is negative.
  it.CollectUntilChar(u'b', 5, t, 0);
  EXPECT_EQ(t, u"");
  it.Init(u"ab");
  // A trim of 9 exceeds the two-character span.
  it.CollectUntilChar(u'b', 0, t, 9);
  EXPECT_EQ(t, u"");
}

TEST(StringIteratorTest, PeekingSkippingAndMatching) {
  TStringIterator it;
  it.Init(u" \t\r\nab");
  // At Position 1 the previous index is 0, which lies outside the text.
  EXPECT_EQ(it.PeekPrev(), u'\0');
  it.SkipWhiteSpace();
  EXPECT_EQ(it.Current(), u'a');
  it.Next();
  EXPECT_EQ(it.PeekNext(), u'\0');
  EXPECT_EQ(it.PeekPrev(), u'a');
  EXPECT_TRUE(it.Matches(-1, u"ab"));
  EXPECT_FALSE(it.Matches(0, u"bc"));
  EXPECT_FALSE(it.Matches(0, u""));
  it.Next();
  it.Next();
  // Next stops at Length + 1 = 7.
  EXPECT_EQ(it.Position, 7);  // stays just past the end
  EXPECT_EQ(it.Current(), u'\0');
  EXPECT_EQ(it.CharAt(0), u'\0');
  EXPECT_EQ(it.Copy(5, 10), u"ab");
  EXPECT_EQ(it.Copy(9, 1), u"");
  it.Position = 1;
  it.SkipToChar(u'b');
  EXPECT_EQ(it.Position, 6);

  std::bitset<256> stops;
  stops.set('=');
  // é (U+00E9) is below 256 but its bit is unset, so it is collected.
  it.Init(u"k\u00e9y=v");
  String t;
  it.CollectUntilCharSet(stops, t);
  EXPECT_EQ(t, u"k\u00e9y");
  EXPECT_EQ(it.Current(), u'=');
}

TEST(HTMLToolsTest, TextToHTMLAndPages) {
  struct {
    const char16_t* text;
    bool crlf;
    const char16_t* html;
  } cases[] = {
      {u"x\r\ny", false, u"x<br>y"}, {u"\n", false, u""},      {u"a<b>", false, u"a&lt;b&gt;"},
      {u"a\nb", true, u"a<br>\r\nb"}, {u"a & \"q\"", false, u"a & \"q\""}, {u"\r\r", false, u"<br><br>"},
  };
  // In these cases CRLF makes one break, "\r\r" makes two, and '&' and quotes pass through.
  for (const auto& c : cases) EXPECT_EQ(TextToHTML(c.text, c.crlf), c.html);

  EXPECT_EQ(MakeHTMLPage(u"b\u00e9", u""),
            "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
            "charset=UTF-8\" /></head><body>b\xC3\xA9</body></html>");
  EXPECT_NE(MakeHTMLPage(u"b", u"T").find("<title>T</title></head>"), RawByteString::npos);
}

}  // namespace olvarn
