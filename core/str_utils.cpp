/*
 * String helpers for UTF-16 String and byte RawByteString values. Positions are 1-based, and 0
 * means "not found". Searching and replacing share templates instantiated for both character
 * types. Case-insensitive matching here covers only ASCII letters, except where the byte tables
 * are used. Those tables are built once, on first use, from the system code page and ICU's French
 * collation; they give case folding and ordering for RawIBeginsWith and RawCompareText.
 */
#include "core/str_utils.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/format.h"

namespace olvarn {

namespace {

// ------------------------------------------------------------------ byte tables

TRawCompareTables MakeTables() {
  TRawCompareTables t;
  // Maps each byte to its UTF-16 character through the system code page.
  for (int b = 0; b < 256; ++b) t.AnsiChars[b] = AnsiCharToWide(static_cast<uint8_t>(b));

  // Upper case: the Unicode upper case of the byte's character, when the
  // system code page has a byte for it; otherwise the byte itself.
  for (int b = 1; b < 256; ++b) {
    const char16_t w = t.AnsiChars[b];
    const auto up = static_cast<UChar32>(u_toupper(w));
    uint8_t r = static_cast<uint8_t>(b);
    // A code point above 0xFFFF cannot equal any char16_t entry, so it is not looked for.
    if (up != w && up < 0x10000) {
      for (int k = 1; k < 256; ++k) {
        if (t.AnsiChars[k] == static_cast<char16_t>(up)) {
          r = static_cast<uint8_t>(k);
          break;
        }
      }
    }
    t.RawUpperCase[b] = r;
  }

  // Collation order: bytes 1..255 sorted by the case-insensitive collation of
  // the user's language (French; ICU at secondary strength, which ignores case
  // but not accents), each byte compared as its character followed by 'z'.
  // The exchange sort keeps equal bytes (control characters are ignorable)
  // in byte order, so the ranks are the same on every run.
  std::array<uint8_t, 256> order{};
  for (int b = 0; b < 256; ++b) order[b] = static_cast<uint8_t>(b);
  UErrorCode status = U_ZERO_ERROR;
  UCollator* coll = ucol_open("fr", &status);
  if (U_SUCCESS(status) && coll) {
    ucol_setStrength(coll, UCOL_SECONDARY);
    auto cmp = [&](uint8_t x, uint8_t y) {
      const UChar a[2] = {static_cast<UChar>(t.AnsiChars[x]), u'z'};
      const UChar c[2] = {static_cast<UChar>(t.AnsiChars[y]), u'z'};
      return ucol_strcoll(coll, a, 2, c, 2);
    };
    // Runs about 32000 comparisons, once per process. Position 0 stays byte 0, and only positions
    // 1 to 255 are sorted.
    for (int k = 1; k <= 254; ++k)
      for (int j = k + 1; j <= 255; ++j)
        if (cmp(order[k], order[j]) == UCOL_GREATER) std::swap(order[k], order[j]);
    ucol_close(coll);
  } else {
    // Without collation data: the order of the upper-case characters.
    for (int k = 1; k <= 254; ++k)
      for (int j = k + 1; j <= 255; ++j)
        if (t.AnsiChars[t.RawUpperCase[order[k]]] > t.AnsiChars[t.RawUpperCase[order[j]]])
          std::swap(order[k], order[j]);
  }
  // A byte's collation rank is its position in the sorted order. Rank 0 is kept for byte 0.
  t.RawCollationOrder[0] = 0;
  for (int k = 1; k <= 255; ++k) t.RawCollationOrder[order[k]] = static_cast<uint8_t>(k);
  return t;
}

// ------------------------------------------------------------------ generic search / replace

template <class C>
int PosExT(std::basic_string_view<C> t, std::basic_string_view<C> s, int start, int subStart) {
  // Returns 0 for empty input or any start out of range. subStart drops the first subStart-1
  // characters of s before searching. For example, t "abcabc", s "bc", start 3 searches from index
  // 2, finds index 4 and returns 5.
  const int lt = static_cast<int>(t.size());
  const int ls = static_cast<int>(s.size());
  if (lt == 0 || ls == 0 || start < 1 || subStart < 1 || start > lt || subStart > ls) return 0;
  const std::basic_string_view<C> piece = s.substr(static_cast<size_t>(subStart - 1));
  // The library's search scans for the first character, then compares the rest.
  const size_t p = t.find(piece, static_cast<size_t>(start - 1));
  return p == std::basic_string_view<C>::npos ? 0 : static_cast<int>(p) + 1;
}

template <class C>
std::basic_string<C> AsciiLower(std::basic_string_view<C> s) {
  // Only A to Z are changed, so the copy has the same length and positions as the original.
  std::basic_string<C> r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<C>(c + 32);
  return r;
}

template <class C>
std::basic_string<C> ReplaceAllT(std::basic_string_view<C> oldText, std::basic_string_view<C> newText,
                                 std::basic_string_view<C> t, std::basic_string_view<C> searchIn) {
  // searchIn has the length of t (t itself, or its lower-cased copy).
  const size_t m = oldText.size();
  // An empty old text or a text shorter than it gives an unchanged copy.
  if (m == 0 || t.size() < m) return std::basic_string<C>(t);
  std::vector<size_t> hits;
  size_t p = 0;
  for (;;) {
    // Hits never overlap: the search resumes just past each match. Replacing "aa" in "aaa" gives a
    // single hit at index 0.
    const int q = PosExT<C>(searchIn, oldText, static_cast<int>(p) + 1, 1);
    if (q == 0) break;
    hits.push_back(static_cast<size_t>(q - 1));
    p = static_cast<size_t>(q - 1) + m;
    if (p >= t.size()) break;
  }
  if (hits.empty()) return std::basic_string<C>(t);
  // One allocation of the final size, then the pieces between occurrences.
  std::basic_string<C> r;
  // The final length is known before copying. For example, a 10-character text with 2 hits of
  // length 3 replaced by 1 character gives 10 - 6 + 2 = 6.
  r.resize(t.size() - hits.size() * m + hits.size() * newText.size());
  C* out = r.data();
  size_t from = 0;
  for (size_t h : hits) {
    std::char_traits<C>::copy(out, t.data() + from, h - from);
    out += h - from;
    if (!newText.empty()) std::char_traits<C>::copy(out, newText.data(), newText.size());
    out += newText.size();
    from = h + m;
  }
  std::char_traits<C>::copy(out, t.data() + from, t.size() - from);
  return r;
}

template <class S, class V>
void ReplaceRangeT(S& t, int i, int n, V s, const char16_t* who) {
  // i must lie within 1 to size, otherwise EAssertionFailed names the caller and range. n is cut
  // to what remains: size 5, i 4, n 10 replaces the last 2 characters.
  if (i < 1 || n < 0 || i > static_cast<int>(t.size()))
    throw EAssertionFailed(String(who) + u": invalid range (" + IntToStr(i) + u", " + IntToStr(n) + u")");
  const size_t at = static_cast<size_t>(i - 1);
  const size_t cut = std::min(static_cast<size_t>(n), t.size() - at);
  t.replace(at, cut, s.data(), s.size());
}

// The general '*' / '?' matcher. Iterative with one back-track point, which
// accepts exactly what the recursive walk accepts, in linear space.
bool WildcardGeneral(StringView t, StringView mask) {
  size_t ti = 0, mi = 0;
  size_t starMask = StringView::npos, starText = 0;
  while (ti < t.size()) {
    if (mi < mask.size() && mask[mi] == u'*') {
      if (mi + 1 == mask.size()) return true;
      starMask = mi++;
      starText = ti;
    } else if (mi < mask.size() && (mask[mi] == u'?' || mask[mi] == t[ti])) {
      ++mi;
      ++ti;
    } else if (starMask != StringView::npos) {
      mi = starMask + 1;
      ti = ++starText;
    } else {
      return false;
    }
  }
  while (mi < mask.size() && mask[mi] == u'*') ++mi;
  return mi == mask.size();
}

// Only the first character counts. Any character in this set makes the text read as true.
bool IsTrueLetter(char16_t c) {
  static constexpr std::u16string_view kTrue = u"YyOo1TtVvJjDd";
  return kTrue.find(c) != std::u16string_view::npos;
}

// Characters above 255 come back unchanged. Each range and each case in the switch gives a plain
// ASCII letter, and every other character is kept.
char16_t AccentFree(char16_t c) {
  if (c > 255) return c;
  if (c >= 0xC0 && c <= 0xC5) return u'A';
  if (c == 0xC7) return u'C';
  if (c >= 0xC8 && c <= 0xCB) return u'E';
  if (c >= 0xCC && c <= 0xCF) return u'I';
  if (c == 0xD1) return u'N';
  if (c >= 0xD2 && c <= 0xD6) return u'O';
  if (c >= 0xD9 && c <= 0xDC) return u'U';
  if (c == 0xDD) return u'Y';
  if (c >= 0xE0 && c <= 0xE5) return u'a';
  if (c == 0xE7) return u'c';
  if (c >= 0xE8 && c <= 0xEB) return u'e';
  if (c >= 0xEC && c <= 0xEF) return u'i';
  if (c == 0xF1) return u'n';
  if (c >= 0xF2 && c <= 0xF6) return u'o';
  if (c >= 0xF9 && c <= 0xFC) return u'u';
  if (c == 0xFD || c == 0xFF) return u'y';
  switch (c) {
    case 0x8A: return u'S';
    case 0x8E: return u'Z';
    case 0x9A: return u's';
    case 0x9E: return u'z';
    case 0x9F: return u'Y';
    default: return c;
  }
}

template <class C>
std::basic_string<C> BetweenFromT(std::basic_string_view<C> t, std::basic_string_view<C> sm,
                                  std::basic_string_view<C> em, int from) {
  // The search is ASCII case-insensitive, but the result is cut from the original text and keeps
  // its case. Unlike StrBetween, a missing end mark gives an empty result.
  const auto lt = AsciiLower<C>(t);
  const auto ls = AsciiLower<C>(sm);
  const auto le = AsciiLower<C>(em);
  const int p = PosExT<C>(lt, ls, from, 1);
  if (p == 0) return {};
  const int b = p + static_cast<int>(sm.size());
  const int e = PosExT<C>(lt, le, b, 1);
  if (e == 0) return {};
  return std::basic_string<C>(t.substr(static_cast<size_t>(b - 1), static_cast<size_t>(e - b)));
}

template <class C>
std::basic_string<C> UnQuoteT(std::basic_string_view<C> t) {
  // Only a text that starts and ends with '"' is changed. A lone '"' counts as both ends and gives
  // empty. Doubled quotes inside collapse to one: "a""b" in quotes gives a"b.
  if (t.empty() || t.front() != '"' || t.back() != '"') return std::basic_string<C>(t);
  if (t.size() == 1) return {};
  std::basic_string<C> r;
  r.reserve(t.size() - 2);
  const auto in = t.substr(1, t.size() - 2);
  for (size_t k = 0; k < in.size(); ++k) {
    r.push_back(in[k]);
    if (in[k] == '"' && k + 1 < in.size() && in[k + 1] == '"') ++k;
  }
  return r;
}

template <class C>
std::basic_string<C> TrimT(std::basic_string_view<C> b, bool left) {
  // Characters below 33 are control characters and space. The unsigned cast keeps bytes of 128 and
  // above from reading as negative, so they are never trimmed. The right end is always trimmed;
  // the left end only when left is true.
  size_t s = 0, e = b.size();
  if (left)
    while (s < e && static_cast<std::make_unsigned_t<C>>(b[s]) < 33) ++s;
  while (e > s && static_cast<std::make_unsigned_t<C>>(b[e - 1]) < 33) --e;
  return std::basic_string<C>(b.substr(s, e - s));
}

}  // namespace

// ------------------------------------------------------------------ tables

const TRawCompareTables& BuildRawCompareTables() {
  // A function-local static: built on first call, exactly once even with concurrent callers.
  static const TRawCompareTables tables = MakeTables();
  return tables;
}

const std::array<char16_t, 256>& AnsiCharTable() { return BuildRawCompareTables().AnsiChars; }

// ------------------------------------------------------------------ search

int FastPosEx(StringView t, StringView s, int start, int subStart) { return PosExT<char16_t>(t, s, start, subStart); }
int FastPos(StringView t, StringView s) { return PosExT<char16_t>(t, s, 1, 1); }

int PosExIgnoreCase(StringView t, StringView s, int start) {
  if (t.empty() || s.empty()) return 0;
  // Both texts are lowered first, so only ASCII letters match across case.
  return PosExT<char16_t>(AsciiLower<char16_t>(t), AsciiLower<char16_t>(s), start, 1);
}
int PosIgnoreCase(StringView t, StringView s) { return PosExIgnoreCase(t, s, 1); }

int RawPosEx(std::string_view t, std::string_view s, int start, int subStart) {
  return PosExT<char>(t, s, start, subStart);
}
int RawPos(std::string_view t, std::string_view s) { return PosExT<char>(t, s, 1, 1); }

int CharPos(StringView t, char16_t c, int start) {
  // A start below 1 is treated as 1. A start past the end gives 0.
  if (start < 1) start = 1;
  if (static_cast<size_t>(start) > t.size()) return 0;
  const size_t p = t.find(c, static_cast<size_t>(start - 1));
  return p == StringView::npos ? 0 : static_cast<int>(p) + 1;
}

int RawCharPos(std::string_view b, char c, int start) {
  if (start < 1) start = 1;
  if (static_cast<size_t>(start) > b.size()) return 0;
  const size_t p = b.find(c, static_cast<size_t>(start - 1));
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

int LastCharPos(StringView t, char16_t c, int n) {
  const int len = static_cast<int>(t.size());
  // An n outside 1 to len-1 searches the whole text. Otherwise the search runs backward from
  // position n.
  if (n < 1 || n > len - 1) n = len;
  for (int i = n; i >= 1; --i)
    if (t[static_cast<size_t>(i - 1)] == c) return i;
  return 0;
}

int LastPos(StringView t, StringView s, int n) {
  const int len = static_cast<int>(t.size());
  const int ls = static_cast<int>(s.size());
  if (ls == 0 || len == 0) return 0;
  if (n < 1 || n > len) n = len;
  // The match must end at or before position n. For example, t "abcab", s "ab", n 5 starts at p 4,
  // matches and returns 4.
  for (int p = n - ls + 1; p >= 1; --p)
    if (t.compare(static_cast<size_t>(p - 1), static_cast<size_t>(ls), s) == 0) return p;
  return 0;
}

int PosOfAnyChar(StringView t, StringView set, int start) {
  if (t.empty() || set.empty()) return 0;
  if (start < 1) start = 1;
  if (static_cast<size_t>(start) > t.size()) return 0;
  // When the set is shorter than half the text, each text character is looked up in the set.
  // Otherwise each set character is searched in the text and the nearest hit is kept.
  if (2 * set.size() < t.size()) {
    // A short set: test every character of the text.
    for (size_t i = static_cast<size_t>(start - 1); i < t.size(); ++i)
      if (set.find(t[i]) != StringView::npos) return static_cast<int>(i) + 1;
    return 0;
  }
  // A long set: look for each of its characters and keep the nearest.
  int best = 0;
  for (char16_t c : set) {
    const int p = CharPos(t, c, start);
    if (p != 0 && (best == 0 || p < best)) best = p;
  }
  return best;
}

int CountChar(char16_t c, StringView t, int start) {
  if (start < 1) start = 1;
  if (static_cast<size_t>(start) > t.size()) return 0;
  return static_cast<int>(std::count(t.begin() + (start - 1), t.end(), c));
}

// An empty tail, including a start past the end, counts as all digits.
bool IsDigitsFrom(StringView t, int i) {
  if (i < 1) i = 1;
  for (size_t k = static_cast<size_t>(i - 1); k < t.size(); ++k)
    if (t[k] < u'0' || t[k] > u'9') return false;
  return true;
}

bool IsAsciiString(StringView t) {
  return std::all_of(t.begin(), t.end(), [](char16_t c) { return c <= 127; });
}

// ------------------------------------------------------------------ replace

void ReplaceRange(String& t, int i, int n, StringView s) { ReplaceRangeT(t, i, n, s, u"ReplaceRange"); }

void RawReplaceRange(RawByteString& t, int i, int n, std::string_view s) {
  ReplaceRangeT(t, i, n, s, u"RawReplaceRange");
}

String FastReplace(StringView oldText, StringView newText, StringView t) {
  return ReplaceAllT<char16_t>(oldText, newText, t, t);
}

RawByteString RawFastReplace(std::string_view oldText, std::string_view newText, std::string_view t) {
  return ReplaceAllT<char>(oldText, newText, t, t);
}

String FastReplaceIgnoreCase(StringView oldText, StringView newText, StringView t) {
  if (oldText.empty()) return String(t);
  // ASCII lower-casing keeps every position, so one lowered copy serves the
  // whole search and the search goes on after each inserted text.
  const String lt = AsciiLower<char16_t>(t);
  return ReplaceAllT<char16_t>(AsciiLower<char16_t>(oldText), newText, t, lt);
}

RawByteString RawReplaceFirst(std::string_view oldText, std::string_view newText, std::string_view t) {
  const int p = RawPos(t, oldText);
  RawByteString r(t);
  if (p > 0) r.replace(static_cast<size_t>(p - 1), oldText.size(), newText);
  return r;
}

String ReplaceChar(char16_t c1, char16_t c2, StringView t) {
  String r(t);
  std::replace(r.begin(), r.end(), c1, c2);
  return r;
}

// ------------------------------------------------------------------ prefixes

bool StrBeginsWith(StringView t, StringView s) { return !s.empty() && s.size() <= t.size() && t.starts_with(s); }
bool StrEndsWith(StringView t, StringView s) { return !s.empty() && s.size() <= t.size() && t.ends_with(s); }

// Case is compared with CompareText. An empty prefix or one longer than the text is refused.
bool StrIBeginsWith(StringView t, StringView s) {
  if (s.empty() || s.size() > t.size()) return false;
  return CompareText(t.substr(0, s.size()), s) == 0;
}

bool StrIEndsWith(StringView t, StringView s) {
  if (s.size() > t.size()) return false;
  return CompareText(t.substr(t.size() - s.size()), s) == 0;
}

bool RawBeginsWith(std::string_view b, std::string_view s) { return !s.empty() && b.starts_with(s); }

bool RawBeginsWithBytes(std::string_view b, const void* buffer, size_t n) {
  return n > 0 && n <= b.size() && std::memcmp(b.data(), buffer, n) == 0;
}

// Folds case with the code-page table, so non-ASCII letters also match across case. RawIEndsWith
// below folds only ASCII.
bool RawIBeginsWith(std::string_view b, std::string_view s) {
  if (s.empty() || s.size() > b.size()) return false;
  const auto& up = BuildRawCompareTables().RawUpperCase;
  for (size_t k = 0; k < s.size(); ++k)
    if (up[static_cast<uint8_t>(b[k])] != up[static_cast<uint8_t>(s[k])]) return false;
  return true;
}

bool RawIEndsWith(std::string_view b, std::string_view s) {
  if (s.size() > b.size()) return false;
  return AsciiLower<char>(b.substr(b.size() - s.size())) == AsciiLower<char>(s);
}

bool StrBeginsWithChar(StringView t, char16_t c) { return !t.empty() && t.front() == c; }
bool StrEndsWithChar(StringView t, char16_t c) { return !t.empty() && t.back() == c; }
bool RawBeginsWithChar(std::string_view b, char c) { return !b.empty() && b.front() == c; }
bool RawEndsWithChar(std::string_view b, char c) { return !b.empty() && b.back() == c; }

int RawCompareText(std::string_view a, std::string_view b) {
  const auto& tb = BuildRawCompareTables();
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const auto x = static_cast<uint8_t>(a[k]);
    const auto y = static_cast<uint8_t>(b[k]);
    // Bytes that are equal or share an upper case count as equal. At the first other byte, the
    // result is the difference of their collation ranks. If all shared bytes match, the shorter
    // text sorts first.
    if (x == y || tb.RawUpperCase[x] == tb.RawUpperCase[y]) continue;
    return static_cast<int>(tb.RawCollationOrder[x]) - static_cast<int>(tb.RawCollationOrder[y]);
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool StrMatchesWildcard(StringView t, StringView mask) {
  // An empty mask matches nothing, not even an empty text.
  if (mask.empty()) return false;
  // The general matcher handles short texts and any '?'. Long texts with star-only masks take
  // shortcuts. For example, "*.txt" becomes an ends-with test and "*abc*" a substring search.
  if (8 * mask.size() >= t.size()) return WildcardGeneral(t, mask);
  if (mask.find(u'?') != StringView::npos) return WildcardGeneral(t, mask);
  if (mask == u"*") return true;
  const size_t first = mask.find(u'*');
  if (first == StringView::npos) return t == mask;
  const size_t second = mask.find(u'*', first + 1);
  if (first == 0) {
    if (second == StringView::npos) return t.ends_with(mask.substr(1));
    if (second == mask.size() - 1 && mask.find(u'*', 1) == second)
      return t.find(mask.substr(1, mask.size() - 2)) != StringView::npos;
    return WildcardGeneral(t, mask);
  }
  if (second != StringView::npos) return WildcardGeneral(t, mask);
  if (first == mask.size() - 1) return t.starts_with(mask.substr(0, first));
  // The length check keeps head and tail from sharing characters. Without it, "ab*bd" would match
  // "abd".
  const StringView head = mask.substr(0, first), tail = mask.substr(first + 1);
  // The two parts must not overlap in t.
  return t.size() >= head.size() + tail.size() && t.starts_with(head) && t.ends_with(tail);
}

// ------------------------------------------------------------------ extraction

String StrAfter(StringView t, StringView s) {
  // An empty s is never found, so the result is empty.
  const int p = FastPos(t, s);
  return p == 0 ? String() : String(t.substr(static_cast<size_t>(p - 1) + s.size()));
}

String StrAfterIgnoreCase(StringView t, StringView s) {
  const int p = PosIgnoreCase(t, s);
  return p == 0 ? String() : String(t.substr(static_cast<size_t>(p - 1) + s.size()));
}

String StrAfterChar(StringView t, char16_t c) {
  const size_t p = t.find(c);
  return p == StringView::npos ? String() : String(t.substr(p + 1));
}

String StrBeforeChar(StringView t, char16_t c) {
  const size_t p = t.find(c);
  return String(p == StringView::npos ? t : t.substr(0, p));
}

RawByteString RawAfterChar(std::string_view b, char c) {
  const size_t p = b.find(c);
  return p == std::string_view::npos ? RawByteString() : RawByteString(b.substr(p + 1));
}

RawByteString RawBeforeChar(std::string_view b, char c) {
  const size_t p = b.find(c);
  return RawByteString(p == std::string_view::npos ? b : b.substr(0, p));
}

String TextAfterNthChar(StringView t, char16_t c, int n) {
  // n <= 0 returns the whole text. Fewer than n occurrences of c return an empty string.
  if (n <= 0) return String(t);
  size_t p = StringView::npos;
  for (int k = 0; k < n; ++k) {
    p = t.find(c, p == StringView::npos ? 0 : p + 1);
    if (p == StringView::npos) return String();
  }
  return String(t.substr(p + 1));
}

String TextBeforeNthChar(StringView t, char16_t c, int n) {
  // n <= 0 returns an empty string. Fewer than n occurrences of c return the whole text.
  if (n <= 0) return String();
  size_t p = StringView::npos;
  for (int k = 0; k < n; ++k) {
    p = t.find(c, p == StringView::npos ? 0 : p + 1);
    if (p == StringView::npos) return String(t);
  }
  return String(t.substr(0, p));
}

String CopyAfterIndex(StringView t, int i) {
  // Drops the first i characters. A negative i counts as 0.
  if (i < 0) i = 0;
  if (static_cast<size_t>(i) >= t.size()) return String();
  return String(t.substr(static_cast<size_t>(i)));
}

String CopyBeforeIndex(StringView t, int i) {
  // Keeps the characters before 1-based position i, at most the whole text.
  if (i <= 1) return String();
  return String(t.substr(0, std::min(t.size(), static_cast<size_t>(i - 1))));
}

RawByteString RawCopy(std::string_view b, int from, int n) {
  if (from < 1) from = 1;
  if (n <= 0 || static_cast<size_t>(from) > b.size()) return RawByteString();
  // substr cuts n down to the bytes that remain after from.
  return RawByteString(b.substr(static_cast<size_t>(from - 1), static_cast<size_t>(n)));
}

String StrBetween(StringView t, StringView startMark, StringView endMark) {
  const int p = FastPos(t, startMark);
  if (p == 0) return String();
  const int b = p + static_cast<int>(startMark.size());
  const int e = FastPosEx(t, endMark, b);
  // A missing end mark returns everything after the start mark.
  if (e == 0) return CopyAfterIndex(t, b - 1);
  return String(t.substr(static_cast<size_t>(b - 1), static_cast<size_t>(e - b)));
}

String StrBetweenIgnoreCase(StringView t, StringView startMark, StringView endMark) {
  return BetweenFromT<char16_t>(t, startMark, endMark, 1);
}

String StrBetweenFrom(StringView t, StringView startMark, StringView endMark, int from) {
  return BetweenFromT<char16_t>(t, startMark, endMark, from);
}

RawByteString RawStrBetweenFrom(std::string_view t, std::string_view startMark, std::string_view endMark, int from) {
  return BetweenFromT<char>(t, startMark, endMark, from);
}

String StrBetweenChars(StringView t, char16_t c1, char16_t c2) {
  const size_t p = t.find(c1);
  if (p == StringView::npos) return String();
  const size_t e = t.find(c2, p + 1);
  if (e == StringView::npos) return String();
  return String(t.substr(p + 1, e - p - 1));
}

// ------------------------------------------------------------------ conversion

double StrToExtended(StringView t) {
  double d;
  if (!TryTextToFloat(t, d)) throw EConvertError(u"Invalid floating point value: \"" + String(t) + u"\"");
  return d;
}

double StrToExtendedDef(StringView t, double def) {
  double d;
  return TryTextToFloat(t, d) ? d : def;
}

bool TryStrToExtended(StringView t, double& value) { return TryTextToFloat(t, value); }
bool TryTextToDouble(StringView t, double& value) { return TryTextToFloat(t, value); }

bool TextToBooleanDef(StringView t, bool def) {
  if (t.empty()) return def;
  // A non-empty text that neither starts with a true letter nor equals "-1" is false, whatever def
  // says.
  return IsTrueLetter(t[0]) || t == u"-1";
}

bool TextToBooleanDefA(std::string_view t, bool def) {
  if (t.empty()) return def;
  return IsTrueLetter(static_cast<uint8_t>(t[0])) || t == "-1";
}

String BoolToYN(bool flag) { return flag ? u"Y" : u"N"; }

int32_t SubStrToIntDef(StringView t, int from, int n, int32_t def) { return StrToIntDef(Copy(t, from, n), def); }

int32_t RawStrToInt(std::string_view b) { return StrToInt(AnsiToString(b)); }
int32_t RawStrToIntDef(std::string_view b, int32_t def) { return StrToIntDef(AnsiToString(b), def); }

RawByteString RawIntToStr(int64_t i) { return std::to_string(i); }

// step is the distance between digit bytes. A step of 2 reads the low bytes of a UTF-16LE buffer.
// The prefix marks #, $, &, X and x are skipped wherever they appear. Any other non-hex byte gives
// -1. For example, "$1F" gives 31. Beyond 16 digits, the high digits are shifted out.
int64_t HexCharsToInt(const void* buffer, size_t count, size_t step) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint64_t r = 0;
  for (size_t k = 0; k < count; ++k, p += step) {
    const uint8_t c = *p;
    if (c == '#' || c == '$' || c == '&' || c == 'X' || c == 'x') continue;
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return -1;
    r = (r << 4) + d;
  }
  return static_cast<int64_t>(r);
}

int64_t HexBufferToInt(const void* bytes, size_t count) { return HexCharsToInt(bytes, count, 1); }

int64_t HexToInt64(StringView t) {
  // An empty text gives 0, not -1.
  if (t.empty()) return 0;
  // The low byte of each UTF-16 unit (little-endian in memory). A unit whose
  // high byte is set is never a digit, so it makes the text invalid.
  for (char16_t c : t)
    if (c > 0xFF) return -1;
  uint64_t r = 0;
  for (char16_t c : t) {
    if (c == u'#' || c == u'$' || c == u'&' || c == u'X' || c == u'x') continue;
    unsigned d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else return -1;
    r = (r << 4) + d;
  }
  return static_cast<int64_t>(r);
}

int32_t HexToIntDef(StringView t, int32_t def) {
  if (t.empty()) return def;
  const int64_t v = HexToInt64(t);
  if (v == -1) return def;
  // Only the low 32 bits are kept. A result that is negative as int32_t gives def, so "FFFFFFFF"
  // gives def, the same as invalid text.
  const auto v32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  return v32 < 0 ? def : v32;
}

RawByteString IntToHexA(int64_t value, int width) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // width is capped at 8 digits and a negative width becomes 1. Only the low 32 bits of value are
  // written. For example, 255 with width 4 gives "00FF".
  if (width > 8) width = 8;
  if (width < 0) width = 1;
  auto v = static_cast<uint32_t>(static_cast<uint64_t>(value));
  char buf[8];
  int n = 0;
  while (v != 0) {
    buf[7 - n++] = kHex[v & 15];
    v >>= 4;
  }
  RawByteString r;
  if (n < width) r.assign(static_cast<size_t>(width - n), '0');
  r.append(buf + 8 - n, static_cast<size_t>(n));
  return r;
}

RawByteString Int64ToBase32(int64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  if (value == 0) return "0";
  // The magnitude is computed in unsigned arithmetic, so INT64_MIN does not overflow. Its 13
  // digits fit the 16-byte buffer. For example, 100 = 3*32 + 4 gives "34".
  uint64_t m = value < 0 ? (~static_cast<uint64_t>(value) + 1) : static_cast<uint64_t>(value);
  char buf[16];
  int n = 0;
  while (m != 0) {
    buf[15 - n++] = kDigits[m & 31];
    m >>= 5;
  }
  RawByteString r;
  if (value < 0) r.push_back('-');
  r.append(buf + 16 - n, static_cast<size_t>(n));
  return r;
}

RawByteString StringToUTF8(StringView t) { return Utf16ToUtf8(t); }  // copies ASCII directly
String UTF8ToString(std::string_view b) { return Utf8ToUtf16(b); }   // widens ASCII directly

RawByteString RawLowerCase(std::string_view b) { return AsciiLower<char>(b); }

String RemoveAccents(StringView t) {
  String r(t);
  for (auto& c : r) c = AccentFree(c);
  return r;
}

String ToIdentifier(StringView t) {
  if (t.empty()) return String();
  // The first character keeps whatever accent removal left. Every later character outside A-Z,
  // a-z, 0-9 and '_' becomes '_'.
  String r = RemoveAccents(t);
  for (size_t k = 1; k < r.size(); ++k) {
    const char16_t c = r[k];
    const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
    if (!ok) r[k] = u'_';
  }
  return r;
}

// ------------------------------------------------------------------ splitting, quoting, raw helpers

std::vector<String> SplitToArray(StringView t, char16_t c) {
  std::vector<String> r;
  // An empty text gives no items. Otherwise there are always count+1 items, empty ones included:
  // "a,,b" gives "a", "" and "b".
  if (t.empty()) return r;
  r.reserve(static_cast<size_t>(CountChar(c, t)) + 1);
  size_t from = 0;
  for (;;) {
    const size_t p = t.find(c, from);
    if (p == StringView::npos) {
      r.emplace_back(t.substr(from));
      break;
    }
    r.emplace_back(t.substr(from, p - from));
    from = p + 1;
  }
  return r;
}

String JoinWrapped(const std::vector<String>& items, int maxLineLength, StringView separator, StringView lineBreak,
                   StringView indent, StringView prefix, StringView suffix) {
  String r(prefix);
  int64_t line = static_cast<int64_t>(prefix.size());
  for (const String& item : items) {
    // The running line length counts each item with its separator. When it would pass
    // maxLineLength, the item starts a new line after lineBreak and indent. The separator after
    // the last item is removed before suffix is appended.
    line += static_cast<int64_t>(item.size() + separator.size());
    if (line > maxLineLength) {
      r.append(lineBreak).append(indent).append(item).append(separator);
      line = static_cast<int64_t>(item.size() + indent.size() + separator.size());
    } else {
      r.append(item).append(separator);
    }
  }
  if (!items.empty()) r.resize(r.size() - separator.size());
  r.append(suffix);
  return r;
}

String QuoteWithChar(StringView t, char16_t q) {
  String r;
  r.reserve(t.size() + 2);
  r.push_back(q);
  for (char16_t c : t) {
    r.push_back(c);
    // Each q inside the text is doubled, so UnQuoteString gives the text back when q is '"'.
    if (c == q) r.push_back(q);
  }
  r.push_back(q);
  return r;
}

String UnQuoteString(StringView t) { return UnQuoteT<char16_t>(t); }
RawByteString UnQuoteStringA(std::string_view t) { return UnQuoteT<char>(t); }

RawByteString RawTrim(std::string_view b) { return TrimT<char>(b, true); }
RawByteString RawTrimRight(std::string_view b) { return TrimT<char>(b, false); }

RawByteString RawStringOfChar(char c, int n) { return n > 0 ? RawByteString(static_cast<size_t>(n), c) : RawByteString(); }

void SwapUTF16String(String& t) {
  // Exchanges the two bytes of every UTF-16 unit, converting between byte orders.
  for (auto& c : t) c = static_cast<char16_t>((c >> 8) | (c << 8));
}

void SwapUTF16Buffer(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  // n counts 16-bit units, not bytes.
  for (size_t k = 0; k < n; ++k, b += 2) std::swap(b[0], b[1]);
}

void SwapInt32Array(std::vector<int32_t>& a) { SwapInt32Buffer(a.data(), a.size()); }

void SwapInt32Buffer(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  // n counts 32-bit values. Each one has its four bytes reversed.
  for (size_t k = 0; k < n; ++k, b += 4) {
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
  }
}

}  // namespace olvarn
