// The run of a multi-module migration, without a window: the backup
// question, the connexions of the aliases "Tavor" and "TavorArchive", the
// version check, the typed confirmation, the three passes over the modules
// (check, apply, verify), the version marker in SYS_VALUES and the clearing of
// the DBModules row; and the migration log, a file of time-stamped lines that
// every run adds to.
//
// The run may go on any one thread (a window runs it on a thread of its own,
// migration/run_behind_window.h): every connexion and query it uses is
// opened, used and closed there. It reports to the callbacks on that thread,
// and asks its questions (the boxes, the typed confirmation, the password)
// through AskWindow, where the window's thread answers them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/exceptions.h"
#include "core/types.h"
#include "migration/migration_module.h"

namespace olvarn {

class TDBGen;

using TMigrationModuleFactory = std::function<std::unique_ptr<TMigrationModule>()>;

// What tells the three multi-module programs apart.
struct TMigrationVariant {
  // Version markers: before the run, while modules are applied and verified, after success.
  String SourceMarker, MigrationMarker, TargetMarker;
  // Where the check of the new marker is said to fail, and its message
  // (empty: the default assertion message).
  String AssertionSource;
  int AssertionLine = 0;
  String AssertionMessage;
  // The reference definitions: script labels, menus, save dialog, reference models.
  bool ReferenceDefinitions = true;
  bool BackupQuestion = true;
  bool TypedConfirmation = true;
  // One transaction per module on both databases in the apply pass.
  bool ApplyTransactions = true;
  String SuccessStatus;
  // An unsupported middleware shows its alias line in red bold.
  bool UnsupportedMiddlewareRed = true;
  String WindowFont;
  // The final panel goes to the bottom of the window.
  bool FinalPanelAtBottom = true;
  String WelcomeText, HeaderText;
  // The modules, in registration order: the passes run them in this order.
  std::vector<TMigrationModuleFactory> Modules;

  // "Incorrect DB version, expected <source>, found ".
  String VersionLogText() const;
  // The source marker's text after its first "." ("29"), which picks the
  // reference definitions of the modules.
  String ReferenceSuffix() const;
};

// The constant parts of the three programs; each program adds its modules.
TMigrationVariant SulveyVariant();
TMigrationVariant RendakVariant();
TMigrationVariant WendleVariant();

// Names of the log file, beside the program or in the per-user private folder.
inline constexpr char16_t kMigrationLogName[] = u"Tavor-Migration.log";

// Phases of the run (the check, apply and verify passes).
enum TMigrationPhase : int { mpCheck = 0, mpApply = 1, mpVerify = 2 };

// How a run ended.
enum TMigrationOutcome : int {
  moNotStarted,         // no backup, or not yet run
  moVersionRefused,     // the marker is not the source one
  moNotConfirmed,       // the typed confirmation is not "oui"
  moNoPassword,         // no password set and none given
  moCheckFailed,        // databases unchanged
  moApplyFailed,        // the failed module's uncommitted work rolled back; marker left at the migration one
  moArchiveCommitFailed,  // the main database committed a module, the archive did not
  moVerifyFailed,       // marker left at the migration one
  moSucceeded,
  moException,          // raised on to the program's crash handling
  moStopped,            // the user closed the window and chose to stop the run
};

// The process's exit status after a run: 0 after a success, or when no run
// was started (the window closed on its welcome page); 1 after any run that
// did not succeed, so that a script can tell. A crash ends with kCrashExitCode.
int MigrationExitCode(TMigrationOutcome outcome);

// The migration log file of one run, open while the run lasts. Begin writes
// the run's first lines as a record appended (after a blank line) to the file
// beside the program, or as a new file there; when that place refuses them,
// the same in the per-user private folder (never through a symbolic link).
// Append adds lines to that record. Each write lands whole or not at all and
// is on the disk before it returns, so a run that is killed or loses its
// machine leaves its log up to its last line. Lines end with CR LF, in UTF-8
// (a file that an older version began in the system code page keeps it).
class TMigrationLogFile {
 public:
  TMigrationLogFile() = default;
  ~TMigrationLogFile() { Close(); }
  TMigrationLogFile(const TMigrationLogFile&) = delete;
  TMigrationLogFile& operator=(const TMigrationLogFile&) = delete;

  // Closes the file open before; raises when neither place takes the text.
  void Begin(const String& text);
  // 0, or the errno of a failed write (the text is then not in the file).
  int Append(const String& text);
  void Close() noexcept;
  bool IsOpen() const { return FFd >= 0; }
  const String& FileName() const { return FFileName; }

