/*
 * Tests the crash window and the helpers behind it. The helper tests check the XML report's shape,
 * the private report files, the clipboard text and the mail argument vector. The window tests
 * check its texts, layout and buttons, first with a recording opener and spawner, then with the
 * real desktop helpers missing or failing, and once in English. The last test runs the whole crash
 * road in a child process. Window tests call EnsureQtApp and use Prepare instead of Show, so no
 * modal loop blocks them. Tests that change PATH, dialog hooks, the clipboard or the language put
 * the earlier value back.
 */
#include "ui/crash_report_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTimer>
#include <QXmlStreamReader>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_services.h"
#include "core/clipboard.h"
#include "core/code_page.h"
#include "core/exceptions.h"
#include "ui/bit_btn97.h"
#include "ui/crash_report.h"
#include "ui/hint_window97.h"
#include "ui/label97.h"
#include "ui/multi_lang_hook.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, because the
// stream fails without throwing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The element names directly under the root, in order, with the text of the
// leaf children of "Exception".
struct TReportShape {
  QString Root;
  QStringList Sections;
  QMap<QString, QString> Exception;
  QString Version;
};

// Walks the XML with a depth counter: 1 is the root, 2 a section, 3 a child of Exception.
// readElementText consumes the element through its end tag, so the loop never sees that end
// element and must decrement by hand. For
// <Root><Version>1.00</Version><Exception><Class>E</Class></Exception></Root> the depth goes 1,
// then 2 and back to 1 for Version, 2 for Exception, 3 and back to 2 for Class, then 1 and 0.
TReportShape Shape(const RawByteString& xml) {
  TReportShape shape;
  QXmlStreamReader r(QByteArray::fromStdString(xml));
  int depth = 0;
  QString section;
  while (!r.atEnd()) {
    r.readNext();
    if (r.isStartElement()) {
      ++depth;
      if (depth == 1) shape.Root = r.name().toString();
      if (depth == 2) {
        section = r.name().toString();
        shape.Sections << section;
        if (section == QLatin1String("Version")) shape.Version = r.readElementText(), --depth;
      } else if (depth == 3 && section == QLatin1String("Exception")) {
        const QString name = r.name().toString();
        // IncludeChildElements returns the text of a child that has children of its own instead of
        // stopping with an error, so the walk goes on.
        const QString text = r.readElementText(QXmlStreamReader::IncludeChildElements);
        shape.Exception[name] = text;
        --depth;
      }
    } else if (r.isEndElement()) {
      --depth;
    }
  }
  // Runs on every parse, so a malformed report fails the calling test and prints the whole
  // document.
  EXPECT_FALSE(r.hasError()) << r.errorString().toStdString() << "\n" << xml;
  return shape;
}

TEST(CrashReportXML, RootVersionThenTheExceptionOnce) {
  // The message mixes XML special characters with an accented letter. It must be escaped in the
  // file and read back unchanged.
  const RawByteString xml = GetCrashReportXML(EConvertError(u"Valeur <incorrecte> & \"guillemets\" é"));
  const TReportShape s = Shape(xml);
  EXPECT_EQ(s.Root, QStringLiteral("Root"));
  // At least five sections: Version, Exception and the three reporter sections checked below.
  ASSERT_GE(s.Sections.size(), 5);
  EXPECT_EQ(s.Sections[0], QStringLiteral("Version"));
  EXPECT_EQ(s.Version, QStringLiteral("1.00"));
  EXPECT_EQ(s.Sections[1], QStringLiteral("Exception"));
  EXPECT_EQ(s.Sections.count(QStringLiteral("Exception")), 1);
  EXPECT_EQ(s.Sections.count(QStringLiteral("Version")), 1);
  EXPECT_FALSE(s.Sections.contains(QStringLiteral("Timestamp")));
  for (const char* name : {"Application", "OperatingSystem", "UserSession"})
    EXPECT_TRUE(s.Sections.contains(QLatin1String(name))) << name;
  EXPECT_EQ(s.Exception.value(QStringLiteral("Class")), QStringLiteral("EConvertError"));
  EXPECT_EQ(s.Exception.value(QStringLiteral("Message")),
            QStringLiteral("Valeur <incorrecte> & \"guillemets\" ") + QChar(0xE9));
  bool ok = false;
  const qulonglong ticks = s.Exception.value(QStringLiteral("Ticks")).toULongLong(&ok);
  EXPECT_TRUE(ok);
  // The tick count must fit in 32 bits, so it is at most 0xFFFFFFFF.
  EXPECT_LE(ticks, 0xFFFFFFFFull);
}

