// One Tavor installation carried through the whole family, each tool in its
// window on the offscreen platform as an administrator would run them: the
// migrations to 1.29, 1.30 and 1.31, then the four single-module updaters. After
// each tool: the version marker, the DBModules row, exactly the tables it is
// meant to change (row counts and digests of every table and of the
// catalogue), and the data its modules moved; then the same tool a second
// time, which refuses, and nothing changes; at the end every tool once more.
// Screenshots of every final window under $OLVARN_SCREENSHOTS
// (chain_<step>_<tool>.png, chain_<step>_<tool>_again.png).
#include <gtest/gtest.h>

#include <QLabel>
#include <algorithm>
#include <functional>

#include "migration/test_support/migration_window_driver.h"
#include "migration/test_support/updater_window_driver.h"
#include "tools/chain/chain_installation.h"
#include "tools/chain/chain_snapshot.h"
#include "tools/dessary/dessary_updater.h"
#include "tools/kolvane/kolvane_updater.h"
#include "tools/ostrel/ostrel_updater.h"
#include "tools/pimlow/pimlow_updater.h"
#include "tools/rendak/rendak_modules.h"
#include "tools/sulvey/sulvey_modules.h"
#include "tools/wendle/wendle_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using namespace chain_test;
using Rows = std::vector<String>;
using Lines = std::vector<std::string>;

// Data that a tool carries over: read before it runs and after, the two must match.
struct TKept {
  std::string Db;  // "main" or "archive"
  std::string What;
  std::function<Lines(const std::string& path)> Before, After;
};
TKept Same(std::string db, const String& sql) {
  auto read = [sql](const std::string& path) { return Lines{SelectState(path, sql).Digest}; };
  return {std::move(db), U8(sql), read, read};
}

// A select and the rows it must give after the tool.
struct TRowsAfter {
  std::string Db;
  String SQL;
  Rows Expected;
};

struct TStep {
  int Number;
  std::string Tool;
  // A multi-module migration, or a single-module updater.
  std::function<TMigrationVariant()> Migration;
  std::function<TUpdaterConstants()> Updater;
  String Marker;   // of the main database, after the tool
  String Modules;  // the DBModules text after the tool
  Lines Changed;   // the snapshot keys the tool changes
  std::vector<TKept> Kept;
  std::vector<TRowsAfter> After;
};

const char16_t kIndexesOf[] =
    u"select trim(RDB$INDEX_NAME) from RDB$INDICES where RDB$INDEX_NAME not starting with 'RDB$' and "
    u"RDB$RELATION_NAME = ";

const char16_t kTriggers[] =
    u"select trim(RDB$TRIGGER_NAME) from RDB$TRIGGERS where coalesce(RDB$SYSTEM_FLAG, 0) = 0 order by 1";

