// The modules of the 1.30 migration that add structure only.
#include "core/exceptions.h"
#include "core/scope_exit.h"
#include "data/std_sdb.h"
#include "tools/sulvey/sulvey_modules.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMi4Owners, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMUniqueUnits, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMDocAccessIndex, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMDataViewsIndexes, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMXXLUpdated, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMDataViewsSources, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMSignatureHash, TMigrationModule)

namespace {

const char16_t kStructureAlreadyApplied[] = u"Module already applied";
const char16_t* const kOwnerTables[] = {u"CONTAINER"};

}  // namespace

// ---- TMMi4Owners ----

String TMMi4Owners::CheckIfModuleCanBeApplied() {
  for (const char16_t* table : kOwnerTables)
    if (!FieldExists(mdbMain, table, u"OWNER")) return {};
  return kStructureAlreadyApplied;
}

String TMMi4Owners::ApplyModule() {
  BeginExecSQLSession(mdbMain, u"Add fields");
  for (const char16_t* table : kOwnerTables)
    if (!FieldExists(mdbMain, table, u"OWNER"))
      ExecSQL(String(u"ALTER TABLE ") + table + (DBisOracle() ? u" ADD OWNER INTEGER" : u" ADD OWNER DKEY"));
  return EndExecSQLSession(0, 100);
}

String TMMi4Owners::CheckIfModuleAppliedCorrectly() {
  for (const char16_t* table : kOwnerTables)
    if (!FieldExists(mdbMain, table, u"OWNER")) return String(u"Field OWNER missing for table ") + table;
  return {};
}

// ---- TMMUniqueUnits ----

String TMMUniqueUnits::CheckIfModuleCanBeApplied() {
  // The DB_UniqueUnits marker is checked first. Only without it does the code search UNITS for
  // ABBREV values held by more than one row, because the unique constraint added by ApplyModule
  // could not be created over duplicates.
  if (DBModuleExists(u"DB_UniqueUnits")) return kStructureAlreadyApplied;
  TSDBQuery query;
  query.SetAlias(u"Tavor");
  // The lock is paired with UnLock in the scope guard below, so every way out of the try block
  // releases it.
  query.Lock();
  std::vector<String> duplicates;
  try {
    // Built after Lock and before Open, the guard closes a still-open query and unlocks on the
    // normal path, on the return from the catch and on a rethrow.
    TScopeExit release([&] { if (query.Active()) query.Close(); query.UnLock(); });
    // Each duplicated value yields one row: three units abbreviated "kg" give ("kg", 3). Only
    // column 0 is kept.
    query.Open(u"SELECT ABBREV, COUNT(ABBREV) FROM UNITS GROUP BY ABBREV HAVING COUNT(ABBREV)>1");
    while (!query.Eof()) {
      duplicates.push_back(query.FieldByIndex(0)->AsString());
      query.Next();
    }
    query.Close();
  } catch (const Exception& e) {
    // A lost connexion is rethrown to the caller. Any other failure is logged with the SQL text
    // and becomes a refusal message.
    if (e.InheritsFrom(&stdsdb::ESDBLostConnexion::StaticClass())) throw;
    DoLog(u"OpenSQL Failed: " + query.SQL().Text() + u"\r\n" + e.ClassName() + u", " + e.Message());
    return u"OpenSQL Failed";
  }
  // An empty string lets the module be applied. Otherwise each duplicate is logged on its own line
  // and a shorter refusal is returned.
  if (duplicates.empty()) return {};
  String list;
  for (const String& d : duplicates) list += d + u"\r\n";
  DoLog(u"Unicity check for field ABBREV in table UNITS failed ; List of duplicates : \r\n" + list);
  return u"Unicity check for field ABBREV in table UNITS failed.";
}

String TMMUniqueUnits::ApplyModule() {
  BeginExecSQLSession(mdbMain, u"Alter ABBREV");
  ExecSQL(u"ALTER TABLE UNITS ADD CONSTRAINT UNITS_ABBREV UNIQUE (ABBREV)");
  return EndExecSQLSession(0, 100);
}

// Nothing is verified after the constraint is added; success is always reported.
String TMMUniqueUnits::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMDocAccessIndex ----

