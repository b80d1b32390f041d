// The Dessary window end to end on the offscreen platform: the questions, the
// password box, the progress label and bar, and what the run leaves in the
// databases.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_services.h"
#include "data/sdb_aliases.h"
#include "migration/migration_test_support.h"
#include "migration/updater_database.h"
#include "migration/test_support/updater_window_driver.h"
#include "migration/updater_form.h"
#include "tools/dessary/dessary_updater.h"
#include "ui/crash_report.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

using namespace migration_test;

// Shorthand for the driver's label reader, used by every check below that compares a label's text.
String Text(const QLabel* l) { return TUpdaterWindowDriver::Text(l); }

// Each test gets a fresh log capture and window driver. Tests that loop over cases call TearDown
// and SetUp themselves, so every case starts with a new driver, log and installation.
class UpdaterFormTest : public ::testing::Test {
 protected:
  // The driver takes the log by reference, so the log is built first and must outlive it.
  void SetUp() override {
    Log = std::make_unique<TLogCapture>();
    Window = std::make_unique<TUpdaterWindowDriver>(*Log);
  }
  // The driver is dropped before the log it refers to, and the installation goes last, once
  // nothing drives a window on its databases.
  void TearDown() override {
    Window.reset();
    Log.reset();
    Install.reset();
  }

  // Builds an installation at the given database version, 1.31 by default, and shows the form on
  // it. Tests that must change the installation before the form reads it build it themselves and
  // call ShowForm.
  void Open(const std::string& name, const String& version = u"1.31") {
    Install = std::make_unique<TTavorInstallation>(name, version);
    ShowForm();
  }
  void ShowForm() {
    // A bare form built from the constants takes FormCaption as its title. The driver's shown
    // window is later expected to carry another title, so this checks only the construction.
    EXPECT_EQ(TForm1(DessaryUpdaterConstants()).windowTitle().toStdString(), "Dessary");
    Window->Show(DessaryUpdaterConstants());
  }
  // With true the run takes the default password. With false it goes through the password box,
  // where TypedPasswords types TypedPassword.
  void Run(bool useDefaultPassword = true) { Window->Run(useDefaultPassword); }
  std::vector<String> Failures() { return Window->Failures(); }
  // This is the state every successful run must leave: no failure, the final progress text shown,
  // the bar hidden at 100, only Exit usable, and the time stamp index in the main database.
  void ExpectSuccess() {
    EXPECT_EQ(Failures(), std::vector<String>{});
    EXPECT_EQ(U8(Text(Window->Form->LAProgress)), "Module Declaration Successfull.");
    EXPECT_TRUE(Window->Form->LAProgress->isVisible());
    EXPECT_FALSE(Window->Form->ProgressBar->isVisible());
    EXPECT_EQ(Window->Form->ProgressBar->value(), 100);
    // One run per program start.
    EXPECT_FALSE(Window->Form->ACPerformMigration->isEnabled());
    EXPECT_FALSE(Window->Form->BUStart->isEnabled());
    EXPECT_TRUE(Window->Form->ACExit->isEnabled());
    // Counts the index by name in the main database's system tables, so exactly one row means it
    // exists once.
    EXPECT_EQ(Column(Install->MainPath,
                     u"select count(*) from RDB$INDICES where RDB$INDEX_NAME = 'CONTAINER_TIME_STAMP_IDX'"),
              std::vector<String>{u"1"});
  }
  // The failure list must hold exactly one entry, the message behind the "Update failed : "
  // prefix. The progress label stays hidden, and the start action is disabled just as after a
  // success.
  void ExpectFailure(const String& message) {
    EXPECT_EQ(Failures(), std::vector<String>{u"Update failed : " + message});
    EXPECT_FALSE(Window->Form->LAProgress->isVisible());
    EXPECT_FALSE(Window->Form->ACPerformMigration->isEnabled());
    EXPECT_TRUE(Window->Form->ACExit->isEnabled());
  }
  // CONTAINER as the fixture made it.
  void ExpectUntouched() {
    // Two fields on CONTAINER mean no column was added; the finished structure in the run test has
    // four.
    EXPECT_EQ(Column(Install->MainPath,
                     u"select count(*) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'CONTAINER'"),
              std::vector<String>{u"2"});
  }

