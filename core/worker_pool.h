// The process-wide pool of worker threads, and small thread helpers.
//
// Work is a method with a sender or a work unit, queued to the pool and run
// by whichever worker takes it; the order across workers is not defined. An
// exception escaping a work item never ends its worker: a copy is kept and
// raised again on the main thread, one per queued main-thread call, the last
// caught first (core/main_thread_queue.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/exceptions.h"
#include "core/object.h"
#include "core/types.h"

namespace olvarn {

class TWorkerThread;

// A unit of work; the pool holds its copy until a worker has run it.
using TAnonymousWorkUnit = std::function<void()>;

class TWorkerThreadPool {
 public:
  // Starts the workers. Only one pool may exist at a time (EAssertionFailed).
  explicit TWorkerThreadPool(int32_t initialThreadCount);
  // Stops the workers (running work finishes) and waits for them up to 500 ms;
  // exceptions not yet raised again are dropped.
  ~TWorkerThreadPool();
  TWorkerThreadPool(const TWorkerThreadPool&) = delete;
  TWorkerThreadPool& operator=(const TWorkerThreadPool&) = delete;

  void QueueWork(TNotifyEvent work, TObject* sender);
  void QueueWork(TAnonymousWorkUnit work);
  // Raises the last kept exception (taking it out), else nothing.
  void RaiseExceptions();

  // Creates workers named Worker<n> or posts one stop per worker too many.
  void SetThreadCount(int32_t count);
  // Workers created minus stops posted.
  int32_t ThreadCount() const;
  // Workers still running.
  int32_t LiveThreadCount() const;
  int32_t KeptExceptionCount() const;

  // The stand-in of the completion port, shared by the pool and its workers,
  // so that a worker that outlives the pool object (a long work item at
  // shutdown) still has a valid place to look.
  struct TIOCP;
  // The last kept exception, taken out (under the port's lock).
  std::unique_ptr<Exception> TakeLastException();

 private:
  friend class TWorkerThread;
  // Guarded by the port's lock: the live workers (each takes itself out when
  // it ends), the exceptions caught in work and not yet raised again, and
  // the workers created minus the stops posted.
  std::vector<TWorkerThread*> FThreads;
  std::vector<std::unique_ptr<Exception>> FExceptions;
  int32_t FThreadCounter = 0;
  std::shared_ptr<TIOCP> FIOCP;
};

// One worker: takes packets from the port until a stop or the port closes.
class TWorkerThread {
 public:
  TWorkerThread(TWorkerThreadPool* pool, std::shared_ptr<TWorkerThreadPool::TIOCP> iocp, int32_t number);
  // The pool it works for; nullptr once the pool is gone.
  TWorkerThreadPool* WorkerThreadPool() const;

 private:
  void Execute();
  TWorkerThreadPool* FWorkerThreadPool;
  std::shared_ptr<TWorkerThreadPool::TIOCP> FIOCP;
  int32_t FNumber;
};

// The process's pool, created on first use with DefaultWorkerThreadCount of
// the processors this process may run on, stopped when the program ends.
TWorkerThreadPool& WorkerThreadPool();
// The processor count clamped to 2..4 (1 when none is reported).
int32_t DefaultWorkerThreadCount(int32_t processors);
// Processors in this process's affinity mask.
int32_t ProcessorCount();

// Names a thread of this process (shown by debuggers, top, ps); names are cut
// to the system's 15 bytes.
void SetThreadNameForDebugger(const RawByteString& name, pid_t threadId);
void SetCurrentThreadName(const String& name);
// The name of the calling thread.
String CurrentThreadName();

// A spin lock on a 32-bit word: 0 free, 1 held.
void AcquireSpinLock(std::atomic<int32_t>& word);
void ReleaseSpinLock(std::atomic<int32_t>& word);

int32_t EnsureRangeInt(int32_t value, int32_t lower, int32_t upper);
void SwapIntegers(int32_t& a, int32_t& b);

}  // namespace olvarn
