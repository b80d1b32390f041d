/*
 * Writes a log file line by line with CRLF line ends, rotates it by size into numbered backups,
 * and builds a cached time stamp. WriteLine counts down LinesBetweenChecks lines between size
 * checks. CheckRotation then, under FLock, closes the file, shifts the backups, renames the log
 * and reopens it. The time stamp text is rebuilt at most once per 500 ticks, and its clocks can be
 * replaced through SetLogTimeStampClocks.
 */
#include "core/log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"

namespace olvarn {

namespace {

[[noreturn]] void RaiseOS(const std::string& what, int err) {
  throw EOSError(UTF8ToString(what + ": " + std::strerror(err)));
}

// Examples: "/a/log" gives "/a", "log" gives ".", and "/log" gives "/".
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// %.3d pads to at least three digits, so 7 gives "log.007" and 1234 gives "log.1234".
std::string BackupName(const std::string& log, int32_t number) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%.3d", number);
  return log + suffix;
}

}  // namespace

void TLogRotate::Open() {
  Close();
  // O_APPEND sends every write to the end of the file, O_NOFOLLOW refuses a symbolic link as the
  // last path part, and a new file gets mode 0600.
  int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) RaiseOS("Cannot open log file " + FileName, errno);
  FHandle = fd;
  struct stat st {};
  // The UTF-8 byte order mark is written only into an empty file, so reopening an existing log
  // adds none in the middle.
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    static const char bom[] = "\xEF\xBB\xBF";
    Put(bom, 3);
  }
}

void TLogRotate::Close() {
  if (FHandle >= 0) {
    ::close(FHandle);
    FHandle = -1;
  }
}

int64_t TLogRotate::Size() {
  struct stat st {};
  // The size comes from the open handle first, then from the file by name; it is 0 when neither
  // can be read.
  if (FHandle >= 0 && ::fstat(FHandle, &st) == 0) return st.st_size;
  if (::stat(FileName.c_str(), &st) == 0) return st.st_size;
  return 0;
}

void TLogRotate::Put(const char* data, size_t size) {
  ++FWriteCalls;
  ssize_t n = ::write(FHandle, data, size);
  // A partial write raises, so a line is never silently cut short.
  if (n < 0 || static_cast<size_t>(n) != size)
    throw EAssertionFailed(u"Short write to the rotating log (log_rotate.cpp)");
}

void TLogRotate::WriteLine(std::string_view bytes) {
  // Lines are dropped while the log is inactive or closed.
  if (!Active || FHandle < 0) return;
  // The countdown is not under the lock: with several writers the check may
  // come a line early or late, which is harmless.
  if (FCountdown.load(std::memory_order_relaxed) > 0)
    FCountdown.fetch_sub(1, std::memory_order_relaxed);
  else
    CheckRotation();
  std::lock_guard<std::mutex> guard(FLock);
  // Checked again under the lock, because CheckRotation may have closed the file and failed to
  // reopen it.
  if (FHandle < 0) return;
  // A line of up to MaxJoinedLine bytes is copied with its CRLF into a stack buffer, so one write
  // carries the whole line. A longer line takes two writes, and an empty line writes only CRLF.
  if (!bytes.empty() && bytes.size() <= MaxJoinedLine) {
    char buffer[MaxJoinedLine + 2];
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\r';
    buffer[bytes.size() + 1] = '\n';
    Put(buffer, bytes.size() + 2);
  } else {
    if (!bytes.empty()) Put(bytes.data(), bytes.size());
    Put("\r\n", 2);
  }
}

void TLogRotate::CheckRotation() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FHandle >= 0 && Size() >= SizeLimit) {
      Close();
      // The scope guard reopens the log after Rotate, including when Rotate throws.
      TScopeExit reopen([this] { Open(); });
      Rotate();
    }
  }
  // The countdown restarts after every check, whether or not the log rotated.
  FCountdown.store(LinesBetweenChecks, std::memory_order_relaxed);
}

