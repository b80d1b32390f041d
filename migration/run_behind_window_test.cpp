// The run behind its window under the user's actions, on the offscreen
// platform: keys on the working page, the stop question's default, a stop
// question answered after the run would have moved on or left open over its
// end, a stop in a loop of statements that reports no progress, the end of a
// run under Qt's own event dispatcher, a close before the run is confirmed,
// a module's box, and a termination signal to a real program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/app_services.h"
#include "core/test_support/wait.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/sdb_aliases.h"
#include "migration/migration_main.h"
#include "migration/migration_test_support.h"
#include "migration/run_behind_window.h"
#include "migration/session_stub_module.h"
#include "migration/test_support/migration_window_driver.h"
#include "ui/bit_btn97.h"
#include "ui/std_message_dlg.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

using namespace migration_test;
using namespace std::chrono;
using testing_support::WaitUntil;
namespace fs = std::filesystem;

const char16_t kStopStart[] = u"La migration est en cours.";

bool IsStopQuestion(const String& text) { return text.starts_with(kStopStart); }

// A statement that keeps the embedded engine busy for the given time.
String BusyStatement(int milliseconds) {
  return u"execute block as declare variable t timestamp; begin t = cast('NOW' as timestamp); "
         u"while (datediff(millisecond from t to cast('NOW' as timestamp)) < " +
         IntToStr(milliseconds) + u") do t = t; end";
}

TMigrationModuleFactory MainStatements(const char16_t* name, std::vector<String> mainSQL) {
  return [name, mainSQL] { return std::make_unique<TSessionStubModule>(name, mainSQL, std::vector<String>{}); };
}

// A module whose apply step updates row after row, with no progress report,
// and takes each failing statement as the row's failure (as the per-row
// loops of the programs' modules do), for at most twenty seconds.
class TRowLoopModule : public TSessionStubModule {
 public:
  TRowLoopModule(std::atomic<int>& rows) : TSessionStubModule(u"TMMRowLoop", {}, {}), FRows(rows) {}
  String ApplyModule() override {
    auto query = LockedQuery(mdbMain);
    String failure;
    int failures = 0;
    const auto end = steady_clock::now() + seconds(20);
    while (steady_clock::now() < end && failures < 200) {
      try {
        query->SetSQLText(u"update CONTAINER set OWNER = OWNER where ID = 0");
        query->ExecSQL();
        ++FRows;
      } catch (const Exception& e) {
        ++failures;
        failure = e.Message();
      }
    }
    return failure.empty() ? String() : u"Rows failed: " + failure;
  }

 private:
  std::atomic<int>& FRows;
};

class RunBehindWindowTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove(Utf16ToUtf8(GetTempFolder() + kMigrationLogName)); }
  TLogCapture ErrorLog;
};

