// The Wendle modules on embedded Firebird installations at 1.28: applied from
// scratch, declared, and the failures that must stop a module; the other
// engines' statements through the recording driver.
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "migration/test_support/recording_engine.h"
#include "tools/wendle/fixture/wendle_fixture.h"
#include "tools/wendle/wendle_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using wendle_test::TWendleInstallation;
using V = std::vector<String>;

// The answers of one module run, one per step; an empty string is success, and a step that never
// ran stays empty as well.
struct TSteps {
  String Check, Apply, Verify;
};

// Each test gets its own installation and its own log capture; the installation is rebuilt in
// SetUp, so nothing a test changes reaches the next one.
class WendleModules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static counter gives each test in the process a new installation name: the first test
    // gets wendle-1, the second wendle-2, and so on.
    static int n = 0;
    Site = std::make_unique<TWendleInstallation>("wendle-" + std::to_string(++n));
  }
  void TearDown() override { Site.reset(); }

  // Check, then (when the check is empty) apply and verify, outside any
  // transaction as the run applies them.
  template <class M>
  TSteps Run() {
    // A fresh module for every call, bound to this installation by Connect before any of its steps
    // runs.
    M module;
    Site->Connect(module);
    TSteps s;
    s.Check = module.CheckIfModuleCanBeApplied();
    // The same order as the run: a non-empty check, such as "Module already applied", skips apply
    // and verification, and a failed apply skips verification, so their answers stay empty.
    if (s.Check.empty()) {
      s.Apply = module.ApplyModule();
      if (s.Apply.empty()) s.Verify = module.CheckIfModuleAppliedCorrectly();
    }
    // Finish is told whether all three steps answered empty.
    Site->Finish(s.Check.empty() && s.Apply.empty() && s.Verify.empty());
    return s;
  }
  template <class M>
  String VerifyOnly() {
    // Only the verification runs, on the data as the test left it, with no check or apply before
    // it; Finish is always told false.
    M module;
    Site->Connect(module);
    const String answer = module.CheckIfModuleAppliedCorrectly();
    Site->Finish(false);
    return answer;
  }
  // The first column of every row of the query, on the main database; Archive does the same on the
  // archive database.
  V Main(const String& sql) { return Column(Site->MainPath, sql); }
  V Archive(const String& sql) { return Column(Site->ArchivePath, sql); }
  // Firebird pads system names to the column width, so they are trimmed before comparison; the
  // order by keeps the list sorted, which Without preserves.
  V Triggers(const std::string& path) {
    return Column(path, u"select trim(RDB$TRIGGER_NAME) from RDB$TRIGGERS where RDB$TRIGGER_NAME starting 'ADD_' "
                        u"order by 1");
  }
  // Writes the module-declaration row (ID 90, NOM 'DBModules') with the given text as DATA, in the
  // comma-separated "DB_Name=ok" form used below; the text goes into the SQL between single
  // quotes, so it must hold none.
  void Declare(const String& modules) {
    ExecOn(Site->MainPath, {u"insert into SYS_VALUES (ID, NOM, DATA) values (90, 'DBModules', '" + modules + u"')"});
  }

  // Collects the log lines written during the test; tests search it with Contains or read it whole
  // with Log().
  TLogCapture Log;
  std::unique_ptr<TWendleInstallation> Site;
};

// The steps are evaluated once into s_ and compared in UTF-8 with narrow literals; the do/while
// makes the macro a single statement.
#define EXPECT_STEPS(steps, check, apply, verify) \
  do {                                            \
    const TSteps s_ = (steps);                    \
    EXPECT_EQ(U8(s_.Check), check);               \
    EXPECT_EQ(U8(s_.Apply), apply);               \
    EXPECT_EQ(U8(s_.Verify), verify);             \
  } while (false)

// Takes the list by value and removes every entry found in gone, keeping the order of the rest;
// names in gone that are absent are ignored.
V Without(V all, const V& gone) {
  std::erase_if(all, [&](const String& t) { return std::find(gone.begin(), gone.end(), t) != gone.end(); });
  return all;
}

