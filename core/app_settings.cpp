#include "core/app_settings.h"

#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/code_page.h"
#include "core/crypted_ini_file.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "platform/paths.h"

extern char** environ;

namespace olvarn {

namespace {

// ---- settings state --------------------------------------------------------

struct SettingsState {
  std::mutex pathLock;  // the kept path
  String path;

  std::mutex lock;  // the settings object and its reload time
  std::unique_ptr<TCryptedIniFile> ini;
  uint64_t nextReload = 0;
  bool loadedOnce = false;
  std::function<uint64_t()> clock;
};

SettingsState& Settings() {
  static SettingsState s;
  return s;
}

uint64_t SettingsNow(SettingsState& s) { return s.clock ? s.clock() : GetTickCount64(); }

void ReloadLocked(SettingsState& s) {
  s.ini.reset();
  s.loadedOnce = true;
  // Set first: a file that cannot be read is tried again a second later, not at every read.
  s.nextReload = SettingsNow(s) + 1000;
  const String path = GetSettingsIniFileName();
  if (FileExists(path)) s.ini = std::make_unique<TCryptedIniFile>(path);
}

String ProgramName() {
  const std::string p = platform::ProgramPath();
  const size_t slash = p.rfind('/');
  return U16(slash == std::string::npos ? p : p.substr(slash + 1));
}

String ChangeFileExt(const String& name, const String& ext) {
  const size_t dot = name.rfind(u'.');
  return (dot == String::npos || dot == 0 ? name : name.substr(0, dot)) + ext;
}

String EnvFolder(const char* var, const char* homeRelative) {
  const char* v = std::getenv(var);
  std::string base = v && *v ? std::string(v) : platform::HomeFolder() + "/" + homeRelative;
  if (base.empty() || base.back() != '/') base.push_back('/');
  return U16(base);
}

// ---- registry store --------------------------------------------------------

std::mutex gRegistryLock;

// Serialises writers of one registry file across processes; the file itself is
// replaced by rename, so the lock lives beside it.
class RegistryFileLock {
 public:
  explicit RegistryFileLock(const std::string& file) {
    fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~RegistryFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RegistryFileLock(const RegistryFileLock&) = delete;
  RegistryFileLock& operator=(const RegistryFileLock&) = delete;

 private:
  int fd_ = -1;
};

String EscapeRegString(const String& value) {
  String out = u"\"";
  for (char16_t c : value) {
    switch (c) {
      case u'\\': out += u"\\\\"; break;
      case u'"': out += u"\\\""; break;
      case u'\r': out += u"\\r"; break;
      case u'\n': out += u"\\n"; break;
      default: out += c;
    }
  }
  return out + u"\"";
}

String UnescapeRegString(StringView quoted) {
  String out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    char16_t c = quoted[i];
    if (c == u'\\' && i + 1 < quoted.size()) {
      c = quoted[++i];
      if (c == u'r') c = u'\r';
      else if (c == u'n') c = u'\n';
    }
    out += c;
  }
  return out;
}

bool StartsWithText(StringView text, StringView prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// "hex(2):41,00,42,00,00,00": an expandable string as UTF-16LE bytes.
bool DecodeExpandString(StringView data, String& text) {
  std::vector<uint8_t> bytes;
  int nibbles = 0;
  uint8_t cur = 0;
  for (char16_t c : data) {
    int v;
    if (c >= u'0' && c <= u'9') v = c - u'0';
    else if (c >= u'a' && c <= u'f') v = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') v = c - u'A' + 10;
    else if (c == u',' || c == u' ' || c == u'\\') {
      if (nibbles) bytes.push_back(cur);
      nibbles = 0;
      cur = 0;
      continue;
    } else return false;
    cur = static_cast<uint8_t>(cur << 4 | v);
    if (++nibbles > 2) return false;
  }
  if (nibbles) bytes.push_back(cur);
  if (bytes.size() % 2) return false;
  text.clear();
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (c == 0) break;
    text += c;
  }
  return true;
}

// The string in a stored value; false for a value of another type.
bool DecodeRegValue(const String& data, String& text) {
  if (data.size() >= 2 && data.front() == u'"' && data.back() == u'"') {
    text = UnescapeRegString(StringView(data).substr(1, data.size() - 2));
    return true;
  }
  if (StartsWithText(data, u"hex(2):")) return DecodeExpandString(StringView(data).substr(7), text);
  if (StartsWithText(data, u"dword:") || StartsWithText(data, u"qword:") || StartsWithText(data, u"hex:") ||
      StartsWithText(data, u"hex("))
    return false;
  text = data;  // hand-written unquoted text
  return true;
}

// Why a key path or value name cannot be kept in a registry file as it is
// spelt, or '' when it can: the file's lines are trimmed, a line that begins
// with ';' is a comment, and a value line's name ends at its first '='.
String RegNameFault(const String& name, bool valueName) {
  for (char16_t c : name)
    if (c == u'\r' || c == u'\n') return u"holds a line break";
  if (name.front() <= u' ' || name.back() <= u' ') return u"begins or ends with a blank";
  if (!valueName) return {};
  if (name.front() == u';') return u"begins with \";\"";
  if (name.find(u'=') != String::npos) return u"holds \"=\"";
  return {};
}

bool ReadRegValue(TCryptedIniFile& ini, const String& keyPath, const String& valueName, String& text) {
  if (!ini.ValueExists(keyPath, valueName)) return false;
  return DecodeRegValue(ini.ReadString(keyPath, valueName, u""), text);
}

// ---- cached answers --------------------------------------------------------

std::mutex gCacheLock;
String gMachineGuid;
String gApplicationVersion = u"?";

void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::atomic<int32_t> gShellHelperAnswerMs{kShellHelperAnswerMs};
std::mutex gShellWaitHookLock;
std::function<void()> gShellWaitHook;

void CallShellWaitHook() {
  std::function<void()> hook;
  {
    std::lock_guard g(gShellWaitHookLock);
    hook = gShellWaitHook;
  }
  if (!hook) return;
  try {
    hook();
  } catch (...) {
    // Keeping windows painted must never cut the wait short.
  }
}

// Starts the helper and waits for its answer: true when it ended with status
// 0, or is still running after the bound (it has the file in hand then and is
// reaped in the background); false when it could not be started, ended with
// another status or was killed.
bool Spawn(const std::string& program, const std::vector<std::string>& args, TShellWait wait) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool searchPath = program.find('/') == std::string::npos;
  // The helper gets no signal blocked (a program blocks its termination
  // signals to read them on its window's thread).
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = searchPath ? ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                            : ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gShellHelperAnswerMs.load());
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (wait == TShellWait::PumpWindows) CallShellWaitHook();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ReapInBackground(pid);
  return true;
}

}  // namespace

