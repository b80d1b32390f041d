#include "ui/program_scope.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <QLibraryInfo>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTranslator>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/clipboard.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/linked_parts.h"
#include "core/main_thread_queue.h"
#include "core/multi_lang.h"
#include "ui/crash_report.h"
#include "ui/hint_window97.h"
#include "ui/multi_lang_hook.h"
#include "ui/qt_object_clipboard.h"
#include "ui/std_message_dlg.h"

namespace olvarn {

struct TMainThreadWakeUp::TState {
  std::mutex lock;
  QPointer<QCoreApplication> app;
  // True while a drain is queued in the event loop and has not started yet.
  std::atomic<bool> queued{false};
};

TMainThreadWakeUp::TMainThreadWakeUp() : FState(std::make_shared<TState>()) {
  FState->app = QCoreApplication::instance();
  Check(FState->app != nullptr, u"TMainThreadWakeUp: no application object");
  SetMainThread();
  std::weak_ptr<TState> weak = FState;
  SetMainThreadWakeUp([weak] {
    std::shared_ptr<TState> s = weak.lock();
    if (!s || s->queued.exchange(true)) return;
    std::lock_guard g(s->lock);
    if (s->app.isNull()) return;
    QMetaObject::invokeMethod(
        s->app.data(),
        [weak] {
          if (std::shared_ptr<TState> st = weak.lock()) st->queued = false;
          ProcessPendingMessages();
        },
        Qt::QueuedConnection);
  });
  // Calls posted before the loop existed.
  if (PendingMessageCount() > 0)
    QMetaObject::invokeMethod(FState->app.data(), [] { ProcessPendingMessages(); }, Qt::QueuedConnection);
}

TMainThreadWakeUp::~TMainThreadWakeUp() {
  // Waits for wake-ups running on other threads.
  SetMainThreadWakeUp(nullptr);
}

namespace {

String TranslateThroughDictionaries(StringView text, uimultilang::TDictionaryType kind) {
  return TranslateThreadText(String(text), static_cast<TDictionaryType>(kind));
}

}  // namespace

std::unique_ptr<QTranslator> InstallQtTranslations(int32_t languageId) {
  if (QCoreApplication::instance() == nullptr) return nullptr;
  const QLocale locale(QString::fromStdString(Utf16ToUtf8(LangIDToLocaleName(languageId))).replace(u'-', u'_'));
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return nullptr;
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

struct TWindowDestroyedWatch::TFilter : QAbstractNativeEventFilter {
  QPointer<QWidget> window;
  std::function<void()> onDestroyed;
  bool called = false;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (called || message == nullptr || eventType != "xcb_generic_event_t") return false;
    // The X protocol's DestroyNotify (event 17): the byte of its type (the
    // top bit marks a sent event), a pad byte, the sequence number, the
    // window the notice went to, then the window destroyed.
    struct TDestroyNotify {
      uint8_t responseType;
      uint8_t pad0;
      uint16_t sequence;
      uint32_t event;
      uint32_t window;
    };
    const auto* e = static_cast<const TDestroyNotify*>(message);
    if ((e->responseType & 0x7F) != 17) return false;
    QWidget* w = window.data();
    // Only the shown window's own native window (internalWinId creates none):
    // the program's own destruction of it comes once it is hidden or gone.
    if (w == nullptr || !w->isVisible() || w->internalWinId() == 0 ||
        static_cast<uint32_t>(w->internalWinId()) != e->window)
      return false;
    called = true;
    LogMessage(u"The window was destroyed from outside");
    // After the filter returns: the handler may close windows and open none.
    QMetaObject::invokeMethod(
        w, [handler = onDestroyed] { if (handler) handler(); }, Qt::QueuedConnection);
    return false;
  }
};

TWindowDestroyedWatch::TWindowDestroyedWatch(QWidget* window, std::function<void()> onDestroyed)
    : FFilter(std::make_unique<TFilter>()) {
  Check(QCoreApplication::instance() != nullptr, u"TWindowDestroyedWatch: no application object");
  FFilter->window = window;
  FFilter->onDestroyed = std::move(onDestroyed);
  QCoreApplication::instance()->installNativeEventFilter(FFilter.get());
}

TWindowDestroyedWatch::~TWindowDestroyedWatch() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(FFilter.get());
}

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

