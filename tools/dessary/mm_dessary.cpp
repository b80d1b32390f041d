/*
 * Brings CONTAINER of the main database to the module's shape step by step, so that a run resumes
 * whatever an earlier one left. CheckIfModuleCanBeApplied refuses only when DATA, TIME_STAMP and
 * the index are all present. ApplyModule then runs sessions whose progress ranges chain from 0 to
 * 100; each is skipped when its result already exists, and commits follow the column, fill and NOT
 * NULL stages. The sessions' failure texts are gathered into one answer, empty on success, and
 * CheckIfModuleAppliedCorrectly afterwards reports the first missing piece.
 */
#include "tools/dessary/mm_dessary.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMDessary, TMigrationModule)

String TMMDessary::CheckIfModuleCanBeApplied() {
  // All three must be present to refuse; with any one missing the answer is empty, and ApplyModule
  // skips the parts that exist.
  if (FieldExists(mdbMain, u"CONTAINER", u"DATA") && FieldExists(mdbMain, u"CONTAINER", u"TIME_STAMP") &&
      IndexExists(mdbMain, u"CONTAINER", u"CONTAINER_TIME_STAMP_IDX"))
    return u"Module already applied";
  return {};
}

// Each engine's catalogue is read with its own query. Only the one expected answer ("1", "N" or
// "NO") means NOT NULL; an empty or other answer gives false, so the NOT NULL step runs.
bool TMMDessary::TimeStampIsNotNull() {
  switch (CurDBEngine()) {
    case dbFireBird:
      return OpenSQLValue(mdbMain,
                          u"select coalesce(RDB$NULL_FLAG, 0) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = "
                          u"'CONTAINER' and RDB$FIELD_NAME = 'TIME_STAMP'") == u"1";
    case dbOracle:
      return OpenSQLValue(mdbMain,
                          u"select NULLABLE from USER_TAB_COLUMNS where TABLE_NAME = 'CONTAINER' and "
                          u"COLUMN_NAME = 'TIME_STAMP'") == u"N";
    default:
      // The other engines answer through INFORMATION_SCHEMA, where the names are compared
      // upper-cased and the answer is upper-cased before the test.
      return UpperCase(OpenSQLValue(mdbMain,
                                    u"select IS_NULLABLE from INFORMATION_SCHEMA.COLUMNS where "
                                    u"upper(TABLE_NAME) = 'CONTAINER' and upper(COLUMN_NAME) = 'TIME_STAMP'")) ==
             u"NO";
  }
}

bool TMMDessary::TimeStampIsFilled() {
  // An empty table counts as filled, since its count is "0".
  return OpenSQLValue(mdbMain, u"select count(*) from CONTAINER where TIME_STAMP is null") == u"0";
}

