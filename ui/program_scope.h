// The start-up and the end of every program: the parts its libraries register
// (drivers, registries), the crash tools, the application object, the control
// set, the message dialogs, the crash page writer, the Qt object clipboard,
// the translators (ours and Qt's own texts in the user-interface language),
// the wait hook of the desktop helpers and the wake-up of the main-thread
// queue, set up in that
// order and torn down in the reverse one when the scope ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QApplication;
class QObject;
class QTranslator;
class QWidget;

namespace olvarn {

// Drains the core's main-thread queue from the Qt event loop: each post wakes
// the loop (at most one wake-up waiting at a time), and the application's
// thread runs the queued calls. Needs the QCoreApplication; removed when
// freed, before the application goes.
class TMainThreadWakeUp {
 public:
  TMainThreadWakeUp();
  ~TMainThreadWakeUp();
  TMainThreadWakeUp(const TMainThreadWakeUp&) = delete;
  TMainThreadWakeUp& operator=(const TMainThreadWakeUp&) = delete;

 private:
  struct TState;
  std::shared_ptr<TState> FState;
};

// Qt's own texts (the standard buttons OK/Cancel of its boxes, the file
// dialog) in the language: Qt's translation of that language (Debian's
// qt6-translations-l10n) installed in the application. Null when Qt has none
// (English needs none) or no application exists.
std::unique_ptr<QTranslator> InstallQtTranslations(int32_t languageId);

// A top-level window destroyed from outside (another X client's
// XDestroyWindow, as `xkill -id` or a session manager may do): the window
// server tells it by a DestroyNotify of the window, which Qt itself does not
// act on, so the program would go on with no window. Each such notice for
// the watched window, while it is shown, calls `onDestroyed` once on the
// application's thread. Needs the QCoreApplication; removed when freed.
class TWindowDestroyedWatch {
 public:
  TWindowDestroyedWatch(QWidget* window, std::function<void()> onDestroyed);
  ~TWindowDestroyedWatch();
  TWindowDestroyedWatch(const TWindowDestroyedWatch&) = delete;
  TWindowDestroyedWatch& operator=(const TWindowDestroyedWatch&) = delete;

 private:
  struct TFilter;
  std::unique_ptr<TFilter> FFilter;
};

class TProgramScope {
 public:
  TProgramScope(int& argc, char** argv);
  ~TProgramScope();
  TProgramScope(const TProgramScope&) = delete;
  TProgramScope& operator=(const TProgramScope&) = delete;

  QApplication& Application();
  // The message loop, until the last window closes.
  int Exec();
  // SIGTERM, SIGINT and SIGHUP (a kill, Ctrl+C, the end of the session) are
  // blocked on every thread of the program from the scope's start (the
  // threads made later inherit it, a database client's included, so its own
  // handlers never take them) and read on the application's thread, where
  // each one calls the handler; without one, every window is closed.
  void SetTerminationHandler(std::function<void()> handler);

 private:
  struct TParts;
  std::unique_ptr<TParts> FParts;
};

}  // namespace olvarn