struct TProgramScope::TParts {
  // The termination signals, blocked and read from this descriptor.
  sigset_t previousMask{};
  bool signalsBlocked = false;
  int signalFd = -1;
  std::unique_ptr<QSocketNotifier> signalNotifier;
  std::function<void()> onTermination;
  bool partsStarted = false;
  bool crashTools = false;
  std::unique_ptr<TCrashHandlingApplication> app;
  std::unique_ptr<IObjectClipboard> previousClipboard;
  bool clipboard = false;
  bool translator = false;
  std::unique_ptr<QTranslator> qtTranslator;
  bool shellWaitHook = false;
  std::unique_ptr<TMainThreadWakeUp> wakeUp;

  // What was set up is taken down, in the reverse order, when the scope ends
  // and when its start fails half-way.
  ~TParts() {
    signalNotifier.reset();
    if (signalFd >= 0) ::close(signalFd);
    signalFd = -1;
    if (signalsBlocked) pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    signalsBlocked = false;
    if (wakeUp) SetBeepHook({});
    wakeUp.reset();
    if (shellWaitHook) SetShellWaitHook(nullptr);
    shellWaitHook = false;
    if (qtTranslator) QCoreApplication::removeTranslator(qtTranslator.get());
    qtTranslator.reset();
    if (translator) uimultilang::SetTranslator(nullptr);
    translator = false;
    if (clipboard) SetObjectClipboard(std::move(previousClipboard));
    clipboard = false;
    // The dialogs and the crash page writer are hooks of core: back to the
    // silent defaults before the windows they need go.
    if (app) SetDialogHooks({});
    app.reset();
    if (crashTools) FinalizeCrashTools();
    crashTools = false;
    if (partsStarted) StopLinkedParts();
    partsStarted = false;
  }
};

TProgramScope::TProgramScope(int& argc, char** argv) : FParts(std::make_unique<TParts>()) {
  TParts& p = *FParts;
  // Before any thread is made: they all inherit the mask.
  const sigset_t termination = TerminationSignals();
  p.signalsBlocked = pthread_sigmask(SIG_BLOCK, &termination, &p.previousMask) == 0;
  if (p.signalsBlocked) p.signalFd = ::signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK);
  StartLinkedParts();
  p.partsStarted = true;
  InitializeCrashTools();
  p.crashTools = true;
  p.app = std::make_unique<TCrashHandlingApplication>(argc, argv);
  InitializeControlSet();
  RegisterStdDialogs();
  RegisterCrashReportWriter();
  p.previousClipboard = SetObjectClipboard(std::make_unique<TQtObjectClipboard>());
  p.clipboard = true;
  uimultilang::SetTranslator(&TranslateThroughDictionaries);
  p.translator = true;
  p.qtTranslator = InstallQtTranslations(uimultilang::UserInterfaceLanguage());
  // While a desktop helper is awaited (ShellOpen), the windows repaint; what
  // the user does meanwhile waits for the answer.
  SetShellWaitHook([] {
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread())
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  });
  p.shellWaitHook = true;
  p.wakeUp = std::make_unique<TMainThreadWakeUp>();
  // The beep a peer asks for (any thread) sounds the desktop's, on the main thread.
  SetBeepHook([] { PostToMainThread([] { QApplication::beep(); }); });
  if (p.signalFd >= 0) {
    p.signalNotifier = std::make_unique<QSocketNotifier>(p.signalFd, QSocketNotifier::Read);
    QObject::connect(p.signalNotifier.get(), &QSocketNotifier::activated, p.signalNotifier.get(), [&p] {
      signalfd_siginfo info{};
      bool received = false;
      while (::read(p.signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) received = true;
      if (!received) return;
      LogMessage(u"Termination signal " + IntToStr(static_cast<int>(info.ssi_signo)) + u" received");
      if (p.onTermination)
        p.onTermination();
      else
        QApplication::closeAllWindows();
    });
  }
}

void TProgramScope::SetTerminationHandler(std::function<void()> handler) {
  FParts->onTermination = std::move(handler);
}

TProgramScope::~TProgramScope() = default;

QApplication& TProgramScope::Application() { return *FParts->app; }

int TProgramScope::Exec() { return QApplication::exec(); }

}  // namespace olvarn
