/*
 * Tests the query-log hook against a fake driver connection whose queries return the ids in
 * gIdRows. They check the chain each statement yields, that a failing statement posts nothing,
 * that transaction ids come from one shared counter, and that a checkpoint is durable on return or
 * times out. The fixture opens a served connection on a middleware registered once and wires the
 * hook's three events. Posted requests are kept as Describe text, and lent queries are counted so
 * TearDown can check each was given back. Chain runs LogExecSQL without posting, so its result is
 * what the owner would post.
 */
#include "data/sqlite/query_log_hook.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/code_page.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "data/sdb_middleware.h"
#include "data/sdb_query.h"
#include "data/sqlite/sqlite_test_util.h"
#include "data/test_support/sdb_test_support.h"

namespace olvarn {

// A driver query whose rows are the ids of gIdRows (one Int64 column "ID"); it
// records its SQL (as comma text) and the value of its first parameter.
std::vector<int64_t> gIdRows;
std::vector<String> gIdQueries;  // "sql|id parameter"

// The single never-null Int64 column "ID"; TIdQuery copies each row's id from gIdRows into Value.
class TIdField : public TSDBField {
  OLVARN_CLASS(TIdField)
 public:
  TSDBFieldType DataType() override { return SDBftInt64; }
  String FieldName() override { return u"ID"; }
  bool IsNull() override { return false; }
  int64_t AsInt64() override { return Value; }
  int64_t Value = 0;
};

class TIdQuery : public testsupport::TFakeQuery {
  OLVARN_CLASS(TIdQuery)
 public:
  // SQL containing "broken" throws before it is recorded, so a failing select leaves gIdQueries
  // unchanged. Otherwise the ID field is rebuilt and shows the first row; with gIdRows empty it
  // keeps 0 and Eof is already true.
  void Open(int32_t&) override {
    if (FSQL.find(u"broken") != String::npos) throw Exception(u"no such table: broken");
    gIdQueries.push_back(FSQL + u"|" + (ParamCount() ? ParamByIndex(0)->GetStrDebugValue() : String()));
    FRow = 0;
    FActive = true;
    ClearFields();
    auto f = std::make_unique<TIdField>();
    FId = f.get();
    AddField(std::move(f));
    if (!gIdRows.empty()) FId->Value = gIdRows[0];
  }
  // Past the last row the field keeps its previous value, but Eof is true, so it is never read.
  void Next() override {
    if (++FRow < static_cast<int>(gIdRows.size())) FId->Value = gIdRows[FRow];
  }
  bool Eof() override { return FRow >= static_cast<int>(gIdRows.size()); }
  TIdField* FId = nullptr;
};

OLVARN_IMPLEMENT_CLASS(TIdField, TSDBField)
OLVARN_IMPLEMENT_CLASS(TIdQuery, testsupport::TFakeQuery)

namespace {

using sqlitetest::NewDatabaseFile;
using sqlitetest::TPlainDB;

// Renders a request as "Q db tx op table id", "F sql", or "S", "C" or "R" with the transaction id,
// and "?" for any other kind. For example, an update of orders row 5 outside a transaction reads
// "Q MAIN 0 1 ORDERS 5"; the expectations show names upper-cased.
String Describe(const TDataBaseLogRequest& r) {
  if (auto* q = dynamic_cast<const TDataBaseLogQuery*>(&r))
    return u"Q " + r.DataBase() + u" " + IntToStr(r.Transaction()) + u" " + IntToStr(q->Operation()) + u" " +
           q->Table() + u" " + IntToStr(q->ID());
  if (auto* f = dynamic_cast<const TDataBaseLogFallback*>(&r)) return u"F " + f->QuerySQL;
  if (dynamic_cast<const TDataBaseLogStartTransaction*>(&r)) return u"S " + IntToStr(r.Transaction());
  if (dynamic_cast<const TDataBaseLogCommit*>(&r)) return u"C " + IntToStr(r.Transaction());
  if (dynamic_cast<const TDataBaseLogRollback*>(&r)) return u"R " + IntToStr(r.Transaction());
  return u"?";
}

class QueryLogHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // A function-local static, so the middleware is registered once per process however many tests
    // run SetUp.
    static const bool registered = [] {
      RegisterMiddleware(u"QLOGTEST", &testsupport::TFakeConnection::StaticClass(), &TIdQuery::StaticClass());
      return true;
    }();
    (void)registered;
    cx = std::make_unique<TSDBConnexion>();
    cx->Name = u"served";
    cx->SetMiddleware(u"QLOGTEST");
    cx->Params().SetCommaText(u"DATABASE=x");
    cx->Open();
    hook.QueryLogDB = u"main";
    hook.OnPostLogRequest = [this](std::unique_ptr<TDataBaseLogRequest> r) { posted.push_back(Describe(*r)); };
    // Each acquire creates a fresh locked query on the served connection and counts it as lent.
    // Each release checks it got that same query back, unlocks it and uncounts it. TearDown's lent
    // == 0 therefore proves every acquire was paired with a release, including on the paths that
    // throw.
    hook.OnAcquireSDBQuery = [this] {
      query = std::make_unique<TSDBQuery>();
      query->SetConnexion(cx.get());
      query->Lock();
      ++lent;
      return query.get();
    };
    hook.OnReleaseSDBQuery = [this](TSDBQuery* q) {
      EXPECT_EQ(q, query.get());
      q->UnLock();
      --lent;
    };
    gIdRows.clear();
    gIdQueries.clear();
  }
  void TearDown() override {
    EXPECT_EQ(lent, 0);
    query.reset();
    cx->Close();
  }
  // The chain is a temporary destroyed here, never posted, so posted stays empty.
  std::vector<String> Chain(const String& sql, const TQueryLogParamList& params) {
    std::vector<String> r;
    for (const auto& request : hook.LogExecSQL(sql, params)) r.push_back(Describe(*request));
    return r;
  }

