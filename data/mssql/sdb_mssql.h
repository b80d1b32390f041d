// The "MSSQL" driver: the ADO driver specialised for Microsoft SQL Server
// (through its ODBC driver, FreeTDS by default): the connection string, the
// server version and lock time-out, catalog metadata, savepoints, sequences
// kept in a table or as the server's own, and the rewriting of every statement.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "data/odbc/sdb_ado.h"

namespace olvarn {

enum TSDBMSSQLSequencesMode : uint8_t { mssqlsmUnknown, mssqlsmTable, mssqlsmSequence };

// "INTEGER", "INT64", "FLOAT", "DATE", "STRING", "BLOB", "VARIANT" or "UNKNOWN".
String MSSQLFieldDefTypeName(const String& serverTypeName);

class TSDBMSSQLConnection : public TSDBADOConnection {
  OLVARN_CLASS(TSDBMSSQLConnection)
 public:
  TSDBMSSQLConnection() = default;
  ~TSDBMSSQLConnection() override;

  void DoOpen() override;
  void DoClose() override;
  void CloseBrokenConnexion() override;
  String SavePoint() override;
  void RollbackToSavePoint(const String& name) override;
  void ReleaseSavePoint(const String&) override {}
  void SetParams(const String& commaText) override;
  TDBEngine DBEngine() override { return dbMSSQLServer; }
  String DBLocationString() override;
  String HTMLAliasDocumentation() const override;
  String TableNames(bool sys) override;
  String IndexDefs(const String& tableName) override;
  String FieldDefs(const String& tableName) override;
  String ForeignKeyDefs(const String& tableName) override;
  String ReferencedByTables(const String& tableName) override;
  String CheckConstraintsDefs(const String& tableName) override;
  String TriggersDefs(const String&) override { return {}; }
  String SequenceNames(bool sys) override;
  String SequenceProps(const String& sequenceName) override;
  std::unique_ptr<std::vector<int64_t>> SequenceGenerate(const String& sequenceName, int32_t nb) override;
  void SequenceSet(const String& sequenceName, int64_t newValue) override;

  bool Is2008() const { return FIs2008; }
  TSDBMSSQLSequencesMode SequencesMode();
  // Seconds; 0 or less waits without limit. Sent as SET LOCK_TIMEOUT in milliseconds.
  int32_t LockTimeout() const { return FLockTimeout; }
  void SetLockTimeout(int32_t seconds);

 protected:
  std::unique_ptr<TSDBADOQuery> NewQuery() override;

 private:
  struct TSequenceRow {
    bool Found = false;
    String Tag;
    int64_t Counter = 0;
  };
  // Runs a statement on `on`; `each` sees every row of its result.
  using TQueryStep = std::function<void(TSDBADOQuery&)>;
  static void Run(TSDBMSSQLConnection& on, const String& sql, const TQueryStep& bind, const TQueryStep& each);
  static void Exec(TSDBMSSQLConnection& on, const String& sql, const TQueryStep& bind = {});
  // The first column of every row, as comma text.
  String Column(const String& sql, const String& tableName = {});
  void NeedSequencesConnexion();
  TSequenceRow ReadSequenceRow(const String& name, bool withLock);
  void WriteSequenceRow(const String& name, const String& tag, int64_t counter);
  void FreeSequencesConnexion(bool logged);

  String FParamsString;
  bool FIs2008 = false;
  std::unique_ptr<TSDBMSSQLConnection> FSequencesConnexion;
  TSDBMSSQLSequencesMode FSequencesMode = mssqlsmUnknown;
  int32_t FLockTimeout = 0;
};

class TSDBMSSQLQuery : public TSDBADOQuery {
  OLVARN_CLASS(TSDBMSSQLQuery)
 public:
  String PreprocessSQL(const String& sql) override;
};

void RegisterMSSQLMiddleware();
void UnregisterMSSQLMiddleware();

}  // namespace olvarn
