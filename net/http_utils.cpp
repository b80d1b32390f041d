/*
 * Turns raw HTTP request bytes into a THTTPRequest, and gives THTTPRequestHelper lazy, cached
 * views of that request's cookies, query, form and multipart parameters. Parse reads the request
 * line, then ParseHeader passes each header line to SetHeaderByName. SetHeaderByName keeps every
 * line in the shared field list, copies known headers into members and keeps the most severe head
 * fault through AddHeadFault. The URL, JSON-string and multipart decoders fill the helper's lists,
 * and Params merges them. Reply header lines, Set-Cookie values and GMT dates are checked and
 * formatted here, and a static initializer registers published properties for the helper and the
 * reply.
 */
#include "net/http_utils.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "core/code_page.h"
#include "core/date_time.h"

namespace olvarn {

namespace {

// Folds only the 26 ASCII capitals ('A' + 32 is 'a'); bytes of multibyte UTF-8 pass through
// unchanged, so matching is case-blind only for ASCII.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equal lengths are required first, so "Host" matches "host" and "HOST" but never "Host " with its
// trailing blank.
bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The prefix comes first and the tested text second; text shorter than the prefix is never a
// match.
bool StartsTextA(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameTextAscii(s.substr(0, prefix.size()), prefix);
}

// Returns -1 for any non-hex byte, and every caller treats a negative result as a failed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips every byte up to and including the space from both ends, control characters included, so
// "\t a=b \r" becomes "a=b".
std::string TrimA(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Atomic, so requests parsed on different threads still draw distinct IDs; NextHTTPRequestID adds
// one to the fetched value, which makes the first ID 1.
std::atomic<uint32_t> gRequestCounter{0};

// Reads a JSON string literal (the whole input); false when it is not one.
bool DecodeJSONString(std::string_view s, std::string& out) {
  // Both quotes must be present and distinct, so a lone '"' of size 1 is rejected.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  out.clear();
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const char c = s[i];
    // JSON forbids a raw quote or a control byte inside the literal, so either one rejects the
    // whole input.
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    // The escaped character must come before the closing quote: for "\" (three bytes) i becomes 2,
    // reaches size-1 and fails.
    if (++i >= s.size() - 1) return false;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](size_t at, uint32_t& v) {
          if (at + 4 > s.size() - 1) return false;
          v = 0;
          for (size_t k = 0; k < 4; ++k) {
            const int h = HexValue(s[at + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp;
        if (!hex4(i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() - 1 && s[i + 1] == '\\' && s[i + 2] == 'u') {
          uint32_t lo;
          if (hex4(i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // The code point is rebuilt as UTF-16 so that the one Utf16ToUtf8 conversion produces its
        // UTF-8 bytes, whether it is a pair or a single unit.
        String u;
        if (cp >= 0x10000) {
          u += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
          u += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          u += static_cast<char16_t>(cp);
        }
        out += Utf16ToUtf8(u);
        break;
      }
      // Any other escaped letter, such as "\x", makes the literal invalid.
      default: return false;
    }
  }
  return true;
}

}  // namespace

// ---- THTTPFields -----------------------------------------------------------

void THTTPFields::Add(const RawByteString& fieldName, const RawByteString& fieldValue) {
  // Grows capacity as 0, 4, 12, 28 and so on. Duplicate names are kept as separate entries.
  if (FItems.size() == FItems.capacity()) FItems.reserve(FItems.capacity() * 2 + 4);
  FItems.push_back({fieldName, fieldValue});
}

// Linear and ASCII case-blind; with repeated headers the first one wins, so GetValue and SetValue
// see only the earliest entry.
int THTTPFields::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameTextAscii(FItems[i].Name, name)) return static_cast<int>(i);
  return -1;
}

void THTTPFields::AddToStrings(TXStringList& dest) const {
  // Each entry becomes one "name=value" line; the raw bytes are read as UTF-8.
  for (const auto& f : FItems) dest.Add(Utf8ToUtf16(f.Name + "=" + f.Value));
}

RawByteString THTTPFields::GetValue(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? RawByteString() : FItems[static_cast<size_t>(i)].Value;
}

// Replaces the value of the first entry with a matching name, or appends a new entry when none
// matches.
void THTTPFields::SetValue(std::string_view name, const RawByteString& value) {
  const int i = IndexOfName(name);
  if (i < 0)
    Add(RawByteString(name), value);
  else
    FItems[static_cast<size_t>(i)].Value = value;
}

RawByteString THTTPFields::GetName(int index) const {
  // Out-of-range indexes, negative ones included, give an empty string instead of failing.
  return (index < 0 || index >= Count()) ? RawByteString() : FItems[static_cast<size_t>(index)].Name;
}

RawByteString THTTPFields::GetValueFromIndex(int index) const {
  return (index < 0 || index >= Count()) ? RawByteString() : FItems[static_cast<size_t>(index)].Value;
}

bool THTTPFields::SameValueStr(int index, std::string_view value) const {
  // Unlike name lookup, the value comparison is exact and case-sensitive.
  return index >= 0 && index < Count() && FItems[static_cast<size_t>(index)].Value == value;
}

// ---- THTTPRequest ----------------------------------------------------------

uint32_t NextHTTPRequestID() { return gRequestCounter.fetch_add(1) + 1; }

void THTTPRequest::Clear() {
  // The assignment below replaces every member, so the field container is held aside, emptied and
  // then put back. Anyone sharing the pointer sees the same emptied list.
  IHTTPFields fields = FFields ? FFields : std::make_shared<THTTPFields>();
  fields->Clear();
  *this = THTTPRequest();
  FFields = std::move(fields);
}

void THTTPRequest::Parse(std::string_view request) {
  // Each parse starts from an empty request, so a request line that fails to parse leaves nothing
  // from an earlier one.
  Clear();
  // Everything from the first NUL on is dropped; the head is still parsed but marked malformed
  // below.
  const size_t nul = request.find('\0');
  const bool hadNul = nul != std::string_view::npos;
  if (hadNul) request = request.substr(0, nul);
  const size_t sp1 = request.find(' ');
  // Without even one space there is no request line: the request stays cleared, with no ID and no
  // fault.
  if (sp1 == std::string_view::npos) return;
  const size_t sp2 = request.find(' ', sp1 + 1);
  // The CR is searched only after the second space, so "GET /x HTTP/1.1\r\n" gives sp1=3, sp2=6
  // and cr=15, which yields method "GET", URL "/x" and version "HTTP/1.1".
  const size_t cr = sp2 == std::string_view::npos ? sp2 : request.find('\r', sp2 + 1);
  if (sp2 == std::string_view::npos || cr == std::string_view::npos) {
    Clear();
    return;
  }
  FMethod = Utf8ToUtf16(request.substr(0, sp1));
  // The scheme is always set to "http".
  FScheme = "http";
  FRawURL = RawByteString(request.substr(sp1 + 1, sp2 - sp1 - 1));
  FHTTPVersion = RawByteString(request.substr(sp2 + 1, cr - sp2 - 1));
  // An ID is drawn only once a full request line has been read.
  FRequestID = NextHTTPRequestID();
  // A NUL hides what follows it from this parser, and a bare LF in the request
  // line is a line end to other readers: either makes the head unusable.
  if (hadNul || request.substr(0, cr).find('\n') != std::string_view::npos ||
      (cr + 1 < request.size() && request[cr + 1] != '\n'))
    AddHeadFault(hhfMalformed);
  // Headers start two bytes past the CR, on the assumption that an LF follows; when one does not,
  // the fault was already recorded above.
  if (cr + 2 <= request.size()) ParseHeader(request.substr(cr + 2));
}

namespace {
// A header name: one or more token characters.
bool IsHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) continue;
    // strchr also finds the string's terminator, so a NUL would pass without the explicit test.
    // Any byte of 0x80 or above is not a token character either.
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == '\0') return false;
  }
  return true;
}
}  // namespace