// The constraints of a table, upper case, sorted.
V ConstraintsOf(const std::string& path, const String& table, const String& type) {
  // The type is a Firebird constraint type such as 'FOREIGN KEY'; table and type are matched
  // exactly, so they must be upper case as the system tables store them.
  return Column(path, u"select trim(RDB$CONSTRAINT_NAME) from RDB$RELATION_CONSTRAINTS where RDB$RELATION_NAME='" +
                          table + u"' and RDB$CONSTRAINT_TYPE='" + type + u"' order by 1");
}
V ColumnsOf(const std::string& path, const String& table) {
  return Column(path, u"select trim(RDB$FIELD_NAME) from RDB$RELATION_FIELDS where RDB$RELATION_NAME='" + table +
                          u"' order by 1");
}
// Index names starting with RDB$ are left out, so only named indexes such as the join indexes are
// listed.
V IndexesOf(const std::string& path, const String& table) {
  return Column(path, u"select trim(RDB$INDEX_NAME) from RDB$INDICES where RDB$RELATION_NAME='" + table +
                          u"' and RDB$INDEX_NAME not starting 'RDB$' order by 1");
}

TEST_F(WendleModules, AutoIncrementModulesDropTheTriggers) {
  const V mainBefore = Triggers(Site->MainPath), archiveBefore = Triggers(Site->ArchivePath);
  // The fixture starts with 27 ADD_ triggers on the main database; if it does not, the lists below
  // would mislead, so the test stops here.
  ASSERT_EQ(mainBefore.size(), 27u);
  EXPECT_STEPS(Run<TMMKernelAutoInc>(), "", "", "");
  EXPECT_STEPS(Run<TMMStocksAutoInc>(), "", "", "");
  EXPECT_STEPS(Run<TMMDocApplicationValidation>(), "", "", "");
  EXPECT_STEPS(Run<TMMDocBackups>(), "", "", "");
  // The 22 names removed are the tables of the four modules, each as ADD_<table>_ID: 12 from the
  // kernel main session, 7 stock, 2 document approval and 1 backup, so 5 of the 27 remain.
  EXPECT_EQ(Triggers(Site->MainPath),
            Without(mainBefore, {u"ADD_SYS_VALUES_ID", u"ADD_UNITS_ID", u"ADD_USERS_ID", u"ADD_USER_PROP_ID",
                                 u"ADD_USER_PROP_TYPE_ID", u"ADD_USER_FUNC_ID", u"ADD_MESSAGE_DATA_ID",
                                 u"ADD_DOC_LINKS_ID", u"ADD_DOCUMENT_VIEWS_ID", u"ADD_NAT_FCTL_LINKS_ID",
                                 u"ADD_FCTL_GUI_LINKS_ID", u"ADD_DATA_HISTO_ID", u"ADD_FAMILIES_ID",
                                 u"ADD_SUB_FAMILIES_ID", u"ADD_ITEMS_ID", u"ADD_ITEM_PROVIDERS_ID",
                                 u"ADD_RESERVATION_ID", u"ADD_LOT_HISTORY_ID", u"ADD_FICHE_VIE_ID",
                                 u"ADD_DOC_APPLICATION_ID", u"ADD_DOC_VALIDATION_ID", u"ADD_DOC_BACKUPS_ID"}));
  // The archive loses only its own two; the generators stay.
  EXPECT_EQ(Triggers(Site->ArchivePath), Without(archiveBefore, {u"ADD_DOCUMENTS_ID", u"ADD_ARC_VALUES_ID"}));
  // Dropping an auto-increment removes the trigger only: the generator it drew from is still
  // there.
  EXPECT_EQ(Main(u"select count(*) from RDB$GENERATORS where RDB$GENERATOR_NAME='GEN_USERS_ID'"), V{u"1"});
  // The row of a table without its trigger needs its identifier.
  EXPECT_THROW(ExecOn(Site->MainPath, {u"insert into UNITS (ABBREV) values ('t')"}), Exception);
}

