// The query-log hook that a connection serving SQL for others embeds: it turns
// each insert, update or delete into query-log requests naming the rows it
// touches, brackets them with the connection's transactions, logs as SQL text
// what it cannot resolve, and places checkpoints whose arrival in the log it
// waits for. It writes nothing itself: every request goes to OnPostLogRequest.
//
// The requests of a statement (row ids and SQL texts) are returned as a chain
// that the owner posts only once the statement succeeded (LogAndExecSQL does
// it), so a failed statement leaves nothing in the log.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/types.h"
#include "core/variant.h"
#include "data/sqlite/query_log.h"
#include "data/std_sdb.h"

namespace olvarn {

class TSDBQuery;

// One parameter of a statement: its name, type and value.
struct TQueryLogParam {
  String Name;
  TSDBFieldType DataType = SDBftUnknown;
  Variant Value;
};

// The parameters of the statement the hook reads. Only SDBftInteger and
// SDBftInt64 parameters count as row ids.
class IQueryLogParams {
 public:
  virtual ~IQueryLogParams() = default;
  // The parameter whose name equals `name` without regard to case, or null.
  virtual const TQueryLogParam* ParamByName(StringView name) const = 0;
  // Copies every parameter for which the query has one of the same name.
  virtual void SetToParamsIfExist(TSDBQuery& query) const = 0;
};

class TQueryLogParamList : public IQueryLogParams {
 public:
  TQueryLogParamList() = default;
  TQueryLogParamList(std::initializer_list<TQueryLogParam> params) : Items(params) {}
  const TQueryLogParam* ParamByName(StringView name) const override;
  void SetToParamsIfExist(TSDBQuery& query) const override;
  std::vector<TQueryLogParam> Items;
};

using TDataBaseLogChain = std::vector<std::unique_ptr<TDataBaseLogRequest>>;
// The receiver owns the request (it posts it to the process's writer).
using TPostLogRequestEvent = std::function<void(std::unique_ptr<TDataBaseLogRequest> request)>;
// Lends a locked query on the served connection; OnReleaseSDBQuery takes it back.
using TAcquireSDBQueryEvent = std::function<TSDBQuery*()>;
using TReleaseSDBQueryEvent = std::function<void(TSDBQuery* query)>;

struct TQueryLogSDBHelper {
  // Logical database name of every request; empty means no logging (the
  // owner does not call the hook then).
  String QueryLogDB;
  // The open log transaction; 0 when none.
  int64_t QueryLogTransactionID = 0;
  TPostLogRequestEvent OnPostLogRequest;
  TAcquireSDBQueryEvent OnAcquireSDBQuery;
  TReleaseSDBQueryEvent OnReleaseSDBQuery;

  // The process-wide counter of log transaction ids (all helpers share it).
  static void SetBaseTransactionID(int64_t id);

  // The requests of one statement, to be posted in order once it succeeded.
  // An empty sql gives none; anything but insert, update and delete is logged
  // as a failed fallback.
  TDataBaseLogChain LogExecSQL(const String& sql, const IQueryLogParams& params);
  // LogExecSQL, then `execute`; the chain is posted when it returns and
  // dropped when it raises (the exception goes on).
  void LogAndExecSQL(const String& sql, const IQueryLogParams& params, const std::function<void()>& execute);
  void PostChain(TDataBaseLogChain& chain);

  void LogStartTransaction();
  void LogCommit();
  void LogRollback();
  // Posts a checkpoint and waits until the writer has made it durable; raises
  // EQueryLog "LogCheckpoint confirmation timed out (%s, %s)" after 3000 ms.
  TGUID LogCheckpoint(const String& requester);
  void LogFallback(const String& sql);
  // Writes reason and sql to the error log, then posts "!!! " + reason + CR LF + sql.
  void LogFailedFallback(const String& reason, const String& sql);

  // The parsers; what they find is appended to the chain.
  void LogInsertInto(const String& s, const IQueryLogParams& params, TDataBaseLogChain& chain);
  void LogUpdate(const String& s, const IQueryLogParams& params, TDataBaseLogChain& chain);
  void LogDeleteFrom(const String& s, const IQueryLogParams& params, TDataBaseLogChain& chain);
  void LogFromQuery(const String& table, TDataBaseLogOperation operation, const IQueryLogParams& params,
                    const String& selectText, TDataBaseLogChain& chain);
  bool TryParseWhere(const String& table, TDataBaseLogOperation operation, const String& where,
                     const IQueryLogParams& params, TDataBaseLogChain& chain);
  // The statement's own where text (not one inside quotes, brackets or
  // parentheses), trimmed; '' when there is none.
  static String ExtractWhereClause(const String& sql);

 private:
  void Post(std::unique_ptr<TDataBaseLogRequest> request);
  void AddQuery(TDataBaseLogChain& chain, const String& table, TDataBaseLogOperation operation, int64_t id);
  void AddFallback(TDataBaseLogChain& chain, const String& sql);
  void AddFailedFallback(TDataBaseLogChain& chain, const String& reason, const String& sql);
};

}  // namespace olvarn