void THTTPRequest::ParseHeader(std::string_view request) {
  const size_t nul = request.find('\0');
  if (nul != std::string_view::npos) {
    request = request.substr(0, nul);
    // As in Parse, a NUL cuts the rest of the header off and marks the head malformed.
    AddHeadFault(hhfMalformed);
  }
  size_t pos = 0;
  while (pos < request.size()) {
    // An empty line, meaning CRLF at the start of a line, ends the header normally. Input that
    // just runs out ends the loop without a fault.
    if (request.compare(pos, 2, "\r\n") == 0) return;
    // The colon is searched from the line start and may lie on a later line. The name then
    // contains CR and LF, fails the token test and records a fault.
    const size_t colon = request.find(':', pos);
    const size_t cr = colon == std::string_view::npos ? colon : request.find('\r', colon);
    if (cr == std::string_view::npos) {
      // Bytes that are no header line end the header; a reader that took
      // them for lines would frame the body otherwise.
      AddHeadFault(hhfMalformed);
      return;
    }
    // With "Host:  a.b \r\n", the name is "Host" and the value is "a.b "; only leading blanks are
    // skipped, trailing ones are kept.
    const std::string_view name = request.substr(pos, colon - pos);
    // The value starts after the optional blanks and tabs that follow the colon.
    size_t v = colon + 1;
    while (v < cr && (request[v] == ' ' || request[v] == '\t')) ++v;
    const std::string_view value = request.substr(v, cr - v);
    if (!IsHeaderToken(name) || value.find('\n') != std::string_view::npos ||
        (cr + 1 < request.size() && request[cr + 1] != '\n'))
      AddHeadFault(hhfMalformed);
    // The header is still stored when it was found malformed; only an empty name is dropped, and
    // the fault from the token test stays.
    if (!name.empty()) SetHeaderByName(RawByteString(name), RawByteString(value));
    // Skips CR and the assumed LF to reach the next line.
    pos = cr + 2;
  }
}

