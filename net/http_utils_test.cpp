/*
 * Unit tests of the HTTP helpers. Each test builds a raw request head, a form body, a cookie or a
 * reply, runs it through the parser, the URL and form decoders or the property publishers, and
 * checks the fields, lists and header text that come out. Requests go through Parsed, which gives
 * a fresh record per call, so request IDs can be compared from one call to the next. The date test
 * changes the process time zone through TZGuard, which puts the earlier TZ value back when the
 * test ends.
 */
#include "net/http_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <string>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/x_string_list.h"

namespace olvarn {
namespace {

// Parses into a fresh record each time. A successful parse takes a new ID from the process-wide
// counter, and the ID comparisons below rely on that.
THTTPRequest Parsed(const std::string& raw) {
  THTTPRequest r;
  r.Parse(raw);
  return r;
}

// Checks the split of the request line into method, URL and version, and that the scheme is http
// on a plain request. URL and Referer stay percent-encoded in the record and are decoded only when
// read through DecodedURL and Referrer.
TEST(HTTPRequest, ParsesRequestLineAndKnownHeaders) {
  const THTTPRequest r = Parsed(
      "POST /a%20b/c?x=1 HTTP/1.1\r\nHost: example.test:8080\r\nUser-Agent: t%2Fa\r\n"
      "Content-Length: 12\r\nCookie: a=1\r\ncookie: b=2\r\nX-Other: v\r\nreferer: /r%C3%A9f\r\n\r\n");
  EXPECT_EQ(r.FMethod, u"POST");
  EXPECT_EQ(r.FScheme, "http");
  EXPECT_EQ(r.FRawURL, "/a%20b/c?x=1");
  EXPECT_EQ(r.FHTTPVersion, "HTTP/1.1");
  EXPECT_EQ(r.FRawHost, "example.test:8080");
  EXPECT_EQ(r.FContentLength, 12);
  EXPECT_EQ(r.FCookie, "b=2");  // a repeated header overwrites the field
  // Seven lines were sent, so a count of 7 means no line was merged or dropped. GetValue below
  // finds the first Cookie, "a=1", whatever the case of the name asked for.
  ASSERT_EQ(r.FFields->Count(), 7);  // ... and the table keeps both
  EXPECT_EQ(r.FFields->GetValue("COOKIE"), "a=1");
  EXPECT_EQ(r.FFields->GetValue("x-other"), "v");
  EXPECT_EQ(r.DecodedURL(), u"/a b/c?x=1");
  // %C3%A9 decodes to the two UTF-8 bytes of é, which are read back as one UTF-16 character.
  EXPECT_EQ(r.Referrer(), u"/réf");
  EXPECT_GT(r.FRequestID, 0u);
  const THTTPRequest next = Parsed("GET / HTTP/1.0\r\n\r\n");
  // IDs come from one shared counter, so a later parse gets a larger one.
  EXPECT_GT(next.FRequestID, r.FRequestID);
}

// Only blanks and tabs right after the colon are dropped. The value's own spacing survives,
// trailing blanks included.
TEST(HTTPRequest, HeaderValueSkipsOptionalWhitespaceOnly) {
  struct Case {
    const char* line;
    const char* value;
  } cases[] = {
      {"Accept:text/html", "text/html"},      // no blank after the colon: nothing lost
      {"Accept: text/html", "text/html"},     // the usual single blank
      {"Accept: \t  text/html", "text/html"}, // several blanks and a tab
      {"Accept:", ""},                        // empty value
      {"Accept: a b  ", "a b  "},             // inner and trailing bytes are kept
  };
  for (const auto& c : cases) {
    const THTTPRequest r = Parsed(std::string("GET / HTTP/1.0\r\n") + c.line + "\r\n\r\n");
    EXPECT_EQ(r.FAccept, c.value) << c.line;
  }
}

// A request line without three parts, or a head with no blank line ending it, leaves the method
// empty, takes no request ID and leaves the field table empty.
TEST(HTTPRequest, UnusableRequestLinesLeaveTheRecordCleared) {
  for (const char* raw : {"GET\r\n\r\n", "GET /only-one-blank\r\n\r\n", "GET / HTTP/1.0", ""}) {
    const THTTPRequest r = Parsed(raw);
    EXPECT_TRUE(r.FMethod.empty()) << raw;
    EXPECT_EQ(r.FRequestID, 0u) << raw;
    // The field table exists even after a failed parse, so Count can be called on it without a
    // null check.
    ASSERT_NE(r.FFields, nullptr);
    EXPECT_EQ(r.FFields->Count(), 0);
  }
}

// Each case appends its lines to a PUT request line and ends the head with a blank line. In every
// faulty case here the expected length is 0, so a refused head exposes no length to frame a body
// with.
TEST(HTTPRequest, HeadsThatCannotFrameTheirBodyAreFlagged) {
  struct Case {
    std::string header;  // the header lines after the request line
    int32_t length;
    THTTPHeadFault fault;
  } cases[] = {
      {"Content-Length: 0\r\n", 0, hhfNone},
      {"Content-Length: 17\r\n", 17, hhfNone},
      {"Content-Length: 17 \t\r\n", 17, hhfNone},  // optional blanks after the value
      {"Content-Length: 2147483647\r\n", 2147483647, hhfNone},
      {"Content-Length: 3, 3\r\n", 3, hhfNone},  // a list of equal values is one value
      {"Content-Length: 4\r\ncontent-length: 4\r\n", 4, hhfNone},
      {"Content-Length: 2147483648\r\n", 0, hhfContentTooLarge},
      {"Content-Length: 99999999999999999999\r\n", 0, hhfContentTooLarge},
      // Digits only: everything else once read as 0, hiding a request in the body.
      {"Content-Length: 12abc\r\n", 0, hhfMalformed},
      {"Content-Length: +3\r\n", 0, hhfMalformed},
      {"Content-Length: -5\r\n", 0, hhfMalformed},
      {"Content-Length: 0x10\r\n", 0, hhfMalformed},
      {"Content-Length: abc\r\n", 0, hhfMalformed},
      {"Content-Length:\r\n", 0, hhfMalformed},
      {"Content-Length: 3, 10\r\n", 0, hhfMalformed},
      {"Content-Length: 3,\r\n", 0, hhfMalformed},
      {"Content-Length: 3\r\nContent-Length: 10\r\n", 0, hhfMalformed},  // once the last one won
      {"Content-Length: 99999999999\r\nContent-Length: 1\r\n", 0, hhfMalformed},
      // A length beside a transfer coding, in either order; a coding alone.
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 0, hhfMalformed},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 0, hhfMalformed},
      {"Transfer-Encoding: chunked\r\n", 0, hhfTransferEncoding},
      // Lines another reader would take apart otherwise.
      {"Content-Length : 5\r\n", 0, hhfMalformed},
      {"X-A: 1\r\n Content-Length: 5\r\n", 0, hhfMalformed},  // folded line
      {"X-A\r\nContent-Length: 5\r\n", 0, hhfMalformed},      // line without a colon
      {"X-A: 1\nContent-Length: 5\r\n", 0, hhfMalformed},      // bare LF
      {"X-A: 1\rContent-Length: 5\r\n", 0, hhfMalformed},      // bare CR
      {std::string("X-A: 1\0\r\nContent-Length: 5\r\n", 29), 0, hhfMalformed},
      {": 1\r\n", 0, hhfMalformed},
  };
  // When two faults meet, the larger enum value stays. For example, 99999999999 first sets
  // hhfContentTooLarge; the following 1 then disagrees and sets hhfMalformed, which is larger and
  // wins.
  for (const auto& c : cases) {
    const THTTPRequest r = Parsed("PUT / HTTP/1.0\r\n" + c.header + "\r\n");
    EXPECT_EQ(r.FMethod, u"PUT") << c.header;
    EXPECT_EQ(r.FContentLength, c.length) << c.header;
    EXPECT_EQ(r.FHeadFault, c.fault) << c.header;
  }
  // A bare LF in the request line is a line end to other readers.
  EXPECT_EQ(Parsed("GET / HTTP/1.0\nContent-Length: 5\r\n\r\n").FHeadFault, hhfMalformed);
  // A well-formed head with an unrelated header stays hhfNone, so parsing alone does not set a
  // fault.
  EXPECT_EQ(Parsed("GET / HTTP/1.0\r\nHost: h\r\n\r\n").FHeadFault, hhfNone);
}

