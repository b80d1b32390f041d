// Base64 (RFC 4648 alphabet and '=' padding) in two codecs.
// The MIME codec writes an optional line break after every 76 characters and
// reads back while skipping anything outside the alphabet. The second codec
// encodes with an alphabet given by the caller and decodes the standard and
// the URL-safe alphabets alike. Neither raises: the result holds what could
// be decoded.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/types.h"

namespace olvarn {

// Line breaks: none, or two bytes (CR LF at every call site).
enum class TMIMELineBreak { None, CRLF };

RawByteString MIMEEncode(std::string_view bytes, TMIMELineBreak lineBreak = TMIMELineBreak::None);
RawByteString MIMEEncodeBuffer(const void* buffer, size_t length, TMIMELineBreak lineBreak = TMIMELineBreak::None);
RawByteString MIMEDecode(std::string_view text);
// The text in the system code page, then MIMEDecode.
RawByteString MIMEDecodeString(StringView text);

extern const char kBase64StandardAlphabet[65];  // "A..Za..z0..9+/"
extern const char kBase64URLAlphabet[65];       // "A..Za..z0..9-_"

// `alphabet` holds 64 characters.
String Base64EncodeWithAlphabet(const void* buffer, size_t length, const char* alphabet);
RawByteString Base64DecodeTolerant(StringView text);

}  // namespace olvarn
