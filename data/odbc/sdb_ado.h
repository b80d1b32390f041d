// The "ADO" driver of the data-access layer: any database with an ODBC
// driver, reached through the link of data/odbc/odbc_link.h. The SQL Server
// driver (data/mssql) derives from these classes.
#pragma once

#include <memory>
#include <vector>

#include "core/x_string_list.h"
#include "data/odbc/odbc_link.h"
#include "data/std_sdb.h"

namespace olvarn {

// The snapshot marker of FIsolationLevel (never given to the link).
inline constexpr int32_t ADOSnapshotIsolation = 0x200000;

// "INTEGER", "FLOAT", "DATE", "STRING", "VARIANT", "GUID", "BLOB" or "UNKNOWN".
String ADOFieldDefTypeName(uint16_t adoType);
// The field type that a column of that ADO type reads as.
TSDBFieldType ADOFieldDataType(uint16_t adoType);
// The ADO isolation value of an IsolationLevel name (upper case): -1 for an
// unknown name, ADOSnapshotIsolation for ILSNAPSHOT.
int32_t ADOIsolationOfName(const String& upperName);

class TSDBADOQuery;

class TSDBADOConnection : public TCustomSDBConnection {
  OLVARN_CLASS(TSDBADOConnection)
 public:
  TSDBADOConnection() = default;
  ~TSDBADOConnection() override;

  void DoOpen() override;
  void DoClose() override;
  void RollBackLeftOver() noexcept;
  bool NeedOleInit() const override { return true; }
  void CloseBrokenConnexion() override;
  bool Connected() override;
  void StartTransaction(TSDBTransactionMode mode) override;
  void Commit() override;
  void RollBack() override;
  bool InTransaction() override { return FTransactionLevel > 0; }
  void SetParams(const String& commaText) override;
  TDBEngine DBEngine() override { return dbGeneric; }
  String HTMLAliasDocumentation() const override;
  String TableNames(bool sys) override;
  String IndexDefs(const String& tableName) override;
  String FieldDefs(const String& tableName) override;

  // Creates the link when there is none.
  void EnsureDataBase();
  // Whether the error is NOT a lost link (the caller then raises its own
  // error); a lost link is rolled back when in a transaction and raised as
  // stdsdb::ESDBLostConnexion with the original message. The one judge of the
  // driver's lost links: the link's own (SQLSTATE class 08, a session ended by
  // the server, a dead connection) and the known messages; the transaction
  // start, Open and ExecSQL go through it.
  bool CheckLostConnexion(const Exception& e, const String& context);
  // Logs the error of a query that met the lost link; the connection is not
  // given back to the pool after this.
  void NoteConnexionLost(const Exception& e) { LogConnexionLost(e); }

  odbc::IAdoLink& DataBase() {
    EnsureDataBase();
    return *FDataBase;
  }
  bool ClientCursor() const { return FClientCursor; }
  int32_t IsolationLevel() const { return FIsolationLevel; }
  int32_t TransactionLevel() const { return FTransactionLevel; }

 protected:
  // A query of this connection's own kind (the SQL Server driver's rewrites).
  virtual std::unique_ptr<TSDBADOQuery> NewQuery();
  // Runs a snapshot-mode statement and checks that its first column is `expected`.
  void ConfirmSnapshot(const String& sql, int64_t expected, const char16_t* nothing, const char16_t* unconfirmed);
  // The end of a transaction: the level only changes when the server call
  // succeeded; a failed commit is rolled back, or the connection is kept out
  // of the pool when that fails too.
  void EndTransaction(bool commit);

  std::unique_ptr<odbc::IAdoLink> FDataBase;
  int32_t FTransactionLevel = 0;
  bool FClientCursor = false;
  int32_t FIsolationLevel = 0;
  String FLastParams;
};

class TSDBADOField : public TSDBField {
  OLVARN_CLASS(TSDBADOField)
 public:
  TSDBADOField() = default;
  TSDBADOField(odbc::IAdoRowset* rowset, int index);

  TSDBFieldType DataType() override { return ADOFieldDataType(FType); }
  String FieldName() override { return FFieldName; }
  bool IsNull() override;
  String AsString() override;
  int32_t AsInteger() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  RawByteString AsBlobData() override;
  Currency AsCurrency() override;
  int64_t AsInt64() override;
  uint16_t AdoType() const { return FType; }

 private:
  const odbc::TAdoValue& Value() const { return FRowset->Value(FIndex); }
  odbc::IAdoRowset* FRowset = nullptr;
  int FIndex = 0;
  uint16_t FType = 0;
  String FFieldName;
};

class TSDBADOParam : public TSDBParam {
  OLVARN_CLASS(TSDBADOParam)
 public:
  TSDBADOParam() = default;
  TSDBADOParam(TSDBADOQuery* owner, String name) : FOwner(owner), FName(std::move(name)) {}

  void SetAsString(const String& value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsInt64(int64_t value) override;
  void SetAsFloat(double value) override;
  void SetAsDateTime(TDateTime value) override;
  void SetAsBlob(const RawByteString& value) override;
  void SetAsCurrency(Currency value) override;
  String ParamName() override { return FName; }
  void SetNull() override { FValue = odbc::TAdoValue::Null(); }
  String GetStrDebugValue() override;
  void SetType(TSDBFieldType fieldType) override;

  TSDBADOQuery* OwnerQuery() const { return FOwner; }
  uint16_t AdoType() const { return FType; }
  const odbc::TAdoValue& Value() const { return FValue; }
  // The type, size and value bound for one marker.
  odbc::TAdoParameter Binding(int index) const;

 private:
  TSDBADOQuery* FOwner = nullptr;
  String FName;
  uint16_t FType = 0;
  odbc::TAdoValue FValue;
};

class TSDBADOQuery : public TCustomSDBQuery {
  OLVARN_CLASS(TSDBADOQuery)
 public:
  TSDBADOQuery() = default;
  ~TSDBADOQuery() override;

  void SetConnexion(TCustomSDBConnection* connection) override;
  TCustomSDBConnection* GetConnexion() override { return FConnexion; }
  void Open(int32_t& autoTxCount) override;
  void ExecSQL(int32_t& autoTxCount) override;
  void Close() override;
  void Next() override;
  bool Eof() override { return !FRecordset || FRecordset->Eof(); }
  bool Active() override { return FRecordset != nullptr; }
  void Prepare() override { FPrepared = true; }
  void UnPrepare() override { FPrepared = false; }
  bool Prepared() override { return FPrepared; }
  void SetSQL(const String& commaText) override;
  void NotifyConnexionLost() override;

  // The statement as a text, then turned into what the link runs.
  virtual String PreprocessSQL(const String& sql);
  // The :name markers as '?' (creating the parameters); the names in marker
  // order, repeats kept.
  static String ConvertMarkers(const String& sql, std::vector<String>& names);

  // The bindings of the next run, in marker order.
  std::vector<odbc::TAdoParameter> BindParams();
  const String& CommandText() const { return FCommandText; }
  const std::vector<String>& ListParams() const { return FListParams; }
  TSDBADOConnection* Connexion() const { return FConnexion; }

 private:
  TSDBADOConnection& NeedConnexion();

  std::unique_ptr<odbc::IAdoRowset> FRecordset;
  TSDBADOConnection* FConnexion = nullptr;
  std::vector<String> FListParams;
  String FCommandText;
  bool FPrepared = false;
};

void RegisterADOMiddleware();
void UnregisterADOMiddleware();

}  // namespace olvarn
