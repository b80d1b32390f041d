/*
 * Implements TSDBQuery, the facade over a pooled driver query. Lock binds the query to the calling
 * thread and takes a connection from its connexion, and CreateDriverQuery draws a driver query
 * from the connexion's pool and hands it the SQL. Open, ExecSQL and the parameter and field
 * accessors forward to the driver query, retrying once after a lost link when no transaction was
 * open, and UnLock gives both back. Around each statement it runs a per-thread hook and reports
 * start and finish events to a timing file, an event hook and an optional trace file, all
 * controlled by process-wide settings under their own locks.
 */
#include "data/sdb_query.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/error_log.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "data/sdb_aliases.h"
#include "platform/file_toolkit.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// Points at the hook of the innermost TStatementHookScope on this thread; scopes nest, and each
// one restores the hook it replaced.
thread_local const std::function<void()>* tStatementHook = nullptr;

void BeforeStatement() {
  if (const std::function<void()>* hook = tStatementHook) (*hook)();
}

}  // namespace

TStatementHookScope::TStatementHookScope(std::function<void()> hook)
    : FHook(std::move(hook)), FPrevious(tStatementHook) {
  tStatementHook = &FHook;
}

TStatementHookScope::~TStatementHookScope() { tStatementHook = FPrevious; }

void RunStatementHook() { BeforeStatement(); }


OLVARN_IMPLEMENT_CLASS(TSDBQuery, TObject)

namespace {

std::mutex gSettingsLock;
bool gSettingsRead = false;
int32_t gLockTimeout = 10000;
bool gLogParamValues = false;

// Read once per process while callers hold gSettingsLock; later calls use the cached values. A
// value of -1, or one starting with 1, T, Y or O in either case, turns parameter logging on.
void ReadDebugSettings() {
  if (gSettingsRead) return;
  gSettingsRead = true;
  gLockTimeout = StrToIntDef(ReadSettingsString(u"Debug", u"SDBLockTimeout", u"10000"), 10000);
  String v = ReadSettingsString(u"Debug", u"SDBLogParamValues", u"");
  gLogParamValues = !v.empty() && (v == u"-1" || v[0] == u'1' || v[0] == u'T' || v[0] == u't' ||
                                   v[0] == u'Y' || v[0] == u'y' || v[0] == u'O' || v[0] == u'o');
}

std::mutex gTraceLock;
bool gTraceInit = false;
String gTraceFile;
String gTraceMarker;
TDateTime gTraceDeadline = 0;
TSDBQueryEventHook gEventHook;

// The marker "<program>.sdbtrace" beside the program switches the trace on;
// its text names the trace file, else the file is in the per-user private
// temporary folder.
void InitTrace() {
  if (gTraceInit) return;
  gTraceInit = true;
  std::string exe = platform::ProgramPath();
  std::string base = exe;
  size_t slash = base.rfind('/');
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  String marker = U16(base + ".sdbtrace");
  if (!FileExists(marker)) return;
  gTraceMarker = marker;
  // Once Now() passes the marker's time stamp plus 2, ReportEvent renews the deadline from the
  // marker, or ends the trace when the marker is gone or unchanged.
  gTraceDeadline = GetFileTimeStamp(marker) + 2;
  String named = Trim(ReadTextFile(marker));
  if (!named.empty()) {
    gTraceFile = named;
  } else {
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    gTraceFile = U16(platform::PrivateTempFolder() + "/" + name + ".sdbtracelog");
  }
}

// Appends one line; the file is created private to the user.
void AppendTraceLine(const String& fileName, const RawByteString& line) {
  // O_NOFOLLOW refuses a symbolic link at the path, and a new file gets mode 0600.
  int fd = ::open(U8(fileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) RaiseLastOSError(errno, u"SQL trace " + fileName);
  const bool written = platform::AppendRecord(fd, line.data(), line.size(), false);
  // errno is taken before close, which may change it.
  const int err = errno;
  ::close(fd);
  if (!written) RaiseLastOSError(err, u"SQL trace " + fileName);
}


}  // namespace

int32_t SDBLockTimeout() {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  ReadDebugSettings();
  return gLockTimeout;
}
bool SDBLogParamValues() {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  ReadDebugSettings();
  return gLogParamValues;
}
// Marks the settings as read, so a later lazy read cannot overwrite this value with the stored
// one.
void SetSDBLockTimeout(int32_t ms) {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  gSettingsRead = true;
  gLockTimeout = ms;
}
// Reads the settings first, so a later lazy read cannot overwrite the value set here.
void SetSDBLogParamValues(bool value) {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  ReadDebugSettings();
  gLogParamValues = value;
}
void SetSDBQueryEventHook(TSDBQueryEventHook hook) {
  std::lock_guard<std::mutex> guard(gTraceLock);
  gEventHook = std::move(hook);
}
// A file set here has no marker, so the deadline check never ends its trace.
void SetSDBTraceFile(const String& fileName) {
  std::lock_guard<std::mutex> guard(gTraceLock);
  gTraceInit = true;
  gTraceMarker.clear();
  gTraceFile = fileName;
}
String SDBTraceFile() {
  std::lock_guard<std::mutex> guard(gTraceLock);
  InitTrace();
  return gTraceFile;
}

// ---- timing file ----------------------------------------------------------------------

namespace {

// Writers are serialised by a spin lock: an event costs one short append.
std::atomic_flag gTimingSpin = ATOMIC_FLAG_INIT;
std::atomic<bool> gTimingsEnabled{false};
String gTimingFile;
bool gTimingFileTried = false;
std::vector<String> gTimingNames;

struct TimingSpinGuard {
  TimingSpinGuard() {
    while (gTimingSpin.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~TimingSpinGuard() { gTimingSpin.clear(std::memory_order_release); }
};

// A monotonic counter in nanoseconds stands in for the performance counter.
constexpr int64_t kTimingFrequency = 1000000000;
// Read before the spin lock is taken, so time spent waiting for other writers is not part of the
// stamp.
int64_t TimingCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first line of a new file holds the counter frequency in ticks per second. Exclusive creation
// fails when the file exists; otherwise an existing file is truncated.
bool CreateTimingFile(const std::string& path, bool exclusive) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0600);
  if (fd < 0) return false;
  const std::string first = std::to_string(kTimingFrequency) + "\r\n";
  const bool ok = write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size());
  close(fd);
  return ok;
}

// Tried once until ResetSDBTimings: beside the program, then in the private temporary folder, then
// under up to 100 fresh names built from the process id and an attempt number. When all of them
// fail, gTimingFile stays empty and events are dropped.
void OpenTimingFile() {
  gTimingFileTried = true;
  const std::string program = platform::ProgramPath();
  const size_t slash = program.rfind('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  if (CreateTimingFile(program + ".ts", false)) {
    gTimingFile = U16(program + ".ts");
    return;
  }
  std::string folder;
  try {
    folder = platform::PrivateTempFolder();
  } catch (...) {
    return;
  }
  if (CreateTimingFile(folder + name + ".ts", false)) {
    gTimingFile = U16(folder + name + ".ts");
    return;
  }
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = folder + stem + "_ts" + std::to_string(getpid()) + "_" + std::to_string(attempt);
    if (CreateTimingFile(candidate, true)) {
      gTimingFile = U16(candidate);
      return;
    }
  }
}

