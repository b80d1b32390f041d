// Calls posted to the main thread from any thread, run by the main thread when
// it pumps the queue: the Qt event loop in programs (the ui layer installs a
// wake-up that schedules ProcessPendingMessages), an explicit pump in tests
// and console programs.
#pragma once

#include <cstdint>
#include <functional>

namespace olvarn {

using TMainThreadCall = std::function<void()>;

// Queues the call; any thread. Calls run in the order they were posted.
void PostToMainThread(TMainThreadCall call);
// Runs the calls queued before the pump began (calls they post wait for the
// next pump), on the calling thread. A call that raises ends the pump: the
// exception reaches the caller and the later calls stay queued. Answers the
// number of calls that ran to their end.
int32_t ProcessPendingMessages();
// Waits until a call is queued or the time is up; true when one is queued.
bool WaitForPendingMessages(uint32_t timeoutMs);
// Pumps until the condition holds or the time is up (tests, console programs).
// True when the condition held.
bool ProcessMessagesUntil(const std::function<bool()>& condition, uint32_t timeoutMs);
int32_t PendingMessageCount();
// Called on the posting thread after each post; nullptr removes it. Returns
// once no call of the function it replaces is running any more, so what the
// old function uses may be freed afterwards. Not from inside a wake-up.
void SetMainThreadWakeUp(std::function<void()> wakeUp);

// The main thread: the one that started the program, until SetMainThread.
bool IsMainThread();
void SetMainThread();

}  // namespace olvarn
