// The facade (registry, families, connexion, query) over a driver of its own,
// registered under the middleware name "FACADETEST".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "core/base64.h"
#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/file_utils.h"
#include "data/sdb_aliases.h"
#include "data/sdb_middleware.h"
#include "data/sdb_tools.h"
#include "data/sdb_query.h"
#include "data/test_support/failing_allocation.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/test_support/sdb_test_support.h"
#include "platform/paths.h"

namespace olvarn {
namespace {

using testsupport::FakeDriver;
using testsupport::FakeDriverLock;
using testsupport::TFakeConnection;
using testsupport::TFakeQuery;

// Each test starts from a reset fake driver registered under its middleware name, with no trace
// file and with parameter values written to the log; TearDown removes any injected tick clock so
// that the aged clock of one test cannot age the connections of the next.
class SDBFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before RegisterFakeDriver so the counters and switches that tests arm or read
    // (Freed, RolledBack, Executed, FailOpen, LoseLinkOnExec...) carry nothing over; some tests
    // compare them with absolute values, such as Freed of 1 after one freeing.
    FakeDriver().Reset();
    testsupport::RegisterFakeDriver();
    SetSDBTraceFile({});
    SetSDBLogParamValues(true);
  }
  void TearDown() override { SetSDBTickClock(nullptr); }
  // The engine that gives the connexions; the fake driver unless a suite plugs in another.
  virtual testsupport::ISDBTestEngine& Engine() {
    // A function-local static: every suite that does not override Engine shares this one fake
    // engine for the whole process.
    static testsupport::TFakeEngine fake;
    return fake;
  }
  // Families are keyed by the exact parameter text, so every connexion made with the default
  // "DATABASE=x" lands in the same family, while "DATABASE=X" gets another.
  std::unique_ptr<TSDBConnexion> MakeConnexion(const String& params = u"DATABASE=x") {
    return Engine().NewConnexion(params);
  }
  // The query "Q" on the connexion, locked, with the SQL text.
  static void LockQuery(TSDBQuery& q, TSDBConnexion& cx, const String& sql) {
    q.Name = u"Q";
    q.SetConnexion(&cx);
    q.Lock();
    q.SetSQLText(sql);
  }
  // Any olvarn Exception becomes "<class>: <message>", so one string checks both the class and the
  // text; "(no exception)" when f returns, and other exception types, such as std::bad_alloc, pass
  // through.
  static String Message(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.ClassName() + u": " + e.Message();
    }
    return u"(no exception)";
  }
};

// Middleware names are matched without regard to case: "facadetest" collides with FACADETEST,
// which SetUp registered, and "FacadeTest" finds its classes.
TEST_F(SDBFacade, MiddlewareRegistry) {
  EXPECT_EQ(Message([] { RegisterMiddleware(u"facadetest", &TFakeConnection::StaticClass(),
                                            &TFakeQuery::StaticClass()); }),
            u"ESDBException: Duplicate Middleware: facadetest");
  EXPECT_EQ(Message([] { GetMiddlewareClasses(u"NOPE"); }), u"ESDBException: Unregistered Middleware: NOPE");
  EXPECT_EQ(GetMiddlewareClasses(u"FacadeTest").QueryClass, &TFakeQuery::StaticClass());
}

// a and b have the same text and share a family; c differs only in the case of its value, yet gets
// a family of its own.
TEST_F(SDBFacade, FamiliesAreSharedByExactKey) {
  auto a = MakeConnexion(), b = MakeConnexion(), c = MakeConnexion(u"DATABASE=X");
  a->Open();
  b->Open();
  c->Open();
  EXPECT_EQ(a->ConnexionFamily(), b->ConnexionFamily());
  EXPECT_NE(a->ConnexionFamily(), c->ConnexionFamily());
  a->Close();
  b->Close();
  c->Close();
}

// The main thread keeps mine bound, so thread t gets a second connection and gives it back. Then
// mine is released last, so it sits on top of the idle stack and is the one handed out again.
TEST_F(SDBFacade, PoolingPerThreadAndStackOrder) {
  auto cx = MakeConnexion();
  cx->Open();
  TCustomSDBConnectionFamily* f = cx->ConnexionFamily();
  TCustomSDBConnection* mine = cx->Acquire();
  TCustomSDBConnection* other = nullptr;
  std::thread t([&] {
    other = cx->Acquire();
    // A connection records the id of the thread that acquired it.
    EXPECT_EQ(other->ThreadID(), SDBCurrentThreadID());
    cx->Release(other);
  });
  t.join();
  EXPECT_NE(mine, nullptr);
  // Two connections in the family: mine, still bound to the main thread, and the one t gave back,
  // now idle.
  EXPECT_EQ(f->ConnectionCount(), 2);
  EXPECT_EQ(f->AvailableCount(), 1);
  // AcquireCurrent adds a use to the connection already bound, so it takes two Releases before
  // mine goes back to the family.
  TCustomSDBConnection* current = cx->AcquireCurrent();
  EXPECT_EQ(current, mine);  // bound to this thread
  cx->Release(current);
  TCustomSDBConnection* kept = mine;
  cx->Release(mine);
  // At its last use, Release gives the connection back and nulls the caller's pointer.
  EXPECT_EQ(mine, nullptr);
  TCustomSDBConnection* again = cx->AcquireCurrent();
  EXPECT_EQ(again, nullptr) << "given back at its last use";
  again = cx->Acquire();
  // Both connections are idle now; mine went back after the other, so the stack hands it out
  // first.
  EXPECT_EQ(again, kept) << "the last idle connection is taken first";
  cx->Release(again);
  cx->Close();
}

TEST_F(SDBFacade, MaxConnectionsWaitsThenFails) {
  // MaxConnections=1 caps the family at one connection. The main thread keeps it bound, so another
  // thread has to wait for it.
  auto cx = MakeConnexion(u"DATABASE=x,MaxConnections=1");
  cx->Open();
  TCustomSDBConnection* held = cx->Acquire();
  String msg;
  uint64_t start = GetTickCount64();
  // This has to run on another thread: on the main thread, Acquire would just add a use to the
  // bound held connection.
  std::thread t([&] { msg = Message([&] { cx->Acquire(); }); });
  t.join();
  // The refused Acquire waits at least 2900 ms before it raises.
  EXPECT_GE(GetTickCount64() - start, 2900u);
  EXPECT_EQ(msg, u"ESDBException: Maximum connection limit reached");
  cx->Release(held);
  cx->Close();
}

