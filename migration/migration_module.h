// The base of every migration module: a unit of structure change that an
// updater window checks, applies and verifies against the main and the
// archive database. A module answers each step with a text, empty on success;
// it never raises for a failed statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/object.h"
#include "core/object_list.h"
#include "core/scope_exit.h"
#include "core/types.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"

namespace olvarn {

class TDBGen;

enum TMigrationDB : uint8_t { mdbMain, mdbArchive };

// Status text and percentage (0 to 100).
using TMigrationProgressEvent = std::function<void(const String& status, float progressPercent)>;

// On the main thread, runs the calls posted to the main-thread queue; on any
// other thread (a run driven by a window off its own thread) nothing: the
// window's event loop keeps running there.
void ProcessMigrationMessages();

// Whether the STATES table of the alias's database holds the state, asked
// through a query of its own bound to the alias.
bool AliasStateExists(const String& alias, int64_t state);

class TMigrationModule;

// A query of a module, bound to one database's connexion and locked, made by
// TMigrationModule::LockedQuery and unlocked and freed by its destructor, once,
// on every road out of its scope: `auto query = LockedQuery(mdbMain);`. A
// failed unlock is logged ("ReleaseLockedQuery: <class>, <message>"); any
// other error of the release goes on to the caller on a normal road out and,
// while an exception leaves the scope, is logged and dropped (TScopeExit's
// rule: the first exception is the one the caller sees).
class [[nodiscard]] TLockedQuery {
 public:
  TLockedQuery(const TLockedQuery&) = delete;
  TLockedQuery& operator=(const TLockedQuery&) = delete;

  TSDBQuery* operator->() const { return FQuery; }
  TSDBQuery& operator*() const { return *FQuery; }

 private:
  friend class TMigrationModule;
  struct TRelease {
    TMigrationModule* Module;
    TSDBQuery* Query;
    void operator()() const;
  };
  TLockedQuery(TMigrationModule& module, TSDBQuery* query) : FQuery(query), FRelease(TRelease{&module, query}) {}

  TSDBQuery* FQuery;
  TScopeExit<TRelease> FRelease;
};

class TMigrationModule : public TObject {
  OLVARN_CLASS(TMigrationModule)
 public:
  TMigrationModule();
  ~TMigrationModule() override;
  TMigrationModule(const TMigrationModule&) = delete;
  TMigrationModule& operator=(const TMigrationModule&) = delete;

  // Set by the creator, not owned.
  TSDBConnexion* MainDB = nullptr;
  TSDBConnexion* ArchiveDB = nullptr;
  // Must be assigned before a session ends.
  TMigrationProgressEvent OnProgress;
  // Called after each Commit that committed (the run's interruption tests).
  std::function<void()> OnCommitted;

  // Empty text on success, a message otherwise.
  virtual String CheckIfModuleCanBeApplied() = 0;
  virtual String ApplyModule() = 0;
  virtual String CheckIfModuleAppliedCorrectly() = 0;

  bool AlreadApplied() const { return FAlreadApplied; }
  void SetAlreadApplied(bool value) { FAlreadApplied = value; }

  // Statement sessions. Sessions do not nest.
  void BeginExecSQLSession(TMigrationDB migrationDB, const String& sessionName);
  // Queues one statement; a leading "?" marks it optional.
  void ExecSQL(const String& sql);
  // Runs the queued statements in order and closes the session. The session
  // stops at the first failing statement that is not optional: the answer is
  // "<session>, SQL Failed:" CR LF "<class>, <message>" CR LF "<statement>",
  // and the statements after it are logged as skipped, never run. Empty when
  // every required statement ran.
  String EndExecSQLSession(float progressMin, float progressMax);
  bool SessionOpen() const { return FCurrentSession != nullptr; }
  TMigrationDB CurrentSessionMainDB() const { return FCurrentSessionMainDB; }
  const String& CurrentSessionName() const { return FCurrentSessionName; }

  // Commits main then archive, then starts a normal transaction on main then
  // archive. After a failed session of the module nothing is committed any
  // more (the line "Commit skipped: an earlier session failed" is logged): the
  // later steps still run, and the caller's rollback takes them back with
  // what followed the last real commit.
  void Commit();
  // True once a session of this module answered a failure.
  bool SessionFailed() const { return FSessionFailed; }

