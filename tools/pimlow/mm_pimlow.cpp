/*
 * Adds the index ORDRE_FAB_DATE_DEMARRAGE_IDX to the main database. The check refuses with
 * kModuleAlreadyApplied once the index exists. The apply runs one creation statement and does not
 * report its failure. So the verification, which looks for the index again, is where a failed
 * creation shows up.
 */
#include "tools/pimlow/mm_pimlow.h"

#include "migration/updater_run.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMPimlow, TMigrationModule)

String TMMPimlow::CheckIfModuleCanBeApplied() {
  if (IndexExists(mdbMain, u"ORDRE_FAB", u"ORDRE_FAB_DATE_DEMARRAGE_IDX")) return kModuleAlreadyApplied;
  return {};
}

String TMMPimlow::ApplyModule() {
  const char16_t kSession[] = u"Create ORDRE_FAB DATE_DEMARRAGE_IDX index";
  BeginExecSQLSession(mdbMain, kSession);
  // Firebird gets the ASCENDING form. Every other engine, including MS SQL Server and Oracle in
  // the tests, gets the plain statement.
  const String sql = CurDBEngine() == dbFireBird
                         ? u"CREATE ASCENDING INDEX ORDRE_FAB_DATE_DEMARRAGE_IDX ON ORDRE_FAB (DATE_DEMARRAGE)"
                         : u"CREATE INDEX ORDRE_FAB_DATE_DEMARRAGE_IDX ON ORDRE_FAB (DATE_DEMARRAGE)";
  // A failed creation is only logged: the verification finds the index missing.
  ExecSQLSuccessful(mdbMain, sql);
  return EndExecSQLSession(0, 100);
}

String TMMPimlow::CheckIfModuleAppliedCorrectly() {
  if (!IndexExists(mdbMain, u"ORDRE_FAB", u"ORDRE_FAB_DATE_DEMARRAGE_IDX"))
    return u"ORDRE_FAB_DATE_DEMARRAGE_IDX creation failed";
  return {};
}

}  // namespace olvarn
