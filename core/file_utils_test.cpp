/*
 * Exercises the file helpers, each test in a fresh folder: whole-file writes and their permission
 * bits, failure paths and their messages, partial reads, appends and renames, encoding detection,
 * name handling, temporary files, directory tests, file search, tree deletion and SHA3 hashing.
 * Paths are built as UTF-8 with P and passed to the library as String through W or U16. Results
 * are turned back with U8 before they are compared. All tests but the ParentFolder one use the
 * fixture, so each starts in an empty folder that TearDown removes with everything left in it.
 */
#include "core/file_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/code_page.h"
#include "core/date_time.h"
#include "platform/paths.h"
#include "core/test_support/temp_folder.h"

using namespace olvarn;
namespace fs = std::filesystem;

namespace {

// Each test gets its own folder from MakeTestFolder; the helpers below turn relative names into
// paths inside it.
class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // P joins with '/', so dir_ is used without a trailing separator, which the rel helper of the
    // FindFiles test also relies on when it cuts dir_.size() + 1 characters.
    dir_ = testing_support::MakeTestFolder("olvarn-files");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // The same path as P, as the UTF-16 String the library takes.
  String W(const std::string& name) const { return U16(P(name)); }
  // Creates missing parent folders first, so names such as "sub/d.txt" work; binary mode keeps
  // embedded zero bytes and CRs exactly.
  void Put(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(P(name)).parent_path());
    std::ofstream(P(name), std::ios::binary) << bytes;
  }
  // lstat rather than stat, so a symbolic link reports its own mode; only the permission and
  // special bits (07777) are compared.
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Sorted names directly inside the test folder, used to prove that no temporary file was left
  // behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(FileUtilsTest, AtomicReplaceWritesAndKeepsOrSetsTheMode) {
  // 0666 less 027 gives 0640 for the new file; the previous mask is restored at once so later
  // calls and tests are not affected.
  const mode_t oldMask = ::umask(027);
  AtomicReplaceFile(W("a.ini"), RawByteString("first"));
  ::umask(oldMask);
  EXPECT_EQ(ReadRawFile(W("a.ini")), "first");
  EXPECT_EQ(ModeOf(P("a.ini")), 0640u);  // a new file follows the umask

  ::chmod(P("a.ini").c_str(), 0604);
  // After the chmod to 0604, a replace with kKeepFileMode must carry those bits over instead of
  // applying the umask.
  AtomicReplaceFile(W("a.ini"), RawByteString("second"));
  EXPECT_EQ(ReadRawFile(W("a.ini")), "second");
  EXPECT_EQ(ModeOf(P("a.ini")), 0604u);

  // An explicit mode wins over the one the replaced file had.
  AtomicReplaceFile(W("a.ini"), RawByteString("secret"), kPrivateFileMode);
  EXPECT_EQ(ModeOf(P("a.ini")), 0600u);
  // A later plain write keeps the protected mode of the file it replaces.
  AtomicReplaceFile(W("a.ini"), RawByteString("again"));
  EXPECT_EQ(ModeOf(P("a.ini")), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"a.ini"});  // no temporary file left
}

// A non-empty folder named target stands in the way, so the data reaches the temporary file but
// the rename over the folder fails; afterwards only the folder may remain, with its content
// untouched.
TEST_F(FileUtilsTest, AtomicReplaceFailureLeavesTargetAndNoTemporaryFile) {
  // A folder in the way: the rename fails after the data was written.
  fs::create_directory(P("target"));
  Put("target/inside", "kept");
  try {
    // 100000 bytes, so a real write has happened before the rename fails.
    AtomicReplaceFile(W("target"), RawByteString(100000, 'x'));
    FAIL() << "no error";
  } catch (const EFileSave& e) {
    // rfind at position 0 is a starts-with test; only the prefix is fixed, since the errno part
    // varies.
    EXPECT_EQ(U8(e.Message()).rfind("Couldn't SaveBufferToFile \"" + P("target") + "\".\r\n", 0), 0u)
        << U8(e.Message());
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadRawFile(W("target/inside")), "kept");

  // A missing folder.
  EXPECT_THROW(AtomicReplaceFile(W("missing/x.ini"), RawByteString("x")), EFileSave);
}

