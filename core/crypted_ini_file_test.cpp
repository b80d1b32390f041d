/*
 * Tests TCryptedIniFile and the data protection beneath it, each test in a fresh temporary folder
 * that is also XDG_CONFIG_HOME, so every protection key the test makes lives there and is removed
 * with it. A test writes raw bytes with Put, opens them through TCryptedIniFile, reads or edits,
 * and calls UpdateFile to write back. It then checks the raw bytes with Get or by opening the file
 * again. Key files are switched per user through UseConfigHome, which is how one test reads a file
 * with another user's key.
 */
#include "core/crypted_ini_file.h"
#include "core/app_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/code_page.h"
#include "core/data_protection.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/file_utils.h"

using namespace olvarn;
namespace fs = std::filesystem;

namespace {

// A temporary folder that is also the user's configuration home, so that the
// protection key of the test lives there.
class CryptedIniTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the real folder name afterwards; a
  // null result stops the test before any path is built from it.
  void SetUp() override {
    char tmpl[] = "/tmp/olvarn-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The comma operator sets both members only when the variable exists; an unset variable leaves
    // hadConfig_ false, so TearDown unsets it instead of restoring an empty value.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldConfig_ = old, hadConfig_ = true;
    // Every test starts as "user1"; its folder is where DataProtectionKeyFileName points until
    // UseConfigHome is called again.
    UseConfigHome("user1");
  }
  // setenv changes the whole process, so the saved value must be put back or later tests would
  // keep using a deleted folder.
  void TearDown() override {
    if (hadConfig_)
      setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    // Removes the ini files and every user's key file in one step.
    fs::remove_all(dir_);
  }
  // The folder is created first and then named in XDG_CONFIG_HOME, so switching user switches
  // which key file protection reads or creates.
  void UseConfigHome(const std::string& user) {
    fs::create_directories(dir_ + "/" + user);
    setenv("XDG_CONFIG_HOME", (dir_ + "/" + user).c_str(), 1);
  }
  String W(const std::string& name) const { return U16(dir_ + "/" + name); }
  void Put(const std::string& name, const std::string& bytes) const {
    // Binary mode writes the bytes exactly, with no line-end translation; the temporary stream is
    // flushed and closed at the end of the statement, before the file is opened again.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  RawByteString Get(const std::string& name) const { return ReadRawFile(W(name)); }

  std::string dir_, oldConfig_;
  bool hadConfig_ = false;
};

// Lines before any section are dropped, section names are trimmed, and CR, LF or CR LF each end a
// line.
TEST_F(CryptedIniTest, ParsingKeepsTheFileRules) {
  Put("a.ini",
      "dropped=before any section\r\n"
      "[ Main ]\r\n"
      "  Key  =  value with blanks  \r\n"
      "Empty=\r\n"
      "; a comment\r\n"
      "bare line\n"
      "[main]\r"
      "Key=second section\r\n"
      "[Other]\r\n"
      "x=1=2\r\n");
  TCryptedIniFile ini(W("a.ini"));
  EXPECT_FALSE(ini.Crypted());
  TStringDynArray list;
  ini.ReadSections(list);
  // Lookups ignore case, yet "Main" and "main" are listed as two sections in file order.
  EXPECT_EQ(list, (TStringDynArray{u"Main", u"main", u"Other"}));
  // "MAIN" matches both "Main" and "main"; the value comes from the first one and loses the blanks
  // around it.
  EXPECT_EQ(ini.ReadString(u"MAIN", u"key", u"def"), u"value with blanks");  // first section wins
  // A key with nothing after '=' holds an empty value, so the default is not used.
  EXPECT_EQ(ini.ReadString(u"Main", u"Empty", u"def"), u"");                 // empty, not the default
  EXPECT_EQ(ini.ReadString(u"Main", u"Missing", u"def"), u"def");
  EXPECT_EQ(ini.ReadString(u"Nowhere", u"Key", u"def"), u"def");
  // Only the first '=' splits a line, so the value keeps the second one.
  EXPECT_EQ(ini.ReadString(u"Other", u"x", u""), u"1=2");
  ini.ReadSection(u"Main", list);
  // The bare line has no '=', so it is listed with an empty key name, while ReadSectionValues
  // gives its whole text.
  EXPECT_EQ(list, (TStringDynArray{u"Key", u"Empty", u""}));
  ini.ReadSectionValues(u"Main", list);
  EXPECT_EQ(list, (TStringDynArray{u"Key=value with blanks", u"Empty=", u"bare line"}));
  EXPECT_EQ(ini.ReadInteger(u"Other", u"missing", 7), 7);
  EXPECT_TRUE(ini.ValueExists(u"main", u"EMPTY"));
  EXPECT_FALSE(ini.SectionExists(u"Nowhere"));
}

TEST_F(CryptedIniTest, WritingEditsAndStoresUtf8WithoutBom) {
  // UTF-16 with byte-order mark on the way in.
  const String text = u"[S]\r\nName=caf\u00E9\r\n";
  std::string bytes = "\xFF\xFE";
  // Each UTF-16 code unit is written low byte first, matching the little-endian mark put in front.
  for (char16_t c : text) bytes += static_cast<char>(c & 0xFF), bytes += static_cast<char>(c >> 8);
  Put("u.ini", bytes);
  TCryptedIniFile ini(W("u.ini"));
  EXPECT_EQ(ini.ReadString(u"S", u"Name", u""), u"caf\u00E9");
  // Writing an empty value removes the key instead of storing "Name=".
  ini.WriteString(u"S", u"Name", u"");  // an empty value deletes the key
  ini.WriteString(u"S", u"N2", u"v");
  ini.WriteString(u"New", u"k", u"1");
  ini.WriteInteger(u"New", u"k", 42);
  ini.WriteBool(u"New", u"b", true);
  ini.UpdateFile();
  // S keeps only N2, New has k replaced by 42 and b written as 1, and each section is followed by
  // an empty line, all as UTF-8 without a mark.
  EXPECT_EQ(Get("u.ini"), "[S]\r\nN2=v\r\n\r\n[New]\r\nk=42\r\nb=1\r\n\r\n");
  ini.DeleteKey(u"New", u"k");
  ini.EraseSection(u"S");
  ini.UpdateFile();
  // After DeleteKey and EraseSection, only New with b is left.
  EXPECT_EQ(Get("u.ini"), "[New]\r\nb=1\r\n\r\n");
  TCryptedIniFile again(W("u.ini"));
  EXPECT_TRUE(again.ReadBool(u"New", u"b", false));
  EXPECT_EQ(again.ReadInteger(u"New", u"hex", 0), 0);
}

// Lone surrogates cannot be written as UTF-8, so both the plain and the protected write must keep
// them intact; once they are gone, the output is UTF-8 again.
TEST_F(CryptedIniTest, WritingBackKeepsEveryCodeUnitItRead) {
  // A UTF-16 file whose section and key names hold lone surrogates.
  const String section = u"Sec\xD800tion", key = u"k\xDC01y";
  const RawByteString utf16 =
      "\xFF\xFE" + StringToCodePage(u"[" + section + u"]\r\n" + key + u"=v\u00E9\r\n", CP_UTF16);
  for (bool crypted : {false, true}) {
    SCOPED_TRACE(crypted ? "protected" : "plain");
    // The source file is restored on each round, so the protected round starts from the same
    // UTF-16 bytes and not from the plain round's output.
    Put("s.ini", utf16);
    {
      TCryptedIniFile ini(W("s.ini"));
      ASSERT_EQ(ini.ReadString(section, key, u"-"), u"v\u00E9");
      ini.SetCrypted(crypted);
      ini.UpdateFile();
    }
    TCryptedIniFile back(W("s.ini"));
    TStringDynArray sections;
    back.ReadSections(sections);
    EXPECT_EQ(sections, TStringDynArray{section});
    EXPECT_EQ(back.ReadString(section, key, u"-"), u"v\u00E9");
    // Crypted reports whether the file that was read was protected, so it follows what the writer
    // chose.
    EXPECT_EQ(back.Crypted(), crypted);
  }
  // Text that UTF-8 can carry is still written as UTF-8 without byte-order mark.
  Put("s.ini", utf16);
  {
    TCryptedIniFile ini(W("s.ini"));
    ini.EraseSection(section);
    ini.WriteString(u"S", u"k", u"\u00E9");
    ini.UpdateFile();
  }
  // With the surrogate section erased, the é is written as its two UTF-8 bytes and no mark
  // precedes the text.
  EXPECT_EQ(Get("s.ini"), "[S]\r\nk=\xC3\xA9\r\n\r\n");
}

// Files without a UTF-16 mark: bytes that are not valid UTF-8 are read as Windows-1252, valid
// UTF-8 as UTF-8, and a UTF-8 mark is skipped, so all three give the same value.
TEST_F(CryptedIniTest, UnmarkedFilesFollowTheTextFileReadingRule) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"Windows-1252", "[S]\r\nk=caf\xE9\r\n"},
      {"UTF-8", "[S]\r\nk=caf\xC3\xA9\r\n"},
      {"UTF-8 with mark", "\xEF\xBB\xBF[S]\r\nk=caf\xC3\xA9\r\n"},
  };
  for (const Case& c : cases) {
    Put("c.ini", c.bytes);
    TCryptedIniFile ini(W("c.ini"));
    EXPECT_EQ(ini.ReadString(u"S", u"k", u"-"), u"caf\u00E9") << c.what;
  }
}

