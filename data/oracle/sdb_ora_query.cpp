/*
 * Runs Oracle statements for the data-access layer and reads their rows back. A TSDBORAQuery keeps
 * its text in a TOraStatement in the session's encoding. Before each prepare or run it may rewrite
 * the text so BLOB parameters go through RETURNING ... INTO, then binds every TSDBORAParam under
 * the name spelled in that text. TSDBORAField reads the current row's column FIndex from the same
 * statement and converts between kinds on request. Parameter setters report changes that can alter
 * the rewrite to their query through FParamsChanged, so the rewrite is redone only when needed.
 * Client-library errors go to the connection's RaiseOraError with the statement text as context.
 */
#include "data/oracle/sdb_ora_query.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/date_parse.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "data/oracle/ora_sql.h"
#include "data/sdb_connexion.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBORAField, TSDBField)
OLVARN_IMPLEMENT_CLASS(TSDBORAParam, TSDBParam)
OLVARN_IMPLEMENT_CLASS(TSDBORAQuery, TCustomSDBQuery)

namespace {

// Bytes read from a LOB per call while hashing it, so a large LOB is never held whole in memory.
constexpr uint64_t kSHA3Piece = 32768;

// Halves to even; a value outside the range raises instead of wrapping.
template <class T>
T RoundChecked(double v) {
  // Rounds by the current mode, which by default sends halves to even: 2.5 gives 2, 3.5 gives 4.
  // The upper bound is the negated minimum, exclusive, so for int32_t 2147483648.0 raises while
  // 2147483647.0 passes.
  double r = std::nearbyint(v);
  if (!std::isfinite(r) || r < static_cast<double>(std::numeric_limits<T>::min()) ||
      r >= -static_cast<double>(std::numeric_limits<T>::min()))
    throw EConvertError(Format(u"Value %s out of range", {FloatToStr(v)}));
  return static_cast<T>(r);
}

// Used for integer columns read as int32_t: 3000000000 raises instead of wrapping.
int32_t Narrow(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) throw EConvertError(Format(u"Value %s out of the 32-bit range", {IntToStr(v)}));
  return static_cast<int32_t>(v);
}

}  // namespace

// ---- field ----

const TOraStatement& TSDBORAField::St() { return FQuery->Statement(); }

// Runs the hook CheckActiveRecord returns, when one is set, before any value of the current row is
// read.
void TSDBORAField::CheckRecord() {
  if (CheckActiveRecord()) CheckActiveRecord()();
}

TSDBFieldType TSDBORAField::DataType() { return St().Column(FIndex).Kind; }

String TSDBORAField::FieldName() { return St().Column(FIndex).Name; }

bool TSDBORAField::IsNull() {
  CheckRecord();
  return St().IsNull(FIndex);
}

String TSDBORAField::AsString() {
  CheckRecord();
  switch (DataType()) {
    case SDBftString: {
      String s = FQuery->Connection()->FromSessionText(St().TextBytes(FIndex));
      // Non-empty texts written by this driver as the empty-string marker read back as the empty
      // string.
      return IsOraEmptyStringMarker(s) ? String() : s;
    }
    case SDBftInteger:
      return IntToStr(AsInteger());
    case SDBftFloat:
      return FloatToStr(AsFloat());
    case SDBftDateTime:
      return IsNull() ? String() : DateTimeToStr(AsDateTime());
    case SDBftInt64:
      return IntToStr(AsInt64());
    // BLOB and any other kind have no text form here.
    default:
      throw EAssertionFailed(u"Unknown Field Type");
  }
}

int32_t TSDBORAField::AsInteger() {
  CheckRecord();
  switch (DataType()) {
    case SDBftInteger:
    case SDBftInt64:
      // Integer and Int64 columns share one 64-bit reader, so both are narrowed with a range
      // check.
      return Narrow(St().Int64Value(FIndex));
    case SDBftFloat:
      return RoundChecked<int32_t>(AsFloat());
    case SDBftDateTime:
      // A date becomes its day number, rounded: 45000.5 gives 45000 and 45001.5 gives 45002.
      return RoundChecked<int32_t>(AsDateTime());
    default:
      return StrToInt(AsString());
  }
}