 private:
  int OpenAndWrite(const String& fileName, const String& text, unsigned mode);
  int Write(const String& text);

  int FFd = -1;
  bool FSystemCodePage = false;
  String FFileName;
};

// Raised at the next statement boundary once the user asked the run to stop.
OLVARN_DECLARE_EXCEPTION(EMigrationStopped, EAbort)

class TMigrationRun {
 public:
  explicit TMigrationRun(TMigrationVariant variant);
  ~TMigrationRun();
  TMigrationRun(const TMigrationRun&) = delete;
  TMigrationRun& operator=(const TMigrationRun&) = delete;

  // ---- what the window shows (all called on the run's thread; a window
  // posts what they report to its own)
  // The working page replaces the welcome page (after the backup question).
  std::function<void()> OnStarted;
  // Status text and percent of the current step.
  std::function<void(const String& status, float percent)> OnProgress;
  // The status label alone ("Complet." after success).
  std::function<void(const String& status)> OnStatus;
  // The progress labels emptied and the bar hidden (a refused version).
  std::function<void()> OnProgressHidden;
  // The phase label: "En cours..." when running, else "Effectuée." when done, else "...".
  std::function<void(TMigrationPhase phase, bool running, bool done)> OnPhaseState;
  // The module rows, the current module or the pass changed.
  std::function<void()> OnModulesChanged;
  // The final status is there (the log is written).
  std::function<void(const String& status)> OnFinished;
  // ---- the run's questions (asked through AskWindow)
  // The one-line input box: the text typed, or the default when cancelled.
  std::function<String(const String& title, const String& prompt, const String& defaultText)> InputBox;
  // The password when neither the alias nor the installation settings have
  // one; nothing when the user cancels.
  std::function<std::optional<String>()> AskPassword;
  // Runs a question (InputBox, AskPassword, the message boxes) where the
  // window's boxes go, its thread, and waits for the answer; what it raises
  // comes back. Unset: the question runs on the run's own thread.
  std::function<void(const std::function<void()>& question)> AskWindow;
  // Called on the run's thread before each statement of the run and each
  // report of its progress, before the stop is looked at (a window waits
  // there while its stop question is open).
  std::function<void()> BeforeStatement;

  // The reference structures handed to the modules; not owned.
  TDBGen* MainRefModel = nullptr;
  TDBGen* ArchiveRefModel = nullptr;

  // The modules in registration order (owned).
  const std::vector<std::unique_ptr<TMigrationModule>>& Modules() const { return FModules; }
  const TMigrationVariant& Variant() const { return FVariant; }

  // The module list as shown: one row per module; a finished row has no module.
  struct TModuleRow {
    String Text;
    TMigrationModule* Module;
  };
  const std::vector<TModuleRow>& Rows() const { return FRows; }
  // Any thread.
  TMigrationPhase CurrentPass() const { return FCurrentPass; }
  TMigrationModule* CurrentModule() const { return FCurrentModule; }
  const std::vector<String>& LogLines() const { return FLog; }
  TMigrationOutcome Outcome() const { return FOutcome; }
  const String& FinalStatus() const { return FFinalStatus; }
  // The file the log goes to (empty until it is begun).
  const String& LogFile() const { return FLogFile; }

  // Any thread (the window's close). Asks the run to stop at its next
  // statement: every statement a query of the run's thread issues (the
  // modules' included, whatever they do), every row it fetches, every
  // progress report, every module and every phase; there the run raises
  // EMigrationStopped, the current module's transactions are rolled back,
  // the outcome is logged and the run ends with moStopped. A failure a
  // module answers or raises once the stop is asked is the stop. Not
  // honoured once the verify pass has passed (the run then only writes its
  // marker). Before the run is confirmed, a stop ends it without a word: no
  // further question, no log (moNotStarted before the backup answer, else
  // moNotConfirmed).
  void RequestStop() { FStopRequested = true; }
  bool StopRequested() const { return FStopRequested; }
  // Any thread. True from the backup question's yes until Execute returns.
  bool Running() const { return FRunning; }
  // Any thread. True from the run's confirmation (the typed "oui", or the
  // version check where there is none) until Execute returns.
  bool Confirmed() const { return FConfirmed; }
  // Any thread. The question asked before a running migration is stopped:
  // what stopping now does to the databases, in the current pass of this
  // variant.
  String StopQuestionText() const;

  // The whole run from the backup question, on the calling thread. The log
  // is begun in its file once the run is confirmed (the typed confirmation,
  // or the version check where there is none) and from then on every line
  // is written to it as it is logged; a run that ends before writes its
  // lines at its end, except after a confirmation other than "oui". An
  // exception is raised again after both module transactions are rolled
  // back and the log is written. The connexions are closed on every way out.
  void Execute();

