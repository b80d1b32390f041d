// The container-parameters module: adds to CONTAINER of the main database the
// data column DATA, the NOT NULL time stamp TIME_STAMP (filled for existing
// rows) and the index CONTAINER_TIME_STAMP_IDX on it.
//
// The module commits between its steps, so a run can stop (killed, cut off)
// with part of the structure made. Each step is skipped when its result is
// already there, so a later run completes what an interrupted one began.
#pragma once

#include "migration/migration_module.h"

namespace olvarn {

class TMMDessary : public TMigrationModule {
  OLVARN_CLASS(TMMDessary)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

 private:
  // TIME_STAMP refuses nulls (the NOT NULL step is done); false when unknown.
  bool TimeStampIsNotNull();
  // No row of CONTAINER has a null TIME_STAMP; false when unknown.
  bool TimeStampIsFilled();
};

}  // namespace olvarn