void THTTPRequest::AddHeadFault(THTTPHeadFault fault) {
  // Keeps only the highest-ranked fault in enum order, so a later, lesser fault cannot hide an
  // earlier, more severe one.
  if (fault > FHeadFault) FHeadFault = fault;
}

namespace {
// A "content-length" value: one decimal number, or a list of equal ones. -1
// when malformed, -2 when the number does not fit 32 bits.
int64_t ParseContentLength(std::string_view value) {
  // -3 marks "no item read yet". "5, 5" gives 5; "5,6", "5," and "" give -1.
  int64_t result = -3;
  size_t p = 0;
  for (;;) {
    size_t comma = value.find(',', p);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(p, comma - p);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) return -1;
    int64_t n = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return -1;
      // Once the number passes the limit, further digits are checked but no longer added, which
      // keeps n from overflowing however many digits follow.
      if (n <= cMaxContentLength) n = n * 10 + (c - '0');
    }
    if (n > cMaxContentLength) n = -2;
    // Items that are both too large count as equal here, since each one becomes -2.
    if (result != -3 && n != result) return -1;
    result = n;
    if (comma == value.size()) return result;
    p = comma + 1;
  }
}
}  // namespace

void THTTPRequest::SetHeaderByName(const RawByteString& key, const RawByteString& value) {
  // The container is created on first use, so a request that skipped Clear can still take headers.
  if (!FFields) FFields = std::make_shared<THTTPFields>();
  struct Entry {
    const char* name;
    RawByteString THTTPRequest::*field;
  };
  // Matched without regard to case. A repeated header overwrites its member, so the member holds
  // the last value, while the field list keeps every value and GetValue returns the first.
  static const Entry table[] = {
      {"accept", &THTTPRequest::FAccept},
      {"accept-language", &THTTPRequest::FAcceptLanguage},
      {"accept-encoding", &THTTPRequest::FAcceptEncoding},
      {"accept-charset", &THTTPRequest::FAcceptCharSet},
      {"cache-control", &THTTPRequest::FCacheControl},
      {"connection", &THTTPRequest::FConnection},
      {"content-type", &THTTPRequest::FContentType},
      {"cookie", &THTTPRequest::FCookie},
      {"expect", &THTTPRequest::FExpect},
      {"host", &THTTPRequest::FRawHost},
      {"if-modified-since", &THTTPRequest::FRawIfModifiedSince},
      {"if-none-match", &THTTPRequest::FRawIfNoneMatch},
      {"origin", &THTTPRequest::FRawOrigin},
      {"proxy-connection", &THTTPRequest::FProxyConnection},
      {"referer", &THTTPRequest::FRawReferrer},
      {"transfer-encoding", &THTTPRequest::FTransferEncoding},
      {"user-agent", &THTTPRequest::FUserAgent},
      {"via", &THTTPRequest::FVia},
  };
  // The flags are read before this header updates them, so the checks below see only the headers
  // that came earlier.
  const bool lengthSeen = FContentLengthSeen, codingSeen = FTransferEncodingSeen;
  FFields->Add(key, value);
  if (SameTextAscii(key, "content-length")) {
    FContentLengthSeen = true;
    // Digits only; a repeated header or a list must agree with what came
    // before, and a length beside a transfer coding frames nothing.
    const int64_t n = ParseContentLength(value);
    // Given "Content-Length: 10" and then "Content-Length: 12", lengthSeen is true and 12 differs
    // from 10, so the length is reset to 0 and the head is malformed. After a too-large length, a
    // repeat must be too large as well.
    if (n == -1 || codingSeen || (lengthSeen && (FHeadFault == hhfContentTooLarge ? n != -2 : n != FContentLength))) {
      FContentLength = 0;
      AddHeadFault(hhfMalformed);
    } else if (n == -2) {
      FContentLength = 0;
      AddHeadFault(hhfContentTooLarge);
    } else {
      // The checks in ParseContentLength keep n within cMaxContentLength at this point.
      FContentLength = static_cast<int32_t>(n);
    }
    // Content-length is not in the table, so it returns before the table lookup.
    return;
  }
  if (SameTextAscii(key, "transfer-encoding")) {
    FTransferEncodingSeen = true;
    // A transfer coding after a length is malformed; otherwise it is recorded as its own fault.
    // Either way the body length is zeroed, and the value still goes on to the table below.
    AddHeadFault(lengthSeen ? hhfMalformed : hhfTransferEncoding);
    FContentLength = 0;
  }
  for (const auto& e : table)
    if (SameTextAscii(key, e.name)) {
      this->*e.field = value;
      return;
    }
}

