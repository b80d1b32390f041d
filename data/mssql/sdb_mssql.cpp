/*
 * Implements the SQL Server flavour of the ADO driver. SetParams turns alias parameters into an
 * ODBC connection string plus ADO settings. DoOpen then reads @@Version to set FIs2008 and applies
 * any lock time-out. Queries made through NewQuery are TSDBMSSQLQuery objects, whose PreprocessSQL
 * runs MSSQLRewrite before the ADO preprocessing, in plus mode on 2008. Catalog, savepoint and
 * sequence methods go through the static Run and Exec helpers, each of which builds a
 * one-statement query on a chosen connection. Table-mode sequences use a second connection,
 * FSequencesConnexion, built lazily from the same alias text at read-committed isolation, so their
 * transactions are apart from the caller's.
 */
#include "data/mssql/sdb_mssql.h"

#include <chrono>
#include <random>
#include <thread>

#include "core/app_settings.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "data/mssql/mssql_rewrite.h"
#include "data/odbc/odbc_connection_string.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBMSSQLConnection, TSDBADOConnection)
OLVARN_IMPLEMENT_CLASS(TSDBMSSQLQuery, TSDBADOQuery)

using namespace odbc;

// Matches the server's lower-case type names exactly, so any other spelling yields UNKNOWN, for
// example BIGINT, or a type left out such as datetime2, money or decimal. smallmoney lands in
// FLOAT, and the character types, wide or not, all land in STRING.
String MSSQLFieldDefTypeName(const String& t) {
  if (t == u"bit" || t == u"tinyint" || t == u"smallint" || t == u"int") return u"INTEGER";
  if (t == u"bigint") return u"INT64";
  if (t == u"smallmoney" || t == u"float" || t == u"real") return u"FLOAT";
  if (t == u"smalldatetime" || t == u"datetime") return u"DATE";
  if (t == u"char" || t == u"varchar" || t == u"text" || t == u"nchar" || t == u"nvarchar" || t == u"ntext")
    return u"STRING";
  if (t == u"binary" || t == u"varbinary" || t == u"image") return u"BLOB";
  if (t == u"sql_variant") return u"VARIANT";
  return u"UNKNOWN";
}

namespace {

// Wraps a statement as the comma text of a one-item list, the form SetSQL takes; the tests pass
// SetSQL quoted strings for the same reason, so a statement with commas stays a single item.
String OneItem(const String& sql) {
  TXStringList l;
  l.Add(sql);
  return l.CommaText();
}

// A savepoint or sequence name goes into the statement text: only plain names.
bool IsPlainName(const String& name) {
  // An empty name is refused. Only ASCII digits, letters and underscore pass, so "x; drop table t"
  // fails on its first space and is never sent.
  if (name.empty()) return false;
  for (char16_t c : name)
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'))
      return false;
  return true;
}

// Server-mode sequence names are sent between square brackets, so ']' is the one character
// refused. Spaces and any other character stay inside the brackets as part of the name.
void CheckSequenceName(const String& name) {
  if (name.find(u']') != String::npos) throw Exception(u"Invalid sequence \"" + name + u"\"");
}

// The tag written with every counter change: the current time, then a fresh GUID, so no two writes
// leave the same tag.
String ChangeStamp() { return DateTimeToStr(Now()) + u"_" + NewGUIDString(); }

}  // namespace

// ---- query ------------------------------------------------------------------------------

String TSDBMSSQLQuery::PreprocessSQL(const String& sql) {
  // Plus mode applies only when the query's connection is an MSSQL connection on a 2008 server. A
  // query with no connection, or with another kind, is rewritten with concat. The rewrite runs
  // before the ADO base step, which the tests show turning :c into ?.
  auto* cn = dynamic_cast<TSDBMSSQLConnection*>(Connexion());
  return TSDBADOQuery::PreprocessSQL(MSSQLRewrite(sql, cn && cn->Is2008()));
}

