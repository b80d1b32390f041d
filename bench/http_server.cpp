// The HTTP server answering a small dynamic reply, side by side with
// cpp-httplib serving the same reply: one request per connection and
// requests on a kept-alive connection, from a loopback client; the parsing
// of a head of many lines; and a normal request's latency while 1,000 slow
// clients from 20 addresses hold connections, next to an idle server.
//
//   bench_http_server                     Google Benchmark runs
//   bench_http_server serve olvarn PORT   serve until stdin closes (for wrk)
//   bench_http_server serve httplib PORT
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_pair.h"
#include "core/code_page.h"
#include "net/http_server.h"

namespace {

using namespace olvarn;

std::string DynamicReply(const std::string& path) { return "Hello from " + path + " at " + std::to_string(time(nullptr)); }

std::unique_ptr<THTTPServer> StartOlvarn(int port, int threads) {
  auto s = std::make_unique<THTTPServer>();
  s->SetBindIP(u"127.0.0.1");
  s->SetPort(port);
  s->SetMultiThreaded(true);
  s->AllowKeepAlive = true;
  s->ReceiveTimeOut = 60000;
  s->KeepAliveTimeOut = 60000;
  s->MaxConn = 0;
  s->MaxConnPerIP = 0;  // every client of the runs comes from 127.0.0.1
  s->BackLogSize = 1024;
  s->OnHTTPStringRequestEvent = [](THTTPServer&, const THTTPRequest& r, int32_t&, RawByteString& content,
                                   String&, bool& handled) {
    content = DynamicReply(r.FRawURL);
    handled = true;
  };
  s->SetThreadPoolSize(threads);
  s->Loaded();
  return s;
}

struct THttplib {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  THttplib() {
    server.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(DynamicReply(req.path), "text/plain");
    });
    server.set_keep_alive_timeout(60);
    server.set_keep_alive_max_count(1 << 30);
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  explicit THttplib(int fixedPort) {
    server.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(DynamicReply(req.path), "text/plain");
    });
    server.set_keep_alive_timeout(60);
    server.set_keep_alive_max_count(1 << 30);
    server.set_tcp_nodelay(true);
    server.bind_to_port("127.0.0.1", fixedPort);
    port = fixedPort;
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~THttplib() {
    server.stop();
    thread.join();
  }
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads its reply (header and Content-Length bytes).
bool RoundTrip(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string got;
  char buf[8192];
  for (;;) {
    const size_t he = got.find("\r\n\r\n");
    if (he != std::string::npos) {
      const char* cl = strcasestr(got.c_str(), "Content-Length: ");
      const size_t len = cl ? std::stoul(cl + 16) : 0;
      if (got.size() >= he + 4 + len) return true;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got.find("\r\n\r\n") != std::string::npos;
    got.append(buf, static_cast<size_t>(n));
  }
}

void RunClose(benchmark::State& state, int port) {
  const std::string req = "GET /small HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    const int fd = Connect(port);
    if (fd < 0 || !RoundTrip(fd, req)) state.SkipWithError("request failed");
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void RunKeepAlive(benchmark::State& state, int port) {
  const std::string req = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  const int fd = Connect(port);
  for (auto _ : state)
    if (!RoundTrip(fd, req)) state.SkipWithError("request failed");
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_Olvarn_Close(benchmark::State& state) {
  auto s = StartOlvarn(0, 8);
  RunClose(state, s->ActualPort());
}
void BM_Httplib_Close(benchmark::State& state) {
  THttplib h;
  RunClose(state, h.port);
}
void BM_Olvarn_KeepAlive(benchmark::State& state) {
  auto s = StartOlvarn(0, 8);
  RunKeepAlive(state, s->ActualPort());
}
void BM_Httplib_KeepAlive(benchmark::State& state) {
  THttplib h;
  RunKeepAlive(state, h.port);
}

// Parsing a head of n "a:" lines: time proportional to n (it once grew with
// n squared: 0.05 s for 2,000 lines, 3.2 s for 16,000).
void BM_ParseHeadOfLines(benchmark::State& state) {
  std::string head = "GET / HTTP/1.0\r\n";
  for (int64_t i = 0; i < state.range(0); ++i) head += "a:\r\n";
  head += "\r\n";
  for (auto _ : state) {
    THTTPRequest r;
    r.Parse(head);
    benchmark::DoNotOptimize(r.FFields->Count());
  }
  state.SetComplexityN(state.range(0));
}

// Slow clients on one thread, from 127.0.0.2 .. 127.0.0.21: each connection
// sends its first part, then a byte every 1.5 s; one the server closes is
// opened again at once.
class TSlowClients {
 public:
  TSlowClients(int port, int count, std::string firstPart) : port_(port), first_(std::move(firstPart)) {
    for (int i = 0; i < count; ++i) conns_.push_back({"127.0.0." + std::to_string(2 + i % 20)});
    thread_ = std::thread([this] { Run(); });
  }
  ~TSlowClients() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  int Open() const { return open_; }

 private:
  struct Conn {
    std::string from;
    int fd = -1;
    size_t sent = 0;
    std::chrono::steady_clock::time_point next{};
  };
  void Reopen(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, c.from.c_str(), &src.sin_addr);
    const int one = 1;
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port_));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
      ::close(c.fd);
      c.fd = -1;
    }
    c.sent = 0;
    c.next = std::chrono::steady_clock::now();
  }
  void Run() {
    using namespace std::chrono_literals;
    for (auto& c : conns_) Reopen(c);
    std::vector<pollfd> fds(conns_.size());
    while (!stop_) {
      for (size_t i = 0; i < conns_.size(); ++i) fds[i] = {conns_[i].fd, POLLIN, 0};
      ::poll(fds.data(), fds.size(), 50);
      const auto now = std::chrono::steady_clock::now();
      int open = 0;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          Reopen(c);
          continue;
        }
        ++open;
        if (now < c.next) continue;
        const bool firstPart = c.sent < first_.size();
        const char* data = firstPart ? first_.data() + c.sent : "a";
        const size_t size = firstPart ? first_.size() - c.sent : 1;
        const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
          if (firstPart) c.sent += static_cast<size_t>(n);
          if (c.sent >= first_.size()) c.next = now + 1500ms;
        } else if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) {
          c.next = now + 20ms;
        } else {
          Reopen(c);
        }
      }
      open_ = open;
    }
  }
  int port_;
  std::string first_;
  std::vector<Conn> conns_;
  std::atomic<int> open_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<THTTPServer> StartWithDefaultLimits() {
  auto s = std::make_unique<THTTPServer>();
  s->SetBindIP(u"127.0.0.1");
  s->SetPort(0);
  s->SetMultiThreaded(true);
  s->OnHTTPStringRequestEvent = [](THTTPServer&, const THTTPRequest& r, int32_t&, RawByteString& content, String&,
                                   bool& handled) {
    content = DynamicReply(r.FRawURL);
    handled = true;
  };
  s->Loaded();
  return s;
}

