/*
 * Connects to a Firebird database on top of the client layer: it turns alias parameters into
 * attachment and transaction settings, opens the attachment and settles its character set, runs
 * transactions and savepoints, and reads metadata and generators through short-lived statements.
 * The database and transaction objects are linked to each other and are rebuilt together after a
 * broken link. Errors from the client layer pass through CheckLostConnexion, which turns those
 * that show a dead link into ESDBLostConnexion after dropping the transaction. The
 * FAutoStartedTrans/FAutoCount pair, FCharsetName and the cached FSupportsSelectFirst answer are
 * shared by opening, closing, transaction calls and release. Metadata readers start their own
 * transaction when none runs, commit it on success and roll it back on failure.
 */
#include "data/firebird/sdb_fdb_connection.h"

#if defined(__x86_64__) || defined(__i386__)
#include <fpu_control.h>
#endif

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/firebird/fdb_database_info.h"
#include "data/firebird/fdb_sql.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBFDBConnection, TCustomSDBConnection)
OLVARN_IMPLEMENT_CLASS(TSDBIBXConnexion, TSDBFDBConnection)

String FDBDefaultPassword() { return ReadSettingsString(FDBSettingsSection, FDBDefaultPasswordKey, {}); }

// Sets the x87 control word to a fixed value on x86 builds and does nothing elsewhere; DoClose
// calls it after every close.
void ResetFPUControlWord() {
#if defined(__x86_64__) || defined(__i386__)
  fpu_control_t cw = 0x133F;
  _FPU_SETCW(cw);
#endif
}

namespace {

// Only ASCII letters may start an unquoted identifier, so accented or other non-ASCII letters make
// it invalid.
bool IsIdentStart(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9') || c == u'_' || c == u'$'; }

// Runs the function; whatever it raises is first offered to CheckLostConnexion.
template <class F>
void WithLostCheck(TSDBFDBConnection& cn, F f) {
  try {
    f();
  } catch (const Exception& E) {
    // Either returns, when the error is not tied to a lost link, so the original error is
    // rethrown, or throws ESDBLostConnexion in its place.
    cn.CheckLostConnexion(E);
    throw;
  }
}

// The text of the first column of the current row: a blob as its bytes in the
// system code page, any other column as its text.
String FirstColumnText(TFDBSQL& q) {
  TFDBXSQLVAR& v = q.Fields(0);
  if (v.SQLType() == SQL_BLOB) return AnsiToString(v.AsBlob());
  return v.AsString();
}

}  // namespace

// Accepts a letter followed by letters, digits, '_' or '$', or a quoted name with at least one
// character whose inner quotes come in pairs, and returns the name unchanged; any other text
// raises ESDBException. Generator names pass through it before being pasted into SQL text.
String CheckedFDBIdentifier(const String& name) {
  bool ok = false;
  if (!name.empty() && IsIdentStart(name[0])) {
    ok = true;
    for (char16_t c : name)
      if (!IsIdentChar(c)) ok = false;
  } else if (name.size() > 2 && name.front() == u'"' && name.back() == u'"') {
    ok = true;
    // Each inner quote must be followed by a second inner quote, and the pair is skipped: in
    // "a""b" the quote at 2 pairs with the one at 3, while "a"b" fails at its lone quote.
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] != u'"') continue;
      if (i + 2 < name.size() && name[i + 1] == u'"') {
        ++i;
      } else {
        ok = false;
        break;
      }
    }
  }
  if (!ok) throw stdsdb::ESDBException(Format(u"Invalid identifier \"%s\"", {name}));
  return name;
}

// Lowercases the name and splits it into host and path, giving "host:path": "\\Srv\d:\x.fdb" and
// "Srv:d:\x.fdb" both give "srv:d:\x.fdb", while "d:\x.fdb" (colon then backslash) keeps all of it
// as the path with an empty host.
String FDBLocationString(const String& databaseName) {
  String s = LowerCase(databaseName);
  String host, path;
  if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
    size_t p = s.find(u'\\', 2);
    if (p == String::npos) {
      host = s.substr(2);
    } else {
      host = s.substr(2, p - 2);
      path = s.substr(p + 1);
    }
  } else if (!s.empty() && s[0] == u'.') {
    host = u"FirebirdEmbedded";
    path = s;
  } else {
    size_t p = s.find(u':');
    if (p == String::npos) {
      host = s;
    } else if (p + 1 < s.size() && s[p + 1] == u'\\') {
      path = s;
    } else {
      host = s.substr(0, p);
      path = s.substr(p + 1);
    }
  }
  // An empty host and the loopback spellings all become the computer name, so these forms of one
  // local database give the same string.
  if (host.empty() || host == u"127.0.0.1" || host == u"localhost" || host == u"local") host = GetWindowsComputerName();
  return host + u":" + path;
}