// A key file whose mode lets group or others read it is refused by both UnprotectData and
// ProtectData, and every refusal is logged.
TEST_F(CryptedIniTest, AKeyFileOthersCanReadIsRefusedAndLogged) {
  const RawByteString blob = ProtectData("payload");  // makes the key, 0600
  const std::string key = U8(DataProtectionKeyFileName());
  // The capture lambda captures nothing, so it reaches the list through static storage; clear()
  // empties it in case the test runs again in the same process.
  static std::vector<String> logged;
  logged.clear();
  auto capture = [](const String&, const String& summary, const String&, const std::vector<RawByteString>&) {
    logged.push_back(summary);
  };
  RegisterLogRequestProcedure(capture);
  // 0640 and 0660 give the group access and 0604 gives others access; each has a bit inside 077,
  // which ReadKeyFile refuses.
  for (mode_t mode : {0640, 0604, 0660}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    try {
      UnprotectData(blob);
      ADD_FAILURE() << "accepted a key of mode " << std::oct << mode;
    } catch (const EOSError& e) {
      EXPECT_NE(e.Message().find(u"can be read by other users"), String::npos);
    }
    // ProtectData reads the same key file, so it must refuse it too instead of making a new key.
    EXPECT_THROW(ProtectData("more"), EOSError);
  }
  UnregisterLogRequestProcedure(capture);
  // Each of the three modes logs once for UnprotectData and once for ProtectData: 3 × 2 = 6.
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[0], u"The protection key file can be read by other users: " + U16(key));
  // The owner's own key works again once it is private.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(UnprotectData(blob), "payload");
}