// ---- connection ---------------------------------------------------------------------------

TSDBMSSQLConnection::~TSDBMSSQLConnection() {
  // Resetting may close the sequences connection; the catch keeps any error from leaving the
  // destructor.
  try {
    FSequencesConnexion.reset();
  } catch (...) {
  }
}

// Queries the ADO base creates through this hook are TSDBMSSQLQuery, so their statements get the
// SQL Server rewriting.
std::unique_ptr<TSDBADOQuery> TSDBMSSQLConnection::NewQuery() { return std::make_unique<TSDBMSSQLQuery>(); }

// A fresh query is bound to `on`. `bind` runs after SetSQL, once the parameters exist. The query
// opens with autoTx 0 and `each` sees every row. The query is a local, so it is destroyed on
// return or on an exception; Close is reached only when every step succeeds.
void TSDBMSSQLConnection::Run(TSDBMSSQLConnection& on, const String& sql, const TQueryStep& bind,
                              const TQueryStep& each) {
  TSDBMSSQLQuery q;
  q.SetConnexion(&on);
  q.SetSQL(OneItem(sql));
  if (bind) bind(q);
  int32_t autoTx = 0;
  q.Open(autoTx);
  for (; !q.Eof(); q.Next())
    if (each) each(q);
  q.Close();
}

// Same steps as Run for a statement without a result set, executed through ExecSQL.
void TSDBMSSQLConnection::Exec(TSDBMSSQLConnection& on, const String& sql, const TQueryStep& bind) {
  TSDBMSSQLQuery q;
  q.SetConnexion(&on);
  q.SetSQL(OneItem(sql));
  if (bind) bind(q);
  int32_t autoTx = 0;
  q.ExecSQL(autoTx);
}

// tableName fills the first parameter only when the statement has one, so parameterless statements
// such as the sequence lists share this helper.
String TSDBMSSQLConnection::Column(const String& sql, const String& tableName) {
  TXStringList list;
  Run(
      *this, sql,
      [&](TSDBADOQuery& q) {
        if (q.ParamCount() > 0) q.ParamByIndex(0)->SetAsString(tableName);
      },
      [&](TSDBADOQuery& q) { list.Add(q.FieldByIndex(0)->AsString()); });
  return list.CommaText();
}

// Any open session and the sequences connection are dropped first, since both were made from the
// old parameters. FParamsString keeps the raw alias text for DBLocationString and
// NeedSequencesConnexion.
void TSDBMSSQLConnection::SetParams(const String& commaText) {
  if (Connected()) Close();
  FreeSequencesConnexion(false);
  FParamsString = commaText;
  TXStringList p;
  p.SetCommaText(commaText);
  auto value = [&](const char16_t* name) { return p.GetValue(name); };
  // The OLE DB connection string SQL Server's provider takes, translated into
  // the ODBC string of the driver that stands for it here: an empty PROVIDER
  // or one of SQL Server's OLE DB providers (the alias of a Windows
  // installation) is FreeTDS; any other names the ODBC driver itself.
  const String provider = Trim(value(u"PROVIDER"));
  const String driver = provider.empty() || IsSqlServerOleDbProvider(provider) ? String(kSqlServerOdbcDriver) : provider;
  TConnectionItems items;
  const String password = value(u"PASSWORD");
  // An empty password is left out rather than sent as an empty item. SqlServerOdbcConnection
  // translates these OLE DB names; the tests show Password=pw becoming PWD=pw and User ID becoming
  // UID.
  if (!password.empty()) items.push_back({u"Password", password});
  items.push_back({u"Persist Security Info", u"True"});
  items.push_back({u"User ID", value(u"USER_NAME")});
  items.push_back({u"Data Source", value(u"SERVER_NAME")});
  items.push_back({u"Initial Catalog", value(u"DATABASE_NAME")});
  // The encryption keys, copied under their OLE DB names only when set. The translation may refuse
  // a combination, as it does for Strict with the default driver, by raising
  // EConnectionStringError from SetParams.
  const struct {
    const char16_t* key;
    const char16_t* oleDb;
  } optional[] = {{u"UseEncryptionForData", u"Use Encryption for Data"},
                  {u"TrustServerCertificate", u"Trust Server Certificate"},
                  {u"HostNameInCertificate", u"Host Name In Certificate"},
                  {u"ServerCertificate", u"Server Certificate"}};
  for (const auto& o : optional) {
    const String v = value(o.key);
    if (!v.empty()) items.push_back({o.oleDb, v});
  }
  const String cs = SqlServerOdbcConnection(driver, items).ConnectionString;
  TXStringList ado;
  ado.Add(u"ConnectionString=" + cs);
  // Both time-outs are fixed, and the tests expect command 0 and connection 90. ServerCursor and
  // IsolationLevel pass through as given, possibly empty.
  ado.Add(u"CommandTimeOut=0");
  ado.Add(u"ConnectionTimeOut=90");
  ado.Add(u"ServerCursor=" + value(u"ServerCursor"));
  ado.Add(u"IsolationLevel=" + value(u"IsolationLevel"));
  TSDBADOConnection::SetParams(ado.CommaText());
  // A missing or non-numeric LOCK_TIMEOUT becomes 0, and then DoOpen sends no SET LOCK_TIMEOUT.
  FLockTimeout = StrToIntDef(Trim(value(u"LOCK_TIMEOUT")), 0);
}