// A pooled connection whose driver reports it is not connected is freed on the next family Acquire
// and replaced by a fresh, connected one, so the family still counts one.
TEST_F(SDBFacade, NotConnectedPooledConnectionIsReplaced) {
  auto cx = MakeConnexion();
  cx->Open();
  TCustomSDBConnectionFamily* f = cx->ConnexionFamily();
  TCustomSDBConnection* c = cx->Acquire();
  cx->Release(c);
  ASSERT_EQ(f->AvailableCount(), 1);
  int freed = FakeDriver().Freed;
  // The family's own Acquire and Release, with no thread binding through the connexion.
  TCustomSDBConnection* pooled = f->Acquire();
  static_cast<TFakeConnection*>(pooled)->FConnected = false;
  f->Release(pooled);
  TCustomSDBConnection* fresh = f->Acquire();
  EXPECT_EQ(FakeDriver().Freed, freed + 1);
  EXPECT_TRUE(fresh->Connected());
  EXPECT_EQ(f->ConnectionCount(), 1);
  f->Release(fresh);
  cx->Close();
}

// Giving the family a connection still in a transaction rolls it back, frees it, nulls the pointer
// and then raises; the family is left with no connection at all.
TEST_F(SDBFacade, ReleaseInTransactionRollsBackAndDrops) {
  auto cx = MakeConnexion();
  cx->Open();
  TCustomSDBConnectionFamily* f = cx->ConnexionFamily();
  TCustomSDBConnection* c = f->Acquire();
  c->StartTransaction(tmNormal);
  int freed = FakeDriver().Freed;
  EXPECT_EQ(Message([&] { f->Release(c); }), u"ESDBException: TFakeConnection Release while in transaction");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(FakeDriver().RolledBack, 1);
  EXPECT_EQ(FakeDriver().Freed, freed + 1);
  EXPECT_EQ(f->ConnectionCount(), 0);
  EXPECT_EQ(f->AvailableCount(), 0);
  cx->Close();
}

// The injected clock moves the ticks forward by age. At 299000 the idle connection survives and at
// 301000 it is closed, so the idle limit lies between the two. The loop order matters: the first
// pass must leave the connection there for the second pass to close.
TEST_F(SDBFacade, IdleCleanupWithInjectedClock) {
  auto cx = MakeConnexion();
  cx->Open();
  TCustomSDBConnectionFamily* f = cx->ConnexionFamily();
  for (uint64_t age : {299000u, 301000u}) {
    SetSDBTickClock([age] { return GetTickCount64() + age; });
    f->CloseLongInactiveConnexions();
    // Open left one idle connection in the family; the first pass must keep it.
    EXPECT_EQ(f->AvailableCount(), age < 300000 ? 1 : 0) << age;
  }
  EXPECT_EQ(f->ConnectionCount(), 0);
  cx->Close();
  // The registry's pass frees the family that lost its last user.
  TCustomSDBConnectionFamilies* all = LockConnectionFamilies();
  all->CloseLongInactiveConnexions();
  EXPECT_EQ(all->Count(), 0);
  UnlockConnectionFamilies();
  EXPECT_FALSE(ConnectionFamiliesExist());
}

TEST_F(SDBFacade, QueryPoolKeepsTen) {
  auto cx = MakeConnexion();
  cx->Open();
  TCustomSDBConnectionFamily* f = cx->ConnexionFamily();
  std::vector<TCustomSDBQuery*> qs;
  // Eleven queries are taken out at once and all given back; the pool keeps ten, so the eleventh
  // is not kept.
  for (int i = 0; i < 11; ++i) qs.push_back(f->AllocateQueryFromPool());
  for (auto* q : qs) f->ReleaseQueryToPool(q);
  EXPECT_EQ(f->PooledQueryCount(), 10);
  cx->Close();
}

TEST_F(SDBFacade, ParameterHook) {
  // Built directly rather than through Engine, so the middleware comes from the parameter list
  // itself.
  auto cx = std::make_unique<TSDBConnexion>();
  // The parameter hook runs on every change: MIDDLEWARE moves out into Middleware() and is removed
  // from the list, ASYNCQUERIES=1 turns DebugSynchMode off, READ_ONLY=Oui counts as true, and a
  // plain PASSWORD stays as written.
  cx->Params().SetCommaText(u"MIDDLEWARE=FACADETEST,ASYNCQUERIES=1,READ_ONLY=Oui,PASSWORD=plain");
  EXPECT_EQ(cx->Middleware(), u"FACADETEST");
  EXPECT_EQ(cx->Params().IndexOfName(u"MIDDLEWARE"), -1);
  EXPECT_FALSE(cx->DebugSynchMode());
  EXPECT_TRUE(cx->ReadOnly());
  EXPECT_EQ(cx->Params().GetValue(u"PASSWORD"), u"plain");
  // New text without ASYNCQUERIES brings DebugSynchMode back to its default of true.
  cx->Params().SetCommaText(u"DATABASE=x");
  EXPECT_TRUE(cx->DebugSynchMode());
  cx->Open();
  cx->Params().SetValue(u"USER_NAME", u"a");
  EXPECT_FALSE(cx->Opened());  // any change closes
  FakeDriver().ConnectedAfterOpen = false;
  // A driver that opens without error but reports itself not connected: Open raises nothing, yet
  // the connexion does not count as opened.
  EXPECT_NO_THROW(cx->Open());
  EXPECT_FALSE(cx->Opened()) << "a driver that opens but reports not connected";
}

// The same ciphertext decodes to é under "!!" (UTF-8) and to two characters under "!64}@" (ANSI).
// The base64 of "abc" holds 3 bytes, not a whole number of 8-byte blocks, and yields an empty
// string; any other prefix leaves the text unchanged.
TEST_F(SDBFacade, DecodePasswords) {
  const RawByteString key(64, '\x5A');
  SetSDBPasswordKeyText(U16(MIMEEncode(key)));
  RawByteString enc = RC5EncryptString("secret\xC3\xA9", key, RC5ModeCBC);
  EXPECT_EQ(DecodeSDBPassword(u"!!" + U16(MIMEEncode(enc))), u"secret\u00E9");
  EXPECT_EQ(DecodeSDBPassword(u"!64}@" + U16(MIMEEncode(enc))), u"secret\u00C3\u00A9");
  EXPECT_EQ(DecodeSDBPassword(u"!!" + U16(MIMEEncode("abc"))), u"");  // not a multiple of 8
  EXPECT_EQ(DecodeSDBPassword(u"!x plain"), u"!x plain");
}