// The catalogue is asked with the name as the engines store it (upper case).
String TMMDocAccessIndex::CheckIfModuleCanBeApplied() {
  // Without the index the answer is an empty string, meaning the module may be applied.
  return IndexExists(mdbArchive, u"DOCUMENT_ACCESS", u"DOCUMENT_ACCESS_ID_DESC") ? kStructureAlreadyApplied : u"";
}

String TMMDocAccessIndex::ApplyModule() {
  BeginExecSQLSession(mdbArchive, u"Create index");
  // On Interbase the whole index is declared descending over both columns. Other engines descend
  // on id only.
  if (DBisInterbase())
    ExecSQL(u"?create descending index DOCUMENT_ACCESS_ID_DESC on document_access (user_id, id)");
  else
    ExecSQL(u"create index DOCUMENT_ACCESS_ID_DESC on document_access (user_id, id desc)");
  return EndExecSQLSession(0, 100);
}

String TMMDocAccessIndex::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMDataViewsIndexes ----

String TMMDataViewsIndexes::CheckIfModuleCanBeApplied() {
  if (DBModuleExists(u"DB_DataViewsIndexes")) return kStructureAlreadyApplied;
  // With no module marker, an index left in place is reported by name rather than as an already
  // applied module.
  if (IndexExists(mdbMain, u"LOTS", u"LOTS_TIME_STAMP_IDX")) return u"LOTS_TIME_STAMP_IDX already exists";
  if (IndexExists(mdbMain, u"ITEMS", u"ITEMS_TIME_STAMP_IDX")) return u"ITEMS_TIME_STAMP_IDX already exists";
  return {};
}

// AddSessionResult merges the session's answer into result, which stays empty when the session
// succeeds.
String TMMDataViewsIndexes::ApplyModule() {
  String result;
  BeginExecSQLSession(mdbMain, u"Create indexes");
  ExecSQL(u"create index LOTS_TIME_STAMP_IDX on LOTS (TIME_STAMP)");
  ExecSQL(u"create index ITEMS_TIME_STAMP_IDX on ITEMS (TIME_STAMP)");
  AddSessionResult(result, EndExecSQLSession(0, 100));
  return result;
}

String TMMDataViewsIndexes::CheckIfModuleAppliedCorrectly() {
  if (!IndexExists(mdbMain, u"LOTS", u"LOTS_TIME_STAMP_IDX")) return u"LOTS_TIME_STAMP_IDX creation failed";
  if (!IndexExists(mdbMain, u"ITEMS", u"ITEMS_TIME_STAMP_IDX")) return u"ITEMS_TIME_STAMP_IDX creation failed";
  return {};
}

// ---- TMMXXLUpdated ----

String TMMXXLUpdated::CheckIfModuleCanBeApplied() {
  // A table in either database counts as applied, so ApplyModule only runs when neither database
  // has one.
  if (TableExists(mdbMain, u"XXL_UPDATED") || TableExists(mdbArchive, u"XXL_UPDATED")) return kStructureAlreadyApplied;
  return {};
}

String TMMXXLUpdated::ApplyModule() {
  String result;
  // The lambda runs one session per database and picks the statement by that database's own
  // engine. On any engine other than Firebird and Oracle nothing is executed, but the session is
  // still ended.
  auto createIn = [&](TMigrationDB db, const char16_t* caption, float from, float to) {
    BeginExecSQLSession(db, caption);
    switch (DBEngineOf(db)) {
      case dbFireBird:
        ExecSQL(u"create global temporary table XXL_UPDATED (ID BIGINT PRIMARY KEY)");
        break;
      case dbOracle:
        ExecSQL(u"create global temporary table XXL_UPDATED (ID NUMBER(18) PRIMARY KEY)");
        break;
      default:
        break;
    }
    AddSessionResult(result, EndExecSQLSession(from, to));
  };
  // The main session covers 0 to 50 and the archive 50 to 100. The archive session runs even if
  // the main one failed, and result gathers the answers of both.
  createIn(mdbMain, u"Create main table", 0, 50);
  createIn(mdbArchive, u"Create archive table", 50, 100);
  return result;
}

String TMMXXLUpdated::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMDataViewsSources ----

String TMMDataViewsSources::CheckIfModuleCanBeApplied() {
  if (DBModuleExists(u"DB_DataViewsSources")) return kStructureAlreadyApplied;
  // The column is judged to exist when this select succeeds.
  if (ExecSQLSuccessful(mdbMain, u"SELECT TIME_STAMP FROM ORDRE_FAB")) return u"TIME_STAMP already exists";
  if (IndexExists(mdbMain, u"ORDRE_FAB", u"ORDRE_FAB_TIME_STAMP_IDX"))
    return u"ORDRE_FAB_TIME_STAMP_IDX already exists";
  return {};
}

