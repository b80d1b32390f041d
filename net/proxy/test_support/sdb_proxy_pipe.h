// An in-process link for the proxy's tests and benchmarks: two ends, each with
// a thread of its own that executes the packets it receives one after the
// other and runs its idle callbacks while the other end has fewer than two
// packets waiting, as a peer-to-peer connection does. Packets cross as their
// encoded records. Terminating either end ends both (a dropped link).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "net/proxy/sdb_proxy_link.h"

namespace olvarn::testsupport {

class TSDBProxyPipeEnd : public ISDBProxyLink, public std::enable_shared_from_this<TSDBProxyPipeEnd> {
 public:
  struct TIdentity {
    String MachineName;
    String KeyHash;
  };
  // The two ends of a new link, started; `client` and `server` are what each
  // end tells the other about itself.
  static std::pair<std::shared_ptr<TSDBProxyPipeEnd>, std::shared_ptr<TSDBProxyPipeEnd>> Create(
      const TIdentity& client, const TIdentity& server);
  ~TSDBProxyPipeEnd() override;

  bool SendRequest(const TPOSDBRequest& request) override;
  bool SendReply(TPOSDBReply reply) override;
  bool Alive() override { return !FTerminated; }
  void Terminate() override;
  int64_t LinkID() override { return FLinkID; }
  String PeerMachineName() override { return FPeer.MachineName; }
  String PeerKeyHash() override { return FPeer.KeyHash; }
  void RegisterIdleEvent(const void* owner, std::function<bool()> callback) override;
  void UnRegisterIdleEvent(const void* owner) override;
  void DestroyNotification(const void* owner, std::function<void()> callback) override;
  void RemoveDestroyNotification(const void* owner) override;

  // Whether the end's thread has run its destroy notifications and ended.
  bool Finished() const { return FFinished; }
  int64_t BytesSent() const { return FBytesSent; }
  // Every packet record this end sent (kind 'Q' request, 'R' reply), when recording.
  bool Record = false;
  std::vector<std::pair<char, RawByteString>> Sent();

 private:
  TSDBProxyPipeEnd() = default;
  bool Push(char kind, RawByteString bytes);
  void Run();
  size_t Waiting();

  std::weak_ptr<TSDBProxyPipeEnd> FOther;
  TIdentity FPeer;
  int64_t FLinkID = 0;
  std::atomic<bool> FTerminated{false}, FFinished{false};
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::pair<char, RawByteString>> FInbound;
  std::vector<std::pair<const void*, std::function<bool()>>> FIdle;
  std::vector<std::pair<const void*, std::function<void()>>> FNotify;
  std::mutex FSentLock;
  std::vector<std::pair<char, RawByteString>> FSent;
  std::atomic<int64_t> FBytesSent{0};
};

}  // namespace olvarn::testsupport
