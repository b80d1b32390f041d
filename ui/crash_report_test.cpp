/*
 * Tests the JSON side of crash reporting. It covers a JSON writer fed strings that break naive
 * embedding, the report's section order and its nested inner exceptions, and the HTML page built
 * around the report, with and without its script. Other tests check Windows version names, and
 * writing and opening pages through a fake xdg-open in a private folder under a test TMPDIR.
 * Further cases check the reporter registry while other threads read reports, a reporter that
 * outlives its exception, Guarded's logging, and an exception from an event handler ending a child
 * process with kCrashExitCode. CrashPageTest changes PATH and TMPDIR and restores them in
 * TearDown.
 */
#include "ui/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app_services.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/test_support/wait.h"

namespace olvarn {
namespace {

namespace fs = std::filesystem;

// Parses JSON and adds a failed expectation, printing the text, on any parse error. The document
// is still returned so callers can go on.
QJsonDocument ParseJSON(const RawByteString& text) {
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text.data(), qsizetype(text.size())), &err);
  EXPECT_EQ(err.error, QJsonParseError::NoError) << err.errorString().toStdString() << "\n" << text;
  return doc;
}

// Builds a String from the UTF-16 units of the JSON string, so comparisons are exact even for
// surrogate pairs and embedded nul characters.
String Str(const QJsonValue& v) { return String(reinterpret_cast<const char16_t*>(v.toString().utf16()), v.toString().size()); }

std::string ReadReportFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The report object literal passed to report(...) at the end of the page's script.
RawByteString ReportOfPage(const std::string& page) {
  // Uses the last occurrence of each marker, because a message such as "report(1);" can put the
  // opening marker earlier in the page. When either marker is missing, or the two are out of
  // order, it returns empty, and parsing that fails the test.
  const std::string open = "\r\nreport(", close = ");\r\n</script>";
  const size_t a = page.rfind(open), b = page.rfind(close);
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  if (a == std::string::npos || b == std::string::npos || b < a) return {};
  return page.substr(a + open.size(), b - a - open.size());
}

// Messages that break naive JSON or HTML embedding.
const String kHostile[] = {
    u"plain",
    u"quote \" backslash \\ slash /",
    u"line\r\nbreak\ttab \x01 nul\u0000end",
    u"</script><script>alert(1)</script>",
    u"<!-- ]]> & &amp; <b>",
    u"separators \u2028 and \u2029",
    u"accents \u00E9\u00E8 and \U0001F600",
    u"?REPORT? ?SETTINGS? report(1);",
};

