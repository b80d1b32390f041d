// The multi-module migration window on the offscreen platform: its pages for
// the three programs, the alias lines, a run with stub modules to its final
// panel, the module rows, the reference menus and the crash road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QInputDialog>
#include <QTimer>
#include <QCoreApplication>
#include <QHeaderView>
#include <QStandardItemModel>
#include <signal.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app_services.h"
#include "core/code_page.h"
#include "core/crash_report.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/test_support/wait.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/sdb_aliases.h"
#include "migration/migration_main.h"
#include "migration/migration_test_support.h"
#include "migration/reference_definitions.h"
#include "migration/session_stub_module.h"
#include "migration/test_support/migration_window_driver.h"
#include "migration/test_support/reference_fixture.h"
#include "migration/test_support/stub_modules.h"
#include "model/structure_model.h"
#include "ui/bit_btn97.h"
#include "ui/crash_report_form.h"
#include "ui/gradient.h"
#include "ui/std_message_dlg.h"

namespace olvarn {
namespace {

using namespace migration_test;
using testing_support::WaitUntil;
namespace fs = std::filesystem;

String S(const QString& s) { return String(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())); }

// A structure definition in its stored form that carries only its name.
std::string Definition(const String& name) {
  TDBGen model;
  model.name = name;
  return model.SaveToString();
}

std::vector<TRefFolder> FixtureRefs() {
  return {
      {u"DBD",
       {{u"Tavor-v1.dbd", Definition(u"main-v1")}, {u"Tavor-v3.dbd", Definition(u"main-v3")},
        {u"Tavor-v2.dbd", Definition(u"main-v2")}, {u"TavorArchive-v1.29.dbd", Definition(u"archive-v3")}}},
      {u"FIBSQL", {{u"Tavor-a.sql", "fa"}, {u"Tavor-b.sql", "fb"}, {u"TavorArchive-a.sql", "faa"}}},
      {u"ORASQL", {{u"Users.sql", "users"}, {u"Tavor-a.sql", "oa"}, {u"TavorArchive-a.sql", "oaa"}, {u"Grants.sql", "g"}}},
      {u"MSSQLSQL", {{u"Setup.sql", "setup"}, {u"Tavor-a.sql", "ma"}}},
  };
}

struct TVariantCase {
  const char* name;
  TMigrationVariant (*make)();
  String version;
};
const TVariantCase kVariants[] = {
    {"sulvey", &SulveyVariant, u"1.29"}, {"rendak", &RendakVariant, u"1.30"}, {"wendle", &WendleVariant, u"1.28"}};

TMigrationVariant WithStubs(TMigrationVariant v, const std::vector<TStubScript>& scripts,
                            std::shared_ptr<std::vector<String>> journal = std::make_shared<std::vector<String>>()) {
  v.Modules = StubModules(scripts, std::move(journal));
  return v;
}

TStubScript Stub(const String& name) {
  TStubScript s;
  s.ClassName = name;
  return s;
}

class MigrationWindowTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove(Utf16ToUtf8(GetTempFolder() + kMigrationLogName)); }
  TLogCapture ErrorLog;
  TReferenceArchiveScope Refs{FixtureRefs()};
};

TEST_F(MigrationWindowTest, TheThreeProgramsRunToTheirFinalPanel) {
  for (const TVariantCase& c : kVariants) {
    SCOPED_TRACE(c.name);
    TTavorInstallation install(std::string("window-") + c.name, c.version);
    TMigrationWindowDriver driver;
    driver.Show(WithStubs(c.make(), {Stub(u"TMMUniqueUnits"), Stub(u"TMMXListsBlobs")}));
    TMigrationMain& form = *driver.Form;
    EXPECT_EQ(TMigrationWindowDriver::Text(&form), u"Utilitaire de Migration Base de Donn\u00E9es");
    EXPECT_EQ(form.size(), QSize(550, 531));
    EXPECT_EQ(S(form.LAMainDB->toolTip()), u"[FDB] " + Utf8ToUtf16(install.MainPath));
    EXPECT_TRUE(form.BBStart->isEnabled());
    EXPECT_EQ(form.Label971 != nullptr, form.Variant().ReferenceDefinitions);
    EXPECT_EQ(TMigrationWindowDriver::Text(form.Label979), form.Variant().HeaderText);
    EXPECT_EQ(form.PATop->height(), 41);
    EXPECT_EQ(form.PATop->ColorBegin(), 12636415);
    EXPECT_EQ(form.PATop->BackgroundStyle(), bsBrushedGradient);
    const TMigrationWindowResult r = driver.Run({.Screenshots = std::string(c.name) + "_success"});
    EXPECT_EQ(r.Outcome, moSucceeded);
    EXPECT_EQ(r.FinalStatus, form.Variant().SuccessStatus);
    EXPECT_EQ(TMigrationWindowDriver::Text(form.LAFinalStatus), form.Variant().SuccessStatus);
    EXPECT_TRUE(form.PADone->isVisible());
    EXPECT_FALSE(form.PAWelcome->isVisible());
    EXPECT_EQ(TMigrationWindowDriver::Text(form.LAProgressStatus), u"Complet.");
    for (QLabel* phase : {form.LAApplyability, form.LAPerformChanges, form.LAVerify})
      EXPECT_EQ(TMigrationWindowDriver::Text(phase), u"Effectu\u00E9e.");
    EXPECT_EQ(form.LBModules->count(), 2);
    EXPECT_EQ(form.LBModules->item(0)->text(), QStringLiteral("UniqueUnits"));
    // Wendle asks neither the backup question nor the typed confirmation.
    EXPECT_EQ(r.Questions.size(), form.Variant().BackupQuestion ? 1u : 0u);
    EXPECT_EQ(r.ConfirmationTitle.empty(), !form.Variant().TypedConfirmation);
    if (form.Variant().TypedConfirmation) {
      EXPECT_EQ(r.ConfirmationTitle, u"Migration base de donn\u00E9es");
    }
    const int bottomTop = 531 - 2 * form.PADone->height() + 2;
    EXPECT_EQ(form.PADone->mapTo(&form, QPoint(0, 0)).y() == bottomTop, form.Variant().FinalPanelAtBottom);
    // "Voir Log" shows the file the run wrote.
    String opened;
    form.Opener = [&](const String& file) {
      opened = file;
      return true;
    };
    form.BBViewLog->click();
    EXPECT_EQ(opened, Utf8ToUtf16(install.Folder) + kMigrationLogName);
    EXPECT_EQ(r.ScreenshotFiles.size(), std::getenv("OLVARN_SCREENSHOTS") ? 2u : 0u);
  }
}

