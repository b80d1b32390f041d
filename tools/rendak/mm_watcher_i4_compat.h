// WATCHER.IS_ACTIVE (main) accepts NULL.
#pragma once

#include "tools/rendak/rendak_module.h"

namespace olvarn {

// Applicable only when WATCHER.IS_ACTIVE exists. The apply clears its NOT NULL constraint and
// always answers success, and the verification always passes.
class TMMWatcherI4Compat : public TRendakModule {
  OLVARN_CLASS(TMMWatcherI4Compat)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

};

}  // namespace olvarn
