// The "P2PProxy" middleware: a driver connection and query that do not open a
// database themselves but send every operation to an SDB proxy server over a
// peer-to-peer link, and read the rows it streams back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/streams.h"
#include "core/types.h"
#include "data/std_sdb.h"
#include "net/proxy/sdb_proxy_link.h"
#include "net/proxy/sdb_proxy_protocol.h"

namespace olvarn {

class TSDBP2PQuery;

class TSDBP2PConnection : public TCustomSDBConnection {
  OLVARN_CLASS(TSDBP2PConnection)
 public:
  TSDBP2PConnection();
  // Frees everything first; pending remote errors are logged, not raised.
  ~TSDBP2PConnection() override;

  void DoOpen() override;
  void DoClose() override;
  bool Connected() override;
  void CloseBrokenConnexion() override;
  void StartTransaction(TSDBTransactionMode mode) override;
  String SavePoint() override;
  // Servers of protocol v3.10 and later only; inside a transaction only.
  void RollbackToSavePoint(const String& name) override;
  void ReleaseSavePoint(const String& name) override;
  void Commit() override;
  void RollBack() override;
  bool InTransaction() override { return FInTransaction; }
  bool HasPendingQueries() override { return FInTransaction && FTransactionQueryCount > 0; }
  void ProcessPendingQueries() override;
  void SetParams(const String& commaText) override;
  TDBEngine DBEngine() override;
  String DBLocationString() override;
  RawByteString Encrypt(const RawByteString& data, bool encrypt) override;
  String HTMLAliasDocumentation() const override;
  TGUID QueryLogCheckpoint(const String& requester) override;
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

  // Raises the lost-connection error unless the link is up and, when linkID
  // is not 0, still the same link.
  void CheckConnection(int64_t linkID);
  // One ESDBP2PRemoteException with every pending remote error, each followed by CR LF.
  void RaisePendingExceptions();
  void ClearPendingExceptions();
  // Refuses statements that carry injection probes (ESDBP2PException "SQL Syntax Error").
  void CheckSQLVaccine(const String& sql);
  [[noreturn]] void RaiseConnectionLost();

  const String& P2PServer() const { return FP2PServer; }
  const String& DBParams() const { return FDBParams; }
  const String& ServerVersion() const { return FServerVersion; }
  TSDBFieldFormat FieldFormat() const { return FFieldFormat; }
  double TimeOut() const { return FTimeOutSecs; }
  void SetTimeOut(double seconds);
  uint32_t TimeOutMilliseconds() const { return FTimeOutMilliseconds; }
  bool SQLVaccine() const { return FSQLVaccine; }
  int64_t LinkID();

  // For the queries and the reply path.
  bool SendRequest(TPOSDBRequest& request);
  void RegisterQuery(TSDBP2PQuery* query);
  void UnregisterQuery(TSDBP2PQuery* query);
  void DeliverReply(TPOSDBReply& reply);
  void AddPendingException(const String& text);
  // Whether `link` is the connection's current link: a reply that comes on an
  // earlier one (after a failed open or a close) answers nothing of today's.
  bool IsOnLink(const ISDBProxyLink& link);
  int32_t FTransactionQueryCount = 0;

 private:
  RawByteString RequestReply(const char* name, const RawByteString& data, bool timed = true);
  TPOSDBRequest NewRequest(const char* name, const RawByteString& data) const;
  void Prepare();
  void AbortAllQueries();
  void LinkDestroyed();