  // ---- the steps (public for the window and the tests)
  // Adds a line. While a line begun by BeginLogLine is open, a text that
  // starts with that line's text completes it; any other text ends it as it
  // stands and adds its own line.
  void Log(const String& text);
  // Begins a line ("Performing X... ") that the step's end completes
  // ("Done.", "Failed:", ...): in the file as soon as it is begun, so that a
  // run killed in the step leaves a log that ends with what was in progress.
  void BeginLogLine(const String& text);
  void ShowProgress(const String& status, float percent);
  void SetPhaseState(TMigrationPhase phase, bool running, bool done);
  void FillModuleList();
  void MarkModuleDone(TMigrationModule* module);
  // Each answers true when the pass failed on a module's answer.
  bool CheckModules();
  bool ApplyModules();
  bool VerifyModules();
  void FinishMigration(const String& status);

 private:
  // The run's questions, through AskWindow.
  void AskOnWindow(const std::function<void()>& question);
  bool AskQuestion(const String& text);
  void ShowError(const String& text);
  void ShowInformation(const String& text);
  // Begins the log in its file with the lines logged so far; from then on
  // each line goes to the file as it is logged. Raises when no place takes it.
  void StartLogFile();
  // Writes the lines that are not in the file yet. With `begin`, a record is
  // begun when no file is open (raising when no place takes it); without, a
  // failed append is logged and the lines wait for the end of the run.
  void WritePendingLog(bool begin);
  // Closes both connexions on the run's thread; failures are logged.
  void CloseConnexions() noexcept;
  void Steps();
  void Connect();
  void SetMarker(const String& newNom, const String& oldNom);
  String ReadMarker(bool& found);
  void RollbackBoth() noexcept;
  // The log line of the rollback of a failed module's transactions: the whole
  // module, or only its work since its last commit when it committed itself.
  String RolledBackLine(const String& name) const;
  // The exception road of a run: outcome, log line, rollback, the log file.
  void EndOnException(const String& failureLine);
  // The road of a stop asked by the user: outcome, log lines, the final status.
  void EndOnStop();
  // Raises EMigrationStopped when a stop was asked and may still be honoured.
  void ThrowIfStopped() const;
  bool StopHonoured() const { return FStopRequested && FStopHonoured; }
  // The run's thread, before each statement: BeforeStatement, then the stop.
  void BeforeEachStatement();
  // Makes the module the current one of its pass and shows it.
  void EnterModule(TMigrationModule* module);
  // The module's answer to one step; an exception is logged under the prefix
  // and goes on.
  String AskModule(const String& prefix, String (TMigrationModule::*step)(), TMigrationModule* module);
  void ProcessPending();

  TMigrationVariant FVariant;
  std::vector<std::unique_ptr<TMigrationModule>> FModules;
  std::vector<TModuleRow> FRows;
  std::vector<String> FLog;
  TMigrationLogFile FLogOut;
  // How many lines of FLog are in the file (and how much of the next one,
  // begun and not ended); whether each line goes there as it is logged.
  size_t FLogLinesWritten = 0;
  size_t FLogLineCharsWritten = 0;
  // The last line was begun by BeginLogLine with this text and is not ended yet.
  bool FLogLineOpen = false;
  String FLogLineText;
  bool FLogLive = false;
  TMigrationModule* FCurrentModule = nullptr;
  std::atomic<TMigrationPhase> FCurrentPass{mpCheck};
  TSDBConnexion* FMainConnexion = nullptr;
  TSDBConnexion* FArchiveConnexion = nullptr;
  TMigrationOutcome FOutcome = moNotStarted;
  String FFinalStatus;
  String FLogFile;
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FConfirmed{false};
  std::atomic<bool> FStopRequested{false};
  bool FStopHonoured = false;
  // The module being applied committed part of its work itself.
  bool FModuleCommitted = false;
};

// Writes the lines as the migration log, one record (TMigrationLogFile).
// Returns the file written; raises when neither place takes it.
String WriteMigrationLog(const std::vector<String>& lines);
// The log file to show: beside the program, else in the private folder;
// empty when neither exists.
String FindMigrationLog();
// The log file to show after a run whose record went to runFile (the
// private folder's when the program's folder refused it): that file while it
// is a plain file, else none, never an older record elsewhere; without a
// record written (runFile empty), FindMigrationLog().
String MigrationLogToShow(const String& runFile);

// "dd/mm/yy hh:nn:ss - " followed by the text.
String MigrationLogLine(const String& text);

}  // namespace olvarn
