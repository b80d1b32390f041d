/*
 * Copies the rows of an open query into a table on another connexion, and uses that copy to
 * rebuild a table from its reference definition. CopyQueryToTable derives the column list and the
 * insert parameters from the source fields. It then empties the target and inserts row by row
 * inside one transaction, with progress, cancel, optional block commits and a tolerant fallback
 * for values the driver refuses. RebuildTableFromReference moves the rows out to tmp_<name>,
 * re-creates the table with the reference body script and copies them back through a second
 * connexion. Between runs its state lives in the database: the tmp_ table and a tmp_<name>$FK
 * table of foreign-key statements let an interrupted rebuild resume.
 */
#include "migration/table_rebuild.h"

#include <algorithm>
#include <thread>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "migration/sql_script.h"

namespace olvarn {

namespace {

// TDateTime counts days, so a difference times this gives seconds; progress is reported at most
// once a second.
constexpr double kRebuildSecondsPerDay = 86400.0;
// With block commits, the transaction is renewed whenever the row number is a multiple of this: at
// rows 0, 1024, 2048 and so on. The renewal at row 0 commits the emptying of the target.
constexpr int64_t kCommitBlock = 1024;

// Closes a query that may have closed itself at its end.
void CloseIfOpen(TSDBQuery& q) {
  if (q.Active()) q.Close();
}

void Exec(TSDBQuery& q, const String& sql) {
  q.SetSQLText(sql);
  q.ExecSQL();
}

// The count is read through its alias before the query is closed.
int64_t CountRows(TSDBQuery& q, const String& from) {
  q.Open(u"SELECT count(*) nb FROM " + from);
  const int64_t n = q.FieldByName(u"nb").AsInt64();
  CloseIfOpen(q);
  return n;
}

[[noreturn]] void Fail(const String& message) { throw ESDBException(message); }

}  // namespace

namespace {

// The text in the system code page; raises when a character has no byte there.
RawByteString RequireAnsi(TSDBField& field, const String& text) {
  RawByteString bytes = StringToAnsi(text);
  if (AnsiToString(bytes) != text)
    Fail(Format(u"CopyQueryToTable: the text of %s cannot be held in the system code page: %s",
                {field.FieldName(), text}));
  return bytes;
}

// Whether text reaches the target through the system code page: a Firebird
// database whose character set is not UTF8 is attached without one, and its
// driver turns every character the code page lacks into '?'.
bool TargetTakesAnsiText(TDBEngine engine, TSDBQuery& q) {
  // Only Firebird is checked. An empty answer counts as not UTF8, so the text is then held to the
  // code page.
  if (engine != dbFireBird) return false;
  q.Open(u"select RDB$CHARACTER_SET_NAME from RDB$DATABASE");
  const String charset = q.Eof() ? String() : Trim(q.FieldByIndex(0)->AsString());
  CloseIfOpen(q);
  return !SameText(charset, u"UTF8");
}

// The 64-bit integer column type of the engine.
String Int64ColumnType(TDBEngine engine) { return engine == dbOracle ? u"NUMBER(19)" : u"BIGINT"; }

}  // namespace

// The fallback, used with cqcTolerant, after SetAsField refused a value. A blob goes in as the
// text its bytes give in the system code page. A string goes in as a blob of its code-page bytes,
// raising when a character has no byte there. Any other type returns false, and the caller raises
// the first error again.
bool AssignTolerantValue(TSDBField& field, TSDBParam& param) {
  if (field.DataType() == SDBftBlob) {
    param.SetAsString(AnsiToString(field.AsBlobData()));
    return true;
  }
  if (field.DataType() != SDBftString) return false;
  param.SetAsBlob(RequireAnsi(field, field.AsString()));
  return true;
}

String QueryCopyTypeName(TSDBFieldType type) {
  static const char16_t* const names[] = {u"Unknown", u"String",   u"Integer",  u"Float",
                                          u"DateTime", u"Blob", u"Currency", u"Int64"};
  // The type's value indexes the table. The cast turns a negative value into a huge one, so it and
  // any value past the eight names give "Unknown".
  return static_cast<size_t>(type) < std::size(names) ? names[type] : u"Unknown";
}

// SQL Server source columns whose names start with this 12-character prefix are left out of the
// copy.
bool IsUpperCIAIColumn(TDBEngine sourceEngine, const String& fieldName) {
  return sourceEngine == dbMSSQLServer && fieldName.size() >= 12 &&
         SameText(StringView(fieldName).substr(0, 12), u"UPPER_CI_AI_");
}

// Firebird and Oracle fold unquoted names to upper case and PostgreSQL to lower case. Quoting the
// folded form therefore finds the table that the unquoted name created: "orders" becomes "ORDERS"
// in quotes on Firebird.
String QuotedTableName(TDBEngine engine, const String& tableName) {
  switch (engine) {
    case dbFireBird:
    case dbOracle:
      return u"\"" + AnsiUpperCase(tableName) + u"\"";
    case dbPostgreSQL:
      return u"\"" + AnsiLowerCase(tableName) + u"\"";
    default:
      return u"\"" + tableName + u"\"";
  }
}

// The source must be open: rows are read from its current position to its end, and the cursor is
// left there. `copied` is 0 once the target is emptied. On success or cancel it becomes the number
// of source rows walked, filtered ones included. The target query stays locked for the whole copy
// and is unlocked on every way out.
void CopyQueryToTable(TSDBQuery& source, TSDBConnexion& target, const String& tableName,
                      const std::vector<int64_t>* deleteIDs, const std::vector<int64_t>* filterIDs,
                      const TQueryCopyProgressEvent& progress, uint32_t options, const TXStringList& identityTables,
                      int32_t& copied, int32_t total, const String& caption) {
  const TDBEngine sourceEngine = source.GetConnexion()->DBEngine();
  const TDBEngine targetEngine = target.DBEngine();
  const String quoted = QuotedTableName(targetEngine, tableName);
  TSDBQuery q;
  q.SetConnexion(&target);
  q.Lock();
  TScopeExit unlock([&] { q.UnLock(); });
  bool identityInsert = false;
  try {
    // On SQL Server, a listed table takes explicit values in its identity column only with this
    // switch on. It is switched off after success and on failure.
    if (targetEngine == dbMSSQLServer && identityTables.IndexOf(tableName) >= 0) {
      Exec(q, u"SET IDENTITY_INSERT " + tableName + u" ON");
      identityInsert = true;
    }
    std::vector<int32_t> columns;
    String names, params, create;
    // `columns` keeps the source index of each kept field, so parameter k is filled from field
    // columns[k]. With cqcIDPrimaryKey, an integer ID column gives "ID INTEGER PRIMARY KEY".
    // Strings become TEXT, and other types take their name from QueryCopyTypeName.
    for (int32_t i = 0; i < source.FieldsCount(); ++i) {
      TSDBField* f = source.FieldByIndex(i);
      const String name = f->FieldName();
      if (IsUpperCIAIColumn(sourceEngine, name)) continue;
      const bool isID = (options & cqcIDPrimaryKey) != 0 && SameText(name, u"ID");
      String type;
      if (f->DataType() == SDBftString)
        type = u" TEXT";
      else if (isID && (f->DataType() == SDBftInteger || f->DataType() == SDBftInt64))
        type = u" INTEGER";
      else
        type = u" " + QueryCopyTypeName(f->DataType());
      if (!columns.empty()) {
        names += u", ";
        params += u", ";
        create += u", \r\n";
      }
      names += name;
      params += u":" + name;
      create += name + type + (isID ? u" PRIMARY KEY" : u"");
      columns.push_back(i);
    }
    // With cqcNoCreate the target table must already exist.
    if ((options & cqcNoCreate) == 0) Exec(q, u"create table " + quoted + u" (\r\n" + create + u")");

    // The table of the identifiers to delete is created before the copy's
    // transaction: Firebird takes no rows into a table created in the
    // transaction that inserts them. A failed copy drops it again.
    String deleteTable;
    if (deleteIDs != nullptr) {
      deleteTable = QuotedTableName(targetEngine, tableName + u"$delete");
      Exec(q, u"create table " + deleteTable + u" (id " + Int64ColumnType(targetEngine) + u")");
    }

    target.StartTransaction();
    try {
      // Asked inside the transaction and before any insert, since the answer decides the code-page
      // check of every string.
      const bool ansiTarget = TargetTakesAnsiText(targetEngine, q);
      // Block commits only when nothing would be lost by them: a table that
      // held rows keeps them until the whole copy is there.
      const bool blockCommits = (options & cqcCommitEvery1024) != 0 && CountRows(q, quoted) == 0;
      Exec(q, u"Delete from " + quoted);
      copied = 0;
      q.SetSQLText(u"insert into " + quoted + u" (\r\n" + names + u") values(\r\n" + params + u")");
      // The parameters are named after the fields; this check ensures that index k reaches the
      // parameter of column k.
      Check(q.ParamsCount() == static_cast<int32_t>(columns.size()),
            u"CopyQueryToTable: the insert statement does not take every column");
      TDateTime lastReport = Now() - 1.0 / 1440;  // the first row reports at once
      int32_t idIndex = -1;
      // filterIDs must be sorted ascending, since it is searched with binary_search. A row whose
      // ID is not in it is skipped but still counted in `row`.
      if (filterIDs != nullptr) {
        for (int32_t i = 0; i < source.FieldsCount() && idIndex < 0; ++i)
          if (SameText(source.FieldByIndex(i)->FieldName(), u"ID")) idIndex = i;
        if (idIndex < 0) Fail(u"CopyQueryToTable: no ID column to filter on");
      }
      int64_t row = 0;
      for (; !source.Eof(); source.Next(), ++row) {
        if (filterIDs != nullptr &&
            !std::binary_search(filterIDs->begin(), filterIDs->end(), source.FieldByIndex(idIndex)->AsInt64()))
          continue;
        if (!progress) {
          // Without a callback, each row yields the thread instead.
          std::this_thread::yield();
        } else if ((Now() - lastReport) * kRebuildSecondsPerDay > 1) {
          lastReport = Now();
          bool cancel = false;
          // Reports the percentage of `total` rows walked: row 500 of 2000 reports 25, and a total
          // of 0 reports 0. A set cancel flag ends the loop, and the rows inserted so far are
          // committed below.
          progress(caption, cancel, total > 0 ? static_cast<float>(row * 100.0 / total) : 0.0f);
          if (cancel) break;
        }
        if (blockCommits && row % kCommitBlock == 0) {
          target.Commit();
          target.StartTransaction();
        }
        for (size_t k = 0; k < columns.size(); ++k) {
          TSDBField& f = *source.FieldByIndex(columns[k]);
          TSDBParam& p = *q.ParamByIndex(static_cast<int32_t>(k));
          // On a code-page target, a string that would lose characters stops the copy before the
          // driver replaces them.
          if (ansiTarget && f.DataType() == SDBftString && !f.IsNull()) RequireAnsi(f, f.AsString());
          try {
            p.SetAsField(f);
          } catch (const Exception&) {
            // Without cqcTolerant, or for a type the fallback does not handle, the driver's error
            // goes up.
            if ((options & cqcTolerant) == 0 || !AssignTolerantValue(f, p)) throw;
          }
        }
        q.ExecSQL();
      }
      // The identifiers are written in the copy's transaction, so they arrive only together with
      // the rows.
      if (deleteIDs != nullptr) {
        q.SetSQLText(u"insert into " + deleteTable + u" values (:id)");
        for (int64_t id : *deleteIDs) {
          q.ParamByName(u"id").SetAsInt64(id);
          q.ExecSQL();
        }
      }
      if (progress) {
        bool cancel = false;
        progress(u"Completed.", cancel, 100);
      }
      copied = static_cast<int32_t>(row);
      target.Commit();
    } catch (...) {
      try {
        if (target.InTransaction()) target.Rollback();
      } catch (const Exception& e) {
        LogMessage(u"CopyQueryToTable: rollback failed, " + e.ClassName() + u", " + e.Message());
      }
      if (!deleteTable.empty()) {
        try {
          // The query may still be open from a failed step, so it is closed before being reused
          // for the drop.
          CloseIfOpen(q);
          Exec(q, u"drop table " + deleteTable);
        } catch (const Exception& e) {
          LogMessage(u"CopyQueryToTable: " + e.ClassName() + u", " + e.Message());
        }
      }
      throw;
    }
  } catch (...) {
    // Both clean-up steps only log their errors, so the first exception still propagates.
    if (identityInsert) {
      try {
        Exec(q, u"SET IDENTITY_INSERT " + tableName + u" OFF");
      } catch (const Exception& e) {
        LogMessage(u"CopyQueryToTable: " + e.ClassName() + u", " + e.Message());
      }
    }
    try {
      CloseIfOpen(q);  // a count that failed half-way
    } catch (const Exception& e) {
      LogMessage(u"CopyQueryToTable: " + e.ClassName() + u", " + e.Message());
    }
    throw;
  }
  if (identityInsert) Exec(q, u"SET IDENTITY_INSERT " + tableName + u" OFF");
}

// ---- the rebuild ----

namespace {

// Lists the foreign keys of other tables that reference :TABLE_NAME, each as its constraint name
// and referencing table. The empty text on other engines means no keys are dropped or re-created.
String ForeignKeysQuery(TDBEngine engine) {
  switch (engine) {
    case dbMSSQLServer:
      return u"SELECT fk.name FK_NAME, t2.name TB_NAME from [sys].[foreign_keys] fk JOIN [sys].[tables] t ON "
             u"fk.referenced_object_id=t.object_id JOIN [sys].[tables] t2 ON t2.object_id=fk.parent_object_id where "
             u"t.name=:TABLE_NAME and SCHEMA_NAME(t.schema_id)=SCHEMA_NAME() ";
    case dbOracle:
      return u"SELECT c.CONSTRAINT_NAME FK_NAME, c.TABLE_NAME TB_NAME from USER_CONSTRAINTS c, USER_CONSTRAINTS rc "
             u"where  rc.table_name=:TABLE_NAME and rc.constraint_name=c.r_constraint_name";
    case dbFireBird:
      return u"select trim(rc.RDB$CONSTRAINT_NAME) FK_NAME, trim(rc.RDB$RELATION_NAME) TB_NAME from "
             u"RDB$RELATION_CONSTRAINTS rc join rdb$index_segments i_s on (rc.rdb$index_name=i_s.rdb$index_name) "
             u"join rdb$ref_constraints fk on (rc.rdb$constraint_name=fk.rdb$constraint_name) join "
             u"RDB$RELATION_CONSTRAINTS fkrc on (fk.rdb$const_name_uq=fkrc.rdb$constraint_name) where "
             u"rc.rdb$constraint_type='FOREIGN KEY' and fkrc.RDB$RELATION_NAME=:TABLE_NAME";
    default:
      return {};  // no foreign-key query on other engines
  }
}

// The columns of the live table, as its engine's catalogue lists them
// (computed columns left out), that the reference entry does not describe.
// A table that does not exist has none.
std::vector<String> ColumnsTheReferenceLacks(TSDBConnexion& cx, const TDBTable& table, const String& tableName) {
  // FieldDefs comes as comma text. An item with "=" gives its name part; otherwise the whole item
  // is the column name. The comparison with the reference fields ignores case.
  TXStringList live;
  live.SetCommaText(cx.FieldDefs(tableName));
  std::vector<String> lacking;
  for (int i = 0; i < live.Count(); ++i) {
    const String column = Trim(live.GetName(i).empty() ? live[i] : live.GetName(i));
    if (column.empty()) continue;
    const bool described = std::any_of(table.Fields.begin(), table.Fields.end(),
                                       [&](const auto& field) { return SameText(field->name, column); });
    if (!described) lacking.push_back(column);
  }
  return lacking;
}

bool TableExists(TSDBConnexion& cx, const String& name) {
  TXStringList tables;
  // The match ignores case and surrounding blanks.
  tables.SetCommaText(cx.TableNames(false));
  for (int i = 0; i < tables.Count(); ++i)
    if (SameText(Trim(tables[i]), name)) return true;
  return false;
}

// Copies every row of `from` into `to` through the second connexion and
// checks that they all arrived.
void CopyTable(TSDBQuery& q, TSDBConnexion& second, const String& from, const String& to,
               const TQueryCopyProgressEvent& progress, const String& caption) {
  // The count is taken before the copy so that it can be compared with what arrived.
  const int64_t total = CountRows(q, from);
  {
    q.Open(u"SELECT * FROM " + from);
    // The source is closed before the count of `to` reuses the same query.
    TScopeExit closeIfOpen([&] { CloseIfOpen(q); });
    int32_t copied = 0;
    TXStringList noIdentity;
    // Tolerant, into an existing table, with block commits when the target starts empty.
    CopyQueryToTable(q, second, to, nullptr, nullptr, progress, cqcTolerant | cqcNoCreate | cqcCommitEvery1024,
                     noIdentity, copied, static_cast<int32_t>(total), caption);
  }
  const int64_t arrived = CountRows(q, to);
  // A mismatch raises and leaves `from` in place, so the rebuild stops before any drop that
  // follows the copy.
  if (arrived != total)
    Fail(Format(u"RebuildTableFromReference: %d of the %d rows of %s reached %s; %s is kept",
                {arrived, total, from, to, from}));
}

}  // namespace

void RebuildTableFromReference(TSDBConnexion& connection, const TDBGen* model, const String& tableName,
                               const TQueryCopyProgressEvent& progress) {
  const TDBEngine engine = connection.DBEngine();
  // A null model is treated as a table missing from the reference.
  const TDBTable* table = model != nullptr ? model->GetTableByName(tableName) : nullptr;
  if (table == nullptr)
    Fail(Format(u"RebuildTableFromReference: the table %s is not in the reference structure", {tableName}));
  // The new table is made from the entry alone: a column the entry lacks
  // would be lost with its values. Refused before anything changes.
  if (const std::vector<String> lacking = ColumnsTheReferenceLacks(connection, *table, tableName); !lacking.empty()) {
    String names;
    for (const String& column : lacking) names += (names.empty() ? u"" : u", ") + column;
    Fail(Format(u"RebuildTableFromReference: the table %s holds columns that its reference definition lacks: %s; "
                u"nothing was changed",
                {tableName, names}));
  }
  // Both names derive from the table name alone, so a later run finds what an interrupted one
  // left.
  const String tmpName = u"tmp_" + tableName;
  const String keepName = tmpName + u"$FK";

  // A second connexion with the same middleware and parameters receives the inserts, while q, on
  // the first connexion, reads the rows.
  TSDBConnexion second;
  second.SetMiddleware(connection.Middleware());
  second.SetParams(connection.Params());
  second.Open();
  {
    TSDBQuery q;
    q.SetConnexion(&connection);
    q.Lock();
    // q is closed and unlocked on every way out of this block, before the second connexion closes.
    TScopeExit release([&] { CloseIfOpen(q); q.UnLock(); });
    // The table alone means a fresh run. tmp_ alone means an earlier run dropped the table after
    // copying it out. Both are resolved below.
    bool hasTable = TableExists(connection, tableName);
    bool hasTmp = TableExists(connection, tmpName);
    const bool hasKeep = TableExists(connection, keepName);
    if (!hasTable && !hasTmp)
      Fail(Format(u"RebuildTableFromReference: neither %s nor %s exists", {tableName, tmpName}));

    // The incoming foreign keys: those still there are dropped; the
    // statements that re-create them are kept in the database first, so an
    // interrupted run leaves them to the next one.
    TXStringList dropList, recreate;
    if (const String fkSQL = ForeignKeysQuery(engine); !fkSQL.empty()) {
      q.SetSQLText(fkSQL);
      q.ParamByName(u"TABLE_NAME").SetAsString(tableName);
      q.Open();
      for (; !q.Eof(); q.Next())
        dropList.Add(Trim(q.GetStringField(u"FK_NAME")) + u"=" + Trim(q.GetStringField(u"TB_NAME")));
      CloseIfOpen(q);
    }
    if (hasKeep) {
      // An earlier run already saved the statements, possibly after dropping some keys. They are
      // therefore taken from the database rather than from the keys still present.
      q.Open(u"SELECT STMT FROM " + keepName + u" ORDER BY N");
      for (; !q.Eof(); q.Next()) recreate.Add(q.GetStringField(u"STMT"));
      CloseIfOpen(q);
    } else {
      for (int i = 0; i < dropList.Count(); ++i) {
        const String fk = dropList.GetName(i), referencing = dropList.ValueFromIndex(i);
        TXStringList defs;
        defs.SetCommaText(connection.ForeignKeyDefs(referencing));
        for (int d = 0; d < defs.Count(); ++d) {
          const String& def = defs[d];
          const size_t paren = def.find(u'(');
          // Takes the definition whose name, before its first "(", matches the key being dropped.
          // The definition "FK_A (X) REFERENCES T (ID)" gives "ALTER TABLE R ADD CONSTRAINT FK_A
          // FOREIGN KEY(X) REFERENCES T (ID)".
          if (paren == String::npos || !SameText(Trim(StringView(def).substr(0, paren)), fk)) continue;
          recreate.Add(u"ALTER TABLE " + referencing + u" ADD CONSTRAINT " + def.substr(0, paren) + u"FOREIGN KEY(" +
                       def.substr(paren + 1));
        }
      }
      if (recreate.Count() > 0) {
        // Saved before any key is dropped below, so an interruption after a drop still finds the
        // statements.
        Exec(q, u"CREATE TABLE " + keepName + u" (N INTEGER, STMT VARCHAR(2000))");
        for (int i = 0; i < recreate.Count(); ++i) {
          q.SetSQLText(u"INSERT INTO " + keepName + u" (N, STMT) VALUES (:N, :STMT)");
          q.ParamByName(u"N").SetAsInteger(i);
          q.ParamByName(u"STMT").SetAsString(recreate[i]);
          q.ExecSQL();
        }
      }
    }
    for (int i = 0; i < dropList.Count(); ++i)
      Exec(q, u"ALTER TABLE " + dropList.ValueFromIndex(i) + u" DROP CONSTRAINT " + dropList.GetName(i));

    // A run interrupted with both tables there: the one holding more rows
    // is the complete one (a copy empties its target first).
    if (hasTable && hasTmp) {
      // With equal counts, the original table is kept and tmp_ is dropped; the copy out then
      // starts again below.
      if (CountRows(q, tmpName) > CountRows(q, tableName)) {
        Exec(q, u"DROP TABLE " + tableName);  // the new table, not filled yet
        hasTable = false;
      } else {
        Exec(q, u"DROP TABLE " + tmpName);
        hasTmp = false;
      }
    }
    if (hasTable) {
      // tmp_ is created from the reference entry with the "tmp_" prefix and filled, and its count
      // is checked. Only then is the original dropped.
      Exec(q, table->GenCreateTable(engine, u"tmp_", false));
      CopyTable(q, second, tableName, tmpName, progress, u"Archivage des donn\u00E9es de " + tableName);
      Exec(q, u"DROP TABLE " + tableName);
    }

    // The body script commits each statement itself. A failure rolls back the current one and
    // leaves tmp_ and the keep table. The next run then drops a half-made table holding fewer rows
    // than tmp_ and runs the script again.
    connection.StartTransaction();
    try {
      TSDBSQLScript script;
      script.SetQuery(&q);
      script.Script().SetText(table->GenBodyScript(engine, false, false));
      script.ProcessScript(false, {}, false);
      connection.Commit();
    } catch (...) {
      if (connection.InTransaction()) connection.Rollback();
      throw;
    }

    // Copied back with the same count check. tmp_ is dropped only after the check passes; then the
    // saved foreign keys are re-created and their table dropped.
    CopyTable(q, second, tmpName, tableName, progress, u"Reprise des donn\u00E9es de " + tableName);
    Exec(q, u"DROP TABLE " + tmpName);
    for (int i = 0; i < recreate.Count(); ++i) Exec(q, recreate[i]);
    if (hasKeep || recreate.Count() > 0) Exec(q, u"DROP TABLE " + keepName);
  }
  second.Close();
}

}  // namespace olvarn
