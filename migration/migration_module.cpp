/*
 * Carries out the shared machinery of migration modules: statement sessions that queue SQL and run
 * it in order on one database, one-shot reads and catalogue checks, and commit handling. A module
 * opens a session with BeginExecSQLSession, queues statements with ExecSQL or CreateGenerator, and
 * runs them with EndExecSQLSession. EndExecSQLSession reports progress through OnProgress and sets
 * FSessionFailed on a required failure or a lost link. Once FSessionFailed is set, Commit only
 * logs, so later work stays uncommitted for the caller's rollback. Every query here except
 * AliasStateExists's goes through LockedQuery, whose TLockedQuery unlocks and frees it on leaving
 * scope; where statement errors are caught, EAbort is rethrown untouched.
 */
#include "migration/migration_module.h"

#include "core/app_settings.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/main_thread_queue.h"
#include "core/x_string_list.h"
#include "data/std_sdb.h"
#include "migration/reference_definitions.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMigrationModule, TObject)

void ProcessMigrationMessages() {
  // Off the main thread nothing is run here; the window's own event loop keeps pumping there.
  if (IsMainThread()) ProcessPendingMessages();
}

bool AliasStateExists(const String& alias, int64_t state) {
  TSDBQuery query;
  query.SetAlias(alias);
  query.Lock();
  // Runs on every way out, including a throwing Open: the query is closed only if still active,
  // then always unlocked.
  TScopeExit release([&] { if (query.Active()) query.Close(); query.UnLock(); });
  // The state is an integer formatted into the text, so it needs no quoting.
  query.SetSQLText(u"select ID from STATES WHERE ID = " + IntToStr(state));
  query.Open();
  // Not at Eof right after Open means at least one row matched.
  const bool found = !query.Eof();
  query.Close();
  return found;
}

namespace {

String FailureLine(const Exception& e) { return e.ClassName() + u", " + e.Message(); }

// InheritsFrom follows the class hierarchy, so subclasses of ESDBLostConnexion count as a lost
// link too.
bool IsLostLink(const Exception& e) { return e.InheritsFrom(&stdsdb::ESDBLostConnexion::StaticClass()); }

}  // namespace

TMigrationModule::TMigrationModule() = default;
TMigrationModule::~TMigrationModule() = default;

void TMigrationModule::DoLog(const String& msg) { LogMessage(msg); }

void TMigrationModule::BeginExecSQLSession(TMigrationDB migrationDB, const String& sessionName) {
  // Sessions do not nest: a second Begin before the session's End fails this Check.
  Check(FCurrentSession == nullptr, u"BeginExecSQLSession: a session is already open");
  FCurrentSessionMainDB = migrationDB;
  FCurrentSessionName = sessionName;
  FCurrentSession = std::make_unique<std::vector<String>>();
  ProcessMigrationMessages();
}

void TMigrationModule::ExecSQL(const String& sql) {
  Check(FCurrentSession != nullptr, u"ExecSQL: no session is open");
  FCurrentSession->push_back(sql);
  ProcessMigrationMessages();
}

void TMigrationModule::Progress(float percent) {
  // Reached from both EndExecSQLSession and SkipSession; an unassigned OnProgress fails the Check
  // before any report.
  Check(static_cast<bool>(OnProgress), u"EndExecSQLSession: OnProgress is not assigned");
  OnProgress(FCurrentSessionName, percent);
}

