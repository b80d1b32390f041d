#include "migration/run_behind_window.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <future>
#include <thread>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThread>
#include <QWidget>

#include "core/app_services.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/scope_exit.h"
#include "data/sdb_connexion.h"

namespace olvarn {

namespace {

// The run going behind its window, for the process's end.
std::atomic<TRunBehindWindow*> gGoingRun{nullptr};
std::once_flag gAtExitHook;

}  // namespace

void TRunBehindWindow::EndGoingRunAtExit() {
  if (TRunBehindWindow* runner = gGoingRun.load()) runner->EndAtExit();
}

void TRunBehindWindow::EndAtExit() {
  std::unique_lock l(FQueueLock);
  // Ended by the run itself: nothing to wait for.
  if (std::this_thread::get_id() == FWorkerId) return;
  FWindowGone = true;
  if (!FEnded) {
    l.unlock();
    FQueueChanged.notify_all();
    LogMessage(u"The program is ending during the run: the run is stopped");
    if (StopAtExit) StopAtExit();
    SetAsking(false);
    l.lock();
  }
  const bool ended =
      FQueueChanged.wait_for(l, std::chrono::seconds(kRunEndAtExitSeconds), [this] { return FEnded; });
  l.unlock();
  // On the window's thread Execute is below this call and never joins: the
  // ended thread is joined here.
  if (ended && QThread::currentThread() == FMailbox.thread() && FWorker.joinable()) FWorker.join();
}

TRunBehindWindow::TRunBehindWindow(QWidget* window) : FWindow(window) {}

TRunBehindWindow::~TRunBehindWindow() {
  TRunBehindWindow* self = this;
  gGoingRun.compare_exchange_strong(self, nullptr);
}

void TRunBehindWindow::WakeUp() {
  // The loop that turns (Execute's, or a box's nested one) wakes up, or does
  // not wait, and drains the queue when it is awake (or about to wait). No
  // object crosses the threads through Qt: the queue is ours.
  if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(FMailbox.thread())) d->wakeUp();
}

void TRunBehindWindow::Drain() {
  for (;;) {
    std::function<void()> call;
    bool ended = false;
    {
      std::lock_guard g(FQueueLock);
      // The process is ending: the calls queued are never run.
      if (FWindowGone) return;
      if (FQueue.empty()) {
        ended = FEnded;
      } else {
        call = std::move(FQueue.front());
        FQueue.pop_front();
      }
    }
    if (call) {
      call();
      continue;
    }
    // The run has ended while its stop question is open: what the question
    // says is no longer true.
    if (ended && FAsking) CloseOpenQuestions();
    return;
  }
}

