/*
 * The "ADO" driver's connection: it maps ADO type codes and isolation names to the layer's
 * vocabulary, turns an alias's comma-text parameters into a link's settings and ODBC connection
 * string, and keeps at most one transaction level. The link is created lazily through the
 * process-wide factory; SetParams must configure it before DoOpen, and CloseBrokenConnexion
 * rebuilds it from the last parameters. Snapshot isolation is never given to the link: its
 * transactions are started and ended by SQL statements whose @@TRANCOUNT result is checked. Errors
 * of transaction starts pass through CheckLostConnexion, which turns known lost-link errors into
 * stdsdb::ESDBLostConnexion, and the catalog methods read schema rowsets into comma texts.
 */
#include <algorithm>

#include "core/code_page.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "data/odbc/odbc_connection_string.h"
#include "data/odbc/sdb_ado.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBADOConnection, TCustomSDBConnection)

using namespace odbc;

// ---- tables of names ---------------------------------------------------------------------

String ADOFieldDefTypeName(uint16_t t) {
  // The case labels are TAdoType codes; currency (6) and decimal (14) read as FLOAT here, while
  // 12/138 give VARIANT and 72 GUID.
  switch (t) {
    case 2: case 3: case 11: case 16: case 17: case 18: case 19: case 20: case 21: return u"INTEGER";
    case 4: case 5: case 6: case 14: case 131: case 139: return u"FLOAT";
    case 7: case 64: case 133: case 134: case 135: case 137: return u"DATE";
    case 8: case 129: case 130: case 200: case 201: case 202: case 203: return u"STRING";
    case 12: case 138: return u"VARIANT";
    case 72: return u"GUID";
    case 128: case 204: case 205: return u"BLOB";
    default: return u"UNKNOWN";
  }
}

TSDBFieldType ADOFieldDataType(uint16_t t) {
  switch (t) {
    // Unlike the type names above, adError (10) reads as an integer, 20 and 21 as 64-bit integers
    // and 6 as currency; variants and GUIDs fall to SDBftUnknown.
    case 2: case 3: case 10: case 11: case 16: case 17: case 18: case 19: return SDBftInteger;
    case 20: case 21: return SDBftInt64;
    case 4: case 5: case 14: case 131: case 139: return SDBftFloat;
    case 6: return SDBftCurrency;
    case 7: case 64: case 133: case 134: case 135: case 137: return SDBftDateTime;
    case 8: case 129: case 130: case 200: case 201: case 202: case 203: return SDBftString;
    case 128: case 204: case 205: return SDBftBlob;
    default: return SDBftUnknown;
  }
}

int32_t ADOIsolationOfName(const String& name) {
  // Several names share one level (ILBROWSE and ILREADUNCOMMITTED both give 0x100). The match is
  // exact, so callers pass the trimmed, upper-cased name.
  static const struct {
    const char16_t* name;
    int32_t value;
  } table[] = {{u"ILCHAOS", adXactChaos},
               {u"ILREADUNCOMMITTED", adXactReadUncommitted},
               {u"ILBROWSE", adXactReadUncommitted},
               {u"ILCURSORSTABILITY", adXactCursorStability},
               {u"ILREADCOMMITTED", adXactCursorStability},
               {u"ILREPEATABLEREAD", adXactRepeatableRead},
               {u"ILSERIALIZABLE", adXactSerializable},
               {u"ILISOLATED", adXactSerializable},
               {u"ILSNAPSHOT", ADOSnapshotIsolation}};
  for (const auto& row : table)
    if (name == row.name) return row.value;
  return -1;
}

// ---- connection ---------------------------------------------------------------------------

TSDBADOConnection::~TSDBADOConnection() {
  // Nothing may leave the destructor; the leftover transaction is rolled back first because that
  // needs the link, which is destroyed only afterwards.
  try {
    RollBackLeftOver();
  } catch (...) {
  }
  try {
    FDataBase.reset();
  } catch (...) {
  }
}

std::unique_ptr<TSDBADOQuery> TSDBADOConnection::NewQuery() { return std::make_unique<TSDBADOQuery>(); }

void TSDBADOConnection::EnsureDataBase() {
  // Going through NewAdoLink lets a test's replaced factory (such as a recording link) serve this
  // connection.
  if (!FDataBase) FDataBase = NewAdoLink();
}

