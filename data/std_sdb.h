// The driver interface: the base classes that every database driver derives
// from (connection, query, field, parameter), the engine enumeration, the
// exceptions of the driver layer, the byte format of one field value in a
// stream, and the masking of SQL string literals.
//
// A driver connection is one physical link to a database and serves one
// thread at a time (ThreadID). A driver query is one statement handle on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db_engine.h"
#include "core/exceptions.h"
#include "core/id64.h"
#include "core/object.h"
#include "core/scope_exit.h"
#include "core/streams.h"
#include "core/types.h"

namespace olvarn {

// ---- enumerations (the ordinals are stored and compared) ----------------------

// TDBEngine: core/db_engine.h.
enum TSDBTransactionMode : uint8_t { tmNormal, tmReadOnly, tmSerializable };
enum TSDBFieldType : uint8_t {
  SDBftUnknown,
  SDBftString,
  SDBftInteger,
  SDBftFloat,
  SDBftDateTime,
  SDBftBlob,
  SDBftCurrency,
  SDBftInt64
};
enum TSDBFieldFormat : uint8_t { sdbffANSI, sdbffUnicode };

// "FDB", "MSA", "GEN", "ORA", "MSSQL", "SQLite", "pgSQL".
String DBEngineShortName(TDBEngine engine);
// The engine of a short name, compared without regard to case; dbGeneric otherwise.
TDBEngine DBEngineFromName(StringView name);

// MaxBlobSize values that ask for a digest instead of the blob's bytes. Any
// other negative value asks for no bytes at all; 0 means no limit.
constexpr intptr_t SDBMaxBlobSizeCRC32 = static_cast<int32_t>(0xFEEDC12Cu);  // -17972948
constexpr intptr_t SDBMaxBlobSizeSHA3 = static_cast<int32_t>(0xFEED54A3u);   // -18000733

// ---- secrets in texts ----------------------------------------------------------

// What stands in a text in place of a password.
inline constexpr const char16_t* SDBPasswordMask = u"######";
// The connection parameters (comma text of name=value items) with the value
// of every PASSWORD and PWD item replaced by the mask, and the same inside an
// item that holds a connection string ("...;Password=x;...").
String MaskPasswordsInParams(StringView commaText);
// Any text (a message, a log line): every "PASSWORD=value" and "PWD=value"
// (any letter case, blanks around '=' allowed) gets the mask as its value. A
// quoted value ('...', "..." or {...}) ends at its closing quote; any other at
// ';', '"', a line break, the end, or a ',' followed by the next "NAME=". The
// SQL form without '=' (PASSWORD 'value', as in create user and alter user)
// gets the mask in place of the quoted literal.
String MaskPasswordsInText(StringView text);

// One log line for the exception being handled, which is dropped: "<the
// context's pieces>, <class>: <message>", passwords masked. Called only from
// inside a catch handler; never raises.
void SDBLogDroppedException(std::initializer_list<const char16_t*> context) noexcept;
// The facade's line for a release error dropped while another error passes
// (see core/scope_exit.h): "Release during unwinding, <class>: <message>".
void SDBLogReleaseErrorDuringUnwinding() noexcept;
// The facade's scope-exit action: the rule of TScopeExit, its dropped errors
// logged as the facade's other lines are.
template <class F>
class [[nodiscard]] TSDBScopeExit : public TScopeExit<F, &SDBLogReleaseErrorDuringUnwinding> {
 public:
  explicit TSDBScopeExit(F action) : TScopeExit<F, &SDBLogReleaseErrorDuringUnwinding>(std::move(action)) {}
};
template <class F>
TSDBScopeExit(F) -> TSDBScopeExit<F>;

class TCustomSDBConnection;
class TCustomSDBConnectionFamily;
class TCustomSDBQuery;

// The common parent of the driver layer's stdsdb::ESDBException (and so of
// its lost-link and failed-open children) and of the facade's ESDBException
// (data/sdb_connexion.h): one catch sees every error of the data-access
// layer, and each error keeps its own class name in logs.
class ESDBError : public Exception {
  OLVARN_EXCEPTION_BODY(ESDBError, Exception)
};

namespace stdsdb {

// The driver layer's exception; the facade has its own class of that name.
class ESDBLostConnexion;
class ESDBException : public ESDBError {
  OLVARN_EXCEPTION_BODY(ESDBException, ESDBError)
 public:
  // The message formatted with the connection's class name for its "%s".
  static ESDBException CreateForConnectionClass(StringView msg, const TCustomSDBConnection& connection);
  // A lost link: "%s\r\nP2PServer=%s\r\nDBParams=%s" with the message, the
  // server and the parameters, passwords masked.
  static ESDBLostConnexion CreateWithInfos(const String& msg, const String& server, const String& dbParams);
};

// The link to the database is lost; the facade recreates its connections.
class ESDBLostConnexion : public ESDBException {
  OLVARN_EXCEPTION_BODY(ESDBLostConnexion, ESDBException)
};

// A connection could not be opened.
class ESDBConnexionFailed : public ESDBException {
  OLVARN_EXCEPTION_BODY(ESDBConnexionFailed, ESDBException)
 public:
  // "%0:s: %1:s" with the class name and the message of E.
  static ESDBConnexionFailed CreateOnException(const Exception& E);
};

}  // namespace stdsdb

// A callback that the facade gives a query and its fields: a driver calls it
// before reading a value, and it raises when there is no current row.
using TSDBCheckActiveRecord = std::function<void()>;

// ---- connection ------------------------------------------------------------------

class TCustomSDBConnection : public TObject {
  OLVARN_CLASS(TCustomSDBConnection)
 public:
  // TimeStampMSec := now.
  TCustomSDBConnection();
  ~TCustomSDBConnection() override;
  TCustomSDBConnection(const TCustomSDBConnection&) = delete;
  TCustomSDBConnection& operator=(const TCustomSDBConnection&) = delete;

