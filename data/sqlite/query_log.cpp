/*
 * Writes the query log to a SQLite file. TDataBaseLogger opens the file, moves the schema forward
 * one version at a time to 104, loads the NAMES table into a dictionary and prepares the
 * statements that every Write method reuses. Requests are stamped with the UTC time and an
 * upper-cased name on the thread that builds them, then queued through
 * TDataBaseLoggerThread::Enqueue. The single writer thread takes the whole queue at once and calls
 * each request's Write inside an open transaction. It commits after 3000 requests, after 500 ms of
 * idleness, or right after a checkpoint request, and it runs a full WAL checkpoint every 101st
 * commit. A null queue entry ends the loop. A failure marks the writer dead, drops the queued
 * requests and tries to commit what was already written.
 */
#include "data/sqlite/query_log.h"

#include <pthread.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>

#include "core/date_time.h"
#include "core/code_page.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/scope_exit.h"

namespace olvarn {

namespace {

// Once this many requests have been written, the open transaction is committed.
constexpr int32_t kRequestsPerCommit = 3000;
// After this many plain commits, the next commit also runs a full WAL checkpoint: the counter
// falls from 100 to 0, and the 101st commit resets it.
constexpr int32_t kCommitsPerCheckpoint = 100;
// This is how long the writer waits for new requests before it commits work that has been written
// but not yet committed.
constexpr auto kIdleWait = std::chrono::milliseconds(500);

// Names are trimmed and upper-cased, so " orders" and "ORDERS" share one NAMES row.
String LogName(const String& name) { return UpperCase(Trim(name)); }

// The GUID's 16 in-memory bytes are stored as a blob in OP_ID, unlike the integer row ids of other
// QUERIES rows.
RawByteString GUIDBytes(const TGUID& guid) {
  static_assert(sizeof(TGUID) == 16);
  RawByteString bytes(16, '\0');
  std::memcpy(bytes.data(), &guid, 16);
  return bytes;
}

}  // namespace

// ---- the log file ------------------------------------------------------------------

TDataBaseLogger::~TDataBaseLogger() { TDataBaseLogger::Close(); }

// The version is written to the file and also to v, so the next step of UpgradeSchema sees the
// step just done.
void TDataBaseLogger::SetVersion(int32_t& v, int32_t value) {
  Exec(u"PRAGMA user_version = " + IntToStr(value));
  v = value;
}

// The checks are chained ifs, not else-ifs, so a single call can walk a new file from 0 through
// 100, 101 and 103 up to 104. Version 102 takes the same step as 101.
void TDataBaseLogger::UpgradeSchema() {
  int32_t v = Exec(u"PRAGMA user_version");
  if (v == 0) {
    Exec(u"create table NAMES ( ID INTEGER PRIMARY KEY, NAME TEXT )");
    Exec(u"create table TRANSACTIONS (ID INTEGER PRIMARY KEY, DB_ID INTEGER,STARTED FLOAT, STOPPED FLOAT, "
         u"NB_QUERIES INTEGER )");
    Exec(u"create table QUERIES ( T_S FLOAT, DB_ID INTEGER, TBL_ID INTEGER, TRANS_ID INTEGER,OP INTEGER, "
         u"OP_ID INT64 )");
    Exec(u"create index QUERIES_TRANSACTION on QUERIES (TRANS_ID)");
    SetVersion(v, 100);
  }
  if (v == 100) {
    Exec(u"create table FALLBACK ( T_S FLOAT, DB_ID INTEGER, QUERY_SQL TEXT )");
    SetVersion(v, 101);
  }
  if (v == 101 || v == 102) {
    // The drop comes first, so a 102 file that already has the index does not fail on create.
    Exec(u"drop index if exists queries_checkpoint_idx");
    Exec(u"create index queries_checkpoint_idx on queries (op_id) where cast(op_id as text)<>cast(op_id as integer)");
    SetVersion(v, 103);
  }
  if (v == 103) {
    Exec(u"create table metadata (name TEXT PRIMARY KEY, value TEXT)");
    SetVersion(v, 104);
  }
  // Only version 104 gets past this point; for example, a file at 105 or at 50 raises.
  if (v != QueryLogFormatVersion) throw EQueryLog(Format(u"Unsupported QueryLog DB format %d", {v}));
}

void TDataBaseLogger::Open(const RawByteString& fileName, TSQLiteOpenOptions options) {
  TSQLiteBase::Open(fileName, options);
  // Until Dismiss is called at the end of Open, any throw from the upgrade, the dictionary load or
  // a Prepare closes the connection again.
  TScopeExit closeOnFailure([this] { Close(); });
  UpgradeSchema();
  // The first id given out is one above every transaction id already stored in the file.
  FRootTransactionID = ExecSQL(u"select max(ROWID) from TRANSACTIONS") + 1;
  FNamesDictionary.clear();
  {
    sqlite3_stmt* names = Prepare(u"select ID, NAME from NAMES");
    // Finalised on every road out (a dictionary insert that raises included),
    // before the connection may be closed.
    TScopeExit finalizeNames([&names] { Finalize(names); });
    int rc;
    // Rows are read until step stops returning SQLITE_ROW; any result other than SQLITE_DONE
    // raises.
    while ((rc = sqlite3_step(names)) == SQLITE_ROW) {
      const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(names, 1));
      // A NULL NAME is stored in the dictionary as the empty string.
      FNamesDictionary[text ? String(text) : String()] = sqlite3_column_int64(names, 0);
    }
    if (rc != SQLITE_DONE) RaiseLastError();
  }
  // RETURNING ID gives the new row's id straight from the insert, which GetNameID then caches.
  FInsertNameStatement = Prepare(u"insert into NAMES (NAME) VALUES (?) RETURNING ID");
  FInsertQueryStatement =
      Prepare(u"insert into QUERIES (T_S, DB_ID, TBL_ID, TRANS_ID, OP, OP_ID) values (?, ?, ?, ?, ?, ?)");
  FInsertTransactionStatement = Prepare(u"insert into TRANSACTIONS (ID, STARTED, DB_ID) values (?, ?, ?)");
  FUpdateTransactionStatement = Prepare(u"update TRANSACTIONS set STOPPED=?, NB_QUERIES=? where ID=?");
  FDeleteTransactionStatement = Prepare(u"delete from TRANSACTIONS where ID=?");
  FDeleteQueriesStatement = Prepare(u"delete from QUERIES where TRANS_ID=?");
  FCountQueriesStatement = Prepare(u"select count(*) from QUERIES where TRANS_ID=?");
  FInsertFallbackStatement = Prepare(u"insert into FALLBACK (T_S, DB_ID, QUERY_SQL) values (?, ?, ?)");
  closeOnFailure.Dismiss();
}