// A link to real.txt must be replaced by a plain file, while real.txt keeps its content.
TEST_F(FileUtilsTest, AtomicReplaceReplacesALinkInsteadOfWritingThroughIt) {
  Put("real.txt", "original");
  fs::create_symlink(P("real.txt"), P("link.txt"));
  AtomicReplaceFile(W("link.txt"), RawByteString("new"));
  EXPECT_EQ(ReadRawFile(W("real.txt")), "original");
  EXPECT_FALSE(fs::is_symlink(P("link.txt")));
  EXPECT_EQ(ReadRawFile(W("link.txt")), "new");
}

// A null buffer with a count of 0 is accepted and yields an empty file; the missing folders then
// make the open fail with ENOENT, whose number 2 and system text end the message.
TEST_F(FileUtilsTest, SaveBufferToFileErrorsAndEmptyFiles) {
  SaveBufferToFile(W("empty"), nullptr, 0);
  EXPECT_EQ(GetFileSizeByName(W("empty")), 0);
  try {
    WriteRawFile(W("no/such/file"), "x");
    FAIL() << "no error";
  } catch (const EFileSave& e) {
    EXPECT_EQ(U8(e.Message()), "Couldn't SaveBufferToFile \"" + P("no/such/file") + "\".\r\n2: " +
                                   U8(SysErrorMessage(ENOENT)));
  }
}

