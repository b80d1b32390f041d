// Dessary on an installation whose databases a Firebird server holds: the
// server checks the password, and it can go away in the middle of a run.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/exceptions.h"
#include "data/sdb_aliases.h"
#include "data/std_sdb.h"
#include "data/test_support/fb_private_server.h"
#include "migration/migration_test_support.h"
#include "migration/updater_run.h"
#include "tools/dessary/dessary_updater.h"

namespace olvarn {
namespace {

using namespace migration_test;
using testsupport::TPrivateFirebirdServer;

class DessaryOnAServer : public ::testing::Test {
 protected:
  void SetUp() override {
    TestRoot();
    Server = std::make_unique<TPrivateFirebirdServer>(TestRoot() + "fbserver");
    TestServerPassword() = Server->Password();
    FreeSDBAliases();
  }
  void TearDown() override {
    FreeSDBAliases();
    Install.reset();
    TestServerPassword().clear();
    Server.reset();
  }
  void NewInstallation(const std::string& name) {
    Install.reset();  // its end clears the program folder that the new one sets
    Install = std::make_unique<TTavorInstallation>(name, u"1.31", "127.0.0.1/" + Server->Port() + ":");
  }
  // Runs with the given password; `afterCommit` is called after each commit with its number.
  void Run(const String& password, const std::function<void(int)>& afterCommit = {}) {
    FreeSDBAliases();
    TUpdaterRun run(DessaryUpdaterConstants());
    int commits = 0;
    run.OnCommitted = [&] {
      ++commits;
      if (afterCommit) afterCommit(commits);
    };
    run.Execute(password, kTestDefaultPassword);
  }
  static String Failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.ClassName() + u": " + e.Message();
    }
    return u"(no exception)";
  }
  String ServerPassword() const { return Utf8ToUtf16(Server->Password()); }

  TLogCapture Log;
  std::unique_ptr<TPrivateFirebirdServer> Server;
  std::unique_ptr<TTavorInstallation> Install;
};

TEST_F(DessaryOnAServer, AWrongPasswordNamesTheAliasAndTheDatabaseThenTheRightOneRuns) {
  NewInstallation("server-login");
  const String wrong = u"Wr0ng-pw-4711";
  const String refused = Failure([&] { Run(wrong); });
  EXPECT_NE(refused.find(u"Cannot open the connexion \"Tavor\""), String::npos) << U8(refused);
  EXPECT_NE(refused.find(u"SERVER_NAME=" + Utf8ToUtf16(Install->MainPath)), String::npos) << U8(refused);
  EXPECT_NE(refused.find(u"password"), String::npos) << "the engine's message stays: " << U8(refused);
  EXPECT_EQ(refused.find(wrong), String::npos) << U8(refused);
  EXPECT_EQ(U8(ModulesText(Install->MainPath)), "<no row>");

  Run(ServerPassword());
  EXPECT_EQ(U8(ModulesText(Install->MainPath)), "DB_Dessary=ok");
  for (const String& line : Log.Log()) {
    EXPECT_EQ(line.find(wrong), String::npos) << U8(line);
    EXPECT_EQ(line.find(ServerPassword()), String::npos) << U8(line);
  }
}

// Stopped or killed after the module's second commit, the server takes the
// open transaction with it: the user is told of the lost link, and the next
// run, once the server is back, completes the job.
TEST_F(DessaryOnAServer, AServerGoneMidRunIsTheReportedCauseAndTheNextRunCompletes) {
  struct Case {
    const char* how;
    void (TPrivateFirebirdServer::*stop)();
  } cases[] = {{"stopped", &TPrivateFirebirdServer::Stop}, {"killed", &TPrivateFirebirdServer::Kill}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    NewInstallation(std::string("server-gone-") + c.how);
    const String failure = Failure([&] {
      Run(ServerPassword(), [&](int commit) {
        if (commit == 2) (Server.get()->*c.stop)();
      });
    });
    EXPECT_EQ(failure.rfind(u"ESDBLostConnexion: ", 0), 0u) << U8(failure);
    EXPECT_EQ(failure.find(u"not active"), String::npos) << U8(failure);
    EXPECT_NE(failure.find(u"The connection to the database was lost: "), String::npos) << U8(failure);
    // The log begins the failure with the lost link; nothing claims it came back.
    const std::vector<String> log = Log.Log();
    auto first = std::find_if(log.begin(), log.end(), [](const String& l) {
      return l.find(u"Lost DB connection") != String::npos || l.find(u"Failed") != String::npos ||
             l.find(u"failed") != String::npos;
    });
    ASSERT_NE(first, log.end());
    EXPECT_EQ(first->rfind(u"Lost DB connection", 0), 0u) << U8(*first);
    for (const String& line : log) {
      EXPECT_EQ(line.find(u"RecreateBrokenConnexion successful"), String::npos) << U8(line);
      EXPECT_EQ(line.find(u"not active"), String::npos) << U8(line);
    }
    Server->Resume();
    EXPECT_EQ(U8(ModulesText(Install->MainPath)), "<no row>");
    EXPECT_NO_THROW(Run(ServerPassword()));
    EXPECT_EQ(U8(ModulesText(Install->MainPath)), "DB_Dessary=ok");
  }
}

}  // namespace
}  // namespace olvarn