// ---- TSDBFDBConnection ----

TSDBFDBConnection::TSDBFDBConnection() { CreateObjects(); }

TSDBFDBConnection::~TSDBFDBConnection() {
  // Work of queries' automatic transactions is committed as at BeforeRelease;
  // a caller's unfinished transaction is rolled back (tried again when an
  // earlier rollback failed). The attachment is ended while the transaction is
  // still linked to it, so that a transaction the engine still holds ends with
  // the attachment (ForceClose) instead of being forgotten.
  try {
    if (FAutoStartedTrans && FTransaction && FTransaction->InTransaction()) FTransaction->Commit();
  } catch (const std::exception& e) {
    LogException(e);
  } catch (...) {
  }
  try {
    if (FTransaction && FTransaction->InTransaction()) FTransaction->Rollback();
  } catch (const std::exception& e) {
    LogException(e, u"Rollback on " + (FDataBase ? FDataBase->DatabaseName() : String()));
  } catch (...) {
  }
  try {
    if (FDataBase && FDataBase->Connected()) FDataBase->ForceClose();
  } catch (...) {
  }
  try {
    FTransaction.reset();
  } catch (...) {
  }
  try {
    FDataBase.reset();
  } catch (...) {
  }
}

// Links the database and the transaction to each other as defaults; the constructor and
// CloseBrokenConnexion both call it, the latter after discarding the old pair.
void TSDBFDBConnection::CreateObjects() {
  FDataBase = std::make_unique<TFDBDatabase>(this);
  FTransaction = std::make_unique<TFDBTransaction>(this);
  FDataBase->SetDefaultTransaction(FTransaction.get());
  FTransaction->SetDefaultDatabase(FDataBase.get());
  FAutoStartedTrans = false;
  FAutoCount = 0;
}

// Status codes that mark an error as a broken link rather than a refusal of the statement.
const int32_t FDBLostLinkStatusCodes[10] = {
    isc_network_error, isc_net_read_err, isc_net_write_err, isc_net_server_shutdown, isc_conn_lost,
    isc_lost_db_connection, isc_att_shutdown, isc_bad_db_handle, isc_shutdown, isc_shutinprog,
};

// Only EFDBError carries status codes; any other exception never counts as a lost link.
bool FDBErrorMeansLostLink(const Exception& E) {
  const auto* fdb = dynamic_cast<const EFDBError*>(&E);
  if (!fdb) return false;
  for (int32_t code : FDBLostLinkStatusCodes)
    if (fdb->HasStatusCode(code)) return true;
  return false;
}

// The automatic-transaction state is cleared first so that no later release or close tries to
// commit on the dead link.
void TSDBFDBConnection::DropLostTransaction() noexcept {
  FAutoStartedTrans = false;
  FAutoCount = 0;
  try {
    // The server ends what a lost attachment left open; asking it to roll back can
    // wait without end (a killed attachment may never answer), so the client side of
    // the link is closed first and the forced end only clears the handle.
    if (FDataBase) FDataBase->AbortLink();
    if (FTransaction && FTransaction->InTransaction()) FTransaction->Finish(TTransactionAction::TARollback, true);
  } catch (...) {
  }
  // The aborted attachment took the transaction with it.
  if (FTransaction) FTransaction->Handle() = 0;
}

// Probes the attachment with a database info request: a lost-link error means lost, while success,
// any other error or no attachment at all count as not lost.
bool TSDBFDBConnection::AttachmentLost() noexcept {
  if (!FDataBase || !FDataBase->Connected()) return false;
  try {
    TFDBDatabaseInfo info;
    info.SetDatabase(FDataBase.get());
    info.GetLongDatabaseInfo(isc_info_ods_version);
  } catch (const Exception& e) {
    return FDBErrorMeansLostLink(e);
  } catch (...) {
  }
  return false;
}

