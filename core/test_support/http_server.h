// A loopback HTTP server for tests: one thread, one connection at a time,
// answers built by the test. Only 127.0.0.1 is ever bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace olvarn::testing {

// The parsed request: headers holds the text from the CRLF that ends the request line through the
// CRLF of the last header line, so every header line in it starts right after a CRLF.
struct THttpRequest {
  std::string method, target, headers, body;
  // The value of a header (case-insensitive name), '' when absent.
  std::string Header(const std::string& name) const {
    // Both the headers and the key are lower-cased, so the match ignores case. The key starts with
    // CRLF, so "Length:" cannot match inside "Content-Length:". The value is then cut from the
    // original text at the same offset.
    std::string lower = headers;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    const size_t end = headers.find("\r\n", at);
    std::string v = headers.substr(at, end - at);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

struct THttpAnswer {
  std::string bytes;      // the whole raw answer
  int stallAfterMs = 0;   // keep the connection open this long after sending
};

class TLoopbackHttpServer {
 public:
  using THandler = std::function<THttpAnswer(const THttpRequest&)>;

  explicit TLoopbackHttpServer(THandler handler) : FHandler(std::move(handler)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the system picks a free one, and getsockname reads it back. The
    // thread starts last, after FPort is set.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListen, 8);
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TLoopbackHttpServer() {
    // Setting FStop ends the accept loop, a pending read wait and an answer's stall within one 20
    // ms poll or 10 ms sleep, so join does not hang for a long stall.
    FStop = true;
    FThread.join();
    ::close(FListen);
  }

  int Port() const { return FPort; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(FPort) + path; }
  // Returns a copy taken under FLock, because the server thread appends to the list while a test
  // reads it.
  std::vector<THttpRequest> Requests() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
  }

  // extraHeaders goes between the Connection line and the blank line, so each of its lines must
  // end in CRLF.
  static std::string Answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
  }

 private:
  // Polls in 20 ms steps so that a stop is noticed. Returns false only when stopping.
  bool WaitReadable(int fd) {
    while (!FStop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Run() {
    while (WaitReadable(FListen)) {
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }

  // Reads until the blank line that ends the head, then reads body bytes until there are as many
  // as Content-Length gives (none when that header is absent). The request is recorded before the
  // handler runs. MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE.
  void Serve(int fd) {
    std::string in;
    char buf[8192];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(fd)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    THttpRequest req;
    const size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    req.method = in.substr(0, sp1);
    req.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    req.headers = in.substr(in.find("\r\n"), headEnd + 2 - in.find("\r\n"));
    const size_t want = static_cast<size_t>(std::atol(req.Header("Content-Length").c_str()));
    req.body = in.substr(headEnd + 4);
    while (req.body.size() < want) {
      if (!WaitReadable(fd)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> g(FLock);
      FRequests.push_back(req);
    }
    const THttpAnswer answer = FHandler(req);
    ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.stallAfterMs);
    while (!FStop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  THandler FHandler;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FLock;
  std::vector<THttpRequest> FRequests;
};

}  // namespace olvarn::testing
