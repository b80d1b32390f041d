/*
 * Turns raw bytes into String text. DetectEncoding tries, in order, a byte-order mark from kBoms,
 * a zero-byte pattern of UTF-32 or UTF-16 in the first eight bytes, and then a charset named in an
 * XML declaration or an HTML head; it records the result in a TStringEncoding. DecodeWithEncoding
 * decodes the Unicode forms itself and sends named charsets to DecodeCharset. DecodeCharset maps
 * the name through CharsetToCodePage and converts through ConvertOrAnsi, which falls back to the
 * system code page when a conversion fails. The functions share no state.
 */
#include "core/charsets.h"

#include <charconv>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/str_utils.h"

namespace olvarn {

namespace {

// One byte-order mark and what DetectEncoding records when the data begins with it; Bytes is also
// stored as the BOM, so decoding can skip it.
struct TBomRow {
  std::string_view Bytes;
  uint8_t BytesPerChar;
  bool BigEndian;
  const char16_t* Charset;
};

// Tested in this order: the UTF-32 little-endian mark begins with the UTF-16 one.
constexpr TBomRow kBoms[] = {
    {std::string_view("\xEF\xBB\xBF", 3), 1, false, u"utf-8"},
    {std::string_view("\xFF\xFE\x00\x00", 4), 4, false, u"utf-32"},
    {std::string_view("\x00\x00\xFE\xFF", 4), 4, true, u"utf-32"},
    {std::string_view("\xFF\xFE", 2), 2, false, u"utf-16"},
    {std::string_view("\xFE\xFF", 2), 2, true, u"utf-16"},
};

// The number that follows a charset prefix: the whole rest when it is an
// integer, else its leading digits, else -1.
int NumberAfter(StringView rest) {
  int32_t v;
  // Example: "1252x" fails TryStrToInt, the digit scan stops at 'x', and 1252 is returned; "x" has
  // no leading digit and gives -1.
  if (TryStrToInt(rest, v)) return v;
  size_t n = 0;
  while (n < rest.size() && n < 9 && rest[n] >= u'0' && rest[n] <= u'9') ++n;
  if (n == 0) return -1;
  // At most nine digits are read, so r stays below 10^9 and cannot overflow int.
  int r = 0;
  for (size_t k = 0; k < n; ++k) r = r * 10 + (rest[k] - u'0');
  return r;
}

bool IsUnicodeCodePage(int cp) { return cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001; }

// Any code page through iconv; the system code page when it cannot convert.
String ConvertOrAnsi(std::string_view bytes, int codePage) {
  if (codePage < 0) return AnsiToString(bytes);
  try {
    return CodePageToString(bytes, static_cast<uint32_t>(codePage));
  } catch (const EEncodingError&) {
    return AnsiToString(bytes);
  }
}

bool NonZero(std::string_view p, size_t i) { return p[i] != 0; }

// The text between `marker` (found without ASCII case from `from`, 1-based)
// and the next double quote, '' when either is missing.
RawByteString ValueAfter(std::string_view area, std::string_view marker) {
  // For "charset=" followed directly by a quote, the result is empty, and DetectEncoding then
  // treats the data as having no charset.
  return RawStrBetweenFrom(area, marker, "\"", 1);
}

}  // namespace

int CharsetToCodePage(StringView name) {
  const String n = LowerCase(name);
  if (n == u"utf-8") return 65001;
  if (n == u"us-ascii") return 20127;
  // "windows-" is 8 characters, and the number after it is the page itself: windows-1252 gives
  // 1252.
  if (StrBeginsWith(n, u"windows-")) return NumberAfter(StringView(n).substr(8));
  for (StringView prefix : {StringView(u"iso-8859-"), StringView(u"iso8859-")}) {
    if (StrBeginsWith(n, prefix)) {
      // ISO-8859 part n maps to 28590 + n, so iso-8859-15 gives 28605 and ISO8859-2 gives 28592; a
      // suffix with no leading digit gives -1.
      const int v = NumberAfter(StringView(n).substr(prefix.size()));
      return v < 0 ? -1 : 28590 + v;
    }
  }
  if (n == u"koi8-r") return 20866;
  if (n == u"gb2312") return 936;
  if (n == u"iso-2022-jp") return 50220;
  if (n == u"utf-16" || n == u"utf-16le") return 1200;
  if (n == u"utf-16be") return 1201;
  if (n == u"utf-32" || n == u"utf-32le") return 12000;
  if (n == u"utf-32be") return 12001;
  return -1;
}

TStringEncoding DetectEncoding(std::string_view p) {
  TStringEncoding e;
  for (const auto& row : kBoms) {
    if (p.starts_with(row.Bytes)) {
      e.BytesPerChar = row.BytesPerChar;
      e.Encoding = setUnicode;
      e.BOM = RawByteString(row.Bytes);
      e.BigEndian = row.BigEndian;
      e.Charset = row.Charset;
      return e;
    }
  }
  // Only data longer than three bytes with a zero among its first two bytes is tried for a wide
  // form without a mark; "A\0B" (three bytes) stays unknown.
  if (p.size() > 3 && (p[0] == 0 || p[1] == 0)) {
    if (p.size() > 7) {
      // Each four-byte group is a non-zero byte followed by three zeros, as two little-endian
      // UTF-32 code points below U+0100 would be; the big-endian test below mirrors it.
      if (NonZero(p, 0) && !NonZero(p, 1) && !NonZero(p, 2) && !NonZero(p, 3) && NonZero(p, 4) && !NonZero(p, 5) &&
          !NonZero(p, 6) && !NonZero(p, 7)) {
        e.BytesPerChar = 4, e.Encoding = setUnicode, e.BigEndian = false, e.Charset = u"utf-32";
        return e;
      }
      if (!NonZero(p, 0) && !NonZero(p, 1) && !NonZero(p, 2) && NonZero(p, 3) && !NonZero(p, 4) && !NonZero(p, 5) &&
          !NonZero(p, 6) && NonZero(p, 7)) {
        e.BytesPerChar = 4, e.Encoding = setUnicode, e.BigEndian = true, e.Charset = u"utf-32";
        return e;
      }
    }
    if (NonZero(p, 0) && !NonZero(p, 1) && NonZero(p, 2) && !NonZero(p, 3)) {
      e.BytesPerChar = 2, e.Encoding = setUnicode, e.BigEndian = false, e.Charset = u"utf-16";
      return e;
    }
    if (!NonZero(p, 0) && NonZero(p, 1) && !NonZero(p, 2) && NonZero(p, 3)) {
      e.BytesPerChar = 2, e.Encoding = setUnicode, e.BigEndian = true, e.Charset = u"utf-16";
      return e;
    }
  }
  RawByteString charset;
  if (p.starts_with("<?xml ")) {
    // When there is no '>', find gives npos and everything is searched; otherwise only the
    // declaration is searched, so an encoding attribute on a later element is ignored.
    const size_t gt = p.find('>');
    charset = ValueAfter(p.substr(0, gt), "encoding=\"");
  } else {
    // Holds the 1-based position of the last '<' among the first ten bytes, or 0 when there is
    // none. For "<html><HEAD>…" that is 7, so the head search starts at "<HEAD>".
    int lt = 0;
    for (size_t k = 0; k < 10 && k < p.size(); ++k)
      if (p[k] == '<') lt = static_cast<int>(k) + 1;
    if (lt > 0) {
      const RawByteString head = RawStrBetweenFrom(p, "<head>", "</head>", lt);
      charset = ValueAfter(head, "charset=");
    }
  }
  if (!charset.empty()) {
    e.Charset = AnsiToString(charset);
    // UTF-8 takes DecodeWithEncoding's one-byte Unicode path with no BOM; any other name goes
    // through DecodeCharset.
    e.Encoding = SameText(e.Charset, u"utf-8") ? setUnicode : setCharset;
  }
  return e;
}

String DecodeWithEncoding(std::string_view p, const TStringEncoding& e, bool latin1Fallback) {
  switch (e.Encoding) {
    case setCharset:
      return DecodeCharset(p, e.Charset);
    case setUnicode: {
      p.remove_prefix(std::min(p.size(), e.BOM.size()));
      switch (e.BytesPerChar) {
        case 1:
          return Utf8ToUtf16(p);
        case 2: {
          // An odd trailing byte is dropped: five bytes give two code units.
          String r(p.size() / 2, u'\0');
          for (size_t k = 0; k < r.size(); ++k) {
            const auto a = static_cast<uint8_t>(p[2 * k]), b = static_cast<uint8_t>(p[2 * k + 1]);
            r[k] = static_cast<char16_t>(e.BigEndian ? (a << 8) | b : (b << 8) | a);
          }
          return r;
        }
        case 4: {
          String r;
          if (p.size() < 4) return r;
          r.reserve(p.size() / 4);
          for (size_t k = 0; k + 4 <= p.size(); k += 4) {
            const auto b0 = static_cast<uint8_t>(p[k]), b1 = static_cast<uint8_t>(p[k + 1]),
                       b2 = static_cast<uint8_t>(p[k + 2]), b3 = static_cast<uint8_t>(p[k + 3]);
            uint32_t cp = e.BigEndian ? (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3
                                      : (uint32_t(b3) << 24) | (uint32_t(b2) << 16) | (uint32_t(b1) << 8) | b0;
            // Values that are no character (beyond U+10FFFF) become U+FFFD.
            if (cp > 0x10FFFF) cp = 0xFFFD;
            // Code points beyond the BMP become a surrogate pair. For U+1F600 the value after
            // subtracting is 0xF600, the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is
            // 0xDC00 + 0x200 = 0xDE00.
            if (cp >= 0x10000) {
              cp -= 0x10000;
              r.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
              r.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
              r.push_back(static_cast<char16_t>(cp));
            }
          }
          return r;
        }
        default:
          throw EAssertionFailed(u"DecodeWithEncoding: unsupported width " + IntToStr(e.BytesPerChar));
      }
    }
    case setUnknown:
    default:
      // latin1Fallback picks a byte-for-byte widening over the system code page, so 0x80 gives
      // U+0080 rather than U+20AC.
      return latin1Fallback ? Latin1ToString(p) : AnsiToString(p);
  }
}

String RawBytesToText(std::string_view bytes, bool latin1Fallback) {
  return DecodeWithEncoding(bytes, DetectEncoding(bytes), latin1Fallback);
}

String DecodeCharset(std::string_view bytes, StringView charset) {
  const int cp = charset.empty() ? -1 : CharsetToCodePage(charset);
  // us-ascii is read through the system code page, so bytes above 0x7F still decode: 0x80 gives
  // U+20AC.
  if (cp == -1 || cp == 20127) return AnsiToString(bytes);
  if (cp == 65001) return Utf8ToUtf16(bytes);
  // A declared UTF-16 or UTF-32 charset on data without their zero bytes is
  // not what it claims: read it as the system code page.
  if (IsUnicodeCodePage(cp)) return AnsiToString(bytes);
  return ConvertOrAnsi(bytes, cp);
}

String DecodeCodePage(std::string_view bytes, int codePage) { return ConvertOrAnsi(bytes, codePage); }

String Latin1ToString(std::string_view bytes) {
  String r(bytes.size(), u'\0');
  for (size_t k = 0; k < bytes.size(); ++k) r[k] = static_cast<uint8_t>(bytes[k]);
  return r;
}

RawByteString StringToLatin1(StringView text) {
  RawByteString r(text.size(), '\0');
  // Only the low byte of each code unit is kept, so U+01FF becomes 0xFF.
  for (size_t k = 0; k < text.size(); ++k) r[k] = static_cast<char>(text[k] & 0xFF);
  return r;
}

}  // namespace olvarn