  // A step whose result is already there (an earlier, interrupted run made
  // it): logged as "<session>, skipped: already done" and reported at
  // progressMax; no statement runs.
  void SkipSession(const String& sessionName, float progressMax);
  // Adds the answer of one session to the answer of the module: the results
  // of two sessions are separated by CR LF.
  static void AddSessionResult(String& result, const String& sessionResult);
  // The first column of the first row of a select on the database, as text;
  // empty when the select fails (the failure is logged) or has no row.
  String OpenSQLValue(TMigrationDB migrationDB, const String& sql);

  // A new query bound to the database's connexion and locked with the default
  // time-out; the owner returned unlocks and frees it when it goes.
  TLockedQuery LockedQuery(TMigrationDB migrationDB);
  TSDBConnexion* GetConnexion(TMigrationDB migrationDB);

  // A message line in the error log.
  void DoLog(const String& msg);

  // ---- Column changes and single-value reads ----
  // Queue in the open session the rename / the drop of a column, in the
  // engine's words.
  void ExecRenameField(const String& tableName, const String& oldName, const String& newName);
  void ExecDeleteField(const String& tableName, const String& fieldName);
  // Makes the column nullable or not. Runs its statements at once and stops
  // at the first one that fails: the answer is "ExecSetNotNullConstraint,
  // SQL Failed:" CR LF "<class>, <message>" CR LF "<statement>" (logged too),
  // so the copy of a column is never followed by the drop of its source.
  // Empty on success. On Firebird the column is recreated with its domain at
  // its position; with rows, through a <column>_TMP copy, committed and the
  // connexions reopened once the copy column exists (CommitAndReconnect). A
  // copy column left by an interrupted earlier call is taken up again.
  String ExecSetNotNullConstraint(TMigrationDB migrationDB, const String& tableName, const String& fieldName,
                                  bool notNull, const String& defaultValue);
  // The column's type as the field definitions give it; empty when the table
  // has no such column.
  String FieldType(TMigrationDB migrationDB, const String& tableName, const String& fieldName);
  // The first column of every row (null as 0). A failure is logged ("OpenSQL
  // Failed: ...") and gives an empty list.
  std::unique_ptr<TInt64List> OpenSQLGetIntegers(TMigrationDB migrationDB, const String& sql);
  // The first value of OpenSQLGetIntegers, 0 without one.
  int64_t OpenSQLGetInteger(TMigrationDB migrationDB, const String& sql);
  // The first column of the first row as text; empty without a row or on a
  // (logged) failure.
  String OpenSQLGetString(TMigrationDB migrationDB, const String& sql);
  // The same reads where a failure must not pass for 0 or an empty text: the
  // failure is logged and raised again.
  std::unique_ptr<TInt64List> OpenSQLReadIntegers(TMigrationDB migrationDB, const String& sql);
  int64_t OpenSQLReadInteger(TMigrationDB migrationDB, const String& sql);
  String OpenSQLReadString(TMigrationDB migrationDB, const String& sql);
  // Commits main then archive, closes and reopens main then archive, and
  // starts a normal transaction on main then archive. Refused (the line
  // "Reconnect skipped: an earlier session failed" is logged, false) after a
  // failed session of the module, like Commit.
  bool CommitAndReconnect();

  // True when the select can be opened and closed; a failure is logged.
  bool OpenSQLSuccessful(TMigrationDB migrationDB, const String& sql);
  // True when the table has a column of exactly that name (letter case ignored).
  bool FieldExists(TMigrationDB migrationDB, const String& tableName, const String& fieldName);
  // True when the table has an index of that name (letter case ignored).
  bool IndexExists(TMigrationDB migrationDB, const String& tableName, const String& indexName);
  // True when the database has a table of that name (letter case ignored;
  // views are not tables). Asked on that database's own engine; raises what
  // the catalogue query raises.
  bool TableExists(TMigrationDB migrationDB, const String& tableName);
  // Runs one statement at once on the database, in its current transaction,
  // outside any session. False on failure: "ExecSQL Failed: <sql>" CR LF
  // "<class>, <message>" is logged and, when `failure` is given, that class
  // and message are put there.
  bool ExecSQLSuccessful(TMigrationDB migrationDB, const String& sql, String* failure = nullptr);
  // Queues in the open session the creation of a sequence (generator) on the
  // session database's engine; on Microsoft SQL Server a row of _SEQUENCES.
  void CreateGenerator(const String& name);
  // Whether the database is a Firebird database whose character set is UTF8;
  // asked once per module object and database.
  bool DBIsUnicode(TMigrationDB migrationDB = mdbMain);

