// A byte payload with its MIME type, as downloads and the HTTP services pass
// it around.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace olvarn {

struct TContentData {
  RawByteString MimeType;
  RawByteString Data;

  void Clear() {
    MimeType.clear();
    Data.clear();
  }
  int64_t DataSize() const { return static_cast<int64_t>(Data.size()); }
  // Data := the text's UTF-8 bytes; MimeType := "text/" + subtype, with
  // "; charset=utf-8" appended when a byte is 128 or above.
  void SetText(const RawByteString& subtype, StringView text);
  void SetPlainText(StringView text) { SetText("plain", text); }
  // UTF-8 when the MIME type ends with "charset=utf-8" or "charset=utf8"
  // (any case) or the data begins with a byte-order mark after which bytes
  // follow; the system code page otherwise.
  String AsString() const;
};

// Data := the bytes; MimeType "text/html", with "; charset=utf-8" when a byte
// is 128 or above.
void ContentDataFromHTML(TContentData& content, const RawByteString& bytes);

}  // namespace olvarn