// The focus left on "Abandonner" before Start: on the working page Space,
// Return and Tab press nothing, and the stop question answers "Non" to
// Return and to Space.
TEST_F(RunBehindWindowTest, NoKeyAloneStopsARun) {
  TTavorInstallation install("keys", u"1.30");
  TMigrationVariant v = RendakVariant();
  v.Modules = {MainStatements(u"TMMLong", {BusyStatement(1500), BusyStatement(1500)})};
  TMigrationWindowDriver driver;
  driver.Show(std::move(v));
  TMigrationMain& form = *driver.Form;
  TMigrationRun& run = form.Run();
  QApplication::setActiveWindow(&form);
  form.BBCancel->setFocus();
  std::vector<String> stopQuestions;
  std::vector<bool> boxAnswers;
  TDialogHooks hooks = DialogHooks();
  hooks.QuestionDlg = [&](const String& text, bool def, int32_t kind) {
    if (!IsStopQuestion(text)) return true;
    stopQuestions.push_back(text);
    // The real box, answered by a key. The timer goes with the form: it never
    // presses a key in a later case's box.
    const Qt::Key key = stopQuestions.size() == 1 ? Qt::Key_Return : Qt::Key_Space;
    QTimer::singleShot(300, &form, [key] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        QWidget* target = box->focusWidget() != nullptr ? box->focusWidget() : box;
        QTest::keyClick(target, key);
      }
    });
    const bool yes = StdQuestionDlg(text, def, kind);
    boxAnswers.push_back(yes);
    return yes;
  };
  SetDialogHooks(hooks);
  bool pressed = false;
  size_t questionsAfterKeys = 99;
  const auto progress = run.OnProgress;
  run.OnProgress = [&](const String& status, float percent) {
    progress(status, percent);
    if (run.CurrentPass() != mpApply || status != u"Main rows" || pressed) return;
    pressed = true;
    driver.OnWindowThread([&] {
      for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Tab, Qt::Key_Space, Qt::Key_Tab, Qt::Key_Return,
                          Qt::Key_Enter}) {
        QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &form;
        QTest::keyClick(target, key);
        QCoreApplication::processEvents();
      }
      questionsAfterKeys = stopQuestions.size();
      // Then the user closes the window twice and answers with a key.
      form.close();
      form.close();
    });
  };
  const TMigrationWindowResult r = driver.Run({});
  EXPECT_TRUE(pressed);
  EXPECT_EQ(questionsAfterKeys, 0u);
  EXPECT_EQ(boxAnswers, (std::vector<bool>{false, false}));
  EXPECT_EQ(r.Outcome, moSucceeded) << U8(JoinedLines(r.LogLines));
  EXPECT_TRUE(form.isVisible());
}

// A stop question opened in the check pass holds the run before its next
// statement: "Oui" given three seconds later stops it in the check pass,
// before the marker, as the question said.
TEST_F(RunBehindWindowTest, TheRunWaitsWhileTheStopQuestionIsOpen) {
  TTavorInstallation install("stale-question", u"1.29");
  TMigrationVariant v = SulveyVariant();
  v.Modules = {MainStatements(u"TMMOne", {u"insert into CONTAINER (ID, OWNER) values (101, 1)"}),
               MainStatements(u"TMMTwo", {u"insert into CONTAINER (ID, OWNER) values (102, 2)"})};
  TMigrationWindowDriver driver;
  driver.Show(std::move(v));
  TMigrationMain& form = *driver.Form;
  TMigrationRun& run = form.Run();
  std::atomic<bool> asked{false};
  TMigrationPhase passWhenAnswered = mpCheck;
  TDialogHooks hooks = DialogHooks();
  hooks.QuestionDlg = [&](const String& text, bool, int32_t) {
    if (!IsStopQuestion(text)) return true;
    asked = true;
    // The user reads the question; the run would have moved on meanwhile.
    WaitUntil(
        [&] {
          QCoreApplication::processEvents();
          return run.CurrentPass() != mpCheck;
        },
        seconds(3));
    passWhenAnswered = run.CurrentPass();
    return true;
  };
  SetDialogHooks(hooks);
  bool closed = false;
  const auto changed = run.OnModulesChanged;
  run.OnModulesChanged = [&] {
    changed();
    if (closed || run.CurrentPass() != mpCheck || run.CurrentModule() != run.Modules()[0].get()) return;
    closed = true;
    driver.PostToWindow([&form] { form.close(); });
    WaitUntil([&] { return asked.load(); });
  };
  const TMigrationWindowResult r = driver.Run({});
  EXPECT_EQ(passWhenAnswered, mpCheck);
  EXPECT_EQ(r.Outcome, moStopped);
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Migration stopped by the user in the check pass, module TMMOne"))
      << U8(JoinedLines(r.LogLines));
  EXPECT_FALSE(form.isVisible());
  driver.Form.reset();
  FreeSDBAliases();
  EXPECT_EQ(Column(install.MainPath, u"select NOM from sys_values where nom like '%COMPAT%'"),
            std::vector<String>{u"DB_COMPATv1.29"});
  EXPECT_TRUE(Column(install.MainPath, u"select ID from CONTAINER where ID > 100").empty());
}