  std::mutex FConnectionCS;
  // What a link's destroy notification reaches: the link calls from its own
  // thread, which may be on its way when this connection lets the link go or
  // is destroyed; the destructor marks it gone under its lock.
  struct TLinkCalls {
    std::mutex Lock;
    bool Alive = true;
  };
  std::shared_ptr<TLinkCalls> FLinkCalls = std::make_shared<TLinkCalls>();
  std::shared_ptr<ISDBProxyLink> FConnection;
  std::mutex FPendingCS;
  std::vector<String> FPendingExceptions;
  std::mutex FRepliesCS;
  std::condition_variable FSignal;
  struct TStoredReply {
    int64_t Iter = 0;
    RawByteString Data;
  };
  std::map<RawByteString, TStoredReply> FRequestReplies;
  std::recursive_mutex FQueriesCS;
  std::vector<TSDBP2PQuery*> FQueries;
  bool FInTransaction = false;
  String FP2PServer;
  TSDBProxyCompression FP2PCompression = p2pcFast;
  String FP2PStaticRoute;
  RawByteString FP2PConnectionKey;
  bool FP2PEncrypted = true;
  bool FP2PAsyncConnect = false;
  String FP2PServerPubKeyHash;
  String FParams;
  String FServerVersion;
  // The version the open request announces: "v" and the alias's
  // ServerVersion key when it is set.
  RawByteString FOpenVersion = SDBProxyVersion;
  TSDBFieldFormat FFieldFormat = sdbffUnicode;
  String FDBParams;
  bool FAborting = false;
  TDBEngine FRemoteDBEngine = dbGeneric;
  bool FRemoteDBEngineRetrieved = false;
  double FTimeOutSecs = 500;
  uint32_t FTimeOutMilliseconds = 500000;
  bool FSQLVaccine = true;
};

enum TSDBP2PQueryStatus : uint8_t { pqsClosed, pqsOpen, pqsOpenReplied, pqsExec, pqsOpenAborted, pqsExecAborted };

// One column of the current row; one class per kind of value (the kind code
// on the wire is the TSDBFieldType ordinal). A NULL value reads as 0, an
// empty text or empty bytes.
class TSDBP2PField : public TSDBField {
  OLVARN_CLASS(TSDBP2PField)
 public:
  // The value marker (1 NULL, 0 a value) then the value of the field's kind.
  void ReadFromStream(TStream& stream) override;
  TSDBFieldType DataType() override { return FDataType; }
  String FieldName() override { return FName; }
  bool IsNull() override;
  // What a kind has no conversion of: NULL reads as 0 or empty, any other
  // value as the base field reads it.
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;

 protected:
  TSDBP2PField(String name, TSDBFieldType type) : FName(std::move(name)), FDataType(type) {}
  // Reads the value after a marker that is not NULL.
  virtual void ReadValue(TStream& stream, uint8_t marker) = 0;
  virtual void ClearValue() = 0;
  // The owner query's active-record check; true when the value is NULL.
  bool CheckRecordIsNull();
  // Raises unless marker is 0.
  static void CheckValueMarker(uint8_t marker);
  // An Int32 length that the rest of the stream holds.
  static int32_t ReadLength(TStream& stream);

  String FName;
  TSDBFieldType FDataType;
  bool FNull = true;
};

class TSDBP2PStringField : public TSDBP2PField {
  OLVARN_CLASS(TSDBP2PStringField)
 public:
  // Texts come in the tagged Unicode form (servers from v2.00) or as ANSI bytes.
  TSDBP2PStringField(String name, TSDBFieldFormat format) : TSDBP2PField(std::move(name), SDBftString), FFormat(format) {}
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;

 protected:
  TSDBP2PStringField(String name, TSDBFieldType type, TSDBFieldFormat format)
      : TSDBP2PField(std::move(name), type), FFormat(format) {}
  void ReadValue(TStream& stream, uint8_t marker) override;
  void ClearValue() override { FValue.clear(); }
  TSDBFieldFormat FFormat;
  String FValue;
};

// A value of a kind the server could not tell: always ANSI text.
class TSDBP2PUnknownField : public TSDBP2PStringField {
  OLVARN_CLASS(TSDBP2PUnknownField)
 public:
  explicit TSDBP2PUnknownField(String name) : TSDBP2PStringField(std::move(name), SDBftUnknown, sdbffANSI) {}
};

class TSDBP2PIntegerField : public TSDBP2PField {
  OLVARN_CLASS(TSDBP2PIntegerField)
 public:
  explicit TSDBP2PIntegerField(String name) : TSDBP2PField(std::move(name), SDBftInteger) {}
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;

 protected:
  void ReadValue(TStream& stream, uint8_t marker) override;
  void ClearValue() override { FValue = 0; }
  int32_t FValue = 0;
};

class TSDBP2PFloatField : public TSDBP2PField {
  OLVARN_CLASS(TSDBP2PFloatField)
 public:
  explicit TSDBP2PFloatField(String name) : TSDBP2PField(std::move(name), SDBftFloat) {}
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;

 protected:
  TSDBP2PFloatField(String name, TSDBFieldType type) : TSDBP2PField(std::move(name), type) {}
  void ReadValue(TStream& stream, uint8_t marker) override;
  void ClearValue() override { FValue = 0; }
  double FValue = 0;
};

// A date-time as days (a double); it reads as a float does, but for its text
// and for the currency.
class TSDBP2PDateTimeField : public TSDBP2PFloatField {
  OLVARN_CLASS(TSDBP2PDateTimeField)
 public:
  explicit TSDBP2PDateTimeField(String name) : TSDBP2PFloatField(std::move(name), SDBftDateTime) {}
  String AsString() override;
  Currency AsCurrency() override;
};

class TSDBP2PBlobField : public TSDBP2PField {
  OLVARN_CLASS(TSDBP2PBlobField)
 public:
  explicit TSDBP2PBlobField(String name) : TSDBP2PField(std::move(name), SDBftBlob) {}
  RawByteString AsBlobData() override;

