// The query component: all SQL goes through it. A query must be locked by
// the thread that uses it; the lock binds that thread's driver connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/id64.h"
#include "core/object.h"
#include "core/types.h"
#include "core/x_string_list.h"
#include "data/sdb_connexion.h"
#include "data/std_sdb.h"

namespace olvarn {

enum TSDBHasActiveRecord : uint8_t { harNo, harYes, harUnknown };
enum TSDBQueryAsynchMode : uint8_t { qamDefault, qamSynchronous, qamAsynchronous };

// Process-wide settings of section "Debug", read once on first use.
int32_t SDBLockTimeout();
bool SDBLogParamValues();
// For hosts and tests: replace the values read from the settings file.
void SetSDBLockTimeout(int32_t milliseconds);
void SetSDBLogParamValues(bool value);

// A call made on this thread before every statement a query issues (Open,
// ExecSQL) and before every row it fetches (Next), while the scope lives:
// what it raises leaves the statement unissued and goes to the query's
// caller (a run stops there when asked to). One per thread; the previous one
// comes back when the scope ends.
class TStatementHookScope {
 public:
  explicit TStatementHookScope(std::function<void()> hook);
  ~TStatementHookScope();
  TStatementHookScope(const TStatementHookScope&) = delete;
  TStatementHookScope& operator=(const TStatementHookScope&) = delete;

 private:
  std::function<void()> FHook;
  const std::function<void()>* FPrevious;
};
// Calls this thread's statement hook, if any (before a commit of its own).
void RunStatementHook();

class TSDBQuery : public TObject {
  OLVARN_CLASS(TSDBQuery)
 public:
  explicit TSDBQuery(TObject* owner = nullptr);
  // Logs "unbalanced Lock" instead of raising while still locked.
  ~TSDBQuery() override;
  TSDBQuery(const TSDBQuery&) = delete;
  TSDBQuery& operator=(const TSDBQuery&) = delete;

  String Name;

  // timeoutMSec 0: SDBLockTimeout. Raises "TSDBQuery (%s) lock timeout (%d)".
  void Lock(uint32_t timeoutMSec = 0);
  void UnLock();
  bool Locked() const { return FLockCount > 0; }
  int32_t LockCount() const { return FLockCount; }

  void Open();
  void Open(const String& sql);
  void Close();
  bool Active();
  bool Eof();
  void Next();
  bool Step();
  void ExecSQL();
  void LockOpen();
  void LockOpen(const String& sql);
  void CloseUnLock();
  void UnPrepare();
  bool Prepared();
  void CheckActiveRecord();

  TSDBParam* FindParam(const String& name);
  TSDBParam& ParamByName(const String& name);
  TSDBParam* ParamByIndex(int32_t index);
  int32_t ParamsCount();
  String ParamsDebugString();
  String ParamsLogString();
  void SetInt64Param(const String& name, int64_t value);
  void SetID64Param(const String& name, TID64 value);
  void SetStringParam(const String& name, const String& value);
  void SetBlobParam(const String& name, const RawByteString& value);
  void SetBlobTextParam(const String& name, const String& value);

  TSDBField* FindField(const String& name);
  TSDBField& FieldByName(const String& name);
  TSDBField* FieldByIndex(int32_t index);
  int32_t FieldsCount();
  String GetStringField(const String& name);
  RawByteString GetBlobField(const String& name);
  String GetBlobTextField(const String& name);

  // Raises "Connexion is not assigned" when neither a connexion nor a resolvable alias is there.
  TSDBConnexion* GetConnexion();
  TSDBConnexion* Connexion() const { return FConnexion; }
  void SetConnexion(TSDBConnexion* connexion);
  const String& Alias() const { return FAlias; }
  void SetAlias(const String& alias);
  TXStringList& SQL() { return *FSQL; }
  String SQLText() const;
  void SetSQLText(const String& text);

