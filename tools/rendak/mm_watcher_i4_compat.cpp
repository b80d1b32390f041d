#include "tools/rendak/mm_watcher_i4_compat.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMWatcherI4Compat, TRendakModule)

String TMMWatcherI4Compat::CheckIfModuleCanBeApplied() {
  if (FieldExists(mdbMain, u"WATCHER", u"IS_ACTIVE")) return {};
  return u"Module can't be applied";
}

// A failed statement of the column change is the module's answer: the run
// stops there, before any later module builds on the column.
String TMMWatcherI4Compat::ApplyModule() {
  return ExecSetNotNullConstraint(mdbMain, u"WATCHER", u"IS_ACTIVE", false, {});
}

String TMMWatcherI4Compat::CheckIfModuleAppliedCorrectly() {
  if (!FieldExists(mdbMain, u"WATCHER", u"IS_ACTIVE")) return u"WATCHER.IS_ACTIVE is missing";
  // What the catalogue of the engine says of the column (and, on Firebird, of its domain).
  String nullable;
  if (DBisOracle())
    nullable = OpenSQLReadString(
        mdbMain, u"select case when NULLABLE='Y' then 1 else 0 end from USER_TAB_COLUMNS where "
                 u"TABLE_NAME='WATCHER' and COLUMN_NAME='IS_ACTIVE'");
  else if (DBisMSSQL())
    nullable = OpenSQLReadString(
        mdbMain, u"select COLUMNPROPERTY(OBJECT_ID('WATCHER'), 'IS_ACTIVE', 'AllowsNull')");
  else if (DBisInterbase())
    nullable = OpenSQLReadString(
        mdbMain, u"select case when coalesce(R.RDB$NULL_FLAG, 0) = 0 and coalesce(F.RDB$NULL_FLAG, 0) = 0 then 1 "
                 u"else 0 end from RDB$RELATION_FIELDS R join RDB$FIELDS F on F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE "
                 u"where R.RDB$RELATION_NAME='WATCHER' and R.RDB$FIELD_NAME='IS_ACTIVE'");
  else
    return {};
  if (Trim(nullable) != u"1") return u"WATCHER.IS_ACTIVE still refuses NULL";
  return {};
}

}  // namespace olvarn
