#include "tools/rendak/rendak_module.h"

#include "core/exceptions.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "data/std_sdb.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TRendakModule, TMigrationModule)

namespace {

// A lost link is no answer to what a select asks: it always leaves the module.
bool IsLostLink(const Exception& e) { return e.InheritsFrom(&stdsdb::ESDBLostConnexion::StaticClass()); }

}  // namespace

void TRendakModule::ExecRenameField(const String& table, const String& oldName, const String& newName) {
  if (DBisMSSQL())
    ExecSQL(u"EXEC [sp_rename] '" + table + u"." + oldName + u"', '" + newName + u"', 'COLUMN'");
  else if (DBisOracle())
    ExecSQL(u"ALTER TABLE " + table + u" RENAME COLUMN " + oldName + u" to " + newName);
  else
    ExecSQL(u"ALTER TABLE " + table + u" ALTER COLUMN " + oldName + u" to " + newName);
}

void TRendakModule::ExecDeleteField(const String& table, const String& column) {
  if (DBisInterbase())
    ExecSQL(u"alter table " + table + u" drop " + column);
  else
    ExecSQL(u"alter table " + table + u" drop column " + column);
}

String TRendakModule::FieldType(TMigrationDB db, const String& table, const String& column) {
  TXStringList defs;
  defs.SetCommaText(GetConnexion(db)->FieldDefs(table));
  const int i = defs.IndexOfName(column);
  ProcessMigrationMessages();
  return i < 0 ? String() : defs.GetValue(column);
}

template <class F>
void TRendakModule::ReadRows(TMigrationDB db, const String& sql, F&& row) {
  TSDBQuery* query = CreateLockedQuery(db);
  try {
    query->Open(sql);
    while (!query->Eof()) {
      row(query->FieldByIndex(0));
      query->Next();
    }
    query->Close();
  } catch (const Exception& e) {
    DoLog(u"OpenSQL Failed: " + sql + u"\r\n" + e.ClassName() + u", " + e.Message());
    ReleaseLockedQuery(query);
    ProcessMigrationMessages();
    throw;
  }
  ReleaseLockedQuery(query);
  ProcessMigrationMessages();
}

std::unique_ptr<std::vector<int64_t>> TRendakModule::OpenSQLGetIntegers(TMigrationDB db, const String& sql) {
  auto values = std::make_unique<std::vector<int64_t>>();
  try {
    ReadRows(db, sql, [&](TSDBField* f) { values->push_back(f->IsNull() ? 0 : f->AsInt64()); });
  } catch (const Exception& e) {
    if (IsLostLink(e)) throw;
    // Values read before the failure are no answer.
    values->clear();
  }
  return values;
}

int64_t TRendakModule::OpenSQLGetInteger(TMigrationDB db, const String& sql) {
  auto values = OpenSQLGetIntegers(db, sql);
  return values->empty() ? 0 : values->front();
}

String TRendakModule::OpenSQLGetString(TMigrationDB db, const String& sql) {
  try {
    return OpenSQLGetStringOrRaise(db, sql);
  } catch (const Exception& e) {
    if (IsLostLink(e)) throw;
    return {};
  }
}

int64_t TRendakModule::OpenSQLGetIntegerOrRaise(TMigrationDB db, const String& sql) {
  std::vector<int64_t> values;
  ReadRows(db, sql, [&](TSDBField* f) { values.push_back(f->IsNull() ? 0 : f->AsInt64()); });
  return values.empty() ? 0 : values.front();
}

String TRendakModule::OpenSQLGetStringOrRaise(TMigrationDB db, const String& sql) {
  String value;
  bool first = true;
  ReadRows(db, sql, [&](TSDBField* f) {
    if (first && !f->IsNull()) value = f->AsString();
    first = false;
  });
  return value;
}

bool TRendakModule::CommitAndReconnect() {
  // Nothing of a module that failed earlier is committed.
  if (SessionFailed()) {
    DoLog(u"Commit skipped: an earlier session failed");
    return false;
  }
  MainDB->Commit();
  ArchiveDB->Commit();
  MainDB->Close();
  MainDB->Open();
  ArchiveDB->Close();
  ArchiveDB->Open();
  MainDB->StartTransaction(tmNormal);
  ArchiveDB->StartTransaction(tmNormal);
  ProcessMigrationMessages();
  return true;
}

