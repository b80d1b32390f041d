/*
 * Tests the error log through its public entry points, using a fresh temporary folder per test and
 * settings readers backed by in-memory maps. Tests either register Capture to collect entries in
 * gCaptured, or point the file writer at dir/error.log with UseFile and read the bytes back.
 * Records are checked past their 22-character date prefix, because the time of writing is not
 * known in advance. SetUp and TearDown both call FinalizeErrorLog, so no procedure or file target
 * carries over from one test to the next. Fork-based tests check the inter-process file lock and
 * rotation.
 */
#include "core/error_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/format.h"
#include "platform/file_toolkit_test_support.h"
#include "platform/paths.h"

using namespace olvarn;
namespace fs = std::filesystem;

namespace {

struct Entry {
  String kind, summary, details;
};
std::vector<Entry> gCaptured;

// A TLogRequestProcedure that keeps each entry in memory and ignores attachments. Registering it
// twice records every entry twice.
void Capture(const String& kind, const String& summary, const String& details,
             const std::vector<RawByteString>&) {
  gCaptured.push_back({kind, summary, details});
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The part of a record before " - <kind>": date, time and program path, as BuildErrorLogRecord
// lays them out.
std::string Head(TDateTime when) {
  return U8(FormatDateTime(u"dd/mm/yy - hh:nn:ss - ", when)) + platform::ProgramPath();
}

// Settings seen by ConfigureErrorLog in the tests.
std::map<String, String> gSettings;  // "Section/Key" -> value
std::map<String, String> gRegistry;

// Keys are "Section/Key", matching how the cases fill gSettings. A missing key returns the
// caller's default, as the real reader does.
String ReadTestSettings(const String& section, const String& key, const String& def) {
  auto it = gSettings.find(section + u"/" + key);
  return it == gSettings.end() ? def : it->second;
}
String ReadTestRegistry(const String& name, const String& def) {
  auto it = gRegistry.find(name);
  return it == gRegistry.end() ? def : it->second;
}
// A fixed version, so start records can be compared exactly.
String TestVersion() { return u"1.0.0.12"; }

class ErrorLog : public ::testing::Test {
 protected:
  // The test readers are installed after FinalizeErrorLog. Every ConfigureErrorLog in the test
  // then reads gSettings and gRegistry, never the machine's real settings.
  void SetUp() override {
    std::string tmpl = platform::TempFolder() + "olvarn-errlog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    FinalizeErrorLog();
    gCaptured.clear();
    gSettings.clear();
    gRegistry.clear();
    SetErrorLogSettingsReaders({ReadTestSettings, ReadTestRegistry, TestVersion});
  }
  void TearDown() override {
    FinalizeErrorLog();
    // An empty reader set puts every reader back to its default for the tests that follow.
    SetErrorLogSettingsReaders({});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  String LogPath() const { return U16((dir / "error.log").string()); }
  // Sets the file and registers the writer. After FinalizeErrorLog this must be called again,
  // because finalizing clears both.
  void UseFile(int32_t rotateMB = 512) {
    SetErrorLogFile(LogPath(), rotateMB);
    RegisterLogRequestProcedure(WriteErrorLogLine);
  }
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> v;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".bak") v.push_back(e.path());
    return v;
  }
  fs::path dir;
};

}  // namespace

