// The query log: which rows of which tables of which logical database were
// inserted, updated or deleted, grouped by the data-access layer's
// transactions, with the SQL text of statements whose rows could not be
// identified and checkpoint marks that tell a reader how far the log is
// complete. Any thread builds and posts requests; one writer thread, "DataBase
// Logger", owns the SQLite file, groups the writes into transactions of up to
// 3000 requests and checkpoints the write-ahead journal.
//
// File format (PRAGMA user_version 104): NAMES (ID, NAME), TRANSACTIONS (ID,
// DB_ID, STARTED, STOPPED, NB_QUERIES), QUERIES (T_S, DB_ID, TBL_ID, TRANS_ID,
// OP, OP_ID) with the indexes QUERIES_TRANSACTION and queries_checkpoint_idx,
// FALLBACK (T_S, DB_ID, QUERY_SQL), metadata (name, value). Time stamps are
// UTC date-times (days since 1899-12-30) taken when the request is created.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/types.h"
#include "data/sqlite/sqlite_base.h"

namespace olvarn {

class EQueryLog : public ESQLite {
  OLVARN_EXCEPTION_BODY(EQueryLog, ESQLite)
};

enum TDataBaseLogOperation : uint8_t { opInsert = 0, opUpdate = 1, opDelete = 2 };

constexpr int32_t QueryLogFormatVersion = 104;

// The log file: opening brings the schema to the current format; the writer
// thread is its only user.
class TDataBaseLogger : public TSQLiteBase {
 public:
  explicit TDataBaseLogger(bool logFallbacks = false) : FLogFallbacks(logFallbacks) {}
  ~TDataBaseLogger() override;

  // Raises EQueryLog "Unsupported QueryLog DB format %d" for a format it does not know.
  void Open(const RawByteString& fileName, TSQLiteOpenOptions options = 0) override;
  void Close() override;

  // The NAMES id of the name, inserted on first use.
  int64_t GetNameID(const String& name);

  // Highest TRANSACTIONS id at opening + 1.
  int64_t RootTransactionID() const { return FRootTransactionID; }
  bool LogFallbacks() const { return FLogFallbacks; }
  void SetLogFallbacks(bool value) { FLogFallbacks = value; }

  // What the requests write.
  void WriteQuery(double timeStamp, const String& dataBase, const String& table, int64_t transaction,
                  TDataBaseLogOperation operation, int64_t id);
  void WriteStartTransaction(double timeStamp, const String& dataBase, int64_t transaction);
  // Closes the transaction's row, or removes it when it logged nothing.
  void WriteCommit(double timeStamp, int64_t transaction);
  void WriteRollback(int64_t transaction);
  void WriteFallback(double timeStamp, const String& dataBase, const String& sql);
  // The mark, then a commit and a new transaction: the mark and everything
  // before it are durable when this returns.
  void WriteCheckpoint(double timeStamp, const String& dataBase, const TGUID& guid, const String& requester);

 private:
  void UpgradeSchema();
  void SetVersion(int32_t& v, int32_t value);
  int64_t Step(sqlite3_stmt* statement, std::initializer_list<Variant> values);
  void FinalizeStatements();

  std::unordered_map<String, int64_t> FNamesDictionary;
  int64_t FRootTransactionID = 1;
  bool FLogFallbacks = false;
  sqlite3_stmt* FInsertNameStatement = nullptr;
  sqlite3_stmt* FInsertQueryStatement = nullptr;
  sqlite3_stmt* FInsertTransactionStatement = nullptr;
  sqlite3_stmt* FUpdateTransactionStatement = nullptr;
  sqlite3_stmt* FDeleteTransactionStatement = nullptr;
  sqlite3_stmt* FDeleteQueriesStatement = nullptr;
  sqlite3_stmt* FCountQueriesStatement = nullptr;
  sqlite3_stmt* FInsertFallbackStatement = nullptr;
};

class TDataBaseLoggerThread;

// One request: created on any thread, posted once, written once by the writer
// thread and then freed by it (also when writing it fails).
class TDataBaseLogRequest {
 public:
  // Stamps the current UTC time; the name is kept trimmed and upper-cased.
  TDataBaseLogRequest(const String& dataBase, int64_t transaction);
  virtual ~TDataBaseLogRequest() = default;
  TDataBaseLogRequest(const TDataBaseLogRequest&) = delete;
  TDataBaseLogRequest& operator=(const TDataBaseLogRequest&) = delete;

  virtual void Write(TDataBaseLogger& logger) = 0;
  virtual bool CommitImmediately() const { return false; }

  // Hands the request to the writer (any thread). Raises EQueryLog when the
  // writer has stopped; the request is freed then.
  static void Post(std::unique_ptr<TDataBaseLogRequest> request, TDataBaseLoggerThread& writer);

