#include "data/sqlite/query_log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/error_log.h"
#include "core/test_support/wait.h"
#include "data/sqlite/query_log_hook.h"
#include "data/sqlite/sqlite_test_util.h"
#include "data/test_support/failing_allocation.h"

namespace olvarn {
namespace {

using sqlitetest::NewDatabaseFile;
using sqlitetest::TPlainDB;
using testing_support::WaitUntil;

void Post(TDataBaseLoggerThread& writer, TDataBaseLogRequest* request) {
  TDataBaseLogRequest::Post(std::unique_ptr<TDataBaseLogRequest>(request), writer);
}

std::string Schema(TPlainDB& db) {
  return db.Value(
      "select group_concat(type || ':' || name, ' ') from (select type, name from sqlite_master where name not like 'sqlite_%' order by type, name)");
}

const char* const kFullSchema =
    "index:QUERIES_TRANSACTION index:queries_checkpoint_idx table:FALLBACK table:NAMES table:QUERIES "
    "table:TRANSACTIONS table:metadata";

// A file at format 101 or 102 as an older writer left it.
void MakeOldFile(const std::string& file, int version) {
  TPlainDB db(file);
  db.Exec("create table NAMES ( ID INTEGER PRIMARY KEY, NAME TEXT )");
  db.Exec("create table TRANSACTIONS (ID INTEGER PRIMARY KEY, DB_ID INTEGER,STARTED FLOAT, STOPPED FLOAT, NB_QUERIES INTEGER )");
  db.Exec("create table QUERIES ( T_S FLOAT, DB_ID INTEGER, TBL_ID INTEGER, TRANS_ID INTEGER,OP INTEGER, OP_ID INT64 )");
  db.Exec("create index QUERIES_TRANSACTION on QUERIES (TRANS_ID)");
  db.Exec("create table FALLBACK ( T_S FLOAT, DB_ID INTEGER, QUERY_SQL TEXT )");
  if (version == 102) db.Exec("create index queries_checkpoint_idx on queries (op_id)");  // an older form
  db.Exec("insert into NAMES (NAME) values ('MAIN')");
  db.Exec("insert into TRANSACTIONS (ID, DB_ID) values (41, 1)");
  db.Exec("PRAGMA user_version = " + std::to_string(version));
}

TEST(QueryLog, OpeningBringsEveryKnownFormatTo104) {
  for (int from : {0, 101, 102}) {
    SCOPED_TRACE(from);
    const std::string file = NewDatabaseFile();
    if (from) MakeOldFile(file, from);
    TDataBaseLogger logger;
    logger.Open(file);
    EXPECT_EQ(logger.RootTransactionID(), from ? 42 : 1);
    logger.Close();
    TPlainDB db(file);
    EXPECT_EQ(db.Int("PRAGMA user_version"), 104);
    EXPECT_EQ(Schema(db), kFullSchema);
    EXPECT_EQ(db.Value("select sql from sqlite_master where name = 'queries_checkpoint_idx'"),
              "CREATE INDEX queries_checkpoint_idx on queries (op_id) where cast(op_id as text)<>cast(op_id as integer)");
    if (from) {
      EXPECT_EQ(db.Value("select ID from NAMES where NAME = 'MAIN'"), "1");
    }
  }
  // Opening again changes nothing.
  const std::string file = NewDatabaseFile();
  { TDataBaseLogger(false).Open(file); }
  TDataBaseLogger again;
  again.Open(file);
  EXPECT_EQ(again.ExecSQL(u"PRAGMA user_version"), 104);
}

// A names dictionary that cannot be filled (its insert raises) fails the
// open, leaving neither its statement nor the connection behind (the leak
// check at the process's end sees both).
TEST(QueryLog, AnOpenThatFailsOnTheNamesLeavesNothingOpen) {
  const std::string file = NewDatabaseFile();
  const std::string name(1500, 'N');  // its text takes 1501 UTF-16 units, allocated once
  { TDataBaseLogger(false).Open(file); }  // a file of the current format
  {
    TPlainDB db(file);
    db.Exec("insert into NAMES (NAME) values ('" + name + "')");
  }
  TDataBaseLogger logger;
  {
    testing_support::TFailingAllocation failing((name.size() + 1) * sizeof(char16_t), 1);
    EXPECT_THROW(logger.Open(file), std::bad_alloc);
    EXPECT_EQ(testing_support::AllocationsOfSize(), 1);
  }
  EXPECT_FALSE(logger.Active());
  // The file is free again: another open reads the name.
  TDataBaseLogger again;
  again.Open(file);
  EXPECT_EQ(again.ExecSQL(u"select count(*) from NAMES"), 1);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the failed open left memory behind";
#endif
}

TEST(QueryLog, AnUnknownFormatIsRefused) {
  const std::string file = NewDatabaseFile();
  {
    TPlainDB db(file);
    db.Exec("PRAGMA user_version = 105");
  }
  TDataBaseLogger logger;
  try {
    logger.Open(file);
    FAIL() << "no exception";
  } catch (const EQueryLog& e) {
    EXPECT_EQ(e.Message(), u"Unsupported QueryLog DB format 105");
  }
  EXPECT_FALSE(logger.Active());
  EXPECT_THROW(TDataBaseLoggerThread(file, false), EQueryLog);
  TPlainDB db(file);
  EXPECT_EQ(db.Int("select count(*) from sqlite_master"), 0);
}

TEST(QueryLog, TransactionsCommittedRolledBackAndEmpty) {
  const std::string file = NewDatabaseFile();
  {
    TDataBaseLoggerThread writer(file, false);
    EXPECT_EQ(writer.RootTransactionID(), 1);
    Post(writer, new TDataBaseLogStartTransaction(u" main ", 1));  // empty, committed
    Post(writer, new TDataBaseLogCommit(u"main", 1));
    Post(writer, new TDataBaseLogStartTransaction(u"main", 2));  // two rows, committed
    Post(writer, new TDataBaseLogQuery(u"main", 2, u" orders ", opInsert, 10));
    Post(writer, new TDataBaseLogQuery(u"main", 2, u"Orders", opDelete, int64_t{1} << 40));
    Post(writer, new TDataBaseLogCommit(u"main", 2));
    Post(writer, new TDataBaseLogStartTransaction(u"archive", 3));  // rolled back
    Post(writer, new TDataBaseLogQuery(u"archive", 3, u"orders", opUpdate, 11));
    Post(writer, new TDataBaseLogRollback(u"archive", 3));
    Post(writer, new TDataBaseLogQuery(u"archive", 0, u"lines", opUpdate, 12));  // outside a transaction
    Post(writer, new TDataBaseLogFallback(u"main", 0, u"update x set y=1"));   // not kept
  }
  TPlainDB db(file);
  EXPECT_EQ(db.Value("select group_concat(ID || ':' || NB_QUERIES || ':' || (STOPPED >= STARTED), ' ') from TRANSACTIONS"),
            "2:2:1");
  EXPECT_EQ(db.Value("select group_concat(n.NAME || '.' || t.NAME || ':' || TRANS_ID || ':' || OP || ':' || OP_ID, ' ') "
                     "from (select * from QUERIES order by rowid) q join NAMES n on n.ID = q.DB_ID "
                     "join NAMES t on t.ID = q.TBL_ID"),
            "MAIN.ORDERS:2:0:10 MAIN.ORDERS:2:2:1099511627776 ARCHIVE.LINES:0:1:12");
  EXPECT_EQ(db.Int("select count(*) from NAMES"), 4);  // each name once
  EXPECT_EQ(db.Int("select count(*) from FALLBACK"), 0);
  // Reopened, the log goes on after its last transaction and knows its names.
  TDataBaseLoggerThread writer(file, true);
  EXPECT_EQ(writer.RootTransactionID(), 3);
  Post(writer, new TDataBaseLogFallback(u"main", 0, u"update x set y=1"));
  writer.WaitFor();
  EXPECT_EQ(db.Value("select n.NAME || ':' || QUERY_SQL from FALLBACK f join NAMES n on n.ID = f.DB_ID"),
            "MAIN:update x set y=1");
  EXPECT_EQ(db.Int("select count(*) from NAMES"), 4);
}

// A request that holds the writer until the test lets it go.
class TGateRequest : public TDataBaseLogRequest {
 public:
  TGateRequest(std::atomic<bool>& open) : TDataBaseLogRequest(u"main", 0), FOpen(open) {}
  void Write(TDataBaseLogger&) override {
    WaitUntil([this] { return FOpen.load(); });
  }

