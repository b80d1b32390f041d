// The middleware registry (driver name -> driver classes) and the connection
// families: one pool of driver connections per (middleware, parameter text),
// with a clean-up pass every minute that closes connections idle for more
// than five minutes.
//
// A driver connection taken from a family belongs to the taking thread
// (ThreadID) until it is given back with Release.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/object.h"
#include "core/persistent.h"
#include "core/types.h"
#include "data/std_sdb.h"

namespace olvarn {

class TTimer97;

// The classes of one middleware: factories of a TCustomSDBConnection and a
// TCustomSDBQuery descendant.
struct TMiddlewareClasses {
  TClass ConnectionClass = nullptr;
  TClass QueryClass = nullptr;
};

// The order in which the drivers of a program register at start; the
// peer-to-peer proxy ("P2PProxy") is registered by the networking layer in
// its slot, after "ADO" and before "MSSQL". The registry itself is sorted, so
// the order only tells which unit initialises first.
inline constexpr const char16_t* SDBMiddlewareRegistrationOrder[] = {u"IBX", u"FDB",   u"ADO",
                                                                     u"P2PProxy", u"MSSQL", u"pgSQL"};

// Adds the name (stored upper-cased); raises ESDBException "Duplicate
// Middleware: %s" with the name as given when it is already registered
// (without regard to case). Both classes must be given.
void RegisterMiddleware(const String& name, TClass connectionClass, TClass queryClass);
// Removes the name; nothing when absent.
void UnregisterMiddleware(const String& name);
// Raises ESDBException "Unregistered Middleware: %s" when absent.
TMiddlewareClasses GetMiddlewareClasses(const String& name);
// The registered names (upper case, sorted).
std::vector<String> RegisteredMiddlewares();

// The calling thread's identifier as stored in TCustomSDBConnection::ThreadID
// (never 0, which marks a pooled connection).
uint32_t SDBCurrentThreadID();

class TCustomSDBConnectionFamilies;
class TSDBConnexion;

// One pool: the idle connections of one middleware and parameter text, and
// up to 10 idle driver queries.
class TCustomSDBConnectionFamily : public TLockableObject {
 public:
  static constexpr int32_t MaxPooledQueries = 10;

  TCustomSDBConnectionFamily(TCustomSDBConnectionFamilies* owner, const String& middleware,
                             const String& connectionParams, int32_t maxConnections);
  // Logs instead of raising when users remain or connections were not given back.
  ~TCustomSDBConnectionFamily() override;

  // Registration of the facade connexions that use the family; removing the
  // last user closes the idle connections (CloseAll).
  void RegisterUser(TSDBConnexion* connexion);
  void UnRegisterUser(TSDBConnexion* connexion);
  bool Used();

  // A connection for the calling thread, with ThreadID set and one use.
  // `enforceDBLocation`, when not empty, is the DBLocationString that a newly
  // opened connection must report. Waits up to 3000 ms (100 ms steps) when
  // MaxConnections is reached. Raises stdsdb::ESDBConnexionFailed when a new
  // connection cannot be opened, stdsdb::ESDBException "Maximum connection
  // limit reached" after the wait.
  TCustomSDBConnection* Acquire(const String& enforceDBLocation = {});
  // Gives the connection back; `cx` is cleared in every case. A connection
  // still in a transaction is rolled back, freed and uncounted, and
  // "%s Release while in transaction" is raised: it never returns to the pool.
  void Release(TCustomSDBConnection*& cx);

  TCustomSDBQuery* AllocateQueryFromPool();
  void ReleaseQueryToPool(TCustomSDBQuery* query);

  // Frees the pooled queries and closes the idle connections; raises
  // "DB connection close exception(s):\r\n%s" when closes failed.
  void CloseAll();
  // Closes idle connections older than the idle limit; skipped when the
  // family is busy.
  void CloseLongInactiveConnexions();

  TCustomSDBConnectionFamilies* Owner() const { return FOwner; }
  const String& Middleware() const { return FMiddleware; }
  const String& ConnectionParams() const { return FConnectionParams; }
  const TMiddlewareClasses& Classes() const { return FClasses; }
  int32_t ConnectionCount();
  int32_t AvailableCount();
  int32_t PooledQueryCount();
  int32_t MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int32_t value) { FMaxConnections = value; }

 private:
  friend class TCustomSDBConnectionFamilies;
  TCustomSDBConnection* CreateConnection();
  void FreeConnection(TCustomSDBConnection* cx) noexcept;

  TCustomSDBConnectionFamilies* FOwner;
  String FMiddleware;
  String FConnectionParams;
  TMiddlewareClasses FClasses;
  std::vector<TCustomSDBConnection*> FAvailableCx;  // owned
  std::vector<TSDBConnexion*> FUsers;               // not owned
  int32_t FConnectionCount = 0;
  std::vector<TCustomSDBQuery*> FQueriesPool;  // owned
  int32_t FMaxConnections;
};

// The registry of families and its clean-up timer.
class TCustomSDBConnectionFamilies : public TLockableObject {
 public:
  static constexpr uint32_t CleanupIntervalMSec = 60000;
  static constexpr uint64_t IdleLimitMSec = 300000;

  TCustomSDBConnectionFamilies();
  ~TCustomSDBConnectionFamilies() override;

  // The family of exactly this key (case-sensitive), its MaxConnections
  // updated; else a new one. Raises "Unregistered Middleware: %s".
  TCustomSDBConnectionFamily* GetOrCreate(const String& middleware, const String& connexionParams,
                                          int32_t maxConnections);
  void Remove(TCustomSDBConnectionFamily* family);
  void CloseAll();
  // The clean-up pass run by the timer.
  void CloseLongInactiveConnexions();
  int32_t Count();

 private:
  std::vector<TCustomSDBConnectionFamily*> FFamilies;  // owned
  std::unique_ptr<TTimer97> FCleanupTimer;
};

// Enters the global families lock and returns the registry, created on first use.
TCustomSDBConnectionFamilies* LockConnectionFamilies();
// Frees the registry when it holds no family, then leaves the lock.
void UnlockConnectionFamilies();
// True while the registry exists (for tests and diagnostics).
bool ConnectionFamiliesExist();

// The families lock held for a scope: LockConnectionFamilies when made,
// UnlockConnectionFamilies once when the scope ends, on every road out. An
// error of the unlock goes to the caller on a normal road out; while an
// exception leaves the scope, that one is reported and the unlock's error is
// logged and dropped (the rule of TScopeExit, in the facade's log line).
class TConnectionFamiliesLock {
 public:
  TConnectionFamiliesLock() : FFamilies(LockConnectionFamilies()), FUnlock(TUnlock{}) {}
  TCustomSDBConnectionFamilies* operator->() const { return FFamilies; }

 private:
  struct TUnlock {
    void operator()() const { UnlockConnectionFamilies(); }
  };
  TCustomSDBConnectionFamilies* FFamilies;
  TSDBScopeExit<TUnlock> FUnlock;
};

// The millisecond clock of the pools (GetTickCount64 by default). Tests
// replace it to age idle connections; an empty function restores the default.
void SetSDBTickClock(std::function<uint64_t()> clock);
uint64_t SDBTickCount();

}  // namespace olvarn
