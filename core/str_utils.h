// String routines on text (UTF-16) and byte strings (data, UTF-8 or text in the
// system code page). Positions count from 1; 0 means "not found". An empty
// view stands for a missing string everywhere.
//
// The routines keep no state and run on any thread. The only shared data are
// the byte tables below, built once on first use and read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace olvarn {

class TXStringList;
class TStream;

// ------------------------------------------------------------------ tables

// The byte tables of the system code page (Windows-1252):
// - RawUpperCase[b]: the upper-case byte of b (entry 0 is 0);
// - RawCollationOrder[b]: the rank 1..255 of byte b in the case-insensitive
//   collation of the user's language (French), entry 0 is 0;
// - AnsiChars[b]: the character that byte b stands for.
struct TRawCompareTables {
  std::array<uint8_t, 256> RawUpperCase{};
  std::array<uint8_t, 256> RawCollationOrder{};
  std::array<char16_t, 256> AnsiChars{};
};

// Builds the tables on the first call (thread-safe) and returns them.
const TRawCompareTables& BuildRawCompareTables();
// The characters that bytes 0..255 stand for in the system code page.
const std::array<char16_t, 256>& AnsiCharTable();

// ------------------------------------------------------------------ search

// First position at or after `start` where `s` (from its character `subStart`
// on) occurs in `t`; 0 when t or s is empty, start or subStart < 1, or start > Length(t).
int FastPosEx(StringView t, StringView s, int start = 1, int subStart = 1);
int FastPos(StringView t, StringView s);
// FastPosEx on copies of t and s lower-cased in ASCII.
int PosExIgnoreCase(StringView t, StringView s, int start = 1);
int PosIgnoreCase(StringView t, StringView s);
int RawPosEx(std::string_view t, std::string_view s, int start = 1, int subStart = 1);
int RawPos(std::string_view t, std::string_view s);
// First position of c at or after start (start < 1 means 1).
int CharPos(StringView t, char16_t c, int start = 1);
int RawCharPos(std::string_view b, char c, int start = 1);
// Last position of c at or before n; n outside 1..Length-1 means the end.
int LastCharPos(StringView t, char16_t c, int n = 0);
// Last position where s occurs ending at or before n (n < 1 means the end).
int LastPos(StringView t, StringView s, int n = 0);
// First position at or after start of any character of `set`.
int PosOfAnyChar(StringView t, StringView set, int start = 1);
// Occurrences of c from start on (start < 1 means 1).
int CountChar(char16_t c, StringView t, int start = 1);
// True when every character from i to the end is '0'..'9' (true past the end).
bool IsDigitsFrom(StringView t, int i);
// True when no character is above 127.
bool IsAsciiString(StringView t);

// ------------------------------------------------------------------ replace

// Replaces n characters at position i by s, in place; n is cut at the end of t.
// Raises EAssertionFailed when i < 1, n < 0 or i > Length(t).
void ReplaceRange(String& t, int i, int n, StringView s);
void RawReplaceRange(RawByteString& t, int i, int n, std::string_view s);
// Every occurrence of old replaced by new, case-sensitive, left to right, no
// overlap; an empty old never occurs.
String FastReplace(StringView oldText, StringView newText, StringView t);
RawByteString RawFastReplace(std::string_view oldText, std::string_view newText, std::string_view t);
// Occurrences found without ASCII case.
String FastReplaceIgnoreCase(StringView oldText, StringView newText, StringView t);
// Only the first occurrence.
RawByteString RawReplaceFirst(std::string_view oldText, std::string_view newText, std::string_view t);
String ReplaceChar(char16_t c1, char16_t c2, StringView t);

// ------------------------------------------------------------------ prefixes and comparison

// Case-sensitive; false when s is empty or longer than t.
bool StrBeginsWith(StringView t, StringView s);
bool StrEndsWith(StringView t, StringView s);
// Without case (the process-wide Unicode-aware comparison); false for an empty s.
bool StrIBeginsWith(StringView t, StringView s);
// The tail of t of Length(s) compared with s without case.
bool StrIEndsWith(StringView t, StringView s);
bool RawBeginsWith(std::string_view b, std::string_view s);
// False for n = 0.
bool RawBeginsWithBytes(std::string_view b, const void* buffer, size_t n);
// Through the raw upper-case table; false for an empty s.
bool RawIBeginsWith(std::string_view b, std::string_view s);
// Tail and s lower-cased in ASCII, then compared.
bool RawIEndsWith(std::string_view b, std::string_view s);
bool StrBeginsWithChar(StringView t, char16_t c);
bool StrEndsWithChar(StringView t, char16_t c);
bool RawBeginsWithChar(std::string_view b, char c);
bool RawEndsWithChar(std::string_view b, char c);
// Case-insensitive order of byte strings in the system code page (< 0, 0, > 0).
int RawCompareText(std::string_view a, std::string_view b);
// '*' and '?' mask match, case-sensitive; false for an empty mask.
bool StrMatchesWildcard(StringView t, StringView mask);

// ------------------------------------------------------------------ extraction

