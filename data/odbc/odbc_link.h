// A thin layer over ODBC (unixODBC's driver manager) that the "ADO" and
// "MSSQL" drivers run on: a link (one ODBC connection), the rowsets it
// answers (a statement's result, or a catalog call shaped like the schema
// rowsets of the ADO drivers), and values typed by the ADO type codes that the
// drivers use as their vocabulary.
//
// Every driver link comes from one process-wide factory, so tests can answer
// statements without a server (a recording link).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/types.h"
#include "data/std_sdb.h"

namespace olvarn::odbc {

// ---- ADO type codes ---------------------------------------------------------------------
enum TAdoType : uint16_t {
  adEmpty = 0,
  adSmallInt = 2,
  adInteger = 3,
  adSingle = 4,
  adDouble = 5,
  adCurrency = 6,
  adDate = 7,
  adBSTR = 8,
  adError = 10,
  adBoolean = 11,
  adVariant = 12,
  adDecimal = 14,
  adTinyInt = 16,
  adUnsignedTinyInt = 17,
  adUnsignedSmallInt = 18,
  adUnsignedInt = 19,
  adBigInt = 20,
  adUnsignedBigInt = 21,
  adFileTime = 64,
  adGUID = 72,
  adBinary = 128,
  adChar = 129,
  adWChar = 130,
  adNumeric = 131,
  adDBDate = 133,
  adDBTime = 134,
  adDBTimeStamp = 135,
  adDBFileTime = 137,
  adPropVariant = 138,
  adVarNumeric = 139,
  adVarChar = 200,
  adLongVarChar = 201,
  adVarWChar = 202,
  adLongVarWChar = 203,
  adVarBinary = 204,
  adLongVarBinary = 205,
};

// ADO isolation levels (what the IsolationLevel key selects).
enum TAdoIsolation : int32_t {
  adXactUnspecified = -1,
  adXactChaos = 0x10,
  adXactReadUncommitted = 0x100,
  adXactCursorStability = 0x1000,
  adXactRepeatableRead = 0x10000,
  adXactSerializable = 0x100000,
};

// The ADO type code of an ODBC SQL data type (SQL_INTEGER, SQL_WVARCHAR ...).
uint16_t AdoTypeOfSQLType(int sqlType);

// ---- values -----------------------------------------------------------------------------
// One value of a row or a parameter.
struct TAdoValue {
  enum Kind : uint8_t { vkNull, vkBool, vkInt, vkFloat, vkCurrency, vkDate, vkText, vkBytes };
  Kind kind = vkNull;
  int64_t I = 0;      // vkBool (0/1), vkInt, vkCurrency (amount * 10000)
  double F = 0;       // vkFloat, vkDate (days since 1899-12-30)
  String S;           // vkText (decimals and GUIDs travel as text)
  RawByteString B;    // vkBytes

  bool IsNull() const { return kind == vkNull; }
  static TAdoValue Null() { return {}; }
  static TAdoValue Int(int64_t v) { TAdoValue r; r.kind = vkInt; r.I = v; return r; }
  static TAdoValue Float(double v) { TAdoValue r; r.kind = vkFloat; r.F = v; return r; }
  static TAdoValue Date(double v) { TAdoValue r; r.kind = vkDate; r.F = v; return r; }
  static TAdoValue Text(String v) { TAdoValue r; r.kind = vkText; r.S = std::move(v); return r; }
  static TAdoValue Bytes(RawByteString v) { TAdoValue r; r.kind = vkBytes; r.B = std::move(v); return r; }
  static TAdoValue Bool(bool v) { TAdoValue r; r.kind = vkBool; r.I = v ? 1 : 0; return r; }
  static TAdoValue Curr(Currency v) { TAdoValue r; r.kind = vkCurrency; r.I = v.Value; return r; }