TEST(CrashReportXML, FilesAreNewPrivateAndUnique) {
  // Both files are saved within the same second, so the second name must get a numbered suffix to
  // differ from the first.
  const String a = SaveCrashReportXML("<Root/>"), b = SaveCrashReportXML("<Root/>");
  EXPECT_NE(a, b);
  for (const String& name : {a, b}) {
    // rfind at position 0 is a prefix test: the file lies inside CrashReportFolder.
    EXPECT_EQ(name.rfind(CrashReportFolder(), 0), 0u) << U8(name);
    struct stat st {};
    ASSERT_EQ(::stat(U8(name).c_str(), &st), 0);
    // Only the permission bits are compared; 0600 is read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(U8(name)), "<Root/>");
  }
  // The clipboard text: the notice, then the report; only the notice for a missing file.
  const String notice =
      u"Merci de ne pas envoyer une capture d'écran mais le rapport ci-dessous.\r\n"
      u"Please don't send a screenshot but the report below.\r\n\r\n";
  EXPECT_EQ(CrashReportClipboardText(a), notice + u"<Root/>");
  EXPECT_EQ(CrashReportClipboardText(a + u".missing"), notice);
}

TEST(CrashReportMail, ArgumentsAreEncodedAndAccentFree) {
  // The class name and the message carry accents and URL-special characters. In the expected URL
  // they lose their accents (É becomes E, é becomes e). The fixed body text keeps its accents as
  // UTF-8 percent escapes such as %C3%A9.
  const TStringDynArray args = CrashReportMailArguments(u"support+crash@olvarn.example", u"EErreurÉtat",
                                                        u"a & b \"c\"\té?", u"/tmp/rep ort.xml");
  // With a report file there are four arguments: --utf8, --attach, the path and the mailto URL.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], u"--utf8");
  EXPECT_EQ(args[1], u"--attach");
  EXPECT_EQ(args[2], u"/tmp/rep ort.xml");
  EXPECT_EQ(args[3],
            u"mailto:support%2Bcrash@olvarn.example?subject=ERR%20%3A%20EErreurEtat"
            u"&body=%2A%2ASaisissez%20ici%20vos%20details%20sur%20le%20contexte%20de%20l%27erreur%2A%2A%0D%0A%0D%0A"
            u"%2A%2AV%C3%A9rifiez%20que%20la%20pi%C3%A8ce%20jointe%20%2Ftmp%2Frep%20ort.xml%20est%20bien%20"
            u"pr%C3%A9sente%2A%2A%0D%0A%0D%0AMessage%20de%20l%27erreur%20%3A%20%0D%0A"
            u"a%20%26%20b%20%22c%22%09e%3F");
  // A hostile address cannot add a header or an option.
  const TStringDynArray hostile = CrashReportMailArguments(u"-x?cc=evil@example&bcc=x", u"E", u"m", u"");
  // With an empty report file the --attach pair is left out, which leaves the mailto URL second.
  ASSERT_EQ(hostile.size(), 2u);
  // The ?, = and & inside the address are percent-encoded, so the query starts only at the real
  // ?subject=.
  EXPECT_EQ(hostile[1].rfind(u"mailto:-x%3Fcc%3Devil@example%26bcc%3Dx?subject=", 0), 0u) << U8(hostile[1]);
}

// The window with recording opener and spawner.
struct TFormFixture {
  TCrashReportForm Form;
  std::vector<String> Opened;
  std::vector<std::pair<String, TStringDynArray>> Spawned;
  bool SpawnResult = true;
  // The lambdas capture this, so the fixture must stay where it is built and must not be copied or
  // moved.
  TFormFixture() {
    Form.Opener = [this](const String& d) {
      Opened.push_back(d);
      return true;
    };
    // Each call is recorded, and the call returns SpawnResult, so a test can make the mail program
    // fail to start.
    Form.Spawner = [this](const String& p, const TStringDynArray& a) {
      Spawned.emplace_back(p, a);
      return SpawnResult;
    };
    Form.SupportAddress = u"support@olvarn.example";
  }
};