// Returns normally when the error is not due to a lost link; otherwise it drops the transaction
// and throws ESDBLostConnexion carrying the same message.
void TSDBFDBConnection::CheckLostConnexion(const Exception& E) {
  if (!FDBErrorMeansLostLink(E)) {
    // A server's error may be only a consequence of the lost link (a remote
    // client that sent a deferred cursor close on the dead link then reports
    // "Attempt to reopen an open cursor"): the attachment is asked whether it
    // still answers. The client layer's own refusals never reach the server.
    const bool fromServer = dynamic_cast<const EFDBFireBirdError*>(&E) || dynamic_cast<const EFDBFireBirdRoleError*>(&E);
    if (!fromServer || !AttachmentLost()) return;
  }
  DropLostTransaction();
  throw stdsdb::ESDBLostConnexion(E.Message());
}

// Exceptions that are not Exception are ignored; a lost link still escapes as ESDBLostConnexion
// thrown from inside the handler.
void TSDBFDBConnection::CheckLostConnexion(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Exception& E) {
    CheckLostConnexion(E);
  } catch (...) {
  }
}

// The text is kept so CloseBrokenConnexion can apply it again; known keys are taken out of the
// list and the remaining items go to the database parameters.
void TSDBFDBConnection::SetParams(const String& commaText) {
  FLastParams = commaText;
  TXStringList list;
  list.SetCommaText(commaText);
  auto take = [&](const String& name, String& value) {
    int i = list.IndexOfName(name);
    if (i < 0) return false;
    value = list.ValueFromIndex(i);
    list.Delete(i);
    return true;
  };
  String v;
  // An empty SERVER_NAME leaves the previous database name in place.
  if (take(u"SERVER_NAME", v) && !v.empty()) FDataBase->SetDatabaseName(v);
  v.clear();
  take(u"USER_NAME", v);
  // A missing or empty user name becomes SYSDBA, and an empty password falls back to the settings
  // value read by FDBDefaultPassword.
  FDataBase->Params().SetValue(u"USER_NAME", v.empty() ? String(u"SYSDBA") : v);
  v.clear();
  take(u"PASSWORD", v);
  if (v.empty()) v = FDBDefaultPassword();
  FDataBase->Params().SetValue(u"PASSWORD", v);
  v.clear();
  take(u"LOCK_TIMEOUT", v);
  int32_t timeout = 0;
  // A missing or non-numeric value gives 0, which removes the lock timeout; " 15" is trimmed and
  // gives 15.
  if (!TryStrToInt(Trim(v), timeout)) timeout = 0;
  SetLockTimeout(timeout);
  // QueryLogDB is only removed from the list so it never reaches the database parameters.
  take(u"QueryLogDB", v);
  // Names starting with P2P (any case) are skipped; an item whose name is already present replaces
  // it, and any other item, nameless ones included, is appended.
  for (int i = 0; i < list.Count(); ++i) {
    String name = list.GetName(i);
    if (StrIBeginsWith(name, u"P2P")) continue;
    const String& item = list[i];
    int j = FDataBase->Params().IndexOfName(name);
    if (j >= 0 && !name.empty())
      FDataBase->Params().Put(j, item);
    else
      FDataBase->Params().Add(item);
  }
}

// A value below 1 removes any lock_timeout entry; 10 sets or replaces it with "lock_timeout=10".
void TSDBFDBConnection::SetLockTimeout(int32_t n) {
  TFDBParamList& p = FTransaction->Params();
  int i = p.IndexOfName(u"lock_timeout");
  if (n < 1) {
    if (i >= 0) p.Delete(i);
    return;
  }
  String item = u"lock_timeout=" + IntToStr(n);
  if (i >= 0)
    p.Put(i, item);
  else
    p.Add(item);
}

// The charset is known only after a first open; for UTF8 the attachment is reopened with
// isc_dpb_lc_ctype set to that name. EnsureCharset queries only while FCharsetName is empty, so a
// rebuilt connection reads it again.
void TSDBFDBConnection::DoOpen() {
  FSupportsSelectFirst = 0;
  FDataBase->Open();
  EnsureCharset();
  if (FDataBase->Charset() == TFDBCharset::charUTF8) {
    FDataBase->Close();
    FDataBase->Params().SetValue(u"isc_dpb_lc_ctype", FCharsetName);
    FDataBase->Open();
  }
}

