#include "data/firebird/fdb_database.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "core/code_page.h"
#include "core/error_log.h"
#include "core/format.h"
#include "data/firebird/fdb_database_info.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TFDBDatabase, TObject)
OLVARN_IMPLEMENT_CLASS(TFDBTransaction, TObject)

namespace {

// The transaction start entry of isc_start_multiple (the library's TEB).
struct TFDBTEB {
  isc_db_handle* Database;
  int TPBLength;
  const char* TPB;
};

// The ending of a transaction that must not survive: retaining forms end it too.
TTransactionAction FinalAction(TTransactionAction action) {
  return action == TTransactionAction::TACommit || action == TTransactionAction::TACommitRetaining
             ? TTransactionAction::TACommit
             : TTransactionAction::TARollback;
}

bool IsExistingFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a failed call's status says that the engine no longer holds the
// transaction or the attachment (an invalid handle, a lost or shut link).
bool StatusSaysGone(const ISC_STATUS* status) {
  static const int32_t gone[] = {isc_bad_trans_handle, isc_bad_db_handle,  isc_network_error,
                                 isc_net_read_err,     isc_net_write_err,  isc_net_server_shutdown,
                                 isc_conn_lost,        isc_lost_db_connection, isc_att_shutdown,
                                 isc_shutdown,         isc_shutinprog};
  for (int32_t code : StatusVectorCodes(status))
    for (int32_t g : gone)
      if (code == g) return true;
  return false;
}

// The calling thread's status as the message RaiseStatusError would give.
String StatusMessage() {
  try {
    RaiseStatusError();
  } catch (const Exception& e) {
    return e.Message();
  }
}

// Ends an attachment whose transactions the engine may still hold: their
// rollbacks are tried again, then the detach. The engine refuses the first
// detach of an attachment with open transactions and takes the next one,
// rolling back what it held; when it refuses that too, the library's abort
// closes the attachment and the detach is tried once more. True when the
// attachment is ended (every handle then cleared).
bool EndAttachment(isc_db_handle& db, const std::vector<isc_tr_handle*>& transactions) {
  ISC_STATUS_ARRAY status;
  for (isc_tr_handle* tr : transactions)
    if (*tr && (!FDB().isc_rollback_transaction(status, tr) || StatusSaysGone(status))) *tr = 0;
  auto detached = [&] { return !FDB().isc_detach_database(status, &db) || StatusSaysGone(status); };
  bool ended = detached();
  if (!ended && FDB().fb_cancel_operation) {
    ISC_STATUS_ARRAY ignored;
    FDB().fb_cancel_operation(ignored, &db, fb_cancel_abort);
    ended = detached();
  }
  if (ended) {
    db = 0;
    for (isc_tr_handle* tr : transactions) *tr = 0;
  }
  return ended;
}

// Attachments that could not be ended, kept so that they are tried again and
// never silently forgotten with their locks.
struct TAbandonedAttachment {
  RawByteString Name;  // as given to the library
  String DatabaseName;
  isc_db_handle DB = 0;
  std::vector<isc_tr_handle> Transactions;
  int64_t TransactionNumber = 0;
  String Error;
};

std::mutex& AbandonedLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

std::vector<TAbandonedAttachment>& Abandoned() {
  static std::vector<TAbandonedAttachment>& list = *new std::vector<TAbandonedAttachment>;
  return list;
}

// Before a new attachment to `name`: the abandoned attachments to the same
// database are tried again; one that still cannot be ended makes the attach
// fail at once (its transaction's locks would make the new work wait).
void EndAbandonedAttachments(const RawByteString& name) {
  std::lock_guard<std::mutex> guard(AbandonedLock());
  std::vector<TAbandonedAttachment>& list = Abandoned();
  for (size_t i = list.size(); i-- > 0;) {
    TAbandonedAttachment& a = list[i];
    if (a.Name != name) continue;
    std::vector<isc_tr_handle*> handles;
    for (isc_tr_handle& tr : a.Transactions) handles.push_back(&tr);
    if (EndAttachment(a.DB, handles)) {
      LogMessageFmt(u"Firebird: the attachment to %s kept after a failed rollback of transaction %d is now ended",
                    {a.DatabaseName, a.TransactionNumber});
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    throw EFDBClientError(0, Format(u"Database %s: transaction %d, whose rollback failed (%s), is still open in this "
                                    u"process and its attachment could not be ended",
                                    {a.DatabaseName, a.TransactionNumber, a.Error}));
  }
}

}  // namespace

int32_t AbandonedFirebirdAttachments() {
  std::lock_guard<std::mutex> guard(AbandonedLock());
  return static_cast<int32_t>(Abandoned().size());
}

// The client converts the name from the character set of the process's
// LC_CTYPE to UTF-8 for the engine, and back for the file system; the loader
// of the client makes that UTF-8 (LoadFirebirdClient), so the name goes as
// the file system spells it. Windows-1252 bytes would be refused ("Cannot
// transliterate character between character sets").
RawByteString DatabaseNameBytes(StringView name) { return Utf16ToUtf8(name); }
String DatabaseNameText(std::string_view bytes) { return Utf8ToUtf16(bytes); }

// ---- TFDBDatabase ----

TFDBDatabase::TFDBDatabase(TObject* owner) : FOwner(owner) {
  CheckFirebirdClient();
  FClientOK = true;
  FParams.OnChanging = [this] { CheckInactive(); };
  FParams.OnChange = [this](TObject*) { FDBParamsChanged = true; };
  FInternalTransaction = std::make_unique<TFDBTransaction>(this);
  FInternalTransaction->SetDefaultDatabase(this);
}

TFDBDatabase::~TFDBDatabase() {
  if (!FClientOK) return;
  if (Connected()) Detach(true, false);
  RemoveTransactions();
  if (FInternalTransaction) {
    FInternalTransaction->RemoveDatabases();
    FInternalTransaction.reset();
  }
}

void TFDBDatabase::SetDatabaseName(const String& name) {
  if (name == FDatabaseName) return;
  CheckInactive();
  FDatabaseName = name;
}

void TFDBDatabase::SetConnected(bool value) {
  if (value == Connected()) return;
  if (value)
    Attach();
  else
    Detach(false, true);
}

void TFDBDatabase::ForceClose() {
  if (Connected()) Detach(true, false);
}

void TFDBDatabase::AbortLink() noexcept {
  if (!FHandle || FHandleIsShared || !FirebirdClientLoaded() || !FDB().fb_cancel_operation) return;
  FDB().fb_cancel_operation(StatusVector(), &FHandle, fb_cancel_abort);
}

void TFDBDatabase::CheckActive() const {
  if (!FHandle) RaiseClientError(fdbeDatabaseClosed);
}

void TFDBDatabase::CheckInactive() const {
  if (FHandle) RaiseClientError(fdbeDatabaseOpen);
}

void TFDBDatabase::CheckDatabaseName() const {
  if (FDatabaseName.empty()) RaiseClientError(fdbeDatabaseNameMissing);
}

void TFDBDatabase::Attach() {
  CheckInactive();
  CheckDatabaseName();
  if (FDBParamsChanged) {
    FDBParamsChanged = false;
    if (EmbeddedClientInUse() && FParams.IndexOfName(u"config") < 0) {
      FParams.Add(u"config=Providers = Engine12");
      FDBParamsChanged = false;
    }
    FDPB = BuildDPB(FParams);
    if (FDPB.size() > SHRT_MAX) RaiseClientError(fdbeParameterTooLong, {Variant(u"DPB"), Variant(static_cast<int64_t>(FDPB.size()))});
  }
  // The engine beside the program gets the full path of an existing file, so that
  // a relative name does not depend on the engine's own working folder.
  RawByteString name = DatabaseNameBytes(FDatabaseName);
  if (EmbeddedClientInUse() && IsExistingFile(name)) {
    char full[PATH_MAX];
    if (!::realpath(name.c_str(), full)) RaiseLastOSError(errno, FDatabaseName);
    name = full;
  }
  EndAbandonedAttachments(name);
  FAttachedName = name;
  if (FDB().isc_attach_database(StatusVector(), static_cast<short>(name.size()), name.c_str(), &FHandle,
                                static_cast<short>(FDPB.size()), FDPB.data())) {
    FHandle = 0;
    RaiseStatusError();
  }
  TFDBDatabaseInfo info;
  info.SetDatabase(this);
  FDBSQLDialect = info.DBSQLDialect();
  if (FDBSQLDialect < FSQLDialect) FSQLDialect = FDBSQLDialect;
}

void TFDBDatabase::Detach(bool force, bool fromConnected) {
  CheckActive();
  std::vector<TFDBTransaction*> transactions = FTransactions;
  if (FInternalTransaction) transactions.push_back(FInternalTransaction.get());
  for (TFDBTransaction* tr : transactions) {
    if (!tr || !tr->InTransaction()) continue;
    try {
      tr->Finish(FinalAction(tr->DefaultAction()), true);
    } catch (...) {
      if (!force) throw;
    }
  }
  if (FirebirdClientLoaded() && !FHandleIsShared && FDB().isc_detach_database(StatusVector(), &FHandle)) {
    const bool gone = StatusSaysGone(StatusVector());
    if (!gone) {
      if (!force) RaiseStatusError();
      // The engine refuses to detach while it holds a transaction of the
      // attachment (a rollback that failed): the attachment is ended by the
      // library's abort, or kept by the process when even that fails.
      String error = StatusMessage();
      std::vector<isc_tr_handle*> open;
      int64_t number = 0;
      for (TFDBTransaction* tr : transactions) {
        if (!tr || !tr->FHandle || tr->FHandleIsShared) continue;
        open.push_back(&tr->FHandle);
        if (!number) number = tr->TransactionNumber();
        if (!tr->FEndError.empty()) error = tr->FEndError;
      }
      if (!EndAttachment(FHandle, open)) {
        TAbandonedAttachment a;
        a.Name = FAttachedName;
        a.DatabaseName = FDatabaseName;
        a.DB = FHandle;
        for (isc_tr_handle* tr : open) a.Transactions.push_back(*tr);
        a.TransactionNumber = number;
        a.Error = error;
        LogMessageFmt(u"Firebird: the attachment to %s could not be ended after the failed rollback of transaction "
                      u"%d (%s); it is kept and ended at the next attachment to that database",
                      {FDatabaseName, number, error});
        std::lock_guard<std::mutex> guard(AbandonedLock());
        Abandoned().push_back(std::move(a));
      }
    }
    // The attachment is gone, and with it every transaction the engine held for it.
    for (TFDBTransaction* tr : transactions)
      if (tr && !tr->FHandleIsShared) {
        tr->FHandle = 0;
        tr->FEndError.clear();
      }
    if (gone && !force) {
      // Reported as before, without keeping handles of an attachment that no longer exists.
      FHandle = 0;
      FHandleIsShared = false;
      if (fromConnected) FDBSQLDialect = 1;
      RaiseStatusError();
    }
  }
  FHandle = 0;
  FHandleIsShared = false;
  if (fromConnected) FDBSQLDialect = 1;
}

bool TFDBDatabase::IsReadOnly() {
  TFDBDatabaseInfo info;
  info.SetDatabase(this);
  return info.ODSMajorVersion() > 9 && info.ReadOnly() != 0;
}

void TFDBDatabase::SetSQLDialect(int32_t value) {
  if (value < 1 || (Connected() && value > FDBSQLDialect)) RaiseClientError(fdbeSQLDialectInvalid);
  FSQLDialect = value;
}

void TFDBDatabase::SetDefaultTransaction(TFDBTransaction* value) {
  if (value == FDefaultTransaction) return;
  if (FDefaultTransaction && FDefaultTransaction->DefaultDatabase() != this) {
    int32_t i = FindTransaction(FDefaultTransaction);
    if (i >= 0) RemoveTransaction(i);
  }
  FDefaultTransaction = value;
  if (value) {
    AddTransaction(value);
    value->AddDatabase(this);
  }
}

// Links are always kept on both sides, so that whichever object is freed
// first takes itself out of the other's list (no dangling entries).
int32_t TFDBDatabase::AddTransaction(TFDBTransaction* tr) {
  if (!tr) return -1;
  int32_t i = FindTransaction(tr);
  if (i >= 0) return i;
  for (size_t k = 0; k < FTransactions.size() && i < 0; ++k)
    if (!FTransactions[k]) {
      FTransactions[k] = tr;
      i = static_cast<int32_t>(k);
    }
  if (i < 0) {
    FTransactions.push_back(tr);
    i = static_cast<int32_t>(FTransactions.size() - 1);
  }
  tr->AddDatabase(this);
  return i;
}

int32_t TFDBDatabase::FindTransaction(const TFDBTransaction* tr) const {
  for (size_t k = 0; k < FTransactions.size(); ++k)
    if (FTransactions[k] == tr) return static_cast<int32_t>(k);
  return -1;
}

TFDBTransaction* TFDBDatabase::FindDefaultTransaction() const {
  if (FDefaultTransaction) return FDefaultTransaction;
  for (TFDBTransaction* tr : FTransactions)
    if (tr && tr->DefaultDatabase() == this && tr != FInternalTransaction.get()) return tr;
  return nullptr;
}

void TFDBDatabase::RemoveTransaction(int32_t index) {
  if (index < 0 || index >= TransactionSlots()) return;
  TFDBTransaction* tr = FTransactions[static_cast<size_t>(index)];
  if (!tr) return;
  FTransactions[static_cast<size_t>(index)] = nullptr;
  int32_t j = tr->FindDatabase(this);
  if (j >= 0) tr->RemoveDatabase(j);
  if (FDefaultTransaction == tr) FDefaultTransaction = nullptr;
}

void TFDBDatabase::RemoveTransactions() {
  for (int32_t i = 0; i < TransactionSlots(); ++i) RemoveTransaction(i);
}

int32_t TFDBDatabase::TransactionCount() const {
  int32_t n = 0;
  for (TFDBTransaction* tr : FTransactions) n += tr != nullptr;
  return n;
}

// ---- TFDBTransaction ----

TFDBTransaction::TFDBTransaction(TObject* owner) : FOwner(owner) {
  CheckFirebirdClient();
  FClientOK = true;
  FParams.OnChanging = [this] { CheckNotInTransaction(); };
  FParams.OnChange = [this](TObject*) { FTRParamsChanged = true; };
}

TFDBTransaction::~TFDBTransaction() {
  if (!FClientOK) return;
  if (InTransaction()) {
    try {
      Finish(FinalAction(FDefaultAction), true);
    } catch (...) {
      // Nothing may escape a destructor. A transaction the engine still holds
      // is ended with its attachment, whose detach then aborts it.
    }
  }
  RemoveDatabases();
}

void TFDBTransaction::SetActive(bool value) {
  if (value == InTransaction()) return;
  if (value)
    StartTransaction(false);
  else
    Rollback();
}

void TFDBTransaction::CheckInTransaction() const {
  if (!FHandle) RaiseClientError(fdbeNotInTransaction);
}

void TFDBTransaction::CheckNotInTransaction() const {
  if (FHandle) RaiseClientError(fdbeInTransaction);
}

void TFDBTransaction::CheckDatabasesInList() const {
  if (DatabaseCount() == 0) RaiseClientError(fdbeNoDatabasesInTransaction);
}

void TFDBTransaction::StartTransaction(bool readOnly) {
  CheckNotInTransaction();
  CheckDatabasesInList();
  for (TFDBDatabase* db : FDatabases)
    if (db && !db->Connected()) RaiseClientError(fdbeDatabaseClosed);
  // A read-only start sends no block: the server's default transaction kind.
  const RawByteString* tpb = nullptr;
  static const RawByteString kNone;
  if (readOnly) {
    tpb = &kNone;
  } else {
    if (FTRParamsChanged) {
      FTRParamsChanged = false;
      FTPBNormal = BuildTPB(FParams);
    }
    tpb = &FTPBNormal;
  }
  std::vector<TFDBTEB> entries;
  for (TFDBDatabase* db : FDatabases)
    if (db) entries.push_back({&db->Handle(), static_cast<int>(tpb->size()), tpb->empty() ? nullptr : tpb->data()});
  if (FDB().isc_start_multiple(StatusVector(), &FHandle, static_cast<short>(entries.size()), entries.data())) {
    FHandle = 0;
    RaiseStatusError();
  }
}

void TFDBTransaction::Finish(TTransactionAction action, bool force) {
  CheckInTransaction();
  switch (action) {
    case TTransactionAction::TACommit:
    case TTransactionAction::TARollback: {
      if (FHandleIsShared && action != FDefaultAction && !force) RaiseClientError(fdbeCantEndSharedTransaction);
      if (FHandleIsShared) {
        FHandle = 0;
        FHandleIsShared = false;
        return;
      }
      ISC_STATUS code = action == TTransactionAction::TACommit
                            ? FDB().isc_commit_transaction(StatusVector(), &FHandle)
                            : FDB().isc_rollback_transaction(StatusVector(), &FHandle);
      if (code) {
        if (!force) RaiseStatusError();
        if (StatusSaysGone(StatusVector())) {
          FHandle = 0;
          return;
        }
        String first = StatusMessage();
        // A forced end that could not commit rolls back; when that fails too,
        // the engine still holds the transaction: the handle stays, so that
        // the detach of its attachment ends it (or a later rollback does).
        if (action == TTransactionAction::TACommit &&
            (!FDB().isc_rollback_transaction(StatusVector(), &FHandle) || StatusSaysGone(StatusVector()))) {
          FHandle = 0;
          return;
        }
        FEndError = first;
        throw EFDBFireBirdError(0, first);
      }
      FHandle = 0;
      FEndError.clear();
      break;
    }
    case TTransactionAction::TACommitRetaining:
      Call(FDB().isc_commit_retaining(StatusVector(), &FHandle), true);
      break;
    case TTransactionAction::TARollbackRetaining:
      Call(FDB().isc_rollback_retaining(StatusVector(), &FHandle), true);
      break;
  }
}

int64_t TFDBTransaction::TransactionNumber() const {
  if (!FHandle || !FDB().isc_transaction_info) return 0;
  char item = isc_info_tra_id;
  unsigned char buffer[32] = {};
  ISC_STATUS_ARRAY status;
  isc_tr_handle handle = FHandle;
  if (FDB().isc_transaction_info(status, &handle, 1, &item, sizeof buffer, reinterpret_cast<char*>(buffer)) ||
      buffer[0] != isc_info_tra_id)
    return 0;
  const int length = buffer[1] | (buffer[2] << 8);
  if (length < 1 || length > 8) return 0;
  uint64_t n = 0;
  for (int i = length; i-- > 0;) n = (n << 8) | buffer[3 + i];
  return static_cast<int64_t>(n);
}

int32_t TFDBTransaction::AddDatabase(TFDBDatabase* db) {
  if (!db) return -1;
  int32_t i = FindDatabase(db);
  if (i >= 0) return i;
  for (size_t k = 0; k < FDatabases.size() && i < 0; ++k)
    if (!FDatabases[k]) {
      FDatabases[k] = db;
      i = static_cast<int32_t>(k);
    }
  if (i < 0) {
    FDatabases.push_back(db);
    i = static_cast<int32_t>(FDatabases.size() - 1);
  }
  db->AddTransaction(this);
  return i;
}

int32_t TFDBTransaction::FindDatabase(const TFDBDatabase* db) const {
  for (size_t k = 0; k < FDatabases.size(); ++k)
    if (FDatabases[k] == db) return static_cast<int32_t>(k);
  return -1;
}

TFDBDatabase* TFDBTransaction::FindDefaultDatabase() const {
  if (FDefaultDatabase) return FDefaultDatabase;
  for (TFDBDatabase* db : FDatabases)
    if (db && db->DefaultTransaction() == this) return db;
  return nullptr;
}

void TFDBTransaction::RemoveDatabase(int32_t index) {
  if (index < 0 || index >= DatabaseSlots()) return;
  TFDBDatabase* db = FDatabases[static_cast<size_t>(index)];
  if (!db) return;
  FDatabases[static_cast<size_t>(index)] = nullptr;
  int32_t j = db->FindTransaction(this);
  if (j >= 0) db->RemoveTransaction(j);
  if (FDefaultDatabase == db) FDefaultDatabase = nullptr;
}

void TFDBTransaction::RemoveDatabases() {
  for (int32_t i = 0; i < DatabaseSlots(); ++i) RemoveDatabase(i);
}

int32_t TFDBTransaction::DatabaseCount() const {
  int32_t n = 0;
  for (TFDBDatabase* db : FDatabases) n += db != nullptr;
  return n;
}

void TFDBTransaction::SetDefaultDatabase(TFDBDatabase* value) {
  if (value == FDefaultDatabase) return;
  if (FDefaultDatabase) {
    int32_t i = FindDatabase(FDefaultDatabase);
    if (i >= 0) RemoveDatabase(i);
  }
  FDefaultDatabase = value;
  if (value) {
    AddDatabase(value);
    value->AddTransaction(this);
  }
}

// ---- TFDBBase ----

void TFDBBase::SetDatabase(TFDBDatabase* value) {
  FDatabase = value;
  if (value && !FTransaction) FTransaction = value->FindDefaultTransaction();
}

void TFDBBase::SetTransaction(TFDBTransaction* value) {
  FTransaction = value;
  if (value && !FDatabase) FDatabase = value->FindDefaultDatabase();
}

void TFDBBase::CheckDatabase() const {
  if (!FDatabase) RaiseClientError(fdbeDatabaseNotAssigned);
  FDatabase->CheckActive();
}

void TFDBBase::CheckTransaction() const {
  if (!FTransaction) RaiseClientError(fdbeTransactionNotAssigned);
  FTransaction->CheckInTransaction();
}

isc_db_handle* TFDBBase::DBHandle() const {
  CheckDatabase();
  return &FDatabase->Handle();
}

isc_tr_handle* TFDBBase::TRHandle() const {
  CheckTransaction();
  return &FTransaction->Handle();
}

}  // namespace olvarn
