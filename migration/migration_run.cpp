/*
 * Runs a database migration over a main and an archive database. It connects through two aliases
 * and checks the version marker row in SYS_VALUES. After a typed confirmation it runs each
 * module's check, apply and verify passes in that order, then moves the marker to the target and
 * clears the DBModules entry. Log lines gather in memory with time stamps; once the run is
 * confirmed, each line reaches a file beside the program or in the temp folder as it is logged. A
 * stop is honoured at each statement, progress report and phase, and unwinds to Execute, where the
 * outcome is set, both databases are rolled back and the connexions are closed.
 */
#include "migration/migration_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "core/x_string_list.h"
#include "data/sdb_aliases.h"
#include "data/sdb_query.h"
#include "migration/updater_run.h"
#include "platform/file_toolkit.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// The marker row; ReadMarker uses only the first row this returns.
const char16_t kMarkerSQL[] = u"select NOM from SYS_VALUES where NOM like 'DB_COMPAT%'";
// Renames the marker row from oldNOM to newNOM; the two names are bound as parameters.
const char16_t kMarkerUpdateSQL[] = u"update SYS_VALUES set NOM=:newNOM where NOM=:oldNOM";
// The last change of a successful run, made once the target marker is confirmed.
const char16_t kClearModulesSQL[] = u"update SYS_VALUES set DATA=NULL where NOM='DBModules'";
const char16_t kWrongVersion[] = u"Version de la base incorrecte!";
const char16_t kConfirmTitle[] = u"Migration base de donn\u00E9es";
const char16_t kConfirmPrompt[] =
    u"Vous allez effectuer une migration, en cas de probl\u00E8me, une restauration pourra \u00EAtre n\u00E9cessaire, "
    u"saisissez \"oui\" pour indiquer que celle-ci sera possible.";
const char16_t kCheckFailedText[] =
    u"Un probl\u00E8me a \u00E9t\u00E9 d\u00E9tect\u00E9 lors de l'examen de votre base,\r\nil serait souhaitable de "
    u"contacter Olvarn pour analyser\r\nplus pr\u00E9cis\u00E9ment le probl\u00E8me.";
const char16_t kApplyFailedText[] =
    u"Un probl\u00E8me a \u00E9t\u00E9 d\u00E9tect\u00E9 lors de la migration,\r\nla base est d\u00E9sormais incorrecte "
    u"et il est n\u00E9cessaire\r\nde restaurer la sauvegarde et de contacter Olvarn\r\npour r\u00E9soudre le "
    u"probl\u00E8me.";
const char16_t kVerifyFailedText[] =
    u"Un probl\u00E8me a \u00E9t\u00E9 d\u00E9tect\u00E9 lors de la v\u00E9rification de la migration,\r\nla base est "
    u"probablement dans un \u00E9tat incorrecte et il est n\u00E9cessaire\r\nde restaurer la sauvegarde et de "
    u"contacter Olvarn\r\npour analyser et r\u00E9soudre le probl\u00E8me.";

const char16_t kStoppedStatus[] = u"Migration interrompue.";

// "<class>, <message>", the form of every failure line in the run log.
String FailureLine(const Exception& e) { return e.ClassName() + u", " + e.Message(); }

// The standard exception has no class name here, so the fixed text "std::exception" stands in its
// place.
String FailureLine(const std::exception& e) { return String(u"std::exception, ") + Utf8ToUtf16(e.what()); }

// A query on a connexion, locked for the scope, closed and unlocked on every way out.
class TMarkerQuery {
 public:
  // The query is locked at construction, so a lock failure throws before any SQL runs.
  explicit TMarkerQuery(TSDBConnexion* cx) {
    FQuery.SetConnexion(cx);
    FQuery.Lock();
  }
  // Closes before it unlocks; a failure is logged rather than thrown, because a destructor may run
  // while another exception unwinds.
  ~TMarkerQuery() {
    try {
      if (FQuery.Active()) FQuery.Close();
      if (FQuery.Locked()) FQuery.UnLock();
    } catch (const Exception& e) {
      LogException(e, u"Marker query");
    }
  }
  TMarkerQuery(const TMarkerQuery&) = delete;
  TMarkerQuery& operator=(const TMarkerQuery&) = delete;
  TSDBQuery* operator->() { return &FQuery; }

 private:
  TSDBQuery FQuery;
};

