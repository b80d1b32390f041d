// The script component on an embedded Firebird database: what each script
// runs (read back from the rows it inserted), its drop list and its last
// statement.
#include "migration/sql_script.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/main_thread_queue.h"
#include "migration/migration_test_support.h"
#include "migration/progress_wait_window.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

using migration_test::Column;
using migration_test::CreateDatabase;
using migration_test::ExecOn;
using migration_test::OpenDatabase;
using migration_test::TestRoot;
using Rows = std::vector<String>;

TEST(SQLScriptText, CommentsOutsideLiteralsOnly) {
  const struct {
    const char16_t* text;
    const char16_t* expected;
  } cases[] = {
      {u"a /* x */b", u"a b"},
      {u"a /* x\r\ny */ b /*z*/", u"a  b "},
      {u"'/* kept */' /* gone */", u"'/* kept */' "},
      {u"'it''s' /* gone */ 'x'", u"'it''s'  'x'"},
      {u"a /* never closed", u"a /* never closed"},
      {u"-- don't /* kept\r\nb /* gone */", u"-- don't /* kept\r\nb "},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveSQLBlockComments(c.text), c.expected) << U8(c.text);
  // The position is 1-based: the ';' at index 13 gives 14, while the ';' inside 'a;b' is skipped.
  EXPECT_EQ(FindSQLTerminator(u"values('a;b');", u";"), 14);
  // The only terminator is inside the literal, so none is found and the result is 0.
  EXPECT_EQ(FindSQLTerminator(u"values('a;b')", u";"), 0);
  // A changed terminator is searched the same way: '^' at index 4 gives 5.
  EXPECT_EQ(FindSQLTerminator(u"end ^", u"^"), 5);
}

class SQLScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets its own database file, named after the test, holding table T with one text
    // column. The query and the script share the fixture's connexion.
    FPath = CreateDatabase(TestRoot() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".fdb");
    ExecOn(FPath, {u"create table T (V varchar(100))"});
    FCx = OpenDatabase(FPath);
    FQuery.SetConnexion(FCx.get());
    FScript.SetQuery(&FQuery);
  }
  // A run that threw may leave a transaction open. It is rolled back before the query lets go of
  // the connexion and the connexion closes.
  void TearDown() override {
    if (FCx->InTransaction()) FCx->Rollback();
    FQuery.SetConnexion(nullptr);
    FCx->Close();
  }
  // Runs the script in a transaction as the table rebuild does.
  void Run(const std::vector<String>& lines, bool checkOnly = false) {
    TXStringList script;
    for (const String& l : lines) script.Add(l);
    FScript.SetScript(&script);
    FQuery.Lock();
    // ProcessScript neither locks nor opens a transaction itself, so the caller does both.
    // HandleStatement commits each statement, so a rollback on a throw removes only what the
    // failing one left.
    FCx->StartTransaction();
    try {
      FScript.ProcessScript(checkOnly, u"Script", false);
    } catch (...) {
      FCx->Rollback();
      FQuery.UnLock();
      throw;
    }
    FCx->Commit();
    FQuery.UnLock();
  }
  // Sorted by V, so the order in which the statements inserted their rows does not matter.
  Rows Values() { return Column(FPath, u"select V from T order by V"); }
  Rows Drops() {
    Rows r;
    for (int i = 0; i < FScript.DropList().Count(); ++i) r.push_back(FScript.DropList()[i]);
    return r;
  }

  std::string FPath;
  std::unique_ptr<TSDBConnexion> FCx;
  TSDBQuery FQuery;
  TSDBSQLScript FScript;
};

// The cases share the fixture's script, so CurrentSQL carries over. The comments-only case has an
// empty text once its multi-line comment is removed, so it still shows the previous case's
// statement. In "terminator changes", "SET TERM ^ ;" sets "^", so the semicolons of the procedure
// body stay inside one statement until "end ^".
TEST_F(SQLScript, TableOfScripts) {
  const struct {
    const char* name;
    std::vector<String> lines;
    Rows values;
    String current;
  } cases[] = {
      {"statements over lines", {u"insert into T", u"  values ('a')  ;", u"insert into T values ('b');"}, {u"a", u"b"},
       u"insert into T values ('b')"},
      {"two on one line go alone", {u"insert into T values ('a'); insert into T values ('b');"}, {u"a", u"b"},
       u"insert into T values ('b')"},
      {"terminator in a literal", {u"insert into T values ('x;", u"y');"}, {u"x; y"}, u"insert into T values ('x; y')"},
      {"comment sign in a literal", {u"insert into T values ('/* c */');", u"/* insert into T values ('no'); */"},
       {u"/* c */"}, u"insert into T values ('/* c */')"},
      // Nothing ran: the statement of the run before stays.
      {"comments only", {u"/* insert into T values ('a');", u"insert into T values ('b'); */", u"", u"/**/"}, {},
       u"insert into T values ('/* c */')"},
      {"no final terminator", {u"insert into T values ('a');", u"insert into T values ('b')"}, {u"a"},
       u"insert into T values ('a')"},
      {"terminator changes",
       {u"SET TERM ^ ;", u"create procedure P as begin", u"  insert into T values ('p1;');",
        u"  insert into T values ('p2');", u"end ^", u"SET TERM ; ^", u"execute procedure P;"},
       {u"p1;", u"p2"}, u"execute procedure P"},
      {"marked failure goes on", {u"?insert into NOWHERE values ('a');", u"insert into T values ('b');"}, {u"b"},
       u"insert into T values ('b')"},
  };
  // The drop list grows over all cases. Only "create procedure P as begin ..." starts with "create
  // ", and its object part, which runs up to the blank after "p", gives "drop procedure p".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty T, so Values shows that case's rows only.
    ExecOn(FPath, {u"delete from T"});
    migration_test::TLogCapture log;
    Run(c.lines);
    EXPECT_EQ(Values(), c.values);
    EXPECT_EQ(FScript.CurrentSQL(), c.current);
    // Only this case logs: the failure of the "?" statement is caught and written to the log
    // instead of raised.
    if (std::string(c.name) == "marked failure goes on") {
      // The ignored failure is logged, with its statement.
      bool logged = false;
      for (const String& line : log.Log())
        logged = logged || (line.find(u"failure ignored") != String::npos && line.find(u"NOWHERE") != String::npos);
      EXPECT_TRUE(logged);
    }
  }
  // Drops only for what the scripts created.
  EXPECT_EQ(Drops(), Rows{u"drop procedure p"});
}