  // Held by pointer so SetUp and TearDown can rebuild it for each case; the driver keeps a
  // reference to it.
  std::unique_ptr<TLogCapture> Log;
  // Rebuilt with the log in SetUp; it owns the shown form and records questions, answers and
  // failures.
  std::unique_ptr<TUpdaterWindowDriver> Window;
  // Set by Open or by the test itself before ShowForm, because the form reads the alias file of
  // this installation.
  std::unique_ptr<TTavorInstallation> Install;
};

// Traces how AliasInfoLine picks label and server text. A missing alias gives the label alone, and
// FDB shows the server name. For mssql or MSSQL with a data source, mssqlLabel is used and the
// data source and catalog are joined by a dot, so SQL01 and TAVOR give SQL01.TAVOR. With an empty
// data source, the plain label and the catalog alone are shown, and the server field is ignored.
TEST(UpdaterAliasInfo, LineShapes) {
  struct Case {
    const char16_t *label, *mssqlLabel;
    bool found;
    const char16_t *middleware, *server, *dataSource, *catalog;
    const char* expected;
  } cases[] = {
      {u"Tavor", u"Tavor", false, u"", u"", u"", u"", "Tavor - alias not found"},
      {u"Tavor", u"Tavor", true, u"FDB", u"srv:/db/t.fdb", u"x", u"y", "Tavor - MiddleWare=FDB - Server=srv:/db/t.fdb"},
      {u"Tavor", u"Tavor", true, u"mssql", u"", u"SQL01", u"TAVOR", "Tavor - MiddleWare=mssql - Server=SQL01.TAVOR"},
      {u"TavorArchive", u"Tavorarchive", true, u"MSSQL", u"", u"SQL01", u"ARCH",
       "Tavorarchive - MiddleWare=MSSQL - Server=SQL01.ARCH"},
      {u"TavorArchive", u"Tavorarchive", true, u"MSSQL", u"ignored", u"", u"ARCH",
       "TavorArchive - MiddleWare=MSSQL - Server=ARCH"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(U8(AliasInfoLine(c.label, c.mssqlLabel, c.found, c.middleware, c.server, c.dataSource, c.catalog)),
              c.expected);
}

// Runs once per accepted version on a fresh installation. It checks the welcome text, the alias
// lines read from the installation's alias file, the two questions in order, and the full success
// state.
TEST_F(UpdaterFormTest, ShowsTheInstallationAndRunsOnAcceptedVersions) {
  for (const char16_t* version : {u"1.31", u"1.32"}) {
    SCOPED_TRACE(U8(version));
    TearDown();
    SetUp();
    Open("form-" + U8(version), version);
    // The shown window carries the module's own title, not the FormCaption that a bare form takes.
    EXPECT_EQ(Window->Form->windowTitle().toStdString(), "DB_Dessary update utility");
    EXPECT_EQ(U8(Text(Window->Form->Label1)),
              "This utility will perform the creation of additionnal DB Structures for DB_Dessary. \r\n"
              "If the database is not a v1.31 or v1.32, this utility will report an error and do nothing more.");
    // AliasInfoText ends every line, the last one too, with CRLF. The label itself uses bare line
    // feeds, as NoAliasFile shows.
    EXPECT_EQ(U8(Window->Form->AliasInfoText()),
              "SDBAliases.ini file: " + Install->Folder + "SDBAliases.ini\r\nTavor - MiddleWare=FDB - Server=" +
                  Install->MainPath + "\r\nTavorArchive - MiddleWare=FDB - Server=" + Install->ArchivePath + "\r\n");
    EXPECT_FALSE(Window->Form->LAProgress->isVisible());
    Run();
    EXPECT_EQ(Window->Questions, (std::vector<String>{kBackupQuestion, kDefaultPasswordQuestion}));
    ExpectSuccess();
    // Without a DBModules row one is inserted under the next identifier of sys_values.
    EXPECT_EQ(Column(Install->MainPath, u"select ID from sys_values where nom = 'DBModules'"),
              std::vector<String>{u"11"});
    EXPECT_EQ(U8(ModulesText(Install->MainPath)), "DB_Dessary=ok");
  }
}

// An existing DBModules row keeps its identifier 5 and its text, and the new module is appended
// after a comma.
TEST_F(UpdaterFormTest, DeclarationKeepsOtherModules) {
  Install = std::make_unique<TTavorInstallation>("form-declared-other");
  ExecOn(Install->MainPath, {u"insert into sys_values (id, nom, data) values (5, 'DBModules', 'DB_Ostrel=ok')"});
  ShowForm();
  Run();
  ExpectSuccess();
  EXPECT_EQ(U8(ModulesText(Install->MainPath)), "DB_Ostrel=ok,DB_Dessary=ok");
  EXPECT_EQ(Column(Install->MainPath, u"select ID from sys_values where nom = 'DBModules'"), std::vector<String>{u"5"});
}

// Each refusal, an unsupported version or a module already declared, must report its exact
// message, add no column to CONTAINER and leave both alias connexions closed.
TEST_F(UpdaterFormTest, RefusalsLeaveTheDatabaseAsItWas) {
  struct Case {
    const char* name;
    String version;
    const char16_t* modules;  // DBModules text, or none
    String message;
  } cases[] = {
      {"form-v130", u"1.30", nullptr,
       u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31 or v1.32,\r\nbut a "
       u"\"DB_COMPATv1.30\"."},
      {"form-declared", u"1.31", u"DB_Ostrel=ok,DB_Dessary=ok", u"DB_Dessary Module already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Install = std::make_unique<TTavorInstallation>(c.name, c.version);
    // The row is written before the form is shown, so the run finds the module already declared.
    if (c.modules)
      ExecOn(Install->MainPath, {u"insert into sys_values (id, nom, data) values (5, 'DBModules', '" +
                                 String(c.modules) + u"')"});
    ShowForm();
    Run();
    ExpectFailure(c.message);
    ExpectUntouched();
    // The connexions are closed on the way out.
    EXPECT_FALSE(SDBAliasConnexion(u"Tavor")->Opened());
    EXPECT_FALSE(SDBAliasConnexion(u"TavorArchive")->Opened());
  }
}

// Answering no to the backup question stops before the password question. Start stays enabled, so
// the same window can still run.
TEST_F(UpdaterFormTest, NoToTheBackupQuestionDoesNothing) {
  Open("form-no-backup");
  // Only one answer is queued; the question list then proves that no second question was asked.
  Window->Answers = {false};
  QTest::mouseClick(Window->Form->BUStart, Qt::LeftButton);
  EXPECT_EQ(Window->Questions, std::vector<String>{kBackupQuestion});
  EXPECT_TRUE(Window->Form->ACPerformMigration->isEnabled());
  EXPECT_TRUE(Window->Form->ACExit->isEnabled());
  EXPECT_FALSE(Window->Form->LAProgress->isVisible());
  ExpectUntouched();
}

// The password box must be titled, prompted and masked. A typed password equal to the default
// keeps the alias's own Password parameter, and any other password replaces it.
TEST_F(UpdaterFormTest, TypedPasswords) {
  struct Case {
    const char* name;
    std::string typed;
    String expectedPassword;  // the main connexion's Password parameter after the run
  } cases[] = {
      // Equal to the default: the alias's own password stays.
      {"form-pw-default", "tavor", u"from-alias"},
      {"form-pw-other", "s3cret", u"s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Install = std::make_unique<TTavorInstallation>(c.name);
    // The alias file gets its own password, so the two cases can tell a kept password from a
    // replaced one.
    Install->WriteAliasFile("PASSWORD=from-alias\r\n");
    ShowForm();
    Window->TypedPassword = c.typed;
    Run(false);
    EXPECT_EQ(Window->PasswordBoxTitle, "Password");
    EXPECT_EQ(Window->PasswordBoxPrompt, "Enter Password");
    EXPECT_TRUE(Window->PasswordMasked);
    ExpectSuccess();
    EXPECT_EQ(U8(SDBAliasConnexion(u"Tavor")->Params().GetValue(u"Password")), U8(c.expectedPassword));
  }
}

// With no alias file, both aliases show as not found. The run then fails because no connexion is
// assigned, and Exit is left as the only action.
TEST_F(UpdaterFormTest, NoAliasFile) {
  Install = std::make_unique<TTavorInstallation>("form-no-alias");
  fs::remove(Install->Folder + "SDBAliases.ini");
  ShowForm();
  EXPECT_EQ(U8(Window->Form->AliasInfoText()),
            "SDBAliases.ini file: \r\nTavor - alias not found\r\nTavorArchive - alias not found\r\n");
  // The label shows the same lines with bare line feeds and no trailing one.
  EXPECT_EQ(U8(Text(Window->Form->LbAliasInfo)), "SDBAliases.ini file: \nTavor - alias not found\nTavorArchive - alias not found");
  Run();
  const auto failures = Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(u"Connexion is not assigned"), String::npos) << U8(failures[0]);
  EXPECT_FALSE(Window->Form->ACPerformMigration->isEnabled());
  EXPECT_TRUE(Window->Form->ACExit->isEnabled());
}

// An alias file the search does not trust is still not used; the welcome
// page's alias lines and the run's error name it, say why and what to do.
class IgnoredAliasFileTest : public UpdaterFormTest {
 protected:
  // distrust changes the alias file after the installation has written it and before the form
  // reads it. The note naming the file and the reason must then appear on both alias lines, in the
  // tooltip, in the run's failure and in the log.
  void ExpectNamed(const std::string& name, const std::function<void(const std::string&)>& distrust,
                   const String& why) {
    Install = std::make_unique<TTavorInstallation>(name);
    const std::string file = Install->Folder + "SDBAliases.ini";
    distrust(file);
    ShowForm();
    const String note = u" - " + U16(file) + u" ignored: " + why;
    EXPECT_EQ(Window->Form->AliasInfoText(),
              u"SDBAliases.ini file: \r\nTavor - alias not found" + note + u"\r\nTavorArchive - alias not found" +
                  note + u"\r\n");
    EXPECT_NE(Window->Form->LbAliasInfo->toolTip().toStdString().find(U8(why)), std::string::npos);
    Run();
    const auto failures = Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(u"Connexion is not assigned" + note), String::npos) << U8(failures[0]);
    EXPECT_TRUE(Log->Contains(u"SDBAliases.ini skipped, " + U16(file) + u" ignored: " + why));
  }
};

// Mode 0666 lets every user write the file, and that alone must make the search ignore it.
TEST_F(IgnoredAliasFileTest, OneOtherUsersCanWrite) {
  ExpectNamed(
      "form-alias-writable", [](const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0666), 0); },
      u"other users can write it; let only its owner write it");
}