// For each string, the output may not contain <, > or &, the UTF-8 bytes of U+2028 and U+2029, or
// any byte below 0x20. That keeps it inert inside a script element and valid as script source, yet
// it must still parse back to the same string.
TEST(JSONWriter, HostileStringsStayValidJSONAndInert) {
  for (const String& s : kHostile) {
    TJSONWriter w;
    w.BeginObject();
    w.WriteName(u"m");
    w.WriteString(s);
    w.WriteName(u"n");
    // -(2^53+1) lies beyond what a double holds exactly. Here it only has to keep the output
    // parseable; its value is not read back.
    w.WriteInteger(-9007199254740993LL);
    w.EndObject();
    const RawByteString& out = w.ToUtf8();
    for (const char* bad : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
      EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in " << out;
    // The cast keeps the bytes of multi-byte UTF-8 sequences, which are 0x80 and above, from
    // reading as negative.
    for (char c : out) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << out;
    QJsonDocument doc = ParseJSON(out);
    EXPECT_EQ(Str(doc.object()[u"m"]), s);
  }
  // A lone surrogate cannot be encoded: it becomes U+FFFD.
  EXPECT_EQ(TJSONWriter::QuoteString(String(u"a") + char16_t(0xD800) + u"b"), "\"a\xEF\xBF\xBD" "b\"");
  // The writer puts commas between array items and between members, never right after a Begin, and
  // it writes empty objects as {}.
  TJSONWriter nested;
  nested.BeginObject();
  nested.WriteName(u"a");
  nested.BeginArray();
  nested.WriteInteger(1);
  nested.BeginObject();
  nested.EndObject();
  nested.WriteString(u"x");
  nested.EndArray();
  nested.WriteName(u"b");
  nested.WriteInteger(0);
  nested.EndObject();
  EXPECT_EQ(nested.ToUtf8(), R"({"a":[1,{},"x"],"b":0})");
}

TEST(CrashReport, SectionsInOrderAndInnerExceptionsNested) {
  const RawByteString plain = GetCrashReportJSON(EConvertError(u"bad value"));
  // Version comes first and Timestamp second.
  EXPECT_EQ(plain.rfind(R"({"Version":"1.00","Timestamp":)", 0), 0u) << plain;
  size_t last = 0;
  // Each section must appear after the previous one, paired with its first member, which fixes the
  // order Application, OperatingSystem, UserSession, Exception.
  for (const char* section : {"\"Application\":{\"ExeName\"", "\"OperatingSystem\":{\"Version\"",
                              "\"UserSession\":{\"UserName\"", "\"Exception\":{\"DateTime\""}) {
    const size_t at = plain.find(section);
    ASSERT_NE(at, std::string::npos) << section;
    EXPECT_GT(at, last) << section;
    last = at;
  }
  QJsonObject doc = ParseJSON(plain).object();
  QJsonObject exc = doc[u"Exception"].toObject();
  EXPECT_EQ(Str(exc[u"Class"]), u"EConvertError");
  EXPECT_EQ(Str(exc[u"Message"]), u"bad value");
  EXPECT_EQ(Str(exc[u"ExceptAddr"]).size(), 8u);
  EXPECT_FALSE(exc.contains(u"InnerException"));
  EXPECT_TRUE(doc[u"Timestamp"].isDouble());
  EXPECT_TRUE(doc[u"Application"].toObject()[u"FileSize"].isDouble());
  EXPECT_GT(doc[u"Application"].toObject()[u"FileSize"].toDouble(), 0);
  EXPECT_TRUE(doc[u"Application"].toObject()[u"LaunchTicks"].isString());
  const QJsonObject session = doc[u"UserSession"].toObject();
  for (const char16_t* m : {u"UserName", u"ComputerName", u"DomainName", u"TSESession", u"TSEComputerName"})
    EXPECT_TRUE(session[m].isString()) << U8(m);
  for (const char16_t* m : {u"Windows", u"System", u"Temp", u"ProgramFiles"})
    EXPECT_TRUE(session[u"Paths"].toObject()[m].isString()) << U8(m);

  // Three inner exceptions, each inside the previous one; Ticks at the level of Exception.
  std::exception_ptr chain;
  // Each catch wraps the exception in flight with std::throw_with_nested, giving the chain outer,
  // level 1, level 2, level 3.
  try {
    try {
      try {
        try {
          throw EReadError(u"level 3");
        } catch (...) {
          std::throw_with_nested(EFilerError(u"level 2"));
        }
      } catch (...) {
        std::throw_with_nested(EStreamError(u"level 1"));
      }
    } catch (...) {
      std::throw_with_nested(Exception(u"outer"));
    }
  } catch (...) {
    chain = std::current_exception();
  }
  const RawByteString nested = GetCrashReportJSON(chain);
  exc = ParseJSON(nested).object()[u"Exception"].toObject();
  EXPECT_EQ(Str(exc[u"Message"]), u"outer");
  QJsonObject inner = exc;
  const char16_t* expected[][2] = {{u"EStreamError", u"level 1"}, {u"EFilerError", u"level 2"}, {u"EReadError", u"level 3"}};
  // Each step goes one InnerException deeper, and only the top level may carry Ticks.
  for (auto& [cls, msg] : expected) {
    inner = inner[u"InnerException"].toObject();
    EXPECT_EQ(Str(inner[u"Class"]), cls);
    EXPECT_EQ(Str(inner[u"Message"]), msg);
    EXPECT_FALSE(inner.contains(u"Ticks"));
  }
  EXPECT_FALSE(inner.contains(u"InnerException"));
  EXPECT_TRUE(exc[u"Ticks"].isString());
  // Ticks is written after the whole inner chain closes: three closing braces, then Ticks.
  EXPECT_NE(nested.find(R"("Message":"level 3"}}},"Ticks":")"), std::string::npos) << nested;
}

TEST(CrashReport, PageCarriesHostileMessagesAsData) {
  for (const String& s : kHostile) {
    const std::string page = BuildCrashReportPage(GetCrashReportJSON(Exception(s)));
    // One script element, closed once; the settings literal still parses.
    EXPECT_EQ(page.find("</script"), page.rfind("</script"));
    // The report placeholder must have been replaced, even for the message that contains the
    // placeholder text itself.
    EXPECT_EQ(page.find("report(?REPORT?);"), std::string::npos);
    const size_t set = page.find("var settings = ");
    ASSERT_NE(set, std::string::npos);
    const size_t setEnd = page.find(";\r\n", set);
    // 15 is the length of "var settings = ", so the substring is exactly the settings literal up
    // to the ";\r\n" after it.
    ParseJSON(page.substr(set + 15, setEnd - set - 15));
    QJsonObject report = ParseJSON(ReportOfPage(page)).object();
    EXPECT_EQ(Str(report[u"Exception"].toObject()[u"Message"]), s);
  }
  const RawByteString tpl = CrashReportTemplate();
  EXPECT_NE(tpl.find("class=\"notranslate\" translate=\"no\""), std::string::npos);
  // The first \n is the second character of the first \r\n, so the template's first line ends in
  // CRLF.
  EXPECT_EQ(tpl.find('\n'), tpl.find("\r\n") + 1);
  EXPECT_LT(tpl.find("?SETTINGS?"), tpl.find("?REPORT?"));
}

// Without its script the page still says what happened, in which program,
// when, and where the page is kept; the upload outcomes wait for an upload.
TEST(CrashReport, PageReadsWithoutItsScript) {
  TCrashPageFacts facts;
  facts.Program = u"/opt/tavor/rendak";
  facts.Time = u"2026-12-14 10:41:18";
  facts.ClassName = u"EListError";
  facts.Message = u"Index <b>hors</b> limites & \"?REPORT?\"\r\nligne 2";
  facts.ReportFile = u"/tmp/Olvarn-0/report-20261214-104118.html";
  const std::string page = BuildCrashReportPage(GetCrashReportJSON(Exception(facts.Message)), facts);
  // The page as a browser without scripts shows it.
  std::string plain = page;
  const size_t script = plain.find("<script>");
  ASSERT_NE(script, std::string::npos);
  // Erases from "<script>" through the end of "</script>", which is 9 characters long, to leave
  // what a browser without scripts shows.
  plain.erase(script, plain.find("</script>") + 9 - script);
  for (const char* part : {"<td class=\"name\">Program</td><td>/opt/tavor/rendak</td>",
                           "<span id=\"reportTime\">2026-12-14 10:41:18</span>",
                           "<td>EListError</td>",
                           "<pre>Index &lt;b&gt;hors&lt;/b&gt; limites &amp; &quot;?REPORT?&quot;\r\nligne 2</pre>",
                           "<td class=\"name\">Report file</td><td>/tmp/Olvarn-0/report-20261214-104118.html</td>",
                           "<div id=\"uploaded\" hidden>", "<div id=\"uploadError\" hidden>",
                           "<button id=\"upload\" type=\"button\" hidden>", "<div id=\"tabs\" hidden>"})
    EXPECT_NE(plain.find(part), std::string::npos) << part;
  // The markup in the message only ever appears escaped, never as raw tags.
  EXPECT_EQ(plain.find("<b>hors"), std::string::npos);
  // The raw report, indented, one member a line.
  const size_t raw = plain.find("<noscript><h2>Raw Report</h2><pre>{\r\n    &quot;Version&quot;: &quot;1.00&quot;,\r\n");
  EXPECT_NE(raw, std::string::npos) << plain.substr(plain.find("<noscript>"), 200);
  // An empty object and an empty array stay on one line, and a comma inside a string does not
  // start a new line.
  EXPECT_EQ(IndentJSON(R"({"a":[1,{"b":"x,\"y"}],"c":{},"d":[]})"),
            "{\r\n    \"a\": [\r\n        1,\r\n        {\r\n            \"b\": \"x,\\\"y\"\r\n        }\r\n    ],\r\n"
            "    \"c\": {},\r\n    \"d\": []\r\n}");
  // The script still gets the report.
  EXPECT_EQ(Str(ParseJSON(ReportOfPage(page)).object()[u"Exception"].toObject()[u"Message"]), facts.Message);
}

