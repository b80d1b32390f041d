// PROCESS_IDX.INT_VALUE (main) from a 32-bit to a 64-bit integer column, values kept;
// nothing to do on Oracle, whose integers are wide already.
#pragma once

#include "tools/rendak/rendak_module.h"

namespace olvarn {

class TMMProcessIndex64 : public TRendakModule {
  OLVARN_CLASS(TMMProcessIndex64)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

};

}  // namespace olvarn
