// The Kolvane window on the offscreen platform, on each engine: its texts, the
// questions, the run from the Start button and what it leaves; screenshots
// under $OLVARN_SCREENSHOTS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "core/code_page.h"
#include "migration/test_support/tavor_engines.h"
#include "migration/test_support/updater_window_driver.h"
#include "tools/kolvane/kolvane_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;

class KolvaneWindow : public TUpdaterSiteTest {
 protected:
  KolvaneWindow() : TUpdaterSiteTest(KolvaneUpdaterConstants()) {}
  std::string Shot(const char* step) const { return "kolvane_" + std::string(step) + "_" + EnginePairName({GetParam(), 0}); }
};

TEST_P(KolvaneWindow, RunsFromTheStartButton) {
  Make("kolvane-window");
  TUpdaterWindowDriver window(Log);
  EXPECT_EQ(TForm1(KolvaneUpdaterConstants()).windowTitle().toStdString(), "Kolvane");
  window.Show(KolvaneUpdaterConstants());
  EXPECT_EQ(window.Form->windowTitle().toStdString(), "DB_Kolvane update utility");
  EXPECT_EQ(U8(TUpdaterWindowDriver::Text(window.Form->Label1)),
            "This utility will perform the creation of additionnal DB Structures for DB_Kolvane. \r\n"
            "If the database is not a v1.31 or v1.32, this utility will report an error and do nothing more.");
  window.Screenshot(Shot("before"));
  window.Run();
  EXPECT_EQ(window.Questions, (std::vector<String>{kBackupQuestion, kDefaultPasswordQuestion}));
  EXPECT_EQ(window.Failures(), std::vector<String>{});
  EXPECT_EQ(U8(TUpdaterWindowDriver::Text(window.Form->LAProgress)), "Module Declaration Successfull.");
  EXPECT_EQ(window.Form->ProgressBar->value(), 100);
  EXPECT_FALSE(window.Form->BUStart->isEnabled());
  window.Screenshot(Shot("after"));
  EXPECT_THAT(IndexNames(*Site->Archive, u"SPOOLER_LOG"), ::testing::Contains(u"SPOOLER_LOG_IDX"));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "DB_Kolvane=ok");
}

TEST_P(KolvaneWindow, ARefusedVersionIsReported) {
  Make("kolvane-window-refused", u"1.30");
  TUpdaterWindowDriver window(Log);
  window.Show(KolvaneUpdaterConstants());
  window.Run();
  EXPECT_EQ(window.Failures(), std::vector<String>{u"Update failed : " + String(u"Failed to Check DBCompat \r\n       Your Tavor DataBase is NOT a v1.31 or v1.32,\r\nbut a \"DB_COMPATv1.30\".")});
  EXPECT_FALSE(window.Form->LAProgress->isVisible());
  EXPECT_TRUE(window.Form->ACExit->isEnabled());
  window.Screenshot(Shot("refused"));
  EXPECT_EQ(U8(ModulesText(*Site->Main)), "<no row>");
}

INSTANTIATE_TEST_SUITE_P(Engines, KolvaneWindow, EnginePairs(false), EnginePairName);

}  // namespace
}  // namespace olvarn