TEST_F(ErrorLog, RecordLayout) {
  // 14 December 2026 10:41:18, giving the date prefix "14/12/26 - 10:41:18 - " checked below.
  const TDateTime when = EncodeDateTime(2026, 12, 14, 10, 41, 18, 0);
  struct Case {
    String kind, summary, details;
    std::string tail;
  } cases[] = {
      {u"MSG", u"hello", u"", " - MSG - hello\r\n"},  // no trailing " - " without details
      {u"EXC", u"EConvertError", u"bad\r\nctx", " - EXC - EConvertError - bad\r\nctx\r\n"},
      {u"MSG", u"caf\u00E9 \u4E2D", u"d\u00E9tail", " - MSG - caf\xC3\xA9 \xE4\xB8\xAD - d\xC3\xA9tail\r\n"},  // UTF-8
      {u"APP", u"Application Shutdown", u"/x/prog\r\n", " - APP - Application Shutdown - /x/prog\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildErrorLogRecord(when, c.kind, c.summary, c.details), Head(when) + c.tail) << U8(c.summary);
  }
  EXPECT_EQ(Head(when).substr(0, 22), "14/12/26 - 10:41:18 - ");
  // A log begun in the system code page by an older version.
  EXPECT_EQ(BuildErrorLogRecord(when, u"MSG", u"caf\u00E9 \u4E2D", u"d\u00E9tail", TTextLogEncoding::SystemCodePage),
            Head(when) + " - MSG - caf\xE9 ? - d\xE9tail\r\n");
}

// New logs are UTF-8; a log that an older version wrote in Windows-1252 keeps
// that code page, so that appending never mixes two in one file.
TEST_F(ErrorLog, AppendsInTheCodePageTheFileWasBegunIn) {
  struct Case {
    const char* name;
    std::string before;  // nullptr-like: "<none>" for no file
    std::string written;
  } cases[] = {
      {"new file", "<none>", "R\xC3\xA9ussie"},
      {"UTF-8 file", "d\xC3\xA9j\xC3\xA0\r\n", "R\xC3\xA9ussie"},
      {"ASCII file", "plain\r\n", "R\xC3\xA9ussie"},
      {"Windows-1252 file", "Migration R\xE9ussie.\r\n", "R\xE9ussie"},
  };
  // SetErrorLogFile in UseFile resets the writer's remembered encoding, so each case judges its
  // own file afresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(dir / "error.log", ec);
    if (c.before != "<none>") std::ofstream(dir / "error.log", std::ios::binary) << c.before;
    UseFile();
    LogMessage(u"R\u00E9ussie");
    FinalizeErrorLog();
    const std::string text = ReadFile(dir / "error.log");
    ASSERT_EQ(text.rfind(c.before == "<none>" ? "" : c.before, 0), 0u);
    EXPECT_NE(text.find(" - MSG - " + c.written + "\r\n"), std::string::npos) << text;
  }
}

TEST_F(ErrorLog, EntryPointsReachEveryProcedureInOrder) {
  RegisterLogRequestProcedure(Capture);
  RegisterLogRequestProcedure(Capture);  // twice: called twice
  LogMessage(u"a");
  LogMsg(u"b", u"det");
  LogMessageFmt(u"%s=%d", {u"n", 3});
  LogMessageFmt(u"%d", {u"not a number"});  // never raises: the bare format and the error
  LogException(EConvertError(u"boom"), u"while reading");
  LogException(std::make_exception_ptr(std::runtime_error("std")));
  SuspendLogging();
  LogMessage(u"hidden");
  ResumeLogging();
  // Six entries reach Capture, twice each. The suspended "hidden" message reaches no one, so 6 × 2
  // = 12.
  ASSERT_EQ(gCaptured.size(), 12u);
  struct Want {
    const char16_t *kind, *summary, *details;
  } want[] = {
      {u"MSG", u"a", u""},
      {u"MSG", u"b", u"det"},
      {u"MSG", u"n=3", u""},
      {u"MSG", u"%d", nullptr},
      {u"EXC", u"EConvertError", u"boom\r\nwhile reading"},
      {u"EXC", u"Exception", u"std"},
  };
  for (size_t i = 0; i < 6; ++i) {
    for (size_t twice = 0; twice < 2; ++twice) {
      const Entry& e = gCaptured[i * 2 + twice];
      EXPECT_EQ(e.kind, want[i].kind);
      EXPECT_EQ(e.summary, want[i].summary);
      if (want[i].details)
        EXPECT_EQ(e.details, want[i].details);
      else
        EXPECT_NE(e.details.find(u"EConvertError"), String::npos);
    }
  }
}

