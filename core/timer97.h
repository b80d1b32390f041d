// The periodic timer whose OnTimer event runs on the main thread.
//
// One process-wide handler serves every timer: its timer thread only posts
// ticks to the main-thread queue (core/main_thread_queue.h); the delivery on
// the main thread calls OnTimer when the timer is still registered and the
// tick belongs to its current session. Every Start begins a new session, so
// ticks queued before a Stop or a restart are dropped when they arrive.
// Ticks are not merged: a slow main thread may receive several in a row.
#pragma once

#include <cstdint>
#include <functional>

#include "core/object.h"
#include "core/types.h"

namespace olvarn {

class TTimer97 : public TObject {
  OLVARN_CLASS(TTimer97)

 public:
  // Interval 1000 ms, enabled and running at once.
  explicit TTimer97(TObject* owner = nullptr);
  // Stops the timer; ticks still queued for it find it gone.
  ~TTimer97() override;
  TTimer97(const TTimer97&) = delete;
  TTimer97& operator=(const TTimer97&) = delete;

  void Start();
  void Stop();
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  uint32_t Interval() const { return FInterval; }
  // Values below 10 become 10; a changed interval restarts a running timer.
  void SetInterval(uint32_t value);
  // The current session; every start draws a new number never used before.
  int32_t SessionID() const { return FSessionID; }
  TObject* Owner() const { return FOwner; }

  // Called on the main thread with the timer as sender.
  std::function<void(TObject* sender)> OnTimer;

 private:
  friend class TTimer97Handler;
  TObject* FOwner;
  bool FEnabled = false;
  bool FRegistered = false;
  bool FDestroying = false;
  uint32_t FInterval = 1000;
  int32_t FSessionID = 0;
};

// False for a program file whose extension is ".tmp" (an installer's copy):
// its timers never tick.
bool TimersAllowedForProgram(const String& programPath);

}  // namespace olvarn
