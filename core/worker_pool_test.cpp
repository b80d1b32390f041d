#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/main_thread_queue.h"
#include "core/test_support/wait.h"

using namespace olvarn;

namespace {

// Uses the process's own pool (only one may exist) and gives it back with its
// usual size.
class WorkerPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ProcessMessagesUntil([] { return PendingMessageCount() == 0; }, 100);
    WorkerThreadPool().SetThreadCount(DefaultWorkerThreadCount(ProcessorCount()));
  }
  static bool WaitFor(const std::function<bool()>& cond) { return testing_support::WaitUntil(cond); }
};

TEST(WorkerPoolHelpers, SizesAndClamps) {
  struct {
    int32_t processors, workers;
  } sizes[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {64, 4}};
  for (auto& s : sizes) EXPECT_EQ(DefaultWorkerThreadCount(s.processors), s.workers) << s.processors;
  EXPECT_EQ(EnsureRangeInt(7, 2, 4), 4);
  EXPECT_EQ(EnsureRangeInt(0, 2, 4), 2);
  EXPECT_EQ(EnsureRangeInt(3, 2, 4), 3);
  int32_t a = 1, b = 2;
  SwapIntegers(a, b);
  EXPECT_EQ(a * 10 + b, 21);
  EXPECT_GE(ProcessorCount(), 1);
}

// The kernel keeps 15 bytes of a name: longer names keep their first 15
// bytes, and a character that would be split is left out whole. Both routines
// are read back from the kernel, by pthread_getname_np and by the thread's comm.
TEST(WorkerPoolHelpers, ThreadNamesAreCutAtACharacterBoundary) {
  struct Case {
    String name;
    std::string kept;
  } cases[] = {
      {u"Worker0", "Worker0"},
      {u"THTTPServer:8080", "THTTPServer:808"},
      {u"P2P-abcdefghijk", "P2P-abcdefghijk"},           // exactly 15 bytes
      {u"P2P-abcdefghij\u00e9", "P2P-abcdefghij"},      // "é" would take bytes 15 and 16
      {u"P2P-abcdefghi\u20ac", "P2P-abcdefghi"},        // "€" would take bytes 14 to 16
      {u"P2P-abcdefgh\u20ac", "P2P-abcdefgh\xe2\x82\xac"},  // "€" ends on byte 15
      {u"P2P-\u00e9t\u00e9-\u00e9t\u00e9s", "P2P-\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    std::string byRoutine, byDebuggerRoutine, byComm;
    std::thread([&] {
      char buf[32] = {};
      SetCurrentThreadName(c.name);
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      byRoutine = buf;
      SetThreadNameForDebugger("x", static_cast<pid_t>(::syscall(SYS_gettid)));
      SetThreadNameForDebugger(U8(c.name), static_cast<pid_t>(::syscall(SYS_gettid)));
      std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
      std::getline(comm, byComm);
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      byDebuggerRoutine = buf;
    }).join();
    EXPECT_EQ(byRoutine, c.kept) << U8(c.name);
    EXPECT_EQ(byDebuggerRoutine, c.kept) << U8(c.name);
    EXPECT_EQ(byComm, c.kept) << U8(c.name);
  }
}

TEST(WorkerPoolHelpers, SpinLockExcludes) {
  std::atomic<int32_t> word{0};
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AcquireSpinLock(word);
        ++counter;
        ReleaseSpinLock(word);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(word.load(), 0);
}

TEST_F(WorkerPoolTest, RunsWorkOnNamedWorkers) {
  TWorkerThreadPool& pool = WorkerThreadPool();
  std::mutex lock;
  std::set<std::string> names;
  std::atomic<int> done{0};
  TObject sender;
  TObject* seen = nullptr;
  // The count goes up after the lock is released: once it reaches 21 no worker
  // touches this frame's mutex any more.
  pool.QueueWork([&](TObject* s) {
    {
      std::lock_guard g(lock);
      seen = s;
    }
    ++done;
  }, &sender);
  for (int i = 0; i < 20; ++i)
    pool.QueueWork([&] {
      {
        std::lock_guard g(lock);
        names.insert(U8(CurrentThreadName()));
      }
      ++done;
    });
  ASSERT_TRUE(WaitFor([&] { return done == 21; }));
  EXPECT_EQ(seen, &sender);
  for (const std::string& n : names) EXPECT_TRUE(n.size() == 7 && n.rfind("Worker", 0) == 0 && n[6] >= '0' && n[6] <= '3') << n;
}

TEST_F(WorkerPoolTest, ExceptionsAreRaisedAgainOnTheMainThreadLastFirst) {
  TWorkerThreadPool& pool = WorkerThreadPool();
  pool.SetThreadCount(1);  // one worker: the two failures are caught in order
  ASSERT_TRUE(WaitFor([&] { return pool.LiveThreadCount() == 1; }));
  std::atomic<bool> after{false};
  pool.QueueWork([] { throw EConvertError(u"first"); });
  pool.QueueWork([] { throw EListError(u"second"); });
  pool.QueueWork([&] { after = true; });  // the worker goes on
  ASSERT_TRUE(WaitFor([&] { return after.load(); }));
  EXPECT_EQ(pool.KeptExceptionCount(), 2);
  EXPECT_EQ(PendingMessageCount(), 2);

  try {
    ProcessPendingMessages();
    FAIL() << "nothing raised";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"second");
  }
  try {
    ProcessPendingMessages();
    FAIL() << "nothing raised";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"first");
  }
  EXPECT_EQ(pool.KeptExceptionCount(), 0);
  EXPECT_NO_THROW(pool.RaiseExceptions());
}

