/*
 * Turns host names and "host:port" texts into dotted IPv4 text. ResolveHostText answers
 * "localhost" and literal dotted quads itself and otherwise asks getaddrinfo for IPv4 stream
 * addresses. PortFromName accepts decimals, two built-in names and then the system service table.
 * ResolveHostPort splits the text and joins both results. The helpers lowercase and compare ASCII
 * only.
 */
#include "net/net_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/code_page.h"

namespace olvarn {

namespace {

String LowerAscii16(StringView s) {
  String r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return r;
}

String Trim16(StringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return String(s.substr(b, e - b));
}

bool IsDecimal(StringView s, int64_t& value) {
  // At most nine digits keeps the value within 999999999, so no overflow check is needed; an empty
  // text is not a number.
  if (s.empty() || s.size() > 9) return false;
  value = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return true;
}

bool IsDottedQuad(StringView s) {
  if (s.find(u'.') == StringView::npos) return false;
  int parts = 0;
  size_t p = 0;
  for (;;) {
    const size_t dot = s.find(u'.', p);
    const StringView part = s.substr(p, dot == StringView::npos ? StringView::npos : dot - p);
    int64_t v;
    if (!IsDecimal(part, v) || part.size() > 3 || v > 255) return false;
    ++parts;
    if (dot == StringView::npos) break;
    p = dot + 1;
  }
  return parts == 4;
}

String LookupIPv4(const std::string& host, bool last) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  String result;
  // With last false the first convertible address is taken; with last true the loop runs to the
  // end and keeps the last one.
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
      result = ToString16(buf);
      if (!last) break;
    }
  }
  freeaddrinfo(res);
  return Trim16(result);
}

}  // namespace

void NetStartup() {}

String ResolveHostText(const String& name) {
  if (name.empty()) return {};
  if (LowerAscii16(name) == u"localhost") return u"127.0.0.1";
  if (IsDottedQuad(name)) return name;
  NetStartup();
  return LookupIPv4(Utf16ToUtf8(name), false);
}

RawByteString ResolveHost(const String& name) { return Utf16ToUtf8(ResolveHostText(name)); }

int32_t PortFromName(const String& name) {
  int64_t v;
  // Decimal text is checked first, so "65535" is a port while "65536" or "99999" give -1 rather
  // than a service lookup.
  if (IsDecimal(name, v)) return v <= 65535 ? static_cast<int32_t>(v) : -1;
  const String lower = LowerAscii16(name);
  if (lower == u"tavor") return 1341;
  if (lower == u"sdb") return 3562;
  // An empty text reaches this point because it is not decimal, and it is refused before the
  // system lookup.
  if (name.empty()) return -1;
  NetStartup();
  servent result{};
  servent* found = nullptr;
  char buf[4096];
  if (getservbyname_r(Utf16ToUtf8(name).c_str(), nullptr, &result, buf, sizeof buf, &found) == 0 && found)
    return ntohs(static_cast<uint16_t>(found->s_port));
  return -1;
}

String ResolveHostPort(const String& hostAndPort) {
  String host, port;
  // A bracketed host ends at ']', and a port is read only when ':' follows it directly. "[::1]:80"
  // gives host "::1", which is not a dotted quad and fails the IPv4 lookup, so the result is
  // empty.
  if (!hostAndPort.empty() && hostAndPort[0] == u'[') {
    const size_t close = hostAndPort.find(u']');
    host = hostAndPort.substr(1, close == String::npos ? String::npos : close - 1);
    if (close != String::npos && hostAndPort.compare(close + 1, 1, u":") == 0) port = hostAndPort.substr(close + 2);
  } else {
    // Without brackets the text is split at the first colon: ":80" gives an empty host and so an
    // empty result.
    const size_t colon = hostAndPort.find(u':');
    host = hostAndPort.substr(0, colon);
    if (colon != String::npos) port = hostAndPort.substr(colon + 1);
  }
  const String address = ResolveHostText(host);
  if (address.empty()) return {};
  if (port.empty()) return address;
  const int32_t n = PortFromName(port);
  // A port that no step recognises makes the whole text unusable.
  if (n < 0) return {};
  return address + u":" + ToString16(std::to_string(n));
}

String GetLocalIP() {
  char name[65] = {};
  // The buffer is one longer than the length passed and zero-filled, so the name stays terminated.
  // The last address found for the host is returned.
  if (gethostname(name, 64) != 0) return {};
  return LookupIPv4(name, true);
}

}  // namespace olvarn
