/*
 * Builds and reads TContentData text. The writers add "; charset=utf-8" only when some byte is 128
 * or above. AsString decodes by the MIME type's charset first, then by a leading byte-order mark,
 * and otherwise by the system code page.
 */
#include "core/content_data.h"

#include "core/code_page.h"

namespace olvarn {

namespace {

bool AllAscii(const RawByteString& bytes) {
  for (char c : bytes)
    if (static_cast<uint8_t>(c) >= 128) return false;
  return true;
}

// Only the text side is lowered, and only A to Z, so the suffix must be passed in lower case.
bool EndsWithNoCase(const RawByteString& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const size_t from = text.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = text[from + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

void TContentData::SetText(const RawByteString& subtype, StringView text) {
  Data = Utf16ToUtf8(text);
  MimeType = "text/" + subtype;
  if (!AllAscii(Data)) MimeType += "; charset=utf-8";
}

String TContentData::AsString() const {
  if (EndsWithNoCase(MimeType, "charset=utf-8") || EndsWithNoCase(MimeType, "charset=utf8"))
    return Utf8ToUtf16(Data);
  // The test size > 3 means data holding only the three-byte mark falls through to the code page.
  if (Data.size() > 3 && Data.compare(0, 3, "\xEF\xBB\xBF") == 0) return Utf8ToUtf16(std::string_view(Data).substr(3));
  return AnsiToString(Data);
}

void ContentDataFromHTML(TContentData& content, const RawByteString& bytes) {
  content.Data = bytes;
  content.MimeType = AllAscii(bytes) ? "text/html" : "text/html; charset=utf-8";
}

}  // namespace olvarn