// Only root can change a file's owner, and the account must exist, so the test skips rather than
// fails without either.
TEST_F(IgnoredAliasFileTest, OneOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the alias file another owner needs root; the tests run as a user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to own the alias file";
  const uid_t uid = nobody->pw_uid;
  ExpectNamed(
      "form-alias-foreign", [uid](const std::string& file) { ASSERT_EQ(::chown(file.c_str(), uid, uid), 0); },
      u"owned by user nobody, not by you or root; make it yours or root's");
}

// With the archive database file removed, opening the archive fails. The main connexion must end
// closed, and CONTAINER must be left as it was.
TEST_F(UpdaterFormTest, AFailedArchiveOpenClosesTheMainConnexion) {
  Install = std::make_unique<TTavorInstallation>("form-no-archive");
  fs::remove(Install->ArchivePath);
  ShowForm();
  Run();
  ASSERT_EQ(Failures().size(), 1u);
  EXPECT_FALSE(SDBAliasConnexion(u"Tavor")->Opened());
  ExpectUntouched();
}

// Runs in a death-test child. With no alias file the run fails, and with exception handling mode 0
// and the crash report writer registered, that failure must end the process with kCrashExitCode.
// The exit(0) runs only if it does not.
TEST_F(UpdaterFormTest, AnUnhandledFailureEndsInTheCrashPath) {
  // The threadsafe style runs the child by re-executing the test binary instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Install = std::make_unique<TTavorInstallation>("form-crash");
        fs::remove(Install->Folder + "SDBAliases.ini");
        ::setenv("TMPDIR", Install->Folder.c_str(), 1);
        RegisterCrashReportWriter();
        SetExceptionHandlingMode(0);
        ShowForm();
        Run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(kCrashExitCode), "");
}