TEST_F(MigrationWindowTest, AliasLinesAndTheStartButton) {
  struct Case {
    const char* name;
    TMigrationVariant (*make)();
    std::string archiveSection;
    String archiveLine;
    bool startEnabled, redBold;
  };
  const std::vector<Case> cases = {
      {"missing alias", &SulveyVariant, "", u"Alias base TavorArchive non trouv\u00E9!", false, false},
      {"pgSQL alias", &SulveyVariant, "[TavorArchive]\r\nMIDDLEWARE=pgSQL\r\nSERVER_NAME=db.local\r\n",
       u"[pgSQL] db.local", false, true},
      {"pgSQL alias by host and database", &SulveyVariant,
       "[TavorArchive]\r\nMIDDLEWARE=pgSQL\r\nSERVER=db.local\r\nPORT=5433\r\nDATABASE=tavor_archive\r\n",
       u"[pgSQL] db.local:5433/tavor_archive", false, true},
      {"pgSQL alias in Wendle", &WendleVariant, "[TavorArchive]\r\nMIDDLEWARE=pgSQL\r\nSERVER_NAME=db.local\r\n",
       u"[pgSQL] db.local", false, false},
      {"lower-case fdb", &SulveyVariant, "[TavorArchive]\r\nMIDDLEWARE=fdb\r\nSERVER_NAME=x.fdb\r\n", u"[fdb] x.fdb",
       true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTavorInstallation install("aliases" + std::to_string(++n), u"1.29");
    std::ofstream(install.Folder + "SDBAliases.ini", std::ios::trunc)
        << "[Tavor]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << install.MainPath << "\r\n\r\n" << c.archiveSection;
    TMigrationWindowDriver driver;
    driver.Show(WithStubs(c.make(), {Stub(u"TMMOne")}));
    EXPECT_EQ(c.archiveLine.find(u"Alias base") == 0 ? TMigrationWindowDriver::Text(driver.Form->LAArchiveDB)
                                                      : S(driver.Form->LAArchiveDB->toolTip()),
              c.archiveLine);
    EXPECT_EQ(driver.Form->BBStart->isEnabled(), c.startEnabled);
    EXPECT_EQ(driver.Form->LAArchiveDB->font().bold(), c.redBold);
    EXPECT_EQ(driver.Form->LAArchiveDB->palette().color(QPalette::WindowText) == QColor(Qt::red), c.redBold);
    if (n == 2) driver.Screenshot("sulvey_unsupported_alias");
  }
}

// An alias file others can write is not used; the alias lines say which
// file was ignored, why and what to do.
TEST_F(MigrationWindowTest, AliasLinesNameAnIgnoredAliasFile) {
  TTavorInstallation install("aliases-ignored", u"1.29");
  const std::string file = install.Folder + "SDBAliases.ini";
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  TMigrationWindowDriver driver;
  driver.Show(WithStubs(SulveyVariant(), {Stub(u"TMMOne")}));
  const String note = u" - " + Utf8ToUtf16(file) + u" ignored: other users can write it; let only its owner write it";
  EXPECT_EQ(S(driver.Form->LAMainDB->toolTip()), u"Alias base Tavor non trouv\u00E9!" + note);
  EXPECT_EQ(S(driver.Form->LAArchiveDB->toolTip()), u"Alias base TavorArchive non trouv\u00E9!" + note);
  EXPECT_FALSE(driver.Form->BBStart->isEnabled());
}

TEST_F(MigrationWindowTest, ModuleRowsShowThePasses) {
  TTavorInstallation install("rows", u"1.29");
  TMigrationWindowDriver driver;
  TStubScript skipped = Stub(u"TMMSkipped");
  skipped.Check = u"Module already applied";
  TStubScript failing = Stub(u"TMMFailing");
  failing.Verify = u"not there";
  driver.Show(WithStubs(SulveyVariant(), {skipped, Stub(u"TMMDone"), failing}));
  TMigrationMain& form = *driver.Form;
  std::vector<std::vector<bool>> checkColumn;
  // What the "E" column shows while the check pass runs (read at each report).
  TMigrationRun& run = form.Run();
  const auto previous = run.OnModulesChanged;
  run.OnModulesChanged = [&] {
    previous();
    if (run.CurrentPass() == mpApply && checkColumn.empty()) driver.OnWindowThread([&] {
      for (int row = 0; row < 3; ++row) {
        const QImage img = form.RowImage(row);
        // Image pixels are drawn in the 16 columns from x = 4 of each pass.
        std::vector<bool> inked;
        for (int pass = 0; pass < 3; ++pass) {
          bool any = false;
          for (int x = pass * 28 + 4; x < pass * 28 + 20 && !any; ++x)
            for (int y = 1; y < 18 && !any; ++y) any = img.pixelColor(x, y) != form.LBModules->palette().base().color();
          inked.push_back(any);
        }
        checkColumn.push_back(inked);
      }
    });
  };
  const TMigrationWindowResult r = driver.Run({.Screenshots = "sulvey_verify_failed"});
  EXPECT_EQ(r.Outcome, moVerifyFailed);
  ASSERT_EQ(checkColumn.size(), 3u);
  // At the start of the apply pass: the finished check of every row in "E",
  // and nothing yet in "R" but the current module.
  EXPECT_EQ(checkColumn[0], (std::vector<bool>{true, true, false}));
  EXPECT_EQ(checkColumn[1], (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(std::find(r.LogLines.begin(), r.LogLines.end(), r.LogLines.back()) != r.LogLines.end());
  EXPECT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0], u"Echec lors de la v\u00E9rification de TMMFailing:\r\n\r\nnot there");
  EXPECT_EQ(TMigrationWindowDriver::Text(form.LAVerify), u"En cours...");
}

TEST_F(MigrationWindowTest, ReferenceMenusAndModels) {
  TTavorInstallation install("menus", u"1.29");
  TMigrationWindowDriver driver;
  driver.Show(WithStubs(SulveyVariant(), {Stub(u"TMMOne")}));
  TMigrationMain& form = *driver.Form;
  EXPECT_EQ(TMigrationMain::MenuTexts(form.PMDBDs),
            (std::vector<String>{u"Tavor-v3.dbd", u"Tavor-v2.dbd", u"Tavor-v1.dbd", u"-", u"TavorArchive-v1.29.dbd"}));
  EXPECT_EQ(form.MainRefModel()->name, u"main-v3");
  EXPECT_EQ(form.ArchiveRefModel()->name, u"archive-v3");
  EXPECT_EQ(TMigrationMain::MenuTexts(form.PMInterbase),
            (std::vector<String>{u"Tavor-b.sql", u"Tavor-a.sql", u"-", u"TavorArchive-a.sql"}));
  EXPECT_EQ(TMigrationMain::MenuTexts(form.PMOracle),
            (std::vector<String>{u"Users.sql", u"Grants.sql", u"-", u"Tavor-a.sql", u"-", u"TavorArchive-a.sql"}));
  EXPECT_EQ(TMigrationMain::MenuTexts(form.PMMSSQL), (std::vector<String>{u"Setup.sql", u"-", u"Tavor-a.sql", u"-"}));
  // The modules know the definitions of the source version.
  EXPECT_EQ(form.Run().Modules()[0]->FArchiveRefDBDName, u"TavorArchive-v1.29.dbd");
  EXPECT_EQ(form.Run().Modules()[0]->FMainRefDBDName, u"");
  // A menu item saves its entry unchanged; a cancelled dialog saves nothing.
  const std::string target = install.Folder + "saved.sql";
  std::vector<String> suggested;
  form.AskSaveFile = [&](const String& name) -> std::optional<String> {
    suggested.push_back(name);
    if (suggested.size() == 2) return std::nullopt;
    return Utf8ToUtf16(target);
  };
  form.PMOracle->actions()[1]->trigger();
  EXPECT_EQ(ReadRawFile(Utf8ToUtf16(target)), "g");
  fs::remove(target);
  form.PMDBDs->actions()[0]->trigger();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(suggested, (std::vector<String>{u"Grants.sql", u"Tavor-v3.dbd"}));
  // The script labels open their menus.
  bool shown = false;
  QObject::connect(form.PMInterbase, &QMenu::aboutToShow, [&] { shown = true; });
  QTest::mouseClick(form.Label972, Qt::LeftButton);
  EXPECT_TRUE(shown);
  form.PMInterbase->close();
}

TEST_F(MigrationWindowTest, ViewLogWithoutAFileSaysSo) {
  TTavorInstallation install("nolog", u"1.29");
  TMigrationWindowDriver driver;
  driver.Show(WithStubs(SulveyVariant(), {Stub(u"TMMOne")}));
  std::vector<String> errors;
  TDialogHooks hooks = DialogHooks();
  hooks.ErrorDlg = [&](const String& text) { errors.push_back(text); };
  SetDialogHooks(hooks);
  bool opened = false;
  driver.Form->Opener = [&](const String&) { return opened = true; };
  driver.Form->BBViewLogClick();
  EXPECT_FALSE(opened);
  EXPECT_EQ(errors, std::vector<String>{u"Fichier Log introuvable"});
}

// When the log beside the program refuses this run's record (it goes to the
// per-user folder), "Voir Log" opens the per-user file, not the older one
// beside the program.
TEST_F(MigrationWindowTest, ViewLogOpensTheFileThisRunWrote) {
  TTavorInstallation install("refusing-log", u"1.28");
  const std::string beside = install.Folder + Utf16ToUtf8(kMigrationLogName);
  MakeAppendRefusingFile(beside);
  TMigrationWindowDriver driver;
  driver.Show(WithStubs(WendleVariant(), {Stub(u"TMMOne")}));
  TMigrationWindowResult r;
  {
    TFileSizeLimit limit;
    r = driver.Run({});
  }
  ASSERT_EQ(r.Outcome, moSucceeded);
  const String privateFile = GetTempFolder() + kMigrationLogName;
  EXPECT_EQ(driver.Form->Run().LogFile(), privateFile);
  EXPECT_NE(ReadRawFile(privateFile).find("Performing TMMOne... Done."), std::string::npos);
  std::vector<String> opened;
  driver.Form->Opener = [&](const String& file) {
    opened.push_back(file);
    return true;
  };
  driver.Form->BBViewLog->click();
  EXPECT_EQ(opened, std::vector<String>{privateFile});
  // Once that file is gone, the older one beside the program is not this run's.
  std::vector<String> errors;
  TDialogHooks hooks = DialogHooks();
  hooks.ErrorDlg = [&](const String& text) { errors.push_back(text); };
  SetDialogHooks(hooks);
  fs::remove(Utf16ToUtf8(privateFile));
  driver.Form->BBViewLog->click();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(errors, std::vector<String>{u"Fichier Log introuvable"});
  fs::remove(beside);
}

// Closing the window during a run asks first; "Oui" stops the run at the next
// statement, the module's transactions go back, the outcome is logged and
// only then does the window go. The question says what stopping does.
TEST_F(MigrationWindowTest, ClosingDuringARunStopsItAtTheNextStatement) {
  struct Case {
    const char* name;
    TMigrationVariant (*make)();
    String version, questionPart;
    std::vector<String> mainRows;
  };
  const std::vector<Case> cases = {
      {"rendak", &RendakVariant, u"1.30", u"ce que le module en cours n'a pas encore valid\u00E9 sera annul\u00E9 sur les deux bases",
       {u"101"}},
      {"wendle", &WendleVariant, u"1.28", u"Cette migration n'utilise pas de transaction", {u"101", u"102"}},
  };
  const String kRow1 = u"insert into CONTAINER (ID, OWNER) values (101, 1)";
  const String kRow2 = u"insert into CONTAINER (ID, OWNER) values (102, 2)";
  const String kRow3 = u"insert into CONTAINER (ID, OWNER) values (103, 3)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTavorInstallation install(std::string("close-") + c.name, c.version);
    TMigrationVariant v = c.make();
    v.Modules = {[&] { return std::make_unique<TSessionStubModule>(u"TMMOne", std::vector<String>{kRow1}, std::vector<String>{}); },
                 [&] {
                   return std::make_unique<TSessionStubModule>(u"TMMTwo", std::vector<String>{kRow2, kRow3},
                                                               std::vector<String>{});
                 }};
    TMigrationWindowDriver driver;
    driver.Show(std::move(v));
    TMigrationMain& form = *driver.Form;
    TMigrationRun& run = form.Run();
    int reports = 0;
    bool visibleAfterQuestion = false;
    const auto progress = run.OnProgress;
    run.OnProgress = [&](const String& status, float percent) {
      progress(status, percent);
      if (run.CurrentPass() == mpApply && run.CurrentModule() == run.Modules()[1].get() && ++reports == 2) {
        driver.OnWindowThread([&] {
          form.close();  // the user closes the window; the driver answers "Oui"
          visibleAfterQuestion = form.isVisible() && run.Running();
        });
      }
    };
    const auto finished = run.OnFinished;
    run.OnFinished = [&](const String& status) {
      finished(status);
      driver.OnWindowThread([&] { driver.Screenshot(std::string(c.name) + "_stopped"); });
    };
    const TMigrationWindowResult r = driver.Run({});
    EXPECT_TRUE(visibleAfterQuestion);
    ASSERT_EQ(r.Questions.size(), form.Variant().BackupQuestion ? 2u : 1u);
    const String& question = r.Questions.back();
    EXPECT_TRUE(question.starts_with(u"La migration est en cours.\r\nL'interrompre et fermer la fen\u00EAtre ?"))
        << U8(question);
    EXPECT_NE(question.find(c.questionPart), String::npos) << U8(question);
    EXPECT_EQ(r.Outcome, moStopped);
    EXPECT_EQ(r.FinalStatus, u"Migration interrompue.");
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(run.Running());
    EXPECT_EQ(MigrationExitCode(r.Outcome), 1);
    const RawByteString log = ReadRawFile(Utf8ToUtf16(install.Folder) + kMigrationLogName);
    EXPECT_NE(log.find("Migration stopped by the user in the apply pass, module TMMTwo"), std::string::npos) << log;
    EXPECT_NE(log.find("Migration interrompue."), std::string::npos);
    driver.Form.reset();
    FreeSDBAliases();
    EXPECT_EQ(Column(install.MainPath, u"select ID from CONTAINER where ID > 100 order by ID"), c.mainRows);
  }
}