String TMigrationModule::EndExecSQLSession(float progressMin, float progressMax) {
  Check(FCurrentSession != nullptr, u"EndExecSQLSession: no session is open");
  // The list goes away with the session, also when an exception escapes.
  std::unique_ptr<std::vector<String>> statements = std::move(FCurrentSession);
  String result;
  const size_t n = statements->size();
  // An empty session takes no query and no lock, but still reports progressMax below.
  if (n > 0) {
    auto query = LockedQuery(FCurrentSessionMainDB);
    for (size_t i = 0; i < n; ++i) {
      const String& sql = (*statements)[i];
      // Interpolates by statement index: with min 10, max 50 and 4 statements, statements 0 to 3
      // report 10, 20, 30 and 40; the final 50 comes from the call after the loop.
      Progress((progressMin * static_cast<float>(n - i) + progressMax * static_cast<float>(i)) /
               static_cast<float>(n));
      // The "?" is stripped before the statement runs, but the logged and returned text keeps it.
      const bool optional = !sql.empty() && sql[0] == u'?';
      try {
        query->SetSQLText(optional ? sql.substr(1) : sql);
        query->ExecSQL();
      } catch (const EAbort&) {
        // A stop of the run is no failure of the statement: it goes on to the run.
        throw;
      } catch (const Exception& e) {
        DoLog(FCurrentSessionName + u", SQL Failed: " + sql + u"\r\n" + FailureLine(e));
        if (IsLostLink(e)) {
          // Nothing more can run on a lost link, optional or not: the loss is the
          // run's failure, not a statement's.
          for (size_t j = i + 1; j < n; ++j)
            DoLog(FCurrentSessionName + u", SQL Skipped: " + (*statements)[j]);
          // Set before rethrowing so a later Commit of this module refuses to commit.
          FSessionFailed = true;
          throw;
        }
        if (!optional) {
          // Later statements build on this one (a copy before the drop of its
          // source): they are not run.
          result = FCurrentSessionName + u", SQL Failed:\r\n" + FailureLine(e) + u"\r\n" + sql;
          for (size_t j = i + 1; j < n; ++j)
            DoLog(FCurrentSessionName + u", SQL Skipped: " + (*statements)[j]);
          // The query is released at the end of the enclosing block, after the break.
          break;
        }
      }
      // Reached after a statement ran or after an optional failure was logged.
      ProcessMigrationMessages();
    }
  }
  Progress(progressMax);
  // Once set, Commit logs "Commit skipped" instead of committing.
  if (!result.empty()) FSessionFailed = true;
  ProcessMigrationMessages();
  return result;
}

void TMigrationModule::SkipSession(const String& sessionName, float progressMax) {
  Check(FCurrentSession == nullptr, u"SkipSession: a session is open");
  DoLog(sessionName + u", skipped: already done");
  // The name is borrowed only so Progress reports the skipped step, then restored for any session
  // under way.
  const String previous = FCurrentSessionName;
  FCurrentSessionName = sessionName;
  Progress(progressMax);
  FCurrentSessionName = previous;
  ProcessMigrationMessages();
}

void TMigrationModule::AddSessionResult(String& result, const String& sessionResult) {
  if (sessionResult.empty()) return;
  if (!result.empty()) result += u"\r\n";
  result += sessionResult;
}

void TMigrationModule::Commit() {
  if (FSessionFailed) {
    // What ran after the failure stays uncommitted, for the caller's rollback.
    DoLog(u"Commit skipped: an earlier session failed");
    ProcessMigrationMessages();
    return;
  }
  // A run asked to stop commits nothing more.
  RunStatementHook();
  // Committing and immediately starting new transactions keeps the module's later statements
  // inside a transaction the caller can roll back.
  MainDB->Commit();
  ArchiveDB->Commit();
  MainDB->StartTransaction(tmNormal);
  ArchiveDB->StartTransaction(tmNormal);
  ProcessMigrationMessages();
  // Called only after both commits and both transaction starts succeeded.
  if (OnCommitted) OnCommitted();
}

