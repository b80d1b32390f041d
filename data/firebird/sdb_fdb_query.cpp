/*
 * Wraps one TFDBSQL statement for the data-access layer, exposing its result columns as
 * TSDBIBXField and its parameters as TSDBIBXParam, both pointing into the statement's descriptors.
 * SetSQL prepares the text before it reaches the statement: a leading "explain query plan" is cut
 * off (Open then only prepares and yields a single plan field), UPPER( ) arguments get a case- and
 * accent-insensitive collation on UTF8 connections, and "select first N" is inserted when
 * MaxRowCount is set. Open, ExecSQL and Prepare start a transaction on the connection when none is
 * active. Queries opened this way share it through the connection's AutoCount, and the Close that
 * brings the count to zero commits it. Driver errors go through CheckLostConnexion before being
 * raised again.
 */
#include "data/firebird/sdb_fdb_query.h"

#include <algorithm>

#include "core/format.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBIBXField, TSDBField)
OLVARN_IMPLEMENT_CLASS(TSDBIBXQueryPlanField, TSDBField)
OLVARN_IMPLEMENT_CLASS(TSDBIBXParam, TSDBParam)
OLVARN_IMPLEMENT_CLASS(TSDBFDBQuery, TCustomSDBQuery)

// ---- UPPER( ) collation ----