double TSDBORAField::AsFloat() {
  CheckRecord();
  switch (DataType()) {
    case SDBftInteger:
    case SDBftInt64:
      return static_cast<double>(St().Int64Value(FIndex));
    case SDBftFloat:
      return St().FloatValue(FIndex);
    case SDBftDateTime:
      return AsDateTime();
    default:
      return StrToFloat(AsString());
  }
}

TDateTime TSDBORAField::AsDateTime() {
  CheckRecord();
  switch (DataType()) {
    case SDBftDateTime:
      // Handled before the default case, so AsFloat of a date column calls back here without
      // looping.
      return St().DateValue(FIndex);  // a value that is no date raises
    case SDBftString: {
      String s = AsString();
      TDateTime v = 0;
      // An empty text, which includes one read back from the marker, is date zero instead of an
      // error.
      if (s.empty()) return 0;
      if (!TryParseDateTime(s, v)) throw EConvertError(Format(u"\"%s\" is not a valid date and time", {s}));
      return v;
    }
    default:
      // Integer and Float columns go through AsFloat and give their number as a date.
      return AsFloat();
  }
}

RawByteString TSDBORAField::AsBlobData() {
  CheckRecord();
  Check(DataType() == SDBftBlob, u"Assertion failure");
  if (St().IsNull(FIndex)) return {};
  uint64_t length = St().LobLength(FIndex);
  // MaxBlobSize of zero or less reads the whole LOB; otherwise only its first bytes are read, e.g.
  // 65536 of a 100000-byte LOB.
  intptr_t max = FQuery->MaxBlobSize;
  if (max > 0 && static_cast<uint64_t>(max) < length) length = static_cast<uint64_t>(max);
  return St().LobRead(FIndex, 0, length);
}

RawByteString TSDBORAField::AsBlobSHA3() {
  CheckRecord();
  Check(DataType() == SDBftBlob, u"Assertion failure");
  TSHA3_256 digest;
  if (!St().IsNull(FIndex)) {
    uint64_t length = St().LobLength(FIndex);
    // A 100000-byte LOB is read as 32768, 32768, 32768 and 1696 bytes. A NULL LOB gives the digest
    // of no bytes.
    for (uint64_t offset = 0; offset < length;) {
      RawByteString piece = St().LobRead(FIndex, offset, std::min(kSHA3Piece, length - offset));
      // An empty read would leave offset unchanged and loop forever, so it raises.
      Check(!piece.empty(), u"Assertion failure");
      digest.Update(piece.data(), piece.size());
      offset += piece.size();
    }
  }
  return digest.Final();
}

// Currency holds the value times 10000: 1.23456 gives 12345.6, rounded to 12346.
Currency TSDBORAField::AsCurrency() { return Currency::FromRaw(RoundChecked<int64_t>(AsFloat() * 10000)); }

int64_t TSDBORAField::AsInt64() {
  CheckRecord();
  switch (DataType()) {
    case SDBftInteger:
    case SDBftInt64:
      return St().Int64Value(FIndex);
    case SDBftFloat:
      return RoundChecked<int64_t>(AsFloat());
    case SDBftDateTime:
      return RoundChecked<int64_t>(AsDateTime());
    default:
      return StrToInt64(AsString());
  }
}

// ---- parameter ----

void TSDBORAParam::Changed() {
  // A parameter built without a query reports to no one.
  if (FQuery) FQuery->SetParamsChanged();
}

// Numeric and date setters only store the kind and clear NULL, without calling Changed.
void TSDBORAParam::Store(TSDBFieldType kind) {
  FKind = kind;
  FIsNull = false;
}

void TSDBORAParam::SetAsString(const String& value) {
  // NULL to a value, or a number to a text, can change the rewrite.
  if (FIsNull || (FKind != SDBftString && FKind != SDBftBlob)) Changed();
  FText = value;
  // Any earlier SetAsBlob bytes stop counting, so BlobBytes uses the new text.
  FBlobSet = false;
  FIsNull = false;
  if (FKind != SDBftBlob) FKind = SDBftString;
}

