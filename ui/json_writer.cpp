/*
 * Builds JSON text into FText one call at a time: each value writer first calls BeforeValue, which
 * decides whether a comma is due, and then appends its token. FHasElements is a stack with one
 * flag per open object or array, true once it holds an element. FAfterName marks that a name and
 * colon were just written, so the next value gets no comma. The End calls check only that some
 * container is open and no name is pending.
 */
#include "ui/json_writer.h"

#include <charconv>

#include "core/exceptions.h"

namespace olvarn {

namespace {

// Encodes one code point in one to four UTF-8 bytes; e.g. U+1F600 gives F0 9F 98 80.
void AppendUtf8(RawByteString& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Always four upper-case hex digits, enough for any UTF-16 unit.
void AppendUnicodeEscape(RawByteString& out, uint32_t c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

}  // namespace

RawByteString TJSONWriter::QuoteString(StringView value) {
  RawByteString out;
  out.reserve(value.size() + 2);
  out += '"';
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    switch (c) {
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      case u'\b': out += "\\b"; continue;
      case u'\f': out += "\\f"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      case u'<':
      case u'>':
      case u'&':
      case u'\u2028':
      case u'\u2029': AppendUnicodeEscape(out, c); continue;
      default: break;
    }
    if (c < 0x20) {
      AppendUnicodeEscape(out, c);
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < value.size() && value[i + 1] >= 0xDC00 &&
               value[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = U+1F600, and i then skips the low unit.
      AppendUtf8(out, 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(value[i + 1]) - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // An unpaired surrogate, high or low, is written as U+FFFD.
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, c);
    }
  }
  out += '"';
  return out;
}

void TJSONWriter::BeforeValue() {
  if (FAfterName) {
    FAfterName = false;
    return;
  }
  // At top level nothing is separated; inside a container the first element sets the flag and each
  // later one gets a comma, as in {"a":1,"b":2}, where the second WriteName writes the comma.
  if (!FHasElements.empty()) {
    if (FHasElements.back()) FText += ',';
    FHasElements.back() = true;
  }
}

void TJSONWriter::BeginObject() {
  BeforeValue();
  FText += '{';
  FHasElements.push_back(false);
}

void TJSONWriter::EndObject() {
  Check(!FHasElements.empty() && !FAfterName, u"TJSONWriter.EndObject without an open object");
  FHasElements.pop_back();
  FText += '}';
}

void TJSONWriter::BeginArray() {
  BeforeValue();
  FText += '[';
  FHasElements.push_back(false);
}

void TJSONWriter::EndArray() {
  Check(!FHasElements.empty() && !FAfterName, u"TJSONWriter.EndArray without an open array");
  FHasElements.pop_back();
  FText += ']';
}

void TJSONWriter::WriteName(StringView name) {
  Check(!FAfterName, u"TJSONWriter.WriteName after a name");
  BeforeValue();
  FText += QuoteString(name);
  FText += ':';
  FAfterName = true;
}

void TJSONWriter::WriteString(StringView value) {
  BeforeValue();
  FText += QuoteString(value);
}

void TJSONWriter::WriteInteger(int64_t value) {
  BeforeValue();
  // An int64 needs at most 20 characters with its sign, so 24 bytes always suffice.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  FText.append(buf, r.ptr);
}

}  // namespace olvarn