String TMigrationModule::OpenSQLValue(TMigrationDB migrationDB, const String& sql) {
  String value;
  {
    auto query = LockedQuery(migrationDB);
    try {
      query->Open(sql);
      if (!query->Eof()) {
        TSDBField* f = query->FieldByIndex(0);
        // No row, a null value and a logged failure all give the same empty text.
        if (!f->IsNull()) value = f->AsString();
      }
      query->Close();
    } catch (const EAbort&) {
      // A stop of the run is no failure of the statement: it goes on to the run.
      throw;
    } catch (const Exception& e) {
      DoLog(u"OpenSQL Failed: " + sql + u"\r\n" + FailureLine(e));
      // Only a lost link goes on; any other failure is logged and the read answers empty.
      if (IsLostLink(e)) throw;
    }
  }
  // Runs after the locked query's block has ended, so the query is already unlocked and freed.
  ProcessMigrationMessages();
  return value;
}

TSDBConnexion* TMigrationModule::GetConnexion(TMigrationDB migrationDB) {
  Check(migrationDB == mdbMain || migrationDB == mdbArchive, u"GetConnexion: unknown database");
  return migrationDB == mdbMain ? MainDB : ArchiveDB;
}

TLockedQuery TMigrationModule::LockedQuery(TMigrationDB migrationDB) {
  auto query = std::make_unique<TSDBQuery>();
  query->SetConnexion(GetConnexion(migrationDB));
  // If Lock throws, the unique_ptr still frees the query; release hands ownership to TLockedQuery
  // only once it is locked.
  query->Lock();
  return TLockedQuery(*this, query.release());
}

void TLockedQuery::TRelease::operator()() const {
  // Owning the pointer here deletes the query even when UnLock throws; that failure is logged, not
  // raised.
  std::unique_ptr<TSDBQuery> owned(Query);
  if (owned->Locked()) {
    try {
      owned->UnLock();
    } catch (const Exception& e) {
      Module->DoLog(u"ReleaseLockedQuery: " + FailureLine(e));
    }
  }
}

bool TMigrationModule::OpenSQLSuccessful(TMigrationDB migrationDB, const String& sql) {
  bool ok = false;
  {
    auto query = LockedQuery(migrationDB);
    try {
      query->Open(sql);
      query->Close();
      ok = true;
    } catch (const EAbort&) {
      // A stop of the run is no failure of the statement: it goes on to the run.
      throw;
    } catch (const Exception& e) {
      DoLog(u"OpenSQL Failed: " + sql + u"\r\n" + FailureLine(e));
      // A lost link is no answer to the question the select asks.
      if (IsLostLink(e)) throw;
    }
  }
  ProcessMigrationMessages();
  return ok;
}

bool TMigrationModule::FieldExists(TMigrationDB migrationDB, const String& tableName, const String& fieldName) {
  // The definitions are name=type items; only a whole name counts (DATA is
  // not there because METADATA is).
  TXStringList defs;
  // FieldDefs answers comma text of name=type items; GetName below takes the part before "=".
  defs.SetCommaText(GetConnexion(migrationDB)->FieldDefs(tableName));
  bool found = false;
  for (int i = 0; i < defs.Count() && !found; ++i) found = SameText(defs.GetName(i), fieldName);
  ProcessMigrationMessages();
  return found;
}

bool TMigrationModule::IndexExists(TMigrationDB migrationDB, const String& tableName, const String& indexName) {
  TXStringList defs;
  GetConnexion(migrationDB)->GetIndexDefs(tableName, defs);
  bool found = false;
  // Index definitions are compared the same way, whole name only, letter case ignored.
  for (int i = 0; i < defs.Count() && !found; ++i) found = SameText(defs.GetName(i), indexName);
  ProcessMigrationMessages();
  return found;
}