std::vector<TStep> Steps() {
  return {
      {1, "wendle", WendleMigrationVariant, nullptr, u"DB_COMPATv1.29", u"",
       {"archive.<columns>", "archive.<generators>", "archive.<indexes>", "archive.<triggers>", "archive.EXPEDITIONS",
        "archive.EXPEDITIONS_HISTORY", "archive.Q_ACTIVE", "main.<columns>", "main.<generators>", "main.<indexes>",
        "main.<triggers>", "main.ATTENDUS", "main.ATTENDUS_PROGRESS", "main.Q_CLASSES", "main.STATES",
        "main.SYS_VALUES"},
       {Same("archive", u"select RECORD from Q_ACTIVE order by RECORD"),
        Same("archive", u"select ID, TIERS_ORIGINE, TRANSPORTEUR from EXPEDITIONS order by ID"),
        Same("main", u"select ID, ETAT, CODE_MAGASIN_ORIGINE, CODE_MAGASIN_DEST, LAST_MODIF_IN_NAME_OF, SITE_ID from "
                     u"ATTENDUS order by ID"),
        Same("main", u"select ID, NOM, DESCRIPTION, DATA_CLASS, USE_RIGHTS, TRANSITION from STATES where ID < 47 "
                     u"order by ID")},
       {{"archive", u"select count(*) from Q_ACTIVE where ID <> RECORD", {u"0"}},
        {"main", u"select ID || ':' || NOM || ':' || TRANSITION from STATES where ID between 47 and 56 order by ID",
         {u"47:Cr\u00E9\u00E9:48 55 56", u"48:Pr\u00E9vu:47 49 55 56", u"49:D\u00E9marr\u00E9:48 50 51 52 53 55",
          u"50:Interrompu:49 55", u"51:Pr\u00E9par\u00E9:52 53 55", u"52:Termin\u00E9:53 54 49 55",
          u"53:Cl\u00F4tur\u00E9:55", u"54:Cl\u00F4tur\u00E9 avec reliquat:55", u"55:Abandonn\u00E9:",
          u"56:Supprim\u00E9:"}},
        // The states it adds belong to the planned-transport class; the five it found keep theirs.
        {"main", u"select S.ID from STATES S join Q_CLASSES C on C.ID = S.DATA_CLASS where "
                 u"C.CLASS_NAME = 'TLOGISTICEXPECTATIONSSTATE' order by S.ID", {u"49", u"50", u"53", u"55", u"56"}},
        {"main", u"select NOM from SYS_VALUES where NOM like 'Planned%'", {u"PlannedTransportScreens"}},
        {"main", kTriggers, {u"ADD_ARC_VALUES_ID", u"ADD_DOCUMENTS_ID", u"ADD_Q_ACTIVE_ID"}},
        {"archive", u"select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME in ('ADD_ARC_VALUES_ID', "
                    u"'ADD_DOCUMENTS_ID', 'ADD_Q_ACTIVE_ID')", {u"0"}},
        {"main", kIndexesOf + String(u"'XLIST_IDX_INT' order by 1"), {u"XLIST_IDX_INT_JOIN_IDX"}}}},
      {2, "sulvey", SulveyMigrationVariant, nullptr, u"DB_COMPATv1.30", u"",
       {"archive.<columns>", "archive.<generators>", "archive.<indexes>", "archive.BLOCKCHAIN", "archive.SIGNATURES",
        "archive.XXL_UPDATED", "main.<columns>", "main.<indexes>", "main.CONTAINER", "main.DELEGATIONS",
        "main.DOCUMENTS", "main.DOCUMENT_VIEWS", "main.DOC_VALIDATION", "main.FAST_DELEGATIONS", "main.ORDRE_FAB",
        "main.STATES", "main.SYS_VALUES", "main.XLIST_DATA", "main.XXL_UPDATED"},
       {{"main", "the stored lists' content", [](const std::string& p) { return StoredListContents(p, false); },
         [](const std::string& p) { return StoredListContents(p, true); }},
        Same("main", u"select ID, RUD, MAJOR, MINOR, ETAT from DOCUMENTS order by ID"),
        Same("main", u"select ID, DOC_ID, USER_ID, USER_GROUP, ROLE_QUAL, SIGN_DATE, COMMENTS, SIGNATAIRE from "
                     u"DOC_VALIDATION order by ID"),
        Same("main", u"select ID from CONTAINER order by ID"),
        Same("main", u"select ID, DATE_DEMARRAGE from ORDRE_FAB order by ID"),
        Same("main", u"select ID, NOM, DATA_CLASS, USE_RIGHTS, TRANSITION from STATES where ID not in (16, 17, 57) "
                     u"order by ID")},
       {{"main", u"select count(*) from RDB$RELATION_FIELDS where RDB$FIELD_NAME = 'LIGHT_DATA_BLOB'", {u"0"}},
        // Every stored list in its new form, the one without light data too (an empty text).
        {"main", u"select count(*) from XLIST_DATA where LIGHT_DATA is null and HEAVY_DATA is null", {u"0"}},
        {"main", u"select ID || ':' || TRANSITION from STATES where ID in (16, 17, 57) order by ID",
         {u"16:17 57", u"17:19 18 20 57", u"57:17"}},
        {"main", u"select ID from DOCUMENTS where APPROVAL_HASH is not null order by ID", {u"1", u"3"}},
        {"main", u"select ID from DOC_VALIDATION where HASH is not null order by ID", {u"10", u"11", u"13"}},
        {"main", u"select count(*) from ORDRE_FAB where TIME_STAMP is null", {u"0"}}}},
      {3, "rendak", RendakMigrationVariant, nullptr, u"DB_COMPATv1.31", u"",
       {"archive.<columns>", "archive.<indexes>", "archive.EXEC_OF_HISTORY", "archive.EXEC_OPE_HISTORY",
        "main.<columns>", "main.<generators>", "main.<indexes>", "main.CALENDAR_PLAGES", "main.OBJECT_STORE",
        "main.OF_EXECUTIONS", "main.STATES", "main.SYS_VALUES", "main.TASK_HISTORY"},
       {Same("main", u"select ID, DATE_DEBUT, DATE_FIN from OF_EXECUTIONS order by ID"),
        Same("main", u"select ID, DATE_CREATION, DATE_CLOTURE from TASK_HISTORY order by ID"),
        Same("main", u"select ID from CALENDAR_PLAGES order by ID"),
        Same("main", u"select ID, NOM, DATA_CLASS, TRANSITION from STATES where DATA_CLASS <> 12 order by ID"),
        Same("archive", u"select ID, DATE_DEBUT, DATE_FIN from EXEC_OF_HISTORY order by ID"),
        Same("archive", u"select ID, DATE_DEBUT, DATE_FIN from EXEC_OPE_HISTORY order by ID")},
       // WATCHER and PROCESS_IDX are not among the changed tables: their columns
       // were made anew with every value kept.
       {{"main", u"select coalesce(RDB$NULL_FLAG, 0) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'WATCHER' "
                 u"and RDB$FIELD_NAME = 'IS_ACTIVE'", {u"0"}},
        {"main", u"select INT_VALUE from PROCESS_IDX order by ID", {u"2147483647", u"-2147483648", u"0", u"<null>"}},
        {"main", u"select ID from OF_EXECUTIONS where TIME_STAMP is distinct from coalesce(DATE_FIN, DATE_DEBUT)",
         {u"3"}},
        {"main", u"select count(*) from OF_EXECUTIONS where TIME_STAMP is null", {u"0"}},
        {"main", u"select count(*) from TASK_HISTORY where TIME_STAMP is distinct from "
                 u"coalesce(DATE_CLOTURE, DATE_CREATION)", {u"0"}},
        {"archive", u"select count(*) from EXEC_OF_HISTORY where TIME_STAMP is distinct from "
                    u"coalesce(DATE_FIN, DATE_DEBUT)", {u"0"}},
        {"archive", u"select count(*) from EXEC_OPE_HISTORY where TIME_STAMP is distinct from "
                    u"coalesce(DATE_FIN, DATE_DEBUT)", {u"0"}},
        {"main", u"select ID || ':' || trim(TRANSITION) from STATES where DATA_CLASS = 12 order by ID",
         {u"44:45 58", u"45:46", u"46:", u"58:44 45"}},
        // State 58 is written without a column list: each value lands at its position.
        {"main", u"select NOM || ':' || DESCRIPTION || ':' || coalesce(COLUMN_4, -1) || ':' || coalesce(COLUMN_5, -1) || "
                 u"':' || DATA_CLASS || ':' || USE_RIGHTS from STATES where ID = 58",
         {u"Approbation:Gamme en approbation:-1:-1:12:16"}}}},
      {4, "ostrel", nullptr, OstrelUpdaterConstants, u"DB_COMPATv1.31", u"DB_Ostrel=ok",
       {"main.<indexes>", "main.SYS_VALUES"},
       {},
       {{"main", kIndexesOf + String(u"'DOCUMENTS' order by 1"), {u"DOC_RUD_CI_IDX"}}}},
      {5, "pimlow", nullptr, PimlowUpdaterConstants, u"DB_COMPATv1.31", u"DB_Ostrel=ok,DB_Pimlow=ok",
       {"main.<indexes>", "main.SYS_VALUES"},
       {},
       {{"main", kIndexesOf + String(u"'ORDRE_FAB' order by 1"),
         {u"ORDRE_FAB_DATE_DEMARRAGE_IDX", u"ORDRE_FAB_TIME_STAMP_IDX"}}}},
      {6, "dessary", nullptr, DessaryUpdaterConstants, u"DB_COMPATv1.31", u"DB_Ostrel=ok,DB_Pimlow=ok,DB_Dessary=ok",
       {"main.<columns>", "main.<indexes>", "main.CONTAINER", "main.SYS_VALUES"},
       {Same("main", u"select ID, OWNER from CONTAINER order by ID")},
       {{"main", u"select count(*) from CONTAINER where TIME_STAMP is null", {u"0"}},
        {"main", u"select count(*) from CONTAINER where DATA is not null", {u"0"}}}},
      {7, "kolvane", nullptr, KolvaneUpdaterConstants, u"DB_COMPATv1.31",
       u"DB_Ostrel=ok,DB_Pimlow=ok,DB_Dessary=ok,DB_Kolvane=ok",
       {"archive.<columns>", "archive.<generators>", "archive.<indexes>", "archive.MESSAGE_ROUTES", "archive.SPOOLER",
        "archive.SPOOLER_LOG", "main.SYS_VALUES"},
       {},
       {{"archive", kIndexesOf + String(u"'SPOOLER_LOG' order by 1"), {u"FK_SPOOLER_LOG_SPOOLER_ID", u"SPOOLER_LOG_IDX"}}}},
  };
}