void TSDBORAParam::SetAsInteger(int32_t value) {
  FInteger = value;
  Store(SDBftInteger);
}

void TSDBORAParam::SetAsInt64(int64_t value) {
  FInt64 = value;
  Store(SDBftInt64);
}

void TSDBORAParam::SetAsFloat(double value) {
  FFloat = value;
  Store(SDBftFloat);
}

void TSDBORAParam::SetAsDateTime(TDateTime value) {
  FDateTime = value;
  Store(SDBftDateTime);
}

void TSDBORAParam::SetAsBlob(const RawByteString& value) {
  // NULL to a BLOB, or another kind to a BLOB, can change which parameters the rewrite turns into
  // RETURNING targets.
  if (FIsNull || FKind != SDBftBlob) Changed();
  FBlob = value;
  FBlobSet = true;
  Store(SDBftBlob);
}

void TSDBORAParam::SetAsCurrency(Currency value) {
  FCurrency = value.Value;
  Store(SDBftCurrency);
}

// The kind is kept, so BindParams can bind a typed NULL.
void TSDBORAParam::SetNull() {
  if (!FIsNull) Changed();
  FText.clear();
  FBlob.clear();
  FBlobSet = false;
  FIsNull = true;
}

RawByteString TSDBORAParam::BlobBytes() const { return FBlobSet ? FBlob : Utf16ToUtf8(FText); }

String TSDBORAParam::GetStrDebugValue() {
  if (FIsNull) return u"<NULL>";
  switch (FKind) {
    case SDBftString:
    case SDBftBlob:
      // Texts are cut to 64 characters and BLOB bytes show only as their count.
      return FBlobSet ? String(u"<" + IntToStr(static_cast<int64_t>(FBlob.size())) + u" bytes>") : FText.substr(0, 64);
    case SDBftInteger:
      return IntToStr(FInteger);
    case SDBftInt64:
      return IntToStr(FInt64);
    case SDBftFloat:
      return FloatToStr(FFloat);
    case SDBftDateTime:
      return DateTimeToStr(FDateTime);
    case SDBftCurrency:
      return FloatToStr(static_cast<double>(FCurrency) / 10000.0);
    default:
      return u"<\?\?\?\?\?>";
  }
}

