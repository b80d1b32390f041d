/*
 * Routes user-facing messages, the beep and application exceptions through replaceable hooks held
 * in one process-wide state. Hooks and the beep are copied under the mutex and called after it is
 * released, while the silent flag and the exception mode are atomics read without it. Each dialog
 * function first tries the calling thread's router, which TThreadDialogRouter installs and
 * restores in nested order. Next it uses the matching hook, and if that hook is missing or dialogs
 * are silent, it logs the text instead. The exception mode chooses what HandleApplicationException
 * does with a captured exception.
 */
#include "core/app_services.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/error_log.h"
#include "core/code_page.h"
#include "core/format.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

struct ServicesState {
  std::mutex lock;
  TDialogHooks hooks;
  std::function<void()> beep;
  std::atomic<bool> silent{false};
  std::atomic<uint8_t> mode{0};
};

ServicesState& S() {
  // Allocated and never deleted, so calls made while static objects are being destroyed still find
  // the state.
  static ServicesState* s = new ServicesState;
  return *s;
}

// Points at the innermost installed router's function on this thread and is null when none is
// installed.
thread_local const std::function<void(const std::function<void()>& box)>* tDialogRouter = nullptr;

// Runs the box through the thread's router, on the thread that shows the
// windows; false when this thread has none.
bool Routed(const std::function<void()>& box) {
  const auto* route = tDialogRouter;
  if (route == nullptr) return false;
  (*route)(box);
  return true;
}

TDialogHooks CurrentHooks() {
  std::lock_guard g(S().lock);
  // Returns a copy so callers invoke hooks without the lock; a hook that calls SetDialogHooks
  // would otherwise block on this non-recursive mutex.
  return S().hooks;
}

}  // namespace

void SetDialogHooks(TDialogHooks hooks) {
  std::lock_guard g(S().lock);
  S().hooks = std::move(hooks);
}

TDialogHooks DialogHooks() { return CurrentHooks(); }

void SetBeepHook(std::function<void()> hook) {
  std::lock_guard g(S().lock);
  S().beep = std::move(hook);
}

void SystemBeep() {
  std::function<void()> beep;
  {
    std::lock_guard g(S().lock);
    beep = S().beep;
  }
  if (beep) {
    beep();
    return;
  }
  // The fallback writes a BEL byte to standard error and ignores the result of the write.
  static const char bell = '\a';
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &bell, 1);
}

void SetSilentDialogs(bool silent) { S().silent = silent; }
bool SilentDialogs() { return S().silent; }

// Saves the previous router and installs this one. The destructor restores the saved one, so
// routers on a thread must be destroyed in reverse order of creation. The pointer refers to
// FRoute, so the router must live while installed.
TThreadDialogRouter::TThreadDialogRouter(std::function<void(const std::function<void()>& box)> route)
    : FRoute(std::move(route)), FPrevious(tDialogRouter) {
  tDialogRouter = &FRoute;
}

TThreadDialogRouter::~TThreadDialogRouter() { tDialogRouter = FPrevious; }

void ErrorDlg(const String& messageText) {
  if (Routed([&] { ErrorDlg(messageText); })) return;
  TDialogHooks h = CurrentHooks();
  if (SilentDialogs() || !h.ErrorDlg) {
    LogMsg(u"ERRMSG: " + messageText);
    return;
  }
  try {
    h.ErrorDlg(messageText);
  } catch (...) {
    // The box raises nothing; a failing window layer must not turn an error report into a crash.
    LogMsg(u"ERRMSG: " + messageText);
  }
}

bool QuestionDlg(const String& messageText, bool silentAnswer, int32_t kind) {
  bool answer = silentAnswer;
  // The answer is read as soon as the router returns. It reflects the box only if the router has
  // run it by then; otherwise silentAnswer comes back.
  if (Routed([&] { answer = QuestionDlg(messageText, silentAnswer, kind); })) return answer;
  TDialogHooks h = CurrentHooks();
  if (SilentDialogs() || !h.QuestionDlg) {
    LogMsg(u"QUEMSG: " + messageText);
    return silentAnswer;
  }
  return h.QuestionDlg(messageText, silentAnswer, kind);
}

bool QuestionDlgFmt(StringView format, std::initializer_list<Variant> args, bool silentAnswer) {
  // The leading "!" tells the window layer to show the text as it stands.
  const String text = Format(format, args);
  // Silence and the hook are checked before routing, so the silent path logs the text without the
  // "!" prefix.
  if (SilentDialogs() || !CurrentHooks().QuestionDlg) {
    LogMsg(u"QUEMSG: " + text);
    return silentAnswer;
  }
  return QuestionDlg(u"!" + text, silentAnswer, qkQuestion);
}

void InformationDlg(const String& messageText) {
  if (Routed([&] { InformationDlg(messageText); })) return;
  TDialogHooks h = CurrentHooks();
  if (SilentDialogs() || !h.InformationDlg) {
    LogMsg(u"INFMSG: " + messageText);
    return;
  }
  h.InformationDlg(messageText);
}

void RaiseError(const String& message) { throw Exception(message); }

void RaiseErrorFmt(StringView format, std::initializer_list<Variant> args) {
  throw Exception(Format(format, args));
}

void RaiseErrorFmt(ExceptClass cls, StringView format, std::initializer_list<Variant> args) {
  RaiseError(cls, Format(format, args));
}

void LogAndShowError(const String& summary, const String& details) {
  LogRequest(u"ERR", summary, details);
  // Mode 4 logs the request but shows no box.
  if (ExceptionHandlingMode() != 4) ErrorDlg(u"Erreur D\u00E9tect\u00E9e :\r\n" + summary + u"\r\n" + details);
}

void SetExceptionHandlingMode(uint8_t mode) { S().mode = mode; }
uint8_t ExceptionHandlingMode() { return S().mode; }

void HandleApplicationException(const Exception& e) {
  // Mode 0 logs and writes a crash report, 1 logs and shows a box, 2 logs the class and message, 4
  // logs the exception, and any other value does nothing.
  switch (ExceptionHandlingMode()) {
    case 0: {
      LogException(e);
      TDialogHooks h = CurrentHooks();
      if (h.WriteCrashReport) {
        try {
          h.WriteCrashReport(e, true);
        } catch (...) {
          LogException(std::current_exception(), u"WriteCrashReport");
        }
      }
      break;
    }
    case 1:
      LogAndShowError(e.ClassName(), e.Message());
      break;
    case 2:
      LogMsg(e.ClassName(), e.Message());
      break;
    case 4:
      LogException(e);
      break;
    default:
      break;
  }
}

void HandleApplicationException(std::exception_ptr e) {
  // When CaptureException yields nothing, the exception is not handled.
  if (auto captured = CaptureException(e)) HandleApplicationException(*captured);
}

void InitializeCrashTools() {
  ConfigureErrorLog();
  SetExceptionHandlingMode(0);
  LogApplicationStartup();
}

void FinalizeCrashTools() { LogApplicationShutdown(); }

String ProgramNameWithoutExt() {
  std::string name = platform::ProgramPath();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind('.');
  // Drops the last extension only when the dot is not the first character, e.g. "tool.bin" becomes
  // "tool" but ".hidden" is kept.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return Utf8ToUtf16(name);
}

}  // namespace olvarn
