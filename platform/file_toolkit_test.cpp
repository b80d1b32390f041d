/*
 * Tests of the file toolkit, each against a fresh temporary folder, with the write hook replaced
 * to simulate interrupted, short and failing writes. They check that plain writes retry and report
 * a full disk, and that appended records land whole or are cut back. They check that replacements
 * keep or set modes, replace links, and leave no temporary or descriptor behind. They check that
 * new files are exclusive, owner-only and never created through a link.
 */
#include "platform/file_toolkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_toolkit_test_support.h"
#include "platform/paths.h"

using namespace olvarn::platform;
using olvarn::platform::testing::OpenDescriptorCount;
using olvarn::platform::testing::TScopedWriteFault;
namespace fs = std::filesystem;

namespace {

class FileToolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempFolder() + "olvarn-toolkit-XXXXXX";
    // mkdtemp fills in the six X characters and creates the folder owner-only.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl + "/";
  }
  void TearDown() override {
    // Restores the real write call even when a test failed before doing so itself.
    SetWriteFunction(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    // A failed lstat yields 0xFFFF, which no mode masked to 07777 can equal.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  }
  std::string dir;
};

// A write that is interrupted every other call and stores one byte at a time.
int gCalls = 0;
ssize_t InterruptedWrite(int fd, const void* data, size_t size) {
  if (++gCalls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, size > 0 ? 1 : 0);
}

TEST_F(FileToolkit, WriteAllRetriesInterruptedAndShortWrites) {
  const std::string path = dir + "f";
  const int fd = CreateNewFile(path);
  ASSERT_GE(fd, 0);
  gCalls = 0;
  SetWriteFunction(InterruptedWrite);
  EXPECT_TRUE(WriteAll(fd, "hello", 5));
  SetWriteFunction(nullptr);
  ::close(fd);
  EXPECT_EQ(Read(path), "hello");
  // Each of the five bytes takes one interrupted call and one one-byte write: 5 × 2 = 10 calls.
  EXPECT_EQ(gCalls, 10);
}

TEST_F(FileToolkit, WriteAllReportsAFullDisk) {
  const std::string path = dir + "f";
  const int fd = CreateNewFile(path);
  ASSERT_GE(fd, 0);
  {
    TScopedWriteFault full(path, 2);
    errno = 0;
    EXPECT_FALSE(WriteAll(fd, "hello", 5));
    EXPECT_EQ(errno, ENOSPC);
  }
  ::close(fd);
  EXPECT_EQ(Read(path), "he");  // a plain write loop keeps what landed; records use AppendRecord
}

TEST_F(FileToolkit, AppendRecordLandsWholeOrNotAtAll) {
  struct Case {
    const char* what;
    bool exclusive;
    size_t allowed;     // bytes the disk takes before it is full
    bool written;       // the record landed
  } cases[] = {
      {"room for all, locked", true, 1000, true},
      {"room for all, unlocked", false, 1000, true},
      {"full half-way, locked", true, 4, false},
      {"full half-way, unlocked", false, 4, false},
      {"full from the start", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "log";
    // Each case starts from the same five-byte file.
    Put(path, "old\r\n");
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      TScopedWriteFault full(path, c.allowed);
      EXPECT_EQ(AppendRecord(fd, "record\r\n", 8, c.exclusive), c.written);
      // A failed append reports ENOSPC both when the locked writer hits the full disk and when the
      // unlocked one stops after a short write.
      if (!c.written) {
        EXPECT_EQ(errno, ENOSPC);
      }
    }
    // The next record starts on a line of its own.
    EXPECT_TRUE(AppendRecord(fd, "next\r\n", 6, c.exclusive));
    ::close(fd);
    // With room for 4 bytes, "reco" lands after "old\r\n" and is cut back, so "next" follows "old"
    // directly.
    EXPECT_EQ(Read(path), c.written ? "old\r\nrecord\r\nnext\r\n" : "old\r\nnext\r\n");
  }
}

TEST_F(FileToolkit, AtomicReplaceWritesModesAndReplacesLinks) {
  const std::string target = dir + "settings.ini";
  ASSERT_EQ(AtomicReplace(target, "one", 3, 0640), 0);
  EXPECT_EQ(Read(target), "one");
  EXPECT_EQ(ModeOf(target), 0640u);
  // Keeping the mode keeps what the file had.
  ASSERT_EQ(AtomicReplace(target, "two", 3), 0);
  EXPECT_EQ(Read(target), "two");
  EXPECT_EQ(ModeOf(target), 0640u);
  // A new file gets 0666 less the umask.
  const mode_t mask = ::umask(027);
  // 0666 less the umask 027 gives 0640.
  ASSERT_EQ(AtomicReplace(dir + "new", "", 0), 0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(dir + "new"), 0640u);
  EXPECT_EQ(Read(dir + "new"), "");
  // A link as target is replaced by a file; what it pointed at is untouched.
  Put(dir + "elsewhere", "keep");
  ASSERT_EQ(::symlink((dir + "elsewhere").c_str(), (dir + "link").c_str()), 0);
  ASSERT_EQ(AtomicReplace(dir + "link", "mine", 4, 0600), 0);
  EXPECT_EQ(Read(dir + "elsewhere"), "keep");
  // symlink_status does not follow the link, so this checks that the name itself is now a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "link")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"elsewhere", "link", "new", "settings.ini"}));
}

TEST_F(FileToolkit, FailedReplaceLeavesTheTargetNoTemporaryAndNoDescriptor) {
  const std::string target = dir + "settings.ini";
  Put(target, "previous");
  const int before = OpenDescriptorCount();
  for (size_t allowed : {size_t(0), size_t(3)}) {
    TScopedWriteFault full("settings.ini", allowed);
    EXPECT_EQ(AtomicReplace(target, "the new content", 15), ENOSPC);
    // The write is not retried after the fault, so each attempt sees exactly one failure.
    EXPECT_EQ(full.Failures(), 1);
  }
  // Both failed attempts closed the temporary file's descriptor.
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(Read(target), "previous");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.ini"});
  // A folder that does not exist fails cleanly too.
  EXPECT_EQ(AtomicReplace(dir + "missing/x", "a", 1), ENOENT);
}

TEST_F(FileToolkit, StagedFileIsSafeBeforeItTakesTheName) {
  const std::string target = dir + "data.bin";
  Put(target, "old");
  {
    TStagedFile staged;
    ASSERT_EQ(staged.Stage(target, "new", 3), 0);
    EXPECT_EQ(Read(staged.TempPath()), "new");
    EXPECT_EQ(Read(target), "old");
  }  // never committed: removed
  EXPECT_EQ(Names(), std::vector<std::string>{"data.bin"});
  TStagedFile staged;
  ASSERT_EQ(staged.Stage(target, "new", 3), 0);
  ASSERT_EQ(staged.Commit(), 0);
  EXPECT_EQ(Read(target), "new");
  // Commit cleared the staged path, so a second Commit has nothing to rename.
  EXPECT_EQ(staged.Commit(), EINVAL);  // nothing staged any more
  EXPECT_EQ(Names(), std::vector<std::string>{"data.bin"});
}

TEST_F(FileToolkit, NewFilesAreExclusiveAndPrivate) {
  const std::string path = dir + "page.html";
  ASSERT_EQ(WriteNewFile(path, "page", 4), 0);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(WriteNewFile(path, "other", 5), EEXIST);
  EXPECT_EQ(Read(path), "page");
  // Never through a link, even a dangling one.
  ASSERT_EQ(::symlink((dir + "nowhere").c_str(), (dir + "trap").c_str()), 0);
  // O_NOFOLLOW with O_EXCL refuses the dangling link, so the file it points at is never created.
  EXPECT_EQ(WriteNewFile(dir + "trap", "x", 1), EEXIST);
  EXPECT_FALSE(fs::exists(dir + "nowhere"));
  // A failed write leaves nothing under the name.
  {
    TScopedWriteFault full("partial.html", 1);
    EXPECT_EQ(WriteNewFile(dir + "partial.html", "abc", 3), ENOSPC);
  }
  EXPECT_FALSE(fs::exists(dir + "partial.html"));

  std::string made;
  const int fd = CreatePrivateFile("report-", ".tmp", made);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(made.rfind(PrivateTempFolder() + "report-", 0), 0u) << made;
  // The prefix "report-" is 7 characters, the random part 12 and ".tmp" 4.
  EXPECT_EQ(made.size(), PrivateTempFolder().size() + 7 + 12 + 4);
  EXPECT_EQ(made.substr(made.size() - 4), ".tmp");
  EXPECT_EQ(ModeOf(made), 0600u);
  // The folder path ends in a slash, which is cut off before its mode is read.
  EXPECT_EQ(ModeOf(PrivateTempFolder().substr(0, PrivateTempFolder().size() - 1)), 0700u);
  ::unlink(made.c_str());
}

}  // namespace
