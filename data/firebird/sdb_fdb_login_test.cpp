// Logins on the private test server (scripts/fb-test-server) with a user made
// through SQL whose password is not ASCII: the driver's user and password reach
// the server as the SQL that made the user spelt them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/code_page.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "data/test_support/fdb_sandbox.h"

namespace olvarn::testsupport {
namespace {

// A UTF8 database of its own, so the SQL that makes the user goes in UTF-8.
TFirebirdServerEngine gLoginEngine("", "login/", "UTF8");

class FDBServerLogin : public ::testing::TestWithParam<ISDBSuiteEngine*> {
 protected:
  void SetUp() override {
    const std::string why = GetParam()->Unavailable();
    ASSERT_TRUE(why.empty()) << why;
  }
};

void Exec(TSDBConnexion& cx, const String& sql) {
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  q.SetSQLText(sql);
  q.ExecSQL();
  q.UnLock();
}

// "Cannot open ..." with the server's refusal, or '' when the login opened.
String LoginFailure(TSDBConnexion& cx) {
  try {
    cx.Open();
  } catch (const Exception& e) {
    return e.Message();
  }
  cx.Close();
  return {};
}

TEST_P(FDBServerLogin, APasswordBeyondAsciiLogsInAndAWrongOneIsRefused) {
  ISDBSuiteEngine& engine = *GetParam();
  const String user = u"OLVARN_LOGIN_" + IntToStr(static_cast<int64_t>(::getpid()));
  // Latin letters of Windows-1252, the euro sign, and a letter it does not have.
  const String password = u"p\u00E4ss\u00E9\u20AC\u0416";
  auto admin = engine.NewConnexion();
  admin->Open();
  Exec(*admin, u"create user " + user + u" password '" + password + u"' using plugin Srp");
  TScopeExit dropUser([&] {
    Exec(*admin, u"drop user " + user + u" using plugin Srp");
    admin->Close();
  });
  struct Case {
    const char* what;
    String password;
    bool opens;
  } cases[] = {
      {"the password as made", password, true},
      {"a wrong one", u"p\u00E4ss\u00E9\u20AC", false},
      {"the same letters in another case", u"P\u00C4SS\u00C9\u20AC\u0416", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TXStringList params;
    params.Add(u"USER_NAME=" + user);
    params.Add(u"PASSWORD=" + c.password);
    auto cx = engine.NewConnexion(params.CommaText());
    const String failure = LoginFailure(*cx);
    if (c.opens) {
      EXPECT_EQ(U8(failure), "");
    } else {
      EXPECT_EQ(failure.rfind(u"Cannot open the connexion", 0), 0u) << U8(failure);
      EXPECT_NE(failure.find(u"user name and password are not defined"), String::npos) << U8(failure);
    }
    EXPECT_FALSE(cx->Connected());
  }
}

INSTANTIATE_TEST_SUITE_P(FirebirdServer, FDBServerLogin, ::testing::Values(&gLoginEngine),
                         [](const auto& info) { return U8(info.param->Name()); });

}  // namespace
}  // namespace olvarn::testsupport
