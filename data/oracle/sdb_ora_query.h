// The Oracle driver query with its fields and parameters. Empty texts travel
// as the empty-string marker; BLOB values bound to INSERT and UPDATE
// statements go through EMPTY_BLOB() and RETURNING ... INTO; rows are read in
// batches of about 64 KiB.
#pragma once

#include <vector>

#include "data/oracle/ora_statement.h"
#include "data/oracle/sdb_ora_connection.h"
#include "data/std_sdb.h"

namespace olvarn {

class TSDBORAField : public TSDBField {
  OLVARN_CLASS(TSDBORAField)
 public:
  TSDBORAField() = default;
  TSDBORAField(TSDBORAQuery* query, int32_t index) : FQuery(query), FIndex(index) {}

  TSDBFieldType DataType() override;
  String FieldName() override;
  bool IsNull() override;
  String AsString() override;
  int32_t AsInteger() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  RawByteString AsBlobData() override;
  RawByteString AsBlobSHA3() override;
  Currency AsCurrency() override;
  int64_t AsInt64() override;

 private:
  const TOraStatement& St();
  void CheckRecord();

  TSDBORAQuery* FQuery = nullptr;
  int32_t FIndex = 0;
};

class TSDBORAParam : public TSDBParam {
  OLVARN_CLASS(TSDBORAParam)
 public:
  TSDBORAParam() = default;
  TSDBORAParam(TSDBORAQuery* query, String name) : FQuery(query), FName(std::move(name)) {}

  void SetAsString(const String& value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsInt64(int64_t value) override;
  void SetAsFloat(double value) override;
  void SetAsDateTime(TDateTime value) override;
  void SetAsBlob(const RawByteString& value) override;
  void SetAsCurrency(Currency value) override;
  String ParamName() override { return FName; }
  void SetNull() override;
  String GetStrDebugValue() override;
  void SetType(TSDBFieldType kind) override;

  TSDBFieldType Kind() const { return FKind; }
  bool Null() const { return FIsNull; }
  // The rewrite turns a parameter into a BLOB one without converting it.
  void SetKindDirect(TSDBFieldType kind) { FKind = kind; }
  // The bytes a BLOB receives: those of SetAsBlob, else the text as UTF-8.
  RawByteString BlobBytes() const;
  const String& Text() const { return FText; }
  int32_t IntegerValue() const { return FInteger; }
  int64_t Int64Value() const { return FInt64; }
  double FloatValue() const { return FFloat; }
  TDateTime DateTimeValue() const { return FDateTime; }
  int64_t CurrencyValue() const { return FCurrency; }

 private:
  void Changed();
  void Store(TSDBFieldType kind);

  TSDBORAQuery* FQuery = nullptr;
  String FName;
  TSDBFieldType FKind = SDBftUnknown;
  bool FIsNull = true;
  int32_t FInteger = 0;
  int64_t FInt64 = 0;
  double FFloat = 0;
  TDateTime FDateTime = 0;
  String FText;
  RawByteString FBlob;
  bool FBlobSet = false;
  int64_t FCurrency = 0;
};

class TSDBORAQuery : public TCustomSDBQuery {
  OLVARN_CLASS(TSDBORAQuery)
 public:
  TSDBORAQuery() = default;
  ~TSDBORAQuery() override;

  void SetConnexion(TCustomSDBConnection* connection) override;
  TCustomSDBConnection* GetConnexion() override { return FConnection; }
  void DescribeParams() override;
  String EmptyStringLiteral() override;
  void Open(int32_t& autoTxCount) override;
  void Close() override;
  void Next() override { FStatement.Next(); }
  bool Eof() override { return FStatement.Eof(); }
  void ExecSQL(int32_t& autoTxCount) override;
  bool Active() override { return FStatement.Active(); }
  void Prepare() override;
  void UnPrepare() override { FStatement.UnPrepare(); }
  bool Prepared() override { return FStatement.Prepared(); }
  void SetSQL(const String& commaText) override;
  void NotifyConnexionLost() override;

  // The statement itself, kept as the original text (as SetSQL does).
  void SetStatement(const String& text);
  // The text the client library holds, as text.
  String StatementText() const;
  const TOraStatement& Statement() const { return FStatement; }
  bool ParamsChanged() const { return FParamsChanged; }
  void SetParamsChanged() { FParamsChanged = true; }
  TSDBORAConnection* Connection() const { return FConnection; }

 private:
  void SetSQLText(const String& text, bool keepParams);
  void PrepareLobRewrite();
  void RewriteForLobs();
  void BindParams();
  TSDBORAParam* FindOraParam(StringView name);

  TOraStatement FStatement;
  TSDBORAConnection* FConnection = nullptr;
  String FOriginalSQL;
  bool FParamsChanged = false;
  bool FRewritten = false;
  bool FRewrittenUpdate = false;
  bool FPreparedByOpen = false;
  std::vector<String> FReturnedLobParams;
};

}  // namespace olvarn