// A statement that keeps the embedded engine busy for the given time.
String LongStatement(int milliseconds) {
  return u"execute block as declare variable t timestamp; begin t = cast('NOW' as timestamp); "
         u"while (datediff(millisecond from t to cast('NOW' as timestamp)) < " +
         IntToStr(milliseconds) + u") do t = t; end";
}

// Counts the paint events of a widget.
class TPaintCounter : public QObject {
 public:
  std::atomic<int> Paints{0};
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++Paints;
    return QObject::eventFilter(watched, e);
  }
};

// While the one statement of a module keeps the engine busy for eleven
// seconds, the window repaints when asked to, and a close brings the stop
// question at once. "Non" lets the run go on to its end; "Oui" stops it
// after that statement, the window saying meanwhile that it is stopping.
TEST_F(MigrationWindowTest, TheWindowStaysAliveDuringALongStatement) {
  using namespace std::chrono;
  const String stopping = u"Interruption demand\u00E9e...";
  struct Case {
    const char* name;
    bool stop;
    TMigrationOutcome outcome;
    String finalStatus;
  };
  for (const Case& c : {Case{"Non", false, moSucceeded, u"Migration R\u00E9ussie."},
                        Case{"Oui", true, moStopped, u"Migration interrompue."}}) {
    SCOPED_TRACE(c.name);
    TTavorInstallation install(std::string("long-statement-") + c.name, u"1.29");
    TMigrationVariant v = SulveyVariant();
    v.Modules = {[] {
      return std::make_unique<TSessionStubModule>(u"TMMLong", std::vector<String>{LongStatement(11000)},
                                                  std::vector<String>{});
    }};
    TMigrationWindowDriver driver;
    driver.Show(std::move(v));
    TMigrationMain& form = *driver.Form;
    TMigrationRun& run = form.Run();
    // The run reports the statement before it runs and the end of its
    // session after it.
    std::atomic<bool> began{false}, ended{false};
    const auto progress = run.OnProgress;
    run.OnProgress = [&](const String& status, float percent) {
      if (run.CurrentPass() == mpApply && status == u"Main rows") (percent == 0 ? began : ended) = true;
      progress(status, percent);
    };
    TPaintCounter counter;
    form.installEventFilter(&counter);
    std::atomic<bool> askedDuringStatement{false};
    std::atomic<steady_clock::rep> askedAt{0};
    std::vector<String> stopQuestions;
    TDialogHooks hooks = DialogHooks();
    hooks.QuestionDlg = [&](const String& text, bool, int32_t) {
      if (!text.starts_with(u"La migration est en cours.")) return true;  // the backup question
      askedAt = steady_clock::now().time_since_epoch().count();
      askedDuringStatement = began && !ended;
      stopQuestions.push_back(text);
      return c.stop;
    };
    SetDialogHooks(hooks);
    // The user, meanwhile: a window moved over this one and away asks it to
    // repaint; then the close.
    bool repainted = false, saysStopping = false;
    steady_clock::duration questionDelay = steady_clock::duration::max();
    std::thread user([&] {
      if (!WaitUntil([&] { return began.load(); })) return;
      const int before = counter.Paints;
      repainted = WaitUntil(
          [&] {
            driver.PostToWindow([&form] { form.update(); });
            return counter.Paints >= before + 3;
          },
          seconds(5));
      repainted = repainted && !ended;
      const steady_clock::time_point closedAt = steady_clock::now();
      driver.PostToWindow([&form] { form.close(); });
      if (!WaitUntil([&] { return askedAt != 0; })) return;
      questionDelay = steady_clock::time_point(steady_clock::duration(askedAt.load())) - closedAt;
      if (c.stop)
        driver.OnWindowThread([&] {
          saysStopping = TMigrationWindowDriver::Text(form.LAProgressStatus) == stopping && !ended && form.isVisible();
        });
    });
    const TMigrationWindowResult r = driver.Run({});
    user.join();
    form.removeEventFilter(&counter);
    EXPECT_TRUE(repainted);
    EXPECT_TRUE(askedDuringStatement);
    EXPECT_LT(questionDelay, seconds(1)) << duration_cast<milliseconds>(questionDelay).count() << " ms";
    ASSERT_EQ(stopQuestions.size(), 1u);
    EXPECT_NE(stopQuestions[0].find(u"ce que le module en cours n'a pas encore valid\u00E9 sera annul\u00E9"),
              String::npos);
    EXPECT_TRUE(ended);
    EXPECT_EQ(r.Outcome, c.outcome) << U8(JoinedLines(r.LogLines));
    EXPECT_EQ(r.FinalStatus, c.finalStatus);
    EXPECT_EQ(form.isVisible(), !c.stop);
    if (c.stop) {
      EXPECT_TRUE(saysStopping);
      // Nothing the run reported after the stop took the label back.
      EXPECT_EQ(TMigrationWindowDriver::Text(form.LAProgressStatus), stopping);
      EXPECT_TRUE(HasLogLine(r.LogLines, u"TMMLong rolled back on the main and the archive database"));
      EXPECT_TRUE(HasLogLine(r.LogLines, u"Migration stopped by the user in the apply pass, module TMMLong"));
    }
  }
}