// The raw Host value gets the same percent and '+' decoding as a query string, then is read as
// UTF-8.
String THTTPRequest::Host() const { return URLDecodeUTF8(FRawHost); }
String THTTPRequest::DecodedURL() const { return URLDecodeUTF8(FRawURL); }
String THTTPRequest::Referrer() const { return URLDecodeUTF8(FRawReferrer); }

// ---- URL coding ------------------------------------------------------------

RawByteString URLDecodeRaw(std::string_view data) {
  // The output is never longer than the input, since each escape shrinks three bytes to one.
  RawByteString out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '%') {
      const int h = i + 1 < data.size() ? HexValue(data[i + 1]) : -1;
      const int l = i + 2 < data.size() ? HexValue(data[i + 2]) : -1;
      // A bad or cut-off escape becomes '?' and still consumes two bytes: "%zz" gives "?", "%41"
      // gives "A", and "%4" at the end gives "?" and ends the loop.
      out += (h < 0 || l < 0) ? '?' : static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

String URLDecodeUTF8(std::string_view data) { return Utf8ToUtf16(URLDecodeRaw(data)); }

RawByteString URLEncodeRaw(std::string_view data, int flags) {
  static const char hex[] = "0123456789ABCDEF";
  RawByteString out;
  out.reserve(data.size() * 3);
  // Only the first '=' in the input can be kept; once any '=' is seen, kept or escaped, later ones
  // are escaped.
  bool firstEquals = true;
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '!' ||
        c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      // Path style writes a space as "%20"; form style writes it as "+", which URLDecodeRaw turns
      // back into a space.
      out += (flags & cURLPathStyle) ? "%20" : "+";
    } else if (c == '&' && (flags & cURLKeepAmpersand)) {
      out += c;
    } else if (c == '/' && (flags & cURLPathStyle)) {
      out += c;
    } else if (c == '=' && (flags & cURLKeepFirstEquals) && firstEquals) {
      out += c;
      firstEquals = false;
    } else {
      if (c == '=') firstEquals = false;
      out += '%';
      // Escapes use uppercase hex, so '/' becomes "%2F" outside path style.
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// Text is encoded as UTF-8 first, so each non-ASCII character becomes several %XX escapes.
RawByteString URLEncodeUTF8(StringView text, int flags) { return URLEncodeRaw(Utf16ToUtf8(text), flags); }

void SplitURLParams(std::string_view data, TXStringList& list, char quoteChar) {
  static const char hex[] = "0123456789ABCDEF";
  const auto q = static_cast<unsigned char>(quoteChar);
  bool quoted = false;
  size_t start = 0;
  // The index runs one past the end so that the last piece is added, even when it is empty: ""
  // gives one empty entry and "a=1&&b" gives "a=1", "", "b".
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || (!quoted && (data[i] == '&' || data[i] == ';'))) {
      list.Add(URLDecodeUTF8(data.substr(start, i - start)));
      start = i + 1;
      continue;
    }
    // quoteChar toggles quoting either raw or percent-encoded with hex of either case ("%22" or
    // "%22" for '"'). Inside quotes '&' and ';' do not split.
    if (data[i] == quoteChar) {
      quoted = !quoted;
    } else if (data[i] == '%' && i + 2 < data.size() && LowerAscii(data[i + 1]) == LowerAscii(hex[q >> 4]) &&
               LowerAscii(data[i + 2]) == LowerAscii(hex[q & 15])) {
      quoted = !quoted;
      // Skips the two hex digits of the encoded quote character.
      i += 2;
    }
  }
}

void DecodeFormParams(const RawByteString& body, TStringRessourceList& list) {
  // A body that starts with '-' is taken as multipart, whose first line is the "--boundary" line.
  if (!body.empty() && body[0] == '-') {
    DecodeMultipartForm(body, list);
    return;
  }
  TXStringList lines;
  SplitURLParams(body, lines, '\0');
  for (int i = 0; i < lines.Count(); ++i) {
    const String& line = lines[i];
    // The name ends at the first '=': "a=b=c" gives name "a" and value "b=c". A piece without '='
    // gets an empty value.
    const size_t eq = line.find(u'=');
    const String name = eq == String::npos ? line : line.substr(0, eq);
    RawByteString value = eq == String::npos ? RawByteString() : Utf16ToUtf8(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string decoded;
      // A quoted value that is not a valid JSON string keeps its quotes unchanged.
      if (DecodeJSONString(value, decoded)) value = decoded;
    }
    list.SetNamedRessource(name, value);
  }
}

