// The work-order module: adds to the main database the index
// ORDRE_FAB_DATE_DEMARRAGE_IDX on the start date of the production orders.
#pragma once

#include "migration/migration_module.h"

namespace olvarn {

class TMMPimlow : public TMigrationModule {
  OLVARN_CLASS(TMMPimlow)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

}  // namespace olvarn
