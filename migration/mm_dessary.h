// The container-parameters module: adds to CONTAINER of the main database the
// data column DATA, the NOT NULL time stamp TIME_STAMP (filled for existing
// rows) and the index CONTAINER_TIME_STAMP_IDX on it.
#pragma once

#include "migration/migration_module.h"

namespace olvarn {

class TMMDessary : public TMigrationModule {
  OLVARN_CLASS(TMMDessary)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

}  // namespace olvarn
