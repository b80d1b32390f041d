// Wendle's module methods on an embedded Firebird database (the SQL Server
// rebuild path is in table_rebuild_test.cpp, on its fake server).
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "migration/migration_module.h"
#include "migration/migration_test_support.h"

namespace olvarn {
namespace {

using migration_test::Column;
using migration_test::CreateDatabase;
using migration_test::ExecOn;
using migration_test::OpenDatabase;
using migration_test::TestRoot;
using Rows = std::vector<String>;

// A module whose three steps do nothing; the tests call the methods it inherits from
// TMigrationModule directly.
class TWendleProbe : public TMigrationModule {
 public:
  String CheckIfModuleCanBeApplied() override { return {}; }
  String ApplyModule() override { return {}; }
  String CheckIfModuleAppliedCorrectly() override { return {}; }
};

class WendleMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a database file named after itself, so no test sees another's rows.
    FPath = CreateDatabase(TestRoot() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".fdb");
    ExecOn(FPath, {u"create table B (ID integer, DATA blob sub_type 0)", u"create generator GEN_ORDERS_ID",
                   u"create table ORDERS (ID bigint, NAME varchar(10))"});
    // The trigger is created in a second call, once ORDERS and GEN_ORDERS_ID exist; it fills ID
    // from the generator on each insert.
    ExecOn(FPath, {u"create trigger ADD_ORDERS_ID for ORDERS active before insert position 0 as begin "
                   u"new.ID = gen_id(GEN_ORDERS_ID, 1); end"});
    FCx = OpenDatabase(FPath);
    FCx->StartTransaction();
    // Both module databases point at the one connexion, so mdbMain and mdbArchive reach the same
    // file and the same open transaction.
    FModule.MainDB = FCx.get();
    FModule.ArchiveDB = FCx.get();
    // Each report is kept as the status and the whole percent, e.g. "Reprise" at 50 gives "Reprise
    // 50".
    FModule.OnProgress = [this](const String& status, float percent) {
      FProgress.push_back(status + u" " + IntToStr(static_cast<int>(percent)));
    };
  }
  void TearDown() override {
    if (FCx->InTransaction()) FCx->Commit();
    FCx->Close();
  }
  // Column reads the file on its own, so rows are only seen there once this commit ends the
  // running transaction.
  void Commit() {
    FCx->Commit();
    FCx->StartTransaction();
  }

  std::string FPath;
  std::unique_ptr<TSDBConnexion> FCx;
  TWendleProbe FModule;
  Rows FProgress;
};

TEST_F(WendleMethods, BlobParameterAnswersWhetherItRan) {
  migration_test::TLogCapture log;
  // The length is given so the bytes count from the leading zero byte: zero, 0xFF, 0x01, a space
  // and "data" make the 8 checked below.
  const RawByteString bytes("\x00\xFF\x01 data", 8);
  EXPECT_TRUE(FModule.ExecSQLWithBlobParam(mdbMain, u"insert into B values (1, :DATA)", u"DATA", bytes));
  // A failing statement raises nothing: the method logs it and answers false.
  EXPECT_FALSE(FModule.ExecSQLWithBlobParam(mdbMain, u"insert into NOWHERE values (:DATA)", u"DATA", bytes));
  EXPECT_TRUE(log.Contains(u"OpenSQL Failed: insert into NOWHERE values (:DATA)"));
  Commit();
  EXPECT_EQ(Column(FPath, u"select octet_length(DATA) from B"), Rows{u"8"});
}

TEST_F(WendleMethods, IdentifiersFromTheGeneratorAndFromAQuery) {
  FModule.BeginExecSQLSession(mdbMain, u"ids");
  // The value comes from GEN_ORDERS_ID on the session's main database, so a second call gives the
  // next number.
  const int64_t first = FModule.GetNextTableID(u"ORDERS");
  EXPECT_EQ(FModule.GetNextTableID(u"ORDERS"), first + 1);
  FModule.EndExecSQLSession(0, 100);
  Commit();
  EXPECT_EQ(Column(FPath, u"select gen_id(GEN_ORDERS_ID, 0) from rdb$database"), Rows{IntToStr(first + 1)});

  // Both inserts fire the trigger, taking first + 2 and first + 3 from the generator.
  ExecOn(FPath, {u"insert into ORDERS (NAME) values ('a')", u"insert into ORDERS (NAME) values ('b')"});
  Commit();  // a snapshot of its own: the rows are seen from the next transaction
  migration_test::TLogCapture log;
  auto ids = FModule.OpenSQLGetIDs(mdbMain, u"select ID from ORDERS order by ID desc");
  ASSERT_EQ(ids->Count(), 2);
  EXPECT_EQ((*ids)[0].ID, first + 3);
  EXPECT_EQ((*ids)[1].ID, first + 2);
  // An empty result gives an empty list and logs nothing, unlike the failing query below.
  EXPECT_EQ(FModule.OpenSQLGetIDs(mdbMain, u"select ID from ORDERS where ID < 0")->Count(), 0);
  EXPECT_TRUE(log.Log().empty());
  EXPECT_EQ(FModule.OpenSQLGetIDs(mdbMain, u"select ID from NOWHERE")->Count(), 0);
  EXPECT_TRUE(log.Contains(u"OpenSQL Failed: select ID from NOWHERE"));
}

TEST_F(WendleMethods, DropAutoIncrementQueuesTheTriggerDrop) {
  FModule.BeginExecSQLSession(mdbMain, u"Auto-increment");
  // On Firebird the trigger's drop goes through ExecSQL, so it waits in the session until
  // EndExecSQLSession runs it.
  FModule.DropAutoIncrement(mdbMain, u"ORDERS");
  EXPECT_EQ(Column(FPath, u"select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME = 'ADD_ORDERS_ID'"),
            Rows{u"1"});  // queued only
  EXPECT_EQ(FModule.EndExecSQLSession(0, 100), u"");
  Commit();
  EXPECT_EQ(Column(FPath, u"select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME = 'ADD_ORDERS_ID'"),
            Rows{u"0"});
  // A table without the trigger: the session fails.
  FModule.BeginExecSQLSession(mdbMain, u"Again");
  // The trigger is already gone: the call itself raises nothing, and the failure shows as the
  // session's non-empty result.
  FModule.DropAutoIncrement(mdbMain, u"ORDERS");
  EXPECT_NE(FModule.EndExecSQLSession(0, 100), u"");

  bool cancel = false;
  // DoProgress leaves cancel untouched and only hands the status and percent to OnProgress.
  FModule.DoProgress(u"Reprise", cancel, 50);
  EXPECT_FALSE(cancel);
  EXPECT_EQ(FProgress.back(), u"Reprise 50");
}

}  // namespace
}  // namespace olvarn
