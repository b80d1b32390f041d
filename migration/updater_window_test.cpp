// The updater window around a run: the cancelled password box, the window
// during a long step, and closing the window while a run goes on.
#include <gtest/gtest.h>

#include <QInputDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "core/app_services.h"
#include "data/sdb_aliases.h"
#include "migration/migration_test_support.h"
#include "migration/updater_database.h"
#include "migration/updater_form.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

using namespace migration_test;

String Text(const QLabel* l) { return String(reinterpret_cast<const char16_t*>(l->text().utf16())); }

const char16_t kStopQuestionStart[] = u"La mise \u00E0 jour est en cours.";

// A module whose apply step the test holds: it reports 50 %, then waits
// (on the run's thread) until the test lets it go on.
class THeldModule : public TMigrationModule {
 public:
  static inline std::atomic<bool> Released{false};
  static inline std::atomic<int> Created{0};
  THeldModule() { ++Created; }
  String CheckIfModuleCanBeApplied() override { return {}; }
  String ApplyModule() override {
    BeginExecSQLSession(mdbMain, u"Long step");
    ExecSQL(u"insert into CONTAINER (ID, OWNER) values (80, 1)");
    String result = EndExecSQLSession(50, 50);
    // Stands for a statement that takes long; a deadline keeps a broken
    // window from hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!Released && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    BeginExecSQLSession(mdbMain, u"After the long step");
    AddSessionResult(result, EndExecSQLSession(60, 100));
    return result;
  }
  String CheckIfModuleAppliedCorrectly() override { return {}; }
};

class UpdaterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    FreeSDBAliases();
    THeldModule::Released = false;
    THeldModule::Created = 0;
    Log = std::make_unique<TLogCapture>();
    SetExceptionHandlingMode(4);
    TDialogHooks hooks;
    hooks.QuestionDlg = [this](const String& text, bool, int32_t) {
      Questions.push_back(text);
      // A close (a termination signal, the session's end) while this question is open.
      if (static_cast<int>(Questions.size()) == CloseAtQuestion) Form->CloseWithoutAsking();
      if (Answers.empty()) return false;
      const bool answer = Answers.front();
      Answers.pop_front();
      return answer;
    };
    SetDialogHooks(hooks);
  }
  void TearDown() override {
    THeldModule::Released = true;
    Form.reset();
    FreeSDBAliases();
    SetDialogHooks({});
    SetExceptionHandlingMode(0);
    Log.reset();
    Install.reset();
  }
  void Open(const std::string& name) {
    Install = std::make_unique<TTavorInstallation>(name);
    TUpdaterConstants c;
    c.FormCaption = u"Probe";
    c.ModuleKey = u"DB_Probe";
    c.VersionText = u"1.31";
    c.Version1 = u"1.31";
    c.Version2 = u"1.32";
    c.CreateModule = [] { return std::unique_ptr<TMigrationModule>(new THeldModule()); };
    Form = std::make_unique<TForm1>(c);
    Form->show();
    QCoreApplication::processEvents();
  }
  // Calls the check every few milliseconds from the window's event loop
  // until it answers true (or two minutes have passed).
  void WhileRunning(std::function<bool()> step) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto* timer = new QTimer(Form.get());
    QObject::connect(timer, &QTimer::timeout, [timer, step, deadline] {
      if (step() || std::chrono::steady_clock::now() > deadline) {
        timer->stop();
        THeldModule::Released = true;
      }
    });
    timer->start(5);
  }
  std::vector<String> Failures() {
    std::vector<String> result;
    for (const String& l : Log->Log())
      if (l.starts_with(u"Update failed : ")) result.push_back(l);
    return result;
  }
  int HeldRows() {
    return std::stoi(U8(Column(Install->MainPath, u"select count(*) from CONTAINER where ID = 80").at(0)));
  }

  std::unique_ptr<TLogCapture> Log;
  std::unique_ptr<TTavorInstallation> Install;
  std::unique_ptr<TForm1> Form;
  std::deque<bool> Answers;
  std::vector<String> Questions;
  int CloseAtQuestion = 0;
};

TEST_F(UpdaterWindowTest, CancelInThePasswordBoxStopsBeforeAnyConnexion) {
  Open("window-password-cancel");
  // Yes to the backup, no to the default password; then the box is cancelled.
  Answers = {true, false};
  bool boxSeen = false;
  WhileRunning([&] {
    auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (box == nullptr) return false;
    boxSeen = true;
    box->reject();
    return true;
  });
  QTest::mouseClick(Form->BUStart, Qt::LeftButton);
  EXPECT_TRUE(boxSeen);
  EXPECT_EQ(THeldModule::Created, 0);
  EXPECT_FALSE(SDBAliasConnexion(u"Tavor")->Opened());
  EXPECT_EQ(Failures(), std::vector<String>{});
  // Nothing ran: Start may be pressed again.
  EXPECT_TRUE(Form->ACPerformMigration->isEnabled());
  EXPECT_TRUE(Form->ACExit->isEnabled());
  EXPECT_FALSE(Form->LAProgress->isVisible());
  EXPECT_FALSE(Form->ProgressBar->isVisible());
}

