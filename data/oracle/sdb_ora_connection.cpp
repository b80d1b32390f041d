/*
 * Implements the Oracle connection of the data-access layer on a TOraSession that the connection
 * owns for its whole life: it reads the alias parameters, logs on and off, runs transactions and
 * savepoints, and turns OCI and ORA- errors into lost-connection exceptions where they mean the
 * link is gone. The catalogue methods each open one or more TCatalogQuery objects (a TSDBORAQuery
 * on this connection) and format the rows into comma texts of "NAME=DEFINITION" or plain items.
 * SplitOwner resolves table names against FOwner, so DoOpen must run before any catalogue call.
 * IsBlobColumn caches FieldDefs results per table until DoClose or CloseBrokenConnexion clears
 * them.
 */
#include "data/oracle/sdb_ora_connection.h"

#include "core/error_log.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"
#include "data/oracle/ora_sql.h"
#include "data/oracle/sdb_ora_query.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBORAConnection, TCustomSDBConnection)

namespace {

// A catalogue query: opened on a query of its own, closed when it goes.
class TCatalogQuery {
 public:
  // Only binds the query to the connection and sets its text; nothing reaches the server until
  // Open.
  TCatalogQuery(TSDBORAConnection* connection, const String& sql) {
    FQuery.SetConnexion(connection);
    FQuery.SetStatement(sql);
  }
  // Close errors are swallowed so that a query going out of scope while another exception unwinds
  // cannot throw from its destructor.
  ~TCatalogQuery() {
    try {
      FQuery.Close();
    } catch (...) {
    }
  }
  // Returns itself so that binds chain before Open, as in q.Bind(u"OWNER", o).Bind(u"NAME",
  // n).Open().
  TCatalogQuery& Bind(const char16_t* name, const String& value) {
    FQuery.ParamByName(name).SetAsString(value);
    return *this;
  }
  void Open() {
    // Open takes a count argument; it starts at 0 and is not read afterwards.
    int32_t n = 0;
    FQuery.Open(n);
  }
  bool Eof() { return FQuery.Eof(); }
  void Next() { FQuery.Next(); }
  TSDBField& Field(int32_t i) { return *FQuery.FieldByIndex(i); }
  TSDBField& Field(const char16_t* name) { return FQuery.FieldByName(name); }
  String Str(int32_t i) { return Field(i).AsString(); }
  // A long column's bytes as text of the session.
  String LongText(int32_t i, TSDBORAConnection* c) { return c->FromSessionText(Field(i).AsBlobData()); }

 private:
  TSDBORAQuery FQuery;
};

// Sorts the list in place before joining it, so the caller's list is changed.
String SortedCommaText(TXStringList& list) {
  list.Sort();
  return list.CommaText();
}

}  // namespace

// The session is made once and never replaced: CloseBrokenConnexion logs the same object on again.
TSDBORAConnection::TSDBORAConnection() : FSession(std::make_unique<TOraSession>()) {}

// An open transaction is rolled back before the logoff; any error is logged, never thrown from the
// destructor.
TSDBORAConnection::~TSDBORAConnection() {
  try {
    if (FSession->InTransaction()) {
      SDBLogMessage(u"TSDBORAConnection destroyed in a transaction: rolled back");
      FSession->Rollback();
    }
    FSession->Logoff();
  } catch (const Exception& e) {
    LogException(e, u"ora close");
  }
}

// The parameters are "NAME=VALUE" comma text; a name that is absent yields an empty string.
// EmptyStringNull falls back to false when absent or not a boolean, and the ISOLATION value
// becomes the command StartTransaction runs in its default mode.
void TSDBORAConnection::SetParams(const String& commaText) {
  TXStringList list;
  list.SetCommaText(commaText);
  auto value = [&](const char16_t* name) {
    int i = list.IndexOfName(name);
    return i < 0 ? String() : list.ValueFromIndex(i);
  };
  String connect = OraConnectString(list);
  FSession->SetConnectString(connect);
  FSession->SetUserName(value(u"USER_NAME"));
  FSession->SetPassword(value(u"PASSWORD"));
  FSession->OracleHome = value(u"ORA_HOME");
  FSession->HomePath = value(u"HOME_PATH");
  FSession->Charset = value(u"CHARSET");
  FEmptyStringNull = TextToBooleanDef(value(u"EmptyStringNull"), false);
  FSessionCommand = OraIsolationCommand(value(u"ISOLATION"));
}

