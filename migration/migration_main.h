// The window of the multi-module migration programs: the welcome page (the
// aliases used, the reference scripts to save, Start), the working page (the
// three phases, the module list with one column per pass, the progress of the
// current step) and the final panel with the status and the log. The run
// itself is migration/migration_run.h: it goes on a thread of its own
// (migration/run_behind_window.h) and the window shows what it reports, asks
// its questions and answers a close while it runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "core/types.h"
#include "migration/migration_run.h"
#include "migration/run_behind_window.h"

class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QHeaderView;
class QFileDialog;
class QCloseEvent;

namespace olvarn {

class TDBGen;
class TGradient;

class TMigrationMain : public QWidget {
 public:
  explicit TMigrationMain(TMigrationVariant variant, QWidget* parent = nullptr);
  ~TMigrationMain() override;
  TMigrationMain(const TMigrationMain&) = delete;
  TMigrationMain& operator=(const TMigrationMain&) = delete;

  // Event handlers.
  void BBStartClick();
  void BBCancelClick() { close(); }
  void BBExitClick() { close(); }
  void BBViewLogClick();
  void SaveDBDClick(const String& caption);
  void SaveFirebirdScriptClick(const String& caption);
  void SaveOracleScriptClick(const String& caption);
  void SaveMSSQLScriptClick(const String& caption);

  // The one-line input box: the text typed, or the default when cancelled.
  String InputBox(const String& title, const String& prompt, const String& defaultText);
  // A close that asks nothing (a termination signal): before a run the
  // window closes; during a run, a stop answered "Oui" (before the run is
  // confirmed, the run ends without starting).
  void CloseWithoutAsking();

  TMigrationRun& Run() { return *FRun; }
  // The window's side of the run (its queue of calls from the run's thread).
  TRunBehindWindow& Runner() { return FRunner; }
  const TMigrationVariant& Variant() const { return FRun->Variant(); }
  TDBGen* MainRefModel() const { return FMainRefModel.get(); }
  TDBGen* ArchiveRefModel() const { return FArchiveRefModel.get(); }
  // The texts of a popup menu's items ("-" for a separator).
  static std::vector<String> MenuTexts(const QMenu* menu);
  // The image of a module row as drawn (tests read its columns); window's thread.
  QImage RowImage(int row) const;

  // How a file is shown (ShellOpen by default), and where a script is saved
  // (the save dialog by default; nothing when cancelled). Replaced in tests.
  std::function<bool(const String& file)> Opener;
  std::function<std::optional<String>(const String& suggested)> AskSaveFile;

  TGradient* PATop = nullptr;
  QLabel* Label979 = nullptr;
  QWidget* PAWelcome = nullptr;
  QLabel* IMWelcome = nullptr;
  QLabel* Label974 = nullptr;
  QLabel* Label971 = nullptr;
  QLabel* Label976 = nullptr;
  QLabel* Label972 = nullptr;
  QLabel* Label973 = nullptr;
  QLabel* Label977 = nullptr;
  QLabel* Label975 = nullptr;
  QLabel* LAMainDB = nullptr;
  QLabel* LAArchiveDB = nullptr;
  QPushButton* BBStart = nullptr;
  QPushButton* BBCancel = nullptr;
  QWidget* Panel1 = nullptr;
  QLabel* IMWork = nullptr;
  QLabel* LAApplyability = nullptr;
  QLabel* LAPerformChanges = nullptr;
  QLabel* LAVerify = nullptr;
  QHeaderView* HeaderControl = nullptr;
  QListWidget* LBModules = nullptr;
  QProgressBar* PBProgress = nullptr;
  QLabel* LAProgressStatus = nullptr;
  QLabel* LAProgress = nullptr;
  QWidget* PADone = nullptr;
  QLabel* LAFinalStatus = nullptr;
  QPushButton* BBViewLog = nullptr;
  QPushButton* BBExit = nullptr;
  QMenu* PMDBDs = nullptr;
  QMenu* PMInterbase = nullptr;
  QMenu* PMOracle = nullptr;
  QMenu* PMMSSQL = nullptr;

 protected:
  // The script labels open their popup menus.
  bool eventFilter(QObject* watched, QEvent* e) override;
  // During a run the window asks first; "Oui" asks the run to stop at its
  // next statement boundary, the window says that it is stopping and closes
  // once the run has ended (rolled back and logged). A run never goes on
  // without its window.
  void closeEvent(QCloseEvent* event) override;

 private:
  // A module row as the run last reported it.
  struct TShownRow {
    String Text;
    bool Finished;
    bool Current;
  };
  void ShowStatus(const String& status);
  // The run is asked to stop; the window says so.
  void Stop();
  void CreateControls();
  void LoadReferenceScripts();
  void ShowAliasInfo(const String& aliasName, QLabel* label);
  void ShowProgress(const String& status, float percent);
  void SetPhaseState(TMigrationPhase phase, bool running, bool done);
  void RefreshModuleList();
  void ShowFinalStatus(const String& status);
  void SaveEntry(const String& caption, RawByteString (*getter)(const String&));
  void DrawRow(QPainter& painter, int row, const QRect& rect) const;

  std::unique_ptr<TMigrationRun> FRun;
  std::unique_ptr<TDBGen> FMainRefModel, FArchiveRefModel;
  QFileDialog* SaveDialog = nullptr;
  std::vector<QPixmap> FImages;
  // What the list draws: the rows and the pass of the run's last report.
  std::vector<TShownRow> FShownRows;
  int FShownPass = mpCheck;
  bool FFinalShown = false;
  // The log file of the run whose final status is shown (window's thread).
  String FRunLogFile;
  TRunBehindWindow FRunner;
  friend class TModuleRowDelegate;
};

// The program of a multi-module migration: the program scope, the crash
// window of these programs, the window, the message loop. Answers the exit
// code: MigrationExitCode of the run's outcome.
int RunMigrationProgram(int argc, char** argv, TMigrationVariant variant);

}  // namespace olvarn