  std::unique_ptr<TSDBConnexion> cx;
  std::unique_ptr<TSDBQuery> query;
  int lent = 0;
  TQueryLogSDBHelper hook;
  std::vector<String> posted;
};

// A "where" inside quotes, brackets or parentheses never ends the search, so a statement whose
// only where is nested gives ''. A statement beginning with where also gives ''.
TEST(QueryLogHookWhere, ExtractWhereClause) {
  const struct {
    const char16_t* sql;
    const char16_t* where;
  } cases[] = {
      {u"delete from T where id=1", u"id=1"},
      {u"update T set A='x where y' where ID = 3 ", u"ID = 3"},
      {u"update T set A=\"where\" where id=:id", u"id=:id"},
      {u"update [where] set A=1 WHERE id in (3,4)", u"id in (3,4)"},
      {u"delete from T where id in (select id from U where B=2)", u"id in (select id from U where B=2)"},
      {u"update T set A=(select B from U where C=1)", u""},
      {u"update T set A='where'", u""},
      {u"where id=1", u""},
      {u"delete from T", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(TQueryLogSDBHelper::ExtractWhereClause(c.sql), c.where) << U8(c.sql);
}

// rid shows a 64-bit id (1 << 40 = 1099511627776) passing unchanged. The in-list case shows that
// ',' and ';' both separate ids and that the chain lists them last first: 3, 4;5 becomes 5, 4, 3.
TEST_F(QueryLogHook, StatementsBecomeRowRequests) {
  const TQueryLogParamList idInt{{u"ID", SDBftInteger, Variant(int32_t{5})}};
  const TQueryLogParamList idText{{u"id", SDBftString, Variant(u"5")}};
  const TQueryLogParamList rid{{u"a", SDBftString, Variant(u"x")}, {u"RID", SDBftInt64, Variant(int64_t{1} << 40)}};
  const TQueryLogParamList none;
  const TQueryLogParamList idNull{{u"id", SDBftInt64, Variant::Null()}};
  const struct {
    const char16_t* sql;
    const TQueryLogParamList& params;
    std::vector<String> chain;
  } cases[] = {
      {u"insert into orders (id, a) values (:id, 1)", idInt, {u"Q MAIN 0 0 ORDERS 5"}},
      {u"INSERT INTO orders(id) values (:id)", idText, {u"Q MAIN 0 0 ORDERS 5"}},
      {u"insert into orders (a) values (1)", none,
       {u"F !!! DoInsertInto id param missing\r\ninsert into orders (a) values (1)"}},
      {u"insert into orders", idInt, {u"F !!! DoInsertInto table not parsed\r\ninsert into orders"}},
      // A note of a failure holds no password.
      {u"insert into users (login, pwd) values ('a', 'Hunter5Secret')", none,
       {u"F !!! DoInsertInto id param missing\r\ninsert into users (login, pwd) values ('a', ######)"}},
      // An id without a value names no row: logged as text, the statement still runs.
      {u"insert into orders (id) values (:id)", idNull,
       {u"F !!! DoInsertInto id param missing\r\ninsert into orders (id) values (:id)"}},
      {u"update orders set a=1 where id=:id", idInt, {u"Q MAIN 0 1 ORDERS 5"}},
      {u"update orders set a=1\r\nwhere id=17", none, {u"Q MAIN 0 1 ORDERS 17"}},
      {u"update orders set a=:a where (id=:rid)", rid, {u"Q MAIN 0 1 ORDERS 1099511627776"}},
      {u"update orders set a='id in (1)' where ID in (3, 4;5)", none,
       {u"Q MAIN 0 1 ORDERS 5", u"Q MAIN 0 1 ORDERS 4", u"Q MAIN 0 1 ORDERS 3"}},
      {u"delete from orders where id in (3,4)", none, {u"Q MAIN 0 2 ORDERS 4", u"Q MAIN 0 2 ORDERS 3"}},
      {u"delete from orders where id = 'where'", none,
       {u"F delete from orders where id = 'where'", u"Q MAIN 0 2 ORDERS 21", u"Q MAIN 0 2 ORDERS 22"}},
      {u"update orders set a=1", none, {u"F !!! DoUpdate parse where failed\r\nupdate orders set a=1"}},
      {u"update  set a=1 where id=1", none, {u"F !!! DoUpdate parse table failed\r\nupdate  set a=1 where id=1"}},
      {u"select * from orders", none, {u"F !!! DoLogExecSQL unsupported SQL\r\nselect * from orders"}},
      {u"", none, {}},
  };
  // Where clauses the hook cannot resolve are answered by selecting ids through the lent query,
  // which yields these two rows. So "id = 'where'" gives the plain fallback (no "!!!") and then
  // rows 21 and 22.
  gIdRows = {21, 22};
  for (const auto& c : cases) EXPECT_EQ(Chain(c.sql, c.params), c.chain) << U8(c.sql);
  EXPECT_TRUE(posted.empty());  // nothing goes out before the owner posts the chain
}

// A text id is not a row id, so the statement is logged as a fallback and its rows are selected
// with its where text and parameters. gIdQueries shows the select received the bound value 8.
TEST_F(QueryLogHook, RowsAreLookedUpWithTheStatementsParameters) {
  gIdRows = {8, 9};
  // The id parameter is text, so the rows are selected.
  const TQueryLogParamList idText{{u"id", SDBftString, Variant(u"8")}};
  EXPECT_EQ(Chain(u"update orders set a=1 where id=:id", idText),
            (std::vector<String>{u"F update orders set a=1 where id=:id", u"Q MAIN 0 1 ORDERS 8", u"Q MAIN 0 1 ORDERS 9"}));
  EXPECT_EQ(gIdQueries, std::vector<String>{u"\"select id from orders where id=:id\"|8"});
  // A delete without where selects every row.
  EXPECT_EQ(Chain(u"delete from orders", {}).size(), 3u);
  EXPECT_EQ(gIdQueries.back(), u"\"select id from orders\"|");
  // A select that fails is logged as a failed fallback.
  EXPECT_EQ(Chain(u"delete from broken where a=1", {}),
            (std::vector<String>{u"F delete from broken where a=1",
                                 u"F !!! no such table: broken\r\nselect id from broken where a=1"}));
}

// The delete's chain is dropped when execute throws. The select throws the same way, so its failed
// fallback never goes out. Only the insert's row lands between S and C, and LogCommit resets the
// transaction id to 0.
TEST_F(QueryLogHook, AFailingStatementPostsNothing) {
  const TQueryLogParamList id{{u"id", SDBftInt64, Variant(int64_t{3})}};
  hook.LogStartTransaction();
  const int64_t tx = hook.QueryLogTransactionID;
  EXPECT_THROW(hook.LogAndExecSQL(u"delete from orders where id=:id", id, [] { throw Exception(u"refused"); }),
               Exception);
  EXPECT_THROW(hook.LogAndExecSQL(u"select 1", id, [] { throw Exception(u"refused"); }), Exception);
  int ran = 0;
  hook.LogAndExecSQL(u"insert into lines (id) values (:id)", id, [&] { ++ran; });
  hook.LogCommit();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(hook.QueryLogTransactionID, 0);
  const String t = IntToStr(tx);
  EXPECT_EQ(posted, (std::vector<String>{u"S " + t, u"Q MAIN " + t + u" 0 LINES 3", u"C " + t}));
}

TEST_F(QueryLogHook, TransactionIdsComeFromOneCounter) {
  TQueryLogSDBHelper::SetBaseTransactionID(500);
  // The copy has its own QueryLogTransactionID but draws from the same static counter. The starts
  // get 501 and 502, and each helper closes its own id.
  TQueryLogSDBHelper other = hook;
  hook.LogStartTransaction();
  other.LogStartTransaction();
  hook.LogRollback();
  other.LogCommit();
  EXPECT_EQ(posted, (std::vector<String>{u"S 501", u"S 502", u"R 501", u"C 502"}));
}

TEST_F(QueryLogHook, ACheckpointIsDurableWhenItReturns) {
  const std::string file = NewDatabaseFile();
  TDataBaseLoggerThread writer(file, false);
  // The real writer thread receives the requests here, so LogCheckpoint can be confirmed and
  // returns only after the rows are committed.
  hook.OnPostLogRequest = [&](std::unique_ptr<TDataBaseLogRequest> r) { TDataBaseLogRequest::Post(std::move(r), writer); };
  const TQueryLogParamList id{{u"id", SDBftInt64, Variant(int64_t{3})}};
  hook.LogAndExecSQL(u"insert into lines (id) values (:id)", id, [] {});
  const TGUID guid = hook.LogCheckpoint(u"peer-1");
  std::string hex;
  const auto* b = reinterpret_cast<const unsigned char*>(&guid);
  // Each byte becomes two upper-case hex digits, high nibble first, in memory order. This is the
  // form SQLite's hex() gives for the blob stored as the checkpoint's OP_ID; for example, byte
  // 0x3A gives "3A".
  for (int i = 0; i < 16; ++i) {
    hex += "0123456789ABCDEF"[b[i] >> 4];
    hex += "0123456789ABCDEF"[b[i] & 15];
  }
  // Seen at once from another connection: committed before the call returned.
  TPlainDB other(file);
  EXPECT_EQ(other.Value("select group_concat(t.NAME || ':' || OP || ':' || (case typeof(OP_ID) when 'blob' then hex(OP_ID) else OP_ID end), ' ') from QUERIES q "
                        "join NAMES t on t.ID = q.TBL_ID"),
            "LINES:0:3 $Check_peer-1:0:" + hex);
  // The partial index holds the checkpoint rows only.
  EXPECT_EQ(other.Int("select count(*) from QUERIES indexed by queries_checkpoint_idx "
                      "where cast(op_id as text)<>cast(op_id as integer)"),
            1);
}

TEST_F(QueryLogHook, AnUnconfirmedCheckpointTimesOut) {
  // Every request is discarded, so the checkpoint never arrives and LogCheckpoint raises after its
  // 3000 ms wait.
  hook.OnPostLogRequest = [](std::unique_ptr<TDataBaseLogRequest>) {};  // never written
  try {
    hook.LogCheckpoint(u"peer-2");
    FAIL() << "no exception";
  } catch (const EQueryLog& e) {
    EXPECT_TRUE(StrBeginsWith(e.Message(), u"LogCheckpoint confirmation timed out (peer-2, {")) << U8(e.Message());
    // The braced GUID text adds 38 characters: 32 hex digits, 4 hyphens and 2 braces.
    EXPECT_EQ(e.Message().size(), String(u"LogCheckpoint confirmation timed out (peer-2, )").size() + 38);
  }
}

}  // namespace
}  // namespace olvarn