TEST_F(WendleModules, MissingTriggerFailsAndStopsTheModule) {
  // With this trigger gone, the DROP TRIGGER of the main session fails.
  ExecOn(Site->MainPath, {u"drop trigger ADD_USER_PROP_ID"});
  const TSteps s = Run<TMMKernelAutoInc>();
  // A failed session answers its name, "SQL Failed:", a CRLF, and ends with the statement that
  // failed.
  EXPECT_TRUE(s.Apply.starts_with(u"Drop Main AutoIncs, SQL Failed:\r\n")) << U8(s.Apply);
  EXPECT_TRUE(s.Apply.ends_with(u"DROP TRIGGER ADD_USER_PROP_ID")) << U8(s.Apply);
  // The archive session is never opened.
  EXPECT_FALSE(Log.Contains(u"ADD_DOCUMENTS_ID"));
  // The archive trigger is still there because ApplyModule returns after the failed main session.
  EXPECT_EQ(Archive(u"select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME='ADD_DOCUMENTS_ID'"), V{u"1"});
  // The same for a table of the stock module.
  ExecOn(Site->MainPath, {u"drop trigger ADD_FICHE_VIE_ID"});
  // The stock module has a single session, so its answer also ends with its failing statement.
  EXPECT_TRUE(Run<TMMStocksAutoInc>().Apply.ends_with(u"DROP TRIGGER ADD_FICHE_VIE_ID"));
}

TEST_F(WendleModules, DeclaredModulesAreSkipped) {
  // Eight keys are declared; TMMDocApplicationValidation's key is not among them.
  Declare(u"DB_DocBackups=ok,DB_KernelAutoInc=ok,DB_StocksAutoInc=ok,DB_FormulairesActifs=ok,"
          u"DB_AttendusLogistiquesUpdate=ok,DB_AttendusLogistiquesStatusUpdate=ok,"
          u"DB_AttendusLogistiquesStatusNameUpdate=ok,DB_AttendusProgress=ok");
  const V mainBefore = Triggers(Site->MainPath);
  for (const TSteps& s :
       {Run<TMMDocBackups>(), Run<TMMKernelAutoInc>(), Run<TMMStocksAutoInc>(), Run<TMMFormulairesActifs>(),
        Run<TMMAttendusLogistiques>(), Run<TMMAttendusLogistiquesStatusUpdate>(),
        Run<TMMAttendusLogistiquesStatusNameUpdate>(), Run<TMMAttendusProgress>()})
    EXPECT_STEPS(s, "Module already applied", "", "");
  // No trigger was dropped by any of the eight runs.
  EXPECT_EQ(Triggers(Site->MainPath), mainBefore);
  // A module that is not declared is not affected; the stored-list indexes have no key.
  EXPECT_STEPS(Run<TMMDocApplicationValidation>(), "", "", "");
  // This module's check is answered on an unconnected module: it reads nothing and is always
  // empty.
  EXPECT_EQ(U8(TMMXLIST_INDEX().CheckIfModuleCanBeApplied()), "");
}

TEST_F(WendleModules, ActiveFormsTakeTheirRecordAsID) {
  EXPECT_STEPS(Run<TMMFormulairesActifs>(), "", "", "");
  // Every archive row now has ID equal to RECORD, including 4294967297, which is above 2^32, so
  // identifiers of that size pass through the update statements intact.
  EXPECT_EQ(Archive(u"select ID || '=' || RECORD from Q_ACTIVE order by ID"),
            (V{u"2=2", u"3=3", u"4=4", u"10=10", u"11=11", u"25=25", u"4294967297=4294967297"}));
  EXPECT_EQ(Archive(u"select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME='ADD_Q_ACTIVE_ID'"), V{u"0"});
  // The main database's table is not the one.
  EXPECT_EQ(Main(u"select count(*) from Q_ACTIVE where ID<>RECORD"), V{u"5"});
  // The ascending pass collided on the chain, quietly; rows in place were never updated.
  EXPECT_TRUE(Log.Contains(u"update q_active set id=record where record=2"));
  EXPECT_FALSE(Log.Contains(u"record=10"));
}

TEST_F(WendleModules, ActiveFormsFailures) {
  // A row whose target ID a row in place holds: both passes fail, and the second counts.
  ExecOn(Site->ArchivePath, {u"insert into Q_ACTIVE (ID, RECORD) values (30, 10)"});
  const TSteps s = Run<TMMFormulairesActifs>();
  EXPECT_TRUE(s.Apply.starts_with(u"Update ID from RecordID, SQL Failed:\r\n")) << U8(s.Apply);
  // The answer ends with the descending pass's statement: the ascending statement, sent with its
  // "?" prefix, failed without ending the session.
  EXPECT_TRUE(s.Apply.ends_with(u"update q_active set id=record where id<>record and record=10")) << U8(s.Apply);

  // The verification counts the rows that differ: a row of ID 0 still fails it.
  ExecOn(Site->ArchivePath, {u"delete from Q_ACTIVE", u"insert into Q_ACTIVE (ID, RECORD) values (0, 7)"});
  // count(*) finds 1 row that differs, so the answer is the failure, even though the only
  // differing ID is 0.
  EXPECT_EQ(U8(VerifyOnly<TMMFormulairesActifs>()), "ID remapping failed");
}

