#include "core/timer97.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/code_page.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/main_thread_queue.h"
#include "platform/paths.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TTimer97, TObject)

namespace {
using Clock = std::chrono::steady_clock;
// Process-wide, so that a tick can never match a later timer that happens to
// live at the same address.
std::atomic<int32_t> gSessionCounter{0};
}  // namespace

class TTimer97Handler {
 public:
  TTimer97Handler() {
    FThread = std::thread([this] { Run(); });
  }
  ~TTimer97Handler() {
    {
      std::lock_guard g(FLock);
      for (auto it = FTimers.rbegin(); it != FTimers.rend(); ++it) it->timer->FRegistered = false;
      FTimers.clear();
      FStopping = true;
    }
    FChanged.notify_all();
    if (FThread.joinable()) FThread.join();
  }

  void RegisterTimer(TTimer97* timer) {
    {
      std::lock_guard g(FLock);
      FTimers.push_back(Entry{timer, timer->FSessionID, std::chrono::milliseconds(timer->FInterval),
                              Clock::now() + std::chrono::milliseconds(timer->FInterval)});
      timer->FRegistered = true;
    }
    FChanged.notify_all();
  }

  // Once this returns, no tick of the timer is posted any more.
  void UnRegisterTimer(TTimer97* timer) {
    std::lock_guard g(FLock);
    for (auto it = FTimers.begin(); it != FTimers.end(); ++it) {
      if (it->timer == timer) {
        FTimers.erase(it);
        break;
      }
    }
    timer->FRegistered = false;
  }

 private:
  struct Entry {
    TTimer97* timer;
    int32_t session;
    Clock::duration period;
    Clock::time_point due;
  };

  void PostFor(TTimer97* timer, int32_t session) {
    PostToMainThread([this, timer, session] { Deliver(timer, session); });
  }

  // Main thread. The event runs outside the lock: it may start, stop, re-time
  // or free timers, itself included.
  void Deliver(TTimer97* timer, int32_t session) {
    bool current = false;
    {
      std::lock_guard g(FLock);
      for (const Entry& e : FTimers)
        if (e.timer == timer && e.session == session) current = true;
    }
    if (!current || timer->FDestroying || timer->FSessionID != session) return;
    const auto event = timer->OnTimer;  // the timer may be freed by its own event
    if (event) event(timer);
  }

  void Run() {
    std::unique_lock g(FLock);
    while (!FStopping) {
      if (FTimers.empty()) {
        FChanged.wait(g);
        continue;
      }
      Clock::time_point next = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      for (Entry& e : FTimers) {
        if (e.due <= now) {
          PostFor(e.timer, e.session);
          e.due += e.period;
          if (e.due <= now) e.due = now + e.period;  // fell behind: no burst of catch-up ticks
        }
        if (e.due < next) next = e.due;
      }
      FChanged.wait_until(g, next);
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<Entry> FTimers;
  bool FStopping = false;
  std::thread FThread;
};

namespace {

// Made on first use, after the main-thread queue, so that the program's end
// stops the timer thread before the queue goes away.
struct HandlerSlot {
  HandlerSlot() { PendingMessageCount(); }
  std::mutex lock;
  std::unique_ptr<TTimer97Handler> handler;
  bool allowed = TimersAllowedForProgram(U16(platform::ProgramPath()));
};

HandlerSlot& Slot() {
  static HandlerSlot slot;
  return slot;
}

TTimer97Handler* Handler(bool create) {
  HandlerSlot& slot = Slot();
  std::lock_guard g(slot.lock);
  if (slot.handler || !create || !slot.allowed) return slot.handler.get();
  try {
    slot.handler = std::make_unique<TTimer97Handler>();
  } catch (const std::exception& e) {
    // Not silently dead: the log says why this program's timers never tick.
    LogMessage(u"TTimer97: the timer thread could not be started, timers stay silent", U16(e.what()));
  }
  return slot.handler.get();
}

}  // namespace

bool TimersAllowedForProgram(const String& programPath) {
  const size_t slash = programPath.find_last_of(u"/\\");
  const String name = slash == String::npos ? programPath : programPath.substr(slash + 1);
  return !(name.size() >= 4 && SameText(StringView(name).substr(name.size() - 4), u".tmp"));
}

TTimer97::TTimer97(TObject* owner) : FOwner(owner) { Start(); }

TTimer97::~TTimer97() {
  FDestroying = true;
  try {
    Stop();
  } catch (...) {
  }
}

void TTimer97::Start() {
  if (FEnabled) return;
  FEnabled = true;
  FSessionID = ++gSessionCounter;
  if (TTimer97Handler* h = Handler(true)) h->RegisterTimer(this);
}

void TTimer97::Stop() {
  if (!FEnabled) return;
  FEnabled = false;
  if (!FRegistered) return;
  if (TTimer97Handler* h = Handler(false)) h->UnRegisterTimer(this);
}

void TTimer97::SetEnabled(bool value) {
  if (value)
    Start();
  else
    Stop();
}

void TTimer97::SetInterval(uint32_t value) {
  if (value < 10) value = 10;
  if (value == FInterval) return;
  FInterval = value;
  if (FEnabled) {
    Stop();
    Start();
  }
}

}  // namespace olvarn