// Only the first row of SELECT @@Version is kept, and no row at all fails the open through Check.
void TSDBMSSQLConnection::DoOpen() {
  TSDBADOConnection::DoOpen();
  String version;
  bool found = false;
  Run(*this, u"SELECT @@Version", {}, [&](TSDBADOQuery& q) {
    if (!found) version = q.FieldByIndex(0)->AsString();
    found = true;
  });
  Check(found, u"Assertion failure");
  // A case-insensitive prefix test: "microsoft sql server 2008 R2" counts as 2008, while
  // "Microsoft SQL Server 2019" does not.
  FIs2008 = UpperCase(version).rfind(u"MICROSOFT SQL SERVER 2008", 0) == 0;
  // Re-sent on each open because SET LOCK_TIMEOUT belongs to the server session, which a reconnect
  // starts afresh.
  if (FLockTimeout > 0) SetLockTimeout(FLockTimeout);
}

// The time-out is in seconds like every driver's; the server counts milliseconds.
void TSDBMSSQLConnection::SetLockTimeout(int32_t seconds) {
  FLockTimeout = seconds;
  // Example: 5 seconds sends SET LOCK_TIMEOUT 5000, and 0 or a negative value sends -1. The
  // product is taken in 64 bits, so a large second count does not overflow.
  const int64_t ms = seconds > 0 ? static_cast<int64_t>(seconds) * 1000 : -1;
  Exec(*this, u"SET LOCK_TIMEOUT " + IntToStr(ms));
}

void TSDBMSSQLConnection::DoClose() {
  // The sequences connection is only closed here and not freed, so NeedSequencesConnexion later
  // reopens the same object.
  if (FSequencesConnexion) FSequencesConnexion->Close();
  TSDBADOConnection::DoClose();
}

// With logged false, errors from freeing propagate to the caller. With true, they are logged and
// swallowed, so that tearing down a broken connection can carry on.
void TSDBMSSQLConnection::FreeSequencesConnexion(bool logged) {
  if (!logged) {
    FSequencesConnexion.reset();
    return;
  }
  try {
    FSequencesConnexion.reset();
  } catch (const Exception& e) {
    LogRecreateBrokenConnexion(u"FreeAndNil", e);
  }
}

void TSDBMSSQLConnection::CloseBrokenConnexion() {
  // The sequences connection goes first, its errors logged rather than raised, and then the base
  // closes this one.
  FreeSequencesConnexion(true);
  TSDBADOConnection::CloseBrokenConnexion();
}