TEST_F(WendleModules, ActiveFormsAllInPlace) {
  // With every row in place, the select of differing records is empty and both loops run zero
  // times, so the log holds no update.
  ExecOn(Site->ArchivePath, {u"delete from Q_ACTIVE where ID<>RECORD"});
  EXPECT_STEPS(Run<TMMFormulairesActifs>(), "", "", "");
  EXPECT_FALSE(Log.Contains(u"update q_active"));
}

TEST_F(WendleModules, StoredListIndexesOnEveryRun) {
  EXPECT_STEPS(Run<TMMXLIST_INDEX>(), "", "", "");
  // The module names the index in lower case; Firebird stores unquoted names in upper case, so it
  // reads back as XLIST_IDX_STRING_JOIN_IDX.
  EXPECT_EQ(IndexesOf(Site->MainPath, u"XLIST_IDX_STRING"), V{u"XLIST_IDX_STRING_JOIN_IDX"});
  EXPECT_EQ(IndexesOf(Site->MainPath, u"XLIST_IDX_INT"), V{u"XLIST_IDX_INT_JOIN_IDX"});
  EXPECT_EQ(IndexesOf(Site->MainPath, u"XLIST_IDX_FLOAT"), V{u"XLIST_IDX_FLOAT_JOIN_IDX"});
  // A second run: three failures in the log, and success.
  const size_t before = Log.Log().size();
  EXPECT_STEPS(Run<TMMXLIST_INDEX>(), "", "", "");
  const V lines = Log.Log();
  int failed = 0;
  for (size_t i = before; i < lines.size(); ++i)
    failed += lines[i].find(u"ExecSQL Failed: create index") != String::npos;
  EXPECT_EQ(failed, 3);
}

// Whatever the three creations answer, the module succeeds: a missing table
// leaves a line in the error log.
TEST_F(WendleModules, StoredListIndexesWithoutTheirTable) {
  // Only the middle creation of the loop loses its table; the loop goes on to the float table.
  ExecOn(Site->MainPath, {u"drop table XLIST_IDX_INT"});
  EXPECT_STEPS(Run<TMMXLIST_INDEX>(), "", "", "");
  EXPECT_TRUE(Log.Contains(u"ExecSQL Failed: create index xlist_idx_int_join_idx on XLIST_IDX_INT"));
  // The other two are made all the same.
  EXPECT_EQ(IndexesOf(Site->MainPath, u"XLIST_IDX_FLOAT"), V{u"XLIST_IDX_FLOAT_JOIN_IDX"});
}