void DecodeMultipartForm(const RawByteString& body, TStringRessourceList& list) {
  std::vector<std::string_view> lines;
  const std::string_view all(body);
  size_t start = 0;
  for (;;) {
    const size_t at = all.find("\r\n", start);
    if (at == std::string_view::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, at - start));
    start = at + 2;
  }
  // The first CRLF-separated line is the boundary line itself, and the closing line is that line
  // plus "--".
  const std::string_view boundary = lines[0];
  const std::string closing = std::string(boundary) + "--";
  // Strips one pair of outer quotes and folds doubled quotes inside, so "a""b" becomes a"b.
  auto unquote = [](std::string v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
      std::string r;
      for (size_t k = 0; k < v.size(); ++k) {
        r += v[k];
        if (v[k] == '"' && k + 1 < v.size() && v[k + 1] == '"') ++k;
      }
      v = r;
    }
    return v;
  };
  size_t i = 0;
  // Each part needs its boundary, disposition line, blank line and at least one more line, so the
  // loop stops three lines before the end.
  while (lines.size() > 3 && i < lines.size() - 3) {
    // The closing boundary, or any line other than the boundary where a part should start, ends
    // the parsing.
    if (lines[i] == closing || lines[i] != boundary) break;
    String name;
    RawByteString fileName;
    std::string_view disp = lines[i + 1];
    size_t p = 0;
    // The loop runs at least once, even on an empty line, and ends after the item that reaches the
    // end of the line.
    while (p <= disp.size()) {
      size_t semi = disp.find(';', p);
      if (semi == std::string_view::npos) semi = disp.size();
      const std::string item = TrimA(disp.substr(p, semi - p));
      const size_t eq = item.find('=');
      if (eq != std::string::npos) {
        const std::string key = TrimA(item.substr(0, eq));
        const std::string val = unquote(TrimA(item.substr(eq + 1)));
        // The name is percent-decoded into text, while the file name stays as raw decoded bytes.
        if (SameTextAscii(key, "name")) name = URLDecodeUTF8(val);
        if (SameTextAscii(key, "filename")) fileName = URLDecodeRaw(val);
      }
      p = semi + 1;
    }
    String dataKey = name;
    if (!fileName.empty()) {
      list.AddNamedRessource(name + u"_FILENAME", fileName);
      // A part's header ends at its empty line: with a Content-Type line the
      // data starts four lines on, without one three lines on.
      if (StartsTextA("Content-Type:", lines[i + 2])) {
        const std::string_view ct = lines[i + 2];
        list.AddNamedRessource(name + u"_CONTENTTYPE",
                               Utf16ToUtf8(URLDecodeUTF8(TrimA(ct.substr(ct.find(':') + 1)))));
        i += 4;
      } else {
        i += 3;
      }
      dataKey = name + u"_DATA";
    } else {
      // A plain field skips its boundary, disposition and blank line; a Content-Type line there
      // would be read as data.
      i += 3;
    }
    RawByteString data;
    bool first = true;
    // Data lines are joined with CRLF up to the next boundary, so the CRLF before the boundary is
    // not part of the data.
    while (i < lines.size() && lines[i] != boundary && lines[i] != closing) {
      if (!first) data += "\r\n";
      data += lines[i];
      first = false;
      ++i;
    }
    list.AddNamedRessource(dataKey, data);
    // The size is stored as decimal text: field "a" holding "hi" adds "a"="hi" and "aSIZE"="2",
    // and a file part adds "f_DATASIZE".
    list.AddNamedRessource(dataKey + u"SIZE", std::to_string(data.size()));
  }
}

// ---- dates -----------------------------------------------------------------

namespace {
constexpr double cUnixEpoch = 25569.0;  // 1970-01-01 as a TDateTime
}

TDateTime LocalToGMT(TDateTime localTime) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(localTime, y, mo, d, h, mi, s, ms);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide whether daylight saving applied at that local time.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  // If mktime fails, the local time is returned unchanged.
  if (t == static_cast<time_t>(-1)) return localTime;
  // mktime counts seconds since 1970 in UTC; dividing by 86400 gives days on the TDateTime scale,
  // so t = 86400 gives 25570.0. The milliseconds, which tm cannot carry, are added back here.
  return cUnixEpoch + static_cast<double>(t) / 86400.0 + ms / 86400000.0;
}

String FormatHTTPDate(TDateTime gmt) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(gmt, y, mo, d, h, mi, s, ms);
  const auto day = static_cast<int64_t>(std::floor(gmt));
  // Day 25569 (1970-01-01) gives (25569 + 6) % 7 = 4, which is "Thu". The extra "+ 7) % 7" keeps
  // the result from 0 to 6 for serials before day 0.
  const int dow = static_cast<int>(((day + 6) % 7 + 7) % 7);
  char buf[64];
  // %.2d pads with zeros to two digits, which gives "Thu, 01 Jan 1970 00:00:00 GMT".
  snprintf(buf, sizeof buf, "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", days[dow], d, months[mo - 1], y, h, mi, s);
  return ToString16(buf);
}