String TSDBMSSQLConnection::DBLocationString() {
  TXStringList p;
  p.SetCommaText(FParamsString);
  // Rebuilt from the raw alias text: USER_NAME=sa, SERVER_NAME=db1 and DATABASE_NAME=Sales give
  // sa@db1/Sales.
  return p.GetValue(u"USER_NAME") + u"@" + p.GetValue(u"SERVER_NAME") + u"/" + p.GetValue(u"DATABASE_NAME");
}

String TSDBMSSQLConnection::SavePoint() {
  String name = NewSavePointName();
  // The generated name goes into the statement unquoted, and the rewriting upper-cases it on the
  // way out, as the tests check.
  Exec(*this, u"save transaction " + name);
  return name;
}

void TSDBMSSQLConnection::RollbackToSavePoint(const String& name) {
  // Names come from callers and are pasted into the statement text, so only plain names pass.
  if (!IsPlainName(name)) throw ESDBException(Format(u"Invalid savepoint name \"%s\"", {name}));
  Exec(*this, u"rollback transaction " + name);
}

// ---- metadata -----------------------------------------------------------------------------

String TSDBMSSQLConnection::TableNames(bool sys) {
  TXStringList list;
  // Both queries are limited to the current schema; with sys set, type 'S' tables are listed as
  // well.
  Run(*this,
      sys ? u"SELECT NAME FROM [sys].[tables] WHERE (type='S' or type='U') and SCHEMA_NAME(schema_id)=SCHEMA_NAME() "
            u"ORDER BY NAME"
          : u"select NAME from [sys].[tables] where type='U' and SCHEMA_NAME(schema_id)=SCHEMA_NAME() ORDER BY NAME",
      {}, [&](TSDBADOQuery& q) {
        String name = q.FieldByIndex(0)->AsString();
        // sysdiagrams is never listed. _SEQUENCES is listed only with sys, so the sequence table
        // stays out of the user list.
        if (name == u"sysdiagrams" || (name == u"_SEQUENCES" && !sys)) return;
        list.Add(name);
      });
  return list.CommaText();
}

String TSDBMSSQLConnection::FieldDefs(const String& tableName) {
  TXStringList list;
  // Computed columns are skipped. Each entry reads NAME=TYPE, with the type mapped by
  // MSSQLFieldDefTypeName, for example ID=INTEGER.
  Run(
      *this,
      u"SELECT c.name COLUMN_NAME, c.column_id, TYPE_NAME(c.system_type_id) DATA_TYPE FROM [sys].[columns] c join "
      u"[sys].[objects] o on c.object_id = o.object_id and SCHEMA_NAME(o.schema_id)=SCHEMA_NAME() where "
      u"OBJECT_NAME(c.object_ID)=:TABLE_NAME and c.is_computed=0 order by c.column_id",
      [&](TSDBADOQuery& q) { q.ParamByName(u"TABLE_NAME").SetAsString(tableName); },
      [&](TSDBADOQuery& q) {
        list.Add(q.FieldByName(u"COLUMN_NAME").AsString() + u"=" +
                 MSSQLFieldDefTypeName(q.FieldByName(u"DATA_TYPE").AsString()));
      });
  return list.CommaText();
}