// checkOnly runs nothing but still fills the drop list. "create unique index i2 ..." gives the
// part "unique index", which holds " index" and is skipped. "create index i1 ..." gives "index
// i1", with no blank before "index", and is kept. The "?" duplicate of ORDERS adds no second
// entry.
TEST_F(SQLScript, DropListAndCheckOnly) {
  Run({u"create table ORDERS (id integer);", u"create generator gen_x;", u"create view RECENT as select 1 from T;",
       u"create index i1 on T (V);", u"create unique index i2 on T (V);", u"CREATE TABLE orders2 (id integer);",
       u"?create table ORDERS (id integer);"},
      true);
  EXPECT_EQ(Drops(), (Rows{u"drop table orders", u"drop generator gen_x", u"drop view recent", u"drop index i1",
                           u"drop table orders2"}));
  // The "?" mark is stripped from the current statement.
  EXPECT_EQ(FScript.CurrentSQL(), u"create table ORDERS (id integer)");
  // Nothing ran.
  EXPECT_EQ(Column(FPath, u"select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'ORDERS'"), Rows{u"0"});
  // A real run keeps the earlier entries and adds none twice.
  Run({u"create table ORDERS (id integer);"});
  EXPECT_EQ(Column(FPath, u"select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'ORDERS'"), Rows{u"1"});
  EXPECT_EQ(FScript.DropList().Count(), 5);
}

TEST_F(SQLScript, FailureShowsTheStatementAndStopsTheRun) {
  migration_test::TLogCapture log;
  // The failing statement raises out of Run, which rolls back. "before" was already committed by
  // HandleStatement.
  EXPECT_THROW(Run({u"insert into T values ('before');", u"insert into NOWHERE values ('x');",
                    u"insert into T values ('after');"}),
               Exception);
  // The statement before it was committed, the one after it never ran.
  EXPECT_EQ(Values(), Rows{u"before"});
  EXPECT_TRUE(log.Contains(u"insert into NOWHERE"));
  // A password in the failing statement never reaches the log.
  EXPECT_THROW(Run({u"update NOWHERE set PASSWORD='s3cr3t';"}), Exception);
  EXPECT_TRUE(log.Contains(u"update NOWHERE set PASSWORD="));
  EXPECT_FALSE(log.Contains(u"s3cr3t"));
  TSDBSQLScript orphan;
  // A script without a query fails its check before any line is read.
  EXPECT_THROW(orphan.ProcessScript(true, u"x", false), EAssertionFailed);
  // "set term  ;" leaves nothing between the ninth character and the next blank, so the empty
  // terminator is refused.
  EXPECT_THROW(Run({u"set term  ;"}), EAssertionFailed);
}

TEST_F(SQLScript, ExecuteWithProgressWindow) {
  // The progress window needs the Qt application.
  EnsureQtApp();
  TXStringList script;
  script.Add(u"insert into T values ('w');");
  FScript.SetScript(&script);
  // Only the script's own query is forgotten; any other component leaves it in place.
  FScript.Notification(&script);  // another component: the query stays
  ASSERT_EQ(FScript.Query(), &FQuery);
  FScript.ExecuteScript(u"Cr\u00E9ation", true);
  // ExecuteScript unlocks the query, and the progress scope releases the window on the way out.
  EXPECT_FALSE(FQuery.Locked());
  EXPECT_FALSE(ProgressWaitFormExists());  // released at the end of the run
  EXPECT_EQ(Values(), Rows{u"w"});
  // Assigning the component's own list empties it.
  FScript.SetScript(&FScript.Script());
  EXPECT_EQ(FScript.Script().Count(), 0);
  FScript.Notification(&FQuery);
  EXPECT_EQ(FScript.Query(), nullptr);
}

}  // namespace
}  // namespace olvarn