// The parameter: whether the installation holds a DBModules row (a declaration
// of an earlier version, which the migrations clear), or none, so that the
// first updater makes the row under the next identifier of sys_values (Wendle
// took the identifier trigger off the table: the generator gives it).
class Chain : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Site = std::make_unique<TChainInstallation>(GetParam() ? "chain" : "chain-no-declaration");
    if (!GetParam()) ExecOn(Site->MainPath, {u"delete from SYS_VALUES where NOM = 'DBModules'"});
  }
  void TearDown() override { Site.reset(); }

  const std::string& Path(const std::string& db) const { return db == "main" ? Site->MainPath : Site->ArchivePath; }
  TSnapshot Both() const {
    TSnapshot s = Snapshot("main", Site->MainPath);
    s.merge(Snapshot("archive", Site->ArchivePath));
    return s;
  }
  Rows Marker(const std::string& db) const {
    return Column(Path(db), u"select NOM from SYS_VALUES where NOM like '%COMPAT%' order by NOM");
  }
  static std::string Shot(const TStep& step, const char* suffix = "") {
    return "chain_" + std::to_string(step.Number) + "_" + step.Tool + suffix;
  }

  // The tool through its window; `first`: the run that applies it, else a later run,
  // which must refuse. Screenshots of the final window (`shot`, when not empty).
  void RunTool(const TStep& step, bool first, const std::string& shot) {
    if (step.Migration) {
      TMigrationWindowDriver driver;
      const TMigrationVariant variant = step.Migration();
      const String success = variant.SuccessStatus;
      driver.Show(variant);
      const TMigrationWindowResult r = driver.Run({});
      if (!shot.empty()) driver.Screenshot(shot);
      const String why = r.FinalStatus + u"\n" + JoinedLines(r.Errors) + JoinedLines(r.LogLines);
      if (first) {
        ASSERT_EQ(r.Outcome, moSucceeded) << U8(why);
        EXPECT_EQ(r.FinalStatus, success);
        EXPECT_EQ(r.Errors, Rows{});
      } else {
        EXPECT_EQ(r.Outcome, moVersionRefused) << U8(why);
      }
    } else {
      TLogCapture log;
      TUpdaterWindowDriver window(log);
      const TUpdaterConstants constants = step.Updater();
      window.Show(constants);
      window.Run();
      if (!shot.empty()) window.Screenshot(shot);
      if (first) {
        ASSERT_EQ(window.Failures(), Rows{}) << U8(JoinedLines(log.Log()));
        EXPECT_EQ(TUpdaterWindowDriver::Text(window.Form->LAProgress), u"Module Declaration Successfull.");
      } else {
        EXPECT_EQ(window.Failures(), Rows{u"Update failed : " + constants.ModuleKey + u" Module already exists"});
      }
    }
  }

  std::unique_ptr<TChainInstallation> Site;
};