String TSDBMSSQLConnection::IndexDefs(const String& tableName) {
  TXStringList list;
  String current, text;
  // Rows arrive ordered by index name, then key position, so the columns of one index are
  // consecutive. `text` builds one index until the name changes; it is then closed with ')' and
  // added.
  Run(
      *this,
      u"SELECT i.name index_name, i.is_unique, c.name field_name, ic.is_descending_key FROM [sys].[tables] t JOIN "
      u"[sys].[indexes] i ON (i.object_id=t.object_id) JOIN [sys].[index_columns] ic ON (ic.object_id=i.object_id and "
      u"ic.index_id=i.index_id) JOIN [sys].[columns] c ON (c.object_id=ic.object_id and c.column_id=ic.column_id) "
      u"where t.schema_id = SCHEMA_ID()  and t.name = :table  and i.is_disabled = 0  and i.is_hypothetical = 0 "
      u"order by i.name, ic.key_ordinal",
      [&](TSDBADOQuery& q) { q.ParamByName(u"table").SetAsString(tableName); },
      [&](TSDBADOQuery& q) {
        String index = q.FieldByName(u"index_name").AsString();
        String field = q.FieldByName(u"field_name").AsString();
        // An empty `text` marks the first row, which has no previous index to flush.
        if (text.empty() || index != current) {
          if (!text.empty()) list.Add(text + u")");
          current = index;
          text = index + u"= CREATE " + (q.FieldByName(u"is_unique").AsInteger() == 1 ? u"UNIQUE " : u"") +
                 u"INDEX " + index + u" ON " + tableName + u" (" + field;
        } else {
          text += u", " + field;
        }
        // DESC follows each descending column. Rows (IX_A, A, desc) and (IX_A, B) give "IX_A=
        // CREATE INDEX IX_A ON T (A DESC, B)".
        if (q.FieldByName(u"is_descending_key").AsInteger() == 1) text += u" DESC";
      });
  // No later row flushes the last index, so it is added here. With no rows at all the result is
  // empty.
  if (!text.empty()) list.Add(text + u")");
  return list.CommaText();
}

String TSDBMSSQLConnection::ForeignKeyDefs(const String& tableName) {
  TXStringList list;
  // Constraints are matched to their columns by trimmed name, giving one entry per key column in
  // the form "name (column) references table". A key on two columns therefore gives two entries.
  Run(
      *this,
      u" SELECT fk.name fk_name, ic.COLUMN_NAME fksource, t.name dest_tb FROM [sys].[foreign_keys] fk  JOIN "
      u"[sys].[tables] t ON fk.referenced_object_id=t.object_id  JOIN INFORMATION_SCHEMA.CONSTRAINT_COLUMN_USAGE ic ON "
      u"RTRIM(LTRIM(ic.CONSTRAINT_NAME))=RTRIM(LTRIM(fk.name))  JOIN [sys].[tables] t2 ON "
      u"fk.parent_object_id=t2.object_id  WHERE t2.name=:TABLE_NAME and SCHEMA_NAME(t2.schema_id)=SCHEMA_NAME() ",
      [&](TSDBADOQuery& q) { q.ParamByName(u"TABLE_NAME").SetAsString(tableName); },
      [&](TSDBADOQuery& q) {
        list.Add(q.FieldByName(u"fk_name").AsString() + u" (" + q.FieldByName(u"fksource").AsString() +
                 u") references " + q.FieldByName(u"dest_tb").AsString());
      });
  return list.CommaText();
}

String TSDBMSSQLConnection::ReferencedByTables(const String& tableName) {
  // The tables whose foreign keys point at tableName, one name per key, in name order. tableName
  // is bound as the statement's single parameter.
  return Column(
      u"select t2.name from [sys].[foreign_keys] fk JOIN [sys].[tables] t ON fk.referenced_object_id=t.object_id JOIN "
      u"[sys].[tables] t2 ON t2.object_id=fk.parent_object_id where t.name=:TABLE_NAME and "
      u"SCHEMA_NAME(t.schema_id)=SCHEMA_NAME()order by t2.name ",
      tableName);
}

String TSDBMSSQLConnection::CheckConstraintsDefs(const String& tableName) {
  TXStringList list;
  // Only NOT NULL columns are reported, each as "(COL) NOT NULL"; IS_NULLABLE is bound to the text
  // "NO".
  Run(
      *this,
      u"SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS  WHERE TABLE_NAME=:TABLE_NAME AND "
      u"TABLE_SCHEMA=SCHEMA_NAME() AND IS_NULLABLE=:IS_NULLABLE",
      [&](TSDBADOQuery& q) {
        q.ParamByName(u"TABLE_NAME").SetAsString(tableName);
        q.ParamByName(u"IS_NULLABLE").SetAsString(u"NO");
      },
      [&](TSDBADOQuery& q) { list.Add(u"(" + q.FieldByIndex(0)->AsString() + u") NOT NULL"); });
  return list.CommaText();
}