// The head is parsed in time proportional to its size: every header line
// once looked through all the earlier ones, so a 64 KiB head of "a:" lines
// cost seconds of the server's processor. Measured as the parser's own
// processor time (best of three, so other load hardly counts) for eight
// times as many lines: about eight times as much for a linear parser, 64
// times for a quadratic one. The speed itself is measured in
// bench/http_server.cpp.
TEST(HTTPRequest, ParsingTimeGrowsWithTheHeadNotItsSquare) {
  // Each "a:" line is a valid header with an empty value, so the parse never stops early on a
  // fault and every line lands in the table.
  auto head = [](int lines) {
    std::string h = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < lines; ++i) h += "a:\r\n";
    return h + "\r\n";
  };
  // Thread CPU time leaves out time the thread spends descheduled, and the minimum over three runs
  // drops slow outliers.
  auto seconds = [](const std::string& h) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      timespec t0{}, t1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      THTTPRequest r;
      r.Parse(h);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      EXPECT_EQ(r.FHeadFault, hhfNone);
      best = std::min(best, double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9);
    }
    return best;
  };
  const std::string small = head(1000), large = head(8000);
  const double s = seconds(small), l = seconds(large);
  EXPECT_EQ(Parsed(large).FFields->Count(), 8000);
  // Eight times the lines may take up to 24 times as long: three times the linear ratio of 8, and
  // well under the quadratic 64. The extra 5 ms keeps very small timings from failing on clock
  // granularity.
  EXPECT_LT(l, 24 * s + 0.005) << "1000 lines: " << s << " s, 8000 lines: " << l << " s";
}

