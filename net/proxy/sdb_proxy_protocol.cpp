/*
 * Serializes the proxy's request and reply records, its query parameters and its query payload as
 * versioned binary records, and writes result-set rows for the reply stream. Each writer picks the
 * lowest version that holds the fields in use. Each reader accepts only the versions it knows and
 * throws ESDBP2PException, or fails a Check, on any other. Parameters travel as name, field type
 * and variant, and SetToParam copies them onto a TSDBQuery's parameters. Small helpers cover
 * identifier sanitizing, process-wide iteration counters, version text and boolean text.
 */
#include "net/proxy/sdb_proxy_protocol.h"

#include <cmath>
#include <cstring>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/sdb_query.h"

namespace olvarn {

namespace {

// Process-wide counters shared by every thread; atomic so concurrent callers of the Next…Iteration
// functions never get the same value.
std::atomic<int32_t> GQueryIteration{0};
std::atomic<int32_t> GTransactionIteration{0};

[[noreturn]] void RaiseVersion(const char16_t* what, int64_t version) {
  throw ESDBP2PException(Format(u"%s: invalid archive version %d", {String(what), version}));
}

}  // namespace

// ---- packets -------------------------------------------------------------------------

void TPOSDBRequest::WriteRecord(TVirtualWriter& w) const {
  // An unnamed request is written as version 0 with no QueryName field, and ReadRecord then leaves
  // QueryName empty.
  const bool named = !QueryName.empty();
  w.WriteVersion(named ? 1 : 0);
  w.WriteInt64(u"ConnexionID", ConnexionID);
  w.WriteInt64(u"QueryID", QueryID);
  w.WriteInt64(u"QueryIter", QueryIter);
  if (named) w.WriteDataString(u"QueryName", QueryName);
  w.WriteDataString(u"Request", Request);
  w.WriteDataString(u"Data", Data);
}

void TPOSDBRequest::ReadRecord(TVirtualReader& r) {
  const int64_t version = r.ReadVersion();
  // Only versions 0 and 1 are known; version 1 adds QueryName.
  if (version < 0 || version > 1) RaiseVersion(u"TPOSDBRequest", version);
  ConnexionID = r.ReadInt64(u"ConnexionID");
  QueryID = r.ReadInt64(u"QueryID");
  QueryIter = r.ReadInt64(u"QueryIter");
  QueryName = version >= 1 ? r.ReadDataString(u"QueryName") : RawByteString();
  Request = r.ReadDataString(u"Request");
  Data = r.ReadDataString(u"Data");
}

void TPOSDBReply::WriteRecord(TVirtualWriter& w) const {
  w.WriteVersion(0);
  w.WriteInt64(u"ConnexionID", ConnexionID);
  w.WriteInt64(u"QueryID", QueryID);
  w.WriteInt64(u"QueryIter", QueryIter);
  w.WriteDataString(u"Reply", Reply);
  w.WriteDataString(u"Data", Data);
}

void TPOSDBReply::ReadRecord(TVirtualReader& r) {
  const int64_t version = r.ReadVersion();
  // The reply has a single layout, so only version 0 is read.
  if (version != 0) RaiseVersion(u"TPOSDBReply", version);
  ConnexionID = r.ReadInt64(u"ConnexionID");
  QueryID = r.ReadInt64(u"QueryID");
  QueryIter = r.ReadInt64(u"QueryIter");
  Reply = r.ReadDataString(u"Reply");
  Data = r.ReadDataString(u"Data");
}

namespace {
template <class T>
RawByteString Encode(const T& packet) {
  TMemoryStream stream;
  {
    TBinaryWriter writer(&stream, 0);
    packet.WriteRecord(writer);
  }
  return stream.DataString();
}
template <class T>
T Decode(std::string_view bytes) {
  TReadOnlyStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
  TBinaryReader reader(&stream, 0);
  T packet;
  packet.ReadRecord(reader);
  return packet;
}
}  // namespace

RawByteString EncodeRecord(const TPOSDBRequest& request) { return Encode(request); }
RawByteString EncodeRecord(const TPOSDBReply& reply) { return Encode(reply); }
TPOSDBRequest DecodeRequest(std::string_view bytes) { return Decode<TPOSDBRequest>(bytes); }
TPOSDBReply DecodeReply(std::string_view bytes) { return Decode<TPOSDBReply>(bytes); }

// ---- parameters ----------------------------------------------------------------------

void TSDBP2PParam::SetAsString(const String& value) { SetDirect(SDBftString, Variant(value)); }
void TSDBP2PParam::SetAsInteger(int32_t value) { SetDirect(SDBftInteger, Variant(value)); }
void TSDBP2PParam::SetAsInt64(int64_t value) { SetDirect(SDBftInt64, Variant(value)); }
void TSDBP2PParam::SetAsFloat(double value) { SetDirect(SDBftFloat, Variant(value)); }
void TSDBP2PParam::SetAsDateTime(TDateTime value) { SetDirect(SDBftDateTime, Variant::FromDate(value)); }
void TSDBP2PParam::SetAsBlob(const RawByteString& value) { SetDirect(SDBftBlob, Variant(value)); }
void TSDBP2PParam::SetAsCurrency(Currency value) { SetDirect(SDBftCurrency, Variant(value)); }
// A null set here keeps the type SDBftUnknown, which SetToParam turns into Clear on the
// destination, not SetNull.
void TSDBP2PParam::SetNull() { SetDirect(SDBftUnknown, Variant::Null()); }
String TSDBP2PParam::GetStrDebugValue() { return FValue.AsString(); }

void TSDBP2PParam::WriteToFiler(TVirtualWriter& w) const {
  w.WriteVersion(0);
  w.WriteString(u"Name", FName);
  w.WriteInt64(u"FieldType", FDataType);
  // A blob whose variant is not a string goes out as raw bytes. A string-held blob, as
  // ClearBlobParam leaves, goes out as a variant.
  if (FDataType == SDBftBlob && FValue.VType() != varString)
    w.WriteDataString(u"Value", FValue.AsRawByteString());
  else
    w.WriteVariant(u"Value", FValue);
}

void TSDBP2PParam::ReadFromFiler(TVirtualReader& r) {
  const int64_t version = r.ReadVersion();
  Check(version == 0, u"TSDBP2PParam: invalid version " + IntToStr(version));
  FName = r.ReadString(u"Name");
  const int64_t type = r.ReadInt64(u"FieldType");
  // The check relies on the field types running in order from SDBftUnknown to SDBftInt64, the same
  // upper bound BuildFieldHeader uses.
  Check(type >= SDBftUnknown && type <= SDBftInt64, u"TSDBP2PParam: invalid field type " + IntToStr(type));
  FDataType = static_cast<TSDBFieldType>(type);
  FValue = r.ReadVariant(u"Value");
}

void TSDBP2PParam::ClearBlobParam() {
  if (FDataType == SDBftBlob) FValue = Variant(String());
}

void TSDBP2PParam::SetToParam(TSDBParam& dest) const {
  // A null of a known type becomes SQL null. An unknown-typed parameter skips this and reaches the
  // Clear case below.
  if (FValue.IsNull() && FDataType != SDBftUnknown) {
    dest.SetNull();
    return;
  }
  switch (FDataType) {
    case SDBftUnknown:
      dest.Clear();
      return;
    case SDBftString:
      dest.SetAsString(FValue.AsString());
      return;
    case SDBftInteger:
      dest.SetAsInteger(FValue.AsInteger());
      return;
    case SDBftFloat:
      dest.SetAsFloat(FValue.AsDouble());
      return;
    case SDBftDateTime:
      dest.SetAsDateTime(FValue.AsDateTime());
      return;
    case SDBftBlob:
      dest.SetAsBlob(FValue.AsRawByteString());
      return;
    case SDBftCurrency:
      dest.SetAsCurrency(FValue.AsCurrency());
      return;
    case SDBftInt64:
      dest.SetAsInt64(FValue.AsInt64());
      return;
  }
  // Reached only when FDataType holds a value none of the cases above lists.
  Check(false, u"TSDBP2PParam: unsupported kind " + IntToStr(FDataType));
}

// Case-insensitive and first match wins; nullptr when no name matches. The pointer stays owned by
// the list.
TSDBP2PParam* ParamByName(const TSDBP2PParamList& list, StringView name) {
  for (const auto& p : list)
    if (SameText(p->DirectName(), name)) return p.get();
  return nullptr;
}

// Parameters the query does not declare are skipped without error.
void SetToParamsIfExist(const TSDBP2PParamList& list, TSDBQuery& query) {
  for (const auto& p : list)
    if (TSDBParam* dest = query.FindParam(p->DirectName())) p->SetToParam(*dest);
}

// ---- query argument ------------------------------------------------------------------

RawByteString WriteQueryPayload(StringView sql, const std::vector<TSDBP2PParam*>& params, int64_t maxBlobSize,
                                int64_t maxRowCount, bool bypassQueryLog) {
  // With bypassQueryLog the version is 2, and MaxRowCount is written even when 0. Otherwise
  // maxRowCount 0 gives version 0 with no MaxRowCount field, and 50 gives version 1.
  const int version = bypassQueryLog ? 2 : (maxRowCount == 0 ? 0 : 1);
  TMemoryStream stream;
  {
    TBinaryWriter w(&stream, 0);
    w.WriteVersion(version);
    w.WriteString(u"SQL", sql);
    w.WriteInt64(u"Count", static_cast<int64_t>(params.size()));
    for (const TSDBP2PParam* p : params) p->WriteToFiler(w);
    w.WriteInt64(u"MaxBlobSize", maxBlobSize);
    if (version >= 1) w.WriteInt64(u"MaxRowCount", maxRowCount);
  }
  return stream.DataString();
}

TSDBP2PQueryPayload ReadQueryPayload(std::string_view bytes) {
  TReadOnlyStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
  TBinaryReader r(&stream, 0);
  TSDBP2PQueryPayload out;
  const int64_t version = r.ReadVersion();
  if (version < 0 || version > 2) throw ESDBP2PException(u"TSDBP2PQuery: invalid archive version");
  out.SQL = r.ReadString(u"SQL");
  const int64_t count = r.ReadInt64(u"Count");
  // Each record takes at least a few bytes: a count beyond the input is refused before allocating.
  if (count < 0 || count > static_cast<int64_t>(bytes.size()))
    throw ESDBP2PException(u"TSDBP2PQuery: invalid parameter count");
  for (int64_t i = 0; i < count; ++i) {
    auto p = std::make_unique<TSDBP2PParam>();
    p->ReadFromFiler(r);
    out.Params.push_back(std::move(p));
  }
  out.MaxBlobSize = r.ReadInt64(u"MaxBlobSize");
  out.MaxRowCount = version >= 1 ? r.ReadInt64(u"MaxRowCount") : 0;
  // Only version 2 carries the bypass flag; versions 0 and 1 read it as false.
  out.BypassQueryLog = version == 2;
  return out;
}

// ---- result-set stream ----------------------------------------------------------------

TSDBFieldRefs QueryFields(TSDBQuery& query) {
  TSDBFieldRefs out;
  const int32_t n = query.FieldsCount();
  for (int32_t i = 0; i < n; ++i) out.push_back(query.FieldByIndex(i));
  return out;
}

RawByteString BuildFieldHeader(const TSDBFieldRefs& fields) {
  TXStringList list;
  for (TSDBField* f : fields) {
    // A field whose type cannot be read, or lies past SDBftInt64, is announced as a string.
    TSDBFieldType type = SDBftString;
    try {
      type = f->DataType();
    } catch (const Exception&) {
      type = SDBftString;
    }
    if (type > SDBftInt64) type = SDBftString;
    // The type is one digit after the name: a field NAME of type 3 gives "NAME=3".
    list.Add(f->FieldName() + u"=" + String(1, static_cast<char16_t>(u'0' + type)));
  }
  // An empty field list still yields one entry, so the header is never empty.
  if (fields.empty()) list.Add(u"no_data=2");
  return StringToUTF8(list.CommaText());
}

void WriteRow(TStream& stream, const TSDBFieldRefs& fields, TSDBFieldFormat format, intptr_t maxBlobSize) {
  // Each row starts with a zero byte. The end marker's four bytes are all 0xFF in any byte order,
  // so a reader can tell the two apart from the first byte.
  const uint8_t zero = 0;
  stream.WriteBuffer(&zero, 1);
  for (TSDBField* f : fields) f->WriteToStream(stream, format, maxBlobSize);
}

void WriteEndMarker(TStream& stream) {
  const int32_t end = -1;
  stream.WriteBuffer(&end, 4);
}

// ---- helpers -------------------------------------------------------------------------

String SanitizeIdentifier(StringView text) {
  // Every character outside ASCII letters, digits and underscore becomes an underscore, and a
  // leading digit gets an underscore in front. For example "1a-b" becomes "_1a_b", and empty text
  // stays empty.
  String out(text);
  for (char16_t& c : out)
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_')) c = u'_';
  if (!out.empty() && out[0] >= u'0' && out[0] <= u'9') out.insert(out.begin(), u'_');
  return out;
}

// Pre-increment, so the first call in the process returns 1.
int32_t NextQueryIteration() { return ++GQueryIteration; }
int32_t NextTransactionIteration() { return ++GTransactionIteration; }

bool IsSDBProxyServerVersion(const String& version) {
  // Exact, case-sensitive matches, including the leading "v".
  return version == u"v2.20" || version == u"v3.00" || version == u"v3.10";
}

int32_t ProxyVersionNumber(std::string_view text) {
  // Text without a leading 'v' or without a dot gives 0.
  if (text.empty() || text[0] != 'v') return 0;
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return 0;
  int32_t major = RawStrToIntDef(text.substr(1, dot - 1), 0);
  // The minor part reads at most two characters, and unreadable parts count as 0. "v3.10" gives
  // 3*256+10 = 778, "v2.20" gives 532, and "v3.100" also gives 778.
  int32_t minor = RawStrToIntDef(text.substr(dot + 1, 2), 0);
  return major * 256 + minor;
}

bool ProxyBooleanText(std::string_view text) {
  if (text == "-1") return true;
  // Besides "-1", only the first character decides: "Yes" and "1" give true, while "No", "0" and
  // empty text give false.
  return !text.empty() && std::strchr("YyOo1TtVvJjDd", text[0]) != nullptr;
}

}  // namespace olvarn