void TDataBaseLogger::FinalizeStatements() {
  for (sqlite3_stmt** s : {&FInsertNameStatement, &FInsertQueryStatement, &FInsertTransactionStatement,
                           &FUpdateTransactionStatement, &FDeleteTransactionStatement, &FDeleteQueriesStatement,
                           &FCountQueriesStatement, &FInsertFallbackStatement})
    Finalize(*s);
}

// Statements are finalised before the base Close, because SQLite will not close a connection that
// still has unfinalised statements.
void TDataBaseLogger::Close() {
  FinalizeStatements();
  FNamesDictionary.clear();
  TSQLiteBase::Close();
}

// The values are bound to the statement's parameters in list order.
int64_t TDataBaseLogger::Step(sqlite3_stmt* statement, std::initializer_list<Variant> values) {
  return StepStatement(statement, values.begin(), static_cast<int32_t>(values.size()));
}

int64_t TDataBaseLogger::GetNameID(const String& name) {
  const auto found = FNamesDictionary.find(name);
  if (found != FNamesDictionary.end()) return found->second;
  // When the insert throws, the dictionary is left unchanged, so the next call tries the insert
  // again.
  const int64_t id = Step(FInsertNameStatement, {Variant(name)});
  FNamesDictionary.emplace(name, id);
  return id;
}

