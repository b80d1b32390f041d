#include "data/sdb_connexion.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>

#include <unistd.h>

#include "core/app_settings.h"
#include "core/base64.h"
#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "data/sdb_query.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBConnexion, TObject)

namespace {

std::mutex gHooksLock;
std::function<void(TSDBConnexion*)> gRecreatedHook;
std::vector<std::function<void(TSDBConnexion*)>> gRollbackCallbacks;

std::mutex gKeyLock;
bool gKeyRead = false;
RawByteString gKey;

// The list of every connexion outlives every connexion: a connexion owned by
// a static object (the alias registry, a program's own) may be destroyed at
// any point of the process's end, so the list and its lock are never freed.
struct TAllConnexions {
  std::mutex Lock;
  std::vector<TSDBConnexion*> List;
  // Connexions an ending thread is releasing its bindings of, one entry per
  // such thread: their destructor waits until they are let go (Unpinned).
  std::vector<TSDBConnexion*> Pinned;
  std::condition_variable Unpinned;
};
TAllConnexions& AllConnexions() {
  static TAllConnexions& all = *new TAllConnexions;
  return all;
}

// The end-of-process clean-up. An exit handler runs before the statics that
// were created before it was registered are destroyed, and after those created
// later: registering it again after the first open of every middleware (when
// the driver's library has been loaded) keeps it ahead of every library that
// the connexions it frees still call. The set of middlewares is never freed.
std::atomic<void (*)()> gExitCleanup{nullptr};
std::atomic<void (*)()> gBeforeExitCleanup{nullptr};

void RunExitCleanup() {
  if (auto before = gBeforeExitCleanup.load()) before();
  if (auto cleanup = gExitCleanup.load()) cleanup();
}

struct TExitRegistrations {
  std::mutex Lock;
  std::vector<String> Middlewares;
};
TExitRegistrations& ExitRegistrations() {
  static TExitRegistrations& r = *new TExitRegistrations;
  return r;
}

void NoteMiddlewareOpened(const String& middleware) {
  TExitRegistrations& r = ExitRegistrations();
  const String key = UpperCase(middleware);
  std::lock_guard<std::mutex> guard(r.Lock);
  if (std::find(r.Middlewares.begin(), r.Middlewares.end(), key) != r.Middlewares.end()) return;
  r.Middlewares.push_back(key);
  std::atexit(RunExitCleanup);
}

// True for "-1" or a text beginning with Y, O, 1, T, V, J or D.
bool ParamBoolean(const String& v) {
  if (v == u"-1") return true;
  if (v.empty()) return false;
  switch (v[0]) {
    case u'Y': case u'y': case u'O': case u'o': case u'1': case u'T': case u't':
    case u'V': case u'v': case u'J': case u'j': case u'D': case u'd':
      return true;
    default:
      return false;
  }
}

RawByteString TrimControl(RawByteString s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) < 33) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) < 33) --e;
  return s.substr(b, e - b);
}

// Clears a flag when the scope ends, whatever happens.
struct TFlagScope {
  bool& Flag;
  explicit TFlagScope(bool& flag) : Flag(flag) { Flag = true; }
  ~TFlagScope() { Flag = false; }
};

}  // namespace

ESDBException ESDBException::CreateWrap(const Exception& E, uint32_t errorCode) {
  if (errorCode == 0) return ESDBException(E.ClassName() + u": " + E.Message());
  return ESDBException(E.ClassName() + u", " + IntToHex(errorCode, 8) + u": " + E.Message());
}

void SDBLogMessage(const String& text) { LogMessage(MaskPasswordsInText(text)); }

void SetSDBExitCleanup(void (*cleanup)()) { gExitCleanup = cleanup; }
void SetSDBBeforeExitCleanup(void (*beforeCleanup)()) { gBeforeExitCleanup = beforeCleanup; }

void SetSDBPasswordKeyText(const String& base64Text) {
  std::lock_guard<std::mutex> guard(gKeyLock);
  gKey = MIMEDecode(U8(base64Text));
  gKeyRead = true;
}

