// A link that runs nothing: it keeps what it was asked (connection string,
// statements with their parameters, transaction calls) and answers rows from
// a handler. It stands in for a server that cannot run here (the SQL Server
// driver's tests) and shows exactly what a driver sends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "data/odbc/odbc_link.h"

namespace olvarn::odbc {

struct TAdoRecord {
  String What;  // "Open", "Close", "BeginTrans", "CommitTrans", "RollbackTrans", "Exec", "Schema"
  String Sql;   // the statement (Exec) or the table (Schema)
  std::vector<TAdoParameter> Params;
};

// What every recording link of a test shares (a driver may open several).
struct TAdoRecording {
  std::mutex Lock;
  std::vector<TAdoRecord> Records;
  std::vector<String> ConnectionStrings;  // one per Open
  int32_t LastIsolation = 0;
  int32_t LastCommandTimeout = -1;
  int32_t LastConnectionTimeout = -1;
  // Answers a statement: a rowset, or nullptr for none; it may raise.
  std::function<std::unique_ptr<IAdoRowset>(const String& sql, const std::vector<TAdoParameter>& params)> Answer;
  // Raised by Open / CommitTrans / RollbackTrans when set.
  std::function<void()> OnOpen, OnCommit, OnSchema, OnRollback;

  // The statements run, in order.
  std::vector<String> Statements();
  void Clear();
};

std::unique_ptr<IAdoLink> NewRecordingLink(std::shared_ptr<TAdoRecording> recording);

// A one-column rowset of the values (or none when `values` is empty).
std::unique_ptr<IAdoRowset> RowsOf(const String& column, std::vector<TAdoValue> values);

}  // namespace olvarn::odbc
