// Placeholders of format strings, and the check that a translated format keeps
// those of the text it translates (the translation layer falls back to the
// untranslated format, prefixed "TRNERR:", when the check answers a message).
#pragma once

#include <vector>

#include "core/types.h"

namespace olvarn {

// The 1-based positions of the '%' of every occurrence of one placeholder.
using TFormatStringOffsets = std::vector<int>;

// One placeholder text as written, from '%' to its type letter ("%s", "%0:d",
// "%-5.2f"), with the positions of its occurrences.
struct TFormatStringItem {
  String Name;
  TFormatStringOffsets Offsets;
};

// The placeholders of a format string, one item per distinct text in order of
// first appearance. Names are looked up without case.
class TFormatStringParser {
 public:
  // Clears the list, keeps the format and collects its placeholders. A
  // malformed placeholder, or the end of the text inside one, stops the parse
  // with ParseError set; placeholders after it are not collected.
  void Parse(StringView format);

  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError "Index de liste hors limites (%d)" for a bad index.
  const TFormatStringItem& Items(int index) const;
  TFormatStringItem& Items(int index);
  // Index of the item of that name (without case), -1 when absent.
  int IndexOf(StringView name) const;
  // Items in the order of their names (without case).
  void Sort();

  const String& FormatString() const { return FFormatString; }
  bool ParseError() const { return FParseError; }

 private:
  std::vector<TFormatStringItem> FItems;
  String FFormatString;
  bool FParseError = false;
};

// Option bit 0 of CheckFormatPlaceholders: placeholders without an index are
// allowed (they are numbered by position).
constexpr int cfpAllowUnindexed = 1;

// '' when the translation keeps the placeholders of the format, else
// "Hotspot count mismatch", "Hotspots order not qualified" or
// "Hotspots mismatched". A format or translation that cannot be parsed is a
// mismatch, so that it never reaches Format.
String CheckFormatPlaceholders(StringView format, StringView translation, int options);

}  // namespace olvarn