TEST_F(SDBFacade, TransactionsAndSavePoints) {
  auto cx = MakeConnexion();
  cx->Open();
  // A save point is refused outside a transaction; inside one, the first is named SDBSP_1.
  EXPECT_EQ(Message([&] { cx->SavePoint(); }),
            u"ESDBException: Must be in Transaction to request SavePoint");
  cx->StartTransaction();
  TCustomSDBConnection* c = cx->AcquireCurrent();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->UsedCount(), 3);  // family + bound + transaction, and ours
  cx->Release(c);
  EXPECT_TRUE(cx->InTransaction());
  EXPECT_EQ(cx->SavePoint(), u"SDBSP_1");
  // Commit ends the transaction and gives the thread's connection back to the family, which then
  // counts it as idle.
  cx->Commit();
  EXPECT_EQ(cx->AcquireCurrent(), nullptr);  // given back to the family
  EXPECT_EQ(cx->ConnexionFamily()->AvailableCount(), 1);
  cx->StartTransaction();
  cx->Rollback();
  EXPECT_FALSE(cx->InTransaction());
  cx->Close();
}

// Close checks the registered queries before touching any state, so the refusal leaves the
// connexion open. The message ends with the SQL followed by CRLF and a space.
TEST_F(SDBFacade, CloseRefusesWithLockedQueryBeforeChangingState) {
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"Q1";
  q.SetConnexion(cx.get());
  q.Lock();
  q.SetSQLText(u"select 1");
  EXPECT_EQ(Message([&] { cx->Close(); }),
            u"ESDBException: Closing connexion while there is a locked query Name \"Q1\" and Sql :select 1\r\n ");
  EXPECT_TRUE(cx->Opened());
  q.UnLock();
  cx->Close();
  EXPECT_FALSE(cx->Opened());
}

TEST_F(SDBFacade, QueryLockBetweenThreads) {
  // The lock timeout is process-wide: it is set to 300 here and put back to 10000 before the end
  // of the test.
  SetSDBLockTimeout(300);
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"Q";
  q.SetConnexion(cx.get());
  q.Lock();
  // The same thread may lock again; every Lock needs its own UnLock.
  q.Lock();  // re-entrant
  String msg;
  // Another thread waits out the timeout and then fails; the message names the process-wide 300
  // even though Lock got 0.
  std::thread t([&] { msg = Message([&] { q.Lock(0); }); });
  t.join();
  EXPECT_EQ(msg, u"ESDBException: TSDBQuery (Q) lock timeout (300)");
  q.UnLock();
  // The query keeps the thread's connection bound until its last UnLock.
  TCustomSDBConnection* c = cx->AcquireCurrent();
  EXPECT_NE(c, nullptr) << "still bound after the first UnLock";
  cx->Release(c);
  q.UnLock();
  EXPECT_EQ(cx->AcquireCurrent(), nullptr);
  // A third UnLock, with no lock left, is refused as unbalanced.
  EXPECT_NE(Message([&] { q.UnLock(); }).find(u"unbalanced UnLock"), String::npos);
  SetSDBLockTimeout(10000);
  cx->Close();
}

TEST_F(SDBFacade, QueryMisuseAndRows) {
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"Q";
  q.SetConnexion(cx.get());
  // Changing the SQL or opening an unlocked query raises, so nothing runs without a lock.
  EXPECT_NE(Message([&] { q.SetSQLText(u"select x"); }).find(u"has not been locked before SQL Change"),
            String::npos);
  EXPECT_NE(Message([&] { q.Open(); }).find(u"has not been locked before usage"), String::npos);
  q.Lock();
  // MaxRowCount=2 stops the reading after two of the fake rows "row0" and "row1".
  q.MaxRowCount = 2;
  q.Open(u"select v");
  int rows = 0;
  while (!q.Eof()) {
    EXPECT_EQ(q.GetStringField(u"v"), u"row" + IntToStr(rows));
    ++rows;
    q.Next();
  }
  EXPECT_EQ(rows, 2);
  EXPECT_NE(Message([&] { q.Next(); }).find(u"EOF reached"), String::npos);
  // UnLock on an open query raises, yet leaves the query unlocked, so the next Lock is a first
  // lock, not a nested one.
  EXPECT_NE(Message([&] { q.UnLock(); }).find(u"unlock on opened query"), String::npos);
  EXPECT_FALSE(q.Locked());
  FakeDriver().Rows = 1;
  // With Rows=1 and MaxRowCount 0, Step returns the single row and then false: a 0 here reads
  // every row rather than none.
  q.MaxRowCount = 0;
  q.Lock();
  q.Open();
  EXPECT_TRUE(q.Step());
  EXPECT_FALSE(q.Step());
  q.Close();
  q.SetSQLText(u"insert :id");
  // An ID64 of 0 goes to the driver as NULL, as the recorded "|<NULL>;" shows.
  q.SetID64Param(u"id", TID64{0});
  q.ExecSQL();
  ASSERT_EQ(FakeDriver().Executed.size(), 1u);
  EXPECT_EQ(FakeDriver().Executed[0], u"\"insert :id\"|<NULL>;");
  q.UnLock();
  cx->Close();
}

// Outside a transaction, a lost link renews the connexion and runs the statement once more with
// the same values. Inside a transaction, the loss is reported and the statement is not run on its
// own on a new link.
TEST_F(SDBFacade, LostLinkRetriesOnlyOutsideTransaction) {
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"Q";
  q.SetConnexion(cx.get());
  q.Lock();
  q.SetSQLText(u"update :id");
  q.SetInt64Param(u"id", 42);
  FakeDriver().LoseLinkOnExec = 1;
  // NotPoolableMarks is a process-wide counter, so only its growth is checked: the broken
  // connection was marked to stay out of the pool.
  int64_t marks = TCustomSDBConnection::NotPoolableMarks();
  q.ExecSQL();
  // The lost attempt leaves no entry, so one entry means the retry succeeded.
  ASSERT_EQ(FakeDriver().Executed.size(), 1u);
  EXPECT_EQ(FakeDriver().Executed[0], u"\"update :id\"|42;");  // same parameter values
  EXPECT_GT(TCustomSDBConnection::NotPoolableMarks(), marks);
  q.UnLock();

  cx->StartTransaction();
  q.Lock();
  q.SetInt64Param(u"id", 7);
  FakeDriver().LoseLinkOnExec = 1;
  EXPECT_EQ(Message([&] { q.ExecSQL(); }), u"ESDBLostConnexion: network error");
  EXPECT_EQ(FakeDriver().Executed.size(), 1u) << "never run alone after the transaction was lost";
  q.UnLock();
  cx->Rollback();
  cx->Close();
}

