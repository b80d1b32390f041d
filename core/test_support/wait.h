// Waiting on a condition in tests: the condition is polled until it holds or
// a generous deadline passes, so a loaded machine slows a test down instead
// of failing it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace olvarn::testing_support {

constexpr std::chrono::milliseconds kGenerousDeadline{30000};

// True as soon as `condition` holds; false when it still does not at the deadline.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = kGenerousDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace olvarn::testing_support
