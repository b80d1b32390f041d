// Statements of the Firebird client layer: named parameters, descriptor areas
// and the value conversions of parameters and columns.
#pragma once

#include <memory>
#include <vector>

#include "core/object.h"
#include "data/firebird/fdb_blob.h"
#include "data/firebird/fdb_database.h"

namespace olvarn {

enum TFDBSQLTypes : int32_t {
  SQLUnknown = 0,
  SQLSelect = 1,
  SQLInsert = 2,
  SQLUpdate = 3,
  SQLDelete = 4,
  SQLDDL = 5,
  SQLGetSegment = 6,
  SQLPutSegment = 7,
  SQLExecProcedure = 8,
  SQLStartTransaction = 9,
  SQLCommit = 10,
  SQLRollback = 11,
  SQLSelectForUpdate = 12,
  SQLSetGenerator = 13,
};

// Rewrites ":name" markers into "?" and collects the names in order (repeats
// included). Raises client error 53 for an unterminated string or comment and
// for a marker without a name (unless generateNames).
struct TFDBProcessedSQL {
  String Text;                  // the output, every input line followed by CR LF
  std::vector<String> Names;    // as written (quotes of a quoted name removed)
};
TFDBProcessedSQL ProcessParamNames(const std::vector<String>& lines, bool generateNames);
// Upper case unless quoted (dialect 3); dialect 1 always upper case.
String NormalizeIdentifier(int32_t dialect, const String& name);

// A scaled integer (NUMERIC/DECIMAL: value times ten to the scale) as the
// double nearest to its exact decimal, the double that reading its decimal
// text would give. Values of up to 53 bits with up to 22 decimals take one
// exact division; the others are read from their exact decimal text.
double ScaledToDouble(int64_t value, int scale);

class TFDBSQL;
class TFDBXSQLDA;

// One parameter or result column.
class TFDBXSQLVAR {
 public:
  TFDBXSQLVAR(TFDBXSQLDA* parent, int32_t index) : FParent(parent), FIndex(index) {}

  int32_t Index() const { return FIndex; }
  const String& Name() const { return FName; }
  XSQLVAR& Data() const { return *FData; }
  int16_t MaxLen() const { return FMaxLen; }
  bool Modified() const { return FModified; }
  int32_t SQLType() const { return FData->sqltype & ~1; }
  int32_t SQLScale() const { return FData->sqlscale; }
  int32_t Size() const { return FData->sqllen; }
  bool IsNullable() const { return (FData->sqltype & 1) != 0; }
  bool IsNull() const { return IsNullable() && FData->sqlind && *FData->sqlind == -1; }
  void SetIsNull(bool value);

  String AsString() const;
  // AsString into a text whose storage is reused from value to value.
  void AsStringInto(String& result) const;
  int32_t AsInteger() const;
  int32_t AsLong() const { return AsInteger(); }
  int64_t AsInt64() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  ISC_QUAD AsQuad() const;
  // The blob's bytes, cut by the statement's MaxBlobSize.
  RawByteString AsBlob() const;
  int32_t AsBlobLength() const;
  // SHA3-256 (32 bytes) and CRC-32 of the blob, computed segment by segment.
  RawByteString AsBlobSHA3() const;
  uint32_t AsBlobCRC32() const;

  void SetAsString(const String& value);
  void SetAsInteger(int32_t value);
  void SetAsLong(int32_t value) { SetAsInteger(value); }
  void SetAsInt64(int64_t value);
  void SetAsDouble(double value);
  void SetAsCurrency(Currency value);
  void SetAsDateTime(TDateTime value);
  void SetAsQuad(ISC_QUAD value);
  // Writes the bytes as a new blob in the statement's transaction.
  void SetAsBlob(std::string_view bytes);
  // Copies the stream (from its start) into a new blob; AsQuad becomes its identifier.
  void LoadFromStream(TStream& stream);
  // The data buffer, nullptr when NULL; setting copies Size() bytes as TEXT
  // (a nullable variable given nullptr becomes NULL).
  const char* AsPointer() const;
  void SetAsPointer(const void* p);
  // Takes type, scale, length, indicator and data of another variable.
  void SetAsXSQLVAR(const XSQLVAR& source);
  // Adds (indicator 0) or removes the indicator on each same-named variable.
  void SetIsNullable(bool value);

 private:
  friend class TFDBXSQLDA;
  friend class TFDBSQL;
  TFDBSQL& Statement() const;
  int32_t Dialect() const;
  String DecodeText(const char* p, size_t n) const;
  void DecodeTextInto(const char* p, size_t n, String& result) const;
  int64_t ScaledInt64() const;  // the raw integer of SHORT, LONG, INT64
  void AllocateBuffer();
  // Rebinds this and every same-named variable to type/len/scale with the bytes.
  void Bind(int16_t type, int16_t len, int16_t scale, const void* bytes);
  template <class F>
  void ForEachSameName(F f);
  void OpenBlob(isc_blob_handle& handle, TFDBBlobInfo& info) const;