// A name is written quoted on its first event and as its index in gTimingNames after that.
// Example: the first start of "Q" writes S,"Q",<counter>, and its finish writes F,0,<counter>.
void WriteTimingEvent(const String& name, bool start) {
  const int64_t counter = TimingCounter();
  TimingSpinGuard guard;
  if (!gTimingFileTried) OpenTimingFile();
  if (gTimingFile.empty()) return;
  std::string line(start ? "S," : "F,");
  const auto it = std::find(gTimingNames.begin(), gTimingNames.end(), name);
  if (it == gTimingNames.end()) {
    gTimingNames.push_back(name);
    line += "\"" + U8(name) + "\"";
  } else {
    line += std::to_string(it - gTimingNames.begin());
  }
  line += "," + std::to_string(counter) + "\r\n";
  const int fd = open(U8(gTimingFile).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  (void)ok;  // a lost timing line never fails the statement
}

}  // namespace

void SetSDBTimingsEnabled(bool enabled) { gTimingsEnabled = enabled; }
bool SDBTimingsEnabled() { return gTimingsEnabled; }
String SDBTimingFileName() {
  TimingSpinGuard guard;
  return gTimingFile;
}
void ResetSDBTimings() {
  TimingSpinGuard guard;
  gTimingFile.clear();
  gTimingFileTried = false;
  gTimingNames.clear();
}

// ---- query --------------------------------------------------------------------------

TSDBQuery::TSDBQuery(TObject* /*owner*/) : FSQL(std::make_unique<TXStringList>()) {
  // Every change of the SQL text goes through SQLChangedHook.
  FSQL->OnChange = [this](TObject*) { SQLChangedHook(); };
}

