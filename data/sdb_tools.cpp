/*
 * Keeps a process-wide pool of idle cached queries, guarded by one mutex, plus two process-wide
 * settings: the default engine and the query log's checkpoint provider. AcquireCachedQuery takes
 * the most recently pooled query whose alias matches without regard to case, or builds a new one,
 * then resets its per-use settings and locks it. ReleaseCachedQuery unlocks it, stamps it with an
 * expiry two minutes ahead and pools it again, evicting at most one expired entry. The first
 * acquire installs a hook that empties the pool whenever a connexion is recreated. NextTableID and
 * QueryLogCheckpointOnAlias hold their query through THeldCachedQuery, so it goes back to the pool
 * on every way out.
 */
#include "data/sdb_tools.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/format.h"
#include "core/str_utils.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TCachedSDBQuery, TSDBQuery)

namespace {

std::mutex gPoolLock;
// A function-local static, built on first use; it is read and changed only while gPoolLock is
// held.
std::vector<TCachedSDBQuery*>& Pool() {
  static std::vector<TCachedSDBQuery*> pool;
  return pool;
}
std::atomic<TDBEngine> gDefaultEngine{dbGeneric};
std::once_flag gHookOnce;

void InstallRecreatedHook() {
  // call_once sets the hook a single time, even when many threads make their first acquire
  // together.
  std::call_once(gHookOnce, [] { TSDBConnexion::SetRecreatedHook([](TSDBConnexion*) { FreeCachedQueries(); }); });
}

}  // namespace

TDBEngine DefaultDBEngine() { return gDefaultEngine.load(); }
void SetDefaultDBEngine(TDBEngine engine) { gDefaultEngine = engine; }

void FreeCachedQueries() {
  std::vector<TCachedSDBQuery*> drop;
  {
    std::lock_guard<std::mutex> guard(gPoolLock);
    // The pool is emptied under the lock, but the queries are deleted after the lock is released,
    // so other threads are not held up by the destructors.
    drop.swap(Pool());
  }
  for (auto* q : drop) delete q;
}

int32_t CachedQueryCount() {
  std::lock_guard<std::mutex> guard(gPoolLock);
  return static_cast<int32_t>(Pool().size());
}

TCachedSDBQuery* AcquireCachedQuery(const String& aliasName, const String& queryName, bool fetchAllHint) {
  InstallRecreatedHook();
  // Until it is handed out, the query (pooled or new) is freed on a failure.
  std::unique_ptr<TCachedSDBQuery> q;
  {
    std::lock_guard<std::mutex> guard(gPoolLock);
    auto& pool = Pool();
    // The search runs from the back, so the query released last for that alias is reused first.
    for (size_t i = pool.size(); i-- > 0;)
      if (SameText(pool[i]->Alias(), aliasName)) {
        // Ownership passes to the unique_ptr before the entry is erased, so a throw in the setup
        // below deletes the query instead of leaking it.
        q.reset(pool[i]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
  }
  if (!q) {
    q = std::make_unique<TCachedSDBQuery>();
    q->SetAlias(aliasName);
  }
  // Every field a previous holder could have changed is reset, so no setting carries over from one
  // use to the next.
  q->Name = ToIdentifier(queryName);
  q->MaxBlobSize = 0;
  q->MaxRowCount = 0;
  q->BypassQueryLog = false;
  q->FetchAllHint = fetchAllHint;
  q->Lock(0);
  q->SQL().Clear();
  // The caller owns the query from here and must hand it back through ReleaseCachedQuery.
  return q.release();
}

void ReleaseCachedQuery(TCachedSDBQuery* query) {
  if (!query) return;
  query->UnLock();
  TCachedSDBQuery* expired = nullptr;
  {
    std::lock_guard<std::mutex> guard(gPoolLock);
    auto& pool = Pool();
    // Expiry is counted in days, so 2.0 / 1440 ≈ 0.00139 day, which is two minutes.
    query->Expiry = Now() + 2.0 / (24 * 60);
    pool.push_back(query);
    // Eviction runs only when more than two queries are pooled, and it removes at most one expired
    // entry per release. The query just pushed has a future expiry, so it is not the one removed.
    if (pool.size() > 2) {
      const TDateTime now = Now();
      for (size_t i = pool.size(); i-- > 0;)
        if (pool[i]->Expiry < now) {
          expired = pool[i];
          pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
    }
  }
  // The delete happens outside the lock; when nothing expired, expired is null and the delete does
  // nothing.
  delete expired;
}

TID64 NextTableID(const String& aliasName, const String& tableName) {
  THeldCachedQuery q(aliasName, u"NextTableID_" + tableName);
  TDBEngine engine = DefaultDBEngine();
  // dbGeneric means no engine was set, so the connexion's own engine decides.
  if (engine == dbGeneric) engine = q->GetConnexion()->DBEngine();
  switch (engine) {
    case dbFireBird:
    case dbOracle:
    case dbMSSQLServer:
    case dbPostgreSQL: {
      // The sequence name is built from the table name: "ORDERS" gives "GEN_ORDERS_ID". One value
      // is requested.
      auto values = q->GetConnexion()->SequenceGenerate(u"GEN_" + tableName + u"_ID", 1);
      if (!values || values->empty())
        throw ESDBException(Format(u"NextTableID(%s): no value from GEN_%s_ID", {tableName, tableName}));
      return TID64{(*values)[0]};
    }
    default:
      // Any engine not listed above has no sequences here, so the call raises with the engine's
      // short name.
      throw ESDBException(Format(u"NextTableID(%s): no sequences on %s", {tableName, DBEngineShortName(engine)}));
  }
}

TGUID QueryLogCheckpointOnAlias(const String& aliasName, const String& requester) {
  THeldCachedQuery q(aliasName, u"QueryLogCheckpoint");
  return q->GetConnexion()->QueryLogCheckpoint(requester);
}

namespace {
// The provider starts out as QueryLogCheckpointOnAlias.
std::atomic<TQueryLogCheckpointProvider> gCheckpointProvider{&QueryLogCheckpointOnAlias};
}  // namespace

TQueryLogCheckpointProvider QueryLogCheckpointProvider() { return gCheckpointProvider.load(); }
void SetQueryLogCheckpointProvider(TQueryLogCheckpointProvider provider) {
  // Passing null puts the default back, so the stored provider is never null.
  gCheckpointProvider = provider ? provider : &QueryLogCheckpointOnAlias;
}

}  // namespace olvarn
