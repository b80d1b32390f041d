// The structure check: reserved words, duplicates, domains, keys and index
// fields, and the creation order of the tables by their foreign keys. The first
// problem is shown in an error box and ends the check; unknown index fields
// are removed on the way with a notice.
#include "core/app_services.h"
#include "core/format.h"
#include "model/structure_model.h"

namespace olvarn {

namespace {

// Each word in double quotes; NOT stands twice, as it always has.
constexpr const char16_t* kReservedWords =
    uR"("ACCESS", "ACTION", "ACTIVE", "ADD", "ADMIN", "AFTER", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", )"
    uR"("ASCENDING", "AT", "AUDIT", "AUTO", "AUTODDL", "AVG", "BASE_NAME", "BASED", "BASENAME", "BEFORE", )"
    uR"("BEGIN", "BETWEEN", "BLOB", "BLOBEDIT", "BUFFER", "BY", "CACHE", "CASCADE", "CAST", "CHAR", )"
    uR"("CHAR_LENGTH", "CHARACTER", "CHARACTER_LENGTH", "CHECK", "CHECK_POINT_LEN", "CHECK_POINT_LENGTH", )"
    uR"("CLOSE", "CLUSTER", "COLLATE", "COLLATION", "COLUMN", "COMMENT", "COMMIT", "COMMITTED", "COMPILETIME", )"
    uR"("COMPRESS", "COMPUTED", "CONDITIONAL", "CONNECT", "CONSTRAINT", "CONTAINING", "CONTINUE", "COUNT", )"
    uR"("CREATE", "CSTRING", "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURSOR", )"
    uR"("DATABASE", "DATE", "DAY", "DB_KEY", "DEBUG", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DELETE", "DESC", )"
    uR"("DESCENDING", "DESCRIBE", "DESCRIPTOR", "DISCONNECT", "DISPLAY", "DISTINCT", "DO", "DOMAIN", "DOUBLE", )"
    uR"("DROP", "ECHO", "EDIT", "ELSE", "END", "ENTRY_POINT", "ESCAPE", "EVENT", "EXCEPTION", "EXCLUSIVE", )"
    uR"("EXECUTE", "EXISTS", "EXIT", "EXTERN", "EXTERNAL", "EXTRACT", "FETCH", "FILE", "FILTER", "FLOAT", "FOR", )"
    uR"("FOREIGN", "FOUND", "FREE_IT", "FROM", "FULL", "FUNCTION", "GDSCODE", "GEN_ID", "GENERATOR", "GLOBAL", )"
    uR"("GOTO", "GRANT", "GROUP", "GROUP_COMMIT_", "GROUP_COMMIT_WAIT", "HAVING", "HELP", "HOUR", "IDENTIFIED", )"
    uR"("IF", "IMMEDIATE", "IN", "INACTIVE", "INCREMENT", "INDEX", "INDICATOR", "INIT", "INITIAL", "INNER", )"
    uR"("INPUT", "INPUT_TYPE", "INSERT", "INT", "INTEGER", "INTERSECT", "INTO", "IS", "ISOLATION", "ISQL", "JOIN", )"
    uR"("KEY", "LC_MESSAGES", "LC_TYPE", "LEFT", "LENGTH", "LEV", "LEVEL", "LIKE", "LOCK", "LOG_BUF_SIZE", )"
    uR"("LOG_BUFFER_SIZE", "LOGFILE", "LONG", "MANUAL", "MAX", "MAX_SEGMENT", "MAXEXTENTS", "MAXIMUM", )"
    uR"("MAXIMUM_SEGMENT", "MERGE", "MESSAGE", "MIN", "MINUS", "MINIMUM", "MINUTE", "MODE", "MODIFY", )"
    uR"("MODULE_NAME", "MONTH", "NAMES", "NATIONAL", "NATURAL", "NCHAR", "NETWORK", "NO", "NOT", "NOAUDIT", )"
    uR"("NOAUTO", "NOCOMPRESS", "NOT", "NOWAIT", "NULL", "NUM_LOG_BUFFERS", "NUM_LOG_BUFS", "NUMBER", "NUMERIC", )"
    uR"("OCTET_LENGTH", "OF", "OFFLINE", "ON", "ONLINE", "ONLY", "OPEN", "OPTION", "OR", "ORDER", "OUTER", )"
    uR"("OUTPUT", "OUTPUT_TYPE", "OVERFLOW", "PAGE", "PAGE_SIZE", "PAGELENGTH", "PAGES", "PARAMETER", "PASSWORD", )"
    uR"("PCTFREE", "PLAN", "POSITION", "POST_EVENT", "PRECISION", "PREPARE", "PRIMARY", "PRIOR", "PRIVILEGES", )"
    uR"("PROCEDURE", "PROTECTED", "PUBLIC", "QUIT", "RAW", "RAW_PARTITIONS", "RDB", "READ", "REAL", )"
    uR"("RECORD_VERSION", "REFERENCES", "RELEASE", "RENAME", "RESERV", "RESERVING", "RESOURCE", "RESTRICT", )"
    uR"("RETAIN", "RETURN", "RETURNING_VALUES", "RETURNS", "REVOKE", "RIGHT", "ROLE", "ROLLBACK", "ROW", "ROWID", )"
    uR"("ROWNUM", "ROWS", "RUNTIME", "SCHEMA", "SECOND", "SEGMENT", "SELECT", "SESSION", "SET", "SHADOW", "SHARE", )"
    uR"("SHARED", "SHELL", "SHOW", "SINGULAR", "SIZE", "SMALLINT", "SNAPSHOT", "SOME", "SORT", "SQL", "SQLCODE", )"
    uR"("SQLERROR", "SQLWARNING", "STABILITY", "START", "STARTING", "STARTS", "STATEMENT", "STATIC", "STATISTICS", )"
    uR"("SUB_TYPE", "SUCCESSFUL", "SUM", "SUSPEND", "SYNONYM", "SYSDATE", "TABLE", "TERMINATOR", "THEN", "TIME", )"
    uR"("TIMESTAMP", "TO", "TRANSACTION", "TRANSLATE", "TRANSLATION", "TRIGGER", "TRIM", "TYPE", "UID", )"
    uR"("UNCOMMITTED", "UNION", "UNIQUE", "UPDATE", "UPPER", "USER", "USING", "VALIDATE", "VALUE", "VALUES", )"
    uR"("VARCHAR", "VARCHAR2", "VARIABLE", "VARYING", "VERSION", "VIEW", "WAIT", "WAIT_TIME", "WEEKDAY", "WHEN", )"
    uR"("WHENEVER", "WHERE", "WHILE", "WITH", "WORK", "WRITE", "YEAR", "YEARDAY")";