// ---- settings file ---------------------------------------------------------

String GetSettingsIniFileName() {
  auto& s = Settings();
  {
    std::lock_guard g(s.pathLock);
    if (!s.path.empty()) return s.path;
  }
  LocateSettingsIni();
  std::lock_guard g(s.pathLock);
  return s.path;
}

void LocateSettingsIni() {
  const String name = ChangeFileExt(ProgramName(), u".ini");
  const String primary = U16(platform::ProgramFolder()) + name;
  String path = primary;
  if (!FileExists(primary)) {
    const String appData = GetLocalAppDataFolder();
    const String folder = appData + u"Olvarn/";
    path = folder + name;
    if (!FileExists(path)) {
      platform::ForceFolder(U8(folder), 0700);
      // Files of older versions lay directly in the application-data folder.
      if (FileExists(appData + name)) RenameFile(appData + name, path);
    }
  }
  auto& s = Settings();
  std::lock_guard g(s.pathLock);
  s.path = path;
}

void ReloadSettingsIni() {
  auto& s = Settings();
  std::lock_guard g(s.lock);
  ReloadLocked(s);
}

String ReadSettingsString(const String& section, const String& key, const String& defaultValue) {
  auto& s = Settings();
  std::lock_guard g(s.lock);
  if (!s.loadedOnce || SettingsNow(s) > s.nextReload) ReloadLocked(s);
  return s.ini ? s.ini->ReadString(section, key, defaultValue) : defaultValue;
}

void SetSettingsClock(std::function<uint64_t()> clock) {
  auto& s = Settings();
  std::lock_guard g(s.lock);
  s.clock = std::move(clock);
}

void ResetSettingsState() {
  auto& s = Settings();
  {
    std::lock_guard g(s.lock);
    s.ini.reset();
    s.nextReload = 0;
    s.loadedOnce = false;
  }
  std::lock_guard g(s.pathLock);
  s.path.clear();
}

// ---- registry --------------------------------------------------------------

