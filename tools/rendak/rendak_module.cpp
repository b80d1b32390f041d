/*
 * Runs the TIME_STAMP recipe as three SQL sessions in a row. Each session is opened with a caption
 * and closed with a progress range. Only the NOT NULL step is written per engine.
 */
#include "tools/rendak/rendak_module.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TRendakModule, TMigrationModule)

String TRendakModule::AddTimeStampColumn(TMigrationDB db, const String& table, const String& fillSQL) {
  BeginExecSQLSession(db, u"Create TIME_STAMP field");
  // Oracle gets a plain DATE column. The other engines get the DDATE domain.
  ExecSQL(u"ALTER TABLE " + table + u" ADD TIME_STAMP " + (DBisOracle() ? u"DATE" : u"DDATE"));
  String result = EndExecSQLSession(0, 20);
  if (!result.empty()) return result;
  // The added column is committed before the fill statement writes to it.
  Commit();
  BeginExecSQLSession(db, u"UPDATE TIME_STAMP field");
  ExecSQL(fillSQL);
  result = EndExecSQLSession(20, 60);
  if (!result.empty()) return result;
  BeginExecSQLSession(db, u"Create NOT NULL TIME_STAMP constraint");
  if (DBisInterbase()) {
    // InterBase builds a NOT NULL copy: TS is added with a default and filled from TIME_STAMP.
    // Then the old column is dropped, TS is renamed to TIME_STAMP and its default is removed.
    ExecSQL(u"alter table " + table + u" add ts timestamp default current_timestamp not null");
    // Its failure is not the answer: the copy into TS that follows fails then,
    // before the old column is dropped.
    EndExecSQLSession(60, 61);
    Commit();
    BeginExecSQLSession(db, u"Create NOT NULL TIME_STAMP constraint (part 2)");
    // A row whose TIME_STAMP stayed NULL makes this copy fail, so the old column is kept.
    ExecSQL(u"update " + table + u" set TS=TIME_STAMP");
    ExecSQL(u"alter table " + table + u" drop TIME_STAMP");
    ExecSQL(u"alter table " + table + u" alter TS to TIME_STAMP");
    ExecSQL(u"alter table " + table + u" alter time_stamp drop default");
  } else if (DBisMSSQL()) {
    ExecSQL(u"ALTER TABLE " + table + u" ALTER COLUMN TIME_STAMP DDATE NOT NULL");
  } else if (DBisOracle()) {
    ExecSQL(u"ALTER TABLE " + table + u" MODIFY TIME_STAMP NOT NULL");
  }
  return EndExecSQLSession(60, 80);
}

}  // namespace olvarn
