/*
 * Performs the update of one module on the aliases Tavor and TavorArchive. Execute runs
 * ExecuteSteps, which sets the login, opens both connexions, checks the database version, refuses
 * a module already declared, then applies, verifies and declares it inside transactions on both
 * databases. CheckCancelled runs before every statement and at each status and progress report,
 * and turns a stop request into EUpdateCancelled until the declaration is committed. Scope classes
 * close queries and connexions and roll back what was not committed; through Quietly, their
 * failures are logged without replacing the failure already passing.
 */
#include "migration/updater_run.h"

#include <algorithm>
#include <vector>

#include "core/app_services.h"
#include "core/code_page.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "data/std_sdb.h"
#include "migration/updater_database.h"

namespace olvarn {

namespace {

// Prefixed once to a lost-connexion message; Execute checks whether the message already starts
// with it.
const String kLostConnectionText = u"The connection to the database was lost: ";
const char16_t kModulesSQL[] = u"select DATA from sys_values where nom = 'DBModules'";

// Clean-up on a way out must not hide the failure that took it; what fails
// while that failure passes is logged after it as its consequence.
template <class F>
void Quietly(const char16_t* what, F&& call) noexcept {
  // A positive count means the call comes from a destructor during unwinding, for instance a
  // rollback after RaiseError; its log line is then marked as a consequence.
  const String label = std::uncaught_exceptions() > 0
                           ? String(what) + u" (consequence of the failure logged before)"
                           : String(what);
  try {
    call();
  } catch (const Exception& e) {
    LogException(e, label);
  } catch (const std::exception& e) {
    LogMessage(label + u": " + Utf8ToUtf16(e.what()));
  }
}

// Closes and unlocks a query opened with LockOpen, whatever way the scope is left.
class TLockedOpen {
 public:
  // The lock is taken here so the destructor's UnLock always has one to pair with; Locked() keeps
  // an already released lock from being released twice.
  explicit TLockedOpen(TSDBQuery& query) : FQuery(query) { FQuery.Lock(); }
  ~TLockedOpen() {
    Quietly(u"Close", [&] {
      if (FQuery.Active()) FQuery.Close();
    });
    Quietly(u"UnLock", [&] {
      if (FQuery.Locked()) FQuery.UnLock();
    });
  }
  TLockedOpen(const TLockedOpen&) = delete;
  TLockedOpen& operator=(const TLockedOpen&) = delete;

 private:
  TSDBQuery& FQuery;
};

// An open connexion, closed when the scope is left unless Close was called.
class TOpenConnexion {
 public:
  // If Open throws, the object is never constructed and its destructor does not try to close.
  TOpenConnexion(TSDBConnexion& cx, const char16_t* name) : FCx(cx), FName(name) { FCx.Open(); }
  ~TOpenConnexion() {
    if (FOpen) Quietly(FName, [&] { FCx.Close(); });
  }
  TOpenConnexion(const TOpenConnexion&) = delete;
  TOpenConnexion& operator=(const TOpenConnexion&) = delete;
  // The close of a run that went well: its failure is the run's.
  void Close() {
    // Cleared before closing so a Close that throws is not retried by the destructor; the
    // exception propagates as the run's own failure.
    FOpen = false;
    FCx.Close();
  }

 private:
  TSDBConnexion& FCx;
  const char16_t* FName;
  bool FOpen = true;
};

// Transactions on both databases: started main then archive; what is still
// in a transaction when the scope is left is rolled back, main then archive.
class TBothTransactions {
 public:
  TBothTransactions(TSDBConnexion& mainDB, TSDBConnexion& archiveDB) : FMain(mainDB), FArchive(archiveDB) {
    FMain.StartTransaction(tmNormal);
    FArchive.StartTransaction(tmNormal);
  }
  ~TBothTransactions() {
    // Each rollback has its own Quietly, so a failed main rollback still lets the archive roll
    // back.
    Quietly(u"Rollback main", [&] {
      if (FMain.InTransaction()) FMain.Rollback();
    });
    Quietly(u"Rollback archive", [&] {
      if (FArchive.InTransaction()) FArchive.Rollback();
    });
  }
  TBothTransactions(const TBothTransactions&) = delete;
  TBothTransactions& operator=(const TBothTransactions&) = delete;
  // Main commits first; if the archive's commit then fails, only the archive is still in a
  // transaction and the destructor rolls back just that one.
  void Commit() {
    FMain.Commit();
    FArchive.Commit();
  }
  // Reopens both transactions after the intermediate commit so that the verification and the
  // declaration run inside one.
  void Restart() {
    FMain.StartTransaction(tmNormal);
    FArchive.StartTransaction(tmNormal);
  }

