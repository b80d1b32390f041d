/*
 * Turns data-access statements into query-log requests. LogExecSQL recognises delete, insert and
 * update statements by their leading keyword and extracts the table and the statement's own where
 * clause. It emits one query request per row id, taken from the where clause or from the
 * parameters. When no id can be read that way, it records the SQL as a fallback and resolves the
 * ids by running a select through a query from OnAcquireSDBQuery. The requests are gathered in a
 * chain that LogAndExecSQL posts only after the statement has run. Transaction ids come from one
 * process-wide counter, and LogCheckpoint blocks until the writer confirms the mark. Every request
 * leaves through OnPostLogRequest.
 */
#include "data/sqlite/query_log_hook.h"

#include <sys/random.h>

#include <atomic>

#include "core/error_log.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "data/sdb_query.h"
#include "data/std_sdb.h"

namespace olvarn {

namespace {

// This counter is shared by every helper. SetBaseTransactionID sets its base, and each
// LogStartTransaction takes the next value, so the first id is base + 1.
std::atomic<int64_t> gLogTransactionID{0};

constexpr int64_t kCheckpointWaitMSec = 3000;

// Only integer-typed parameters count as row ids for the "id=:name" forms.
bool IsIdParam(const TQueryLogParam* p) {
  return p && (p->DataType == SDBftInteger || p->DataType == SDBftInt64);
}

// An empty or null value, or one whose conversion throws, reports false and leaves id unchanged.
bool TryIdValue(const TQueryLogParam* p, int64_t& id) {
  if (!p || p->Value.IsEmptyOrNull()) return false;
  try {
    id = p->Value.AsInt64();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// Builds a random version 4 GUID. getrandom may return fewer bytes than asked or be interrupted by
// a signal, so the loop repeats until all 16 bytes are filled.
TGUID NewGUID() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EQueryLog(u"The system's random generator failed");
    }
    got += static_cast<size_t>(n);
  }
  TGUID g;
  g.D1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.D2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  // The top four bits of D3 are set to 4, which marks the version.
  g.D3 = static_cast<uint16_t>(((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.D4[i] = b[8 + i];
  // The top two bits of D4[0] are set to binary 10, which marks the variant.
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}

// Formats the GUID as {8-4-4-4-12} hex digits, for the timeout message.
String BracedGUID(const TGUID& g) {
  String s = u"{" + IntToHex(g.D1, 8) + u"-" + IntToHex(g.D2, 4) + u"-" + IntToHex(g.D3, 4) + u"-" +
             IntToHex(g.D4[0], 2) + IntToHex(g.D4[1], 2) + u"-";
  for (int i = 2; i < 8; ++i) s += IntToHex(g.D4[i], 2);
  return s + u"}";
}

// An empty view, or one containing any non-digit such as a sign, gives false.
bool AllDigits(StringView s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

// ---- parameters --------------------------------------------------------------------

const TQueryLogParam* TQueryLogParamList::ParamByName(StringView name) const {
  // The first parameter whose name matches without regard to case is returned; null means no
  // match.
  for (const TQueryLogParam& p : Items)
    if (SameText(p.Name, name)) return &p;
  return nullptr;
}

// Each logged parameter that has a namesake in the query is copied into it. Empty or null values
// become NULL, and DataType chooses the setter.
void TQueryLogParamList::SetToParamsIfExist(TSDBQuery& query) const {
  for (const TQueryLogParam& p : Items) {
    TSDBParam* target = query.FindParam(p.Name);
    if (!target) continue;
    if (p.Value.IsEmptyOrNull()) {
      target->SetNull();
      continue;
    }
    switch (p.DataType) {
      case SDBftInteger: target->SetAsInteger(p.Value.AsInteger()); break;
      case SDBftInt64: target->SetAsInt64(p.Value.AsInt64()); break;
      case SDBftFloat: target->SetAsFloat(p.Value.AsDouble()); break;
      case SDBftDateTime: target->SetAsDateTime(p.Value.AsDateTime()); break;
      case SDBftBlob: target->SetAsBlob(p.Value.AsRawByteString()); break;
      case SDBftCurrency: target->SetAsCurrency(p.Value.AsCurrency()); break;
      case SDBftString:
      case SDBftUnknown: target->SetAsString(p.Value.AsString()); break;
    }
  }
}

// ---- the hook ----------------------------------------------------------------------

void TQueryLogSDBHelper::SetBaseTransactionID(int64_t id) { gLogTransactionID = id; }

void TQueryLogSDBHelper::Post(std::unique_ptr<TDataBaseLogRequest> request) {
  // Without a receiver, every Post raises instead of dropping the request.
  if (!OnPostLogRequest) throw EQueryLog(u"QueryLog hook without a request receiver");
  OnPostLogRequest(std::move(request));
}

void TQueryLogSDBHelper::PostChain(TDataBaseLogChain& chain) {
  // Requests are posted in chain order, and the chain is cleared afterwards.
  for (auto& request : chain) Post(std::move(request));
  chain.clear();
}

void TQueryLogSDBHelper::AddQuery(TDataBaseLogChain& chain, const String& table, TDataBaseLogOperation operation,
                                  int64_t id) {
  // The request carries the helper's current transaction id, which is 0 outside a transaction.
  chain.push_back(std::make_unique<TDataBaseLogQuery>(QueryLogDB, QueryLogTransactionID, table, operation, id));
}

void TQueryLogSDBHelper::AddFallback(TDataBaseLogChain& chain, const String& sql) {
  chain.push_back(std::make_unique<TDataBaseLogFallback>(QueryLogDB, 0, sql));
}

void TQueryLogSDBHelper::AddFailedFallback(TDataBaseLogChain& chain, const String& reason, const String& sql) {
  // A note of the failure, never run again: its passwords are masked, in the
  // error log as in the query log.
  const String masked = MaskPasswordsInText(sql);
  LogMessage(reason, masked);
  // The stored fallback text is "!!! ", the reason, a CRLF, then the masked SQL.
  AddFallback(chain, u"!!! " + reason + u"\r\n" + masked);
}

TDataBaseLogChain TQueryLogSDBHelper::LogExecSQL(const String& sql, const IQueryLogParams& params) {
  TDataBaseLogChain chain;
  // Empty SQL yields an empty chain, so nothing is logged.
  if (sql.empty()) return chain;
  // CRLFs become spaces so the prefix tests and the " where " search see one line. For example,
  // "DELETE FROM T\r\nWHERE id=5" becomes "DELETE FROM T WHERE id=5".
  const String s = Trim(StringReplace(sql, u"\r\n", u" "));
  if (StrIBeginsWith(s, u"delete from "))
    LogDeleteFrom(s, params, chain);
  else if (StrIBeginsWith(s, u"insert into "))
    LogInsertInto(s, params, chain);
  else if (StrIBeginsWith(s, u"update "))
    LogUpdate(s, params, chain);
  else
    AddFailedFallback(chain, u"DoLogExecSQL unsupported SQL", sql);
  return chain;
}

void TQueryLogSDBHelper::LogAndExecSQL(const String& sql, const IQueryLogParams& params,
                                       const std::function<void()>& execute) {
  // The chain is built before the statement runs, so a resolving select sees the rows as they were
  // before. If execute throws, the chain is discarded and nothing is posted.
  TDataBaseLogChain chain = LogExecSQL(sql, params);
  execute();
  PostChain(chain);
}

void TQueryLogSDBHelper::LogInsertInto(const String& s, const IQueryLogParams& params, TDataBaseLogChain& chain) {
  // An insert is logged only when it has a readable "id" parameter, of any type.
  const TQueryLogParam* idParam = params.ParamByName(u"id");
  int64_t id = 0;
  if (!TryIdValue(idParam, id)) {
    AddFailedFallback(chain, u"DoInsertInto id param missing", s);
    return;
  }
  // The table runs from character 13, right after "insert into ".
  const size_t start = 12;
  // For "insert into ORDERS (ID) ...", the table starts at index 12 and ends at the space at index
  // 18, which gives "ORDERS".
  const size_t end = s.find_first_of(u" (\r\n\t", start);
  // There is no delimiter at all, or one right at the start, so no table name can be cut out.
  if (end == String::npos || end == start) {
    AddFailedFallback(chain, u"DoInsertInto table not parsed", s);
    return;
  }
  AddQuery(chain, s.substr(start, end - start), opInsert, id);
}

void TQueryLogSDBHelper::LogUpdate(const String& s, const IQueryLogParams& params, TDataBaseLogChain& chain) {
  const String table = StrBetweenIgnoreCase(s, u"update ", u" set ");
  if (Trim(table).empty()) {
    AddFailedFallback(chain, u"DoUpdate parse table failed", s);
    return;
  }
  const String where = ExtractWhereClause(s);
  if (where.empty()) {
    AddFailedFallback(chain, u"DoUpdate parse where failed", s);
    return;
  }
  // When the where clause names the ids directly, that is enough. Otherwise the statement is kept
  // as a fallback, and its rows are found by a select with the same where clause and parameters.
  if (TryParseWhere(table, opUpdate, where, params, chain)) return;
  AddFallback(chain, s);
  LogFromQuery(table, opUpdate, params, u"select id from " + table + u" where " + where, chain);
}

void TQueryLogSDBHelper::LogDeleteFrom(const String& s, const IQueryLogParams& params, TDataBaseLogChain& chain) {
  const String where = ExtractWhereClause(s);
  // Without a where clause, the table is whatever follows " from ", and the resolving select takes
  // every row of it.
  const String table =
      where.empty() ? StrAfterIgnoreCase(s, u" from ") : StrBetweenIgnoreCase(s, u" from ", u" where ");
  if (Trim(table).empty()) {
    AddFailedFallback(chain, u"DoDeleteFrom parse table failed", s);
    return;
  }
  if (TryParseWhere(table, opDelete, where, params, chain)) return;
  AddFallback(chain, s);
  try {
    LogFromQuery(table, opDelete, params, u"select id from " + table + (where.empty() ? String() : u" where " + where),
                 chain);
  } catch (const Exception&) {
    // In the delete path, an exception while resolving the rows becomes a failed-fallback note.
    AddFailedFallback(chain, u"DoDeleteFrom parse where", s);
  }
}

void TQueryLogSDBHelper::LogFromQuery(const String& table, TDataBaseLogOperation operation,
                                      const IQueryLogParams& params, const String& selectText,
                                      TDataBaseLogChain& chain) {
  // Without an acquirer, or when it returns null, the rows cannot be resolved and only a failed
  // note is added.
  TSDBQuery* q = OnAcquireSDBQuery ? OnAcquireSDBQuery() : nullptr;
  if (!q) {
    AddFailedFallback(chain, u"No query to resolve the rows", selectText);
    return;
  }
  // TGiveBack hands the query back through OnReleaseSDBQuery on every way out, when that handler
  // is set.
  struct TGiveBack {
    TQueryLogSDBHelper& helper;
    TSDBQuery* q;
    ~TGiveBack() {
      if (helper.OnReleaseSDBQuery) helper.OnReleaseSDBQuery(q);
    }
  } giveBack{*this, q};
  try {
    q->SetSQLText(selectText);
    params.SetToParamsIfExist(*q);
    q->Open();
  } catch (const Exception& e) {
    // The exception's own message serves as the reason.
    AddFailedFallback(chain, e.Message(), selectText);
    return;
  }
  try {
    while (!q->Eof()) {
      // The select returns only the id column, so field 0 is the row id.
      AddQuery(chain, table, operation, q->FieldByIndex(0)->AsInt64());
      q->Next();
    }
    q->Close();
  } catch (const Exception&) {
    AddFailedFallback(chain, u"Failed fallback fetch", selectText);
    try {
      // Errors from this Close are ignored, because the failure has already been recorded.
      q->Close();
    } catch (const Exception&) {
    }
  }
}

// The recognised forms are: exactly "id=:id"; one pair of outer parentheses; "id=<digits>";
// "id=:<param>"; and "id in (...)". Anything else, including spaces around "=", returns false so
// the caller falls back. For example, "(id=:KEY)" is stripped to "id=:KEY" and reads the parameter
// KEY.
bool TQueryLogSDBHelper::TryParseWhere(const String& table, TDataBaseLogOperation operation, const String& where,
                                       const IQueryLogParams& params, TDataBaseLogChain& chain) {
  int64_t id = 0;
  if (where == u"id=:id") {
    const TQueryLogParam* p = params.ParamByName(u"id");
    if (!IsIdParam(p) || !TryIdValue(p, id)) return false;
    AddQuery(chain, table, operation, id);
    return true;
  }
  // One outer pair of parentheses is stripped and the parse retried; nested pairs recurse again.
  if (where.size() >= 2 && where.front() == u'(' && where.back() == u')')
    return TryParseWhere(table, operation, where.substr(1, where.size() - 2), params, chain);
  if (StrIBeginsWith(where, u"id=")) {
    const StringView rest = StringView(where).substr(3);
    if (AllDigits(rest)) {
      // A run of digits too long for int64 fails to convert, so the caller falls back.
      if (!TryStrToInt64(rest, id)) return false;
    } else if (StrIBeginsWith(where, u"id=:")) {
      const TQueryLogParam* p = params.ParamByName(StringView(where).substr(4));
      if (!IsIdParam(p) || !TryIdValue(p, id)) return false;
    } else {
      return false;
    }
    AddQuery(chain, table, operation, id);
    return true;
  }
  if (StrIBeginsWith(where, u"id in") && where.back() == u')') {
    const size_t open = where.find(u'(');
    // If '(' is the last character, there is no list, so the parse fails.
    if (open == String::npos || open + 1 > where.size() - 1) return false;
    const String list = where.substr(open + 1, where.size() - 1 - (open + 1));
    std::vector<int64_t> ids;
    size_t from = 0;
    for (;;) {
      // Items are split on ',' or ';' and trimmed; an item that is not a number makes the whole
      // parse fail.
      const size_t sep = list.find_first_of(u",;", from);
      const String piece = Trim(list.substr(from, sep == String::npos ? String::npos : sep - from));
      int64_t v = 0;
      if (!piece.empty() && !TryStrToInt64(piece, v)) return false;
      ids.push_back(v);
      if (sep == String::npos) break;
      from = sep + 1;
    }
    // The ids are added from last to first, so "id in (3, 7)" adds 7 and then 3.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) AddQuery(chain, table, operation, *it);
    return true;
  }
  return false;
}

// Finds the statement's own where clause in a lower-cased copy. Quoted text, bracketed names and
// everything inside parentheses are blanked, so a "where" in a string or a subquery is not
// matched. The text after " where " is then cut from the original SQL, keeping its case. For
// example, "delete from T where id=5" gives "id=5".
String TQueryLogSDBHelper::ExtractWhereClause(const String& sql) {
  String copy = LowerCase(sql);
  const int first = Pos(u"where", copy);
  // When "where" is missing, or sits at the very start, there is no clause.
  if (first < 2) return {};
  // Blank out what cannot hold the statement's own where.
  int depth = 0;
  for (size_t i = 0; i < copy.size(); ++i) {
    const char16_t c = copy[i];
    if (c == u'\'' || c == u'"' || c == u'[') {
      const char16_t close = c == u'[' ? u']' : c;
      size_t j = copy.find(close, i + 1);
      // An unclosed quote or bracket blanks everything to the end of the text.
      if (j == String::npos) j = copy.size() - 1;
      for (size_t k = i; k <= j; ++k) copy[k] = u' ';
      i = j;
    } else if (c == u'(') {
      ++depth;
      copy[i] = u' ';
    } else if (c == u')') {
      // depth never goes below zero, so a stray ')' cannot hide the text that follows it.
      if (depth > 0) --depth;
      copy[i] = u' ';
    } else if (depth > 0) {
      copy[i] = u' ';
    }
  }
  const int at = Pos(u" where ", copy, first - 1);
  if (at == 0) return {};
  return Trim(Copy(sql, at + 6, static_cast<int64_t>(sql.size())));
}

// ---- transactions and checkpoints --------------------------------------------------

void TQueryLogSDBHelper::LogStartTransaction() {
  // Each start takes a fresh id from the shared counter, which is unique across all helpers.
  QueryLogTransactionID = ++gLogTransactionID;
  Post(std::make_unique<TDataBaseLogStartTransaction>(QueryLogDB, QueryLogTransactionID));
}

void TQueryLogSDBHelper::LogCommit() {
  const int64_t id = QueryLogTransactionID;
  // The id is cleared before posting, so later queries carry 0 even if Post throws.
  QueryLogTransactionID = 0;
  Post(std::make_unique<TDataBaseLogCommit>(QueryLogDB, id));
}

void TQueryLogSDBHelper::LogRollback() {
  const int64_t id = QueryLogTransactionID;
  QueryLogTransactionID = 0;
  Post(std::make_unique<TDataBaseLogRollback>(QueryLogDB, id));
}

TGUID TQueryLogSDBHelper::LogCheckpoint(const String& requester) {
  const TGUID guid = NewGUID();
  auto signaler = std::make_shared<TDataBaseLogCheckpointSignaler>();
  Post(std::make_unique<TDataBaseLogCheckpoint>(QueryLogDB, guid, requester, signaler));
  // When no confirmation arrives within 3000 ms, the call raises. The request stays posted, so the
  // mark may still be written after the caller has stopped waiting.
  if (!signaler->WaitFor(kCheckpointWaitMSec))
    throw EQueryLog(Format(u"LogCheckpoint confirmation timed out (%s, %s)", {requester, BracedGUID(guid)}));
  return guid;
}

// Unlike AddFallback, this posts straight away instead of adding to a chain.
void TQueryLogSDBHelper::LogFallback(const String& sql) { Post(std::make_unique<TDataBaseLogFallback>(QueryLogDB, 0, sql)); }

// Writes the same masked note as AddFailedFallback, but posts it at once.
void TQueryLogSDBHelper::LogFailedFallback(const String& reason, const String& sql) {
  const String masked = MaskPasswordsInText(sql);
  LogMessage(reason, masked);
  LogFallback(u"!!! " + reason + u"\r\n" + masked);
}

}  // namespace olvarn
