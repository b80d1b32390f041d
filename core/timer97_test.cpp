/*
 * Tests TTimer97 by relying on the main-thread queue holding ticks until a test pumps it. A test
 * lets ticks pile up, changes the timer, then delivers them with ProcessPendingMessages and counts
 * how many reach OnTimer. The fixture drains the queue for up to 100 ms before and after each
 * test, so ticks left by one test do not reach the next.
 */
#include "core/timer97.h"

#include <gtest/gtest.h>

#include "core/main_thread_queue.h"
#include "core/test_support/wait.h"

using namespace olvarn;
using testing_support::WaitUntil;

namespace {

// Ticks queue up while nobody pumps: waits until at least `count` are queued.
bool WaitForQueuedTicks(int count) {
  // Counts queued messages only; none of them runs, because nothing pumps the queue here.
  return WaitUntil([count] { return PendingMessageCount() >= count; });
}

class Timer97Test : public ::testing::Test {
 protected:
  void SetUp() override { ProcessMessagesUntil([] { return PendingMessageCount() == 0; }, 100); }
  void TearDown() override { ProcessMessagesUntil([] { return PendingMessageCount() == 0; }, 100); }
};

TEST_F(Timer97Test, NewTimerRunsAtOnceAndTicksOnTheMainThread) {
  TTimer97 timer;
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000u);
  int ticks = 0;
  bool onMain = true;
  timer.OnTimer = [&](TObject* sender) {
    EXPECT_EQ(sender, &timer);
    onMain = onMain && IsMainThread();
    ++ticks;
  };
  // Changing the interval of a running timer restarts it, so ticks now come about every 20 ms.
  timer.SetInterval(20);
  EXPECT_TRUE(ProcessMessagesUntil([&] { return ticks >= 3; }, 30000));
  EXPECT_TRUE(onMain);
}

TEST_F(Timer97Test, IntervalRules) {
  TTimer97 timer;
  timer.SetInterval(5);
  EXPECT_EQ(timer.Interval(), 10u);
  const int32_t session = timer.SessionID();
  timer.SetInterval(10);  // unchanged: no restart
  EXPECT_EQ(timer.SessionID(), session);
  timer.SetInterval(50);
  EXPECT_NE(timer.SessionID(), session);
  timer.SetEnabled(false);
  timer.SetInterval(60);  // stopped: stays stopped
  EXPECT_FALSE(timer.Enabled());
}

TEST_F(Timer97Test, StaleTicksAreDropped) {
  TTimer97 timer;
  int ticks = 0;
  timer.OnTimer = [&](TObject*) { ++ticks; };
  timer.SetInterval(10);
  // At least two ticks of the current session are queued and not yet delivered.
  ASSERT_TRUE(WaitForQueuedTicks(2));
  timer.Stop();
  timer.SetInterval(60000);  // stopped: stays stopped, and the new session will not tick during the test
  timer.Start();             // a new session: the queued ticks are stale
  ProcessPendingMessages();
  EXPECT_EQ(ticks, 0);
}

TEST_F(Timer97Test, DisablingInsideTheEventStopsQueuedTicks) {
  TTimer97 timer;
  int ticks = 0;
  timer.OnTimer = [&](TObject*) {
    ++ticks;
    timer.SetEnabled(false);
  };
  timer.SetInterval(10);
  ASSERT_TRUE(WaitForQueuedTicks(2));
  // The first delivered tick disables the timer, so the ticks queued behind it find it
  // unregistered and are dropped.
  ProcessPendingMessages();
  EXPECT_EQ(ticks, 1);
}

TEST_F(Timer97Test, TimerMayFreeItselfInItsEvent) {
  auto* timer = new TTimer97;
  int ticks = 0;
  timer->OnTimer = [&ticks, timer](TObject*) {
    ++ticks;
    // Frees the timer inside its own event, which the delivery allows because it copied OnTimer
    // before calling it.
    delete timer;
  };
  timer->SetInterval(10);
  ASSERT_TRUE(WaitForQueuedTicks(1));
  ProcessPendingMessages();
  EXPECT_EQ(ticks, 1);
}

TEST(Timer97Programs, InstallerCopiesNeverTick) {
  EXPECT_TRUE(TimersAllowedForProgram(u"/opt/olvarn/dessary"));
  EXPECT_TRUE(TimersAllowedForProgram(u"/opt/tmp/dessary.exe"));
  // The extension is compared without regard to case.
  EXPECT_FALSE(TimersAllowedForProgram(u"/tmp/is-1234/setup.TMP"));
  EXPECT_FALSE(TimersAllowedForProgram(u"C:\\Temp\\x.tmp"));
}

}  // namespace