bool TRendakModule::ExecSetNotNullConstraint(TMigrationDB db, const String& table, const String& column,
                                             bool notNull, const String& defaultValue) {
  const String nullWord = notNull ? u"not null" : u"null";
  if (DBisMSSQL())
    return ExecSQLSuccessful(db, u"alter table " + table + u" alter column " + column + u" " +
                                     FieldType(db, table, column) + u" " + nullWord);
  if (DBisOracle()) return ExecSQLSuccessful(db, u"alter table " + table + u" modify (" + column + u" " + nullWord + u")");
  // Firebird: the column is made again from its domain. What the recipe reads
  // must be true values: a failed count read as 0 would drop a filled column.
  int64_t rows = 0, position = 0;
  String domain;
  try {
    rows = OpenSQLGetIntegerOrRaise(db, u"select count(*) from " + table);
    const String where = u" from RDB$RELATION_FIELDS where RDB$RELATION_NAME='" + table +
                         u"' and RDB$FIELD_NAME='" + column + u"'";
    domain = Trim(OpenSQLGetStringOrRaise(db, u"select RDB$FIELD_SOURCE" + where));
    // Stored from 0, given to ALTER ... POSITION from 1.
    position = OpenSQLGetIntegerOrRaise(db, u"select RDB$FIELD_POSITION" + where) + 1;
  } catch (const Exception&) {
    return false;
  }
  if (domain.empty()) {
    DoLog(u"ExecSetNotNullConstraint: " + table + u"." + column + u" not found");
    return false;
  }
  const String alter = u"alter table " + table;
  const String positionSQL = alter + u" alter column " + column + u" POSITION " + IntToStr(position);
  auto run = [&](const std::vector<String>& statements) {
    for (const String& sql : statements)
      if (!ExecSQLSuccessful(db, sql)) return false;
    return true;
  };
  if (rows == 0)
    return run({alter + u" drop " + column, alter + u" add " + column + u" " + domain + (notNull ? u" not null" : u""),
                positionSQL});
  const String tmp = column + u"_tmp";
  const String add = notNull ? alter + u" add " + tmp + u" " + domain + u" default " + defaultValue + u" not null"
                             : alter + u" add " + tmp + u" " + domain;
  // The copy column of an interrupted run is used again.
  if (!FieldExists(db, table, tmp)) {
    if (!run({add}) || !CommitAndReconnect()) return false;
  }
  std::vector<String> rest = {u"update " + table + u" set " + tmp + u"=" + column, alter + u" drop " + column,
                              alter + u" alter column " + tmp + u" to " + column, positionSQL};
  if (notNull) rest.push_back(alter + u" alter column " + column + u" DROP DEFAULT");
  return run(rest);
}

bool TRendakModule::TimeStampInterrupted(TMigrationDB db, const String& table) {
  return DBisInterbase() && FieldExists(db, table, u"TS") && FieldExists(db, table, u"TIME_STAMP");
}

bool TRendakModule::TimeStampDone(TMigrationDB db, const String& table) {
  return FieldExists(db, table, u"TIME_STAMP") && !TimeStampInterrupted(db, table);
}

String TRendakModule::AddTimeStampColumn(TMigrationDB db, const String& table, const String& fillSQL, bool resume) {
  String result;
  if (resume) {
    SkipSession(u"Create TIME_STAMP field", 20);
  } else {
    BeginExecSQLSession(db, u"Create TIME_STAMP field");
    ExecSQL(u"ALTER TABLE " + table + u" ADD TIME_STAMP " + (DBisOracle() ? u"DATE" : u"DDATE"));
    result = EndExecSQLSession(0, 20);
    if (!result.empty()) return result;
    Commit();
  }
  BeginExecSQLSession(db, u"UPDATE TIME_STAMP field");
  ExecSQL(fillSQL);
  result = EndExecSQLSession(20, 60);
  if (!result.empty()) return result;
  BeginExecSQLSession(db, u"Create NOT NULL TIME_STAMP constraint");
  if (DBisInterbase()) {
    if (!resume) {
      ExecSQL(u"alter table " + table + u" add ts timestamp default current_timestamp not null");
      // A failure here is the module's answer: the copy below needs the column.
      result = EndExecSQLSession(60, 61);
      if (!result.empty()) return result;
      Commit();
    } else {
      EndExecSQLSession(60, 61);
    }
    BeginExecSQLSession(db, u"Create NOT NULL TIME_STAMP constraint (part 2)");
    ExecSQL(u"update " + table + u" set TS=TIME_STAMP");
    ExecSQL(u"alter table " + table + u" drop TIME_STAMP");
    ExecSQL(u"alter table " + table + u" alter TS to TIME_STAMP");
    ExecSQL(u"alter table " + table + u" alter time_stamp drop default");
  } else if (DBisMSSQL()) {
    ExecSQL(u"ALTER TABLE " + table + u" ALTER COLUMN TIME_STAMP DDATE NOT NULL");
  } else if (DBisOracle()) {
    ExecSQL(u"ALTER TABLE " + table + u" MODIFY TIME_STAMP NOT NULL");
  }
  return EndExecSQLSession(60, 80);
}

}  // namespace olvarn
