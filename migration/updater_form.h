// The window of the single-module updaters: it shows which alias file and
// servers it will use, and on Start asks the backup question and the
// password, then drives the run (migration/updater_run.h) on a thread of its
// own while its event loop goes on (migration/run_behind_window.h): the
// window stays responsive and its label and bar follow the run. Closing the
// window during a run asks first; a run that is stopped rolls back what it
// did not commit, and the window closes once it has ended.
#pragma once

#include <memory>
#include <optional>

#include <QWidget>

#include "core/types.h"
#include "migration/run_behind_window.h"
#include "migration/updater_run.h"

class QAction;
class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace olvarn {

class TForm1 : public QWidget {
 public:
  explicit TForm1(TUpdaterConstants constants, QWidget* parent = nullptr);
  ~TForm1() override;

  // Event handlers.
  void FormShow();
  void ACPerformMigrationExecute();
  void ACExitExecute();

  // The run: the password question, then the run on its thread, the window
  // pumping its events until it ends. Returns false when the password box
  // was cancelled (no connexion was made); a failure of the run is raised.
  bool PerformMigration();
  void MigrationProgress(const String& status, float percent);
  // A close that asks nothing (a termination signal): before a run the
  // window closes (a question open before the run closes with it, and the
  // run does not start); during a run, a stop answered yes.
  void CloseWithoutAsking();

  // The password input box: a masked line, caption "Password", prompt
  // "Enter Password"; nothing when cancelled.
  std::optional<String> InputPassword();

  const TUpdaterConstants& Constants() const { return FConstants; }
  String WindowTitleText() const { return FConstants.ModuleKey + u" update utility"; }
  // The alias information in full (the label elides long lines in the middle).
  const String& AliasInfoText() const { return FAliasInfo; }
  bool Running() const { return FRunner.Going(); }
  // The process's exit status after this window: 0 when no run was made or
  // the run succeeded, 1 after a run that failed or was stopped (a crash
  // ends the process with kCrashExitCode before).
  int ExitCode() const { return FExitCode; }

  QLabel* Label1 = nullptr;
  QLabel* LbAliasInfo = nullptr;
  QLabel* LAProgress = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QPushButton* BUStart = nullptr;
  QPushButton* BUExit = nullptr;
  QAction* ACPerformMigration = nullptr;
  QAction* ACExit = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowProgress(const String& text);
  void BindButton(QPushButton* button, QAction* action);
  void ShowAliasInfo();
  void Stop();
  void CloseQuestionsBeforeRun();

  TUpdaterConstants FConstants;
  String FAliasInfo;
  bool FShown = false;
  int FExitCode = 0;
  TUpdaterRun* FRun = nullptr;
  // A question before the run is open (the backup, the password); the
  // window was closed meanwhile.
  bool FAskingBeforeRun = false;
  bool FClosedBeforeRun = false;
  TRunBehindWindow FRunner;
};

// The program of a single-module updater: the program scope, the window, the
// message loop. Answers the exit code (the window's ExitCode).
int RunUpdaterProgram(int argc, char** argv, TUpdaterConstants constants);

}  // namespace olvarn