// Work of an automatic transaction is committed before detaching; any failure is logged and the
// attachment is force-closed, and the flags are cleared in every case.
void TSDBFDBConnection::DoClose() {
  FSupportsSelectFirst = 0;
  try {
    if (FAutoStartedTrans && FTransaction->InTransaction()) {
      FAutoStartedTrans = false;
      FAutoCount = 0;
      FTransaction->Commit();
    }
    FDataBase->Close();
  } catch (const std::exception& e) {
    LogException(e);
    try {
      FDataBase->ForceClose();
    } catch (...) {
    }
  }
  FAutoStartedTrans = false;
  FAutoCount = 0;
  ResetFPUControlWord();
}

bool TSDBFDBConnection::Connected() { return FDataBase && FDataBase->Connected(); }

// Each step logs its failure instead of throwing, so the objects are always recreated and the last
// parameters reapplied.
void TSDBFDBConnection::CloseBrokenConnexion() {
  auto step = [&](const char16_t* operation, auto f) {
    try {
      f();
    } catch (const Exception& E) {
      LogRecreateBrokenConnexion(operation, E);
    } catch (const std::exception& e) {
      LogRecreateBrokenConnexion(operation, Exception(U16(e.what())));
    }
  };
  step(u"Disconnect", [&] {
    if (FDataBase) FDataBase->Close();
  });
  step(u"Free DB", [&] {
    // A broken attachment cannot detach; its handle is dropped.
    if (FDataBase && FDataBase->Connected()) FDataBase->ForceClose();
    FDataBase.reset();
  });
  step(u"Free TX", [&] { FTransaction.reset(); });
  // Repeated because a step that threw may have left its object in place.
  FDataBase.reset();
  FTransaction.reset();
  FCharsetName.clear();
  CreateObjects();
  SetParams(FLastParams);
}

// Commits the automatic transaction when the connection is given back, leaving a caller's own
// transaction untouched.
void TSDBFDBConnection::BeforeRelease() {
  if (!FAutoStartedTrans) return;
  FAutoStartedTrans = false;
  FAutoCount = 0;
  FTransaction->Commit();
}

// An automatic transaction already running is taken over as the caller's one: the flag is cleared
// and no new transaction is started.
void TSDBFDBConnection::StartTransaction(TSDBTransactionMode mode) {
  if (FAutoStartedTrans) {
    FAutoStartedTrans = false;
  } else {
    WithLostCheck(*this, [&] { FTransaction->StartTransaction(mode == tmReadOnly); });
  }
  EnsureCharset();
}

// The flag is cleared only after the commit succeeded; a failed commit leaves it as it was.
void TSDBFDBConnection::Commit() {
  WithLostCheck(*this, [&] { FTransaction->Commit(); });
  FAutoStartedTrans = false;
}

// A lost link is rethrown as is; any other failure that leaves the transaction open marks the
// connection as not poolable, is logged and is rethrown.
void TSDBFDBConnection::RollBack() {
  try {
    WithLostCheck(*this, [&] { FTransaction->Rollback(); });
  } catch (const stdsdb::ESDBLostConnexion&) {
    throw;
  } catch (const Exception& e) {
    // The engine still holds the transaction: the connection is never handed
    // out again, and its release or free tries the rollback once more, then
    // ends the attachment.
    if (FTransaction && FTransaction->InTransaction()) {
      MarkNotPoolable();
      LogMessageFmt(u"Rollback of transaction %d on %s failed; the connection is not reused: %s",
                    {FTransaction->TransactionNumber(), FDataBase->DatabaseName(), e.Message()});
    }
    throw;
  }
  FAutoStartedTrans = false;
}

bool TSDBFDBConnection::InTransaction() { return FTransaction && FTransaction->InTransaction(); }

// Runs a statement without reading results, used for savepoint commands, which act in the running
// transaction.
void TSDBFDBConnection::ExecuteOnDatabase(const String& sql) {
  TFDBSQL q(FDataBase.get());
  q.SetSQLText(sql);
  q.ExecQuery();
  q.Close();
}

// The generated name is pasted into the command text without CheckedFDBIdentifier.
String TSDBFDBConnection::SavePoint() {
  String name = NewSavePointName();
  ExecuteOnDatabase(u"savepoint " + name);
  return name;
}

