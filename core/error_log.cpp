#include "core/error_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "platform/file_toolkit.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// How long a writer waits for another process to release the file before it
// appends without the lock (an O_APPEND write still lands whole at the end).
std::atomic<int32_t> gFileLockTimeoutMs{3000};
constexpr int kMaxReopen = 16;

// The process-wide state lives for the whole process: logging may happen from
// destructors of other statics, after this unit would otherwise be gone.
struct LogState {
  std::mutex procsLock;
  std::vector<TLogRequestProcedure> procs;

  std::mutex fileLock;  // the file writer's critical section
  std::string filePath;  // UTF-8 path of the log file, empty: drop records
  String fileName;
  int32_t rotateSizeMB = 512;
  // The encoding of the file last written, looked at once per file: valid
  // while it is the same file and has not shrunk.
  struct {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    TTextLogEncoding encoding = TTextLogEncoding::Utf8;
  } seen;

  std::atomic<int> suspended{0};

  std::mutex configLock;
  TErrorLogSettingsReaders readers;
  std::vector<String> skipNames;
};

LogState& S() {
  static LogState* s = new LogState;
  return *s;
}

const String& ProgramPathText() {
  static const String path = [] {
    try {
      return U16(platform::ProgramPath());
    } catch (...) {
      return String();
    }
  }();
  return path;
}

String DefaultReadSettings(const String& section, const String& key, const String& def) {
  return ReadSettingsString(section, key, def);
}
String DefaultReadMachineRegistry(const String& valueName, const String& def) {
  return RegReadString(HKEY_LOCAL_MACHINE, u"Software\\Olvarn", valueName, def);
}
String DefaultApplicationVersion() { return GetApplicationVersion(); }

TErrorLogSettingsReaders CurrentReaders() {
  std::lock_guard g(S().configLock);
  TErrorLogSettingsReaders r = S().readers;
  if (!r.ReadSettings) r.ReadSettings = DefaultReadSettings;
  if (!r.ReadMachineRegistry) r.ReadMachineRegistry = DefaultReadMachineRegistry;
  if (!r.ApplicationVersion) r.ApplicationVersion = DefaultApplicationVersion;
  return r;
}

bool LockWithTimeout(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gFileLockTimeoutMs.load());
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

// Opens (creates) the log for appending, readable too where we may, so that
// its encoding can be looked at.
int OpenForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  return fd;
}

// Opens the log file for appending and takes the exclusive lock shared by every
// writer process; `locked` tells whether the lock was had. When another writer
// rotated the file while we waited, the descriptor names the backup: open the
// new file instead.
int OpenLogLocked(const std::string& path, bool& locked) {
  locked = false;
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    int fd = OpenForAppend(path);
    if (fd < 0) return -1;
    if (!LockWithTimeout(fd)) return fd;  // append without the lock rather than lose the record
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      locked = true;
      return fd;
    }
    ::close(fd);  // rotated under us
  }
  return OpenForAppend(path);
}

// The encoding of the open log (under the file writer's lock), looked at once
// per file (a rotation makes a new one): a log begun in the system code page
// keeps it.
TTextLogEncoding LogEncoding(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return TTextLogEncoding::Utf8;
  auto& seen = S().seen;
  if (st.st_dev != seen.dev || st.st_ino != seen.ino || st.st_size < seen.size) {
    seen.encoding = TextLogEncodingOf(fd);
    seen.dev = st.st_dev;
    seen.ino = st.st_ino;
  }
  seen.size = st.st_size;
  return seen.encoding;
}

// Moves the log file to its backup name, never replacing an existing backup.
void MoveToBackup(const std::string& path) {
  const std::string backup = path + U8(FormatDateTime(u".yyyymmdd-hhnnss.bak", Now()));
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) return;  // EEXIST: same second as the last move
  // A file system without RENAME_NOREPLACE: link refuses an existing name too.
  if (::link(path.c_str(), backup.c_str()) == 0) ::unlink(path.c_str());
}

bool FolderWritable(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IsFolderWritable(U16(folder));
}

// The folder of the log when no setting names a valid one: private to the user.
std::string FallbackFolder() {
  try {
    return platform::PrivateTempFolder();
  } catch (...) {
  }
  try {
    return platform::UserDataFolder();
  } catch (...) {
  }
  return {};
}