// Offset 10 equals the size and 11 lies past it, both giving ''; a missing file also gives ''; a
// huge maximum returns the whole file; the streamed offset tells which case failed.
TEST_F(FileUtilsTest, ReadFilePartCases) {
  Put("f", "0123456789");
  struct Case {
    String file;
    int64_t max, offset;
    RawByteString want;
  } cases[] = {
      {W("f"), 4, 0, "0123"},  {W("f"), 100, 7, "789"}, {W("f"), 5, 10, ""},
      {W("f"), 5, 11, ""},     {W("missing"), 5, 0, ""}, {W("f"), 0x7FFFFFFF, 0, "0123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadFilePart(c.file, c.max, c.offset), c.want) << c.offset;
  // Missing entries give -1 and 0, not an error.
  EXPECT_EQ(GetFileSizeByName(W("missing")), -1);
  EXPECT_EQ(GetFileTimeStamp(W("missing")), 0);
}

// An empty append leaves the content as it is; appending into a missing folder raises instead of
// creating the folder.
TEST_F(FileUtilsTest, AppendAndRename) {
  AppendStringToFile(W("log"), "a");
  AppendStringToFile(W("log"), "");
  AppendStringToFile(W("log"), "b");
  EXPECT_EQ(ReadRawFile(W("log")), "ab");
  EXPECT_THROW(AppendStringToFile(W("no/log"), "x"), Exception);

  Put("other", "other");
  // log is still in place after the failed rename, so the next call can move it.
  EXPECT_FALSE(RenameFile(W("log"), W("other")));  // never replaces an existing file
  EXPECT_EQ(ReadRawFile(W("other")), "other");
  EXPECT_TRUE(RenameFile(W("log"), W("moved")));
  EXPECT_EQ(ReadRawFile(W("moved")), "ab");
}

// The same kind of text in four encodings: UTF-16 little-endian with its FF FE mark, UTF-8 with
// and without a mark, and a byte E9 that is not valid UTF-8 and so is read in the system code
// page.
TEST_F(FileUtilsTest, ReadTextFileDetectsTheEncoding) {
  // The explicit length 6 keeps the zero bytes, at which a plain literal would end.
  Put("u16", std::string("\xFF\xFE" "A\0\xE9\0", 6));
  Put("u8bom", "\xEF\xBB\xBF" "caf\xC3\xA9");
  Put("u8", "caf\xC3\xA9");
  Put("ansi", "caf\xE9");
  EXPECT_EQ(ReadTextFile(W("u16")), u"A\u00E9");
  EXPECT_EQ(ReadTextFile(W("u8bom")), u"caf\u00E9");
  EXPECT_EQ(ReadTextFile(W("u8")), u"caf\u00E9");
  EXPECT_EQ(ReadTextFile(W("ansi")), u"caf\u00E9");
  EXPECT_EQ(ReadTextFile(W("missing")), u"");
}

// Both '\' and '/' count as delimiters; a trailing one is dropped before the cut, and when no
// delimiter is left, as for "C:", "/" and "", the result is ''.
TEST(FileUtilsNames, ParentFolder) {
  struct {
    String in, want;
  } cases[] = {
      {u"C:\\a\\b\\", u"C:\\a\\"}, {u"C:\\a\\b", u"C:\\a\\"}, {u"C:", u""},
      {u"/x/y/z", u"/x/y/"},       {u"/x/y/", u"/x/"},         {u"/", u""},
      {u"", u""},
  };
  for (auto& c : cases) EXPECT_EQ(ParentFolder(c.in), c.want) << U8(c.in);
}

TEST_F(FileUtilsTest, TemporaryNamesStayInThePrivateFolder) {
  const String name = NewTempFileName(u"olv");
  const std::string n = U8(name);
  EXPECT_EQ(n.rfind(platform::PrivateTempFolder() + "olv", 0), 0u) << n;
  // For the prefix "olv": the folder's length, 3 for the prefix, 12 random characters and 4 for
  // ".tmp".
  EXPECT_EQ(n.size(), platform::PrivateTempFolder().size() + 3 + 12 + 4);
  EXPECT_EQ(ModeOf(n), 0600u);
  // Two calls in a row must not yield the same name.
  EXPECT_NE(name, NewTempFileName(u"olv"));
  ::unlink(n.c_str());
  // The private folder must grant nothing to group or others.
  EXPECT_EQ(ModeOf(U8(GetTempFolder())) & 0077, 0u);
  // IsFolderWritable creates and removes its probe file, so the test folder is still empty right
  // after.
  EXPECT_TRUE(IsFolderWritable(U16(dir_)));
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  EXPECT_FALSE(IsFolderWritable(W("missing")));
}

TEST_F(FileUtilsTest, DirectoryExistsCases) {
  fs::create_directory(P("d"));
  Put("f", "x");
  fs::create_directory_symlink(P("d"), P("ld"));
  fs::create_symlink(P("gone"), P("lgone"));
  EXPECT_TRUE(DirectoryExists(W("d")));
  EXPECT_TRUE(DirectoryExists(W("d/")));
  EXPECT_FALSE(DirectoryExists(W("f")));
  EXPECT_FALSE(DirectoryExists(W("missing")));
  EXPECT_FALSE(DirectoryExists(W("f/below")));
  EXPECT_TRUE(DirectoryExists(W("ld"), true));
  EXPECT_FALSE(DirectoryExists(W("ld"), false));
  EXPECT_FALSE(DirectoryExists(W("lgone"), true));
  // The case needs a folder whose entries cannot be examined, which root bypasses, so it is
  // skipped for root; the mode is restored afterwards so TearDown can remove the tree.
  if (::geteuid() != 0) {  // root looks through every right
    fs::create_directory(P("closed/inner"));
    ::chmod(P("closed").c_str(), 0);
    // Examining closed/inner fails with a permission error, not with not-found, so the answer is
    // true.
    EXPECT_TRUE(DirectoryExists(W("closed/inner")));
    ::chmod(P("closed").c_str(), 0700);
  }
}

TEST_F(FileUtilsTest, FindFilesMasksDatesCallbackAndRecursion) {
  Put("a.txt", "1");
  Put("b.LOG", "1");
  Put("c.dat", "1");
  Put("sub/d.txt", "1");
  Put("skip/e.txt", "1");
  Put(".hidden/f.txt", "1");
  auto rel = [&](const TStringDynArray& list) {
    std::vector<std::string> out;
    for (const String& s : list) out.push_back(U8(s).substr(dir_.size() + 1));
    return out;
  };

  TStringDynArray list;
  // One pass per mask, the later mask's results first, hence b.LOG (matched regardless of case)
  // before a.txt; c.dat matches neither mask, and sub is not entered without recursion.
  FindFiles(U16(dir_), u"*.txt; *.log", list);
  EXPECT_EQ(rel(list), (std::vector<std::string>{"b.LOG", "a.txt"}));

  list.clear();
  // With recursion the callback stops the folder named skip, and .hidden is not searched either,
  // its name beginning with '.'.
  FindFiles(U16(dir_), u"*.txt", list,
            [&](const String& folder, bool& stop) { stop = U8(folder).find("skip") != std::string::npos; }, 0, 0,
            true);
  EXPECT_EQ(rel(list), (std::vector<std::string>{"a.txt", "sub/d.txt"}));

  list.clear();
  const TDateTime t = GetFileTimeStamp(W("a.txt"));
  EXPECT_GT(t, 0);
  // An `after` equal to the file's own time stamp excludes it, the bound being strict.
  FindFiles(U16(dir_), u"a.txt", list, nullptr, 0, t);  // equal to `after`: not listed
  EXPECT_TRUE(list.empty());
  // TDateTime counts days, so 1.0 / 86400 is one second on either side of the stamp.
  FindFiles(U16(dir_), u"a.txt", list, nullptr, t + 1.0 / 86400, t - 1.0 / 86400);
  EXPECT_EQ(rel(list), std::vector<std::string>{"a.txt"});

  TStringDynArray folders;
  ListSubFolders(U16(dir_), folders, true);
  // .hidden is left out here as well; neither listed folder has sub-folders of its own.
  EXPECT_EQ(rel(folders), (std::vector<std::string>{"skip", "sub"}));
}

// The link inside the tree is removed, but the folder it points to and its file survive.
TEST_F(FileUtilsTest, DeleteFolderTreeRemovesLinksNotTheirTargets) {
  Put("outside/keep.txt", "keep");
  Put("tree/a/b/c.txt", "x");
  Put("tree/top.txt", "x");
  fs::create_directory_symlink(P("outside"), P("tree/a/link"));
  DeleteFolderTree(W("tree"));
  EXPECT_FALSE(fs::exists(P("tree")));
  EXPECT_EQ(ReadRawFile(W("outside/keep.txt")), "keep");
}

TEST_F(FileUtilsTest, HashFileSHA3) {
  auto hex = [](const TSHA3Digest& d) {
    std::string s;
    // Two hex characters per byte, high nibble first.
    for (uint8_t b : d) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
    return s;
  };
  TSHA3Digest d{};
  Put("empty", "");
  HashFileSHA3File(W("empty"), d);
  // Fixed expected digests for the empty file and, below, for "abc".
  EXPECT_EQ(hex(d), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  Put("abc", "abc");
  HashFileSHA3File(W("abc"), d);
  EXPECT_EQ(hex(d), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  // More than one 64 KB block.
  Put("big", std::string(200000, 'a'));
  // 200000 bytes span several 64 KB reads, so the block loop runs more than once.
  TSHA3Digest big{};
  HashFileSHA3File(W("big"), big);
  // Only checks that the result differs from the "abc" digest still held in d.
  EXPECT_NE(hex(big), hex(d));
  try {
    HashFileSHA3File(W("missing"), d);
    FAIL();
  } catch (const Exception& e) {
    // A missing file raises this exact message.
    EXPECT_EQ(e.Message(), u"HashFileSHA3File: not found");
  }
}

}  // namespace