// The active driver statement is closed and the driver query detached while the connection is
// still held; then the connection is released and the query deregistered. Close errors are
// swallowed and release errors logged.
TSDBQuery::~TSDBQuery() {
  FSQL->OnChange = nullptr;
  if (FLockCount > 0) SDBLogMessage(Format(u"TSDBQuery (%s) destroyed while locked: unbalanced Lock", {Name}));
  try {
    if (FCustomQuery && FCustomQuery->Active()) FCustomQuery->Close();
  } catch (...) {
  }
  DetachDriverQuery();
  if (FConnexion) {
    if (TCustomSDBConnection* cx = FCx.exchange(nullptr)) {
      try {
        FConnexion->Release(cx);
      } catch (const Exception& e) {
        SDBLogMessage(u"TSDBQuery.Destroy, " + e.ClassName() + u": " + e.Message());
      }
    }
    FConnexion->UnregisterQuery(this);
  }
  while (FLockCount-- > 0) FCritical.unlock();
}

void TSDBQuery::RaiseError(const String& reason) {
  String cls = FCustomQuery ? FCustomQuery->ClassName() : ClassName();
  throw ESDBException(
      Format(u"%s, %s / query name \"%s\", with SQL:\r\n%s", {cls, reason, Name, SQLText()}));
}

String TSDBQuery::SQLText() const { return FSQL->Text(); }
void TSDBQuery::SetSQLText(const String& text) { FSQL->SetText(text); }

// An alias is resolved on first use, and the query registers with the connexion found; an
// unresolved alias leaves the query unassigned.
TSDBConnexion* TSDBQuery::GetConnexion() {
  if (!FConnexion && !FAlias.empty()) {
    if (TSDBConnexion* c = SDBAliasConnexion(FAlias)) {
      FConnexion = c;
      c->RegisterQuery(this);
    }
  }
  if (!FConnexion) {
    // An alias that is missing may stand in a file the search would not trust.
    const String message = u"Connexion is not assigned";
    throw ESDBException(FAlias.empty() ? message : WithIgnoredSDBAliasesFiles(message));
  }
  return FConnexion;
}

// Refused while locked, since the held connection belongs to the old connexion; the driver query
// goes back to the old connexion's pool before the switch.
void TSDBQuery::SetConnexion(TSDBConnexion* connexion) {
  if (connexion == FConnexion) return;
  if (Locked()) RaiseError(u"has not been closed");
  DetachDriverQuery();
  if (FConnexion) FConnexion->UnregisterQuery(this);
  FConnexion = connexion;
  FAlias.clear();
  if (FConnexion) FConnexion->RegisterQuery(this);
}

void TSDBQuery::SetAlias(const String& alias) {
  if (Locked()) RaiseError(u"has not been closed");
  DetachDriverQuery();
  if (FConnexion) FConnexion->UnregisterQuery(this);
  FConnexion = nullptr;
  FAlias = alias;
}

// Called when the connexion goes away: the pointers are dropped without any release or delete.
void TSDBQuery::ConnexionDestroyed() {
  FCustomQuery = nullptr;  // the family that pooled it is gone with the connexion
  FCx = nullptr;
  FConnexion = nullptr;
}

// The held connection matches from any thread; the driver query's connection is consulted only on
// the owner thread.
bool TSDBQuery::UsesConnection(const TCustomSDBConnection* cx) const {
  if (!cx) return false;
  if (FCx.load() == cx) return true;
  if (FOwnerThread.load() != SDBCurrentThreadID()) return false;
  return FCustomQuery && FCustomQuery->GetConnexion() == cx;
}

void TSDBQuery::ConnectionGone() {
  DetachDriverQuery();
  FCx = nullptr;
}

int32_t& TSDBQuery::AutoTx() { return FConnexion->AutoTxCount(); }

// Recursive per thread: the first level takes a connection and deeper levels only count. A timeout
// of 0 uses SDBLockTimeout, 10000 ms by default. The adopted unique_lock frees the mutex when
// RaiseError or Acquire throws, and gives it up only just before the level is counted.
void TSDBQuery::Lock(uint32_t timeoutMSec) {
  if (!FCritical.try_lock()) {
    uint32_t timeout = timeoutMSec ? timeoutMSec : static_cast<uint32_t>(SDBLockTimeout());
    if (!FCritical.try_lock_for(std::chrono::milliseconds(timeout))) {
      String msg = Format(u"TSDBQuery (%s) lock timeout (%d)", {Name, static_cast<int64_t>(timeout)});
      SDBLogMessage(msg);
      throw ESDBException(msg);
    }
  }
  std::unique_lock<std::recursive_timed_mutex> held(FCritical, std::adopt_lock);
  if (FCustomQuery && FCustomQuery->Active()) RaiseError(u"has not been closed");
  if (FLockCount == 0) {
    FCx = GetConnexion()->Acquire();
    FOwnerThread = SDBCurrentThreadID();
  }
  (void)held.release();  // held until UnLock
  ++FLockCount;
}

