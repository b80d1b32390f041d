/*
 * Adapts an ADO-style rowset interface to the generic SDB field, parameter and query classes. A
 * query takes SQL as comma text, joins it into lines and rewrites each :name marker to a
 * positional ?, keeping every marker name in order, and creates one parameter per distinct name.
 * On Open or ExecSQL each marker occurrence is bound from its parameter and the statement runs
 * through the connection's database. Open then wraps every column of the returned rowset in a
 * field that reads the rowset's current row. Fields hold a raw pointer into the query's rowset, so
 * fields are cleared before that rowset is released.
 */
#include <cmath>

#include "core/date_time.h"
#include "core/code_page.h"
#include "core/format.h"
#include "data/odbc/sdb_ado.h"
#include "data/sdb_connexion.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBADOField, TSDBField)
OLVARN_IMPLEMENT_CLASS(TSDBADOParam, TSDBParam)
OLVARN_IMPLEMENT_CLASS(TSDBADOQuery, TCustomSDBQuery)

using namespace odbc;

// ---- field --------------------------------------------------------------------------------

TSDBADOField::TSDBADOField(IAdoRowset* rowset, int index)
    : FRowset(rowset), FIndex(index), FType(rowset->FieldType(index)), FFieldName(rowset->FieldName(index)) {}

bool TSDBADOField::IsNull() {
  // A set active-record check runs before any read; past the last row every field counts as NULL.
  if (CheckActiveRecord()) CheckActiveRecord()();
  return FRowset->Eof() || Value().IsNull();
}

String TSDBADOField::AsString() {
  if (IsNull()) return {};
  const TAdoValue& v = Value();
  // Only a 16-byte binary value from a column named objectGUID, in any case, is shown as a braced
  // GUID.
  if ((FType == adVarBinary || FType == adLongVarBinary || FType == adBinary) && v.kind == TAdoValue::vkBytes &&
      SameText(FFieldName, u"objectGUID") && v.B.size() == 16) {
    const auto* b = reinterpret_cast<const uint8_t*>(v.B.data());
    char text[40];
    // The first three groups take their bytes reversed and the last two keep stored order: bytes
    // 00 01 … 0F give {03020100-0504-0706-0809-0A0B0C0D0E0F}.
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return ToString16(text);
  }
  // Each byte becomes one UTF-16 unit of the same value, with no code page applied.
  if (v.kind == TAdoValue::vkBytes) return String(v.B.begin(), v.B.end());
  return v.AsText();
}

int32_t TSDBADOField::AsInteger() {
  if (IsNull()) return 0;
  return static_cast<int32_t>(Value().AsInt64());
}

int64_t TSDBADOField::AsInt64() {
  if (IsNull()) return 0;
  return Value().AsInt64();
}

double TSDBADOField::AsFloat() {
  if (IsNull()) return 0;
  return Value().AsFloat();
}

TDateTime TSDBADOField::AsDateTime() {
  if (IsNull()) return 0;
  return Value().AsFloat();
}

Currency TSDBADOField::AsCurrency() {
  if (IsNull()) return {};
  const TAdoValue& v = Value();
  // A currency value already holds the raw number in ten-thousandths; a whole number is scaled, so
  // 5 becomes raw 50000.
  if (v.kind == TAdoValue::vkCurrency) return Currency::FromRaw(v.I);
  if (v.kind == TAdoValue::vkInt) return Currency::FromRaw(v.I * 10000);
  return Currency::FromDouble(v.AsFloat());
}

RawByteString TSDBADOField::AsBlobData() {
  if (IsNull()) return {};
  const TAdoValue& v = Value();
  if (v.kind == TAdoValue::vkBytes) {
    // An objectGUID blob gives the braced text in UTF-8, not its 16 bytes.
    if (SameText(FFieldName, u"objectGUID")) return U8(AsString());
    return v.B;
  }
  return U8(v.AsText());
}

// ---- parameter ----------------------------------------------------------------------------

void TSDBADOParam::SetAsString(const String& value) {
  // Each setter fixes the ADO type that Binding later switches on, together with the value.
  FType = adVarWChar;
  FValue = TAdoValue::Text(value);
}
void TSDBADOParam::SetAsInteger(int32_t value) {
  FType = adInteger;
  FValue = TAdoValue::Int(value);
}
void TSDBADOParam::SetAsInt64(int64_t value) {
  FType = adBigInt;
  FValue = TAdoValue::Int(value);
}
void TSDBADOParam::SetAsFloat(double value) {
  FType = adDouble;
  FValue = TAdoValue::Float(value);
}
void TSDBADOParam::SetAsCurrency(Currency value) {
  // Currency binds as an 8-byte double, so raw 12345 is sent as 1.2345.
  FType = adDouble;
  FValue = TAdoValue::Curr(value);
}
void TSDBADOParam::SetAsDateTime(TDateTime value) {
  FType = adDate;
  FValue = TAdoValue::Date(value);
}
void TSDBADOParam::SetAsBlob(const RawByteString& value) {
  FType = adLongVarBinary;
  FValue = TAdoValue::Bytes(value);
}