// The screen settings, byte for byte.
const char kScreens[] =
    R"([{"title":"Attendus de réception de mon site","icon":"Images/Expedition.png","defaultScreen":2,)"
    R"("PlannedTransportFields":[{"Name":"State","Sorted":-1},{"Name":"StateID"},)"
    R"({"Name":"Shipper","Width":300,"Sorted":2},{"Name":"OrderNumber"},{"Name":"Carrier"},)"
    R"({"Name":"UnloadingPlannedDate"}],)"
    R"("PlannedTransportLineFields":[{"Name":"OrderLineNumber"},{"Name":"ItemName"},{"Name":"ItemGPAOID"},)"
    R"({"Name":"ExpectedQuantity"}],)"
    R"("PlannedTransportDetails":[{"Name":"State","Sorted":-1},{"Name":"StateID"},{"Name":"OrderNumber","Sorted":2},)"
    R"({"Name":"OrderLineNumber","Sorted":3},{"Name":"Shipper","Width":300},{"Name":"UnloadingPlannedDate"},)"
    R"({"Name":"ItemGPAOID"},{"Name":"ItemName"}],)"
    R"("Filters":[{"Field":"UnloadingPlannedDate","Value":"<=:now"},{"Field":"FlowType","List":[3]},)"
    R"({"Field":"StateID","List":[47,48,49,51]},{"Field":"ShipperNature","List":[0,1,2,3,4,5]},)"
    R"({"Field":"ConsigneeNature","List":[4]}],"ActionScript":[]},)"
    R"({"title":"Attendus d'expédition de mon site","icon":"Images/Reception.png","defaultScreen":2,)"
    R"("PlannedTransportFields":[{"Name":"State","Sorted":-1},{"Name":"StateID"},)"
    R"({"Name":"Consignee","Width":300,"Sorted":2},{"Name":"OrderNumber"},{"Name":"Carrier"},)"
    R"({"Name":"LoadingPlannedDate"}],)"
    R"("PlannedTransportLineFields":[{"Name":"OrderLineNumber"},{"Name":"ItemName"},{"Name":"ItemGPAOID"},)"
    R"({"Name":"ExpectedQuantity"}],)"
    R"("PlannedTransportDetails":[{"Name":"State","Sorted":-1},{"Name":"StateID"},{"Name":"OrderNumber","Sorted":2},)"
    R"({"Name":"OrderLineNumber","Sorted":3},{"Name":"Consignee","Width":300},{"Name":"LoadingPlannedDate"},)"
    R"({"Name":"ItemGPAOID"},{"Name":"ItemName"}],)"
    R"("Filters":[{"Field":"LoadingPlannedDate","Value":"<=:now"},{"Field":"FlowType","List":[3]},)"
    R"({"Field":"StateID","List":[47,48,49,51]},{"Field":"ShipperNature","List":[4]},)"
    R"({"Field":"ConsigneeNature","List":[0,1,2,3,4,5]}],"ActionScript":[]}])";

