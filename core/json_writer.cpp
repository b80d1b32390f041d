/*
 * Builds compact JSON text into FText, one token at a time. Every value call first runs
 * BeforeValue. It keeps a stack with one has-element flag per open object or array, writes a comma
 * before the second and later elements, and skips the comma for the value that follows a name.
 * QuoteString escapes the UTF-16 input and converts the finished literal to UTF-8.
 */
#include "core/json_writer.h"

#include <charconv>

#include "core/code_page.h"
#include "core/exceptions.h"

namespace olvarn {

namespace {

void AppendUnicodeEscape(String& out, uint32_t c) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  out += u"\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

}  // namespace

RawByteString TJSONWriter::QuoteString(StringView value) {
  String out;
  out.reserve(value.size() + 2);
  out += u'"';
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    switch (c) {
      case u'"': out += u"\\\""; continue;
      case u'\\': out += u"\\\\"; continue;
      case u'\b': out += u"\\b"; continue;
      case u'\f': out += u"\\f"; continue;
      case u'\n': out += u"\\n"; continue;
      case u'\r': out += u"\\r"; continue;
      case u'\t': out += u"\\t"; continue;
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
      // A high surrogate followed by a low surrogate is copied as a pair, and i moves past the low
      // half.
      out += c;
      out += value[++i];
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A high surrogate without a following low one, or a low surrogate on its own, is written as
      // U+FFFD.
      out += u'\uFFFD';
    } else {
      out += c;
    }
  }
  out += u'"';
  return Utf16ToUtf8(out);
}

void TJSONWriter::BeforeValue() {
  // The value that completes a name takes no comma; the flag was already set when the name was
  // written.
  if (FAfterName) {
    FAfterName = false;
    return;
  }
  if (!FHasElements.empty()) {
    // At top level the stack is empty, so values written there get no commas.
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
  // Refuses to close when nothing is open or when a name still waits for its value.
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

void TJSONWriter::WriteBoolean(bool value) {
  BeforeValue();
  FText += value ? "true" : "false";
}

void TJSONWriter::WriteName(StringView name) {
  // Two names in a row are refused, since the first would be left without a value.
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  FText.append(buf, r.ptr);
}

}  // namespace olvarn