  // -- what every driver supplies
  virtual void DoOpen() = 0;
  virtual void DoClose() = 0;
  virtual bool Connected() = 0;
  virtual void StartTransaction(TSDBTransactionMode mode) = 0;
  virtual void Commit() = 0;
  virtual void RollBack() = 0;
  virtual bool InTransaction() = 0;
  // The connection parameters as comma text of name=value items.
  virtual void SetParams(const String& commaText) = 0;
  virtual TDBEngine DBEngine() = 0;
  // Metadata: comma text of name=definition items; `sys` asks for system objects too.
  virtual String TableNames(bool sys) = 0;
  virtual String IndexDefs(const String& tableName) = 0;
  virtual String FieldDefs(const String& tableName) = 0;

  // -- with a base behaviour
  // A driver on COM answers true (nothing here needs it).
  virtual bool NeedOleInit() const { return false; }
  // Close; when that raises, logs it as a recreation of "Close" and raises again.
  virtual void CloseBrokenConnexion();
  // Called just before the connection goes back to its pool.
  virtual void BeforeRelease() {}
  // Raise "SavePoint not supported by %s" and the like, with the class name.
  virtual String SavePoint();
  virtual void RollbackToSavePoint(const String& name);
  virtual void ReleaseSavePoint(const String& name);
  virtual bool HasPendingQueries() { return false; }
  virtual void ProcessPendingQueries() {}
  virtual String DBLocationString() { return u"???"; }
  // Protects or unprotects with the machine's peer-to-peer secret (core/net_services.h).
  virtual RawByteString Encrypt(const RawByteString& data, bool encrypt);
  virtual String HTMLAliasDocumentation() const { return u"Middleware non document\u00E9."; }
  virtual TGUID QueryLogCheckpoint(const String& requester);
  virtual String ViewNames(bool /*sys*/) { return {}; }
  virtual String ForeignKeyDefs(const String& /*tableName*/) { return u"???"; }
  virtual String ReferencedByTables(const String& /*tableName*/) { return u"???"; }
  virtual String PrimaryKeyDef(const String& /*tableName*/) { return u"???"; }
  virtual String CheckConstraintsDefs(const String& /*tableName*/) { return u"???"; }
  virtual String TriggersDefs(const String& /*tableName*/) { return u"???"; }
  virtual String SequenceNames(bool /*sys*/) { return u"???"; }
  virtual String SequenceProps(const String& /*sequenceName*/) { return u"???"; }
  // The next `nb` values of the sequence, owned by the caller; none by default.
  virtual std::unique_ptr<std::vector<int64_t>> SequenceGenerate(const String& sequenceName, int32_t nb);
  // Raises EAssertionFailed "SequenceSet unsupported" by default.
  virtual void SequenceSet(const String& sequenceName, int64_t newValue);

