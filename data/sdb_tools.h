// Process-wide services over the query component: reusable locked queries
// per alias, the next identifier of a table, the default engine.
#pragma once

#include "core/date_time.h"
#include "core/id64.h"
#include "data/sdb_query.h"

namespace olvarn {

class TCachedSDBQuery : public TSDBQuery {
  OLVARN_CLASS(TCachedSDBQuery)
 public:
  TCachedSDBQuery() = default;
  TDateTime Expiry = 0;
};

// A locked query on the alias with an empty SQL text, from the idle pool when
// one of that alias (without regard to case) is there.
TCachedSDBQuery* AcquireCachedQuery(const String& aliasName, const String& queryName, bool fetchAllHint = false);
// Unlocks it and gives it back to the pool (kept two minutes).
void ReleaseCachedQuery(TCachedSDBQuery* query);

// A cached query held for a scope: AcquireCachedQuery when made,
// ReleaseCachedQuery once when the scope ends, on every road out. An error of
// the release goes to the caller on a normal road out; while an exception
// leaves the scope, that one is reported and the release's error is logged
// and dropped (the rule of TScopeExit, in the facade's log line).
class THeldCachedQuery {
 public:
  THeldCachedQuery(const String& aliasName, const String& queryName, bool fetchAllHint = false)
      : FQuery(AcquireCachedQuery(aliasName, queryName, fetchAllHint)), FRelease(TRelease{FQuery}) {}
  TCachedSDBQuery* Get() const { return FQuery; }
  TCachedSDBQuery* operator->() const { return FQuery; }

 private:
  struct TRelease {
    TCachedSDBQuery* Query;
    void operator()() const { ReleaseCachedQuery(Query); }
  };
  TCachedSDBQuery* FQuery;
  TSDBScopeExit<TRelease> FRelease;
};
// Frees every idle pooled query (also done after every connexion recreation).
void FreeCachedQueries();
int32_t CachedQueryCount();

// The engine NextTableID assumes; dbGeneric (the default) asks the connexion.
TDBEngine DefaultDBEngine();
void SetDefaultDBEngine(TDBEngine engine);

// The next value of the sequence "GEN_<table>_ID". Raises ESDBException on an
// engine without sequences.
TID64 NextTableID(const String& aliasName, const String& tableName);

// The query log's checkpoint provider: a cached query is acquired on the
// alias, its connexion's QueryLogCheckpoint(requester) gives the GUID, and the
// query is released whatever happens. The query log reaches it through
// QueryLogCheckpointProvider(), installed here at start.
TGUID QueryLogCheckpointOnAlias(const String& aliasName, const String& requester);
using TQueryLogCheckpointProvider = TGUID (*)(const String& aliasName, const String& requester);
TQueryLogCheckpointProvider QueryLogCheckpointProvider();
void SetQueryLogCheckpointProvider(TQueryLogCheckpointProvider provider);

}  // namespace olvarn
