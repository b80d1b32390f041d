/*
 * Adds state 58 to STATES in the main database and rewires the transitions of states 44, 45 and 46
 * around it. State 58 takes its DATA_CLASS from state 44, which GammeClass reads and caches.
 * Whether state 58 exists is the only marker the check, the apply and the verification use.
 */
#include "tools/rendak/mm_gamme_states.h"

#include "core/format.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMGammeStates, TRendakModule)

bool TMMGammeStates::StateExists(int64_t id) {
  auto query = LockedQuery(mdbMain);
  query->Open(u"select ID from STATES where ID=" + IntToStr(id));
  const bool found = !query->Eof();
  query->Close();
  return found;
}

int64_t TMMGammeStates::GammeClass() {
  // Zero or less counts as not read, so a missing or NULL class is queried again on each call
  // until a positive value is cached.
  if (FGammeClass <= 0) {
    auto query = LockedQuery(mdbMain);
    query->Open(u"select DATA_CLASS from STATES where ID=44");
    if (!query->Eof() && !query->FieldByIndex(0)->IsNull()) FGammeClass = query->FieldByIndex(0)->AsInt64();
    query->Close();
  }
  return FGammeClass;
}

String TMMGammeStates::CheckIfModuleCanBeApplied() {
  // Applicable when state 58 already exists, since the apply then does nothing, or when state 44
  // gives a class.
  if (!StateExists(58) && GammeClass() <= 0) return u"Old states for class TGammesState are not defined";
  return {};
}

String TMMGammeStates::ApplyModule() {
  if (StateExists(58)) return {};
  BeginExecSQLSession(mdbMain, u"Updating states for class TGammesState");
  ExecSQL(u"update STATES set TRANSITION='45 58', NOM='En modification' where ID=44");
  ExecSQL(u"update STATES set TRANSITION='46'" + String(29, u' ') + u"where ID=45");
  ExecSQL(u"update STATES set TRANSITION=''" + String(31, u' ') + u"where ID=46");
  ExecSQL(u"insert into STATES values (58, 'Approbation', 'Gamme en approbation', null, null, " +
          IntToStr(GammeClass()) + u", 16, '44 45')");
  return EndExecSQLSession(0, 100);
}

String TMMGammeStates::CheckIfModuleAppliedCorrectly() {
  if (StateExists(58)) return {};
  return u"Update states for class TGammesState failed";
}

}  // namespace olvarn