  // Conversions of the variant kind: texts are parsed (a decimal text with
  // '.' or ','); a failed conversion raises EConvertError.
  int64_t AsInt64() const;
  double AsFloat() const;
  String AsText() const;
};

// One input parameter of a statement, in marker order.
struct TAdoParameter {
  String Name;        // "P<index>"
  uint16_t Type = adVarChar;
  int32_t Size = 0;
  TAdoValue Value;
};

// ---- errors -----------------------------------------------------------------------------
// An error reported by the driver manager or a driver: "[SQLSTATE] message"
// of each diagnostic record, records joined by line breaks. A SQLSTATE of
// class 08 (the link is gone) is raised as stdsdb::ESDBLostConnexion instead.
class EOdbcError : public Exception {
  OLVARN_EXCEPTION_BODY(EOdbcError, Exception)
 public:
  EOdbcError(const String& message, std::string sqlState, int32_t nativeError)
      : Exception(message), SQLState(std::move(sqlState)), NativeError(nativeError) {}
  std::string SQLState;
  int32_t NativeError = 0;
};

// ---- rowsets and links ------------------------------------------------------------------
class IAdoRowset {
 public:
  virtual ~IAdoRowset() = default;
  virtual int FieldCount() const = 0;
  virtual String FieldName(int index) const = 0;
  virtual uint16_t FieldType(int index) const = 0;
  // The current row's value; defined while !Eof().
  virtual const TAdoValue& Value(int index) const = 0;
  virtual bool Eof() const = 0;
  virtual void MoveNext() = 0;
};

// The schema rowsets the drivers read, with the columns they use:
// - srTables: TABLE_NAME, TABLE_TYPE ("TABLE", "SYSTEM TABLE", "VIEW" ...);
// - srIndexes (restriction: table): TABLE_NAME, INDEX_NAME, PRIMARY_KEY,
//   UNIQUE (booleans), ORDINAL_POSITION, COLUMN_NAME, COLLATION (1 ascending,
//   2 descending, 0 unknown);
// - srColumns (restriction: table): COLUMN_NAME, DATA_TYPE (an ADO type code).
enum TAdoSchema : uint8_t { srTables, srIndexes, srColumns };

class IAdoLink {
 public:
  virtual ~IAdoLink() = default;
  // Settings; the time-outs are in seconds (0: none), the isolation level an
  // ADO value given to the driver when the link opens.
  virtual void SetConnectionTimeout(int32_t seconds) = 0;
  virtual void SetCommandTimeout(int32_t seconds) = 0;
  virtual int32_t CommandTimeout() const = 0;
  virtual void SetIsolationLevel(int32_t adoLevel) = 0;
  virtual void SetConnectionString(const String& text) = 0;
  virtual const String& ConnectionString() const = 0;

  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Transactions: autocommit is off between BeginTrans and the end. BeginTrans
  // returns the nesting level (1).
  virtual int32_t BeginTrans() = 0;
  virtual void CommitTrans() = 0;
  virtual void RollbackTrans() = 0;

  // Runs a statement with its parameters; the rowset of its first result, or
  // nullptr for a statement without one (or when `wantRows` is false).
  // `clientCursor` asks for a static (client-side) cursor.
  virtual std::unique_ptr<IAdoRowset> Execute(const String& sql, const std::vector<TAdoParameter>& params,
                                              bool wantRows, bool clientCursor) = 0;
  virtual std::unique_ptr<IAdoRowset> OpenSchema(TAdoSchema schema, const String& tableName) = 0;
};

// A new link of the process-wide factory (unixODBC by default).
std::unique_ptr<IAdoLink> NewAdoLink();
using TAdoLinkFactory = std::function<std::unique_ptr<IAdoLink>()>;
// Replaces the factory; an empty function restores unixODBC.
void SetAdoLinkFactory(TAdoLinkFactory factory);
// A link through unixODBC, whatever the factory.
std::unique_ptr<IAdoLink> NewOdbcLink();

// ---- connection strings -----------------------------------------------------------------
// A connection-string value as ODBC reads it: as it stands when it holds none
// of ; { } and no blank at either end, otherwise in braces with '}' doubled.
String OdbcQuoteValue(StringView value);
// The file of an installed ODBC driver (odbcinst's list, then the Debian
// folder), e.g. "PostgreSQL Unicode" -> ".../odbc/psqlodbcw.so"; empty when
// none is found.
std::string OdbcDriverPath(const std::string& driverName, const std::string& debianFile);

// A rowset of rows held in memory (for catalog answers and tests).
class TAdoMemoryRowset : public IAdoRowset {
 public:
  struct Column {
    String Name;
    uint16_t Type;
  };
  TAdoMemoryRowset(std::vector<Column> columns, std::vector<std::vector<TAdoValue>> rows)
      : FColumns(std::move(columns)), FRows(std::move(rows)) {}
  int FieldCount() const override { return static_cast<int>(FColumns.size()); }
  String FieldName(int index) const override { return FColumns.at(index).Name; }
  uint16_t FieldType(int index) const override { return FColumns.at(index).Type; }
  const TAdoValue& Value(int index) const override { return FRows.at(FRow).at(index); }
  bool Eof() const override { return FRow >= FRows.size(); }
  void MoveNext() override { ++FRow; }

 private:
  std::vector<Column> FColumns;
  std::vector<std::vector<TAdoValue>> FRows;
  size_t FRow = 0;
};

}  // namespace olvarn::odbc