String RegistryFileName(HKEY root) {
  try {
    if (root == HKEY_CURRENT_USER) return U16(platform::UserConfigFolder()) + u"registry.ini";
    if (root == HKEY_LOCAL_MACHINE) return U16(platform::MachineConfigFolder()) + u"registry.ini";
  } catch (...) {
  }
  return {};
}

String RegReadString(HKEY root, const String& keyPath, const String& valueName, const String& defaultValue) {
  try {
    const String file = RegistryFileName(root);
    if (file.empty()) return defaultValue;
    std::lock_guard g(gRegistryLock);
    TCryptedIniFile ini(file);
    String text;
    return ReadRegValue(ini, keyPath, valueName, text) ? text : defaultValue;
  } catch (...) {
    return defaultValue;
  }
}

bool RegWriteString(HKEY root, const String& keyPath, const String& valueName, const String& value) {
  try {
    const String file = RegistryFileName(root);
    if (file.empty() || keyPath.empty() || valueName.empty()) return false;
    // A name the file cannot hold would be written and then never read back.
    for (const bool isValueName : {false, true}) {
      const String& name = isValueName ? valueName : keyPath;
      if (const String fault = RegNameFault(name, isValueName); !fault.empty()) {
        LogMessage(u"RegWriteString: nothing written for \"" + keyPath + u"\\" + valueName + u"\": its " +
                   (isValueName ? u"value name " : u"key path ") + fault + u", which " + file + u" cannot keep");
        return false;
      }
    }
    std::lock_guard g(gRegistryLock);
    const std::string file8 = U8(file);
    if (!platform::ForceFolder(file8.substr(0, file8.rfind('/') + 1), 0755)) return false;
    RegistryFileLock processLock(file8);
    TCryptedIniFile ini(file);
    String current;
    if (!ReadRegValue(ini, keyPath, valueName, current)) current.clear();
    if (current == value) return true;  // already what a read would give: nothing written
    ini.WriteString(keyPath, valueName, EscapeRegString(value));
    ini.UpdateFile();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- system ----------------------------------------------------------------

bool IsWindows2000OrLater() { return true; }
bool IsWindowsVistaOrLater() { return true; }
bool IsWow64() { return false; }
bool IsWindows64Bit() { return sizeof(void*) == 8; }

bool IsRemoteSession() {
  for (const char* var : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

// ---- names and identifiers -------------------------------------------------

String GetWindowsUserName() { return U16(platform::UserName()); }
String GetWindowsComputerName() { return U16(platform::ComputerName()); }

String GetAccountDomainName(const String& accountName) {
  if (accountName.empty()) return {};
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(U8(accountName).c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  // Accounts of this system belong to the machine, as local accounts do.
  return GetWindowsComputerName();
}

String GetUserDomainName() { return GetAccountDomainName(GetWindowsUserName()); }

String GetRemoteClientName() {
  for (const char* var : {"SSH_CLIENT", "SSH_CONNECTION"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      const std::string s(v);
      return U16(s.substr(0, s.find(' ')));
    }
  }
  return {};
}

String GetMachineGuid() {
  {
    std::lock_guard g(gCacheLock);
    if (!gMachineGuid.empty()) return gMachineGuid;
  }
  String guid;
  for (const char16_t* file : {u"/etc/machine-id", u"/var/lib/dbus/machine-id"}) {
    const String id = LowerCase(Trim(U16(ReadFilePart(file, 64, 0))));
    bool hex = id.size() == 32;
    for (char16_t c : id) hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
    if (!hex) continue;
    guid = id.substr(0, 8) + u"-" + id.substr(8, 4) + u"-" + id.substr(12, 4) + u"-" + id.substr(16, 4) + u"-" +
           id.substr(20);
    break;
  }
  std::lock_guard g(gCacheLock);
  if (!guid.empty()) gMachineGuid = guid;
  return guid;
}

String NewGUIDString() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) RaiseError(&EOSError::StaticClass(), u"The system's random generator failed");
  TGUID g;
  g.D1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.D2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.D3 = static_cast<uint16_t>(((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000);  // version 4: random
  for (int i = 0; i < 8; ++i) g.D4[i] = b[8 + i];
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);  // the standard variant
  String s = u"{" + IntToHex(g.D1, 8) + u"-" + IntToHex(g.D2, 4) + u"-" + IntToHex(g.D3, 4) + u"-" +
             IntToHex(g.D4[0], 2) + IntToHex(g.D4[1], 2) + u"-";
  for (int i = 2; i < 8; ++i) s += IntToHex(g.D4[i], 2);
  return s + u"}";
}

// ---- folders ---------------------------------------------------------------

String GetSpecialFolder(int csidl) {
  String folder;
  unsigned mode = 0700;
  switch (csidl) {
    case CSIDL_APPDATA: folder = EnvFolder("XDG_CONFIG_HOME", ".config"); break;
    case CSIDL_LOCAL_APPDATA: folder = EnvFolder("XDG_DATA_HOME", ".local/share"); break;
    case CSIDL_COMMON_APPDATA: folder = u"/var/lib/"; mode = 0755; break;
    case CSIDL_PERSONAL: {
      std::string home = platform::HomeFolder();
      if (home.empty()) return {};
      if (home.back() != '/') home.push_back('/');
      folder = U16(home);
      break;
    }
    default: return {};
  }
  if (!DirectoryExists(folder) && !platform::ForceFolder(U8(folder), mode)) return {};
  return folder;
}

String GetLocalAppDataFolder() {
  String f = GetSpecialFolder(CSIDL_LOCAL_APPDATA);
  if (f.empty()) f = GetSpecialFolder(CSIDL_APPDATA);
  return f;
}

String GetCommonAppDataFolder() { return GetSpecialFolder(CSIDL_COMMON_APPDATA); }

String GetProgramFilesFolder() {
  String f = RegReadString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir",
                           u"");
  if (f.empty()) f = u"/usr/local";
  if (f.back() != u'/') f += u'/';
  return f;
}

// ---- program version -------------------------------------------------------
//
// Our programs carry their version resource as an ELF note of their own
// (cmake/olvarn.cmake, olvarn_version_resource): owner "Olvarn", type 1, a
// descriptor of four 32-bit numbers in the file's byte order (major, minor,
// release, build). It is found through the program headers' PT_NOTE
// segments, which stripping keeps, by reading the file: nothing is loaded or
// run. Every size and offset read from the file is checked against what the
// file holds before it is used.

namespace {

constexpr char kVersionNoteOwner[] = "Olvarn";  // with its terminating zero: 7 bytes
constexpr uint32_t kVersionNoteType = 1;
constexpr uint32_t kVersionNoteSize = 16;
// Notes are small; a larger segment is not read.
constexpr uint64_t kMaxNoteSegment = 1u << 20;

enum class TVersionNote { None, Found, Damaged };

// Reads exactly `size` bytes at `offset`; false on a short or failed read.
bool ReadAt(int fd, uint64_t offset, void* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t U32At(const std::vector<unsigned char>& b, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// The version note among the notes of one segment. Each note is its three
// sizes, the owner and the descriptor; the descriptor and the next note begin
// at the segment's alignment (4, or 8 in segments aligned so), counted from
// the segment's start.
TVersionNote FindInNotes(const std::vector<unsigned char>& notes, uint64_t align, TFileVersionNumbers& numbers) {
  const uint64_t size = notes.size();
  auto aligned = [align](uint64_t at) { return (at + align - 1) / align * align; };
  uint64_t at = 0;
  while (at <= size && size - at >= 12) {
    const uint64_t nameSize = U32At(notes, at), descSize = U32At(notes, at + 4);
    const uint32_t type = U32At(notes, at + 8);
    const uint64_t name = at + 12;
    if (nameSize > size - name) break;
    const uint64_t desc = aligned(name + nameSize);
    if (desc > size || descSize > size - desc) break;
    if (nameSize == sizeof kVersionNoteOwner && type == kVersionNoteType &&
        std::memcmp(notes.data() + name, kVersionNoteOwner, sizeof kVersionNoteOwner) == 0) {
      if (descSize < kVersionNoteSize) return TVersionNote::Damaged;
      numbers.Major = static_cast<int32_t>(U32At(notes, desc));
      numbers.Minor = static_cast<int32_t>(U32At(notes, desc + 4));
      numbers.Release = static_cast<int32_t>(U32At(notes, desc + 8));
      numbers.Build = static_cast<int32_t>(U32At(notes, desc + 12));
      return TVersionNote::Found;
    }
    at = aligned(desc + descSize);
  }
  return TVersionNote::None;
}

template <class Ehdr, class Phdr>
TVersionNote FindVersionNote(int fd, uint64_t fileSize, TFileVersionNumbers& numbers) {
  Ehdr header;
  if (fileSize < sizeof header || !ReadAt(fd, 0, &header, sizeof header)) return TVersionNote::None;
  const uint64_t count = header.e_phnum, offset = header.e_phoff;
  if (count == 0 || count == PN_XNUM || header.e_phentsize != sizeof(Phdr)) return TVersionNote::None;
  if (offset > fileSize || count * sizeof(Phdr) > fileSize - offset) return TVersionNote::None;
  std::vector<Phdr> segments(count);
  if (!ReadAt(fd, offset, segments.data(), count * sizeof(Phdr))) return TVersionNote::None;
  TVersionNote result = TVersionNote::None;
  for (const Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE) continue;
    const uint64_t at = segment.p_offset, size = segment.p_filesz;
    if (at > fileSize || size > fileSize - at || size > kMaxNoteSegment) continue;
    std::vector<unsigned char> notes(size);
    if (!ReadAt(fd, at, notes.data(), size)) continue;
    const TVersionNote found = FindInNotes(notes, segment.p_align == 8 ? 8 : 4, numbers);
    if (found == TVersionNote::Found) return found;
    if (found == TVersionNote::Damaged) result = found;
  }
  return result;
}

TVersionNote ReadVersionNote(const String& fileName, TFileVersionNumbers& numbers) {
  if (fileName.empty()) return TVersionNote::None;
  // Non-blocking, so that a named pipe given as the file cannot hold the caller.
  const int fd = ::open(U8(fileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return TVersionNote::None;
  TVersionNote result = TVersionNote::None;
  struct stat st {};
  unsigned char ident[EI_NIDENT];
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= EI_NIDENT &&
      ReadAt(fd, 0, ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
    // Only files in this machine's byte order: the numbers are read as they lie.
    constexpr unsigned char native = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (ident[EI_DATA] == native && ident[EI_CLASS] == ELFCLASS64)
      result = FindVersionNote<Elf64_Ehdr, Elf64_Phdr>(fd, size, numbers);
    else if (ident[EI_DATA] == native && ident[EI_CLASS] == ELFCLASS32)
      result = FindVersionNote<Elf32_Ehdr, Elf32_Phdr>(fd, size, numbers);
  }
  ::close(fd);
  return result;
}

}  // namespace

bool GetFileVersionNumbers(const String& fileName, TFileVersionNumbers& numbers) {
  TFileVersionNumbers found;
  switch (ReadVersionNote(fileName, found)) {
    case TVersionNote::Found:
      numbers = found;
      return true;
    case TVersionNote::Damaged:
      return false;  // a version block that cannot be read leaves the numbers as they were
    case TVersionNote::None:
      break;
  }
  numbers = TFileVersionNumbers{};
  return false;
}

String GetFileVersionText(const String& fileName, bool full) {
  TFileVersionNumbers n;
  if (!GetFileVersionNumbers(fileName, n)) return u"?.?.???";
  if (full) return Format(u"%d.%d.%d.%d", {n.Major, n.Minor, n.Release, n.Build});
  return Format(u"%d.%d", {n.Major, n.Minor});
}

String FileVersionOrDate(const String& fileName) {
  String text = GetFileVersionText(fileName, true);
  if (!text.empty() && text[0] == u'?') text = FormatDateTime(u"yyyy.m.d.hhnn", GetFileTimeStamp(fileName));
  return text;
}

String GetApplicationVersion() {
  std::lock_guard g(gCacheLock);
  if (gApplicationVersion == u"?") gApplicationVersion = FileVersionOrDate(kRunningProgramFile);
  return gApplicationVersion;
}

// ---- shell -----------------------------------------------------------------

bool ShellOpen(const String& documentOrUrl, TShellWait wait) {
  if (documentOrUrl.empty()) return false;
  std::string target = U8(documentOrUrl);
  // The handler must never read the text as one of its options.
  if (target[0] == '-') target = "./" + target;
  return Spawn("xdg-open", {target}, wait);
}

bool ShellExecuteProgram(const String& program, const TStringDynArray& arguments, TShellWait wait) {
  if (program.empty()) return false;
  std::vector<std::string> args;
  for (const String& a : arguments) args.push_back(U8(a));
  return Spawn(U8(program), args, wait);
}

void SetShellWaitHook(std::function<void()> hook) {
  std::lock_guard g(gShellWaitHookLock);
  gShellWaitHook = std::move(hook);
}

int32_t SetShellHelperAnswerMs(int32_t milliseconds) { return gShellHelperAnswerMs.exchange(std::max(milliseconds, 0)); }

}  // namespace olvarn