TEST_F(WendleModules, PlannedTransportsFromScratch) {
  // The function's bytes are compared with kScreens before the module writes them, including the
  // UTF-8 bytes of the accented letters.
  EXPECT_EQ(PlannedTransportScreens(), kScreens);
  EXPECT_STEPS(Run<TMMAttendusLogistiques>(), "", "", "");
  // The screen settings, renamed and rewritten.
  EXPECT_EQ(Main(u"select count(*) from SYS_VALUES where NOM='PlannedTransportsScreens'"), V{u"0"});
  {
    // A separate connection reads DATA as raw blob bytes, so the comparison is byte for byte; the
    // connection is released when the block ends.
    auto cx = OpenDatabase(Site->MainPath);
    TSDBQuery q;
    q.SetConnexion(cx.get());
    q.Lock();
    cx->StartTransaction(tmNormal);
    q.Open(u"select DATA from SYS_VALUES where NOM='PlannedTransportScreens'");
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName(u"DATA").AsBlobData(), kScreens);
    q.Close();
    cx->Commit();
    q.UnLock();
  }
  // The class, made from its generator, and exactly the five missing states.
  EXPECT_EQ(Main(u"select ID from Q_CLASSES where CLASS_NAME='TLOGISTICEXPECTATIONSSTATE'"), V{u"1001"});
  // Only the five missing states, 49, 50, 53, 55 and 56, are inserted, each with the new class
  // 1001 and use rights 7; TRANSITION holds the reachable state IDs separated by single spaces,
  // and 55 and 56 have none.
  EXPECT_EQ(Main(u"select ID || ' ' || NOM || '/' || DESCRIPTION || '/' || DATA_CLASS || '/' || USE_RIGHTS || '/' || "
                 u"TRANSITION from STATES where DATA_CLASS=1001 order by ID"),
            (V{u"49 Démarré/Attendu démarré/1001/7/48 50 51 52 53 55",
               u"50 Interrompu/Attendu interrompu/1001/7/49 55",
               u"53 Clôturé/Attendu clôturé/1001/7/55", u"55 Abandonné/Attendu abandonné/1001/7/",
               u"56 Supprimé/Attendu supprimé/1001/7/"}));
  // State 47 was already there: it is not rewritten, and its null DATA_CLASS reads as -1 through
  // the coalesce.
  EXPECT_EQ(Main(u"select coalesce(DATA_CLASS, -1) from STATES where ID=47"), V{u"-1"});
  // ATTENDUS: new foreign keys, new date columns, no deletion date, no triggers.
  EXPECT_EQ(ConstraintsOf(Site->MainPath, u"ATTENDUS", u"FOREIGN KEY"),
            (V{u"FK_ATTENDUS_CODE_MAGASIN_DEST", u"FK_ATTENDUS_CODE_MAGASIN_ORIGIN", u"FK_ATTENDUS_ETAT",
               u"FK_ATTENDUS_LAST_MODIF_IN_NAME_", u"FK_ATTENDUS_SITE_ID"}));
  const V columns = ColumnsOf(Site->MainPath, u"ATTENDUS");
  EXPECT_NE(std::find(columns.begin(), columns.end(), u"DT_FIN"), columns.end());
  EXPECT_NE(std::find(columns.begin(), columns.end(), u"DT_CLOTURE"), columns.end());
  // The deletion date column is dropped while the two new date columns are added.
  EXPECT_EQ(std::find(columns.begin(), columns.end(), u"DT_SUPPRESSION"), columns.end());
  EXPECT_EQ(Main(u"select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME in ('ADD_ATTENDUS_ID', "
                 u"'ADD_ATTENDUS_LINE_ID')"),
            V{u"0"});
  // The two existing ATTENDUS rows survive the change of keys and columns.
  EXPECT_EQ(Main(u"select count(*) from ATTENDUS"), V{u"2"});
  // EXPEDITIONS of the archive: no reception date, two foreign keys, and its history table.
  EXPECT_EQ(ConstraintsOf(Site->ArchivePath, u"EXPEDITIONS", u"FOREIGN KEY"),
            (V{u"FK_EXPEDITIONS_TIERS_ORIGINE", u"FK_EXPEDITIONS_TRANSPORTEUR"}));
  // EXPEDITIONS is left with exactly three columns.
  EXPECT_EQ(ColumnsOf(Site->ArchivePath, u"EXPEDITIONS"),
            (V{u"ID", u"TIERS_ORIGINE", u"TRANSPORTEUR"}));
  EXPECT_EQ(ColumnsOf(Site->ArchivePath, u"EXPEDITIONS_HISTORY"),
            (V{u"DATA", u"ID", u"ID_EXPE", u"MODIF_BY", u"MODIF_DATE"}));
  EXPECT_EQ(Archive(u"select count(*) from RDB$GENERATORS where RDB$GENERATOR_NAME='GEN_EXPEDITIONS_HISTORY_ID'"),
            V{u"1"});

  // The two state corrections.
  EXPECT_STEPS(Run<TMMAttendusLogistiquesStatusUpdate>(), "", "", "");
  // The status correction sets the transitions of state 48 to exactly this string.
  EXPECT_EQ(Main(u"select TRANSITION from STATES where ID=48"), V{u"47 49 55 56"});
  EXPECT_STEPS(Run<TMMAttendusLogistiquesStatusNameUpdate>(), "", "", "");
  EXPECT_EQ(Main(u"select NOM || '/' || DESCRIPTION from STATES where ID in (51, 52, 54) order by ID"),
            (V{u"Préparé/Attendu préparé", u"Terminé/Attendu terminé",
               u"Clôturé avec reliquat/Attendu clôturé avec reliquat"}));

  // The progress table of the lines.
  EXPECT_STEPS(Run<TMMAttendusProgress>(), "", "", "");
  // The progress table has one foreign key, on the planned-transport line, and its own generator.
  EXPECT_EQ(ConstraintsOf(Site->MainPath, u"ATTENDUS_PROGRESS", u"FOREIGN KEY"), V{u"FK_ATTENDUS_PROGRESS_LINE_ID"});
  EXPECT_EQ(Main(u"select count(*) from RDB$GENERATORS where RDB$GENERATOR_NAME='GEN_ATTENDUS_PROGRESS_ID'"),
            V{u"1"});
}