// A normal request from 127.0.0.1 against a server that 1,000 slow clients
// keep busy (their bodies, range 0, or heads, range 1, trickle), paired with
// the same request against an idle server: ours_ms is the loaded one,
// peer_ms the idle one; max_loaded_ms the slowest loaded request, and
// within_2s the share of loaded requests answered within 2 s.
void BM_Olvarn_NormalRequestUnderSlowClients(benchmark::State& state) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2400) {
    state.SkipWithError("needs 2,400 descriptors");
    return;
  }
  auto loaded = StartWithDefaultLimits();
  auto idle = StartWithDefaultLimits();
  TSlowClients slow(loaded->ActualPort(), 1000,
                    state.range(0) == 0 ? "POST /small HTTP/1.0\r\nContent-Length: 100000\r\n\r\n"
                                        : "GET /small HTTP/1.0\r\nX-Pad: ");
  // All connected, and old enough for the cap of slow requests to be at work.
  for (int i = 0; i < 600 && slow.Open() < 900; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string req = "GET /small HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  bench::Pair pair;
  int within = 0, failed = 0;
  for (auto _ : state) {
    pair.Run(
        state,
        [&] {
          const int fd = Connect(loaded->ActualPort());
          if (fd < 0 || !RoundTrip(fd, req)) ++failed;
          if (fd >= 0) ::close(fd);
        },
        [&] {
          const int fd = Connect(idle->ActualPort());
          if (fd < 0 || !RoundTrip(fd, req)) ++failed;
          if (fd >= 0) ::close(fd);
        });
    within += pair.OursMs.back() <= 2000;
    // Spread over the attack: the slow clients are closed and come back in waves.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  pair.Report(state);
  state.counters["max_loaded_ms"] = *std::max_element(pair.OursMs.begin(), pair.OursMs.end());
  state.counters["within_2s"] = static_cast<double>(within) / static_cast<double>(pair.OursMs.size());
  if (failed) state.SkipWithError("a request failed");
}

BENCHMARK(BM_Olvarn_NormalRequestUnderSlowClients)
    ->ArgName("heads")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::max(20, olvarn::bench::PairCount()));
BENCHMARK(BM_ParseHeadOfLines)->RangeMultiplier(2)->Range(2000, 16000)->Complexity(benchmark::oN);
BENCHMARK(BM_Olvarn_Close)->UseRealTime();
BENCHMARK(BM_Httplib_Close)->UseRealTime();
BENCHMARK(BM_Olvarn_KeepAlive)->UseRealTime();
BENCHMARK(BM_Httplib_KeepAlive)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "serve") {
    const int port = std::stoi(argv[3]);
    std::unique_ptr<THTTPServer> ours;
    std::unique_ptr<THttplib> theirs;
    if (std::string(argv[2]) == "olvarn")
      ours = StartOlvarn(port, 16);
    else
      theirs = std::make_unique<THttplib>(port);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