// "Voir Log" when the desktop cannot open the file (no xdg-open, or one that
// fails): a box names the file, so that the user can open it.
TEST_F(MigrationWindowTest, ViewLogThatCannotBeOpenedNamesTheFile) {
  TTavorInstallation install("viewlog", u"1.28");
  TMigrationWindowDriver driver;
  driver.Show(WithStubs(WendleVariant(), {Stub(u"TMMOne")}));
  const TMigrationWindowResult r = driver.Run({});
  ASSERT_EQ(r.Outcome, moSucceeded);
  const std::string bins = install.Folder + "bins";
  fs::create_directories(bins + "/failing");
  fs::create_directories(bins + "/none");
  std::ofstream(bins + "/failing/xdg-open") << "#!/bin/sh\nexit 1\n";
  ::chmod((bins + "/failing/xdg-open").c_str(), 0755);
  const std::string savedPath = std::getenv("PATH");
  std::vector<String> errors;
  TDialogHooks hooks = DialogHooks();
  hooks.ErrorDlg = [&](const String& text) { errors.push_back(text); };
  SetDialogHooks(hooks);
  for (const char* bin : {"none", "failing"}) {
    setenv("PATH", (bins + "/" + bin).c_str(), 1);
    driver.Form->BBViewLog->click();
  }
  setenv("PATH", savedPath.c_str(), 1);
  const String expected = u"Le fichier Log n'a pas pu \u00EAtre ouvert (xdg-open).\r\nOuvrez-le vous-m\u00EAme : " +
                          Utf8ToUtf16(install.Folder) + kMigrationLogName;
  EXPECT_EQ(errors, (std::vector<String>{expected, expected}));
}

