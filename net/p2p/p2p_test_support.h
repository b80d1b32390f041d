// Shared pieces of the peer-to-peer tests: a log catcher and a node with its
// own loopback HTTP server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/error_log.h"
#include "core/str_utils.h"
#include "net/http_server.h"
#include "net/p2p/peer_to_peer.h"

namespace olvarn::p2ptest {

// Every log entry of the process while one exists.
class TLogCatcher {
 public:
  TLogCatcher() {
    Lines().clear();
    RegisterLogRequestProcedure(&Catch);
  }
  ~TLogCatcher() { UnregisterLogRequestProcedure(&Catch); }
  bool Contains(const std::string& text) const {
    std::lock_guard lock(Lock());
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard lock(Lock());
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void Catch(const String& kind, const String& summary, const String& details,
                    const std::vector<RawByteString>&) {
    std::lock_guard lock(Lock());
    Lines().push_back(StringToUTF8(kind + u" " + summary + u" " + details));
  }
};

// A socket listening on 127.0.0.1, on a port the system chose (set in port).
inline int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    port = 0;
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A node attached to an HTTP server listening on 127.0.0.1 (or another
// loopback address, which its outgoing connections then come from), port
// chosen by the system.
struct TTestNode {
  std::unique_ptr<THTTPServer> Server;
  std::unique_ptr<TPeerToPeer> Node;
  explicit TTestNode(const String& machineName, const String& bindIP = u"127.0.0.1") {
    Server = std::make_unique<THTTPServer>();
    Server->SetBindIP(bindIP);
    Server->SetPort(0);
    Server->SetMultiThreaded(true);
    Node = std::make_unique<TPeerToPeer>();
    Node->Name = machineName;
    Node->SetMachineName(machineName);
    Node->SetServer(Server.get());
    Server->Loaded();
    Node->SetActive(true);
  }
  ~TTestNode() {
    Node.reset();
    Server.reset();
  }
  String Address() const { return Server->BindIP() + u":" + IntToStr16(Server->ActualPort()); }
  static String IntToStr16(int v) { return UTF8ToString(std::to_string(v)); }
};

}  // namespace olvarn::p2ptest
