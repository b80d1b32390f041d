// The document-reference module: replaces the case-insensitive index on the
// reference of DOCUMENTS in the main database, DOC_RUC_CI_IDX, by
// DOC_RUD_CI_IDX on UPPER(RUD) (unique except on Firebird).
#pragma once

#include "migration/migration_module.h"

namespace olvarn {

class TMMOstrel : public TMigrationModule {
  OLVARN_CLASS(TMMOstrel)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

  // Whether the old index was there when the module was checked.
  bool FExistIndexDOC_RUC_CI_IDX = false;
};

}  // namespace olvarn
