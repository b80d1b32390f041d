/*
 * Implements the pipe ends. Create links two ends through weak pointers and starts one detached
 * thread per end running Run. Push appends an encoded record to the other end's inbound queue and
 * wakes both threads. Run takes one packet at a time, decodes it by its kind and executes it; with
 * an empty queue it runs the idle callbacks instead. When the link ends, Run calls the destroy
 * notifications in reverse order of registration.
 */
#include "net/proxy/test_support/sdb_proxy_pipe.h"

#include <chrono>
#include <thread>

namespace olvarn::testsupport {

namespace {
std::atomic<int64_t> GNextLink{0};
}

std::pair<std::shared_ptr<TSDBProxyPipeEnd>, std::shared_ptr<TSDBProxyPipeEnd>> TSDBProxyPipeEnd::Create(
    const TIdentity& client, const TIdentity& server) {
  std::shared_ptr<TSDBProxyPipeEnd> c(new TSDBProxyPipeEnd), s(new TSDBProxyPipeEnd);
  // The ends refer to each other through weak pointers, so neither keeps the pair alive. Each
  // thread holds its own shared pointer instead.
  c->FOther = s;
  s->FOther = c;
  c->FPeer = server;
  s->FPeer = client;
  // Both ends share one ID from the process-wide counter, so the first link gets 1.
  c->FLinkID = s->FLinkID = ++GNextLink;
  for (const auto& end : {c, s}) std::thread([end] { end->Run(); }).detach();
  return {c, s};
}

TSDBProxyPipeEnd::~TSDBProxyPipeEnd() = default;

std::vector<std::pair<char, RawByteString>> TSDBProxyPipeEnd::Sent() {
  std::lock_guard<std::mutex> g(FSentLock);
  return FSent;
}

size_t TSDBProxyPipeEnd::Waiting() {
  std::lock_guard<std::mutex> g(FLock);
  return FInbound.size();
}

bool TSDBProxyPipeEnd::Push(char kind, RawByteString bytes) {
  auto other = FOther.lock();
  // Nothing is counted or queued when either end has terminated or the other end is gone.
  if (FTerminated || !other || other->FTerminated) return false;
  FBytesSent += static_cast<int64_t>(bytes.size());
  if (Record) {
    std::lock_guard<std::mutex> g(FSentLock);
    // The bytes are copied here because they are moved into the other end's queue below.
    FSent.emplace_back(kind, bytes);
  }
  {
    std::lock_guard<std::mutex> g(other->FLock);
    other->FInbound.emplace_back(kind, std::move(bytes));
  }
  other->FWake.notify_all();
  // This end's idle decision depends on the other end's queue length, so this end is woken as
  // well.
  FWake.notify_all();  // our idle callbacks look at the other end's queue
  return true;
}

bool TSDBProxyPipeEnd::SendRequest(const TPOSDBRequest& request) { return Push('Q', EncodeRecord(request)); }
bool TSDBProxyPipeEnd::SendReply(TPOSDBReply reply) { return Push('R', EncodeRecord(reply)); }

void TSDBProxyPipeEnd::Terminate() {
  FTerminated = true;
  FWake.notify_all();
  if (auto other = FOther.lock()) {
    other->FTerminated = true;
    other->FWake.notify_all();
  }
}

void TSDBProxyPipeEnd::RegisterIdleEvent(const void* owner, std::function<bool()> callback) {
  std::lock_guard<std::mutex> g(FLock);
  FIdle.emplace_back(owner, std::move(callback));
  FWake.notify_all();
}

void TSDBProxyPipeEnd::UnRegisterIdleEvent(const void* owner) {
  std::lock_guard<std::mutex> g(FLock);
  std::erase_if(FIdle, [&](const auto& e) { return e.first == owner; });
}

void TSDBProxyPipeEnd::DestroyNotification(const void* owner, std::function<void()> callback) {
  std::lock_guard<std::mutex> g(FLock);
  FNotify.emplace_back(owner, std::move(callback));
}

void TSDBProxyPipeEnd::RemoveDestroyNotification(const void* owner) {
  std::lock_guard<std::mutex> g(FLock);
  std::erase_if(FNotify, [&](const auto& e) { return e.first == owner; });
}

void TSDBProxyPipeEnd::Run() {
  std::shared_ptr<TSDBProxyPipeEnd> self = shared_from_this();
  while (!FTerminated) {
    std::pair<char, RawByteString> item;
    bool have = false;
    std::vector<std::pair<const void*, std::function<bool()>>> idle;
    {
      std::unique_lock<std::mutex> lock(FLock);
      // While idle callbacks are registered, the wait returns at once, so the loop keeps polling.
      // Queued packets are always handled before idle callbacks.
      FWake.wait_for(lock, std::chrono::milliseconds(20), [&] { return FTerminated || !FInbound.empty() || !FIdle.empty(); });
      if (FTerminated) break;
      if (!FInbound.empty()) {
        item = std::move(FInbound.front());
        FInbound.pop_front();
        have = true;
      } else {
        // The callbacks are copied so they run without FLock held and may register or unregister
        // callbacks themselves.
        idle = FIdle;
      }
    }
    try {
      if (have) {
        if (item.first == 'Q') {
          TPOSDBRequest request = DecodeRequest(item.second);
          ExecuteSDBRequest(*this, request);
        } else {
          TPOSDBReply reply = DecodeReply(item.second);
          ExecuteSDBReply(*this, reply);
        }
      } else if (!idle.empty()) {
        auto other = FOther.lock();
        // With 2 packets waiting at the other end this end sleeps 1 ms; with 1 or 0 the callbacks
        // run.
        if (!other || other->Waiting() >= 2) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        for (auto& [owner, callback] : idle) {
          bool registered;
          {
            std::lock_guard<std::mutex> g(FLock);
            // An earlier callback in this pass may have unregistered this owner, so registration
            // is checked again before each call.
            registered = std::any_of(FIdle.begin(), FIdle.end(), [&](const auto& e) { return e.first == owner; });
          }
          if (registered) callback();
        }
      }
    } catch (const std::exception&) {
      // a packet that does not read ends the link, as a connection does
      Terminate();
    }
  }
  // Also marks the other end terminated when the loop ended by this end's own check.
  Terminate();
  std::vector<std::pair<const void*, std::function<void()>>> notify;
  {
    std::lock_guard<std::mutex> g(FLock);
    // The notifications are swapped out under the lock so they run without it, and each runs once.
    notify.swap(FNotify);
    FIdle.clear();
  }
  for (auto it = notify.rbegin(); it != notify.rend(); ++it) it->second();
  // Set only after every notification has run, so Finished implies they are done.
  FFinished = true;
}

}  // namespace olvarn::testsupport
