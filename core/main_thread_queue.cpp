#include "core/main_thread_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace olvarn {

namespace {

struct Queue {
  std::mutex lock;
  std::condition_variable posted;
  std::deque<TMainThreadCall> calls;
  std::function<void()> wakeUp;
  // Wake-up calls running on posting threads; SetMainThreadWakeUp waits for
  // them so that the removed function is never called afterwards.
  int wakingUp = 0;
  std::condition_variable wokenUp;
  std::thread::id mainThread = std::this_thread::get_id();
};

Queue& TheQueue() {
  static Queue q;
  return q;
}

// Made while the program starts, so that the first thread is the main one.
[[maybe_unused]] const bool gQueueReady = (TheQueue(), true);

}  // namespace

void PostToMainThread(TMainThreadCall call) {
  if (!call) return;
  Queue& q = TheQueue();
  std::function<void()> wake;
  {
    std::lock_guard g(q.lock);
    q.calls.push_back(std::move(call));
    wake = q.wakeUp;
    if (wake) ++q.wakingUp;
  }
  q.posted.notify_all();
  if (!wake) return;
  try {
    wake();
  } catch (...) {
    // A wake-up that fails leaves the call queued for the next pump.
  }
  {
    std::lock_guard g(q.lock);
    --q.wakingUp;
  }
  q.wokenUp.notify_all();
}

int32_t ProcessPendingMessages() {
  Queue& q = TheQueue();
  size_t budget;
  {
    std::lock_guard g(q.lock);
    budget = q.calls.size();
  }
  int32_t ran = 0;
  while (budget-- > 0) {
    TMainThreadCall call;
    {
      std::lock_guard g(q.lock);
      if (q.calls.empty()) break;
      call = std::move(q.calls.front());
      q.calls.pop_front();
    }
    call();
    ++ran;
  }
  return ran;
}

bool WaitForPendingMessages(uint32_t timeoutMs) {
  Queue& q = TheQueue();
  std::unique_lock g(q.lock);
  return q.posted.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !q.calls.empty(); });
}

bool ProcessMessagesUntil(const std::function<bool()>& condition, uint32_t timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ProcessPendingMessages();
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    WaitForPendingMessages(static_cast<uint32_t>(std::min<int64_t>(left, 20)));
  }
}

int32_t PendingMessageCount() {
  Queue& q = TheQueue();
  std::lock_guard g(q.lock);
  return static_cast<int32_t>(q.calls.size());
}

void SetMainThreadWakeUp(std::function<void()> wakeUp) {
  Queue& q = TheQueue();
  std::function<void()> old;
  std::unique_lock g(q.lock);
  old = std::move(q.wakeUp);
  q.wakeUp = std::move(wakeUp);
  q.wokenUp.wait(g, [&] { return q.wakingUp == 0; });
  g.unlock();
  // The old function (and what it holds) goes after its last call.
}

bool IsMainThread() {
  Queue& q = TheQueue();
  std::lock_guard g(q.lock);
  return q.mainThread == std::this_thread::get_id();
}

void SetMainThread() {
  Queue& q = TheQueue();
  std::lock_guard g(q.lock);
  q.mainThread = std::this_thread::get_id();
}

}  // namespace olvarn