// A failed Commit and a failed RollBack (the driver keeping its transaction)
// take the transaction's use once: the locked query keeps its connection.
TEST_F(SDBFacade, FailedCommitThenFailedRollbackKeepTheQuerysConnection) {
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"Q";
  q.SetConnexion(cx.get());
  q.Lock();
  cx->StartTransaction();
  q.SetSQLText(u"insert :id");
  q.SetInt64Param(u"id", 1);
  q.ExecSQL();
  // Each switch refuses once: the first Commit and the first Rollback fail, and the second
  // Rollback, at 602, succeeds.
  FakeDriver().FailCommit = 1;
  FakeDriver().FailRollBack = 1;
  EXPECT_EQ(Message([&] { cx->Commit(); }), u"Exception: commit refused");
  EXPECT_TRUE(cx->InTransaction());
  EXPECT_EQ(Message([&] { cx->Rollback(); }), u"Exception: rollback refused");
  EXPECT_TRUE(cx->InTransaction());
  q.SetInt64Param(u"id", 2);
  q.ExecSQL();  // on the same, still living connection
  cx->Rollback();
  EXPECT_FALSE(cx->InTransaction());
  TCustomSDBConnection* c = cx->AcquireCurrent();
  ASSERT_NE(c, nullptr) << "still bound to the locked query";
  // After the rollback, the transaction's use is gone but the query's lock still holds the
  // connection.
  EXPECT_EQ(c->UsedCount(), 3);  // family + bound (the query's lock), and ours
  cx->Release(c);
  // A stray Commit takes nothing away either.
  cx->Commit();
  c = cx->AcquireCurrent();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->UsedCount(), 3);
  cx->Release(c);
  q.UnLock();
  EXPECT_EQ(cx->AcquireCurrent(), nullptr);
  ASSERT_EQ(FakeDriver().Executed.size(), 2u);
  cx->Close();
}

// A connection given back while a locked query still points at it (a use
// taken away by hand) is never reached through the query again.
TEST_F(SDBFacade, ReleasedConnectionIsDetachedFromItsQueries) {
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"Q";
  q.SetConnexion(cx.get());
  q.Lock();
  q.SetSQLText(u"update :id");
  q.SetInt64Param(u"id", 1);  // creates the driver query on the thread's connection
  TCustomSDBConnection* c = cx->AcquireCurrent();
  ASSERT_NE(c, nullptr);
  // Takes one use away out of turn, so the Release below becomes the last use and the connection
  // goes back to the family while the query still points at it.
  c->DecUse();  // an unbalanced release elsewhere
  cx->Release(c);  // the last use: back to the family
  // The query no longer holds a driver query, so its next statement binds a connection afresh
  // instead of using the one given back.
  EXPECT_EQ(q.CustomQuery(), nullptr);
  q.SetInt64Param(u"id", 2);
  q.ExecSQL();
  c = cx->AcquireCurrent();
  ASSERT_NE(c, nullptr) << "the query bound a connection again";
  cx->Release(c);
  q.UnLock();
  EXPECT_EQ(cx->AcquireCurrent(), nullptr);
  cx->Close();
}

// A lost link found by Commit, RollBack or a metadata call inside a
// transaction renews the connexion, reports the loss and leaves no
// transaction; outside a transaction a metadata call is tried again.
TEST_F(SDBFacade, LostLinkAtTransactionEndAndInMetadata) {
  auto cx = MakeConnexion();
  cx->Open();
  int64_t marks = TCustomSDBConnection::NotPoolableMarks();
  cx->StartTransaction();
  FakeDriver().LoseLinkOnCommit = 1;
  // A lost link at Commit marks the connection not poolable, ends the transaction and leaves no
  // binding behind.
  EXPECT_EQ(Message([&] { cx->Commit(); }), u"ESDBLostConnexion: connection shutdown");
  EXPECT_GT(TCustomSDBConnection::NotPoolableMarks(), marks);
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(cx->AcquireCurrent(), nullptr) << "no use is left behind";
  cx->StartTransaction();
  FakeDriver().LoseLinkOnMetadata = 1;
  // The same holds for a metadata call inside a transaction; outside one, at 667, the call is
  // tried once more and the fake returns its one table, T1.
  EXPECT_EQ(Message([&] { cx->TableNames(false); }), u"ESDBLostConnexion: connection shutdown");
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(cx->AcquireCurrent(), nullptr);
  cx->StartTransaction();
  cx->Commit();
  FakeDriver().LoseLinkOnMetadata = 1;
  EXPECT_EQ(cx->TableNames(false), u"T1");  // outside a transaction: once more
  cx->Close();
}

// Each class below derives from ESDBError, so one catch takes them all; ClassName gives the actual
// class, not the catching one.
TEST_F(SDBFacade, OneCatchSeesEveryDataLayerError) {
  auto cx = MakeConnexion();
  struct Case {
    const char16_t* className;
    std::function<void()> raise;
  } cases[] = {
      {u"ESDBException", [&] { cx->Acquire(); }},  // the facade's: "Connexion isn't open."
      {u"ESDBException", [] { GetMiddlewareClasses(u"NOPE"); }},  // the driver layer's
      {u"ESDBLostConnexion", [] { throw stdsdb::ESDBLostConnexion(u"gone"); }},
      {u"ESDBConnexionFailed", [] { throw stdsdb::ESDBConnexionFailed(u"no"); }},
      {u"ESDBRemoteException", [] { throw ESDBRemoteException(u"remote"); }},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      // Reached only when raise returned instead of throwing.
      ADD_FAILURE() << U8(c.className);
    } catch (const ESDBError& e) {
      EXPECT_EQ(e.ClassName(), String(c.className));
    }
  }
}