TEST_F(ErrorLog, WritesWholeRecordsWithOneLineBreakEach) {
  UseFile();
  LogMessage(u"first");
  LogMessage(u"second", u"two\r\nlines");
  const std::string text = ReadFile(dir / "error.log");
  const std::string prog = platform::ProgramPath();
  // dd/mm/yy - hh:nn:ss - is 22 characters; check everything after it.
  const std::string r1 = prog + " - MSG - first\r\n";
  const std::string r2 = prog + " - MSG - second - two\r\nlines\r\n";
  // A second record with a multi-line detail still ends in exactly one CR LF. The total length
  // shows nothing else was written between records.
  ASSERT_EQ(text.size(), 22 + r1.size() + 22 + r2.size());
  EXPECT_EQ(text.substr(22, r1.size()), r1);
  EXPECT_EQ(text.substr(22 + r1.size() + 22), r2);
}

TEST_F(ErrorLog, ARecordCutShortByAFullDiskIsTakenBack) {
  UseFile();
  LogMessage(u"first");
  const std::string prog = platform::ProgramPath();
  // The disk fills up part-way through the second record, then there is room again.
  for (size_t room : {size_t(0), size_t(10), size_t(30)}) {
    platform::testing::TScopedWriteFault full("error.log", room);
    LogMessage(u"lost", u"because the disk is full");
    EXPECT_GE(full.Failures(), 1);
  }
  LogMessage(u"third");
  const std::string text = ReadFile(dir / "error.log");
  const std::string r1 = prog + " - MSG - first\r\n";
  const std::string r3 = prog + " - MSG - third\r\n";
  // Only "first" and "third" remain. Each cut record was taken back whole, so "third" begins right
  // after the CR LF of "first".
  ASSERT_EQ(text.size(), 22 + r1.size() + 22 + r3.size()) << text;
  EXPECT_EQ(text.substr(22, r1.size()), r1);
  EXPECT_EQ(text.substr(22 + r1.size() + 22), r3);
}

