#include "core/base64.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/code_page.h"

namespace olvarn {
namespace {

TEST(Base64, MIMEEncode) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {"", ""}, {"\xFF\xFE\xFD", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(MIMEEncode(c.in), c.out);
    EXPECT_EQ(MIMEEncode(c.in, TMIMELineBreak::CRLF), c.out);
  }
}

TEST(Base64, MIMELineBreaks) {
  std::string in57(57, '\x5A'), in58(58, '\x5A');
  const RawByteString e57 = MIMEEncode(in57, TMIMELineBreak::CRLF);
  EXPECT_EQ(e57.size(), 76u);
  EXPECT_EQ(e57.find('\r'), std::string::npos);
  const RawByteString e58 = MIMEEncode(in58, TMIMELineBreak::CRLF);
  ASSERT_EQ(e58.size(), 82u);
  EXPECT_EQ(e58.substr(76, 2), "\r\n");
  EXPECT_EQ(e58.substr(78), "Wg==");
  // 114 bytes: exactly two lines, no break after the last character.
  const RawByteString e114 = MIMEEncode(std::string(114, 'q'), TMIMELineBreak::CRLF);
  EXPECT_EQ(e114.size(), 154u);
  EXPECT_NE(e114.back(), '\n');

  // The output is what OpenSSL writes, lines joined by CR LF.
  std::string data;
  for (int k = 0; k < 1000; ++k) data.push_back(static_cast<char>(k * 37));
  std::string ref(4 * ((data.size() + 2) / 3) + 1, '\0');
  ref.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()),
                             reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())));
  EXPECT_EQ(MIMEEncode(data), ref);
  std::string withBreaks;
  for (size_t k = 0; k < ref.size(); k += 76) withBreaks += (k ? "\r\n" : "") + ref.substr(k, 76);
  EXPECT_EQ(MIMEEncode(data, TMIMELineBreak::CRLF), withBreaks);
  EXPECT_EQ(MIMEDecode(withBreaks), data);
  EXPECT_EQ(MIMEDecode(ref), data);
  for (size_t n = 0; n < 80; ++n)
    EXPECT_EQ(MIMEDecode(MIMEEncode(data.substr(0, n), TMIMELineBreak::CRLF)), data.substr(0, n)) << n;
}

TEST(Base64, MIMEDecodeTolerance) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"YWJj", "abc"},         {"YQ==", "a"},           {"YWI=", "ab"},        {"YQ", ""},
      {"", ""},                {"YWJj\r\nYWJj", "abcabc"}, {"  YWJj  ", "abc"}, {"YWJjYQ", "abca"},
      {"YWJjYWI", "abcab"},    {"*YW*Jj", "a\x60\x09"}, {"YWJjYQ==\r\n", "abca"},
  };
  for (const auto& c : cases) EXPECT_EQ(MIMEDecode(c.in), c.out) << c.in;
  // A group is the four characters after its first alphabet character: a
  // break inside a group is read as part of it.
  EXPECT_NE(MIMEDecode("YW\r\nJj"), "abc");
  EXPECT_EQ(MIMEDecodeString(u"YWJj"), "abc");
}

TEST(Base64, AlphabetCodec) {
  const std::string bytes = "\xFB\xFF\xBF";
  EXPECT_EQ(Base64EncodeWithAlphabet(bytes.data(), bytes.size(), kBase64StandardAlphabet), u"+/+/");
  EXPECT_EQ(Base64EncodeWithAlphabet(bytes.data(), bytes.size(), kBase64URLAlphabet), u"-_-_");
  EXPECT_EQ(Base64EncodeWithAlphabet("a", 1, kBase64StandardAlphabet), u"YQ==");
  EXPECT_EQ(Base64EncodeWithAlphabet("ab", 2, kBase64StandardAlphabet), u"YWI=");
  EXPECT_EQ(Base64EncodeWithAlphabet("", 0, kBase64StandardAlphabet), u"");

  struct Case {
    StringView in;
    std::string_view out;
  } cases[] = {
      {u"YWJj", "abc"}, {u"YWJj\r\n", "abc"}, {u"+/+/", "\xFB\xFF\xBF"}, {u"-_-_", "\xFB\xFF\xBF"},
      {u"+_-/", "\xFB\xFF\xBF"}, {u"YQ==", "a"}, {u"YWI=", "ab"}, {u"", ""}, {u" YWJj", "abc"},
      {u"YWJj!YWJj", "abc"},  // an invalid character at a group start ends decoding
      {u"YWJjYQ", "abc"},     // no group can start in the last two characters
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeTolerant(c.in), c.out) << U8(c.in);
}

TEST(Base64, DecodersStayInsideArbitraryInput) {
  // Random texts over the alphabet, padding, blanks and stray bytes: every
  // decoder reads only inside its input and returns no more than it can hold.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const std::string pool = "ABCxyz019+/-_=\r\n \t*\x00\xFF";
  for (int round = 0; round < 2000; ++round) {
    std::string t(next() % 40, '\0');
    for (auto& c : t) c = pool[(next() >> 8) % pool.size()];
    const RawByteString m = MIMEDecode(t);
    EXPECT_LE(m.size(), 3 * (t.size() / 4) + 3);
    const String w(t.begin(), t.end());
    EXPECT_LE(Base64DecodeTolerant(w).size(), 3 * (t.size() / 4));
  }
}

}  // namespace
}  // namespace olvarn