RawByteString DateTimeToHTTPDate(TDateTime localDateTime) {
  return Utf16ToUtf8(FormatHTTPDate(LocalToGMT(localDateTime)));
}

// ---- reply header lines ----------------------------------------------------

void CheckReplyHeaderText(std::string_view name, std::string_view value) {
  // The view is built with explicit length 3 so that the NUL is part of the set; a plain literal
  // would end at it.
  auto bad = [](std::string_view t) { return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (bad(name) || bad(value))
    throw EHTTPInvalidHeader(u"Reply header \"" + Utf8ToUtf16(name.substr(0, name.find_first_of("\r\n"))) +
                             u"\" holds CR, LF or NUL");
}

void CheckReplyHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  // The value slice starts at the colon itself; a line without a colon is checked entirely as a
  // name.
  CheckReplyHeaderText(line.substr(0, colon), colon == std::string_view::npos ? std::string_view() : line.substr(colon));
}

RawByteString CheckedReplyHeaderLines(std::string_view lines) {
  RawByteString out;
  out.reserve(lines.size() + 2);
  size_t p = 0;
  while (p < lines.size()) {
    size_t end = lines.find("\r\n", p);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(p, end - p);
    // A single trailing CRLF is accepted, but an empty line inside, as in "a: b\r\n\r\nc: d",
    // throws, since it would end the reply header early.
    if (line.empty()) throw EHTTPInvalidHeader(u"Reply header holds an empty line");
    CheckReplyHeaderLine(line);
    out.append(line);
    // Every line leaves with CRLF, so input that lacks the final one gets it added.
    out += "\r\n";
    p = end + 2;
  }
  return out;
}

// ---- TCookie ---------------------------------------------------------------

RawByteString TCookie::GetHeaderValue() const {
  // Name, value and comment are encoded without flags, so spaces become '+' and '=' becomes "%3D"
  // and cannot break the attribute syntax.
  RawByteString r = "Set-Cookie: " + URLEncodeUTF8(Name, 0) + "=" + URLEncodeUTF8(Value, 0) + "; ";
  if (HttpOnly) r += "HttpOnly; ";
  if (Secure) r += "Secure; ";
  if (SameSite == cssStrict) r += "SameSite=Strict; ";
  if (SameSite == cssLax) r += "SameSite=Lax; ";
  if (!Comment.empty()) r += "Comment=" + URLEncodeUTF8(Comment, 0) + "; ";
  const RawByteString domain = Utf16ToUtf8(Domain), path = Utf16ToUtf8(Path);
  // Domain and path are inserted unencoded, so CR, LF or NUL in either one throws instead of
  // reaching the header.
  CheckReplyHeaderText("Set-Cookie", domain);
  CheckReplyHeaderText("Set-Cookie", path);
  if (!domain.empty()) r += "Domain=" + domain + "; ";
  if (!path.empty()) r += "Path=" + path + "; ";
  if (MaxAgeInSecond >= 0)
    r += "Expires=" + Utf16ToUtf8(FormatHTTPDate(NowUTC() + MaxAgeInSecond / 86400.0)) + "; ";
  // The result is a whole header line, including "Set-Cookie: " and the closing CRLF.
  r += "Version=1\r\n";
  return r;
}

// ---- THTTPRequestHelper ----------------------------------------------------

THTTPRequestHelper::THTTPRequestHelper() { FRequest.Clear(); }
// Copies the request; its field container is a shared pointer, so the copy and the original share
// one field list.
THTTPRequestHelper::THTTPRequestHelper(const THTTPRequest& aRequest) : FRequest(aRequest) {}
THTTPRequestHelper::~THTTPRequestHelper() = default;

String THTTPRequestHelper::Origin() const { return Utf8ToUtf16(FRequest.FRawOrigin); }
String THTTPRequestHelper::UserAgent() const { return URLDecodeUTF8(FRequest.FUserAgent); }
String THTTPRequestHelper::ContentType() const { return Utf8ToUtf16(FRequest.FContentType); }
String THTTPRequestHelper::FileName() const {
  const String u = URL();
  // Without '?', find returns npos and the whole URL is returned.
  return u.substr(0, u.find(u'?'));
}