void TSDBORAConnection::DoOpen() {
  FSession->Logon();
  FOwner = UpperCase(FSession->UserName());
  // An empty user name here means no user name was given at logon.
  if (FOwner.empty()) {
    // An operating-system logon: the server tells whose schema this is.
    TScopeExit logoffOnFailure([this] { FSession->Logoff(); });
    TCatalogQuery q(this, u"select user from dual");
    q.Open();
    if (!q.Eof()) FOwner = UpperCase(q.Str(0));
    logoffOnFailure.Dismiss();
  }
  // These session settings are best effort: a refusal is logged and the open still succeeds.
  for (const char16_t* sql :
       {u"alter session set query_rewrite_enabled = true", u"alter session set query_rewrite_integrity = trusted"}) {
    try {
      Exec(sql);
    } catch (const Exception& e) {
      LogException(e, u"ora connect");
    }
  }
}

// Rollback errors are only logged so that the cache is still cleared and the logoff still runs.
void TSDBORAConnection::DoClose() {
  if (InTransaction()) {
    // Closing never commits work nobody asked to commit.
    SDBLogMessage(u"TSDBORAConnection.DoClose in a transaction: rolled back");
    try {
      RollBack();
    } catch (const Exception& e) {
      LogException(e, u"ora close");
    }
  }
  // The cached column definitions may not hold for the next logon, so they go with the session.
  ClearFieldDefsCache();
  FSession->Logoff();
}

// Logoff errors are logged as part of recreating the connection; a failing Logon afterwards
// propagates to the caller.
void TSDBORAConnection::CloseBrokenConnexion() {
  try {
    FSession->Logoff();
  } catch (const Exception& e) {
    LogRecreateBrokenConnexion(u"Disconnect", e);
  }
  ClearFieldDefsCache();
  // The session object stays (the queries hold it); a new logon replaces its handles.
  FSession->Logon();
}

// Always throws. "OCI_INVALID_HANDLE" and lost-connection ORA- numbers first try a rollback
// (errors ignored) and raise ESDBLostConnexion; "session is not connected" raises it without a
// rollback. Anything else is rethrown with the context after a line break, e.g. "ORA-00942: ..."
// in StartTransaction becomes "ORA-00942: ...\r\nStartTransaction".
void TSDBORAConnection::RaiseOraError(const EOraError& error, const String& context) {
  const String& msg = error.Message();
  auto rollBack = [&] {
    if (!FSession->InTransaction()) return;
    try {
      FSession->Rollback();
    } catch (...) {
    }
  };
  if (UpperCase(msg) == u"OCI_INVALID_HANDLE") {
    rollBack();
    throw stdsdb::ESDBLostConnexion(msg);
  }
  if (LowerCase(msg) == u"session is not connected") throw stdsdb::ESDBLostConnexion(msg);
  if (StrBeginsWith(msg, u"ORA-") && IsOraLostConnexionNumber(OraErrorNumber(msg))) {
    rollBack();
    throw stdsdb::ESDBLostConnexion(msg);
  }
  throw EOraError(error.ErrorCode, msg + u"\r\n" + context);
}

// Runs the text on a fresh query without binds; the query closes when it leaves scope.
void TSDBORAConnection::Exec(const String& sql) {
  TSDBORAQuery q;
  q.SetConnexion(this);
  q.SetStatement(sql);
  int32_t n = 0;
  q.ExecSQL(n);
}

// Read-only and serializable modes send their own command; any other mode sends the ISOLATION
// command when one was given. Only EOraError is translated through RaiseOraError; other exceptions
// pass through unchanged.
void TSDBORAConnection::StartTransaction(TSDBTransactionMode mode) {
  Check(!InTransaction(), u"Already in transaction");
  try {
    FSession->StartTransaction();
    try {
      if (mode == tmReadOnly)
        Exec(u"set transaction read only");
      else if (mode == tmSerializable)
        Exec(u"set transaction isolation level serializable");
      else if (!FSessionCommand.empty())
        Exec(FSessionCommand);
    } catch (...) {
      // The transaction did not start as asked: nothing stays open.
      try {
        // Rollback errors are dropped so that the original failure is the one rethrown.
        FSession->Rollback();
      } catch (...) {
      }
      throw;
    }
  } catch (const EOraError& e) {
    RaiseOraError(e, u"StartTransaction");
  }
}

