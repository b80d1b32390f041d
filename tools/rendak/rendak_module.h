// What the seven 1.30 to 1.31 modules share: the TIME_STAMP column recipe of
// the execution and task history tables.
#pragma once

#include "migration/migration_module.h"

namespace olvarn {

class TRendakModule : public TMigrationModule {
  OLVARN_CLASS(TRendakModule)

 protected:
  // The TIME_STAMP column of an execution or task history table: added, filled
  // by `fillSQL`, then made NOT NULL. Each step runs only when the one before
  // it succeeded; the answer holds the first failure. `resume` (a column TS
  // left by an interrupted run beside TIME_STAMP): the column is there and
  // only the fill and the NOT NULL steps run.
  String AddTimeStampColumn(TMigrationDB db, const String& table, const String& fillSQL, bool resume);
  // Whether the table's TIME_STAMP column is in place: there, and no TS column
  // of an interrupted NOT NULL step beside it.
  bool TimeStampDone(TMigrationDB db, const String& table);
  // Whether an interrupted run left the TS column of the NOT NULL step.
  bool TimeStampInterrupted(TMigrationDB db, const String& table);
};

}  // namespace olvarn