// A stop question still open when the run ends (asked as its last line was
// logged) is closed unanswered: the window stays on its final panel and the
// program would end with the run's status.
TEST_F(RunBehindWindowTest, TheStopQuestionNeverStaysOpenOverAnEndedRun) {
  TTavorInstallation install("question-over-end", u"1.29");
  TMigrationVariant v = SulveyVariant();
  v.Modules = {MainStatements(u"TMMOne", {u"insert into CONTAINER (ID, OWNER) values (101, 1)"})};
  TMigrationWindowDriver driver;
  driver.Show(std::move(v));
  TMigrationMain& form = *driver.Form;
  TMigrationRun& run = form.Run();
  std::atomic<bool> asked{false};
  bool leftOpen = false;
  std::vector<bool> answers;
  TDialogHooks hooks = DialogHooks();
  hooks.QuestionDlg = [&](const String& text, bool def, int32_t kind) {
    if (!IsStopQuestion(text)) return true;
    // A box left open fails the case instead of hanging it. The timer goes
    // with the form: fired after the case, in a later case's box, it would
    // close that box and write to this case's ended frame.
    QTimer::singleShot(8000, &form, [&] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        leftOpen = true;
        box->close();
      }
    });
    asked = true;
    const bool yes = StdQuestionDlg(text, def, kind);
    answers.push_back(yes);
    return yes;
  };
  SetDialogHooks(hooks);
  const auto finished = run.OnFinished;
  run.OnFinished = [&](const String& status) {
    driver.PostToWindow([&form] { form.close(); });
    WaitUntil([&] { return asked.load(); });
    finished(status);
  };
  const TMigrationWindowResult r = driver.Run({});
  EXPECT_FALSE(leftOpen);
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(r.Outcome, moSucceeded);
  EXPECT_EQ(MigrationExitCode(r.Outcome), 0);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.PADone->isVisible());
}

// "Oui" during a loop of statements that reports no progress is honoured at
// its next statement, within two seconds; the failure text the module makes
// of it is the stop, and its work goes back.
TEST_F(RunBehindWindowTest, AStopIsHonouredAtTheNextStatementOfALoop) {
  TTavorInstallation install("row-loop", u"1.29");
  std::atomic<int> rows{0};
  TMigrationVariant v = SulveyVariant();
  v.Modules = {MainStatements(u"TMMOne", {u"insert into CONTAINER (ID, OWNER) values (101, 1)"}),
               [&rows] { return std::make_unique<TRowLoopModule>(rows); }};
  TMigrationWindowDriver driver;
  driver.Show(std::move(v));
  TMigrationMain& form = *driver.Form;
  TMigrationRun& run = form.Run();
  std::atomic<steady_clock::rep> answeredAt{0}, finishedAt{0};
  TDialogHooks hooks = DialogHooks();
  hooks.QuestionDlg = [&](const String& text, bool, int32_t) {
    if (!IsStopQuestion(text)) return true;
    answeredAt = steady_clock::now().time_since_epoch().count();
    return true;
  };
  SetDialogHooks(hooks);
  const auto finished = run.OnFinished;
  run.OnFinished = [&](const String& status) {
    finishedAt = steady_clock::now().time_since_epoch().count();
    finished(status);
  };
  std::thread user([&] {
    if (!WaitUntil([&] { return rows > 50; }, seconds(60))) return;
    driver.PostToWindow([&form] { form.close(); });
  });
  const TMigrationWindowResult r = driver.Run({});
  user.join();
  ASSERT_NE(answeredAt.load(), 0);
  const auto delay = steady_clock::duration(finishedAt.load() - answeredAt.load());
  EXPECT_LT(delay, seconds(2)) << duration_cast<milliseconds>(delay).count() << " ms";
  EXPECT_EQ(r.Outcome, moStopped);
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Performing TMMRowLoop... Stopped.")) << U8(JoinedLines(r.LogLines));
  EXPECT_FALSE(HasLogLine(r.LogLines, u"Performing TMMRowLoop... Failed:"));
  EXPECT_TRUE(HasLogLine(r.LogLines, u"TMMRowLoop rolled back on the main and the archive database"));
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Migration stopped by the user in the apply pass, module TMMRowLoop"));
  EXPECT_TRUE(r.Errors.empty());
}