// ---- sequences ----------------------------------------------------------------------------

TSDBMSSQLSequencesMode TSDBMSSQLConnection::SequencesMode() {
  // The mode is worked out on the first call and cached in FSequencesMode.
  if (FSequencesMode != mssqlsmUnknown) return FSequencesMode;
  // On 2008, table mode is chosen without looking. Otherwise a _SEQUENCES table in the current
  // schema selects table mode, and its absence selects the server's own sequences.
  if (FIs2008) {
    FSequencesMode = mssqlsmTable;
  } else {
    bool found = false;
    Run(*this, u"select 0 from [sys].[tables] where name='_SEQUENCES' and schema_name(schema_id)=schema_name()", {},
        [&](TSDBADOQuery&) { found = true; });
    FSequencesMode = found ? mssqlsmTable : mssqlsmSequence;
  }
  return FSequencesMode;
}

void TSDBMSSQLConnection::NeedSequencesConnexion() {
  // Built from the same alias text with IsolationLevel forced to ILREADCOMMITTED, so sequence
  // reads and writes commit apart from the caller's transaction.
  if (!FSequencesConnexion) {
    TXStringList p;
    p.SetCommaText(FParamsString);
    p.SetValue(u"IsolationLevel", u"ILREADCOMMITTED");
    auto cn = std::make_unique<TSDBMSSQLConnection>();
    cn->SetParams(p.CommaText());
    FSequencesConnexion = std::move(cn);
  }
  // Reopened whenever it is closed, as DoClose leaves it.
  if (!FSequencesConnexion->Connected()) FSequencesConnexion->Open();
}

TSDBMSSQLConnection::TSequenceRow TSDBMSSQLConnection::ReadSequenceRow(const String& name, bool withLock) {
  // NeedSequencesConnexion must have run first.
  Check(FSequencesConnexion != nullptr, u"Assertion failure");
  TSequenceRow row;
  // Names are matched upper-cased. withLock adds updlock,rowlock, so a concurrent generator waits
  // on the row until this transaction ends. Only the first row is kept, and Found stays false when
  // there is none.
  Run(
      *FSequencesConnexion,
      withLock ? u"select COUNTER, TAG from _SEQUENCES with (updlock,rowlock) where SEQUENCE_NAME=:SEQUENCE_NAME"
               : u"select COUNTER, TAG from _SEQUENCES where SEQUENCE_NAME=:SEQUENCE_NAME",
      [&](TSDBADOQuery& q) { q.ParamByName(u"SEQUENCE_NAME").SetAsString(UpperCase(name)); },
      [&](TSDBADOQuery& q) {
        if (row.Found) return;
        row.Found = true;
        row.Counter = q.FieldByName(u"COUNTER").AsInt64();
        row.Tag = q.FieldByName(u"TAG").AsString();
      });
  return row;
}

void TSDBMSSQLConnection::WriteSequenceRow(const String& name, const String& tag, int64_t counter) {
  Check(FSequencesConnexion != nullptr, u"Assertion failure");
  // Updates an existing row only. A missing name updates nothing and raises nothing, which is why
  // SequenceSet reads the row first.
  Exec(*FSequencesConnexion, u"update _SEQUENCES set COUNTER=:COUNTER, TAG=:TAG where SEQUENCE_NAME=:SEQUENCE_NAME",
       [&](TSDBADOQuery& q) {
         q.ParamByName(u"COUNTER").SetAsInt64(counter);
         q.ParamByName(u"TAG").SetAsString(tag);
         q.ParamByName(u"SEQUENCE_NAME").SetAsString(UpperCase(name));
       });
}

