// The TIME_STAMP column and its index in OF_EXECUTIONS (main), EXEC_OF_HISTORY and
// EXEC_OPE_HISTORY (archive).
#pragma once

#include "tools/rendak/rendak_module.h"

namespace olvarn {

class TMMAddFields : public TRendakModule {
  OLVARN_CLASS(TMMAddFields)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

  // Set by the check, read by the apply: what is already there.
  bool FOFExecTimeStamp = false;
  bool FExecOFHistoryTimeStamp = false;
  bool FExecOpeHistoryTimeStamp = false;
  bool FOFExecTimeStampIdx = false;
  bool FExecOFHistoryTimeStampIdx = false;
  bool FExecOpeHistoryTimeStampIdx = false;
};

}  // namespace olvarn
