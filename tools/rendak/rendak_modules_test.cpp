// The 1.30 to 1.31 modules on embedded Firebird installations at 1.30: from
// scratch, already applied, the partial states an earlier run leaves, and a
// refused statement in each module that changes data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "data/sdb_aliases.h"
#include "migration/updater_run.h"
#include "tools/rendak/fixture/rendak_fixture.h"
#include "tools/rendak/mm_add_fields.h"
#include "tools/rendak/mm_add_time_stamp_task.h"
#include "tools/rendak/mm_gamme_states.h"
#include "tools/rendak/mm_object_store.h"
#include "tools/rendak/mm_plage_parameters.h"
#include "tools/rendak/mm_process_index64.h"
#include "tools/rendak/mm_watcher_i4_compat.h"
#include "tools/rendak/rendak_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

using Rows = std::vector<String>;

// What one module answered in the three passes ("-" for a pass not reached).
struct TAnswers {
  std::string Check = "-", Apply = "-", Verify = "-";
};

class RendakModules : public ::testing::Test {
 public:
  void SetUp() override { FreeSDBAliases(); }
  void TearDown() override {
    Disconnect();
    Site.reset();
  }

  void Make(const std::string& name) {
    Disconnect();
    Site = rendak_test::MakeRendakSite(name);
  }
  void Prepare(const std::vector<String>& main, const std::vector<String>& archive = {}) {
    // One transaction a statement: a trigger names an exception made before it.
    for (const String& sql : main) ExecOn(*Site->Main, {sql});
    for (const String& sql : archive) ExecOn(*Site->Archive, {sql});
  }
  // The three passes over one module as the window runs them: the apply in
  // a transaction of each database, committed on success, rolled back on a
  // failure. The module's connexions are closed afterwards, so that what the
  // databases hold is read by connexions of their own.
  TAnswers Run(TMigrationModule& module) {
    Connect();
    module.MainDB = FMain.get();
    module.ArchiveDB = FArchive.get();
    module.OnProgress = [this](const String& status, float) {
      if (Sessions.empty() || Sessions.back() != status) Sessions.push_back(status);
    };
    Sessions.clear();
    TAnswers a;
    const String check = module.CheckIfModuleCanBeApplied();
    a.Check = U8(check);
    if (check.empty()) {
      FMain->StartTransaction(tmNormal);
      FArchive->StartTransaction(tmNormal);
      const String apply = module.ApplyModule();
      a.Apply = U8(apply);
      if (apply.empty()) {
        FMain->Commit();
        FArchive->Commit();
      } else {
        FMain->Rollback();
        FArchive->Rollback();
        Disconnect();
        return a;
      }
    } else if (check != kModuleAlreadyApplied) {
      Disconnect();
      return a;
    }
    a.Verify = U8(module.CheckIfModuleAppliedCorrectly());
    Disconnect();
    return a;
  }
  // The verification alone, on the databases as they are.
  std::string VerifyOnly(TMigrationModule& module) {
    Connect();
    module.MainDB = FMain.get();
    module.ArchiveDB = FArchive.get();
    const std::string answer = U8(module.CheckIfModuleAppliedCorrectly());
    Disconnect();
    return answer;
  }
  template <class M>
  TAnswers Run() {
    M module;
    return Run(module);
  }

  Rows Main(const String& sql) { return Column(*Site->Main, sql); }
  Rows Archive(const String& sql) { return Column(*Site->Archive, sql); }
  // Whether a statement is refused by the database.
  bool Refused(const TTavorDatabase& db, const String& sql) {
    try {
      ExecOn(db, {sql});
    } catch (const Exception&) {
      return true;
    }
    return false;
  }
  String FieldTypeOf(const TTavorDatabase& db, const String& table, const String& column) {
    TXStringList defs;
    defs.SetCommaText(db.Open()->FieldDefs(table));
    return defs.IndexOfName(column) < 0 ? String(u"<none>") : defs.GetValue(column);
  }

  std::unique_ptr<TTavorSite> Site;
  std::vector<String> Sessions;  // the session captions progress was reported under
  TLogCapture Log;

