/*
 * Tests TLogRotate on real files in a per-test folder: the byte-order mark written once,
 * owner-only file mode, CR LF endings, how many write calls a line takes, silence while closed or
 * inactive, exact-name backup shifting, and the size check counted in lines. A last test injects
 * the tick, wall-clock and offset functions into LogTimeStamp to check its bracketed format for
 * three zone offsets and its 500 ms cache.
 */
#include "core/log_rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/test_support/temp_folder.h"

namespace olvarn {
namespace {

// Returns the whole file as raw bytes, so the mark and the CR LF pairs are compared exactly.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when stat finds the path, whatever kind of entry it is.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Binary mode keeps the text byte for byte; the temporary stream closes the file at the end of the
// statement.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Opens twice; the second open finds a non-empty file, so only one mark may appear.
TEST(LogRotate, OpensWithOneByteOrderMarkAndPrivateMode) {
  std::string dir = testing_support::MakeTestFolder("logrotate");
  TLogRotate log;
  log.FileName = dir + "/trace.log";
  log.Open();
  log.WriteLine("first");
  log.Close();
  log.Open();  // existing, non-empty: appended, no second mark
  log.WriteLine("second");
  log.Close();
  EXPECT_EQ(ReadAll(log.FileName), "\xEF\xBB\xBF" "first\r\nsecond\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.FileName.c_str(), &st), 0);
  // Only the permission bits are compared, so file-type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Counts the write calls each line adds: a line of 1000 bytes goes out in one call and 1001 bytes
// in two, while empty and one-byte lines take one call, as the case table states.
TEST(LogRotate, LineUpTo1000BytesIsOneWriteLongerOrEmptyTwo) {
  std::string dir = testing_support::MakeTestFolder("logrotate");
  TLogRotate log;
  log.FileName = dir + "/trace.log";
  log.Open();
  struct Case {
    size_t size;
    int64_t calls;
  } cases[] = {{1000, 1}, {1001, 2}, {0, 1}, {1, 1}};
  for (const Case& c : cases) {
    int64_t before = log.WriteCalls();
    log.WriteLine(std::string(c.size, 'x'));
    EXPECT_EQ(log.WriteCalls() - before, c.calls) << c.size;
  }
  log.Close();
  // Three bytes of mark, then each line's bytes plus two for CR LF: 1002, 1003, 2 and 3.
  EXPECT_EQ(ReadAll(log.FileName).size(), 3u + 1002 + 1003 + 2 + 3);
}

// The first WriteLine runs before Open and the second after Active is cleared, so the file holds
// nothing but the mark.
TEST(LogRotate, InactiveOrClosedWritesNothing) {
  std::string dir = testing_support::MakeTestFolder("logrotate");
  TLogRotate log;
  log.FileName = dir + "/trace.log";
  log.WriteLine("closed");
  log.Open();
  log.Active = false;
  log.WriteLine("inactive");
  log.Close();
  EXPECT_EQ(ReadAll(log.FileName), "\xEF\xBB\xBF");
}

// Five numbered backups already exist with BackupCount 5, so the old ".005" is dropped while the
// others move up one number; ".old" and ".1x" must stay because only the exact numbered names take
// part.
TEST(LogRotate, RotationShiftsExactBackupsOnly) {
  std::string dir = testing_support::MakeTestFolder("logrotate");
  std::string name = dir + "/trace.log";
  for (int i = 1; i <= 5; ++i) WriteFile(name + ".00" + std::to_string(i), "backup" + std::to_string(i));
  WriteFile(name + ".old", "keep");
  WriteFile(name + ".1x", "keep too");
  TLogRotate log;
  log.FileName = name;
  log.BackupCount = 5;
  log.SizeLimit = 10;
  log.Open();
  log.WriteLine("0123456789");  // first line: checks (file still small), then writes
  log.CheckRotation();           // now at the limit
  log.WriteLine("fresh");
  log.Close();
  EXPECT_EQ(ReadAll(name + ".001"), "\xEF\xBB\xBF" "0123456789\r\n");
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(ReadAll(name + ".00" + std::to_string(i)), "backup" + std::to_string(i - 1));
  EXPECT_FALSE(Exists(name + ".006"));
  EXPECT_EQ(ReadAll(name + ".old"), "keep");
  EXPECT_EQ(ReadAll(name + ".1x"), "keep too");
  EXPECT_EQ(ReadAll(name), "\xEF\xBB\xBF" "fresh\r\n");
}

// A limit of 1 makes every check rotate, so each new backup number shows when a check happened: on
// the first line, then not again until the 2001st.
TEST(LogRotate, SizeIsCheckedOnTheFirstLineAndEvery2001st) {
  std::string dir = testing_support::MakeTestFolder("logrotate");
  TLogRotate log;
  log.FileName = dir + "/trace.log";
  log.SizeLimit = 1;  // every check rotates
  log.BackupCount = 3;
  log.Open();
  log.WriteLine("a");  // check: 3 bytes of mark reach the limit -> rotated before the line
  EXPECT_TRUE(Exists(log.FileName + ".001"));
  for (int i = 0; i < TLogRotate::LinesBetweenChecks; ++i) log.WriteLine("b");
  EXPECT_FALSE(Exists(log.FileName + ".002"));
  log.WriteLine("c");
  EXPECT_TRUE(Exists(log.FileName + ".002"));
  log.Close();
}

// The cases share tick 1000 and still expect different text for each offset; a UTC offset of zero
// is written "-0000".
TEST(LogRotate, TimeStampFormatAndCache) {
  uint64_t ticks = 1000;
  int64_t seconds = 1765708878;  // 2025-12-14 10:41:18 UTC
  struct Case {
    int32_t offset;
    const char* text;
  } cases[] = {{3600, "[14/Dec/2025:11:41:18 +0100]"},
               {0, "[14/Dec/2025:10:41:18 -0000]"},
               {-(5 * 3600 + 30 * 60), "[14/Dec/2025:05:11:18 -0530]"}};
  for (const Case& c : cases) {
    int32_t offset = c.offset;
    SetLogTimeStampClocks([&] { return ticks; }, [&] { return seconds; }, [offset] { return offset; });
    EXPECT_EQ(LogTimeStampBytes(), c.text);
  }
  // Within 500 ms the cached text stays, even across a second boundary.
  seconds += 1;
  ticks += 400;
  // 400 ms after the last build, within the 500 ms window, the old second is still shown.
  EXPECT_EQ(LogTimeStampBytes(), "[14/Dec/2025:05:11:18 -0530]");
  ticks += 200;
  // 600 ms have now passed, so the text is rebuilt and shows the second added above.
  EXPECT_EQ(LogTimeStampBytes(), "[14/Dec/2025:05:11:19 -0530]");
  // Empty functions bring back the real clocks; the 28 characters are the fixed width of the
  // bracketed form.
  SetLogTimeStampClocks({}, {});
  EXPECT_EQ(LogTimeStamp().size(), 28u);
}

}  // namespace
}  // namespace olvarn