// Saves a picture of the widget for visual checking. The folder is OLVARN_SCREENSHOTS when that is
// set and not empty, otherwise a folder under the temp path. A failed save is ignored.
void SaveScreenshot(QWidget* w, const char* name) {
  const char* env = std::getenv("OLVARN_SCREENSHOTS");
  const QString dir = env && *env ? QString::fromUtf8(env) : QDir::tempPath() + QStringLiteral("/olvarn_ui_screenshots");
  QDir().mkpath(dir);
  w->grab().save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

TEST(CrashReportForm, TextsButtonsAndLayout) {
  EnsureQtApp();
  TFormFixture f;
  // The leading "!" and the tab let the test check that the mark is dropped and the tab widened to
  // three blanks.
  f.Form.Prepare(u"!Violation d'accès\tà l'adresse 0", u"EAccessViolation", u"/tmp/report-1.xml");
  EXPECT_EQ(f.Form.windowTitle(), QStringLiteral("Rapport d'erreur"));
  EXPECT_EQ(f.Form.size(), QSize(618, 418));
  EXPECT_EQ(f.Form.Label2()->DisplayText().rfind(u"Un événement imprévu vient d'avoir lieu", 0), 0u);
  EXPECT_NE(f.Form.Label1()->DisplayText().find(u"Merci de ne pas envoyer une capture d'écran de cet écran"),
            String::npos);
  EXPECT_EQ(f.Form.BBDetails()->Caption(), u"Consulter les détails...");
  EXPECT_EQ(f.Form.BBSend()->Caption(), u"Envoyer le rapport...");
  EXPECT_EQ(f.Form.BBQuit()->Caption(), u"Quitter");
  EXPECT_EQ(f.Form.BBCopy()->Caption(), u"Copier le rapport");
  EXPECT_TRUE(f.Form.BBSend()->isDefault());
  // One line: no scroll box, centred, tabs as three blanks, the leading "!" gone.
  EXPECT_EQ(f.Form.TextScrollBox(), nullptr);
  EXPECT_EQ(f.Form.LAMessage()->DisplayText(), u"Violation d'accès   à l'adresse 0");
  EXPECT_EQ(f.Form.LAMessage()->Alignment(), taCenter);
  EXPECT_EQ(f.Form.LAMessage()->Layout(), tlCenter);
  f.Form.show();
  SaveScreenshot(&f.Form, "crash_report_form");

  String lines;
  // Two hundred lines are far taller than the window, so Prepare must wrap the label in a scroll
  // box and align it to the top.
  for (int i = 0; i < 200; ++i) lines += u"!ligne " + IntToStr(i) + u"\r\n";
  TFormFixture big;
  big.Form.Prepare(lines, u"EListError", u"/tmp/report-2.xml");
  ASSERT_NE(big.Form.TextScrollBox(), nullptr);
  EXPECT_EQ(big.Form.TextScrollBox()->widget(), big.Form.LAMessage());
  // At only five pixels a line, 200 lines already exceed 1000, so this shows the label kept its
  // full height inside the scroll box.
  EXPECT_GT(big.Form.LAMessage()->height(), 1000);
  EXPECT_EQ(big.Form.LAMessage()->Layout(), tlTop);
  big.Form.show();
  SaveScreenshot(&big.Form, "crash_report_form_scrolling");
}

TEST(CrashReportForm, ButtonsCallTheOpenerAndTheSpawner) {
  EnsureQtApp();
  TFormFixture f;
  // A real saved file, so the clipboard text must contain its content after the notice.
  const String report = SaveCrashReportXML("<Root>r</Root>");
  f.Form.Prepare(u"!Message \"cité\" & co", u"EReadError", report);
  f.Form.show();
  f.Form.BBDetails()->click();
  ASSERT_EQ(f.Opened.size(), 1u);
  EXPECT_EQ(f.Opened[0], report);
  EXPECT_TRUE(f.Spawned.empty());

  // Puts in a memory clipboard so the desktop clipboard stays untouched; the saved one is restored
  // after the check.
  auto previous = SetObjectClipboard(std::make_unique<TMemoryObjectClipboard>());
  f.Form.BBCopy()->click();
  EXPECT_EQ(ObjectClipboard().GetText(), CrashReportClipboardText(report));
  EXPECT_NE(ObjectClipboard().GetText().find(u"<Root>r</Root>"), String::npos);
  SetObjectClipboard(std::move(previous));

  // A mail program that cannot be started: the window stays for another way.
  f.SpawnResult = false;
  // The spawner is called but reports failure, so the window must stay visible. This first call is
  // the first of the two recorded spawns.
  f.Form.BBSend()->click();
  EXPECT_TRUE(f.Form.isVisible());
  f.SpawnResult = true;
  f.Form.BBSend()->click();
  // Two spawns: the failed one and the one that succeeded.
  ASSERT_EQ(f.Spawned.size(), 2u);
  EXPECT_EQ(f.Spawned[1].first, u"xdg-email");
  EXPECT_EQ(f.Spawned[1].second,
            CrashReportMailArguments(u"support@olvarn.example", u"EReadError", u"Message \"cité\" & co", report));
  EXPECT_FALSE(f.Form.isVisible());
  // Only a successful hand-over accepts the dialog and hides it.
  EXPECT_EQ(f.Form.result(), QDialog::Accepted);
}

// The desktop's helpers as the user's machine may have them: missing from
// PATH, or failing. The real ShellOpen and ShellExecuteProgram are used; every
// failed hand-over shows a box naming the report, and an unsent report keeps
// the window open.
TEST(CrashReportForm, FailedHandOversNameTheReport) {
  EnsureQtApp();
  // One helpers folder per process id, so parallel runs do not share scripts.
  const std::string bins = (fs::temp_directory_path() / ("helpers_" + std::to_string(::getpid()))).string();
  fs::create_directories(bins + "/failing");
  fs::create_directories(bins + "/none");
  for (const char* name : {"xdg-open", "xdg-email"}) {
    const std::string path = bins + "/failing/" + name;
    // Each script exits with status 1. The 0755 mode lets the shell run it.
    std::ofstream(path) << "#!/bin/sh\nexit 1\n";
    ::chmod(path.c_str(), 0755);
  }
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::vector<String> errors;
  // Copies all the hooks and replaces only ErrorDlg, so error boxes are collected as text instead
  // of shown.
  TDialogHooks saved = DialogHooks();
  TDialogHooks hooks = saved;
  hooks.ErrorDlg = [&](const String& text) { errors.push_back(text); };
  SetDialogHooks(hooks);
  const String report = SaveCrashReportXML("<Root>r</Root>");
  // "none" holds no helpers, so starting one fails; "failing" holds scripts that exit with 1. Both
  // must give the same two boxes.
  for (const char* bin : {"none", "failing"}) {
    SCOPED_TRACE(bin);
    // PATH is set to this folder alone, so the system's own helpers cannot be found.
    setenv("PATH", (bins + "/" + bin).c_str(), 1);
    errors.clear();
    TCrashReportForm form;
    form.SupportAddress = u"support@olvarn.example";
    form.Prepare(u"!Boom", u"EAbort", report);
    EXPECT_EQ(form.ReportPath()->text(), ToQString(u"Rapport enregistré sous : " + report));
    form.show();
    form.BBDetails()->click();
    form.BBSend()->click();
    // Exactly two boxes: one from the Details click and one from the Send click.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], u"Le rapport n'a pas pu être ouvert (xdg-open).\r\nOuvrez-le vous-même : " + report);
    EXPECT_EQ(errors[1],
              u"Le rapport n'a pas été envoyé : le programme de messagerie n'a pas pu le prendre (xdg-email).\r\n"
              u"Envoyez-le vous-même à support@olvarn.example : " + report);
    EXPECT_TRUE(form.isVisible());
    EXPECT_NE(form.result(), QDialog::Accepted);
    if (std::string(bin) == "failing") SaveScreenshot(&form, "crash_report_form_not_sent");
  }
  // Restores PATH and the hooks, then removes the scripts.
  setenv("PATH", savedPath.c_str(), 1);
  SetDialogHooks(saved);
  fs::remove_all(bins);
}

TEST(CrashReportForm, EnglishTexts) {
  EnsureQtApp();
  const int32_t previous = uimultilang::UserInterfaceLanguage();
  uimultilang::SetUserInterfaceLanguage(1033);
  TFormFixture f;
  f.Form.Prepare(u"!Boom", u"EAbort", u"");
  EXPECT_EQ(f.Form.windowTitle(), QStringLiteral("Error report"));
  EXPECT_EQ(f.Form.BBQuit()->Caption(), u"Quit");
  uimultilang::SetUserInterfaceLanguage(previous);
}

// ---- the crash road in a child process ------------------------------------------

class TThrowingObject : public QObject {
 public:
  // Throws while the event is being delivered, so the exception leaves the message loop's dispatch
  // the way a faulty window's would.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw EListError(u"Index de liste hors limites (3)");
    return QObject::event(e);
  }
};