// Name lookups ignore case and find the first match. SetValue changes that first match or appends
// a new line. Out-of-range indexes give empty text or false instead of failing.
TEST(HTTPFields, LookupsAndBounds) {
  THTTPFields f;
  f.Add("Name", "1");
  f.Add("name", "2");
  // Both "Name" and "name" match NAME; the first one, index 0, is returned.
  EXPECT_EQ(f.IndexOfName("NAME"), 0);
  EXPECT_EQ(f.IndexOfName("none"), -1);
  f.SetValue("NAME", "3");
  EXPECT_EQ(f.GetValueFromIndex(0), "3");
  f.SetValue("new", "4");
  // The first SetValue updated index 0 and the second appended "new", so the table has three
  // lines.
  EXPECT_EQ(f.Count(), 3);
  EXPECT_EQ(f.GetValueFromIndex(-1), "");
  EXPECT_EQ(f.GetValueFromIndex(f.Count()), "");
  EXPECT_EQ(f.GetName(f.Count()), "");
  EXPECT_TRUE(f.SameValueStr(1, "2"));
  EXPECT_FALSE(f.SameValueStr(5, "2"));
  TXStringList lines;
  f.AddToStrings(lines);
  ASSERT_EQ(lines.Count(), 3);
  // AddToStrings writes name=value in table order, so the appended line comes last.
  EXPECT_EQ(lines[2], u"new=4");
}