void TDataBaseLogger::WriteQuery(double timeStamp, const String& dataBase, const String& table, int64_t transaction,
                                 TDataBaseLogOperation operation, int64_t id) {
  const int64_t db = GetNameID(dataBase);
  const int64_t tbl = GetNameID(table);
  // The one statement of almost every request: bound directly.
  sqlite3_stmt* s = FInsertQueryStatement;
  // TResetter resets the statement and clears its bindings on every way out, including a failed
  // bind, so the next WriteQuery starts from a clean statement.
  struct TResetter {
    sqlite3_stmt* s;
    ~TResetter() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } resetter{s};
  Check(sqlite3_bind_double(s, 1, timeStamp));
  Check(sqlite3_bind_int64(s, 2, db));
  Check(sqlite3_bind_int64(s, 3, tbl));
  Check(sqlite3_bind_int64(s, 4, transaction));
  Check(sqlite3_bind_int(s, 5, static_cast<int>(operation)));
  Check(sqlite3_bind_int64(s, 6, id));
  if (sqlite3_step(s) != SQLITE_DONE) RaiseLastError();
}

void TDataBaseLogger::WriteStartTransaction(double timeStamp, const String& dataBase, int64_t transaction) {
  const int64_t db = GetNameID(dataBase);
  Step(FInsertTransactionStatement, {Variant(transaction), Variant(timeStamp), Variant(db)});
}

void TDataBaseLogger::WriteCommit(double timeStamp, int64_t transaction) {
  // This counts the QUERIES rows of the transaction. For example, transaction 42 with three rows
  // gets STOPPED set and NB_QUERIES=3, while a transaction with no rows has its TRANSACTIONS row
  // deleted.
  const int64_t count = Step(FCountQueriesStatement, {Variant(transaction)});
  if (count > 0)
    Step(FUpdateTransactionStatement, {Variant(timeStamp), Variant(count), Variant(transaction)});
  else
    Step(FDeleteTransactionStatement, {Variant(transaction)});
}

void TDataBaseLogger::WriteRollback(int64_t transaction) {
  // The query rows are removed first, then the transaction row, so no QUERIES row is left pointing
  // at a missing transaction.
  Step(FDeleteQueriesStatement, {Variant(transaction)});
  Step(FDeleteTransactionStatement, {Variant(transaction)});
}

void TDataBaseLogger::WriteFallback(double timeStamp, const String& dataBase, const String& sql) {
  // With fallbacks off, the request is still used up by the writer but nothing is written.
  if (!FLogFallbacks) return;
  const int64_t db = GetNameID(dataBase);
  Step(FInsertFallbackStatement, {Variant(timeStamp), Variant(db), Variant(sql)});
}

void TDataBaseLogger::WriteCheckpoint(double timeStamp, const String& dataBase, const TGUID& guid,
                                      const String& requester) {
  const int64_t db = GetNameID(dataBase);
  // Each requester gets its own NAMES entry, "$Check_<requester>". The mark is stored with
  // TRANS_ID 0, OP insert and the GUID bytes as OP_ID.
  const int64_t tbl = GetNameID(u"$Check_" + requester);
  Step(FInsertQueryStatement, {Variant(timeStamp), Variant(db), Variant(tbl), Variant(int64_t{0}),
                               Variant(int32_t{opInsert}), Variant(GUIDBytes(guid))});
  // The commit makes the mark durable. Beginning a new transaction right after means the writer
  // loop still finds a transaction open.
  Commit();
  BeginTransaction();
}

// ---- requests ----------------------------------------------------------------------

TDataBaseLogRequest::TDataBaseLogRequest(const String& dataBase, int64_t transaction)
    : FTimeStamp(NowUTC()), FDataBase(LogName(dataBase)), FTransaction(transaction) {}

void TDataBaseLogRequest::Post(std::unique_ptr<TDataBaseLogRequest> request, TDataBaseLoggerThread& writer) {
  // The writer is recorded before Enqueue, which may throw; in that case the request, already
  // moved into Enqueue's parameter, is freed.
  request->FLogger = &writer;
  writer.Enqueue(std::move(request));
}

