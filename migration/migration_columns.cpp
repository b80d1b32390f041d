// Changes of a column in place (rename, drop, nullability) and the readers of
// single values of the migration modules.
#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "core/x_string_list.h"
#include "data/std_sdb.h"
#include "migration/migration_module.h"

namespace olvarn {

namespace {

// The class name, then the message; both the readers' log lines and ExecSetNotNullConstraint's
// answers use this text.
String FailureText(const Exception& e) { return e.ClassName() + u", " + e.Message(); }

// A lost connexion is the only failure that the Get* readers and ExecSetNotNullConstraint raise
// again rather than absorb.
bool LinkLost(const Exception& e) { return e.InheritsFrom(&stdsdb::ESDBLostConnexion::StaticClass()); }

const char16_t kSetNotNull[] = u"ExecSetNotNullConstraint";

}  // namespace

void TMigrationModule::ExecRenameField(const String& tableName, const String& oldName, const String& newName) {
  // Each branch uses its own dialect: SQL Server renames through sp_rename with 'table.old'.
  // Oracle uses RENAME COLUMN. Every other engine uses Firebird's ALTER COLUMN old TO new.
  if (DBisMSSQL())
    ExecSQL(u"EXEC [sp_rename] '" + tableName + u"." + oldName + u"', '" + newName + u"', 'COLUMN'");
  else if (DBisOracle())
    ExecSQL(u"ALTER TABLE " + tableName + u" RENAME COLUMN " + oldName + u" to " + newName);
  else
    ExecSQL(u"ALTER TABLE " + tableName + u" ALTER COLUMN " + oldName + u" to " + newName);
}

void TMigrationModule::ExecDeleteField(const String& tableName, const String& fieldName) {
  // The Interbase dialect is written without the COLUMN keyword.
  if (DBisInterbase())
    ExecSQL(u"alter table " + tableName + u" drop " + fieldName);
  else
    ExecSQL(u"alter table " + tableName + u" drop column " + fieldName);
}

// FieldDefs is comma text of name=type items, matched without regard to case.
// "ID=integer,NAME=varchar(20)" with fieldName "name" yields "varchar(20)". No match yields an
// empty string.
String TMigrationModule::FieldType(TMigrationDB migrationDB, const String& tableName, const String& fieldName) {
  TXStringList defs;
  defs.SetCommaText(GetConnexion(migrationDB)->FieldDefs(tableName));
  String type;
  for (int i = 0; i < defs.Count(); ++i) {
    if (SameText(defs.GetName(i), fieldName)) {
      const String& item = defs[i];
      type = item.substr(item.find(u'=') + 1);
      break;
    }
  }
  ProcessMigrationMessages();
  return type;
}

std::unique_ptr<TInt64List> TMigrationModule::OpenSQLReadIntegers(TMigrationDB migrationDB, const String& sql) {
  auto list = std::make_unique<TInt64List>();
  {
    // The locked query is held only inside this block, so ProcessMigrationMessages runs after it
    // is released.
    auto query = LockedQuery(migrationDB);
    try {
      query->SetSQLText(sql);
      // Closes the query on the error path; on success Close has already run and Active is false.
      TScopeExit closeIfOpen([&] { if (query->Active()) query->Close(); });
      query->Open();
      while (!query->Eof()) {
        TSDBField* f = query->FieldByIndex(0);
        // A NULL in the first column is read as 0.
        list->Add(f->IsNull() ? 0 : f->AsInt64());
        query->Next();
      }
      query->Close();
    } catch (const Exception& e) {
      DoLog(u"OpenSQL Failed: " + sql + u"\r\n" + FailureText(e));
      // Raises the original exception again after logging, so callers can still tell a lost link
      // apart.
      throw;
    }
  }
  ProcessMigrationMessages();
  return list;
}

std::unique_ptr<TInt64List> TMigrationModule::OpenSQLGetIntegers(TMigrationDB migrationDB, const String& sql) {
  // Any failure other than a lost link gives an empty list.
  try {
    return OpenSQLReadIntegers(migrationDB, sql);
  } catch (const Exception& e) {
    // Logged by the reader; values read before the failure are dropped.
    if (LinkLost(e)) throw;
  }
  ProcessMigrationMessages();
  return std::make_unique<TInt64List>();
}

int64_t TMigrationModule::OpenSQLReadInteger(TMigrationDB migrationDB, const String& sql) {
  auto list = OpenSQLReadIntegers(migrationDB, sql);
  // No rows gives 0, the same as a NULL value.
  return list->Count() > 0 ? (*list)[0] : 0;
}

int64_t TMigrationModule::OpenSQLGetInteger(TMigrationDB migrationDB, const String& sql) {
  // A failure also gives 0, so 0 cannot tell an error from a real zero.
  auto list = OpenSQLGetIntegers(migrationDB, sql);
  return list->Count() > 0 ? (*list)[0] : 0;
}

// Only the first row's first column is read; no rows or a NULL gives an empty string.
String TMigrationModule::OpenSQLReadString(TMigrationDB migrationDB, const String& sql) {
  String value;
  {
    auto query = LockedQuery(migrationDB);
    try {
      query->SetSQLText(sql);
      TScopeExit closeIfOpen([&] { if (query->Active()) query->Close(); });
      query->Open();
      if (!query->Eof()) {
        TSDBField* f = query->FieldByIndex(0);
        if (!f->IsNull()) value = f->AsString();
      }
      query->Close();
    } catch (const Exception& e) {
      DoLog(u"OpenSQL Failed: " + sql + u"\r\n" + FailureText(e));
      throw;
    }
  }
  ProcessMigrationMessages();
  return value;
}

String TMigrationModule::OpenSQLGetString(TMigrationDB migrationDB, const String& sql) {
  try {
    return OpenSQLReadString(migrationDB, sql);
  } catch (const Exception& e) {
    if (LinkLost(e)) throw;
  }
  ProcessMigrationMessages();
  return {};
}

bool TMigrationModule::CommitAndReconnect() {
  if (SessionFailed()) {
    DoLog(u"Reconnect skipped: an earlier session failed");
    ProcessMigrationMessages();
    return false;
  }
  // A run asked to stop commits nothing more.
  RunStatementHook();
  // Both databases commit before either closes, so no reopen drops the other's uncommitted work;
  // an exception from any step propagates.
  MainDB->Commit();
  ArchiveDB->Commit();
  MainDB->Close();
  MainDB->Open();
  ArchiveDB->Close();
  ArchiveDB->Open();
  MainDB->StartTransaction(tmNormal);
  ArchiveDB->StartTransaction(tmNormal);
  ProcessMigrationMessages();
  if (OnCommitted) OnCommitted();
  return true;
}

// Returns an empty string on success, else a message that starts with kSetNotNull.
String TMigrationModule::ExecSetNotNullConstraint(TMigrationDB migrationDB, const String& tableName,
                                                  const String& fieldName, bool notNull,
                                                  const String& defaultValue) {
  String result;
  // One statement at once; false (and the answer set) when it fails.
  auto run = [&](const String& sql) {
    // result keeps the last failure and a later success does not clear it; callers chain steps
    // with && so the first failure stops the rest.
    String failure;
    if (ExecSQLSuccessful(migrationDB, sql, &failure)) return true;
    result = String(kSetNotNull) + u", SQL Failed:\r\n" + failure + u"\r\n" + sql;
    return false;
  };
  const String nullWords = notNull ? u"not null" : u"null";

  if (DBisMSSQL()) {
    // SQL Server's alter column needs the full type, so an empty type means the column was not
    // found.
    const String type = FieldType(migrationDB, tableName, fieldName);
    if (type.empty()) return String(kSetNotNull) + u": no column " + tableName + u"." + fieldName;
    run(u"alter table " + tableName + u" alter column " + fieldName + u" " + type + u" " + nullWords);
    return result;
  }
  if (DBisOracle()) {
    run(u"alter table " + tableName + u" modify (" + fieldName + u" " + nullWords + u")");
    return result;
  }

  // Firebird: the column is recreated with its domain at its position.
  const String tmpName = fieldName + u"_tmp";
  const String where = u"' and RDB$FIELD_NAME='";
  auto domainOf = [&](const String& column) {
    return Trim(OpenSQLReadString(migrationDB, u"select RDB$FIELD_SOURCE from RDB$RELATION_FIELDS where "
                                               u"RDB$RELATION_NAME='" +
                                                   tableName + where + column + u"'"));
  };
  int64_t rows = 0;
  int64_t position = 0;
  String domain, tmpDomain;
  try {
    // The row count picks the path: an empty table lets the column be dropped and added again
    // without copying data.
    rows = OpenSQLReadInteger(migrationDB, u"select count(*) from " + tableName);
    domain = domainOf(fieldName);
    // The copy is looked up in upper case, the form in which Firebird stores unquoted names.
    tmpDomain = domainOf(AnsiUpperCase(tmpName));
    if (!domain.empty())
      position = OpenSQLReadInteger(migrationDB, u"select RDB$FIELD_POSITION from RDB$RELATION_FIELDS where "
                                                 u"RDB$RELATION_NAME='" +
                                                     tableName + where + fieldName + u"'");
  } catch (const Exception& e) {
    if (LinkLost(e)) throw;
    // Any failure other than a lost link is returned as text, and no change is made.
    return String(kSetNotNull) + u", OpenSQL Failed:\r\n" + FailureText(e);
  }
  const String alter = u"alter table " + tableName + u" ";

  // Without the column but with its copy, a previous call stopped after the drop.
  if (domain.empty()) {
    if (tmpDomain.empty()) return String(kSetNotNull) + u": no column " + tableName + u"." + fieldName;
    // An earlier call dropped the column after its copy was made: only the
    // rename of the copy is left to do.
    DoLog(String(kSetNotNull) + u": " + tableName + u"." + tmpName + u" taken up again");
    if (run(alter + u"alter column " + tmpName + u" to " + fieldName) && notNull)
      run(alter + u"alter column " + fieldName + u" DROP DEFAULT");
    return result;
  }
  if (!tmpDomain.empty()) {
    // A copy of an earlier, interrupted call; the column still holds the values.
    DoLog(String(kSetNotNull) + u": " + tableName + u"." + tmpName + u" of an earlier call dropped");
    // The leftover copy is dropped and committed before a new copy of the same name is added.
    if (!run(alter + u"drop " + tmpName) || !CommitAndReconnect())
      return result.empty() ? String(kSetNotNull) + u": an earlier session failed" : result;
  }
  // RDB$FIELD_POSITION counts from 0, the POSITION clause from 1.
  const String positionSQL = alter + u"alter column " + fieldName + u" POSITION " + IntToStr(position + 1);
  // An added column goes last, so the POSITION step restores its place: stored position 2 becomes
  // POSITION 3.
  if (rows == 0) {
    if (run(alter + u"drop " + fieldName) &&
        run(alter + u"add " + fieldName + u" " + domain + (notNull ? u" not null" : u"")))
      run(positionSQL);
    return result;
  }
  // With notNull, the copy gets defaultValue so that existing rows satisfy NOT NULL when it is
  // added.
  const String addCopy = alter + u"add " + tmpName + u" " + domain +
                         (notNull ? u" default " + defaultValue + u" not null" : String());
  if (!run(addCopy)) return result;
  // The copy column must be committed before it can be filled.
  if (!CommitAndReconnect()) return String(kSetNotNull) + u": an earlier session failed";
  // Each step depends on the one before: copy the values, drop the original, rename the copy,
  // restore its position, then drop the default that the copy needed.
  if (run(u"update " + tableName + u" set " + tmpName + u"=" + fieldName) && run(alter + u"drop " + fieldName) &&
      run(alter + u"alter column " + tmpName + u" to " + fieldName) && run(positionSQL) && notNull)
    run(alter + u"alter column " + fieldName + u" DROP DEFAULT");
  return result;
}

}  // namespace olvarn
