/*
 * Creates the spooler structure in the archive database as three sessions, one per table, each
 * with its generator, foreign key and indexes, at progress 0–20, 20–70 and 70–100.
 * CheckIfModuleCanBeApplied decides from which tables exist: all of them means applied, none means
 * go, and some means refuse. ApplyModule commits nothing itself, so the caller commits or rolls
 * back the whole structure at once. CheckIfModuleAppliedCorrectly then checks only the last index
 * made.
 */
#include "tools/kolvane/mm_kolvane.h"

#include "migration/updater_run.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMKolvane, TMigrationModule)

namespace {

// This order sets the order of the names in the partial-structure message.
const char16_t* const kSpoolerTables[] = {u"MESSAGE_ROUTES", u"SPOOLER", u"SPOOLER_LOG"};

}  // namespace

String TMMKolvane::CheckIfModuleCanBeApplied() {
  String present, missing;
  for (const char16_t* table : kSpoolerTables) {
    // Each table goes to one of the two lists according to TableExists, which the tests show
    // ignores case.
    String& list = TableExists(mdbArchive, table) ? present : missing;
    // The separator goes only between names, so SPOOLER alone gives "SPOOLER" and the other two
    // give "MESSAGE_ROUTES, SPOOLER_LOG".
    list += (list.empty() ? u"" : u", ") + String(table);
  }
  // All three tables are present, so the module counts as applied.
  if (missing.empty()) return kModuleAlreadyApplied;
  // No table is present, so the module may run.
  if (present.empty()) return {};
  // Part of the structure is there, made by something else than this module
  // (its three tables are made in one transaction): nothing is created over it.
  return u"The archive database already has " + present + u" but not " + missing +
         u": the spooler tables are only partly there";
}