  TFDBXSQLDA* FParent;
  int32_t FIndex;
  String FName;
  XSQLVAR* FData = nullptr;
  TFDBCharset FCharset = TFDBCharset::charNONE;
  int16_t FMaxLen = 0;
  bool FModified = false;
  std::vector<char> FBuffer;
  short FIndicator = 0;
};

// A descriptor area: the parameters or the result columns of a statement.
class TFDBXSQLDA {
 public:
  explicit TFDBXSQLDA(TFDBSQL* statement) : FStatement(statement) {}
  TFDBXSQLDA(const TFDBXSQLDA&) = delete;
  TFDBXSQLDA& operator=(const TFDBXSQLDA&) = delete;

  int32_t Count() const { return FCount; }
  void SetCount(int32_t n);
  TFDBXSQLVAR& operator[](int32_t i) const;
  void AddName(const String& name, int32_t index);
  TFDBXSQLVAR& ByName(const String& name) const;
  TFDBXSQLVAR* FindVar(const String& name) const;
  bool Modified() const;
  String NamesText() const;
  const std::vector<String>& Names() const { return FNames; }
  const String& UniqueRelationName() const { return FUniqueRelationName; }
  XSQLDA* AsXSQLDA() const { return FCount > 0 ? FArea : nullptr; }
  XSQLDA* Area() const { return FArea; }
  TFDBSQL* Statement() const { return FStatement; }
  // Whether two variables in use bear the same (non-empty) name.
  bool RepeatsNames() const;

 private:
  friend class TFDBSQL;
  friend class TFDBXSQLVAR;
  void AllocateBuffers();  // names (when none) and value buffers after describing
  TFDBSQL* FStatement;
  int32_t FCount = 0;
  int32_t FAllocated = 0;
  std::unique_ptr<char[]> FStorage;
  XSQLDA* FArea = nullptr;
  std::vector<std::unique_ptr<TFDBXSQLVAR>> FVars;
  std::vector<String> FNames;
  String FUniqueRelationName;
  // RepeatsNames, computed on first need after the names or the count changed (-1).
  mutable int8_t FRepeatsNames = -1;
  // Text parameters encoded before they are bound.
  RawByteString FScratch;
};

class TFDBSQL : public TObject {
  OLVARN_CLASS(TFDBSQL)
 public:
  explicit TFDBSQL(TObject* owner = nullptr);
  ~TFDBSQL() override;
  TFDBSQL(const TFDBSQL&) = delete;
  TFDBSQL& operator=(const TFDBSQL&) = delete;

  TFDBBase& Base() { return FBase; }
  TFDBDatabase* Database() const { return FBase.Database(); }
  void SetDatabase(TFDBDatabase* value);
  TFDBTransaction* Transaction() const { return FBase.Transaction(); }
  void SetTransaction(TFDBTransaction* value);

  const std::vector<String>& SQL() const { return FSQL; }
  // Changing the text frees a prepared statement.
  void SetSQL(const std::vector<String>& lines);
  void SetSQLText(const String& text);  // split at line breaks
  const std::vector<String>& ProcessedSQL() const { return FProcessedSQL; }

  bool ParamCheck = true;
  bool GenerateParamNames = false;
  bool GoToFirstRecordOnExecute = true;
  int32_t MaxBlobSize = 0;

  void Prepare();
  void ExecQuery();
  TFDBXSQLDA* Next();
  void Close();
  void FreeHandle();
  bool Prepared() const { return FPrepared; }
  bool Open() const { return FOpen; }
  bool Bof() const { return FBof; }
  bool Eof() const { return !FOpen || FEof; }
  int32_t RecordCount() const { return FRecordCount; }
  TFDBSQLTypes SQLType() const { return FSQLType; }
  isc_stmt_handle& Handle() { return FHandle; }

  TFDBXSQLDA& Current() { return *FRecord; }
  TFDBXSQLVAR& Fields(int32_t index);
  int32_t FieldIndex(const String& name) const;
  TFDBXSQLVAR& FieldByName(const String& name);
  TFDBXSQLDA& Params();
  TFDBXSQLVAR& ParamByName(const String& name);
  String Plan();
  int32_t RowsAffected();
  String UniqueRelationName() const;

  void CheckClosed() const;
  void CheckOpen() const;
  void CheckValidStatement() const;
  ISC_STATUS Call(ISC_STATUS errorCode, bool raiseError) const;

  // The statement text as sent to the library.
  RawByteString ProcessedSQLBytes() const;

 private:
  void Describe(TFDBXSQLDA& da, bool input);
  void PrepareHandle();
  TFDBBase FBase;
  std::vector<String> FSQL;
  std::vector<String> FProcessedSQL;
  std::unique_ptr<TFDBXSQLDA> FSQLParams;
  std::unique_ptr<TFDBXSQLDA> FRecord;
  isc_stmt_handle FHandle = 0;
  bool FClientOK = false;
  bool FPrepared = false;
  bool FOpen = false;
  bool FBof = false;
  bool FEof = false;
  int32_t FRecordCount = 0;
  TFDBSQLTypes FSQLType = SQLUnknown;
};

}  // namespace olvarn