RawByteString SDBPasswordKey() {
  std::lock_guard<std::mutex> guard(gKeyLock);
  if (!gKeyRead) {
    gKey = MIMEDecode(U8(ReadSettingsString(u"SDB", u"PasswordKey", u"")));
    gKeyRead = true;
  }
  return gKey;
}

String DecodeSDBPassword(const String& text) {
  auto decipher = [](const RawByteString& bytes) {
    RawByteString key = SDBPasswordKey();
    if (key.empty()) throw ESDBException(u"Password key missing: setting PasswordKey of section SDB");
    return TrimControl(RC5DecryptString(bytes, key, RC5ModeCBC));
  };
  if (text.starts_with(u"!!")) return Utf8ToUtf16(decipher(MIMEDecode(U8(text.substr(2)))));
  if (text.starts_with(u"!64}@")) return AnsiToString(decipher(MIMEDecode(U8(text.substr(5)))));
  if (text.starts_with(u"!}@")) return AnsiToString(decipher(StringToAnsi(text.substr(3))));
  return text;
}

// ---- connexion ----------------------------------------------------------------------

TSDBConnexion::TSDBConnexion(TObject* owner) : FOwner(owner), FParams(std::make_unique<TXStringList>()) {
  FParams->OnChange = [this](TObject*) { ParamsChangedHook(); };
  Touch();
  TAllConnexions& all = AllConnexions();
  std::lock_guard<std::mutex> guard(all.Lock);
  all.List.push_back(this);
}

std::unique_ptr<TSDBConnexion> TSDBConnexion::CreateForAlias() {
  auto c = std::make_unique<TSDBConnexion>(nullptr);
  c->FSpawnedByAlias = true;
  return c;
}

TSDBConnexion::~TSDBConnexion() {
  {
    TAllConnexions& all = AllConnexions();
    std::unique_lock<std::mutex> guard(all.Lock);
    all.Unpinned.wait(guard, [&] { return std::find(all.Pinned.begin(), all.Pinned.end(), this) == all.Pinned.end(); });
    all.List.erase(std::remove(all.List.begin(), all.List.end(), this), all.List.end());
  }
  FParams->OnChange = nullptr;
  try {
    if (InTransaction()) Rollback();
  } catch (const Exception& e) {
    SDBLogMessage(u"TSDBConnexion.Destroy Rollback, " + e.ClassName() + u": " + e.Message());
  }
  try {
    DoClose(true);
  } catch (const Exception& e) {
    SDBLogMessage(u"TSDBConnexion.Destroy Close, " + e.ClassName() + u": " + e.Message());
  }
  std::vector<TSDBQuery*> queries;
  {
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    queries.swap(FQueries);
  }
  for (TSDBQuery* q : queries) q->ConnexionDestroyed();
}

void TSDBConnexion::ParamsChangedHook() {
  if (FInHook) return;
  TFlagScope scope(FInHook);
  Close();
  TXStringList& p = *FParams;
  String mw = p.GetValue(u"MIDDLEWARE");
  if (!mw.empty()) {
    FMiddleware = mw;
    int i = p.IndexOfName(u"MIDDLEWARE");
    if (i >= 0) p.Delete(i);
  }
  String ro = p.GetValue(u"READ_ONLY");
  if (!ro.empty()) FReadOnly = ParamBoolean(ro);
  String async = p.GetValue(u"ASYNCQUERIES");
  if (!async.empty()) {
    FDebugSynchMode = !ParamBoolean(async);
    int i = p.IndexOfName(u"ASYNCQUERIES");
    if (i >= 0) p.Delete(i);
  } else {
    FDebugSynchMode = true;
  }
  String pw = p.GetValue(u"PASSWORD");
  if (!pw.empty()) {
    String clear = DecodeSDBPassword(pw);
    if (clear != pw) p.SetValue(u"PASSWORD", clear);
  }
  FParamsChanged = true;
}