 private:
  void Connect() {
    FMain = Site->Main->Open();
    FArchive = Site->Archive->Open();
  }
  void Disconnect() {
    for (auto* cx : {&FMain, &FArchive})
      if (*cx) {
        if ((*cx)->InTransaction()) (*cx)->Rollback();
        (*cx)->Close();
        cx->reset();
      }
  }
  std::unique_ptr<TSDBConnexion> FMain, FArchive;
};

// A trigger that refuses every update (or insert) of a table.
std::vector<String> RefuseOn(const String& table, const String& event) {
  return {u"CREATE EXCEPTION E_REFUSED 'refused by the test'",
          u"CREATE TRIGGER " + table + u"_REFUSE FOR " + table + u" BEFORE " + event + u" AS BEGIN EXCEPTION E_REFUSED; END"};
}

TEST_F(RendakModules, AllModulesFromScratchThenAgain) {
  Make("all");
  std::vector<std::string> names;
  for (const auto& factory : RendakMigrationVariant().Modules) {
    auto m = factory();
    names.push_back(U8(m->ClassName()));
    const TAnswers a = Run(*m);
    EXPECT_EQ(a.Check, "") << names.back();
    EXPECT_EQ(a.Apply, "") << names.back();
    EXPECT_EQ(a.Verify, "") << names.back();
  }
  EXPECT_THAT(names, ElementsAre("TMMWatcherI4Compat", "TMMAddFields", "TMMAddTimeStampTask", "TMMGammeStates",
                                 "TMMObjectStore", "TMMPlageParameters", "TMMProcessIndex64"));
  auto checkData = [&] {
    // WATCHER.IS_ACTIVE: nullable, its values and its place kept.
    EXPECT_EQ(Main(u"select IS_ACTIVE from WATCHER order by ID"), (Rows{u"1", u"0", u"-2147483648"}));
    EXPECT_EQ(Main(u"select RDB$FIELD_POSITION || ':' || coalesce(RDB$NULL_FLAG, 0) from RDB$RELATION_FIELDS where "
                   u"RDB$RELATION_NAME='WATCHER' and RDB$FIELD_NAME='IS_ACTIVE'"),
              Rows{u"1:0"});
    EXPECT_EQ(Main(u"select count(*) from RDB$RELATION_FIELDS where RDB$RELATION_NAME='WATCHER'"), Rows{u"2"});
    // TIME_STAMP filled from the end, else the start, and NOT NULL.
    EXPECT_EQ(Main(u"select cast(TIME_STAMP as varchar(24)) from OF_EXECUTIONS where ID < 3 order by ID"),
              (Rows{u"2026-02-01 12:00:00.0000", u"2026-02-02 08:00:00.0000"}));
    EXPECT_EQ(Main(u"select count(*) from OF_EXECUTIONS where TIME_STAMP is null"), Rows{u"0"});
    EXPECT_EQ(Archive(u"select cast(TIME_STAMP as varchar(24)) from EXEC_OF_HISTORY order by ID"),
              (Rows{u"2025-11-01 16:00:00.0000", u"2025-11-02 08:00:00.0000"}));
    EXPECT_EQ(Archive(u"select cast(TIME_STAMP as varchar(24)) from EXEC_OPE_HISTORY order by ID"),
              (Rows{u"2025-11-01 09:00:00.0000", u"2025-11-01 09:00:00.0000"}));
    EXPECT_EQ(Main(u"select cast(TIME_STAMP as varchar(24)) from TASK_HISTORY order by ID"),
              (Rows{u"2026-01-11 17:00:00.0000", u"2026-01-12 09:00:00.0000"}));
    for (const auto& [db, table] : {std::pair{Site->Main.get(), u"OF_EXECUTIONS"},
                                    std::pair{Site->Archive.get(), u"EXEC_OF_HISTORY"},
                                    std::pair{Site->Archive.get(), u"EXEC_OPE_HISTORY"},
                                    std::pair{Site->Main.get(), u"TASK_HISTORY"}}) {
      SCOPED_TRACE(U8(table));
      EXPECT_TRUE(Refused(*db, u"insert into " + String(table) + u" (ID) values (99)"));
      EXPECT_EQ(FieldTypeOf(*db, table, u"TS"), u"<none>");
    }
    EXPECT_THAT(IndexNames(*Site->Main, u"OF_EXECUTIONS"), Contains(u"OF_EXECUTIONS_TIME_STAMP_IDX"));
    EXPECT_THAT(IndexNames(*Site->Archive, u"EXEC_OF_HISTORY"), Contains(u"EXEC_OF_HISTORY_TIME_STAMP_IDX"));
    EXPECT_THAT(IndexNames(*Site->Archive, u"EXEC_OPE_HISTORY"), Contains(u"EXEC_OPE_HISTO_TIME_STAMP_IDX"));
    EXPECT_THAT(IndexNames(*Site->Main, u"TASK_HISTORY"), Contains(u"TASK_HISTORY_TIME_STAMP_IDX"));
    // The routing states; state 58 written without a column list, in the
    // class of state 44 (past 32 bits), its two unnamed values NULL.
    EXPECT_EQ(Main(u"select ID || ':' || NOM || ':' || TRANSITION || ':' || DATA_CLASS || ':' || USE_RIGHTS from "
                   u"STATES where DATA_CLASS = 4294967312 order by ID"),
              (Rows{u"44:En modification:45 58:4294967312:16", u"45:Active:46:4294967312:16",
                    u"46:Obsol\u00E8te::4294967312:16", u"58:Approbation:44 45:4294967312:16"}));
    EXPECT_EQ(Main(u"select DESCRIPTION || ':' || coalesce(COLUMN_4, -1) || ':' || coalesce(COLUMN_5, -1) from STATES "
                   u"where ID=58"),
              Rows{u"Gamme en approbation:-1:-1"});
    // The object store.
    EXPECT_EQ(FieldTypeOf(*Site->Main, u"OBJECT_STORE", u"LAST_MODIF"), u"TIMESTAMP");
    EXPECT_THAT(IndexNames(*Site->Main, u"OBJECT_STORE"), Contains(u"OBJECT_STORE_IDX"));
    EXPECT_TRUE(SequenceExists(*Site->Main, u"GEN_OBJECT_STORE_ID"));
    // CALENDAR_PLAGES.DATA.
    EXPECT_EQ(FieldTypeOf(*Site->Main, u"CALENDAR_PLAGES", u"DATA"), u"BLOB");
    // PROCESS_IDX.INT_VALUE: 64 bits, its values kept.
    EXPECT_EQ(FieldTypeOf(*Site->Main, u"PROCESS_IDX", u"INT_VALUE"), u"INT64");
    EXPECT_EQ(FieldTypeOf(*Site->Main, u"PROCESS_IDX", u"INT_VALUE_OLD"), u"<none>");
    EXPECT_EQ(Main(u"select INT_VALUE from PROCESS_IDX order by ID"),
              (Rows{u"2147483647", u"-2147483648", u"0", u"<null>"}));
  };
  {
    SCOPED_TRACE("first run");
    checkData();
  }
  EXPECT_FALSE(Refused(*Site->Main, u"insert into WATCHER (ID) values (9)"));
  EXPECT_FALSE(Refused(*Site->Main, u"insert into PROCESS_IDX (ID, INT_VALUE) values (9, 5000000000)"));
  ExecOn(*Site->Main, {u"delete from WATCHER where ID = 9", u"delete from PROCESS_IDX where ID = 9"});

  // A second run: what is there is skipped; the column changes without a
  // test of their own (IS_ACTIVE, INT_VALUE) run once more and keep the values.
  std::vector<std::string> checks;
  for (const auto& factory : RendakMigrationVariant().Modules) {
    auto m = factory();
    const TAnswers a = Run(*m);
    checks.push_back(a.Check);
    EXPECT_EQ(a.Apply, a.Check.empty() ? "" : "-") << U8(m->ClassName());
    EXPECT_EQ(a.Verify, "") << U8(m->ClassName());
  }
  EXPECT_THAT(checks, ElementsAre("", "Module already applied", "Module already applied", "", "Module already applied",
                                  "Module already applied", ""));
  SCOPED_TRACE("second run");
  checkData();
}