TEST(CrashReport, WindowsNames) {
  struct Case {
    uint32_t major, minor, build;
    bool nt;
    uint32_t type;
    const char16_t* name;
  } cases[] = {
      {10, 0, 19045, true, 1, u"10"},   {10, 0, 22631, true, 1, u"11"},
      {10, 0, 19045, true, 3, u"2016"}, {10, 0, 22000, true, 2, u"2019"},
      {6, 4, 0, true, 1, u"6.4 Workstation"}, {7, 0, 0, true, 3, u"7.0 Server"},
      {6, 3, 9600, true, 3, u"2012r2"}, {5, 2, 3790, true, 1, u"XP64"},
      {4, 0, 950, false, 1, u"95"},     {4, 0, 1381, true, 1, u"NT 4.0"},
      {3, 51, 1057, true, 1, u"NT 3.51"},
  };
  // Only the build tells 10 from 11 at version 10.0 for type 1; with types 2 and 3 it gives the
  // server names. An unknown version falls back to "major.minor" plus Workstation or Server, and
  // 4.0 without NT is 95.
  for (const Case& c : cases)
    EXPECT_EQ(WindowsVersionName(c.major, c.minor, c.build, c.nt, c.type), c.name) << U8(c.name);
  EXPECT_EQ(ProductTypeName(2), u"Domain Controller");
  // A product type without a name is returned as its number in text.
  EXPECT_EQ(ProductTypeName(7), u"7");
}

