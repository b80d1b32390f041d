// The HTTP server under many slow clients from many addresses: normal
// requests from another address are still answered at once, and the server
// does not spend a thread on each slow connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/test_support/wait.h"
#include "net/http_server.h"

namespace olvarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A non-blocking connection to the port from a loopback source address.
int ConnectFrom(const char* from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  // The port is chosen at connect, for the whole address pair: the closed
  // connections' ports are not all taken for this source address.
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Slow clients on one thread: each connection sends its first part, then one
// byte every 1.5 s; one the server closes is opened again at once.
class SlowClients {
 public:
  SlowClients(int port, int count, std::string firstPart) : port_(port), first_(std::move(firstPart)) {
    for (int i = 0; i < count; ++i) {
      conns_.push_back({});
      conns_.back().from = "127.0.0." + std::to_string(2 + i % 20);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  int Open() const { return open_; }
  int Reopened() const { return reopened_; }

 private:
  struct Conn {
    std::string from;
    int fd = -1;
    size_t sent = 0;  // of the first part
    Clock::time_point next{};
  };
  void Reopen(Conn& c, bool again) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = ConnectFrom(c.from.c_str(), port_);
    c.sent = 0;
    c.next = Clock::now();
    if (again) ++reopened_;
  }
  void Run() {
    for (auto& c : conns_) Reopen(c, false);
    std::vector<pollfd> fds(conns_.size());
    while (!stop_) {
      for (size_t i = 0; i < conns_.size(); ++i) fds[i] = {conns_[i].fd, POLLIN, 0};
      ::poll(fds.data(), fds.size(), 50);
      const auto now = Clock::now();
      int open = 0;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          // Closed (or answered): come back at once.
          Reopen(c, true);
          continue;
        }
        if (now < c.next) {
          ++open;
          continue;
        }
        const bool firstPart = c.sent < first_.size();
        const char* data = firstPart ? first_.data() + c.sent : "a";
        const size_t size = firstPart ? first_.size() - c.sent : 1;
        const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
          if (firstPart) c.sent += static_cast<size_t>(n);
          if (c.sent >= first_.size()) c.next = now + 1500ms;
          ++open;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) {
          c.next = now + 20ms;  // still connecting
        } else {
          Reopen(c, true);
        }
      }
      open_ = open;
    }
  }

  int port_;
  std::string first_;
  std::vector<Conn> conns_;
  std::atomic<int> open_{0}, reopened_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Milliseconds until the whole reply of a normal request from 127.0.0.1
// arrived; -1 when it did not within 10 s.
int64_t NormalRequest(int port) {
  const auto t0 = Clock::now();
  const int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return -1;
  const std::string request = "GET /hello HTTP/1.0\r\n\r\n";
  size_t sent = 0;
  std::string reply;
  char buf[4096];
  while (MsSince(t0) < 10000) {
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (errno != EAGAIN && errno != ENOTCONN) break;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    break;  // the server closed: the reply is whole
  }
  const int64_t took = MsSince(t0);
  ::close(fd);
  const bool answered = reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && reply.ends_with("\r\n\r\nHello");
  return answered ? took : -1;
}