TEST_F(WendleModules, PlannedTransportsWithClassAndStatesThere) {
  // The class is already there with ID 310, along with four of the five states, and the old
  // screen-settings row is removed.
  ExecOn(Site->MainPath,
         {u"insert into Q_CLASSES (ID, CLASS_NAME) values (310, 'TLOGISTICEXPECTATIONSSTATE')",
          u"insert into STATES (ID, NOM) values (49, 'x')", u"insert into STATES (ID, NOM) values (50, 'x')",
          u"insert into STATES (ID, NOM) values (53, 'x')", u"insert into STATES (ID, NOM) values (55, 'x')",
          u"delete from SYS_VALUES where NOM='PlannedTransportsScreens'"});
  EXPECT_STEPS(Run<TMMAttendusLogistiques>(), "", "", "");
  // Only state 56 was missing; the class was found, its generator not drawn.
  EXPECT_EQ(Main(u"select ID || '/' || DATA_CLASS from STATES where DATA_CLASS=310"), V{u"56/310"});
  // No class is added: the fixture's one plus 310.
  EXPECT_EQ(Main(u"select count(*) from Q_CLASSES"), V{u"2"});
  // The generator stays at 1000; in the test above, drawing it gave the new class 1001.
  EXPECT_EQ(Main(u"select gen_id(GEN_Q_CLASSES_ID, 0) from RDB$DATABASE"), V{u"1000"});
  // No screen settings row: none is made.
  EXPECT_EQ(Main(u"select count(*) from SYS_VALUES where NOM like 'PlannedTransport%'"), V{u"0"});
}

TEST_F(WendleModules, PlannedTransportsFailures) {
  // FK_ATTENDUS_ETAT already there: the second session fails, and no later session opens.
  ExecOn(Site->MainPath,
         {u"alter table ATTENDUS add constraint FK_ATTENDUS_ETAT foreign key (ETAT) references STATES(ID)"});
  const TSteps s = Run<TMMAttendusLogistiques>();
  EXPECT_TRUE(s.Apply.starts_with(u"Update ATTENDUS foreign keys, SQL Failed:\r\n")) << U8(s.Apply);
  // No INSERT INTO STATES shows that the third session never opened; no EXPEDITIONS and no history
  // table show the same for the fourth and fifth.
  EXPECT_FALSE(Log.Contains(u"INSERT INTO STATES"));
  EXPECT_FALSE(Log.Contains(u"EXPEDITIONS"));
  EXPECT_EQ(Archive(u"select count(*) from RDB$RELATIONS where RDB$RELATION_NAME='EXPEDITIONS_HISTORY'"), V{u"0"});
}

// A screen-settings update that fails is logged only: the module goes on and
// succeeds, and the old row stays as it was.
TEST_F(WendleModules, PlannedTransportsWithoutTheScreenSettings) {
  // With a unique index on NOM and a row already named PlannedTransportScreens, renaming row 2 to
  // that name fails.
  ExecOn(Site->MainPath, {u"create unique index SYS_VALUES_NOM on SYS_VALUES (NOM)",
                          u"insert into SYS_VALUES (ID, NOM) values (3, 'PlannedTransportScreens')"});
  EXPECT_STEPS(Run<TMMAttendusLogistiques>(), "", "", "");
  EXPECT_TRUE(Log.Contains(u"OpenSQL Failed: UPDATE SYS_VALUES"));
  // Both rows are as they were: row 2 keeps the old name and row 3 its empty data.
  EXPECT_EQ(Main(u"select ID || ':' || NOM from SYS_VALUES where NOM like 'Planned%' order by ID"),
            (V{u"2:PlannedTransportsScreens", u"3:PlannedTransportScreens"}));
  // The later sessions ran all the same: five foreign keys on ATTENDUS and the history table on
  // the archive.
  EXPECT_EQ(ConstraintsOf(Site->MainPath, u"ATTENDUS", u"FOREIGN KEY").size(), 5u);
  EXPECT_EQ(Archive(u"select count(*) from RDB$RELATIONS where RDB$RELATION_NAME='EXPEDITIONS_HISTORY'"), V{u"1"});
}

TEST_F(WendleModules, StatusUpdateVerificationIsExact) {
  struct TCase {
    const char16_t* Stored;
    const char* Answer;
  } cases[] = {{u"47 49 55 56", ""},
               {u"47 49 55 56 ", "STATES update failed\r\n"},
               {u"47  49 55 56", "STATES update failed\r\n"},
               {u"47 49 55", "STATES update failed\r\n"}};
  for (const TCase& c : cases) {
    // The stored value goes into the SQL between single quotes, so the cases hold none.
    ExecOn(Site->MainPath, {u"update STATES set TRANSITION='" + String(c.Stored) + u"' where ID=48"});
    EXPECT_EQ(U8(VerifyOnly<TMMAttendusLogistiquesStatusUpdate>()), c.Answer) << U8(c.Stored);
  }
}

}  // namespace
}  // namespace olvarn