// Any open statement is closed first and its close error logged; the last level detaches the
// driver query and releases the connection. The mutex is unlocked before any error is raised, so a
// failing UnLock still leaves its level.
void TSDBQuery::UnLock() {
  if (FLockCount <= 0 || FOwnerThread != SDBCurrentThreadID()) RaiseError(u"unbalanced UnLock");
  bool wasActive = false;
  try {
    wasActive = FCustomQuery && FCustomQuery->Active();
    if (wasActive) FCustomQuery->Close();
  } catch (const Exception& e) {
    SDBLogMessage(u"TSDBQuery.UnLock Close, " + e.ClassName() + u": " + e.Message());
  }
  if (wasActive) {
    FHasActiveRecord = harNo;
    FRowNum = -1;
  }
  --FLockCount;
  String error;
  if (FLockCount == 0) {
    DetachDriverQuery();
    FOwnerThread = 0;
    TCustomSDBConnection* cx = FCx.exchange(nullptr);
    if (cx && FConnexion) {
      try {
        FConnexion->Release(cx);
      } catch (const Exception& e) {
        error = e.Message();
      }
    }
  }
  FCritical.unlock();
  // Raised after the unlock: reaching UnLock with an open query is reported even though the query
  // was closed here.
  if (wasActive) RaiseError(u"unlock on opened query");
  if (!error.empty()) throw ESDBException(error);
}

// Alias errors are swallowed here, so the error raised below is the query's own message.
void TSDBQuery::CheckReady() {
  if (!FConnexion && !FAlias.empty()) {
    try {
      GetConnexion();
    } catch (const ESDBException&) {
    }
  }
  if (!FConnexion) RaiseError(u"connection not assigned");
  if (!Locked()) RaiseError(u"has not been locked before usage");
  // The lock holds the thread's connection; one given back meanwhile is bound again.
  if (!FCx && FOwnerThread == SDBCurrentThreadID()) FCx = FConnexion->Acquire();
}

// The query's own mode wins; the default follows the connexion, and is synchronous when there is
// none.
bool TSDBQuery::EffectiveSynch() {
  switch (FDebugSynchMode) {
    case qamSynchronous: return true;
    case qamAsynchronous: return false;
    default: return FConnexion ? FConnexion->DebugSynchMode() : true;
  }
}

// Needs a locked, ready query. If any setup step throws, giveBack unbinds the driver query and
// returns it to the pool. Once setup is complete, Dismiss keeps the query, which now holds the
// current SQL, so FSQLChanged is cleared.
void TSDBQuery::CreateDriverQuery() {
  if (FCustomQuery) return;
  CheckReady();
  TSDBHeldConnection cx(*FConnexion, u"CreateDriverQuery");
  TCustomSDBQuery* q = FConnexion->AllocateDriverQuery();
  // A driver query not taken goes back to the pool, off the connection.
  TSDBScopeExit giveBack([&] {
    q->SetCheckActiveRecord(nullptr);
    try {
      q->SetConnexion(nullptr);
    } catch (...) {
    }
    FConnexion->ReleaseDriverQuery(q);
  });
  q->SetConnexion(cx.Get());
  q->SetCheckActiveRecord([this] { CheckActiveRecord(); });
  q->MaxBlobSize = MaxBlobSize;
  q->MaxRowCount = static_cast<uint32_t>(MaxRowCount);
  q->Name = Name;
  q->DebugSynchMode = EffectiveSynch();
  q->FetchAllHint = FetchAllHint;
  q->SetSQL(FSQL->CommaText());
  giveBack.Dismiss();
  FCustomQuery = q;
  FSQLChanged = false;
}

// FCustomQuery is cleared before the steps that can throw, so the query counts as detached
// whatever they raise. Setup errors are logged, and the driver query still goes to the pool, or is
// deleted when no connexion is left.
void TSDBQuery::DetachDriverQuery() {
  TCustomSDBQuery* q = FCustomQuery;
  if (!q) return;
  FCustomQuery = nullptr;
  try {
    q->SetCheckActiveRecord(nullptr);
    if (q->Prepared()) q->UnPrepare();
    q->SetConnexion(nullptr);
  } catch (const Exception& e) {
    SDBLogMessage(u"TSDBQuery.Detach, " + e.ClassName() + u": " + e.Message());
  }
  if (FConnexion)
    FConnexion->ReleaseDriverQuery(q);
  else
    delete q;
}