// The default mode turns a blank into + and encodes /, = and &. cURLPathStyle uses %20 and keeps
// /. cURLKeepFirstEquals leaves only the first = raw, and cURLKeepAmpersand keeps &. In the
// default mode ~ is encoded while ! * - . _ are kept.
TEST(URLCoding, EncodeFlags) {
  struct Case {
    const char* in;
    int flags;
    const char* out;
  } cases[] = {
      {"a b/c", 0, "a+b%2Fc"},
      {"a b/c", cURLPathStyle, "a%20b/c"},
      {"x=1=2", cURLKeepFirstEquals, "x=1%3D2"},
      {"x=1=2", 0, "x%3D1%3D2"},
      {"a&b", 0, "a%26b"},
      {"a&b", cURLKeepAmpersand, "a&b"},
      {"AZaz09!*-._~", 0, "AZaz09!*-._%7E"},
      {"\xC3\xA9", 0, "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLEncodeRaw(c.in, c.flags), c.out) << c.in << " " << c.flags;
  // The UTF-16 text is made UTF-8 first, so é becomes %C3%A9; the blank becomes + and the first =
  // stays raw.
  EXPECT_EQ(URLEncodeUTF8(u"é =", cURLKeepFirstEquals), "%C3%A9+=");
}

// A bad or cut-off percent escape decodes to a single ?: %zz1 gives ?1, and a trailing % or %4
// gives ?. Hex digits may be upper or lower case.
TEST(URLCoding, Decode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%20c", "a b c"}, {"%41%4a%4A", "AJJ"}, {"%zz1", "?1"}, {"100%", "100?"}, {"%4", "?"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLDecodeRaw(c.in), c.out) << c.in;
  EXPECT_EQ(URLDecodeUTF8("caf%C3%A9"), u"café");
}

// Both & and ; split the text. With quoteChar NUL the quote may be written %00, and everything
// between two %00 stays one piece, its & and ; included.
TEST(URLCoding, SplitParams) {
  TXStringList list;
  SplitURLParams("a=1&b=2;c=3&d=%41", list, '\0');
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[3], u"d=A");
  TXStringList quoted;
  SplitURLParams("a=%00x&y;z%00&b=2", quoted, '\0');
  ASSERT_EQ(quoted.Count(), 2);
  // The first piece runs from a= to the second %00, and the & after it ends the piece, so b=2 is
  // the second one.
  EXPECT_EQ(quoted[0], String(u"a=") + u'\0' + u"x&y;z" + u'\0');
  TXStringList empties;
  SplitURLParams("a&&b", empties, '\0');
  // a&&b gives three entries because SplitURLParams keeps the empty piece; URLParams below drops
  // it.
  EXPECT_EQ(empties.Count(), 3);
}

// A value that decodes to a double-quoted string with valid JSON escapes is unescaped to UTF-8. An
// invalid escape such as \q leaves the value as sent, quotes included. A repeated name keeps its
// last value.
TEST(FormParams, URLEncodedAndJSONValues) {
  TStringRessourceList list;
  DecodeFormParams(
      "a=1&s=%22line%5Cnnext%20%5Cu00e9%22&bad=%22not%20%5Cq%20json%22&a=2&n=%22%22", list);
  EXPECT_EQ(list.DataFromName(u"a"), "2");  // a later value overwrites
  EXPECT_EQ(list.DataFromName(u"s"), "line\nnext \xC3\xA9");
  EXPECT_EQ(list.DataFromName(u"bad"), "\"not \\q json\"");
  EXPECT_EQ(list.DataFromName(u"n"), "");
  // The four entries are a, s, bad and n: the second a replaced the first instead of adding an
  // entry.
  EXPECT_EQ(list.Count(), 4);
}

// Each part is stored under its name. A part with a filename adds <name>_FILENAME (URL-decoded),
// <name>_CONTENTTYPE when one is given, <name>_DATA and <name>_DATASIZE; a plain field adds
// <name>SIZE. The CR LF before each boundary is not part of the data.
TEST(FormParams, MultipartParts) {
  const std::string body =
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"field\"\r\n"
      "\r\n"
      "value one\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"up\"; filename=\"a%20b.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "first line\r\nsecond line\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"raw\"; filename=\"r.bin\"\r\n"
      "\r\n"
      "kept first line\r\nlast\r\n"
      "--XYZ--\r\n";
  TStringRessourceList list;
  DecodeMultipartForm(body, list);
  EXPECT_EQ(list.DataFromName(u"field"), "value one");
  // 9 is the length of "value one" without the CR LF before the next boundary.
  EXPECT_EQ(list.DataFromName(u"fieldSIZE"), "9");
  EXPECT_EQ(list.DataFromName(u"up_FILENAME"), "a b.txt");
  EXPECT_EQ(list.DataFromName(u"up_CONTENTTYPE"), "text/plain");
  EXPECT_EQ(list.DataFromName(u"up_DATA"), "first line\r\nsecond line");
  // 23 = 10 + 2 + 11: both lines and the CR LF between them, without the one before the boundary.
  EXPECT_EQ(list.DataFromName(u"up_DATASIZE"), "23");
  // A file part without a Content-Type line keeps its first data line.
  EXPECT_EQ(list.DataFromName(u"raw_DATA"), "kept first line\r\nlast");
  EXPECT_EQ(list.IndexOf(u"raw_CONTENTTYPE"), -1);
  // The same body through the form decoder (it begins with "-").
  TStringRessourceList viaForm;
  DecodeFormParams(body, viaForm);
  // Equal counts show the form decoder took the multipart path for this body.
  EXPECT_EQ(viaForm.Count(), list.Count());
}

// Truncated or malformed bodies must end decoding without an exception and with at most two
// entries each.
TEST(FormParams, MalformedMultipartStopsQuietly) {
  for (const char* body : {"-", "--B", "--B\r\n", "--B\r\nx\r\n", "--B\r\nContent-Disposition: x\r\n\r\n",
                           "--B\r\nnot a boundary\r\n--C\r\n\r\n"}) {
    TStringRessourceList list;
    DecodeMultipartForm(body, list);
    EXPECT_LE(list.Count(), 2) << body;
  }
}

// Name and value are URL-encoded in the default mode, so = and ; in the value cannot end the pair.
// The attributes follow in a fixed order, and Version=1 comes last.
TEST(Cookie, HeaderValues) {
  TCookie c;
  c.Name = u"sid é";
  c.Value = u"a=b;c";
  EXPECT_EQ(c.GetHeaderValue(), "Set-Cookie: sid+%C3%A9=a%3Db%3Bc; Version=1\r\n");
  c.HttpOnly = c.Secure = true;
  c.SameSite = cssLax;
  c.Comment = u"x y";
  c.Domain = u"example.test";
  c.Path = u"/";
  EXPECT_EQ(c.GetHeaderValue(),
            "Set-Cookie: sid+%C3%A9=a%3Db%3Bc; HttpOnly; Secure; SameSite=Lax; Comment=x+y; "
            "Domain=example.test; Path=/; Version=1\r\n");
  c.SameSite = cssStrict;
  EXPECT_NE(c.GetHeaderValue().find("SameSite=Strict; "), std::string::npos);
  // MaxAge 0: expires now, in GMT.
  c.MaxAgeInSecond = 0;
  // The expiry is formatted from the clock at call time, so it is compared with dates taken just
  // before and just after the call. One of them matches even if a second boundary passed in
  // between.
  const std::string before = Utf16ToUtf8(FormatHTTPDate(NowUTC()));
  const std::string h = c.GetHeaderValue();
  const std::string after = Utf16ToUtf8(FormatHTTPDate(NowUTC()));
  const size_t at = h.find("Expires=");
  ASSERT_NE(at, std::string::npos);
  // 8 skips "Expires=", and the formatted date has the same length as the sample taken before.
  const std::string got = h.substr(at + 8, before.size());
  EXPECT_TRUE(got == before || got == after) << got;
}

// AddCookie and the Cookies.<name> property replace a cookie by name, whatever the case. The
// property keeps the name as written there and sets max age, path and domain.
TEST(Reply, CookiesReplaceByNameAndPropertyWrites) {
  THTTPReply reply;
  reply.CookieDomain = u"d.test";
  auto a = std::make_unique<TCookie>();
  a->Name = u"Sid";
  a->Value = u"1";
  reply.AddCookie(std::move(a));
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"Cookies.SID", Variant(u"2")));
  ASSERT_EQ(reply.Cookies().size(), 1u);
  const TCookie& c = *reply.Cookies()[0];
  EXPECT_EQ(c.Name, u"SID");
  EXPECT_EQ(c.Value, u"2");
  // 7776000 = 90 days × 86400 seconds.
  EXPECT_EQ(c.MaxAgeInSecond, 7776000);
  EXPECT_EQ(c.Path, u"/");
  EXPECT_EQ(c.Domain, u"d.test");
  // Every other name goes to the publisher.
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"StatusCode", Variant(u"201")));
  EXPECT_EQ(reply.ErrorCode, 201);
  // A StatusCode that is not a number raises the variant cast error instead of returning false.
  EXPECT_THROW(reply.SetPropertyAsVariant(u"StatusCode", Variant(u"x")), EVariantTypeCastError);
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"ContentType", Variant(u"application/json")));
  EXPECT_EQ(reply.Content.MimeType, "application/json");
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"ContentDisposition", Variant(u"inline; filename=\"é.txt\"")));
  EXPECT_EQ(reply.ContentDispositionUTF8, "inline; filename=\"\xC3\xA9.txt\"");
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"AdditionalHeader", Variant(u"X-A: 1")));
  EXPECT_EQ(reply.AdditionalHeaderUTF8, "X-A: 1");
  EXPECT_TRUE(reply.SetPropertyAsVariant(u"CustomHeaders.X-Frame-Options", Variant(u"DENY")));
  EXPECT_EQ(reply.CustomHeaders.GetValue(u"X-Frame-Options"), u"DENY");
  EXPECT_FALSE(reply.SetPropertyAsVariant(u"Unknown", Variant(u"x")));
  EXPECT_FALSE(reply.SetPropertyAsVariant(u"Expire", Variant(5)));  // public, not published
  // Write-only texts are listed as writable only; integers are not listed.
  TXStringList readable, writable;
  reply.CollectReadableProperties(readable);
  reply.CollectWriteableProperties(writable);
  // The readable names list each custom header as CustomHeaders.<name> after the list itself.
  // Write-only and integer properties are absent.
  EXPECT_EQ(readable.CommaText(), u"ContentType,CustomHeaders,CustomHeaders.X-Frame-Options");
  EXPECT_EQ(writable.CommaText(), u"ContentType,ContentDisposition,AdditionalHeader");  // lists have no setter
  EXPECT_EQ(reply.GetPropertyAsVariant(u"ContentType").AsString(), u"application/json");
  // The write-only AdditionalHeader reads back as an empty variant even though it was set above.
  EXPECT_TRUE(reply.GetPropertyAsVariant(u"AdditionalHeader").IsEmpty());
  EXPECT_EQ(reply.ClassName(), u"THTTPReply");
}