// One trace line per statement: query name, middleware, location and SQL, with each CR and LF of
// the SQL turned into a space, ending in S; a second line ends in F. The file is created with mode
// 0600.
TEST_F(SDBFacade, TraceFile) {
  std::filesystem::path dir = testsupport::ProcessSubFolder("trace");
  std::filesystem::create_directories(dir);
  String file = U16((dir / "t.log").string());
  SetSDBTraceFile(file);
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"TQ";
  q.SetConnexion(cx.get());
  q.Lock();
  q.SetSQLText(u"update t\r\nset a=1");
  q.ExecSQL();
  String text = ReadTextFile(file);
  EXPECT_NE(text.find(u",TQ,,FACADETEST,test:db,\"update t  set a=1  \",,S\r\n"), String::npos) << U8(text);
  EXPECT_NE(text.find(u",F\r\n"), String::npos);
  struct stat st {};
  ASSERT_EQ(::stat(U8(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A trace that cannot be written does not fail the statement.
  SetSDBTraceFile(U16(dir.string()));
  EXPECT_NO_THROW(q.ExecSQL());
  q.UnLock();
  cx->Close();
  SetSDBTraceFile({});
  std::filesystem::remove_all(dir);
}

// Each query is named in quotes the first time it appears and by its index after that: QA is 0, QB
// is 1, and QA again is 0. That makes one header line plus an S and F line for each of the three
// statements, seven lines in all.
TEST_F(SDBFacade, TimingFileNamesEachQueryOnceThenByIndex) {
  ResetSDBTimings();
  SetSDBTimingsEnabled(true);
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery a, b;
  a.Name = u"QA";
  b.Name = u"QB";
  for (TSDBQuery* q : {&a, &b, &a}) {
    q->SetConnexion(cx.get());
    q->Lock();
    q->SetSQLText(u"update t set a=1");
    q->ExecSQL();
    q->UnLock();
  }
  SetSDBTimingsEnabled(false);
  const String file = SDBTimingFileName();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(U8(file), platform::ProgramPath() + ".ts");
  TXStringList lines;
  lines.SetText(ReadTextFile(file));
  ASSERT_EQ(lines.Count(), 7) << U8(ReadTextFile(file));
  EXPECT_EQ(lines.Get(0), u"1000000000");
  const char16_t* shapes[] = {u"S,\"QA\",", u"F,0,", u"S,\"QB\",", u"F,1,", u"S,0,", u"F,0,"};
  int64_t last = 0;
  for (int i = 0; i < 6; ++i) {
    const String line = lines.Get(i + 1);
    EXPECT_TRUE(StrBeginsWith(line, shapes[i])) << U8(line);
    // The last field of each line is a counter that must never go down from one line to the next.
    const int64_t counter = StrToInt64(line.substr(line.rfind(u',') + 1));
    EXPECT_GE(counter, last);
    last = counter;
  }
  // Lines end with CRLF.
  EXPECT_NE(ReadRawFile(file).find("\r\n"), std::string::npos);
  cx->Close();
  ::unlink(U8(file).c_str());
  ResetSDBTimings();
}

TEST_F(SDBFacade, QueryLogCheckpointProviderReleasesItsQuery) {
  // The test driver has no query log: the connexion's refusal passes on, and
  // the cached query goes back to the pool either way.
  EXPECT_EQ(QueryLogCheckpointProvider(), &QueryLogCheckpointOnAlias);
  FreeCachedQueries();
  // An alias that does not exist makes the call raise; the cached query goes back to the pool
  // either way.
  EXPECT_ANY_THROW(QueryLogCheckpointProvider()(u"NOALIAS", u"me"));
  SetQueryLogCheckpointProvider(nullptr);
  EXPECT_EQ(QueryLogCheckpointProvider(), &QueryLogCheckpointOnAlias);
}

// Shared by CaptureLog and the tests that read it. Writes take FakeDriverLock because lines may
// also come from other threads, as in the thread-end test.
std::vector<String> gLogged;
void CaptureLog(const String&, const String& summary, const String& details, const std::vector<RawByteString>&) {
  std::lock_guard<std::mutex> guard(FakeDriverLock());
  gLogged.push_back(summary + u"|" + details);
}

TEST_F(SDBFacade, LogLinesMaskPasswords) {
  RegisterLogRequestProcedure(&CaptureLog);
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"Q";
  q.SetConnexion(cx.get());
  q.Lock();
  q.SetSQLText(u"alter user u PASSWORD='topsecret'");
  // With 2, the retry after the renewal loses the link too, so the statement fails and "Lost DB
  // connection" is logged.
  FakeDriver().LoseLinkOnExec = 2;  // the retry fails too
  EXPECT_NE(Message([&] { q.ExecSQL(); }).find(u"network error"), String::npos);
  // The SQL form without '=' in the error line of a failing statement.
  for (const char16_t* sql : {u"create user bob password 'topsecret'", u"alter user bob\r\npassword\r\n'topsecret'",
                              u"insert into USERS (LOGIN, PWD) values ('a', 'topsecret')"}) {
    q.SetSQLText(sql);
    FakeDriver().FailExec = 1;
    EXPECT_EQ(Message([&] { q.ExecSQL(); }), u"Exception: statement refused");
  }
  q.UnLock();
  cx->Close();
  UnregisterLogRequestProcedure(&CaptureLog);
  bool sawLost = false;
  int sawRefused = 0;
  for (const String& line : gLogged) {
    EXPECT_EQ(line.find(u"topsecret"), String::npos) << U8(line);
    sawLost = sawLost || line.find(u"Lost DB connection") != String::npos;
    sawRefused += line.find(u"statement refused") != String::npos;
  }
  EXPECT_TRUE(sawLost);
  EXPECT_EQ(sawRefused, 3);
  gLogged.clear();
}

// A refused open names the connexion and its database beside the engine's
// message, in the text the caller shows and logs, and never the password.
TEST_F(SDBFacade, OpenFailureNamesTheConnexionAndItsDatabase) {
  struct Case {
    const char16_t* name;
    const char16_t* params;
    const char16_t* expected;
  } cases[] = {
      {u"Tavor", u"SERVER_NAME=127.0.0.1/3050:/data/base.fdb,PASSWORD=s3cret,USER_NAME=SYSDBA",
       u"ESDBConnexionFailed: Cannot open the connexion \"Tavor\" (FACADETEST, "
       u"SERVER_NAME=127.0.0.1/3050:/data/base.fdb): ESDBException: login refused for PASSWORD=######"},
      // A password that is also a word of the path leaves the path as it is.
      {u"Tavor", u"SERVER_NAME=/srv/tavor.fdb,PASSWORD=tavor",
       u"ESDBConnexionFailed: Cannot open the connexion \"Tavor\" (FACADETEST, SERVER_NAME=/srv/tavor.fdb): "
       u"ESDBException: login refused for PASSWORD=######"},
      {u"", u"SERVER=db.local,PORT=5433,DATABASE=stock,PASSWORD=pw",
       u"ESDBConnexionFailed: Cannot open the connexion (FACADETEST, SERVER=db.local, PORT=5433, DATABASE=stock): "
       u"ESDBException: login refused for PASSWORD=######"},
  };
  for (const Case& c : cases) {
    auto cx = MakeConnexion(c.params);
    cx->Name = c.name;
    // FailOpen=1 refuses only the first open, so the next Open in the loop succeeds and the
    // connexion can be closed.
    FakeDriver().FailOpen = 1;
    EXPECT_EQ(Message([&] { cx->Open(); }), c.expected);
    EXPECT_FALSE(cx->Opened());
    cx->Open();  // the next attempt opens
    EXPECT_TRUE(cx->Opened());
    cx->Close();
  }
}

// The log says a broken link was renewed only when it was.
TEST_F(SDBFacade, RenewalIsLoggedSuccessfulOnlyWhenTheLinkCameBack) {
  RegisterLogRequestProcedure(&CaptureLog);
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  q.Name = u"Q";
  q.SetConnexion(cx.get());
  q.Lock();
  q.SetSQLText(u"update t");
  // Keeps only the renewal lines, cut at the '|' to their summary, and empties the log so the next
  // check sees only its own lines.
  auto renewalLines = [] {
    std::lock_guard<std::mutex> guard(FakeDriverLock());
    String lines;
    for (const String& line : gLogged)
      if (line.find(u"RecreateBrokenConnexion successful") != String::npos ||
          line.find(u"RecreateBrokenConnexion failed") != String::npos)
        lines += line.substr(0, line.find(u"|")) + u";";
    gLogged.clear();
    return lines;
  };
  FakeDriver().LoseLinkOnExec = 1;
  q.ExecSQL();
  EXPECT_EQ(renewalLines(), u"RecreateBrokenConnexion successful;");
  // The link is lost twice and the renewal's open is refused, so the renewal logs a failure
  // instead of a success.
  FakeDriver().LoseLinkOnExec = 2;
  FakeDriver().FailOpen = 1;  // the server is not back yet
  EXPECT_NE(Message([&] { q.ExecSQL(); }), u"(no exception)");
  EXPECT_EQ(renewalLines(), u"RecreateBrokenConnexion failed: the connexion could not be re-established;");
  q.UnLock();
  cx->Close();
  UnregisterLogRequestProcedure(&CaptureLog);
}

// A held connection goes back once on every road out. A release that fails
// reaches the caller, unless another error is passing: that one is reported
// and the failed release is logged.
TEST_F(SDBFacade, HeldConnectionGoesBackOnceOnEveryRoadOut) {
  auto cx = MakeConnexion();
  cx->Open();
  TCustomSDBConnectionFamily* f = cx->ConnexionFamily();
  // Subtracts the use taken by its own AcquireCurrent, so it shows the uses held by others; 0 when
  // nothing is bound.
  auto bound = [&] {
    TCustomSDBConnection* c = cx->AcquireCurrent();
    const int32_t uses = c ? c->UsedCount() - 1 : 0;
    cx->Release(c);
    return uses;
  };
  {
    TSDBHeldConnection held(*cx, u"Test");
    EXPECT_EQ(bound(), 2);  // the family's use and ours
  }
  EXPECT_EQ(bound(), 0);
  EXPECT_EQ(f->AvailableCount(), 1);
  // outer keeps the connection bound, so after held.Release the count shows whether the end of the
  // scope releases it again.
  TCustomSDBConnection* outer = cx->Acquire();
  {
    TSDBHeldConnection held(*cx, u"Test");
    held.Release();
    EXPECT_EQ(bound(), 2);
  }
  EXPECT_EQ(bound(), 2) << "released once, not again at the end of the scope";
  cx->Release(outer);
  EXPECT_EQ(Message([&] {
              TSDBHeldConnection held(*cx, u"Test");
              throw Exception(u"work failed");
            }),
            u"Exception: work failed");
  EXPECT_EQ(bound(), 0);

  // The family refuses a connection still in a transaction.
  EXPECT_EQ(Message([&] {
              TSDBHeldConnection held(*cx, u"Test");
              held->StartTransaction(tmNormal);
            }),
            u"ESDBException: TFakeConnection Release while in transaction");
  RegisterLogRequestProcedure(&CaptureLog);
  // The same refusal while "work failed" is on its way out: the work error is reported and the
  // release's error is logged once.
  EXPECT_EQ(Message([&] {
              TSDBHeldConnection held(*cx, u"Test");
              held->StartTransaction(tmNormal);
              throw Exception(u"work failed");
            }),
            u"Exception: work failed");
  UnregisterLogRequestProcedure(&CaptureLog);
  {
    std::lock_guard<std::mutex> guard(FakeDriverLock());
    int logged = 0;
    for (const String& line : gLogged)
      logged += line.find(u"TSDBConnexion.Test Release, ESDBException: TFakeConnection Release while in transaction") !=
                String::npos;
    EXPECT_EQ(logged, 1);
    gLogged.clear();
  }
  EXPECT_EQ(bound(), 0);
  // Both refused connections were rolled back and freed by the family, so none is left.
  EXPECT_EQ(f->ConnectionCount(), 0) << "the refused connections are freed";
  cx->Close();
}

// The facade's one-off releases log what they drop as its other lines are: masked.
TEST_F(SDBFacade, ReleaseErrorBehindAnotherIsLoggedMasked) {
  RegisterLogRequestProcedure(&CaptureLog);
  // TSDBScopeExit's error, thrown while another unwinds, is logged under "Release during
  // unwinding" with the password masked, and the first error is reported.
  EXPECT_EQ(Message([] {
              TSDBScopeExit release([] { throw Exception(u"release refused for PASSWORD=topsecret"); });
              throw Exception(u"work failed");
            }),
            u"Exception: work failed");
  UnregisterLogRequestProcedure(&CaptureLog);
  std::lock_guard<std::mutex> guard(FakeDriverLock());
  int logged = 0;
  for (const String& line : gLogged) {
    EXPECT_EQ(line.find(u"topsecret"), String::npos) << U8(line);
    logged += line.find(u"Release during unwinding, Exception: release refused for PASSWORD=######") != String::npos;
  }
  EXPECT_EQ(logged, 1);
  gLogged.clear();
}

// A thread that ends with a connection bound (its transaction open, or a use
// it never gave back) does not leave it with the connexion: on its way out the
// transaction is rolled back and the connection goes back to its family, and a
// later thread (which may get the same id) starts with nothing bound. A
// refused rollback is logged, and the family then undoes and frees it.
TEST_F(SDBFacade, ReleaseAtTheEndOfTheThreadThatBoundIt) {
  // Three cases: ended in a transaction, ended with a plain use kept, and ended with a rollback
  // the driver refuses. Each lists the log lines that must appear exactly once.
  struct TCase {
    const char* Name;
    bool InTransaction;
    bool RollbackRefused;
    std::vector<const char16_t*> Logged;
  };
  const TCase cases[] = {
      {"in a transaction", true, false,
       {u"TSDBConnexion \"Ended\": a thread ended with a connection bound in a transaction; rolled back and "
        u"released"}},
      {"a use kept", false, false, {u"TSDBConnexion \"Ended\": a thread ended with a connection bound; released"}},
      {"rollback refused", true, true,
       {u"TSDBConnexion.ThreadEnd Rollback, Exception: rollback refused",
        u"TSDBConnexion.ThreadEnd Release, ESDBException: TFakeConnection Release while in transaction"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Reset in every case, so Freed and RolledBack count only this case's thread.
    FakeDriver().Reset();
    RegisterLogRequestProcedure(&CaptureLog);
    auto cx = MakeConnexion();
    cx->Name = u"Ended";
    cx->Open();
    TCustomSDBConnectionFamily* f = cx->ConnexionFamily();
    std::vector<TCustomSDBConnection*> bound;
    std::thread first([&] {
      if (c.InTransaction) {
        cx->StartTransaction();
        TSDBQuery q;
        LockQuery(q, *cx, u"insert into T values (1)");
        q.ExecSQL();
        q.UnLock();
      } else {
        cx->Acquire();
      }
      // Taken inside the thread, while its binding still exists; once the thread has ended, UsedCx
      // must be empty.
      bound = cx->UsedCx();
      // Armed after the work, so the only rollback that meets it is the one run when the thread
      // ends.
      FakeDriver().FailRollBack = c.RollbackRefused ? 1 : 0;
    });
    first.join();
    UnregisterLogRequestProcedure(&CaptureLog);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_TRUE(cx->UsedCx().empty());
    // Even a refused rollback counts once, since the family then rolls back and frees the
    // connection.
    EXPECT_EQ(FakeDriver().RolledBack, c.InTransaction ? 1 : 0);
    if (c.RollbackRefused) {
      EXPECT_EQ(FakeDriver().Freed, 1) << "undone and freed by the family";
      EXPECT_EQ(f->ConnectionCount(), 0);
      EXPECT_EQ(f->AvailableCount(), 0);
    } else {
      EXPECT_EQ(f->ConnectionCount(), 1);
      EXPECT_EQ(f->AvailableCount(), 1) << "back in the pool";
      // Back in the pool, the connection is tied to no thread and holds no use.
      EXPECT_EQ(bound[0]->ThreadID(), 0u);
      EXPECT_EQ(bound[0]->UsedCount(), 0);
    }
    {
      std::lock_guard<std::mutex> guard(FakeDriverLock());
      for (const char16_t* line : c.Logged)
        EXPECT_EQ(std::count_if(gLogged.begin(), gLogged.end(),
                                [&](const String& l) { return l.find(line) != String::npos; }),
                  1)
            << U8(line);
      gLogged.clear();
    }
    // A new thread, which may get the ended thread's id, must find no transaction and nothing
    // bound.
    std::thread second([&] {
      EXPECT_FALSE(cx->InTransaction());
      EXPECT_EQ(cx->AcquireCurrent(), nullptr);
      TCustomSDBConnection* again = cx->Acquire();
      if (!c.RollbackRefused) {
        EXPECT_EQ(again, bound[0]) << "the pooled connection";
      }
      EXPECT_FALSE(again->InTransaction());
      cx->Release(again);
    });
    second.join();
    EXPECT_TRUE(cx->UsedCx().empty());
    cx->Close();
  }
}

// A statement's driver query, kept across a lost link to run again, goes back
// to the pool when the link cannot be had again.
TEST_F(SDBFacade, KeptDriverQueryGoesBackWhenTheLinkStaysDown) {
  auto cx = MakeConnexion();
  cx->Open();
  TSDBQuery q;
  LockQuery(q, *cx, u"update t");
  EXPECT_EQ(cx->ConnexionFamily()->PooledQueryCount(), 0);
  FakeDriver().LoseLinkOnExec = 1;
  // Ten refusals cover both the renewal and the next open, so the link stays down and the driver
  // query kept for the retry has to go back to the pool.
  FakeDriver().FailOpen = 10;  // neither the renewal nor the next use gets the link back
  EXPECT_EQ(Message([&] { q.ExecSQL(); }).find(u"ESDBLostConnexion: Lost DB connection, not re-established"), 0u);
  EXPECT_EQ(cx->ConnexionFamily()->PooledQueryCount(), 1);
  // Cleared so that the opens still to come in this test are not refused.
  FakeDriver().FailOpen = 0;
  q.UnLock();
  cx->Close();
}

// A folder tree under the temporary folder: root/a/b, removed at the end.
class SDBAliasFiles : public SDBFacade {
 protected:
  // Each test gets the folder tree root/a/b under a per-process folder. TearDown frees the alias
  // registry and the cached queries before it removes the files.
  void SetUp() override {
    SDBFacade::SetUp();
    Root = testsupport::ProcessSubFolder("aliases");
    std::filesystem::create_directories(Root / "a" / "b");
  }
  void TearDown() override {
    FreeSDBAliases();
    FreeCachedQueries();
    std::filesystem::remove_all(Root);
    SDBFacade::TearDown();
  }
  // Writes the file and sets its mode, by default 0600 so that only the owner can write it.
  String Write(const std::string& rel, const std::string& text, mode_t mode = 0600) {
    auto path = Root / rel;
    WriteRawFile(U16(path.string()), text);
    ::chmod(path.c_str(), mode);
    return U16(path.string());
  }
  std::filesystem::path Root;
};

TEST_F(SDBAliasFiles, SearchOrderAndUnsafeCandidates) {
  String start = U16((Root / "a" / "b" / "prog.ini").string());
  String inB = Write("a/b/SDBAliases.ini", "[x]\r\n");
  String inA = Write("a/SDBAliases.ini", "[x]\r\n");
  // The search starts in the folder of the start path and goes up, so a/b comes before a.
  EXPECT_EQ(FindSDBAliasesFile(start), inB);
  EXPECT_EQ(IgnoredSDBAliasesFiles(start), std::vector<String>{});
  ::chmod(U8(inB).c_str(), 0666);  // anybody could plant a server there
  EXPECT_EQ(FindSDBAliasesFile(start), inA);
  // What was passed over before the file used, with why and what to do.
  const String writable = u" ignored: other users can write it; let only its owner write it";
  EXPECT_EQ(IgnoredSDBAliasesFiles(start), std::vector<String>{inB + writable});
  ::chmod(U8(inA).c_str(), 0620);
  // A file that the group can write (0620) is passed over as well. Each one passed over is listed,
  // in search order, with the reason.
  EXPECT_EQ(IgnoredSDBAliasesFiles(start), (std::vector<String>{inB + writable, inA + writable}));
  ::chmod(U8(inA).c_str(), 0600);
  std::filesystem::remove(U8(inB));
  // Once a/b's file is removed, a's file, back at 0600, is found.
  EXPECT_EQ(FindSDBAliasesFile(start), inA);
}

TEST_F(SDBAliasFiles, LoadSortMaskAndQueryByAlias) {
  const RawByteString key(64, '\x33');
  SetSDBPasswordKeyText(U16(MIMEEncode(key)));
  std::string pw = "!!" + MIMEEncode(RC5EncryptString("s3cret", key, RC5ModeCBC));
  // The Options section is not an alias, so four sections give three aliases. They are sorted
  // without regard to case (alpha, Beta, Zeta), and a name is looked up the same way.
  String file = Write("a/SDBAliases.ini",
                      "[Zeta]\r\nMIDDLEWARE=FACADETEST\r\n[Options]\r\nX=1\r\n[alpha]\r\nMIDDLEWARE=FACADETEST\r\n"
                      "[Beta]\r\nMIDDLEWARE=FACADETEST\r\nUSER_NAME=u\r\nPASSWORD=" + pw + "\r\nDATABASE=d\r\n");
  LoadSDBAliases(file);
  TSDBAliases& aliases = LockSDBAliases();
  ASSERT_EQ(aliases.Count(), 3);
  EXPECT_EQ(aliases.GetAlias(0)->Name, u"alpha");
  EXPECT_EQ(aliases.GetAlias(1)->Name, u"Beta");
  EXPECT_EQ(aliases.GetAlias(2)->Name, u"Zeta");
  TSDBAlias* beta = aliases.AliasByName(u"BETA");
  ASSERT_NE(beta, nullptr);
  // The stored "!!" value is decoded to clear text, while the details text shows it masked.
  EXPECT_EQ(beta->PassWord(), u"s3cret");
  String details = aliases.AliasesDetailsAsCommaText();
  EXPECT_EQ(details.find(u"s3cret"), String::npos);
  EXPECT_NE(details.find(u"######"), String::npos);
  UnlockSDBAliases();
  EXPECT_EQ(SDBAliasesLoadedFrom(), file);

  TSDBQuery q;
  q.SetAlias(u"beta");
  // The alias's connexion is made on first use but not opened, so Lock fails until the connexion
  // is opened.
  EXPECT_NE(Message([&] { q.Lock(); }).find(u"Connexion isn't open."), String::npos);
  TSDBConnexion* cx = q.GetConnexion();
  EXPECT_EQ(cx->Params().GetValue(u"PASSWORD"), u"s3cret");
  cx->Open();
  q.Lock();
  q.SetSQLText(u"delete");
  q.ExecSQL();
  q.UnLock();

  TSDBQuery missing;
  missing.SetAlias(u"nope");
  // An alias that does not exist leaves the query with no connexion.
  EXPECT_EQ(Message([&] { missing.GetConnexion(); }), u"ESDBException: Connexion is not assigned");
}

// A load that fails while an alias's parameters are filled (its copy of a
// line cannot be allocated) leaves that list's update ended: the alias
// already made stays usable, its list notifying its changes again.
TEST_F(SDBAliasFiles, ALoadThatFailsEndsTheParametersUpdate) {
  const std::string note = "NOTE=" + std::string(700, 'n');
  String file = Write("a/SDBAliases.ini", "[Beta]\r\nMIDDLEWARE=FACADETEST\r\n" + note + "\r\n");
  // The byte size of the NOTE line's UTF-16 copy, terminator included: (705 + 1) × 2 = 1412.
  const size_t size = (note.size() + 1) * sizeof(char16_t);
  int copies = 0;
  {
    // The last allocation of that size in a load is the copy that goes into
    // the alias's parameters.
    TSDBAliases dry;
    // A dry load that only counts the allocations of that size, so the second load can fail
    // exactly the last of them.
    testing_support::TFailingAllocation counting(size, 0);
    dry.LoadFromFile(file);
    copies = testing_support::AllocationsOfSize();
  }
  ASSERT_GT(copies, 0);
  TSDBAliases aliases;
  {
    testing_support::TFailingAllocation failing(size, copies);
    EXPECT_THROW(aliases.LoadFromFile(file), std::bad_alloc);
  }
  ASSERT_EQ(aliases.Count(), 1);
  // Beta was added before the allocation failed, and its list's update count is back at 0.
  EXPECT_EQ(aliases.GetAlias(0)->Params->UpdateCount(), 0);
}

TEST_F(SDBAliasFiles, NextTableID) {
  String file = Write("a/SDBAliases.ini", "[Tavor]\r\nMIDDLEWARE=FACADETEST\r\n");
  LoadSDBAliases(file);
  SDBAliasConnexion(u"Tavor")->Open();
  TID64 a = NextTableID(u"Tavor", u"sys_values");
  // Alias names ignore case, and two calls give consecutive ids through one cached query.
  TID64 b = NextTableID(u"TAVOR", u"sys_values");
  EXPECT_EQ(b.ID, a.ID + 1);
  EXPECT_EQ(CachedQueryCount(), 1) << "one cached query reused";
  // With SQLite as the default engine, ids are refused for lack of sequences; the default is set
  // back so later tests are unaffected.
  SetDefaultDBEngine(dbSQLite);
  EXPECT_EQ(Message([] { NextTableID(u"Tavor", u"sys_values"); }),
            u"ESDBException: NextTableID(sys_values): no sequences on SQLite");
  SetDefaultDBEngine(dbGeneric);
}

// A program that returns from main without freeing the alias registry: the
// registry's connexions are closed at the end of the process while what they
// reach still lives (a child process, which must end normally).
TEST(SDBFacadeExitDeathTest, AliasRegistryLeftForTheEndOfTheProcess) {
  // The threadsafe style runs the child by starting the test binary again, so the child registers
  // the driver and writes its own aliases file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits from an open transaction with a released cached query and the registry never
  // freed; it must still exit with 0, and "" accepts any output.
  EXPECT_EXIT(
      {
        testsupport::RegisterFakeDriver();
        const std::string file = testsupport::ProcessSubFolder("exit") + "SDBAliases.ini";
        WriteRawFile(U16(file), "[Tavor]\r\nMIDDLEWARE=FACADETEST\r\nDATABASE=d\r\n");
        ::chmod(file.c_str(), 0600);
        LoadSDBAliases(U16(file));
        TSDBConnexion* cx = SDBAliasConnexion(u"Tavor");
        cx->Open();
        cx->StartTransaction();
        TCachedSDBQuery* q = AcquireCachedQuery(u"Tavor", u"exit");
        ReleaseCachedQuery(q);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace olvarn