TDataBaseLogQuery::TDataBaseLogQuery(const String& dataBase, int64_t transaction, const String& table,
                                     TDataBaseLogOperation operation, int64_t id)
    : TDataBaseLogRequest(dataBase, transaction), FTable(LogName(table)), FID(id), FOperation(operation) {}

void TDataBaseLogQuery::Write(TDataBaseLogger& logger) {
  logger.WriteQuery(FTimeStamp, FDataBase, FTable, FTransaction, FOperation, FID);
}

void TDataBaseLogStartTransaction::Write(TDataBaseLogger& logger) {
  logger.WriteStartTransaction(FTimeStamp, FDataBase, FTransaction);
}

void TDataBaseLogCommit::Write(TDataBaseLogger& logger) { logger.WriteCommit(FTimeStamp, FTransaction); }

void TDataBaseLogRollback::Write(TDataBaseLogger& logger) { logger.WriteRollback(FTransaction); }

void TDataBaseLogFallback::Write(TDataBaseLogger& logger) { logger.WriteFallback(FTimeStamp, FDataBase, QuerySQL); }

bool TDataBaseLogCheckpointSignaler::Signaled() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FSignaled;
}

// The flag is set under the lock, and the waiters are notified after the lock is released.
void TDataBaseLogCheckpointSignaler::SetSignal() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FSignaled = true;
  }
  FChanged.notify_all();
}

bool TDataBaseLogCheckpointSignaler::WaitFor(int64_t milliseconds) const {
  std::unique_lock<std::mutex> lock(FLock);
  // The predicate catches a signal that was set before the wait began, and it ignores spurious
  // wakeups.
  return FChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FSignaled; });
}

TDataBaseLogCheckpoint::TDataBaseLogCheckpoint(const String& dataBase, const TGUID& guid, String requester,
                                               std::shared_ptr<TDataBaseLogCheckpointSignaler> signaler)
    : TDataBaseLogRequest(dataBase, 0), FGUID(guid), FRequester(std::move(requester)), FSignaler(std::move(signaler)) {}

void TDataBaseLogCheckpoint::Write(TDataBaseLogger& logger) {
  logger.WriteCheckpoint(FTimeStamp, FDataBase, FGUID, FRequester);
  // The signal is set only after WriteCheckpoint has committed, so a waiter that wakes knows the
  // mark is on disk.
  if (FSignaler) FSignaler->SetSignal();
}

// ---- the writer thread -------------------------------------------------------------

TDataBaseLoggerThread::TDataBaseLoggerThread(const RawByteString& logFileName, bool logFallbacks)
    : FLogFileName(logFileName), FLogger(std::make_unique<TDataBaseLogger>(logFallbacks)) {
  // The file is opened on the constructing thread, so a bad file or an unknown format raises from
  // the constructor before any thread starts.
  FLogger->Open(FLogFileName);
  FRootTransactionID = FLogger->RootTransactionID();
  // The thread starts last, once FLogger and the root id are both set.
  FThread = std::thread([this] { Execute(); });
}

TDataBaseLoggerThread::~TDataBaseLoggerThread() {
  // WaitFor joins the thread. Only after that are the leftover queue and the logger destroyed,
  // which closes the file.
  WaitFor();
  FQueue.clear();
  FLogger.reset();
}

void TDataBaseLoggerThread::Terminate() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Repeated calls do nothing. The null marker is queued behind every request already posted, so
    // those are written first. When the writer is already dead, no marker is queued, because its
    // loop has ended.
    if (FStopQueued) return;
    FStopQueued = true;
    if (!FDead) FQueue.push_back(nullptr);
  }
  FWake.notify_one();
}

void TDataBaseLoggerThread::WaitFor() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

bool TDataBaseLoggerThread::Failed() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FDead;
}

String TDataBaseLoggerThread::FailureMessage() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFailure;
}