void TSDBADOConnection::SetParams(const String& commaText) {
  // Kept so that CloseBrokenConnexion can rebuild a new link with the same settings.
  FLastParams = commaText;
  EnsureDataBase();
  TXStringList list;
  list.SetCommaText(commaText);
  // A taken key is removed from the list, so it is not copied again into the connection string
  // built below.
  auto take = [&](const char16_t* name, String& value) {
    int i = list.IndexOfName(name);
    if (i < 0) return false;
    value = list.ValueFromIndex(i);
    list.Delete(i);
    return true;
  };
  String v;
  if (take(u"CommandTimeout", v)) FDataBase->SetCommandTimeout(StrToInt(Trim(v)));
  // take leaves v untouched when the key is absent, so without this clear the CommandTimeout value
  // would be read as ServerCursor. An absent or empty ServerCursor defaults to true, giving a
  // server cursor; "N" selects a client cursor.
  v.clear();
  take(u"ServerCursor", v);
  FClientCursor = !TextToBooleanDef(Trim(v), true);
  // This is set before the connection string is chosen, so a timeout carried by a translated
  // string (ConnectTimeout >= 0) replaces it.
  if (take(u"ConnectionTimeout", v)) FDataBase->SetConnectionTimeout(StrToInt(Trim(v)));

  // An alias a Windows installation wrote names an OLE DB provider, in its
  // connection string or among its items: that string is translated into
  // ODBC's (odbc_connection_string.h); an ODBC one is taken as it stands.
  auto use = [this](const TOdbcConnection& c) {
    FDataBase->SetConnectionString(c.ConnectionString);
    if (c.ConnectTimeout >= 0) FDataBase->SetConnectionTimeout(c.ConnectTimeout);
  };
  // When a ConnectionString item exists, the remaining items are not added to it; only
  // IsolationLevel is still read below.
  int ci = list.IndexOfName(u"ConnectionString");
  if (ci >= 0) {
    use(OdbcConnectionFromAdo(list.ValueFromIndex(ci)));
  } else {
    String user, password;
    if (!take(u"USER_NAME", user)) take(u"User ID", user);
    take(u"PASSWORD", password);
    if (list.IndexOfName(u"Provider") >= 0) {
      // The string ADO builds from the items: user, password, then the
      // provider's keys (IsolationLevel is the driver's own).
      TConnectionItems items{{u"User ID", user}, {u"Password", password}};
      for (int i = 0; i < list.Count(); ++i)
        if (!SameText(list.GetName(i), u"IsolationLevel")) items.push_back({list.GetName(i), list.ValueFromIndex(i)});
      use(OdbcConnectionFromOleDb(items));
    } else {
      // ODBC's names of the user and password keys; every value is quoted when
      // it could end its item, so no value can add keys of its own.
      String cs = u"UID=" + OdbcQuoteValue(user) + u";PWD=" + OdbcQuoteValue(password);
      for (int i = 0; i < list.Count(); ++i)
        cs += u";" + list.GetName(i) + u"=" + OdbcQuoteValue(list.ValueFromIndex(i));
      FDataBase->SetConnectionString(cs);
    }
  }

  // The snapshot level is only remembered here; it is handled by SQL text at transaction time. An
  // unknown name (-1) leaves the previous level in place. For example, " ilReadCommitted " trims
  // and upper-cases to ILREADCOMMITTED, so 0x1000 is given to the link.
  int li = list.IndexOfName(u"IsolationLevel");
  if (li >= 0) {
    int32_t level = ADOIsolationOfName(UpperCase(Trim(list.ValueFromIndex(li))));
    if (level == ADOSnapshotIsolation) {
      FIsolationLevel = ADOSnapshotIsolation;
    } else if (level > 0) {
      FDataBase->SetIsolationLevel(level);
      FIsolationLevel = level;
    }
  }
}

void TSDBADOConnection::DoOpen() {
  EnsureDataBase();
  // A newly opened session starts with no transaction counted, whatever the previous session left.
  FTransactionLevel = 0;
  FDataBase->Open();
}

