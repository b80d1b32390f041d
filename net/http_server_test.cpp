#include "net/http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/code_page.h"
#include "core/error_log.h"
#include "core/main_thread_queue.h"
#include "core/streams.h"
#include "net/ip_restriction.h"
#include "net/web_server_log.h"

namespace olvarn {
namespace {

using namespace std::chrono_literals;

// Uses the steady clock, so deadlines built from it never jump when the wall clock is set; only
// the difference between two calls has meaning.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Tries cond every 5 ms until it holds or ms have passed, then checks once more so that a
// condition that became true during the last sleep still counts. For example, with ms = 20 cond
// runs about four times in the loop and once after it.
bool WaitUntil(const std::function<bool()>& cond, int ms = 20000) {
  const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
  while (NowMs() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A raw loopback client, from 127.0.0.1 or another loopback address.
class Client {
 public:
  // Opens a blocking socket and connects it to the loopback port. When from is given, the socket
  // is first bound to that source address with port 0, so the kernel picks the port and the server
  // sees a different remote IP. A failed socket, bind or connect leaves connected_ false rather
  // than throwing.
  explicit Client(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  // Loops because send on a stream socket may take fewer bytes than asked. It returns quietly on
  // an error or a zero-byte send, so the caller is not told how much went out. MSG_NOSIGNAL turns
  // a write to a closed peer into an error instead of SIGPIPE.
  void Send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads until the peer closes or the deadline passes.
  std::string ReadAll(int ms = 20000) {
    // Polls in 50 ms slices so the deadline is checked often even when nothing arrives. A recv of
    // zero or less sets closed_, which lets Closed() tell a server close apart from a time-out.
    std::string out;
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    char buf[65536];
    while (NowMs() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the text holds a whole reply (header and Content-Length bytes).
  std::string ReadReply(int ms = 20000) {
    const uint64_t end = NowMs() + static_cast<uint64_t>(ms);
    char buf[65536];
    while (NowMs() < end) {
      // A reply is whole once the blank line ending its head is present and Content-Length body
      // bytes follow it. A head with no Content-Length before that blank line counts as bodiless.
      // Any bytes beyond the reply, such as the next pipelined reply, stay in pending_ for the
      // next call.
      const size_t he = pending_.find("\r\n\r\n");
      if (he != std::string::npos) {
        size_t len = 0;
        const size_t cl = pending_.find("Content-Length: ");
        // Adding 16 skips "Content-Length: ". Example: with the head ending at he = 56 and a value
        // of 5, the reply needs 56 + 4 + 5 = 65 bytes. stoul stops at the CR after the digits.
        if (cl != std::string::npos && cl < he) len = std::stoul(pending_.substr(cl + 16));
        if (pending_.size() >= he + 4 + len) {
          std::string r = pending_.substr(0, he + 4 + len);
          pending_.erase(0, he + 4 + len);
          return r;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
    // On a time-out or a close, everything pending is returned and pending_ is emptied, so a
    // partial reply still reaches the caller's assertion.
    std::string r;
    r.swap(pending_);
    return r;
  }
  bool Closed() const { return closed_; }
  // Sends one byte; false once the server has closed the connection.
  bool Trickle(char c) {
    // Checks readability first, without blocking. A recv of zero or an error means the server
    // closed or reset the connection, so nothing is sent. If bytes did arrive, one is consumed and
    // the byte is still sent.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char b;
      if (::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0) return false;
    }
    return ::send(fd_, &c, 1, MSG_NOSIGNAL) == 1;
  }
  // True when nothing arrives within ms.
  bool QuietFor(int ms) {
    // poll returns 0 only when the time-out expires; a close or any arriving byte makes it return
    // 1, which gives false.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// Records what goes to the error log while it lives.
class LogCapture {
 public:
  // Clears the shared entries under the lock before registering Record, so a capture sees only
  // what is logged during its lifetime. The entries live in function-local statics because Record
  // is a plain function with no object to hold them. A second live capture would therefore clear
  // the first one's list.
  LogCapture() {
    std::lock_guard lock(Lock());
    Entries().clear();
    RegisterLogRequestProcedure(&Record);
  }
  ~LogCapture() { UnregisterLogRequestProcedure(&Record); }
  // (summary, details) of the entries whose summary begins with the prefix.
  std::vector<std::pair<String, String>> With(const String& prefix) {
    std::lock_guard lock(Lock());
    std::vector<std::pair<String, String>> r;
    for (const auto& e : Entries())
      if (e.first.rfind(prefix, 0) == 0) r.push_back(e);
    return r;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<String, String>>& Entries() {
    static std::vector<std::pair<String, String>> e;
    return e;
  }
  // Keeps only the summary and details; the first argument and the raw byte list are dropped.
  static void Record(const String&, const String& summary, const String& details, const std::vector<RawByteString>&) {
    std::lock_guard lock(Lock());
    Entries().emplace_back(summary, details);
  }
};

// The server's debug messages.
struct DebugMessages {
  std::mutex lock;
  // The tick is NowMs at the moment the event arrives, so tests can measure the spacing between
  // messages.
  std::vector<std::pair<uint64_t, String>> items;  // (tick, text)
  // Replaces any OnHTTPDebugLogEvent already set. The lambda captures this, so the DebugMessages
  // object has to outlive the server's use of the event.
  void Attach(THTTPServer& s) {
    s.OnHTTPDebugLogEvent = [this](THTTPServer&, const String& msg) {
      std::lock_guard l(lock);
      items.emplace_back(NowMs(), msg);
    };
  }
  std::vector<uint64_t> TimesOf(const String& prefix) {
    std::lock_guard l(lock);
    std::vector<uint64_t> r;
    for (const auto& [t, m] : items)
      if (m.rfind(prefix, 0) == 0) r.push_back(t);
    return r;
  }
};

// Returns everything after the first blank line, or empty when there is none. For pipelined
// replies, that includes the later replies as well.
std::string Body(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// With no CRLF, find gives npos and substr returns the whole text.
std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class HTTPServerTest : public ::testing::Test {
 protected:
  // Configures the server without starting it, so each test can change settings before Start.
  // Routes: /hello echoes the method and body, /size/N returns N 'a' bytes, /fail throws, /hold
  // blocks, and /status sets 201. Any other URL leaves handled false, which the tests see answered
  // as 404. requests_ counts every call, handled or not.
  void SetUp() override {
    server_ = std::make_unique<THTTPServer>();
    server_->SetBindIP(u"127.0.0.1");
    server_->SetPort(0);
    server_->SetMultiThreaded(true);
    server_->OnHTTPStringRequestEvent = [this](THTTPServer&, const THTTPRequest& r, int32_t& status,
                                               RawByteString& content, String& contentType, bool& handled) {
      ++requests_;
      const std::string url = r.FRawURL;
      if (url.rfind("/hello", 0) == 0) {
        content = "Hello " + Utf16ToUtf8(r.FMethod) + " " + r.FContentData;
        handled = true;
      } else if (url.rfind("/size/", 0) == 0) {
        // substr(6) drops "/size/". A URL that is not a number makes stoul throw inside the
        // handler.
        content = std::string(std::stoul(url.substr(6)), 'a');
        contentType = u"text/plain";
        handled = true;
      } else if (url == "/fail") {
        throw Exception(u"secret detail");
      } else if (url == "/hold") {
        // Counts the held request and wakes the test waiting for it, then blocks this connection
        // thread until Release sets released_. held_ and released_ are both guarded by holdLock_.
        std::unique_lock lock(holdLock_);
        ++held_;
        holdCv_.notify_all();
        holdCv_.wait(lock, [this] { return released_; });
        content = "held";
        handled = true;
      } else if (url == "/status") {
        status = 201;
        content = "made";
        handled = true;
      }
    };
  }
  // server_ is declared first, so on its own it would be destroyed last. Resetting it here makes
  // it go before requests_, holdLock_ and holdCv_, which its handler captures.
  void TearDown() override { server_.reset(); }
  // With SetPort(0) the system picks the port on Loaded, and ActualPort reads it back for later
  // Client connections.
  void Start() {
    server_->Loaded();
    ASSERT_TRUE(server_->Active());
    port_ = server_->ActualPort();
    ASSERT_GT(port_, 0);
  }
  // Sends one request on a fresh connection and reads until the server closes or 20 s pass, so it
  // suits only replies after which the server closes.
  std::string Exchange(const std::string& request) {
    Client c(port_);
    EXPECT_TRUE(c.Connected());
    c.Send(request);
    return c.ReadAll();
  }
  // Sets released_ under the lock and wakes every /hold handler blocked on holdCv_.
  void Release() {
    std::lock_guard lock(holdLock_);
    released_ = true;
    holdCv_.notify_all();
  }

  std::unique_ptr<THTTPServer> server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex holdLock_;
  std::condition_variable holdCv_;
  int held_ = 0;
  bool released_ = false;
};

// Each case uses a fresh connection, and every reply is expected to carry Server, Date and
// Connection: close. The HEAD length of 11 is the body the handler built, "Hello " + "HEAD" + " "
// with no request body, even though no body is sent.
TEST_F(HTTPServerTest, AnswersWithStatusLinesAndHeaders) {
  server_->SetServerName(u"olvarn-test");
  Start();
  struct Case {
    const char* request;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "Hello GET "},
      {"GET /status HTTP/1.0\r\n\r\n", "HTTP/1.0 201 Created", "made"},
      {"GET /nowhere?a=<b> HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "Not found : /nowhere?a=<b>"},
      {"POST /hello HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody", "HTTP/1.0 200 OK", "Hello POST body"},
      {"HEAD /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
  };
  for (const auto& c : cases) {
    const std::string reply = Exchange(c.request);
    EXPECT_EQ(StatusLine(reply), c.statusLine) << c.request;
    EXPECT_EQ(Body(reply), c.body) << c.request;
    EXPECT_NE(reply.find("\r\nServer: olvarn-test\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  // HEAD carries the length of the full reply.
  EXPECT_NE(Exchange("HEAD /hello HTTP/1.0\r\n\r\n").find("Content-Length: 11\r\n"), std::string::npos);
}

// The server answers OPTIONS itself; requests_ staying at 0 shows the handler never ran.
// Access-Control-Allow-Origin is expected only when the request carries an Origin header, and then
// it names the configured origin.
TEST_F(HTTPServerTest, OptionsWithCORS) {
  server_->AllowCORS = u"https://app.test";
  Start();
  const std::string plain = Exchange("OPTIONS /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(plain), "HTTP/1.0 200 OK");
  EXPECT_NE(plain.find("\r\nAllow: HEAD, OPTIONS, GET, POST\r\n"), std::string::npos);
  EXPECT_EQ(plain.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(Body(plain), "");
  const std::string cors = Exchange("OPTIONS /x HTTP/1.0\r\nOrigin: https://app.test\r\n\r\n");
  EXPECT_NE(cors.find("\r\nAccess-Control-Allow-Origin: https://app.test\r\n"), std::string::npos);
  EXPECT_EQ(requests_.load(), 0);
}

// Serves as both the body and the header callback for libcurl. Returning size * n tells libcurl
// that every byte was taken; any other value makes the transfer fail.
size_t CurlWrite(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The sizes 200, 201 and 100000 bracket the threshold: 200 bytes go plain and 201 are gzipped.
// With CURLOPT_ACCEPT_ENCODING set, libcurl both sends Accept-Encoding and decodes the reply, so
// the body is compared with plain 'a' bytes.
TEST_F(HTTPServerTest, GzipAbove200BytesOnly) {
  server_->HTTPCompression = true;
  Start();
  for (int size : {200, 201, 100000}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/size/" + std::to_string(size);
    CURL* curl = curl_easy_init();
    std::string body, header;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CurlWrite);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    EXPECT_EQ(body, std::string(static_cast<size_t>(size), 'a'));
    // header holds every response header line, because CurlWrite appends each one.
    EXPECT_EQ(header.find("Content-Encoding: gzip") != std::string::npos, size > 200) << size;
  }
  // Without Accept-Encoding nothing is compressed.
  EXPECT_EQ(Exchange("GET /size/5000 HTTP/1.0\r\n\r\n").find("Content-Encoding"), std::string::npos);
}

// ReadReply is used while the connection stays open, because ReadAll would only return at its
// deadline. The POST is expected to end the connection even though it asks for keep-alive, which
// ReadAll and Closed confirm.
TEST_F(HTTPServerTest, KeepAliveServesSeveralRequestsAndPostCloses) {
  server_->AllowKeepAlive = true;
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string reply = c.ReadReply();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
    EXPECT_NE(reply.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(Body(reply), "Hello GET ");
  }
  // A bodiless reply on a kept connection still says where it ends.
  c.Send("OPTIONS / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(c.ReadReply().find("Content-Length: 0\r\n"), std::string::npos);
  c.Send("POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx");
  const std::string last = c.ReadAll();
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(Body(last), "Hello POST x");
  EXPECT_TRUE(c.Closed());
  // Through a proxy the header names the proxy connection.
  Client p(port_);
  // A Via header marks the request as coming through a proxy, and the reply is then expected to
  // answer with Proxy-Connection.
  p.Send("GET /hello HTTP/1.0\r\nProxy-Connection: keep-alive\r\nVia: 1.0 proxy\r\n\r\n");
  EXPECT_NE(p.ReadReply().find("\r\nProxy-Connection: keep-alive\r\n"), std::string::npos);
}

// Only 3 of the 10 announced body bytes arrive, so after the 300 ms receive time-out the server
// answers 400 itself. The reply gives the expected and received counts and echoes "abc", and the
// handler never runs.
TEST_F(HTTPServerTest, ShortBodyAnswers400WithWhatArrived) {
  server_->ReceiveTimeOut = 300;
  Start();
  const std::string reply = Exchange("POST /hello HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(Body(reply), "Incorrect content data length expected 10 received 3\r\nabc");
  EXPECT_EQ(requests_.load(), 0);
}

// Three separate sends make the server assemble the request line and the head across several
// reads.
TEST_F(HTTPServerTest, RequestLineSplitOverTimeIsServed) {
  Start();
  Client c(port_);
  c.Send("GET /hel");
  std::this_thread::sleep_for(1000ms);  // the pause the client takes, within the receive time-out
  c.Send("lo HTTP/1.0\r\n");
  std::this_thread::sleep_for(1000ms);
  c.Send("\r\n");
  EXPECT_EQ(Body(c.ReadAll()), "Hello GET ");
}

// The second case never ends its head, and it is still expected to get 431 once more than
// MaxHeaderSize bytes arrive. A length of 99999999999 is beyond 32 bits and is still answered 413.
// A body of exactly 1000 bytes passes, so just one request reaches the handler.
TEST_F(HTTPServerTest, LimitsOnHeaderAndContentLength) {
  server_->MaxHeaderSize = 4096;
  server_->MaxContentLength = 1000;
  Start();
  struct Case {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"GET /hello HTTP/1.0\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large"},
      {"GET /hello HTTP/1.0\r\nX-Big: " + std::string(8000, 'x'), "HTTP/1.0 431 Request Header Fields Too Large"},
      {"POST /hello HTTP/1.0\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.0 413 Content Too Large"},
      {"POST /hello HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.0 413 Content Too Large"},
      {"POST /hello HTTP/1.0\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), "HTTP/1.0 200 OK"},
  };
  // substr(0, 60) keeps failure messages short, since the 8000-byte headers would otherwise fill
  // the output.
  for (const auto& c : cases) EXPECT_EQ(StatusLine(Exchange(c.request)), c.statusLine) << c.request.substr(0, 60);
  EXPECT_EQ(requests_.load(), 1);
}

// OnException is expected once. The reply carries only the generic text, never the exception's
// message.
TEST_F(HTTPServerTest, ExceptionGivesGeneric500) {
  std::atomic<int> told{0};
  server_->OnException = [&](THTTPServer&, const std::exception&) { ++told; };
  Start();
  const std::string reply = Exchange("GET /fail HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(Body(reply), "Internal Server Error");
  EXPECT_EQ(reply.find("secret"), std::string::npos);
  EXPECT_EQ(told.load(), 1);
}

// The interim 100 Continue reply has no Content-Length, so ReadReply returns it as soon as its
// blank line arrives, and only then is the body sent.
TEST_F(HTTPServerTest, ContinueIsAnsweredForPostAndPut) {
  Start();
  for (const char* method : {"POST", "PUT"}) {
    Client c(port_);
    c.Send(std::string(method) + " /hello HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    const std::string interim = c.ReadReply();
    EXPECT_EQ(interim, "HTTP/1.0 100 Continue\r\n\r\n") << method;
    c.Send("ok");
    EXPECT_EQ(Body(c.ReadAll()), std::string("Hello ") + method + " ok");
  }
}

TEST_F(HTTPServerTest, UnrecognisedBytesAreDroppedWithoutReply) {
  Start();
  Client c(port_);
  // ReadAll giving empty text while Closed is true shows the server closed the connection rather
  // than the read timing out.
  c.Send("A " + std::string(49, 'z'));  // 51 bytes, the first blank too early
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.Closed());
}

// The first connection is parked in /hold. The second can complete its connect in the listen
// backlog but gets nothing for 300 ms while NbConnections stays 1. After Release both are served
// in order and requests_ reaches 2.
TEST_F(HTTPServerTest, SecondClientQueuesAtMaxConnOne) {
  server_->MaxConn = 1;
  Start();
  Client first(port_);
  first.Send("GET /hold HTTP/1.0\r\n\r\n");
  {
    std::unique_lock lock(holdLock_);
    ASSERT_TRUE(holdCv_.wait_for(lock, 20s, [this] { return held_ == 1; }));
  }
  Client second(port_);
  second.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(second.QuietFor(300));
  EXPECT_EQ(server_->NbConnections(), 1);
  EXPECT_EQ(requests_.load(), 1);
  Release();
  EXPECT_EQ(Body(first.ReadAll()), "held");
  EXPECT_EQ(Body(second.ReadAll()), "Hello GET ");
  EXPECT_EQ(requests_.load(), 2);
}

// Five connections in a row pass through a pool of two threads.
TEST_F(HTTPServerTest, PooledThreadsServeSequentialConnections) {
  server_->SetThreadPoolSize(2);
  Start();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Body(Exchange("GET /hello HTTP/1.0\r\n\r\n")), "Hello GET ");
  // Changing the pool on a listening server restarts the listener.
  server_->SetThreadPoolSize(3);
  // The listener restarts on a new pool size, so the port is read again before the next exchange.
  EXPECT_TRUE(server_->Active());
  port_ = server_->ActualPort();
  EXPECT_EQ(Body(Exchange("GET /hello HTTP/1.0\r\n\r\n")), "Hello GET ");
}

// A protocol that takes the socket and answers with its own tag.
class TTestProtocol : public THTTPServerProtocol {
 public:
  // FSignature is set in the body because it belongs to the base class.
  TTestProtocol(RawByteString signature, std::string tag) : tag_(std::move(tag)) { FSignature = std::move(signature); }
  // Joins every thread started in TakeOverConnection, so the protocol waits for its own
  // connections to finish before it goes away.
  ~TTestProtocol() override {
    for (auto& t : threads_) t.join();
  }
  // Keeps the descriptor and calls SurrenderHandle, and the thread closes the descriptor itself.
  // taken_ and seen_ are written on the server's connection thread and read by the test after
  // Exchange returns.
  void TakeOverConnection(const RawByteString& data, THTTPConnectionThread& connection, const String&) override {
    const int fd = connection.Socket()->Handle();
    connection.Socket()->SurrenderHandle();
    seen_ = data;
    ++taken_;
    // tag is copied into the lambda so the thread never reads the protocol object. The
    // non-blocking recv takes whatever is already waiting before the tag is sent and the socket
    // closed.
    threads_.emplace_back([fd, tag = tag_] {
      char buf[512];
      [[maybe_unused]] ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      ::send(fd, tag.data(), tag.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  std::atomic<int> taken_{0};
  RawByteString seen_;

 private:
  std::string tag_;
  std::vector<std::thread> threads_;
};

// Adding first a second time, after SetServer already added it, is expected to throw. "P2P!hello"
// matches both signatures and goes to first; "P2Pxyz" matches only second. Every protocol is
// detached with SetServer(nullptr) before the end of the test body destroys it.
TEST_F(HTTPServerTest, ProtocolTakesOverBySignature) {
  Start();
  TTestProtocol first("P2P!", "first");
  TTestProtocol second("P2P", "second");
  first.SetServer(server_.get());
  second.SetServer(server_.get());
  EXPECT_THROW(server_->AddProtocol(&first), EAssertionFailed);
  EXPECT_EQ(Exchange("P2P!hello"), "first");
  EXPECT_EQ(first.taken_.load(), 1);
  EXPECT_EQ(second.taken_.load(), 0);
  EXPECT_EQ(first.seen_.rfind("P2P!", 0), 0u);
  EXPECT_EQ(Exchange("P2Pxyz"), "second");
  // HTTP still works on the shared port.
  EXPECT_EQ(Body(Exchange("GET /hello HTTP/1.0\r\n\r\n")), "Hello GET ");
  // A protocol with an empty signature takes every connection offered to it.
  second.SetServer(nullptr);
  TTestProtocol any("", "any");
  any.SetServer(server_.get());
  EXPECT_EQ(Exchange("GET /hello HTTP/1.0\r\n\r\n"), "any");
  any.SetServer(nullptr);
  first.SetServer(nullptr);
}

// With multi-threading off, requests run through the main-thread message queue, which
// ProcessMessagesUntil pumps here. In the second part the server is destroyed while a request is
// still queued. The queued call then does nothing, requests_ stays 1, and the client never gets
// Hello.
TEST_F(HTTPServerTest, MainThreadRoutingAndDestroyWithoutDeadlock) {
  server_->SetMultiThreaded(false);
  Start();
  {
    Client c(port_);
    c.Send("GET /hello HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(ProcessMessagesUntil([&] { return requests_.load() == 1; }, 20000));
    EXPECT_EQ(Body(c.ReadAll()), "Hello GET ");
  }
  // A request waits for the main thread, which destroys the server instead.
  Client waiting(port_);
  waiting.Send("GET /hello HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(WaitUntil([] { return PendingMessageCount() > 0; }));
  server_.reset();
  ProcessPendingMessages();  // the abandoned call does nothing
  EXPECT_EQ(requests_.load(), 1);
  const std::string reply = waiting.ReadAll();
  EXPECT_EQ(reply.find("Hello"), std::string::npos);
}

// A second server on the same port is expected to throw from Loaded and stay inactive, and 70000
// is outside the 16-bit port range. After SetActive(true) the port may differ, so it is read
// again.
TEST_F(HTTPServerTest, ListenerStateAndBindFailure) {
  Start();
  EXPECT_GT(server_->ActualPort(), 0);
  THTTPServer other;
  other.SetBindIP(u"127.0.0.1");
  other.SetPort(server_->ActualPort());
  EXPECT_THROW(other.Loaded(), EAssertionFailed);
  EXPECT_FALSE(other.Active());
  EXPECT_THROW(other.SetPort(70000), EArgumentOutOfRangeException);
  server_->SetActive(false);
  EXPECT_FALSE(server_->Active());
  EXPECT_EQ(server_->NbConnections(), 0);
  server_->SetActive(true);
  EXPECT_TRUE(server_->Active());
  port_ = server_->ActualPort();
  EXPECT_EQ(Body(Exchange("GET /hello HTTP/1.0\r\n\r\n")), "Hello GET ");
}

// From the cases: an empty filter allows everything, and an address no entry matches is allowed.
// When entries match, the last one wins: E:* then I:10.* admits 10.x, while the reverse order
// refuses it. "?" matches exactly one character, and the entries "X:*" and "E" decide nothing.
TEST(HTTPServerFilter, IPFilterEntries) {
  THTTPServer s;
  struct Case {
    std::vector<String> filter;
    const char* address;
    bool allowed;
  } cases[] = {
      {{}, "1.2.3.4", true},
      {{u"I:10.*"}, "1.2.3.4", true},
      {{u"E:*", u"I:10.*"}, "10.1.2.3", true},
      {{u"E:*", u"I:10.*"}, "11.1.2.3", false},
      {{u"I:10.*", u"E:*"}, "10.1.2.3", false},
      {{u"E:127.0.0.?"}, "127.0.0.1", false},
      {{u"E:127.0.0.?"}, "127.0.0.10", true},
      {{u"X:*", u"E"}, "1.2.3.4", true},
  };
  for (const auto& c : cases) {
    s.IPFilter = c.filter;
    EXPECT_EQ(s.IsIPAllowed(c.address), c.allowed) << c.address;
  }
}

// E:127.* refuses every loopback client, so the exchange gets no bytes at all and the debug event
// names the refused address.
TEST_F(HTTPServerTest, RejectedAddressIsClosedWithoutReply) {
  server_->IPFilter = {u"E:127.*"};
  std::mutex m;
  String logged;
  server_->OnHTTPDebugLogEvent = [&](THTTPServer&, const String& msg) {
    std::lock_guard lock(m);
    logged = msg;
  };
  Start();
  EXPECT_EQ(Exchange("GET /hello HTTP/1.0\r\n\r\n"), "");
  std::lock_guard lock(m);
  EXPECT_EQ(logged, u"Rejected remote IP: 127.0.0.1)");
}

// Claims the .tst extension at low priority and overrides no Execute, so the test expects the
// server's default reply, which names the class.
class TEchoHandler : public TTessaline {
 public:
  static bool ExecutesExtension(const String& ext) { return ext == u".tst"; }
  static bool LowPriority() { return true; }
};

// Claims only /special.tst. It answers 202 with one cookie and a JSON body that holds the first
// query parameter, or empty when there is none.
class TSpecificHandler : public TTessaline {
 public:
  static bool ExecutesURLFile(const String& urlFile) { return urlFile == u"/special.tst"; }
  TContentData Execute(int32_t& errorCode) override {
    errorCode = 202;
    auto c = std::make_unique<TCookie>();
    c->Name = u"k";
    c->Value = u"v";
    CookieList().push_back(std::move(c));
    TContentData d;
    d.MimeType = "application/json";
    d.Data = "{\"p\":\"" + Utf16ToUtf8(Params().Count() ? Params()[0] : u"") + "\"}";
    return d;
  }
};

// Hands the server a cookie path or an extra header line with a line break.
class TInjectingHandler : public TTessaline {
 public:
  static bool ExecutesExtension(const String& ext) { return ext == u".inj"; }
  TContentData Execute(int32_t&) override {
    if (HttpData().FRawURL == "/cookie-path.inj") {
      auto c = std::make_unique<TCookie>();
      c->Name = u"k";
      c->Value = u"v";
      c->Path = u"/\r\nSet-Cookie: evil=1";
      CookieList().push_back(std::move(c));
    } else {
      AdditionalHeader().Add("X-A: 1\r\nSet-Cookie: evil=2");
    }
    TContentData d;
    d.Data = "ok";
    return d;
  }
};

// The script text from the query has to come back HTML-escaped in the default reply. A URL that no
// class claims falls through to the request events.
TEST_F(HTTPServerTest, BrokerClassesAndEscapedDefaultReply) {
  server_->RegisterTessalineClass(std::make_shared<TTessalineClassOf<TEchoHandler>>(u"TEchoHandler"));
  server_->RegisterTessalineClass(std::make_shared<TTessalineClassOf<TSpecificHandler>>(u"TSpecificHandler"));
  Start();
  const std::string echo = Exchange("GET /page.tst?<script>alert(1)</script> HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(echo), "HTTP/1.0 200 OK");
  EXPECT_NE(echo.find("Content-Type: text/html"), std::string::npos);
  EXPECT_EQ(echo.find("<script>"), std::string::npos);
  EXPECT_NE(echo.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(echo.find("TEchoHandler.Execute not implemented"), std::string::npos);
  // An accepting class that is not low priority wins over an earlier low-priority one.
  const std::string special = Exchange("GET /special.tst?a=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(special), "HTTP/1.0 202 Accepted");
  EXPECT_NE(special.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(special.find("\r\nSet-Cookie: k=v; Version=1\r\n"), std::string::npos);
  // No class: back to the request events.
  EXPECT_EQ(Body(Exchange("GET /hello HTTP/1.0\r\n\r\n")), "Hello GET ");
}

// Two broker requests give four records. Each request produces a kind 1 record with URL, host,
// agent, body and verb, and then a kind 2 reply record with the same Sequence and the status. The
// next request's Sequence is one higher. The writer is attached after Start, and the loop drains
// the records until four have come.
TEST_F(HTTPServerTest, RequestLogNumbersBrokerRequests) {
  server_->RegisterTessalineClass(std::make_shared<TTessalineClassOf<TSpecificHandler>>(u"TSpecificHandler"));
  server_->UseWebServerLog = true;
  Start();
  AttachWebServerLogWriter();
  Exchange("POST /special.tst?q HTTP/1.0\r\nHost: h.test\r\nUser-Agent: ua\r\nContent-Length: 2\r\n\r\nhi");
  Exchange("GET /special.tst HTTP/1.0\r\n\r\n");
  std::deque<TWebLogRecord> records;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& r : TakeWebServerLogRecords()) records.push_back(r);
    return records.size() >= 4;
  }));
  DetachWebServerLogWriter();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].Kind, 1);
  EXPECT_EQ(records[0].URL, u"/special.tst?q");
  EXPECT_EQ(records[0].Host, u"h.test");
  EXPECT_EQ(records[0].UserAgent, u"ua");
  EXPECT_EQ(records[0].Content, "hi");
  EXPECT_EQ(records[0].Verb, 4);  // POST
  EXPECT_EQ(records[1].Kind, 2);
  EXPECT_EQ(records[1].Sequence, records[0].Sequence);
  EXPECT_EQ(records[1].StatusCode, 202);
  EXPECT_TRUE(records[1].Text.empty());
  EXPECT_TRUE(records[1].Content.empty());
  EXPECT_EQ(records[2].Sequence, records[0].Sequence + 1);
}

// Without a session cookie, or with an unknown one, the page is expected to be "Forbidden".
TEST_F(HTTPServerTest, StatusPageOnlyForAdministrators) {
  Start();
  THTTPRequest r;
  r.Parse("GET /status HTTP/1.0\r\n\r\n");
  r.RemoteAddr = u"127.0.0.1";
  TAdminServicePage asp;
  EXPECT_EQ(server_->RequestStatusPage(asp, r).Data, "Forbidden");
  // A made-up session is not enough.
  r.Parse("GET /status HTTP/1.0\r\nCookie: " + Utf16ToUtf8(AdminSessionCookieName()) + "=guess\r\n\r\n");
  r.RemoteAddr = u"127.0.0.1";
  EXPECT_EQ(server_->RequestStatusPage(asp, r).Data, "Forbidden");
  AddAdminSession("s3cr3t");
  r.Parse("GET /status HTTP/1.0\r\nCookie: " + Utf16ToUtf8(AdminSessionCookieName()) + "=s3cr3t\r\n\r\n");
  r.RemoteAddr = u"127.0.0.1";
  // A request in progress shows on the page.
  Client c(port_);
  c.Send("GET /hold HTTP/1.0\r\n\r\n");
  {
    std::unique_lock lock(holdLock_);
    ASSERT_TRUE(holdCv_.wait_for(lock, 20s, [this] { return held_ == 1; }));
  }
  // The page is taken while /hold is blocked. Release and RemoveAdminSession run before any
  // expectation, so the held thread and the added session are restored whatever the checks find.
  const TContentData page = server_->RequestStatusPage(asp, r);
  Release();
  RemoveAdminSession("s3cr3t");
  EXPECT_NE(page.Data.find("<h2>Live Request Status Info</h2>"), std::string::npos);
  EXPECT_NE(page.Data.find("Computing Response"), std::string::npos);
  EXPECT_NE(page.Data.find("/hold"), std::string::npos);
  EXPECT_EQ(Body(c.ReadAll()), "held");
}

// Each head gives a doubtful body length and is followed by a whole second request. The server is
// expected to send exactly one 400 reply (501 for chunked alone) with Connection: close, then
// close the socket and never answer the trailing GET, so requests_ stays 0.
TEST_F(HTTPServerTest, HeadsWithDoubtfulBodyLengthAreRefusedAndClosed) {
  server_->AllowKeepAlive = true;
  Start();
  // Each head once let the request in its body ("GET /hello") get a reply of its own.
  const std::string smuggled = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    const char* header;
    const char* statusLine;
  } cases[] = {
      {"Content-Length: 12abc\r\n", "HTTP/1.0 400 Bad Request"},
      {"Content-Length: +3\r\n", "HTTP/1.0 400 Bad Request"},
      {"Content-Length: 3, 10\r\n", "HTTP/1.0 400 Bad Request"},
      {"Content-Length: 48\r\nContent-Length: 0\r\n", "HTTP/1.0 400 Bad Request"},
      {"Content-Length: 48\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.0 400 Bad Request"},
      {"Content-Length : 48\r\n", "HTTP/1.0 400 Bad Request"},
      {"X-Pad\r\nContent-Length: 48\r\n", "HTTP/1.0 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.0 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.Send(std::string("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n") + c.header + "\r\n" + smuggled);
    const std::string all = client.ReadAll();
    EXPECT_EQ(StatusLine(all), c.statusLine) << c.header;
    EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << c.header;
    EXPECT_EQ(all.find("Hello"), std::string::npos) << c.header;
    EXPECT_TRUE(client.Closed()) << c.header;
  }
  EXPECT_EQ(requests_.load(), 0);
  // Agreeing lengths are one length.
  Client ok(port_);
  // Two headers and a comma list that all say 2 are taken as one length, so "hi" is the body.
  ok.Send("POST /hello HTTP/1.0\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(Body(ok.ReadAll()), "Hello POST hi");
}

// Clients that hold a connection by sending one header byte at a time, well
// within the receive time-out; from the given addresses in turn (else
// 127.0.0.1), and after a first part sent at once.
class Tricklers {
 public:
  // Connects every client on the calling thread, sends the optional first part, and stamps
  // opened_. closedAt_ starts at zero for each client, meaning still open; it is sized in the
  // initializer because atomics cannot be pushed back.
  Tricklers(int port, int count, int everyMs, const std::vector<std::string>& from = {},
            const std::string& sentAtOnce = {})
      : closedAt_(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(
          std::make_unique<Client>(port, from.empty() ? nullptr : from[static_cast<size_t>(i) % from.size()].c_str()));
      if (!sentAtOnce.empty()) clients_.back()->Send(sentAtOnce);
      opened_.push_back(NowMs());
    }
    // Each round sends the next head character to every open client, then 'a' forever. With
    // sentAtOnce the head is empty, so the 'a' bytes become body bytes. Example: the 28-character
    // head at everyMs 200 takes about 5.6 s before the padding starts.
    thread_ = std::thread([this, everyMs, sentAtOnce] {
      const std::string head = sentAtOnce.empty() ? "GET /hello HTTP/1.0\r\nX-Pad: " : "";
      size_t at = 0;
      while (!stop_) {
        const char c = at < head.size() ? head[at] : 'a';
        ++at;
        for (size_t i = 0; i < clients_.size(); ++i)
          if (!closedAt_[i] && !clients_[i]->Trickle(c)) closedAt_[i] = NowMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
      }
    });
  }
  // Joins the thread in the destructor body, which runs before clients_ is destroyed, so the
  // thread never touches a destroyed Client.
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  int Closed() {
    int n = 0;
    for (const auto& t : closedAt_) n += t != 0;
    return n;
  }
  // The shortest time a closed one was held.
  uint64_t ShortestHeld() {
    // Returns UINT64_MAX when no client has closed.
    uint64_t r = UINT64_MAX;
    for (size_t i = 0; i < closedAt_.size(); ++i)
      if (closedAt_[i]) r = std::min(r, closedAt_[i] - opened_[i]);
    return r;
  }

 private:
  // Each Client is held by pointer so it is never copied; each copy would close the same
  // descriptor in its destructor.
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<uint64_t> opened_;
  std::vector<std::atomic<uint64_t>> closedAt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// All 40 clients come from 127.0.0.1. The 30 above the per-address cap of 10 are closed, and the
// 10 that are held leave room under MaxConn for 127.0.0.2. The trickling heads never end, so the
// handler runs only for the normal request.
TEST_F(HTTPServerTest, OneAddressCannotHoldEveryConnection) {
  server_->MaxConn = 30;
  server_->MaxConnPerIP = 10;
  server_->HeadTimeOut = 60000;  // only the cap is at work here
  Start();
  Tricklers slow(port_, 40, 200);
  // The ones above the cap are closed at once, the others hang on.
  ASSERT_TRUE(WaitUntil([&] { return slow.Closed() == 30; }, 30000));
  // Another address is served while they trickle.
  Client normal(port_, "127.0.0.2");
  ASSERT_TRUE(normal.Connected());
  normal.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Body(normal.ReadAll(30000)), "Hello GET ");
  EXPECT_EQ(slow.Closed(), 30);
  EXPECT_EQ(requests_.load(), 1);
}

// Ten tricklers fill MaxConn, so the normal client can only be served once the 1 s head time-out
// frees a slot. The 900 ms floor leaves slack between the server's clock and the client-side
// stamps. One debug message is expected per trickler.
TEST_F(HTTPServerTest, HeadTimeOutClosesTricklingClients) {
  server_->MaxConn = 10;
  server_->MaxConnPerIP = 0;
  server_->HeadTimeOut = 1000;
  DebugMessages debug;
  debug.Attach(*server_);
  Start();
  Tricklers slow(port_, 10, 100);
  // Every thread is held, yet a normal client is served once the head time-out cuts them off.
  Client normal(port_, "127.0.0.2");
  normal.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Body(normal.ReadAll(30000)), "Hello GET ");
  ASSERT_TRUE(WaitUntil([&] { return slow.Closed() == 10; }, 30000));
  EXPECT_GE(slow.ShortestHeld(), 900u);  // not before the head time-out
  EXPECT_EQ(debug.TimesOf(u"Request head not received in time -> close (requester:127.0.0.1)").size(), 10u);
  EXPECT_EQ(requests_.load(), 1);
}

// 20 addresses, each well under the per-address cap.
std::vector<std::string> ManyAddresses() {
  std::vector<std::string> r;
  for (int i = 2; i <= 21; ++i) r.push_back("127.0.0." + std::to_string(i));
  return r;
}

// Normal requests sent side by side from 127.0.0.1: how many were answered
// within the deadline.
int ServedOf(int port, int count, int deadlineMs) {
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      Client c(port);
      c.Send("GET /hello HTTP/1.0\r\n\r\n");
      if (Body(c.ReadAll(deadlineMs)) == "Hello GET ") ++served;
    });
  for (auto& t : threads) t.join();
  return served;
}

// Slow clients spread over many addresses cannot take every connection: a
// request still unfinished SlowRequestTime after it began counts against
// MaxSlowConn, and those above it are closed, so other clients go on being
// served while the rest trickle. With bodies as with heads.
TEST_F(HTTPServerTest, SlowClientsFromManyAddressesLeaveRoomForOthers) {
  server_->MaxConn = 40;
  server_->HeadTimeOut = 120000;  // only the cap of slow clients is at work here
  server_->BodyTimeOut = 120000;
  server_->MaxSlowConn = 10;
  DebugMessages debug;
  debug.Attach(*server_);
  Start();
  struct Case {
    const char* what;
    std::string sentAtOnce;
  };
  const Case cases[] = {
      {"heads", ""},
      {"bodies", "POST /hello HTTP/1.0\r\nContent-Length: 100000\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Tricklers is scoped to the loop body, so its clients are closed before the next case begins.
    Tricklers slow(port_, 40, 500, ManyAddresses(), k.sentAtOnce);
    ASSERT_TRUE(WaitUntil([&] { return server_->NbConnections() == 40 || slow.Closed() > 0; }, 30000));
    EXPECT_GE(ServedOf(port_, 20, 15000), 18);
    EXPECT_TRUE(WaitUntil([&] { return slow.Closed() >= 30; }, 30000));
    EXPECT_EQ(slow.Closed(), 30);  // the ten within the cap trickle on
    EXPECT_GE(slow.ShortestHeld(), 1800u);  // not before they were slow
  }
  EXPECT_FALSE(debug.TimesOf(u"Too many slow connexions -> close (requester:127.0.0.").empty());
}

// A body has a deadline of its own, which grows with what arrives: a client
// that sends a byte now and then, each well within the receive time-out, is
// answered as one whose body did not come.
TEST_F(HTTPServerTest, BodyTimeOutAnswersATricklingBody) {
  // First part: a 1000-byte body arrives at one byte per 100 ms, about 10 bytes a second, far
  // below BodyMinRate 500, so it is closed after about 1 s.
  server_->BodyTimeOut = 1000;
  server_->BodyMinRate = 500;
  server_->MaxSlowConn = 0;
  DebugMessages debug;
  debug.Attach(*server_);
  Start();
  Tricklers slow(port_, 1, 100, {}, "POST /hello HTTP/1.0\r\nContent-Length: 1000\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return slow.Closed() == 1; }, 30000));
  EXPECT_GE(slow.ShortestHeld(), 900u);
  EXPECT_EQ(debug.TimesOf(u"Request body not received in time (requester:127.0.0.1)").size(), 1u);
  // A body that keeps up with the rate is served, however long it takes in all.
  server_->BodyTimeOut = 200;
  server_->BodyMinRate = 100;
  Client c(port_);
  c.Send("POST /hello HTTP/1.0\r\nContent-Length: 60\r\n\r\n");
  for (int i = 0; i < 6; ++i) {
    c.Send(std::string(10, char('a' + i)));
    std::this_thread::sleep_for(50ms);
  }
  // The body is "Hello POST " followed by the 60 sent bytes; only that 11-character prefix is
  // checked.
  EXPECT_EQ(Body(c.ReadAll(30000)).substr(0, 11), "Hello POST ");
  EXPECT_EQ(requests_.load(), 1);
}

// A header without its final CRLF is expected to be completed. The three bad event URLs and the
// two .inj URLs, which reach TInjectingHandler because the event leaves them unclaimed, must each
// give a 500 with none of the injected text.
TEST_F(HTTPServerTest, ReplyHeaderLineBreaksGiveALoggedServerError) {
  server_->RegisterTessalineClass(std::make_shared<TTessalineClassOf<TInjectingHandler>>(u"TInjectingHandler"));
  server_->OnHTTPStringRequestEvent2 = [](THTTPServer&, const THTTPRequest& r, int32_t&, RawByteString& content,
                                          String& contentType, String& additionnalHeader, int32_t&, bool& handled) {
    const std::string url = r.FRawURL;
    if (url == "/extra") additionnalHeader = u"X-A: 1\r\nX-B: 2";  // the last line without its end
    else if (url == "/extra-empty-line") additionnalHeader = u"X-A: 1\r\n\r\n<html>injected";
    else if (url == "/extra-bare-lf") additionnalHeader = u"X-A: 1\nSet-Cookie: evil=1\r\n";
    else if (url == "/type") contentType = u"text/plain\r\nSet-Cookie: evil=1";
    else return;
    content = "ok";
    handled = true;
  };
  LogCapture log;
  Start();
  const std::string fine = Exchange("GET /extra HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(fine), "HTTP/1.0 200 OK");
  EXPECT_NE(fine.find("\r\nX-A: 1\r\nX-B: 2\r\n\r\nok"), std::string::npos);
  for (const char* url : {"/extra-empty-line", "/extra-bare-lf", "/type", "/cookie-path.inj", "/header-line.inj"}) {
    const std::string reply = Exchange(std::string("GET ") + url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(reply), "HTTP/1.0 500 Internal Server Error") << url;
    EXPECT_EQ(reply.find("evil"), std::string::npos) << url;
    EXPECT_EQ(reply.find("injected"), std::string::npos) << url;
  }
  const auto logged = log.With(u"HTTP request failed: EHTTPInvalidHeader: Reply header ");
  // Each of the five failures logs one entry, in loop order. Index 3 is /cookie-path.inj, and its
  // details give the method, URL and client address.
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[3].first, u"HTTP request failed: EHTTPInvalidHeader: Reply header \"Set-Cookie\" holds CR, LF or NUL");
  EXPECT_EQ(logged[3].second, u"GET /cookie-path.inj from 127.0.0.1");
}

// The results are stored in locals, and the descriptors and limit are restored before any ASSERT,
// so a failure never leaves the process short of descriptors. The listener's accept fails with
// error 24 (EMFILE) while the connection waits in the backlog.
TEST_F(HTTPServerTest, ListenerBacksOffWhileOutOfDescriptors) {
  DebugMessages debug;
  debug.Attach(*server_);
  Start();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A small limit, filled up to one free descriptor, which the client takes.
  int open = 0;
  // fcntl(F_GETFD) fails for a closed descriptor, so this counts the open ones below 4096.
  for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens /dev/null until open fails at the new limit; one descriptor is then freed so the
  // client's socket fits.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  auto client = std::make_unique<Client>(port_);
  const bool connected = client->Connected();
  client->Send("GET /hello HTTP/1.0\r\n\r\n");
  const bool backedOff = WaitUntil([&] { return debug.TimesOf(u"accept failed, error #24").size() >= 3; }, 30000);
  const auto times = debug.TimesOf(u"accept failed, error #24");
  const bool active = server_->Active();
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(backedOff);
  // Three failures at least 150 ms apart show the listener waits between attempts.
  EXPECT_GE(times[2] - times[0], 150u);  // waits between attempts instead of spinning
  EXPECT_TRUE(active);
  // With descriptors again the waiting connection is served.
  EXPECT_EQ(Body(client->ReadAll()), "Hello GET ");
  EXPECT_TRUE(server_->Active());
}

// Control bytes, bytes from 0x80 up and the backslash are expected as \xNN in upper-case hex. Only
// the first 256 input bytes are kept: "GET /x" plus the four escaped bytes make 10, then 246 'a'.
// The count covers the 310-byte line plus its 4 line-end bytes, 314 in all.
TEST_F(HTTPServerTest, LoggedClientBytesAreEscapedAndCut) {
  LogCapture log;
  Start();
  const std::string line = "GET /x\x01\x1b\xff\\" + std::string(300, 'a');
  Client c(port_);
  c.Send(line + "\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "");
  ASSERT_TRUE(WaitUntil([&] { return !log.With(u"ReceiveHTTPHeader invalid http header :").empty(); }));
  const String text = log.With(u"ReceiveHTTPHeader invalid http header :")[0].first;
  const String expected = u"ReceiveHTTPHeader invalid http header :GET /x\\x01\\x1B\\xFF\\x5C" +
                          String(256 - 10, u'a') + u"... (" + ToString16(std::to_string(line.size() + 4)) + u" bytes)";
  EXPECT_EQ(text, expected);
}

// Drops CAP_SYS_NICE from the calling thread's effective capabilities (and so
// from the threads it starts) while it lives; a user without it keeps none.
class WithoutSysNice {
 public:
  // With capability version 3 the data spans two 32-bit words, so CAP_SYS_NICE / 32 picks the word
  // and % 32 the bit. Only the effective bit is cleared and the permitted set is kept, so the
  // destructor can set it again. If capget or capset fails, changed_ stays false and nothing is
  // restored.
  WithoutSysNice() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    changed_ = syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~WithoutSysNice() {
    if (changed_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool changed_ = false;
};

// errno is cleared first because -1 is a valid nice value, so only errno can tell an error apart
// from it. On Linux, a thread id given to getpriority addresses that one thread.
int NiceOfThread(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// The nice value of the thread of this process whose name begins with prefix; 99 when none.
int NiceOfThreadNamed(const std::string& prefix) {
  // Reads each thread's comm name and returns the nice value of the first match. 99 lies outside
  // the nice range of -20 to 19, so it can mean only "no such thread".
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) return NiceOfThread(std::stoi(e.path().filename().string()));
  }
  return 99;
}

// "/nice" is answered on the connection thread, which notes its nice value.
void AnswerNiceWithTheThreadsNice(THTTPServer& server, std::atomic<int>& nice) {
  // nice is captured by reference, so the atomic has to outlive the server's use of the event.
  server.OnHTTPStreamRequestEvent = [&nice](THTTPServer&, const THTTPRequest&, int32_t&,
                                            std::unique_ptr<TStream>& content, String&, bool& handled) {
    nice = NiceOfThread(::gettid());
    content = TReadOnlyStream::Create(RawByteString("nice"));
    handled = true;
  };
}

// The expected values are tpLower at base + 5 for the connection thread and tpLowest at base + 10
// for the listener, both capped at 19. For base 0 that gives 5 and 10; for base 15 it gives 19 and
// 19.
TEST_F(HTTPServerTest, LoweredThreadPrioritiesAreApplied) {
  const int base = NiceOfThread(::gettid());
  std::atomic<int> connectionNice{99};
  server_->ServerPriority = tpLowest;
  server_->ConnThreadPriority = tpLower;
  AnswerNiceWithTheThreadsNice(*server_, connectionNice);
  Start();
  EXPECT_EQ(Body(Exchange("GET /nice HTTP/1.0\r\n\r\n")), "nice");
  EXPECT_EQ(connectionNice.load(), std::min(base + 5, 19));
  EXPECT_TRUE(WaitUntil([&] { return NiceOfThreadNamed("THTTPServer:") == std::min(base + 10, 19); }));
  EXPECT_EQ(NiceOfThread(::gettid()), base);  // the starting thread keeps its own
}

// The listener is named "THTTPServer:" and the port the system chose for Port 0,
// connection threads "THTTPConnection:" and Port; the kernel keeps 15 bytes.
TEST_F(HTTPServerTest, ThreadsAreNamedForDebuggers) {
  std::mutex lock;
  std::string connectionName;
  server_->OnHTTPStreamRequestEvent = [&](THTTPServer&, const THTTPRequest&, int32_t&,
                                          std::unique_ptr<TStream>& content, String&, bool& handled) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    std::lock_guard g(lock);
    connectionName = buf;
    content = TReadOnlyStream::Create(RawByteString("named"));
    handled = true;
  };
  Start();
  // "THTTPServer:" is 12 characters, so only three digits of the port fit; port 45678 becomes
  // "THTTPServer:456". "THTTPConnection" is exactly 15, so its colon and port are dropped.
  const std::string listener = ("THTTPServer:" + std::to_string(port_)).substr(0, 15);
  // A thread found under that name, with a real nice value, shows the listener carries the name.
  EXPECT_TRUE(WaitUntil([&] { return NiceOfThreadNamed(listener) != 99; })) << listener;
  EXPECT_EQ(Body(Exchange("GET /name HTTP/1.0\r\n\r\n")), "named");
  std::lock_guard g(lock);
  EXPECT_EQ(connectionName, "THTTPConnection");  // "THTTPConnection:0"
}

// Skips when the user can still raise priority, either because base is already -20 or because
// lowering its own nice by one succeeded; the priority is restored first. Otherwise tpHigher,
// asked for at base - 5 and no lower than -20, is expected to be refused. The connection thread
// keeps base, and one log entry covers both requests.
TEST_F(HTTPServerTest, RefusedPriorityRaiseIsLoggedOnceAndServes) {
  LogCapture log;
  WithoutSysNice unprivileged;
  const int base = NiceOfThread(::gettid());
  if (base == -20 || setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), base - 1) == 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), base);
    GTEST_SKIP() << "this user may raise thread priorities";
  }
  std::atomic<int> connectionNice{99};
  server_->ConnThreadPriority = tpHigher;
  AnswerNiceWithTheThreadsNice(*server_, connectionNice);
  Start();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Body(Exchange("GET /nice HTTP/1.0\r\n\r\n")), "nice");
  EXPECT_EQ(connectionNice.load(), base);
  const auto refused = log.With(u"HTTP server: priority of thread THTTPConnection:");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].first.find(u"not raised to nice " + ToString16(std::to_string(std::max(base - 5, -20)))),
            String::npos);
}

// A protocol that fails while taking a connection over.
class TFailingProtocol : public THTTPServerProtocol {
 public:
  // Carries the signature "BOOM", so a connection starting with it is offered to this protocol,
  // which then throws.
  TFailingProtocol() { FSignature = "BOOM"; }
  void TakeOverConnection(const RawByteString&, THTTPConnectionThread&, const String&) override {
    throw EInvalidOperation(u"protocol broke");
  }
};

// The summary holds the class and the message, each followed by CRLF. The details are a JSON crash
// report that starts with its version and names the exception's class and message. The exchange
// itself gets no bytes.
TEST_F(HTTPServerTest, ConnectionThreadFailureLogsTheCrashReport) {
  LogCapture log;
  Start();
  TFailingProtocol failing;
  failing.SetServer(server_.get());
  EXPECT_EQ(Exchange("BOOM!"), "");
  ASSERT_TRUE(WaitUntil([&] { return !log.With(u"Unhandled exception in HTTPConnectionThread: ").empty(); }));
  const auto entry = log.With(u"Unhandled exception in HTTPConnectionThread: ")[0];
  EXPECT_EQ(entry.first, u"Unhandled exception in HTTPConnectionThread: EInvalidOperation\r\nprotocol broke\r\n");
  const std::string report = Utf16ToUtf8(entry.second);
  EXPECT_EQ(report.rfind("{\"Version\":\"1.00\"", 0), 0u) << report;
  EXPECT_NE(report.find("\"Exception\":{"), std::string::npos);
  EXPECT_NE(report.find("\"Class\":\"EInvalidOperation\",\"Message\":\"protocol broke\""), std::string::npos);
  failing.SetServer(nullptr);
  // The server serves on.
  EXPECT_EQ(Body(Exchange("GET /hello HTTP/1.0\r\n\r\n")), "Hello GET ");
}

}  // namespace
}  // namespace olvarn