void TSDBConnexion::SetMiddleware(const String& value) {
  if (value == FMiddleware) return;
  Close();
  FMiddleware = value;
}

void TSDBConnexion::SetParams(const TXStringList& list) {
  Close();
  FParams->SetText(list.Text());
  FParamsChanged = true;
}

void TSDBConnexion::SetConnected(bool value) {
  if (value == FOpened) return;
  if (value)
    Open();
  else
    Close();
}

void TSDBConnexion::Open() {
  if (FOpened) return;
  FOpened = true;
  try {
    TCustomSDBConnectionFamily* family = nullptr;
    {
      TConnectionFamiliesLock families;
      int32_t maxConnections = StrToIntDef(FParams->GetValue(u"MaxConnections"), 0);
      family = families->GetOrCreate(FMiddleware, FParams->CommaText(), maxConnections);
      family->RegisterUser(this);
    }
    FFamily = family;
    // The family keeps this user only when the connexion opened.
    TSDBScopeExit unregister([&] {
      family->UnRegisterUser(this);
      FFamily = nullptr;
    });
    TCustomSDBConnection* cx = family->Acquire(FDBLocation);
    FOpened = cx->Connected();
    family->Release(cx);
    if (FOpened) {
      unregister.Dismiss();
      NoteMiddlewareOpened(FMiddleware);
    }
  } catch (Exception& e) {
    FOpened = false;
    // The engine's message alone does not say which database refused.
    e.SetMessage(OpenFailureText(e.Message()));
    throw;
  } catch (...) {
    FOpened = false;
    throw;
  }
}

String TSDBConnexion::OpenFailureText(const String& engineMessage) const {
  String where;
  for (const char16_t* key : {u"SERVER_NAME", u"SERVER", u"PORT", u"DATABASE", u"DATABASE_NAME", u"DSN"}) {
    const String value = FParams->GetValue(key);
    if (!value.empty()) where += (where.empty() ? u"" : u", ") + String(key) + u"=" + value;
  }
  String text = u"Cannot open the connexion";
  if (!Name.empty()) text += u" \"" + Name + u"\"";
  text += u" (" + (FMiddleware.empty() ? String(u"no middleware") : FMiddleware);
  if (!where.empty()) text += u", " + where;
  text += u"): " + engineMessage;
  // A password item that the engine repeats is masked. The password's text itself
  // is not searched for: a common word would be masked inside the path too.
  return MaskPasswordsInText(text);
}

void TSDBConnexion::Close() { DoClose(false); }

void TSDBConnexion::DoClose(bool destroying) {
  if (!FOpened) return;
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  if (!destroying) {
    // The precondition is checked before anything changes.
    for (TSDBQuery* q : FQueries)
      if (q->Locked())
        throw ESDBException(Format(u"Closing connexion while there is a locked query Name \"%s\" and Sql :%s ",
                                   {q->Name, q->SQLText()}));
  }
  FOpened = false;
  for (TSDBQuery* q : FQueries) {
    try {
      if (q->CustomQuery() && q->Active()) q->Close();
    } catch (const Exception& e) {
      SDBLogMessage(u"TSDBConnexion.Close, " + e.ClassName() + u": " + e.Message());
    }
    q->DetachDriverQuery();
  }
  RollbackAllThreads();
  // Connections of the calling thread go back to the family; those of other
  // threads stay with them (a connexion is closed when no thread uses it).
  const uint32_t me = SDBCurrentThreadID();
  for (size_t i = FUsedCx.size(); i-- > 0;) {
    TCustomSDBConnection* cx = FUsedCx[i];
    if (cx->ThreadID() != me) continue;
    FUsedCx.erase(FUsedCx.begin() + static_cast<std::ptrdiff_t>(i));
    FTransactionUses.erase(std::remove(FTransactionUses.begin(), FTransactionUses.end(), cx),
                           FTransactionUses.end());
    while (cx->UsedCount() > 1) cx->DecUse();
    try {
      cx->BeforeRelease();
      if (cx->Family()) cx->Family()->Release(cx);
    } catch (const Exception& e) {
      SDBLogMessage(u"TSDBConnexion.Close Release, " + e.ClassName() + u": " + e.Message());
    }
  }
  FUsedCx.clear();
  FTransactionUses.clear();
  TCustomSDBConnectionFamily* family = FFamily;
  FFamily = nullptr;
  if (family) family->UnRegisterUser(this);
}

