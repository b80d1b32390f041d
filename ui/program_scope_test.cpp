// The program start-up: the queue's wake-up from the Qt event loop, and the
// order in which the program scope sets up and tears down its parts.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTranslator>
#include <QTimer>
#include <QWidget>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/app_services.h"
#include "core/clipboard.h"
#include "core/linked_parts.h"
#include "core/main_thread_queue.h"
#include "core/timer97.h"
#include "ui/multi_lang_hook.h"
#include "ui/program_scope.h"
#include "ui/qt_object_clipboard.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

// What the parts registered by this test executable saw.
std::vector<std::string>& PartEvents() {
  static std::vector<std::string> events;
  return events;
}
const TLinkedPart gProbeDriver({u"probe driver", lprDriver, [] { PartEvents().push_back("driver start"); },
                                [] { PartEvents().push_back("driver stop"); }});
const TLinkedPart gProbeRegistry({u"probe registry", lprRegistry, [] { PartEvents().push_back("registry start"); },
                                  [] { PartEvents().push_back("registry stop"); }});

// Runs the event loop until the condition holds; false after two minutes.
bool LoopUntil(const std::function<bool()>& condition) {
  QEventLoop loop;
  QTimer poll;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (condition() || std::chrono::steady_clock::now() > deadline) loop.quit();
  });
  poll.start(5);
  loop.exec();
  return condition();
}

TEST(MainThreadWakeUp, TicksRunWhileTheWindowIsIdle) {
  EnsureQtApp();
  TMainThreadWakeUp wakeUp;
  QWidget window;
  window.show();
  // A call posted from another thread, and the ticks of a timer (its thread
  // posts them), run from the event loop alone: nobody pumps the queue.
  std::atomic<bool> posted{false};
  std::thread([&] { PostToMainThread([&] { posted = IsMainThread(); }); }).join();
  int ticks = 0;
  TTimer97 timer;
  timer.SetInterval(10);
  timer.OnTimer = [&](TObject*) { ++ticks; };
  EXPECT_TRUE(LoopUntil([&] { return posted && ticks >= 2; }));
  timer.Stop();
}

TEST(MainThreadWakeUp, RemovedWithItsObject) {
  EnsureQtApp();
  { TMainThreadWakeUp wakeUp; }
  std::atomic<bool> ran{false};
  PostToMainThread([&] { ran = true; });
  // Without a wake-up only an explicit pump runs the call.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_GE(ProcessPendingMessages(), 1);
  EXPECT_TRUE(ran);
}

// Whether a beep rang the terminal's bell (wrote it to stderr).
bool BeepRangTheTerminal() {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), STDERR_FILENO);
  SystemBeep();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const off_t size = ::lseek(::fileno(capture), 0, SEEK_END);
  std::fclose(capture);
  return size > 0;
}

// The program's life in a child process; its exit code names what went wrong.
int ProgramLife() {
  PartEvents().clear();
  int argc = 1;
  char arg0[] = "program";
  char* argv[] = {arg0, nullptr};
  {
    TProgramScope scope(argc, argv);
    if (PartEvents() != std::vector<std::string>{"driver start", "registry start"}) return 10;
    if (QCoreApplication::instance() != &scope.Application()) return 11;
    if (dynamic_cast<TQtObjectClipboard*>(&ObjectClipboard()) == nullptr) return 12;
    if (!DialogHooks().QuestionDlg || !DialogHooks().WriteCrashReport) return 13;
    if (uimultilang::TranslateIfMultiLang(u"Fermer", true) != u"Fermer") return 14;
    // A beep (a peer's, say) is the desktop's, not the terminal's bell.
    if (BeepRangTheTerminal()) return 20;
    // The queue is drained by the loop.
    std::thread([] { PostToMainThread([] { QCoreApplication::exit(42); }); }).join();
    if (scope.Exec() != 42) return 15;
  }
  if (QCoreApplication::instance() != nullptr) return 16;
  if (dynamic_cast<TQtObjectClipboard*>(&ObjectClipboard()) != nullptr) return 17;
  if (DialogHooks().QuestionDlg) return 18;
  if (!BeepRangTheTerminal()) return 21;
  if (PartEvents() != std::vector<std::string>{"driver start", "registry start", "registry stop", "driver stop"})
    return 19;
  return 0;
}

// The window server's notice that a window was destroyed, as the xcb
// platform hands it to the native event filters.
bool SendDestroyNotify(uint32_t window, uint8_t type = 17) {
  struct {
    uint8_t responseType;
    uint8_t pad0 = 0;
    uint16_t sequence = 1;
    uint32_t event;
    uint32_t window;
    uint8_t rest[20] = {};
  } e{type, 0, 1, window, window};
  qintptr result = 0;
  return QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &e, &result);
}

TEST(WindowDestroyedWatch, TheShownWindowDestroyedFromOutsideCallsTheHandlerOnce) {
  EnsureQtApp();
  QWidget window;
  QWidget other;
  window.show();
  other.show();
  ASSERT_TRUE(LoopUntil([&] { return window.isVisible() && other.isVisible(); }));
  const auto id = static_cast<uint32_t>(window.winId());
  const auto otherId = static_cast<uint32_t>(other.winId());
  ASSERT_NE(id, otherId);
  int calls = 0;
  {
    TWindowDestroyedWatch watch(&window, [&] {
      ++calls;
      window.close();
    });
    // Another window's notice, another event, or another platform's event: nothing.
    SendDestroyNotify(otherId);
    SendDestroyNotify(id, 18);
    uint32_t otherPlatform[8] = {17, id, id};
    qintptr result = 0;
    QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", otherPlatform, &result);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
    // The window's own (a sent event has the top bit set), twice: one call,
    // after the filter has returned.
    SendDestroyNotify(id, 17 | 0x80);
    EXPECT_EQ(calls, 0);
    SendDestroyNotify(id);
    EXPECT_TRUE(LoopUntil([&] { return calls > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(window.isVisible());
  }
  // Removed with the watch; a hidden window's notice is the program's own.
  window.show();
  SendDestroyNotify(id);
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
  int hiddenCalls = 0;
  window.hide();
  TWindowDestroyedWatch watch(&window, [&] { ++hiddenCalls; });
  SendDestroyNotify(id);
  QCoreApplication::processEvents();
  EXPECT_EQ(hiddenCalls, 0);
}

TEST(ProgramScope, SetsUpAndTearsDownInOrder) {
  // A program of its own: the scope makes the one application object.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ProgramLife()), ::testing::ExitedWithCode(0), "");
}

// Qt's standard buttons follow the user-interface language: French in the
// French programs (Debian's Qt translations), Qt's own English otherwise.
TEST(ProgramScope, QtStandardButtonsSpeakTheInterfaceLanguage) {
  EnsureQtApp();
  const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
  ASSERT_EQ(cancel(), QStringLiteral("Cancel"));
  {
    std::unique_ptr<QTranslator> french = InstallQtTranslations(1036);
    ASSERT_NE(french, nullptr) << "Qt's French translation is missing (qt6-translations-l10n)";
    EXPECT_EQ(cancel(), QStringLiteral("Annuler"));
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Annuler"));
    QCoreApplication::removeTranslator(french.get());
  }
  EXPECT_EQ(cancel(), QStringLiteral("Cancel"));
}

}  // namespace
}  // namespace olvarn