TXStringList& THTTPRequestHelper::Cookies() {
  // Built once and cached; later changes to the request's cookie header are not seen.
  if (!FCookieParams) {
    FCookieParams = std::make_unique<TXStringList>();
    const std::string_view c = FRequest.FCookie;
    size_t p = 0;
    while (p <= c.size()) {
      size_t semi = c.find(';', p);
      if (semi == std::string_view::npos) semi = c.size();
      const std::string_view piece = c.substr(p, semi - p);
      if (!piece.empty()) {
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
          // A piece without '=' is added as "=", an empty name with an empty value.
          FCookieParams->Add(u"=");
        } else {
          // Only the name is trimmed, so "a=1; b= 2" gives "a=1" and "b= 2". Empty pieces from
          // ";;" are skipped.
          const std::string name = TrimA(piece.substr(0, eq));
          FCookieParams->Add(Utf8ToUtf16(name + "=" + std::string(piece.substr(eq + 1))));
        }
      }
      p = semi + 1;
    }
  }
  return *FCookieParams;
}

TXStringList& THTTPRequestHelper::URLParams() {
  if (!FURLParams) {
    FURLParams = std::make_unique<TXStringList>();
    // Only the part after the first '?' is split, and empty pieces are dropped, unlike in
    // SplitURLParams.
    const size_t q = FRequest.FRawURL.find('?');
    if (q != RawByteString::npos) {
      TXStringList all;
      SplitURLParams(std::string_view(FRequest.FRawURL).substr(q + 1), all, '\0');
      for (int i = 0; i < all.Count(); ++i)
        if (!all[i].empty()) FURLParams->Add(all[i]);
    }
  }
  return *FURLParams;
}

TStringRessourceList& THTTPRequestHelper::FormParams() {
  if (!FFormParams) {
    FFormParams = std::make_unique<TStringRessourceList>();
    // Form data is decoded only when the header declared a positive length.
    if (FRequest.FContentLength > 0) DecodeFormParams(FRequest.FContentData, *FFormParams);
  }
  return *FFormParams;
}

TStringRessourceList& THTTPRequestHelper::Params() {
  if (!FParams) {
    FParams = std::make_unique<TStringRessourceList>();
    auto addLines = [&](TXStringList& lines) {
      for (int i = 0; i < lines.Count(); ++i) {
        const String& l = lines[i];
        const size_t eq = l.find(u'=');
        FParams->SetNamedRessource(eq == String::npos ? l : l.substr(0, eq),
                                   eq == String::npos ? RawByteString() : Utf16ToUtf8(l.substr(eq + 1)));
      }
    };
    // Calling Params also builds and caches the cookie, form and URL lists. Sources are set in the
    // order cookies, form fields, URL parameters, so later sources are applied last for a shared
    // name.
    addLines(Cookies());
    TStringRessourceList& form = FormParams();
    for (int i = 0; i < form.Count(); ++i) FParams->SetNamedRessource(form.Names(i), form.Data(i));
    addLines(URLParams());
  }
  return *FParams;
}

TStringRessourceList& THTTPRequestHelper::PrivateParams() {
  // Created empty on first use; nothing here fills it.
  if (!FPrivateParams) FPrivateParams = std::make_unique<TStringRessourceList>();
  return *FPrivateParams;
}

// ---- THTTPReply ------------------------------------------------------------

void THTTPReply::SetContentDisposition(StringView v) { ContentDispositionUTF8 = Utf16ToUtf8(v); }
void THTTPReply::SetAdditionalHeader(StringView v) { AdditionalHeaderUTF8 = Utf16ToUtf8(v); }

void THTTPReply::AddCookie(std::unique_ptr<TCookie> aCookie) {
  const RawByteString name = Utf16ToUtf8(aCookie->Name);
  // Any cookie whose name matches, ignoring ASCII case, is dropped before the new one is appended,
  // so cookies added this way stay one per name.
  std::erase_if(FCookies, [&](const std::unique_ptr<TCookie>& c) { return SameTextAscii(Utf16ToUtf8(c->Name), name); });
  FCookies.push_back(std::move(aCookie));
}

THTTPReply::~THTTPReply() = default;

bool THTTPReply::SetPropertyAsVariant(const String& name, const Variant& value) {
  // The "Cookies." prefix is matched without regard to case; every other name goes to FProperties.
  if (name.size() >= 8 && SameTextAscii(Utf16ToUtf8(name.substr(0, 8)), "Cookies.")) {
    auto c = std::make_unique<TCookie>();
    // The first '.' is the prefix's own dot, so "Cookies.a.b" names the cookie "a.b".
    c->Name = name.substr(name.find(u'.') + 1);
    c->Value = value.AsString();
    // 7776000 seconds is 90 days; the path covers the whole site.
    c->MaxAgeInSecond = 7776000;
    c->Path = u"/";
    c->Domain = CookieDomain;
    AddCookie(std::move(c));
    return true;
  }
  return FProperties.SetPropertyAsVariant(name, value);
}

// ---- published properties --------------------------------------------------