// The helper publishes the request's text properties, then the cookie, URL, form and merged
// parameter lists, each followed by one name per entry. Params entries also get a .data name, and
// Params holds c, f, p and q: the cookie, form and URL names merged.
TEST(RequestHelper, PublishesTheRequestByName) {
  THTTPRequest r = Parsed(
      "POST /f/x%20y.html?p=url&q=2 HTTP/1.0\r\nHost: h.test\r\nCookie: c=3\r\nContent-Length: 6\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: a%20b\r\n\r\n");
  r.FContentData = "f=form";
  r.RemoteAddr = u"10.0.0.7";
  THTTPRequestHelper h(r);
  IVYXProperties& props = h;
  TXStringList names;
  props.CollectReadableProperties(names);
  EXPECT_EQ(names.CommaText(),
            u"URL,Referrer,Referer,Origin,Host,RemoteAddr,Method,UserAgent,FileName,ContentType,ContentData,"
            u"Cookies,Cookies.c,URLParams,URLParams.p,URLParams.q,FormParams,FormParams.f,FormParams.f.data,"
            u"Params,Params.c,Params.c.data,Params.f,Params.f.data,Params.p,Params.p.data,Params.q,"
            u"Params.q.data,PrivateParams,CSRF");
  struct Case {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"URL", u"/f/x y.html?p=url&q=2"}, {u"FileName", u"/f/x y.html"}, {u"Host", u"h.test"},
      {u"RemoteAddr", u"10.0.0.7"},        {u"Method", u"POST"},          {u"UserAgent", u"a b"},
      {u"ContentData", u"f=form"},         {u"URLParams.q", u"2"},        {u"Params.p", u"url"},
      {u"FormParams.f", u"form"},          {u"Cookies.c", u"3"},
  };
  // FileName is the decoded URL without its query, and UserAgent is percent-decoded like the URL.
  for (const auto& c : cases)
    EXPECT_EQ(props.GetPropertyAsVariant(c.name).AsString(), c.value) << Utf16ToUtf8(c.name);
  // Read-only texts refuse writes; lists and CSRF take them.
  EXPECT_FALSE(props.SetPropertyAsVariant(u"URL", Variant(u"/other")));
  // Writing PrivateParams.<name> stores name=value in that list.
  EXPECT_TRUE(props.SetPropertyAsVariant(u"PrivateParams.user", Variant(u"ann")));
  EXPECT_EQ(h.PrivateParams().Values(u"user"), u"ann");
  EXPECT_TRUE(props.SetPropertyAsVariant(u"CSRF", Variant(u"t0k")));
  EXPECT_EQ(h.CSRF(), "t0k");
  EXPECT_EQ(props.GetPropertyAsVariant(u"CSRF").AsString(), u"t0k");
}

