#include "migration/run_behind_window.h"

#include <exception>
#include <future>
#include <thread>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QWidget>

#include "core/exceptions.h"
#include "core/scope_exit.h"

namespace olvarn {

TRunBehindWindow::TRunBehindWindow(QWidget* window) : FWindow(window) {}

TRunBehindWindow::~TRunBehindWindow() = default;

void TRunBehindWindow::Execute(const std::function<void()>& run) {
  Check(!FGoing, u"TRunBehindWindow: a run is going already");
  FGoing = true;
  std::exception_ptr failure;
  // Set on the window's thread by the last call the run's thread posts:
  // every call posted before it has run by then.
  bool ended = false;
  std::thread worker([&] {
    try {
      run();
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(&FMailbox, [&ended] { ended = true; }, Qt::QueuedConnection);
  });
  {
    TScopeExit joined([&] {
      worker.join();
      FGoing = false;
    });
    while (!ended) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  if (failure) std::rethrow_exception(failure);
}

void TRunBehindWindow::Post(std::function<void()> call) {
  if (QThread::currentThread() == FMailbox.thread()) {
    call();
    return;
  }
  QMetaObject::invokeMethod(&FMailbox, std::move(call), Qt::QueuedConnection);
}

void TRunBehindWindow::Ask(const std::function<void()>& call) {
  if (QThread::currentThread() == FMailbox.thread()) {
    call();
    return;
  }
  std::promise<void> answer;
  std::future<void> answered = answer.get_future();
  QMetaObject::invokeMethod(
      &FMailbox,
      [&call, &answer] {
        try {
          call();
          answer.set_value();
        } catch (...) {
          answer.set_exception(std::current_exception());
        }
      },
      Qt::QueuedConnection);
  answered.get();
}

bool TRunBehindWindow::HoldClose(QCloseEvent* event, const std::function<bool()>& ask,
                                 const std::function<void()>& stop) {
  if (!FGoing) return false;
  // The window never goes while the run goes on behind it.
  event->ignore();
  if (FCloseAsked || FAsking) return true;
  if (ask) {
    FAsking = true;
    TScopeExit asked([this] { FAsking = false; });
    if (!ask()) return true;
    FStopping = true;
    if (stop) stop();
  }
  FCloseAsked = true;
  return true;
}

void TRunBehindWindow::CloseIfAsked() {
  if (!FCloseAsked || FGoing) return;
  FCloseAsked = false;
  FWindow->close();
}

}  // namespace olvarn
