// The connection component: a middleware name and a parameter list, a
// connection family while open, and one driver connection per calling
// thread, bound while a transaction or a locked query needs it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/object.h"
#include "core/types.h"
#include "core/x_string_list.h"
#include "data/sdb_middleware.h"
#include "data/std_sdb.h"

namespace olvarn {

// The facade's exception (the driver layer's class of that name is
// stdsdb::ESDBException; ESDBError is the parent of both).
class ESDBException : public ESDBError {
  OLVARN_EXCEPTION_BODY(ESDBException, ESDBError)
 public:
  // "<class>, <code as 8 hex digits>: <message>", or "<class>: <message>" for code 0.
  static ESDBException CreateWrap(const Exception& E, uint32_t errorCode = 0);
};
// An error reported by a remote server (shorter log line).
class ESDBRemoteException : public ESDBException {
  OLVARN_EXCEPTION_BODY(ESDBRemoteException, ESDBException)
};

class TSDBQuery;
class TSDBHeldConnection;

class TSDBConnexion : public TObject {
  OLVARN_CLASS(TSDBConnexion)
 public:
  explicit TSDBConnexion(TObject* owner = nullptr);
  // For an alias: no owner, SpawnedByAlias.
  static std::unique_ptr<TSDBConnexion> CreateForAlias();
  // Rolls back the calling thread's transaction and closes, logging instead of raising.
  ~TSDBConnexion() override;
  TSDBConnexion(const TSDBConnexion&) = delete;
  TSDBConnexion& operator=(const TSDBConnexion&) = delete;

  String Name;
  TObject* Owner() const { return FOwner; }

  void Open();
  // Refuses, before changing anything, while a registered query is locked:
  // "Closing connexion while there is a locked query Name \"%s\" and Sql :%s ".
  void Close();
  void SetConnected(bool value);
  bool Opened() const { return FOpened; }
  bool Connected() const { return FOpened; }

  const String& Middleware() const { return FMiddleware; }
  void SetMiddleware(const String& value);
  TXStringList& Params() { return *FParams; }
  void SetParams(const TXStringList& list);
  bool ReadOnly() const { return FReadOnly; }
  bool ParamsChanged() const { return FParamsChanged; }
  bool DebugSynchMode() const { return FDebugSynchMode; }
  void SetDebugSynchMode(bool value) { FDebugSynchMode = value; }
  int32_t MaxConcurrent = -1;
  uint32_t MaxWaitingTime = 5000;
  // Local date and time of the last action. Touch stamps it on every
  // statement: the stamp is taken cheaply and turned into local time when read.
  TDateTime LastActionTime() const { return LocalDateTimeOfUnixMilliSeconds(FLastActionMs); }
  void Touch() { FLastActionMs = UnixMilliSecondsNow(); }
  TCustomSDBConnectionFamily* ConnexionFamily() const { return FFamily; }
  bool SpawnedByAlias() const { return FSpawnedByAlias; }
  int32_t ExecSQLCount = 0;
  int32_t& AutoTxCount() { return FAutoTxCount; }
  std::function<void(TSDBConnexion* sender)> OnConnectionRecreated;

  // The calling thread's driver connection with one more use; "Connexion isn't open." when closed.
  TCustomSDBConnection* Acquire();
  // The calling thread's bound connection with one more use, or nullptr.
  TCustomSDBConnection* AcquireCurrent();
  // One use less; the last use gives the connection back to the family.
  void Release(TCustomSDBConnection*& cx);
  // The driver connections bound to threads here, as they stand.
  std::vector<TCustomSDBConnection*> UsedCx();

  void StartTransaction(TSDBTransactionMode mode = tmNormal);
  void Commit();
  void Rollback();
  String SavePoint();
  bool InTransaction();
  void RollbackAllThreads();

  TDBEngine DBEngine();
  String DBLocationString();
  RawByteString Encrypt(const RawByteString& data, bool encrypt);
  TGUID QueryLogCheckpoint(const String& requester);
  virtual String QueryLogDatabaseName() { return {}; }

  String FieldDefs(const String& tableName);
  String IndexDefs(const String& tableName);
  void GetIndexDefs(const String& tableName, TXStringList& list);
  String ForeignKeyDefs(const String& tableName);
  String ReferencedByTables(const String& tableName);
  String PrimaryKeyDef(const String& tableName);
  String CheckConstraintsDefs(const String& tableName);
  String TriggersDefs(const String& tableName);
  String TableNames(bool sys);
  String SequenceNames(bool sys);
  String SequenceProps(const String& sequenceName);
  std::unique_ptr<std::vector<int64_t>> SequenceGenerate(const String& sequenceName, int32_t nb);
  void SequenceSet(const String& sequenceName, int64_t newValue);

  void RecreateBrokenConnexion();

  // For TSDBQuery.
  void RegisterQuery(TSDBQuery* query);
  void UnregisterQuery(TSDBQuery* query);
  TCustomSDBQuery* AllocateDriverQuery();
  void ReleaseDriverQuery(TCustomSDBQuery* query);