void TSDBQuery::DetachOnConnexionLost() {
  if (!FCustomQuery) return;
  try {
    FCustomQuery->NotifyConnexionLost();
  } catch (const Exception& e) {
    SDBLogMessage(u"TSDBQuery.NotifyConnexionLost, " + e.ClassName() + u": " + e.Message());
  }
  DetachDriverQuery();
}

void TSDBQuery::LogLostLink(const char16_t* operation, const Exception& e) {
  SDBLogMessage(u"Lost DB connection " + FAlias + u" on " + operation + u" " + SQLText() + u" errmsg = " + e.Message());
}

// Logs the loss and renews the connexion's link; callers decide whether to retry.
void TSDBQuery::ReactToLostLink(const char16_t* operation, const Exception& e) {
  LogLostLink(operation, e);
  FConnexion->RecreateBrokenConnexion();
}

// Runs step. After a lost link outside a transaction, it rebuilds the driver query and runs step
// once more, letting a second failure through. The transaction state is read before step, because
// the lost link ends it. Other exceptions pass straight through.
template <class F>
void TSDBQuery::ReadyingStep(const char16_t* operation, F&& step) {
  const bool inTransaction = FConnexion && FConnexion->InTransaction();
  try {
    step();
    return;
  } catch (const stdsdb::ESDBLostConnexion& e) {
    if (!FConnexion) throw;
    ReactToLostLink(operation, e);
    if (inTransaction) throw;
  }
  DetachDriverQuery();
  CreateDriverQuery();
  step();
}

// Acts only when the SQL changed since the driver query last received it; a rebuild inside
// ReadyingStep already passes the new SQL, hence the check again inside the step.
void TSDBQuery::HandOverSQL() {
  if (!FSQLChanged || !FCustomQuery) return;
  ReadyingStep(u"Prepare", [this] {
    if (!FSQLChanged) return;  // a driver query made again received the SQL
    if (FCustomQuery->Prepared()) FCustomQuery->UnPrepare();
    FCustomQuery->MaxRowCount = static_cast<uint32_t>(MaxRowCount);
    FCustomQuery->SetSQL(FSQL->CommaText());
    FSQLChanged = false;
  });
}

void TSDBQuery::ReadyDriverQuery() {
  ReadyingStep(u"Prepare", [this] { CreateDriverQuery(); });
  HandOverSQL();
}

// The flag is set before any check raises, so the text, which is already changed, is still handed
// over on the next use.
void TSDBQuery::SQLChangedHook() {
  FSQLChanged = true;
  if (!Locked() && FConnexion && FConnexion->Opened()) RaiseError(u"has not been locked before SQL Change");
  // The statement of the earlier text is freed when the new one is handed
  // over: freeing it may meet a lost link, which only a use of the query may
  // report (a transaction gone with the link must not pass unnoticed).
  if (FCustomQuery && FCustomQuery->Active()) RaiseError(u"has not been closed");
}

// Remote exceptions get a short line; others add the SQL and, when enabled, the parameter values.
// A failure while reading the parameters never replaces the logged error.
void TSDBQuery::LogFailure(const char16_t* operation, const Exception& e) {
  if (e.InheritsFrom(&ESDBRemoteException::StaticClass())) {
    SDBLogMessage(Format(u"%s, %s", {e.ClassName(), e.Message()}));
    return;
  }
  String params;
  try {
    params = ParamsDebugString();
  } catch (...) {
  }
  SDBLogMessage(ClassName() + u"." + operation + u" (" + Name + u"): " + e.ClassName() + u", \"" + e.Message() +
                u"\"\r\n<<" + SQLText() + u">>\r\n" + params);
}