void TSDBFDBConnection::RollbackToSavePoint(const String& name) {
  ExecuteOnDatabase(u"rollback to " + name);
}

void TSDBFDBConnection::ReleaseSavePoint(const String& name) {
  ExecuteOnDatabase(u"release savepoint " + name);
}

String TSDBFDBConnection::DBLocationString() { return FDBLocationString(FDataBase->DatabaseName()); }

String TSDBFDBConnection::HTMLAliasDocumentation() const {
  return u"Se connecte \u00E0 FireBird et Interbase<p><b>SERVER_NAME</b>: nom du serveur interbase suivi du chemin "
         u"d'acc\u00E8s \u00E0 la base donn\u00E9e. Formats:<ul><li>\\\\[NomServeur]\\[CheminBase] pour une connexion "
         u"via NetBIOS (ex: \"\\\\Srv\\d:\\Data\\maBase.fdb\")<li>[NomServeur]:[CheminBase] pour une connexion via "
         u"TCP/IP (ex: \"Srv:d:\\Data\\maBase.fdb\")</ul><b>LOCK_TIMEOUT</b>: d\u00E9lai en secondes du lock timeout";
}

String TSDBIBXConnexion::HTMLAliasDocumentation() const {
  return u"Ancien nom de la couche de connectivit\u00E9 FireBird/Interbase, d\u00E9sormais nomm\u00E9e FDB.";
}

// Reads the database default character set once per connection; an empty result counts as NONE,
// and only UTF8 selects charUTF8, every other name charNONE.
void TSDBFDBConnection::EnsureCharset() {
  if (!FCharsetName.empty()) return;
  String name = MetadataCommaText(u"select RDB$CHARACTER_SET_NAME from RDB$DATABASE");
  if (name.empty()) name = u"NONE";
  FCharsetName = name;
  FDataBase->SetCharset(name == u"UTF8" ? TFDBCharset::charUTF8 : TFDBCharset::charNONE);
}

// FSupportsSelectFirst caches 1 (yes), -1 (no) or 0 (not yet known) and is reset by DoOpen and
// DoClose; without an attachment it answers no and caches nothing.
bool TSDBFDBConnection::CanUseSelectFirst() {
  if (FSupportsSelectFirst == -1) return false;
  if (FSupportsSelectFirst == 1) return true;
  if (!FDataBase->Connected()) return false;
  // Set to -1 before probing so that a failed probe leaves the answer at no.
  FSupportsSelectFirst = -1;
  bool started = false;
  if (!InTransaction()) {
    StartTransaction(tmReadOnly);
    started = true;
  }
  try {
    TFDBSQL q(FDataBase.get());
    q.SetSQLText(u"select first 1 * from rdb$files");
    q.ExecQuery();
    q.Close();
    FSupportsSelectFirst = 1;
  } catch (const std::exception&) {
  }
  // Ends only a transaction this call started; one the caller had open is left running.
  if (started) Commit();
  return FSupportsSelectFirst == 1;
}

// Returns whether it started the transaction, which EndOwnTransaction needs to decide whether to
// end it.
bool TSDBFDBConnection::StartOwnTransaction(bool readOnly) {
  if (FTransaction->InTransaction()) return false;
  WithLostCheck(*this, [&] { FTransaction->StartTransaction(readOnly); });
  return true;
}

void TSDBFDBConnection::EndOwnTransaction(bool started, bool commit) {
  if (!started) return;
  if (commit)
    FTransaction->Commit();
  else
    FTransaction->Rollback();
}

// Runs body inside the connection's transaction, started here (and ended
// here) when none is active.
// A broken link met on the way is reported as a lost connexion.
template <class F>
static void InOwnTransaction(TSDBFDBConnection& cn, bool started, F body,
                             void (TSDBFDBConnection::*end)(bool, bool)) {
  WithLostCheck(cn, [&] {
    try {
      body();
    } catch (...) {
      // A failure while rolling back is swallowed so the body's own error is what propagates.
      try {
        (cn.*end)(started, false);
      } catch (...) {
      }
      throw;
    }
    (cn.*end)(started, true);
  });
}

