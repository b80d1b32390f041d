// The Sulvey modules on embedded Firebird installations at 1.29: applied from
// scratch, already applied, the partial states a second run meets, and an
// injected failure per data-changing module; the other engines' statements
// through the recording driver.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/compression.h"
#include "core/exceptions.h"
#include "migration/test_support/recording_engine.h"
#include "tools/sulvey/sulvey_fixture.h"
#include "tools/sulvey/sulvey_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using sulvey_test::TSulveyInstallation;

struct TSteps {
  String Check, Apply, Verify;
};

class SulveyModules : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    Site = std::make_unique<TSulveyInstallation>("sulvey-" + std::to_string(++n));
  }
  void TearDown() override { Site.reset(); }

  // Check, then (when the check is empty) apply and verify; committed when all
  // three are empty, rolled back otherwise.
  template <class M>
  TSteps Run() {
    M module;
    Site->Connect(module);
    TSteps s;
    s.Check = module.CheckIfModuleCanBeApplied();
    if (s.Check.empty()) {
      s.Apply = module.ApplyModule();
      if (s.Apply.empty()) s.Verify = module.CheckIfModuleAppliedCorrectly();
    }
    Site->Finish(s.Check.empty() && s.Apply.empty() && s.Verify.empty());
    return s;
  }
  std::vector<String> Main(const String& sql) { return Column(Site->MainPath, sql); }
  std::vector<String> Archive(const String& sql) { return Column(Site->ArchivePath, sql); }
  void Declare(const String& modules) {
    ExecOn(Site->MainPath, {u"insert into SYS_VALUES (ID, NOM, DATA) values (90, 'DBModules', '" + modules + u"')"});
  }
  String FieldTypeOf(const std::string& path, const String& table, const String& column) {
    auto cx = OpenDatabase(path);
    TXStringList defs;
    defs.SetCommaText(cx->FieldDefs(table));
    return defs.GetValue(column);
  }

  TLogCapture Log;
  std::unique_ptr<TSulveyInstallation> Site;
};

#define EXPECT_STEPS(steps, check, apply, verify)      \
  do {                                                 \
    const TSteps s_ = (steps);                         \
    EXPECT_EQ(U8(s_.Check), check);                    \
    EXPECT_EQ(U8(s_.Apply), apply);                    \
    EXPECT_EQ(U8(s_.Verify), verify);                  \
  } while (false)

// The names of a table's own indexes, upper case, sorted.
std::vector<String> IndexesOf(const std::string& path, const String& table) {
  return Column(path, u"select trim(RDB$INDEX_NAME) from RDB$INDICES where RDB$RELATION_NAME='" + table +
                          u"' and RDB$INDEX_NAME not starting 'RDB$' order by 1");
}

