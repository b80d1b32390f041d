// The approval state 58 of production routings (class TGammesState) in STATES (main),
// between the states 44, 45 and 46 of that class.
#pragma once

#include "tools/rendak/rendak_module.h"

namespace olvarn {

class TMMGammeStates : public TRendakModule {
  OLVARN_CLASS(TMMGammeStates)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

  // The class of the routing states: DATA_CLASS of state 44, 0 until read.
  int64_t GammeClass();
  bool StateExists(int64_t id);

 private:
  int64_t FGammeClass = 0;
};

}  // namespace olvarn