// ---- writing and opening the page ---------------------------------------------

// A test folder as $TMPDIR and a fake xdg-open in front of PATH that records
// its arguments.
class CrashPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A death test's child runs SetUp again: it takes the parent's folder.
    if (const char* inherited = std::getenv("OLVARN_CRASH_TEST_ROOT")) {
      FRoot = inherited;
    } else {
      // The folder name joins the process id and the test name, so concurrent runs and different
      // tests never collide.
      FRoot = fs::temp_directory_path() / ("crash_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
      setenv("OLVARN_CRASH_TEST_ROOT", FRoot.c_str(), 1);
    }
    // Wipes anything left over so Pages and WaitOpened count only this run's files.
    fs::remove_all(FRoot);
    fs::create_directories(FRoot / "bin");
    FOpened = FRoot / "opened.txt";
    const fs::path fake = FRoot / "bin" / "xdg-open";
    // The fake opener appends "argument count|first argument" per call, so each call adds exactly
    // one line to opened.txt.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << FOpened.string() << "'\n";
    // Owner read, write and execute, so the shell can run the script.
    fs::permissions(fake, fs::perms::owner_all);
    FOldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* tmp = std::getenv("TMPDIR");
    FHadTmp = tmp != nullptr;
    if (tmp) FOldTmp = tmp;
    // The fake folder goes in front of PATH so it is found before any real xdg-open.
    setenv("PATH", ((FRoot / "bin").string() + ":" + FOldPath).c_str(), 1);
    setenv("TMPDIR", FRoot.string().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OLVARN_CRASH_TEST_ROOT");
    setenv("PATH", FOldPath.c_str(), 1);
    // Puts TMPDIR back, or removes it when it was unset before SetUp.
    if (FHadTmp)
      setenv("TMPDIR", FOldTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(FRoot);
  }
  std::vector<fs::path> Pages() const {
    std::vector<fs::path> r;
    // Pages live in "Olvarn-<uid>" under TMPDIR. A missing folder gives an empty list, and sorting
    // gives the pages a stable order.
    const fs::path priv = FRoot / ("Olvarn-" + std::to_string(::getuid()));
    if (fs::exists(priv))
      for (const auto& e : fs::directory_iterator(priv))
        if (e.path().extension() == ".html") r.push_back(e.path());
    std::sort(r.begin(), r.end());
    return r;
  }
  // The opener runs on its own; wait until it has recorded `count` calls.
  std::string WaitOpened(size_t count) const {
    std::string text;
    // Counts newline-ended lines, one per opener call, until at least count of them are present.
    testing_support::WaitUntil([&] {
      text = ReadReportFile(FOpened);
      return size_t(std::count(text.begin(), text.end(), '\n')) >= count;
    });
    return text;
  }

  fs::path FRoot, FOpened;
  std::string FOldPath, FOldTmp;
  bool FHadTmp = false;
};

TEST_F(CrashPageTest, PagesArePrivateUniqueAndOpened) {
  // The reporter count must match afterwards, since WriteCrashReport adds its exception reporter
  // and removes it again.
  const size_t reporters = CrashReporterCount();
  WriteCrashReport(EInOutError(u"disk <full>"), false);
  WriteCrashReport(EInOutError(u"second"), false);
  EXPECT_EQ(CrashReporterCount(), reporters);
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 2u);
  // Two reports never share a file, even within one second.
  EXPECT_NE(pages[0], pages[1]);
  for (const auto& p : pages) {
    EXPECT_EQ(p.filename().string().rfind("report-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const std::string opened = WaitOpened(2);
  // "1|" plus the path: the opener got exactly one argument, the page.
  for (const auto& p : pages) EXPECT_NE(opened.find("1|" + p.string() + "\n"), std::string::npos) << opened;
  // The first report holds its exception twice (front of the registry, then last).
  const std::string firstPage = ReadReportFile(pages[0]) + ReadReportFile(pages[1]);
  size_t n = 0;
  const std::string firstMessage = "\"Message\":\"disk \\u003Cfull\\u003E\"";
  for (size_t at = firstPage.find(firstMessage); at != std::string::npos; at = firstPage.find(firstMessage, at + 1)) ++n;
  EXPECT_EQ(n, 2u);
  // A name that is taken, even by a link planted in the folder, is never written through.
  const fs::path priv = pages[0].parent_path();
  const fs::path target = FRoot / "victim.txt";
  std::ofstream(target) << "keep";
  // Now is counted in days, so second / 86400.0 adds whole seconds. Links for now, +1 s and +2 s
  // take the names SaveCrashReportPage may try first.
  for (int second = 0; second < 3; ++second) {
    const String stamp = FormatDateTime(u"-yyyymmdd-hhnnss", Now() + second / 86400.0);
    std::error_code ec;
    // The error_code overload keeps an existing link name from throwing.
    fs::create_symlink(target, priv / ("report" + U8(stamp) + ".html"), ec);
  }
  const String made = SaveCrashReportPage("<html></html>");
  // The victim keeps its content, and the page went to a new regular file.
  EXPECT_EQ(ReadReportFile(target), "keep");
  EXPECT_EQ(ReadReportFile(U8(made)), "<html></html>");
  EXPECT_FALSE(fs::is_symlink(U8(made)));
}

// Server threads ask for reports while the main thread writes crash pages,
// which add and remove the exception reporter at the front of the registry.
TEST_F(CrashPageTest, ReportsOnOtherThreadsWhileTheRegistryChanges) {
  const size_t reporters = CrashReporterCount();
  std::atomic<bool> done{false};
  std::atomic<int> reports{0}, invalid{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done) {
        const RawByteString json = GetCrashReportJSON(EOSError(u"server thread"));
        QJsonParseError err{};
        QJsonDocument::fromJson(QByteArray(json.data(), qsizetype(json.size())), &err);
        if (err.error != QJsonParseError::NoError) ++invalid;
        ++reports;
      }
    });
  // Ten pages are written on the main thread while the three readers keep building reports.
  for (int i = 0; i < 10; ++i) WriteCrashReport(Exception(u"main " + IntToStr(i)), false);
  while (reports < 30) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(invalid, 0);
  EXPECT_EQ(CrashReporterCount(), reporters);
  EXPECT_EQ(Pages().size(), 10u);
  // Waits for all ten opener calls, so TearDown does not remove the folder while the fake script
  // is still writing.
  WaitOpened(10);
}

TEST(CrashReport, ReporterOutlivesItsException) {
  // The exception is destroyed before Report runs, yet the report must still carry its message.
  auto e = std::make_unique<EConvertError>(u"short-lived");
  TExceptionCrashReporter reporter(*e);
  e.reset();
  TJSONWriter w;
  w.BeginObject();
  reporter.Report(w);
  w.EndObject();
  EXPECT_EQ(Str(ParseJSON(w.ToUtf8()).object()[u"Exception"].toObject()[u"Message"]), u"short-lived");
}

// Catches the log records of the process.
std::vector<std::pair<String, String>> gRecords;
// Keeps only the kind and the summary of each log record.
void RecordLog(const String& kind, const String& summary, const String&, const std::vector<RawByteString>&) {
  gRecords.emplace_back(kind, summary);
}

TEST(CrashHandlingApplication, ExceptionsGoToTheHandlerAndAbortIsSilent) {
  gRecords.clear();
  RegisterLogRequestProcedure(RecordLog);
  const uint8_t mode = ExceptionHandlingMode();
  SetExceptionHandlingMode(4);
  // Guarded returns true when the callable returns true and false when it throws. EAbort adds no
  // log record; EListError and std::runtime_error add one each.
  EXPECT_TRUE(TCrashHandlingApplication::Guarded([] { return true; }));
  EXPECT_FALSE(TCrashHandlingApplication::Guarded([]() -> bool { throw EAbort(u"silent"); }));
  EXPECT_FALSE(TCrashHandlingApplication::Guarded([]() -> bool { throw EListError(u"index"); }));
  EXPECT_FALSE(TCrashHandlingApplication::Guarded([]() -> bool { throw std::runtime_error("std"); }));
  SetExceptionHandlingMode(mode);
  UnregisterLogRequestProcedure(RecordLog);
  ASSERT_EQ(gRecords.size(), 2u);
  EXPECT_EQ(gRecords[0], std::make_pair(String(u"EXC"), String(u"EListError")));
  // Only the kind of the second record is checked; its summary is not.
  EXPECT_EQ(gRecords[1].first, u"EXC");
}

// Raises from its event handler, as a faulty window would.
class TThrowingReportObject : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw EAccessViolation(u"Access violation <at> 0x0");
    return QObject::event(e);
  }
};

