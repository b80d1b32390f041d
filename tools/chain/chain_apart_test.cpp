// The chain written apart from the code (fixture/apart/ and the three
// tools' fixture/apart/): one installation at 1.28 holding the tables of
// Wendle, Sulvey and Rendak, taken to 1.31 by the three programs in their
// windows, each checked, right after it ran, against what its own
// installation written apart expects; the one migration log holds the three
// runs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "migration/test_support/migration_window_driver.h"
#include "tools/rendak/fixture/apart/rendak_apart.h"
#include "tools/rendak/rendak_modules.h"
#include "tools/sulvey/fixture/apart/sulvey_apart.h"
#include "tools/sulvey/sulvey_modules.h"
#include "tools/wendle/fixture/apart/wendle_apart.h"
#include "tools/wendle/wendle_modules.h"

#ifndef OLVARN_CHAIN_APART
#error "OLVARN_CHAIN_APART names the folder of the chain written apart"
#endif

namespace olvarn {
namespace {

using namespace migration_test;
using V = std::vector<String>;

struct TChainApartInstallation : TFixtureInstallation {
  explicit TChainApartInstallation(const std::string& name)
      : TFixtureInstallation(name, [](const std::string& path, bool archive) {
          std::vector<std::string> files =
              archive ? wendle_test::WendleApartArchive(false) : wendle_test::WendleApartMain();
          files.push_back(OLVARN_CHAIN_APART + std::string(archive ? "/chain_archive.sql" : "/chain_main.sql"));
          if (!archive) files.push_back(sulvey_test::SulveyApartFile("sulvey_xlists.sql"));
          LoadFixtures(path, files);
        }) {}
};

const char16_t kMarker[] = u"select NOM from SYS_VALUES where NOM like '%DB_COMPAT%'";
const char16_t kNow[] = u"select cast(current_timestamp as varchar(24)) from RDB$DATABASE";

TEST(ChainApart, WendleSulveyThenRendakTakeTheInstallationTo131) {
  TLogCapture log;
  TChainApartInstallation site("chain-apart");

  const TMigrationWindowResult wendle =
      RunMigrationWindow(WendleMigrationVariant(), {.Screenshots = "chain_apart_1_wendle"});
  ASSERT_EQ(wendle.Outcome, moSucceeded) << U8(JoinedLines(wendle.LogLines));
  EXPECT_EQ(U8(wendle.FinalStatus), "Migration R\u00E9ussie !");
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.29"});
  ExpectRows(site.MainPath, site.ArchivePath, wendle_test::WendleApartMigrated());
  EXPECT_EQ(Blobs(site.MainPath, wendle_test::kApartValuesSQL), wendle_test::WendleApartValues());

  // Sulvey finds DBModules cleared, so DataViewsIndexes runs here; the lot
  // class is Wendle's (3), and Wendle's approval is hashed too.
  const TMigrationWindowResult sulvey =
      RunMigrationWindow(SulveyMigrationVariant(), {.Screenshots = "chain_apart_2_sulvey"});
  ASSERT_EQ(sulvey.Outcome, moSucceeded) << U8(JoinedLines(sulvey.LogLines));
  EXPECT_EQ(U8(sulvey.FinalStatus), "Migration R\u00E9ussie.");
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.30"});
  ExpectRows(site.MainPath, site.ArchivePath, sulvey_test::SulveyApartModules(u"3"));
  EXPECT_EQ(sulvey_test::ApartStoredLists(site.MainPath), sulvey_test::ApartStoredListsExpected());
  // Computed like the others, by the installation's checker, from Wendle's row.
  EXPECT_EQ(Column(site.MainPath, u"select HASH from DOC_VALIDATION where ID = 5000000001"),
            V{u"rbEk9lazHmBn4PnYALW3KkmQKNlRqJHwY/mU5FmRyfc"});

  const String before = Column(site.MainPath, kNow)[0];
  const TMigrationWindowResult rendak =
      RunMigrationWindow(RendakMigrationVariant(), {.Screenshots = "chain_apart_3_rendak"});
  const String after = Column(site.MainPath, kNow)[0];
  ASSERT_EQ(rendak.Outcome, moSucceeded) << U8(JoinedLines(rendak.LogLines));
  EXPECT_EQ(U8(rendak.FinalStatus), "Migration R\u00E9ussie.");
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.31"});
  ExpectRows(site.MainPath, site.ArchivePath, rendak_test::RendakApartModules(before, after));
  EXPECT_TRUE(wendle.Errors.empty() && sulvey.Errors.empty() && rendak.Errors.empty())
      << U8(JoinedLines(wendle.Errors) + JoinedLines(sulvey.Errors) + JoinedLines(rendak.Errors));

  // One log beside the programs: the three runs one after the other, each
  // after a blank line but the first.
  ASSERT_EQ(rendak.LogFile, wendle.LogFile);
  std::ifstream in(U8(rendak.LogFile), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_FALSE(text.starts_with("\r\n"));
  size_t at = 0;
  for (const char* line : {" - Starting migration\r\n", " - Migration R\xC3\xA9ussie !\r\n\r\n",
                           " - Starting migration\r\n", " - Migration R\xC3\xA9ussie.\r\n\r\n",
                           " - Starting migration\r\n", " - Migration R\xC3\xA9ussie.\r\n"}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    at += std::string_view(line).size();
  }
  EXPECT_EQ(at, text.size());
}

}  // namespace
}  // namespace olvarn
