/*
 * Adds to TASK_HISTORY in the main database a TIME_STAMP column and an index on it. The column is
 * filled from the closing date, or else the creation date. The apply reads the catalog itself
 * before each step, so it needs no state from the check. The verification requires both the index
 * and a selectable column.
 */
#include "tools/rendak/mm_add_time_stamp_task.h"

#include "migration/updater_run.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMAddTimeStampTask, TRendakModule)

String TMMAddTimeStampTask::CheckIfModuleCanBeApplied() {
  if (FieldExists(mdbMain, u"TASK_HISTORY", u"TIME_STAMP") &&
      IndexExists(mdbMain, u"TASK_HISTORY", u"TASK_HISTORY_TIME_STAMP_IDX"))
    return kModuleAlreadyApplied;
  return {};
}

String TMMAddTimeStampTask::ApplyModule() {
  if (!FieldExists(mdbMain, u"TASK_HISTORY", u"TIME_STAMP")) {
    const String result = AddTimeStampColumn(mdbMain, u"TASK_HISTORY",
                                             u"UPDATE TASK_HISTORY SET TIME_STAMP=COALESCE(DATE_CLOTURE, DATE_CREATION)");
    if (!result.empty()) return result;
  }
  if (!IndexExists(mdbMain, u"TASK_HISTORY", u"TASK_HISTORY_TIME_STAMP_IDX")) {
    BeginExecSQLSession(mdbMain, u"Create TASK_HISTORY TIME_STAMP index");
    ExecSQL(u"create index TASK_HISTORY_TIME_STAMP_IDX on TASK_HISTORY (TIME_STAMP)");
    return EndExecSQLSession(80, 100);
  }
  return {};
}

String TMMAddTimeStampTask::CheckIfModuleAppliedCorrectly() {
  if (!IndexExists(mdbMain, u"TASK_HISTORY", u"TASK_HISTORY_TIME_STAMP_IDX"))
    return u"TASK_HISTORY_TIME_STAMP_IDX creation failed";
  if (!OpenSQLSuccessful(mdbMain, u"SELECT TIME_STAMP FROM TASK_HISTORY")) return u"TIME_STAMP creation failed";
  return {};
}

}  // namespace olvarn
