// The SDB proxy protocol: the request and reply packets that carry the
// operations of an SDB connection and its queries between a client
// ("P2PProxy" middleware) and a proxy server, the query argument, the
// parameter record and the result-set stream.
//
// The records below are the bodies of the packets; the peer-to-peer layer
// puts them in its frames after its own packet header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/binary_filer.h"
#include "core/streams.h"
#include "core/types.h"
#include "core/variant.h"
#include "data/sdb_connexion.h"
#include "data/std_sdb.h"

namespace olvarn {

class TSDBQuery;

// The protocol version that this client sends and this server answers.
inline constexpr const char* SDBProxyVersion = "v3.00";
// The newer protocol: serializable transactions, savepoints rolled back to
// and released. The older one of earlier servers: no read-only transaction,
// crypt or query-log requests.
inline constexpr const char* SDBProxyVersion310 = "v3.10";
inline constexpr const char* SDBProxyVersion220 = "v2.20";
inline constexpr int32_t kProxyVersion300 = 0x300;
inline constexpr int32_t kProxyVersion310 = 0x30A;
// Whether a server may speak that version ("v2.20", "v3.00", "v3.10").
bool IsSDBProxyServerVersion(const String& version);

// Errors of the proxy (either side).
class ESDBP2PException : public ESDBException {
  OLVARN_EXCEPTION_BODY(ESDBP2PException, ESDBException)
};
// An error that the server raised, as it reached the client.
class ESDBP2PRemoteException : public ESDBRemoteException {
  OLVARN_EXCEPTION_BODY(ESDBP2PRemoteException, ESDBRemoteException)
};

// Compression that a server uses for its result, exec and exception replies.
enum TSDBProxyCompression : uint8_t { p2pcFast, p2pcHigh, p2pcSynLZ, p2pcNone };

struct TPOSDBRequest {
  int64_t ConnexionID = 0;
  int64_t QueryID = 0;
  int64_t QueryIter = 0;
  RawByteString QueryName;  // UTF-8
  RawByteString Request;
  RawByteString Data;

  // Version 1 with "QueryName" when it is not empty, else version 0 without it.
  void WriteRecord(TVirtualWriter& writer) const;
  // Refuses a version above 1.
  void ReadRecord(TVirtualReader& reader);
};

struct TPOSDBReply {
  int64_t ConnexionID = 0;
  int64_t QueryID = 0;
  int64_t QueryIter = 0;
  RawByteString Reply;
  RawByteString Data;
  TSDBProxyCompression Compression = p2pcFast;
  // Queued without waking the connection thread (exec acknowledgements in a transaction).
  bool DelayedSend = false;

  void WriteRecord(TVirtualWriter& writer) const;
  // Only version 0.
  void ReadRecord(TVirtualReader& reader);
};

// The record bytes of a packet (binary filer).
RawByteString EncodeRecord(const TPOSDBRequest& request);
RawByteString EncodeRecord(const TPOSDBReply& reply);
TPOSDBRequest DecodeRequest(std::string_view bytes);
TPOSDBReply DecodeReply(std::string_view bytes);

// ---- parameters ----------------------------------------------------------------------

// A parameter value as it travels in a query argument.
class TSDBP2PParam : public TSDBParam {
  OLVARN_CLASS(TSDBP2PParam)
 public:
  TSDBP2PParam() = default;
  explicit TSDBP2PParam(String name) : FName(std::move(name)) {}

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
  void SetType(TSDBFieldType fieldType) override { FDataType = fieldType; }

  const String& DirectName() const { return FName; }
  TSDBFieldType DirectDataType() const { return FDataType; }
  const Variant& DirectValue() const { return FValue; }
  void SetDirect(TSDBFieldType type, Variant value) {
    FDataType = type;
    FValue = std::move(value);
  }

  // Version 0; "Name", "FieldType", "Value" (a Blob not held as bytes goes
  // as a data string of its text in the ANSI code page).
  void WriteToFiler(TVirtualWriter& writer) const;
  void ReadFromFiler(TVirtualReader& reader);
  // A Blob parameter's value becomes an empty text.
  void ClearBlobParam();
  // Copies into a facade parameter by kind.
  void SetToParam(TSDBParam& dest) const;

 private:
  String FName;
  TSDBFieldType FDataType = SDBftUnknown;
  Variant FValue;
};

using TSDBP2PParamList = std::vector<std::unique_ptr<TSDBP2PParam>>;
// The first parameter of that name (without regard to case), or nullptr.
TSDBP2PParam* ParamByName(const TSDBP2PParamList& list, StringView name);
// Sets every parameter into the facade query's parameter of the same name, when it has one.
void SetToParamsIfExist(const TSDBP2PParamList& list, TSDBQuery& query);

// ---- query argument ------------------------------------------------------------------

struct TSDBP2PQueryPayload {
  String SQL;
  TSDBP2PParamList Params;
  int64_t MaxBlobSize = 0;
  int64_t MaxRowCount = 0;
  bool BypassQueryLog = false;
};

// Version 0 without a row limit and with the query log, 2 with the log
// bypassed, 1 otherwise.
RawByteString WriteQueryPayload(StringView sql, const std::vector<TSDBP2PParam*>& params, int64_t maxBlobSize,
                                int64_t maxRowCount, bool bypassQueryLog);
// Raises ESDBP2PException "TSDBP2PQuery: invalid archive version" above 2.
TSDBP2PQueryPayload ReadQueryPayload(std::string_view bytes);

// ---- result-set stream ----------------------------------------------------------------

// "NAME=d" per field, d the kind ordinal ("no_data=2" without fields), as
// UTF-8 comma text. A field whose kind cannot be read counts as a string.
using TSDBFieldRefs = std::vector<TSDBField*>;
TSDBFieldRefs QueryFields(TSDBQuery& query);
RawByteString BuildFieldHeader(const TSDBFieldRefs& fields);
// One row: byte 0 and every field's value.
void WriteRow(TStream& stream, const TSDBFieldRefs& fields, TSDBFieldFormat format, intptr_t maxBlobSize);
// The end of a result: the 4 bytes FF FF FF FF.
void WriteEndMarker(TStream& stream);

// ---- helpers -------------------------------------------------------------------------

// Every character outside 0-9, A-Z, a-z and '_' becomes '_'; a leading digit gets '_' in front.
String SanitizeIdentifier(StringView text);
int32_t NextQueryIteration();
int32_t NextTransactionIteration();
// The protocol version of a "vM.mm" text: M * 256 + mm (768 for "v3.00").
int32_t ProxyVersionNumber(std::string_view text);
// Whether the text starts with one of "YyOo1TtVvJjDd" or is "-1".
bool ProxyBooleanText(std::string_view text);

}  // namespace olvarn