TCustomSDBConnection* TSDBConnexion::BoundForThread(uint32_t thread) {
  for (size_t i = FUsedCx.size(); i-- > 0;)
    if (FUsedCx[i]->ThreadID() == thread) return FUsedCx[i];
  return nullptr;
}

TCustomSDBConnection* TSDBConnexion::AcquireCurrent() {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  TCustomSDBConnection* cx = BoundForThread(SDBCurrentThreadID());
  if (cx) cx->IncUse();
  return cx;
}

TCustomSDBConnection* TSDBConnexion::Acquire() {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  if (!FOpened || !FFamily) throw ESDBException(u"Connexion isn't open.");
  if (TCustomSDBConnection* cx = AcquireCurrent()) {
    // A link whose renewal failed (the server was away) is tried once more; while
    // it stays down every use reports the lost link, not a consequence of it.
    if (!cx->Connected() && !cx->InTransaction()) {
      try {
        cx->Open();
      } catch (const Exception& e) {
        SDBLogMessage(u"TSDBConnexion.Acquire, link not re-established, " + e.ClassName() + u": " + e.Message());
        Release(cx);
        throw stdsdb::ESDBLostConnexion(u"Lost DB connection, not re-established: " + MaskPasswordsInText(e.Message()));
      }
      if (!cx->Connected()) {
        Release(cx);
        throw stdsdb::ESDBLostConnexion(u"Lost DB connection, not re-established");
      }
    }
    return cx;
  }
  TCustomSDBConnection* cx = FFamily->Acquire(FDBLocation);
  FUsedCx.push_back(cx);
  cx->IncUse();
  NoteThreadBinding();
  return cx;
}

std::vector<TCustomSDBConnection*> TSDBConnexion::UsedCx() {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  return FUsedCx;
}

// A thread that binds a connection arms its sentinel; the sentinel's
// destructor runs on that thread as it ends, before the kernel can give its
// id to another thread, so a later thread never finds a binding of an ended
// one. The main thread's end is the end of the process, which has its own
// road (the connexions' destructors and the exit handler).
struct TSDBConnexion::TThreadEndSentinel {
  uint32_t Thread = 0;
  ~TThreadEndSentinel() {
    if (Thread) ReleaseEndedThread(Thread);
  }
};

void TSDBConnexion::NoteThreadBinding() {
  thread_local TThreadEndSentinel sentinel;
  if (sentinel.Thread) return;
  const uint32_t me = SDBCurrentThreadID();
  if (me != static_cast<uint32_t>(::getpid())) sentinel.Thread = me;
}

// One connexion at a time is pinned (its destructor waits until it is let
// go) while its own lock is taken; the list's lock is never held then, since
// a connexion is made or destroyed under another connexion's lock (the SDB
// proxy opens its databases so) and the two orders would meet.
void TSDBConnexion::ReleaseEndedThread(uint32_t thread) noexcept {
  try {
    TAllConnexions& all = AllConnexions();
    std::vector<TSDBConnexion*> seen;
    {
      std::lock_guard<std::mutex> guard(all.Lock);
      seen = all.List;
    }
    for (TSDBConnexion* c : seen) {
      {
        std::lock_guard<std::mutex> guard(all.Lock);
        if (std::find(all.List.begin(), all.List.end(), c) == all.List.end()) continue;
        all.Pinned.push_back(c);
      }
      TScopeExit unpin([&] {
        {
          std::lock_guard<std::mutex> guard(all.Lock);
          all.Pinned.erase(std::find(all.Pinned.begin(), all.Pinned.end(), c));
        }
        all.Unpinned.notify_all();
      });
      c->ReleaseThreadBindings(thread);
    }
  } catch (...) {
    SDBLogDroppedException({u"TSDBConnexion.ThreadEnd"});
  }
}