// The child of the dispatcher case: Qt's own event dispatcher, a run that
// posts a report and ends while the window's loop waits for events.
void ExecuteUnderQtsOwnDispatcher() {
  setenv("QT_NO_GLIB", "1", 1);
  EnsureQtApp();
  std::thread([] {
    std::this_thread::sleep_for(seconds(20));
    ::_exit(3);
  }).detach();
  QWidget window;
  TRunBehindWindow runner(&window);
  std::atomic<int> shown{0};
  const auto start = steady_clock::now();
  runner.Execute([&] {
    std::this_thread::sleep_for(milliseconds(300));
    runner.Post([&] { ++shown; });
    std::this_thread::sleep_for(milliseconds(300));
  });
  const bool prompt = steady_clock::now() - start < seconds(3);
  std::exit(prompt && shown == 1 ? 0 : 2);
}

TEST(RunBehindWindow, TheEndOfARunWakesTheWindowWhateverTheDispatcher) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExecuteUnderQtsOwnDispatcher(), ::testing::ExitedWithCode(0), "");
}

// A thread that cannot be made leaves the window as before the run: the
// failure is raised, nothing goes on, and the next Start runs.
TEST(RunBehindWindow, AThreadThatCannotBeMadeLeavesTheWindowAsBefore) {
  EnsureQtApp();
  QWidget window;
  TRunBehindWindow runner(&window);
  const auto start = runner.StartThread;
  runner.StartThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  bool ran = false;
  EXPECT_THROW(runner.Execute([&] { ran = true; }), std::system_error);
  EXPECT_FALSE(runner.Going());
  EXPECT_FALSE(ran);
  runner.StartThread = start;
  runner.Execute([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(runner.Going());
}

// The process ending on the window's thread during a run (Qt's xcb platform
// calls exit when the connection to the window server breaks): the run is
// asked to stop, a question it asks then is refused at once, and the process
// ends only once the run has ended, its last lines written.
void ExitDuringARun(const std::string& marker) {
  EnsureQtApp();
  QWidget window;
  window.show();
  TRunBehindWindow runner(&window);
  std::atomic<bool> stop{false};
  runner.StopAtExit = [&] { stop = true; };
  QTimer::singleShot(200, [] { std::exit(1); });
  runner.Execute([&] {
    while (!stop) std::this_thread::sleep_for(milliseconds(5));
    bool refused = false;
    try {
      runner.Ask([] { QuestionDlg(u"Shown?", false, qkQuestion); });
    } catch (const Exception&) {
      refused = true;
    }
    // Stands for the rollback and the stop lines.
    std::this_thread::sleep_for(milliseconds(300));
    std::ofstream(marker) << (refused ? "stopped, question refused" : "stopped, question answered");
  });
  std::exit(0);
}

TEST(RunBehindWindow, TheProcessEndingDuringARunWaitsForTheRunsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child (the test run again) finds the parent's file by its name.
  std::string marker;
  if (const char* inherited = std::getenv("OLVARN_RUN_AT_EXIT_MARKER")) {
    marker = inherited;
  } else {
    marker = (fs::temp_directory_path() / ("run_at_exit_" + std::to_string(::getpid()) + ".txt")).string();
    setenv("OLVARN_RUN_AT_EXIT_MARKER", marker.c_str(), 1);
    fs::remove(marker);
  }
  EXPECT_EXIT(ExitDuringARun(marker), ::testing::ExitedWithCode(1), "");
  unsetenv("OLVARN_RUN_AT_EXIT_MARKER");
  std::string written;
  std::getline(std::ifstream(marker), written);
  EXPECT_EQ(written, "stopped, question refused");
  fs::remove(marker);
}

// A close that asks nothing (a termination signal) once the run has ended,
// with a box open over the window: the box and the window go at once.
TEST(RunBehindWindow, ACloseThatAsksNothingAfterTheRunTakesTheOpenBoxWithIt) {
  EnsureQtApp();
  QWidget window;
  window.show();
  TRunBehindWindow runner(&window);
  runner.Execute([] {});
  bool guardClosed = false;
  QTimer::singleShot(50, &window, [&] { runner.CloseWithoutAsking(true, {}); });
  // Keeps a broken close from leaving the box open for ever.
  QTimer::singleShot(10000, &window, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      guardClosed = true;
      box->close();
    }
  });
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Erreur"), QStringLiteral("Fichier Log introuvable"),
                  QMessageBox::Ok, &window);
  const auto start = steady_clock::now();
  box.exec();
  EXPECT_FALSE(guardClosed);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  EXPECT_FALSE(window.isVisible());
}