// Records a section of its own, to show where registered reporters land.
class TNamedReporter final : public TCrashReporter {
 public:
  // Keeps the pointer, which is enough here because string literals live for the whole program.
  explicit TNamedReporter(const char16_t* name) : FName(name) {}
  // Writes an empty object under its own name, which makes its place in the report easy to see.
  void Report(IReportWriter& w) override {
    w.WriteName(FName);
    w.BeginObject();
    w.EndObject();
  }

 private:
  const char16_t* FName;
};

// The child's side of the crash road.
void CrashInAnEventHandler(const fs::path& log) {
  SetErrorLogFile(U16(log.string()), 512);
  RegisterLogRequestProcedure(WriteErrorLogLine);
  // Registered at the front, so its section comes right after the exception and before
  // Application.
  RegisterCrashReporterFirst(std::make_unique<TNamedReporter>(u"First"));
  RegisterCrashReporterClass<TSessionCrashReporter>();
  RegisterCrashReportWriter();
  SetExceptionHandlingMode(0);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char arg0[] = "crash_child";
  static char* argv[] = {arg0, nullptr};
  // An application on the stack, whose message loop dispatch is where the thrown exception is
  // handled.
  TCrashHandlingApplication app(argc, argv);
  TThrowingReportObject target;
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QCoreApplication::processEvents();
  std::exit(0);  // not reached: the crash ends the process
}

