// The text cursor that the SQL, XML and resource parsers walk their input
// with, and HTML fragments and pages from plain text. Positions count from 1;
// #0 stands for "no character".
#pragma once

#include <bitset>
#include <cstdint>

#include "core/persistent.h"
#include "core/types.h"

namespace olvarn {

struct TStringIterator {
  String Data;
  int32_t Position = 1;  // Length + 1: past the end
  int32_t Length = 0;    // in UTF-16 code units, fixed by Init

  void Init(StringView text);
  // Past the end (the cursor's EOF; the C library owns that name as a macro).
  bool Eof() const { return Position > Length; }
  void Next() {
    if (Position <= Length) ++Position;
  }
  void Prev() {
    if (Position > 1) --Position;
  }
  char16_t Current() const { return CharAt(Position); }
  char16_t PeekPrev() const { return CharAt(Position - 1); }
  char16_t PeekNext() const { return CharAt(Position + 1); }
  char16_t CharAt(int32_t index) const {
    return index >= 1 && index <= Length ? Data[static_cast<size_t>(index - 1)] : u'\0';
  }
  // To the next ch at or after Position, or past the end.
  void SkipToChar(char16_t ch);
  // Past every character coded 1..32.
  void SkipWhiteSpace();
  // From Position + offset up to and including the first ch, less trim
  // characters at its end; Position moves after ch. Not found: the rest of
  // the text (trim not applied), Position past the end.
  void CollectUntilChar(char16_t ch, int32_t offset, String& text, int32_t trim);
  // The same up to the end of the first occurrence of s.
  void CollectUntilString(StringView s, int32_t offset, String& text, int32_t trim);
  // The same up to the first character of the set; not found: '' and past the end.
  void CollectUntilAnyChar(StringView set, int32_t offset, String& text, int32_t trim);
  // Up to, not including, the first character below 256 whose bit is set;
  // Position stays on it.
  void CollectUntilCharSet(const std::bitset<256>& set, String& text);
  // s (not empty) stands exactly at Position + offset.
  bool Matches(int32_t offset, StringView s) const;
  // count characters from an absolute index, cut at the end.
  String Copy(int32_t index, int32_t count) const;
};

// CR (and LF after text) become "<br>" (or "<br>\r\n"); "<" and ">" are
// escaped; everything else is copied unchanged.
String TextToHTML(StringView text, bool lineBreaksWithCRLF);
RawByteString MakeHTMLPageUTF8(std::string_view bodyUTF8, StringView title);
RawByteString MakeHTMLPage(StringView body, StringView title);


enum THTMLColor {
  hcDefault, hcBlack, hcGreen, hcSilver, hcLime, hcGray, hcOlive, hcWhite, hcYellow,
  hcMaroon, hcNavy, hcRed, hcBlue, hcPurple, hcTeal, hcFuchsia, hcAqua, hcLtGray
};
enum THTMLStyles { hsItalic, hsBold, hsUnderline, hsStrikeOut, hsSubscript, hsSuperscript, hsBig, hsSmall, hsTeleType };
using THTMLStyle = uint16_t;  // bit set of THTMLStyles

class THTMLFont : public TPersistent {
  OLVARN_CLASS(THTMLFont)
 public:
  void Assign(const TPersistent* source) override;
  String Name;
  int32_t Size = 0;
  THTMLColor Color = hcDefault;
  THTMLStyle Style = 0;
  bool AbsoluteSize = true;
  bool BaseFont = false;
};

class THTMLColors : public TPersistent {
  OLVARN_CLASS(THTMLColors)
 public:
  void Assign(const TPersistent* source) override;
  THTMLColor BgColor = hcDefault, Text = hcDefault, Link = hcDefault, VLink = hcDefault, ALink = hcDefault;
  String Background;
};

}  // namespace olvarn