TEST_F(WorkerPoolTest, ForeignExceptionsAreCarriedToo) {
  TWorkerThreadPool& pool = WorkerThreadPool();
  pool.QueueWork([] { throw std::runtime_error("disk full"); });
  ASSERT_TRUE(WaitFor([&] { return PendingMessageCount() == 1; }));
  try {
    ProcessPendingMessages();
    FAIL() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"disk full");
  }
}

TEST_F(WorkerPoolTest, ShrinkingStopsWorkersAndASecondPoolIsRefused) {
  TWorkerThreadPool& pool = WorkerThreadPool();
  pool.SetThreadCount(4);
  ASSERT_TRUE(WaitFor([&] { return pool.LiveThreadCount() == 4; }));
  pool.SetThreadCount(2);
  EXPECT_EQ(pool.ThreadCount(), 2);
  EXPECT_TRUE(WaitFor([&] { return pool.LiveThreadCount() == 2; }));
  EXPECT_THROW(TWorkerThreadPool second(1), EAssertionFailed);
}

TEST(MainThreadQueue, OrderFailuresAndLatePosts) {
  ProcessMessagesUntil([] { return PendingMessageCount() == 0; }, 100);
  std::string trace;
  PostToMainThread([&] { trace += "a"; });
  PostToMainThread([&] {
    trace += "b";
    PostToMainThread([&] { trace += "late"; });  // runs at the next pump
  });
  PostToMainThread([&] { throw EAbort(u"stop"); });
  PostToMainThread([&] { trace += "c"; });
  EXPECT_THROW(ProcessPendingMessages(), EAbort);
  EXPECT_EQ(trace, "ab");
  EXPECT_EQ(ProcessPendingMessages(), 2);
  EXPECT_EQ(trace, "abclate");
  // A call that posts itself again does not keep one pump busy forever.
  std::function<void()> again = [&] { PostToMainThread(again); };
  PostToMainThread(again);
  EXPECT_EQ(ProcessPendingMessages(), 1);
  EXPECT_EQ(PendingMessageCount(), 1);
  again = [] {};
  EXPECT_EQ(ProcessPendingMessages(), 1);
  EXPECT_EQ(ProcessPendingMessages(), 1);
  EXPECT_EQ(PendingMessageCount(), 0);
  EXPECT_TRUE(IsMainThread());
  bool other = true;
  std::thread([&] { other = IsMainThread(); }).join();
  EXPECT_FALSE(other);

  std::thread poster([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostToMainThread([] {});
  });
  EXPECT_TRUE(WaitForPendingMessages(30000));
  poster.join();
  EXPECT_EQ(ProcessPendingMessages(), 1);
}

TEST(MainThreadQueue, ARemovedWakeUpIsNeverCalledAgain) {
  // A wake-up still running on a posting thread: the removal waits for it,
  // so what the function uses may go as soon as the removal returns.
  std::atomic<bool> inWakeUp{false}, letGo{false};
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> weak = alive;
  SetMainThreadWakeUp([weak, &inWakeUp, &letGo] {
    inWakeUp = true;
    while (!letGo) std::this_thread::yield();
    if (auto a = weak.lock()) ++*a;
  });
  std::thread poster([] { PostToMainThread([] {}); });
  while (!inWakeUp) std::this_thread::yield();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    SetMainThreadWakeUp(nullptr);
    removed = true;
  });
  // The removal cannot end while the call runs.
  for (int i = 0; i < 100 && !removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(removed);
  letGo = true;
  remover.join();
  poster.join();
  EXPECT_EQ(*alive, 1);
  // Later posts call nothing.
  PostToMainThread([] {});
  EXPECT_EQ(*alive, 1);
  EXPECT_GE(ProcessPendingMessages(), 2);
}

}  // namespace