// The whole crash road in a child process: an exception leaves an event
// handler of the message loop, is logged, written as a page, opened, and the
// process ends with a failure code.
TEST_F(CrashPageTest, UnhandledExceptionEndsTheProcessWithAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path log = FRoot / "error.log";
  // The child must end with kCrashExitCode and not reach std::exit(0).
  EXPECT_EXIT(CrashInAnEventHandler(log), ::testing::ExitedWithCode(kCrashExitCode), "");

  const std::string logText = ReadReportFile(log);
  // A log line reads " - EXC - class - message".
  EXPECT_NE(logText.find(" - EXC - EAccessViolation - Access violation <at> 0x0"), std::string::npos) << logText;
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  const std::string opened = WaitOpened(1);
  // The opener ran exactly once, with the page as its only argument.
  EXPECT_EQ(opened, "1|" + pages[0].string() + "\n");
  const RawByteString json = ReportOfPage(ReadReportFile(pages[0]));
  QJsonObject report = ParseJSON(json).object();
  EXPECT_EQ(Str(report[u"Exception"].toObject()[u"Message"]), u"Access violation <at> 0x0");
  size_t last = 0;
  // Each search starts one past the previous find. After the first UserSession, the list expects
  // UserSession and then Exception once more.
  for (const char* member : {"\"Version\"", "\"Timestamp\"", "\"Exception\"", "\"First\"", "\"Application\"",
                             "\"OperatingSystem\"", "\"UserSession\"", "\"UserSession\"", "\"Exception\""}) {
    const size_t at = json.find(member, last);
    ASSERT_NE(at, std::string::npos) << member << " after " << last << " in " << json;
    last = at + 1;
  }
}

}  // namespace
}  // namespace olvarn