 private:
  std::atomic<bool>& FOpen;
};

std::mutex gCommitsLock;
std::vector<int> gCommits;  // total changes of the connection at each commit
int CountCommit(void* db) {
  std::lock_guard<std::mutex> guard(gCommitsLock);
  gCommits.push_back(sqlite3_total_changes(static_cast<sqlite3*>(db)));
  return 0;
}
size_t Commits() {
  std::lock_guard<std::mutex> guard(gCommitsLock);
  return gCommits.size();
}

TEST(QueryLog, ThreeThousandRequestsMakeOneCommit) {
  const std::string file = NewDatabaseFile();
  TDataBaseLoggerThread writer(file, false);
  sqlite3* db = writer.Logger().DB();
  const int before = sqlite3_total_changes(db);
  sqlite3_commit_hook(db, &CountCommit, db);
  std::atomic<bool> open{false};
  // The gate and 2999 rows fill one batch; the 3001st request goes in the next.
  Post(writer, new TGateRequest(open));
  for (int i = 1; i <= 3000; ++i) Post(writer, new TDataBaseLogQuery(u"main", 0, u"t", opInsert, i));
  open = true;
  TPlainDB other(file);
  ASSERT_TRUE(WaitUntil([&] { return other.Int("select count(*) from QUERIES") == 3000; }));
  ASSERT_TRUE(WaitUntil([&] { return Commits() >= 2; }));
  writer.WaitFor();
  std::lock_guard<std::mutex> guard(gCommitsLock);
  // After the idle commit of the last row, the end of the writer commits an empty transaction.
  ASSERT_GE(gCommits.size(), 2u);
  EXPECT_EQ(gCommits[0] - before, 2999 + 2);  // 2999 rows and the names "MAIN" and "T"
  EXPECT_EQ(gCommits[1] - before, 3000 + 2);
}

TEST(QueryLog, TheWriterThreadIsNamed) {
  TDataBaseLoggerThread writer(NewDatabaseFile(), false);
  EXPECT_TRUE(WaitUntil([] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "DataBase Logger") return true;
    }
    return false;
  }));
}