// Compares names without regard to letter case by upper-casing both sides, so "Order" and "ORDER"
// match; CheckDB uses it for domains, tables, fields and index names, but not for the domain
// lookup of a field.
bool SameName(StringView a, StringView b) { return UpperCase(a) == UpperCase(b); }

template <class List>
int CountNamed(const List& list, StringView name) {
  int n = 0;
  for (const auto& o : list)
    if (SameName(o->name, name)) ++n;
  return n;
}

// Shows the message; the check ends with "errors found".
bool Fail(const String& message) {
  ErrorDlg(message);
  return true;
}

}  // namespace

// An empty name is never reserved. Otherwise the upper-cased name is wrapped in double quotes and
// searched in the list, so only a whole quoted entry matches: "order" becomes "\"ORDER\"" and is
// found, while "ORD" becomes "\"ORD\"" and is not, since ORDER goes on with E.
bool IsReservedWord(StringView name) {
  if (name.empty()) return false;
  String quoted(1, u'"');
  quoted += UpperCase(name);
  quoted += u'"';
  return StringView(kReservedWords).find(quoted) != StringView::npos;
}

// Returns true when a problem was found and false when the model passed. The steps run in a fixed
// order and the first failure ends the check, so only the first problem is shown. The order vector
// is cleared first and may hold a partial order after a failure. Index names across all tables are
// compared in step 2, where two indexes of one table can form the pair, naming that table twice.
bool TDBGen::CheckDB(std::vector<TDBTable*>* tableOrder) {
  std::vector<TDBTable*> localOrder;
  // Callers that do not need the order pass null; the work then goes to a local vector.
  std::vector<TDBTable*>& order = tableOrder ? *tableOrder : localOrder;
  order.clear();

  // 1. Domains.
  for (const auto& d : Domains) {
    if (IsReservedWord(d->name)) return Fail(u"Domain name : " + d->name + u" is a reserved Keyword !");
    // Each domain is counted against the whole list, so with "D" and "d" the first one met, "D",
    // is named.
    if (CountNamed(Domains, d->name) > 1) return Fail(u"Duplicate domain name : " + d->name);
  }

  // 2. Index names across the model.
  for (const auto& t1 : Tables)
    for (const auto& i1 : t1->Indexes)
      for (const auto& t2 : Tables)
        for (const auto& i2 : t2->Indexes)
          if (i1 != i2 && SameName(i1->name, i2->name))
            return Fail(u"Duplicate index name between tables : " + t1->name + u" and " + t2->name);

  // 3. Tables.
  for (const auto& t : Tables) {
    if (IsReservedWord(t->name)) return Fail(u"Table name : " + t->name + u" is a reserved Keyword !");
    if (CountNamed(Tables, t->name) > 1) return Fail(u"Duplicate table name : " + t->name);
    int primaryKeys = 0;
    for (const auto& f : t->Fields) {
      if (IsReservedWord(f->name))
        return Fail(u"Field name : " + f->name + u" is a reserved Keyword !\r\n(table " + t->name + u")");
      if (CountNamed(t->Fields, f->name) > 1) return Fail(u"Duplicate field name(s) in table : " + t->name);
      bool declared = false;
      for (const auto& d : Domains)
        if (d->name == f->domain) declared = true;
      // The domain reference must equal a domain name exactly, letter case included: a field using
      // "d" fails when only "D" exists.
      if (!declared) return Fail(u"Undefined domain " + f->domain + u" in table : " + t->name);
      if (f->CtPrimaryKey) ++primaryKeys;
    }
    // Exactly one field per table must be marked primary key.
    if (primaryKeys == 0) return Fail(u"No primary key defined in table : " + t->name);
    if (primaryKeys > 1) return Fail(u"Multiple primary keys in table : " + t->name);
    for (const auto& i : t->Indexes) {
      // Walks backward so that Delete(k) shifts only entries already visited. Each unknown field
      // is removed from the model with a notice box and the check goes on; the removal stays even
      // when a later step fails.
      for (int k = i->Fields.Count() - 1; k >= 0; --k) {
        const String fieldName = i->Fields[k];
        if (t->GetFieldByName(fieldName)) continue;
        i->Fields.Delete(k);
        ErrorDlg(u"Index " + i->name + u" in table " + t->name + u" indexes unknown field " + fieldName +
                 u". Removed.");
      }
      // An index left with no fields after the removals ends the check.
      if (i->Fields.Count() == 0) return Fail(u"Index without indexed fields in table : " + t->name);
    }
  }

  // 4. Creation order: as many passes as there are tables; a table is resolved
  // once every table it refers to is (or it refers to itself).
  std::vector<bool> resolved(Tables.size(), false);
  // Finds a table's flag by pointer in Tables; a table not in that list counts as unresolved.
  auto isResolved = [&](const TDBTable* table) {
    for (size_t k = 0; k < Tables.size(); ++k)
      if (Tables[k].get() == table) return static_cast<bool>(resolved[k]);
    return false;
  };
  // Each pass resolves every table whose referenced tables are resolved, including those resolved
  // earlier in the same pass, and appends it to the order. A pass that resolves nothing leaves
  // every later pass unchanged, so Tables.size() passes suffice. Example: B refers to A and comes
  // before it; pass 0 skips B and resolves A, pass 1 resolves B, giving A, B.
  for (size_t pass = 0; pass < Tables.size(); ++pass) {
    for (size_t k = 0; k < Tables.size(); ++k) {
      if (resolved[k]) continue;
      TDBTable* t = Tables[k].get();
      bool satisfied = true;
      // Fields are scanned in order and the scan stops at the first reference to an unresolved
      // table, so an undefined reference in a later field is reported only in a pass where the
      // earlier references are resolved.
      for (const auto& f : t->Fields) {
        if (f->CtForeignKey.empty()) continue;
        TDBTable* referenced = GetTableByName(f->CtForeignKey);
        if (!referenced)
          return Fail(u"Undefined reference to " + f->CtForeignKey + u" in field " + f->name + u" of table " +
                      t->name);
        // A reference to the table itself never blocks it.
        if (referenced != t && !isResolved(referenced)) {
          satisfied = false;
          break;
        }
      }
      if (satisfied) {
        resolved[k] = true;
        order.push_back(t);
      }
    }
  }
  // Every table still unresolved is listed, including one that only refers to a table in a cycle.
  if (order.size() < Tables.size()) {
    String message = u"Circular Reference(s) found on table(s) :";
    for (size_t k = 0; k < Tables.size(); ++k)
      if (!resolved[k]) message += u"\r\n-> " + Tables[k]->name;
    return Fail(message);
  }

  // 5. Indexes.
  for (const auto& t : Tables)
    for (const auto& i : t->Indexes) {
      // A single-field index that is not case insensitive is refused when its field is marked
      // unique.
      if (i->Fields.Count() == 1 && !i->caseInsensitive) {
        const TDBField* f = t->GetFieldByName(i->Fields[0]);
        if (f && f->CtUnique)
          return Fail(u"Duplicate indexing for : " + f->name + u" (" + t->name + u")\r\nand index " + i->name);
      }
      // A case-insensitive index must have exactly one field; step 3 has already refused indexes
      // with none.
      if (i->caseInsensitive && i->Fields.Count() != 1)
        return Fail(u"Case insensitive index using more or less than one field : " + i->name + u" (" + t->name +
                    u")\r\n");
    }
  // No problem was found.
  return false;
}

}  // namespace olvarn