  double TimeStamp() const { return FTimeStamp; }
  const String& DataBase() const { return FDataBase; }
  int64_t Transaction() const { return FTransaction; }
  TDataBaseLoggerThread* Logger() const { return FLogger; }

 protected:
  double FTimeStamp;
  TDataBaseLoggerThread* FLogger = nullptr;
  String FDataBase;
  int64_t FTransaction;
};

class TDataBaseLogQuery : public TDataBaseLogRequest {
 public:
  TDataBaseLogQuery(const String& dataBase, int64_t transaction, const String& table,
                    TDataBaseLogOperation operation, int64_t id);
  void Write(TDataBaseLogger& logger) override;
  const String& Table() const { return FTable; }
  int64_t ID() const { return FID; }
  TDataBaseLogOperation Operation() const { return FOperation; }

 private:
  String FTable;
  int64_t FID;
  TDataBaseLogOperation FOperation;
};

class TDataBaseLogTransaction : public TDataBaseLogRequest {
 public:
  using TDataBaseLogRequest::TDataBaseLogRequest;
};

class TDataBaseLogStartTransaction : public TDataBaseLogTransaction {
 public:
  using TDataBaseLogTransaction::TDataBaseLogTransaction;
  void Write(TDataBaseLogger& logger) override;
};

class TDataBaseLogCommit : public TDataBaseLogTransaction {
 public:
  using TDataBaseLogTransaction::TDataBaseLogTransaction;
  void Write(TDataBaseLogger& logger) override;
};

class TDataBaseLogRollback : public TDataBaseLogTransaction {
 public:
  using TDataBaseLogTransaction::TDataBaseLogTransaction;
  void Write(TDataBaseLogger& logger) override;
};

// Written only when the logger's LogFallbacks is set.
class TDataBaseLogFallback : public TDataBaseLogRequest {
 public:
  TDataBaseLogFallback(const String& dataBase, int64_t transaction, String querySQL)
      : TDataBaseLogRequest(dataBase, transaction), QuerySQL(std::move(querySQL)) {}
  void Write(TDataBaseLogger& logger) override;
  String QuerySQL;
};

// Set by the writer once a checkpoint is durable; shared by the waiting
// thread and the writer.
class TDataBaseLogCheckpointSignaler {
 public:
  bool Signaled() const;
  void SetSignal();
  // True once signaled, false when the time passed first.
  bool WaitFor(int64_t milliseconds) const;

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FSignaled = false;
};

class TDataBaseLogCheckpoint : public TDataBaseLogRequest {
 public:
  TDataBaseLogCheckpoint(const String& dataBase, const TGUID& guid, String requester,
                         std::shared_ptr<TDataBaseLogCheckpointSignaler> signaler = nullptr);
  void Write(TDataBaseLogger& logger) override;
  bool CommitImmediately() const override { return true; }
  const TGUID& GUID() const { return FGUID; }

 private:
  TGUID FGUID;
  String FRequester;
  std::shared_ptr<TDataBaseLogCheckpointSignaler> FSignaler;
};

// The writer thread "DataBase Logger". The constructor opens the log file
// (read-write, schema brought to the current format) before the thread runs.
// A failure while writing ends the writer: it is logged, the requests still
// queued are freed, and every later Post raises.
class TDataBaseLoggerThread {
 public:
  TDataBaseLoggerThread(const RawByteString& logFileName, bool logFallbacks);
  // Terminates, waits for the loop to end, then closes the log.
  ~TDataBaseLoggerThread();
  TDataBaseLoggerThread(const TDataBaseLoggerThread&) = delete;
  TDataBaseLoggerThread& operator=(const TDataBaseLoggerThread&) = delete;

  // Requests posted before Terminate are still written; later ones are refused.
  void Terminate();
  // Terminate, then wait for the thread to end.
  void WaitFor();

  const RawByteString& LogFileName() const { return FLogFileName; }
  int64_t RootTransactionID() const { return FRootTransactionID; }
  // Whether the writer stopped on a failure, and its message.
  bool Failed() const;
  String FailureMessage() const;
  // The log's connection, for a host that observes it (commit hooks); the
  // writer thread is its only user.
  TDataBaseLogger& Logger() { return *FLogger; }

 private:
  friend class TDataBaseLogRequest;
  void Enqueue(std::unique_ptr<TDataBaseLogRequest> request);
  void Execute();
  void Fail(const String& message);

  RawByteString FLogFileName;
  std::unique_ptr<TDataBaseLogger> FLogger;
  int64_t FRootTransactionID = 1;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  // A null entry is the end of the queue.
  std::deque<std::unique_ptr<TDataBaseLogRequest>> FQueue;
  bool FStopQueued = false;
  bool FDead = false;
  String FFailure;
  std::thread FThread;
};

}  // namespace olvarn