void TSDBConnexion::ReleaseThreadBindings(uint32_t thread) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    for (size_t i = FUsedCx.size(); i-- > 0;) {
      TCustomSDBConnection* cx = FUsedCx[i];
      if (cx->ThreadID() != thread) continue;
      // Forgotten by the connexion first, whatever the driver does next.
      FUsedCx.erase(FUsedCx.begin() + static_cast<std::ptrdiff_t>(i));
      const auto use = std::find(FTransactionUses.begin(), FTransactionUses.end(), cx);
      const bool heldTransaction = use != FTransactionUses.end();
      if (heldTransaction) FTransactionUses.erase(use);
      try {
        for (TSDBQuery* q : FQueries)
          if (q->UsesConnection(cx)) q->ConnectionGone();
        // The thread's unfinished transaction is undone; what else the driver
        // holds is left to the release, as on any release.
        const bool inTransaction = heldTransaction && cx->InTransaction();
        if (inTransaction) cx->RollBack();
        SDBLogMessage(u"TSDBConnexion \"" + Name + u"\": a thread ended with a connection bound" +
                      (inTransaction ? u" in a transaction; rolled back and released" : u"; released"));
      } catch (...) {
        SDBLogDroppedException({u"TSDBConnexion.ThreadEnd Rollback"});
      }
      while (cx->UsedCount() > 1) cx->DecUse();
      try {
        cx->BeforeRelease();
      } catch (...) {
        SDBLogDroppedException({u"TSDBConnexion.ThreadEnd BeforeRelease"});
      }
      try {
        // A connection the rollback left in its transaction is rolled back
        // again and freed by the family (which raises, logged here).
        if (cx->Family()) cx->Family()->Release(cx);
      } catch (...) {
        SDBLogDroppedException({u"TSDBConnexion.ThreadEnd Release"});
      }
    }
  } catch (...) {
    SDBLogDroppedException({u"TSDBConnexion.ThreadEnd"});
  }
}

void TSDBConnexion::UsedCxRemove(TCustomSDBConnection* cx) {
  FUsedCx.erase(std::remove(FUsedCx.begin(), FUsedCx.end(), cx), FUsedCx.end());
}

void TSDBConnexion::Release(TCustomSDBConnection*& cx) {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  TCustomSDBConnection* c = cx;
  cx = nullptr;
  if (!c) return;
  c->DecUse();
  if (c->UsedCount() == 1) {
    UsedCxRemove(c);
    FTransactionUses.erase(std::remove(FTransactionUses.begin(), FTransactionUses.end(), c), FTransactionUses.end());
    // Nothing may keep pointing at a connection that goes back to its family
    // (which may free it): a query that still does loses its driver query and
    // binds a connection again on its next use.
    for (TSDBQuery* q : FQueries)
      if (q->UsesConnection(c)) {
        SDBLogMessage(u"TSDBConnexion.Release: query \"" + q->Name + u"\" still used the connection");
        q->ConnectionGone();
      }
    c->BeforeRelease();
    if (c->Family()) c->Family()->Release(c);
  }
}

void TSDBConnexion::ReleaseLogged(TCustomSDBConnection*& cx, const char16_t* operation) noexcept {
  try {
    Release(cx);
  } catch (...) {
    SDBLogDroppedException({u"TSDBConnexion.", operation, u" Release"});
  }
}

TSDBHeldConnection::~TSDBHeldConnection() noexcept(false) {
  if (!FConnection) return;
  if (std::uncaught_exceptions() > FUncaught)
    FConnexion.ReleaseLogged(FConnection, FOperation);
  else
    FConnexion.Release(FConnection);
}

bool TSDBConnexion::HoldsTransactionUse(TCustomSDBConnection* cx) {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  return std::find(FTransactionUses.begin(), FTransactionUses.end(), cx) != FTransactionUses.end();
}

