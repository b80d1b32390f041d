/*
 * Encodes bytes as Base64 and decodes it, in two codecs that share the alphabet constants. The
 * MIME codec encodes through a 4096-entry pair table, with two lookups per 3-byte group, and can
 * add CR LF every 76 characters. It decodes with a table that marks non-alphabet bytes, which are
 * then skipped or read as zero bits. The tolerant codec encodes with an alphabet the caller gives,
 * decodes both alphabets through its own table and stops at the first invalid character. Both
 * tables are statics built on first use.
 */
#include "core/base64.h"

#include <array>

#include "core/code_page.h"

namespace olvarn {

// 65 bytes: the 64 characters plus the literal's terminating NUL. Index k is the character for the
// 6-bit value k.
const char kBase64StandardAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kBase64URLAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace {

// Real alphabet values are all below 64, so OR-ing four lookups and testing < 64 catches a marker
// among them in one comparison.
constexpr uint8_t kNotInAlphabet = 255;

// Pair table: entry v (12 bits) is alphabet[v >> 6] followed by alphabet[v & 63],
// so one 3-byte group is written with two lookups. Decode table: the alphabet's
// bytes to 0..63, anything else to 255.
struct TMIMETables {
  std::array<std::array<char, 2>, 4096> Pairs{};
  std::array<uint8_t, 256> Decode{};
  TMIMETables() {
    for (int v = 0; v < 4096; ++v) Pairs[v] = {kBase64StandardAlphabet[v >> 6], kBase64StandardAlphabet[v & 63]};
    Decode.fill(kNotInAlphabet);
    for (int k = 0; k < 64; ++k) Decode[static_cast<uint8_t>(kBase64StandardAlphabet[k])] = static_cast<uint8_t>(k);
  }
};

// Built on the first call. C++ initializes a function-local static once, even with concurrent
// callers.
const TMIMETables& MIMETables() {
  static const TMIMETables tables;
  return tables;
}

// The second codec's table: -2 skip (bytes 1..32), -1 invalid (0, '=' and the
// rest), both alphabets' characters to their values.
struct TTolerantTable {
  std::array<int8_t, 256> V{};
  TTolerantTable() {
    V.fill(-1);
    for (int b = 1; b <= 32; ++b) V[b] = -2;
    for (int k = 0; k < 26; ++k) V['A' + k] = static_cast<int8_t>(k), V['a' + k] = static_cast<int8_t>(26 + k);
    for (int k = 0; k < 10; ++k) V['0' + k] = static_cast<int8_t>(52 + k);
    V['+'] = V['-'] = 62;
    V['/'] = V['_'] = 63;
  }
};

const TTolerantTable& TolerantTable() {
  static const TTolerantTable table;
  return table;
}

}  // namespace

RawByteString MIMEEncodeBuffer(const void* buffer, size_t length, TMIMELineBreak lineBreak) {
  // Empty input gives an empty result, so outLen below is at least 4 wherever the break count
  // subtracts 4.
  if (length == 0 || buffer == nullptr) return RawByteString();
  const auto& pairs = MIMETables().Pairs;
  const auto* p = static_cast<const uint8_t*>(buffer);
  // The break count uses outLen - 4, so a last line of exactly 76 characters gets no break after
  // it. 58 bytes give 80 characters plus one break (82); 57 bytes give 76 characters and no break.
  size_t outLen = 4 * (length / 3) + (length % 3 ? 4 : 0);
  const bool breaks = lineBreak == TMIMELineBreak::CRLF;
  if (breaks) outLen += 2 * ((outLen - 4) / 76);
  RawByteString r(outLen, '\0');
  char* o = r.data();
  char* const end = o + outLen;
  const size_t groups = length / 3;
  for (size_t g = 0; g < groups; ++g, p += 3) {
    // For "abc", v is 0x616263. v >> 12 is 1558, which gives the pair "YW", and v & 4095 is 611,
    // which gives "Jj".
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    const auto& a = pairs[v >> 12];
    const auto& b = pairs[v & 4095];
    o[0] = a[0], o[1] = a[1], o[2] = b[0], o[3] = b[1];
    o += 4;
    // A break after every 19th group (76 characters), never after the last.
    if (breaks && (g + 1) % 19 == 0 && o != end) *o++ = '\r', *o++ = '\n';
  }
  // A 1- or 2-byte remainder fills the last four slots with two or three characters and '='
  // padding.
  const size_t tail = length % 3;
  if (tail == 1) {
    const uint32_t v = uint32_t(p[0]) << 16;
    o[0] = kBase64StandardAlphabet[v >> 18], o[1] = kBase64StandardAlphabet[(v >> 12) & 63], o[2] = '=', o[3] = '=';
  } else if (tail == 2) {
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8);
    o[0] = kBase64StandardAlphabet[v >> 18], o[1] = kBase64StandardAlphabet[(v >> 12) & 63];
    o[2] = kBase64StandardAlphabet[(v >> 6) & 63], o[3] = '=';
  }
  return r;
}

