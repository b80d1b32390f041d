// The user-interface services that every layer may call: message boxes, the
// plain-exception helpers and the application's exception handler.
//
// The boxes themselves are drawn by the window layer, which registers them
// here at start (SetDialogHooks). Until it does, and whenever the silent mode is
// on, nothing is shown: the text goes to the error log ("ERRMSG: ", "QUEMSG: ",
// "INFMSG: " in front, kind "MSG") and a question returns its silent answer.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <vector>

#include "core/exceptions.h"
#include "core/types.h"
#include "core/variant.h"

namespace olvarn {

// Icon kinds of QuestionDlg.
constexpr int32_t qkQuestion = 0;
constexpr int32_t qkSaveQuestion = 1;
constexpr int32_t qkExitQuestion = 2;
// Added to a kind: the box's default answer (Return, Space on the focused
// button) is "Non" rather than "Oui".
constexpr int32_t qkDefaultNo = 0x100;

// What the window layer provides. Any member may stay empty; an empty member
// behaves as the silent mode for that box.
struct TDialogHooks {
  // The modal error box ("Erreur"/"Error", one button "Ok", error icon).
  std::function<void(const String& messageText)> ErrorDlg;
  // The modal yes/no box captioned "Confirmation"; true when yes was chosen.
  // `defaultAnswer` is passed on for the window layer's own use; the answer
  // comes from the user.
  std::function<bool(const String& messageText, bool defaultAnswer, int32_t kind)> QuestionDlg;
  // The modal information box ("Information", one button "Ok").
  std::function<void(const String& messageText)> InformationDlg;
  // Writes the crash report page for the exception and opens it; with
  // `endProcess` the process ends (a non-zero exit code) once the page is handed over.
  std::function<void(const Exception& e, bool endProcess)> WriteCrashReport;
};
void SetDialogHooks(TDialogHooks hooks);
TDialogHooks DialogHooks();

// The desktop's default beep. The window layer installs it; without it (a
// program without windows) the bell goes to the terminal (stderr).
void SetBeepHook(std::function<void()> hook);
void SystemBeep();

// The silent mode: no box is shown, the text is logged instead.
void SetSilentDialogs(bool silent);
bool SilentDialogs();

// The boxes called on a thread that shows none (a run behind its window):
// while the scope lives, each box called on its thread goes to `route`, which
// shows it where the windows are and waits for the answer. The previous
// router of the thread comes back when the scope ends.
class TThreadDialogRouter {
 public:
  explicit TThreadDialogRouter(std::function<void(const std::function<void()>& box)> route);
  ~TThreadDialogRouter();
  TThreadDialogRouter(const TThreadDialogRouter&) = delete;
  TThreadDialogRouter& operator=(const TThreadDialogRouter&) = delete;

 private:
  std::function<void(const std::function<void()>& box)> FRoute;
  const std::function<void(const std::function<void()>& box)>* FPrevious;
};

void ErrorDlg(const String& messageText);
bool QuestionDlg(const String& messageText, bool silentAnswer, int32_t kind = qkQuestion);
// The text is formatted, marked with a leading "!" (shown as it stands, not
// translated again) and asked with kind 0.
bool QuestionDlgFmt(StringView format, std::initializer_list<Variant> args, bool silentAnswer);
void InformationDlg(const String& messageText);

// Raise an exception of the base class (or of the given class) with the
// message, or with the format filled with the arguments. RaiseError(class,
// message) itself is in core/exceptions.h.
[[noreturn]] void RaiseError(const String& message);
[[noreturn]] void RaiseErrorFmt(StringView format, std::initializer_list<Variant> args);
[[noreturn]] void RaiseErrorFmt(ExceptClass cls, StringView format, std::initializer_list<Variant> args);

// Logs kind "ERR" (summary, details); then, unless the exception-handling mode
// is 4 (log only), shows the error box "Erreur Détectée :" CR LF summary CR LF details.
void LogAndShowError(const String& summary, const String& details);

// What HandleApplicationException does:
//   0 (default) log as LogException, write the crash report page and end the
//     process (without a registered crash report writer, or when writing the
//     page fails, that failure is logged too and the program goes on);
//   1 LogAndShowError(class name, message); 2 LogMsg(class name, message);
//   3 nothing; 4 LogException only; any other value nothing.
void SetExceptionHandlingMode(uint8_t mode);
uint8_t ExceptionHandlingMode();

// The application's handler for an exception that leaves an event handler.
void HandleApplicationException(const Exception& e);
void HandleApplicationException(std::exception_ptr e);

// The running program's file name without its extension.
String ProgramNameWithoutExt();

// Start and end of a program: ConfigureErrorLog, mode 0 and the start record;
// at the end the stop record. Both skip the "APP" records when
// SkipStartStopLog() says so.
void InitializeCrashTools();
void FinalizeCrashTools();

}  // namespace olvarn