TEST_F(UpdaterWindowTest, ACloseDuringTheDefaultPasswordQuestionStartsNothingAndAsksNothingMore) {
  Open("window-close-password-question");
  // Yes to the backup; the window is closed while the default password is
  // asked, which closes that question unanswered (a no).
  Answers = {true, false};
  CloseAtQuestion = 2;
  bool boxSeen = false;
  WhileRunning([&] {
    auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (box != nullptr) {
      boxSeen = true;
      box->reject();
    }
    return !Form->isVisible() && box == nullptr;
  });
  QTest::mouseClick(Form->BUStart, Qt::LeftButton);
  ASSERT_EQ(Questions.size(), 2u);
  EXPECT_EQ(Questions[1], u"Utiliser le mot de passe par d\u00E9faut?");
  EXPECT_FALSE(boxSeen);
  EXPECT_EQ(THeldModule::Created, 0);
  EXPECT_FALSE(SDBAliasConnexion(u"Tavor")->Opened());
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(Form->ExitCode(), 0);
}

TEST_F(UpdaterWindowTest, TheWindowFollowsALongStep) {
  Open("window-long-step");
  Answers = {true, true};
  bool seen = false;
  WhileRunning([&] {
    // The loop runs while the step is held, and the bar shows where it is.
    if (Form->ProgressBar->value() != 50 || U8(Text(Form->LAProgress)) != "Long step") return false;
    seen = Form->Running() && !Form->ACExit->isEnabled();
    return true;
  });
  QTest::mouseClick(Form->BUStart, Qt::LeftButton);
  EXPECT_TRUE(seen);
  EXPECT_EQ(Failures(), std::vector<String>{});
  EXPECT_EQ(U8(Text(Form->LAProgress)), "Module Declaration Successfull.");
  EXPECT_EQ(Form->ProgressBar->value(), 100);
  EXPECT_FALSE(Form->Running());
  EXPECT_EQ(HeldRows(), 1);
}

TEST_F(UpdaterWindowTest, ClosingDuringARunAsksAndNeverLeavesItRunning) {
  Open("window-close");
  // Backup yes, default password yes; the first close is refused, the second accepted.
  Answers = {true, true, false, true};
  int closes = 0;
  bool visibleAfterRefusal = false, visibleAfterStop = false;
  WhileRunning([&] {
    if (U8(Text(Form->LAProgress)) != "Long step") return false;
    Form->close();
    ++closes;
    if (closes == 1) {
      visibleAfterRefusal = Form->isVisible() && Form->Running();
      return false;
    }
    // The window waits for the run to end before it goes.
    visibleAfterStop = Form->isVisible() && Form->Running();
    return true;
  });
  QTest::mouseClick(Form->BUStart, Qt::LeftButton);
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(visibleAfterRefusal);
  EXPECT_TRUE(visibleAfterStop);
  ASSERT_EQ(Questions.size(), 4u);
  EXPECT_TRUE(Questions[2].starts_with(kStopQuestionStart)) << U8(Questions[2]);
  // The run stopped, took its uncommitted work back, closed its connexions
  // and the window went; a stop asked by the user is no crash.
  EXPECT_FALSE(Form->Running());
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(Failures(), std::vector<String>{u"Update failed : Update cancelled by the user"});
  EXPECT_FALSE(Log->Contains(u"EUpdateCancelled"));
  EXPECT_EQ(HeldRows(), 0);
  // A stopped run is no success: the process ends with a failure status.
  EXPECT_EQ(Form->ExitCode(), 1);
  EXPECT_FALSE(SDBAliasConnexion(u"Tavor")->Opened());
  EXPECT_EQ(U8(ModulesText(Install->MainPath)), "<no row>");
}

// A "pgSQL" alias names its server by host, port and database: the window
// shows them as the Firebird lines show the server and the path.
TEST_F(UpdaterWindowTest, PostgreSQLAliasLinesShowHostPortAndDatabase) {
  Open("window-pg-alias");
  std::ofstream(Install->Folder + "SDBAliases.ini", std::ios::trunc)
      << "[Tavor]\r\nMIDDLEWARE=pgSQL\r\nSERVER=db.example\r\nPORT=5433\r\nDATABASE=tavor\r\n\r\n"
      << "[TavorArchive]\r\nMIDDLEWARE=pgSQL\r\nSERVER=127.0.0.1\r\nDATABASE=tavor_archive\r\n";
  FreeSDBAliases();
  const String text = UpdaterAliasInfoText();
  EXPECT_NE(text.find(u"Tavor - MiddleWare=pgSQL - Server=db.example:5433/tavor\r\n"), String::npos) << U8(text);
  EXPECT_NE(text.find(u"TavorArchive - MiddleWare=pgSQL - Server=127.0.0.1:5432/tavor_archive\r\n"), String::npos)
      << U8(text);
}

}  // namespace
}  // namespace olvarn