void TSDBORAConnection::Commit() {
  // Fails through Check when no transaction is open; session errors are not translated here.
  Check(InTransaction(), u"Pas en transaction");
  FSession->Commit();
}

void TSDBORAConnection::RollBack() {
  Check(InTransaction(), u"Pas en transaction");
  try {
    FSession->Rollback();
  } catch (...) {
    // The transaction stays open: never handed out again; the close tries the
    // rollback again, then drops the session.
    if (InTransaction()) MarkNotPoolable();
    throw;
  }
}

String TSDBORAConnection::SavePoint() {
  // The name comes from NewSavePointName, so RollbackToSavePoint and ReleaseSavePoint accept it
  // back.
  String name = NewSavePointName();
  Exec(u"savepoint " + name);
  return name;
}

// Savepoint names come from SavePoint: an identifier, nothing else is sent.
void TSDBORAConnection::RollbackToSavePoint(const String& name) {
  // The name is spliced into SQL text, so anything not a plain identifier is refused; a name with
  // a dot is refused even when IsOraObjectName accepts it.
  if (!IsOraObjectName(name) || name.find(u'.') != String::npos)
    throw ESDBException(Format(u"Invalid savepoint name \"%s\"", {name}));
  Exec(u"rollback to " + name);
}

void TSDBORAConnection::ReleaseSavePoint(const String& name) {
  // Same check as RollbackToSavePoint, for the same reason.
  if (!IsOraObjectName(name) || name.find(u'.') != String::npos)
    throw ESDBException(Format(u"Invalid savepoint name \"%s\"", {name}));
  Exec(u"release savepoint " + name);
}

String TSDBORAConnection::DBLocationString() {
  // Lower-cased "connect:user", e.g. connect string "ORCL" and user "Scott" give "orcl:scott".
  return LowerCase(FSession->ConnectString() + u":" + FSession->UserName());
}

String TSDBORAConnection::HTMLAliasDocumentation() const {
  // Fixed HTML help for the alias; ORA_HOME, HOME_PATH, CHARSET, ISOLATION and EmptyStringNull are
  // among the names SetParams reads.
  return u"Se connecte \u00E0 ORACLE 8i, 9i, 10g, 11g, 12c"
         u"<p><b>ORA_HOME</b>: num\u00E9ro correspondant au r\u00E9pertoire Oracle Home \u00E0 utiliser (Oracle 8-9) "
         u"ou nom du r\u00E9pertoire oracle Home (Oracle 8-9-10-11). Utilisation du r\u00E9pertoire par d\u00E9faut si "
         u"non pr\u00E9cis\u00E9"
         u"<p><b>HOME_PATH</b>: chemin d'acc\u00E8s au r\u00E9pertoire des DLL OCI (param\u00E8tre requis pour Oracle "
         u"10g)."
         u"<p><b>CHARSET</b>: Oracle 9 ,10 et 11 seulement, CHARSET utilis\u00E9 par la connection (si non "
         u"pr\u00E9cis\u00E9 utilise le parametre NLS_LANG)."
         u"<p><b>SERVER_NAME</b>: nom du service r\u00E9seau Oracle (d\u00E9fini dans tnsnames.ora ou via un serveur "
         u"Oracle Names, ou chaine de connection complete."
         u"<p>Si le SERVER_NAME n'est pas d\u00E9fini, il est possible de construire la chaine de connection avec les "
         u"param\u00E8tres suivants :"
         u"<p><b>PROTOCOL</b>: TCP | TCPS | IPC | NMP | SDP<br>pour respectivement TCP/IP, TCP/IP SSL, M\u00E9moire "
         u"partag\u00E9e (sur m\u00EAme machine), Named Pipe, Socket Direct Protocol (r\u00E9seau infiniband)"
         u"<p><b>HOST</b>: nom ou ip de la machine h\u00E9bergeant la base (ou le listener)"
         u"<p><b>PORT</b>: port du listener (habituellement 1521)"
         u"<p><b>KEY</b>: nom de cl\u00E9 pour le protocole IPC"
         u"<p><b>SERVER</b>: nom de serveur pour le protocole Named Pipe"
         u"<p><b>PIPE</b>: nom de pipe pour le protocole Named Pipe (habituellement ORAPIPE)"
         u"<p><b>SERVICE_NAME</b>: nom de service de la base"
         u"<p><b>SID</b>: SID de la base"
         u"<p><b>ISOLATION</b>: niveau d'isolation de transaction (\"SERIALIZABLE\", \"READ COMMITTED\"*, ou "
         u"\"DELAYED\")"
         u"<p><b>EmptyStringNull</b>: Y | N (si Y d\u00E9sactive la gestion VYX des chaines vides)"
         u"<p>";
}