  int32_t MaxBlobSize = 0;
  int32_t MaxRowCount = 0;
  int32_t RowNum() const { return FRowNum; }
  TSDBHasActiveRecord HasActiveRecord() const { return FHasActiveRecord; }
  TSDBQueryAsynchMode DebugSynchMode() const { return FDebugSynchMode; }
  void SetDebugSynchMode(TSDBQueryAsynchMode value) { FDebugSynchMode = value; }
  bool BypassQueryLog = false;
  bool FetchAllHint = false;
  TCustomSDBQuery* CustomQuery() const { return FCustomQuery; }

  // For the connexion.
  void DetachOnConnexionLost();
  void DetachDriverQuery();
  void ConnexionDestroyed();
  // Whether this query holds the driver connection or has its driver query on it
  // (asked under the connexion's lock; another thread's query is only asked for
  // the connection it holds).
  bool UsesConnection(const TCustomSDBConnection* cx) const;
  // The connection goes back to its family: the driver query is detached and
  // the connection forgotten; a locked query binds one again on its next use.
  void ConnectionGone();

 private:
  [[noreturn]] void RaiseError(const String& reason);
  void CheckReady();
  void CreateDriverQuery();
  void HandOverSQL();
  // The driver query made when missing and given a changed SQL.
  void ReadyDriverQuery();
  // The same before a parameter access (refused on an open query when asked).
  void ReadyForParams(bool refuseActive);
  // A step that readies the driver query (its creation, the hand-over of a
  // changed SQL, the description of the parameters). A lost link met there
  // renews the connexion; outside a transaction the driver query is made
  // again and the step tried once more, inside one the loss is raised: the
  // transaction went with the link.
  template <class F>
  void ReadyingStep(const char16_t* operation, F&& step);
  // The one reaction to a lost link: the "Lost DB connection" line, then the
  // connexion renewed (which detaches the driver queries on the link).
  void LogLostLink(const char16_t* operation, const Exception& e);
  void ReactToLostLink(const char16_t* operation, const Exception& e);
  void SQLChangedHook();
  bool EffectiveSynch();
  void LogFailure(const char16_t* operation, const Exception& e);
  void ReportEvent(bool start);
  int32_t& AutoTx();

  std::unique_ptr<TXStringList> FSQL;
  String FAlias;
  TSDBConnexion* FConnexion = nullptr;
  TCustomSDBQuery* FCustomQuery = nullptr;
  std::atomic<TCustomSDBConnection*> FCx{nullptr};
  std::atomic<int32_t> FLockCount{0};
  std::atomic<uint32_t> FOwnerThread{0};
  int32_t FRowNum = -1;
  std::recursive_timed_mutex FCritical;
  TSDBHasActiveRecord FHasActiveRecord = harNo;
  bool FSQLChanged = false;
  bool FFirstStep = false;
  TSDBQueryAsynchMode FDebugSynchMode = qamDefault;
  bool FTimingsStarted = false;
};

// The SQL trace and the query-event hook.
using TSDBQueryEventHook = std::function<void(TSDBQuery* query, const String& name, bool start)>;
void SetSDBQueryEventHook(TSDBQueryEventHook hook);
// The trace file; empty switches the trace off. Lines are appended as UTF-8.
void SetSDBTraceFile(const String& fileName);
String SDBTraceFile();

// The timing file: off unless switched on. On first use after switching on,
// "<program path>.ts" is created (else "<temporary folder>/<program>.ts", else
// a new temporary file "<program>_ts..."); its first line is the counter's
// frequency, then one line per start ("S") or finish ("F") event: the letter,
// the query name in double quotes the first time it is seen and its index in
// the list of names afterwards, and the counter. Lines end with CR LF.
void SetSDBTimingsEnabled(bool enabled);
bool SDBTimingsEnabled();
// Where the timing file went (empty before its first line); for tests.
String SDBTimingFileName();
// Forgets the file and the names (switching off keeps them).
void ResetSDBTimings();

}  // namespace olvarn

