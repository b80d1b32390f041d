/*
 * Tests the settings file, the registry files, the identifiers, the version notes and the shell
 * helpers against a folder tree of the test's own. Each fixture test points XDG_DATA_HOME,
 * XDG_CONFIG_HOME, OLVARN_ETC and the program folder at subfolders of a fresh test folder, forgets
 * the kept settings state, and drives the reload rule with a clock the test advances by hand. The
 * version tests build small ELF files byte by byte and check what GetFileVersionNumbers finds in
 * them. The shell tests put executable scripts first in PATH that write their arguments to a file,
 * so the argument vector each call passed can be read back.
 */
#include "core/app_settings.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/code_page.h"
#include "core/crypted_ini_file.h"
#include "core/error_log.h"
#include "core/file_utils.h"
#include "platform/paths.h"
#include "core/test_support/temp_folder.h"
#include "core/test_support/wait.h"

using namespace olvarn;
namespace fs = std::filesystem;

namespace {

// True when the text has the shape of the pattern: '9' a decimal digit, 'X'
// an upper-case hexadecimal digit, 'x' a lower-case one, anything else itself.
bool Shaped(const std::string& text, const std::string& pattern) {
  // The length check comes first so the loop can index both strings with one index; for example
  // "{1A}" fits "{XX}", while "{1a}" does not, because 'X' accepts only upper-case letters.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i], p = pattern[i];
    const bool ok = p == '9'   ? (c >= '0' && c <= '9')
                    : p == 'X' ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
                    : p == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                               : c == p;
    if (!ok) return false;
  }
  return true;
}

// Saves an environment variable and puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // had_ records whether the variable existed at all, so that the destructor can unset it
    // instead of leaving it set to an empty text; the comma expression sets both fields under the
    // one if.
    if (const char* old = std::getenv(name)) had_ = true, old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // The pointer is kept, not copied; every caller in this file passes a string literal, so it
  // outlives the object.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A program folder, user folders and a machine folder of our own, and a clock
// the test steps by hand.
class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTestFolder("olvarn-settings");
    // The four subfolders stand for the program folder, $XDG_DATA_HOME, $XDG_CONFIG_HOME and the
    // machine folder that OLVARN_ETC names.
    for (const char* d : {"prog", "data", "config", "etc"}) fs::create_directories(dir_ + "/" + d);
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir_ + "/data"));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir_ + "/config"));
    env_.emplace_back(std::make_unique<ScopedEnv>("OLVARN_ETC", dir_ + "/etc"));
    platform::SetProgramFolderOverride(dir_ + "/prog");
    // The state is forgotten after the environment and program folder change, so the next
    // GetSettingsIniFileName works the path out again from these folders instead of using one kept
    // by an earlier test.
    ResetSettingsState();
    SetSettingsClock([this] { return now_; });
    const std::string p = platform::ProgramPath();
    // The settings file name is the program's file name plus ".ini"; for example, a path ending in
    // "/app_settings_test" gives "app_settings_test.ini".
    iniName_ = p.substr(p.rfind('/') + 1) + ".ini";
  }
  void TearDown() override {
    // The real clock, the kept state, the program folder and the environment are all put back, so
    // tests outside this fixture see the process as it was.
    SetSettingsClock(nullptr);
    ResetSettingsState();
    platform::SetProgramFolderOverride("");
    env_.clear();
    fs::remove_all(dir_);
  }
  // The file is written in binary mode so the "\r\n" line ends reach the file unchanged, and
  // missing parent folders are created first.
  void Put(const std::string& rel, const std::string& bytes) const {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << bytes;
  }
  // The absolute path in UTF-16, for comparing with the String answers of the functions under
  // test.
  String W(const std::string& rel) const { return U16(dir_ + "/" + rel); }

  std::string dir_, iniName_;
  // The hand-stepped clock starts at 5000 ms rather than zero, and each test moves it forward
  // explicitly.
  uint64_t now_ = 5000;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(AppSettingsTest, SettingsFileBesideTheProgramWins) {
  // Both locations hold the key with different values; reading 30 and not 99 shows the file in the
  // program folder was chosen.
  Put("prog/" + iniName_, "[Debug]\r\nSDBLockTimeout=30\r\n");
  Put("data/Olvarn/" + iniName_, "[Debug]\r\nSDBLockTimeout=99\r\n");
  EXPECT_EQ(GetSettingsIniFileName(), W("prog/" + iniName_));
  EXPECT_EQ(ReadSettingsString(u"Debug", u"SDBLockTimeout", u"10"), u"30");
}

