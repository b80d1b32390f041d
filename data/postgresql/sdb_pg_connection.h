// The PostgreSQL driver connection of the data-access layer, on libpq:
// parameters, connect, transactions guarded by an automatic savepoint,
// savepoints, metadata and sequences. Reached under the middleware name "pgSQL".
#pragma once

#include <libpq-fe.h>

#include <string>

#include "data/postgresql/pg_client.h"
#include "data/std_sdb.h"

namespace olvarn {

enum TPostgreSQLInTransaction : uint8_t { intxNone, intxYes, intxAutoSavepoint };
enum TPostgreSQLFetchMode : uint8_t { fmCursorInTransaction, fmCursor, fmArray, fmSingleRow };

// The server reported an invalid cursor (SQLSTATE class 34).
using TSDBDriverException = stdsdb::ESDBException;
class ESDBInvalidCursorException : public TSDBDriverException {
  OLVARN_EXCEPTION_BODY(ESDBInvalidCursorException, TSDBDriverException)
};

// The savepoint and release statements of the automatic savepoint, prepared
// once per session under names of their own.
struct TPGAutoSavepointStatements {
  bool Prepared = false;
  std::string Savepoint;
  std::string Release;
};

class TSDBPostgreSQLConnection : public TCustomSDBConnection {
  OLVARN_CLASS(TSDBPostgreSQLConnection)
 public:
  // Loads the client library on the first connection of the process.
  TSDBPostgreSQLConnection();
  ~TSDBPostgreSQLConnection() override;

  void DoOpen() override;
  void DoClose() override;
  void CloseBrokenConnexion() override;
  bool Connected() override;
  void StartTransaction(TSDBTransactionMode mode) override;
  String SavePoint() override;
  void Commit() override;
  void RollBack() override;
  void RollbackToSavePoint(const String& name) override;
  void ReleaseSavePoint(const String& name) override;
  bool InTransaction() override { return FInTransaction != intxNone; }
  void SetParams(const String& commaText) override;
  TDBEngine DBEngine() override { return dbPostgreSQL; }
  String DBLocationString() override;
  String HTMLAliasDocumentation() const override;

  String TableNames(bool sys) override;
  String IndexDefs(const String& tableName) override;
  String FieldDefs(const String& tableName) override;
  String ForeignKeyDefs(const String& tableName) override;
  String ReferencedByTables(const String& tableName) override;
  String SequenceNames(bool sys) override;
  String SequenceProps(const String& sequenceName) override;
  std::unique_ptr<std::vector<int64_t>> SequenceGenerate(const String& sequenceName, int32_t nb) override;
  void SequenceSet(const String& sequenceName, int64_t newValue) override;

  // -- for the query
  PGconn* Conn() const { return FConn; }
  TPostgreSQLFetchMode FetchMode() const { return FFetchMode; }
  bool AutoSavepoints() const { return FAutoSavepoints; }
  TPostgreSQLInTransaction InTransactionState() const { return FInTransaction; }
  void SetInTransactionState(TPostgreSQLInTransaction state) { FInTransaction = state; }
  // Runs a statement without parameters; statuses other than empty, command
  // and rows raise unless ignoreErrors.
  void ExecCommand(const std::string& statement, bool ignoreErrors = false);
  // Reads and clears the connection's remaining results.
  void DrainResults();
  void BeginAutoSavepoint();
  void ReleaseAutoSavepoint();
  void RollbackAutoSavepoint();
  // The statements' names (new ones while they are not prepared in this session).
  const TPGAutoSavepointStatements& AutoSavepointStatements();
  void SetAutoSavepointStatementsPrepared() { FAutoSavepointStatements.Prepared = true; }
  // A statement that may have dropped prepared statements (DEALLOCATE,
  // DISCARD) ran: they are prepared again, under new names, when next needed.
  void ForgetAutoSavepointStatements() { FAutoSavepointStatements = {}; }
  // The first column of every row of the statement as comma text; its one
  // parameter (when it has one) gets `value`.
  String MetadataList(const String& sql, const String& value = {});

  // What SetParams made of the alias (tests, documentation).
  const std::string& StartTransactionRW() const { return FStartTransactionRW; }
  const std::string& StartTransactionRO() const { return FStartTransactionRO; }
  int32_t LockTimeout() const { return FLockTimeout; }
  // The connection string DoOpen hands to libpq.
  std::string ConnectionInfo() const;

 private:
  PGconn* FConn = nullptr;
  std::string FStartTransactionRW;
  std::string FStartTransactionRO;
  String FHost;
  int32_t FPort = 5432;
  String FDBName;
  String FUserName;
  String FPassword;
  int32_t FLockTimeout = 0;
  bool FAutoSavepoints = true;
  TPostgreSQLInTransaction FInTransaction = intxNone;
  TPostgreSQLFetchMode FFetchMode = fmCursorInTransaction;
  TPGAutoSavepointStatements FAutoSavepointStatements;
  String FSSLMode;
  String FSSLRootCert;
};

// Raises the error of a failed libpq call: "PostgreSQL error <status>" with
// the server's SQLSTATE and message. A broken link (connection status, SQLSTATE
// class 08, a terminated backend) raises ESDBLostConnexion, class 34
// ESDBInvalidCursorException, anything else the facade's ESDBException.
[[noreturn]] void RaisePostgreSQLError(int status, PGresult* result, PGconn* connection);
// The one judge of the driver's lost links: the connection's status is no
// longer CONNECTION_OK, libpq reports that the server closed the connection,
// or the SQLSTATE is of class 08 or 57P01/57P02 (a terminated backend).
bool PostgreSQLLinkLost(PGconn* connection, const char* sqlstate, const String& message = {});
// "_" and 8 characters of 0-9 and a-v.
String RandomName();
// key='value' with backslashes doubled and apostrophes escaped, then a blank.
std::string ConnInfoItem(const char* key, const String& value);
// A non-empty name made only of 0-9, A-Z, a-z and '_'.
bool IsValidSequenceName(const String& name);
// Whether a host stands for this machine (empty, a socket folder, loopback).
bool IsLocalPGHost(const String& host);

void RegisterPostgreSQLMiddleware();
void UnregisterPostgreSQLMiddleware();

}  // namespace olvarn
