/*
 * Implements a 1-based text cursor over a UTF-16 copy of its input, the conversion of plain text
 * to an HTML fragment and page, and field-by-field Assign for two HTML style classes. Init sets
 * Data, Length and Position, and every scanning method then reads Data at Position - 1. Each scan
 * leaves Position on a found character, just after a found delimiter, or at Length + 1. The
 * Collect methods share the Span helper, which turns 1-based inclusive bounds and a trim into a
 * substring. MakeHTMLPage converts its body to UTF-8 and hands it to MakeHTMLPageUTF8.
 */
#include "core/string_iterator.h"

#include "core/code_page.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(THTMLFont, TPersistent)
OLVARN_IMPLEMENT_CLASS(THTMLColors, TPersistent)

// ---- TStringIterator -------------------------------------------------------------

void TStringIterator::Init(StringView text) {
  Data = String(text);
  Position = 1;
  // Length is cached here, and every bounds check uses it rather than Data.size(), so code that
  // changes Data directly must also update Length.
  Length = static_cast<int32_t>(Data.size());
}

// Stops on ch itself, and a Position already on ch stays put. Example: in " \t\r\nab", skipping
// from 1 to 'b' ends at 6.
void TStringIterator::SkipToChar(char16_t ch) {
  while (Position <= Length && Data[static_cast<size_t>(Position - 1)] != ch) ++Position;
}

void TStringIterator::SkipWhiteSpace() {
  while (Position <= Length) {
    char16_t c = Data[static_cast<size_t>(Position - 1)];
    // c < 1 makes an embedded U+0000 stop the skip, and any code above 32, including non-ASCII
    // spaces, ends it too.
    if (c < 1 || c > 32) break;
    ++Position;
  }
}

namespace {
// Characters from start to last (1-based, inclusive) less trim at the end.
String Span(const String& data, int32_t start, int32_t last, int32_t trim) {
  // Example: start 1, last 2, trim 1 gives n = 1, so collecting "a=1" up to '=' yields "a".
  int32_t n = last - start + 1 - trim;
  // A start before 1 returns empty rather than being clamped, and a trim larger than the span (n
  // <= 0) also gives empty.
  if (n <= 0 || start < 1) return {};
  return data.substr(static_cast<size_t>(start - 1), static_cast<size_t>(n));
}
}  // namespace

void TStringIterator::CollectUntilChar(char16_t ch, int32_t offset, String& text, int32_t trim) {
  // start may lie outside the text. The loop clamps its own start to 1, but Span gets the raw
  // start, so a start below 1 yields empty text even when ch is found.
  int32_t start = Position + offset;
  for (int32_t p = start < 1 ? 1 : start; p <= Length; ++p)
    if (Data[static_cast<size_t>(p - 1)] == ch) {
      text = Span(Data, start, p, trim);
      Position = p + 1;
      return;
    }
  // This is the not-found case, so trim is 0. With start past Length, n is negative and text is
  // empty: for "ab" with offset 5, Span(6, 2) has n = -3.
  text = Span(Data, start, Length, 0);
  Position = Length + 1;
}

void TStringIterator::CollectUntilString(StringView s, int32_t offset, String& text, int32_t trim) {
  int32_t start = Position + offset;
  size_t from = start < 1 ? 0 : static_cast<size_t>(start - 1);
  // An empty s or a start past the end counts as not found.
  size_t found = s.empty() || from > Data.size() ? String::npos : Data.find(s, from);
  if (found != String::npos) {
    int32_t p = static_cast<int32_t>(found) + 1;
    // last is the final character of s, so a trim of s.size() drops the whole delimiter. For
    // "x<!-- c -->y" with offset 1: start 2, match at 9, last 11, n = 11 - 2 + 1 - 3 = 7, giving
    // "<!-- c ".
    text = Span(Data, start, p + static_cast<int32_t>(s.size()) - 1, trim);
    Position = p + static_cast<int32_t>(s.size());
    return;
  }
  text = Span(Data, start, Length, 0);
  Position = Length + 1;
}

