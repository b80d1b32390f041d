// The PostgreSQL client library (libpq) as the driver sees it: a table of its
// functions, loaded at run time from one library file.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <string>

#include "core/types.h"

namespace olvarn {

// libpq's result statuses by their numbers.
enum : int {
  PGRES_EMPTY_QUERY_N = 0,
  PGRES_COMMAND_OK_N = 1,
  PGRES_TUPLES_OK_N = 2,
  PGRES_BAD_RESPONSE_N = 5,
  PGRES_FATAL_ERROR_N = 7,
  PGRES_SINGLE_TUPLE_N = 9,
  PGRES_PIPELINE_SYNC_N = 10,
  PGRES_PIPELINE_ABORTED_N = 11,
};

struct TPGClient {
#define OLVARN_PQ_FN(name) decltype(&::name) name = nullptr;
  OLVARN_PQ_FN(PQconnectdb)
  OLVARN_PQ_FN(PQstatus)
  OLVARN_PQ_FN(PQerrorMessage)
  OLVARN_PQ_FN(PQfinish)
  OLVARN_PQ_FN(PQexec)
  OLVARN_PQ_FN(PQexecParams)
  OLVARN_PQ_FN(PQprepare)
  OLVARN_PQ_FN(PQexecPrepared)
  OLVARN_PQ_FN(PQsendQueryParams)
  OLVARN_PQ_FN(PQsendQueryPrepared)
  OLVARN_PQ_FN(PQsetSingleRowMode)
  OLVARN_PQ_FN(PQgetResult)
  OLVARN_PQ_FN(PQresultStatus)
  OLVARN_PQ_FN(PQresultErrorMessage)
  OLVARN_PQ_FN(PQresultErrorField)
  OLVARN_PQ_FN(PQclear)
  OLVARN_PQ_FN(PQntuples)
  OLVARN_PQ_FN(PQnfields)
  OLVARN_PQ_FN(PQfname)
  OLVARN_PQ_FN(PQftype)
  OLVARN_PQ_FN(PQgetvalue)
  OLVARN_PQ_FN(PQgetlength)
  OLVARN_PQ_FN(PQgetisnull)
  OLVARN_PQ_FN(PQhost)
  OLVARN_PQ_FN(PQdb)
  OLVARN_PQ_FN(PQbackendPID)
  // Pipeline mode (libpq 14 and later); null with an older library, which
  // then sends the statements of a pipeline one by one.
  OLVARN_PQ_FN(PQenterPipelineMode)
  OLVARN_PQ_FN(PQexitPipelineMode)
  OLVARN_PQ_FN(PQpipelineSync)
  OLVARN_PQ_FN(PQsendPrepare)
#undef OLVARN_PQ_FN
  void* Handle = nullptr;
  std::string Path;
  bool HasPipeline() const { return PQenterPipelineMode && PQexitPipelineMode && PQpipelineSync && PQsendPrepare; }
};

namespace pgclient {
// Set once, under the binding's lock; read without it on every call.
extern std::atomic<TPGClient*> gClient;
const TPGClient& Load();
}  // namespace pgclient

// The binding, loaded once per process from LibPQDLLPath (pg_library.h) under
// the driver's lock. Raises the driver-layer ESDBException when the library
// cannot be loaded or lacks a function. Inline: field readers call it for
// every value.
inline const TPGClient& PG() {
  if (const TPGClient* c = pgclient::gClient.load(std::memory_order_acquire)) return *c;
  return pgclient::Load();
}
// Whether the binding is loaded.
bool PGLoaded();

// A result of the client library held for a scope: cleared (PQclear) once when
// the scope ends, on every road out; never raises.
class TPGResult {
 public:
  explicit TPGResult(PGresult* result) : FResult(result) {}
  ~TPGResult() {
    if (FResult) PG().PQclear(FResult);
  }
  TPGResult(const TPGResult&) = delete;
  TPGResult& operator=(const TPGResult&) = delete;
  PGresult* Get() const { return FResult; }

 private:
  PGresult* FResult;
};
// Unloads the binding (end of the program, tests).
void UnloadPG();

}  // namespace olvarn
