// The two window cases every single-module updater has, on an engine pair:
// the run from the Start button (texts, questions, what it leaves, the
// screenshots "<tool>_before|after_<engine>") and a refused version
// ("<tool>_refused_<engine>").
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "core/code_page.h"
#include "migration/test_support/tavor_engines.h"
#include "migration/test_support/updater_window_driver.h"

namespace olvarn::migration_test {

class TUpdaterWindowTest : public TUpdaterSiteTest {
 protected:
  // `tool`: the screenshot and installation prefix ("kolvane").
  TUpdaterWindowTest(TUpdaterConstants constants, std::string tool)
      : TUpdaterSiteTest(constants), FConstants(std::move(constants)), FTool(std::move(tool)) {}

  std::string Shot(const char* step) const {
    return FTool + "_" + std::string(step) + "_" + EnginePairName({GetParam(), 0});
  }

  // Runs the updater from its window with the default password; `caption` is the
  // form's own caption, `title` the one Show gives it, `intro` the introduction text; `applied` checks what the
  // module left; `declaration` is the DBModules row.
  void ExpectRunFromTheStartButton(const std::string& caption, const std::string& title, const std::string& intro,
                                   const std::function<void()>& applied, const std::string& declaration) {
    Make(FTool + "-window");
    TUpdaterWindowDriver window(Log);
    EXPECT_EQ(TForm1(FConstants).windowTitle().toStdString(), caption);
    window.Show(FConstants);
    EXPECT_EQ(window.Form->windowTitle().toStdString(), title);
    EXPECT_EQ(U8(TUpdaterWindowDriver::Text(window.Form->Label1)), intro);
    window.Screenshot(Shot("before"));
    window.Run();
    EXPECT_EQ(window.Questions, (std::vector<String>{kBackupQuestion, kDefaultPasswordQuestion}));
    EXPECT_EQ(window.Failures(), std::vector<String>{});
    EXPECT_EQ(U8(TUpdaterWindowDriver::Text(window.Form->LAProgress)), "Module Declaration Successfull.");
    EXPECT_EQ(window.Form->ProgressBar->value(), 100);
    EXPECT_FALSE(window.Form->BUStart->isEnabled());
    window.Screenshot(Shot("after"));
    applied();
    EXPECT_EQ(U8(ModulesText(*Site->Main)), declaration);
  }

  // A database at `version` is refused with `failure` and left without declaration.
  void ExpectARefusedVersion(const String& version, const String& failure) {
    Make(FTool + "-window-refused", version);
    TUpdaterWindowDriver window(Log);
    window.Show(FConstants);
    window.Run();
    EXPECT_EQ(window.Failures(), std::vector<String>{u"Update failed : " + failure});
    EXPECT_FALSE(window.Form->LAProgress->isVisible());
    EXPECT_TRUE(window.Form->ACExit->isEnabled());
    window.Screenshot(Shot("refused"));
    EXPECT_EQ(U8(ModulesText(*Site->Main)), "<no row>");
  }

 private:
  TUpdaterConstants FConstants;
  std::string FTool;
};

}  // namespace olvarn::migration_test