TEST_F(AppSettingsTest, SettingsFileInTheUserDataFolder) {
  // Removing the data folder checks that locating the settings file creates <data>/Olvarn even
  // when it holds no file.
  fs::remove_all(dir_ + "/data");
  EXPECT_EQ(GetSettingsIniFileName(), W("data/Olvarn/" + iniName_));
  EXPECT_TRUE(fs::is_directory(dir_ + "/data/Olvarn"));  // made even without a file
  EXPECT_EQ(ReadSettingsString(u"Debug", u"SDBLockTimeout", u"10"), u"10");
}

TEST_F(AppSettingsTest, OldSettingsFileIsMovedIntoTheMakersFolder) {
  // A file lying directly in the data folder must end up in data/Olvarn, with its content kept.
  Put("data/" + iniName_, "[P2P]\r\nForwarding=N\r\n");
  EXPECT_EQ(GetSettingsIniFileName(), W("data/Olvarn/" + iniName_));
  EXPECT_FALSE(fs::exists(dir_ + "/data/" + iniName_));
  EXPECT_EQ(ReadSettingsString(u"P2P", u"Forwarding", u"Y"), u"N");
}

// Trace: the load at 5000 sets the next reload to 6000. At 5500 and at 6000 the old value A is
// still read. At 6001 the file is read again and gives B, with the next reload at 7001. After the
// file is removed, 7002 reloads and gives the default.
TEST_F(AppSettingsTest, ReloadsAtMostOncePerSecond) {
  const std::string file = "prog/" + iniName_;
  Put(file, "[Debug]\r\nCountExceptions=A\r\n");
  EXPECT_EQ(ReadSettingsString(u"Debug", u"CountExceptions", u"Y"), u"A");
  Put(file, "[Debug]\r\nCountExceptions=B\r\n");
  now_ += 500;
  EXPECT_EQ(ReadSettingsString(u"Debug", u"CountExceptions", u"Y"), u"A");
  now_ += 500;  // exactly one second after the load: not yet
  EXPECT_EQ(ReadSettingsString(u"Debug", u"CountExceptions", u"Y"), u"A");
  now_ += 1;
  EXPECT_EQ(ReadSettingsString(u"Debug", u"CountExceptions", u"Y"), u"B");
  fs::remove(dir_ + "/" + file);
  now_ += 1001;
  EXPECT_EQ(ReadSettingsString(u"Debug", u"CountExceptions", u"Y"), u"Y");
}

TEST_F(AppSettingsTest, ReadersOnManyThreadsShareTheReloads) {
  Put("prog/" + iniName_, "[S]\r\nk=v\r\n");
  std::atomic<uint64_t> clock{1};
  // Each call advances the clock by 100 ms, so about every tenth read passes the one-second mark
  // and reloads. With 4 threads × 500 reads, a reload that another thread could see half done
  // would show up as a wrong read.
  SetSettingsClock([&] { return clock.fetch_add(100); });  // a reload every ten reads
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (ReadSettingsString(u"S", u"k", u"d") != u"v") ++wrong;
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(AppSettingsTest, UnreadableSettingsFileRaisesAndIsRetriedLater) {
  const std::string file = "prog/" + iniName_;
  // The content is not a settings file the loader can read, so the first read raises.
  Put(file, "!CP someone on elsewhere\r\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_THROW(ReadSettingsString(u"S", u"k", u"d"), Exception);
  now_ += 10;
  // 10 ms later the reload time has not come, so the file is not tried again and the settings
  // count as absent, which gives the default.
  EXPECT_EQ(ReadSettingsString(u"S", u"k", u"d"), u"d");  // absent until the next reload
  {
    // An encrypted settings file is written next to the real one and then renamed over it; the
    // read after the retry must decrypt it.
    TCryptedIniFile ini(W(file + ".new"));
    ini.WriteString(u"S", u"k", u"protected");
    ini.SetCrypted(true);
    ini.UpdateFile();
  }
  fs::rename(dir_ + "/" + file + ".new", dir_ + "/" + file);
  // The failed load at 5000 set the next reload to 6000; the clock now reads 6010, so this read
  // loads the new file.
  now_ += 1000;
  EXPECT_EQ(ReadSettingsString(u"S", u"k", u"d"), u"protected");
}

TEST_F(AppSettingsTest, RegistryStringsRoundTrip) {
  const String key = u"Software\\Olvarn\\Dessary";
  // The value holds a backslash, double quotes, a non-ASCII letter, a line break and trailing
  // blanks, each of which the quoted form of the registry file has to escape or keep.
  const String tricky = u"C:\\Path \"quoted\" \u00E9\r\nsecond line  ";
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"Value", u"def"), u"def");
  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, u"Value", tricky));
  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, u"Other", u""));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"Value", u"def"), tricky);
  // The key path and the value name both match without regard to letter case.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"SOFTWARE\\OLVARN\\DESSARY", u"value", u"def"), tricky);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, key, u"Value", u"def"), u"def");  // another root
  EXPECT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, u"Value", u"machine"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, key, u"Value", u""), u"machine");
  EXPECT_EQ(RegistryFileName(HKEY_LOCAL_MACHINE), W("etc/registry.ini"));
  EXPECT_EQ(RegistryFileName(HKEY_CURRENT_USER), W("config/Olvarn/registry.ini"));
  // A root other than the two known ones reads as the default and refuses writes.
  EXPECT_EQ(RegReadString(0x80000003u, key, u"Value", u"def"), u"def");
  EXPECT_FALSE(RegWriteString(0x80000003u, key, u"Value", u"x"));
}

