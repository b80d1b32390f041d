/*
 * Creates the OBJECT_STORE table in the main database with its ID generator, then a unique index
 * on KEY_NAME. Oracle gets native column types; other engines get the DKEY, DDESCRIPTION, DOBJECT,
 * DNOM and DDATE domains. Each part is created only if missing. The verification checks the
 * LAST_MODIF column and the index.
 */
#include "tools/rendak/mm_object_store.h"

#include "migration/updater_run.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMObjectStore, TRendakModule)

String TMMObjectStore::CheckIfModuleCanBeApplied() {
  if (TableExists(mdbMain, u"OBJECT_STORE") && IndexExists(mdbMain, u"OBJECT_STORE", u"OBJECT_STORE_IDX"))
    return kModuleAlreadyApplied;
  return {};
}

String TMMObjectStore::ApplyModule() {
  const bool oracle = DBisOracle();
  String result;
  if (!TableExists(mdbMain, u"OBJECT_STORE")) {
    BeginExecSQLSession(mdbMain, u"Create Object Store");
    ExecSQL(String(u"CREATE TABLE OBJECT_STORE (ID ") + (oracle ? u"INTEGER" : u"DKEY") + u" NOT NULL PRIMARY KEY," +
            u"KEY_NAME " + (oracle ? u"VARCHAR2(255)" : u"DDESCRIPTION") + u" NOT NULL," + u"DATA " +
            (oracle ? u"BLOB" : u"DOBJECT") + u"," + u"DATA_HASH " + (oracle ? u"VARCHAR2(64)" : u"DNOM") + u"," +
            u"LAST_MODIF " + (oracle ? u"DATE" : u"DDATE") + u" NOT NULL" + u")");
    CreateGenerator(u"GEN_OBJECT_STORE_ID");
    // The table session covers 0 to 80 of the progress and the index session 80 to 100.
    result = EndExecSQLSession(0, 80);
    // The index needs the table: a failure of the table is the answer.
    if (!result.empty()) return result;
  }
  if (!IndexExists(mdbMain, u"OBJECT_STORE", u"OBJECT_STORE_IDX")) {
    BeginExecSQLSession(mdbMain, u"Create Object Store");
    ExecSQL(u"CREATE UNIQUE INDEX OBJECT_STORE_IDX ON OBJECT_STORE (KEY_NAME)");
    result = EndExecSQLSession(80, 100);
  }
  // Empty when both the table and the index already existed.
  return result;
}

String TMMObjectStore::CheckIfModuleAppliedCorrectly() {
  if (!FieldExists(mdbMain, u"OBJECT_STORE", u"LAST_MODIF")) return u"Create OBJECT_STORE failed";
  if (!IndexExists(mdbMain, u"OBJECT_STORE", u"OBJECT_STORE_IDX")) return u"Create OBJECT_STORE_IDX failed";
  return {};
}

}  // namespace olvarn
