// The Oracle driver connection of the data-access layer, reached under the
// middleware name "ORA": its parameters and connect descriptor, logon,
// transactions and savepoints, the translation of Oracle errors, the
// catalogue and the sequences. It talks to the server through the client
// library (data/oracle/ora_session.h).
#pragma once

#include <map>
#include <memory>

#include "core/types.h"
#include "core/x_string_list.h"
#include "data/oracle/ora_session.h"
#include "data/std_sdb.h"

namespace olvarn {

class TSDBORAQuery;

class TSDBORAConnection : public TCustomSDBConnection {
  OLVARN_CLASS(TSDBORAConnection)
 public:
  TSDBORAConnection();
  ~TSDBORAConnection() override;

  void DoOpen() override;
  // An open transaction is rolled back (and the fact logged), never committed.
  void DoClose() override;
  void CloseBrokenConnexion() override;
  bool Connected() override { return FSession->Connected(); }
  void StartTransaction(TSDBTransactionMode mode) override;
  String SavePoint() override;
  void Commit() override;
  void RollBack() override;
  void RollbackToSavePoint(const String& name) override;
  void ReleaseSavePoint(const String& name) override;
  bool InTransaction() override { return FSession->InTransaction(); }
  void SetParams(const String& commaText) override;
  TDBEngine DBEngine() override { return dbOracle; }
  String DBLocationString() override;
  String HTMLAliasDocumentation() const override;

  String TableNames(bool sys) override;
  String IndexDefs(const String& tableName) override;
  String FieldDefs(const String& tableName) override;
  String ForeignKeyDefs(const String& tableName) override;
  String ReferencedByTables(const String& tableName) override;
  String PrimaryKeyDef(const String& tableName) override;
  String CheckConstraintsDefs(const String& tableName) override;
  String TriggersDefs(const String& tableName) override;
  String SequenceNames(bool sys) override;
  String SequenceProps(const String& sequenceName) override;
  std::unique_ptr<std::vector<int64_t>> SequenceGenerate(const String& sequenceName, int32_t nb) override;
  void SequenceSet(const String& sequenceName, int64_t newValue) override;

  // -- for the query
  TOraSession* Session() const { return FSession.get(); }
  bool EmptyStringNull() const { return FEmptyStringNull; }
  RawByteString ToSessionText(StringView text) const { return FSession->ToSessionText(text); }
  String FromSessionText(std::string_view bytes) const { return FSession->FromSessionText(bytes); }
  // Translates an error of the client library: a lost link becomes
  // ESDBLostConnexion (after a rollback of an open transaction); any other
  // error is raised again with CR LF and the context appended.
  [[noreturn]] void RaiseOraError(const EOraError& error, const String& context);
  // Whether the column of the table (OWNER.TABLE or TABLE) is a BLOB, from
  // the cached column definitions of the table.
  bool IsBlobColumn(const String& tableName, const String& columnName);

  // What SetParams made of the alias (tests).
  const String& SessionCommand() const { return FSessionCommand; }
  // The owner of the session's objects: the user name, upper-cased, or after
  // an operating-system logon the user the server reports.
  const String& SessionOwner() const { return FOwner; }

 private:
  // Runs a statement of the connection itself on a query of its own.
  void Exec(const String& sql);
  // OWNER.NAME or NAME: the two upper-cased parts, and whether an owner was given.
  bool SplitOwner(const String& name, String& owner, String& object) const;
  void ClearFieldDefsCache() { FFieldDefsCache.clear(); }

  std::unique_ptr<TOraSession> FSession;
  std::map<String, std::unique_ptr<TXStringList>> FFieldDefsCache;
  bool FEmptyStringNull = false;
  String FSessionCommand = u"set transaction isolation level serializable";
  String FOwner;
};

void RegisterOracleMiddleware();
void UnregisterOracleMiddleware();

}  // namespace olvarn
