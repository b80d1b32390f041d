// Attachments and transactions of the Firebird client layer.
#pragma once

#include <memory>
#include <vector>

#include "core/object.h"
#include "data/firebird/fdb_client.h"
#include "data/firebird/fdb_params.h"

namespace olvarn {

class TFDBTransaction;

// A database name as the client library takes it, and back: UTF-8, the
// encoding of file names here, which the client reads the name in (a path, or
// "host/port:path" with the path on the server) once its loader has made
// LC_CTYPE UTF-8. The attachment parameters' texts go in UTF-8 as well (BuildDPB).
RawByteString DatabaseNameBytes(StringView name);
String DatabaseNameText(std::string_view bytes);

enum class TFDBCharset { charNONE, charUTF8 };
enum class TTransactionAction { TARollback, TACommit, TARollbackRetaining, TACommitRetaining };

// One attachment to one database.
class TFDBDatabase : public TObject {
  OLVARN_CLASS(TFDBDatabase)
 public:
  explicit TFDBDatabase(TObject* owner = nullptr);
  ~TFDBDatabase() override;
  TFDBDatabase(const TFDBDatabase&) = delete;
  TFDBDatabase& operator=(const TFDBDatabase&) = delete;

  TObject* Owner() const { return FOwner; }
  const String& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const String& name);
  // Attachment parameters (name=value); refused while attached.
  TFDBParamList& Params() { return FParams; }
  bool DBParamsChanged() const { return FDBParamsChanged; }

  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  bool Connected() const { return FHandle != 0; }
  void SetConnected(bool value);
  // Detaches ignoring every error (active transactions are ended with force).
  // An attachment whose transaction the engine still holds (its rollback
  // failed) is ended by the client library's abort, which makes the engine
  // roll back what it holds; one that cannot be ended even so is kept by the
  // process (AbandonedFirebirdAttachments) and tried again at the next attach
  // to the same database, which fails at once while it stays.
  void ForceClose();
  // Closes the client side of a link that is known to be lost (fb_cancel_operation
  // with fb_cancel_abort), so that the forced rollback and detach that follow fail at
  // once instead of waiting for a server that may never answer. The server rolls
  // back what the attachment left open. The handle stays set until detached.
  void AbortLink() noexcept;
  void CheckActive() const;
  void CheckInactive() const;
  void CheckDatabaseName() const;
  bool IsReadOnly();

  isc_db_handle& Handle() { return FHandle; }
  bool HandleIsShared() const { return FHandleIsShared; }

  int32_t SQLDialect() const { return FSQLDialect; }
  void SetSQLDialect(int32_t value);
  int32_t DBSQLDialect() const { return FDBSQLDialect; }
  TFDBCharset Charset() const { return FCharset; }
  void SetCharset(TFDBCharset value) { FCharset = value; }

  TFDBTransaction* DefaultTransaction() const { return FDefaultTransaction; }
  void SetDefaultTransaction(TFDBTransaction* value);
  TFDBTransaction* InternalTransaction() const { return FInternalTransaction.get(); }
  int32_t AddTransaction(TFDBTransaction* tr);
  int32_t FindTransaction(const TFDBTransaction* tr) const;
  TFDBTransaction* FindDefaultTransaction() const;
  void RemoveTransaction(int32_t index);
  void RemoveTransactions();
  int32_t TransactionCount() const;
  // Slot i of the list (nullptr for a freed slot).
  TFDBTransaction* Transactions(int32_t index) const { return FTransactions.at(static_cast<size_t>(index)); }
  int32_t TransactionSlots() const { return static_cast<int32_t>(FTransactions.size()); }

  ISC_STATUS Call(ISC_STATUS errorCode, bool raiseError) const { return FDBCall(errorCode, raiseError); }

 private:
  friend class TFDBTransaction;
  void Attach();
  void Detach(bool force, bool fromConnected);

  TObject* FOwner;
  bool FClientOK = false;
  String FDatabaseName;
  TFDBParamList FParams;
  bool FDBParamsChanged = true;
  RawByteString FDPB;
  RawByteString FAttachedName;  // the name given to the library at the last attach
  isc_db_handle FHandle = 0;
  bool FHandleIsShared = false;
  std::vector<TFDBTransaction*> FTransactions;
  TFDBTransaction* FDefaultTransaction = nullptr;
  std::unique_ptr<TFDBTransaction> FInternalTransaction;
  int32_t FSQLDialect = 3;
  int32_t FDBSQLDialect = 3;
  TFDBCharset FCharset = TFDBCharset::charNONE;
};