// 1,000 connections from 127.0.0.2 .. 127.0.0.21 that send a head and then a
// body byte every 1.5 s, or a head that never ends, with the server's
// default limits: of 20 normal requests from 127.0.0.1, spread over the
// attack, at least 18 are answered within 2 s, and the server's threads stay
// far below the slow connections' count.
TEST(HTTPServerSlowClients, NormalRequestsAreAnsweredWithinTwoSeconds) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  // Each slow connection takes a descriptor on both ends.
  const auto spare = static_cast<int64_t>(limit.rlim_cur) - OpenDescriptors() - 200;
  const int attackers = static_cast<int>(std::clamp<int64_t>(spare / 2, 0, 1000));
  if (attackers < 1000) std::printf("descriptor limit %llu: %d slow connections\n",
                                    static_cast<unsigned long long>(limit.rlim_cur), attackers);
  ASSERT_GE(attackers, 200) << "too few descriptors for the slow clients";

  const int baseThreads = ThreadCount();
  THTTPServer server;
  server.SetBindIP(u"127.0.0.1");
  server.SetPort(0);
  server.SetMultiThreaded(true);
  server.OnHTTPStringRequestEvent = [](THTTPServer&, const THTTPRequest&, int32_t&, RawByteString& content,
                                       String&, bool& handled) {
    content = "Hello";
    handled = true;
  };
  // The slow requests the server closed (the cap of slow ones).
  std::atomic<int> closedSlow{0};
  server.OnHTTPDebugLogEvent = [&](THTTPServer&, const String& msg) {
    if (msg.rfind(u"Too many slow connexions -> close", 0) == 0) ++closedSlow;
  };
  server.Loaded();
  ASSERT_TRUE(server.Active());
  const int port = server.ActualPort();
  // The listener (and a sanitizer's own thread).
  const int idleThreads = ThreadCount();

  struct Case {
    const char* what;
    std::string firstPart;
  } cases[] = {
      {"bodies", "POST /hello HTTP/1.0\r\nContent-Length: 100000\r\n\r\n"},
      {"heads", "GET /hello HTTP/1.0\r\nX-Pad: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::atomic<bool> sampling{true};
    std::atomic<int> peakThreads{0};
    std::thread sampler([&] {
      while (sampling) {
        peakThreads = std::max(peakThreads.load(), ThreadCount());
        std::this_thread::sleep_for(10ms);
      }
    });
    int answered = 0;
    int64_t slowest = 0;
    int reopened = 0;
    {
      SlowClients slow(port, attackers, k.firstPart);
      // Every slow connection is open, and the cap of slow requests at work
      // (they are 2 s old): the server closes most, and they come back.
      ASSERT_TRUE(testing_support::WaitUntil([&] { return slow.Open() >= attackers * 9 / 10; }));
      std::this_thread::sleep_for(2500ms);
      // 20 normal requests, one every 200 ms, each on a thread of its own.
      std::vector<int64_t> took(20, -1);
      std::vector<std::thread> normal;
      for (size_t i = 0; i < took.size(); ++i) {
        normal.emplace_back([&, i] { took[i] = NormalRequest(port); });
        std::this_thread::sleep_for(200ms);
      }
      for (auto& t : normal) t.join();
      reopened = slow.Reopened();
      for (const int64_t t : took) {
        answered += t >= 0 && t <= 2000;
        slowest = std::max(slowest, t < 0 ? 10000 : t);
      }
    }
    sampling = false;
    sampler.join();
    // The connections the clients left are gone before the next case.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return ThreadCount() <= idleThreads; }));
    const int serverThreads = peakThreads - baseThreads;
    std::printf("%s: %d slow connections (%d closed by the server as slow ones, %d opened again), %d of 20 normal "
                "requests answered within 2 s (slowest %lld ms), peak threads of the server and the clients %d\n",
                k.what, attackers, closedSlow.exchange(0), reopened, answered, static_cast<long long>(slowest),
                serverThreads);
    RecordProperty(std::string(k.what) + "_answered_within_2s", answered);
    RecordProperty(std::string(k.what) + "_peak_threads", serverThreads);
    EXPECT_GE(answered, 18);
    // The clients' own threads (the slow clients, the sampler, the normal
    // requests) are 22 of them.
    EXPECT_LE(serverThreads, 22 + 60);
  }
}

