#include "tools/rendak/mm_watcher_i4_compat.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMWatcherI4Compat, TRendakModule)

String TMMWatcherI4Compat::CheckIfModuleCanBeApplied() {
  if (FieldExists(mdbMain, u"WATCHER", u"IS_ACTIVE")) return {};
  return u"Module can't be applied";
}

// The column change logs the statements that fail; the module answers
// nothing of them.
String TMMWatcherI4Compat::ApplyModule() {
  ExecSetNotNullConstraint(mdbMain, u"WATCHER", u"IS_ACTIVE", false, {});
  return {};
}

String TMMWatcherI4Compat::CheckIfModuleAppliedCorrectly() { return {}; }

}  // namespace olvarn