// A close while the backup question is open (a session ending) ends the
// program without starting the run; so does one at the typed confirmation,
// which leaves no log.
TEST_F(RunBehindWindowTest, ACloseBeforeTheRunIsConfirmedStartsNothing) {
  for (const bool atConfirmation : {false, true}) {
    SCOPED_TRACE(atConfirmation ? "typed confirmation" : "backup question");
    TTavorInstallation install(atConfirmation ? "close-confirmation" : "close-backup", u"1.29");
    TMigrationVariant v = SulveyVariant();
    v.Modules = {MainStatements(u"TMMOne", {u"insert into CONTAINER (ID, OWNER) values (101, 1)"})};
    TMigrationWindowDriver driver;
    driver.Show(std::move(v));
    TMigrationMain& form = *driver.Form;
    std::vector<String> questions, informations;
    TDialogHooks hooks = DialogHooks();
    hooks.QuestionDlg = [&](const String& text, bool, int32_t) {
      questions.push_back(text);
      if (!atConfirmation) form.close();
      return true;
    };
    hooks.InformationDlg = [&](const String& text) { informations.push_back(text); };
    SetDialogHooks(hooks);
    TMigrationWindowScript script;
    if (atConfirmation) {
      // The confirmation box is open: the window is closed under it.
      form.Run().InputBox = [&](const String&, const String&, const String&) {
        form.close();
        return String(u"oui");
      };
    }
    const TMigrationWindowResult r = driver.Run(script);
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_TRUE(informations.empty()) << U8(JoinedLines(informations));
    EXPECT_EQ(r.Outcome, atConfirmation ? moNotConfirmed : moNotStarted);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Run().Running());
    EXPECT_TRUE(FindMigrationLog().empty());
    driver.Form.reset();
    FreeSDBAliases();
    EXPECT_EQ(Column(install.MainPath, u"select NOM from sys_values where nom like '%COMPAT%'"),
              std::vector<String>{u"DB_COMPATv1.29"});
  }
}

// A module's box, called on the run's thread, is shown on the window's.
class TBoxModule : public TSessionStubModule {
 public:
  TBoxModule() : TSessionStubModule(u"TMMBox", {}, {}) {}
  String ApplyModule() override {
    ErrorDlg(u"Script failed: drop table MISSING");
    return {};
  }
};

TEST_F(RunBehindWindowTest, AModulesBoxIsShownOnTheWindowsThread) {
  TTavorInstallation install("module-box", u"1.29");
  TMigrationVariant v = SulveyVariant();
  v.Modules = {[] { return std::make_unique<TBoxModule>(); }};
  TMigrationWindowDriver driver;
  driver.Show(std::move(v));
  std::vector<bool> onWindowThread;
  TDialogHooks hooks = DialogHooks();
  hooks.ErrorDlg = [&](const String& text) {
    if (text.starts_with(u"Script failed"))
      onWindowThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
  };
  SetDialogHooks(hooks);
  const TMigrationWindowResult r = driver.Run({});
  EXPECT_EQ(onWindowThread, std::vector<bool>{true});
  EXPECT_EQ(r.Outcome, moSucceeded);
}

// ---- a termination signal to a real program ------------------------------------

// The module of the signalled program: it says that it began, then keeps the
// engine busy for four seconds, then runs one more statement.
class TSignalledModule : public TSessionStubModule {
 public:
  explicit TSignalledModule(std::string marker)
      : TSessionStubModule(u"TMMLong",
                           {u"insert into CONTAINER (ID, OWNER) values (101, 1)", BusyStatement(4000),
                            u"insert into CONTAINER (ID, OWNER) values (102, 2)"},
                           {}),
        FMarker(std::move(marker)) {}
  String ApplyModule() override {
    std::ofstream(FMarker) << "began";
    return TSessionStubModule::ApplyModule();
  }