// Only the type changes and the value stays; any other field type clears it to 0, which Binding
// accepts just for a NULL.
void TSDBADOParam::SetType(TSDBFieldType fieldType) {
  switch (fieldType) {
    case SDBftString: FType = adVarWChar; break;
    case SDBftInteger: FType = adInteger; break;
    case SDBftFloat:
    case SDBftCurrency: FType = adDouble; break;
    case SDBftDateTime: FType = adDate; break;
    case SDBftBlob: FType = adLongVarBinary; break;
    case SDBftInt64: FType = adBigInt; break;
    default: FType = 0; break;
  }
}

String TSDBADOParam::GetStrDebugValue() {
  if (FValue.IsNull()) return u"<NULL>";
  switch (FType) {
    case adInteger:
    case adBigInt: return IntToStr(FValue.AsInt64());
    case adDouble: return FloatToStr(FValue.AsFloat());
    case adDate: return DateTimeToStr(FValue.AsFloat());
    case adVarChar:
    // Text and bytes are cut to 64 units to keep the debug form short.
    case adVarWChar: return FValue.AsText().substr(0, 64);
    case adVarBinary:
    case adLongVarBinary: {
      RawByteString b = FValue.B.substr(0, 64);
      return String(b.begin(), b.end());
    }
    default: return u"<\?\?\?\?\?>";
  }
}

TAdoParameter TSDBADOParam::Binding(int index) const {
  TAdoParameter p;
  // The index is the parameter's position in the query, so repeated markers of one name all bind
  // under the same P name.
  p.Name = u"P" + IntToStr(index);
  const bool null = FValue.IsNull();
  // A NULL keeps the type its parameter was given, so the server reads it as
  // a NULL of that type; one without a type goes as a short varchar.
  switch (FType) {
    case adInteger: p.Type = adInteger; p.Size = 4; break;
    case adDouble: p.Type = adDouble; p.Size = 8; break;
    case adDate: p.Type = adDate; p.Size = 8; break;
    case adBigInt: p.Type = adBigInt; p.Size = 8; break;
    case adVarWChar:
      // A non-empty string binds with its UTF-16 length, "héllo" giving 5; an empty one or a NULL
      // goes as a 16-wide varchar carrying its value.
      if (!null && !FValue.AsText().empty()) {
        p.Type = adVarWChar;
        p.Size = static_cast<int32_t>(FValue.AsText().size());
      } else {
        p.Type = adVarChar;
        p.Size = 16;
      }
      break;
    case adLongVarBinary:
      // An empty blob is sent as NULL, like a NULL one, returning before FValue is copied.
      if (!null && !FValue.B.empty()) {
        p.Type = adLongVarBinary;
        p.Size = static_cast<int32_t>(FValue.B.size());
      } else {
        p.Type = adVarBinary;
        p.Size = 16;
        p.Value = TAdoValue::Null();
        return p;
      }
      break;
    // Type 0 passes only with a NULL; a typeless value and every unlisted type raise the
    // assertion.
    case 0:
      if (null) {
        p.Type = adVarChar;
        p.Size = 16;
        break;
      }
      [[fallthrough]];
    default:
      throw EAssertionFailed(u"ADO Param definition unknown : " + FName + u" " + IntToStr(FType));
  }
  p.Value = FValue;
  return p;
}

// ---- query --------------------------------------------------------------------------------

TSDBADOQuery::~TSDBADOQuery() {
  ClearFields();
  FRecordset.reset();
}

TSDBADOConnection& TSDBADOQuery::NeedConnexion() {
  if (!FConnexion) throw ESDBException(u"Connexion is not assigned");
  return *FConnexion;
}

void TSDBADOQuery::SetConnexion(TCustomSDBConnection* connection) {
  // A null connection is stored and detaches the query; any other class is refused before the
  // pointer changes.
  if (connection && !dynamic_cast<TSDBADOConnection*>(connection))
    throw EInvalidCast(Format(u"Invalid class typecast: %s is not a TSDBADOConnection", {connection->ClassName()}));
  FConnexion = static_cast<TSDBADOConnection*>(connection);
}