void TStringIterator::CollectUntilAnyChar(StringView set, int32_t offset, String& text, int32_t trim) {
  int32_t start = Position + offset;
  for (int32_t p = start < 1 ? 1 : start; p <= Length; ++p)
    if (set.find(Data[static_cast<size_t>(p - 1)]) != StringView::npos) {
      text = Span(Data, start, p, trim);
      Position = p + 1;
      return;
    }
  // Unlike the two collectors above, a missing delimiter clears text instead of returning the
  // rest.
  text.clear();
  Position = Length + 1;
}

void TStringIterator::CollectUntilCharSet(const std::bitset<256>& set, String& text) {
  int32_t start = Position;
  while (Position <= Length) {
    char16_t c = Data[static_cast<size_t>(Position - 1)];
    // Codes at or above 256 never stop the scan, so they always join the collected run.
    if (c < 256 && set[c]) break;
    ++Position;
  }
  // Position - 1 is the last collected character, and if Position never moved, n is 0 and text is
  // empty.
  text = Span(Data, start, Position - 1, 0);
}

bool TStringIterator::Matches(int32_t offset, StringView s) const {
  if (s.empty()) return false;
  int32_t start = Position + offset;
  // The 64-bit sum keeps start - 1 + s.size() from overflowing int32_t. A match that would run
  // past Length is false rather than partial.
  if (start < 1 || static_cast<int64_t>(start) - 1 + static_cast<int64_t>(s.size()) > Length) return false;
  return StringView(Data).substr(static_cast<size_t>(start - 1), s.size()) == s;
}

String TStringIterator::Copy(int32_t index, int32_t count) const {
  if (index < 1) {
    // A start before 1 shortens count by the characters lying before the text: Copy(-1, 5) becomes
    // Copy(1, 3).
    count += index - 1;
    index = 1;
  }
  if (count <= 0 || index > Length) return {};
  // substr cuts count at the end of Data: Copy(5, 10) on six characters gives two.
  return Data.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

// ---- HTML ------------------------------------------------------------------------

String TextToHTML(StringView text, bool lineBreaksWithCRLF) {
  const StringView br = lineBreaksWithCRLF ? StringView(u"<br>\r\n") : StringView(u"<br>");
  String r;
  r.reserve(text.size() + text.size() / 8);
  // This flag is why CRLF gives one break: the CR emits it and clears pending, so the following LF
  // adds nothing. An LF at the start or right after a break or escape is dropped.
  bool pending = false;  // ordinary characters since the last break or escape
  for (char16_t c : text) {
    switch (c) {
      case u'\r':
        r += br;
        pending = false;
        break;
      case u'\n':
        if (pending) r += br;
        pending = false;
        break;
      case u'<':
        r += u"&lt;";
        pending = false;
        break;
      case u'>':
        r += u"&gt;";
        pending = false;
        break;
      default:
        r += c;
        pending = true;
    }
  }
  return r;
}

RawByteString MakeHTMLPageUTF8(std::string_view bodyUTF8, StringView title) {
  RawByteString r =
      "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />";
  // An empty title leaves the head without a title element.
  if (!title.empty()) r += "<title>" + Utf16ToUtf8(title) + "</title>";
  r += "</head><body>";
  r += bodyUTF8;
  r += "</body></html>";
  return r;
}

RawByteString MakeHTMLPage(StringView body, StringView title) { return MakeHTMLPageUTF8(Utf16ToUtf8(body), title); }

// ---- HTML styles -----------------------------------------------------------------

void THTMLFont::Assign(const TPersistent* source) {
  // dynamic_cast copies every field from another THTMLFont. Any other source, including null, goes
  // to the base Assign.
  if (auto* s = dynamic_cast<const THTMLFont*>(source)) {
    Name = s->Name;
    Size = s->Size;
    Color = s->Color;
    Style = s->Style;
    AbsoluteSize = s->AbsoluteSize;
    BaseFont = s->BaseFont;
    return;
  }
  TPersistent::Assign(source);
}

void THTMLColors::Assign(const TPersistent* source) {
  // This follows the same pattern as THTMLFont::Assign, copying all six colour fields.
  if (auto* s = dynamic_cast<const THTMLColors*>(source)) {
    BgColor = s->BgColor;
    Text = s->Text;
    Link = s->Link;
    VLink = s->VLink;
    ALink = s->ALink;
    Background = s->Background;
    return;
  }
  TPersistent::Assign(source);
}

}  // namespace olvarn