// The log procedure is a plain function with no state of its own, so the list it fills is reached
// through this pointer, which is set only while the test listens.
std::vector<String>* gRegistryLog = nullptr;
void CaptureRegistryLog(const String&, const String& summary, const String&, const std::vector<RawByteString>&) {
  if (gRegistryLog) gRegistryLog->push_back(summary);
}

// Every name a write accepts reads back as written; a name the file's lines
// cannot carry is refused with its reason logged, and the file keeps what it
// held (no second value from a name with "=").
TEST_F(AppSettingsTest, RegistryNamesTheFileCannotHoldAreRefused) {
  const String key = u"Software\\Olvarn\\Names";
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, u"na", u"kept"));
  std::vector<String> logged;
  gRegistryLog = &logged;
  RegisterLogRequestProcedure(CaptureRegistryLog);
  struct Case {
    String keyPath, name;
    const char16_t* reason;
  } refused[] = {
      {key, u"na=me", u"its value name holds \"=\""},
      {key, u";name", u"its value name begins with \";\""},
      {key, u" name", u"its value name begins or ends with a blank"},
      {key, u"name ", u"its value name begins or ends with a blank"},
      {key, u"name\t", u"its value name begins or ends with a blank"},
      {key, u"two\r\nlines", u"its value name holds a line break"},
      {key + u" ", u"name", u"its key path begins or ends with a blank"},
      {u"Software\n[Other]", u"name", u"its key path holds a line break"},
  };
  // Each refusal must log exactly one summary that names the key, the value name, the reason and
  // the registry file, and must leave nothing readable under that name.
  for (const Case& c : refused) {
    SCOPED_TRACE(U8(c.keyPath + u"|" + c.name));
    logged.clear();
    EXPECT_FALSE(RegWriteString(HKEY_CURRENT_USER, c.keyPath, c.name, u"v"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], u"RegWriteString: nothing written for \"" + c.keyPath + u"\\" + c.name + u"\": " +
                             c.reason + u", which " + RegistryFileName(HKEY_CURRENT_USER) + u" cannot keep");
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, c.keyPath, c.name, u"def"), u"def");
  }
  UnregisterLogRequestProcedure(CaptureRegistryLog);
  gRegistryLog = nullptr;
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"na", u"def"), u"kept");
  // What the lines can carry is kept exactly, blanks and signs inside the name included.
  for (const String name : {u"in side", u"semi;colon", u"[bracket]", u"quote\"d", u"caf\u00E9"}) {
    EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, name, u"v " + name)) << U8(name);
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, name, u"def"), u"v " + name) << U8(name);
  }
}