// ---- catalogue ----

bool TSDBORAConnection::SplitOwner(const String& name, String& owner, String& object) const {
  // Splits at the first dot: "hr.emp" gives HR and EMP and returns true, "emp" gives FOwner and
  // EMP and returns false. Callers use the result to choose the ALL_ views (qualified name) or the
  // USER_ views.
  size_t dot = name.find(u'.');
  if (dot == String::npos) {
    owner = FOwner;
    object = UpperCase(name);
    return false;
  }
  owner = UpperCase(name.substr(0, dot));
  object = UpperCase(name.substr(dot + 1));
  return true;
}

String TSDBORAConnection::TableNames(bool sys) {
  TXStringList list;
  if (sys) {
    TCatalogQuery q(this, u"Select OWNER, TABLE_NAME from ALL_TABLES");
    for (q.Open(); !q.Eof(); q.Next()) {
      String owner = q.Str(0);
      // Tables of the logged-on schema stay unqualified; the owner test ignores case.
      list.Add(UpperCase(owner) == UpperCase(FOwner) ? q.Str(1) : owner + u"." + q.Str(1));
    }
  } else {
    TCatalogQuery q(this, u"Select TABLE_NAME from USER_TABLES");
    for (q.Open(); !q.Eof(); q.Next()) list.Add(q.Str(0));
  }
  return SortedCommaText(list);
}

String TSDBORAConnection::SequenceNames(bool sys) {
  TXStringList list;
  if (sys) {
    TCatalogQuery q(this, u"Select SEQUENCE_OWNER, SEQUENCE_NAME from ALL_SEQUENCES");
    for (q.Open(); !q.Eof(); q.Next()) {
      String owner = q.Str(0);
      // Same naming rule as TableNames: only sequences of other owners get an "OWNER." prefix.
      list.Add(UpperCase(owner) == UpperCase(FOwner) ? q.Str(1) : owner + u"." + q.Str(1));
    }
  } else {
    TCatalogQuery q(this, u"Select SEQUENCE_NAME from USER_SEQUENCES");
    for (q.Open(); !q.Eof(); q.Next()) list.Add(q.Str(0));
  }
  return SortedCommaText(list);
}

