#include "tools/rendak/mm_process_index64.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMProcessIndex64, TRendakModule)

String TMMProcessIndex64::CheckIfModuleCanBeApplied() {
  if (DBisOracle()) return {};
  const String type = FieldType(mdbMain, u"PROCESS_IDX", u"INT_VALUE");
  if (type == u"INT64" || type == u"INTEGER") return {};
  return u"INT_VALUE is not an INTEGER";
}

String TMMProcessIndex64::ApplyModule() {
  if (DBisOracle()) return {};
  // The values stay in INT_VALUE_OLD until they are in the new column: every
  // step runs only when the one before it succeeded (a failed update is never
  // followed by the drop of its source).
  BeginExecSQLSession(mdbMain, u"Rename field");
  ExecRenameField(u"PROCESS_IDX", u"INT_VALUE", u"INT_VALUE_OLD");
  String result = EndExecSQLSession(0, 25);
  if (!result.empty()) return result;
  Commit();
  BeginExecSQLSession(mdbMain, u"Add INT64 field");
  ExecSQL(u"ALTER TABLE PROCESS_IDX ADD INT_VALUE DKEY");
  result = EndExecSQLSession(25, 50);
  if (!result.empty()) return result;
  Commit();
  BeginExecSQLSession(mdbMain, u"Update and drop");
  ExecSQL(u"update PROCESS_IDX set INT_VALUE=INT_VALUE_OLD");
  ExecDeleteField(u"PROCESS_IDX", u"INT_VALUE_OLD");
  return EndExecSQLSession(50, 100);
}

String TMMProcessIndex64::CheckIfModuleAppliedCorrectly() {
  if (DBisOracle()) return {};
  if (FieldType(mdbMain, u"PROCESS_IDX", u"INT_VALUE") != u"INT64") return u"INT_VALUE is not an INT64";
  return {};
}

}  // namespace olvarn