bool TMigrationModule::TableExists(TMigrationDB migrationDB, const String& tableName) {
  TSDBConnexion* cx = GetConnexion(migrationDB);
  const TDBEngine engine = cx->DBEngine();
  String sql;
  switch (engine) {
    case dbFireBird:
      // A UTF8 Firebird database compares names under the UNICODE_FSS collation; otherwise a plain
      // Upper comparison is used.
      sql = DBIsUnicode(migrationDB)
                ? u"SELECT count(*) nb FROM RDB$RELATIONS WHERE RDB$VIEW_BLR is NULL AND "
                  u"Upper(RDB$RELATION_NAME COLLATE UNICODE_FSS) = Upper(:tbn)"
                : u"SELECT count(*) nb FROM RDB$RELATIONS WHERE RDB$VIEW_BLR is NULL AND "
                  u"Upper(RDB$RELATION_NAME) = Upper(:tbn)";
      break;
    case dbOracle:
      sql = u"SELECT count(*) nb from cat where TABLE_TYPE='TABLE' and Upper(TABLE_NAME)=Upper(:tbn)";
      break;
    case dbMSSQLServer:
      sql = u"SELECT count(*) nb FROM [sys].[tables] where type='U' and SCHEMA_NAME(schema_id)=SCHEMA_NAME() "
            u"and Upper(NAME)=Upper(:tbn)";
      break;
    default:
      break;
  }
  bool found = false;
  // Engines without a catalogue query fall back to the connexion's table list, compared ignoring
  // case.
  if (sql.empty()) {
    TXStringList names;
    names.SetCommaText(cx->TableNames(false));
    for (int i = 0; i < names.Count() && !found; ++i) found = SameText(names[i], tableName);
  } else {
    auto query = LockedQuery(migrationDB);
    query->SetSQLText(sql);
    // The table name goes in as a parameter, not spliced into the text.
    query->ParamByName(u"tbn").SetAsString(tableName);
    query->Open();
    // Firebird's names are blank-padded and another case may be stored
    // quoted: any match is the table.
    found = query->FieldByName(u"nb").AsInteger() >= 1;
    query->Close();
  }
  ProcessMigrationMessages();
  return found;
}

bool TMigrationModule::ExecSQLSuccessful(TMigrationDB migrationDB, const String& sql, String* failure) {
  bool ok = false;
  {
    auto query = LockedQuery(migrationDB);
    try {
      query->SetSQLText(sql);
      query->ExecSQL();
      ok = true;
    } catch (const EAbort&) {
      // A stop of the run is no failure of the statement: it goes on to the run.
      throw;
    } catch (const Exception& e) {
      DoLog(u"ExecSQL Failed: " + sql + u"\r\n" + FailureLine(e));
      if (failure != nullptr) *failure = FailureLine(e);
    }
  }
  ProcessMigrationMessages();
  return ok;
}

void TMigrationModule::CreateGenerator(const String& name) {
  Check(FCurrentSession != nullptr, u"CreateGenerator: no session is open");
  // Goes by the session database's engine, so an archive on another engine than main gets its own
  // syntax.
  switch (DBEngineOf(FCurrentSessionMainDB)) {
    case dbFireBird:
      ExecSQL(u"CREATE GENERATOR " + name);
      break;
    case dbOracle:
      ExecSQL(u"CREATE SEQUENCE " + name + u" NOCACHE ORDER");
      break;
    case dbMSSQLServer: {
      // The tag's date is ISO text: the same on every machine and locale.
      const String tag = FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now()) + u"_" + NewGUIDString();
      ExecSQL(u"INSERT INTO _SEQUENCES (SEQUENCE_NAME, COUNTER, TAG) VALUES ('" + name + u"', 0, '" + tag + u"');");
      break;
    }
    case dbPostgreSQL:
      ExecSQL(u"CREATE SEQUENCE " + name);
      break;
    default:
      // Any other engine fails the Check.
      Check(false, u"CreateGenerator: no sequences on this engine");
  }
  ProcessMigrationMessages();
}