// A transaction whose rollback failed is still open on the server: its
// rollback is tried again before the session ends (a driver may refuse to
// disconnect while a transaction is open; the server ends it with the session).
void TSDBADOConnection::RollBackLeftOver() noexcept {
  // A snapshot transaction was begun by SQL text, so it is ended the same way; others use the
  // link's rollback. The level is zeroed whether or not the rollback worked, and a failure is only
  // logged.
  if (!FDataBase || !FDataBase->IsOpen() || FTransactionLevel <= 0) return;
  try {
    if (FIsolationLevel == ADOSnapshotIsolation)
      FDataBase->Execute(u"rollback transaction", {}, false, false);
    else
      FDataBase->RollbackTrans();
  } catch (const Exception& e) {
    LogMessage(u"ADO: the rollback tried again at the close failed; the session is closed with its transaction: " +
               e.Message());
  } catch (...) {
  }
  FTransactionLevel = 0;
}

void TSDBADOConnection::DoClose() {
  // This runs before Close, because once the link is closed IsOpen is false and the leftover
  // rollback would be skipped.
  RollBackLeftOver();
  FTransactionLevel = 0;
  if (FDataBase) FDataBase->Close();
}

bool TSDBADOConnection::Connected() { return FDataBase && FDataBase->IsOpen(); }

void TSDBADOConnection::CloseBrokenConnexion() {
  // The broken link is discarded without Close; SetParams then creates a new, unopened link with
  // the last settings, and the caller must open it again.
  FTransactionLevel = 0;
  try {
    FDataBase.reset();
  } catch (const Exception& e) {
    LogRecreateBrokenConnexion(u"nil DB", e);
  } catch (const std::exception& e) {
    LogRecreateBrokenConnexion(u"nil DB", Exception(U16(e.what())));
  }
  SetParams(FLastParams);
}

void TSDBADOConnection::ConfirmSnapshot(const String& sql, int64_t expected, const char16_t* nothing,
                                        const char16_t* unconfirmed) {
  // The statement runs through NewQuery so a derived connection's own query rewrites apply. SetSQL
  // takes comma text, hence the one-line list. For example, "begin tran" followed by a @@TRANCOUNT
  // of 2 raises "...could not be confirmed (2)"; an empty result raises the `nothing` message.
  std::unique_ptr<TSDBADOQuery> q = NewQuery();
  q->SetConnexion(this);
  TXStringList text;
  text.Add(sql);
  q->SetSQL(text.CommaText());
  int32_t autoTx = 0;
  q->Open(autoTx);
  if (q->Eof()) throw stdsdb::ESDBLostConnexion(nothing);
  int64_t value = q->FieldByIndex(0)->AsInt64();
  if (value != expected) throw stdsdb::ESDBLostConnexion(Format(unconfirmed, {value}));
  q->Close();
}

void TSDBADOConnection::StartTransaction(TSDBTransactionMode /*mode*/) {
  EnsureDataBase();
  // Only one level is kept: starting a transaction while one is open fails.
  Check(!InTransaction(), u"D\u00E9j\u00E0 en transaction");
  try {
    if (FIsolationLevel != ADOSnapshotIsolation) {
      FTransactionLevel = FDataBase->BeginTrans();
    } else {
      ConfirmSnapshot(u"set transaction isolation level snapshot;begin tran;select @@TRANCOUNT", 1,
                      u"Transaction start returned nothing", u"Transaction start could not be confirmed (%d)");
      ++FTransactionLevel;
    }
  } catch (const Exception& e) {
    // CheckLostConnexion returns true only for an error that is not a lost link, which is then
    // rethrown as it stands; for a lost link it raises ESDBLostConnexion itself. The level is only
    // raised after the start succeeded.
    if (CheckLostConnexion(e, u"StartTransaction")) throw;
  }
}

void TSDBADOConnection::EndTransaction(bool commit) {
  EnsureDataBase();
  Check(InTransaction(), u"Pas en transaction");
  // On failure the level is not lowered, so the connection still counts as in a transaction and is
  // kept out of the pool.
  if (FIsolationLevel == ADOSnapshotIsolation) {
    try {
      if (commit)
        ConfirmSnapshot(u"commit;select @@TRANCOUNT", 0, u"Commit returned nothing",
                        u"Commit could not be confirmed (%d)");
      else
        ConfirmSnapshot(u"rollback transaction;select @@TRANCOUNT", 0, u"Rollback returned nothing",
                        u"Rollback could not be confirmed (%d)");
    } catch (...) {
      // The server may still hold the transaction: never handed to another user.
      MarkNotPoolable();
      throw;
    }
    --FTransactionLevel;
    return;
  }
  // If commit or rollback fails, one rollback is tried. When it succeeds the level becomes 0;
  // otherwise the connection is marked not poolable. The first error is raised in both cases, so a
  // failed commit whose rollback worked leaves InTransaction false but still raises.
  try {
    if (commit)
      FDataBase->CommitTrans();
    else
      FDataBase->RollbackTrans();
  } catch (...) {
    // No pooled connection may carry this transaction to its next user.
    bool ended = false;
    try {
      FDataBase->RollbackTrans();
      ended = true;
    } catch (...) {
    }
    if (ended)
      FTransactionLevel = 0;
    else
      MarkNotPoolable();
    throw;
  }
  --FTransactionLevel;
}