void TSDBORAParam::SetType(TSDBFieldType kind) {
  // Changed is called only for a real change of kind, since the held value is converted.
  if (kind == FKind) return;
  Changed();
  TSDBFieldType from = FKind;
  FKind = kind;
  auto rounded = [](double v) { return static_cast<int64_t>(std::nearbyint(v)); };
  auto textTo = [&](TSDBFieldType to) {
    switch (to) {
      case SDBftInteger:
        FInteger = StrToIntDef(FText, 0);
        break;
      case SDBftFloat:
        FFloat = StrToFloatDef(FText, 0);
        break;
      case SDBftDateTime:
        FDateTime = ParseDateTimeDef(FText, 0);
        break;
      case SDBftCurrency: {
        double d = 0;
        FCurrency = TryTextToFloat(FText, d) ? Currency::FromDouble(d).Value : 0;
        break;
      }
      case SDBftInt64:
        FInt64 = StrToInt64Def(FText, 0);
        break;
      default:
        break;
    }
  };
  // The held value as a number, for the numeric kinds.
  auto number = [&]() -> double {
    switch (from) {
      case SDBftInteger:
        return FInteger;
      case SDBftFloat:
        return FFloat;
      case SDBftDateTime:
        return FDateTime;
      case SDBftCurrency:
        return static_cast<double>(FCurrency) / 10000.0;
      case SDBftInt64:
        return static_cast<double>(FInt64);
      default:
        return 0;
    }
  };
  // A parameter that never held a value only takes the new kind.
  if (from == SDBftUnknown) return;
  if (from == SDBftString || from == SDBftBlob) {
    // Text that does not parse becomes zero.
    textTo(kind);
    return;
  }
  switch (kind) {
    case SDBftString:
    case SDBftBlob:
      if (from == SDBftInteger)
        FText = IntToStr(FInteger);
      else if (from == SDBftInt64)
        FText = IntToStr(FInt64);
      else if (from == SDBftFloat)
        FText = FloatToStr(FFloat);
      else if (from == SDBftDateTime)
        FText = DateTimeToStr(FDateTime);
      else if (from == SDBftCurrency)
        FText = CurrToStr(Currency::FromRaw(FCurrency));
      FBlobSet = false;
      break;
    case SDBftInteger:
      // An Int64 source is cast straight to 32 bits; every other numeric source is rounded first,
      // so 2.5 gives 2.
      FInteger = from == SDBftInt64 ? static_cast<int32_t>(FInt64) : static_cast<int32_t>(rounded(number()));
      break;
    case SDBftFloat:
      FFloat = number();
      break;
    case SDBftDateTime:
      FDateTime = number();
      break;
    case SDBftCurrency:
      // Stored as raw ten-thousandths: Float 2.7 rounds to 3 and gives 30000; Integer 5 gives
      // 50000.
      FCurrency = (from == SDBftFloat || from == SDBftDateTime) ? rounded(number()) * 10000
                                                                : static_cast<int64_t>(number()) * 10000;
      break;
    case SDBftInt64:
      // Integer widens without rounding; every other source is rounded, so Float 7.5 gives 8.
      FInt64 = from == SDBftInteger ? FInteger : rounded(number());
      break;
    default:
      break;
  }
}

// ---- query ----

TSDBORAQuery::~TSDBORAQuery() {
  // Errors are swallowed because the destructor must not throw while fields and the session are
  // let go.
  try {
    ClearFields();
    FStatement.SetSession(nullptr);
  } catch (...) {
  }
}

void TSDBORAQuery::SetConnexion(TCustomSDBConnection* connection) {
  // A statement prepared on the old session is undone before the session is replaced.
  if (FStatement.Prepared()) FStatement.UnPrepare();
  TSDBORAConnection* cx = nullptr;
  if (connection) {
    cx = dynamic_cast<TSDBORAConnection*>(connection);
    // Only an Oracle connection is accepted; null detaches the query.
    if (!cx) throw EInvalidCast(u"Invalid class typecast");
  }
  ClearFields();
  FStatement.SetSession(cx ? cx->Session() : nullptr);
  FConnection = cx;
}

void TSDBORAQuery::NotifyConnexionLost() {
  ClearFields();
  // The connection may hold a new session by now, so the statement is attached again. The rewrite
  // is forgotten, so the next run redoes it.
  FStatement.SetSession(FConnection ? FConnection->Session() : nullptr);
  FRewritten = false;
}

String TSDBORAQuery::StatementText() const {
  // The statement keeps bytes in the session's encoding; with no connection they are ANSI.
  return FConnection ? FConnection->FromSessionText(FStatement.SQL()) : AnsiToString(FStatement.SQL());
}

void TSDBORAQuery::DescribeParams() {
  // Parameters come from the names written in the text, one TSDBORAParam each.
  for (const String& name : OraParamNames(StatementText())) AddParam(std::make_unique<TSDBORAParam>(this, name));
}

String TSDBORAQuery::EmptyStringLiteral() {
  // A connection that stores empty texts as NULL gets an empty literal; otherwise the marker
  // stands in.
  return FConnection && FConnection->EmptyStringNull() ? String() : String(OraEmptyStringMarker);
}

void TSDBORAQuery::SetSQLText(const String& text, bool keepParams) {
  ClearFields();
  if (!keepParams) ClearParams();
  // Every change of text resets the rewrite state and the list of RETURNING parameters.
  FStatement.SetSQL(FConnection ? FConnection->ToSessionText(text) : StringToAnsi(text));
  FRewritten = false;
  FRewrittenUpdate = false;
  FReturnedLobParams.clear();
}