void TSDBConnexion::DropTransactionUse(TCustomSDBConnection* cx) {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  auto it = std::find(FTransactionUses.begin(), FTransactionUses.end(), cx);
  if (it == FTransactionUses.end()) return;
  FTransactionUses.erase(it);
  cx->DecUse();
}

void TSDBConnexion::StartTransaction(TSDBTransactionMode mode) {
  if (!FOpened) throw ESDBException(u"Connexion isn't open.");
  auto attempt = [&] {
    TSDBHeldConnection cx(*this, u"StartTransaction");
    cx->StartTransaction(mode);
    // One use keeps the connection bound until Commit or Rollback.
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    if (!HoldsTransactionUse(cx.Get())) {
      cx->IncUse();
      FTransactionUses.push_back(cx.Get());
    }
  };
  try {
    attempt();
  } catch (const stdsdb::ESDBLostConnexion& e) {
    SDBLogMessage(u"Lost DB connection " + Name + u" on StartTransaction " + u" errmsg = " + e.Message());
    RecreateBrokenConnexion();
    attempt();
  }
  ExecSQLCount = 0;
}

void TSDBConnexion::EndTransaction(bool commit) {
  const char16_t* operation = commit ? u"Commit" : u"Rollback";
  if (!commit) {
    // Nothing to roll back on a link that went down with its transaction.
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    TCustomSDBConnection* bound = BoundForThread(SDBCurrentThreadID());
    if (bound && !bound->Connected() && !bound->InTransaction()) return;
  }
  TSDBHeldConnection cx(*this, operation);
  try {
    if (commit)
      cx->Commit();
    else if (cx->InTransaction())
      cx->RollBack();
  } catch (const stdsdb::ESDBLostConnexion& e) {
    // The server ended the transaction with the link: the connexion is
    // renewed (which drops the transaction's use) and the loss reported.
    Touch();
    SDBLogMessage(u"Lost DB connection " + Name + u" on " + operation + u" errmsg = " + e.Message());
    try {
      RecreateBrokenConnexion();
    } catch (const Exception& r) {
      SDBLogMessage(u"TSDBConnexion." + String(operation) + u" RecreateBrokenConnexion, " + r.ClassName() + u": " +
                    r.Message());
    }
    DropTransactionUse(cx.Get());
    ExecSQLCount = 0;
    throw;
  } catch (...) {
    // A transaction the driver still holds keeps its use (a later Rollback
    // ends it); one the driver dropped gives it back, once.
    Touch();
    bool still = true;
    try {
      still = cx->InTransaction();
    } catch (...) {
    }
    if (!still) DropTransactionUse(cx.Get());
    throw;
  }
  DropTransactionUse(cx.Get());
  Touch();
  cx.Release();
  ExecSQLCount = 0;
}

void TSDBConnexion::Commit() { EndTransaction(true); }

void TSDBConnexion::Rollback() {
  EndTransaction(false);
  std::vector<std::function<void(TSDBConnexion*)>> callbacks;
  {
    std::lock_guard<std::mutex> guard(gHooksLock);
    callbacks = gRollbackCallbacks;
  }
  for (size_t i = callbacks.size(); i-- > 0;) callbacks[i](this);
}

String TSDBConnexion::SavePoint() {
  TSDBHeldConnection cx(*this, u"SavePoint");
  TSDBScopeExit touch([this] { Touch(); });
  if (!cx->InTransaction()) throw ESDBException(u"Must be in Transaction to request SavePoint");
  return cx->SavePoint();
}

bool TSDBConnexion::InTransaction() {
  if (!FOpened) return false;
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  TCustomSDBConnection* cx = BoundForThread(SDBCurrentThreadID());
  return cx && cx->InTransaction();
}

