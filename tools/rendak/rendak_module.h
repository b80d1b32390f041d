// What the seven 1.30 to 1.31 modules share: the TIME_STAMP column recipe of
// the execution and task history tables, and the column operations and
// single-value readers they are written with.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "migration/migration_module.h"

namespace olvarn {

class TRendakModule : public TMigrationModule {
  OLVARN_CLASS(TRendakModule)
 public:
  // ---- column operations ----
  // Queue one statement in the open session.
  void ExecRenameField(const String& table, const String& oldName, const String& newName);
  void ExecDeleteField(const String& table, const String& column);
  // Makes the column nullable or not nullable; on Firebird the column is
  // recreated with its domain, values and position. Runs its statements at
  // once and stops at the first one that fails (logged): the copy of the
  // values is never followed by the drop of their column. True when every
  // statement ran.
  bool ExecSetNotNullConstraint(TMigrationDB db, const String& table, const String& column, bool notNull,
                                const String& defaultValue);
  // The column's type as the field definitions give it; empty when the table
  // has no such column.
  String FieldType(TMigrationDB db, const String& table, const String& column);

  // ---- single values ----
  // The first column of every row; a failure is logged and gives an empty list.
  std::unique_ptr<std::vector<int64_t>> OpenSQLGetIntegers(TMigrationDB db, const String& sql);
  // The first value, 0 without one (or on a logged failure).
  int64_t OpenSQLGetInteger(TMigrationDB db, const String& sql);
  // The first column of the first row as text, empty without one.
  String OpenSQLGetString(TMigrationDB db, const String& sql);
  // Raising forms: a failed select raises (after logging it) instead of
  // reading as 0 or "".
  int64_t OpenSQLGetIntegerOrRaise(TMigrationDB db, const String& sql);
  String OpenSQLGetStringOrRaise(TMigrationDB db, const String& sql);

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

 private:
  template <class F>
  void ReadRows(TMigrationDB db, const String& sql, F&& row);  // logs and raises a failure
  // Commits both databases, closes and opens both connexions, starts a
  // transaction on each; false (nothing done) after a failed session.
  bool CommitAndReconnect();
};

}  // namespace olvarn
