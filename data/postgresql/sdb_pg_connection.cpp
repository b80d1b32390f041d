/*
 * Implements the PostgreSQL connection of the driver's middleware over the libpq binding.
 * SetParams turns the alias's comma text into fields and must run before DoOpen, which builds the
 * libpq connection string, opens the session and sets UTC and the lock timeout. Commands go
 * through ExecCommand, and failures go through RaisePostgreSQLError, which picks a lost-link,
 * invalid-cursor or plain exception. FInTransaction moves between none, open, and open with the
 * "__autosp" savepoint, driven by StartTransaction, Commit, RollBack and the savepoint methods.
 * The metadata and sequence helpers run a TSDBPostgreSQLQuery on this connection in array mode.
 */
#include "data/postgresql/sdb_pg_connection.h"

#include <cstring>
#include <mutex>
#include <random>
#include <string_view>

#include "core/code_page.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/postgresql/sdb_pg_query.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBPostgreSQLConnection, TCustomSDBConnection)

namespace {

// Serialises the shared generator in RandomName.
std::mutex& NameLock() {
  static std::mutex lock;
  return lock;
}

std::string U8Of(const String& s) { return Utf16ToUtf8(s); }

// A null s gives false instead of reaching strncmp.
bool StartsWith(const char* s, const char* prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// ---- unit routines ----

String RandomName() {
  // One 64-bit draw gives 8 characters, one from the low 5 bits of each byte, so names look like
  // "_" followed by 8 of 0-9 and a-v, and they always pass IsValidSequenceName.
  uint64_t v;
  {
    std::lock_guard lock(NameLock());
    // Seeded once per process; the generator keeps state between calls, hence the lock.
    static std::mt19937_64 generator{std::random_device{}()};
    v = generator();
  }
  String s = u"_";
  for (int k = 0; k < 8; ++k) {
    // Example: a byte of 0x2A keeps 0x0A, 10, and gives 'a'; 0x1F gives 31, 'v'.
    unsigned c = (v >> (8 * k)) & 0x1F;
    s += static_cast<char16_t>(c < 10 ? u'0' + c : u'a' + (c - 10));
  }
  return s;
}

// Quotes one item in libpq's key='value' form, escaping backslash and quote: user O'Neil becomes
// "user='O\'Neil' ", whose trailing space separates it from the next item.
std::string ConnInfoItem(const char* key, const String& value) {
  String v;
  for (char16_t c : value) {
    if (c == u'\\')
      v += u"\\\\";
    else if (c == u'\'')
      v += u"\\'";
    else
      v += c;
  }
  return std::string(key) + "='" + U8Of(v) + "' ";
}

// Only ASCII letters, digits and '_'; these names are spliced into SQL text, so nothing else
// passes.
bool IsValidSequenceName(const String& name) {
  if (name.empty()) return false;
  for (char16_t c : name)
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_')) return false;
  return true;
}

bool IsLocalPGHost(const String& host) {
  String h = LowerCase(Trim(host));
  // An empty host or one beginning with '/' means a local socket; any "127." address and "::1" are
  // loopback.
  return h.empty() || h[0] == u'/' || h == u"localhost" || h == u"::1" || h.rfind(u"127.", 0) == 0;
}

// SQLSTATE class 08 is a connection exception, 57P01 an administrator shutdown and 57P02 a crash
// shutdown; a connection whose status is no longer CONNECTION_OK counts too.
bool PostgreSQLLinkLost(PGconn* connection, const char* sqlstate, const String& message) {
  if (connection && PG().PQstatus(connection) != CONNECTION_OK) return true;
  if (message.rfind(u"server closed the connection", 0) == 0) return true;
  const std::string_view state = sqlstate ? sqlstate : "";
  return state.starts_with("08") || state.starts_with("57P01") || state.starts_with("57P02");
}

// Builds "PostgreSQL error <status>, <details>" and throws it: ESDBLostConnexion for a lost link,
// ESDBInvalidCursorException for SQLSTATE class 34 (invalid cursor name), ESDBException otherwise.
void RaisePostgreSQLError(int status, PGresult* result, PGconn* connection) {
  const TPGClient& pq = PG();
  String detail;
  bool lost = false, invalidCursor = false;
  if (connection) {
    const char* m = pq.PQerrorMessage(connection);
    detail = u", " + UTF8ToString(m ? m : "");
    lost = PostgreSQLLinkLost(connection, nullptr);
  }
  // For an empty query or a bad response the result's fields are not read; only a label is added
  // before the connection's message.
  if (status == PGRES_EMPTY_QUERY_N) {
    detail = u", empty query" + detail;
  } else if (status == PGRES_BAD_RESPONSE_N) {
    detail = u", bad response" + detail;
  } else if (result) {
    const char* m = pq.PQresultErrorMessage(result);
    // A non-empty result message replaces the connection's message.
    if (m && *m) detail = u", " + UTF8ToString(m);
    const char* state = pq.PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state && *state) {
      detail = u", " + UTF8ToString(state) + u": " + detail;
      if (PostgreSQLLinkLost(nullptr, state)) lost = true;
      if (StartsWith(state, "34")) invalidCursor = true;
    }
  }
  String text = u"PostgreSQL error " + IntToStr(status) + detail;
  // Lost is checked first, so a broken link wins over an invalid-cursor state.
  if (lost) throw stdsdb::ESDBLostConnexion(text);
  if (invalidCursor) throw ESDBInvalidCursorException(text);
  throw ESDBException(text);
}

// ---- connection ----

TSDBPostgreSQLConnection::TSDBPostgreSQLConnection() {
  // A library that cannot be loaded makes construction throw.
  PG();  // loads the binding once, under its own lock
  // Empty parameters give every default: port 5432, READ COMMITTED, TRANSACTION CURSOR,
  // auto-savepoints on.
  SetParams({});
}

TSDBPostgreSQLConnection::~TSDBPostgreSQLConnection() {
  // Once UnloadPG has run, PQfinish is no longer reachable, so the handle is only dropped.
  if (FConn && PGLoaded()) PG().PQfinish(FConn);
  FConn = nullptr;
}

void TSDBPostgreSQLConnection::SetParams(const String& commaText) {
  if (FConn) throw ESDBException(u"Cannot set parameters after DB connection was established");
  TXStringList list;
  list.SetCommaText(commaText);
  auto value = [&](const char16_t* name) {
    int i = list.IndexOfName(name);
    return i < 0 ? String() : list.ValueFromIndex(i);
  };
  FHost = value(u"SERVER");
  // An empty or non-numeric PORT falls back to 5432.
  FPort = StrToIntDef(Trim(value(u"PORT")), 5432);
  FDBName = value(u"DATABASE");
  FUserName = value(u"USER_NAME");
  FPassword = value(u"PASSWORD");
  // In seconds; DoOpen turns it into milliseconds.
  FLockTimeout = StrToIntDef(Trim(value(u"LOCK_TIMEOUT")), 0);
  String autoSp = value(u"AUTOSAVEPOINTS");
  // An empty or unreadable value means true.
  FAutoSavepoints = autoSp.empty() ? true : TextToBooleanDef(autoSp, true);
  FSSLMode = Trim(value(u"SSLMODE"));
  FSSLRootCert = Trim(value(u"SSLROOTCERT"));

  String level = UpperCase(Trim(value(u"ISOLATION")));
  if (level.empty()) level = u"READ COMMITTED";
  // The level must be one of four exact words, so it can go into the BEGIN text without quoting.
  if (level != u"SERIALIZABLE" && level != u"REPEATABLE READ" && level != u"READ COMMITTED" &&
      level != u"READ UNCOMMITTED")
    throw ESDBException(Format(u"Invalid isolation level \"%s\"", {level}));
  // Both texts run as one PQexec string, and ExecCommand sees the status of the last statement.
  FStartTransactionRW = "BEGIN ISOLATION LEVEL " + U8Of(level) + ";SELECT";
  FStartTransactionRO = "BEGIN ISOLATION LEVEL " + U8Of(level) + ",READ ONLY;SELECT";

  String mode = UpperCase(Trim(value(u"FETCH_MODE")));
  // An unknown mode throws and leaves the fields set above already changed.
  if (mode.empty() || mode == u"TRANSACTION CURSOR")
    FFetchMode = fmCursorInTransaction;
  else if (mode == u"CURSOR")
    FFetchMode = fmCursor;
  else if (mode == u"SINGLE ROW")
    FFetchMode = fmSingleRow;
  else if (mode == u"ARRAY")
    FFetchMode = fmArray;
  else
    throw ESDBException(Format(u"Unsupported FETCH_MODE option \"%s\"", {mode}));
}

std::string TSDBPostgreSQLConnection::ConnectionInfo() const {
  // A remote server without an explicit mode must encrypt; this machine may
  // stay on the library's default.
  String ssl = FSSLMode;
  if (ssl.empty()) ssl = IsLocalPGHost(FHost) ? u"prefer" : u"require";
  // client_encoding UNICODE makes the server send UTF-8, which UTF8ToString expects;
  // connect_timeout is 10 seconds.
  std::string s = ConnInfoItem("host", FHost) + ConnInfoItem("port", IntToStr(FPort)) +
                  ConnInfoItem("dbname", FDBName) + ConnInfoItem("user", FUserName) +
                  ConnInfoItem("password", FPassword) + ConnInfoItem("connect_timeout", u"10") +
                  ConnInfoItem("client_encoding", u"UNICODE") + ConnInfoItem("sslmode", ssl);
  if (!FSSLRootCert.empty()) s += ConnInfoItem("sslrootcert", FSSLRootCert);
  return s;
}

void TSDBPostgreSQLConnection::DoOpen() {
  const TPGClient& pq = PG();
  // Reopening ends the previous session first.
  if (FConn) {
    pq.PQfinish(FConn);
    FConn = nullptr;
  }
  FConn = pq.PQconnectdb(ConnectionInfo().c_str());
  // PQconnectdb gives null only when libpq cannot allocate its connection object, hence the fixed
  // "out of memory" text.
  if (!FConn || pq.PQstatus(FConn) != CONNECTION_OK) {
    String msg = FConn ? UTF8ToString(pq.PQerrorMessage(FConn)) : String(u"out of memory");
    // A failed connection is closed: its parameters may be set again.
    if (FConn) pq.PQfinish(FConn);
    FConn = nullptr;
    throw ESDBException(Format(u"Connection failed: %s", {msg}));
  }
  // A new session holds no transaction and none of the old session's prepared auto-savepoint
  // statements.
  FInTransaction = intxNone;
  ForgetAutoSavepointStatements();
  // Date-times travel as UTC microseconds: a session in UTC reads back a
  // timestamptz exactly as it was written.
  std::string setup = "set time zone 'UTC'";
  // Example: LOCK_TIMEOUT 5 gives "set lock_timeout = 5000"; the 64-bit product cannot overflow.
  if (FLockTimeout > 0) setup += ";set lock_timeout = " + std::to_string(static_cast<int64_t>(FLockTimeout) * 1000);
  ExecCommand(setup);
}

void TSDBPostgreSQLConnection::DoClose() {
  if (FConn && PGLoaded()) PG().PQfinish(FConn);
  FConn = nullptr;
  FInTransaction = intxNone;
  ForgetAutoSavepointStatements();
}

bool TSDBPostgreSQLConnection::Connected() { return FConn && PG().PQstatus(FConn) == CONNECTION_OK; }

void TSDBPostgreSQLConnection::CloseBrokenConnexion() {
  // Cleared before the base class closes the link, so no later call believes a transaction is
  // still open.
  FInTransaction = intxNone;
  TCustomSDBConnection::CloseBrokenConnexion();
}

void TSDBPostgreSQLConnection::ExecCommand(const std::string& statement, bool ignoreErrors) {
  const TPGClient& pq = PG();
  if (!FConn) throw ESDBException(u"Not connected");
  // TPGResult clears the result on every way out, including the throw from RaisePostgreSQLError.
  const TPGResult r(pq.PQexec(FConn, statement.c_str()));
  // A null result from PQexec is treated as a fatal error.
  int status = r.Get() ? static_cast<int>(pq.PQresultStatus(r.Get())) : PGRES_FATAL_ERROR_N;
  // With ignoreErrors, any status returns without raising.
  if (status == PGRES_EMPTY_QUERY_N || status == PGRES_COMMAND_OK_N || status == PGRES_TUPLES_OK_N || ignoreErrors)
    return;
  RaisePostgreSQLError(status, r.Get(), FConn);
}

// Reads and clears results until PQgetResult returns null, so the connection can accept the next
// command.
void TSDBPostgreSQLConnection::DrainResults() {
  const TPGClient& pq = PG();
  if (!FConn) return;
  while (PGresult* r = pq.PQgetResult(FConn)) pq.PQclear(r);
}

void TSDBPostgreSQLConnection::StartTransaction(TSDBTransactionMode mode) {
  // Transactions do not nest: a second call throws before sending anything.
  Check(FInTransaction == intxNone, u"Already in transaction");
  if (mode == tmNormal)
    ExecCommand(FStartTransactionRW);
  else if (mode == tmReadOnly)
    ExecCommand(FStartTransactionRO);
  else
    throw ESDBException(Format(u"Unsupported transaction mode (%d)", {static_cast<int32_t>(mode)}));
  // Set only after BEGIN succeeded; a failed BEGIN leaves intxNone.
  FInTransaction = intxYes;
}

void TSDBPostgreSQLConnection::Commit() {
  // The state is cleared before COMMIT is sent, so a failed COMMIT still leaves intxNone.
  TPostgreSQLInTransaction former = FInTransaction;
  FInTransaction = intxNone;
  switch (former) {
    case intxYes:
      ExecCommand("COMMIT");
      break;
    case intxAutoSavepoint:
      // An open auto-savepoint is released within the same PQexec string as the COMMIT.
      ExecCommand("RELEASE SAVEPOINT __autosp;COMMIT");
      break;
    case intxNone:
      throw EAssertionFailed(u"Not in transaction");
  }
}

void TSDBPostgreSQLConnection::RollBack() {
  Check(FInTransaction != intxNone, u"Not in transaction");
  // Cleared first, so the state ends at none whether ROLLBACK succeeds or not.
  FInTransaction = intxNone;
  auto finish = [this] {
    // The server may still hold the transaction: the session is ended (the
    // server rolls back what a closed session left open) and the connection
    // is never handed out again.
    MarkNotPoolable();
    if (FConn && PGLoaded()) PG().PQfinish(FConn);
    FConn = nullptr;
    ForgetAutoSavepointStatements();
  };
  try {
    ExecCommand("ROLLBACK");
  } catch (const stdsdb::ESDBLostConnexion&) {
    finish();
    throw;
  } catch (const Exception& e) {
    // What lived in the session (prepared statements, cursors) went with it:
    // the facade renews the link as for a lost one.
    finish();
    // Any other failure is raised again as a lost link, keeping its message.
    throw stdsdb::ESDBLostConnexion(e.Message());
  }
}

void TSDBPostgreSQLConnection::BeginAutoSavepoint() {
  // Outside a transaction no savepoint is taken; inside one there must be no auto-savepoint
  // already open.
  if (FInTransaction == intxNone) return;
  Check(FInTransaction == intxYes, u"Assertion failure");
  ExecCommand("SAVEPOINT __autosp");
  FInTransaction = intxAutoSavepoint;
}

void TSDBPostgreSQLConnection::ReleaseAutoSavepoint() {
  if (FInTransaction != intxAutoSavepoint) return;
  // Back to intxYes before the command, so a failed RELEASE does not leave the state at
  // intxAutoSavepoint.
  FInTransaction = intxYes;
  ExecCommand("RELEASE SAVEPOINT __autosp");
}

const TPGAutoSavepointStatements& TSDBPostgreSQLConnection::AutoSavepointStatements() {
  // Names are made once per connection, such as "_asp_0a1b2c3d_begin" and "_asp_0a1b2c3d_release".
  if (!FAutoSavepointStatements.Prepared && FAutoSavepointStatements.Savepoint.empty()) {
    const std::string name = "_asp" + U8Of(RandomName());
    FAutoSavepointStatements.Savepoint = name + "_begin";
    FAutoSavepointStatements.Release = name + "_release";
  }
  return FAutoSavepointStatements;
}

void TSDBPostgreSQLConnection::RollbackAutoSavepoint() {
  if (FInTransaction != intxAutoSavepoint) return;
  // Errors are ignored here: the rollback may fail in a transaction that is already aborted, and
  // the state has already returned to intxYes.
  FInTransaction = intxYes;
  // Released too: the savepoints of failed statements do not pile up for the
  // rest of the transaction.
  ExecCommand("ROLLBACK TO SAVEPOINT __autosp;RELEASE SAVEPOINT __autosp", true);
}

String TSDBPostgreSQLConnection::SavePoint() {
  // RandomName yields an identifier, so it goes into the SQL unquoted.
  String name = RandomName();
  ExecCommand("SAVEPOINT " + U8Of(name));
  return name;
}

// Savepoint names come from SavePoint: an identifier, nothing else is sent.
void TSDBPostgreSQLConnection::RollbackToSavePoint(const String& name) {
  if (!IsValidSequenceName(name)) throw ESDBException(Format(u"Invalid savepoint name \"%s\"", {name}));
  ExecCommand("ROLLBACK TO SAVEPOINT " + U8Of(name));
}

void TSDBPostgreSQLConnection::ReleaseSavePoint(const String& name) {
  if (!IsValidSequenceName(name)) throw ESDBException(Format(u"Invalid savepoint name \"%s\"", {name}));
  ExecCommand("RELEASE SAVEPOINT " + U8Of(name));
}

String TSDBPostgreSQLConnection::DBLocationString() {
  if (!FConn) return {};
  const TPGClient& pq = PG();
  const char* h = pq.PQhost(FConn);
  const char* d = pq.PQdb(FConn);
  // Example: host "DBHost" and database "Sales" give "dbhost:sales"; a null from libpq counts as
  // empty.
  return LowerCase(UTF8ToString(h ? h : "") + u":" + UTF8ToString(d ? d : ""));
}

String TSDBPostgreSQLConnection::MetadataList(const String& sql, const String& value) {
  // The query runs on this connection, inside whatever transaction is open; only the first
  // parameter is set from value.
  TSDBPostgreSQLQuery q;
  q.SetConnexion(this);
  q.SetSQLText(sql);
  if (q.ParamCount() > 0) q.ParamByIndex(0)->SetAsString(value);
  q.OpenArray();
  TXStringList list;
  while (!q.Eof()) {
    list.Add(q.FieldByIndex(0)->AsString());
    q.Next();
  }
  q.Close();
  // The rows, joined as comma text.
  return list.CommaText();
}

String TSDBPostgreSQLConnection::TableNames(bool sys) {
  // With sys, schemas other than pg_catalog and public are shown as a "schema." prefix.
  if (!sys) return MetadataList(u"select relname from pg_stat_user_tables order by relname");
  return MetadataList(
      u"select case when schemaname in ('pg_catalog', 'public') then '' else schemaname || '.' end || relname as n "
      u"from pg_stat_all_tables order by n");
}

// Names fold to lower case on the server; a quoted mixed-case name is found too.
String TSDBPostgreSQLConnection::IndexDefs(const String& tableName) {
  return MetadataList(
      u"select indexname || '=' || indexdef from pg_indexes where lower(tablename) = lower(:name) "
      u"and schemaname = current_schema() order by indexname",
      tableName);
}

String TSDBPostgreSQLConnection::FieldDefs(const String& tableName) {
  return MetadataList(
      u"select column_name || '=' || data_type || (case when data_type = 'character varying' then ' (' || "
      u"character_maximum_length || ')' else '' end) from information_schema.columns where lower(table_name) = "
      u"lower(:name) and table_schema = current_schema() order by ordinal_position",
      tableName);
}

String TSDBPostgreSQLConnection::ForeignKeyDefs(const String& tableName) {
  return MetadataList(
      u"select tc.constraint_name || ' (' || kcu.column_name || ') references ' || ccu.table_name || '(' || "
      u"ccu.column_name || ')' FROM information_schema.table_constraints AS tc JOIN "
      u"information_schema.key_column_usage AS kcu ON tc.constraint_name = kcu.constraint_name AND "
      u"tc.table_schema = kcu.table_schema JOIN information_schema.constraint_column_usage AS ccu ON "
      u"ccu.constraint_name = tc.constraint_name AND ccu.table_schema = tc.table_schema WHERE tc.constraint_type = "
      u"'FOREIGN KEY' AND lower(tc.table_name)=lower(:tbn) AND tc.table_schema = current_schema()",
      tableName);
}

String TSDBPostgreSQLConnection::ReferencedByTables(const String& tableName) {
  return MetadataList(
      u"select tc.table_name from information_schema.table_constraints AS tc join "
      u"information_schema.key_column_usage AS kcu ON tc.constraint_name = kcu.constraint_name AND "
      u"tc.table_schema = kcu.table_schema JOIN information_schema.constraint_column_usage AS ccu ON "
      u"ccu.constraint_name = tc.constraint_name AND ccu.table_schema = tc.table_schema WHERE tc.constraint_type = "
      u"'FOREIGN KEY' AND lower(ccu.table_name)=lower(:tbn)",
      tableName);
}

String TSDBPostgreSQLConnection::SequenceNames(bool sys) {
  if (!sys)
    return MetadataList(
        u"SELECT sequence_name FROM information_schema.sequences where sequence_schema='public' order by "
        u"sequence_name");
  return MetadataList(u"SELECT sequence_name FROM information_schema.sequences order by sequence_name");
}

String TSDBPostgreSQLConnection::SequenceProps(const String& sequenceName) {
  // Returns a message instead of throwing, unlike SequenceGenerate and SequenceSet.
  if (!IsValidSequenceName(sequenceName)) return u"Invalid sequence name";
  return MetadataList(
      u"select 'last_value=' || coalesce(cast(last_value as varchar), 'null') from pg_sequences where "
      u"lower(sequencename)=lower(:name) union all select 'increment_by=' || increment_by from pg_sequences where "
      u"lower(sequencename)=lower(:name)",
      sequenceName);
}

std::unique_ptr<std::vector<int64_t>> TSDBPostgreSQLConnection::SequenceGenerate(const String& sequenceName,
                                                                                 int32_t nb) {
  if (!IsValidSequenceName(sequenceName))
    throw ESDBException(Format(u"Invalid sequence name \"%s\"", {sequenceName}));
  auto result = std::make_unique<std::vector<int64_t>>();
  // A count of zero or less sends nothing and returns an empty vector.
  if (nb <= 0) return result;
  // Example: nb 3 gives "select nextval('s') from generate_series(1,3);", which returns three
  // rows; the name has passed the identifier check above.
  String sql = nb == 1 ? u"select nextval('" + sequenceName + u"')"
                       : u"select nextval('" + sequenceName + u"') from generate_series(1," + IntToStr(nb) + u");";
  TSDBPostgreSQLQuery q;
  q.SetConnexion(this);
  q.SetSQLText(sql);
  q.OpenArray();
  result->reserve(nb);
  while (!q.Eof()) {
    result->push_back(q.FieldByIndex(0)->AsInt64());
    q.Next();
  }
  q.Close();
  return result;
}

void TSDBPostgreSQLConnection::SequenceSet(const String& sequenceName, int64_t newValue) {
  if (!IsValidSequenceName(sequenceName))
    throw ESDBException(Format(u"Invalid sequence name \"%s\"", {sequenceName}));
  TSDBPostgreSQLQuery q;
  q.SetConnexion(this);
  // Example: "select setval('s', 100)"; the name passes the same identifier check.
  q.SetSQLText(u"select setval('" + sequenceName + u"', " + IntToStr(newValue) + u")");
  q.OpenArray();
  q.Close();
}

// Help text shown to users, written in French.
String TSDBPostgreSQLConnection::HTMLAliasDocumentation() const {
  return u"Se connecte \u00E0 une base PostgreSQL via le driver natif (libpq.so.5, PostgreSQL 10 ou plus)."
         u"<ul>"
         u"<li><b>SERVER</b> : nom ou adresse du serveur (vide ou dossier : socket locale)</li>"
         u"<li><b>PORT</b> : port du serveur (5432 par d\u00E9faut)</li>"
         u"<li><b>DATABASE</b> : nom de la base</li>"
         u"<li><b>USER_NAME</b> : utilisateur</li>"
         u"<li><b>PASSWORD</b> : mot de passe</li>"
         u"<li><b>ISOLATION</b> : SERIALIZABLE, REPEATABLE READ, READ COMMITTED (par d\u00E9faut) ou "
         u"READ UNCOMMITTED</li>"
         u"<li><b>FETCH_MODE</b> : \"TRANSACTION CURSOR\" (par d\u00E9faut), \"CURSOR\", \"SINGLE ROW\" ou "
         u"\"ARRAY\"</li>"
         u"<li><b>LOCK_TIMEOUT</b> : d\u00E9lai d'attente des verrous, en secondes</li>"
         u"<li><b>AUTOSAVEPOINTS</b> : les ExecSQL dans les transactions sont prot\u00E9g\u00E9s par des "
         u"savepoints (true par d\u00E9faut)</li>"
         u"<li><b>SSLMODE</b> : disable, allow, prefer, require, verify-ca ou verify-full ; par d\u00E9faut "
         u"require pour un serveur distant, prefer pour cette machine</li>"
         u"<li><b>SSLROOTCERT</b> : fichier des certificats d'autorit\u00E9 pour verify-ca et verify-full</li>"
         u"</ul>";
}

// ---- registration ----

void RegisterPostgreSQLMiddleware() {
  // The alias name "pgSQL" ties this connection class and its query class together in the
  // middleware registry.
  RegisterMiddleware(u"pgSQL", &TSDBPostgreSQLConnection::StaticClass(), &TSDBPostgreSQLQuery::StaticClass());
}

void UnregisterPostgreSQLMiddleware() { UnregisterMiddleware(u"pgSQL"); }

}  // namespace olvarn