String TSDBMSSQLConnection::SequenceNames(bool /*sys*/) {
  if (SequencesMode() == mssqlsmTable) {
    // In table mode any error reading _SEQUENCES yields an empty list instead of raising.
    try {
      return Column(u"select SEQUENCE_NAME from _SEQUENCES order by SEQUENCE_NAME");
    } catch (const Exception&) {
      return {};
    }
  }
  return Column(u"select name from [sys].[sequences] where schema_id=SCHEMA_ID() order by name");
}

String TSDBMSSQLConnection::SequenceProps(const String& sequenceName) {
  TXStringList list;
  // Table mode reads the row without a lock and outside any transaction. It returns the counter as
  // VALEUR and the trimmed tag as ID, or an empty text for an unknown name.
  if (SequencesMode() == mssqlsmTable) {
    NeedSequencesConnexion();
    Check(!FSequencesConnexion->InTransaction(), u"Assertion failure");
    TSequenceRow row = ReadSequenceRow(sequenceName, false);
    if (!row.Found) return {};
    list.Add(u"VALEUR=" + IntToStr(row.Counter));
    list.Add(u"ID=" + Trim(row.Tag));
    return list.CommaText();
  }
  Run(
      *this,
      u"select increment, minimum_value, maximum_value, is_cycling, is_cached, current_value from [sys].[sequences] "
      u"where schema_id=SCHEMA_ID() and name=:SEQUENCE_NAME",
      [&](TSDBADOQuery& q) { q.ParamByName(u"SEQUENCE_NAME").SetAsString(sequenceName); },
      [&](TSDBADOQuery& q) {
        // Only the first matching row is used; its current value, bounds, increment and cycling
        // flag are returned.
        if (list.Count() > 0) return;
        list.Add(u"VALEUR=" + q.FieldByName(u"current_value").AsString());
        list.Add(u"VALEUR_MIN=" + q.FieldByName(u"minimum_value").AsString());
        list.Add(u"VALEUR_MAX=" + q.FieldByName(u"maximum_value").AsString());
        list.Add(u"INCREMENT=" + q.FieldByName(u"increment").AsString());
        list.Add(u"RECYCLE=" + q.FieldByName(u"is_cycling").AsString());
      });
  return list.CommaText();
}