void TSDBORAQuery::SetSQL(const String& commaText) {
  TXStringList lines;
  lines.SetCommaText(commaText);
  String text;
  // Each line ends with CR LF, the last included: "a,b" becomes "a\r\nb\r\n".
  for (int i = 0; i < lines.Count(); ++i) text += lines[i] + u"\r\n";
  SetStatement(text);
}

void TSDBORAQuery::SetStatement(const String& text) {
  // Kept so PrepareLobRewrite can return to it after the parameters change.
  FOriginalSQL = text;
  SetSQLText(text, false);
}

TSDBORAParam* TSDBORAQuery::FindOraParam(StringView name) {
  return static_cast<TSDBORAParam*>(FindParam(name));
}

void TSDBORAQuery::PrepareLobRewrite() {
  // The first call always rewrites. A later one does nothing unless a parameter reported a change;
  // then it unprepares, restores the original text and rewrites again, keeping the parameter
  // values.
  if (FRewritten) {
    if (!FParamsChanged) return;
    if (FStatement.Prepared()) FStatement.UnPrepare();
    SetSQLText(FOriginalSQL, true);
  }
  FParamsChanged = false;
  FRewritten = true;
  for (int32_t i = 0; i < ParamCount(); ++i) {
    TSDBFieldType kind = static_cast<TSDBORAParam*>(ParamByIndex(i))->Kind();
    // A query whose parameters are all numeric, date or currency is left as written.
    if (kind == SDBftUnknown || kind == SDBftString || kind == SDBftBlob) {
      RewriteForLobs();
      return;
    }
  }
}

void TSDBORAQuery::RewriteForLobs() {
  String text = StatementText();
  std::vector<String> literals;
  // Literals are masked so upper-casing and collapsing blanks leave their contents alone; they are
  // put back after the rewrite.
  MaskStringLiterals(text, literals);
  text = UpperCase(CollapseBlanks(text));
  TOraRewrite r = OraRewriteForLobs(
      text, [this](const String& table, const String& column) { return FConnection->IsBlobColumn(table, column); },
      [this](const String& name) {
        // A name with no parameter is reported with Exists false.
        TOraRewriteParam p;
        if (TSDBORAParam* param = FindOraParam(name)) {
          p.Exists = true;
          p.IsNull = param->Null();
        }
        return p;
      });
  // The text stays as it was when no rewrite is needed.
  if (!r.Rewrite) return;
  for (const String& name : r.ReturnedLobParams)
    if (TSDBORAParam* p = FindOraParam(name)) p->SetKindDirect(SDBftBlob);
  String sql = UnmaskStringLiterals(r.Text, literals);
  FStatement.SetSQL(FConnection->ToSessionText(sql));
  FReturnedLobParams = r.ReturnedLobParams;
  // Remembered so ExecSQL can accept ORA-22275 from a rewritten UPDATE that matched no row.
  FRewrittenUpdate = r.RewrittenUpdate;
}