// Collects the first column of each row, trimmed, then sorts them and returns comma text; with
// hasParam the value is bound to the first parameter. It runs in a read-only transaction when it
// starts its own.
String TSDBFDBConnection::MetadataCommaText(const String& sql, const String& param, bool hasParam) {
  bool started = StartOwnTransaction(true);
  TXStringList items;
  InOwnTransaction(
      *this, started,
      [&] {
        TFDBSQL q(FDataBase.get());
        q.SetSQLText(sql);
        q.Prepare();
        if (hasParam) q.Params()[0].SetAsString(param);
        q.ExecQuery();
        while (!q.Eof()) {
          items.Add(Trim(FirstColumnText(q)));
          q.Next();
        }
        q.Close();
        q.FreeHandle();
      },
      &TSDBFDBConnection::EndOwnTransaction);
  items.Sort();
  return items.CommaText();
}

// Views are left out because their RDB$VIEW_BLR is set; sys keeps the system tables.
String TSDBFDBConnection::TableNames(bool sys) {
  String sql = u"select RDB$RELATION_NAME from RDB$RELATIONS where RDB$VIEW_BLR is NULL";
  if (!sys) sql += u" and RDB$SYSTEM_FLAG=0";
  return MetadataCommaText(sql);
}

String TSDBFDBConnection::SequenceNames(bool sys) {
  if (sys) return MetadataCommaText(u"select trim(RDB$GENERATOR_NAME) from RDB$GENERATORS");
  return MetadataCommaText(
      u"select trim(RDB$GENERATOR_NAME) from RDB$GENERATORS where (RDB$SYSTEM_FLAG is null or RDB$SYSTEM_FLAG=0)");
}

// Each item reads "NAME (COLUMN) references TABLE"; the stored relation name is upper-cased before
// the comparison, so only an upper-case tableName matches.
String TSDBFDBConnection::ForeignKeyDefs(const String& tableName) {
  return MetadataCommaText(
      u"select trim(fk.rdb$constraint_name)||' ('||trim(i_s.rdb$field_name)||') references '||"
      u"trim(fkrc.rdb$relation_name) from RDB$RELATION_CONSTRAINTS rc join rdb$index_segments i_s on "
      u"(rc.rdb$index_name=i_s.rdb$index_name) join rdb$ref_constraints fk on "
      u"(rc.rdb$constraint_name=fk.rdb$constraint_name) join RDB$RELATION_CONSTRAINTS fkrc on "
      u"(fk.rdb$const_name_uq=fkrc.rdb$constraint_name) where upper(rc.rdb$relation_name)=:tbl  and "
      u"rc.rdb$constraint_type='FOREIGN KEY'",
      tableName, true);
}

String TSDBFDBConnection::ReferencedByTables(const String& tableName) {
  return MetadataCommaText(
      u"select distinct trim(rc.RDB$RELATION_NAME) from RDB$RELATION_CONSTRAINTS rc join rdb$index_segments i_s on "
      u"(rc.rdb$index_name=i_s.rdb$index_name) join rdb$ref_constraints fk on "
      u"(rc.rdb$constraint_name=fk.rdb$constraint_name) join RDB$RELATION_CONSTRAINTS fkrc on "
      u"(fk.rdb$const_name_uq=fkrc.rdb$constraint_name) where rc.rdb$constraint_type='FOREIGN KEY' and "
      u"fkrc.RDB$RELATION_NAME=:tbl",
      tableName, true);
}

// Each item reads "TRIGGER=source", with the source cut to its first 32000 characters.
String TSDBFDBConnection::TriggersDefs(const String& tableName) {
  return MetadataCommaText(
      u"select trim(RDB$TRIGGER_NAME)||'='||trim(SUBSTRING(RDB$TRIGGER_SOURCE FROM 1 FOR 32000)) from RDB$TRIGGERS "
      u"where RDB$RELATION_NAME=:tbl",
      tableName, true);
}

String TSDBFDBConnection::CheckConstraintsDefs(const String& tableName) {
  String a = MetadataCommaText(
      u"select '('||trim(RDB$FIELD_NAME)||') '||RDB$NULL_FLAG from RDB$RELATION_FIELDS where RDB$NULL_FLAG is not "
      u"NULL and RDB$RELATION_NAME=:tbl",
      tableName, true);
  // The flag is rendered as ") 1", so "(COL) 1" becomes "(COL) NOT NULL" across the whole comma
  // text.
  if (!a.empty()) a = StringReplace(a, u") 1", u") NOT NULL");
  String b = MetadataCommaText(
      u"select '('||trim(ise.RDB$FIELD_NAME)||') UNIQUE' from RDB$RELATION_CONSTRAINTS rc left join "
      u"RDB$INDEX_SEGMENTS ise on (rc.RDB$CONSTRAINT_NAME=ise.RDB$INDEX_NAME) where RDB$CONSTRAINT_TYPE='UNIQUE' "
      u"and RDB$RELATION_NAME=:tbl and ise.RDB$FIELD_NAME is not null",
      tableName, true);
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + u"," + b;
}

