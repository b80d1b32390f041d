/*
 * Adds a TIME_STAMP column and an index on it to OF_EXECUTIONS in the main database, and to
 * EXEC_OF_HISTORY and EXEC_OPE_HISTORY in the archive. The check records in six flags which of the
 * three columns and three indexes already exist. It refuses with kModuleAlreadyApplied only when
 * all six do. The apply reads those flags to skip what is there, so the check must run first on
 * the same object. The verification reads the catalog again instead of trusting the flags.
 */
#include "tools/rendak/mm_add_fields.h"

#include "migration/updater_run.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMAddFields, TRendakModule)

String TMMAddFields::CheckIfModuleCanBeApplied() {
  FOFExecTimeStamp = FieldExists(mdbMain, u"OF_EXECUTIONS", u"TIME_STAMP");
  FExecOFHistoryTimeStamp = FieldExists(mdbArchive, u"EXEC_OF_HISTORY", u"TIME_STAMP");
  FExecOpeHistoryTimeStamp = FieldExists(mdbArchive, u"EXEC_OPE_HISTORY", u"TIME_STAMP");
  FOFExecTimeStampIdx = IndexExists(mdbMain, u"OF_EXECUTIONS", u"OF_EXECUTIONS_TIME_STAMP_IDX");
  FExecOFHistoryTimeStampIdx = IndexExists(mdbArchive, u"EXEC_OF_HISTORY", u"EXEC_OF_HISTORY_TIME_STAMP_IDX");
  FExecOpeHistoryTimeStampIdx = IndexExists(mdbArchive, u"EXEC_OPE_HISTORY", u"EXEC_OPE_HISTO_TIME_STAMP_IDX");
  // Any one missing piece, say the index on EXEC_OPE_HISTORY, makes the module applicable; the
  // apply then creates only what is missing.
  if (FOFExecTimeStamp && FExecOFHistoryTimeStamp && FExecOpeHistoryTimeStamp && FOFExecTimeStampIdx &&
      FExecOFHistoryTimeStampIdx && FExecOpeHistoryTimeStampIdx)
    return kModuleAlreadyApplied;
  return {};
}

String TMMAddFields::ApplyModule() {
  // Each step builds on the ones before it: the first failure ends the module.
  String result;
  if (!FOFExecTimeStamp) {
    // The CURRENT_TIMESTAMP fallback means no OF_EXECUTIONS row is left without a time stamp, even
    // when both dates are NULL.
    result = AddTimeStampColumn(mdbMain, u"OF_EXECUTIONS",
                                u"UPDATE OF_EXECUTIONS SET TIME_STAMP=COALESCE(DATE_FIN, DATE_DEBUT, CURRENT_TIMESTAMP)");
    if (!result.empty()) return result;
  }
  if (!FOFExecTimeStampIdx) {
    BeginExecSQLSession(mdbMain, u"Create OF_EXECUTIONS TIME_STAMP index");
    ExecSQL(u"create index OF_EXECUTIONS_TIME_STAMP_IDX on OF_EXECUTIONS (TIME_STAMP)");
    result = EndExecSQLSession(80, 100);
    if (!result.empty()) return result;
  }
  if (!FExecOFHistoryTimeStamp) {
    // Unlike OF_EXECUTIONS, the archive fills have no CURRENT_TIMESTAMP fallback, so a row with
    // neither date keeps a NULL time stamp.
    result = AddTimeStampColumn(mdbArchive, u"EXEC_OF_HISTORY",
                                u"UPDATE EXEC_OF_HISTORY SET TIME_STAMP=COALESCE(DATE_FIN, DATE_DEBUT)");
    if (!result.empty()) return result;
  }
  if (!FExecOFHistoryTimeStampIdx) {
    BeginExecSQLSession(mdbArchive, u"Create EXEC_OF_HISTORY TIME_STAMP index");
    ExecSQL(u"create index EXEC_OF_HISTORY_TIME_STAMP_IDX on EXEC_OF_HISTORY (TIME_STAMP)");
    result = EndExecSQLSession(80, 100);
    if (!result.empty()) return result;
  }
  if (!FExecOpeHistoryTimeStamp) {
    result = AddTimeStampColumn(mdbArchive, u"EXEC_OPE_HISTORY",
                                u"UPDATE EXEC_OPE_HISTORY SET TIME_STAMP=COALESCE(DATE_FIN, DATE_DEBUT) where "
                                u"TIME_STAMP is null");
    if (!result.empty()) return result;
  }
  if (!FExecOpeHistoryTimeStampIdx) {
    // Run at once; a failure is logged and found by the verification.
    BeginExecSQLSession(mdbArchive, u"Create EXEC_OPE_HISTO TIME_STAMP index");
    ExecSQLSuccessful(mdbArchive, u"create index EXEC_OPE_HISTO_TIME_STAMP_IDX on EXEC_OPE_HISTORY (TIME_STAMP)");
    result = EndExecSQLSession(80, 100);
  }
  // Empty when nothing was missing; otherwise the answer of the last session that ran, since any
  // earlier failure has already returned.
  return result;
}

String TMMAddFields::CheckIfModuleAppliedCorrectly() {
  if (!IndexExists(mdbMain, u"OF_EXECUTIONS", u"OF_EXECUTIONS_TIME_STAMP_IDX"))
    return u"OF_EXECUTIONS_TIME_STAMP_IDX creation failed";
  // A successful SELECT stands for the column's presence; in each table the index is checked
  // before the column.
  if (!OpenSQLSuccessful(mdbMain, u"SELECT TIME_STAMP FROM OF_EXECUTIONS")) return u"TIME_STAMP creation failed";
  if (!IndexExists(mdbArchive, u"EXEC_OF_HISTORY", u"EXEC_OF_HISTORY_TIME_STAMP_IDX"))
    return u"EXEC_OF_HISTORY_TIME_STAMP_IDX creation failed";
  if (!OpenSQLSuccessful(mdbArchive, u"SELECT TIME_STAMP FROM EXEC_OF_HISTORY"))
    return u"TIME_STAMP creation failed in EXEC_OF_HISTORY";
  if (!IndexExists(mdbArchive, u"EXEC_OPE_HISTORY", u"EXEC_OPE_HISTO_TIME_STAMP_IDX"))
    return u"EXEC_OPE_HISTORY_TIME_STAMP_IDX creation failed";
  if (!OpenSQLSuccessful(mdbArchive, u"SELECT TIME_STAMP FROM EXEC_OPE_HISTORY"))
    return u"TIME_STAMP creation failed in EXEC_OPE_HISTORY";
  return {};
}

}  // namespace olvarn
