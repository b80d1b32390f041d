/*
 * Turns cell texts into sortable values and compares them. SmartCompareText tries date, then
 * number, then version forms and uses the first form both texts share; otherwise it falls back to
 * CompareText. CompareSeparatedText cuts texts at ASCII punctuation and compares the pieces that
 * way, one by one. HTMLToPlainText strips tags and decodes entities, and DecodeEntity reads one
 * entity name.
 */
#include "ui/controls/sort_compare.h"

#include <cmath>

#include "core/date_parse.h"
#include "core/format.h"

namespace olvarn {

int CompareTextSign(StringView a, StringView b) {
  const int c = CompareText(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

bool DecodeEntity(StringView name, String& out) {
  struct Named {
    const char16_t* name;
    char16_t ch;
  };
  static const Named named[] = {{u"amp", u'&'},  {u"lt", u'<'},    {u"gt", u'>'},
                                {u"quot", u'"'}, {u"apos", u'\''}, {u"nbsp", u'\u00A0'}};
  for (const Named& n : named)
    if (name == n.name) {
      out += n.ch;
      return true;
    }
  if (name.size() >= 2 && name[0] == u'#') {
    uint32_t code = 0;
    const bool hex = name[1] == u'x' || name[1] == u'X';
    const size_t from = hex ? 2 : 1;
    if (from >= name.size()) return false;
    for (size_t i = from; i < name.size(); ++i) {
      const char16_t c = name[i];
      uint32_t d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else return false;
      code = code * (hex ? 16 : 10) + d;
      // Checked on every digit, so the value cannot overflow before the loop ends.
      if (code > 0x10FFFF) return false;
    }
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 0x10000) {
      out += static_cast<char16_t>(code);
    } else {
      // Above U+FFFF the code becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
      // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    }
    return true;
  }
  return false;
}

}  // namespace

String HTMLToPlainText(StringView text) {
  if (text.find_first_of(u"&<") == StringView::npos) return String(text);
  String out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'<') {
      const size_t end = text.find(u'>', i);
      // A '<' with no closing '>' is kept, together with the rest of the text.
      if (end == StringView::npos) {
        out.append(text.substr(i));
        break;
      }
      i = end;
    } else if (c == u'&') {
      const size_t end = text.find(u';', i);
      // The ';' must lie at most 10 characters on, so names have at most 9 characters. An '&' that
      // does not decode stays as text, and the scan goes on after it.
      if (end != StringView::npos && end - i <= 10 && DecodeEntity(text.substr(i + 1, end - i - 1), out))
        i = end;
      else
        out += c;
    } else {
      out += c;
    }
  }
  return out;
}

bool TextToDateTimeIfDate(StringView text, double& value) {
  if (text.empty() || text[0] < u'0' || text[0] > u'9') return false;
  const TFormatSettings& fs = FormatSettings();
  size_t dates = 0, times = 0;
  for (char16_t c : text) {
    if (c == fs.DateSeparator) ++dates;
    if (c == fs.TimeSeparator) ++times;
  }
  // A quick test before parsing: with '/' as the date separator, "3/4" has one separator and no
  // time, so it is never tried as a date.
  if (dates < 2 && times == 0) return false;
  TDateTime v = 0;
  if (!TryParseDateTime(text, v, fs)) return false;
  value = v;
  return true;
}

bool TextToFloatStrict(StringView text, double& value) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == u' ' || text[i] == u'\t')) ++i;
  while (n > i && (text[n - 1] == u' ' || text[n - 1] == u'\t')) --n;
  if (i == n) return false;
  std::string ascii;
  size_t k = i;
  if (text[k] == u'+' || text[k] == u'-') ascii += static_cast<char>(text[k++]);
  size_t digits = 0;
  while (k < n && text[k] >= u'0' && text[k] <= u'9') ascii += static_cast<char>(text[k++]), ++digits;
  if (k < n && text[k] == u'.') {
    ascii += '.';
    ++k;
    while (k < n && text[k] >= u'0' && text[k] <= u'9') ascii += static_cast<char>(text[k++]), ++digits;
  }
  if (digits == 0) return false;
  if (k < n && (text[k] == u'e' || text[k] == u'E')) {
    ascii += 'e';
    ++k;
    if (k < n && (text[k] == u'+' || text[k] == u'-')) ascii += static_cast<char>(text[k++]);
    size_t exp = 0;
    while (k < n && text[k] >= u'0' && text[k] <= u'9') ascii += static_cast<char>(text[k++]), ++exp;
    if (exp == 0) return false;
  }
  if (k != n) return false;
  value = std::strtod(ascii.c_str(), nullptr);
  // A form that overflows, such as "1e999", gives infinity and is refused.
  return std::isfinite(value);
}

bool VersionParts(StringView text, std::vector<int64_t>& parts) {
  parts.clear();
  if (text.empty() || text[0] != u'v') return false;
  StringView rest = text.substr(1);
  while (true) {
    const size_t dot = rest.find(u'.');
    const StringView part = rest.substr(0, dot);
    int64_t v = 0;
    // At most 18 digits keep a part below 10^18, within int64_t. An empty part, as in "v1..2" or a
    // bare "v", is refused.
    if (part.empty() || part.size() > 18) return false;
    for (char16_t c : part) {
      if (c < u'0' || c > u'9') return false;
      v = v * 10 + (c - u'0');
    }
    parts.push_back(v);
    if (dot == StringView::npos) break;
    rest = rest.substr(dot + 1);
  }
  return true;
}

int SmartCompareText(StringView a, StringView b) {
  double x, y;
  if (TextToDateTimeIfDate(a, x) && TextToDateTimeIfDate(b, y)) return ThreeWay(x, y);
  if (TextToFloatStrict(a, x) && TextToFloatStrict(b, y)) return ThreeWay(x, y);
  std::vector<int64_t> va, vb;
  if (VersionParts(a, va) && VersionParts(b, vb)) {
    // Parts compare as numbers, so v1.10 follows v1.9. When the leading parts are equal, the
    // shorter version sorts first: v1.2 comes before v1.2.0.
    for (size_t i = 0; i < va.size() && i < vb.size(); ++i)
      if (va[i] != vb[i]) return ThreeWay(va[i], vb[i]);
    return ThreeWay(va.size(), vb.size());
  }
  return CompareTextSign(a, b);
}

namespace {
bool IsSeparator(char16_t c) {
  // Every non-ASCII character counts as part of a token; only ASCII characters other than letters
  // and digits separate tokens.
  if (c >= 128) return false;
  return !((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'));
}

// The next token from pos; false when the text has run out. A text ending
// in a separator ends with an empty token; an empty text has one empty token.
bool NextToken(StringView text, size_t& pos, bool& done, StringView& token) {
  if (done) return false;
  size_t end = pos;
  while (end < text.size() && !IsSeparator(text[end])) ++end;
  token = text.substr(pos, end - pos);
  if (end >= text.size())
    done = true;
  else
    pos = end + 1;
  return true;
}
}  // namespace

int CompareSeparatedText(StringView a, StringView b) {
  size_t pa = 0, pb = 0;
  bool da = false, db = false;
  while (true) {
    StringView ta, tb;
    const bool ha = NextToken(a, pa, da, ta), hb = NextToken(b, pb, db, tb);
    // A text that runs out of tokens first, with all earlier tokens equal, sorts first. "a-10"
    // against "a-9" ties on "a" and then puts 10 after 9.
    if (!ha && !hb) return 0;
    if (!ha) return -1;
    if (!hb) return 1;
    const int c = SmartCompareText(ta, tb);
    if (c != 0) return c;
  }
}

}  // namespace olvarn