TEST_F(ErrorLog, RotatesPastTheSizeInWholeMegabytes) {
  // Sparse files make the 512 MB threshold cheap to reach.
  const RawByteString sample = BuildErrorLogRecord(Now(), u"MSG", u"x", u"");
  struct Case {
    off_t sizeAfterWrite;
    bool rotated;
  } cases[] = {{536870912, false}, {537919488 - 1, false}, {537919488, true}};
  for (const auto& c : cases) {
    std::error_code ec;
    for (auto& b : Backups()) fs::remove(b, ec);
    fs::remove(dir / "error.log", ec);
    {
      int fd = ::open((dir / "error.log").c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      // The file is made sparse at the target size minus one record. The single "x" record, the
      // same length as sample, then brings it to exactly sizeAfterWrite.
      ASSERT_EQ(::ftruncate(fd, c.sizeAfterWrite - static_cast<off_t>(sample.size())), 0);
      ::close(fd);
    }
    UseFile(512);
    LogMessage(u"x");
    FinalizeErrorLog();
    EXPECT_EQ(Backups().size(), c.rotated ? 1u : 0u) << c.sizeAfterWrite;
    EXPECT_EQ(fs::exists(dir / "error.log"), !c.rotated) << c.sizeAfterWrite;
    if (c.rotated) {
      const std::string name = Backups()[0].filename().string();
      // Only the length is compared: the name's time stamp is the moment of the move, not a fixed
      // date.
      EXPECT_EQ(name.size(), std::string("error.log.20261214-104118.bak").size()) << name;
      EXPECT_EQ(fs::file_size(Backups()[0]), static_cast<uintmax_t>(c.sizeAfterWrite));
      UseFile(512);
      LogMessage(u"next");  // starts a new file
      // After rotation the old path is free, so the next record begins a new file holding only
      // itself.
      EXPECT_EQ(fs::file_size(dir / "error.log"), BuildErrorLogRecord(Now(), u"MSG", u"next", u"").size());
    }
  }
}

TEST_F(ErrorLog, NeverOverwritesABackupOfTheSameSecond) {
  // Backups named for every second the test may run in already exist: each
  // move must fail and the log keep growing, the old backups untouched.
  const TDateTime now = Now();
  for (int s = -2; s < 30; ++s) {
    const std::string name =
        "error.log" + U8(FormatDateTime(u".yyyymmdd-hhnnss.bak", now + s / SecsPerDay));
    std::ofstream(dir / name) << "old";
  }
  const size_t backups = Backups().size();
  UseFile(1);
  // 1100 × 1024 one-byte characters make each record a little over 1.1 MB. After "a" the file
  // holds 1 whole MB, not above the limit of 1. After "b" it holds 2, so a move is due.
  const String big(1100 * 1024, u'x');
  LogMessage(u"a", big);
  LogMessage(u"b", big);  // past 2 MB: a move is due but refused
  EXPECT_GT(fs::file_size(dir / "error.log"), 2u * 1048576);
  // Every backup name the move could pick already exists, so no move happened, and the count of
  // backups is unchanged.
  EXPECT_EQ(Backups().size(), backups);
  for (auto& b : Backups()) EXPECT_EQ(ReadFile(b), "old");
}

TEST_F(ErrorLog, WaitsForAnotherProcessHoldingTheFile) {
  // Another process holds the file. With a time-out longer than the hold the
  // record waits for it; with one shorter than the hold it is appended anyway.
  // Never dropped. The holder lets go after a moment in the first case and
  // only once the record is written in the second, so neither depends on how
  // fast a loaded machine runs the two processes.
  struct Case {
    int32_t timeoutMs;
    bool afterHolder;
  } cases[] = {{60000, true}, {50, false}};
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(dir / "error.log", ec);
    UseFile();
    SetErrorLogLockTimeout(c.timeoutMs);
    LogMessage(u"before");
    // ready tells the parent that the child holds the flock. release lets the child in the
    // short-time-out case go on only after the parent's record is written.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = ::open((dir / "error.log").c_str(), O_WRONLY | O_APPEND);
      ::flock(fd, LOCK_EX);
      char b = 1;
      (void)!::write(ready[1], &b, 1);
      // With the long time-out the child lets go on its own after 300 ms. The parent's record is
      // still waiting for the lock, so "HELD" comes first.
      if (c.afterHolder) ::usleep(300 * 1000);
      else (void)!::read(release[0], &b, 1);
      (void)!::write(fd, "HELD\r\n", 6);
      ::_exit(0);  // closing releases the lock
    }
    char b = 1;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    // The child holds the lock at this point. The long time-out waits for it, while the 50 ms
    // time-out gives up and appends unlocked before the child writes.
    LogMessage(u"while held");
    (void)!::write(release[1], &b, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    // Put back the default time-out so later cases and tests do not keep 50 ms or 60 s.
    SetErrorLogLockTimeout(3000);
    FinalizeErrorLog();
    const std::string text = ReadFile(dir / "error.log");
    const size_t held = text.find("HELD\r\n");
    const size_t mine = text.find(" - MSG - while held\r\n");
    ASSERT_NE(held, std::string::npos);
    ASSERT_NE(mine, std::string::npos) << c.timeoutMs;
    EXPECT_EQ(held < mine, c.afterHolder) << c.timeoutMs;
  }
}