std::mutex gLogLock;
std::vector<String> gLogged;
void CaptureLog(const String&, const String& summary, const String& details, const std::vector<RawByteString>&) {
  std::lock_guard<std::mutex> guard(gLogLock);
  gLogged.push_back(summary + u"|" + details);
}

// A write that fails stops the writer: the failure is logged, what was queued
// is freed (the leak checker sees it), and every later request is refused
// instead of piling up.
TEST(QueryLog, AFailedWriteStopsTheWriterAndLaterPostsFail) {
  RegisterLogRequestProcedure(&CaptureLog);
  const std::string file = NewDatabaseFile();
  TDataBaseLoggerThread writer(file, false);
  Post(writer, new TDataBaseLogQuery(u"main", 0, u"t", opInsert, 1));
  TPlainDB other(file);
  ASSERT_TRUE(WaitUntil([&] { return other.Int("select count(*) from QUERIES") == 1; }));
  // Another connection holds the write lock: the writer's next insert is refused.
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  // The writer may stop while these are posted: the rest are refused.
  try {
    for (int i = 2; i <= 50; ++i) Post(writer, new TDataBaseLogQuery(u"main", 0, u"t", opInsert, i));
  } catch (const EQueryLog&) {
  }
  ASSERT_TRUE(WaitUntil([&] { return writer.Failed(); }));
  EXPECT_EQ(writer.FailureMessage(), u"ESQLite: database is locked");
  try {
    Post(writer, new TDataBaseLogQuery(u"main", 0, u"t", opInsert, 99));
    FAIL() << "no exception";
  } catch (const EQueryLog& e) {
    EXPECT_EQ(e.Message(), u"DataBase Logger stopped on an error: ESQLite: database is locked");
  }
  other.Exec("ROLLBACK");
  writer.WaitFor();
  UnregisterLogRequestProcedure(&CaptureLog);
  std::lock_guard<std::mutex> guard(gLogLock);
  EXPECT_NE(std::find(gLogged.begin(), gLogged.end(),
                      u"DataBase Logger stopped on an error|ESQLite: database is locked"),
            gLogged.end());
  EXPECT_EQ(other.Int("select count(*) from QUERIES"), 1);
}

TEST(QueryLog, PostsAfterTerminateAreRefusedAndEarlierOnesWritten) {
  const std::string file = NewDatabaseFile();
  TDataBaseLoggerThread writer(file, false);
  for (int i = 1; i <= 100; ++i) Post(writer, new TDataBaseLogQuery(u"main", 0, u"t", opInsert, i));
  writer.Terminate();
  EXPECT_THROW(Post(writer, new TDataBaseLogQuery(u"main", 0, u"t", opInsert, 101)), EQueryLog);
  writer.WaitFor();
  EXPECT_FALSE(writer.Failed());
  TPlainDB db(file);
  EXPECT_EQ(db.Int("select count(*) from QUERIES"), 100);
}

}  // namespace
}  // namespace olvarn