void TDataBaseLoggerThread::Enqueue(std::unique_ptr<TDataBaseLogRequest> request) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // A refused request is freed when the throw unwinds this call.
    if (FDead) throw EQueryLog(u"DataBase Logger stopped on an error: " + FFailure);
    if (FStopQueued) throw EQueryLog(u"DataBase Logger is terminated");
    // The writer waits only on an empty queue.
    wake = FQueue.empty();
    FQueue.push_back(std::move(request));
  }
  // Even a missed wakeup would only delay the writer: the wait's predicate and its 500 ms timeout
  // both recheck the queue.
  if (wake) FWake.notify_one();
}

// Fail marks the writer dead and swaps the queue out under the lock. The dropped requests are
// destroyed after the lock is released.
void TDataBaseLoggerThread::Fail(const String& message) {
  LogMessage(u"DataBase Logger stopped on an error", message);
  std::deque<std::unique_ptr<TDataBaseLogRequest>> dropped;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FDead = true;
    FFailure = message;
    dropped.swap(FQueue);
  }
  // What was written before the failure is kept when the file still takes it.
  try {
    // An autocommit value of 0 means a transaction is open, so it is committed to keep the
    // requests already written.
    if (sqlite3_get_autocommit(FLogger->DB()) == 0) FLogger->Commit();
  } catch (const Exception& e) {
    LogMessage(u"DataBase Logger could not keep what it wrote before the error", e.Message());
  }
}

void TDataBaseLoggerThread::Execute() {
  pthread_setname_np(pthread_self(), "DataBase Logger");
  TDataBaseLogger& logger = *FLogger;
  // Taken from the queue, not yet written; freed with the queue when the writer fails.
  std::deque<std::unique_ptr<TDataBaseLogRequest>> pending;
  try {
    logger.BeginTransaction();
    // budget counts the requests still allowed in the current transaction, and commitsLeft counts
    // the plain commits left before the next WAL checkpoint.
    int32_t commitsLeft = kCommitsPerCheckpoint;
    int32_t budget = kRequestsPerCommit;
    for (;;) {
      if (budget <= 0) {
        logger.Commit();
        if (commitsLeft > 0) {
          --commitsLeft;
        } else {
          logger.Exec(u"PRAGMA wal_checkpoint(FULL)");
          commitsLeft = kCommitsPerCheckpoint;
        }
        logger.BeginTransaction();
        budget = kRequestsPerCommit;
      }
      if (pending.empty()) {
        std::unique_lock<std::mutex> lock(FLock);
        // If 500 ms pass with an empty queue and something was written since the last commit,
        // budget is forced to 0 so the next pass commits. For example, 7 writes leave a budget of
        // 2993, which becomes 0.
        if (!FWake.wait_for(lock, kIdleWait, [this] { return !FQueue.empty(); })) {
          // Idle: what was written since the last commit is committed now.
          if (budget != kRequestsPerCommit) budget = 0;
          continue;
        }
        // Everything queued is taken at once: posting threads meet the lock once per batch.
        pending.swap(FQueue);
      }
      std::unique_ptr<TDataBaseLogRequest> request = std::move(pending.front());
      pending.pop_front();
      // The null marker ends the loop. Nothing can follow it, because Enqueue refuses requests
      // once FStopQueued is set.
      if (!request) break;
      // CommitImmediately is asked before Write, because the request is freed right after it is
      // written.
      const bool immediately = request->CommitImmediately();
      request->Write(logger);
      request.reset();
      // A checkpoint request sets budget to 0, so the next pass commits and begins a new
      // transaction at once.
      budget = immediately ? 0 : budget - 1;
    }
    // Whatever was written since the last commit is committed before the thread ends.
    logger.Commit();
  } catch (const Exception& e) {
    // The failure message is "ClassName: message" for the library's exceptions and what() for
    // standard exceptions; after Fail the thread ends.
    Fail(e.ClassName() + u": " + e.Message());
  } catch (const std::exception& e) {
    Fail(U16(e.what()));
  }
}

}  // namespace olvarn
