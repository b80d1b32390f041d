/*
 * Tests the downloader and the SplitURL parser against a loopback HTTP server that answers each
 * request from a lambda and records what it received. Each download test builds a canned answer,
 * calls DownloadURL with a deadline in milliseconds, then checks both sides. The downloader's side
 * is the returned status, body, headers and progress. The server's side is the recorded request:
 * method, target, headers and body.
 */
#include "core/downloads.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/code_page.h"
#include "core/test_support/http_server.h"

using namespace olvarn;
using olvarn::testing::THttpAnswer;
using olvarn::testing::THttpRequest;
using olvarn::testing::TLoopbackHttpServer;

namespace {

// Produces a gzip stream, not raw deflate: windowBits 15 + 16 asks zlib for the gzip header and
// trailer. The buffer is compressBound plus 32 bytes for that wrapper, so a single Z_FINISH call
// fits the whole output, which is then cut to total_out.
std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// Server, port, object, user and password start as u0 and p0, so each case shows which fields a
// URL overwrites and which it leaves alone. The password keeps everything after the first colon
// (s3cr:et). A non-numeric port gives 80. Text without a scheme leaves the server empty.
TEST(Downloads, SplitURL) {
  struct Case {
    const char16_t* url;
    const char16_t* server;
    int port;
    const char16_t* obj;
    const char16_t* user;
    const char16_t* pass;
    bool secure;
  } cases[] = {
      {u"https://example.org/a/b?c=d", u"example.org", 443, u"/a/b?c=d", u"u0", u"p0", true},
      {u"HTTPS://example.org/x", u"example.org", 443, u"/x", u"u0", u"p0", true},
      {u"http://bob:s3cr:et@host.lan:8080", u"host.lan", 8080, u"", u"bob", u"s3cr:et", false},
      {u"http://host:abc/p", u"host", 80, u"/p", u"u0", u"p0", false},
      {u"http://alice@host/p", u"host", 80, u"/p", u"alice", u"", false},
      {u"no-scheme-here", u"", 80, u"", u"u0", u"p0", false},
  };
  for (const Case& c : cases) {
    TServerPortAuth info;
    info.AuthUser = u"u0";
    info.AuthPass = u"p0";
    SplitURL(c.url, info);
    SCOPED_TRACE(Utf16ToUtf8(c.url));
    EXPECT_EQ(info.Server, c.server);
    EXPECT_EQ(info.Port, c.port);
    EXPECT_EQ(info.Obj, c.obj);
    EXPECT_EQ(info.AuthUser, c.user);
    EXPECT_EQ(info.AuthPass, c.pass);
    EXPECT_EQ(info.Secure, c.secure);
  }
}

TEST(Downloads, GetWithHeadersCredentialsAndGzipBody) {
  // 300000 identical bytes compress to a tiny gzip body. This keeps ContentSize, the compressed
  // length, clearly apart from the decompressed length that progress reaches.
  const std::string body(300000, 'z');
  TLoopbackHttpServer server([&](const THttpRequest&) {
    return THttpAnswer{TLoopbackHttpServer::Answer(200, "Fine", Gzip(body),
                                                   "Content-Type: text/plain; charset=utf-8\r\n"
                                                   "Content-Encoding: gzip\r\nX-Extra: 1\r\n")};
  });
  TWinInetDownloader d;
  d.SetReferrer(u"http://referrer.example/");
  d.AdditionnalHeaders().Add(u"X-Asked: yes");
  d.SetAuthUser(u"user");
  d.SetAuthPass(u"pass");
  int progressCalls = 0;
  int64_t lastProgress = 0;
  d.OnProgress = [&](TWinInetDownloader* sender) {
    ++progressCalls;
    EXPECT_GE(sender->ProgressDataSize(), lastProgress);
    lastProgress = sender->ProgressDataSize();
  };
  EXPECT_EQ(d.DownloadURL(U16(server.Url("/file?x=1")), 30000), 200);
  EXPECT_EQ(d.Data(), body);
  EXPECT_EQ(d.ContentTypeU(), u"text/plain; charset=utf-8");
  EXPECT_EQ(d.StatusText(), u"Fine");
  // ContentSize counts the bytes on the wire, while the last progress callback saw the
  // decompressed size (lastProgress == body.size()). After the download ends, ProgressDataSize
  // reads 0.
  EXPECT_EQ(d.ContentSize(), static_cast<int64_t>(Gzip(body).size()));
  EXPECT_EQ(d.ProgressDataSize(), 0);
  EXPECT_GE(progressCalls, 1);
  EXPECT_EQ(lastProgress, static_cast<int64_t>(body.size()));
  // At least the status line plus the three header lines the answer sent, so indexing [0] is in
  // range.
  ASSERT_GE(d.ResponseRawHeaders().Count(), 4);
  EXPECT_EQ(d.ResponseRawHeaders()[0], u"HTTP/1.1 200 Fine");
  EXPECT_NE(d.ResponseRawHeaders().IndexOf(u"X-Extra: 1"), -1);

  const THttpRequest req = server.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/file?x=1");
  EXPECT_EQ(req.Header("X-Asked"), "yes");
  EXPECT_EQ(req.Header("Referer"), "http://referrer.example/");
  // The Basic credentials header that the user and password set above are expected to produce.
  EXPECT_EQ(req.Header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_NE(req.Header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(req.Header("User-Agent").rfind("Mozilla/5.0 ", 0), 0u);
}

TEST(Downloads, PostSendsBodyAndContentType) {
  TLoopbackHttpServer server([](const THttpRequest& r) {
    return THttpAnswer{TLoopbackHttpServer::Answer(201, "Created", "got " + r.body)};
  });
  TWinInetDownloader d;
  TContentData upload;
  upload.SetPlainText(u"Voulez-vous continuer ?");
  // Passing an upload without a method sends POST. Pure ASCII text goes out as bare text/plain,
  // with no charset.
  EXPECT_EQ(d.DownloadURL(U16(server.Url("/t")), 30000, &upload), 201);
  EXPECT_EQ(d.Data(), "got Voulez-vous continuer ?");
  THttpRequest req = server.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "text/plain");

  upload.SetPlainText(u"Été");
  // Non-ASCII text is sent as its UTF-8 bytes with charset=utf-8, and the method argument replaces
  // POST.
  EXPECT_EQ(d.DownloadURL(U16(server.Url("/t")), 30000, &upload, u"PUT"), 201);
  req = server.Requests().at(1);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.body, "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(req.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Downloads, ShortBodyStalledServerAndNoServerGiveStatusZero) {
  TLoopbackHttpServer shortBody([](const THttpRequest&) {
    return THttpAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly this"};
  });
  TWinInetDownloader d;
  // The server promises 1000 bytes but closes after nine. A short body counts as a failure, status
  // 0, with no partial data kept.
  EXPECT_EQ(d.DownloadURL(U16(shortBody.Url("/")), 5000), 0);
  EXPECT_EQ(d.Data(), "");

  // Headers and part of the body, then a minute of silence: the download gives
  // up at its own deadline, long before the server would go on.
  TLoopbackHttpServer stalled([](const THttpRequest&) {
    return THttpAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nstart", 60000};
  });
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms deadline against a server that stays silent for a minute. The 30-second bound checks
  // that the deadline, not the server, ends the call.
  EXPECT_EQ(d.DownloadURL(U16(stalled.Url("/")), 300), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(d.Data(), "");
  EXPECT_EQ(d.StatusText(), u"");

  // Without "//" the text is no URL to fetch, so the call gives 0 before any connection.
  EXPECT_EQ(d.DownloadURL(u"no-double-slash", 1000), 0);
  // A cached copy only: nothing is cached, nothing is sent.
  EXPECT_EQ(d.DownloadURL(U16(stalled.Url("/")), -1), 0);
  // The cache-only call added no request, so the stalled server saw only the first one.
  EXPECT_EQ(stalled.Requests().size(), 1u);
}

TEST(Downloads, ErrorStatusKeepsItsBody) {
  TLoopbackHttpServer server([](const THttpRequest&) {
    return THttpAnswer{TLoopbackHttpServer::Answer(404, "Not Found", "nothing here")};
  });
  TWinInetDownloader d;
  // An HTTP error status is returned as is, and its body and reason phrase stay readable like a
  // success's.
  EXPECT_EQ(d.DownloadURL(U16(server.Url("/missing")), 30000), 404);
  EXPECT_EQ(d.Data(), "nothing here");
  EXPECT_EQ(d.StatusText(), u"Not Found");
}