TEST_F(AppSettingsTest, RegistryWriteOfTheStoredValueWritesNothing) {
  const String key = u"Software\\Olvarn";
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, u"V", u"same"));
  struct stat before {};
  ASSERT_EQ(::stat(U8(RegistryFileName(HKEY_CURRENT_USER)).c_str(), &before), 0);
  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, u"V", u"same"));
  struct stat after {};
  ASSERT_EQ(::stat(U8(RegistryFileName(HKEY_CURRENT_USER)).c_str(), &after), 0);
  // An actual write replaces the file, which gives it a new inode; the same inode shows that a
  // write of the stored value changed nothing on disk.
  EXPECT_EQ(before.st_ino, after.st_ino);  // a write would have replaced the file
}

TEST_F(AppSettingsTest, RegistryValuesOfOtherTypesGiveTheDefault) {
  // A hand-written machine file holding dword, hex and hex(2) data as well as unquoted data.
  Put("etc/registry.ini",
      "[SOFTWARE\\Microsoft\\Cryptography]\r\n"
      "Count=dword:00000001\r\n"
      "Blob=hex:01,02\r\n"
      "Expand=hex(2):25,00,41,00,25,00,00,00\r\n"
      "Plain=hand written\r\n");
  const String key = u"SOFTWARE\\Microsoft\\Cryptography";
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, key, u"Count", u"def"), u"def");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, key, u"Blob", u"def"), u"def");
  // hex(2) data is read as the text the test expects, without its %-names being expanded; dword
  // and plain hex data give the default.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, key, u"Expand", u"def"), u"%A%");  // not expanded
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, key, u"Plain", u"def"), u"hand written");
  // A damaged store reads as defaults and refuses writes instead of raising.
  Put("config/Olvarn/registry.ini", "!CP broken");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, key, u"Plain", u"def"), u"def");
  EXPECT_FALSE(RegWriteString(HKEY_CURRENT_USER, key, u"Plain", u"x"));
}