// Builds "NAME=CREATE [UNIQUE ][DESCENDING ]INDEX NAME ON table(cols)" per index; an index whose
// expression is set gets "COMPUTED BY" text instead of a column list, e.g. a unique index IDX_A on
// A,B gives "IDX_A=CREATE UNIQUE INDEX IDX_A ON T(A,B)".
String TSDBFDBConnection::IndexDefs(const String& tableName) {
  bool started = StartOwnTransaction(true);
  TXStringList items;
  InOwnTransaction(
      *this, started,
      [&] {
        TFDBSQL q(FDataBase.get());
        q.SetSQLText(
            u"Select I.RDB$INDEX_NAME, I.RDB$UNIQUE_FLAG, I.RDB$INDEX_TYPE, I.RDB$EXPRESSION_SOURCE  from "
            u"RDB$INDICES I where I.RDB$RELATION_NAME = :tbl order by 1");
        q.Prepare();
        q.Params()[0].SetAsString(tableName);
        q.ExecQuery();
        TFDBSQL seg(FDataBase.get());
        seg.SetSQLText(
            u"Select RDB$FIELD_NAME from RDB$INDEX_SEGMENTS where RDB$INDEX_NAME = :idx ORDER BY RDB$FIELD_POSITION");
        while (!q.Eof()) {
          String name = TrimRight(q.Fields(0).AsString());
          String columns;
          if (q.Fields(3).IsNull()) {
            // The segment statement is reused for each index, so it is closed before its parameter
            // is rebound and it runs again.
            seg.Close();
            seg.Params()[0].SetAsString(name);
            seg.ExecQuery();
            String list;
            while (!seg.Eof()) {
              if (!list.empty()) list += u",";
              list += Trim(seg.Fields(0).AsString());
              seg.Next();
            }
            seg.Close();
            columns = u"(" + list + u")";
          } else {
            // The expression source blob is decoded from the system code page.
            columns = u" COMPUTED BY " + AnsiToString(q.Fields(3).AsBlob());
          }
          String item = name + u"=CREATE ";
          if (!q.Fields(1).IsNull() && q.Fields(1).AsInteger() == 1) item += u"UNIQUE ";
          if (!q.Fields(2).IsNull() && q.Fields(2).AsInteger() == 1) item += u"DESCENDING ";
          item += u"INDEX " + name + u" ON " + tableName + columns;
          items.Add(item);
          q.Next();
        }
        q.Close();
      },
      &TSDBFDBConnection::EndOwnTransaction);
  return items.CommaText();
}