String TMMKolvane::ApplyModule() {
  // The archive's own engine decides, since it can differ from the main database's engine.
  const bool oracle = DBEngineOf(mdbArchive) == dbOracle;
  String result;

  // SPOOLER refers to MESSAGE_ROUTES and SPOOLER_LOG refers to SPOOLER through their foreign keys,
  // so the sessions run in this order.
  BeginExecSQLSession(mdbArchive, u"Create MESSAGE_ROUTES");
  ExecSQL(oracle ? u"CREATE TABLE MESSAGE_ROUTES ( ID INTEGER NOT NULL PRIMARY KEY, NOM VARCHAR2(64 CHAR) NOT NULL, "
                   u"DESCRIPTION VARCHAR2(255 CHAR) NOT NULL, STATUS INTEGER NOT NULL, DATA BLOB NOT NULL, PROTOCOL "
                   u"VARCHAR2(64 CHAR) NOT NULL, METERING BLOB, RETRY_COUNT INTEGER NOT NULL, RETRY_DELAY VARCHAR2(255 "
                   u"CHAR) NOT NULL ) ROWDEPENDENCIES"
                 : u"CREATE TABLE MESSAGE_ROUTES ( ID DKEY NOT NULL PRIMARY KEY, NOM DNOM NOT NULL, DESCRIPTION "
                   u"DDESCRIPTION NOT NULL, STATUS INTEGER NOT NULL, DATA DOBJECT NOT NULL, PROTOCOL DNOM NOT NULL, "
                   u"METERING DOBJECT, RETRY_COUNT INTEGER NOT NULL, RETRY_DELAY DDESCRIPTION NOT NULL )");
  // The tests show this as a CREATE SEQUENCE on Oracle and as a row in _SEQUENCES on SQL Server.
  CreateGenerator(u"GEN_MESSAGE_ROUTES_ID");
  AddSessionResult(result, EndExecSQLSession(0, 20));

  BeginExecSQLSession(mdbArchive, u"Create SPOOLER");
  ExecSQL(oracle ? u"CREATE TABLE SPOOLER ( ID INTEGER NOT NULL PRIMARY KEY, STATUS INTEGER NOT NULL, DATA BLOB NOT "
                   u"NULL, CREATION_DATE DATE NOT NULL, LAST_STATUS_CHANGE DATE NOT NULL, ROUTE_ID INTEGER NOT NULL, "
                   u"RECIPIENT VARCHAR2(255 CHAR) NOT NULL, DESCRIPTION VARCHAR2(255 CHAR) NOT NULL, SEND_COUNT "
                   u"INTEGER NOT NULL, NEXT_SEND_DATE DATE NOT NULL ) ROWDEPENDENCIES"
                 : u"CREATE TABLE SPOOLER ( ID DKEY NOT NULL PRIMARY KEY, STATUS INTEGER NOT NULL, DATA DOBJECT NOT "
                   u"NULL, CREATION_DATE DDATE NOT NULL, LAST_STATUS_CHANGE DDATE NOT NULL, ROUTE_ID DKEY NOT NULL, "
                   u"RECIPIENT DDESCRIPTION NOT NULL, DESCRIPTION DDESCRIPTION NOT NULL, SEND_COUNT INTEGER NOT NULL, "
                   u"NEXT_SEND_DATE DDATE NOT NULL )");
  // The foreign key is added after the table in its own statement, with the same text on every
  // engine.
  ExecSQL(u"ALTER TABLE SPOOLER ADD CONSTRAINT FK_SPOOLER_ROUTE_ID FOREIGN KEY(ROUTE_ID) REFERENCES MESSAGE_ROUTES");
  CreateGenerator(u"GEN_SPOOLER_ID");
  ExecSQL(u"CREATE INDEX SPOOLER_STATUS_ROUTE_IDX ON SPOOLER (STATUS, ROUTE_ID)");
  ExecSQL(u"CREATE INDEX SPOOLER_LAST_IDX ON SPOOLER (LAST_STATUS_CHANGE)");
  ExecSQL(u"CREATE INDEX IFK_SPOOLER_ROUTE_ID ON SPOOLER(ROUTE_ID)");
  AddSessionResult(result, EndExecSQLSession(20, 70));

  BeginExecSQLSession(mdbArchive, u"Create SPOOLER_LOG");
  ExecSQL(oracle ? u"CREATE TABLE SPOOLER_LOG ( ID INTEGER NOT NULL PRIMARY KEY, SPOOLER_ID INTEGER NOT NULL, STATUS "
                   u"INTEGER NOT NULL, TIME_STAMP DATE NOT NULL, DESCRIPTION VARCHAR2(255 CHAR) NOT NULL, DETAILS BLOB "
                   u") ROWDEPENDENCIES"
                 : u"CREATE TABLE SPOOLER_LOG ( ID DKEY NOT NULL PRIMARY KEY, SPOOLER_ID DKEY NOT NULL, STATUS "
                   u"INTEGER NOT NULL, TIME_STAMP DDATE NOT NULL, DESCRIPTION DDESCRIPTION NOT NULL, DETAILS DOBJECT )");
  ExecSQL(u"ALTER TABLE SPOOLER_LOG ADD CONSTRAINT FK_SPOOLER_LOG_SPOOLER_ID FOREIGN KEY(SPOOLER_ID) REFERENCES SPOOLER");
  CreateGenerator(u"GEN_SPOOLER_LOG_ID");
  ExecSQL(u"CREATE INDEX SPOOLER_LOG_IDX ON SPOOLER_LOG (SPOOLER_ID)");
  AddSessionResult(result, EndExecSQLSession(70, 100));
  // Empty when all three sessions succeeded; otherwise it holds their failure texts.
  return result;
}

String TMMKolvane::CheckIfModuleAppliedCorrectly() {
  // Only SPOOLER_LOG_IDX, made by the last statement of the last session, is checked.
  if (!IndexExists(mdbArchive, u"SPOOLER_LOG", u"SPOOLER_LOG_IDX")) return u"SPOOLER_LOG_IDX creation failed";
  return {};
}

}  // namespace olvarn
