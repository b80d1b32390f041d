/*
 * Checks that a translated format text carries the same placeholders as its source. Each text is
 * parsed by a small state machine into items, one per distinct placeholder text, each holding the
 * 1-based offsets where that text occurs. CheckFormatPlaceholders parses both texts and rejects
 * either one being unreadable or the two having different item counts. It then gives position
 * indexes to unindexed items, sorts both item lists case-insensitively and compares the names pair
 * by pair. An empty result means the placeholders agree; otherwise the result is a message.
 */
#include "core/format_check.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/format.h"

namespace olvarn {

namespace {

bool IsTypeLetter(char16_t c) {
  switch (c) {
    case u'd': case u'e': case u'f': case u'g': case u'm':
    case u'n': case u'p': case u's': case u'u': case u'x':
      return true;
    default:
      return false;
  }
}

// Gives every unindexed item the name "%<item index>:<rest>"; answers whether
// an item was renamed.
bool QualifyByPosition(TFormatStringParser& p) {
  bool renamed = false;
  for (int k = 0; k < p.Count(); ++k) {
    auto& item = p.Items(k);
    // A ':' appears only after explicit index digits, so such items keep their names; "%s" as item
    // 0 becomes "%0:s".
    if (item.Name.find(u':') != String::npos) continue;
    String name = u"%";
    // substr(1) drops the leading '%' so that the index goes in front of the rest.
    name.append(IntToStr(k)).append(1, u':').append(StringView(item.Name).substr(1));
    item.Name = std::move(name);
    renamed = true;
  }
  return renamed;
}

bool HasUnindexed(const TFormatStringParser& p) {
  for (int k = 0; k < p.Count(); ++k)
    if (p.Items(k).Name.find(u':') == String::npos) return true;
  return false;
}

}  // namespace

// The bounds check covers both overloads, because the non-const overload delegates here.
const TFormatStringItem& TFormatStringParser::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EListError(Format(u"Index de liste hors limites (%d)", {Variant(index)}));
  return FItems[static_cast<size_t>(index)];
}

TFormatStringItem& TFormatStringParser::Items(int index) {
  return const_cast<TFormatStringItem&>(static_cast<const TFormatStringParser&>(*this).Items(index));
}

// The name match is case-insensitive, so "%S" and "%s" share one item.
int TFormatStringParser::IndexOf(StringView name) const {
  for (size_t k = 0; k < FItems.size(); ++k)
    if (SameText(FItems[k].Name, name)) return static_cast<int>(k);
  return -1;
}

void TFormatStringParser::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(),
                   [](const TFormatStringItem& a, const TFormatStringItem& b) { return CompareText(a.Name, b.Name) < 0; });
}

void TFormatStringParser::Parse(StringView format) {
  FItems.clear();
  FFormatString = String(format);
  FParseError = false;
  // States: 0 text, 1 after '%', 2 digits (index or width), 3 after ':', 4 width, 5 '.' after
  // digits, 6 precision. Any character that a state does not accept is an error.
  int state = 0;
  size_t start = 0;  // 0-based position of the '%' of the current placeholder
  for (size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    const bool digit = c >= u'0' && c <= u'9';
    int next = -1;  // -1 error, -2 record
    switch (state) {
      case 0:
        next = c == u'%' ? 1 : 0;
        if (next == 1) start = i;
        break;
      case 1:
        // "%%" is a literal percent sign, so nothing is recorded.
        if (c == u'%') next = 0;
        else if (digit) next = 2;
        else if (c == u'-') next = 4;
        else if (c == u'.') next = 6;
        else if (IsTypeLetter(c)) next = -2;
        break;
      case 2:
        if (digit) next = 2;
        else if (c == u':') next = 3;
        else if (c == u'.') next = 5;
        else if (IsTypeLetter(c)) next = -2;
        break;
      case 3:
        if (digit || c == u'-') next = 4;
        else if (c == u'.') next = 6;
        else if (IsTypeLetter(c)) next = -2;
        break;
      case 4:
        if (digit) next = 4;
        else if (c == u'.') next = 5;
        else if (IsTypeLetter(c)) next = -2;
        break;
      case 5:
        if (digit || c == u'.') next = 6;
        break;
      case 6:
        if (digit) next = 6;
        else if (IsTypeLetter(c)) next = -2;
        break;
    }
    if (next == -1) {
      FParseError = true;
      return;
    }
    // In "a %2:s", start is 2, so the name is "%2:s" and the recorded offset is 3.
    if (next == -2) {
      const String name(format.substr(start, i - start + 1));
      const int pos = static_cast<int>(start) + 1;
      const int k = IndexOf(name);
      if (k < 0) FItems.push_back(TFormatStringItem{name, {pos}});
      else FItems[static_cast<size_t>(k)].Offsets.push_back(pos);
      next = 0;
    }
    state = next;
  }
  // A text that ends inside a placeholder, such as "50%", is an error.
  if (state != 0) FParseError = true;
}

String CheckFormatPlaceholders(StringView format, StringView translation, int options) {
  static const String kMismatch = u"Hotspots mismatched";
  TFormatStringParser f, t;
  f.Parse(format);
  t.Parse(translation);
  // Either side unreadable: the translation must not be formatted.
  if (f.ParseError() || t.ParseError()) return kMismatch;
  // With no placeholders in the source, the translation is not inspected further.
  if (f.Count() == 0) return String();
  if (f.Count() != t.Count()) return u"Hotspot count mismatch";
  if ((options & cfpAllowUnindexed) == 0 && HasUnindexed(f)) return u"Hotspots order not qualified";
  // The translation is renamed only when the source needed renaming.
  if (QualifyByPosition(f)) QualifyByPosition(t);
  f.Sort();
  t.Sort();
  // The counts are equal here, so indexing t by k stays in range.
  for (int k = 0; k < f.Count(); ++k)
    if (f.Items(k).Name != t.Items(k).Name) return kMismatch;
  return String();
}

}  // namespace olvarn
