#include "data/firebird/fdb_database.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "core/code_page.h"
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

}  // namespace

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
  if (FirebirdClientLoaded() && !FHandleIsShared) {
    ISC_STATUS code = FDB().isc_detach_database(StatusVector(), &FHandle);
    if (code && !force) RaiseStatusError();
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
      // A forced end never leaves the handle; nothing may escape a destructor.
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
        // Nothing may stay half-open after a forced end.
        ISC_STATUS_ARRAY ignored;
        FDB().isc_rollback_transaction(ignored, &FHandle);
      }
      FHandle = 0;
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