// Reads from a blocking socket until the text holds a whole reply of the
// test's server ("Hello" after the head); false when the server closed first
// or nothing came within 10 s.
bool ReadHello(int fd) {
  std::string got;
  char buf[4096];
  const auto t0 = Clock::now();
  while (MsSince(t0) < 10000 && !got.ends_with("\r\n\r\nHello")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.ends_with("\r\n\r\nHello");
}

// Kept-alive connections between requests are held by the listener, not by
// a thread each: they are served again when their next request comes, and
// closed KeepAliveTimeOut after the last reply when it does not.
TEST(HTTPServerSlowClients, KeptAliveConnectionsWaitWithoutAThread) {
  const int baseThreads = ThreadCount();
  THTTPServer server;
  server.SetBindIP(u"127.0.0.1");
  server.SetPort(0);
  server.SetMultiThreaded(true);
  server.AllowKeepAlive = true;
  server.KeepAliveTimeOut = 3000;
  server.OnHTTPStringRequestEvent = [](THTTPServer&, const THTTPRequest&, int32_t&, RawByteString& content,
                                       String&, bool& handled) {
    content = "Hello";
    handled = true;
  };
  server.Loaded();
  ASSERT_TRUE(server.Active());
  const std::string request = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectFrom("127.0.0.1", server.ActualPort());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10000);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(ReadHello(fd)) << i;
  }
  // 40 connections wait for their next request; the server's threads are
  // the listener and those still ending (well within the keep-alive time-out).
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ThreadCount() <= baseThreads + 3; }, 2000ms))
      << ThreadCount() - baseThreads << " threads";
  const auto sent = Clock::now();
  for (const int fd : fds) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(ReadHello(fd));
  }
  // Then nothing more: each is closed after the keep-alive time-out.
  for (const int fd : fds) {
    char b;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1);
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_GE(MsSince(sent), 2900);
}

std::unique_ptr<THTTPServer> HelloServer(bool keepAlive) {
  auto server = std::make_unique<THTTPServer>();
  server->SetBindIP(u"127.0.0.1");
  server->SetPort(0);
  server->SetMultiThreaded(true);
  server->AllowKeepAlive = keepAlive;
  server->ReceiveTimeOut = 1000;
  server->OnHTTPStringRequestEvent = [](THTTPServer&, const THTTPRequest& r, int32_t&, RawByteString& content,
                                        String&, bool& handled) {
    content = "Hello" + r.FContentData;
    handled = true;
  };
  server->Loaded();
  return server;
}

// Sends the text whole on a blocking socket.
void SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 1000);
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN && errno != ENOTCONN) return;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// Requests on a kept-alive connection sent in a row (in one packet), and one
// that comes in pieces after the listener took the connection back.
TEST(HTTPServerListener, KeptAliveRequestsInARowAndInPieces) {
  auto server = HelloServer(true);
  const int fd = ConnectFrom("127.0.0.1", server->ActualPort());
  ASSERT_GE(fd, 0);
  const std::string get = "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  SendAll(fd, get + get + "POST /hello HTTP/1.0\r\nContent-Length: 2\r\n\r\nab");
  std::string got;
  char buf[4096];
  for (const auto t0 = Clock::now(); MsSince(t0) < 20000 && got.find("Helloab") == std::string::npos;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t replies = 0;
  for (size_t at = 0; (at = got.find("HTTP/1.0 200 OK\r\n", at)) != std::string::npos; ++at) ++replies;
  EXPECT_EQ(replies, 3u) << got;
  EXPECT_NE(got.find("Helloab"), std::string::npos);
  ::close(fd);

  const int again = ConnectFrom("127.0.0.1", server->ActualPort());
  ASSERT_GE(again, 0);
  SendAll(again, get);
  EXPECT_TRUE(ReadHello(again));
  // Well after the thread gave the connection back.
  std::this_thread::sleep_for(200ms);
  SendAll(again, "GET /hel");
  std::this_thread::sleep_for(200ms);
  SendAll(again, "lo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(ReadHello(again));
  ::close(again);
}

// A client that closes its connection before its body is whole gets no
// reply; the server serves on.
TEST(HTTPServerListener, BodyCutByTheClientsCloseGetsNoReply) {
  auto server = HelloServer(false);
  const int fd = ConnectFrom("127.0.0.1", server->ActualPort());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /hello HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char b;
  EXPECT_LE(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
  const int next = ConnectFrom("127.0.0.1", server->ActualPort());
  SendAll(next, "GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(ReadHello(next));
  ::close(next);
}

}  // namespace
}  // namespace olvarn