void TRunBehindWindow::Execute(const std::function<void()>& run) {
  Check(!FGoing, u"TRunBehindWindow: a run is going already");
  std::exception_ptr failure;
  {
    std::lock_guard g(FQueueLock);
    FEnded = false;
    FWindowGone = false;
  }
  // The data layer's own end-of-process clean-up (registered when a driver
  // is first used, during the run) closes the connexions: the run is ended
  // before it, and before any other exit handler registered earlier.
  std::call_once(gAtExitHook, [] {
    std::atexit(&TRunBehindWindow::EndGoingRunAtExit);
    SetSDBBeforeExitCleanup(&TRunBehindWindow::EndGoingRunAtExit);
  });
  // Every turn of the window's loops, nested ones included, drains the queue.
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(FMailbox.thread());
  Check(dispatcher != nullptr, u"TRunBehindWindow: the window's thread has no event dispatcher");
  const QMetaObject::Connection awake =
      QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &FMailbox, [this] { Drain(); });
  const QMetaObject::Connection aboutToBlock =
      QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &FMailbox, [this] { Drain(); });
  TScopeExit disconnected([&] {
    QObject::disconnect(awake);
    QObject::disconnect(aboutToBlock);
  });
  FGoing = true;
  FCloseAsked = false;
  FStopping = false;
  try {
    FWorker = StartThread([&] {
      {
        // A box called on this thread (a module's, a script's) is shown on
        // the window's, as the run's own questions are.
        TThreadDialogRouter boxes([this](const std::function<void()>& box) { Ask(box); });
        try {
          run();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      {
        std::lock_guard g(FQueueLock);
        FEnded = true;
      }
      FQueueChanged.notify_all();
      WakeUp();
    });
    {
      std::lock_guard g(FQueueLock);
      FWorkerId = FWorker.get_id();
    }
    gGoingRun = this;
  } catch (...) {
    // No run: the window is as it was before.
    FGoing = false;
    throw;
  }
  {
    TScopeExit joined([&] {
      FWorker.join();
      gGoingRun = nullptr;
      FGoing = false;
    });
    for (;;) {
      Drain();
      {
        std::lock_guard g(FQueueLock);
        if (FEnded && FQueue.empty()) break;
      }
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TRunBehindWindow::Post(std::function<void()> call) {
  if (QThread::currentThread() == FMailbox.thread()) {
    call();
    return;
  }
  {
    std::lock_guard g(FQueueLock);
    FQueue.push_back(std::move(call));
  }
  WakeUp();
}

void TRunBehindWindow::Ask(const std::function<void()>& call) {
  if (QThread::currentThread() == FMailbox.thread()) {
    call();
    return;
  }
  auto answer = std::make_shared<std::promise<void>>();
  std::future<void> answered = answer->get_future();
  Post([this, call, answer] {
    ++FQuestionsOpen;
    TScopeExit closed([this] { --FQuestionsOpen; });
    try {
      call();
      answer->set_value();
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
    FQueueChanged.notify_all();
  });
  // Answered, or the process is ending and no window will answer.
  {
    std::unique_lock l(FQueueLock);
    while (!FWindowGone && answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      FQueueChanged.wait_for(l, std::chrono::milliseconds(50));
    if (FWindowGone && answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw Exception(u"The program is ending: the question is not asked");
  }
  answered.get();
}

void TRunBehindWindow::CloseOpenQuestions() {
  // The boxes of the question (the run's, or the stop question) are the
  // modal windows over this one; closed, they answer no.
  for (int i = 0; i < 16; ++i) {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr || box == FWindow) return;
    box->close();
    if (box == QApplication::activeModalWidget()) box->hide();
  }
}

void TRunBehindWindow::SetAsking(bool asking) {
  {
    std::lock_guard g(FAskLock);
    FAsking = asking;
  }
  if (!asking) FAskDone.notify_all();
}

void TRunBehindWindow::WaitWhileAsking() {
  std::unique_lock l(FAskLock);
  FAskDone.wait(l, [this] { return !FAsking; });
}

bool TRunBehindWindow::HoldClose(QCloseEvent* event, bool confirmed, const std::function<bool()>& ask,
                                 const std::function<void()>& stop) {
  if (!FGoing) return false;
  // The window never goes while the run goes on behind it.
  event->ignore();
  if (!confirmed) {
    CloseWithoutAsking(false, stop);
    return true;
  }
  if (FCloseAsked || FAsking) return true;
  if (ask) {
    // Asked again at the next close unless the answer is yes.
    SetAsking(true);
    TScopeExit asked([this] { SetAsking(false); });
    if (!ask() || FCloseAsked) return true;
    FStopping = true;
    if (stop) stop();
  }
  FCloseAsked = true;
  return true;
}

void TRunBehindWindow::CloseWithoutAsking(bool confirmed, const std::function<void()>& stop) {
  if (!FGoing) {
    // A box open over the window once the run has ended ("Voir Log"'s) goes
    // with it: the program ends now, not when the box is answered.
    CloseOpenQuestions();
    FWindow->close();
    return;
  }
  if (FCloseAsked) return;
  FCloseAsked = true;
  if (confirmed) FStopping = true;
  if (stop) stop();
  // The question open (the run's, or the stop question) is left unanswered.
  if (FQuestionsOpen > 0 || FAsking) CloseOpenQuestions();
}

void TRunBehindWindow::CloseIfAsked() {
  if (!FCloseAsked || FGoing) return;
  FCloseAsked = false;
  FWindow->close();
}

}  // namespace olvarn