TEST_F(RendakModules, PartialStatesRunOnlyTheMissingStep) {
  struct Case {
    const char* name;
    std::vector<String> main, archive;  // the state an earlier run left
    std::function<TAnswers(RendakModules&)> run;
    std::vector<String> sessions;
  } cases[] = {
      {"only-the-archive-index",
       {u"ALTER TABLE OF_EXECUTIONS ADD TIME_STAMP DDATE DEFAULT CURRENT_TIMESTAMP NOT NULL",
        u"create index OF_EXECUTIONS_TIME_STAMP_IDX on OF_EXECUTIONS (TIME_STAMP)"},
       {u"ALTER TABLE EXEC_OF_HISTORY ADD TIME_STAMP DDATE", u"ALTER TABLE EXEC_OPE_HISTORY ADD TIME_STAMP DDATE",
        u"create index EXEC_OPE_HISTO_TIME_STAMP_IDX on EXEC_OPE_HISTORY (TIME_STAMP)"},
       [](RendakModules& t) { return t.Run<TMMAddFields>(); },
       {u"Create EXEC_OF_HISTORY TIME_STAMP index"}},
      {"task-index-only",
       {u"ALTER TABLE TASK_HISTORY ADD TIME_STAMP DDATE"},
       {},
       [](RendakModules& t) { return t.Run<TMMAddTimeStampTask>(); },
       {u"Create TASK_HISTORY TIME_STAMP index"}},
      {"object-store-index-only",
       {u"CREATE TABLE OBJECT_STORE (ID DKEY NOT NULL PRIMARY KEY, KEY_NAME DDESCRIPTION NOT NULL, DATA DOBJECT, "
        u"DATA_HASH DNOM, LAST_MODIF DDATE NOT NULL)"},
       {},
       [](RendakModules& t) { return t.Run<TMMObjectStore>(); },
       {u"Create Object Store"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name);
    Prepare(c.main, c.archive);
    const TAnswers a = c.run(*this);
    EXPECT_EQ(a.Check, "");
    EXPECT_EQ(a.Apply, "");
    EXPECT_EQ(a.Verify, "");
    EXPECT_EQ(Sessions, c.sessions);
  }
}

// What a run stopped after one of its commits leaves is no state to take up:
// the check or the renaming refuses it, and the values stay in INT_VALUE_OLD.
TEST_F(RendakModules, ProcessIndexInterruptedKeepsTheValues) {
  struct Case {
    const char* name;
    std::vector<String> main;
    std::string check, applyStart;
  } cases[] = {
      {"renamed", {u"ALTER TABLE PROCESS_IDX ALTER COLUMN INT_VALUE TO INT_VALUE_OLD"}, "INT_VALUE is not an INTEGER",
       "-"},
      {"added",
       {u"ALTER TABLE PROCESS_IDX ALTER COLUMN INT_VALUE TO INT_VALUE_OLD", u"ALTER TABLE PROCESS_IDX ADD INT_VALUE DKEY"},
       "", "Rename field, SQL Failed:\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(std::string("process-") + c.name);
    Prepare(c.main);
    const TAnswers a = Run<TMMProcessIndex64>();
    EXPECT_EQ(a.Check, c.check);
    EXPECT_TRUE(a.Apply.starts_with(c.applyStart)) << a.Apply;
    EXPECT_EQ(Main(u"select INT_VALUE_OLD from PROCESS_IDX order by ID"),
              (Rows{u"2147483647", u"-2147483648", u"0", u"<null>"}));
  }
}

TEST_F(RendakModules, RefusedChecks) {
  struct Case {
    const char* name;
    std::vector<String> main;
    std::function<TAnswers(RendakModules&)> run;
    std::string check;
  } cases[] = {
      {"watcher-without-column", {u"ALTER TABLE WATCHER DROP IS_ACTIVE"},
       [](RendakModules& t) { return t.Run<TMMWatcherI4Compat>(); }, "Module can't be applied"},
      {"gamme-without-44", {u"delete from STATES where ID = 44"},
       [](RendakModules& t) { return t.Run<TMMGammeStates>(); }, "Old states for class TGammesState are not defined"},
      {"process-index-text", {u"ALTER TABLE PROCESS_IDX DROP INT_VALUE", u"ALTER TABLE PROCESS_IDX ADD INT_VALUE DNOM"},
       [](RendakModules& t) { return t.Run<TMMProcessIndex64>(); }, "INT_VALUE is not an INTEGER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name);
    Prepare(c.main);
    const TAnswers a = c.run(*this);
    EXPECT_EQ(a.Check, c.check);
    EXPECT_EQ(a.Apply, "-");
  }
}

// A column whose NOT NULL comes from its domain, in an empty table: the
// Firebird recipe drops the column and adds it again with its domain, which
// still refuses NULL; the module and its verification answer nothing.
TEST_F(RendakModules, WatcherWithANotNullDomain) {
  Make("watcher-domain");
  Prepare({u"delete from WATCHER", u"CREATE DOMAIN DFLAG_NN AS INTEGER NOT NULL",
           u"ALTER TABLE WATCHER ALTER COLUMN IS_ACTIVE DROP NOT NULL",
           u"ALTER TABLE WATCHER ALTER COLUMN IS_ACTIVE TYPE DFLAG_NN"});
  const TAnswers a = Run<TMMWatcherI4Compat>();
  EXPECT_EQ(a.Check, "");
  EXPECT_EQ(a.Apply, "");
  EXPECT_EQ(a.Verify, "");
  EXPECT_EQ(Main(u"select trim(RDB$FIELD_SOURCE) || ':' || RDB$FIELD_POSITION from RDB$RELATION_FIELDS where "
                 u"RDB$RELATION_NAME='WATCHER' and RDB$FIELD_NAME='IS_ACTIVE'"),
            Rows{u"DFLAG_NN:1"});
}

TEST_F(RendakModules, GammeStatesWithState58AppliesNothing) {
  Make("gamme-58");
  Prepare({u"delete from STATES where ID = 44",
           u"insert into STATES (ID, NOM, DATA_CLASS, TRANSITION) values (58, 'Approbation', 4294967312, '44 45')"});
  const TAnswers a = Run<TMMGammeStates>();
  EXPECT_EQ(a.Check, "");
  EXPECT_EQ(a.Apply, "");
  EXPECT_EQ(a.Verify, "");
  EXPECT_TRUE(Sessions.empty());
  EXPECT_EQ(Main(u"select TRANSITION from STATES where ID in (45, 46) order by ID"), (Rows{u"46 44", u"45"}));
}

// A refused statement in the middle of each module that changes data: the
// answer tells it (or the error log, where the module answers nothing), no
// value is lost, and once the cause is gone a second run succeeds, except
// where the first one committed part of its work (the process index: the
// values wait in INT_VALUE_OLD, and the renaming refuses to run again).
TEST_F(RendakModules, ARefusedStatementLosesNothing) {
  struct Case {
    const char* name;
    std::vector<String> main, archive;  // what makes a statement fail
    std::vector<String> mainCure, archiveCure;
    std::function<TAnswers(RendakModules&)> run;
    std::string applyStart;  // the failing module's answer starts so
    std::string verify;      // when the apply answers nothing
    std::function<void(RendakModules&)> unchanged;
    std::string againApply = "";  // the second run's answer starts so
  } cases[] = {
      // The failed copy is logged only: the module answers nothing.
      {"watcher-copy-refused", RefuseOn(u"WATCHER", u"UPDATE"), {}, {u"DROP TRIGGER WATCHER_REFUSE"}, {},
       [](RendakModules& t) { return t.Run<TMMWatcherI4Compat>(); }, "", "",
       [](RendakModules& t) {
         EXPECT_EQ(t.Main(u"select IS_ACTIVE from WATCHER order by ID"), (Rows{u"1", u"0", u"-2147483648"}));
         EXPECT_TRUE(t.Log.Contains(u"ExecSQL Failed: update WATCHER set IS_ACTIVE_tmp=IS_ACTIVE"));
       }},
      // A history row without any date cannot have a NOT NULL time stamp.
      {"history-without-date", {}, {u"insert into EXEC_OF_HISTORY (ID) values (3)"}, {},
       {u"update EXEC_OF_HISTORY set DATE_DEBUT='2025-11-03 08:00:00' where ID = 3"},
       [](RendakModules& t) { return t.Run<TMMAddFields>(); },
       "Create NOT NULL TIME_STAMP constraint (part 2), SQL Failed:\r\n", "",
       [](RendakModules& t) {
         EXPECT_EQ(t.Archive(u"select coalesce(cast(DATE_FIN as varchar(24)), '-') from EXEC_OF_HISTORY order by ID"),
                   (Rows{u"2025-11-01 16:00:00.0000", u"-", u"-"}));
         EXPECT_EQ(t.Archive(u"select count(*) from EXEC_OF_HISTORY"), Rows{u"3"});
       }},
      {"task-without-date", {u"insert into TASK_HISTORY (ID) values (3)"}, {},
       {u"update TASK_HISTORY set DATE_CREATION='2026-01-13 09:00:00' where ID = 3"}, {},
       [](RendakModules& t) { return t.Run<TMMAddTimeStampTask>(); },
       "Create NOT NULL TIME_STAMP constraint (part 2), SQL Failed:\r\n", "",
       [](RendakModules& t) {
         EXPECT_EQ(t.Main(u"select count(*) from TASK_HISTORY where DATE_CREATION is not null"), Rows{u"2"});
       }},
      {"gamme-insert-refused", RefuseOn(u"STATES", u"INSERT"), {}, {u"DROP TRIGGER STATES_REFUSE"}, {},
       [](RendakModules& t) { return t.Run<TMMGammeStates>(); },
       "Updating states for class TGammesState, SQL Failed:\r\n", "",
       [](RendakModules& t) {
         EXPECT_EQ(t.Main(u"select TRANSITION from STATES where DATA_CLASS = 4294967312 order by ID"),
                   (Rows{u"45", u"46 44", u"45"}));
       }},
      {"process-index-update-refused", RefuseOn(u"PROCESS_IDX", u"UPDATE"), {}, {u"DROP TRIGGER PROCESS_IDX_REFUSE"},
       {}, [](RendakModules& t) { return t.Run<TMMProcessIndex64>(); }, "Update and drop, SQL Failed:\r\n", "",
       [](RendakModules& t) {
         EXPECT_EQ(t.Main(u"select INT_VALUE_OLD from PROCESS_IDX order by ID"),
                   (Rows{u"2147483647", u"-2147483648", u"0", u"<null>"}));
       },
       "Rename field, SQL Failed:\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name);
    Prepare(c.main, c.archive);
    const TAnswers a = c.run(*this);
    EXPECT_EQ(a.Check, "");
    EXPECT_TRUE(a.Apply.starts_with(c.applyStart)) << a.Apply;
    if (c.applyStart.empty()) {
      EXPECT_EQ(a.Apply, "");
      EXPECT_EQ(a.Verify, c.verify);
    } else {
      EXPECT_EQ(a.Verify, "-");
    }
    c.unchanged(*this);
    // The second run, the cause gone.
    Prepare(c.mainCure, c.archiveCure);
    const TAnswers again = c.run(*this);
    EXPECT_EQ(again.Check, "");
    EXPECT_TRUE(again.Apply.starts_with(c.againApply)) << again.Apply;
    if (c.againApply.empty()) {
      EXPECT_EQ(again.Apply, "");
      EXPECT_EQ(again.Verify, "");
    } else {
      c.unchanged(*this);
    }
  }
}

}  // namespace
}  // namespace olvarn
