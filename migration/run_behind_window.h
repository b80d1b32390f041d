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
//   reaches it as posted calls (Post), the run's questions are asked there and
//   answered back (Ask), the close of the window is handled there (HoldClose),
//   and the exception that ended a run is raised again there, where the
//   program's crash handling reports it.
#pragma once

#include <functional>

#include <QObject>

class QCloseEvent;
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
  // returns. What the run raised is raised again here.
  void Execute(const std::function<void()>& run);
  // True while Execute runs (the window must not go).
  bool Going() const { return FGoing; }

  // Any thread: the call runs on the window's thread, at once when made
  // there, else queued behind the calls posted before it. Dropped when the
  // window goes first.
  void Post(std::function<void()> call);
  // Any thread: runs the call on the window's thread and waits for its end;
  // what it raises is raised again on the calling thread.
  void Ask(const std::function<void()>& call);

  // The window's close event. False when no run goes on: the window may
  // close. During a run the window stays (the event is ignored): the first
  // close calls `ask` (the stop question), and a yes calls `stop` and makes
  // the run a stopping one; without `ask` (nothing left to stop) the close is
  // only noted. Once noted, later closes ask nothing. The window goes when
  // the run has ended (CloseIfAsked).
  bool HoldClose(QCloseEvent* event, const std::function<bool()>& ask, const std::function<void()>& stop);
  // The user asked to stop the run; the window shows that it is stopping.
  bool Stopping() const { return FStopping; }
  // Window's thread, once the run has ended: closes the window when the user
  // closed it during the run.
  void CloseIfAsked();

 private:
  QWidget* FWindow;
  // Receives the posted calls on the window's thread; they go with it.
  QObject FMailbox;
  bool FGoing = false;
  bool FCloseAsked = false;
  // The stop question is open.
  bool FAsking = false;
  bool FStopping = false;
};

}  // namespace olvarn
