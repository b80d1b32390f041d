#include "core/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/main_thread_queue.h"

namespace olvarn {

namespace {

// One queued packet: a method with its sender, a work unit, or a stop.
struct Packet {
  enum Kind { kMethod, kUnit, kStop } kind;
  TNotifyEvent method;
  TObject* sender = nullptr;
  TAnonymousWorkUnit unit;
};

std::mutex gPoolLock;  // guards gPool
TWorkerThreadPool* gPool = nullptr;

}  // namespace

// Shared by the pool and its workers, so a worker that outlives the pool
// object (a long work item at shutdown) still has a valid place to look.
struct TWorkerThreadPool::State {
  std::mutex lock;
  std::condition_variable wake;       // packets and closing
  std::condition_variable threadGone;
  std::deque<Packet> packets;
  bool closed = false;
  TWorkerThreadPool* pool = nullptr;  // null once the pool is gone
  int32_t counter = 0;
  int32_t live = 0;
  std::vector<std::unique_ptr<Exception>> exceptions;
};

namespace {

void RaiseKept(const std::shared_ptr<TWorkerThreadPool::State>& state) {
  std::unique_ptr<Exception> e;
  {
    std::lock_guard g(state->lock);
    if (!state->pool || state->exceptions.empty()) return;
    e = std::move(state->exceptions.back());
    state->exceptions.pop_back();
  }
  e->Throw();  // outside the lock
}

void WorkerLoop(std::shared_ptr<TWorkerThreadPool::State> state, int32_t number) {
  const std::string name = "Worker" + std::to_string(number);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    Packet p;
    {
      std::unique_lock g(state->lock);
      state->wake.wait(g, [&] { return state->closed || !state->packets.empty(); });
      if (state->closed) break;
      p = std::move(state->packets.front());
      state->packets.pop_front();
    }
    if (p.kind == Packet::kStop) break;
    try {
      if (p.kind == Packet::kMethod)
        p.method(p.sender);
      else
        p.unit();
    } catch (...) {
      std::unique_ptr<Exception> kept = CaptureException(std::current_exception());
      bool keptIt = false;
      {
        std::lock_guard g(state->lock);
        if (state->pool && !state->closed) {
          state->exceptions.push_back(std::move(kept));
          keptIt = true;
        }
      }
      if (keptIt) PostToMainThread([state] { RaiseKept(state); });
    }
  }
  std::lock_guard g(state->lock);
  --state->live;
  state->threadGone.notify_all();
}

}  // namespace

TWorkerThreadPool::TWorkerThreadPool(int32_t initialThreadCount) : FState(std::make_shared<State>()) {
  {
    std::lock_guard g(gPoolLock);
    Check(gPool == nullptr, u"TWorkerThreadPool: a pool already exists");
    gPool = this;
  }
  FState->pool = this;
  try {
    SetThreadCount(initialThreadCount);
  } catch (...) {
    {
      std::lock_guard g(FState->lock);
      FState->pool = nullptr;
      FState->closed = true;
      FState->wake.notify_all();
    }
    std::lock_guard g(gPoolLock);
    gPool = nullptr;
    throw;
  }
}

TWorkerThreadPool::~TWorkerThreadPool() {
  {
    std::lock_guard g(gPoolLock);
    if (gPool == this) gPool = nullptr;
  }
  std::unique_lock g(FState->lock);
  FState->pool = nullptr;
  FState->closed = true;
  FState->packets.clear();
  FState->exceptions.clear();
  FState->wake.notify_all();
  // A worker busy with a long item ends on its own later; it holds the state.
  FState->threadGone.wait_for(g, std::chrono::milliseconds(500), [&] { return FState->live == 0; });
}

void TWorkerThreadPool::QueueWork(TNotifyEvent work, TObject* sender) {
  if (!work) return;
  std::lock_guard g(FState->lock);
  FState->packets.push_back(Packet{Packet::kMethod, std::move(work), sender, {}});
  FState->wake.notify_one();
}

void TWorkerThreadPool::QueueWork(TAnonymousWorkUnit work) {
  if (!work) return;
  std::lock_guard g(FState->lock);
  FState->packets.push_back(Packet{Packet::kUnit, {}, nullptr, std::move(work)});
  FState->wake.notify_one();
}

void TWorkerThreadPool::RaiseExceptions() { RaiseKept(FState); }

void TWorkerThreadPool::SetThreadCount(int32_t count) {
  std::lock_guard g(FState->lock);
  while (FState->counter < count) {
    std::thread(WorkerLoop, FState, FState->counter).detach();
    ++FState->live;
    ++FState->counter;
  }
  while (FState->counter > count) {
    FState->packets.push_back(Packet{Packet::kStop, {}, nullptr, {}});
    --FState->counter;
  }
  FState->wake.notify_all();
}

int32_t TWorkerThreadPool::ThreadCount() const {
  std::lock_guard g(FState->lock);
  return FState->counter;
}

int32_t TWorkerThreadPool::LiveThreadCount() const {
  std::lock_guard g(FState->lock);
  return FState->live;
}

int32_t TWorkerThreadPool::KeptExceptionCount() const {
  std::lock_guard g(FState->lock);
  return static_cast<int32_t>(FState->exceptions.size());
}

TWorkerThreadPool& WorkerThreadPool() {
  // Stopped by its destructor when the program ends.
  static TWorkerThreadPool pool(DefaultWorkerThreadCount(ProcessorCount()));
  return pool;
}

int32_t DefaultWorkerThreadCount(int32_t processors) {
  return EnsureRangeInt(processors < 1 ? 1 : processors, 2, 4);
}

int32_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

void SetThreadNameForDebugger(const RawByteString& name, pid_t threadId) {
  const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/comm";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(name.substr(0, 15).c_str(), f);
    std::fclose(f);
  }
}

void SetCurrentThreadName(const String& name) {
  pthread_setname_np(pthread_self(), U8(name).substr(0, 15).c_str());
}

String CurrentThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return U16(buf);
}

void AcquireSpinLock(std::atomic<int32_t>& word) {
  for (;;) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      int32_t expected = 0;
      if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    }
    std::this_thread::yield();
  }
}

void ReleaseSpinLock(std::atomic<int32_t>& word) { word.store(0, std::memory_order_release); }

int32_t EnsureRangeInt(int32_t value, int32_t lower, int32_t upper) {
  if (value < lower) value = lower;
  if (value > upper) value = upper;
  return value;
}

void SwapIntegers(int32_t& a, int32_t& b) {
  const int32_t t = a;
  a = b;
  b = t;
}

}  // namespace olvarn
