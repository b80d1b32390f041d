/*
 * Keeps a process-wide registry that maps middleware names to a connection class and a query
 * class, and pools driver connections in families keyed by middleware and parameter text. A family
 * hands a connection to one thread through Acquire, counting every live connection in
 * FConnectionCount. Release takes it back into FAvailableCx, or frees it when it is in a
 * transaction, flagged non-poolable or, on the next Acquire, no longer connected. The families
 * registry is a global object created by LockConnectionFamilies and freed by
 * UnlockConnectionFamilies once it holds no family. A timer on it periodically closes connections
 * idle past IdleLimitMSec and deletes families without users.
 */
#include "data/sdb_middleware.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "core/date_time.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/main_thread_queue.h"
#include "core/timer97.h"

namespace olvarn {

namespace {

// Scoped hold of a lockable object's lock.
class TLockGuard {
 public:
  // With adopt set, the lock is taken to be already held, as after a successful TryLock, and is
  // only released at scope end.
  explicit TLockGuard(TLockableObject& obj, bool adopt = false) : FObj(obj) {
    if (!adopt) FObj.Lock();
  }
  ~TLockGuard() { FObj.UnLock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TLockableObject& FObj;
};

// ---- middleware registry ----------------------------------------------------------

std::mutex& MiddlewareLock() {
  // Function-local statics are built on first call, so drivers may register from static
  // initialisers of other units in any order.
  static std::mutex lock;
  return lock;
}

std::map<String, TMiddlewareClasses>& Middlewares() {
  static std::map<String, TMiddlewareClasses> list;
  return list;
}

// ---- clock ----------------------------------------------------------------------------

std::mutex gClockLock;
// Test clock read by SDBTickCount under gClockLock; an empty function means the system tick count
// is used.
std::function<uint64_t()> gClock;

// Every text that reaches the log goes through the password mask.
void LogMasked(const String& text) { LogMessage(MaskPasswordsInText(text)); }

// Turns the exception held by p into its message, storing its class name in className when one is
// given; used inside catch(...) with std::current_exception().
String ExceptionText(std::exception_ptr p, String* className = nullptr) {
  std::unique_ptr<Exception> e = CaptureException(p);
  if (className) *className = e->ClassName();
  return e->Message();
}

// ---- families registry --------------------------------------------------------------

std::recursive_mutex gFamiliesLock;
// Created on demand by LockConnectionFamilies and freed by UnlockConnectionFamilies; only read or
// replaced while gFamiliesLock is held.
TCustomSDBConnectionFamilies* gFamilies = nullptr;

}  // namespace

// Names are keyed upper-cased, so "ado" after "ADO" clashes and raises with the name as it was
// passed.
void RegisterMiddleware(const String& name, TClass connectionClass, TClass queryClass) {
  Check(connectionClass != nullptr && queryClass != nullptr, u"RegisterMiddleware: classes required");
  std::lock_guard<std::mutex> guard(MiddlewareLock());
  String key = UpperCase(name);
  auto& list = Middlewares();
  if (list.count(key)) throw stdsdb::ESDBException(Format(u"Duplicate Middleware: %s", {String(name)}));
  list.emplace(std::move(key), TMiddlewareClasses{connectionClass, queryClass});
}

void UnregisterMiddleware(const String& name) {
  std::lock_guard<std::mutex> guard(MiddlewareLock());
  Middlewares().erase(UpperCase(name));
}

// Returns a copy of the class pair, so the caller holds no reference into the map once the lock is
// left.
TMiddlewareClasses GetMiddlewareClasses(const String& name) {
  std::lock_guard<std::mutex> guard(MiddlewareLock());
  auto& list = Middlewares();
  auto it = list.find(UpperCase(name));
  if (it == list.end()) throw stdsdb::ESDBException(Format(u"Unregistered Middleware: %s", {String(name)}));
  return it->second;
}

std::vector<String> RegisteredMiddlewares() {
  std::lock_guard<std::mutex> guard(MiddlewareLock());
  std::vector<String> names;
  for (auto& item : Middlewares()) names.push_back(item.first);
  return names;
}

uint32_t SDBCurrentThreadID() {
  // Cached per thread on first call: the kernel thread id, which tells an owner thread apart from
  // the others in the process.
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

void SetSDBTickClock(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> guard(gClockLock);
  gClock = std::move(clock);
}

// A test clock is called while gClockLock is held, so it must not call SetSDBTickClock itself.
uint64_t SDBTickCount() {
  {
    std::lock_guard<std::mutex> guard(gClockLock);
    if (gClock) return gClock();
  }
  return GetTickCount64();
}

// ---- family ---------------------------------------------------------------------------

TCustomSDBConnectionFamily::TCustomSDBConnectionFamily(TCustomSDBConnectionFamilies* owner,
                                                       const String& middleware,
                                                       const String& connectionParams, int32_t maxConnections)
    : FOwner(owner),
      FMiddleware(middleware),
      FConnectionParams(connectionParams),
      FClasses(GetMiddlewareClasses(middleware)),
      FMaxConnections(maxConnections) {}

// Deregisters from the owner first, so the clean-up pass and GetOrCreate no longer find this
// family, then closes the idle connections; close errors are logged and never leave the
// destructor.
TCustomSDBConnectionFamily::~TCustomSDBConnectionFamily() {
  if (!FUsers.empty()) LogMessage(u"Connection family destroyed while users are registered");
  if (FOwner) FOwner->Remove(this);
  try {
    CloseAll();
  } catch (const Exception& e) {
    LogMasked(e.Message());
  }
  if (FConnectionCount != 0) LogMessage(u"Unreleased query at family destruction");
}

void TCustomSDBConnectionFamily::RegisterUser(TSDBConnexion* connexion) {
  TLockGuard guard(*this);
  if (std::find(FUsers.begin(), FUsers.end(), connexion) == FUsers.end()) FUsers.push_back(connexion);
}

// The idle connections are closed after the lock is left, because CloseAll takes the lock itself.
// A connexion that is not registered is ignored.
void TCustomSDBConnectionFamily::UnRegisterUser(TSDBConnexion* connexion) {
  bool last = false;
  {
    TLockGuard guard(*this);
    auto it = std::find(FUsers.begin(), FUsers.end(), connexion);
    if (it == FUsers.end()) return;
    FUsers.erase(it);
    last = FUsers.empty();
  }
  if (last) CloseAll();
}

bool TCustomSDBConnectionFamily::Used() {
  TLockGuard guard(*this);
  return !FUsers.empty();
}

int32_t TCustomSDBConnectionFamily::ConnectionCount() {
  TLockGuard guard(*this);
  return FConnectionCount;
}

int32_t TCustomSDBConnectionFamily::AvailableCount() {
  TLockGuard guard(*this);
  return static_cast<int32_t>(FAvailableCx.size());
}

int32_t TCustomSDBConnectionFamily::PooledQueryCount() {
  TLockGuard guard(*this);
  return static_cast<int32_t>(FQueriesPool.size());
}

void TCustomSDBConnectionFamily::FreeConnection(TCustomSDBConnection* cx) noexcept { delete cx; }

// A limit below 1 means no limit; at the limit nullptr is returned and Acquire waits. The count
// rises before the connection is opened, so threads opening at the same time cannot pass the
// limit; Acquire lowers it again when the open fails.
TCustomSDBConnection* TCustomSDBConnectionFamily::CreateConnection() {
  TLockGuard guard(*this);
  if (FMaxConnections >= 1 && FConnectionCount >= FMaxConnections) return nullptr;
  TObject* obj = FClasses.ConnectionClass->NewInstance();
  auto* cx = dynamic_cast<TCustomSDBConnection*>(obj);
  if (!cx) {
    delete obj;
    throw stdsdb::ESDBException(
        Format(u"%s is not a connection class", {FClasses.ConnectionClass->ClassName()}));
  }
  ++FConnectionCount;
  return cx;
}

// Prefers the most recently returned idle connection. One that reports not connected, or whose
// Connected check throws, is freed and uncounted, and a new one is created in the same pass;
// params, family and Open are applied outside the lock. Example: limit 2, both in use and none
// idle: CreateConnection returns nullptr, and the loop sleeps 100 ms and retries until more than
// 3000 ms have passed, about 30 tries.
TCustomSDBConnection* TCustomSDBConnectionFamily::Acquire(const String& enforceDBLocation) {
  const uint64_t start = SDBTickCount();
  for (;;) {
    TCustomSDBConnection* cx = nullptr;
    {
      TLockGuard guard(*this);
      if (!FAvailableCx.empty()) {
        cx = FAvailableCx.back();
        FAvailableCx.pop_back();
        bool connected = false;
        try {
          connected = cx->Connected();
        } catch (...) {
        }
        if (!connected) {
          String cls = cx->ClassName();
          try {
            FreeConnection(cx);
          } catch (...) {
            String ecls;
            String msg = ExceptionText(std::current_exception(), &ecls);
            LogMasked(Format(u"Release not Connected in Acquire, %s: %s", {ecls, msg}));
          }
          --FConnectionCount;
          cx = nullptr;
        }
      }
    }
    if (cx) {
      cx->OleInit();
    } else {
      cx = CreateConnection();
      if (cx) {
        try {
          cx->OleInit();
          cx->SetParams(FConnectionParams);
          cx->SetFamily(this);
          cx->Open();
          if (!enforceDBLocation.empty()) {
            String actual = cx->DBLocationString();
            if (actual != enforceDBLocation)
              throw stdsdb::ESDBException(Format(u"Invalid DBLocation, expected \"%s\" but got \"%s\"",
                                                 {enforceDBLocation, actual}));
          }
        } catch (...) {
          // The cause is kept so that the connection can be uninitialised, uncounted and freed
          // before the wrapped ESDBConnexionFailed is raised.
          std::unique_ptr<Exception> cause = CaptureException(std::current_exception());
          cx->OleUninit();
          {
            TLockGuard guard(*this);
            --FConnectionCount;
          }
          FreeConnection(cx);
          throw stdsdb::ESDBConnexionFailed::CreateOnException(*cause);
        }
      }
    }
    // The thread id marks the ownership that Release checks; IncUse sets up the use that Release's
    // DecUse undoes.
    if (cx) {
      cx->SetThreadID(SDBCurrentThreadID());
      cx->IncUse();
      return cx;
    }
    // Only the case with no connection reaches this point; the deadline is measured from the first
    // try, not from each sleep.
    if (SDBTickCount() > start + 3000) throw stdsdb::ESDBException(u"Maximum connection limit reached");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The caller's pointer is cleared first, so it is empty whatever is raised below.
void TCustomSDBConnectionFamily::Release(TCustomSDBConnection*& cx) {
  TCustomSDBConnection* c = cx;
  cx = nullptr;
  if (!c) return;
  bool inTransaction = false;
  {
    // Runs on every exit of this block, including the throws of the checks, so the connection is
    // unbound from the thread before it is pooled or freed.
    TSDBScopeExit unbind([c] {
      c->SetThreadID(0);
      c->OleUninit();
    });
    c->DecUse();
    if (c->UsedCount() != 0)
      throw stdsdb::ESDBException::CreateForConnectionClass(u"%s Release with UsedCount<>0", *c);
    if (c->Family() != this)
      throw stdsdb::ESDBException::CreateForConnectionClass(u"%s Release into wrong family", *c);
    if (c->ThreadID() != SDBCurrentThreadID())
      throw stdsdb::ESDBException::CreateForConnectionClass(u"%s Release from incorrect thread", *c);
    inTransaction = c->InTransaction();
  }
  if (inTransaction) {
    // The work of that transaction cannot be handed to the next thread that
    // takes the connection: it is rolled back and the connection dropped.
    stdsdb::ESDBException error =
        stdsdb::ESDBException::CreateForConnectionClass(u"%s Release while in transaction", *c);
    try {
      c->RollBack();
    } catch (...) {
      String ecls;
      String msg = ExceptionText(std::current_exception(), &ecls);
      LogMasked(Format(u"Release while in transaction, RollBack %s: %s", {ecls, msg}));
    }
    c->MarkNotPoolable();
    FreeConnection(c);
    {
      TLockGuard guard(*this);
      --FConnectionCount;
    }
    throw error;
  }
  if (c->NotPoolable()) {
    // The class name is taken before the free so that the log line can still name it.
    String cls = c->ClassName();
    FreeConnection(c);
    {
      TLockGuard guard(*this);
      --FConnectionCount;
    }
    LogMessage(Format(u"Releasing %s flagged as non-poolable", {cls}));
    return;
  }
  // Only a connection outside a transaction and not flagged non-poolable reaches the pool, with
  // its thread id already set to 0.
  TLockGuard guard(*this);
  FAvailableCx.push_back(c);
}

// Reuses pooled driver queries last in, first out; a new instance is built outside the lock, since
// only the pool vector needs guarding.
TCustomSDBQuery* TCustomSDBConnectionFamily::AllocateQueryFromPool() {
  {
    TLockGuard guard(*this);
    if (!FQueriesPool.empty()) {
      TCustomSDBQuery* q = FQueriesPool.back();
      FQueriesPool.pop_back();
      return q;
    }
  }
  TObject* obj = FClasses.QueryClass->NewInstance();
  auto* q = dynamic_cast<TCustomSDBQuery*>(obj);
  if (!q) {
    delete obj;
    throw stdsdb::ESDBException(Format(u"%s is not a query class", {FClasses.QueryClass->ClassName()}));
  }
  return q;
}

void TCustomSDBConnectionFamily::ReleaseQueryToPool(TCustomSDBQuery* query) {
  if (!query) return;
  // A quick check first, then the same check under the lock, because another thread may fill the
  // pool between the two; a query that does not fit is deleted.
  if (PooledQueryCount() < MaxPooledQueries) {
    TLockGuard guard(*this);
    if (static_cast<int32_t>(FQueriesPool.size()) < MaxPooledQueries) {
      FQueriesPool.push_back(query);
      return;
    }
  }
  delete query;
}

// Every idle connection is freed even when its Close throws. The errors are gathered one per line
// and raised once, masked, after the lock is left. Connections handed out are not touched and stay
// counted in FConnectionCount.
void TCustomSDBConnectionFamily::CloseAll() {
  String report;
  {
    TLockGuard guard(*this);
    for (TCustomSDBQuery* q : FQueriesPool) delete q;
    FQueriesPool.clear();
    for (TCustomSDBConnection* c : FAvailableCx) {
      try {
        c->Close();
      } catch (...) {
        String ecls;
        String msg = ExceptionText(std::current_exception(), &ecls);
        report += ecls + u": " + msg + u"\r\n";
      }
    }
    FConnectionCount -= static_cast<int32_t>(FAvailableCx.size());
    for (TCustomSDBConnection* c : FAvailableCx) FreeConnection(c);
    FAvailableCx.clear();
  }
  if (!report.empty())
    throw stdsdb::ESDBException(Format(u"DB connection close exception(s):\r\n%s", {MaskPasswordsInText(report)}));
}

// Returns at once when another thread holds the family, so the clean-up timer never waits on a
// busy pool.
void TCustomSDBConnectionFamily::CloseLongInactiveConnexions() {
  if (!TryLock()) return;
  TLockGuard guard(*this, true);
  // Example: at tick 1,000,000 the threshold is 700,000; an idle connection stamped 650,000 is
  // closed, and one stamped 800,000 stays.
  const int64_t threshold = static_cast<int64_t>(SDBTickCount()) - static_cast<int64_t>(
                                                                     TCustomSDBConnectionFamilies::IdleLimitMSec);
  // Walks backwards so that erasing index i leaves the indices still to visit unchanged.
  for (size_t i = FAvailableCx.size(); i-- > 0;) {
    TCustomSDBConnection* c = FAvailableCx[i];
    if (c->UsedCount() >= 1 || c->TimeStampMSec() >= threshold) continue;
    FAvailableCx.erase(FAvailableCx.begin() + static_cast<std::ptrdiff_t>(i));
    --FConnectionCount;
    try {
      c->Close();
    } catch (...) {
      String ecls;
      String msg = ExceptionText(std::current_exception(), &ecls);
      LogMasked(Format(u"CloseLongInactiveConnexions.Close, %s: %s", {ecls, msg}));
    }
    FreeConnection(c);
  }
}

// ---- families -------------------------------------------------------------------------

TCustomSDBConnectionFamilies::TCustomSDBConnectionFamilies() {
  FCleanupTimer = std::make_unique<TTimer97>();
  FCleanupTimer->SetInterval(CleanupIntervalMSec);
  FCleanupTimer->OnTimer = [](TObject*) {
    // The pass runs under the global lock so that no connexion is between
    // finding a family and registering with it. Freeing an empty registry
    // (and this timer with it) is left to a later call, outside the event.
    {
      std::lock_guard<std::recursive_mutex> guard(gFamiliesLock);
      if (gFamilies) gFamilies->CloseLongInactiveConnexions();
    }
    PostToMainThread([] {
      LockConnectionFamilies();
      UnlockConnectionFamilies();
    });
  };
  FCleanupTimer->SetEnabled(true);
}

TCustomSDBConnectionFamilies::~TCustomSDBConnectionFamilies() {
  // The timer goes first, so no clean-up pass runs while the families are being deleted.
  FCleanupTimer.reset();
  while (true) {
    // The list shrinks by one with each delete, so the back element is taken afresh each round;
    // the lock is left before the delete because the family's destructor calls Remove, which takes
    // it again.
    TCustomSDBConnectionFamily* f = nullptr;
    {
      TLockGuard guard(*this);
      if (FFamilies.empty()) break;
      f = FFamilies.back();
    }
    delete f;  // removes itself from the list
  }
}

int32_t TCustomSDBConnectionFamilies::Count() {
  TLockGuard guard(*this);
  return static_cast<int32_t>(FFamilies.size());
}

// Matching is exact on both strings, and a hit gets the new connection limit. A new family's
// constructor looks up the middleware classes and raises before anything is added; after that the
// list owns the released pointer, which is freed through delete, and delete calls Remove.
TCustomSDBConnectionFamily* TCustomSDBConnectionFamilies::GetOrCreate(const String& middleware,
                                                                      const String& connexionParams,
                                                                      int32_t maxConnections) {
  TLockGuard guard(*this);
  for (TCustomSDBConnectionFamily* f : FFamilies)
    if (f->Middleware() == middleware && f->ConnectionParams() == connexionParams) {
      f->SetMaxConnections(maxConnections);
      return f;
    }
  auto family = std::make_unique<TCustomSDBConnectionFamily>(this, middleware, connexionParams, maxConnections);
  FFamilies.push_back(family.get());
  return family.release();
}

void TCustomSDBConnectionFamilies::Remove(TCustomSDBConnectionFamily* family) {
  TLockGuard guard(*this);
  auto it = std::find(FFamilies.begin(), FFamilies.end(), family);
  if (it != FFamilies.end()) FFamilies.erase(it);
}

void TCustomSDBConnectionFamilies::CloseAll() {
  TLockGuard guard(*this);
  // Goes backwards over the families; a CloseAll that raises stops the loop and leaves the
  // lower-indexed families untouched.
  for (size_t i = FFamilies.size(); i-- > 0;) FFamilies[i]->CloseAll();
}

// Called from the timer under the global families lock. Families with users lose their stale idle
// connections; a family without users is deleted, which removes it from FFamilies, hence the size
// check before each index.
void TCustomSDBConnectionFamilies::CloseLongInactiveConnexions() {
  TLockGuard guard(*this);
  for (size_t i = FFamilies.size(); i-- > 0;) {
    if (i >= FFamilies.size()) continue;
    TCustomSDBConnectionFamily* f = FFamilies[i];
    if (f->Used()) f->CloseLongInactiveConnexions();
    if (!f->Used()) delete f;
  }
}

// The lock is still held on return, and each call must be paired with UnlockConnectionFamilies on
// the same thread; being recursive, the lock can be taken again by the thread that holds it.
TCustomSDBConnectionFamilies* LockConnectionFamilies() {
  gFamiliesLock.lock();
  if (!gFamilies) gFamilies = new TCustomSDBConnectionFamilies();
  return gFamilies;
}

void UnlockConnectionFamilies() {
  // Freeing the empty registry also frees its timer; a later LockConnectionFamilies builds a new
  // registry.
  if (gFamilies && gFamilies->Count() == 0) {
    delete gFamilies;
    gFamilies = nullptr;
  }
  gFamiliesLock.unlock();
}

bool ConnectionFamiliesExist() {
  std::lock_guard<std::recursive_mutex> guard(gFamiliesLock);
  return gFamilies != nullptr;
}

}  // namespace olvarn