  // -- fixed behaviour
  // Takes the next process-wide connection number, then DoOpen; a failed
  // DoOpen puts ConnectionID back to 0 and passes the exception.
  void Open();
  // ConnectionID := 0, then DoClose.
  void Close();
  void OleInit() {}
  void OleUninit() {}
  void MarkNotPoolable();
  void IncUse();
  void DecUse() { --FUsedCount; }
  void SetThreadID(uint32_t id) { FThreadID = id; }

  uint32_t ThreadID() const { return FThreadID; }
  TCustomSDBConnectionFamily* Family() const { return FFamily; }
  void SetFamily(TCustomSDBConnectionFamily* family) { FFamily = family; }
  int32_t UsedCount() const { return FUsedCount; }
  int64_t TimeStampMSec() const { return FTimeStampMSec; }
  int32_t SavePointCount() const { return FSavePointCount; }
  int32_t ConnectionID() const { return FConnectionID; }
  bool NotPoolable() const { return FNotPoolable; }

  // How often MarkNotPoolable was called in this process.
  static int64_t NotPoolableMarks();

 protected:
  // "SDBSP_%d" with the incremented SavePointCount.
  String NewSavePointName();
  // Marks the connection not poolable and logs
  // "%s.NotifyConnexionLost %s: %s" (class, exception class, message).
  void LogConnexionLost(const Exception& E);
  // Marks the connection not poolable and logs
  // "%s.RecreateBrokenConnexion %s, %s: %s" (class, operation, exception class, message).
  void LogRecreateBrokenConnexion(const String& operation, const Exception& E);

 private:
  uint32_t FThreadID = 0;
  TCustomSDBConnectionFamily* FFamily = nullptr;
  int32_t FUsedCount = 0;
  int64_t FTimeStampMSec = 0;
  int32_t FSavePointCount = 0;
  int32_t FConnectionID = 0;
  bool FNotPoolable = false;
};

// ---- field --------------------------------------------------------------------------

class TSDBField : public TObject {
  OLVARN_CLASS(TSDBField)
 public:
  TSDBField() = default;
  TSDBField(const TSDBField&) = delete;
  TSDBField& operator=(const TSDBField&) = delete;

  // Reads a value written by WriteToStream; the base raises "Unavailable".
  virtual void ReadFromStream(TStream& stream);
  virtual TSDBFieldType DataType() = 0;
  virtual String FieldName() = 0;
  virtual bool IsNull() = 0;
  // The base accessors raise "Cannot access <class> as <kind>".
  virtual String AsString();
  // AsString into a variable (drivers may avoid a copy); the base calls AsString.
  virtual void AsStringVar(String& result) { result = AsString(); }
  virtual int32_t AsInteger();
  virtual double AsFloat();
  virtual TDateTime AsDateTime();
  virtual RawByteString AsBlobData();
  // Base64 of AsBlob with CR LF line breaks.
  virtual String AsBase64Blob();
  virtual uint32_t AsBlobCRC32();
  // The 32 bytes of SHA3-256 of AsBlobData.
  virtual RawByteString AsBlobSHA3();
  // Whole days / time of day of AsDateTime.
  virtual TDateTime AsDate();
  virtual TDateTime AsTime();
  // Seconds since 1970-01-01 of AsDateTime, the value taken as UTC.
  virtual int64_t AsUnixTime();
  virtual Currency AsCurrency();
  virtual int64_t AsInt64();