bool TMigrationModule::DBIsUnicode(TMigrationDB migrationDB) {
  // A reference to the asked database's cache, so the answer stored below lands in FUnicode or
  // FArchiveUnicode.
  int32_t& known = migrationDB == mdbMain ? FUnicode : FArchiveUnicode;
  // A cached -1 answers false without a query; a database not on Firebird is never queried and
  // nothing is cached for it.
  if (DBEngineOf(migrationDB) != dbFireBird || known == -1) return false;
  // With middleware-based tests and a main connexion not counted as Firebird, the answer is false
  // for either database and nothing is cached.
  if (EngineTestsByMiddleware && CurDBEngine() != dbFireBird) return false;
  if (known == 1) return true;
  {
    auto query = LockedQuery(migrationDB);
    query->Open(u"select RDB$CHARACTER_SET_NAME from rdb$database");
    // Trimmed before comparing, so trailing blanks in the character set name do not hide UTF8.
    const bool utf8 = SameText(Trim(query->FieldByIndex(0)->AsString()), u"UTF8");
    query->Close();
    known = utf8 ? 1 : -1;
  }
  ProcessMigrationMessages();
  return known == 1;
}

TDBEngine TMigrationModule::CurDBEngine() {
  if (!EngineTestsByMiddleware) return MainDB->DBEngine();
  const String middleware = UpperCase(MainDB->Middleware());
  // Compared upper-cased: "fdb" gives dbFireBird just as "FDB" does.
  if (middleware == u"ORA") return dbOracle;
  if (middleware == u"IBX" || middleware == u"FDB") return dbFireBird;
  if (middleware == u"MSSQL") return dbMSSQLServer;
  // Any other middleware is none of the three, whatever it reaches.
  const TDBEngine engine = MainDB->DBEngine();
  // An "ADO" middleware reaching SQL Server answers dbGeneric, while a PostgreSQL connexion keeps
  // dbPostgreSQL.
  return engine == dbOracle || engine == dbFireBird || engine == dbMSSQLServer ? dbGeneric : engine;
}

TDBEngine TMigrationModule::DBEngineOf(TMigrationDB migrationDB) { return GetConnexion(migrationDB)->DBEngine(); }

// ---- Multi-module builds ----

bool TMigrationModule::DBModuleExists(const String& moduleName) {
  TXStringList items;
  {
    auto query = LockedQuery(mdbMain);
    query->Open(u"select DATA from sys_values where nom = 'DBModules'");
    // No DBModules row leaves the list empty, so every module then reads as absent.
    if (!query->Eof()) items.SetCommaText(query->GetBlobTextField(u"DATA"));
    query->Close();
  }
  // GetValue of a name missing from the list is empty, so absent and listed-without-value are both
  // false.
  return !items.GetValue(moduleName).empty();
}

namespace {

// The first listed name whose key (lower case, cut before ".dbd") ends with the suffix.
bool MatchReference(const TXStringList& names, const String& versionSuffix, String& field) {
  if (versionSuffix.empty()) return false;
  for (int i = 0; i < names.Count(); ++i) {
    String key = LowerCase(names[i]);
    const size_t dot = key.find(u".dbd");
    // The key is cut at the first ".dbd" found anywhere in the lowered name, not only at its end.
    if (dot != String::npos) key.resize(dot);
    // The suffix is compared as given against the lowered key: "Tavor-V1.29.dbd" becomes
    // "tavor-v1.29", which ends with "29", so the field receives "Tavor-V1.29.dbd" unchanged.
    if (key.size() >= versionSuffix.size() &&
        key.compare(key.size() - versionSuffix.size(), versionSuffix.size(), versionSuffix) == 0) {
      field = names[i];
      return true;
    }
  }
  return false;
}

}  // namespace

void TMigrationModule::SetReferenceDBD(const String& versionSuffix) {
  TXStringList names;
  MainDBDNames(names);
  // The match result is ignored: without a match FMainRefDBDName keeps its earlier value.
  MatchReference(names, versionSuffix, FMainRefDBDName);
  // Emptied so the archive search cannot pick up a main definition name.
  names.Clear();
  ArchiveDBDNames(names);
  MatchReference(names, versionSuffix, FArchiveRefDBDName);
}

}  // namespace olvarn