// Events are paired through FTimingsStarted: a second start before a finish, or a finish without a
// start, is ignored. The hook and the trace target are copied under gTraceLock, so the hook runs
// without that lock held.
void TSDBQuery::ReportEvent(bool start) {
  if (start) {
    if (FTimingsStarted) return;
    FTimingsStarted = true;
  } else {
    if (!FTimingsStarted) return;
    FTimingsStarted = false;
  }
  if (gTimingsEnabled) WriteTimingEvent(Name.empty() ? ClassName() : Name, start);
  TSDBQueryEventHook hook;
  String traceFile;
  {
    std::lock_guard<std::mutex> guard(gTraceLock);
    hook = gEventHook;
    InitTrace();
    if (!gTraceFile.empty() && !gTraceMarker.empty() && Now() > gTraceDeadline) {
      // Touching the marker extends the trace; a removed marker ends it. The
      // event that found the deadline passed is still written.
      traceFile = gTraceFile;
      if (FileExists(gTraceMarker)) gTraceDeadline = GetFileTimeStamp(gTraceMarker) + 2;
      if (Now() > gTraceDeadline) gTraceFile.clear();
    } else {
      traceFile = gTraceFile;
    }
  }
  if (hook) {
    try {
      hook(this, Name.empty() ? ClassName() : Name, start);
    } catch (const Exception& e) {
      SDBLogMessage(u"TSDBQuery event hook, " + e.ClassName() + u": " + e.Message());
    }
  }
  // The trace line's fields, in order: time, an empty field, name, alias, middleware, location,
  // the SQL on one line and masked, the masked parameters, and S or F.
  if (traceFile.empty()) return;
  try {
    TXStringList items;
    items.Add(FormatDateTime(u"yyyy-mm-dd hh:nn:ss:zzz", Now()));
    items.Add(u"");
    items.Add(Name);
    items.Add(FAlias);
    String sql = SQLText();
    for (char16_t& ch : sql)
      if (ch == u'\r' || ch == u'\n') ch = u' ';
    String mw, loc;
    if (FConnexion) {
      mw = FConnexion->Middleware();
      try {
        if (FConnexion->Opened()) loc = FConnexion->DBLocationString();
      } catch (...) {
      }
    }
    items.Add(mw);
    items.Add(loc);
    items.Add(MaskPasswordsInText(sql));
    String params;
    try {
      params = ParamsLogString();
    } catch (...) {
    }
    items.Add(MaskPasswordsInText(params));
    items.Add(start ? u"S" : u"F");
    AppendTraceLine(traceFile, U8(items.CommaText()) + "\r\n");
  } catch (const Exception& e) {
    // The statement's outcome stands; a trace that cannot be written is only logged.
    SDBLogMessage(u"SQL trace, " + e.ClassName() + u": " + e.Message());
  }
}

void TSDBQuery::Open(const String& sql) {
  SetSQLText(sql);
  Open();
}

// Each failure closes the start event before rethrowing; a successful open leaves the event open
// until Close.
void TSDBQuery::Open() {
  if (FCustomQuery && FCustomQuery->Active()) RaiseError(u"has not been closed");
  CheckReady();
  BeforeStatement();
  ReportEvent(true);
  try {
    ReadyDriverQuery();
    FCustomQuery->MaxBlobSize = MaxBlobSize;
    FCustomQuery->MaxRowCount = static_cast<uint32_t>(MaxRowCount);
    FCustomQuery->DebugSynchMode = EffectiveSynch();
    try {
      FCustomQuery->Open(AutoTx());
    } catch (const stdsdb::ESDBLostConnexion& e) {
      // Reported after the renewal; a read is not tried again.
      ReactToLostLink(u"Open", e);
      throw;
    }
    // Row counting restarts at 0, and the first Step stays on the current row; whether a record
    // exists is left for Eof to decide.
    FRowNum = 0;
    FFirstStep = true;
    FHasActiveRecord = harUnknown;
  } catch (const stdsdb::ESDBLostConnexion&) {
    ReportEvent(false);
    throw;
  } catch (const Exception& e) {
    LogFailure(u"Open", e);
    ReportEvent(false);
    throw;
  }
}

