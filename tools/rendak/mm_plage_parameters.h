// The parameter column CALENDAR_PLAGES.DATA (main).
#pragma once

#include "tools/rendak/rendak_module.h"

namespace olvarn {

class TMMPlageParameters : public TRendakModule {
  OLVARN_CLASS(TMMPlageParameters)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

};

}  // namespace olvarn