  // AsBlobData, or the digest that the owner's MaxBlobSize asks for: 4 bytes
  // of CRC-32 (big-endian) or the 32 bytes of SHA3-256.
  RawByteString AsBlob();

  // The value in the field value stream (little-endian): NULL is the byte 1;
  // otherwise byte 0 and the value, or for a Unicode string the coding of
  // WriteUnicodeToStream. Raises EAssertionFailed for an unknown data type.
  void WriteToStream(TStream& stream, TSDBFieldFormat format, intptr_t maxBlobSize);
  // Marker 0 empty, 2 one character, 3/5 7-bit text with 1/4-byte length,
  // 4/6 other text (UTF-16LE) with 1/4-byte length; long forms past 254 characters.
  static void WriteUnicodeToStream(TStream& stream, StringView text);
  // Reads that coding; marker 1 reads as NULL (isNull true, empty text).
  // Raises EAssertionFailed on a marker of 7 or more.
  static String ReadUnicodeFromStream(TStream& stream, bool& isNull);

  TCustomSDBQuery* Owner() const { return FOwner; }
  const TSDBCheckActiveRecord& CheckActiveRecord() const { return FCheckActiveRecord; }

 protected:
  [[noreturn]] void RaiseCannotAccess(const char16_t* kind);

 private:
  friend class TCustomSDBQuery;
  TCustomSDBQuery* FOwner = nullptr;
  TSDBCheckActiveRecord FCheckActiveRecord;
};

// ---- parameter ----------------------------------------------------------------------

class TSDBParam : public TObject {
  OLVARN_CLASS(TSDBParam)
 public:
  TSDBParam() = default;
  TSDBParam(const TSDBParam&) = delete;
  TSDBParam& operator=(const TSDBParam&) = delete;

  virtual void SetAsString(const String& value) = 0;
  virtual void SetAsInteger(int32_t value) = 0;
  virtual void SetAsInt64(int64_t value) = 0;
  virtual void SetAsFloat(double value) = 0;
  virtual void SetAsDateTime(TDateTime value) = 0;
  virtual void SetAsBlob(const RawByteString& value) = 0;
  // SetAsDateTime with the whole days only / the time of day only.
  virtual void SetAsDate(TDateTime value);
  virtual void SetAsTime(TDateTime value);
  virtual void SetAsCurrency(Currency value) = 0;
  virtual String ParamName() = 0;
  // ParamName equals the name, ASCII letters compared without regard to case.
  virtual bool SameParamName(StringView name);
  virtual void SetNull() = 0;
  virtual String GetStrDebugValue();
  virtual void SetType(TSDBFieldType fieldType) = 0;

  // The AsDateTime property: a zero date-time sets NULL.
  void SetDateTime(TDateTime value);
  void SetAsID64(TID64 value) { SetAsInt64(value.ID); }
  // From a field of a result: NULL, or the setter of the field's type.
  void SetAsField(TSDBField& field);
  void Clear() { SetNull(); }
};

// ---- query --------------------------------------------------------------------------

class TCustomSDBQuery : public TObject {
  OLVARN_CLASS(TCustomSDBQuery)
 public:
  // Creates the empty field and parameter lists.
  TCustomSDBQuery();
  ~TCustomSDBQuery() override;
  TCustomSDBQuery(const TCustomSDBQuery&) = delete;
  TCustomSDBQuery& operator=(const TCustomSDBQuery&) = delete;