namespace {

// Masked text is recognised by this character: an UPPER( ) argument whose first non-blank is
// masked starts with a literal, quoted name or comment and is skipped.
constexpr char16_t kMask = 127;
// Inserted before the closing ")" while a "(" is inserted after "UPPER(", so UPPER(a) becomes
// UPPER((a) COLLATE UNICODE_CI_AI).
constexpr const char16_t* kCollation = u") COLLATE UNICODE_CI_AI";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// A copy of the text of the same length in which string literals, quoted
// names and comments are runs of the character 127.
String MaskLiteralsAndComments(const String& t) {
  String m = t;
  size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    char16_t c = t[i];
    size_t end = i;
    // A doubled quote inside a literal is an escaped quote and does not end it; an unterminated
    // literal is masked to the end of the text, since end stops at n and min(n + 1, n) is n.
    if (c == u'\'' || c == u'"' || c == u'`') {
      end = i + 1;
      while (end < n) {
        if (t[end] == c) {
          if (end + 1 < n && t[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      end = std::min(end + 1, n);
    } else if (c == u'-' && i + 1 < n && t[i + 1] == u'-') {
      // A line comment is masked up to, but not including, the line break.
      end = i;
      while (end < n && t[end] != u'\r' && t[end] != u'\n') ++end;
    } else if (c == u'/' && i + 1 < n && t[i + 1] == u'*') {
      // An unclosed block comment is masked to the end of the text.
      size_t close = t.find(u"*/", i + 2);
      end = close == String::npos ? n : close + 2;
    } else {
      ++i;
      continue;
    }
    // Line breaks inside a literal or comment stay, so lines can be split again.
    for (size_t k = i; k < end; ++k)
      if (t[k] != u'\r' && t[k] != u'\n') m[k] = kMask;
    i = end;
  }
  return m;
}

// The index of the ")" that closes the "(" at open, npos when there is none.
size_t MatchingParenthesis(const String& t, size_t open) {
  // Callers pass the masked text, so parentheses inside literals and comments are already 127 and
  // are not counted.
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (t[i] == u'(') {
      ++depth;
    } else if (t[i] == u')') {
      if (--depth == 0) return i;
    }
  }
  return String::npos;
}

bool HasCollateWord(const String& upperArg) {
  for (size_t p = upperArg.find(u"COLLATE"); p != String::npos; p = upperArg.find(u"COLLATE", p + 1)) {
    // COLLATE counts only with a blank on both sides, so a COLLATE at the very start or end of the
    // argument is not seen.
    bool before = p > 0 && IsBlank(upperArg[p - 1]);
    bool after = p + 7 < upperArg.size() && IsBlank(upperArg[p + 7]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace

void CollateUpperArguments(std::vector<String>& lines) {
  // Quick pre-check per line; "UPPER (" with a blank before the parenthesis is never matched, here
  // or below.
  bool candidate = false;
  for (const String& l : lines)
    if (l.find(u'(') != String::npos && UpperCase(l).find(u"UPPER(") != String::npos) candidate = true;
  if (!candidate) return;
  String text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Joining with "\r\n" keeps positions in text, masked and upper aligned, and the lines are
    // split back on the same separator at the end.
    if (i) text += u"\r\n";
    text += lines[i];
  }
  String masked = MaskLiteralsAndComments(text);
  String upper = UpperCase(masked);
  const String collation = kCollation;
  // Each search resumes after the argument just examined, so an UPPER( nested inside it is not
  // rewritten.
  size_t pos = 0;
  for (;;) {
    size_t p = upper.find(u"UPPER(", pos);
    if (p == String::npos) break;
    // Index of the "(" of "UPPER(".
    size_t open = p + 5;
    size_t close = MatchingParenthesis(masked, open);
    // Earlier rewrites of this call are dropped too, because lines is only replaced after the
    // loop.
    if (close == String::npos) return;  // unbalanced: leave the statement as written
    String arg = masked.substr(open + 1, close - open - 1);
    size_t first = 0;
    while (first < arg.size() && IsBlank(arg[first])) ++first;
    // An empty argument is treated like a parameter and skipped; arguments starting with ':' are
    // parameters.
    char16_t c = first < arg.size() ? arg[first] : u':';
    if (c != u':' && c != kMask && !HasCollateWord(UpperCase(arg))) {
      auto rewrite = [&](String& s) {
        // The later position is inserted first so open stays valid; all three strings get the same
        // edit to stay aligned.
        s.insert(close, collation);
        s.insert(open + 1, 1, u'(');
      };
      rewrite(text);
      rewrite(masked);
      rewrite(upper);
      // Example: "UPPER(a)" has open 5, close 7; after rewriting, the text is 32 characters long
      // and pos = 7 + 1 + 23 + 1 = 32, just past its last ")".
      pos = close + 1 + collation.size() + 1;
    } else {
      pos = close;
    }
  }
  lines.clear();
  size_t start = 0;
  for (;;) {
    size_t br = text.find(u"\r\n", start);
    if (br == String::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, br - start));
    start = br + 2;
  }
}

// ---- TSDBIBXField ----

TSDBFieldType TSDBIBXField::DataType() {
  switch (FField->SQLType()) {
    case SQL_VARYING:
    case SQL_TEXT: return SDBftString;
    case SQL_LONG:
    case SQL_SHORT:
      // A scaled INTEGER or SMALLINT (NUMERIC(9,2)...) is a number with a fraction.
      if (FField->SQLScale() == 0) return SDBftInteger;
      // Scale -4 maps to currency, so NUMERIC(9,4) is SDBftCurrency and NUMERIC(9,2) is
      // SDBftFloat.
      return FField->SQLScale() == -4 ? SDBftCurrency : SDBftFloat;
    case SQL_DOUBLE:
    case SQL_FLOAT:
    case SQL_D_FLOAT: return SDBftFloat;
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIME:
    case SQL_TYPE_DATE: return SDBftDateTime;
    case SQL_BLOB: return SDBftBlob;
    case SQL_INT64:
      if (FField->SQLScale() == -4) return SDBftCurrency;
      // INT64 follows the same rule: scale -4 currency, scale 0 a 64-bit integer, any other scale
      // a float.
      return FField->SQLScale() == 0 ? SDBftInt64 : SDBftFloat;
    default: return SDBftUnknown;
  }
}

String TSDBIBXField::FieldName() { return FField->Name(); }
bool TSDBIBXField::IsNull() { return FField->IsNull(); }
String TSDBIBXField::AsString() { return FField->AsString(); }
void TSDBIBXField::AsStringVar(String& result) { FField->AsStringInto(result); }
int32_t TSDBIBXField::AsInteger() { return FField->AsInteger(); }
double TSDBIBXField::AsFloat() { return FField->AsDouble(); }
TDateTime TSDBIBXField::AsDateTime() { return FField->AsDateTime(); }
RawByteString TSDBIBXField::AsBlobData() { return FField->AsBlob(); }
uint32_t TSDBIBXField::AsBlobCRC32() { return FField->AsBlobCRC32(); }
RawByteString TSDBIBXField::AsBlobSHA3() { return FField->AsBlobSHA3(); }
Currency TSDBIBXField::AsCurrency() { return FField->AsCurrency(); }
int64_t TSDBIBXField::AsInt64() { return FField->AsInt64(); }

// Empty without an owning query or before the statement is prepared; otherwise the server's plan
// text.
String TSDBIBXQueryPlanField::AsString() {
  auto* q = static_cast<TSDBFDBQuery*>(Owner());
  if (!q || !q->Query().Prepared()) return {};
  return q->Query().Plan();
}

// ---- TSDBIBXParam ----

void TSDBIBXParam::SetAsString(const String& value) {
  int32_t t = FParam->SQLType();
  // Only character columns take a string; other types need their typed setters.
  if (t != SQL_TEXT && t != SQL_VARYING) throw Exception(Format(u"Param \"%s\" isn't string!", {ParamName()}));
  FParam->SetAsString(value);
}

void TSDBIBXParam::SetAsInteger(int32_t value) { FParam->SetAsInteger(value); }
void TSDBIBXParam::SetAsInt64(int64_t value) { FParam->SetAsInt64(value); }
void TSDBIBXParam::SetAsFloat(double value) { FParam->SetAsDouble(value); }
void TSDBIBXParam::SetAsDateTime(TDateTime value) { FParam->SetAsDateTime(value); }
void TSDBIBXParam::SetAsCurrency(Currency value) { FParam->SetAsCurrency(value); }
String TSDBIBXParam::ParamName() { return FParam->Name(); }
void TSDBIBXParam::SetNull() {
  FBlobContent.clear();
  FParam->SetIsNull(true);
}

bool TSDBIBXParam::SameParamName(StringView name) {
  String own = ParamName();
  if (own.empty() && name.empty()) return true;
  // Names are compared case-insensitively.
  return UpperCase(own) == UpperCase(name);
}

// Inside a transaction the blob is written at once. Outside one it is held in FBlobContent and the
// query is flagged until FlushPendingBlobs runs after a transaction is started; an empty value
// means NULL in both cases.
void TSDBIBXParam::SetAsBlob(const RawByteString& value) {
  if (FParam->SQLType() != SQL_BLOB) throw Exception(Format(u"Param \"%s\" isn't blob!", {ParamName()}));
  TSDBFDBConnection* cn = FIBXQuery ? FIBXQuery->Connexion() : nullptr;
  if (cn && cn->InTransaction()) {
    FBlobContent.clear();
    if (value.empty())
      FParam->SetIsNull(true);
    else
      FParam->SetAsBlob(value);
    return;
  }
  if (value.empty()) {
    FBlobContent.clear();
    FParam->SetIsNull(true);
  } else {
    FBlobContent = value;
    if (FIBXQuery) FIBXQuery->FPendingBlobs = true;
  }
}

void TSDBIBXParam::FlushPendingBlob() {
  if (FBlobContent.empty()) return;
  FParam->SetAsBlob(FBlobContent);
  // Clearing after the write makes a second flush do nothing.
  FBlobContent.clear();
}

String TSDBIBXParam::GetStrDebugValue() {
  // A held blob shows as <BLOB>, not <NULL>, even though the parameter itself is still null.
  if (FParam->IsNull() && FBlobContent.empty()) return u"<NULL>";
  if (FParam->SQLType() == SQL_BLOB) return u"<BLOB>";
  return FParam->AsString();
}

// ---- TSDBFDBQuery ----

TSDBFDBQuery::TSDBFDBQuery() : FQuery(std::make_unique<TFDBSQL>(this)) {}

// Fields and parameters point into the statement's descriptors, so they go before the statement
// does.
TSDBFDBQuery::~TSDBFDBQuery() {
  ClearFields();
  ClearParams();
  FQuery.reset();
}

TSDBFDBConnection& TSDBFDBQuery::CheckedConnexion() const {
  if (!FConnexion) throw stdsdb::ESDBException(u"TSDBFDBQuery without connexion");
  return *FConnexion;
}

void TSDBFDBQuery::SetConnexion(TCustomSDBConnection* connection) {
  auto* next = dynamic_cast<TSDBFDBConnection*>(connection);
  // A null connection is accepted; a connection of another class fails the check.
  Check(connection == nullptr || next != nullptr, u"TSDBFDBQuery needs a TSDBFDBConnection");
  // A prepared statement moving to another database object keeps its parameter values first,
  // unless values are already kept.
  if (FKeptParams.empty() && FQuery->Prepared() && (next ? next->DataBase() : nullptr) != FQuery->Database())
    KeepParamValues();
  FConnexion = next;
  // The new connection's AutoCount has never counted this query.
  FCountedInAutoTx = false;
  FQuery->SetTransaction(FConnexion ? FConnexion->Transaction() : nullptr);
  FQuery->SetDatabase(FConnexion ? FConnexion->DataBase() : nullptr);
  // With a connection that is not yet connected, the values stay kept until a later SetConnexion.
  if (FConnexion && FConnexion->Connected() && !FKeptParams.empty()) RestoreParamValues();
}

void TSDBFDBQuery::KeepParamValues() {
  FKeptParams.clear();
  for (int32_t i = 0; i < ParamCount(); ++i) {
    auto* p = dynamic_cast<TSDBIBXParam*>(ParamByIndex(i));
    if (!p || !p->Param()) continue;
    // A held blob makes the whole set unkeepable, so nothing is kept at all.
    if (!p->BlobContent().empty()) {  // written at the run, with the parameter object itself
      FKeptParams.clear();
      return;
    }
    const XSQLVAR& x = p->Param()->Data();
    TKeptParam k;
    k.Name = p->ParamName();
    k.Var = x;
    // A VARYING value has a 2-byte length before its sqllen bytes, e.g. sqllen 10 takes 12 bytes;
    // other types take at least 1 byte.
    const size_t size = (x.sqltype & ~1) == SQL_VARYING ? static_cast<size_t>(x.sqllen) + 2
                                                        : static_cast<size_t>(std::max<int>(x.sqllen, 1));
    if (x.sqldata) k.Data.assign(x.sqldata, size);
    // A missing indicator pointer is kept as 0.
    k.Indicator = x.sqlind ? *x.sqlind : 0;
    FKeptParams.push_back(std::move(k));
  }
}

void TSDBFDBQuery::RestoreParamValues() {
  // Moved out first, so the kept values survive ClearParams and DescribeParams.
  std::vector<TKeptParam> kept = std::move(FKeptParams);
  FKeptParams.clear();
  ClearParams();
  DescribeParams();
  for (TKeptParam& k : kept) {
    for (int32_t i = 0; i < ParamCount(); ++i) {
      auto* p = dynamic_cast<TSDBIBXParam*>(ParamByIndex(i));
      // Matched by exact name, unlike SameParamName; kept values with no matching parameter are
      // dropped.
      if (!p || !p->Param() || p->ParamName() != k.Name) continue;
      // The copied XSQLVAR pointed into the old descriptor, so its data and indicator are re-aimed
      // at the kept buffers.
      k.Var.sqldata = k.Data.empty() ? nullptr : k.Data.data();
      k.Var.sqlind = &k.Indicator;
      p->Param()->SetAsXSQLVAR(k.Var);
      break;
    }
  }
}

void TSDBFDBQuery::SetSQL(const String& commaText) {
  ClearParams();
  FQueryPlanState = 0;
  // The character set decides the UPPER( ) rewrite; it can only be read while attached.
  if (FConnexion && FConnexion->Connected()) FConnexion->EnsureCharset();
  TXStringList list;
  list.SetCommaText(commaText);
  std::vector<String> lines;
  lines.reserve(static_cast<size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  auto dropLeadingEmpty = [&] {
    size_t k = 0;
    while (k < lines.size() && Trim(lines[k]).empty()) ++k;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(k));
  };
  dropLeadingEmpty();
  if (!lines.empty()) {
    String first = TrimLeft(lines[0]);
    if (StrIBeginsWith(first, u"explain query plan")) {
      FQueryPlanState = 1;
      // 18 is the length of "explain query plan"; the rest of that line stays.
      lines[0] = first.substr(18);
      dropLeadingEmpty();
      if (!lines.empty()) first = TrimLeft(lines[0]);
    }
    // The charset name is compared case-insensitively.
    if (FConnexion && SameText(FConnexion->CharsetName(), u"UTF8")) CollateUpperArguments(lines);
    if (MaxRowCount != 0 && FConnexion && FConnexion->CanUseSelectFirst() && !lines.empty() &&
        StrIBeginsWith(first, u"select") && !StrIBeginsWith(first, u"select first")) {
      String line = TrimLeft(lines[0]);
      // substr(6) drops "select": with MaxRowCount 10, "select a from t" becomes "select first 10
      // a from t".
      lines[0] = u"select first " + IntToStr(MaxRowCount) + line.substr(6);
    }
  }
  FQuery->SetSQL(lines);
  // Any ':' in the raw text, even inside a literal or comment, makes DescribeParams run.
  FNoParams = commaText.find(u':') == String::npos;
}

// Only the first parameter of each name gets an object. Outside a transaction, one is started just
// for describing and committed afterwards.
void TSDBFDBQuery::DescribeParams() {
  if (FNoParams) return;
  TSDBFDBConnection& cn = CheckedConnexion();
  auto describe = [&] {
    TFDBXSQLDA& da = FQuery->Params();
    std::vector<String> seen;
    for (int32_t i = 0; i < da.Count(); ++i) {
      TFDBXSQLVAR& v = da[i];
      bool known = false;
      for (const String& s : seen)
        if (s == v.Name()) known = true;
      if (known) continue;
      seen.push_back(v.Name());
      AddParam(std::make_unique<TSDBIBXParam>(this, &v));
    }
  };
  try {
    TFDBTransaction* tr = FQuery->Transaction();
    if (tr && tr->InTransaction()) {
      describe();
    } else {
      cn.Transaction()->StartTransaction(false);
      try {
        describe();
      } catch (...) {
        try {
          // Rollback errors are swallowed so the describing error is the one raised.
          cn.RollBack();
        } catch (...) {
        }
        throw;
      }
      cn.Transaction()->Commit();
    }
  } catch (const Exception& E) {
    cn.CheckLostConnexion(E);
    throw;
  }
}

void TSDBFDBQuery::FlushPendingBlobs() {
  // Only a blob set outside a transaction waits; other statements pass at once.
  if (!FPendingBlobs) return;
  if (HasParamList())
    for (int32_t i = 0; i < ParamCount(); ++i)
      if (auto* p = dynamic_cast<TSDBIBXParam*>(ParamByIndex(i))) p->FlushPendingBlob();
  FPendingBlobs = false;
}

// autoTxCount grows only when this call starts the transaction. A transaction started by the
// caller is not counted, and Close does not commit it.
void TSDBFDBQuery::Open(int32_t& autoTxCount) {
  TSDBFDBConnection& cn = CheckedConnexion();
  FCountedInAutoTx = false;
  if (cn.InTransaction()) {
    if (cn.AutoStartedTrans()) {
      cn.SetAutoCount(cn.AutoCount() + 1);
      FCountedInAutoTx = true;
    }
  } else {
    try {
      cn.Transaction()->StartTransaction(false);
    } catch (const Exception& E) {
      cn.CheckLostConnexion(E);
      throw;
    }
    cn.SetAutoStartedTrans(true);
    cn.SetAutoCount(1);
    FCountedInAutoTx = true;
    ++autoTxCount;
    // The charset is read once a transaction is there.
    cn.EnsureCharset();
  }
  ClearFields();
  FQuery->MaxBlobSize = static_cast<int32_t>(MaxBlobSize);
  try {
    FlushPendingBlobs();
    // Plan mode only prepares; state 2 means the single plan row is available.
    if (FQueryPlanState != 1) {
      FQuery->ExecQuery();
    } else {
      if (!FQuery->Prepared()) FQuery->Prepare();
      FQueryPlanState = 2;
    }
  } catch (...) {
    // Undoes this query's count, and the last counted query rolls the shared transaction back.
    if (FCountedInAutoTx && cn.AutoStartedTrans()) {
      FCountedInAutoTx = false;
      cn.SetAutoCount(cn.AutoCount() - 1);
      if (cn.AutoCount() <= 0) {
        cn.SetAutoStartedTrans(false);
        cn.SetAutoCount(0);
        try {
          cn.RollBack();
        } catch (...) {
        }
      }
    }
    // A select that meets a lost link reports it as such, like a statement does.
    cn.CheckLostConnexion(std::current_exception());
    throw;
  }
  // The fields point into the statement's current row descriptor.
  if (FQueryPlanState > 0) {
    AddField(std::make_unique<TSDBIBXQueryPlanField>());
  } else {
    TFDBXSQLDA& row = FQuery->Current();
    for (int32_t i = 0; i < row.Count(); ++i) AddField(std::make_unique<TSDBIBXField>(&row[i]));
  }
}

void TSDBFDBQuery::Close() {
  ClearFields();
  if (FQueryPlanState <= 0) {
    FQuery->Close();
    // The Close that drops the count to zero commits the shared transaction.
    if (FConnexion && FCountedInAutoTx && FConnexion->AutoStartedTrans()) {
      FConnexion->SetAutoCount(FConnexion->AutoCount() - 1);
      if (FConnexion->AutoCount() <= 0) {
        FConnexion->SetAutoCount(0);
        FConnexion->SetAutoStartedTrans(false);
        FCountedInAutoTx = false;
        FConnexion->Transaction()->Commit();
      }
    }
    FCountedInAutoTx = false;
  } else {
    FQueryPlanState = 0;
  }
  // The client library may leave the floating-point control word changed.
  ResetFPUControlWord();
}

void TSDBFDBQuery::Next() {
  // In plan mode, Next moves state 2 to 3, so Eof, false only while the state is 2, becomes true
  // after the one plan row.
  if (FQueryPlanState != 0)
    FQueryPlanState = 3;
  else
    FQuery->Next();
}

bool TSDBFDBQuery::Eof() { return FQuery->Eof() && FQueryPlanState != 2; }

// A plan query counts as active in states 2 and 3.
bool TSDBFDBQuery::Active() { return FQuery->Open() || FQueryPlanState > 1; }

void TSDBFDBQuery::Execute() {
  // Nothing reads the row of an executed statement (a procedure's outputs, a select).
  TScopeExit close([this] {
    if (FQuery->Open()) FQuery->Close();
  });
  FQuery->ExecQuery();
}

// Runs in the caller's transaction, or in its own one that is committed or rolled back here and
// never shared through AutoCount.
void TSDBFDBQuery::ExecSQL(int32_t& autoTxCount) {
  TSDBFDBConnection& cn = CheckedConnexion();
  try {
    if (cn.InTransaction()) {
      FlushPendingBlobs();
      Execute();
    } else {
      ++autoTxCount;
      cn.StartTransaction(tmNormal);
      try {
        FlushPendingBlobs();
        Execute();
        cn.Commit();
      } catch (...) {
        try {
          cn.RollBack();
        } catch (...) {
        }
        throw;
      }
    }
  } catch (const Exception& E) {
    cn.CheckLostConnexion(E);
    throw;
  }
  ResetFPUControlWord();
}

// Like ExecSQL, a transaction started here only lasts for the prepare and is not counted.
void TSDBFDBQuery::Prepare() {
  TSDBFDBConnection& cn = CheckedConnexion();
  try {
    if (cn.InTransaction()) {
      FQuery->Prepare();
    } else {
      cn.StartTransaction(tmNormal);
      try {
        FQuery->Prepare();
      } catch (...) {
        try {
          cn.RollBack();
        } catch (...) {
        }
        throw;
      }
      cn.Commit();
    }
  } catch (const Exception& E) {
    cn.CheckLostConnexion(E);
    throw;
  }
}

void TSDBFDBQuery::UnPrepare() {
  // The parameters point into the statement's descriptor; they are described again.
  ClearParams();
  try {
    FQuery->FreeHandle();  // the handle is forgotten even when freeing fails
  } catch (const Exception& E) {
    if (FConnexion) FConnexion->CheckLostConnexion(E);
    throw;
  }
}

bool TSDBFDBQuery::Prepared() { return FQuery->Prepared(); }

}  // namespace olvarn
