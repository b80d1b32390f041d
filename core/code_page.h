// Text encodings: UTF-8, UTF-16 and the system code page (Windows-1252).
// Every conversion between text and bytes of the library goes through here.
#pragma once

#include "core/types.h"

namespace olvarn {

constexpr uint32_t CP_ACP = 0;         // the system code page
constexpr uint32_t CP_SYSTEM = 1252;   // what "the system code page" is here
constexpr uint32_t CP_UTF16 = 1200;
constexpr uint32_t CP_UTF16BE = 1201;
constexpr uint32_t CP_UTF8 = 65001;

// UTF-16 text to UTF-8 bytes. Lone surrogates become U+FFFD.
RawByteString Utf16ToUtf8(StringView text);
// The same into bytes whose storage is reused (writers of many values keep one).
void Utf16ToUtf8Into(StringView text, RawByteString& bytes);
// UTF-8 bytes to UTF-16 text. Invalid sequences become U+FFFD.
String Utf8ToUtf16(std::string_view bytes);
// Strict UTF-8 decoding: false (and text untouched) on any invalid sequence.
bool TryUtf8ToUtf16(std::string_view bytes, String& text);
// The same into a text whose storage is reused (readers of many values keep
// one): on false the text holds an undefined part of the value.
bool TryUtf8ToUtf16Into(std::string_view bytes, String& text);
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

// The system code page (Windows-1252). Bytes without a character in it (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) map to the same code point, as the system does.
String AnsiToString(std::string_view bytes);
// The same into a text whose storage is reused.
void AnsiToStringInto(std::string_view bytes, String& text);
// Characters without a byte in the system code page become '?'.
RawByteString StringToAnsi(StringView text);
// The same into bytes whose storage is reused.
void StringToAnsiInto(StringView text, RawByteString& bytes);
// The character that one byte of the system code page stands for.
char16_t AnsiCharToWide(uint8_t b);

// Any code page known to iconv, by Windows code-page number. CP_ACP means the
// system code page. Raises EEncodingError for a code page iconv does not know.
String CodePageToString(std::string_view bytes, uint32_t codePage);
RawByteString StringToCodePage(StringView text, uint32_t codePage);
// The iconv name of a Windows code page, or empty when there is none.
std::string IconvNameOfCodePage(uint32_t codePage);

// Short helpers for messages and the C++ world (std::exception::what, paths).
inline std::string U8(StringView text) { return Utf16ToUtf8(text); }
inline String U16(std::string_view utf8) { return Utf8ToUtf16(utf8); }

}  // namespace olvarn