void TLogRotate::Rotate() {
  const std::string folder = FolderOf(FileName);
  const std::string base = BaseOf(FileName);
  // Only exact backups: the log's name, a dot and digits.
  std::vector<std::pair<int32_t, std::string>> backups;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      // With base "app.log", "app.log.3" is kept, while "app.log." and "app.log.old" are skipped.
      if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
          name[base.size()] != '.')
        continue;
      std::string digits = name.substr(base.size() + 1);
      // At most 9 digits keeps stoi within a 32-bit int, up to 999,999,999.
      if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      backups.emplace_back(std::stoi(digits), folder + "/" + name);
    }
    ::closedir(dir);
  }
  std::sort(backups.begin(), backups.end());
  // Walks from the highest number down, so each rename goes to a number already freed. With
  // BackupCount 3 and backups 1 to 3: 3 is removed, 2 becomes 3, 1 becomes 2, and then the log
  // becomes .001.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    // A backup numbered 0 is neither removed nor renamed while BackupCount is above 0.
    if (it->first >= BackupCount) {
      struct stat st {};
      if (::lstat(it->second.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ::rmdir(it->second.c_str());
      else
        ::unlink(it->second.c_str());
    } else if (it->first >= 1) {
      ::rename(it->second.c_str(), BackupName(FileName, it->first + 1).c_str());
    }
  }
  // With BackupCount 0 or less, the log is deleted instead of kept as a backup.
  if (BackupCount >= 1)
    ::rename(FileName.c_str(), BackupName(FileName, 1).c_str());
  else
    ::unlink(FileName.c_str());
}

// ---- time stamp ---------------------------------------------------------------------

namespace {

struct TStampState {
  std::mutex Lock;
  std::function<uint64_t()> Ticks;
  std::function<int64_t()> UnixSeconds;
  std::function<int32_t()> Offset;
  bool Built = false;
  uint64_t BuiltAt = 0;
  std::string Text;
  bool OffsetKnown = false;
  int32_t OffsetSeconds = 0;
};

TStampState& Stamp() {
  // Never destroyed, since logging threads may use it until the process exits.
  static TStampState* state = new TStampState;  // used by logging threads until exit
  return *state;
}

int32_t MeasureUtcOffset() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // tm_gmtoff is the local offset east of UTC in seconds.
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Shifts the seconds by the offset and formats them as UTC. For example, seconds 0 with offset
// 3600 gives "[01/Jan/1970:01:00:00 +0100]"; an offset of 0 is written with '-'.
std::string BuildStamp(int64_t seconds, int32_t offset) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t local = static_cast<time_t>(seconds + offset);
  struct tm t {};
  ::gmtime_r(&local, &t);
  char sign = offset > 0 ? '+' : '-';
  int32_t a = offset < 0 ? -offset : offset;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "[%02d/%s/%d:%02d:%02d:%02d %c%02d%02d]", t.tm_mday, months[t.tm_mon],
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign, a / 3600, (a % 3600) / 60);
  return buffer;
}

}  // namespace

std::string LogTimeStampBytes() {
  TStampState& s = Stamp();
  std::lock_guard<std::mutex> guard(s.Lock);
  // The offset is measured on first use and kept until SetLogTimeStampClocks clears it.
  if (!s.OffsetKnown) {
    s.OffsetSeconds = s.Offset ? s.Offset() : MeasureUtcOffset();
    s.OffsetKnown = true;
  }
  uint64_t ticks = s.Ticks ? s.Ticks() : GetTickCount64();
  // The text is rebuilt when more than 500 ticks have passed since the last build; the subtraction
  // is unsigned.
  if (!s.Built || ticks - s.BuiltAt > 500) {
    int64_t seconds = s.UnixSeconds ? s.UnixSeconds() : static_cast<int64_t>(::time(nullptr));
    s.Text = BuildStamp(seconds, s.OffsetSeconds);
    s.BuiltAt = ticks;
    s.Built = true;
  }
  return s.Text;
}

String LogTimeStamp() { return UTF8ToString(LogTimeStampBytes()); }

void SetLogTimeStampClocks(std::function<uint64_t()> ticks, std::function<int64_t()> unixSeconds,
                           std::function<int32_t()> utcOffsetSeconds) {
  TStampState& s = Stamp();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Ticks = std::move(ticks);
  s.UnixSeconds = std::move(unixSeconds);
  s.Offset = std::move(utcOffsetSeconds);
  // Forces the next call to measure the offset again and rebuild the text with the new clocks.
  s.Built = false;
  s.OffsetKnown = false;
}

}  // namespace olvarn
