// The driver against a Firebird server of the test's own that goes away in the
// middle of a transaction, gracefully or killed, and comes back.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "core/code_page.h"
#include "core/error_log.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "data/std_sdb.h"
#include "data/test_support/fb_private_server.h"
#include "data/test_support/fdb_sandbox.h"

namespace olvarn {
namespace {

using testsupport::TPrivateFirebirdServer;

std::mutex gLogLock;
std::vector<String> gLog;
void CaptureLog(const String&, const String& summary, const String& details, const std::vector<RawByteString>&) {
  std::lock_guard<std::mutex> guard(gLogLock);
  gLog.push_back(summary + u" " + details);
}

String Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.ClassName() + u": " + e.Message();
  } catch (const std::exception& e) {
    return u"std::exception: " + U16(e.what());
  }
  return u"(no exception)";
}

TEST(FirebirdPrivateServer, GoneInTheMiddleOfATransactionAndBack) {
  struct Case {
    const char* how;
    void (TPrivateFirebirdServer::*stop)();
  } cases[] = {{"stopped", &TPrivateFirebirdServer::Stop}, {"killed", &TPrivateFirebirdServer::Kill}};
  TPrivateFirebirdServer server(testsupport::ProcessSubFolder("fbserver"));
  testsupport::TFirebirdServerEngine engine(server.EnvFile());
  RegisterLogRequestProcedure(&CaptureLog);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const String table = u"GONE_ROWS_" + IntToStr(++round);
    auto cx = engine.NewConnexion();
    cx->Open();
    TSDBQuery q;
    q.SetConnexion(cx.get());
    q.Lock();
    q.SetSQLText(u"create table " + table + u" (ID integer)");
    q.ExecSQL();
    q.SetSQLText(u"insert into " + table + u" values (:id)");
    cx->StartTransaction();
    q.ParamByName(u"id").SetAsInteger(1);
    q.ExecSQL();
    (server.*c.stop)();

    // Inside the transaction: the lost link, and the transaction is gone with it.
    q.ParamByName(u"id").SetAsInteger(2);
    const String lost = Failure([&] { q.ExecSQL(); });
    EXPECT_EQ(lost.rfind(u"ESDBLostConnexion: ", 0), 0u) << U8(lost);
    EXPECT_FALSE(cx->InTransaction());
    EXPECT_NO_THROW(cx->Rollback());

    // Outside a transaction while the server is away: the renewal fails, and says so.
    {
      std::lock_guard<std::mutex> guard(gLogLock);
      gLog.clear();
    }
    const String away = Failure([&] {
      q.ParamByName(u"id").SetAsInteger(3);
      q.ExecSQL();
    });
    EXPECT_EQ(away.rfind(u"ESDBLostConnexion: ", 0), 0u) << U8(away);
    EXPECT_NE(away, u"(no exception)");
    EXPECT_EQ(away.find(U16(server.Password())), String::npos);
    {
      std::lock_guard<std::mutex> guard(gLogLock);
      bool failed = false;
      for (const String& line : gLog) {
        EXPECT_EQ(line.find(u"RecreateBrokenConnexion successful"), String::npos) << U8(line);
        EXPECT_EQ(line.find(U16(server.Password())), String::npos) << U8(line);
        failed = failed || line.find(u"not be re-established") != String::npos ||
                 line.find(u"not re-established") != String::npos;
      }
      EXPECT_TRUE(failed);
    }

    // Back: the next statement outside a transaction renews the link; nothing of
    // the lost transaction was kept.
    server.Resume();
    q.ParamByName(u"id").SetAsInteger(4);
    EXPECT_NO_THROW(q.ExecSQL());
    q.Open(u"select ID from " + table);
    String ids;
    for (; !q.Eof(); q.Next()) ids += q.FieldByIndex(0)->AsString() + u";";
    EXPECT_EQ(ids, u"4;");
    q.Close();
    q.UnLock();
    cx->Close();
  }
  UnregisterLogRequestProcedure(&CaptureLog);
}

}  // namespace
}  // namespace olvarn
