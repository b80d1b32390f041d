#include "tools/ostrel/mm_ostrel.h"

#include "migration/updater_run.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMOstrel, TMigrationModule)

String TMMOstrel::CheckIfModuleCanBeApplied() {
  FExistIndexDOC_RUC_CI_IDX = IndexExists(mdbMain, u"DOCUMENTS", u"DOC_RUC_CI_IDX");
  // The new index is what the module makes: without it the module has work
  // to do, whether the old one is there or not.
  if (IndexExists(mdbMain, u"DOCUMENTS", u"DOC_RUD_CI_IDX")) return kModuleAlreadyApplied;
  return {};
}

String TMMOstrel::ApplyModule() {
  String result;
  if (FExistIndexDOC_RUC_CI_IDX) {
    BeginExecSQLSession(mdbMain, u"drop DOC_RUC_CI_IDX index");
    ExecSQL(u"drop index DOC_RUC_CI_IDX");
    AddSessionResult(result, EndExecSQLSession(0, 50));
  }
  // The new index is made in the same transaction as the drop: when it
  // cannot be made, the answer fails the run, which rolls the drop back.
  BeginExecSQLSession(mdbMain, u"create DOC_RUD_CI_IDX index");
  if (result.empty()) {
    const String sql = CurDBEngine() == dbFireBird
                           ? u"CREATE ASCENDING INDEX DOC_RUD_CI_IDX ON DOCUMENTS COMPUTED BY (UPPER(RUD))"
                           : u"CREATE UNIQUE INDEX DOC_RUD_CI_IDX ON DOCUMENTS (UPPER(RUD))";
    String failure;
    if (!ExecSQLSuccessful(mdbMain, sql, &failure))
      AddSessionResult(result, u"create DOC_RUD_CI_IDX index, SQL Failed:\r\n" + failure + u"\r\n" + sql);
  }
  EndExecSQLSession(50, 100);
  return result;
}

String TMMOstrel::CheckIfModuleAppliedCorrectly() {
  if (!IndexExists(mdbMain, u"DOCUMENTS", u"DOC_RUD_CI_IDX")) return u"DOC_RUD_CI_IDX creation failed";
  return {};
}

}  // namespace olvarn
