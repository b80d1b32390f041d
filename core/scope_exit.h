// One release written once: an action run when the scope that holds it ends,
// on every road out (normal end, return, exception).
//
//   TSDBQuery* q = AcquireSomething();
//   TScopeExit release([&] { ReleaseSomething(q); });
//   ... work; every road out releases q, once ...
//
// Prefer an owner type named after what it holds (a locked query, a held
// driver connection) where the pair recurs; this helper serves the one-off
// pairs.
//
// Errors of the action: on a normal road out the action's exception goes on
// to the caller, as a release written at the end of the scope would. While an
// exception is already leaving the scope, that first exception is the one the
// caller sees: an exception of the action is written to the error log (kind
// "EXC", context "release during unwinding") and dropped. A layer whose log
// lines have a form of their own gives its writer as the second argument.
#pragma once

#include <exception>
#include <utility>

namespace olvarn {

// Logs the exception being handled as one dropped by a release that ran while
// another exception left its scope. Called only from inside a catch handler;
// never raises.
void LogReleaseErrorDuringUnwinding() noexcept;

template <class F, void (*LogDropped)() noexcept = &LogReleaseErrorDuringUnwinding>
class [[nodiscard]] TScopeExit {
 public:
  explicit TScopeExit(F action) : FAction(std::move(action)), FUncaught(std::uncaught_exceptions()) {}
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

  ~TScopeExit() noexcept(false) {
    if (!FArmed) return;
    if (std::uncaught_exceptions() > FUncaught) {
      try {
        FAction();
      } catch (...) {
        LogDropped();
      }
    } else {
      FAction();
    }
  }

  // The action will not run: what it released has been handed on.
  void Dismiss() noexcept { FArmed = false; }

 private:
  F FAction;
  int FUncaught;
  bool FArmed = true;
};

}  // namespace olvarn
