// A small compact JSON writer: objects, arrays, names, strings, integers and Booleans,
// no blanks or line breaks between tokens, the result in UTF-8.
//
// Strings are escaped as JSON requires (quote, backslash, control characters)
// and, beyond that, '<', '>', '&', U+2028 and U+2029 are written as \u
// escapes, so the text can be placed inside an HTML script element as it
// stands: no value can close the element or start markup. A lone surrogate
// of the UTF-16 input becomes U+FFFD.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace olvarn {

// What a crash reporter writes through: a tree of named members. The JSON
// writer below is the one the crash page uses; another form (an XML report)
// can implement the same calls.
class IReportWriter {
 public:
  virtual ~IReportWriter() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // The name of the next member of the current object.
  virtual void WriteName(StringView name) = 0;
  virtual void WriteString(StringView value) = 0;
  virtual void WriteInteger(int64_t value) = 0;
};

class TJSONWriter final : public IReportWriter {
 public:
  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void WriteName(StringView name) override;
  void WriteString(StringView value) override;
  void WriteInteger(int64_t value) override;
  // true or false.
  void WriteBoolean(bool value);

  // The text written so far (UTF-8).
  const RawByteString& ToUtf8() const { return FText; }

  // The JSON string literal of the text, quotes included, escaped as above.
  static RawByteString QuoteString(StringView value);

 private:
  void BeforeValue();

  RawByteString FText;
  // One entry per open object or array: true once it holds an element.
  std::vector<bool> FHasElements;
  bool FAfterName = false;
};

}  // namespace olvarn