std::unique_ptr<std::vector<int64_t>> TSDBMSSQLConnection::SequenceGenerate(const String& sequenceName, int32_t nb) {
  auto result = std::make_unique<std::vector<int64_t>>();
  // Server mode runs one NEXT VALUE FOR per value, so nb 3 gives three statements, and nb 0 or
  // less gives an empty vector.
  if (SequencesMode() == mssqlsmSequence) {
    CheckSequenceName(sequenceName);
    for (int32_t i = 0; i < nb; ++i)
      Run(*this, u"select next value for [" + sequenceName + u"]", {},
          [&](TSDBADOQuery& q) { result->push_back(q.FieldByIndex(0)->AsInt64()); });
    return result;
  }
  NeedSequencesConnexion();
  // One generator per thread, seeded once, used only for the pauses between retries.
  static thread_local std::mt19937 random{std::random_device{}()};
  // Up to 15 attempts, each one a single transaction on the sequences connection: a locked read,
  // then a write of the last value handed out, then a commit.
  for (int attempt = 1;; ++attempt) {
    Check(!FSequencesConnexion->InTransaction(), u"Assertion failure");
    FSequencesConnexion->StartTransaction(tmNormal);
    bool unknown = false;
    try {
      TSequenceRow row = ReadSequenceRow(sequenceName, true);
      if (!row.Found) {
        unknown = true;
        throw Exception(u"Unknown Sequence");
      }
      int64_t counter = row.Counter;
      // Example: a counter of 10 with nb 3 yields 11, 12 and 13 and stores 13.
      for (int32_t i = 0; i < nb; ++i) result->push_back(++counter);
      WriteSequenceRow(sequenceName, ChangeStamp(), counter);
      FSequencesConnexion->Commit();
      return result;
    } catch (const Exception& e) {
      try {
        // Errors from the rollback itself are ignored, so the message reported is the one that
        // failed the attempt.
        if (FSequencesConnexion->InTransaction()) FSequencesConnexion->RollBack();
      } catch (...) {
      }
      // Values from a failed attempt are discarded, and the next attempt starts from the stored
      // counter.
      result->clear();
      // An unknown name fails at once, since retrying cannot make its row appear.
      if (unknown || attempt >= 15)
        throw Exception(Format(u"Generation error on sequence \"%s\" : %s", {sequenceName, e.Message()}));
      // A random pause of 0 to attempt*50-1 ms: up to 49 ms after the first failure and up to 699
      // ms after the fourteenth.
      std::uniform_int_distribution<int> pause(0, attempt * 50 - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
  }
}

void TSDBMSSQLConnection::SequenceSet(const String& sequenceName, int64_t newValue) {
  if (SequencesMode() == mssqlsmSequence) {
    CheckSequenceName(sequenceName);
    // RESTART WITH makes newValue the next value that is handed out.
    Exec(*this, u"alter sequence [" + sequenceName + u"] restart with " + IntToStr(newValue));
    return;
  }
  NeedSequencesConnexion();
  Check(!FSequencesConnexion->InTransaction(), u"Assertion failure");
  // A name without its row would update nothing and read as done.
  if (!ReadSequenceRow(sequenceName, false).Found)
    throw Exception(Format(u"Unknown Sequence \"%s\"", {sequenceName}));
  // Table mode stores newValue itself, so the next generated value is newValue+1. The write runs
  // outside any explicit transaction and carries a fresh stamp.
  WriteSequenceRow(sequenceName, ChangeStamp(), newValue);
}

String TSDBMSSQLConnection::HTMLAliasDocumentation() const {
  // HTML help, in French, describing each alias key that SetParams reads.
  return u"Se connecte \u00E0 MS SQL Server (driver ODBC FreeTDS par d\u00E9faut)."
         u"<p><b>SERVER_NAME</b> : nom du serveur</p>"
         u"<p><b>DATABASE_NAME</b> : nom de la base</p>"
         u"<p><b>PROVIDER</b> : laisser vide, un driver par d\u00E9faut est utilis\u00E9</p>"
         u"<p><b>ServerCursor</b> : curseurs serveur (Y par d\u00E9faut)</p>"
         u"<p><b>IsolationLevel</b> : ILREADCOMMITTED par d\u00E9faut</p>"
         u"<p><b>LOCK_TIMEOUT</b> : d\u00E9lai d'attente des verrous, en secondes</p>"
         u"<p><b>UseEncryptionForData</b> : False, True ou Strict (pas de chiffrement, chiffrement, chiffrement "
         u"avec v\u00E9rification stricte du certificat)</p>"
         u"<p><b>TrustServerCertificate</b> : False ou True ; False v\u00E9rifie le certificat du serveur</p>"
         u"<p><b>HostNameInCertificate</b> : si renseign\u00E9, le nom commun du certificat du serveur</p>"
         u"<p><b>ServerCertificate</b> : chemin du certificat (CER, DER ou PEM), requis si "
         u"UseEncryptionForData=Strict</p>";
}

void RegisterMSSQLMiddleware() {
  // Makes the connection and query classes available under the middleware name MSSQL;
  // UnregisterMSSQLMiddleware removes that name again.
  RegisterMiddleware(u"MSSQL", &TSDBMSSQLConnection::StaticClass(), &TSDBMSSQLQuery::StaticClass());
}

void UnregisterMSSQLMiddleware() { UnregisterMiddleware(u"MSSQL"); }

}  // namespace olvarn