String FileNameOf(const String& path) {
  size_t slash = path.find_last_of(u'/');
  return slash == String::npos ? path : path.substr(slash + 1);
}

}  // namespace

void RegisterLogRequestProcedure(TLogRequestProcedure proc) {
  if (!proc) return;
  std::lock_guard g(S().procsLock);
  S().procs.push_back(proc);
}

void UnregisterLogRequestProcedure(TLogRequestProcedure proc) {
  std::lock_guard g(S().procsLock);
  auto& v = S().procs;
  v.erase(std::remove(v.begin(), v.end(), proc), v.end());
}

void LogRequest(const String& entryClass, const String& summary, const String& details,
                const std::vector<RawByteString>& attachments) {
  std::vector<TLogRequestProcedure> procs;
  {
    std::lock_guard g(S().procsLock);
    procs = S().procs;
  }
  for (auto proc : procs) {
    try {
      proc(entryClass, summary, details, attachments);
    } catch (...) {
    }
  }
}

void LogRequest(const String& entryClass, const String& summary, const String& details) {
  static const std::vector<RawByteString> none;
  LogRequest(entryClass, summary, details, none);
}

void SuspendLogging() { ++S().suspended; }
void ResumeLogging() {
  int v = S().suspended.load();
  while (v > 0 && !S().suspended.compare_exchange_weak(v, v - 1)) {
  }
}
bool LoggingSuspended() { return S().suspended.load() > 0; }

void SetErrorLogFile(const String& fileName, int32_t rotateSizeMB) {
  std::lock_guard g(S().fileLock);
  S().fileName = fileName;
  S().filePath = U8(fileName);
  S().rotateSizeMB = std::max<int32_t>(rotateSizeMB, 1);
  S().seen = {};
}

void SetErrorLogLockTimeout(int32_t milliseconds) { gFileLockTimeoutMs = std::max<int32_t>(milliseconds, 0); }

String ErrorLogFileName() {
  std::lock_guard g(S().fileLock);
  return S().fileName;
}

int32_t ErrorLogRotateSizeMB() {
  std::lock_guard g(S().fileLock);
  return S().rotateSizeMB;
}

RawByteString BuildErrorLogRecord(TDateTime when, const String& entryClass, const String& summary,
                                  const String& details, TTextLogEncoding encoding) {
  // Date, program, kind and summary are converted as one text; the details on their own.
  String head = FormatDateTime(u"dd/mm/yy - hh:nn:ss - ", when) + ProgramPathText() + u" - " + entryClass +
                u" - " + summary;
  RawByteString record = EncodeTextLog(head, encoding);
  if (!details.empty()) {
    record += " - ";
    record += EncodeTextLog(details, encoding);
  }
  record += "\r\n";
  return record;
}

void WriteErrorLogLine(const String& entryClass, const String& summary, const String& details,
                       const std::vector<RawByteString>& /*attachments*/) {
  try {
    std::lock_guard g(S().fileLock);
    const std::string path = S().filePath;
    if (path.empty()) return;
    const TDateTime when = Now();
    bool locked = false;
    int fd = OpenLogLocked(path, locked);
    if (fd < 0) return;
    const RawByteString record = BuildErrorLogRecord(when, entryClass, summary, details, LogEncoding(fd));
    // Whole or not at all: a record cut short by a full disk is taken back,
    // so the next record never continues a half line.
    const bool written = platform::AppendRecord(fd, record.data(), record.size(), locked);
    struct stat st {};
    if (written && ::fstat(fd, &st) == 0) {
      const int64_t wholeMB = static_cast<int64_t>(st.st_size) / 1048576;
      if (wholeMB > S().rotateSizeMB) MoveToBackup(path);  // still under the file lock
    }
    ::close(fd);  // releases the file lock
  } catch (...) {
  }
}

void LogMessage(const String& text, const String& details) {
  if (LoggingSuspended()) return;
  try {
    LogRequest(u"MSG", text, details);
  } catch (...) {
  }
}

void LogMsg(const String& text, const String& details) { LogMessage(text, details); }

void LogMessageFmt(StringView format, const std::vector<Variant>& args) {
  if (LoggingSuspended()) return;
  try {
    String text;
    String problem;
    try {
      text = Format(format, args);
    } catch (const Exception& e) {
      text = String(format);
      problem = e.ClassName() + u": " + e.Message();
    }
    LogRequest(u"MSG", text, problem);
  } catch (...) {
  }
}

