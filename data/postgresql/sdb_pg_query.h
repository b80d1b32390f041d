// The PostgreSQL driver query with its fields and parameters. Statements go
// through libpq's parameterised calls with binary values and explicit types;
// rows are read through a server cursor in batches, as one result (array) or
// row by row (single-row mode).
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "data/postgresql/sdb_pg_connection.h"
#include "data/std_sdb.h"

namespace olvarn {

class TSDBPostgreSQLQuery;

class TSDBPostgresSQLField : public TSDBField {
  OLVARN_CLASS(TSDBPostgresSQLField)
 public:
  TSDBPostgresSQLField() = default;
  TSDBPostgresSQLField(TSDBPostgreSQLQuery* query, int colNum, String name, Oid oid)
      : FQuery(query), FColNum(colNum), FFieldName(std::move(name)), FOid(oid) {}

  TSDBFieldType DataType() override;
  String FieldName() override { return FFieldName; }
  bool IsNull() override;
  String AsString() override;
  void AsStringVar(String& result) override;
  int32_t AsInteger() override { return static_cast<int32_t>(AsInt64()); }
  double AsFloat() override;
  TDateTime AsDateTime() override;
  RawByteString AsBlobData() override;
  Currency AsCurrency() override;
  int64_t AsInt64() override;
  Oid FieldOid() const { return FOid; }

 private:
  // The query's current row; false when there is none.
  bool AtRow(PGresult*& result, int& row);
  // The value bytes of the current row; nullptr for NULL. Fixed-size binary
  // values are read without asking their length.
  const char* Value();
  const char* Value(int& length);
  // The bytes of a value for which NULL and empty read the same (texts,
  // numerics): one call less than Value.
  std::string_view Bytes();
  [[noreturn]] void RaiseConversion(const char16_t* kind);

  TSDBPostgreSQLQuery* FQuery = nullptr;
  int FColNum = 0;
  String FFieldName;
  Oid FOid = 0;
};

class TSDBPostgreSQLParam : public TSDBParam {
  OLVARN_CLASS(TSDBPostgreSQLParam)
 public:
  TSDBPostgreSQLParam() = default;
  TSDBPostgreSQLParam(TSDBPostgreSQLQuery* query, int paramNum, String name)
      : FQuery(query), FParamNum(paramNum), FParamName(std::move(name)) {}

  void SetAsString(const String& value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsInt64(int64_t value) override;
  void SetAsFloat(double value) override;
  void SetAsDateTime(TDateTime value) override;
  void SetAsBlob(const RawByteString& value) override;
  void SetAsCurrency(Currency value) override;
  String ParamName() override { return FParamName; }
  bool SameParamName(StringView name) override;
  void SetNull() override;
  String GetStrDebugValue() override { return FDebugStrValue; }
  void SetType(TSDBFieldType) override {}
  int ParamNum() const { return FParamNum; }

 private:
  void SetFixed(Oid oid, uint64_t bigEndianSource, int length);
  void SetBytes(Oid oid);

  TSDBPostgreSQLQuery* FQuery = nullptr;
  char FParamBytes[8] = {};
  RawByteString FParamData;
  int FParamNum = 0;
  String FParamName;
  String FDebugStrValue;
};

class TSDBPostgreSQLQuery : public TCustomSDBQuery {
  OLVARN_CLASS(TSDBPostgreSQLQuery)
 public:
  TSDBPostgreSQLQuery() = default;
  ~TSDBPostgreSQLQuery() override;

  void SetConnexion(TCustomSDBConnection* connection) override;
  TCustomSDBConnection* GetConnexion() override { return FConnection; }
  void Open(int32_t& autoTxCount) override;
  void Close() override;
  void Next() override;
  bool Eof() override { return FRowNum >= FRowCount && FFetchNext.empty(); }
  void ExecSQL(int32_t& autoTxCount) override;
  bool Active() override { return FRes != nullptr; }
  void Prepare() override {}
  void UnPrepare() override {}
  bool Prepared() override { return !FSQL.empty(); }
  void SetSQL(const String& commaText) override;
  void NotifyConnexionLost() override;

  // The statement itself (not comma text).
  void SetSQLText(const String& statement);
  // Reads the statement as one result, whatever the fetch mode.
  void OpenArray();
  const std::string& ConvertedSQL() const { return FSQL; }
  // What the current result was read with (tests): the cursor name is not
  // empty in cursor mode, single-row mode is flagged.
  bool CursorOpen() const { return !FCursorName.empty(); }
  bool SingleRowMode() const { return FSingleRowMode; }

  // -- for fields and parameters
  PGresult* Result() const { return FRes; }
  int RowNum() const { return FRowNum; }
  int RowCount() const { return FRowCount; }
  void SetParamType(int index, Oid oid);
  void SetParamValue(int index, const char* value, int length);

  // Turns :name markers into $n (a repeated name gives the same $n) and
  // creates the parameters; exposed for tests.
  static std::string ConvertSQLText(const String& sql, std::vector<String>& names);

 private:
  TSDBPostgreSQLConnection& Conn();
  void ConvertSQL(const String& sql);
  void ClearResult();
  void DeallocatePrepared();
  void CloseCursor();
  void PrepareStatement();
  void ExecuteArray(bool autoSavepoint);
  void ExecuteGuarded();
  void OpenSingleRow();
  void FetchSingleRow();
  void EndSingleRow();
  void DeclareCursor();
  void FetchCursor();
  void DescribeFields();
  void OpenMode(TPostgreSQLFetchMode mode);

  TSDBPostgreSQLConnection* FConnection = nullptr;
  PGresult* FRes = nullptr;
  std::string FSQL;
  int FRowNum = 0;
  int FRowCount = 0;
  uint32_t FRemainingRowCount = 0;
  std::string FPreparedName;
  std::string FCursorName;
  std::string FFetchNext;
  int FFetchSize = 0;
  bool FSingleRowMode = false;
  // The statement may drop prepared statements of the session (DEALLOCATE, DISCARD).
  bool FDropsPrepared = false;
  std::vector<Oid> FParamTypes;
  std::vector<const char*> FParamValues;
  std::vector<int> FParamLengths;
  std::vector<int> FParamFormats;
};

// The first word of a statement in upper case, after blanks, comments and
// opening parentheses.
std::string PGFirstWord(std::string_view sql);
// Whether a statement may run inside a server cursor: its first word is
// SELECT, VALUES or WITH.
bool PGStatementIsCursorable(std::string_view sql);

}  // namespace olvarn