String StrAfter(StringView t, StringView s);            // '' when s is absent
String StrAfterIgnoreCase(StringView t, StringView s);  // found with PosIgnoreCase
String StrAfterChar(StringView t, char16_t c);           // '' when c is absent
String StrBeforeChar(StringView t, char16_t c);          // whole text when c is absent
RawByteString RawAfterChar(std::string_view b, char c);
RawByteString RawBeforeChar(std::string_view b, char c);
// n <= 0: the whole text; else the text after the n-th c, '' when fewer.
String TextAfterNthChar(StringView t, char16_t c, int n);
// n <= 0: ''; else the text before the n-th c, the whole text when fewer.
String TextBeforeNthChar(StringView t, char16_t c, int n);
String CopyAfterIndex(StringView t, int i);   // characters after position i
String CopyBeforeIndex(StringView t, int i);  // characters before position i
RawByteString RawCopy(std::string_view b, int from, int n);
// Case-sensitive; '' when the start mark is missing; to the end when the end
// mark is missing after it.
String StrBetween(StringView t, StringView startMark, StringView endMark);
// Marks found without ASCII case; '' when either is missing.
String StrBetweenIgnoreCase(StringView t, StringView startMark, StringView endMark);
String StrBetweenFrom(StringView t, StringView startMark, StringView endMark, int from);
RawByteString RawStrBetweenFrom(std::string_view t, std::string_view startMark, std::string_view endMark, int from);
// Text between the first c1 and the next c2 after it; '' when either is missing.
String StrBetweenChars(StringView t, char16_t c1, char16_t c2);

// ------------------------------------------------------------------ conversion

// Floating-point text with '.' or ',' as decimal separator. StrToExtended
// raises EConvertError "Invalid floating point value: \"<text>\"".
double StrToExtended(StringView t);
double StrToExtendedDef(StringView t, double def);
bool TryStrToExtended(StringView t, double& value);
bool TryTextToDouble(StringView t, double& value);
// Empty text gives def; true when the first character is one of "YyOo1TtVvJjDd"
// or the text is "-1"; false otherwise.
bool TextToBooleanDef(StringView t, bool def);
bool TextToBooleanDefA(std::string_view t, bool def);
String BoolToYN(bool flag);
// Integer of Copy(t, from, n); def when it is not an integer.
int32_t SubStrToIntDef(StringView t, int from, int n, int32_t def);
// Raises EConvertError on invalid text.
int32_t RawStrToInt(std::string_view b);
int32_t RawStrToIntDef(std::string_view b, int32_t def);
RawByteString RawIntToStr(int64_t i);
// Hexadecimal digits of count characters, `step` bytes apart (1 for bytes, 2
// for UTF-16 text, of which the low byte counts); '#', '$', '&', 'X', 'x' are
// skipped; any other non-digit gives -1.
int64_t HexCharsToInt(const void* buffer, size_t count, size_t step);
int64_t HexBufferToInt(const void* bytes, size_t count);
int64_t HexToInt64(StringView t);
// def for an empty or invalid text, or a value negative as a 32-bit integer.
int32_t HexToIntDef(StringView t, int32_t def);
// Upper-case hexadecimal of the unsigned 32-bit value, zero-padded to width
// (1..8; longer values never cut). Value 0 with width 0 gives ''.
RawByteString IntToHexA(int64_t value, int width);
// Digits 0-9 A-V, most significant first, '-' before negative values.
RawByteString Int64ToBase32(int64_t value);
// UTF-8 bytes of the text (ASCII copied directly).
RawByteString StringToUTF8(StringView t);
// Text of UTF-8 bytes (ASCII widened directly).
String UTF8ToString(std::string_view b);
RawByteString RawLowerCase(std::string_view b);
// Latin accents removed from code units up to 255 (others unchanged).
String RemoveAccents(StringView t);
// Accents removed, then every character from the second on that is not a
// letter, digit or '_' becomes '_'.
String ToIdentifier(StringView t);

// ------------------------------------------------------------------ splitting, quoting, raw helpers

// Clears the list and adds the pieces of t between the c characters; an empty
// t adds nothing; a trailing c adds a last empty piece.
void SplitToStrings(StringView t, char16_t c, TXStringList& list);
// Pieces likewise (CountChar + 1 of them); an empty t gives an empty array.
std::vector<String> SplitToArray(StringView t, char16_t c);
// Items joined by the separator, wrapped when a line would exceed maxLineLength:
// prefix, items, line break + indent before an item that does not fit, suffix.
String JoinWrapped(const std::vector<String>& items, int maxLineLength, StringView separator,
                   StringView lineBreak, StringView indent, StringView prefix, StringView suffix);
// q + t with every q doubled + q.
String QuoteWithChar(StringView t, char16_t q);
// Inside of a double-quoted text with doubled quotes made single; t unchanged
// when it is not quoted.
String UnQuoteString(StringView t);
RawByteString UnQuoteStringA(std::string_view t);
// Bytes below 33 removed at both ends / at the end.
RawByteString RawTrim(std::string_view b);
RawByteString RawTrimRight(std::string_view b);
RawByteString RawStringOfChar(char c, int n);
// Writes the bytes, then CR LF.
void WriteRawLine(std::string_view b, TStream& stream);
// Swaps the two bytes of every 16-bit unit in place.
void SwapUTF16String(String& t);
void SwapUTF16Buffer(void* p, size_t n);
// Reverses the four bytes of every 32-bit unit in place.
void SwapInt32Array(std::vector<int32_t>& a);
void SwapInt32Buffer(void* p, size_t n);

}  // namespace olvarn
