// The Firebird/InterBase driver connection of the data-access layer: one
// attachment and one transaction per driver connection, metadata and
// generators. Reached under the middleware names "FDB" and "IBX".
#pragma once

#include <memory>

#include "data/firebird/fdb_database.h"
#include "data/std_sdb.h"

namespace olvarn {

class TFDBSQL;

// Settings-file section and key of the password used when an alias gives none.
// The delivered value is in the settings file the installation ships; nothing
// is built in.
inline constexpr const char16_t* FDBSettingsSection = u"FDB";
inline constexpr const char16_t* FDBDefaultPasswordKey = u"DefaultPassword";
String FDBDefaultPassword();

class TSDBFDBConnection : public TCustomSDBConnection {
  OLVARN_CLASS(TSDBFDBConnection)
 public:
  TSDBFDBConnection();
  ~TSDBFDBConnection() override;

  void DoOpen() override;
  void DoClose() override;
  bool Connected() override;
  void CloseBrokenConnexion() override;
  void BeforeRelease() override;
  void StartTransaction(TSDBTransactionMode mode) override;
  String SavePoint() override;
  void Commit() override;
  void RollBack() override;
  void RollbackToSavePoint(const String& name) override;
  void ReleaseSavePoint(const String& name) override;
  bool InTransaction() override;
  void SetParams(const String& commaText) override;
  TDBEngine DBEngine() override { return dbFireBird; }
  String DBLocationString() override;
  String HTMLAliasDocumentation() const override;

  String TableNames(bool sys) override;
  String IndexDefs(const String& tableName) override;
  String FieldDefs(const String& tableName) override;
  String ForeignKeyDefs(const String& tableName) override;
  String ReferencedByTables(const String& tableName) override;
  String CheckConstraintsDefs(const String& tableName) override;
  String TriggersDefs(const String& tableName) override;
  String SequenceNames(bool sys) override;
  String SequenceProps(const String& sequenceName) override;
  std::unique_ptr<std::vector<int64_t>> SequenceGenerate(const String& sequenceName, int32_t nb) override;
  void SequenceSet(const String& sequenceName, int64_t newValue) override;

  // -- for the query class
  // Reads CharsetName when it is not known yet.
  void EnsureCharset();
  // Whether the attachment is there but no longer answers: a cheap information
  // request fails with a lost-link status.
  bool AttachmentLost() noexcept;
  // Whether the server accepts "select first"; probed once per open.
  bool CanUseSelectFirst();
  // Raises ESDBLostConnexion with E's message when its status codes tell of
  // a broken link (FDBErrorMeansLostLink), or when E is an error of the server
  // and the attachment no longer answers (AttachmentLost); the transaction that
  // went with the link is dropped first, so InTransaction() is false
  // afterwards. Returns otherwise (the caller raises E again). Every failure of
  // the driver that may come from the link goes through here.
  void CheckLostConnexion(const Exception& E);
  // The same for whatever is being handled (call inside a catch block).
  void CheckLostConnexion(std::exception_ptr e);

  TFDBDatabase* DataBase() const { return FDataBase.get(); }
  TFDBTransaction* Transaction() const { return FTransaction.get(); }
  bool AutoStartedTrans() const { return FAutoStartedTrans; }
  void SetAutoStartedTrans(bool value) { FAutoStartedTrans = value; }
  int32_t AutoCount() const { return FAutoCount; }
  void SetAutoCount(int32_t value) { FAutoCount = value; }
  const String& CharsetName() const { return FCharsetName; }
  int32_t SupportsSelectFirst() const { return FSupportsSelectFirst; }
  const String& LastParams() const { return FLastParams; }
  // n < 1 removes lock_timeout from the transaction parameters.
  void SetLockTimeout(int32_t n);

 private:
  void CreateObjects();
  // Forgets a transaction whose link is gone (no call can end it any more).
  void DropLostTransaction() noexcept;
  // Starts Transaction when it is not active (lost links mapped); true when started here.
  bool StartOwnTransaction(bool readOnly);
  // Ends a transaction started by StartOwnTransaction.
  void EndOwnTransaction(bool started, bool commit) noexcept(false);
  // One-column statement, every row's first column trimmed, sorted comma text.
  // `param` (when not empty) is bound to the statement's only parameter.
  String MetadataCommaText(const String& sql, const String& param = {}, bool hasParam = false);
  void ExecuteOnDatabase(const String& sql);

  std::unique_ptr<TFDBDatabase> FDataBase;
  std::unique_ptr<TFDBTransaction> FTransaction;
  bool FAutoStartedTrans = false;
  int32_t FAutoCount = 0;
  int32_t FSupportsSelectFirst = 0;
  String FCharsetName;
  String FLastParams;
};

// The former middleware name of the same driver.
class TSDBIBXConnexion : public TSDBFDBConnection {
  OLVARN_CLASS(TSDBIBXConnexion)
 public:
  String HTMLAliasDocumentation() const override;
};

// The status codes that mean the link to the database is gone: the network
// errors (isc_network_error, isc_net_read_err, isc_net_write_err,
// isc_net_server_shutdown), a lost or killed attachment (isc_conn_lost,
// isc_lost_db_connection, isc_att_shutdown, isc_bad_db_handle) and a database
// shut down (isc_shutdown, isc_shutinprog).
extern const int32_t FDBLostLinkStatusCodes[10];
// Whether E is a client-layer error whose status vector holds one of them.
bool FDBErrorMeansLostLink(const Exception& E);

// Checks a generator name before it goes into a statement: a regular
// identifier (letter, then letters, digits, '_' or '$') or a double-quoted one
// (inner quotes doubled) is returned as it stands; anything else raises the
// driver-layer ESDBException "Invalid identifier \"%s\"".
String CheckedFDBIdentifier(const String& name);

// The location of a database name as the pools compare it: host ":" path.
String FDBLocationString(const String& databaseName);

// Sets the processor's floating-point control word to 0x133F (all exceptions
// masked, round to nearest), as the client library may leave it changed.
void ResetFPUControlWord();

}  // namespace olvarn