// The module list's header reaches the list's right edge; the final panel
// never leaves the progress bar below its buttons.
TEST_F(MigrationWindowTest, HeaderAndFinalPanelLayout) {
  for (const TVariantCase& c : kVariants) {
    SCOPED_TRACE(c.name);
    TTavorInstallation install(std::string("layout-") + c.name, c.version);
    TMigrationWindowDriver driver;
    driver.Show(WithStubs(c.make(), {Stub(u"TMMOne")}));
    TMigrationMain& form = *driver.Form;
    ASSERT_EQ(driver.Run({.Screenshots = std::string(c.name) + "_layout"}).Outcome, moSucceeded);
    const QHeaderView* header = form.HeaderControl;
    EXPECT_EQ(header->mapTo(&form, QPoint(header->length(), 0)).x(),
              form.LBModules->mapTo(&form, QPoint(form.LBModules->width(), 0)).x());
    EXPECT_EQ(header->geometry().left(), form.LBModules->geometry().left());
    EXPECT_GE(header->sectionSize(3), 300);
    const QRect bar(form.PBProgress->mapTo(&form, QPoint(0, 0)), form.PBProgress->size());
    const QRect panel(form.PADone->mapTo(&form, QPoint(0, 0)), form.PADone->size());
    // The panel lies over the finished bar, or the bar stands above it.
    EXPECT_TRUE(panel.contains(bar) || bar.bottom() < panel.top())
        << "bar " << bar.top() << ".." << bar.bottom() << ", panel " << panel.top() << ".." << panel.bottom();
    EXPECT_LE(panel.bottom(), 530);
  }
}

