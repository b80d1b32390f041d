// What the Wendle modules send to the engines that do not run here (Oracle,
// Microsoft SQL Server), through the recording driver; and the reference
// definitions of 1.28 that the SQL Server rebuild reads.
#include <gtest/gtest.h>

#include "core/x_string_list.h"
#include "data/sdb_aliases.h"
#include "data/sdb_tools.h"
#include "migration/migration_test_support.h"
#include "migration/reference_definitions.h"
#include "migration/test_support/recording_engine.h"
#include "model/structure_model.h"
#include "tools/wendle/wendle_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using V = std::vector<String>;

// The recording connexions given to the module, and the alias "Tavor" (the
// states are looked up through it) on the recording driver too.
class WendleTexts : public ::testing::TestWithParam<TDBEngine> {
 protected:
  // Writes an alias file into a fresh test folder and points the program folder at it, so that the
  // alias "Tavor" resolves to the recording middleware on the main database; the file is written
  // before the override and the alias reset.
  void SetUp() override {
    Folder = TestRoot() + "wendle-texts/";
    fs::create_directories(Folder);
    // The section name must match the u"Tavor" passed to SDBAliasConnexion below; trunc rewrites
    // the file on every run instead of appending a second section.
    std::ofstream(Folder + "SDBAliases.ini", std::ios::trunc) << "[Tavor]\r\nMIDDLEWARE=RECORDING\r\nDATABASE=main\r\n";
    platform::SetProgramFolderOverride(Folder);
    // Aliases held from an earlier test are released after the override, so the next lookup sees
    // this folder's file.
    FreeSDBAliases();
  }
  void TearDown() override {
    // Cached queries and aliases are released while the override still points at this folder; only
    // then is the program folder restored.
    FreeCachedQueries();
    FreeSDBAliases();
    platform::SetProgramFolderOverride({});
  }
  // What the steps of the module sent, each step answering success.
  template <class M>
  V Applied(const std::vector<String (M::*)()>& steps) {
    // Both connexions record instead of executing, for the engine of the current parameter.
    TRecordingDatabases dbs(GetParam());
    TSDBConnexion* alias = SDBAliasConnexion(u"Tavor");
    // Opened only once per process state: a connexion left open by an earlier test is reused.
    if (!alias->Connected()) alias->Open();
    M module;
    module.MainDB = dbs.Main.get();
    module.ArchiveDB = dbs.Archive.get();
    module.OnProgress = [](const String&, float) {};
    // Each step must return an empty string, which the modules use for success; EXPECT rather than
    // ASSERT lets the remaining steps still run and record. U8 makes a failing message readable in
    // the gtest output.
    for (String (M::*step)() : steps) EXPECT_EQ(U8((module.*step)()), "");
    return dbs.Executed();
  }
  // Exact text match anywhere in the list, so these checks do not depend on statement order.
  static bool Has(const V& texts, const String& sql) {
    return std::find(texts.begin(), texts.end(), sql) != texts.end();
  }

  TLogCapture Log;
  std::string Folder;
};

TEST_P(WendleTexts, PlannedTransports) {
  // Applied<M> below leaves out UpdateScreenSettings; the four sessions run in the same order as
  // in ApplyModule.
  const bool oracle = GetParam() == dbOracle;
  // The screen settings need a binary parameter, which the recording driver
  // does not take: the sessions after it.
  using M = TMMAttendusLogistiques;
  const V texts = Applied<M>(
      {&M::UpdateAttendusForeignKeys, &M::UpdateStates, &M::UpdateExpeditions, &M::CreateExpeditionsHistory});
  ASSERT_FALSE(texts.empty());
  // The first statement has no leading "?" in the module, and the later expectations show that a
  // leading "?" never reaches the driver: "?ALTER TABLE ATTENDUS ADD DT_FIN DATE" is recorded
  // without it.
  EXPECT_EQ(texts[0], u"ALTER TABLE ATTENDUS ADD CONSTRAINT FK_ATTENDUS_ETAT FOREIGN KEY (ETAT) REFERENCES STATES(ID)");
  EXPECT_TRUE(Has(texts, oracle ? u"ALTER TABLE ATTENDUS ADD DT_FIN DATE" : u"ALTER TABLE ATTENDUS ADD DT_FIN DDATE"));
  EXPECT_TRUE(Has(texts, oracle ? u"ALTER TABLE ATTENDUS ADD DT_CLOTURE DATE"
                                : u"ALTER TABLE ATTENDUS ADD DT_CLOTURE DDATE"));
  // Neither engine is Interbase, so both get the DROP COLUMN form.
  EXPECT_TRUE(Has(texts, u"ALTER TABLE ATTENDUS DROP COLUMN DT_SUPPRESSION"));
  EXPECT_TRUE(Has(texts, u"ALTER TABLE EXPEDITIONS DROP COLUMN DATE_RECEP"));
  // The trigger drops only where there are triggers.
  EXPECT_EQ(Has(texts, u"DROP TRIGGER ADD_ATTENDUS_ID"), oracle);
  // The module skips both trigger drops on SQL Server, so Has returns false there and true on
  // Oracle.
  EXPECT_EQ(Has(texts, u"DROP TRIGGER ADD_ATTENDUS_LINE_ID"), oracle);
  // Oracle gets its native types, while SQL Server gets the domain names DKEY, DDATE and DOBJECT.
  EXPECT_TRUE(Has(texts, oracle ? u"CREATE TABLE EXPEDITIONS_HISTORY (ID INTEGER NOT NULL PRIMARY KEY,ID_EXPE INTEGER "
                                  u"NOT NULL,MODIF_BY INTEGER NOT NULL,MODIF_DATE DATE,DATA BLOB)"
                                : u"CREATE TABLE EXPEDITIONS_HISTORY (ID DKEY NOT NULL PRIMARY KEY,ID_EXPE DKEY NOT "
                                  u"NULL,MODIF_BY DKEY NOT NULL,MODIF_DATE DDATE,DATA DOBJECT)"));
}