// The alias's own connexion with its login completed: an empty user is
// SYSDBA, an empty password the installation's default one (asked when there
// is none). The password is never logged.
TSDBConnexion* AliasConnexion(const String& aliasName, String& password, bool& asked,
                              const std::function<std::optional<String>()>& ask) {
  // A missing alias raises an error whose text also names any ignored alias files.
  TSDBConnexion* cx = SDBAliasConnexion(aliasName);
  if (cx == nullptr) RaiseError(WithIgnoredSDBAliasesFiles(u"Alias base " + aliasName + u" non trouv\u00E9!"));
  TXStringList& params = cx->Params();
  // Only empty values are filled; a user or password set in the alias stays.
  if (params.GetValue(u"User_Name").empty()) params.SetValue(u"User_Name", u"SYSDBA");
  if (params.GetValue(u"Password").empty()) {
    // One password serves both aliases: the settings are read once, and the user is asked at most
    // once. For example, when the main alias has no password, the settings have none and the user
    // types one, the archive alias gets that same typed password.
    if (password.empty() && !asked) {
      password = ReadSettingsString(kDefaultPasswordSection, kDefaultPasswordKey, {});
      if (password.empty()) {
        asked = true;
        std::optional<String> typed = ask ? ask() : std::nullopt;
        if (typed) password = *typed;
      }
    }
    // No password at all gives nullptr, which Steps reports as no password.
    if (password.empty()) return nullptr;
    params.SetValue(u"Password", password);
  }
  return cx;
}

std::string Utf8(const String& s) { return Utf16ToUtf8(s); }