  // -- what every driver supplies
  virtual void SetConnexion(TCustomSDBConnection* connection) = 0;
  virtual TCustomSDBConnection* GetConnexion() = 0;
  // `autoTxCount` counts the facade connexion's automatic transactions; a
  // driver that opens a transaction of its own for a statement counts it there.
  virtual void Open(int32_t& autoTxCount) = 0;
  virtual void Close() = 0;
  virtual void Next() = 0;
  virtual bool Eof() = 0;
  virtual void ExecSQL(int32_t& autoTxCount) = 0;
  virtual bool Active() = 0;
  virtual void Prepare() = 0;
  virtual void UnPrepare() = 0;
  virtual bool Prepared() = 0;
  // The statement as the comma text of its lines.
  virtual void SetSQL(const String& commaText) = 0;

  // -- with a base behaviour
  // Called before every field access.
  virtual void PrepareAccess() {}
  // Fills the parameter list when it is built again.
  virtual void DescribeParams() {}
  virtual String EmptyStringLiteral() { return {}; }
  virtual void NotifyConnexionLost() {}
  // By field name, without regard to case (first of equal names); nullptr when absent.
  virtual TSDBField* FindField(StringView name);
  virtual TSDBField* FieldByIndex(int32_t index);
  virtual int32_t FieldCount();
  virtual int32_t ParamCount();

  // Raises the driver-layer ESDBException "Unknown field \"%s\"." when absent.
  TSDBField& FieldByName(StringView name);
  TSDBParam* FindParam(StringView name);
  // Raises the driver-layer ESDBException "Unknown parameter \"%s\"." when absent.
  TSDBParam& ParamByName(StringView name);
  TSDBParam* ParamByIndex(int32_t index);

  // Replaces every string literal (its quotes included) by characters 127
  // and appends its text to `literals`. Quotes are ', " and `; a quote followed
  // by another quote stays inside the literal with it.
  static void MaskStringLiterals(String& sql, std::vector<String>& literals);
  // Puts the literals back in place of the runs of 127, a literal of two
  // single quotes becoming quote, EmptyStringLiteral, quote.
  String UnmaskStringLiterals(const String& sql, std::vector<String> literals);

  // -- state the facade sets
  String Name;
  intptr_t MaxBlobSize = 0;
  uint32_t MaxRowCount = 0;
  bool DebugSynchMode = false;
  bool BypassQueryLog = false;
  bool FetchAllHint = false;
  const TSDBCheckActiveRecord& CheckActiveRecord() const { return FCheckActiveRecord; }
  // Also handed to every field already there and every field added later.
  void SetCheckActiveRecord(TSDBCheckActiveRecord callback);

 protected:
  // The field name index: every field's name with the field.
  struct TFieldNamesIndex {
    void Add(const String& name, TSDBField* field);
    TSDBField* Find(StringView name) const;
    std::unordered_map<String, TSDBField*> Items;  // upper-cased name -> first field of that name
  };
  virtual void BuildFieldNamesIndex(TFieldNamesIndex& index);

  // For drivers. AddField sets the field's owner and callback.
  void AddField(std::unique_ptr<TSDBField> field);
  void ClearFields();
  // Creates the parameter list when it is absent.
  void AddParam(std::unique_ptr<TSDBParam> param);
  // Drops the parameter list; it is built again by DescribeParams on the next access.
  void ClearParams();
  bool HasParamList() const { return FParams != nullptr; }
  const std::vector<std::unique_ptr<TSDBField>>& Fields() const { return FFields; }

 private:
  void EnsureParams();
  std::vector<std::unique_ptr<TSDBField>> FFields;
  std::unique_ptr<std::vector<std::unique_ptr<TSDBParam>>> FParams;
  std::unique_ptr<TFieldNamesIndex> FFieldNamesIndex;
  TSDBCheckActiveRecord FCheckActiveRecord;
};

}  // namespace olvarn