TEST_P(WendleTexts, ProgressTable) {
  const V texts = Applied<TMMAttendusProgress>({&TMMAttendusProgress::ApplyModule});
  // At least two statements on both engines; the Oracle branch also reads texts[2], the foreign
  // key that follows its extra index.
  ASSERT_GE(texts.size(), 2u);
  if (GetParam() == dbOracle) {
    EXPECT_EQ(texts[0], u"CREATE TABLE ATTENDUS_PROGRESS ( ID INTEGER NOT NULL PRIMARY KEY, LINE_ID INTEGER NOT NULL, "
                        u"DELTA DOUBLE PRECISION NOT NULL, DATE_CREATION DATE NOT NULL, COMMENTS VARCHAR2(64 CHAR) )");
    EXPECT_EQ(texts[1], u"CREATE INDEX IFK_ATTENDUS_PROGRESS_LINE_ID ON ATTENDUS_PROGRESS(LINE_ID)");
    EXPECT_EQ(texts[2], u"ALTER TABLE ATTENDUS_PROGRESS ADD CONSTRAINT FK_ATTENDUS_PROGRESS_LINE_ID FOREIGN "
                        u"KEY(LINE_ID) REFERENCES ATTENDUS_LINE");
  } else {
    // Without the Oracle index, the foreign key is the second statement here.
    EXPECT_EQ(texts[0], u"CREATE TABLE ATTENDUS_PROGRESS ( ID DKEY NOT NULL PRIMARY KEY, LINE_ID DKEY NOT NULL, DELTA "
                        u"DQUANTITY NOT NULL, DATE_CREATION DDATE NOT NULL, COMMENTS DIDENTIFIER )");
    EXPECT_EQ(texts[1], u"ALTER TABLE ATTENDUS_PROGRESS ADD CONSTRAINT FK_ATTENDUS_PROGRESS_LINE_ID FOREIGN "
                        u"KEY(LINE_ID) REFERENCES ATTENDUS_LINE");
  }
}

// The name generator gives each instance a readable suffix, Oracle or SQLServer, in the test
// names.
INSTANTIATE_TEST_SUITE_P(Engines, WendleTexts, ::testing::Values(dbOracle, dbMSSQLServer),
                         [](const auto& info) { return info.param == dbOracle ? "Oracle" : "SQLServer"; });

// Runs on Oracle only, with no alias set up, and calls ApplyModule directly.
TEST(WendleTextsOracle, AutoIncrementsAreTriggerDrops) {
  TLogCapture log;
  TRecordingDatabases dbs(dbOracle);
  TMMKernelAutoInc module;
  module.MainDB = dbs.Main.get();
  module.ArchiveDB = dbs.Archive.get();
  module.OnProgress = [](const String&, float) {};
  EXPECT_EQ(U8(module.ApplyModule()), "");
  const V texts = dbs.Executed();
  // Exactly fourteen statements, each a trigger drop, with the one for DATA_HISTO at index 11.
  ASSERT_EQ(texts.size(), 14u);
  EXPECT_EQ(texts.front(), u"DROP TRIGGER ADD_SYS_VALUES_ID");
  EXPECT_EQ(texts[11], u"DROP TRIGGER ADD_DATA_HISTO_ID");
  EXPECT_EQ(texts.back(), u"DROP TRIGGER ADD_ARC_VALUES_ID");
}

// The program's reference archive holds the 1.28 definitions, picked by the
// modules' suffix, and each names every table its database's modules rebuild
// on SQL Server.
TEST(WendleReferences, The128DefinitionsHoldTheRebuiltTables) {
  TMMKernelAutoInc module;
  // The suffix "28" yields both file names checked next: "Tavor-v1.28.dbd" for the main database
  // and "TavorArchive-v1.28.dbd" for the archive.
  module.SetReferenceDBD(u"28");
  ASSERT_EQ(module.FMainRefDBDName, u"Tavor-v1.28.dbd");
  ASSERT_EQ(module.FArchiveRefDBDName, u"TavorArchive-v1.28.dbd");
  struct TCase {
    String Entry;
    V Tables;
  } cases[] = {{module.FMainRefDBDName,
                {u"SYS_VALUES", u"UNITS", u"USERS", u"USER_PROP", u"USER_PROP_TYPE", u"USER_FUNC", u"MESSAGE_DATA",
                 u"DOC_LINKS", u"DOCUMENT_VIEWS", u"NAT_FCTL_LINKS", u"FCTL_GUI_LINKS", u"DATA_HISTO", u"FAMILIES",
                 u"SUB_FAMILIES", u"ITEMS", u"ITEM_PROVIDERS", u"RESERVATION", u"LOT_HISTORY", u"FICHE_VIE",
                 u"DOC_APPLICATION", u"DOC_VALIDATION", u"DOC_BACKUPS"}},
               {module.FArchiveRefDBDName, {u"DOCUMENTS", u"ARC_VALUES", u"Q_ACTIVE"}}};
  for (const TCase& c : cases) {
    TDBGen model;
    // Each entry's text is read from the reference archive by name and parsed into a fresh model.
    model.LoadFromString(GetDBDText(c.Entry));
    for (const String& table : c.Tables) {
      const TDBTable* t = model.GetTableByName(table);
      // A missing table is reported with its entry and name, and the loop goes on to check the
      // rest.
      EXPECT_NE(t, nullptr) << U8(c.Entry) << " " << U8(table);
    }
  }
}

}  // namespace
}  // namespace olvarn
