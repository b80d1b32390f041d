// The four scanners of ":name" markers (Firebird, PostgreSQL, ADO, SQL Server)
// on one table of inputs, each with its own expected column: they differ on
// purpose (what each server calls a quote, a comment or a cast), and this
// table is where those differences are written down.
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "data/firebird/fdb_sql.h"
#include "data/mssql/mssql_rewrite.h"
#include "data/odbc/sdb_ado.h"
#include "data/postgresql/sdb_pg_query.h"

namespace olvarn {
namespace {

// "<converted text> | <names in marker order>".
std::string Join(const String& text, const std::vector<String>& names) {
  std::string r = U8(text) + " |";
  for (const String& n : names) r += " " + U8(n);
  return r;
}

std::string Firebird(const String& sql) {
  TFDBProcessedSQL p;
  try {
    p = ProcessParamNames({sql}, false);
  } catch (const Exception&) {
    return "<raises>";
  }
  String text = p.Text;
  if (text.size() >= 2) text.resize(text.size() - 2);  // the line's CR LF
  return Join(text, p.Names);
}

std::string PostgreSQL(const String& sql) {
  std::vector<String> names;
  String text = U16(TSDBPostgreSQLQuery::ConvertSQLText(sql, names));
  return Join(text, names);
}

std::string ADO(const String& sql) {
  std::vector<String> names;
  String text = TSDBADOQuery::ConvertMarkers(sql, names);
  return Join(text, names);
}

// The SQL Server query rewrites first, then converts as the ADO driver does.
std::string MSSQL(const String& sql) {
  std::vector<String> names;
  String text = TSDBADOQuery::ConvertMarkers(MSSQLRewrite(sql, false), names);
  return Join(text, names);
}

TEST(ParamScanners, OneTableOfInputs) {
  struct Case {
    const char16_t* sql;
    const char* firebird;
    const char* postgresql;
    const char* ado;
    const char* mssql;
  } cases[] = {
      {u"select a from t where id = :id", "select a from t where id = ? | id", "select a from t where id = $1 | id",
       "select a from t where id = ? | id", "SELECT A FROM T WHERE ID = ? | ID"},
      // A repeated name: Firebird and ADO bind each marker, PostgreSQL reuses $1.
      {u"where a = :a and b = :a", "where a = ? and b = ? | a a", "where a = $1 and b = $1 | a",
       "where a = ? and b = ? | a a", "WHERE A = ? AND B = ? | A A"},
      {u"where s = 'x:y' and t = :p", "where s = 'x:y' and t = ? | p", "where s = 'x:y' and t = $1 | p",
       "where s = 'x:y' and t = ? | p", "WHERE S = N'x:y' AND T = ? | P"},
      {u"where \"c:d\" = :p", "where \"c:d\" = ? | p", "where \"c:d\" = $1 | p", "where \"c:d\" = ? | p",
       "WHERE \"C:D\" = ? | P"},
      // Square brackets quote only for ADO and SQL Server.
      {u"where [a:b] = :p", "where [a?] = ? | b p", "where [a$1] = $2 | b p", "where [a:b] = ? | p",
       "WHERE [a:b] = ? | P"},
      // Comments: PostgreSQL skips both kinds, Firebird the block comment only;
      // the ADO scanner knows quotes and brackets alone, so a marker in a
      // comment is a parameter there (the SQL Server case pass keeps its case).
      {u"where a = :p -- :c", "where a = ? -- ? | p c", "where a = $1 -- :c | p", "where a = ? -- ? | p c",
       "WHERE A = ? -- ? | P c"},
      {u"where a = :p /* :c */", "where a = ? /* :c */ | p", "where a = $1 /* :c */ | p",
       "where a = ? /* ? */ | p c", "WHERE A = ? /* ? */ | P c"},
      // A cast: PostgreSQL leaves it, Firebird refuses a marker without a
      // name, ADO reads an empty marker and then :int.
      {u"select a::int from t", "<raises>", "select a::int from t |", "select a:? from t | int",
       "SELECT A:? FROM T | INT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.sql));
    EXPECT_EQ(Firebird(c.sql), c.firebird);
    EXPECT_EQ(PostgreSQL(c.sql), c.postgresql);
    EXPECT_EQ(ADO(c.sql), c.ado);
    EXPECT_EQ(MSSQL(c.sql), c.mssql);
  }
}

}  // namespace
}  // namespace olvarn