void TSDBConnexion::RollbackAllThreads() {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  for (TCustomSDBConnection* cx : FUsedCx) {
    try {
      if (cx->InTransaction()) cx->RollBack();
    } catch (const Exception& e) {
      SDBLogMessage(u"RollbackAllThreads, " + e.ClassName() + u": " + e.Message());
    }
  }
}

template <class F>
auto TSDBConnexion::WithRetry(const String& operation, F&& call)
    -> decltype(call(std::declval<TCustomSDBConnection*>())) {
  auto attempt = [&] {
    TSDBHeldConnection cx(*this, operation.c_str());
    return call(cx.Get());
  };
  const bool inTransaction = InTransaction();
  try {
    return attempt();
  } catch (const stdsdb::ESDBLostConnexion& e) {
    SDBLogMessage(u"Lost DB connection " + Name + u", " + operation + u"\r\nerrmsg = " + e.Message());
    RecreateBrokenConnexion();
    // The transaction went with the link: what follows must not run as if it
    // were still open, so the loss is reported instead of tried again.
    if (inTransaction) throw;
    return attempt();
  }
}

String TSDBConnexion::FieldDefs(const String& t) {
  return WithRetry(u"GetFieldDefs(" + t + u")", [&](TCustomSDBConnection* c) { return c->FieldDefs(t); });
}
String TSDBConnexion::IndexDefs(const String& t) {
  return WithRetry(u"GetIndexDefs(" + t + u")", [&](TCustomSDBConnection* c) { return c->IndexDefs(t); });
}
void TSDBConnexion::GetIndexDefs(const String& t, TXStringList& list) { list.SetCommaText(IndexDefs(t)); }
String TSDBConnexion::ForeignKeyDefs(const String& t) {
  return WithRetry(u"ForeignKeyDefs(" + t + u")", [&](TCustomSDBConnection* c) { return c->ForeignKeyDefs(t); });
}
String TSDBConnexion::ReferencedByTables(const String& t) {
  return WithRetry(u"ReferencedByTables(" + t + u")",
                   [&](TCustomSDBConnection* c) { return c->ReferencedByTables(t); });
}
String TSDBConnexion::PrimaryKeyDef(const String& t) {
  return WithRetry(u"PrimaryKeyDef(" + t + u")", [&](TCustomSDBConnection* c) { return c->PrimaryKeyDef(t); });
}
String TSDBConnexion::CheckConstraintsDefs(const String& t) {
  return WithRetry(u"CheckConstraintsDefs(" + t + u")",
                   [&](TCustomSDBConnection* c) { return c->CheckConstraintsDefs(t); });
}
String TSDBConnexion::TriggersDefs(const String& t) {
  return WithRetry(u"TriggersDefs(" + t + u")", [&](TCustomSDBConnection* c) { return c->TriggersDefs(t); });
}
String TSDBConnexion::TableNames(bool sys) {
  return WithRetry(u"GetTableNames", [&](TCustomSDBConnection* c) { return c->TableNames(sys); });
}
String TSDBConnexion::SequenceNames(bool sys) {
  return WithRetry(u"GetSequenceNames", [&](TCustomSDBConnection* c) { return c->SequenceNames(sys); });
}
String TSDBConnexion::SequenceProps(const String& s) {
  return WithRetry(u"GetSequenceProps(" + s + u")", [&](TCustomSDBConnection* c) { return c->SequenceProps(s); });
}
std::unique_ptr<std::vector<int64_t>> TSDBConnexion::SequenceGenerate(const String& s, int32_t nb) {
  return WithRetry(u"SequenceGenerate", [&](TCustomSDBConnection* c) { return c->SequenceGenerate(s, nb); });
}
void TSDBConnexion::SequenceSet(const String& s, int64_t v) {
  WithRetry(u"SequenceSet", [&](TCustomSDBConnection* c) {
    c->SequenceSet(s, v);
    return 0;
  });
}

TDBEngine TSDBConnexion::DBEngine() {
  TSDBHeldConnection cx(*this, u"DBEngine");
  return cx->DBEngine();
}