void LogMessageFmt(StringView format, std::initializer_list<Variant> args) {
  LogMessageFmt(format, std::vector<Variant>(args));
}

void LogException(const Exception& e, const String& context) {
  if (LoggingSuspended()) return;
  try {
    String details = e.Message();
    if (!context.empty()) details += u"\r\n" + context;
    LogRequest(u"EXC", e.ClassName(), details);
  } catch (...) {
  }
}

void LogException(const std::exception& e, const String& context) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return LogException(*own, context);
  try {
    LogException(Exception(U16(e.what())), context);
  } catch (...) {
  }
}

void LogException(std::exception_ptr e, const String& context) {
  try {
    if (auto captured = CaptureException(e)) LogException(*captured, context);
  } catch (...) {
  }
}

void SetErrorLogSettingsReaders(const TErrorLogSettingsReaders& readers) {
  std::lock_guard g(S().configLock);
  S().readers = readers;
}

void ConfigureErrorLog() {
  try {
    const TErrorLogSettingsReaders r = CurrentReaders();
    // A settings file that cannot be read must not leave the program without a log.
    auto setting = [&r](const String& key) {
      try {
        return r.ReadSettings(u"Error.log", key, u"");
      } catch (...) {
        return String();
      }
    };
    auto registry = [&r](const String& name) {
      try {
        return r.ReadMachineRegistry(name, u"");
      } catch (...) {
        return String();
      }
    };
    String warning = u"Incorrect [Error.log] Path value in .ini file";
    String folder = setting(u"Path");
    if (folder.empty()) {
      warning = u"Incorrect \"HKLM\\Software\\Olvarn\\ErrorLogPath\"";
      folder = registry(u"ErrorLogPath");
    }
    std::string folder8;
    if (!folder.empty()) {
      folder8 = U8(folder);
      if (folder8.back() != '/') folder8 += '/';
      if (FolderWritable(folder8))
        warning.clear();
      else
        folder8.clear();
    } else {
      warning.clear();
    }
    if (folder8.empty()) folder8 = FallbackFolder();

    String name = Trim(setting(u"Name"));
    if (name.empty()) name = u"error.log";

    String size = setting(u"RotateSizeMB");
    if (size.empty()) size = registry(u"ErrorLogRotateSizeMB");
    const int32_t rotate = std::max<int32_t>(StrToIntDef(size, 512), 1);

    SetErrorLogFile(folder8.empty() ? String() : U16(folder8) + name, rotate);
    {
      std::lock_guard g(S().procsLock);
      auto& v = S().procs;
      if (std::find(v.begin(), v.end(), &WriteErrorLogLine) == v.end()) v.push_back(&WriteErrorLogLine);
    }
    if (!warning.empty()) LogRequest(u"MSG", warning, u"");
  } catch (...) {
  }
}

void SetSkipStartStopPrograms(const std::vector<String>& lowerCaseNames) {
  std::lock_guard g(S().configLock);
  S().skipNames = lowerCaseNames;
}

bool SkipStartStopLog() {
  try {
    const String exeName = FileNameOf(ProgramPathText());
    {
      std::lock_guard g(S().configLock);
      const String lower = AnsiLowerCase(exeName);
      for (const String& n : S().skipNames)
        if (n == lower) return true;
    }
    // The marker beside the program: its name with the extension replaced.
    String base = exeName;
    size_t dot = base.find_last_of(u'.');
    if (dot != String::npos && dot > 0) base.resize(dot);
    const std::string marker = platform::ProgramFolder() + U8(base) + ".skipstartstoplog";
    return ::access(marker.c_str(), F_OK) == 0;
  } catch (...) {
    return false;
  }
}

void LogApplicationStartup() {
  try {
    if (SkipStartStopLog()) return;
    const TErrorLogSettingsReaders r = CurrentReaders();
    LogRequest(u"APP", u"Application Startup", ProgramPathText() + u" v" + r.ApplicationVersion());
  } catch (...) {
  }
}

void LogApplicationShutdown() {
  try {
    if (SkipStartStopLog()) return;
    LogRequest(u"APP", u"Application Shutdown", ProgramPathText() + u"\r\n");
  } catch (...) {
  }
}

void FinalizeErrorLog() {
  {
    std::lock_guard g(S().procsLock);
    S().procs.clear();
  }
  SetErrorLogFile(String(), 512);
}

}  // namespace olvarn