String TSDBORAConnection::IndexDefs(const String& tableName) {
  String owner, name;
  // Each item reads "IX=CREATE [UNIQUE ][TYPE ]INDEX OWNER.IX ON OWNER.TABLE (COL ASC, ...)". A
  // failure of the index query is logged and yields an empty string.
  bool all = SplitOwner(tableName, owner, name);
  TXStringList items;
  auto logFailure = [](const Exception& e) { LogMessage(e.ClassName() + u"\r\n" + e.Message()); };
  try {
    TCatalogQuery q(this, all ? u"select OWNER, INDEX_NAME, UNIQUENESS, INDEX_TYPE from ALL_INDEXES where "
                                u"TABLE_OWNER = :OWNER and TABLE_NAME = :NAME"
                              : u"select INDEX_NAME, UNIQUENESS, INDEX_TYPE from USER_INDEXES where "
                                u"TABLE_OWNER = :OWNER and TABLE_NAME = :NAME");
    q.Bind(u"OWNER", owner).Bind(u"NAME", name).Open();
    for (; !q.Eof(); q.Next()) {
      // The ALL_INDEXES query has OWNER as its first column, so every other column sits one place
      // further.
      int f = all ? 1 : 0;
      String indexOwner = all ? q.Str(0) : owner;
      String indexName = q.Str(f), uniqueness = q.Str(f + 1), type = q.Str(f + 2);
      // LOB indexes are skipped: they are not written out as CREATE INDEX items.
      if (type == u"LOB") continue;
      String item = indexName + u"=CREATE ";
      if (uniqueness == u"UNIQUE") item += u"UNIQUE ";
      // A type such as "BITMAP" gives "CREATE BITMAP INDEX"; normal and function-based normal
      // indexes name no type.
      if (type != u"NORMAL" && type != u"FUNCTION-BASED NORMAL") item += type + u" ";
      item += u"INDEX " + indexOwner + u"." + indexName + u" ON " + owner + u"." + name + u" (";
      String columns;
      // A failure while reading the columns is logged and the item is still added with the columns
      // read so far, possibly "()".
      try {
        TCatalogQuery c(this, all ? u"select C.COLUMN_NAME, E.COLUMN_EXPRESSION, C.DESCEND from ALL_IND_COLUMNS C "
                                    u"left join ALL_IND_EXPRESSIONS E on (E.INDEX_NAME=C.INDEX_NAME and "
                                    u"E.COLUMN_POSITION=C.COLUMN_POSITION) where C.INDEX_NAME = :INDEX_NAME and "
                                    u"C.INDEX_OWNER = :INDEX_OWNER order by C.COLUMN_POSITION"
                                  : u"select C.COLUMN_NAME, E.COLUMN_EXPRESSION, C.DESCEND from USER_IND_COLUMNS C "
                                    u"left join USER_IND_EXPRESSIONS E on (E.INDEX_NAME=C.INDEX_NAME and "
                                    u"E.COLUMN_POSITION=C.COLUMN_POSITION) where C.INDEX_NAME = :INDEX_NAME "
                                    u"order by C.COLUMN_POSITION");
        c.Bind(u"INDEX_NAME", indexName);
        if (all) c.Bind(u"INDEX_OWNER", indexOwner);
        for (c.Open(); !c.Eof(); c.Next()) {
          // An expression, when the index has one at that position, takes the place of the column
          // name.
          String column = c.LongText(1, this);
          if (column.empty()) column = c.Str(0);
          // Surrounding double quotes are dropped, e.g. "\"Name\"" becomes Name; DESCEND then
          // appends ASC or DESC.
          if (column.size() >= 2 && column.front() == u'"' && column.back() == u'"')
            column = column.substr(1, column.size() - 2);
          if (!columns.empty()) columns += u", ";
          columns += column + u" " + c.Str(2);
        }
      } catch (const Exception& e) {
        logFailure(e);
      }
      items.Add(item + columns + u")");
    }
  } catch (const Exception& e) {
    logFailure(e);
    return {};
  }
  return SortedCommaText(items);
}

String TSDBORAConnection::FieldDefs(const String& tableName) {
  String owner, name;
  // Items are "COLUMN=TYPE" in column order and, unlike the name lists, not sorted.
  bool all = SplitOwner(tableName, owner, name);
  TCatalogQuery q(this, all ? u"select COLUMN_NAME,DATA_TYPE,DATA_LENGTH,DATA_PRECISION,DATA_SCALE, CHAR_LENGTH from "
                              u"ALL_TAB_COLUMNS  where OWNER=:OWNER and TABLE_NAME=:NAME  order by column_id"
                            : u"select COLUMN_NAME,DATA_TYPE,DATA_LENGTH,DATA_PRECISION,DATA_SCALE, CHAR_LENGTH from "
                              u"USER_TAB_COLUMNS  where TABLE_NAME=:NAME  order by column_id");
  if (all) q.Bind(u"OWNER", owner);
  q.Bind(u"NAME", name).Open();
  TXStringList items;
  for (; !q.Eof(); q.Next()) {
    String dataType = q.Str(1);
    // Only the first four characters choose the case; "RAW" matches only a type named exactly RAW,
    // while LONG RAW, NCHAR and NVARCHAR2 fall to the last branch without a length.
    String head = UpperCase(dataType.substr(0, 4));
    String type;
    if (head == u"VARC" || head == u"CHAR") {
      // Character types carry CHAR_LENGTH, e.g. VARCHAR2(30).
      type = dataType + u"(" + q.Str(5) + u")";
    } else if (head == u"RAW") {
      type = dataType + u"(" + q.Str(2) + u")";
    } else if (head == u"NUMB") {
      // A null precision or scale counts as 0.
      int64_t p = q.Field(3).IsNull() ? 0 : q.Field(3).AsInt64();
      int64_t s = q.Field(4).IsNull() ? 0 : q.Field(4).AsInt64();
      // Precision is tested before scale: none gives INTEGER; scale above 0 keeps NUMBER(10,2);
      // otherwise below 10 or exactly 38 gives INTEGER, 10 to 19 (e.g. NUMBER(12)) gives INT64,
      // and 20 to 37 gives FLOAT.
      if (p <= 0)
        type = u"INTEGER";
      else if (s > 0)
        type = dataType + u"(" + IntToStr(p) + u"," + IntToStr(s) + u")";
      else if (p < 10 || p == 38)
        type = u"INTEGER";
      else if (p < 20)
        type = u"INT64";
      else
        type = u"FLOAT";
    } else {
      type = dataType;
    }
    items.Add(q.Str(0) + u"=" + type);
  }
  return items.CommaText();
}