TEST_F(SulveyModules, StructureModulesFromScratchThenApplied) {
  // The substring OWNER of a column OWNER_ID is no OWNER column.
  ExecOn(Site->MainPath, {u"alter table CONTAINER add OWNER_ID DKEY"});
  EXPECT_STEPS(Run<TMMi4Owners>(), "", "", "");
  EXPECT_EQ(U8(FieldTypeOf(Site->MainPath, u"CONTAINER", u"OWNER")), "INT64");
  EXPECT_STEPS(Run<TMMi4Owners>(), "Module already applied", "", "");

  EXPECT_STEPS(Run<TMMUniqueUnits>(), "", "", "");
  EXPECT_THROW(ExecOn(Site->MainPath, {u"insert into UNITS (ID, ABBREV) values (9, 'kg')"}), Exception);

  EXPECT_STEPS(Run<TMMDocAccessIndex>(), "", "", "");
  EXPECT_EQ(IndexesOf(Site->ArchivePath, u"DOCUMENT_ACCESS"), std::vector<String>{u"DOCUMENT_ACCESS_ID_DESC"});
  EXPECT_STEPS(Run<TMMDocAccessIndex>(), "Module already applied", "", "");

  EXPECT_STEPS(Run<TMMDataViewsIndexes>(), "", "", "");
  EXPECT_EQ(IndexesOf(Site->MainPath, u"LOTS"), std::vector<String>{u"LOTS_TIME_STAMP_IDX"});
  EXPECT_EQ(IndexesOf(Site->MainPath, u"ITEMS"), std::vector<String>{u"ITEMS_TIME_STAMP_IDX"});
  // Indexes there but the module not declared: the run must stop.
  EXPECT_STEPS(Run<TMMDataViewsIndexes>(), "LOTS_TIME_STAMP_IDX already exists", "", "");

  EXPECT_STEPS(Run<TMMXXLUpdated>(), "", "", "");
  EXPECT_STEPS(Run<TMMXXLUpdated>(), "Module already applied", "", "");

  EXPECT_STEPS(Run<TMMDataViewsSources>(), "", "", "");
  EXPECT_EQ(Main(u"select count(*) from ORDRE_FAB where TIME_STAMP is not null"), std::vector<String>{u"2"});
  EXPECT_EQ(Main(u"select coalesce(RDB$NULL_FLAG, 0) from RDB$RELATION_FIELDS where RDB$RELATION_NAME='ORDRE_FAB' "
                 u"and RDB$FIELD_NAME='TIME_STAMP'"),
            std::vector<String>{u"1"});
  EXPECT_EQ(Main(u"select count(*) from ORDRE_FAB where DATE_DEMARRAGE is not null"), std::vector<String>{u"1"});
  EXPECT_STEPS(Run<TMMDataViewsSources>(), "TIME_STAMP already exists", "", "");

  EXPECT_STEPS(Run<TMMSignatureHash>(), "", "", "");
  EXPECT_EQ(U8(FieldTypeOf(Site->ArchivePath, u"SIGNATURES", u"SIGN_HASH")), "VARCHAR(64)");
  EXPECT_EQ(Archive(u"select count(*) from RDB$GENERATORS where RDB$GENERATOR_NAME='GEN_BLOCKCHAIN_ID'"),
            std::vector<String>{u"1"});
  EXPECT_STEPS(Run<TMMSignatureHash>(), "Module already applied", "", "");

  // Declared modules are skipped whatever their traces.
  Declare(u"DB_UniqueUnits=ok,DB_DataViewsIndexes=ok,DB_DataViewsSources=ok");
  for (const TSteps& s : {Run<TMMUniqueUnits>(), Run<TMMDataViewsIndexes>(), Run<TMMDataViewsSources>()})
    EXPECT_EQ(U8(s.Check), "Module already applied");
}

TEST_F(SulveyModules, StructureChecksAndFailures) {
  // Two units "kg": the check stops the run and lists "kg" once.
  ExecOn(Site->MainPath, {u"insert into UNITS (ID, ABBREV) values (4, 'kg')",
                          u"insert into UNITS (ID, ABBREV) values (5, 'kg')"});
  EXPECT_STEPS(Run<TMMUniqueUnits>(), "Unicity check for field ABBREV in table UNITS failed.", "", "");
  EXPECT_TRUE(Log.Contains(u"List of duplicates : \r\nkg\r\n"));

  // The optional creation fails quietly on Firebird: logged only, and the
  // module still verifies (the run goes on).
  ExecOn(Site->ArchivePath, {u"alter table DOCUMENT_ACCESS drop USER_ID"});
  EXPECT_STEPS(Run<TMMDocAccessIndex>(), "", "", "");
  EXPECT_EQ(IndexesOf(Site->ArchivePath, u"DOCUMENT_ACCESS"), std::vector<String>{});
  EXPECT_TRUE(Log.Contains(u"Create index, SQL Failed: ?create descending index DOCUMENT_ACCESS_ID_DESC"));

  // The second session fails: the later ones are not attempted.
  ExecOn(Site->MainPath, {u"alter table DOCUMENT_VIEWS add DATA_HASH DNOM"});
  const TSteps s = Run<TMMSignatureHash>();
  EXPECT_TRUE(s.Apply.starts_with(u"Update document views, SQL Failed:\r\n")) << U8(s.Apply);
  EXPECT_EQ(FieldTypeOf(Site->ArchivePath, u"SIGNATURES", u"SIGN_HASH"), u"");
  EXPECT_EQ(FieldTypeOf(Site->MainPath, u"DELEGATIONS", u"DATA_HASH"), u"");  // rolled back
  EXPECT_FALSE(Log.Contains(u"ALTER TABLE SIGNATURES"));

  // A TS column in the way: its creation fails quietly, the not-null steps
  // then fail, nothing after the failure is committed and TS keeps its values.
  ExecOn(Site->MainPath, {u"alter table ORDRE_FAB add TS DNOM"});
  ExecOn(Site->MainPath, {u"update ORDRE_FAB set TS='kept'"});
  const TSteps t = Run<TMMDataViewsSources>();
  EXPECT_TRUE(t.Apply.starts_with(u"Create NOT NULL TIME_STAMP constraint (part 2), SQL Failed:\r\n")) << U8(t.Apply);
  EXPECT_TRUE(Log.Contains(u"Create NOT NULL TIME_STAMP constraint, SQL Failed: alter table ORDRE_FAB add ts"));
  EXPECT_EQ(Main(u"select TS from ORDRE_FAB order by ID"), (std::vector<String>{u"kept", u"kept"}));
}