// A CR, LF or NUL in a cookie's path or domain, or in a reply header line, raises
// EHTTPInvalidHeader before the text is written, so a value cannot begin a header line of its own.
TEST(ReplyHeader, LineBreaksInNamesAndValuesAreRefused) {
  TCookie c;
  c.Name = u"sid";
  c.Value = u"1";
  const String bad[] = {u"/\r\nSet-Cookie: evil=1", u"/\n", u"/\r", String(u"/\0x", 3)};
  for (const String& b : bad) {
    c.Path = b;
    EXPECT_THROW(c.GetHeaderValue(), EHTTPInvalidHeader);
    // Path is reset each round so that only the field under test holds the bad text.
    c.Path = u"/";
    c.Domain = b;
    EXPECT_THROW(c.GetHeaderValue(), EHTTPInvalidHeader);
    c.Domain.clear();
  }
  EXPECT_EQ(CheckedReplyHeaderLines("X-A: 1\r\nX-B: 2"), "X-A: 1\r\nX-B: 2\r\n");  // the last line gets its end
  EXPECT_EQ(CheckedReplyHeaderLines("X-A: 1\r\n"), "X-A: 1\r\n");
  EXPECT_EQ(CheckedReplyHeaderLines(""), "");
  // Refused here: a blank line that would end the header and start a body, a bare LF, a bare CR in
  // a value, and a CR inside a name.
  for (const char* bad : {"X-A: 1\r\n\r\n<html>", "X-A: 1\nSet-Cookie: e=1\r\n", "X-A: 1\rX\r\n", "X\r: 1\r\n"})
    EXPECT_THROW(CheckedReplyHeaderLines(bad), EHTTPInvalidHeader) << bad;
  // The message names the header whose name or value was refused.
  try {
    CheckReplyHeaderText("Content-Type", "text/html\r\nSet-Cookie: e=1");
    FAIL();
  } catch (const EHTTPInvalidHeader& e) {
    EXPECT_EQ(e.Message(), u"Reply header \"Content-Type\" holds CR, LF or NUL");
  }
}