String TMMDataViewsSources::ApplyModule() {
  // Each step builds on the one before: after a failure nothing more runs
  // (no commit, no copy or drop of the column).
  String result;
  BeginExecSQLSession(mdbMain, u"Create TIME_STAMP field");
  // Oracle gets a plain DATE type; other engines get the DDATE domain.
  ExecSQL(DBisOracle() ? u"ALTER TABLE ORDRE_FAB ADD TIME_STAMP DATE" : u"ALTER TABLE ORDRE_FAB ADD TIME_STAMP DDATE");
  AddSessionResult(result, EndExecSQLSession(0, 20));
  if (!result.empty()) return result;
  // The commit makes the new column visible to the UPDATE session that follows.
  Commit();

  BeginExecSQLSession(mdbMain, u"UPDATE TIME_STAMP field");
  // Filling every existing row comes before the NOT NULL step, which would otherwise meet null
  // values.
  ExecSQL(u"UPDATE ORDRE_FAB SET TIME_STAMP=CURRENT_TIMESTAMP");
  AddSessionResult(result, EndExecSQLSession(20, 60));
  if (!result.empty()) return result;

  BeginExecSQLSession(mdbMain, u"Create NOT NULL TIME_STAMP constraint");
  // On Interbase a NOT NULL TS column with a default is added so that existing rows receive a
  // value. TIME_STAMP is copied into it, dropped, and TS is renamed to TIME_STAMP, after which the
  // default is dropped.
  if (DBisInterbase()) {
    ExecSQL(u"alter table ORDRE_FAB add ts timestamp  default current_timestamp not null");
    // Its failure is not the answer: the copy into TS that follows fails then.
    EndExecSQLSession(60, 61);
    // This commit lets the statements of part 2 see the TS column.
    Commit();
    BeginExecSQLSession(mdbMain, u"Create NOT NULL TIME_STAMP constraint (part 2)");
    ExecSQL(u"update ORDRE_FAB set TS=TIME_STAMP");
    ExecSQL(u"alter table ORDRE_FAB drop TIME_STAMP");
    ExecSQL(u"alter table ORDRE_FAB alter TS to TIME_STAMP");
    ExecSQL(u"alter table ORDRE_FAB alter time_stamp drop default");
  } else if (DBisMSSQL()) {
    ExecSQL(u"ALTER TABLE ORDRE_FAB ALTER COLUMN TIME_STAMP DDATE NOT NULL");
  } else if (DBisOracle()) {
    ExecSQL(u"ALTER TABLE ORDRE_FAB MODIFY TIME_STAMP NOT NULL");
  }
  // On an engine that is none of Interbase, MSSQL or Oracle, this session executes nothing.
  AddSessionResult(result, EndExecSQLSession(60, 80));
  if (!result.empty()) return result;

  // The index is created last, once the column has its final definition.
  BeginExecSQLSession(mdbMain, u"Create ORDRE_FAB TIME_STAMP index");
  ExecSQL(u"create index ORDRE_FAB_TIME_STAMP_IDX on ORDRE_FAB (TIME_STAMP)");
  AddSessionResult(result, EndExecSQLSession(80, 100));
  return result;
}

String TMMDataViewsSources::CheckIfModuleAppliedCorrectly() {
  // The index is tested first, so a missing index is reported even when the column exists.
  if (!IndexExists(mdbMain, u"ORDRE_FAB", u"ORDRE_FAB_TIME_STAMP_IDX")) return u"ORDRE_FAB_TIME_STAMP_IDX creation failed";
  if (!OpenSQLSuccessful(mdbMain, u"SELECT TIME_STAMP FROM ORDRE_FAB")) return u"TIME_STAMP creation failed";
  return {};
}

// ---- TMMSignatureHash ----