String TSDBORAConnection::PrimaryKeyDef(const String& tableName) {
  String owner, name;
  bool all = SplitOwner(tableName, owner, name);
  TCatalogQuery q(this, all ? u"select cc.column_name from ALL_CONSTRAINTS c, ALL_CONS_COLUMNS cc where c.owner = "
                              u":OWNER and c.table_name=:NAME and c.constraint_type='P' and "
                              u"cc.CONSTRAINT_NAME=C.CONSTRAINT_NAME and cc.owner=c.owner order by cc.position"
                            : u"select cc.column_name from USER_CONSTRAINTS c, USER_CONS_COLUMNS cc where c.owner = "
                              u":OWNER and c.table_name=:NAME and c.constraint_type='P' and "
                              u"cc.CONSTRAINT_NAME=C.CONSTRAINT_NAME order by cc.position");
  q.Bind(u"OWNER", owner).Bind(u"NAME", name).Open();
  String columns;
  for (; !q.Eof(); q.Next()) columns += (columns.empty() ? u"" : u", ") + q.Str(0);
  // A table without a primary key still yields "PRIMARY KEY ()".
  return u"PRIMARY KEY (" + columns + u")";
}

String TSDBORAConnection::ReferencedByTables(const String& tableName) {
  String owner, name;
  bool all = SplitOwner(tableName, owner, name);
  // Lists the tables whose constraints name one of this table's constraints as theirs to
  // reference, each once thanks to DISTINCT.
  TCatalogQuery q(this, all ? u"SELECT DISTINCT c.OWNER, c.TABLE_NAME from ALL_CONSTRAINTS c, ALL_CONSTRAINTS rc where "
                              u"rc.owner=:OWNER and rc.table_name=:NAME and rc.constraint_name=c.r_constraint_name"
                            : u"SELECT DISTINCT c.OWNER, c.TABLE_NAME from USER_CONSTRAINTS c, USER_CONSTRAINTS rc "
                              u"where rc.owner=:OWNER and rc.table_name=:NAME and "
                              u"rc.constraint_name=c.r_constraint_name");
  q.Bind(u"OWNER", owner).Bind(u"NAME", name).Open();
  TXStringList items;
  for (; !q.Eof(); q.Next()) {
    String o = q.Str(0);
    // The owner comparison is case-sensitive; SplitOwner has already upper-cased the owner.
    items.Add(o != owner ? o + u"." + q.Str(1) : q.Str(1));
  }
  return items.CommaText();
}