RawByteString MIMEEncode(std::string_view bytes, TMIMELineBreak lineBreak) {
  return MIMEEncodeBuffer(bytes.data(), bytes.size(), lineBreak);
}

RawByteString MIMEDecode(std::string_view t) {
  if (t.size() <= 3) return RawByteString();
  const auto& dec = MIMETables().Decode;
  // Upper bound: three bytes per four characters plus room for a short final group. The string is
  // shrunk to n at the end.
  RawByteString r(3 * (t.size() / 4) + 3, '\0');
  size_t n = 0;
  size_t i = 0;
  // A group is the alphabet byte found and the three bytes that follow it;
  // positions past the end and bytes outside the alphabet give zero bits.
  auto bits = [&](size_t k) -> uint32_t {
    if (k >= t.size()) return 0;
    const uint8_t v = dec[static_cast<uint8_t>(t[k])];
    return v == kNotInAlphabet ? 0 : v;
  };
  const auto* u = reinterpret_cast<const uint8_t*>(t.data());
  while (t.size() - i >= 2) {
    if (i + 4 <= t.size()) {
      // The common case: four alphabet bytes in a row.
      const uint32_t a = dec[u[i]], b = dec[u[i + 1]], c = dec[u[i + 2]], d = dec[u[i + 3]];
      if ((a | b | c | d) < 64) {
        const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        r[n] = static_cast<char>(v >> 16), r[n + 1] = static_cast<char>(v >> 8), r[n + 2] = static_cast<char>(v);
        n += 3;
        i += 4;
        continue;
      }
    }
    // A non-alphabet byte at a group start, such as part of a line break, is skipped on its own.
    if (dec[u[i]] == kNotInAlphabet) {
      ++i;
      continue;
    }
    // Slow path. Bytes outside the alphabet count as zero bits, and a full group still yields
    // three bytes, which the padding step trims. For "YQ==", v holds 24 and 16, giving 'a' and two
    // zero bytes; the two '=' then cut n from 3 to 1.
    const uint32_t v = (bits(i) << 18) | (bits(i + 1) << 12) | (bits(i + 2) << 6) | bits(i + 3);
    // A final group of 2 or 3 characters yields 1 or 2 bytes.
    const size_t have = std::min<size_t>(4, t.size() - i);
    const size_t out = have == 4 ? 3 : have - 1;
    r[n++] = static_cast<char>(v >> 16);
    if (out > 1) r[n++] = static_cast<char>(v >> 8);
    if (out > 2) r[n++] = static_cast<char>(v);
    i += 4;
    if (i >= t.size()) break;
  }
  // The padding at the end of the text cuts the bytes it stood for.
  size_t last = t.size();
  // Steps back over trailing bytes that are neither '=' nor in the alphabet, such as CR LF, so
  // padding that sits before them is still found.
  while (last > 0) {
    const auto c = static_cast<uint8_t>(t[last - 1]);
    if (c == '=' || dec[c] != kNotInAlphabet) break;
    --last;
  }
  if (last > 0 && t[last - 1] == '=' && n > 0) {
    --n;
    if (last > 1 && t[last - 2] == '=' && n > 0) --n;
  }
  r.resize(n);
  return r;
}

