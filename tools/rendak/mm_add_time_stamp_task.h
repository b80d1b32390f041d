// The TIME_STAMP column and its index in TASK_HISTORY (main).
#pragma once

#include "tools/rendak/rendak_module.h"

namespace olvarn {

class TMMAddTimeStampTask : public TRendakModule {
  OLVARN_CLASS(TMMAddTimeStampTask)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

};

}  // namespace olvarn