String TSDBFDBConnection::FieldDefs(const String& tableName) {
  bool started = StartOwnTransaction(true);
  TXStringList items;
  InOwnTransaction(
      *this, started,
      [&] {
        TFDBSQL q(FDataBase.get());
        q.SetSQLText(
            u"select R.RDB$FIELD_NAME, F.RDB$FIELD_TYPE, F.RDB$FIELD_SUB_TYPE, F.RDB$FIELD_LENGTH, "
            u"F.RDB$FIELD_SCALE, F.RDB$FIELD_PRECISION, F.RDB$CHARACTER_LENGTH from RDB$RELATION_FIELDS R join "
            u"RDB$FIELDS F on R.RDB$FIELD_SOURCE = F.RDB$FIELD_NAME where R.RDB$RELATION_NAME = :table order by "
            u"R.RDB$FIELD_POSITION");
        // The name is upper-cased before binding, so a mixed-case table name still matches the
        // stored one.
        q.ParamByName(u"table").SetAsString(AnsiUpperCase(tableName));
        q.ExecQuery();
        // A NULL column counts as 0.
        auto intOf = [&](int i) { return q.Fields(i).IsNull() ? 0 : q.Fields(i).AsInteger(); };
        while (!q.Eof()) {
          String name = TrimRight(q.Fields(0).AsString());
          int32_t type = intOf(1), subType = intOf(2), scale = intOf(4), precision = intOf(5);
          // A scaled number, whatever integer stores it, keeps its fraction.
          auto scaled = [&](const char16_t* unscaled) -> String {
            // Scale -4 always gives CURRENCY; any other scale gives NUMERIC with the precision and
            // positive scale, e.g. precision 9 and scale -2 give NUMERIC(9,2).
            if (scale == -4) return u"CURRENCY";
            if (scale != 0) return Format(u"NUMERIC(%d,%d)", {precision, -scale});
            return unscaled;
          };
          String text;
          switch (type) {
            case 7:
            case 8: text = scaled(u"INTEGER"); break;
            case 10:
            case 11:
            case 27: text = u"FLOAT"; break;
            case 12: text = u"DATE"; break;
            case 13: text = u"TIME"; break;
            case 14:
            // The length comes from the character length column, not from the byte length.
            case 37: text = u"VARCHAR(" + IntToStr(intOf(6)) + u")"; break;
            case 16: text = scaled(u"INT64"); break;
            case 35: text = u"TIMESTAMP"; break;
            case 261: text = subType == 1 ? u"MEMO" : u"BLOB"; break;
            default: text = u"UNKNOWN"; break;
          }
          items.Add(name + u"=" + text);
          q.Next();
        }
        q.Close();
      },
      &TSDBFDBConnection::EndOwnTransaction);
  return items.CommaText();
}

// ---- generators ----

String TSDBFDBConnection::SequenceProps(const String& sequenceName) {
  // The name is checked before it is pasted into GEN_ID; an increment of 0 reads the current value
  // without changing it. The result holds ID and VALEUR, and is empty when no generator row
  // matches.
  String gen = CheckedFDBIdentifier(sequenceName);
  bool started = StartOwnTransaction(false);
  TXStringList items;
  InOwnTransaction(
      *this, started,
      [&] {
        TFDBSQL q(FDataBase.get());
        q.SetSQLText(u"Select GEN_ID(" + gen +
                     u",0),RDB$GENERATOR_ID from RDB$GENERATORS where RDB$GENERATOR_NAME = :gen");
        q.Prepare();
        q.Params()[0].SetAsString(sequenceName);
        q.ExecQuery();
        if (!q.Eof()) {
          items.Add(u"VALEUR=" + Trim(q.Fields(0).AsString()));
          items.Add(u"ID=" + Trim(q.Fields(1).AsString()));
        }
        q.Close();
      },
      &TSDBFDBConnection::EndOwnTransaction);
  items.Sort();
  return items.CommaText();
}

// Advances the generator by nb in one call; the server returns the last value, and the block ends
// there: 110 with nb 5 gives 106 to 110. A count of zero or less returns an empty list without
// touching the server.
std::unique_ptr<std::vector<int64_t>> TSDBFDBConnection::SequenceGenerate(const String& sequenceName, int32_t nb) {
  auto result = std::make_unique<std::vector<int64_t>>();
  if (nb <= 0) return result;
  String gen = CheckedFDBIdentifier(sequenceName);
  bool started = StartOwnTransaction(false);
  int64_t v = 0;
  InOwnTransaction(
      *this, started,
      [&] {
        TFDBSQL q(FDataBase.get());
        q.SetSQLText(u"select gen_id(" + gen + u", " + IntToStr(nb) + u") from rdb$database");
        q.ExecQuery();
        v = q.Fields(0).AsInt64();
        q.Close();
      },
      &TSDBFDBConnection::EndOwnTransaction);
  result->reserve(static_cast<size_t>(nb));
  for (int64_t i = v - nb + 1; i <= v; ++i) result->push_back(i);
  return result;
}

// Runs SET GENERATOR in a writable transaction, started and ended here when none is active.
void TSDBFDBConnection::SequenceSet(const String& sequenceName, int64_t newValue) {
  String gen = CheckedFDBIdentifier(sequenceName);
  bool started = StartOwnTransaction(false);
  InOwnTransaction(
      *this, started, [&] { ExecuteOnDatabase(u"SET GENERATOR " + gen + u" to " + IntToStr(newValue)); },
      &TSDBFDBConnection::EndOwnTransaction);
}

}  // namespace olvarn