TEST_F(MigrationWindowTest, ProgressRoundsHalvesToEven) {
  TTavorInstallation install("progress", u"1.29");
  TMigrationWindowDriver driver;
  driver.Show(WithStubs(SulveyVariant(), {Stub(u"TMMOne")}));
  TMigrationMain& form = *driver.Form;
  struct Case {
    float percent;
    int bar;
    String text;
  };
  for (const Case& c : {Case{33.333f, 33, u"33.3%"}, Case{2.5f, 2, u"2.5%"}, Case{3.5f, 4, u"3.5%"}, Case{100, 100, u"100.0%"}}) {
    form.Run().ShowProgress(u"Step", c.percent);
    EXPECT_EQ(form.PBProgress->value(), c.bar);
    EXPECT_EQ(TMigrationWindowDriver::Text(form.LAProgress), c.text);
    EXPECT_EQ(TMigrationWindowDriver::Text(form.LAProgressStatus), u"Step");
  }
}

// The statuses are captions of a label that shows accelerator characters:
// "&&" is one ampersand on the screen, a single "&" marks a letter.
TEST_F(MigrationWindowTest, StatusLabelShowsACaptionsAmpersands) {
  TTavorInstallation install("ampersand", u"1.29");
  TMigrationWindowDriver driver;
  driver.Show(WithStubs(SulveyVariant(), {Stub(u"TMMOne")}));
  TMigrationMain& form = *driver.Form;
  struct Case {
    String status, shown;
  };
  for (const Case& c : {Case{u"Transfer && recompression", u"Transfer & recompression"}, Case{u"&Copy", u"Copy"},
                        Case{u"a &&& b", u"a & b"}, Case{u"end &", u"end &"}, Case{u"plain", u"plain"}}) {
    SCOPED_TRACE(U8(c.status));
    form.Run().ShowProgress(c.status, 50);
    EXPECT_EQ(TMigrationWindowDriver::Text(form.LAProgressStatus), c.shown);
    form.Run().OnStatus(c.status);
    EXPECT_EQ(TMigrationWindowDriver::Text(form.LAProgressStatus), c.shown);
  }
}