 private:
  TSDBConnexion& FMain;
  TSDBConnexion& FArchive;
};

}  // namespace

void SetUpdaterLogin(TSDBConnexion& cx, const String& password, const String& defaultPassword) {
  TXStringList& params = cx.Params();
  // With the default password chosen, a password the alias already has is kept; any other password
  // replaces it.
  if (password != defaultPassword || params.GetValue(u"Password").empty()) {
    params.SetValue(u"Password", password);
    if (params.GetValue(u"user_name").empty()) params.SetValue(u"USER_NAME", u"sysdba");
  }
}

TUpdaterRun::TUpdaterRun(TUpdaterConstants constants) : FConstants(std::move(constants)) {
  QUGetDBCompat.Name = u"QUGetDBCompat";
  // Opens on the Tavor alias; QUTavor and QUArchive give the two connexions the run uses.
  QUGetDBCompat.SetAlias(u"Tavor");
  QUGetDBCompat.SetSQLText(u"select nom from sys_values where nom like 'DB_COMPAT%'");
  QUTavor.Name = u"QUTavor";
  QUTavor.SetAlias(u"Tavor");
  QUArchive.Name = u"QUArchive";
  QUArchive.SetAlias(u"TavorArchive");
}

TUpdaterRun::~TUpdaterRun() = default;

void TUpdaterRun::CheckCancelled() const {
  // The hook can block (the window holds it while its stop question is open) before the flag is
  // read, so a yes to that question takes effect at once.
  if (BeforeStatement) BeforeStatement();
  // Once the declaration is committed, a stop request no longer throws, so the final statuses
  // still go out.
  if (FCancel && !FDeclared) throw EUpdateCancelled(u"Update cancelled by the user");
}

void TUpdaterRun::Status(const String& text) {
  CheckCancelled();
  if (OnStatus) OnStatus(text);
}

void TUpdaterRun::Committed() {
  if (OnCommitted) OnCommitted();
}

void TUpdaterRun::Execute(const String& password, const String& defaultPassword) {
  try {
    ExecuteSteps(password, defaultPassword);
  } catch (stdsdb::ESDBLostConnexion& e) {
    // What the user reads first is the cause; the log has the steps it broke.
    if (e.Message().rfind(kLostConnectionText, 0) != 0) e.SetMessage(kLostConnectionText + e.Message());
    throw;
  }
}

void TUpdaterRun::ExecuteSteps(const String& password, const String& defaultPassword) {
  // Reset so that an object executed again starts cancellable.
  FDeclared = false;
  // A stop requested before the start throws before any connexion is touched.
  CheckCancelled();
  // Every statement of this thread, whoever issues it, passes the stop first.
  TStatementHookScope statements([this] { CheckCancelled(); });
  TSDBConnexion* mainDB = QUTavor.GetConnexion();
  SetUpdaterLogin(*mainDB, password, defaultPassword);
  TSDBConnexion* archiveDB = QUArchive.GetConnexion();
  SetUpdaterLogin(*archiveDB, password, defaultPassword);
  {
    TOpenConnexion mainOpen(*mainDB, u"Close main");
    TOpenConnexion archiveOpen(*archiveDB, u"Close archive");
    // Set right after opening, before any identifier is drawn for the declaration's insert.
    SetUpdaterDefaultEngine(mainDB->DBEngine());
    if (FConstants.CheckDBCompat)
      FConstants.CheckDBCompat(*this);
    else
      CheckDBCompat();
    // A module already declared is refused before anything is applied, with "<ModuleKey> Module
    // already exists".
    if (!CheckDBModuleNotDeclared()) RaiseError(FConstants.ModuleKey + u" Module already exists");
    ApplyDeclareAndCommit(*mainDB, *archiveDB);
    // Closed explicitly so a failed close is the run's failure; on any exception the guards close
    // quietly instead.
    mainOpen.Close();
    archiveOpen.Close();
  }
  // Reached with FDeclared set, so these statuses no longer check for cancellation.
  Status(u"DB Tavor Closed.");
  Status(u"Module Declaration Successfull.");
}

void TUpdaterRun::ApplyDeclareAndCommit(TSDBConnexion& mainDB, TSDBConnexion& archiveDB) {
  TBothTransactions transactions(mainDB, archiveDB);
  std::unique_ptr<TMigrationModule> module = FConstants.CreateModule();
  Status(u"Apply " + module->ClassName() + u" Transformation...");
  module->MainDB = &mainDB;
  module->ArchiveDB = &archiveDB;
  module->OnProgress = [this](const String& status, float percent) {
    CheckCancelled();
    if (OnProgress) OnProgress(status, percent);
  };
  module->OnCommitted = [this] { Committed(); };
  String answer = module->CheckIfModuleCanBeApplied();
  // Apply and its commit are skipped; the module goes straight to verification and declaration.
  if (answer == kModuleAlreadyApplied) {
    // An earlier run applied it and stopped before its declaration: what is
    // there is verified and declared.
    module->DoLog(FConstants.ModuleKey + u": module already applied, not declared; verifying it");
  } else {
    // A failure that a stop provoked is the stop.
    if (!answer.empty()) CheckCancelled();
    if (!answer.empty()) RaiseError(u"Check: " + answer);
    answer = module->ApplyModule();
    if (!answer.empty()) CheckCancelled();
    if (!answer.empty()) RaiseError(u"Apply: " + answer);
    CheckCancelled();
    // The applied structures are committed before verification; Restart then opens the
    // transactions the declaration needs.
    transactions.Commit();
    Committed();
    transactions.Restart();
  }
  answer = module->CheckIfModuleAppliedCorrectly();
  if (!answer.empty()) CheckCancelled();
  if (!answer.empty()) RaiseError(u"Verify: " + answer);
  Status(u"Write " + FConstants.ModuleKey + u" Module Declaration...");
  WriteDBModuleDeclaration();
  CheckCancelled();
  // Should the check above throw, the declaration is still uncommitted and the transactions'
  // destructor rolls it back.
  transactions.Commit();
  // Declared and committed: the update is complete, whatever is asked now.
  FDeclared = true;
  Committed();
  Status(FConstants.ModuleKey + u" Module created.");
}

String TUpdaterRun::ReadDBCompat() {
  TLockedOpen scope(QUGetDBCompat);
  QUGetDBCompat.Open();
  std::vector<String> names;
  while (!QUGetDBCompat.Eof()) {
    names.push_back(QUGetDBCompat.FieldByName(u"NOM").AsString());
    QUGetDBCompat.Next();
  }
  // Sorted so the joined text is stable: rows "DB_COMPATvB" and "DB_COMPATvA" give "DB_COMPATvA,
  // DB_COMPATvB", which matches no single accepted value, so such a database is refused.
  std::sort(names.begin(), names.end());
  String value;
  // No row gives an empty value, which is refused and shown as "".
  for (const String& n : names) value += (value.empty() ? u"" : u", ") + n;
  return value;
}

void TUpdaterRun::CheckDBCompat() {
  try {
    const String value = ReadDBCompat();
    // With no second version exactly one marker is accepted; otherwise either of two.
    if (FConstants.Version2.empty()) {
      if (value != u"DB_COMPATv" + FConstants.Version1)
        RaiseError(Format(u"Your Tavor DataBase is NOT a v%s,\r\nbut a \"%s\".", {FConstants.Version1, value}));
    } else if (value != u"DB_COMPATv" + FConstants.Version1 && value != u"DB_COMPATv" + FConstants.Version2) {
      RaiseError(Format(u"Your Tavor DataBase is NOT a v%s or v%s,\r\nbut a \"%s\".",
                        {FConstants.Version1, FConstants.Version2, value}));
    }
  } catch (const EUpdateCancelled&) {
    // A cancellation passes through unchanged; other failures are reported as a failed version
    // check carrying their message.
    throw;
  } catch (const Exception& e) {
    RaiseError(u"Failed to Check DBCompat \r\n       " + e.Message());
  }
}

bool TUpdaterRun::CheckDBModuleNotDeclared() {
  TLockedOpen scope(QUTavor);
  QUTavor.Open(kModulesSQL);
  // No DBModules row means no module is declared.
  if (QUTavor.Eof()) return true;
  TXStringList items;
  items.SetCommaText(QUTavor.GetBlobTextField(u"DATA"));
  // The row holds comma-separated name=value items; a module counts as declared when its key has a
  // non-empty value.
  return items.GetValue(FConstants.ModuleKey).empty();
}

void TUpdaterRun::WriteDBModuleDeclaration() {
  TLockedOpen scope(QUTavor);
  TXStringList items;
  QUTavor.Open(kModulesSQL);
  // Whether a row exists decides between updating it and inserting the first one.
  const bool hasRow = !QUTavor.Eof();
  if (hasRow) items.SetCommaText(QUTavor.GetBlobTextField(u"DATA"));
  // Closed before QUTavor is reused for the write.
  QUTavor.Close();
  // The module's key is set to "ok"; other modules' entries read from the row stay in the list.
  items.SetValue(FConstants.ModuleKey, u"ok");
  if (hasRow) {
    QUTavor.SetSQLText(u"update sys_values set data=:data where nom='DBModules'");
  } else {
    QUTavor.SetSQLText(u"insert into sys_values(id, nom,data) values(:id,'DBModules',:data)");
    // An identifier is drawn only for the insert, from the engine set in ExecuteSteps.
    QUTavor.SetID64Param(u"id", UpdaterNextTableID(u"Tavor", u"sys_values"));
  }
  QUTavor.SetBlobTextParam(u"data", items.CommaText());
  QUTavor.ExecSQL();
}

}  // namespace olvarn