String TSDBORAConnection::ForeignKeyDefs(const String& tableName) {
  String owner, name;
  bool all = SplitOwner(tableName, owner, name);
  // Looks a constraint's columns up by constraint name alone, joined in key position order; one
  // query per call.
  auto columnsOf = [&](const String& constraint) {
    TCatalogQuery c(this, all ? u"Select column_name from all_cons_columns where constraint_name=:NAME order by "
                                u"position"
                              : u"Select column_name from user_cons_columns where constraint_name=:NAME order by "
                                u"position");
    c.Bind(u"NAME", constraint).Open();
    String columns;
    for (; !c.Eof(); c.Next()) columns += (columns.empty() ? u"" : u", ") + c.Str(0);
    return columns;
  };
  TCatalogQuery q(this, all ? u"select CONSTRAINT_NAME, R_CONSTRAINT_NAME from ALL_CONSTRAINTS  where owner = :OWNER "
                              u"and table_name=:NAME and CONSTRAINT_TYPE = 'R' "
                            : u"select CONSTRAINT_NAME,  R_CONSTRAINT_NAME from USER_CONSTRAINTS where owner = :OWNER "
                              u"and table_name=:NAME and CONSTRAINT_TYPE = 'R' ");
  q.Bind(u"OWNER", owner).Bind(u"NAME", name).Open();
  TXStringList items;
  for (; !q.Eof(); q.Next()) {
    String constraint = q.Str(0), referenced = q.Str(1);
    // Items read "FK (A, B) REFERENCES [OWNER.]TABLE(X, Y)"; the owner is written only when it
    // differs from the table's owner.
    String item = constraint + u" (" + columnsOf(constraint) + u") REFERENCES ";
    TCatalogQuery t(this, all ? u"Select owner, table_name from all_constraints where constraint_name=:NAME "
                              : u"Select owner, table_name from user_constraints where constraint_name=:NAME ");
    t.Bind(u"NAME", referenced).Open();
    // A referenced constraint out of sight leaves the table name empty.
    if (!t.Eof()) {
      String o = t.Str(0);
      item += o != owner ? o + u"." + t.Str(1) : t.Str(1);
    }
    item += u"(" + columnsOf(referenced) + u")";
    items.Add(item);
  }
  return items.CommaText();
}

String TSDBORAConnection::CheckConstraintsDefs(const String& tableName) {
  String owner, name;
  bool all = SplitOwner(tableName, owner, name);
  TCatalogQuery q(this, all ? u"select cc.CONSTRAINT_NAME,cc.COLUMN_NAME,c.SEARCH_CONDITION from ALL_CONS_COLUMNS cc, "
                              u"ALL_CONSTRAINTS c where cc.owner = :OWNER and cc.table_name=:NAME and "
                              u"cc.CONSTRAINT_NAME = c.CONSTRAINT_NAME and c.CONSTRAINT_TYPE='C'"
                            : u"select cc.CONSTRAINT_NAME,cc.COLUMN_NAME,c.SEARCH_CONDITION from USER_CONS_COLUMNS cc, "
                              u"USER_CONSTRAINTS c where cc.owner = :OWNER and cc.table_name=:NAME and "
                              u"cc.CONSTRAINT_NAME = c.CONSTRAINT_NAME and c.CONSTRAINT_TYPE='C'");
  q.Bind(u"OWNER", owner).Bind(u"NAME", name).Open();
  TXStringList items;
  // Only the NOT NULL form of a check condition is carried into the item; other conditions are
  // left out.
  static constexpr StringView kNotNull = u"IS NOT NULL";
  for (; !q.Eof(); q.Next()) {
    String condition = Trim(q.LongText(2, this));
    String item = q.Str(0) + u" (" + q.Str(1) + u")";
    // The condition must be longer than "IS NOT NULL" itself, e.g. "\"SAL\" IS NOT NULL" turns
    // "SYS_C1 (SAL)" into "SYS_C1 (SAL) NOT NULL".
    if (condition.size() > kNotNull.size() && StrEndsWith(condition, kNotNull)) item += u" NOT NULL";
    items.Add(item);
  }
  return items.CommaText();
}

String TSDBORAConnection::TriggersDefs(const String& tableName) {
  String owner, name;
  bool all = SplitOwner(tableName, owner, name);
  TCatalogQuery q(this, all ? u"select DESCRIPTION, TRIGGER_BODY from all_triggers where table_owner = :OWNER and "
                              u"table_name=:NAME"
                            : u"select DESCRIPTION, TRIGGER_BODY from user_triggers where table_owner = :OWNER and "
                              u"table_name=:NAME");
  q.Bind(u"OWNER", owner).Bind(u"NAME", name).Open();
  TXStringList items;
  // The description and the LONG body are joined as "CREATE TRIGGER <description> AS <body>".
  for (; !q.Eof(); q.Next()) items.Add(u"CREATE TRIGGER " + q.Str(0) + u" AS " + q.LongText(1, this));
  return items.CommaText();
}