// The child of the crash case: a run whose module raises, under the crash
// window of these programs; the window is quit as a user would.
void CrashingRun(const std::string& root) {
  TTavorInstallation install("crash", u"1.29");
  std::ofstream(root + "/folder.txt") << install.Folder;
  TReferenceArchiveScope refs(FixtureRefs());
  TMigrationWindowDriver driver;
  TStubScript exploding = Stub(u"TMMExploding");
  exploding.ThrowInApply = true;
  driver.Show(WithStubs(SulveyVariant(), {exploding}));
  // The program's crash road, with the backup question answered yes.
  InstallOlderBuildsCrashHandling();
  SetSilentDialogs(false);
  SetExceptionHandlingMode(0);
  TDialogHooks hooks = DialogHooks();
  hooks.QuestionDlg = [](const String&, bool, int32_t) { return true; };
  SetDialogHooks(hooks);
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QInputDialog*>(modal)) {
      box->setTextValue(QStringLiteral("oui"));
      box->accept();
    } else if (auto* form = qobject_cast<TCrashReportForm*>(modal)) {
      form->BBQuit()->click();
    }
  });
  answer.start(20);
  driver.Form->BBStartClick();
  std::exit(0);  // not reached: the crash ends the process
}

TEST(MigrationWindowCrash, AnExceptionInAModuleEndsTheProgramAfterTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string root;
  if (const char* inherited = std::getenv("OLVARN_MIGRATION_CRASH_ROOT")) {
    root = inherited;
  } else {
    root = (fs::temp_directory_path() / ("migration_crash_" + std::to_string(::getpid()))).string();
    setenv("OLVARN_MIGRATION_CRASH_ROOT", root.c_str(), 1);
    fs::remove_all(root);
    fs::create_directories(root);
  }
  EXPECT_EXIT(CrashingRun(root), ::testing::ExitedWithCode(kCrashExitCode), "");
  unsetenv("OLVARN_MIGRATION_CRASH_ROOT");
  std::string folder;
  std::getline(std::ifstream(root + "/folder.txt"), folder);
  ASSERT_FALSE(folder.empty());
  const RawByteString log = ReadRawFile(Utf8ToUtf16(folder) + kMigrationLogName);
  EXPECT_NE(log.find("Performing TMMExploding... Exception:"), std::string::npos);
  EXPECT_NE(log.find("EStubModuleFailure, apply exploded"), std::string::npos);
  fs::remove_all(folder);
  fs::remove_all(root);
}

// ---- the exit status through a real program -------------------------------------

// Uses the program as its user would: "Démarrer", "Oui" (or "Ok") in every
// message box, "oui" typed in the confirmation box, then "Quitter" on the
// final panel.
void AnswerAsTheUser() {
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, [] {
    static bool started = false;
    // Every click is queued, so that this check returns before the box or
    // the run it leads to goes on.
    if (auto* box = qobject_cast<TStdMessageDlg*>(QApplication::activeModalWidget())) {
      if (!box->Buttons().empty())
        QMetaObject::invokeMethod(box, [b = box->Buttons()[0]] { b->click(); }, Qt::QueuedConnection);
      return;
    }
    // The typed confirmation.
    if (auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
      QMetaObject::invokeMethod(box, [box] {
        box->setTextValue(QStringLiteral("oui"));
        box->accept();
      }, Qt::QueuedConnection);
      return;
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* form = dynamic_cast<TMigrationMain*>(w);
      if (form == nullptr || !form->isVisible()) continue;
      if (form->PADone->isVisible()) {
        QMetaObject::invokeMethod(form, [form] { form->BBExit->click(); }, Qt::QueuedConnection);
      } else if (!started && form->BBStart->isEnabled()) {
        started = true;
        QMetaObject::invokeMethod(form, [form] { form->BBStart->click(); }, Qt::QueuedConnection);
      }
    }
  });
  timer->start(20);
  // A program that never reaches its end fails the case instead of hanging it.
  QTimer::singleShot(120000, [] { ::_exit(3); });
}