  // The engine of the main database.
  TDBEngine CurDBEngine();
  // The engine of either database (main and archive may run on different ones).
  TDBEngine DBEngineOf(TMigrationDB migrationDB);
  bool DBisOracle() { return CurDBEngine() == dbOracle; }
  bool DBisInterbase() { return CurDBEngine() == dbFireBird; }
  bool DBisMSSQL() { return CurDBEngine() == dbMSSQLServer; }
  bool DBisPostgreSQL() { return CurDBEngine() == dbPostgreSQL; }

  // 0 not yet known, 1 the database is in UTF-8, -1 it is not (main database).
  int32_t FUnicode = 0;

  // ---- Multi-module builds: reference structures and declared modules ----
  // The window's reference structures of the main and of the archive
  // database; not owned, null where the program carries none.
  TDBGen* FMainRefRAVer = nullptr;
  TDBGen* FArchiveRefRAVer = nullptr;
  // The reference definitions that match the source version (SetReferenceDBD).
  String FMainRefDBDName;
  String FArchiveRefDBDName;
  // Set by the multi-module run: the engine tests (DBisOracle, DBisInterbase,
  // DBisMSSQL, DBIsUnicode) go by the middleware name of the main connexion
  // ("ORA"; "IBX" or "FDB"; "MSSQL"), so an "ADO" alias reaching SQL Server
  // is not SQL Server. Otherwise they go by the engine the connexion reports.
  bool EngineTestsByMiddleware = false;
  // True when the DBModules row of the main database lists the module with a
  // non-empty value; no row, or no such name, is false. Raises what the query
  // raises.
  bool DBModuleExists(const String& moduleName);
  // Keeps the first main and the first archive definition whose name, in
  // lower case and cut before ".dbd", ends with the suffix ("29" for
  // Tavor-v1.29.dbd); a list without a match keeps the field as it was; an
  // empty suffix matches nothing.
  void SetReferenceDBD(const String& versionSuffix);
  // ---- end of the multi-module block ----

  // ---- Wendle: binary parameters, auto-increment removal, identifiers ----
  // Runs one statement at once, outside the session, with one binary
  // parameter. A failure is logged "OpenSQL Failed: <sql>" CR LF "<class>,
  // <message>"; the answer says whether the statement ran.
  bool ExecSQLWithBlobParam(TMigrationDB migrationDB, const String& sql, const String& fieldName,
                            const RawByteString& fieldValue);
  // Queues in the open session what takes the auto-increment off the table:
  // "DROP TRIGGER ADD_<table>_ID", or on Microsoft SQL Server the _SEQUENCES
  // row of GEN_<table>_ID at the table's last identity value (read as 64
  // bits), after rebuilding the table at once from the module's reference
  // definition (RebuildTableFromReference). Raises what the rebuild raises.
  void DropAutoIncrement(TMigrationDB migrationDB, const String& tableName);
  // The next value of GEN_<table>_ID on the database of the current session.
  int64_t GetNextTableID(const String& tableName);
  // The first column of every row as identifiers, in row order; empty (and
  // logged "OpenSQL Failed: ...") when the statement fails.
  std::unique_ptr<TID64List> OpenSQLGetIDs(TMigrationDB migrationDB, const String& sql);
  // The progress event handed to the table rebuild: OnProgress with the
  // status and percentage; cancel is left as it is.
  void DoProgress(const String& status, bool& cancel, float percent);
  // ---- end of the Wendle block ----

 private:
  void Progress(float percent);

  TMigrationDB FCurrentSessionMainDB = mdbMain;
  std::unique_ptr<std::vector<String>> FCurrentSession;
  String FCurrentSessionName;
  bool FAlreadApplied = false;
  bool FSessionFailed = false;
  // FUnicode of the archive database.
  int32_t FArchiveUnicode = 0;
};

}  // namespace olvarn
