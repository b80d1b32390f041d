// The Firebird driver query with its fields and parameters. Before a statement
// reaches the client layer it may be rewritten: an "explain query plan" prefix
// turns it into a plan report, on UTF8 databases the arguments of UPPER( ) get
// a case- and accent-insensitive collation, and a row limit becomes
// "select first n".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/firebird/fdb_sql.h"
#include "data/firebird/sdb_fdb_connection.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/std_sdb.h"

namespace olvarn {

class TSDBFDBQuery;

// One result column; the variable belongs to the statement's result area.
class TSDBIBXField : public TSDBField {
  OLVARN_CLASS(TSDBIBXField)
 public:
  explicit TSDBIBXField(TFDBXSQLVAR* field = nullptr) : FField(field) {}
  TFDBXSQLVAR* Field() const { return FField; }

  TSDBFieldType DataType() override;
  String FieldName() override;
  bool IsNull() override;
  String AsString() override;
  void AsStringVar(String& result) override;
  int32_t AsInteger() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  RawByteString AsBlobData() override;
  uint32_t AsBlobCRC32() override;
  RawByteString AsBlobSHA3() override;
  Currency AsCurrency() override;
  int64_t AsInt64() override;

 private:
  TFDBXSQLVAR* FField;
};

// The single column QUERY_PLAN of an "explain query plan" statement.
class TSDBIBXQueryPlanField : public TSDBField {
  OLVARN_CLASS(TSDBIBXQueryPlanField)
 public:
  TSDBFieldType DataType() override { return SDBftString; }
  String FieldName() override { return u"QUERY_PLAN"; }
  bool IsNull() override { return false; }
  String AsString() override;
};

// One named parameter; it stands for every position of a repeated ":name".
class TSDBIBXParam : public TSDBParam {
  OLVARN_CLASS(TSDBIBXParam)
 public:
  TSDBIBXParam(TSDBFDBQuery* query = nullptr, TFDBXSQLVAR* param = nullptr) : FIBXQuery(query), FParam(param) {}
  TFDBXSQLVAR* Param() const { return FParam; }
  TSDBFDBQuery* IBXQuery() const { return FIBXQuery; }
  const RawByteString& BlobContent() const { return FBlobContent; }

  void SetAsString(const String& value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsInt64(int64_t value) override;
  void SetAsFloat(double value) override;
  void SetAsDateTime(TDateTime value) override;
  // Outside a transaction the bytes wait in BlobContent until the statement runs.
  void SetAsBlob(const RawByteString& value) override;
  void SetAsCurrency(Currency value) override;
  String ParamName() override;
  bool SameParamName(StringView name) override;
  void SetNull() override;
  String GetStrDebugValue() override;
  void SetType(TSDBFieldType) override {}

  // Writes waiting blob bytes as a new blob in the current transaction.
  void FlushPendingBlob();

 private:
  TSDBFDBQuery* FIBXQuery;
  TFDBXSQLVAR* FParam;
  RawByteString FBlobContent;
};

class TSDBFDBQuery : public TCustomSDBQuery {
  OLVARN_CLASS(TSDBFDBQuery)
 public:
  TSDBFDBQuery();
  ~TSDBFDBQuery() override;

  void SetConnexion(TCustomSDBConnection* connection) override;
  TCustomSDBConnection* GetConnexion() override { return FConnexion; }
  void DescribeParams() override;
  void Open(int32_t& autoTxCount) override;
  void Close() override;
  void Next() override;
  bool Eof() override;
  void ExecSQL(int32_t& autoTxCount) override;
  bool Active() override;
  void Prepare() override;
  void UnPrepare() override;
  bool Prepared() override;
  void SetSQL(const String& commaText) override;

  TFDBSQL& Query() { return *FQuery; }
  TSDBFDBConnection* Connexion() const { return FConnexion; }
  int32_t QueryPlanState() const { return FQueryPlanState; }

 private:
  TSDBFDBConnection& CheckedConnexion() const;
  void FlushPendingBlobs();
  void Execute();
  void KeepParamValues();
  void RestoreParamValues();

  // A parameter value that outlives the statement handle.
  struct TKeptParam {
    String Name;
    XSQLVAR Var{};
    std::string Data;
    short Indicator = 0;
  };

  std::unique_ptr<TFDBSQL> FQuery;
  // Values of the parameters while the query moves to another attachment (a
  // statement run again on a renewed link): freeing the statement handle
  // drops its descriptor, the values are set again once it is described anew.
  std::vector<TKeptParam> FKeptParams;
  TSDBFDBConnection* FConnexion = nullptr;
  int32_t FQueryPlanState = 0;
  // The statement has no ":" at all: its parameter list is empty without describing.
  bool FNoParams = false;
  // This query is counted in the connection's automatic transaction.
  bool FCountedInAutoTx = false;
  // A parameter may hold blob bytes waiting for a transaction (FlushPendingBlobs).
  bool FPendingBlobs = false;
  friend class TSDBIBXParam;
};

// On UTF8 databases: the argument of every UPPER( ) that is neither a
// parameter nor a string literal and has no collation yet becomes
// "(" argument ") COLLATE UNICODE_CI_AI". String literals, quoted names and
// comments are left alone, and the lines keep their breaks. When an UPPER( )
// has no closing parenthesis the lines are left unchanged.
void CollateUpperArguments(std::vector<String>& lines);

}  // namespace olvarn