  // Process-wide: a hook called after every recreation (set by the database tools).
  static void SetRecreatedHook(std::function<void(TSDBConnexion*)> hook);
  static void AddRollbackCallback(std::function<void(TSDBConnexion*)> callback);
  static void ClearRollbackCallbacks();

 private:
  void ParamsChangedHook();
  // "Cannot open the connexion "<name>" (<middleware>, SERVER_NAME=...): <engine message>",
  // passwords masked.
  String OpenFailureText(const String& engineMessage) const;
  void DoClose(bool destroying);
  TCustomSDBConnection* BoundForThread(uint32_t thread);
  template <class F>
  auto WithRetry(const String& operation, F&& call) -> decltype(call(std::declval<TCustomSDBConnection*>()));
  void UsedCxRemove(TCustomSDBConnection* cx);
  // The use that an open transaction holds on its connection is counted once
  // per connection, whatever the driver reports after a failed end.
  bool HoldsTransactionUse(TCustomSDBConnection* cx);
  void DropTransactionUse(TCustomSDBConnection* cx);
  // Ends the calling thread's transaction by the driver's Commit or RollBack.
  void EndTransaction(bool commit);
  // Release that logs "TSDBConnexion.<operation> Release, <class>: <message>"
  // instead of raising (used while another error passes).
  void ReleaseLogged(TCustomSDBConnection*& cx, const char16_t* operation) noexcept;
  // The end of a thread that bound a connection: on that thread, its bound
  // connections of every connexion still alive are rolled back and given back
  // to their families, errors logged.
  struct TThreadEndSentinel;
  static void NoteThreadBinding();
  static void ReleaseEndedThread(uint32_t thread) noexcept;
  void ReleaseThreadBindings(uint32_t thread) noexcept;
  friend class TSDBHeldConnection;

  TObject* FOwner;
  String FMiddleware;
  std::unique_ptr<TXStringList> FParams;
  bool FReadOnly = false;
  bool FParamsChanged = false;
  bool FDebugSynchMode = true;
  bool FOpened = false;
  bool FSpawnedByAlias = false;
  bool FInHook = false;
  int64_t FLastActionMs = 0;
  TCustomSDBConnectionFamily* FFamily = nullptr;
  int32_t FAutoTxCount = 0;
  String FDBLocation;
  std::recursive_mutex FCritical;
  std::vector<TSDBQuery*> FQueries;
  std::vector<TCustomSDBConnection*> FUsedCx;
  std::vector<TCustomSDBConnection*> FTransactionUses;  // bound connections holding a transaction's use
};

// The calling thread's driver connection of a connexion held for a scope:
// Acquire when made, one Release when the scope ends or at Release(), on every
// road out. An error of the release goes to the caller on a normal road out;
// while an exception leaves the scope, that one is reported and the release's
// error is logged ("TSDBConnexion.<operation> Release, ...", passwords masked)
// and dropped: the rule of TScopeExit, in the facade's log line.
class TSDBHeldConnection {
 public:
  TSDBHeldConnection(TSDBConnexion& connexion, const char16_t* operation)
      : FConnexion(connexion), FOperation(operation), FConnection(connexion.Acquire()) {}
  ~TSDBHeldConnection() noexcept(false);
  TSDBHeldConnection(const TSDBHeldConnection&) = delete;
  TSDBHeldConnection& operator=(const TSDBHeldConnection&) = delete;

  TCustomSDBConnection* Get() const { return FConnection; }
  TCustomSDBConnection* operator->() const { return FConnection; }
  // Gives the connection back now; an error of the release goes to the caller.
  void Release() { FConnexion.Release(FConnection); }

 private:
  TSDBConnexion& FConnexion;
  const char16_t* FOperation;
  TCustomSDBConnection* FConnection;
  int FUncaught = std::uncaught_exceptions();
};

// The clear text of a PASSWORD value: "!!" (base64, RC5-CBC, UTF-8),
// "!64}@" (base64, RC5-CBC, ANSI), "!}@" (ANSI bytes, RC5-CBC, ANSI); any
// other text unchanged.
String DecodeSDBPassword(const String& text);
// The password key: base64 text of 64 bytes, key PasswordKey of section SDB
// of the settings file, read once on first use. Hosts and tests may set it.
void SetSDBPasswordKeyText(const String& base64Text);
RawByteString SDBPasswordKey();

// What the data layer frees when the process ends (the alias registry and the
// connexions it owns). It runs from an exit handler registered after the first
// open of each middleware, so it runs before the statics that the driver's
// library and its loading created are destroyed, whether or not the program
// freed anything itself.
void SetSDBExitCleanup(void (*cleanup)());
// Called at the process's end before that clean-up, while every connexion is
// still open: a layer above ends the work that other threads still do on
// them (a run behind its window is stopped and awaited).
void SetSDBBeforeExitCleanup(void (*beforeCleanup)());

// Log line through the error log with every PASSWORD / PWD value masked.
void SDBLogMessage(const String& text);

}  // namespace olvarn