// Params takes each name from the URL first, then the form body, then the cookies. p appears in
// all three and keeps its URL value.
TEST(RequestHelper, ParameterPrecedenceAndLists) {
  THTTPRequest r = Parsed(
      "POST /f/x.html?p=url&q=2&&k=%C3%A9 HTTP/1.0\r\nCookie: p=cookie; c=3; ; bare\r\n"
      "Content-Length: 13\r\nUser-Agent: a%20b\r\nOrigin: http://o.test\r\n\r\n");
  r.FContentData = "p=form&f=form";
  THTTPRequestHelper h(r);
  EXPECT_EQ(h.FileName(), u"/f/x.html");
  EXPECT_EQ(h.UserAgent(), u"a b");
  EXPECT_EQ(h.Origin(), u"http://o.test");
  // The cookie header has four pieces between its semicolons, and each one, the blank one
  // included, gives an entry.
  ASSERT_EQ(h.Cookies().Count(), 4);
  EXPECT_EQ(h.Cookies()[1], u"c=3");
  EXPECT_EQ(h.Cookies()[3], u"=");  // an entry without "="
  EXPECT_EQ(h.URLParams().Count(), 3);  // the empty piece is dropped
  EXPECT_EQ(h.URLParams()[2], u"k=é");
  TStringRessourceList& p = h.Params();
  EXPECT_EQ(p.DataFromName(u"p"), "url");  // URL over form over cookie
  EXPECT_EQ(p.DataFromName(u"f"), "form");
  EXPECT_EQ(p.DataFromName(u"c"), "3");
  // Without a Content-Length the body is not decoded.
  THTTPRequest noLength = Parsed("POST / HTTP/1.0\r\n\r\n");
  noLength.FContentData = "a=1";
  THTTPRequestHelper h2(noLength);
  // FContentLength stays 0, so the three bytes set by hand are not decoded.
  EXPECT_EQ(h2.FormParams().Count(), 0);
}

