#include "data/postgresql/sdb_pg_query.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/net_services.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBPostgresSQLField, TSDBField)
OLVARN_IMPLEMENT_CLASS(TSDBPostgreSQLParam, TSDBParam)
OLVARN_IMPLEMENT_CLASS(TSDBPostgreSQLQuery, TCustomSDBQuery)

namespace {

// Type identifiers of the server.
enum : Oid {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kRegProc = 24, kText = 25,
  kOid = 26, kXid = 28, kNodeTree = 194, kUnknown = 705, kFloat4 = 700, kFloat8 = 701, kInet = 869, kBpChar = 1042,
  kVarChar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184, kInterval = 1186,
  kTimeTz = 1266, kNumeric = 1700, kRegType = 2206, kVoid = 2278,
};

// Microseconds from 1899-12-30 to 2000-01-01.
constexpr int64_t kEpochShiftUs = 3155846400000000LL;
constexpr double kUsPerDay = 86400000000.0;

uint16_t Be16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
uint32_t Be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t Be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

String Plural(int64_t n, const char16_t* unit) {
  String s = IntToStr(n) + u" " + unit;
  if (n > 1 || n < -1) s += u's';
  return s;
}

bool IsNameChar(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

[[noreturn]] void AssertionFailure() { throw EAssertionFailed(u"Assertion failure"); }

}  // namespace

// ---- statement analysis ----

std::string PGFirstWord(std::string_view sql) {
  size_t i = 0, n = sql.size();
  for (;;) {
    while (i < n && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' || sql[i] == '(')) ++i;
    if (i + 1 < n && sql[i] == '-' && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
      continue;
    }
    if (i + 1 < n && sql[i] == '/' && sql[i + 1] == '*') {
      size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
      continue;
    }
    break;
  }
  size_t j = i;
  while (j < n && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word(sql.substr(i, j - i));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

bool PGStatementIsCursorable(std::string_view sql) {
  const std::string word = PGFirstWord(sql);
  return word == "SELECT" || word == "VALUES" || word == "WITH";
}

std::string TSDBPostgreSQLQuery::ConvertSQLText(const String& sql, std::vector<String>& names) {
  String out;
  out.reserve(sql.size() + 8);
  const size_t n = sql.size();
  if (n == 0) return {};
  out += sql[0];
  const bool checkQuoteIdent = !(sql[0] == u' ' || sql[0] == u'\t' || sql[0] == u'\r' || sql[0] == u'\n');
  size_t i = 1;
  while (i < n) {
    char16_t c = sql[i];
    if (c == u'\'' || c == u'"') {
      size_t e = sql.find(c, i + 1);
      e = e == String::npos ? n : e + 1;
      out.append(sql, i, e - i);
      i = e;
      continue;
    }
    if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
      size_t e = sql.find(u'\n', i);
      e = e == String::npos ? n : e + 1;
      out.append(sql, i, e - i);
      i = e;
      continue;
    }
    if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
      size_t e = sql.find(u"*/", i + 2);
      e = e == String::npos ? n : e + 2;
      out.append(sql, i, e - i);
      i = e;
      continue;
    }
    if (c == u':') {
      bool cast = (i + 1 < n && sql[i + 1] == u':') || sql[i - 1] == u':';
      if (!cast && i + 1 < n && IsNameChar(sql[i + 1])) {
        size_t e = i + 1;
        while (e < n && IsNameChar(sql[e])) ++e;
        String name = sql.substr(i + 1, e - i - 1);
        size_t index = names.size();
        for (size_t k = 0; k < names.size(); ++k) {
          if (names[k].size() == name.size() && SameText(names[k], name)) {
            index = k;
            break;
          }
        }
        if (index == names.size()) names.push_back(name);
        out += u"$" + IntToStr(static_cast<int64_t>(index) + 1);
        i = e;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (checkQuoteIdent && (c == u'Q' || c == u'q') && i + 17 <= n &&
        SameText(StringView(sql).substr(i, 17), u"QUOTE_IDENT(NULL)"))
      throw ESDBException(u"Unsupported SQL");
    out += c;
    ++i;
  }
  return Utf16ToUtf8(out);
}

// ---- query ----

TSDBPostgreSQLQuery::~TSDBPostgreSQLQuery() {
  try {
    SetConnexion(nullptr);
  } catch (...) {
  }
  ClearResult();
}

TSDBPostgreSQLConnection& TSDBPostgreSQLQuery::Conn() {
  if (!FConnection) throw ESDBException(u"No connection");
  return *FConnection;
}

void TSDBPostgreSQLQuery::SetConnexion(TCustomSDBConnection* connection) {
  if (connection == FConnection) return;
  if (FConnection) {
    EndSingleRow();
    DeallocatePrepared();
    CloseCursor();
    ClearResult();
  }
  if (connection && !connection->InheritsFrom(&TSDBPostgreSQLConnection::StaticClass()))
    throw ESDBException(u"Not a PostgreSQL connection: " + connection->ClassName());
  FConnection = static_cast<TSDBPostgreSQLConnection*>(connection);
}

void TSDBPostgreSQLQuery::NotifyConnexionLost() {
  if (FRes && PGLoaded()) PG().PQclear(FRes);
  FRes = nullptr;
  FRowNum = FRowCount = 0;
  FPreparedName.clear();
  FCursorName.clear();
  FFetchNext.clear();
  FSingleRowMode = false;
  // The statement and its parameter values stay: the facade runs the same
  // query again on the renewed link. Only what lived in the lost session
  // (prepared statement, cursor, result) is forgotten.
}

void TSDBPostgreSQLQuery::SetSQL(const String& commaText) {
  TXStringList l;
  l.SetCommaText(commaText);
  String text;
  for (int i = 0; i < l.Count(); ++i) {
    if (i > 0) text += u"\r\n";
    text += l[i];
  }
  SetSQLText(Trim(text));
}

void TSDBPostgreSQLQuery::SetSQLText(const String& statement) {
  if (statement.empty()) throw ESDBException(u"Empty SQL query");
  EndSingleRow();
  ClearFields();
  ClearParams();
  DeallocatePrepared();
  CloseCursor();
  ClearResult();
  ConvertSQL(statement);
}

void TSDBPostgreSQLQuery::ConvertSQL(const String& sql) {
  std::vector<String> names;
  FSQL = ConvertSQLText(sql, names);
  const std::string word = PGFirstWord(FSQL);
  FDropsPrepared = word == "DEALLOCATE" || word == "DISCARD";
  for (size_t k = 0; k < names.size(); ++k)
    AddParam(std::make_unique<TSDBPostgreSQLParam>(this, static_cast<int>(k), names[k]));
  FParamTypes.assign(names.size(), 0);
  FParamValues.assign(names.size(), nullptr);
  FParamLengths.assign(names.size(), 0);
  FParamFormats.assign(names.size(), 1);
}

void TSDBPostgreSQLQuery::SetParamType(int index, Oid oid) {
  if (FParamTypes[index] == oid) return;
  FParamTypes[index] = oid;
  CloseCursor();
  DeallocatePrepared();
}

void TSDBPostgreSQLQuery::SetParamValue(int index, const char* value, int length) {
  FParamValues[index] = value;
  FParamLengths[index] = length;
}

void TSDBPostgreSQLQuery::ClearResult() {
  if (FRes) PG().PQclear(FRes);
  FRes = nullptr;
  FRowNum = FRowCount = 0;
}

void TSDBPostgreSQLQuery::DeallocatePrepared() {
  if (FPreparedName.empty()) return;
  std::string name = std::move(FPreparedName);
  FPreparedName.clear();
  // Inside a failed transaction the server refuses even this; the statement
  // then stays allocated on the server until the session ends, which is
  // harmless, while raising here would block the query's next statement.
  if (FConnection && FConnection->Conn()) FConnection->ExecCommand("DEALLOCATE " + name, true);
}

void TSDBPostgreSQLQuery::CloseCursor() {
  if (FCursorName.empty()) return;
  std::string name = std::move(FCursorName);
  FCursorName.clear();
  FFetchNext.clear();
  if (!FConnection || !FConnection->Conn()) return;
  try {
    FConnection->ExecCommand("CLOSE " + name);
  } catch (const ESDBInvalidCursorException&) {
  }
}

void TSDBPostgreSQLQuery::PrepareStatement() {
  if (!FPreparedName.empty()) AssertionFailure();
  const TPGClient& pq = PG();
  std::string name = "_" + Utf16ToUtf8(RandomName());
  {
    const TPGResult r(pq.PQprepare(Conn().Conn(), name.c_str(), FSQL.c_str(), static_cast<int>(FParamTypes.size()),
                                   FParamTypes.data()));
    int status = r.Get() ? static_cast<int>(pq.PQresultStatus(r.Get())) : PGRES_FATAL_ERROR_N;
    if (status != PGRES_COMMAND_OK_N) RaisePostgreSQLError(status, r.Get(), Conn().Conn());
  }
  FPreparedName = std::move(name);
}

void TSDBPostgreSQLQuery::DescribeFields() {
  ClearFields();
  if (!FRes) return;
  const TPGClient& pq = PG();
  int n = pq.PQnfields(FRes);
  for (int i = 0; i < n; ++i)
    AddField(std::make_unique<TSDBPostgresSQLField>(this, i, UTF8ToString(pq.PQfname(FRes, i)), pq.PQftype(FRes, i)));
}

namespace {

// The error of a statement that did not come back as rows or a command: the
// connection's message (the statement's own when it has one), a lost link as
// ESDBLostConnexion.
[[noreturn]] void RaiseStatementError(PGconn* c, PGresult* r) {
  const TPGClient& pq = PG();
  const char* own = r ? pq.PQresultErrorMessage(r) : nullptr;
  String msg = UTF8ToString(own && *own ? own : pq.PQerrorMessage(c));
  const char* state = r ? pq.PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (PostgreSQLLinkLost(c, state, msg)) throw stdsdb::ESDBLostConnexion(msg);
  throw ESDBException(msg);
}

int StatusOf(PGresult* r) { return r ? static_cast<int>(PG().PQresultStatus(r)) : PGRES_FATAL_ERROR_N; }

// The results of the statements of one pipeline, one per statement in the
// order they were sent, up to its synchronisation point. A statement that the
// server skipped after an earlier failure answers PIPELINE_ABORTED; a lost link
// leaves the missing answers null.
class TPipelineResults {
 public:
  TPipelineResults(PGconn* c, int count) : FResults(static_cast<size_t>(count), nullptr) {
    const TPGClient& pq = PG();
    for (PGresult*& slot : FResults) {
      // Every statement ends with a null result.
      while (PGresult* r = pq.PQgetResult(c)) {
        if (!slot)
          slot = r;
        else
          pq.PQclear(r);
      }
      if (pq.PQstatus(c) != CONNECTION_OK) return;
    }
    while (PGresult* r = pq.PQgetResult(c)) {
      const bool sync = pq.PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      pq.PQclear(r);
      if (sync || pq.PQstatus(c) != CONNECTION_OK) break;
    }
  }
  ~TPipelineResults() {
    for (PGresult* r : FResults)
      if (r) PG().PQclear(r);
  }
  TPipelineResults(const TPipelineResults&) = delete;
  TPipelineResults& operator=(const TPipelineResults&) = delete;
  PGresult* operator[](int i) const { return FResults[static_cast<size_t>(i)]; }
  // Hands the result over to the caller.
  PGresult* Take(int i) { return std::exchange(FResults[static_cast<size_t>(i)], nullptr); }

 private:
  std::vector<PGresult*> FResults;
};

}  // namespace

void TSDBPostgreSQLQuery::ExecuteArray(bool autoSavepoint) {
  if (FRes) AssertionFailure();
  const TPGClient& pq = PG();
  TSDBPostgreSQLConnection& cn = Conn();
  PGconn* c = cn.Conn();
  if (!c) throw ESDBException(u"Not connected");
  FRemainingRowCount = MaxRowCount;
  const int nParams = static_cast<int>(FParamTypes.size());
  // A statement that drops prepared statements would drop the prepared release
  // of its own pipeline: it takes the separate round trips.
  if (autoSavepoint && cn.InTransactionState() != intxNone && pq.HasPipeline() && !FDropsPrepared) {
    ExecuteGuarded();
  } else {
    TScopeExit clearOnFailure([this] { ClearResult(); });
    try {
      // Without pipeline mode the savepoint goes on its own: sent in one string
      // with the statement, a syntax error in the statement would reject the
      // savepoint with it and leave the transaction aborted.
      if (autoSavepoint) cn.BeginAutoSavepoint();
      if (nParams == 0) {
        FRes = pq.PQexecParams(c, FSQL.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
      } else {
        if (FPreparedName.empty()) PrepareStatement();
        FRes = pq.PQexecPrepared(c, FPreparedName.c_str(), nParams, FParamValues.data(), FParamLengths.data(),
                                 FParamFormats.data(), 1);
      }
      int status = StatusOf(FRes);
      if (status != PGRES_COMMAND_OK_N && status != PGRES_TUPLES_OK_N) RaiseStatementError(c, FRes);
      if (autoSavepoint) cn.ReleaseAutoSavepoint();
    } catch (...) {
      if (autoSavepoint) cn.RollbackAutoSavepoint();
      throw;
    }
    clearOnFailure.Dismiss();
  }
  if (FDropsPrepared) cn.ForgetAutoSavepointStatements();
  const int status = StatusOf(FRes);
  FRowCount = status == PGRES_TUPLES_OK_N ? pq.PQntuples(FRes) : 0;
  if (MaxRowCount > 0 && static_cast<uint32_t>(FRowCount) > MaxRowCount) FRowCount = static_cast<int>(MaxRowCount);
  FRowNum = 0;
  DescribeFields();
  FRemainingRowCount = MaxRowCount;
}

// The savepoint, the statement (prepared first when it is not yet) and the
// release go in one pipeline, one round trip; the savepoint and the release
// are statements the connection prepared once (in the first such pipeline of
// its session). Each answer is read as its own round trip would have been: a
// failed savepoint raises its error with no savepoint set; a failed
// preparation or statement rolls back to the savepoint, releases it and
// raises the statement's error, and the transaction goes on; a failed
// release raises its error.
void TSDBPostgreSQLQuery::ExecuteGuarded() {
  const TPGClient& pq = PG();
  TSDBPostgreSQLConnection& cn = Conn();
  PGconn* c = cn.Conn();
  if (cn.InTransactionState() != intxYes) AssertionFailure();
  const int nParams = static_cast<int>(FParamTypes.size());
  const bool prepare = nParams > 0 && FPreparedName.empty();
  const std::string name = prepare ? "_" + Utf16ToUtf8(RandomName()) : FPreparedName;
  const TPGAutoSavepointStatements sp = cn.AutoSavepointStatements();
  int queued = 0;
  bool refused = false;
  // What was queued before a refused send is still read back below.
  auto queue = [&](int accepted) {
    if (accepted == 1)
      ++queued;
    else
      refused = true;
  };
  if (!pq.PQenterPipelineMode(c)) RaisePostgreSQLError(PGRES_FATAL_ERROR_N, nullptr, c);
  if (!sp.Prepared) {
    queue(pq.PQsendPrepare(c, sp.Savepoint.c_str(), "SAVEPOINT __autosp", 0, nullptr));
    if (!refused)
      queue(pq.PQsendPrepare(c, sp.Release.c_str(), "RELEASE SAVEPOINT __autosp", 0, nullptr));
  }
  if (!refused) queue(pq.PQsendQueryPrepared(c, sp.Savepoint.c_str(), 0, nullptr, nullptr, nullptr, 0));
  if (prepare && !refused)
    queue(pq.PQsendPrepare(c, name.c_str(), FSQL.c_str(), nParams, FParamTypes.data()));
  if (!refused)
    queue(nParams == 0 ? pq.PQsendQueryParams(c, FSQL.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1)
                                    : pq.PQsendQueryPrepared(c, name.c_str(), nParams, FParamValues.data(),
                                                             FParamLengths.data(), FParamFormats.data(), 1));
  if (!refused) queue(pq.PQsendQueryPrepared(c, sp.Release.c_str(), 0, nullptr, nullptr, nullptr, 0));
  const bool synced = pq.PQpipelineSync(c) == 1;
  TPipelineResults results(c, synced ? queued : 0);
  // Leaves pipeline mode whatever came back, so that the connection takes plain
  // statements again (a broken link refuses, and is given up anyway).
  pq.PQexitPipelineMode(c);
  if (refused || !synced) RaisePostgreSQLError(PGRES_FATAL_ERROR_N, nullptr, c);

  auto ok = [](int status) {
    return status == PGRES_EMPTY_QUERY_N || status == PGRES_COMMAND_OK_N || status == PGRES_TUPLES_OK_N;
  };
  int i = 0;
  if (!sp.Prepared) {
    for (; i < 2; ++i)
      if (!ok(StatusOf(results[i]))) RaisePostgreSQLError(StatusOf(results[i]), results[i], c);
    cn.SetAutoSavepointStatementsPrepared();
  }
  if (!ok(StatusOf(results[i]))) RaisePostgreSQLError(StatusOf(results[i]), results[i], c);
  ++i;
  cn.SetInTransactionState(intxAutoSavepoint);
  int statement = i;
  try {
    if (prepare) {
      if (StatusOf(results[i]) != PGRES_COMMAND_OK_N) RaisePostgreSQLError(StatusOf(results[i]), results[i], c);
      FPreparedName = name;
      statement = ++i;
    }
    const int status = StatusOf(results[statement]);
    if (status != PGRES_COMMAND_OK_N && status != PGRES_TUPLES_OK_N) RaiseStatementError(c, results[statement]);
  } catch (...) {
    cn.RollbackAutoSavepoint();
    throw;
  }
  cn.SetInTransactionState(intxYes);
  const int release = statement + 1;
  if (!ok(StatusOf(results[release]))) RaisePostgreSQLError(StatusOf(results[release]), results[release], c);
  FRes = results.Take(statement);
}

void TSDBPostgreSQLQuery::DeclareCursor() {
  if (FRes) AssertionFailure();
  const TPGClient& pq = PG();
  PGconn* c = Conn().Conn();
  std::string name = Utf16ToUtf8(RandomName());
  std::string sql = "DECLARE " + name + " NO SCROLL CURSOR FOR " + FSQL;
  {
    const TPGResult r(pq.PQexecParams(c, sql.c_str(), static_cast<int>(FParamTypes.size()), FParamTypes.data(),
                                      FParamValues.data(), FParamLengths.data(), FParamFormats.data(), 1));
    int status = r.Get() ? static_cast<int>(pq.PQresultStatus(r.Get())) : PGRES_FATAL_ERROR_N;
    if (status != PGRES_COMMAND_OK_N) RaisePostgreSQLError(status, r.Get(), c);
  }
  FCursorName = name;
  FRemainingRowCount = MaxRowCount;
  FFetchSize = MaxRowCount == 1 ? 1 : 2;
  FFetchNext = "FETCH " + std::to_string(FFetchSize) + " in " + FCursorName;
  FetchCursor();
  DescribeFields();
  if (!FFetchNext.empty()) {
    bool blob = false;
    for (const auto& f : Fields())
      if (f->DataType() == SDBftBlob) blob = true;
    if (!blob) {
      FFetchSize = 1000;
      FFetchNext = "FETCH 1000 in " + FCursorName;
    }
  }
}

void TSDBPostgreSQLQuery::FetchCursor() {
  if (FFetchNext.empty()) AssertionFailure();
  const TPGClient& pq = PG();
  PGconn* c = Conn().Conn();
  // The former batch is freed once the next one is in: its memory, below the
  // new result, is reused by the batch after, and the heap is not shrunk and
  // grown again on every round trip.
  PGresult* former = FRes;
  FRes = nullptr;
  FRowNum = FRowCount = 0;
  FRes = pq.PQexecParams(c, FFetchNext.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (former) pq.PQclear(former);
  int status = FRes ? static_cast<int>(pq.PQresultStatus(FRes)) : PGRES_FATAL_ERROR_N;
  if (status != PGRES_COMMAND_OK_N && status != PGRES_TUPLES_OK_N) {
    FFetchNext.clear();
    const TPGResult failed(FRes);
    FRes = nullptr;
    RaisePostgreSQLError(status, failed.Get(), c);
  }
  bool more = false;
  if (status == PGRES_TUPLES_OK_N) {
    FRowCount = pq.PQntuples(FRes);
    more = FRowCount >= FFetchSize;
    if (MaxRowCount > 0) {
      if (static_cast<uint32_t>(FRowCount) > FRemainingRowCount) FRowCount = static_cast<int>(FRemainingRowCount);
      FRemainingRowCount -= static_cast<uint32_t>(FRowCount);
      if (FRemainingRowCount == 0) more = false;
    }
  }
  if (!more) FFetchNext.clear();
}

void TSDBPostgreSQLQuery::OpenSingleRow() {
  if (FRes) AssertionFailure();
  const TPGClient& pq = PG();
  PGconn* c = Conn().Conn();
  FRemainingRowCount = MaxRowCount;
  if (!pq.PQsendQueryParams(c, FSQL.c_str(), static_cast<int>(FParamTypes.size()), FParamTypes.data(),
                            FParamValues.data(), FParamLengths.data(), FParamFormats.data(), 1))
    RaisePostgreSQLError(PGRES_FATAL_ERROR_N, nullptr, c);
  pq.PQsetSingleRowMode(c);
  FSingleRowMode = true;
  FetchSingleRow();
  DescribeFields();
}

void TSDBPostgreSQLQuery::FetchSingleRow() {
  if (!FSingleRowMode) AssertionFailure();
  if (MaxRowCount > 0 && FRemainingRowCount == 0) {
    FRowNum = FRowCount = 0;
    EndSingleRow();
    return;
  }
  const TPGClient& pq = PG();
  PGconn* c = Conn().Conn();
  PGresult* r = pq.PQgetResult(c);
  if (!r) {
    FRowNum = FRowCount = 0;
    FSingleRowMode = false;
    return;
  }
  // The fields of the last row stay described: keep one result around.
  if (FRes) pq.PQclear(FRes);
  FRes = r;
  FRowNum = FRowCount = 0;
  int status = static_cast<int>(pq.PQresultStatus(r));
  if (status == PGRES_TUPLES_OK_N) {
    EndSingleRow();
  } else if (status == PGRES_SINGLE_TUPLE_N) {
    FRowCount = 1;
    if (FRemainingRowCount > 0) --FRemainingRowCount;
  } else {
    // On the way out the result is cleared, then the rows still coming are drained.
    FRes = nullptr;
    TScopeExit endSingleRow([this] { EndSingleRow(); });
    const TPGResult failed(r);
    RaisePostgreSQLError(status, failed.Get(), c);
  }
}

void TSDBPostgreSQLQuery::EndSingleRow() {
  if (!FSingleRowMode) return;
  FSingleRowMode = false;
  if (FConnection) FConnection->DrainResults();
}

void TSDBPostgreSQLQuery::OpenMode(TPostgreSQLFetchMode mode) {
  if (FSQL.empty()) throw ESDBException(u"SQL query not specified");
  switch (mode) {
    case fmCursor:
      DeclareCursor();
      break;
    case fmSingleRow:
      OpenSingleRow();
      break;
    default:
      ExecuteArray(false);
      break;
  }
}

void TSDBPostgreSQLQuery::Open(int32_t& autoTxCount) {
  if (FSQL.empty()) throw ESDBException(u"SQL query not specified");
  TSDBPostgreSQLConnection& cn = Conn();
  TPostgreSQLFetchMode mode = cn.FetchMode();
  if (!cn.InTransaction()) {
    ++autoTxCount;
    // A cursor lives only inside a transaction.
    if (mode == fmCursorInTransaction || mode == fmCursor) mode = fmArray;
  } else if (FetchAllHint) {
    mode = fmArray;
  } else if (mode == fmCursorInTransaction) {
    mode = fmCursor;
  }
  // DECLARE takes only a query; anything else (DML with RETURNING, SHOW,
  // EXPLAIN) is read in one piece.
  if (mode == fmCursor && !PGStatementIsCursorable(FSQL)) mode = fmArray;
  OpenMode(mode);
}

void TSDBPostgreSQLQuery::OpenArray() { OpenMode(fmArray); }

void TSDBPostgreSQLQuery::Next() {
  if (FRowNum >= FRowCount) throw ESDBException(u"EOF already reached");
  ++FRowNum;
  if (FRowNum < FRowCount) return;
  if (FSingleRowMode)
    FetchSingleRow();
  else if (!FFetchNext.empty())
    FetchCursor();
}

void TSDBPostgreSQLQuery::ExecSQL(int32_t& /*autoTxCount*/) {
  if (FRes) AssertionFailure();
  if (FSQL.empty()) throw ESDBException(u"SQL query not specified");
  ExecuteArray(Conn().AutoSavepoints());
  Close();
}

void TSDBPostgreSQLQuery::Close() {
  EndSingleRow();
  ClearFields();
  ClearResult();
  CloseCursor();
}

// ---- parameters ----

bool TSDBPostgreSQLParam::SameParamName(StringView name) {
  return name.size() == FParamName.size() && SameText(name, FParamName);
}

void TSDBPostgreSQLParam::SetFixed(Oid oid, uint64_t value, int length) {
  if (length == 4) {
    uint32_t v = __builtin_bswap32(static_cast<uint32_t>(value));
    std::memcpy(FParamBytes, &v, 4);
  } else {
    uint64_t v = __builtin_bswap64(value);
    std::memcpy(FParamBytes, &v, 8);
  }
  FQuery->SetParamType(FParamNum, oid);
  FQuery->SetParamValue(FParamNum, FParamBytes, length);
}

void TSDBPostgreSQLParam::SetBytes(Oid oid) {
  FQuery->SetParamType(FParamNum, oid);
  // An empty value is a value, not NULL: point at the (empty) buffer.
  FQuery->SetParamValue(FParamNum, FParamData.c_str(), static_cast<int>(FParamData.size()));
}

void TSDBPostgreSQLParam::SetAsString(const String& value) {
  FParamData = Utf16ToUtf8(value);
  if (SDBLogParamValues()) FDebugStrValue = value;
  SetBytes(kVarChar);
}

void TSDBPostgreSQLParam::SetAsInteger(int32_t value) {
  if (SDBLogParamValues()) FDebugStrValue = IntToStr(value);
  SetFixed(kInt4, static_cast<uint32_t>(value), 4);
}

void TSDBPostgreSQLParam::SetAsInt64(int64_t value) {
  if (SDBLogParamValues()) FDebugStrValue = IntToStr(value);
  SetFixed(kInt8, static_cast<uint64_t>(value), 8);
}

void TSDBPostgreSQLParam::SetAsFloat(double value) {
  if (SDBLogParamValues()) FDebugStrValue = FloatToStr(value);
  SetFixed(kFloat8, std::bit_cast<uint64_t>(value), 8);
}

void TSDBPostgreSQLParam::SetAsDateTime(TDateTime value) {
  if (SDBLogParamValues()) FDebugStrValue = FloatToStr(value);
  int64_t us = std::llround(value * 8640000000.0) * 10 - kEpochShiftUs;
  SetFixed(kTimestamp, static_cast<uint64_t>(us), 8);
}

void TSDBPostgreSQLParam::SetAsCurrency(Currency value) {
  SetAsFloat(static_cast<double>(value.Value) / 10000.0);
}

void TSDBPostgreSQLParam::SetAsBlob(const RawByteString& value) {
  FParamData = value;
  if (SDBLogParamValues()) FDebugStrValue = Format(u"<BLOB(%d)>", {static_cast<int32_t>(value.size())});
  // Sent in binary with no type of its own: the server takes the type the
  // statement gives the parameter, so the bytes reach a bytea column as they
  // are and a text column as text (checked against the database's encoding).
  // Typed bytea, a text column would receive the escaped form "\x5a6f..."
  // instead of its text.
  SetBytes(0);
}

void TSDBPostgreSQLParam::SetNull() {
  if (SDBLogParamValues()) FDebugStrValue = u"<NULL>";
  // A NULL is a value of every type: the parameter keeps the type it has
  // (0, for the server to decide, until a typed value was set), so the
  // prepared statement stays as it is.
  FQuery->SetParamValue(FParamNum, nullptr, 0);
}

// ---- fields ----

TSDBFieldType TSDBPostgresSQLField::DataType() {
  switch (FOid) {
    case kBool: case kInt2: case kInt4: case kRegProc: case kOid: case kXid:
      return SDBftInteger;
    case kInt8:
      return SDBftInt64;
    case kFloat4: case kFloat8: case kNumeric:
      return SDBftFloat;
    case kDate: case kTime: case kTimestamp: case kTimestampTz: case kTimeTz:
      return SDBftDateTime;
    case kBytea:
      return SDBftBlob;
    case kChar: case kName: case kText: case kNodeTree: case kUnknown: case kInet: case kBpChar: case kVarChar:
    case kInterval: case kVoid:
      return SDBftString;
    default:
      return SDBftUnknown;
  }
}

bool TSDBPostgresSQLField::AtRow(PGresult*& r, int& row) {
  if (CheckActiveRecord()) CheckActiveRecord()();
  r = FQuery->Result();
  row = FQuery->RowNum();
  return r && row < FQuery->RowCount();
}

const char* TSDBPostgresSQLField::Value() {
  PGresult* r;
  int row;
  if (!AtRow(r, row)) return nullptr;
  const TPGClient& pq = PG();
  if (pq.PQgetisnull(r, row, FColNum)) return nullptr;
  return pq.PQgetvalue(r, row, FColNum);
}

const char* TSDBPostgresSQLField::Value(int& length) {
  PGresult* r;
  int row;
  length = 0;
  if (!AtRow(r, row)) return nullptr;
  const TPGClient& pq = PG();
  if (pq.PQgetisnull(r, row, FColNum)) return nullptr;
  length = pq.PQgetlength(r, row, FColNum);
  return pq.PQgetvalue(r, row, FColNum);
}

std::string_view TSDBPostgresSQLField::Bytes() {
  PGresult* r;
  int row;
  if (!AtRow(r, row)) return {};
  const TPGClient& pq = PG();
  // A NULL has the length 0, and reads as the empty value.
  const int length = pq.PQgetlength(r, row, FColNum);
  if (length <= 0) return {};
  return std::string_view(pq.PQgetvalue(r, row, FColNum), static_cast<size_t>(length));
}

bool TSDBPostgresSQLField::IsNull() {
  PGresult* r;
  int row;
  return !AtRow(r, row) || PG().PQgetisnull(r, row, FColNum);
}

void TSDBPostgresSQLField::RaiseConversion(const char16_t* kind) {
  throw ESDBException(Format(u"Unsupported conversion to %s of field \"%s\" from OID %d",
                             {String(kind), FFieldName, static_cast<int32_t>(FOid)}));
}

int64_t TSDBPostgresSQLField::AsInt64() {
  const char* v = Value();
  if (!v) return 0;
  switch (FOid) {
    case kBool:
      return v[0] ? 1 : 0;
    case kInt8:
      return static_cast<int64_t>(Be64(v));
    case kInt2:
      return static_cast<int16_t>(Be16(v));
    case kInt4: case kRegProc: case kOid: case kXid:
      return static_cast<int32_t>(Be32(v));
    case kVoid:
      return 0;
    default:
      break;
  }
  switch (DataType()) {
    case SDBftString:
      return StrToInt64(Trim(AsString()));
    case SDBftFloat:
      return static_cast<int64_t>(std::trunc(AsFloat()));
    case SDBftDateTime:
      return static_cast<int64_t>(std::trunc(AsDateTime()));
    default:
      RaiseConversion(u"Int64");
  }
}

namespace {

// A numeric value in the server's binary form: base-10000 digits.
template <class F>
double NumericValue(const char* v, int len, F raiseNotFinite) {
  if (len < 8) return 0;
  int ndigits = Be16(v);
  int weight = static_cast<int16_t>(Be16(v + 2));
  uint16_t sign = Be16(v + 4);
  if (sign != 0 && sign != 0x4000) raiseNotFinite();  // NaN (0xC000), +Infinity (0xD000), -Infinity (0xF000)
  if (ndigits == 0 || len < 8 + 2 * ndigits) return 0;
  const bool negative = sign == 0x4000;
  const int exponent = 4 * (weight - ndigits + 1);
  // Up to 12 decimal digits the integer is exact and one multiplication or
  // division by an exact power of ten rounds once.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (ndigits <= 3 && exponent >= -22 && exponent <= 22) {
    uint64_t n = 0;
    for (int i = 0; i < ndigits; ++i) n = n * 10000 + Be16(v + 8 + 2 * i);
    double d = static_cast<double>(n);
    d = exponent >= 0 ? d * kPow10[exponent] : d / kPow10[-exponent];
    return negative ? -d : d;
  }
  // Otherwise the digits as a decimal text and one correctly rounded conversion.
  std::string text;
  text.reserve(4 * ndigits + 16);
  if (negative) text += '-';
  for (int i = 0; i < ndigits; ++i) {
    unsigned d = Be16(v + 8 + 2 * i);
    text += static_cast<char>('0' + d / 1000);
    text += static_cast<char>('0' + d / 100 % 10);
    text += static_cast<char>('0' + d / 10 % 10);
    text += static_cast<char>('0' + d % 10);
  }
  text += 'e';
  text += std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

double TSDBPostgresSQLField::AsFloat() {
  if (FOid == kNumeric) {
    // A NULL (length 0) reads as 0, as a numeric without digits does.
    const std::string_view b = Bytes();
    return NumericValue(b.data(), static_cast<int>(b.size()), [this] {
      throw ESDBException(Format(u"Unsupported conversion to Float of field \"%s\": not a finite number",
                                 {FFieldName}));
    });
  }
  const char* v = Value();
  if (!v) return 0;
  switch (FOid) {
    case kFloat4:
      return std::bit_cast<float>(Be32(v));
    case kFloat8:
      return std::bit_cast<double>(Be64(v));
    case kDate: case kTime: case kTimestamp: case kTimestampTz: case kTimeTz:
      return AsDateTime();
    case kInterval: {
      int64_t us = static_cast<int64_t>(Be64(v));
      int32_t days = static_cast<int32_t>(Be32(v + 8));
      int32_t months = static_cast<int32_t>(Be32(v + 12));
      // Whole years of 365.25 days and months of 30, negative ones as well.
      return static_cast<double>(us) / kUsPerDay + days + (months / 12) * 365.25 + (months % 12) * 30.0;
    }
    case kVoid:
      return 0;
    default:
      RaiseConversion(u"Float");
  }
}

TDateTime TSDBPostgresSQLField::AsDateTime() {
  const char* v = Value();
  if (!v) return 0;
  switch (FOid) {
    case kDate:
      return static_cast<int32_t>(Be32(v)) + 36526.0;
    case kTime: case kTimeTz:
      return static_cast<double>(static_cast<int64_t>(Be64(v))) / kUsPerDay;
    case kTimestamp: case kTimestampTz:
      // One division of the exact count of microseconds since 1899-12-30:
      // the value written by a parameter reads back as the same number.
      return static_cast<double>(static_cast<int64_t>(Be64(v)) + kEpochShiftUs) / kUsPerDay;
    case kVoid:
      return 0;
    default:
      RaiseConversion(u"DateTime");
  }
}

Currency TSDBPostgresSQLField::AsCurrency() { return Currency::FromRaw(std::llround(AsFloat() * 10000.0)); }

RawByteString TSDBPostgresSQLField::AsBlobData() {
  int len;
  const char* v = Value(len);
  if (!v) return {};
  if (FOid == kBytea) return RawByteString(v, static_cast<size_t>(len));
  if (FOid == kVoid) return {};
  RaiseConversion(u"Blob");
}

void TSDBPostgresSQLField::AsStringVar(String& result) {
  switch (FOid) {
    case kChar: case kName: case kText: case kNodeTree: case kUnknown: case kBpChar: case kVarChar: {
      // Decoded straight into the caller's text, whose storage serves row after
      // row; a NULL reads as the empty text, as an empty one does.
      const std::string_view bytes = Bytes();
      if (!TryUtf8ToUtf16Into(bytes, result)) result = UTF8ToString(bytes);
      return;
    }
    default:
      result = AsString();
  }
}

String TSDBPostgresSQLField::AsString() {
  int len;
  const char* v = Value(len);
  if (!v) return {};
  switch (FOid) {
    case kChar: case kName: case kText: case kNodeTree: case kUnknown: case kBpChar: case kVarChar:
      return UTF8ToString(std::string_view(v, static_cast<size_t>(len)));
    case kInet: {
      if (len < 4) return u"Unsupported INETOID";
      uint8_t family = static_cast<uint8_t>(v[0]);
      uint8_t nb = static_cast<uint8_t>(v[3]);
      if (family == 2) {
        if (nb != 4 || len < 8) return u"Unsupported IPv4?";
        uint32_t a = static_cast<uint8_t>(v[4]) | static_cast<uint8_t>(v[5]) << 8 |
                     static_cast<uint8_t>(v[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(v[7])) << 24;
        return IPv4ToStr(a);
      }
      if (family == 3) {
        if (nb != 16 || len < 20) return u"Unsupported IPv6?";
        std::array<uint16_t, 8> g;
        for (int i = 0; i < 8; ++i) g[7 - i] = Be16(v + 4 + 2 * i);
        return IPv6ToStr(g);
      }
      return u"Unsupported INETOID";
    }
    case kInterval: {
      int64_t us = static_cast<int64_t>(Be64(v));
      int32_t days = static_cast<int32_t>(Be32(v + 8));
      int32_t months = static_cast<int32_t>(Be32(v + 12));
      String s;
      auto add = [&](int64_t n, const char16_t* unit) {
        if (n == 0) return;
        if (!s.empty()) s += u' ';
        s += Plural(n, unit);
      };
      add(months, u"month");
      add(days, u"day");
      add(us, u"microsecond");
      return s;
    }
    case kRegType: {
      uint32_t t = Be32(v);
      if (t == kInt8) return u"<INT8>";
      if (t == kInt4) return u"<INT4>";
      return u"<" + IntToStr(t) + u">";
    }
    case kVoid:
      return u"void";
    default:
      break;
  }
  switch (DataType()) {
    case SDBftInteger:
    case SDBftInt64:
      return IntToStr(AsInt64());
    case SDBftFloat:
      return FloatToStr(AsFloat());
    case SDBftDateTime:
      return DateTimeToStr(AsDateTime());
    case SDBftCurrency:
      return CurrToStr(AsCurrency());
    default:
      RaiseConversion(u"String");
  }
}

}  // namespace olvarn