String TSDBADOQuery::ConvertMarkers(const String& sql, std::vector<String>& names) {
  names.clear();
  String out;
  out.reserve(sql.size());
  char16_t quote = 0;
  auto isName = [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
  };
  size_t i = 0;
  while (i < sql.size()) {
    char16_t c = sql[i];
    // Quoted text is copied unchanged up to its closing character, so ':x' and [D:y] keep their
    // colons.
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == u':') {
      size_t j = i + 1;
      while (j < sql.size() && isName(sql[j])) ++j;
      // A colon with no name after it stays; otherwise the name is recorded and ? written, so "A =
      // :a and B = :a" gives "A = ? and B = ?" with names {a, a}.
      if (j == i + 1) {
        out += u':';
      } else {
        names.push_back(sql.substr(i + 1, j - i - 1));
        out += u'?';
      }
      i = j;  // the character that ended the marker is read normally
      continue;
    }
    // A bracket quote ends at ]; the other three quotes end on themselves.
    if (c == u'"' || c == u'\'' || c == u'`')
      quote = c;
    else if (c == u'[')
      quote = u']';
    out += c;
    ++i;
  }
  return out;
}

String TSDBADOQuery::PreprocessSQL(const String& sql) {
  ClearParams();
  String out = ConvertMarkers(sql, FListParams);
  std::vector<String> created;
  // Only the first occurrence of each exact name creates a parameter; FListParams keeps every
  // occurrence for binding.
  for (const String& name : FListParams) {
    bool seen = false;
    for (const String& c : created)
      if (c == name) seen = true;
    if (seen) continue;
    created.push_back(name);
    AddParam(std::make_unique<TSDBADOParam>(this, name));
  }
  return out;
}

void TSDBADOQuery::SetSQL(const String& commaText) {
  TXStringList lines;
  lines.SetCommaText(commaText);
  String text;
  for (int i = 0; i < lines.Count(); ++i) text += (i ? u"\r\n" : u"") + lines[i];
  FCommandText = PreprocessSQL(text);
}

std::vector<TAdoParameter> TSDBADOQuery::BindParams() {
  std::vector<TAdoParameter> result;
  result.reserve(FListParams.size());
  // One binding per marker occurrence in text order, from the first parameter whose name matches.
  for (const String& name : FListParams) {
    for (int i = 0; i < ParamCount(); ++i) {
      auto* p = static_cast<TSDBADOParam*>(ParamByIndex(i));
      if (p->SameParamName(name)) {
        result.push_back(p->Binding(i));
        break;
      }
    }
  }
  return result;
}

void TSDBADOQuery::Open(int32_t& autoTxCount) {
  TSDBADOConnection& cn = NeedConnexion();
  // A statement run outside a transaction adds one to the caller's counter.
  if (!cn.InTransaction()) ++autoTxCount;
  // Binding happens before Close, so a parameter that cannot be bound throws with the previous
  // result still open.
  std::vector<TAdoParameter> params = BindParams();
  Close();
  try {
    FRecordset = cn.DataBase().Execute(FCommandText, params, true, cn.ClientCursor());
    // A statement without a rowset gets an empty in-memory one, so the query has a rowset but no
    // fields.
    if (!FRecordset) FRecordset = std::make_unique<TAdoMemoryRowset>(std::vector<TAdoMemoryRowset::Column>{},
                                                                     std::vector<std::vector<TAdoValue>>{});
    for (int i = 0; i < FRecordset->FieldCount(); ++i) AddField(std::make_unique<TSDBADOField>(FRecordset.get(), i));
  } catch (const Exception& e) {
    Close();
    // CheckLostConnexion may raise the loss itself; other errors are wrapped with the ODBC native
    // code, or 0, native 102 showing as 00000066.
    cn.CheckLostConnexion(e, u"Open");
    const auto* odbcError = dynamic_cast<const EOdbcError*>(&e);
    throw ESDBException::CreateWrap(e, odbcError ? static_cast<uint32_t>(odbcError->NativeError) : 0);
  }
}

void TSDBADOQuery::ExecSQL(int32_t& autoTxCount) {
  TSDBADOConnection& cn = NeedConnexion();
  if (!cn.InTransaction()) ++autoTxCount;
  std::vector<TAdoParameter> params = BindParams();
  try {
    cn.DataBase().Execute(FCommandText, params, false, cn.ClientCursor());
  } catch (const Exception& e) {
    // A statement that meets a lost link reports it at once, as Open does;
    // any other error passes as the link raised it.
    if (cn.CheckLostConnexion(e, u"ExecSQL")) throw;
  }
}

void TSDBADOQuery::Close() {
  ClearFields();
  FRecordset.reset();
}

void TSDBADOQuery::Next() {
  if (FRecordset) FRecordset->MoveNext();
}

void TSDBADOQuery::NotifyConnexionLost() {
  // Only an open rowset on a connection is dropped; a failure while closing goes to the connection
  // instead of being thrown.
  if (!FConnexion || !FRecordset) return;
  try {
    Close();
  } catch (const Exception& e) {
    FConnexion->NoteConnexionLost(e);
  }
}

}  // namespace olvarn