 protected:
  void ReadValue(TStream& stream, uint8_t marker) override;
  void ClearValue() override { FValue.clear(); }
  RawByteString FValue;
};

// The amount times 10000.
class TSDBP2PCurrencyField : public TSDBP2PField {
  OLVARN_CLASS(TSDBP2PCurrencyField)
 public:
  explicit TSDBP2PCurrencyField(String name) : TSDBP2PField(std::move(name), SDBftCurrency) {}
  String AsString() override;
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  Currency AsCurrency() override;

 protected:
  void ReadValue(TStream& stream, uint8_t marker) override;
  void ClearValue() override { FValue = 0; }
  int64_t FValue = 0;
};

class TSDBP2PInt64Field : public TSDBP2PField {
  OLVARN_CLASS(TSDBP2PInt64Field)
 public:
  explicit TSDBP2PInt64Field(String name) : TSDBP2PField(std::move(name), SDBftInt64) {}
  String AsString() override;
  // Outside the 32-bit range: ESDBException "Int64 field AsInteger overflow".
  int32_t AsInteger() override;
  int64_t AsInt64() override;
  double AsFloat() override;
  TDateTime AsDateTime() override;
  Currency AsCurrency() override;

 protected:
  void ReadValue(TStream& stream, uint8_t marker) override;
  void ClearValue() override { FValue = 0; }
  int64_t FValue = 0;
};

// The field class of a kind code (0 Unknown ... 7 Int64; another code reads as a string).
std::unique_ptr<TSDBP2PField> NewSDBP2PField(String name, int32_t kind, TSDBFieldFormat format);

// The fields a result's header names ("NAME=d" items, UTF-8 comma text; a
// kind that cannot be read counts as a string).
std::vector<std::unique_ptr<TSDBP2PField>> ReadFieldHeader(std::string_view header, TSDBFieldFormat format);

class TSDBP2PQuery : public TCustomSDBQuery {
  OLVARN_CLASS(TSDBP2PQuery)
 public:
  TSDBP2PQuery();
  ~TSDBP2PQuery() override;

  void SetConnexion(TCustomSDBConnection* connection) override;
  TCustomSDBConnection* GetConnexion() override { return FConnexion; }
  void PrepareAccess() override;
  void Open(int32_t& autoTxCount) override;
  void Close() override;
  void Next() override;
  bool Eof() override;
  void ExecSQL(int32_t& autoTxCount) override;
  bool Active() override;
  void Prepare() override { RaisePendingExceptions(); }
  void UnPrepare() override { RaisePendingExceptions(); }
  bool Prepared() override {
    RaisePendingExceptions();
    return true;
  }
  void SetSQL(const String& commaText) override;

  void RaisePendingExceptions();
  // The argument of "OpenQuery" and "ExecSQL".
  RawByteString BuildPayload();
  const String& SQLText() const { return FSQL; }
  TSDBP2PQueryStatus Status() const { return FStatus; }

  // For the connection (under its query lock).
  void DeliverReply(TPOSDBReply& reply);
  void SignalData();
  void Abort();

 private:
  // The query's registration with its connection, for the replies to the
  // request under way (made before): undone when that request fails (the
  // query unregistered, and first marked closed when closeOnFailure is set),
  // kept once it succeeded.
  class TRegistration {
   public:
    TRegistration(TSDBP2PQuery& query, bool closeOnFailure) : FQuery(query), FCloseOnFailure(closeOnFailure) {}
    ~TRegistration();
    TRegistration(const TRegistration&) = delete;
    TRegistration& operator=(const TRegistration&) = delete;
    void Keep() { FKept = true; }

   private:
    TSDBP2PQuery& FQuery;
    bool FCloseOnFailure;
    bool FKept = false;
  };

  void WaitOpenReply();
  void ReadNextRow();
  bool TakeBatch();
  TPOSDBRequest NewRequest(const char* name);

  std::mutex FDataCS;
  std::condition_variable FDataEvent;
  bool FSignalled = false;
  TSDBP2PQueryStatus FStatus = pqsClosed;
  bool FDataAvailable = false;
  int32_t FCurrentIterator = 0;
  TSDBP2PConnection* FConnexion = nullptr;
  String FSQL;
  bool FHasDataOpen = false;
  RawByteString FDataOpen;
  RawByteString FDataRecords;
  std::unique_ptr<TReadOnlyStream> FDataStream;
  bool FExecAcknowledged = false;
};

// Registers "P2PProxy" with the middleware registry (a program calls it at start).
void RegisterP2PProxyMiddleware();
void UnregisterP2PProxyMiddleware();

}  // namespace olvarn
