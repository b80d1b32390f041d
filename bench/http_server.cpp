// The HTTP server answering a small dynamic reply, side by side with
// cpp-httplib serving the same reply: one request per connection and
// requests on a kept-alive connection, from a loopback client; and the
// parsing of a head of many lines.
//
//   bench_http_server                     Google Benchmark runs
//   bench_http_server serve olvarn PORT   serve until stdin closes (for wrk)
//   bench_http_server serve httplib PORT
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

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