// ---- the data modules ----

// The plain bytes of a converted row: base64 of a tagged compressed string.
RawByteString Plain(const String& text) { return DeCompressString(MIMEDecode(U8(text)), 0); }

TEST_F(SulveyModules, XListsBlobsConvertsEveryRow) {
  EXPECT_STEPS(Run<TMMXListsBlobs>(), "", "", "");
  EXPECT_EQ(U8(FieldTypeOf(Site->MainPath, u"XLIST_DATA", u"LIGHT_DATA")), "VARCHAR(4000)");
  EXPECT_EQ(FieldTypeOf(Site->MainPath, u"XLIST_DATA", u"LIGHT_DATA_BLOB"), u"");
  struct Row {
    int64_t id;
    std::string plain;
  } rows[] = {{-1, "minus one"},
              {0, "zero"},
              {1, "hello hex, hello hex, hello hex, hello hex"},
              {2, "tagged raw value"},
              {3, [] {
                 std::string h;
                 for (int i = 0; i < 20; ++i) h += "heavy side ";
                 return h;
               }()},
              {5, std::string("\0\1\0\xffnul", 7)},
              {6, std::string("\0heavy\0z\0", 9)},
              {25000, "after a gap of 25000"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const String where = u" from XLIST_DATA where ID=" + IntToStr(r.id);
    const auto light = Main(u"select LIGHT_DATA" + where);
    ASSERT_EQ(light.size(), 1u);
    EXPECT_EQ(Plain(light[0]), r.plain);
    EXPECT_EQ(Main(u"select count(*)" + where + u" and HEAVY_DATA is null"), std::vector<String>{u"1"});
  }
  // 4000 characters go to HEAVY_DATA, 3996 stay in LIGHT_DATA; never both.
  EXPECT_EQ(Main(u"select char_length(cast(HEAVY_DATA as varchar(8000))) || coalesce(LIGHT_DATA, '-') from "
                 u"XLIST_DATA where ID=40001"),
            std::vector<String>{u"4000-"});
  EXPECT_EQ(Main(u"select char_length(LIGHT_DATA) || coalesce(cast(HEAVY_DATA as varchar(10)), '-') from "
                 u"XLIST_DATA where ID=40002"),
            std::vector<String>{u"3996-"});
  // A row without light data is converted from an empty source: an empty
  // text, not the NULL that means "the text is in HEAVY_DATA".
  EXPECT_EQ(Main(u"select coalesce(LIGHT_DATA, '<null>') || ':' || coalesce(cast(HEAVY_DATA as varchar(10)), '<null>') "
                 u"from XLIST_DATA where ID=7"),
            std::vector<String>{u":<null>"});
  EXPECT_STEPS(Run<TMMXListsBlobs>(), "LIGHT_DATA is not a BLOB", "", "");
  Declare(u"DB_XListsBlobs=ok");
  EXPECT_STEPS(Run<TMMXListsBlobs>(), "Module already applied", "", "");
}

TEST_F(SulveyModules, XListsBlobsOnAnEmptyTable) {
  ExecOn(Site->MainPath, {u"delete from XLIST_DATA"});
  EXPECT_STEPS(Run<TMMXListsBlobs>(), "", "", "");
  EXPECT_EQ(U8(FieldTypeOf(Site->MainPath, u"XLIST_DATA", u"LIGHT_DATA")), "VARCHAR(4000)");
  EXPECT_EQ(FieldTypeOf(Site->MainPath, u"XLIST_DATA", u"LIGHT_DATA_BLOB"), u"");
}

TEST_F(SulveyModules, XListsBlobsFailureLosesNothing) {
  // Row 25000 holds a tag no decoder knows.
  ExecOn(Site->MainPath, {u"update XLIST_DATA set LIGHT_DATA='Z" +
                          U16(std::string(MIMEEncode(std::string("XYZ0123456789abcdefghij")))) + u"' where ID=25000"});
  {
    TMMXListsBlobs module;
    Site->Connect(module);
    EXPECT_EQ(U8(module.CheckIfModuleCanBeApplied()), "");
    EXPECT_THROW(module.ApplyModule(), Exception);
    Site->Finish(false);
  }
  // The batch before is converted and committed; that row and the ones after keep their data.
  EXPECT_EQ(Main(u"select ID from XLIST_DATA where LIGHT_DATA_BLOB is null and LIGHT_DATA is not null order by ID"),
            (std::vector<String>{u"-1", u"0", u"1", u"2", u"3", u"5", u"6", u"7"}));
  EXPECT_EQ(Main(u"select ID from XLIST_DATA where LIGHT_DATA_BLOB is not null order by ID"),
            (std::vector<String>{u"25000", u"40001", u"40002"}));
  // A second run finds the text column and refuses: nothing more moves.
  EXPECT_STEPS(Run<TMMXListsBlobs>(), "LIGHT_DATA is not a BLOB", "", "");
  EXPECT_EQ(Main(u"select count(*) from XLIST_DATA where LIGHT_DATA_BLOB is not null"), std::vector<String>{u"3"});
}

TEST_F(SulveyModules, LotsStatusInProgress) {
  // No class row: the insert fails and the transitions stay as they were.
  ExecOn(Site->MainPath, {u"update Q_CLASSES set CLASS_NAME='Other'"});
  const TSteps failed = Run<TMMLotsStatusInProgress>();
  EXPECT_TRUE(failed.Apply.starts_with(u"Update attendus states, SQL Failed:\r\n")) << U8(failed.Apply);
  EXPECT_EQ(Main(u"select TRANSITION from STATES order by ID"), (std::vector<String>{u"17", u"19 18 20"}));

  ExecOn(Site->MainPath, {u"update Q_CLASSES set CLASS_NAME='TLotState'"});
  EXPECT_STEPS(Run<TMMLotsStatusInProgress>(), "", "", "");
  EXPECT_EQ(Main(u"select ID || ' ' || NOM || ' ' || DATA_CLASS || ' ' || TRANSITION from STATES order by ID"),
            (std::vector<String>{u"16 Attendu 300 17 57", u"17 Re\u00E7u 300 19 18 20 57", u"57 En cours 300 17"}));
  // State 57 there but the module not declared: the run must stop.
  EXPECT_STEPS(Run<TMMLotsStatusInProgress>(), "In progress status already exists", "", "");
  Declare(u"DB_LotsStatusInProgress=ok");
  EXPECT_STEPS(Run<TMMLotsStatusInProgress>(), "Module already applied", "", "");
}

TEST_F(SulveyModules, DocAuthority) {
  // A column in the way: nothing is committed, the approvals get no column.
  ExecOn(Site->MainPath, {u"alter table DOCUMENTS add DATA_HASH DNOM"});
  const TSteps failed = Run<TMMDocAuthority>();
  EXPECT_TRUE(failed.Apply.starts_with(u"Add fields, SQL Failed:\r\n")) << U8(failed.Apply);
  EXPECT_EQ(FieldTypeOf(Site->MainPath, u"DOC_VALIDATION", u"AUTHORITY"), u"");
  ExecOn(Site->MainPath, {u"alter table DOCUMENTS drop DATA_HASH"});

  // Digests computed independently (Python's hashlib over the same fields).
  EXPECT_STEPS(Run<TMMDocAuthority>(), "", "", "");
  EXPECT_EQ(Main(u"select ID || ' ' || coalesce(HASH, '-') from DOC_VALIDATION order by ID"),
            (std::vector<String>{u"10 vrdSwXm2QHpWXS0UYE1LrK5QE033FnCPWJQTIKsOuEU",
                                 u"11 yX87A/2DUV7SxrdS75Kjv6mkYUl1REUQNkwL7YJ2tos", u"12 -",
                                 u"13 pCOnN59jBaIzopqsMaUx+wpbsw+qSBU4MRU22r2k488", u"14 -"}));
  EXPECT_EQ(Main(u"select ID || ' ' || coalesce(APPROVAL_HASH, '-') from DOCUMENTS order by ID"),
            (std::vector<String>{u"1 nRUlNluxnRrdAz7z/hvPIL1RbnP+YiaEWwRoZGgcbsA", u"2 -",
                                 u"3 /f/ag5kwsp7k8osoLbwv+5MuTjgT8znUCXLaGmBaFGk"}));
  EXPECT_STEPS(Run<TMMDocAuthority>(), "Module already applied", "", "");
}

TEST_F(SulveyModules, DocAuthorityWithoutApprovedDocuments) {
  ExecOn(Site->MainPath, {u"update DOCUMENTS set ETAT=1", u"delete from DOC_VALIDATION"});
  EXPECT_STEPS(Run<TMMDocAuthority>(), "", "", "");
  EXPECT_EQ(Main(u"select count(*) from DOCUMENTS where APPROVAL_HASH is not null"), std::vector<String>{u"0"});
}

// ---- engines that do not run here ----

std::vector<String> AppliedTexts(TDBEngine engine, TMigrationModule&& module) {
  TRecordingDatabases dbs(engine);
  module.MainDB = dbs.Main.get();
  module.ArchiveDB = dbs.Archive.get();
  module.OnProgress = [](const String&, float) {};
  EXPECT_EQ(U8(module.ApplyModule()), "");
  return dbs.Executed();
}

TEST(SulveyTexts, StructureModulesOnOracleAndSQLServer) {
  TLogCapture log;
  using V = std::vector<String>;
  EXPECT_EQ(AppliedTexts(dbOracle, TMMi4Owners()), V{u"ALTER TABLE CONTAINER ADD OWNER INTEGER"});
  EXPECT_EQ(AppliedTexts(dbMSSQLServer, TMMi4Owners()), V{u"ALTER TABLE CONTAINER ADD OWNER DKEY"});
  EXPECT_EQ(AppliedTexts(dbOracle, TMMDocAccessIndex()),
            V{u"create index DOCUMENT_ACCESS_ID_DESC on document_access (user_id, id desc)"});
  EXPECT_EQ(AppliedTexts(dbOracle, TMMXXLUpdated()),
            (V{u"create global temporary table XXL_UPDATED (ID NUMBER(18) PRIMARY KEY)",
               u"create global temporary table XXL_UPDATED (ID NUMBER(18) PRIMARY KEY)"}));
  EXPECT_EQ(AppliedTexts(dbMSSQLServer, TMMXXLUpdated()), V{});
  EXPECT_EQ(AppliedTexts(dbOracle, TMMDataViewsSources()),
            (V{u"ALTER TABLE ORDRE_FAB ADD TIME_STAMP DATE", u"UPDATE ORDRE_FAB SET TIME_STAMP=CURRENT_TIMESTAMP",
               u"ALTER TABLE ORDRE_FAB MODIFY TIME_STAMP NOT NULL",
               u"create index ORDRE_FAB_TIME_STAMP_IDX on ORDRE_FAB (TIME_STAMP)"}));
  EXPECT_EQ(AppliedTexts(dbMSSQLServer, TMMDataViewsSources())[2],
            u"ALTER TABLE ORDRE_FAB ALTER COLUMN TIME_STAMP DDATE NOT NULL");
  const V oracleHash = AppliedTexts(dbOracle, TMMSignatureHash());
  EXPECT_EQ(oracleHash, (V{u"ALTER TABLE DELEGATIONS ADD (DATA BLOB, DATA_HASH VARCHAR2(64))",
                           u"ALTER TABLE FAST_DELEGATIONS ADD (DATA BLOB, DATA_HASH VARCHAR2(64))",
                           u"ALTER TABLE DOCUMENT_VIEWS ADD DATA_HASH VARCHAR2(64)",
                           u"ALTER TABLE SIGNATURES ADD SIGN_HASH VARCHAR2(64)",
                           u"CREATE TABLE BLOCKCHAIN (ID INTEGER NOT NULL PRIMARY KEY,TIME_STAMP INTEGER NOT NULL,DATA "
                           u"BLOB NOT NULL,DATA_HASH BLOB NOT NULL,HASH VARCHAR2(64 CHAR) NOT NULL,PROOF VARCHAR2(255 "
                           u"CHAR))",
                           u"CREATE SEQUENCE GEN_BLOCKCHAIN_ID NOCACHE ORDER"}));
  const V mssqlHash = AppliedTexts(dbMSSQLServer, TMMSignatureHash());
  ASSERT_EQ(mssqlHash.size(), 6u);
  EXPECT_EQ(mssqlHash[0], u"ALTER TABLE DELEGATIONS ADD DATA DOBJECT, DATA_HASH DNOM");
  EXPECT_TRUE(mssqlHash[5].starts_with(u"INSERT INTO _SEQUENCES (SEQUENCE_NAME, COUNTER, TAG) VALUES "
                                       u"('GEN_BLOCKCHAIN_ID', 0, '"));
}

}  // namespace
}  // namespace olvarn