void TSDBQuery::ExecSQL() {
  if (FCustomQuery && FCustomQuery->Active()) RaiseError(u"has not been closed");
  CheckReady();
  if (FConnexion->ReadOnly()) RaiseError(u"ExecSQL on a connection opened in READ ONLY mode");
  BeforeStatement();
  ++FConnexion->ExecSQLCount;
  ReportEvent(true);
  // Read before the statement runs, because a lost link ends the transaction.
  const bool inTransaction = FConnexion->InTransaction();
  auto finish = [this] {
    FConnexion->Touch();
    ReportEvent(false);
  };
  try {
    ReadyDriverQuery();
    FCustomQuery->BypassQueryLog = BypassQueryLog;
    try {
      FCustomQuery->ExecSQL(AutoTx());
    } catch (const stdsdb::ESDBLostConnexion& e) {
      LogLostLink(u"ExecSQL", e);
      // The driver query keeps its parameter values across the recreation:
      // it is taken off the connexion and bound again to the renewed link.
      TCustomSDBQuery* keep = FCustomQuery;
      FCustomQuery = nullptr;
      if (keep) {
        try {
          keep->NotifyConnexionLost();
          keep->SetConnexion(nullptr);
        } catch (...) {
        }
      }
      FConnexion->RecreateBrokenConnexion();
      if (inTransaction) {
        // The server rolled back the work done earlier in the transaction:
        // running this statement alone would commit half of it.
        if (keep) FConnexion->ReleaseDriverQuery(keep);
        throw;
      }
      // Outside a transaction, the kept driver query is bound to a freshly held connection, and
      // dropKept returns it to the pool if binding throws; without a kept query a new one is made.
      if (keep) {
        TSDBScopeExit dropKept([&] { FConnexion->ReleaseDriverQuery(keep); });
        {
          TSDBHeldConnection cx(*FConnexion, u"ExecSQL");
          keep->SetConnexion(cx.Get());
        }
        dropKept.Dismiss();
        FCustomQuery = keep;
      } else {
        CreateDriverQuery();
      }
      HandOverSQL();
      FCustomQuery->BypassQueryLog = BypassQueryLog;
      FCustomQuery->ExecSQL(AutoTx());
    }
  } catch (const Exception& e) {
    // Lost-link failures were already logged by LogLostLink; finish touches the connexion and
    // closes the event on every outcome.
    if (!e.InheritsFrom(&stdsdb::ESDBLostConnexion::StaticClass())) LogFailure(u"ExecSQL", e);
    finish();
    throw;
  }
  finish();
}

// If Open throws, the lock just taken is undone.
void TSDBQuery::LockOpen() {
  Lock(0);
  TSDBScopeExit unlockOnFailure([this] { UnLock(); });
  Open();
  unlockOnFailure.Dismiss();
}

void TSDBQuery::LockOpen(const String& sql) {
  Lock(0);
  TSDBScopeExit unlockOnFailure([this] { UnLock(); });
  Open(sql);
  unlockOnFailure.Dismiss();
}

void TSDBQuery::CloseUnLock() {
  // UnLock runs even when Close throws, and Close raises when the query was not open.
  TSDBScopeExit unlock([this] { UnLock(); });
  Close();
}

// Row state is reset before the check, so it is cleared even when the query was not open.
void TSDBQuery::Close() {
  FHasActiveRecord = harNo;
  FRowNum = -1;
  if (!FCustomQuery || !FCustomQuery->Active()) RaiseError(u"has not been opened");
  FCustomQuery->Close();
  if (FConnexion) FConnexion->Touch();
  ReportEvent(false);
}

bool TSDBQuery::Active() { return FCustomQuery && FCustomQuery->Active(); }

// Example: with MaxRowCount 3, after three Next calls FRowNum is 3 and Eof returns true without
// asking the driver.
bool TSDBQuery::Eof() {
  if (!Active()) RaiseError(u"has not been opened");
  if (MaxRowCount > 0 && FRowNum >= MaxRowCount) {
    FHasActiveRecord = harNo;
    return true;
  }
  FHasActiveRecord = harYes;
  bool r = FCustomQuery->Eof();
  if (r) FHasActiveRecord = harNo;
  return r;
}

void TSDBQuery::Next() {
  if (MaxRowCount > 0 && FRowNum >= MaxRowCount) RaiseError(u"EOF reached");
  if (!Active()) RaiseError(u"has not been opened");
  BeforeStatement();
  FCustomQuery->Next();
  ++FRowNum;
  FHasActiveRecord = harUnknown;
}

// The first call after Open stays on the first row, so a read loop is written as while (q.Step())
// { ... }.
bool TSDBQuery::Step() {
  if (FFirstStep)
    FFirstStep = false;
  else
    Next();
  return !Eof();
}

void TSDBQuery::UnPrepare() {
  if (FCustomQuery && FCustomQuery->Prepared()) FCustomQuery->UnPrepare();
}

bool TSDBQuery::Prepared() { return FCustomQuery && FCustomQuery->Prepared(); }

// An unknown row state is settled by asking Eof; an inactive query has no record.
void TSDBQuery::CheckActiveRecord() {
  if (FHasActiveRecord == harUnknown) {
    if (Active())
      Eof();
    else
      FHasActiveRecord = harNo;
  }
  if (FHasActiveRecord != harYes) RaiseError(u"no active record");
}

// ---- parameters -----------------------------------------------------------------------