String TMMDessary::ApplyModule() {
  const TDBEngine engine = CurDBEngine();
  const bool oracle = engine == dbOracle;
  const bool interbase = engine == dbFireBird;
  String result;

  if (FieldExists(mdbMain, u"CONTAINER", u"DATA")) {
    // A skipped step still reports the end of its range (here 20), so progress keeps moving along
    // the chain of ranges.
    SkipSession(u"Create DATA field", 20);
  } else {
    BeginExecSQLSession(mdbMain, u"Create DATA field");
    // Oracle gets a BLOB column; every other engine gets the DOBJECT domain.
    ExecSQL(oracle ? u"ALTER TABLE CONTAINER ADD DATA BLOB" : u"ALTER TABLE CONTAINER ADD DATA DOBJECT");
    AddSessionResult(result, EndExecSQLSession(0, 20));
  }

  // On Firebird the NOT NULL time stamp is TS renamed: once TS exists, the
  // old column is on its way out.
  const bool tsExists = interbase && FieldExists(mdbMain, u"CONTAINER", u"TS");
  if (tsExists || FieldExists(mdbMain, u"CONTAINER", u"TIME_STAMP")) {
    SkipSession(u"Create TIME_STAMP field", 40);
  } else {
    BeginExecSQLSession(mdbMain, u"Create TIME_STAMP field");
    ExecSQL(oracle ? u"ALTER TABLE CONTAINER ADD TIME_STAMP DATE" : u"ALTER TABLE CONTAINER ADD TIME_STAMP DDATE");
    AddSessionResult(result, EndExecSQLSession(20, 40));
  }
  // As the tests show, no commit takes place after a failed session, so a failure leaves the
  // earlier steps to the caller's rollback.
  Commit();

  // A column whose every row has its stamp is not stamped again, so a second
  // run does not move them; one null stamp and every row is stamped anew.
  if (tsExists || TimeStampIsFilled()) {
    SkipSession(u"UPDATE TIME_STAMP field", 70);
  } else {
    BeginExecSQLSession(mdbMain, u"UPDATE TIME_STAMP field");
    // Stamps already set and null stamps alike receive the same current time in this one
    // statement.
    ExecSQL(u"UPDATE CONTAINER SET TIME_STAMP=CURRENT_TIMESTAMP");
    AddSessionResult(result, EndExecSQLSession(40, 70));
  }
  Commit();

  // While TS exists the rename of part 2 is unfinished, so notNull is forced false. After a run
  // cut off with TS committed, the fill and the TS creation are skipped, and part 2 copies, drops
  // and renames.
  const bool notNull = TimeStampIsNotNull() && !tsExists;
  if (interbase) {
    if (tsExists || notNull) {
      SkipSession(u"ALTER CONSTRAINT TIME_STAMP field", 71);
    } else {
      BeginExecSQLSession(mdbMain, u"ALTER CONSTRAINT TIME_STAMP field");
      // The default lets a NOT NULL column be added to a table that already has rows.
      ExecSQL(u"alter table CONTAINER add ts timestamp default current_timestamp not null");
      AddSessionResult(result, EndExecSQLSession(70, 71));
    }
    Commit();

    // The NOT NULL time stamp is a new column with a default that takes the
    // values over and then the old column's name.
    if (notNull) {
      SkipSession(u"Create NOT NULL TIME_STAMP constraint (part 2)", 85);
    } else {
      // The four statements split the range 71 to 85, which the test sees as 71, 74.5, 78, 81.5
      // and 85.
      BeginExecSQLSession(mdbMain, u"Create NOT NULL TIME_STAMP constraint (part 2)");
      ExecSQL(u"update CONTAINER set TS=TIME_STAMP");
      ExecSQL(u"alter table CONTAINER drop TIME_STAMP");
      ExecSQL(u"alter table CONTAINER alter TS to TIME_STAMP");
      // The default is dropped after the rename, so it served only to let TS be added.
      ExecSQL(u"alter table CONTAINER alter time_stamp drop default");
      AddSessionResult(result, EndExecSQLSession(71, 85));
    }
  } else if (notNull) {
    SkipSession(u"Create NOT NULL TIME_STAMP constraint", 85);
  } else {
    BeginExecSQLSession(mdbMain, u"Create NOT NULL TIME_STAMP constraint");
    // Each engine has its own syntax; the last branch serves Oracle and any engine not named.
    if (engine == dbMSSQLServer)
      ExecSQL(u"ALTER TABLE CONTAINER ALTER COLUMN TIME_STAMP DDATE NOT NULL");
    else if (engine == dbPostgreSQL)
      ExecSQL(u"ALTER TABLE CONTAINER ALTER COLUMN TIME_STAMP SET NOT NULL");
    else
      ExecSQL(u"ALTER TABLE CONTAINER MODIFY TIME_STAMP NOT NULL");
    AddSessionResult(result, EndExecSQLSession(71, 85));
  }
  // No commit follows the index session, so the index stays in the caller's transaction; the first
  // test rolls it back to show this.
  Commit();

  if (IndexExists(mdbMain, u"CONTAINER", u"CONTAINER_TIME_STAMP_IDX")) {
    SkipSession(u"Create CONTAINER TIME_STAMP index", 100);
  } else {
    BeginExecSQLSession(mdbMain, u"Create CONTAINER TIME_STAMP index");
    ExecSQL(u"create index CONTAINER_TIME_STAMP_IDX on CONTAINER (TIME_STAMP)");
    AddSessionResult(result, EndExecSQLSession(85, 100));
  }
  // Empty when every session succeeded or was skipped.
  return result;
}

// The checks run in order and the first failure is returned, so a missing index is reported before
// a missing column.
String TMMDessary::CheckIfModuleAppliedCorrectly() {
  if (!IndexExists(mdbMain, u"CONTAINER", u"CONTAINER_TIME_STAMP_IDX"))
    return u"CONTAINER_TIME_STAMP_IDX creation failed";
  if (!OpenSQLSuccessful(mdbMain, u"SELECT TIME_STAMP FROM CONTAINER")) return u"TIME_STAMP creation failed";
  if (!OpenSQLSuccessful(mdbMain, u"SELECT DATA FROM CONTAINER")) return u"DATA creation failed";
  return {};
}

}  // namespace olvarn
