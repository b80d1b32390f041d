/*
 * Adds the DATA column to CALENDAR_PLAGES in the main database, as a BLOB on Oracle and as the
 * DOBJECT domain elsewhere. Finding that column both refuses the check and passes the
 * verification.
 */
#include "tools/rendak/mm_plage_parameters.h"

#include "migration/updater_run.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMPlageParameters, TRendakModule)

// FieldExists compares whole column names: METADATA is not DATA.
String TMMPlageParameters::CheckIfModuleCanBeApplied() {
  if (FieldExists(mdbMain, u"CALENDAR_PLAGES", u"DATA")) return kModuleAlreadyApplied;
  return {};
}

String TMMPlageParameters::ApplyModule() {
  BeginExecSQLSession(mdbMain, u"Add CALENDAR_PLAGES.DATA");
  ExecSQL(String(u"ALTER TABLE CALENDAR_PLAGES ADD DATA ") + (DBisOracle() ? u"BLOB" : u"DOBJECT"));
  return EndExecSQLSession(0, 100);
}

String TMMPlageParameters::CheckIfModuleAppliedCorrectly() {
  if (FieldExists(mdbMain, u"CALENDAR_PLAGES", u"DATA")) return {};
  return u"Create CALENDAR_PLAGES.DATA failed";
}

}  // namespace olvarn