// The variant's program, used as its user would (AnswerAsTheUser); its exit
// code (4 when it raised).
int RunAsItsUser(TMigrationVariant v) {
  // The program's scope registers the drivers itself.
  UnregisterFirebirdMiddlewares();
  qAddPreRoutine(AnswerAsTheUser);
  static int argc = 1;
  static char arg0[] = "sulvey";
  static char* argv[] = {arg0, nullptr};
  try {
    return RunMigrationProgram(argc, argv, std::move(v));
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", U8(e.ClassName()).c_str(), U8(e.Message()).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 4;
}

void RefusedVersionProgram() {
  TTavorInstallation install("exit-status", u"1.28");  // Sulvey expects 1.29
  TMigrationVariant v = SulveyVariant();
  v.Modules = StubModules({Stub(u"TMMOne")}, std::make_shared<std::vector<String>>());
  std::exit(RunAsItsUser(std::move(v)));
}

// A refused migration is no success: the program ends with status 1.
TEST(MigrationProgram, ARefusedMigrationEndsWithAFailureStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RefusedVersionProgram(), ::testing::ExitedWithCode(1), "");
}

// The third module of the killed program: it says that it began, then its
// statement keeps the engine busy for a minute.
class TThirdModule : public TSessionStubModule {
 public:
  explicit TThirdModule(std::string marker)
      : TSessionStubModule(u"TMMThree", {LongStatement(60000)}, {}), FMarker(std::move(marker)) {}
  String ApplyModule() override {
    std::ofstream(FMarker) << "began";
    return TSessionStubModule::ApplyModule();
  }

 private:
  std::string FMarker;
};

void KilledProgram(const std::string& root) {
  TTavorInstallation install("killed", u"1.29");
  std::ofstream(root + "/folder.txt") << install.Folder;
  TMigrationVariant v = SulveyVariant();
  const auto rows = [](const char16_t* name, const String& sql) -> TMigrationModuleFactory {
    return [name, sql] {
      return std::make_unique<TSessionStubModule>(name, std::vector<String>{sql}, std::vector<String>{});
    };
  };
  v.Modules = {rows(u"TMMOne", u"insert into CONTAINER (ID, OWNER) values (101, 1)"),
               rows(u"TMMTwo", u"insert into CONTAINER (ID, OWNER) values (102, 2)"),
               [root] { return std::make_unique<TThirdModule>(root + "/third"); }};
  std::ofstream(root + "/pid") << ::getpid();
  std::exit(RunAsItsUser(std::move(v)));  // not reached: the program is killed in its third module
}

// A program killed in the middle of its run (kill -9 during its third
// module) leaves the log of what it did before, ending with the module it
// was in.
TEST(MigrationProgram, AKilledRunLeavesTheLogOfItsFinishedModules) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string root;
  std::thread killer;
  if (const char* inherited = std::getenv("OLVARN_MIGRATION_KILL_ROOT")) {
    root = inherited;  // the program's process
  } else {
    root = (fs::temp_directory_path() / ("migration_kill_" + std::to_string(::getpid()))).string();
    setenv("OLVARN_MIGRATION_KILL_ROOT", root.c_str(), 1);
    fs::remove_all(root);
    fs::create_directories(root);
    killer = std::thread([root] {
      const bool third = WaitUntil([&] { return fs::exists(root + "/third") && fs::exists(root + "/pid"); },
                                   std::chrono::seconds(60));
      pid_t pid = 0;
      std::ifstream(root + "/pid") >> pid;
      if (pid > 0) ::kill(pid, SIGKILL);
      std::ofstream(root + "/killed") << (third ? "in the third module" : "too late");
    });
  }
  EXPECT_EXIT(KilledProgram(root), ::testing::KilledBySignal(SIGKILL), "");
  unsetenv("OLVARN_MIGRATION_KILL_ROOT");
  killer.join();
  std::string when, folder;
  std::getline(std::ifstream(root + "/killed"), when);
  EXPECT_EQ(when, "in the third module");
  std::getline(std::ifstream(root + "/folder.txt"), folder);
  ASSERT_FALSE(folder.empty());
  const RawByteString log = ReadRawFile(Utf8ToUtf16(folder) + kMigrationLogName);
  for (const char* line : {"Checking applyability for TMMThree... Done.", "Performing TMMOne... Done.",
                           "Performing TMMTwo... Done."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Its last line says what was in progress: the module's line as its start
  // began it ("dd/mm/yy hh:nn:ss - Performing TMMThree... "), on the disk.
  const size_t last = log.rfind("\r\n");
  ASSERT_NE(last, std::string::npos) << log;
  const std::string inProgress = log.substr(last + 2);
  EXPECT_EQ(inProgress.size(), 20 + std::string("Performing TMMThree... ").size()) << log;
  EXPECT_TRUE(inProgress.ends_with(" - Performing TMMThree... ")) << log;
  fs::remove_all(folder);
  fs::remove_all(root);
}

}  // namespace
}  // namespace olvarn