TEST_F(ErrorLog, TwoWriterProcessesRotateAndKeepEveryRecord) {
  UseFile(1);
  constexpr int kWriters = 2, kRecords = 400;
  const String pad(6000, u'p');  // about 2.4 MB per writer: several rotations, some in one second
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child inherits the registered writer and file path. _exit ends it without running the
    // parent's finalization.
    if (pid == 0) {
      // Two threads per process: the in-process lock and the file lock together.
      auto write = [&](int from) {
        // Each of the two threads writes every other index, so one process's records are w<n>-0 to
        // w<n>-399 with none repeated.
        for (int i = from; i < kRecords; i += 2) LogMessage(u"w" + IntToStr(w) + u"-" + IntToStr(i), pad);
      };
      std::thread other(write, 1);
      write(0);
      other.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<fs::path> files = Backups();
  EXPECT_FALSE(files.empty());
  if (fs::exists(dir / "error.log")) files.push_back(dir / "error.log");
  std::map<std::string, int> seen;
  const std::string prog = platform::ProgramPath();
  const std::string tail = " - " + U8(pad) + "\r\n";
  for (auto& f : files) {
    const std::string text = ReadFile(f);
    size_t pos = 0;
    // Details hold no line breaks here, so each CR LF ends one whole record. A line that is not a
    // whole record, in a backup or the live file, fails the parse.
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos) << f;
      const std::string line = text.substr(pos, end + 2 - pos);
      const std::string after = line.substr(22);
      ASSERT_EQ(after.rfind(prog + " - MSG - w", 0), 0u) << f << ": " << line.substr(0, 80);
      ASSERT_GE(after.size(), tail.size());
      ASSERT_EQ(after.substr(after.size() - tail.size()), tail);
      // " - MSG - " is 9 characters, so the key starts at the "w" right after the program path and
      // ends before the padding.
      const std::string key = after.substr(prog.size() + 9, after.size() - tail.size() - prog.size() - 9);
      ++seen[key];
      pos = end + 2;
    }
  }
  // 2 writers × 400 records = 800 distinct keys, each seen once across all files: no record was
  // lost or written twice by a rotation.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters * kRecords));
  for (auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

TEST_F(ErrorLog, ConfigurationSourcesAndDefaults) {
  std::string etc = (dir / "configured").string();
  fs::create_directory(etc);
  struct Case {
    std::map<String, String> settings, registry;
    std::string wantFolder;  // empty: the per-user fallback
    const char16_t* wantName;
    int32_t wantRotate;
    const char16_t* warning;  // the first record, or none
  } cases[] = {
      {{{u"Error.log/Path", U16(etc)}, {u"Error.log/Name", u"  app.log "}}, {}, etc + "/", u"app.log", 512, nullptr},
      {{}, {{u"ErrorLogPath", U16(etc + "/")}, {u"ErrorLogRotateSizeMB", u"7"}}, etc + "/", u"error.log", 7, nullptr},
      {{{u"Error.log/Name", u"   "}, {u"Error.log/RotateSizeMB", u"0"}}, {{u"ErrorLogRotateSizeMB", u"9"}}, "",
       u"error.log", 1, nullptr},
      {{{u"Error.log/RotateSizeMB", u"-5"}}, {}, "", u"error.log", 1, nullptr},
      {{{u"Error.log/RotateSizeMB", u"1"}}, {}, "", u"error.log", 1, nullptr},
      {{{u"Error.log/RotateSizeMB", u"big"}}, {}, "", u"error.log", 512, nullptr},
      {{{u"Error.log/Path", U16(etc + "/missing")}}, {}, "", u"error.log", 512,
       u"Incorrect [Error.log] Path value in .ini file"},
      {{}, {{u"ErrorLogPath", U16(etc + "/missing")}}, "", u"error.log", 512,
       u"Incorrect \"HKLM\\Software\\Olvarn\\ErrorLogPath\""},
  };
  const std::string fallback = platform::PrivateTempFolder();
  for (const auto& c : cases) {
    FinalizeErrorLog();
    gSettings = c.settings;
    gRegistry = c.registry;
    gCaptured.clear();
    RegisterLogRequestProcedure(Capture);
    ConfigureErrorLog();
    const std::string folder = c.wantFolder.empty() ? fallback : c.wantFolder;
    EXPECT_EQ(ErrorLogFileName(), U16(folder) + c.wantName);
    EXPECT_EQ(ErrorLogRotateSizeMB(), c.wantRotate);
    if (c.warning) {
      ASSERT_EQ(gCaptured.size(), 1u);
      EXPECT_EQ(gCaptured[0].kind, u"MSG");
      EXPECT_EQ(gCaptured[0].summary, c.warning);
      EXPECT_EQ(gCaptured[0].details, u"");
    } else {
      EXPECT_TRUE(gCaptured.empty());
    }
  }
  // The fallback is private to the user, not the shared temporary folder.
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  // Read back with stat: owner-only permissions, owned by the user running the test.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_NE(fallback, platform::TempFolder());
}

TEST_F(ErrorLog, MissingFolderWarningLandsFirstInTheFallbackLog) {
  // With the settings naming a missing folder, the log in the fallback folder
  // starts with the warning (registered writer, real file).
  std::string tmpdir = (dir / "tmp").string();
  fs::create_directory(tmpdir);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  gSettings = {{u"Error.log/Path", U16((dir / "nowhere").string())}};
  ConfigureErrorLog();
  LogMessage(u"after");
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  const std::string file = U8(ErrorLogFileName());
  ASSERT_EQ(file.rfind(tmpdir + "/", 0), 0u) << file;
  const std::string text = ReadFile(file);
  const size_t warn = text.find(" - MSG - Incorrect [Error.log] Path value in .ini file\r\n");
  ASSERT_NE(warn, std::string::npos);
  // The warning sits right after the first date and program path, so it is the file's first
  // record.
  EXPECT_EQ(warn, 22 + platform::ProgramPath().size());
  EXPECT_NE(text.find(" - MSG - after\r\n"), std::string::npos);
}

TEST_F(ErrorLog, StartAndStopRecordsAndTheirMarker) {
  const std::string progDir = (dir / "prog").string();
  fs::create_directory(progDir);
  // The program folder override places the marker file inside the test folder rather than beside
  // the real executable.
  platform::SetProgramFolderOverride(progDir);
  RegisterLogRequestProcedure(Capture);
  LogApplicationStartup();
  LogApplicationShutdown();
  const String prog = U16(platform::ProgramPath());
  ASSERT_EQ(gCaptured.size(), 2u);
  EXPECT_EQ(gCaptured[0].kind, u"APP");
  EXPECT_EQ(gCaptured[0].summary, u"Application Startup");
  EXPECT_EQ(gCaptured[0].details, prog + u" v1.0.0.12");
  EXPECT_EQ(gCaptured[1].summary, u"Application Shutdown");
  EXPECT_EQ(gCaptured[1].details, prog + u"\r\n");

  // Marker file beside the program, named after it: no APP records, other kinds still logged.
  std::string exe = fs::path(platform::ProgramPath()).stem().string();
  // The marker is named after the program's file name without its extension.
  std::ofstream(fs::path(progDir) / (exe + ".skipstartstoplog")) << "";
  gCaptured.clear();
  EXPECT_TRUE(SkipStartStopLog());
  LogApplicationStartup();
  LogMessage(u"still");
  LogApplicationShutdown();
  ASSERT_EQ(gCaptured.size(), 1u);
  EXPECT_EQ(gCaptured[0].summary, u"still");
  fs::remove(fs::path(progDir) / (exe + ".skipstartstoplog"));
  EXPECT_FALSE(SkipStartStopLog());

  // A listed program name, compared in lower case.
  SetSkipStartStopPrograms({AnsiLowerCase(U16(fs::path(platform::ProgramPath()).filename().string()))});
  EXPECT_TRUE(SkipStartStopLog());
  SetSkipStartStopPrograms({});
  platform::SetProgramFolderOverride("");
}

// Without a reader of its own, the start record names the version the build
// gave the program (its version resource).
TEST_F(ErrorLog, StartRecordNamesTheProgramsVersion) {
  // A null version reader falls back to the program's own version, which the build passes in as
  // OLVARN_VERSION.
  SetErrorLogSettingsReaders({ReadTestSettings, ReadTestRegistry, nullptr});
  RegisterLogRequestProcedure(Capture);
  LogApplicationStartup();
  ASSERT_EQ(gCaptured.size(), 1u);
  EXPECT_EQ(U8(gCaptured[0].details), platform::ProgramPath() + " v" + OLVARN_VERSION);
}

TEST_F(ErrorLog, DropsRecordsWithoutATarget) {
  // No procedure at all, then a writer whose folder is gone: nothing raises.
  LogMessage(u"nowhere");
  // The folder "gone" does not exist, so opening the log fails. The record is dropped without
  // raising and without creating the folder.
  SetErrorLogFile(U16((dir / "gone" / "error.log").string()), 1);
  RegisterLogRequestProcedure(WriteErrorLogLine);
  EXPECT_NO_THROW(LogMessage(u"lost"));
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(ErrorLog, ReadsTheProgramSettingsFileAndMachineRegistry) {
  // The default readers: <program>.ini beside the program, registry.ini of the machine.
  SetErrorLogSettingsReaders({});
  const fs::path progDir = dir / "prog", etc = dir / "etc", logs = dir / "logs";
  fs::create_directories(progDir);
  fs::create_directories(etc);
  fs::create_directories(logs);
  const std::string exe = fs::path(platform::ProgramPath()).filename().string();
  std::ofstream(progDir / (exe + ".ini")) << "[Error.log]\r\nPath=" << logs.string() << "\r\nName=tools.log\r\n";
  std::ofstream(etc / "registry.ini") << "[Software\\Olvarn]\r\nErrorLogRotateSizeMB=\"3\"\r\n";
  const char* old = std::getenv("OLVARN_ETC");
  const std::string saved = old ? old : "";
  ::setenv("OLVARN_ETC", etc.c_str(), 1);
  platform::SetProgramFolderOverride(progDir.string());
  ResetSettingsState();
  // The results are read right after configuring, before the overrides are undone, so restoring
  // them cannot change what is checked.
  ConfigureErrorLog();
  const String file = ErrorLogFileName();
  const int32_t rotate = ErrorLogRotateSizeMB();
  platform::SetProgramFolderOverride("");
  ResetSettingsState();
  if (old)
    ::setenv("OLVARN_ETC", saved.c_str(), 1);
  else
    ::unsetenv("OLVARN_ETC");
  // The settings file's Path has no trailing slash; one is added before Name.
  EXPECT_EQ(file, U16((logs / "tools.log").string()));
  EXPECT_EQ(rotate, 3);
}

TEST_F(ErrorLog, ProgramStartAndEndWriteTheirRecords) {
  gSettings = {{u"Error.log/Path", U16(dir.string())}};
  // The test expects these calls to configure the log from gSettings and to write the start
  // record, and the finalizing call to write the stop record.
  InitializeCrashTools();
  LogMessage(u"work");
  FinalizeCrashTools();
  const std::string text = ReadFile(dir / "error.log");
  const std::string prog = platform::ProgramPath();
  // Start, message, stop; the stop record's details end with CR LF, so an empty line follows.
  const std::string want[] = {prog + " - APP - Application Startup - " + prog + " v1.0.0.12\r\n",
                              prog + " - MSG - work\r\n",
                              prog + " - APP - Application Shutdown - " + prog + "\r\n\r\n"};
  size_t pos = 0;
  for (const auto& w : want) {
    ASSERT_EQ(text.substr(pos + 22, w.size()), w);
    pos += 22 + w.size();
  }
  // Three records and nothing more: the offset after the last one equals the file size.
  EXPECT_EQ(pos, text.size());
}