TEST_F(CryptedIniTest, MissingOrEmptyFileGivesNothing) {
  Put("empty.ini", "");
  for (const char* name : {"missing.ini", "empty.ini"}) {
    TCryptedIniFile ini(W(name));
    // The list starts with junk to show that ReadSections clears it instead of appending.
    TStringDynArray list{u"junk"};
    ini.ReadSections(list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(ini.Crypted());
    EXPECT_GT(ini.LoadTimeStamp(), 1700000000);
  }
}

// Forty bulk keys make the protected text longer than one Base64 line, so the wrapping below is
// really exercised.
TEST_F(CryptedIniTest, ProtectedRoundTripAndLayout) {
  {
    TCryptedIniFile ini(W("p.ini"));
    ini.WriteString(u"P2P", u"CryptKey", u"s3cr\u00E8t");
    for (int i = 0; i < 40; ++i) ini.WriteString(u"Bulk", u"k" + U16(std::to_string(i)), u"some value to fill lines");
    ini.SetCrypted(true);
    ini.UpdateFile();
  }
  const RawByteString bytes = Get("p.ini");
  const size_t eol = bytes.find("\r\n");
  ASSERT_NE(eol, RawByteString::npos);
  // The first line is plain text naming the user and the computer; the protected data follows
  // after its CR LF.
  EXPECT_EQ(bytes.substr(0, eol), "!CP " + U8(GetWindowsUserName()) + " on " + U8(GetWindowsComputerName()));
  // The secret must not appear in clear anywhere in the file.
  EXPECT_EQ(bytes.find("s3cr"), RawByteString::npos);
  // Base64 lines of 76 characters, CR LF between them, none after the last.
  const std::string body = bytes.substr(eol + 2);
  size_t start = 0, lines = 0;
  // Counts the lines that end in CR LF and requires each of them to be exactly 76 characters.
  for (size_t next; (next = body.find("\r\n", start)) != std::string::npos; start = next + 2, ++lines)
    EXPECT_EQ(next - start, 76u);
  EXPECT_GE(lines, 1u);
  // The last line may be shorter but never longer, and no CR LF follows it.
  EXPECT_LE(body.size() - start, 76u);
  EXPECT_NE(body.substr(body.size() - 2), "\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/p.ini").c_str(), &st), 0);
  // The protected file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The header line is for people: another name there changes nothing.
  Put("p.ini", "!CP somebody on somewhere" + bytes.substr(eol));
  TCryptedIniFile back(W("p.ini"));
  EXPECT_TRUE(back.Crypted());
  EXPECT_EQ(back.ReadString(u"P2P", u"CryptKey", u""), u"s3cr\u00E8t");
  EXPECT_EQ(back.ReadString(u"Bulk", u"k39", u""), u"some value to fill lines");
}