void TSDBORAQuery::BindParams() {
  // Each run binds afresh from the parameters' current values.
  FStatement.MaxLobSize = MaxBlobSize;
  FStatement.ClearBinds();
  // Names are taken from the possibly rewritten text and matched without regard to case. Each is
  // bound under the spelling found in that text.
  std::vector<String> names = OraParamNames(StatementText());
  auto platformName = [&](const String& name) -> const String* {
    String upper = UpperCase(name);
    for (const String& n : names)
      if (UpperCase(n) == upper) return &n;
    return nullptr;
  };
  for (int32_t i = 0; i < ParamCount(); ++i) {
    auto* p = static_cast<TSDBORAParam*>(ParamByIndex(i));
    const String* name = platformName(p->ParamName());
    if (!name) {
      // The rewrite wrote NULL in its place.
      if (p->Null()) continue;
      throw EAssertionFailed(Format(u"Unknown parameter \"%s\"", {p->ParamName()}));
    }
    if (p->Null()) {
      FStatement.BindNull(*name, p->Kind());
      continue;
    }
    switch (p->Kind()) {
      case SDBftString: {
        String t = p->Text();
        // An empty text is sent as the marker unless the connection stores it as NULL.
        if (t.empty() && !FConnection->EmptyStringNull()) t = OraEmptyStringMarker;
        FStatement.BindText(*name, FConnection->ToSessionText(t));
        break;
      }
      case SDBftInteger:
        FStatement.BindInt32(*name, p->IntegerValue());
        break;
      case SDBftInt64:
        FStatement.BindInt64(*name, p->Int64Value());
        break;
      case SDBftFloat:
        FStatement.BindFloat(*name, p->FloatValue());
        break;
      case SDBftDateTime:
        FStatement.BindDate(*name, p->DateTimeValue());
        break;
      case SDBftCurrency:
        // Raw ten-thousandths become a float: 12345 is bound as 1.2345.
        FStatement.BindFloat(*name, static_cast<double>(p->CurrencyValue()) / 10000.0);
        break;
      case SDBftBlob: {
        String upper = UpperCase(*name);
        bool returned = std::any_of(FReturnedLobParams.begin(), FReturnedLobParams.end(),
                                    [&](const String& n) { return UpperCase(n) == upper; });
        // Parameters listed by the rewrite are bound as RETURNING ... INTO targets; the others as
        // plain BLOB values.
        FStatement.BindBlob(*name, p->BlobBytes(), returned);
        break;
      }
      default:
        FStatement.BindNull(*name, SDBftUnknown);
    }
  }
}

void TSDBORAQuery::Prepare() {
  // The rewrite comes first so the text prepared is the one that will run.
  PrepareLobRewrite();
  try {
    FStatement.Prepare();
  } catch (const EOraError& e) {
    FConnection->RaiseOraError(e, StatementText());
  }
}

void TSDBORAQuery::Open(int32_t& autoTxCount) {
  if (!FConnection) throw ESDBException(u"Connexion is not assigned");
  // Counts runs made outside a transaction, for the caller.
  if (!FConnection->InTransaction()) ++autoTxCount;
  ClearFields();
  try {
    PrepareLobRewrite();
    BindParams();
    // Set only when Open prepares the statement itself, so Close undoes just that preparing and
    // keeps an explicit Prepare.
    FPreparedByOpen = !FStatement.Prepared();
    FStatement.Prepare();
    FStatement.Open(MaxRowCount);
    // One field per result column; each reads its column of the current row from the statement.
    for (int32_t i = 0; i < FStatement.ColumnCount(); ++i) AddField(std::make_unique<TSDBORAField>(this, i));
  } catch (const EOraError& e) {
    // A statement left open by the failure is closed, so its fields and any preparing done by Open
    // are undone.
    if (FStatement.Active()) Close();
    FConnection->RaiseOraError(e, StatementText());
  }
}

void TSDBORAQuery::Close() {
  ClearFields();
  FStatement.Close();
  if (FPreparedByOpen) {
    FStatement.UnPrepare();
    FPreparedByOpen = false;
  }
}

void TSDBORAQuery::ExecSQL(int32_t& autoTxCount) {
  if (!FConnection) throw ESDBException(u"Connexion is not assigned");
  if (!FConnection->InTransaction()) ++autoTxCount;
  ClearFields();
  PrepareLobRewrite();
  BindParams();
  try {
    FStatement.Execute();
  } catch (const EOraError& e) {
    // An UPDATE ... RETURNING that matched no row has no LOB to write.
    if (FRewrittenUpdate && StrBeginsWith(e.Message(), u"ORA-22275")) return;
    // A lost link is reported as such, so that the connection is recreated.
    if (IsOraLostConnexionNumber(OraErrorNumber(e.Message())) || e.Message() == u"OCI_INVALID_HANDLE" ||
        e.Message() == u"Session is not connected")
      FConnection->RaiseOraError(e, StatementText());
    // Other errors leave unchanged, without the statement text appended.
    throw;
  }
}

}  // namespace olvarn
