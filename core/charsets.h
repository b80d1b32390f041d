// Turning bytes of unknown origin (text files, XML or HTML documents,
// downloaded bodies) into text: byte-order marks, the zero-byte patterns of
// UTF-16 and UTF-32, the charset of an XML declaration or an HTML head, and
// charset names mapped to Windows code-page numbers. Nothing here raises on
// bad data: unknown charsets and failed conversions fall back to the system
// code page (Windows-1252). Stateless; any thread.
#pragma once

#include <string_view>

#include "core/types.h"

namespace olvarn {

enum TStringEncodingType : uint8_t {
  setUnknown = 0,  // no mark, no declaration
  setCharset = 1,  // decode through the named charset
  setUnicode = 2,  // a Unicode form (UTF-8, UTF-16, UTF-32)
};

struct TStringEncoding {
  uint8_t BytesPerChar = 1;  // 1 (UTF-8 or single-byte), 2 (UTF-16), 4 (UTF-32)
  TStringEncodingType Encoding = setUnknown;
  RawByteString BOM;         // the byte-order mark that begins the data, '' when none
  bool BigEndian = false;    // byte order of the 2- and 4-byte forms
  String Charset;            // the charset name found or implied
};

// Windows code page of a charset name (without case), or -1 when unknown.
int CharsetToCodePage(StringView name);
TStringEncoding DetectEncoding(std::string_view bytes);
// Raises EAssertionFailed for setUnicode with a width other than 1, 2 or 4.
String DecodeWithEncoding(std::string_view bytes, const TStringEncoding& encoding, bool latin1Fallback);
// DetectEncoding, then DecodeWithEncoding.
String RawBytesToText(std::string_view bytes, bool latin1Fallback);
String DecodeCharset(std::string_view bytes, StringView charset);
String DecodeCodePage(std::string_view bytes, int codePage);
// Every byte becomes the code unit of the same value, and back (low byte).
String Latin1ToString(std::string_view bytes);
RawByteString StringToLatin1(StringView text);

}  // namespace olvarn