TEST(AppSettingsIds, GuidsAndNames) {
  const String a = NewGUIDString(), b = NewGUIDString();
  EXPECT_EQ(a.size(), 38u);
  // Position 15 must hold '4' and position 20 must be one of 8, 9, A or B: these are the version
  // and variant digits of a random GUID.
  EXPECT_TRUE(Shaped(U8(a), "{XXXXXXXX-XXXX-4XXX-XXXX-XXXXXXXXXXXX}")) << U8(a);
  EXPECT_NE(std::string("89AB").find(U8(a)[20]), std::string::npos) << U8(a);
  EXPECT_NE(a, b);
  // The machine GUID is checked only where /etc/machine-id exists and holds at least the 32
  // hexadecimal digits it is built from.
  if (fs::exists("/etc/machine-id") && fs::file_size("/etc/machine-id") >= 32) {
    const std::string m = U8(GetMachineGuid());
    EXPECT_TRUE(Shaped(m, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")) << m;
  }
  EXPECT_FALSE(GetWindowsUserName().empty());
  EXPECT_FALSE(GetWindowsComputerName().empty());
  // The domain of a local user is the computer name, and an unknown account has no domain.
  EXPECT_EQ(GetUserDomainName(), GetWindowsComputerName());
  EXPECT_EQ(GetAccountDomainName(u"no-such-account-here"), u"");
}

// ---- version resources ----

std::string VersionText(const TFileVersionNumbers& n) {
  return std::to_string(n.Major) + "." + std::to_string(n.Minor) + "." + std::to_string(n.Release) + "." +
         std::to_string(n.Build);
}

// The build gives every program of ours the project's version and build number.
TEST(AppSettingsVersion, ProgramsOfOursAnswerTheVersionTheBuildGaveThem) {
  // OLVARN_VERSION is the four-part version text the build gives every program of ours.
  const std::string expected = OLVARN_VERSION;
  const String self = U16(platform::ProgramPath());
  TFileVersionNumbers n;
  ASSERT_TRUE(GetFileVersionNumbers(self, n));
  EXPECT_EQ(VersionText(n), expected);
  EXPECT_EQ(U8(GetFileVersionText(self, true)), expected);
  EXPECT_EQ(U8(GetFileVersionText(self, false)), expected.substr(0, expected.find('.', expected.find('.') + 1)));
  EXPECT_EQ(U8(GetApplicationVersion()), expected);
  TFileVersionNumbers running;
  // /proc/self/exe must give the same numbers as the program's path does.
  ASSERT_TRUE(GetFileVersionNumbers(kRunningProgramFile, running));
  EXPECT_EQ(VersionText(running), expected);

  // Another program, read from its path without running it, also from a copy elsewhere.
  TFileVersionNumbers other{9, 9, 9, 9};
  ASSERT_TRUE(GetFileVersionNumbers(U16(OLVARN_OTHER_PROGRAM), other)) << OLVARN_OTHER_PROGRAM;
  EXPECT_EQ(VersionText(other), expected);
  const fs::path copy = fs::path(testing_support::MakeTestFolder("version")) / "renamed.bin";
  fs::copy_file(OLVARN_OTHER_PROGRAM, copy);
  other = {};
  ASSERT_TRUE(GetFileVersionNumbers(U16(copy.string()), other));
  EXPECT_EQ(VersionText(other), expected);
}

// An ELF file with one PT_NOTE segment holding `notes` (64 or 32 bits, this
// machine's byte order).
std::string ElfWithNotes(const std::string& notes, bool elf64 = true, uint64_t align = 4) {
  std::string f;
  auto put = [&f](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const int word = elf64 ? 8 : 4;
  const uint64_t ehsize = elf64 ? 64 : 52, phentsize = elf64 ? 56 : 32;
  f = std::string("\x7F" "ELF", 4) + char(elf64 ? 2 : 1) + char(1) + char(1);
  f.resize(16, '\0');
  put(2, 2), put(elf64 ? 62 : 3, 2), put(1, 4);                   // executable, machine, version
  put(0, word), put(ehsize, word), put(0, word);                   // entry, program headers, section headers
  put(0, 4), put(ehsize, 2), put(phentsize, 2), put(1, 2);         // flags, sizes, one program header
  put(0, 2), put(0, 2), put(0, 2);                                 // no section headers
  const uint64_t at = ehsize + phentsize;
  if (elf64) {
    // In the 64-bit header the flags come right after the type, before the offset, addresses,
    // sizes and alignment.
    put(4, 4), put(4, 4), put(at, 8), put(at, 8), put(at, 8);      // PT_NOTE, R, offset, addresses
    put(notes.size(), 8), put(notes.size(), 8), put(align, 8);
  } else {
    // In the 32-bit header the flags come after the file and memory sizes, so the order differs
    // from the 64-bit branch.
    put(4, 4), put(at, 4), put(at, 4), put(at, 4), put(notes.size(), 4), put(notes.size(), 4), put(4, 4);
    put(align, 4);
  }
  return f + notes;
}

// One note: sizes, type, owner and descriptor, each padded to `align`.
std::string Note(const std::string& owner, uint32_t type, const std::string& desc, uint64_t align = 4) {
  std::string n;
  auto put = [&n](uint32_t v) { n.append(reinterpret_cast<const char*>(&v), 4); };
  // pad rounds the note up to a multiple of align; for example, a 12-byte head plus the 7-byte
  // owner gives 19, which becomes 20 with align 4 and 24 with align 8.
  auto pad = [&n, align] { n.resize((n.size() + align - 1) / align * align, '\0'); };
  put(static_cast<uint32_t>(owner.size())), put(static_cast<uint32_t>(desc.size())), put(type);
  n += owner, pad();
  n += desc, pad();
  return n;
}

std::string Numbers(std::initializer_list<uint32_t> values) {
  std::string d;
  // Each value takes 4 bytes in this machine's byte order, the way the descriptor of a version
  // note holds its four numbers.
  for (uint32_t v : values) d.append(reinterpret_cast<const char*>(&v), 4);
  return d;
}

// The owner is 7 bytes including its terminating NUL, because a note's owner size counts that
// byte.
const std::string kOwner("Olvarn\0", 7);

TEST(AppSettingsVersion, TheVersionNoteIsFoundInTheFilesBytes) {
  const std::string folder = testing_support::MakeTestFolder("notes");
  struct Case {
    const char* what;
    std::string bytes;
    const char* version;  // nullptr: none
  } cases[] = {
      {"64-bit", ElfWithNotes(Note(kOwner, 1, Numbers({7, 8, 9, 10}))), "7.8.9.10"},
      {"32-bit", ElfWithNotes(Note(kOwner, 1, Numbers({1, 2, 3, 4})), false), "1.2.3.4"},
      {"after another note, 8-aligned",
       ElfWithNotes(Note(std::string("GNU\0", 4), 1, Numbers({0, 3, 2, 0}), 8) +
                        Note(kOwner, 1, Numbers({5, 0, 1, 2147483647}), 8),
                    true, 8),
       "5.0.1.2147483647"},
      {"another owner's version", ElfWithNotes(Note(std::string("GNU\0", 4), 1, Numbers({7, 8, 9, 10}))), nullptr},
      {"another type", ElfWithNotes(Note(kOwner, 2, Numbers({7, 8, 9, 10}))), nullptr},
      {"no notes", ElfWithNotes(""), nullptr},
      {"owner size past the segment", ElfWithNotes(Numbers({0xFFFFFFF0u, 16, 1}) + "Olvarn"), nullptr},
      {"descriptor past the segment", ElfWithNotes(Numbers({7, 0xFFFFFFF0u, 1}) + kOwner + '\0'), nullptr},
      {"truncated before the segment", ElfWithNotes(Note(kOwner, 1, Numbers({7, 8, 9, 10}))).substr(0, 130),
       nullptr},
      {"program headers past the end", ElfWithNotes("").substr(0, 70), nullptr},
      {"header only", ElfWithNotes("").substr(0, 20), nullptr},
      {"text", "Olvarn 7.8.9.10\n", nullptr},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = folder + "/f";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    // The numbers start at 6s, so a case that finds no note must clear them to zero.
    TFileVersionNumbers n{6, 6, 6, 6};
    const bool found = GetFileVersionNumbers(U16(file), n);
    if (c.version) {
      EXPECT_TRUE(found);
      EXPECT_EQ(VersionText(n), c.version);
    } else {
      EXPECT_FALSE(found);
      EXPECT_EQ(VersionText(n), "0.0.0.0");  // cleared
      EXPECT_EQ(GetFileVersionText(U16(file), true), u"?.?.???");
    }
  }
  // Files that are no program of ours at all.
  for (const std::string& file : {std::string("/bin/true"), folder + "/missing", folder, std::string("")}) {
    SCOPED_TRACE(file);
    TFileVersionNumbers n{6, 6, 6, 6};
    EXPECT_FALSE(GetFileVersionNumbers(U16(file), n));
    EXPECT_EQ(VersionText(n), "0.0.0.0");
  }
  // A named pipe is not waited on.
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
  TFileVersionNumbers n;
  EXPECT_FALSE(GetFileVersionNumbers(U16(folder + "/pipe"), n));
  // A version note too short for its numbers: false, the numbers left as they were.
  std::ofstream(folder + "/short", std::ios::binary) << ElfWithNotes(Note(kOwner, 1, Numbers({7, 8})));
  n = {6, 6, 6, 6};
  EXPECT_FALSE(GetFileVersionNumbers(U16(folder + "/short"), n));
  EXPECT_EQ(VersionText(n), "6.6.6.6");
}

// Without a version, a program is known by the date of its file.
TEST(AppSettingsVersion, AFileWithoutVersionGivesItsDate) {
  const std::string file = testing_support::MakeTestFolder("dated") + "/tool";
  std::ofstream(file) << "#!/bin/sh\n";
  std::tm t{};
  // tm_mon counts months from zero, and tm_isdst of -1 lets mktime choose daylight saving; in the
  // expected text the month is tm_mon + 1, month and day have no padding, and hour and minute
  // follow as four digits.
  t.tm_year = 2023 - 1900, t.tm_mon = 2, t.tm_mday = 2, t.tm_hour = 16, t.tm_min = 12, t.tm_isdst = -1;
  const struct timeval times[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  EXPECT_EQ(FileVersionOrDate(U16(file)), u"2023.3.2.1612");
  EXPECT_EQ(U8(FileVersionOrDate(U16(platform::ProgramPath()))), OLVARN_VERSION);
}

// A stand-in "xdg-open" and program in PATH that write their arguments, one a line.
class ShellTest : public AppSettingsTest {
 protected:
  void SetUp() override {
    AppSettingsTest::SetUp();
    fs::create_directories(dir_ + "/bin");
    // The script writes into out.tmp and only then renames it to out, so Arguments, which waits
    // for out to appear, never reads a half-written list.
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir_ +
                               "/out.tmp\"\nmv \"" + dir_ + "/out.tmp\" \"" + dir_ + "/out\"\n";
    for (const char* name : {"xdg-open", "tool"}) {
      Put(std::string("bin/") + name, script);
      ::chmod((dir_ + "/bin/" + name).c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    // The scripts' folder goes first in PATH so they are found before any installed program; when
    // PATH is unset, common system folders follow instead.
    env_.emplace_back(std::make_unique<ScopedEnv>("PATH", dir_ + "/bin:" + (path ? path : "/usr/bin:/bin")));
  }
  // Waits for the output, then removes it, so the next call waits for the output of the next run
  // and not for this one.
  std::string Arguments() {
    testing_support::WaitUntil([&] { return fs::exists(dir_ + "/out"); });
    std::string out = ReadRawFile(W("out"));
    fs::remove(dir_ + "/out");
    return out;
  }
};

TEST_F(ShellTest, OpenPassesTheWholeTextAsOneArgument) {
  // Shell signs, blanks and a URL's '&' all reach the handler as one unchanged argument.
  EXPECT_TRUE(ShellOpen(u"notepad.exe C:\\x.txt; rm -rf /"));
  EXPECT_EQ(Arguments(), "notepad.exe C:\\x.txt; rm -rf /\n");
  EXPECT_TRUE(ShellOpen(u"https://example.org/a?b=c&d"));
  EXPECT_EQ(Arguments(), "https://example.org/a?b=c&d\n");
  // A text that begins with '-' is passed as "./--help", so the handler cannot take it for an
  // option.
  EXPECT_TRUE(ShellOpen(u"--help"));  // never read as an option of the handler
  EXPECT_EQ(Arguments(), "./--help\n");
  EXPECT_FALSE(ShellOpen(u""));
}

TEST_F(ShellTest, ProgramsRunWithAnArgumentVector) {
  // Each argument arrives unchanged and the "$(id)" text is not run, which shows no shell was
  // involved.
  EXPECT_TRUE(ShellExecuteProgram(u"tool", {u"-v", u"two words", u"\"quoted\"", u"$(id)"}));
  EXPECT_EQ(Arguments(), "-v\ntwo words\n\"quoted\"\n$(id)\n");
  // A name holding '/' is run from that path; an empty vector gives empty output.
  EXPECT_TRUE(ShellExecuteProgram(W("bin/tool"), {}));
  EXPECT_EQ(Arguments(), "");
  EXPECT_FALSE(ShellExecuteProgram(u"no-such-program-anywhere", {}));
}

// The helper's answer is its exit status: a missing helper, one that fails
// and one that is killed answer false; one still running after the bound has
// the file in hand. A PATH of its own holds only the helpers of the case.
TEST_F(AppSettingsTest, DesktopHelpersAnswerWithTheirExitStatus) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no helper in PATH
    bool answer;
  };
  const Case cases[] = {
      {"missing", nullptr, false},
      {"fails", "#!/bin/sh\nexit 1\n", false},
      {"killed", "#!/bin/sh\nkill -9 $$\n", false},
      {"succeeds", "#!/bin/sh\nexit 0\n", true},
      {"never answers", "#!/bin/sh\nexec /bin/sleep 30 </dev/null >/dev/null 2>&1\n", true},
  };
  // A bound of 300 ms keeps the never-answering case short; the previous bound is restored at the
  // end.
  const int32_t previous = SetShellHelperAnswerMs(300);
  int waits = 0;
  SetShellWaitHook([&] { ++waits; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, helpers-<index of the case>; with PATH holding only that
    // folder, the "missing" case cannot find an installed helper either.
    const std::string bin = dir_ + "/helpers-" + std::to_string(&c - cases);
    fs::create_directories(bin);
    if (c.script != nullptr)
      for (const char* name : {"xdg-open", "xdg-email"}) {
        // Put takes a path relative to dir_, so the dir_ prefix and its '/' are cut from the
        // folder's absolute path.
        Put(bin.substr(dir_.size() + 1) + "/" + name, c.script);
        ::chmod((bin + "/" + name).c_str(), 0755);
      }
    ScopedEnv path("PATH", bin);
    // ShellOpen waits with PumpWindows, which calls the hook; the xdg-email run waits with Block,
    // which does not.
    EXPECT_EQ(ShellOpen(u"/some/report.html"), c.answer);
    EXPECT_EQ(ShellExecuteProgram(u"xdg-email", {u"mailto:support@example.org"}, TShellWait::Block), c.answer);
  }
  // Only the pumping waits call the hook (the never-answering helper waits long enough).
  EXPECT_GT(waits, 0);
  SetShellWaitHook(nullptr);
  SetShellHelperAnswerMs(previous);
}

}  // namespace