TEST_F(CryptedIniTest, EmptyProtectedFileHoldsOneLineBreak) {
  TCryptedIniFile ini(W("e.ini"));
  ini.SetCrypted(true);
  ini.UpdateFile();
  // Even an ini with no sections is stored as a protected CR LF, and it reads back as protected.
  EXPECT_EQ(DecodeCryptedIniText(Get("e.ini")), u"\r\n");
  TCryptedIniFile back(W("e.ini"));
  EXPECT_TRUE(back.Crypted());
}

// A changed character, a cut file or another user's key must all make the constructor throw, with
// a one-line message that names the path and ends with a cause in parentheses.
TEST_F(CryptedIniTest, TamperedOrForeignProtectedFileFailsToLoad) {
  {
    TCryptedIniFile ini(W("p.ini"));
    ini.WriteString(u"S", u"k", u"v");
    ini.SetCrypted(true);
    ini.UpdateFile();
  }
  const RawByteString good = Get("p.ini");
  auto expectUnreadable = [&](const char* why) {
    try {
      TCryptedIniFile ini(W("p.ini"));
      ADD_FAILURE() << why << ": loaded";
    } catch (const Exception& e) {
      const std::string m = U8(e.Message());
      // rfind with start 0 can only match at the beginning, so this checks the message prefix.
      EXPECT_EQ(m.rfind("Unable to read crypted ini file \"" + dir_ + "/p.ini\" (", 0), 0u) << why << ": " << m;
      EXPECT_EQ(m.back(), ')') << why;
      EXPECT_EQ(m.find("\r\n"), std::string::npos) << why;
    }
  };
  RawByteString bad = good;
  // Ten characters into the Base64 body; swapping between 'A' and 'B' stays inside the Base64
  // alphabet, so only the decoded bytes differ.
  const size_t pos = good.find("\r\n") + 10;
  bad[pos] = bad[pos] == 'A' ? 'B' : 'A';
  Put("p.ini", bad);
  expectUnreadable("one base64 character changed");

  // Dropping the last eight characters cuts off the end of the encoded data, where the tag lies.
  Put("p.ini", good.substr(0, good.size() - 8));
  expectUnreadable("truncated");

  Put("p.ini", good);
  // user2 has no key yet, so a new one is made and the blob sealed under user1's key cannot be
  // opened.
  UseConfigHome("user2");  // another user's key
  expectUnreadable("another user");
  UseConfigHome("user1");
  // Back as user1, the unchanged file loads, so the earlier failures came from the key alone.
  TCryptedIniFile ok(W("p.ini"));
  EXPECT_EQ(ok.ReadString(u"S", u"k", u""), u"v");
}

TEST_F(CryptedIniTest, FailedProtectionLeavesTheFileUntouched) {
  Put("p.ini", "[S]\r\nk=old\r\n");
  TCryptedIniFile ini(W("p.ini"));
  ini.WriteString(u"S", u"k", u"new");
  ini.SetCrypted(true);
  // A key file that is not one: protection refuses, nothing is written.
  fs::create_directories(dir_ + "/user1/Olvarn");
  // A private key file of the wrong size fails on its size and not on its mode.
  Put("user1/Olvarn/protection.key", "short");
  ::chmod((dir_ + "/user1/Olvarn/protection.key").c_str(), 0600);
  EXPECT_THROW(ini.UpdateFile(), EOSError);
  // Protection runs before anything is written, so the failed update leaves the old plain text in
  // place.
  EXPECT_EQ(Get("p.ini"), "[S]\r\nk=old\r\n");
}

TEST_F(CryptedIniTest, DataProtectionBindsEntropyAndKeepsItsKeyPrivate) {
  const RawByteString blob = ProtectData("payload", "entropy");
  EXPECT_EQ(UnprotectData(blob, "entropy"), "payload");
  EXPECT_THROW(UnprotectData(blob, "other"), EOSError);
  // "junk" is shorter than version byte, nonce and tag together, so it is refused as invalid data.
  EXPECT_THROW(UnprotectData("junk"), EOSError);
  // Each call draws a new nonce, so protecting the same input twice gives different blobs.
  EXPECT_NE(ProtectData("payload", "entropy"), blob);  // a fresh nonce every time
  EXPECT_EQ(UnprotectData(ProtectData("")), "");
  struct stat st {};
  ASSERT_EQ(::stat(U8(DataProtectionKeyFileName()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

}  // namespace
