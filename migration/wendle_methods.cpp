// The module methods that Wendle's modules use: a statement with a binary
// parameter, the removal of a table's auto-increment (a rebuild on SQL
// Server), the next identifier of a table and a list of identifiers.
#include <memory>

#include "core/app_settings.h"
#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "migration/migration_module.h"
#include "migration/reference_definitions.h"
#include "migration/table_rebuild.h"
#include "model/structure_model.h"

namespace olvarn {

namespace {

String FailureText(const String& sql, const Exception& e) {
  return u"OpenSQL Failed: " + sql + u"\r\n" + e.ClassName() + u", " + e.Message();
}

}  // namespace

bool TMigrationModule::ExecSQLWithBlobParam(TMigrationDB migrationDB, const String& sql, const String& fieldName,
                                            const RawByteString& fieldValue) {
  bool done = false;
  {
    auto query = LockedQuery(migrationDB);
    try {
      query->SetSQLText(sql);
      query->SetBlobParam(fieldName, fieldValue);
      query->ExecSQL();
      done = true;
    } catch (const Exception& e) {
      DoLog(FailureText(sql, e));
    }
  }
  ProcessMigrationMessages();
  return done;
}

void TMigrationModule::DropAutoIncrement(TMigrationDB migrationDB, const String& tableName) {
  const String generator = u"GEN_" + tableName + u"_ID";
  if (!DBisMSSQL()) {
    ExecSQL(u"DROP TRIGGER ADD_" + tableName + u"_ID");
    return;
  }
  ExecSQL(u"DELETE FROM _SEQUENCES WHERE SEQUENCE_NAME='" + generator + u"'");
  // The last identity value handed out, read before the rebuild drops the
  // table. Identity columns are 64-bit: the value is read as such.
  int64_t counter = 0;
  {
    const String sql = u"SELECT IDENT_CURRENT('" + tableName + u"')";
    auto query = LockedQuery(migrationDB);
    try {
      query->Open(sql);
      if (!query->Eof() && !query->FieldByIndex(0)->IsNull()) counter = query->FieldByIndex(0)->AsInt64();
      if (query->Active()) query->Close();
    } catch (const Exception& e) {
      // Without the counter the sequence would hand out identifiers already used.
      DoLog(FailureText(sql, e));
      throw;
    }
  }
  const String tag = DateTimeToStr(Now()) + u"_" + NewGUIDString();
  ExecSQL(u"INSERT INTO _SEQUENCES (SEQUENCE_NAME, COUNTER, TAG) VALUES ('" + generator + u"', " +
          IntToStr(counter) + u", '" + tag + u"')");
  TDBGen model;
  const String entry = migrationDB == mdbMain ? FMainRefDBDName : FArchiveRefDBDName;
  if (!entry.empty()) {
    const RawByteString text = GetDBDText(entry);
    if (!text.empty()) model.LoadFromString(text);
  }
  RebuildTableFromReference(*GetConnexion(migrationDB), &model, tableName,
                            [this](const String& status, bool& cancel, float percent) {
                              DoProgress(status, cancel, percent);
                            });
}

int64_t TMigrationModule::GetNextTableID(const String& tableName) {
  TSDBConnexion* cx = GetConnexion(CurrentSessionMainDB());
  const std::unique_ptr<std::vector<int64_t>> values = cx->SequenceGenerate(u"GEN_" + tableName + u"_ID", 1);
  Check(values != nullptr && !values->empty(), u"GetNextTableID: the sequence gave no value");
  ProcessMigrationMessages();
  return values->front();
}

std::unique_ptr<TID64List> TMigrationModule::OpenSQLGetIDs(TMigrationDB migrationDB, const String& sql) {
  auto ids = std::make_unique<TID64List>();
  {
    auto query = LockedQuery(migrationDB);
    try {
      query->Open(sql);
      for (; !query->Eof(); query->Next()) ids->Add(TID64{query->FieldByIndex(0)->AsInt64()});
      if (query->Active()) query->Close();
    } catch (const Exception& e) {
      DoLog(FailureText(sql, e));
      ids->List().Clear();
    }
  }
  ProcessMigrationMessages();
  return ids;
}

void TMigrationModule::DoProgress(const String& status, bool& /*cancel*/, float percent) {
  if (OnProgress) OnProgress(status, percent);
}

}  // namespace olvarn