RawByteString MIMEDecodeString(StringView text) { return MIMEDecode(StringToAnsi(text)); }

String Base64EncodeWithAlphabet(const void* buffer, size_t length, const char* alphabet) {
  String r;
  r.reserve(4 * ((length + 2) / 3));
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t k = 0;
  for (; k + 3 <= length; k += 3) {
    const uint32_t v = (uint32_t(p[k]) << 16) | (uint32_t(p[k + 1]) << 8) | p[k + 2];
    r.push_back(static_cast<uint8_t>(alphabet[v >> 18]));
    r.push_back(static_cast<uint8_t>(alphabet[(v >> 12) & 63]));
    r.push_back(static_cast<uint8_t>(alphabet[(v >> 6) & 63]));
    r.push_back(static_cast<uint8_t>(alphabet[v & 63]));
  }
  if (length - k == 1) {
    const uint32_t v = uint32_t(p[k]) << 16;
    r.push_back(static_cast<uint8_t>(alphabet[v >> 18]));
    r.push_back(static_cast<uint8_t>(alphabet[(v >> 12) & 63]));
    r.append(u"==");
  } else if (length - k == 2) {
    const uint32_t v = (uint32_t(p[k]) << 16) | (uint32_t(p[k + 1]) << 8);
    r.push_back(static_cast<uint8_t>(alphabet[v >> 18]));
    r.push_back(static_cast<uint8_t>(alphabet[(v >> 12) & 63]));
    r.push_back(static_cast<uint8_t>(alphabet[(v >> 6) & 63]));
    r.push_back(u'=');
  }
  return r;
}

RawByteString Base64DecodeTolerant(StringView t) {
  if (t.empty()) return RawByteString();
  size_t n = t.size();
  while (n > 1 && t[n - 1] <= 32) --n;
  // n has already dropped trailing bytes up to 32, keeping at least one. expected is three bytes
  // per four characters, minus one for each trailing '=' (up to two): "YWI=" gives 3 - 1 = 2.
  size_t expected = 3 * (n / 4);
  if (n >= 2 && t[n - 1] == u'=' && t[n - 2] == u'=') expected -= std::min<size_t>(expected, 2);
  else if (t[n - 1] == u'=') expected -= std::min<size_t>(expected, 1);
  const auto& tab = TolerantTable().V;
  // Only the low 8 bits of each UTF-16 unit index the table.
  auto val = [&](size_t k) { return tab[static_cast<uint8_t>(t[k] & 0xFF)]; };
  RawByteString r;
  r.reserve(3 * (n / 4) + 3);
  size_t i = 0;
  // A group starts only where four characters remain, so "YWJjYQ" yields "abc". A blank at a group
  // start is skipped. Any other invalid first or second character ends decoding. An invalid third
  // or fourth character still emits the bytes that are already complete, as '=' does in "YWI=".
  while (i + 4 <= n) {
    const int a = val(i);
    if (a == -2) {
      ++i;
      continue;
    }
    if (a < 0) break;
    const int b = val(i + 1);
    if (b < 0) break;
    const int c = val(i + 2);
    if (c < 0) {
      r.push_back(static_cast<char>((a << 2) | (b >> 4)));
      break;
    }
    const int d = val(i + 3);
    if (d < 0) {
      r.push_back(static_cast<char>((a << 2) | (b >> 4)));
      r.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    r.push_back(static_cast<char>((a << 2) | (b >> 4)));
    r.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
    r.push_back(static_cast<char>(((c & 3) << 6) | d));
    i += 4;
  }
  // Caps the output at the length the padding announced.
  if (r.size() > expected) r.resize(expected);
  return r;
}

}  // namespace olvarn