void TSDBQuery::ReadyForParams(bool refuseActive) {
  // A start event is reported when no driver query exists yet; Open's own start is then ignored by
  // ReportEvent's pairing.
  if (!FCustomQuery) ReportEvent(true);
  ReadyingStep(u"Prepare", [this] { CreateDriverQuery(); });
  if (refuseActive && FCustomQuery->Active()) RaiseError(u"has not been closed");
  HandOverSQL();
}

TSDBParam* TSDBQuery::FindParam(const String& name) {
  ReadyForParams(true);
  TSDBParam* p = nullptr;
  ReadyingStep(u"DescribeParams", [&] { p = FCustomQuery->FindParam(name); });
  return p;
}

TSDBParam& TSDBQuery::ParamByName(const String& name) {
  TSDBParam* p = FindParam(name);
  if (!p) RaiseError(Format(u"Unknown parameter \"%s\"", {name}));
  return *p;
}

TSDBParam* TSDBQuery::ParamByIndex(int32_t index) {
  ReadyForParams(true);
  TSDBParam* p = nullptr;
  ReadyingStep(u"DescribeParams", [&] { p = FCustomQuery->ParamByIndex(index); });
  return p;
}

int32_t TSDBQuery::ParamsCount() {
  ReadyForParams(false);
  int32_t n = 0;
  ReadyingStep(u"DescribeParams", [&] { n = FCustomQuery->ParamCount(); });
  return n;
}

String TSDBQuery::ParamsDebugString() {
  // Empty unless parameter logging is on and a driver query exists; otherwise one masked
  // name=value line per parameter.
  if (!SDBLogParamValues() || !FCustomQuery) return {};
  String r;
  for (int32_t i = 0, n = FCustomQuery->ParamCount(); i < n; ++i) {
    TSDBParam* p = FCustomQuery->ParamByIndex(i);
    if (p) r += p->ParamName() + u"=" + p->GetStrDebugValue() + u"\r\n";
  }
  return MaskPasswordsInText(r);
}

String TSDBQuery::ParamsLogString() {
  TXStringList lines;
  lines.SetText(ParamsDebugString());
  for (int i = lines.Count(); i-- > 0;)
    if (lines[i].empty()) lines.Delete(i);
  return lines.CommaText();
}

void TSDBQuery::SetInt64Param(const String& name, int64_t value) { ParamByName(name).SetAsInt64(value); }
void TSDBQuery::SetID64Param(const String& name, TID64 value) {
  TSDBParam& p = ParamByName(name);
  // An ID of 0 or below is stored as a NULL of type Int64.
  if (value.ID <= 0) {
    p.SetType(SDBftInt64);
    p.SetNull();
  } else {
    p.SetAsInt64(value.ID);
  }
}
void TSDBQuery::SetStringParam(const String& name, const String& value) { ParamByName(name).SetAsString(value); }
void TSDBQuery::SetBlobParam(const String& name, const RawByteString& value) { ParamByName(name).SetAsBlob(value); }
void TSDBQuery::SetBlobTextParam(const String& name, const String& value) {
  // Non-empty text is stored as UTF-8 behind a byte order mark, which GetBlobTextField uses to
  // tell UTF-8 from ANSI.
  ParamByName(name).SetAsBlob(value.empty() ? RawByteString() : "\xEF\xBB\xBF" + U8(value));
}

// ---- fields ---------------------------------------------------------------------------

TSDBField* TSDBQuery::FindField(const String& name) {
  if (!Active()) RaiseError(u"has not been opened");
  return FCustomQuery->FindField(name);
}
TSDBField& TSDBQuery::FieldByName(const String& name) {
  TSDBField* f = FindField(name);
  if (!f) RaiseError(u"unknown field " + name);
  return *f;
}
TSDBField* TSDBQuery::FieldByIndex(int32_t index) {
  if (!Active()) RaiseError(u"has not been opened");
  return FCustomQuery->FieldByIndex(index);
}
int32_t TSDBQuery::FieldsCount() {
  if (!Active()) RaiseError(u"has not been opened");
  return FCustomQuery->FieldCount();
}
String TSDBQuery::GetStringField(const String& name) { return FieldByName(name).AsString(); }
RawByteString TSDBQuery::GetBlobField(const String& name) { return FieldByName(name).AsBlob(); }
String TSDBQuery::GetBlobTextField(const String& name) {
  RawByteString b = FieldByName(name).AsBlobData();
  // Without the mark, the bytes are read as ANSI text.
  if (b.starts_with("\xEF\xBB\xBF")) return Utf8ToUtf16(std::string_view(b).substr(3));
  return AnsiToString(b);
}

}  // namespace olvarn