String TMMSignatureHash::CheckIfModuleCanBeApplied() {
  // Only when all five structures exist is the module refused. If any one is missing, ApplyModule
  // is allowed and runs every step.
  if (FieldExists(mdbMain, u"DELEGATIONS", u"DATA_HASH") && FieldExists(mdbMain, u"FAST_DELEGATIONS", u"DATA_HASH") &&
      FieldExists(mdbMain, u"DOCUMENT_VIEWS", u"DATA_HASH") && FieldExists(mdbArchive, u"SIGNATURES", u"SIGN_HASH") &&
      TableExists(mdbArchive, u"BLOCKCHAIN"))
    return kStructureAlreadyApplied;
  return {};
}

String TMMSignatureHash::ApplyModule() {
  // Oracle uses native types; other engines use the DNOM and DOBJECT domains.
  const bool oracle = DBisOracle();
  const String hashType = oracle ? u"VARCHAR2(64)" : u"DNOM";
  const String objectType = oracle ? u"BLOB" : u"DOBJECT";
  String result;

  BeginExecSQLSession(mdbMain, u"Update delegations");
  // The column syntax differs by engine. Oracle takes one parenthesised ADD list, MSSQL one ADD
  // with comma-separated columns, and the others repeat ADD for each column.
  for (const char16_t* table : {u"DELEGATIONS", u"FAST_DELEGATIONS"}) {
    const String head = String(u"ALTER TABLE ") + table;
    if (oracle)
      ExecSQL(head + u" ADD (DATA " + objectType + u", DATA_HASH " + hashType + u")");
    else if (DBisMSSQL())
      ExecSQL(head + u" ADD DATA " + objectType + u", DATA_HASH " + hashType);
    else
      ExecSQL(head + u" ADD DATA " + objectType + u", ADD DATA_HASH " + hashType);
  }
  // result is assigned rather than accumulated. Any failing session returns at once, so none of
  // the later sessions run.
  result = EndExecSQLSession(0, 40);
  if (!result.empty()) return result;

  BeginExecSQLSession(mdbMain, u"Update document views");
  ExecSQL(u"ALTER TABLE DOCUMENT_VIEWS ADD DATA_HASH " + hashType);
  result = EndExecSQLSession(40, 60);
  if (!result.empty()) return result;

  // SIGNATURES and BLOCKCHAIN live in the archive database, unlike the delegation and view tables.
  BeginExecSQLSession(mdbArchive, u"Update signatures");
  ExecSQL(u"ALTER TABLE SIGNATURES ADD SIGN_HASH " + hashType);
  result = EndExecSQLSession(60, 80);
  if (!result.empty()) return result;

  BeginExecSQLSession(mdbArchive, u"Create blockchain");
  if (oracle)
    ExecSQL(u"CREATE TABLE BLOCKCHAIN (ID INTEGER NOT NULL PRIMARY KEY,TIME_STAMP INTEGER NOT NULL,DATA BLOB NOT "
            u"NULL,DATA_HASH BLOB NOT NULL,HASH VARCHAR2(64 CHAR) NOT NULL,PROOF VARCHAR2(255 CHAR))");
  else
    ExecSQL(u"CREATE TABLE BLOCKCHAIN (ID DKEY NOT NULL PRIMARY KEY,TIME_STAMP DKEY NOT NULL,DATA DOBJECT NOT "
            u"NULL,DATA_HASH DOBJECT NOT NULL,HASH DNOM NOT NULL,PROOF DDESCRIPTION)");
  // The generator is created inside the same archive session as the table, so both share one
  // session answer.
  CreateGenerator(u"GEN_BLOCKCHAIN_ID");
  return EndExecSQLSession(80, 100);
}

String TMMSignatureHash::CheckIfModuleAppliedCorrectly() {
  // Checks run in the order ApplyModule changes things, and the first missing structure names the
  // failed step.
  if (!FieldExists(mdbMain, u"DELEGATIONS", u"DATA_HASH")) return u"Updating DELEGATIONS failed";
  if (!FieldExists(mdbMain, u"FAST_DELEGATIONS", u"DATA_HASH")) return u"Updating FAST_DELEGATIONS failed";
  if (!FieldExists(mdbMain, u"DOCUMENT_VIEWS", u"DATA_HASH")) return u"Updating DOCUMENT_VIEWS failed";
  if (!FieldExists(mdbArchive, u"SIGNATURES", u"SIGN_HASH")) return u"Updating SIGNATURES failed";
  if (!TableExists(mdbArchive, u"BLOCKCHAIN")) return u"Adding BLOCKCHAIN failed";
  return {};
}

}  // namespace olvarn