String TSDBConnexion::DBLocationString() {
  if (!FDBLocation.empty()) return FDBLocation;
  {
    TSDBHeldConnection cx(*this, u"DBLocationString");
    FDBLocation = cx->DBLocationString();
  }
  return FDBLocation;
}

RawByteString TSDBConnexion::Encrypt(const RawByteString& data, bool encrypt) {
  TSDBHeldConnection cx(*this, u"Encrypt");
  return cx->Encrypt(data, encrypt);
}

TGUID TSDBConnexion::QueryLogCheckpoint(const String& requester) {
  TSDBHeldConnection cx(*this, u"QueryLogCheckpoint");
  return cx->QueryLogCheckpoint(requester);
}

void TSDBConnexion::RecreateBrokenConnexion() {
  FDBLocation.clear();
  {
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    SDBLogMessage(u"RecreateBrokenConnexion attempt");
    bool renewed = true;
    const uint32_t me = SDBCurrentThreadID();
    for (size_t i = FUsedCx.size(); i-- > 0;) {
      TCustomSDBConnection* cx = FUsedCx[i];
      cx->MarkNotPoolable();
      if (cx->ThreadID() != me) continue;
      for (TSDBQuery* q : FQueries)
        if (q->UsesConnection(cx)) q->DetachOnConnexionLost();
      // The transaction ends with the broken link, and with it its use.
      DropTransactionUse(cx);
      try {
        cx->CloseBrokenConnexion();
        // Renewed in place: it stays bound to this thread with its uses, and
        // is freed instead of pooled when it is given back.
        cx->Open();
        if (!cx->Connected()) renewed = false;
      } catch (const Exception& e) {
        renewed = false;
        SDBLogMessage(u"RecreateBrokenConnexion, " + e.ClassName() + u": " + MaskPasswordsInText(e.Message()));
      }
    }
    try {
      if (FFamily) FFamily->CloseAll();
      if (FOpened) DBLocationString();
    } catch (const Exception& e) {
      SDBLogMessage(u"RecreateBrokenConnexion, " + e.ClassName() + u": " + e.Message());
    }
    SDBLogMessage(renewed ? String(u"RecreateBrokenConnexion successful")
                          : String(u"RecreateBrokenConnexion failed: the connexion could not be re-established"));
  }
  if (OnConnectionRecreated) OnConnectionRecreated(this);
  std::function<void(TSDBConnexion*)> hook;
  {
    std::lock_guard<std::mutex> guard(gHooksLock);
    hook = gRecreatedHook;
  }
  if (hook) hook(this);
}

void TSDBConnexion::RegisterQuery(TSDBQuery* query) {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  if (std::find(FQueries.begin(), FQueries.end(), query) == FQueries.end()) FQueries.push_back(query);
}

void TSDBConnexion::UnregisterQuery(TSDBQuery* query) {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  FQueries.erase(std::remove(FQueries.begin(), FQueries.end(), query), FQueries.end());
}

TCustomSDBQuery* TSDBConnexion::AllocateDriverQuery() {
  if (!FFamily) throw ESDBException(u"Connexion isn't open.");
  return FFamily->AllocateQueryFromPool();
}

void TSDBConnexion::ReleaseDriverQuery(TCustomSDBQuery* query) {
  if (!query) return;
  if (FFamily)
    FFamily->ReleaseQueryToPool(query);
  else
    delete query;
}

void TSDBConnexion::SetRecreatedHook(std::function<void(TSDBConnexion*)> hook) {
  std::lock_guard<std::mutex> guard(gHooksLock);
  gRecreatedHook = std::move(hook);
}

void TSDBConnexion::AddRollbackCallback(std::function<void(TSDBConnexion*)> callback) {
  std::lock_guard<std::mutex> guard(gHooksLock);
  gRollbackCallbacks.push_back(std::move(callback));
}

void TSDBConnexion::ClearRollbackCallbacks() {
  std::lock_guard<std::mutex> guard(gHooksLock);
  gRollbackCallbacks.clear();
}

}  // namespace olvarn