 private:
  std::string FMarker;
};

// Answers as the user: "Démarrer", the first button of every box, "oui"
// typed; never "Quitter".
void AnswerUntilSignalled() {
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, [] {
    static bool started = false;
    if (auto* box = qobject_cast<TStdMessageDlg*>(QApplication::activeModalWidget())) {
      if (!box->Buttons().empty())
        QMetaObject::invokeMethod(box, [b = box->Buttons()[0]] { b->click(); }, Qt::QueuedConnection);
      return;
    }
    if (auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
      QMetaObject::invokeMethod(box, [box] {
        box->setTextValue(QStringLiteral("oui"));
        box->accept();
      }, Qt::QueuedConnection);
      return;
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* form = dynamic_cast<TMigrationMain*>(w);
      if (form != nullptr && form->isVisible() && !started && form->BBStart->isEnabled()) {
        started = true;
        QMetaObject::invokeMethod(form, [form] { form->BBStart->click(); }, Qt::QueuedConnection);
      }
    }
  });
  timer->start(20);
  QTimer::singleShot(30000, [] { ::_exit(3); });
}

void SignalledProgram(const std::string& root) {
  // In a program nothing comes before its scope, which blocks the
  // termination signals before any database engine starts its threads; here
  // the installation is made first, so they are blocked as early.
  sigset_t termination;
  sigemptyset(&termination);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, s);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  TTavorInstallation install("signalled", u"1.29");
  std::ofstream(root + "/folder.txt") << install.Folder;
  TMigrationVariant v = SulveyVariant();
  v.Modules = {[root] { return std::make_unique<TSignalledModule>(root + "/began"); }};
  std::ofstream(root + "/pid") << ::getpid();
  UnregisterFirebirdMiddlewares();
  qAddPreRoutine(AnswerUntilSignalled);
  static int argc = 1;
  static char arg0[] = "sulvey";
  static char* argv[] = {arg0, nullptr};
  int code = 4;
  try {
    code = RunMigrationProgram(argc, argv, std::move(v));
  } catch (...) {
  }
  std::exit(code);
}

// SIGTERM during a long statement is a stop answered "Oui": the run stops at
// its next statement, rolls the module back, logs the stop and the program
// ends with status 1.
TEST(MigrationProgramSignals, SIGTERMDuringALongStatementStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string root;
  std::thread signaller;
  if (const char* inherited = std::getenv("OLVARN_MIGRATION_SIGNAL_ROOT")) {
    root = inherited;
  } else {
    root = (fs::temp_directory_path() / ("migration_signal_" + std::to_string(::getpid()))).string();
    setenv("OLVARN_MIGRATION_SIGNAL_ROOT", root.c_str(), 1);
    fs::remove_all(root);
    fs::create_directories(root);
    signaller = std::thread([root] {
      WaitUntil([&] { return fs::exists(root + "/began") && fs::exists(root + "/pid"); }, seconds(60));
      // Inside the long statement.
      std::this_thread::sleep_for(milliseconds(1000));
      pid_t pid = 0;
      std::ifstream(root + "/pid") >> pid;
      if (pid > 0) ::kill(pid, SIGTERM);
    });
  }
  EXPECT_EXIT(SignalledProgram(root), ::testing::ExitedWithCode(1), "");
  unsetenv("OLVARN_MIGRATION_SIGNAL_ROOT");
  signaller.join();
  std::string folder;
  std::getline(std::ifstream(root + "/folder.txt"), folder);
  ASSERT_FALSE(folder.empty());
  const RawByteString log = ReadRawFile(Utf8ToUtf16(folder) + kMigrationLogName);
  for (const char* line : {"Performing TMMLong... Stopped.", "TMMLong rolled back on the main and the archive database",
                           "Migration stopped by the user in the apply pass, module TMMLong", "Migration interrompue."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  fs::remove_all(folder);
  fs::remove_all(root);
}

}  // namespace
}  // namespace olvarn
