// What the seven 1.30 to 1.31 modules share: the TIME_STAMP column recipe of
// the execution and task history tables.
#pragma once

#include "migration/migration_module.h"

namespace olvarn {

class TRendakModule : public TMigrationModule {
  OLVARN_CLASS(TRendakModule)

 protected:
  // The TIME_STAMP column of an execution or task history table: added,
  // filled by `fillSQL`, then made NOT NULL. Each step runs only when the one
  // before it succeeded; the answer holds the first failure.
  String AddTimeStampColumn(TMigrationDB db, const String& table, const String& fillSQL);
};

}  // namespace olvarn