// A file of its own, not a link to one.
bool IsPlainFile(const String& fileName) {
  // lstat rather than stat, so a symbolic link counts as not a plain file.
  struct stat st {};
  return ::lstat(Utf8(fileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int MigrationExitCode(TMigrationOutcome outcome) {
  // Only a success, or a run that never started, gives 0; every other outcome gives 1.
  return outcome == moSucceeded || outcome == moNotStarted ? 0 : 1;
}

// ---- variants -------------------------------------------------------------------

String TMigrationVariant::VersionLogText() const { return u"Incorrect DB version, expected " + SourceMarker + u", found "; }

String TMigrationVariant::ReferenceSuffix() const {
  // The text after the first dot; "DB_COMPATv1.29" gives "29", and a marker with no dot gives the
  // empty text.
  const size_t dot = SourceMarker.find(u'.');
  return dot == String::npos ? String() : SourceMarker.substr(dot + 1);
}

namespace {

String WelcomeText(const String& from, const String& to, const String& year) {
  return u"Cet utilitaire effectue une migration d'une base Tavor depuis la version " + from + u" vers la version " +
         to + u" (Tavor " + year +
         u" et +).\r\n\r\nIl est tr\u00E8s fortement recommand\u00E9 de proc\u00E9der \u00E0 une sauvegarde des bases "
         u"de donn\u00E9es Tavor avant de proc\u00E9der \u00E0 l'op\u00E9ration, si un probl\u00E8me est d\u00E9tect\u00E9 "
         u"lors de la migration, il sera n\u00E9cessaire de repartir de cette sauvegarde.";
}

TMigrationVariant BaseVariant(const String& from, const String& to, const String& year) {
  TMigrationVariant v;
  // From "29" to "30" gives "DB_COMPATv1.29", then "Migra_DB_COMPATv1.29", then "DB_COMPATv1.30".
  // Steps writes the middle one between the check and apply passes, so a run cut short after that
  // is refused the next time.
  v.SourceMarker = u"DB_COMPATv1." + from;
  v.MigrationMarker = u"Migra_DB_COMPATv1." + from;
  v.TargetMarker = u"DB_COMPATv1." + to;
  v.AssertionSource = u"MigrationTools\\v1." + from + u" to v1." + to + u"\\FMigrationMain";
  v.SuccessStatus = u"Migration R\u00E9ussie.";
  v.WindowFont = u"Segoe UI";
  v.WelcomeText = WelcomeText(from, to, year);
  v.HeaderText = u"Utilitaire de migration base " + from + u" vers " + to;
  return v;
}

}  // namespace

TMigrationVariant SulveyVariant() {
  TMigrationVariant v = BaseVariant(u"29", u"30", u"2016");
  v.AssertionLine = 392;
  return v;
}

TMigrationVariant RendakVariant() {
  TMigrationVariant v = BaseVariant(u"30", u"31", u"2018");
  v.AssertionLine = 374;
  // This variant's modules are not given the reference models in Steps.
  v.ReferenceDefinitions = false;
  return v;
}

TMigrationVariant WendleVariant() {
  TMigrationVariant v = BaseVariant(u"28", u"29", u"2014");
  v.AssertionLine = 378;
  v.AssertionMessage = u"Echec de l'assertion";
  v.BackupQuestion = false;
  v.TypedConfirmation = false;
  // Apply then runs without transactions: a failing module is not rolled back, and the stop
  // question says so.
  v.ApplyTransactions = false;
  v.SuccessStatus = u"Migration R\u00E9ussie !";
  v.UnsupportedMiddlewareRed = false;
  // The older program's font (it took "Segoe UI" on Windows systems only).
  v.WindowFont = u"Arial";
  v.FinalPanelAtBottom = false;
  return v;
}

// ---- log ------------------------------------------------------------------------

String MigrationLogLine(const String& text) { return FormatDateTime(u"dd/mm/yy hh:nn:ss - ", Now()) + text; }

int TMigrationLogFile::OpenAndWrite(const String& fileName, const String& text, unsigned mode) {
  const std::string path = Utf8(fileName);
  // Read-write append first, and write-only when reading is denied. O_NOFOLLOW refuses a link in
  // place of the log.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  String record = text;
  bool systemCodePage = false;
  if (fd >= 0) {
    // This run's record follows the earlier ones after a blank line, in the
    // file's code page.
    record = u"\r\n" + text;
    systemCodePage = TextLogEncodingOf(fd) == TTextLogEncoding::SystemCodePage;
  } else if (errno == ENOENT) {
    // Only a missing file is created, with the given mode; any other open error is returned as
    // errno.
    fd = platform::CreateNewFile(path, mode, O_WRONLY | O_APPEND);
  }
  if (fd < 0) return errno;
  FFd = fd;
  FSystemCodePage = systemCodePage;
  FFileName = fileName;
  const int err = Write(record);
  // A record that could not be written leaves no open descriptor.
  if (err != 0) Close();
  return err;
}

int TMigrationLogFile::Write(const String& text) {
  const RawByteString bytes =
      EncodeTextLog(text, FSystemCodePage ? TTextLogEncoding::SystemCodePage : TTextLogEncoding::Utf8);
  // Encodes in the file's code page or in UTF-8, appends, then syncs the data.
  if (!platform::AppendRecord(FFd, bytes.data(), bytes.size(), false)) return errno;
  // On the disk before the run goes on (a file system that cannot sync says EINVAL).
  if (::fdatasync(FFd) != 0 && errno != EINVAL) return errno;
  return 0;
}

// Tries the program's folder first, readable by others (0644), then the temp folder, private to
// the user (0600). It raises with both paths and both errors when neither can be written.
void TMigrationLogFile::Begin(const String& text) {
  Close();
  const String besideProgram = Utf8ToUtf16(platform::ProgramFolder()) + kMigrationLogName;
  const int err = OpenAndWrite(besideProgram, text, 0644);
  if (err == 0) return;
  const String privateFile = GetTempFolder() + kMigrationLogName;
  const int privateErr = OpenAndWrite(privateFile, text, 0600);
  if (privateErr == 0) return;
  RaiseError(Format(u"Couldn't write the migration log \"%s\" (%s) nor \"%s\" (%s).",
                    {besideProgram, SysErrorMessage(err), privateFile, SysErrorMessage(privateErr)}));
}

int TMigrationLogFile::Append(const String& text) {
  // EBADF when no file is open, for example after a failed append closed it.
  if (FFd < 0) return EBADF;
  return Write(text);
}

void TMigrationLogFile::Close() noexcept {
  if (FFd < 0) return;
  ::close(FFd);
  FFd = -1;
}

String WriteMigrationLog(const std::vector<String>& lines) {
  String text;
  // Every line, the last one included, ends with CR LF.
  for (const String& l : lines) text += l + u"\r\n";
  TMigrationLogFile file;
  file.Begin(text);
  // The file actually used: beside the program, or in the temp folder when that one failed.
  return file.FileName();
}

String FindMigrationLog() {
  const String besideProgram = Utf8ToUtf16(platform::ProgramFolder()) + kMigrationLogName;
  // The same two places, in the same order, that Begin writes to; a link in either place is passed
  // over.
  if (IsPlainFile(besideProgram)) return besideProgram;
  const String privateFile = GetTempFolder() + kMigrationLogName;
  if (IsPlainFile(privateFile)) return privateFile;
  return {};
}

String MigrationLogToShow(const String& runFile) {
  // With no file from this run, the one found in the usual places; a run file that is not a plain
  // file gives the empty text.
  if (runFile.empty()) return FindMigrationLog();
  return IsPlainFile(runFile) ? runFile : String();
}

// ---- run ------------------------------------------------------------------------

TMigrationRun::TMigrationRun(TMigrationVariant variant) : FVariant(std::move(variant)) {
  // One module per factory, in the variant's order, which is the order of every pass.
  for (const TMigrationModuleFactory& create : FVariant.Modules) FModules.push_back(create());
}

TMigrationRun::~TMigrationRun() = default;

void TMigrationRun::ProcessPending() {
  ProcessMigrationMessages();
  // Every progress report, every module and every phase come through here,
  // as every statement does (BeforeEachStatement).
  BeforeEachStatement();
}

void TMigrationRun::BeforeEachStatement() {
  if (BeforeStatement) BeforeStatement();
  // The hook runs first, then the stop check, which throws only while the stop is honoured.
  ThrowIfStopped();
}

void TMigrationRun::ThrowIfStopped() const {
  // FStopHonoured is set when Execute starts and cleared by EndOnStop and before the final marker
  // update.
  if (FStopRequested && FStopHonoured) throw EMigrationStopped(u"Migration stopped by the user");
}

String TMigrationRun::StopQuestionText() const {
  String text = u"La migration est en cours.\r\nL'interrompre et fermer la fen\u00EAtre ?\r\n\r\n"
                u"Elle s'arr\u00EAtera \u00E0 la prochaine instruction";
  if (FCurrentPass == mpCheck) {
    text += u" ; l'examen n'a encore rien modifi\u00E9 dans les bases.";
  } else if (FCurrentPass == mpApply && FVariant.ApplyTransactions) {
    // A module that commits as it goes (in batches) keeps what it committed.
    text += u" : ce que le module en cours n'a pas encore valid\u00E9 sera annul\u00E9 sur les deux bases, ce qui "
            u"est d\u00E9j\u00E0 valid\u00E9 restera appliqu\u00E9, et la sauvegarde devra \u00EAtre restaur\u00E9e "
            u"avant une nouvelle migration.";
  } else if (FCurrentPass == mpApply) {
    text += u". Cette migration n'utilise pas de transaction : ce que le module en cours a d\u00E9j\u00E0 modifi\u00E9 "
            u"ne sera pas annul\u00E9, et la sauvegarde devra \u00EAtre restaur\u00E9e avant une nouvelle migration.";
  } else {
    text += u" : toutes les modifications sont faites mais leur v\u00E9rification ne sera pas termin\u00E9e, et la "
            u"sauvegarde devra \u00EAtre restaur\u00E9e avant une nouvelle migration.";
  }
  return text;
}

// A line begun by BeginLogLine is completed when the next text repeats its beginning. For example,
// BeginLogLine("Verifying TX... ") followed by Log("Verifying TX... Done.") adds "Done." to that
// line, which keeps the start's time stamp. Any other text leaves the begun line as it stands and
// adds a line of its own.
void TMigrationRun::Log(const String& text) {
  if (FLogLineOpen) {
    FLogLineOpen = false;
    // The module's end completes the line its start began (its time stamp is
    // the module's start); any other text ends that line as it stands.
    const String& begun = FLogLineText;
    if (text.size() >= begun.size() && text.compare(0, begun.size(), begun) == 0) {
      FLog.back() += text.substr(begun.size());
      if (FLogLive) WritePendingLog(false);
      return;
    }
  }
  FLog.push_back(MigrationLogLine(text));
  if (FLogLive) WritePendingLog(false);
}

void TMigrationRun::BeginLogLine(const String& text) {
  // A line begun before and not ended ends here as it stands.
  FLog.push_back(MigrationLogLine(text));
  FLogLineOpen = true;
  FLogLineText = text;
  // What is in progress is in the file before the step goes on.
  if (FLogLive) WritePendingLog(false);
}

void TMigrationRun::StartLogFile() {
  // Everything logged so far goes out as one new record; from then on each line is written as it
  // is logged.
  WritePendingLog(true);
  FLogLive = true;
}

void TMigrationRun::WritePendingLog(bool begin) {
  // The lines not in the file yet; a begun line (the last one, open) goes
  // without its line end, and a line whose beginning is there already gives
  // only its rest.
  const auto pending = [this] {
    String text;
    for (size_t i = FLogLinesWritten; i < FLog.size(); ++i) {
      const String& line = FLog[i];
      // A line partly in the file already gives only the characters after FLogLineCharsWritten.
      text.append(line, i == FLogLinesWritten ? FLogLineCharsWritten : 0);
      if (!(FLogLineOpen && i + 1 == FLog.size())) text += u"\r\n";
    }
    return text;
  };
  const auto written = [this] {
    // An open last line is counted as partly written, so its end can follow later. For example,
    // after "P... " is written, lines written is size - 1 and chars written is 5.
    if (FLogLineOpen && !FLog.empty()) {
      FLogLinesWritten = FLog.size() - 1;
      FLogLineCharsWritten = FLog.back().size();
    } else {
      FLogLinesWritten = FLog.size();
      FLogLineCharsWritten = 0;
    }
  };
  String text = pending();
  if (text.empty()) return;
  // Only after a failed append is the text computed again: the partial line is then written whole
  // in the new record.
  if (FLogOut.IsOpen()) {
    const int err = FLogOut.Append(text);
    if (err == 0) {
      written();
      return;
    }
    // The run goes on; what the file did not take waits for the run's end,
    // where it begins a record of its own (a begun line there whole).
    LogMessage(Format(u"Couldn't append to the migration log \"%s\" (%s); its next lines are written at the end "
                      u"of the run",
                      {FLogOut.FileName(), SysErrorMessage(err)}));
    FLogOut.Close();
    FLogLineCharsWritten = 0;
    text = pending();
  }
  // Only a call with begin set (StartLogFile, FinishMigration, EndOnException) opens a file; other
  // calls leave the lines waiting.
  if (!begin) return;
  FLogOut.Begin(text);
  FLogFile = FLogOut.FileName();
  written();
}

void TMigrationRun::AskOnWindow(const std::function<void()>& question) {
  // A run asked to stop asks nothing more: each question's default is the
  // answer that goes no further.
  if (FStopRequested) return;
  // Through AskWindow when one is set; otherwise the question runs right here.
  if (AskWindow)
    AskWindow(question);
  else
    question();
}

bool TMigrationRun::AskQuestion(const String& text) {
  bool yes = false;
  // Stays false when the question is not asked, so a stopped run answers no.
  AskOnWindow([&] { yes = QuestionDlg(text, false); });
  return yes;
}

void TMigrationRun::ShowError(const String& text) {
  AskOnWindow([&] { ErrorDlg(text); });
}

void TMigrationRun::ShowInformation(const String& text) {
  AskOnWindow([&] { InformationDlg(text); });
}

void TMigrationRun::CloseConnexions() noexcept {
  // Each connexion is closed on its own; a failure is logged so that the other is still tried.
  for (TSDBConnexion* cx : {FArchiveConnexion, FMainConnexion}) {
    if (cx == nullptr) continue;
    try {
      cx->Close();
    } catch (const Exception& e) {
      LogException(e, u"Close of the migration connexion");
    } catch (const std::exception& e) {
      LogMessage(u"Close of the migration connexion: " + Utf8ToUtf16(e.what()));
    }
  }
}

void TMigrationRun::ShowProgress(const String& status, float percent) {
  if (OnProgress) OnProgress(status, percent);
  ProcessPending();
}

void TMigrationRun::SetPhaseState(TMigrationPhase phase, bool running, bool done) {
  if (OnPhaseState) OnPhaseState(phase, running, done);
  ProcessPending();
}

void TMigrationRun::FillModuleList() {
  FRows.clear();
  // The row name drops the first three characters of the class name; a row whose Module is null
  // shows as done.
  for (const auto& m : FModules) FRows.push_back({m->ClassName().substr(3), m.get()});
  if (OnModulesChanged) OnModulesChanged();
}

void TMigrationRun::MarkModuleDone(TMigrationModule* module) {
  for (TModuleRow& row : FRows)
    if (row.Module == module) {
      row.Module = nullptr;
      break;
    }
  if (OnModulesChanged) OnModulesChanged();
}

// Returns true when the check fails. An empty answer marks the module to apply,
// kModuleAlreadyApplied marks it to skip in the apply pass, and any other answer ends the run.
bool TMigrationRun::CheckModules() {
  FCurrentPass = mpCheck;
  SetPhaseState(mpCheck, true, false);
  Log(u"Verifying applyability");
  for (const auto& owned : FModules) {
    TMigrationModule* module = owned.get();
    // The progress hook set here stays for the apply and verify passes.
    module->OnProgress = [this](const String& status, float percent) { ShowProgress(status, percent); };
    EnterModule(module);
    const String prefix = u"Checking applyability for " + module->ClassName() + u"... ";
    BeginLogLine(prefix);
    const String answer = AskModule(prefix, &TMigrationModule::CheckIfModuleCanBeApplied, module);
    if (answer.empty()) {
      module->SetAlreadApplied(false);
      Log(prefix + u"Done.");
      MarkModuleDone(module);
    } else if (answer == kModuleAlreadyApplied) {
      module->SetAlreadApplied(true);
      Log(prefix + answer);
    } else {
      // A module that turned the stop into its answer is stopped all the same.
      if (StopHonoured()) {
        Log(prefix + u"Stopped.");
        ThrowIfStopped();
      }
      Log(prefix + u"Failed:");
      Log(answer);
      ShowError(u"Echec lors de l'examen pour " + module->ClassName() + u":\r\n\r\n" + answer);
      return true;
    }
  }
  SetPhaseState(mpCheck, false, true);
  return false;
}

void TMigrationRun::RollbackBoth() noexcept {
  // Main, then archive; a connexion with no transaction is left alone. A failed rollback is logged
  // in both logs and does not stop the other.
  for (TSDBConnexion* cx : {FMainConnexion, FArchiveConnexion}) {
    try {
      if (cx != nullptr && cx->InTransaction()) cx->Rollback();
    } catch (const Exception& e) {
      LogException(e, u"Rollback of the migration module");
      Log(u"Rollback failed on the " + String(cx == FMainConnexion ? u"main" : u"archive") + u" database: " +
          FailureLine(e));
    }
  }
}

String TMigrationRun::RolledBackLine(const String& name) const {
  // FModuleCommitted is set by the OnCommitted wrapper installed in Steps.
  if (FModuleCommitted)
    return name + u": its work since its last commit rolled back on the main and the archive database";
  return name + u" rolled back on the main and the archive database";
}

void TMigrationRun::EnterModule(TMigrationModule* module) {
  FCurrentModule = module;
  if (OnModulesChanged) OnModulesChanged();
  ProcessPending();
}

// Runs one pass step for a module; every exception is logged under the step's prefix and rethrown,
// and one thrown while a stop is honoured becomes the stop.
String TMigrationRun::AskModule(const String& prefix, String (TMigrationModule::*step)(), TMigrationModule* module) {
  try {
    return (module->*step)();
  } catch (const EMigrationStopped&) {
    Log(prefix + u"Stopped.");
    throw;
  } catch (const Exception& e) {
    // What a stop provoked is the stop.
    if (StopHonoured()) {
      Log(prefix + u"Stopped.");
      ThrowIfStopped();
    }
    Log(prefix + u"Exception:");
    Log(FailureLine(e));
    throw;
  } catch (const std::exception& e) {
    Log(prefix + u"Exception:");
    Log(FailureLine(e));
    throw;
  }
}

// Returns true on a failure already reported. Modules found applied are only logged and marked
// done. Each of the others, when the variant uses transactions, runs in its own transaction on
// both databases and is committed on its own.
bool TMigrationRun::ApplyModules() {
  FCurrentPass = mpApply;
  SetPhaseState(mpApply, true, false);
  Log(u"Performing migration");
  for (const auto& owned : FModules) {
    TMigrationModule* module = owned.get();
    EnterModule(module);
    const String name = module->ClassName();
    const String prefix = u"Performing " + name + u"... ";
    if (module->AlreadApplied()) {
      Log(prefix + u"Skipped");
      MarkModuleDone(module);
      continue;
    }
    BeginLogLine(prefix);
    // Tells a failure of the archive commit, after the main commit succeeded, from any earlier
    // failure.
    bool mainCommitted = false;
    FModuleCommitted = false;
    try {
      if (FVariant.ApplyTransactions) {
        FMainConnexion->StartTransaction(tmNormal);
        FArchiveConnexion->StartTransaction(tmNormal);
      }
      const String answer = module->ApplyModule();
      if (!answer.empty()) {
        // A module that turned the stop into its answer is stopped (and
        // rolled back) by the handler below.
        ThrowIfStopped();
        Log(prefix + u"Failed:");
        Log(answer);
        // What a failed module has not committed itself goes back on both databases.
        if (FVariant.ApplyTransactions) {
          RollbackBoth();
          Log(RolledBackLine(name));
        }
        ShowError(u"Echec lors de la r\u00E9alisation de " + name + u":\r\n\r\n" + answer);
        return true;
      }
      Log(prefix + u"Done.");
      MarkModuleDone(module);
      if (FVariant.ApplyTransactions) {
        // Main first: a throw between the two commits leaves the main database committed and the
        // archive not.
        FMainConnexion->Commit();
        mainCommitted = true;
        FArchiveConnexion->Commit();
      }
    } catch (const EMigrationStopped&) {
      Log(prefix + u"Stopped.");
      if (FVariant.ApplyTransactions) {
        RollbackBoth();
        Log(RolledBackLine(name));
      }
      throw;
    } catch (const Exception& e) {
      // What a stop provoked is the stop (the module's part not committed goes back).
      if (StopHonoured() && !mainCommitted) {
        Log(prefix + u"Stopped.");
        if (FVariant.ApplyTransactions) {
          RollbackBoth();
          Log(RolledBackLine(name));
        }
        ThrowIfStopped();
      }
      Log(prefix + u"Exception:");
      Log(FailureLine(e));
      // Rolls back whatever transaction is still open, even when the variant uses none.
      RollbackBoth();
      if (mainCommitted) {
        // The main database keeps the module: no rollback can take it back.
        const String what = name + u" committed on the main database; the commit of the archive database failed";
        Log(what);
        // Set here, so Steps returns without replacing this outcome or showing a second error.
        FOutcome = moArchiveCommitFailed;
        FinishMigration(u"Echec de la migration : " + name +
                        u" valid\u00E9 sur la base principale, \u00E9chec de la validation sur la base archive.");
        ShowError(what + u":\r\n" + e.Message() + u"\r\n\r\n" + kApplyFailedText);
        return true;
      }
      // Goes up to Execute, which ends the run with EndOnException.
      throw;
    } catch (const std::exception& e) {
      Log(prefix + u"Exception:");
      Log(FailureLine(e));
      RollbackBoth();
      throw;
    }
  }
  SetPhaseState(mpApply, false, true);
  return false;
}

// Returns true on the first module whose verification answers any text; an answer given because of
// a stop is treated as the stop.
bool TMigrationRun::VerifyModules() {
  FCurrentPass = mpVerify;
  SetPhaseState(mpVerify, true, false);
  Log(u"Verifying migration");
  for (const auto& owned : FModules) {
    TMigrationModule* module = owned.get();
    EnterModule(module);
    const String prefix = u"Verifying " + module->ClassName() + u"... ";
    BeginLogLine(prefix);
    const String answer = AskModule(prefix, &TMigrationModule::CheckIfModuleAppliedCorrectly, module);
    if (answer.empty()) {
      Log(prefix + u"Done.");
      MarkModuleDone(module);
    } else {
      if (StopHonoured()) {
        Log(prefix + u"Stopped.");
        ThrowIfStopped();
      }
      Log(prefix + u"Failed:");
      Log(answer);
      ShowError(u"Echec lors de la v\u00E9rification de " + module->ClassName() + u":\r\n\r\n" + answer);
      return true;
    }
  }
  SetPhaseState(mpVerify, false, true);
  return false;
}

void TMigrationRun::FinishMigration(const String& status) {
  Log(status);
  FFinalStatus = status;
  // Writes even a run that never started the live file, for example one refused for its version.
  WritePendingLog(true);
  if (OnFinished) OnFinished(status);
}

void TMigrationRun::SetMarker(const String& newNom, const String& oldNom) {
  TMarkerQuery query(FMainConnexion);
  query->SetSQLText(kMarkerUpdateSQL);
  query->ParamByName(u"newNOM").SetAsString(newNom);
  query->ParamByName(u"oldNOM").SetAsString(oldNom);
  query->ExecSQL();
}

String TMigrationRun::ReadMarker(bool& found) {
  TMarkerQuery query(FMainConnexion);
  query->Open(kMarkerSQL);
  // A missing row is told apart from a row whose name is empty.
  found = !query->Eof();
  // Only the first row counts.
  return found ? query->FieldByName(u"NOM").AsString() : String();
}

void TMigrationRun::Connect() {
  String password;
  bool asked = false;
  // Asks through AskOnWindow, so a run being stopped asks nothing and gets no password.
  const auto ask = [this]() -> std::optional<String> {
    std::optional<String> typed;
    if (AskPassword) AskOnWindow([&] { typed = AskPassword(); });
    return typed;
  };
  FMainConnexion = AliasConnexion(u"Tavor", password, asked, ask);
  // The archive alias is tried only when the main one got a password, and it shares that password.
  if (FMainConnexion != nullptr) FArchiveConnexion = AliasConnexion(u"TavorArchive", password, asked, ask);
}

void TMigrationRun::Execute() {
  if (FVariant.BackupQuestion) {
    const bool backup = AskQuestion(u"Avez-vous bien r\u00E9alis\u00E9 une sauvegarde ?");
    // Closed before the answer: nothing starts.
    if (FStopRequested) return;
    if (!backup) {
      ShowInformation(u"Merci de r\u00E9aliser une sauvegarde.");
      return;
    }
  }
  FRunning = true;
  // Clears the running and confirmed flags on every way out, a throw included.
  TScopeExit notRunning([this] {
    FRunning = false;
    FConfirmed = false;
  });
  // Every statement of this thread, whoever issues it, passes the stop first.
  TStatementHookScope statements([this] { BeforeEachStatement(); });
  // On every way out, after the rollback and the log lines: the connexions
  // are closed on this thread, which acquired their driver connections.
  TScopeExit closed([this] {
    // Declared last, so it runs first: the connexions are closed before the hook is removed.
    CloseConnexions();
    FLogOut.Close();
  });
  // Any stop from here on throws at the next statement, progress report or phase.
  FStopHonoured = true;
  if (OnStarted) OnStarted();
  // Each run starts with an empty log and nothing counted as written.
  FLog.clear();
  FLogLinesWritten = 0;
  FLogLineCharsWritten = 0;
  FLogLineOpen = false;
  FLogLive = false;
  try {
    ShowProgress(u"Validation...", 0);
    for (TMigrationPhase p : {mpCheck, mpApply, mpVerify}) SetPhaseState(p, false, false);
    FillModuleList();
    Steps();
  } catch (const EMigrationStopped&) {
    // Only a confirmed run has changed the databases, so only it logs and reports the stop.
    if (FConfirmed) {
      EndOnStop();
    } else {
      // Closed before the run was confirmed: nothing changed, nothing is logged.
      FOutcome = moNotConfirmed;
      RollbackBoth();
    }
  } catch (const Exception& e) {
    // The failure is logged and the log written before the exception goes on to the caller.
    EndOnException(FailureLine(e));
    throw;
  } catch (const std::exception& e) {
    EndOnException(FailureLine(e));
    throw;
  }
}

void TMigrationRun::EndOnException(const String& failureLine) {
  FOutcome = moException;
  Log(failureLine);
  RollbackBoth();
  // The log is written on this way out too; a failure to write it must not
  // hide the failure of the run.
  try {
    // Opens a file if needed, so a failure before confirmation still leaves a log.
    WritePendingLog(true);
  } catch (const Exception& w) {
    LogException(w, u"Migration log");
  }
}

void TMigrationRun::EndOnStop() {
  // Cleared first, so the rollback and the log writes that follow are not stopped again by
  // BeforeEachStatement.
  FStopHonoured = false;
  FOutcome = moStopped;
  // Indexed by FCurrentPass in the order check, apply, verify.
  static const char16_t* const kPassNames[] = {u"check", u"apply", u"verify"};
  String where = String(u"in the ") + kPassNames[FCurrentPass] + u" pass";
  if (FCurrentModule != nullptr) where += u", module " + FCurrentModule->ClassName();
  Log(u"Migration stopped by the user " + where);
  // Nothing of the module that was running stays uncommitted.
  RollbackBoth();
  LogMessage(u"Migration stopped by the user " + where);
  FinishMigration(kStoppedStatus);
}

void TMigrationRun::Steps() {
  Log(u"Starting migration");
  Connect();
  ThrowIfStopped();
  // Either connexion missing means no password was found or typed.
  if (FMainConnexion == nullptr || FArchiveConnexion == nullptr) {
    Log(u"No database password: none in the alias file nor in the installation settings, none typed");
    FOutcome = moNoPassword;
    FinishMigration(u"Migration abandonn\u00E9e.");
    ShowError(u"Aucun mot de passe de base de donn\u00E9es.");
    return;
  }
  Log(u"Opening main DB");
  FMainConnexion->Open();
  Log(u"Opening archive DB");
  FArchiveConnexion->Open();

  bool found = false;
  const String marker = ReadMarker(found);
  // No marker row, or a marker other than the source one, refuses the run; a Migra_ marker left by
  // an interrupted run is refused the same way.
  if (!found || marker != FVariant.SourceMarker) {
    Log(found ? FVariant.VersionLogText() + marker : String(u"Partial migration or incorrect DB detected"));
    FOutcome = moVersionRefused;
    FinishMigration(kWrongVersion);
    ShowError(kWrongVersion);
    if (OnProgressHidden) OnProgressHidden();
    return;
  }

  if (FVariant.TypedConfirmation) {
    String answer = u"non";
    // Only the exact answer "oui" goes on; without an InputBox the answer stays "non".
    if (InputBox) AskOnWindow([&] { answer = InputBox(kConfirmTitle, kConfirmPrompt, u"non"); });
    if (answer != u"oui") {
      FOutcome = moNotConfirmed;
      // A stop requested meanwhile throws here, and Execute then counts the run as not confirmed.
      ThrowIfStopped();
      ShowInformation(u"Migration abandonn\u00E9e, assurez-vous de pouvoir effectuer une restauration.");
      return;
    }
  }
  ThrowIfStopped();
  // From here on a stop is reported and rolled back by EndOnStop.
  FConfirmed = true;
  // From here on the databases change: each line reaches the file as it is
  // logged, so a run that is killed leaves its log up to its last step.
  StartLogFile();

  for (const auto& m : FModules) {
    m->MainDB = FMainConnexion;
    m->ArchiveDB = FArchiveConnexion;
    // A module may commit part of its work itself (the module base's Commit):
    // a later rollback then takes back only what followed.
    m->OnCommitted = [this, previous = m->OnCommitted] {
      FModuleCommitted = true;
      if (previous) previous();
    };
    m->EngineTestsByMiddleware = true;
    if (FVariant.ReferenceDefinitions) {
      m->FMainRefRAVer = MainRefModel;
      m->FArchiveRefRAVer = ArchiveRefModel;
    }
  }

  if (CheckModules()) {
    FOutcome = moCheckFailed;
    FinishMigration(u"Migration abandonn\u00E9e.");
    ShowError(kCheckFailedText);
    return;
  }

  // Written between check and apply, so a run cut short from here on is refused later as partial.
  SetMarker(FVariant.MigrationMarker, FVariant.SourceMarker);

  // Rebuilt so the apply pass shows every module as pending again.
  FillModuleList();
  if (ApplyModules()) {
    // The archive commit failure was already finished and shown inside ApplyModules.
    if (FOutcome == moArchiveCommitFailed) return;
    FOutcome = moApplyFailed;
    FinishMigration(u"Echec de la migration.");
    ShowError(kApplyFailedText);
    return;
  }

  FillModuleList();
  if (VerifyModules()) {
    FOutcome = moVerifyFailed;
    FinishMigration(u"Echec de la migration.");
    ShowError(kVerifyFailedText);
    return;
  }
  // Every module is verified: what is left is the marker, which a stop must
  // not leave half-way.
  FStopHonoured = false;

  SetMarker(FVariant.TargetMarker, FVariant.MigrationMarker);
  const String now = ReadMarker(found);
  // A marker other than the target after the update raises EAssertionFailed, which Execute handles
  // as a failure.
  if (now != FVariant.TargetMarker) {
    const String message = FVariant.AssertionMessage.empty() ? String(u"Assertion failed") : FVariant.AssertionMessage;
    throw EAssertionFailed(message + u" (" + FVariant.AssertionSource + u", line " +
                           IntToStr(FVariant.AssertionLine) + u")");
  }
  {
    // The query is unlocked at the end of this block, before the outcome is recorded.
    TMarkerQuery query(FMainConnexion);
    query->SetSQLText(kClearModulesSQL);
    query->ExecSQL();
  }
  FOutcome = moSucceeded;
  FinishMigration(FVariant.SuccessStatus);
  if (OnStatus) OnStatus(u"Complet.");
}

}  // namespace olvarn