String TSDBORAConnection::SequenceProps(const String& sequenceName) {
  String owner, name;
  // ALL_SEQUENCES is queried whether or not the name was qualified, so the return of SplitOwner is
  // not needed.
  SplitOwner(sequenceName, owner, name);
  // Every number as text: sequence values may pass the range of a double or of 64 bits.
  TCatalogQuery q(this,
                  u"select cast(MIN_VALUE as VARCHAR2(40)) MIN_VALUE, cast(INCREMENT_BY as VARCHAR2(40)) INCREMENT_BY, "
                  u"CYCLE_FLAG, cast(CACHE_SIZE as VARCHAR2(40)) CACHE_SIZE, cast(LAST_NUMBER as VARCHAR2(40)) "
                  u"LAST_NUMBER, cast(MAX_VALUE as VARCHAR2(40)) MAX_VALUE from ALL_SEQUENCES  where "
                  u"SEQUENCE_OWNER=:OWNER and SEQUENCE_NAME=:NAME");
  q.Bind(u"OWNER", owner).Bind(u"NAME", name).Open();
  // An unknown sequence yields an empty string rather than an error.
  if (q.Eof()) return {};
  TXStringList items;
  items.Add(u"VALEUR=" + q.Field(u"LAST_NUMBER").AsString());
  items.Add(u"VALEUR_MIN=" + q.Field(u"MIN_VALUE").AsString());
  items.Add(u"VALEUR_MAX=" + q.Field(u"MAX_VALUE").AsString());
  items.Add(u"INCREMENT=" + q.Field(u"INCREMENT_BY").AsString());
  items.Add(u"RECYCLE=" + q.Field(u"CYCLE_FLAG").AsString());
  return items.CommaText();
}

std::unique_ptr<std::vector<int64_t>> TSDBORAConnection::SequenceGenerate(const String& sequenceName, int32_t nb) {
  // The name is spliced into SQL text, so it is checked before anything is sent.
  if (!IsOraObjectName(sequenceName))
    throw ESDBException(Format(u"Invalid sequence name \"%s\"", {sequenceName}));
  auto result = std::make_unique<std::vector<int64_t>>();
  // One round trip per value; nb of 0 or less returns an empty vector.
  for (int32_t i = 0; i < nb; ++i) {
    TCatalogQuery q(this, u"select " + sequenceName + u".nextval from dual");
    q.Open();
    result->push_back(q.Field(0).AsInt64());
  }
  return result;
}

// The sequence is moved in place: a failure leaves it as it was.
void TSDBORAConnection::SequenceSet(const String& sequenceName, int64_t newValue) {
  // Checked for the same reason as in SequenceGenerate, since the name goes into the ALTER text.
  if (!IsOraObjectName(sequenceName))
    throw ESDBException(Format(u"Invalid sequence name \"%s\"", {sequenceName}));
  Exec(u"alter sequence " + sequenceName + u" restart start with " + IntToStr(newValue));
}

bool TSDBORAConnection::IsBlobColumn(const String& tableName, const String& columnName) {
  String owner, name;
  SplitOwner(tableName, owner, name);
  // The key is always qualified, so FieldDefs(key) reads the ALL_ views and unqualified and
  // qualified names share one entry.
  String key = owner + u"." + name;
  auto it = FFieldDefsCache.find(key);
  // A table is described once; later changes to it are not seen until ClearFieldDefsCache runs on
  // close or reconnect.
  if (it == FFieldDefsCache.end()) {
    auto list = std::make_unique<TXStringList>();
    list->SetCommaText(FieldDefs(key));
    it = FFieldDefsCache.emplace(key, std::move(list)).first;
  }
  int i = it->second->IndexOfName(Trim(columnName));
  // True only when the column is found and its type text is exactly "BLOB".
  return i >= 0 && it->second->ValueFromIndex(i) == u"BLOB";
}

// ---- registration ----

void RegisterOracleMiddleware() {
  // Makes "ORA" name this connection class and its query class for the middleware lookup.
  RegisterMiddleware(u"ORA", &TSDBORAConnection::StaticClass(), &TSDBORAQuery::StaticClass());
}

// Removes the "ORA" entry added by RegisterOracleMiddleware.
void UnregisterOracleMiddleware() { UnregisterMiddleware(u"ORA"); }

}  // namespace olvarn