void TSDBADOConnection::Commit() { EndTransaction(true); }

void TSDBADOConnection::RollBack() { EndTransaction(false); }

// Never returns false: it returns true when the error is not a lost link and throws otherwise.
// Fragments are matched case-insensitively anywhere in the message, so "... communication link
// failure ..." matches "Communication link failure". An error that already is ESDBLostConnexion
// counts as lost without any matching.
bool TSDBADOConnection::CheckLostConnexion(const Exception& e, const String& /*context*/) {
  static const char16_t* const fragments[] = {u"CWBCO1047",
                                              u"server has gone away",
                                              u"\u00C9chec de la liaison de communication",
                                              u"Communication link failure",
                                              u"Connection failure",
                                              u"Le d\u00E9lai de temporisation de s\u00E9maphore a expir\u00E9",
                                              u"The semaphore timeout period has expired",
                                              u"Une connexion existante a d\u00FB \u00EAtre ferm\u00E9e par l\u2019h\u00F4te distant",
                                              u"Connection forcibly closed by remote host",
                                              u"\u00C9chec de la connexion",
                                              u"Cannot start more transactions on this session"};
  bool lost = dynamic_cast<const stdsdb::ESDBLostConnexion*>(&e) != nullptr;
  if (!lost) {
    String message = AnsiUpperCase(e.Message());
    for (const char16_t* f : fragments)
      if (message.find(AnsiUpperCase(f)) != String::npos) {
        lost = true;
        break;
      }
  }
  if (!lost) return true;
  if (InTransaction()) {
    // Errors of this rollback are ignored, and the level is zeroed anyway, so the lost-link error
    // is the one raised.
    try {
      RollBack();
    } catch (...) {
    }
    FTransactionLevel = 0;
  }
  throw stdsdb::ESDBLostConnexion(e.Message());
}

// ---- metadata -----------------------------------------------------------------------------

namespace {

// Column names match case-insensitively; a missing column raises instead of giving -1, so a rowset
// of another shape fails before its rows are read.
int FieldIndex(const IAdoRowset& rs, const char16_t* name) {
  for (int i = 0; i < rs.FieldCount(); ++i)
    if (SameText(rs.FieldName(i), name)) return i;
  throw ESDBException(Format(u"Schema rowset without column %s", {String(name)}));
}

}  // namespace

String TSDBADOConnection::TableNames(bool sys) {
  EnsureDataBase();
  auto rs = FDataBase->OpenSchema(srTables, {});
  int type = FieldIndex(*rs, u"TABLE_TYPE"), name = FieldIndex(*rs, u"TABLE_NAME");
  TXStringList list;
  // Views and other table types are never listed; system tables only when `sys` is set. The list
  // is sorted before it is returned.
  for (; !rs->Eof(); rs->MoveNext()) {
    String t = rs->Value(type).AsText();
    if (t == u"TABLE" || (sys && t == u"SYSTEM TABLE")) list.Add(rs->Value(name).AsText());
  }
  list.Sort();
  return list.CommaText();
}

