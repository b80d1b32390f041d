/*
 * Migration module that adds to the main database's CONTAINER table a DATA blob column and a
 * TIME_STAMP date column, fills TIME_STAMP for existing rows, makes it NOT NULL and indexes it.
 * CheckIfModuleCanBeApplied returns a message when the work is already there, ApplyModule runs the
 * steps in SQL sessions whose progress spans run from 0 to 100 and joins their results, and
 * CheckIfModuleAppliedCorrectly checks the index and each column afterwards.
 */
#include "migration/mm_dessary.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMDessary, TMigrationModule)

String TMMDessary::CheckIfModuleCanBeApplied() {
  // All three must be present for the "already applied" message; if any one is missing, the empty
  // string lets the module run again, even after a partial earlier run.
  if (FieldExists(mdbMain, u"CONTAINER", u"DATA") && FieldExists(mdbMain, u"CONTAINER", u"TIME_STAMP") &&
      IndexExists(mdbMain, u"CONTAINER", u"CONTAINER_TIME_STAMP_IDX"))
    return u"Module already applied";
  return {};
}

String TMMDessary::ApplyModule() {
  const TDBEngine engine = CurDBEngine();
  const bool oracle = engine == dbOracle;
  const bool interbase = engine == dbFireBird;
  String result;

  BeginExecSQLSession(mdbMain, u"Create DATA field");
  // Oracle gets its native BLOB and DATE types; every other engine uses the DOBJECT and DDATE type
  // names.
  ExecSQL(oracle ? u"ALTER TABLE CONTAINER ADD DATA BLOB" : u"ALTER TABLE CONTAINER ADD DATA DOBJECT");
  // Each session is ended with its share of the overall progress (this one 0 to 20 percent), and
  // what it returns is appended to the module's result.
  result += EndExecSQLSession(0, 20);

  BeginExecSQLSession(mdbMain, u"Create TIME_STAMP field");
  ExecSQL(oracle ? u"ALTER TABLE CONTAINER ADD TIME_STAMP DATE" : u"ALTER TABLE CONTAINER ADD TIME_STAMP DDATE");
  result += EndExecSQLSession(20, 40);
  // The new columns are committed before the UPDATE below writes to them.
  Commit();

  BeginExecSQLSession(mdbMain, u"UPDATE TIME_STAMP field");
  // Existing rows get a value now, so the NOT NULL step that follows finds no null time stamps.
  ExecSQL(u"UPDATE CONTAINER SET TIME_STAMP=CURRENT_TIMESTAMP");
  result += EndExecSQLSession(40, 70);
  Commit();

  // On Firebird the column is rebuilt rather than altered: the new ts column is added in its own
  // session (70 to 71), and the second session, opened below, is ended after the branch with the
  // 71 to 85 span.
  if (interbase) {
    BeginExecSQLSession(mdbMain, u"ALTER CONSTRAINT TIME_STAMP field");
    ExecSQL(u"alter table CONTAINER add ts timestamp default current_timestamp not null");
    result += EndExecSQLSession(70, 71);
    Commit();

    // The NOT NULL time stamp is a new column with a default that takes the
    // values over and then the old column's name.
    BeginExecSQLSession(mdbMain, u"Create NOT NULL TIME_STAMP constraint (part 2)");
    ExecSQL(u"update CONTAINER set TS=TIME_STAMP");
    ExecSQL(u"alter table CONTAINER drop TIME_STAMP");
    ExecSQL(u"alter table CONTAINER alter TS to TIME_STAMP");
    ExecSQL(u"alter table CONTAINER alter time_stamp drop default");
  } else {
    BeginExecSQLSession(mdbMain, u"Create NOT NULL TIME_STAMP constraint");
    // SQL Server restates the column type with NOT NULL, PostgreSQL sets the flag alone, and every
    // other engine, Oracle included, uses MODIFY.
    if (engine == dbMSSQLServer)
      ExecSQL(u"ALTER TABLE CONTAINER ALTER COLUMN TIME_STAMP DDATE NOT NULL");
    else if (engine == dbPostgreSQL)
      ExecSQL(u"ALTER TABLE CONTAINER ALTER COLUMN TIME_STAMP SET NOT NULL");
    else
      ExecSQL(u"ALTER TABLE CONTAINER MODIFY TIME_STAMP NOT NULL");
  }
  result += EndExecSQLSession(71, 85);
  Commit();

  BeginExecSQLSession(mdbMain, u"Create CONTAINER TIME_STAMP index");
  ExecSQL(u"create index CONTAINER_TIME_STAMP_IDX on CONTAINER (TIME_STAMP)");
  result += EndExecSQLSession(85, 100);
  return result;
}

// Checks the index first, then TIME_STAMP, then DATA, and returns the first failure; an empty
// string means the module took.
String TMMDessary::CheckIfModuleAppliedCorrectly() {
  if (!IndexExists(mdbMain, u"CONTAINER", u"CONTAINER_TIME_STAMP_IDX"))
    return u"CONTAINER_TIME_STAMP_IDX creation failed";
  if (!OpenSQLSuccessful(mdbMain, u"SELECT TIME_STAMP FROM CONTAINER")) return u"TIME_STAMP creation failed";
  if (!OpenSQLSuccessful(mdbMain, u"SELECT DATA FROM CONTAINER")) return u"DATA creation failed";
  return {};
}

}  // namespace olvarn
