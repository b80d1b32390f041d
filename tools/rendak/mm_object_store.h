// The table OBJECT_STORE, its generator and its unique index on KEY_NAME (main).
#pragma once

#include "tools/rendak/rendak_module.h"

namespace olvarn {

class TMMObjectStore : public TRendakModule {
  OLVARN_CLASS(TMMObjectStore)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

};

}  // namespace olvarn