// A schema that cannot be read raises: an empty answer would read as a table
// without indexes.
String TSDBADOConnection::IndexDefs(const String& tableName) {
  EnsureDataBase();
  auto rs = FDataBase->OpenSchema(srIndexes, tableName);
  int iName = FieldIndex(*rs, u"INDEX_NAME"), iPos = FieldIndex(*rs, u"ORDINAL_POSITION"),
      iUnique = FieldIndex(*rs, u"UNIQUE"), iPrimary = FieldIndex(*rs, u"PRIMARY_KEY"),
      iCollation = FieldIndex(*rs, u"COLLATION"), iTable = FieldIndex(*rs, u"TABLE_NAME"),
      iColumn = FieldIndex(*rs, u"COLUMN_NAME");
  std::vector<std::pair<String, String>> items;
  // Rows of one index add columns one by one: (IX,1,A) then (IX,2,B) give "create index IX on T
  // (A)", and then the ')' is dropped so the text becomes "... (A, B)". A position of 0 or 1 for a
  // known index rebuilds its text from that row. UNIQUE, PRIMARY_KEY and COLLATION are read only
  // from such a row.
  for (; !rs->Eof(); rs->MoveNext()) {
    String index = rs->Value(iName).AsText();
    if (index.empty()) continue;
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& p) { return p.first == index; });
    int64_t pos = rs->Value(iPos).AsInt64();
    String column = rs->Value(iColumn).AsText();
    if (pos == 0 || pos == 1 || it == items.end()) {
      int64_t collation = rs->Value(iCollation).AsInt64();
      String text = u"create " + String(rs->Value(iUnique).AsInt64() ? u"unique " : u"") +
                    (rs->Value(iPrimary).AsInt64() ? u"primary " : u"") +
                    (collation == 1 ? u"asc " : collation == 2 ? u"desc " : u"") + u"index " + index + u" on " +
                    rs->Value(iTable).AsText() + u" (" + column + u")";
      if (it == items.end())
        items.emplace_back(index, text);
      else
        it->second = text;
    } else {
      it->second.pop_back();
      it->second += u", " + column + u")";
    }
  }
  TXStringList list;
  for (auto& p : items) list.Add(p.second);
  return list.CommaText();
}

String TSDBADOConnection::FieldDefs(const String& tableName) {
  EnsureDataBase();
  auto rs = FDataBase->OpenSchema(srColumns, tableName);
  int name = FieldIndex(*rs, u"COLUMN_NAME"), type = FieldIndex(*rs, u"DATA_TYPE");
  TXStringList list;
  // Each column gives "name=TYPE"; for example COLUMN_NAME ID with DATA_TYPE 3 gives "ID=INTEGER".
  for (; !rs->Eof(); rs->MoveNext())
    list.Add(rs->Value(name).AsText() + u"=" + ADOFieldDefTypeName(static_cast<uint16_t>(rs->Value(type).AsInt64())));
  return list.CommaText();
}

String TSDBADOConnection::HTMLAliasDocumentation() const {
  return u"Se connecte \u00E0 toute base disposant d'un driver ADO (MS-ACCESS, DBASE, PARADOX, DB2, classeurs "
         u"EXCEL, ...)."
         u"<p><b>ConnectionString</b> : la cha\u00EEne de connexion ODBC (par exemple "
         u"Driver={PostgreSQL Unicode};Server=...;Database=...), ou \u00E0 sa place les cl\u00E9s du driver "
         u"une \u00E0 une (USER_NAME, PASSWORD, Driver, Server, ...). Astuce : une source de donn\u00E9es "
         u"d\u00E9clar\u00E9e dans odbc.ini se teste avec isql. Une cha\u00EEne OLE DB d'une installation "
         u"Windows (Provider=SQLOLEDB, SQLNCLI, MSOLEDBSQL ou MSDASQL) est traduite en ODBC.</p>"
         u"<p><b>CommandTimeOut</b> : dur\u00E9e maximale d'une requ\u00EAte, en secondes</p>"
         u"<p><b>ConnectionTimeout</b> : dur\u00E9e maximale de la connexion, en secondes</p>"
         u"<p><b>ServerCursor</b> : curseur c\u00F4t\u00E9 serveur si Y</p>"
         u"<p><b>IsolationLevel</b> : ILChaos, ILReadUncommited, ILBrowse, ILCursorStability, ILReadCommited, "
         u"ILRepeatableRead, ILSerializable, ILIsolated</p>"
         u"<p>Attention : plus le niveau d'isolation est \u00E9lev\u00E9, plus les blocages entre utilisateurs "
         u"sont probables.</p>";
}

// ---- registration -------------------------------------------------------------------------

void RegisterADOMiddleware() {
  // Connections and queries of aliases using the "ADO" driver name are created from these two
  // classes.
  RegisterMiddleware(u"ADO", &TSDBADOConnection::StaticClass(), &TSDBADOQuery::StaticClass());
}

void UnregisterADOMiddleware() { UnregisterMiddleware(u"ADO"); }

}  // namespace olvarn