// Runs only in the death test's child. TMPDIR points at root so the report folder lands under it,
// and the offscreen platform needs no display. argc and argv are static because the application
// object refers to them for its whole life. An application is created only when none exists.
// Silent dialogs are turned off so the window is shown instead of the stderr path being taken.
void CrashAndQuit(const std::string& root) {
  setenv("TMPDIR", root.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char arg0[] = "crash_form_child";
  static char* argv[] = {arg0, nullptr};
  std::unique_ptr<TCrashHandlingApplication> own;
  if (!QCoreApplication::instance()) own = std::make_unique<TCrashHandlingApplication>(argc, argv);
  InstallOlderBuildsCrashHandling();
  SetSilentDialogs(false);
  SetExceptionHandlingMode(0);
  // The user reads the window and quits.
  QTimer quit;
  // Every 20 ms the timer looks for the modal crash window. When it finds it, it writes the shown
  // message to shown.txt for the parent to check, then clicks Quit, which ends the process.
  QObject::connect(&quit, &QTimer::timeout, [] {
    if (auto* form = qobject_cast<TCrashReportForm*>(QApplication::activeModalWidget())) {
      std::ofstream(std::getenv("TMPDIR") + std::string("/shown.txt"))
          << U8(form->LAMessage()->DisplayText());
      form->BBQuit()->click();
    }
  });
  quit.start(20);
  // A window that never shows fails the case instead of hanging it.
  QTimer::singleShot(120000, [] { ::_exit(3); });
  TThrowingObject target;
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  // Delivers the posted event. The exception goes to the installed crash writer, whose window and
  // exit stop the code before std::exit.
  QCoreApplication::processEvents();
  std::exit(0);  // not reached: the crash ends the process
}

TEST(CrashReportForm, UnhandledExceptionShowsTheWindowAndEndsWithAFailureCode) {
  // The threadsafe style re-runs the test binary for the child, which executes this test body
  // again from the top.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string root;
  // In the re-run child the variable is inherited, so the child uses the parent's folder instead
  // of creating and wiping a new one.
  if (const char* inherited = std::getenv("OLVARN_CRASH_FORM_ROOT")) {
    root = inherited;
  } else {
    root = (fs::temp_directory_path() / ("crash_form_" + std::to_string(::getpid()))).string();
    setenv("OLVARN_CRASH_FORM_ROOT", root.c_str(), 1);
    fs::remove_all(root);
    fs::create_directories(root);
  }
  EXPECT_EXIT(CrashAndQuit(root), ::testing::ExitedWithCode(kCrashExitCode), "");
  unsetenv("OLVARN_CRASH_FORM_ROOT");

  // The window showed the exception's message as it was thrown.
  EXPECT_EQ(ReadAll(fs::path(root) / "shown.txt"), "Index de liste hors limites (3)");
  std::vector<fs::path> reports;
  // Searched recursively, because the report lies in the private folder under root, not in root
  // itself.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".xml") reports.push_back(e.path());
  // Exactly one report was written for the single crash.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].filename().string().rfind("report-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const TReportShape s = Shape(ReadAll(reports[0]));
  EXPECT_EQ(s.Exception.value(QStringLiteral("Class")), QStringLiteral("EListError"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace olvarn