// Sets TZ for one scope and afterwards restores the old value, or removes TZ if there was none.
// tzset makes the C library reread TZ both times.
class TZGuard {
 public:
  explicit TZGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TZGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Records whether TZ existed at all, since restoring an empty value differs from removing it.
  bool had_ = false;
  std::string old_;
};

// FormatHTTPDate formats its argument as GMT without converting it, a leap day and a date in 1899
// included. DateTimeToHTTPDate converts from local time first.
TEST(HTTPDate, FormatAndTrueUTCConversionAcrossDaylightSaving) {
  EXPECT_EQ(FormatHTTPDate(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0)), u"Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(EncodeDateTime(2000, 2, 29, 0, 0, 0, 0)), u"Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(EncodeDateTime(1899, 12, 30, 23, 59, 59, 0)), u"Sat, 30 Dec 1899 23:59:59 GMT");
  TZGuard tz("Europe/Paris");
  // Winter is one hour ahead of GMT, summer two: each date uses its own offset.
  EXPECT_EQ(DateTimeToHTTPDate(EncodeDateTime(2026, 1, 15, 12, 0, 0, 0)), "Thu, 15 Jan 2026 11:00:00 GMT");
  // July noon in Paris is 10:00 GMT, using the summer offset of two hours rather than January's
  // one.
  EXPECT_EQ(DateTimeToHTTPDate(EncodeDateTime(2026, 7, 15, 12, 0, 0, 0)), "Wed, 15 Jul 2026 10:00:00 GMT");
}

}  // namespace
}  // namespace olvarn