// One transaction, possibly over several attachments.
class TFDBTransaction : public TObject {
  OLVARN_CLASS(TFDBTransaction)
 public:
  explicit TFDBTransaction(TObject* owner = nullptr);
  ~TFDBTransaction() override;
  TFDBTransaction(const TFDBTransaction&) = delete;
  TFDBTransaction& operator=(const TFDBTransaction&) = delete;

  TObject* Owner() const { return FOwner; }
  // Transaction parameters; refused while active.
  TFDBParamList& Params() { return FParams; }

  void StartTransaction(bool readOnly = false);
  void Commit() { Finish(TTransactionAction::TACommit, false); }
  void Rollback() { Finish(TTransactionAction::TARollback, false); }
  void CommitRetaining() { Finish(TTransactionAction::TACommitRetaining, false); }
  void RollbackRetaining() { Finish(TTransactionAction::TARollbackRetaining, false); }
  void Finish(TTransactionAction action, bool force);
  bool InTransaction() const { return FHandle != 0; }
  bool Active() const { return InTransaction(); }
  void SetActive(bool value);
  void CheckInTransaction() const;
  void CheckNotInTransaction() const;
  void CheckDatabasesInList() const;

  int32_t AddDatabase(TFDBDatabase* db);
  int32_t FindDatabase(const TFDBDatabase* db) const;
  TFDBDatabase* FindDefaultDatabase() const;
  void RemoveDatabase(int32_t index);
  void RemoveDatabases();
  int32_t DatabaseCount() const;
  TFDBDatabase* Databases(int32_t index) const { return FDatabases.at(static_cast<size_t>(index)); }
  int32_t DatabaseSlots() const { return static_cast<int32_t>(FDatabases.size()); }
  TFDBDatabase* DefaultDatabase() const { return FDefaultDatabase; }
  void SetDefaultDatabase(TFDBDatabase* value);

  // How the transaction ends when its database detaches or it is freed while
  // active. Rolling back is the default: unfinished work is never committed
  // behind the caller's back.
  TTransactionAction DefaultAction() const { return FDefaultAction; }
  void SetDefaultAction(TTransactionAction value) { FDefaultAction = value; }

  isc_tr_handle& Handle() { return FHandle; }
  bool HandleIsShared() const { return FHandleIsShared; }
  // The engine's number of the active transaction; 0 when not active or unknown.
  int64_t TransactionNumber() const;
  ISC_STATUS Call(ISC_STATUS errorCode, bool raiseError) const { return FDBCall(errorCode, raiseError); }

 private:
  friend class TFDBDatabase;
  TObject* FOwner;
  bool FClientOK = false;
  TFDBParamList FParams;
  bool FTRParamsChanged = true;
  RawByteString FTPBNormal;
  isc_tr_handle FHandle = 0;
  bool FHandleIsShared = false;
  String FEndError;  // why the last forced end left the transaction open
  std::vector<TFDBDatabase*> FDatabases;
  TFDBDatabase* FDefaultDatabase = nullptr;
  TTransactionAction FDefaultAction = TTransactionAction::TARollback;
};

// Attachments of this process that could not be ended (their transaction's
// rollback failed, then the detach and the library's abort failed too).
int32_t AbandonedFirebirdAttachments();

// The link that statements and blob streams keep to their database and transaction.
class TFDBBase {
 public:
  explicit TFDBBase(TObject* owner = nullptr) : FOwner(owner) {}
  ~TFDBBase() = default;

  TObject* Owner() const { return FOwner; }
  TFDBDatabase* Database() const { return FDatabase; }
  void SetDatabase(TFDBDatabase* value);
  TFDBTransaction* Transaction() const { return FTransaction; }
  void SetTransaction(TFDBTransaction* value);
  void CheckDatabase() const;
  void CheckTransaction() const;
  isc_db_handle* DBHandle() const;
  isc_tr_handle* TRHandle() const;

 private:
  TObject* FOwner;
  TFDBDatabase* FDatabase = nullptr;
  TFDBTransaction* FTransaction = nullptr;
};

}  // namespace olvarn
