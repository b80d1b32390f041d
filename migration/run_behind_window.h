// The one way a migration runs behind its window, for the single-module
// updaters (migration/updater_form.h) and the multi-module programs
// (migration/migration_main.h) alike: the run goes on a thread of its own
// while the window's event loop turns, so the window repaints, moves and
// answers a close whatever statement the run is waiting for.
//
// Which thread does what:
// - the run's thread does the whole run: every connexion and query of the
//   run is opened, used and closed there (a driver connection stays with the
//   thread that acquired it);
// - the window's thread has every widget and every box: what the run reports
//   reaches it through a queue of calls (Post), the run's questions are asked
//   there and answered back (Ask), a box called on the run's thread (a
//   module's, a script's) goes there the same way, the close of the window is
//   handled there (HoldClose), and the exception that ended a run is raised
//   again there, where the program's crash handling reports it.
//
// The calls pass through a queue of our own (a mutex, then a wake-up of the
// window's event dispatcher), so the hand-over holds whatever dispatcher Qt
// uses and ThreadSanitizer sees it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <QObject>

class QCloseEvent;
class QEvent;
class QWidget;

namespace olvarn {

class TRunBehindWindow {
 public:
  explicit TRunBehindWindow(QWidget* window);
  ~TRunBehindWindow();
  TRunBehindWindow(const TRunBehindWindow&) = delete;
  TRunBehindWindow& operator=(const TRunBehindWindow&) = delete;

  // Window's thread. Runs `run` on a thread of its own and turns the window's
  // event loop until it has ended; every call it posted has run when this
  // returns. What the run raised is raised again here. When the thread
  // cannot be made, the window is left as before and the failure is raised.
  void Execute(const std::function<void()>& run);
  // True while Execute runs (the window must not go).
  bool Going() const { return FGoing; }
  // Makes the run's thread (std::thread by default; tests make it fail).
  std::function<std::thread(std::function<void()> body)> StartThread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };

  // Any thread: the call runs on the window's thread, at once when made
  // there, else queued behind the calls posted before it.
  void Post(std::function<void()> call);
  // Any thread: runs the call on the window's thread and waits for its end;
  // what it raises is raised again on the calling thread.
  void Ask(const std::function<void()>& call);

  // The window's close event. False when no run goes on: the window may
  // close. During a run the window stays (the event is ignored):
  // - before the run is confirmed (`confirmed` false: the backup question,
  //   the password, the typed confirmation), `stop` is called, the question
  //   open is closed unanswered and the window goes when the run has ended,
  //   which starts nothing;
  // - after, the close calls `ask` (the stop question) unless it is open or a
  //   stop was given already; a yes calls `stop` and makes the run a
  //   stopping one. While the question is open, the run waits before its next
  //   statement (WaitWhileAsking), so that what it says is still true when it
  //   is answered; a question still open when the run ends is closed
  //   unanswered (the window stays, showing how the run ended);
  // - without `ask` (nothing left to stop), the close is only noted.
  // The window goes when the run has ended (CloseIfAsked).
  bool HoldClose(QCloseEvent* event, bool confirmed, const std::function<bool()>& ask,
                 const std::function<void()>& stop);
  // A close that asks nothing (a termination signal, a window destroyed from
  // outside): before the run is confirmed as above; after, a stop answered
  // yes. Without a run the window is closed.
  void CloseWithoutAsking(bool confirmed, const std::function<void()>& stop);
  // The user asked to stop the run; the window shows that it is stopping.
  bool Stopping() const { return FStopping; }
  // Window's thread, once the run has ended: closes the window when the user
  // closed it during the run.
  void CloseIfAsked();

  // The run's thread, before each of its statements: waits while the stop
  // question is open.
  void WaitWhileAsking();

  // Called when the process ends (exit) on another thread than the run's
  // while a run goes, as Qt's xcb platform does when the connection to the
  // window server breaks: the run is asked to stop, no question is shown any
  // more (the run's questions raise), and the process waits for the run's
  // end (its rollback and its log lines), for at most kRunEndAtExitSeconds, before
  // it goes on ending.
  std::function<void()> StopAtExit;
  static constexpr int kRunEndAtExitSeconds = 60;

 private:
  // Window's thread: runs the queued calls.
  void Drain();
  // Any thread: the window's loop wakes up and drains the queue.
  void WakeUp();
  // Window's thread: closes the boxes of the run's question or the stop question.
  void CloseOpenQuestions();
  void SetAsking(bool asking);
  // The process is ending while this run goes (the atexit hook).
  void EndAtExit();
  static void EndGoingRunAtExit();

  QWidget* FWindow;
  // Lives on the window's thread: the drains of the queue go with it.
  QObject FMailbox;
  std::mutex FQueueLock;
  std::deque<std::function<void()>> FQueue;
  bool FEnded = false;
  // The process is ending: the window's thread runs no more calls.
  bool FWindowGone = false;
  std::condition_variable FQueueChanged;
  std::thread::id FWorkerId;
  // The run's thread while Execute runs.
  std::thread FWorker;
  // Guards FAsking for the run's thread.
  std::mutex FAskLock;
  std::condition_variable FAskDone;
  // The stop question is open.
  bool FAsking = false;
  bool FGoing = false;
  bool FCloseAsked = false;
  bool FStopping = false;
  // How many of the run's questions are open on the window's thread.
  int FQuestionsOpen = 0;
};

}  // namespace olvarn
