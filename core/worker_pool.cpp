/*
 * Runs queued callbacks on a process-wide pool of detached worker threads, keeps the exceptions
 * they raise and re-raises them on the main thread; it also names threads, counts processors and
 * offers a spin lock and small integer helpers. The pool and every worker share one
 * reference-counted TIOCP block whose mutex guards the packet queue, the closed flag, the back
 * pointer to the pool, and through it the pool's thread list, counter and kept exceptions. Queue
 * calls push packets and wake a worker; SetThreadCount starts workers or queues stop packets; the
 * destructor closes the block and waits briefly. Each worker keeps its own reference to the block,
 * so it can end after the pool is gone, then deletes itself.
 */
#include "core/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/main_thread_queue.h"
#include "core/scope_exit.h"

namespace olvarn {

namespace {

// One queued packet: a method with its sender, a work unit, or a stop.
struct Packet {
  // kind picks which member runs: method with sender, or unit; a kStop packet carries neither and
  // ends the worker that takes it.
  enum Kind { kMethod, kUnit, kStop } kind;
  TNotifyEvent method;
  TObject* sender = nullptr;
  TAnonymousWorkUnit unit;
};

// gPool points at the single live pool; the constructor refuses a second one.
std::mutex gPoolLock;  // guards gPool
TWorkerThreadPool* gPool = nullptr;

}  // namespace

// Shared by reference count between the pool and all its workers, so it outlives the pool while
// any worker still runs. Lock also guards the pool's FThreads, FExceptions and FThreadCounter.
struct TWorkerThreadPool::TIOCP {
  std::mutex Lock;
  std::condition_variable Wake;        // packets and closing
  std::condition_variable ThreadGone;
  std::deque<Packet> Packets;
  bool Closed = false;
  // Set by the constructor and cleared by the destructor or a failed constructor; workers read it
  // under Lock before touching the pool.
  TWorkerThreadPool* Pool = nullptr;  // null once the pool is gone
};

namespace {

// Runs on the main thread. It takes the most recently kept exception only if the block still
// points at this same pool, so a pool destroyed after the post is never touched; the throw then
// happens outside the lock.
void RaiseKept(const std::shared_ptr<TWorkerThreadPool::TIOCP>& iocp, TWorkerThreadPool* pool) {
  std::unique_ptr<Exception> e;
  {
    std::lock_guard g(iocp->Lock);
    if (iocp->Pool != pool || !pool) return;
    e = pool->TakeLastException();
  }
  if (e) e->Throw();  // outside the lock
}

}  // namespace

// Runs inside SetThreadCount, which holds FIOCP->Lock; the new thread blocks on that lock in
// Execute, so it cannot erase itself from FThreads before it was added.
TWorkerThread::TWorkerThread(TWorkerThreadPool* pool, std::shared_ptr<TWorkerThreadPool::TIOCP> iocp, int32_t number)
    : FWorkerThreadPool(pool), FIOCP(std::move(iocp)), FNumber(number) {
  // Frees itself when it ends.
  std::thread([this] { Execute(); }).detach();
}

TWorkerThreadPool* TWorkerThread::WorkerThreadPool() const {
  std::lock_guard g(FIOCP->Lock);
  return FIOCP->Pool;
}

void TWorkerThread::Execute() {
  // Named from its number, e.g. Worker0, then cut to the kernel limit.
  SetCurrentThreadName(u"Worker" + U16(std::to_string(FNumber)));
  for (;;) {
    Packet p;
    {
      std::unique_lock g(FIOCP->Lock);
      // Closed is tested first, so once closed the remaining packets are abandoned rather than
      // run.
      FIOCP->Wake.wait(g, [&] { return FIOCP->Closed || !FIOCP->Packets.empty(); });
      if (FIOCP->Closed) break;
      p = std::move(FIOCP->Packets.front());
      FIOCP->Packets.pop_front();
    }
    if (p.kind == Packet::kStop) break;
    try {
      if (p.kind == Packet::kMethod)
        p.method(p.sender);
      else
        p.unit();
    } catch (...) {
      // The exception is kept only while the pool exists and is open; otherwise it is dropped.
      std::unique_ptr<Exception> kept = CaptureException(std::current_exception());
      bool keptIt = false;
      {
        std::lock_guard g(FIOCP->Lock);
        if (FIOCP->Pool && !FIOCP->Closed) {
          FIOCP->Pool->FExceptions.push_back(std::move(kept));
          keptIt = true;
        }
      }
      // Each kept exception posts one raise; the lambda carries the shared block so RaiseKept can
      // test whether the pool still exists.
      if (keptIt) PostToMainThread([iocp = FIOCP, pool = FWorkerThreadPool] { RaiseKept(iocp, pool); });
    }
  }
  std::shared_ptr<TWorkerThreadPool::TIOCP> iocp = FIOCP;
  {
    std::lock_guard g(iocp->Lock);
    // Leaves the pool's list if the pool is still there, and wakes the destructor's bounded wait.
    if (iocp->Pool) std::erase(iocp->Pool->FThreads, this);
    iocp->ThreadGone.notify_all();
  }
  // Nothing else owns a worker, so it deletes itself once the lock is released.
  delete this;
}

// Registers itself as gPool before anything else; Check is given the condition that no pool is
// registered yet.
TWorkerThreadPool::TWorkerThreadPool(int32_t initialThreadCount) : FIOCP(std::make_shared<TIOCP>()) {
  {
    std::lock_guard g(gPoolLock);
    Check(gPool == nullptr, u"TWorkerThreadPool: a pool already exists");
    gPool = this;
  }
  // Linked before SetThreadCount starts workers, which read Pool.
  FIOCP->Pool = this;
  // The destructor will not run when this raises: the pool is taken off here.
  TScopeExit unregisterOnFailure([this] {
    {
      std::lock_guard g(FIOCP->Lock);
      FIOCP->Pool = nullptr;
      FIOCP->Closed = true;
      FIOCP->Wake.notify_all();
    }
    std::lock_guard g(gPoolLock);
    gPool = nullptr;
  });
  SetThreadCount(initialThreadCount);
  unregisterOnFailure.Dismiss();
}

// Unregisters, closes the block, drops queued packets and kept exceptions, wakes every worker,
// waits up to 500 ms for FThreads to empty, and finally clears Pool so workers still running skip
// the pool.
TWorkerThreadPool::~TWorkerThreadPool() {
  {
    std::lock_guard g(gPoolLock);
    if (gPool == this) gPool = nullptr;
  }
  std::unique_lock g(FIOCP->Lock);
  FIOCP->Closed = true;
  FIOCP->Packets.clear();
  FExceptions.clear();
  FIOCP->Wake.notify_all();
  // A worker busy with a long item ends on its own later; it holds the port.
  FIOCP->ThreadGone.wait_for(g, std::chrono::milliseconds(500), [&] { return FThreads.empty(); });
  FIOCP->Pool = nullptr;
}

// Expects FIOCP->Lock held; gives the newest exception first and null when none is kept.
std::unique_ptr<Exception> TWorkerThreadPool::TakeLastException() {
  if (FExceptions.empty()) return nullptr;
  std::unique_ptr<Exception> e = std::move(FExceptions.back());
  FExceptions.pop_back();
  return e;
}

// An empty callback is ignored; one waiting worker is woken per packet.
void TWorkerThreadPool::QueueWork(TNotifyEvent work, TObject* sender) {
  if (!work) return;
  std::lock_guard g(FIOCP->Lock);
  FIOCP->Packets.push_back(Packet{Packet::kMethod, std::move(work), sender, {}});
  FIOCP->Wake.notify_one();
}

void TWorkerThreadPool::QueueWork(TAnonymousWorkUnit work) {
  if (!work) return;
  std::lock_guard g(FIOCP->Lock);
  FIOCP->Packets.push_back(Packet{Packet::kUnit, {}, nullptr, std::move(work)});
  FIOCP->Wake.notify_one();
}

// Raises at most one kept exception per call.
void TWorkerThreadPool::RaiseExceptions() { RaiseKept(FIOCP, this); }

// FThreadCounter is the requested count. Raising it starts workers numbered from the old count;
// lowering it queues one stop packet per surplus worker behind work already queued, e.g. going
// from 4 to 2 queues two stops, and FThreads shrinks only as workers reach them.
void TWorkerThreadPool::SetThreadCount(int32_t count) {
  std::lock_guard g(FIOCP->Lock);
  while (FThreadCounter < count) {
    FThreads.push_back(new TWorkerThread(this, FIOCP, FThreadCounter));
    ++FThreadCounter;
  }
  while (FThreadCounter > count) {
    FIOCP->Packets.push_back(Packet{Packet::kStop, {}, nullptr, {}});
    --FThreadCounter;
  }
  FIOCP->Wake.notify_all();
}

int32_t TWorkerThreadPool::ThreadCount() const {
  std::lock_guard g(FIOCP->Lock);
  return FThreadCounter;
}

// Workers not yet ended, which may exceed ThreadCount until their stop packets are taken.
int32_t TWorkerThreadPool::LiveThreadCount() const {
  std::lock_guard g(FIOCP->Lock);
  return static_cast<int32_t>(FThreads.size());
}

int32_t TWorkerThreadPool::KeptExceptionCount() const {
  std::lock_guard g(FIOCP->Lock);
  return static_cast<int32_t>(FExceptions.size());
}

// Built on first call with the default count for the processors this process may use.
TWorkerThreadPool& WorkerThreadPool() {
  // Stopped by its destructor when the program ends.
  static TWorkerThreadPool pool(DefaultWorkerThreadCount(ProcessorCount()));
  return pool;
}

int32_t DefaultWorkerThreadCount(int32_t processors) {
  // Clamps to 2..4: one processor gives 2, eight give 4.
  return EnsureRangeInt(processors < 1 ? 1 : processors, 2, 4);
}

int32_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors in this process's affinity set; a failed query gives 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

RawByteString KernelThreadName(const RawByteString& name) {
  // Cuts at the first NUL; with none, find returns npos and the minimum is the length. At the byte
  // limit, a byte whose top two bits are 10 continues a character, so n moves back to that
  // character's lead byte.
  size_t n = std::min(name.find('\0'), name.size());
  if (n > kThreadNameMax) {
    n = kThreadNameMax;
    // Step back over continuation bytes: the cut lands before the character
    // that would not fit whole.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  return name.substr(0, n);
}

void SetThreadNameForDebugger(const RawByteString& name, pid_t threadId) {
  // Names any thread of this process by id through its /proc comm file; a failed open is silently
  // ignored.
  const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/comm";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(KernelThreadName(name).c_str(), f);
    std::fclose(f);
  }
}

void SetCurrentThreadName(const String& name) {
  // The name is converted to UTF-8 and cut first, since the kernel limits thread name length.
  pthread_setname_np(pthread_self(), KernelThreadName(U8(name)).c_str());
}

String CurrentThreadName() {
  // Zeroed so the result is terminated even if the call fails.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return U16(buf);
}

// The word is 0 when free and 1 when held, with no owner recorded; two compare-exchange tries run
// before each yield. Acquire ordering pairs with the release store in ReleaseSpinLock.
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

// Lower is applied first, so when lower exceeds upper the result is upper, e.g. value 5, lower 2,
// upper 4 gives 4.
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