TEST_P(Chain, OneInstallationThroughEveryTool) {
  const bool screenshots = GetParam();
  const Rows archiveMarker = Marker("archive");
  for (const TStep& step : Steps()) {
    SCOPED_TRACE(Shot(step));
    const TSnapshot before = Both();
    std::vector<Lines> kept;
    for (const TKept& k : step.Kept) kept.push_back(k.Before(Path(k.Db)));

    RunTool(step, true, screenshots ? Shot(step) : std::string());
    if (HasFatalFailure()) return;
    const TSnapshot after = Both();
    Lines expected = step.Changed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ChangedKeys(before, after), expected);
    EXPECT_EQ(Marker("main"), Rows{step.Marker});
    EXPECT_EQ(ModulesText(Site->MainPath), step.Modules.empty() && !GetParam() ? u"<no row>" : step.Modules);
    for (size_t i = 0; i < step.Kept.size(); ++i)
      EXPECT_EQ(step.Kept[i].After(Path(step.Kept[i].Db)), kept[i]) << step.Kept[i].What;
    for (const TRowsAfter& a : step.After) EXPECT_EQ(Column(Path(a.Db), a.SQL), a.Expected) << U8(a.SQL);

    // The same tool on its own result: refused, and nothing changes.
    RunTool(step, false, screenshots ? Shot(step, "_again") : std::string());
    EXPECT_EQ(ChangedKeys(after, Both()), Lines{});
    EXPECT_EQ(Marker("main"), Rows{step.Marker});
  }
  // The archive keeps the marker of the installation's first version: the migrations move the main one.
  EXPECT_EQ(Marker("archive"), archiveMarker);
  EXPECT_EQ(Column(Site->MainPath, u"select ID from SYS_VALUES where NOM = 'DBModules'"),
            Rows{GetParam() ? u"3" : u"1001"});

  // Every tool once more on the final installation: each refuses, nothing changes.
  const TSnapshot last = Both();
  for (const TStep& step : Steps()) {
    SCOPED_TRACE(Shot(step, "_final"));
    RunTool(step, false, {});
  }
  EXPECT_EQ(ChangedKeys(last, Both()), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Installations, Chain, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "WithAnEarlierDeclaration" : "WithoutDeclarationRow");
});

}  // namespace
}  // namespace olvarn