// Writes an alias file whose main path holds a 120-character folder. It checks that each of the
// three label lines fits the label width, that the long line keeps its start and file name, that
// the full path is in the tooltip, and that no widget overlaps another or leaves the form.
TEST_F(UpdaterFormTest, EveryAliasLineIsShownWhole) {
  Install = std::make_unique<TTavorInstallation>("form-layout");
  // A long path: the line loses its middle, keeps its start and its file name.
  const std::string deep = Install->Folder + std::string(120, 'd') + "/tavor_main.fdb";
  {
    // trunc replaces the installation's alias file, and the closing brace flushes the stream
    // before the form reads the file.
    std::ofstream out(Install->Folder + "SDBAliases.ini", std::ios::trunc);
    out << "[Tavor]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << deep << "\r\n\r\n[TavorArchive]\r\nMIDDLEWARE=FDB\r\n"
        << "SERVER_NAME=" << Install->ArchivePath << "\r\n";
  }
  ShowForm();
  const QLabel* info = Window->Form->LbAliasInfo;
  const QFontMetrics metrics(info->font());
  // SkipEmptyParts drops any empty piece, so exactly the header and the two alias lines are
  // counted.
  const QStringList lines = info->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3);
  for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), info->width()) << line.toStdString();
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Tavor - MiddleWare=FDB - Server=")));
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("/tavor_main.fdb")));
  EXPECT_TRUE(lines[1].contains(QChar(0x2026)));
  EXPECT_TRUE(info->toolTip().toStdString().find(deep) != std::string::npos);
  // The three lines fit in the label, and the progress label and bar sit below it.
  const QRect needed = metrics.boundingRect(QRect(0, 0, info->width(), 1000), int(info->alignment()), info->text());
  EXPECT_LE(needed.height(), info->height());
  // The progress label is hidden until a run, so it is shown here to check where it would sit.
  Window->Form->LAProgress->show();
  EXPECT_FALSE(info->geometry().intersects(Window->Form->LAProgress->geometry()));
  EXPECT_FALSE(info->geometry().intersects(Window->Form->ProgressBar->geometry()));
  EXPECT_FALSE(Window->Form->Label1->geometry().intersects(info->geometry()));
  for (const QWidget* w : std::initializer_list<const QWidget*>{info, Window->Form->LAProgress, Window->Form->ProgressBar, Window->Form->BUStart,
                                                                Window->Form->BUExit})
    EXPECT_TRUE(Window->Form->rect().contains(w->geometry())) << w->objectName().toStdString();
  // A screenshot is saved only when OLVARN_SCREENSHOTS names a non-empty folder.
  if (const char* folder = std::getenv("OLVARN_SCREENSHOTS"); folder != nullptr && *folder != 0) {
    fs::create_directories(folder);
    EXPECT_TRUE(Window->Form->grab().save(QString::fromStdString(std::string(folder) + "/dessary_long_path.png")));
  }
}

// Saves the form before and after a successful run into the folder that OLVARN_SCREENSHOTS names,
// and skips when that variable is unset or empty.
TEST_F(UpdaterFormTest, Screenshots) {
  const char* folder = std::getenv("OLVARN_SCREENSHOTS");
  if (folder == nullptr || *folder == 0) GTEST_SKIP() << "OLVARN_SCREENSHOTS is not set";
  fs::create_directories(folder);
  Open("form-screenshots");
  EXPECT_TRUE(Window->Form->grab().save(QString::fromStdString(std::string(folder) + "/dessary_before.png")));
  Run();
  ExpectSuccess();
  EXPECT_TRUE(Window->Form->grab().save(QString::fromStdString(std::string(folder) + "/dessary_after.png")));
}

}  // namespace
}  // namespace olvarn