OLVARN_IMPLEMENT_CLASS(THTTPRequestHelper, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(THTTPReply, TClipBoardAble)

namespace {

template <class T>
T* As(TObject* o) {
  // Unchecked cast: this only holds when the property is called on an object of the class it was
  // registered for.
  return static_cast<T*>(o);
}

TPublishedProperty TextProperty(String name, std::function<String(TObject*)> get,
                                std::function<void(TObject*, const String&)> set = {}) {
  TPublishedProperty p;
  p.Name = std::move(name);
  p.Kind = pkString;
  p.GetText = std::move(get);
  p.SetText = std::move(set);
  return p;
}

TPublishedProperty ObjectProperty(String name, std::function<TObject*(TObject*)> get) {
  TPublishedProperty p;
  p.Name = std::move(name);
  p.Kind = pkClass;
  p.GetObject = std::move(get);
  return p;
}

// Runs once during static initialization, before any request is handled, and the flag only forces
// it to run.
const bool kPublished = [] {
  using H = THTTPRequestHelper;
  std::vector<TPublishedProperty> helper;
  for (const auto& text : std::initializer_list<std::pair<const char16_t*, String (*)(const H&)>>{
           {u"URL", [](const H& h) { return h.URL(); }},
           {u"Referrer", [](const H& h) { return h.Referrer(); }},
           {u"Referer", [](const H& h) { return h.Referer(); }},
           {u"Origin", [](const H& h) { return h.Origin(); }},
           {u"Host", [](const H& h) { return h.Host(); }},
           {u"RemoteAddr", [](const H& h) { return h.RemoteAddr(); }},
           {u"Method", [](const H& h) { return h.Method(); }},
           {u"UserAgent", [](const H& h) { return h.UserAgent(); }},
           {u"FileName", [](const H& h) { return h.FileName(); }},
           {u"ContentType", [](const H& h) { return h.ContentType(); }},
       })
    helper.push_back(TextProperty(text.first, [get = text.second](TObject* o) { return get(*As<H>(o)); }));
  TPublishedProperty data;
  data.Name = u"ContentData";
  data.Kind = pkAnsiString;
  data.GetBytes = [](TObject* o) { return As<H>(o)->ContentData(); };
  helper.push_back(std::move(data));
  helper.push_back(ObjectProperty(u"Cookies", [](TObject* o) -> TObject* { return &As<H>(o)->Cookies(); }));
  helper.push_back(ObjectProperty(u"URLParams", [](TObject* o) -> TObject* { return &As<H>(o)->URLParams(); }));
  helper.push_back(ObjectProperty(u"FormParams", [](TObject* o) -> TObject* { return &As<H>(o)->FormParams(); }));
  helper.push_back(ObjectProperty(u"Params", [](TObject* o) -> TObject* { return &As<H>(o)->Params(); }));
  helper.push_back(
      ObjectProperty(u"PrivateParams", [](TObject* o) -> TObject* { return &As<H>(o)->PrivateParams(); }));
  TPublishedProperty csrf;
  csrf.Name = u"CSRF";
  csrf.Kind = pkAnsiString;
  csrf.GetBytes = [](TObject* o) { return As<H>(o)->CSRF(); };
  csrf.SetBytes = [](TObject* o, const RawByteString& v) { As<H>(o)->SetCSRF(v); };
  helper.push_back(std::move(csrf));
  RegisterPublishedProperties(&H::StaticClass(), std::move(helper));

  using R = THTTPReply;
  std::vector<TPublishedProperty> reply;
  TPublishedProperty status;
  status.Name = u"StatusCode";
  status.Kind = pkInteger;
  // StatusCode reads and writes the reply's ErrorCode field.
  status.GetInt = [](TObject* o) { return int64_t(As<R>(o)->ErrorCode); };
  status.SetInt = [](TObject* o, int64_t v) { As<R>(o)->ErrorCode = static_cast<int32_t>(v); };
  reply.push_back(std::move(status));
  reply.push_back(TextProperty(
      u"ContentType", [](TObject* o) { return Utf8ToUtf16(As<R>(o)->Content.MimeType); },
      [](TObject* o, const String& v) { As<R>(o)->Content.MimeType = Utf16ToUtf8(v); }));
  // ContentDisposition and AdditionalHeader get an empty getter, so they can only be set, and
  // SetContentDisposition and SetAdditionalHeader store them as UTF-8.
  reply.push_back(TextProperty(u"ContentDisposition", {},
                               [](TObject* o, const String& v) { As<R>(o)->SetContentDisposition(v); }));
  reply.push_back(
      TextProperty(u"AdditionalHeader", {}, [](TObject* o, const String& v) { As<R>(o)->SetAdditionalHeader(v); }));
  reply.push_back(ObjectProperty(u"CustomHeaders", [](TObject* o) -> TObject* { return &As<R>(o)->CustomHeaders; }));
  RegisterPublishedProperties(&R::StaticClass(), std::move(reply));
  return true;
}();

}  // namespace

}  // namespace olvarn
