// The PostgreSQL driver: the pure rules first, then a real server (started by
// scripts/pg-test-server; CTest does it through a fixture). Every test process
// works in a database of its own, dropped when the process ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "data/postgresql/pg_library.h"
#include "data/postgresql/sdb_pg_connection.h"
#include "data/postgresql/sdb_pg_query.h"
#include "data/sdb_aliases.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"
#include "data/sdb_query.h"
#include "data/test_support/facade_suite.h"
#include "platform/paths.h"

namespace olvarn {
using testsupport::SDBEngineFacade;
namespace {

// ---- the server ----

struct ServerInfo {
  std::string host, port, user, password, database;
  std::string error;
};

// Only trailing newline and carriage-return characters are removed. Spaces stay, since a password
// may end in one. This lets a password file written with a final line break give the bare
// password.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// OLVARN_PG_* variables, else the env file the server script wrote.
const ServerInfo& Server() {
  // The lambda runs once per process, on the first call, and every later call returns the same
  // object. The environment and the env file are therefore read at most once, even when many tests
  // ask.
  static const ServerInfo info = [] {
    ServerInfo s;
    std::map<std::string, std::string> vars;
    // Only these five variables are read from the environment. The password itself is never taken
    // from a variable, only from the file that OLVARN_PG_PASSWORD_FILE names.
    for (const char* name : {"OLVARN_PG_HOST", "OLVARN_PG_PORT", "OLVARN_PG_USER", "OLVARN_PG_PASSWORD_FILE",
                             "OLVARN_PG_DATABASE"})
      if (const char* v = std::getenv(name)) vars[name] = v;
    // The env file is read only when the port did not come from the environment. If OLVARN_PG_ENV
    // is unset, the stream opens an empty path, fails, and the loop reads nothing.
    if (!vars.count("OLVARN_PG_PORT")) {
      const char* env = std::getenv("OLVARN_PG_ENV");
      std::ifstream f(env ? env : "");
      std::string line;
      while (std::getline(f, line)) {
        // A shell line such as "export OLVARN_PG_PORT=6000" becomes "OLVARN_PG_PORT=6000". The key
        // is everything before the first '=', and the value is the rest, taken verbatim with no
        // quote removal.
        if (line.rfind("export ", 0) == 0) line = line.substr(7);
        size_t eq = line.find('=');
        // A key already present is left alone, so a variable from the environment wins over the
        // same key in the file.
        if (eq != std::string::npos && !vars.count(line.substr(0, eq))) vars[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    // Only the port and the password file are required. A missing host, user or database becomes
    // an empty string through the map's operator[] below. When the server is missing, the error
    // text is the one fact every test checks.
    if (!vars.count("OLVARN_PG_PORT") || !vars.count("OLVARN_PG_PASSWORD_FILE")) {
      s.error = "no PostgreSQL test server: run scripts/pg-test-server start and export its variables";
      return s;
    }
    s.host = vars["OLVARN_PG_HOST"];
    s.port = vars["OLVARN_PG_PORT"];
    s.user = vars["OLVARN_PG_USER"];
    s.database = vars["OLVARN_PG_DATABASE"];
    // Only the first line of the password file is used.
    std::ifstream pw(vars["OLVARN_PG_PASSWORD_FILE"]);
    std::getline(pw, s.password);
    s.password = Trimmed(s.password);
    return s;
  }();
  return info;
}

// Builds the NAME=value list that SetParams takes. Each extra item replaces the default of the
// same name. For example, the extra "PASSWORD=wrong" makes IndexOfName find the PASSWORD item,
// which is deleted, and the new item is appended at the end.
String ParamsFor(const std::string& database, std::initializer_list<const char16_t*> extra = {}) {
  const ServerInfo& s = Server();
  TXStringList l;
  l.Add(u"SERVER=" + U16(s.host));
  l.Add(u"PORT=" + U16(s.port));
  l.Add(u"DATABASE=" + U16(database));
  l.Add(u"USER_NAME=" + U16(s.user));
  l.Add(u"PASSWORD=" + U16(s.password));
  for (const char16_t* e : extra) {
    String item = e;
    // An item with no '=' makes find return npos, so the whole item is taken as the name.
    int i = l.IndexOfName(item.substr(0, item.find(u'=')));
    if (i >= 0) l.Delete(i);
    l.Add(item);
  }
  return l.CommaText();
}

// The connection is opened at once. A failing Open throws out of here, and the unique_ptr then
// destroys the unopened connection.
std::unique_ptr<TSDBPostgreSQLConnection> Connect(const String& params) {
  auto cn = std::make_unique<TSDBPostgreSQLConnection>();
  cn->SetParams(params);
  cn->Open();
  return cn;
}

// This process's database.
const std::string& TestDatabase() {
  // The name is the process id plus a random suffix, so parallel test processes on one server get
  // different databases. The database is created through the server's configured database on first
  // use. If creation throws, the static stays uninitialised and the next call tries again.
  static const std::string name = [] {
    std::random_device rd;
    std::string n = "olvarn_t" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
    auto admin = Connect(ParamsFor(Server().database));
    admin->ExecCommand("CREATE DATABASE " + n);
    return n;
  }();
  return name;
}

// Drops this process's database once, after every test has run.
class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // Nothing is dropped when there is no server or when no test ever asked for the database. The
    // created flag is set only after TestDatabase() has succeeded.
    if (!Server().error.empty() || !created) return;
    try {
      auto admin = Connect(ParamsFor(Server().database));
      // IF EXISTS keeps a second drop harmless. WITH (FORCE) ends any session still attached, such
      // as those of connections a test did not close. TestDatabase() here only returns the cached
      // name.
      admin->ExecCommand("DROP DATABASE IF EXISTS " + TestDatabase() + " WITH (FORCE)");
    } catch (const Exception& e) {
      // A failed drop is reported but does not fail the run, because every test has already
      // finished.
      std::fprintf(stderr, "dropping the test database: %s\n", U8(e.Message()).c_str());
    }
  }
  // Set by PGDriver::SetUp and by TPostgreSQLEngine::NewConnexion, each right after TestDatabase()
  // has returned.
  static inline bool created = false;
};
// Registered during static initialisation, before main runs the tests. Google Test owns the
// environment object from here on.
const auto* const kServerEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

class PGDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server the test stops here, and its failure text tells how to start one.
    ASSERT_TRUE(Server().error.empty()) << Server().error;
    TestDatabase();
    // Set only after the database exists, so TearDown never tries to drop a database that was not
    // created.
    ServerEnvironment::created = true;
    CN = Connect(Params());
    // Tables of one test never meet those of another: a schema per test.
    Schema = "s_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // PostgreSQL folds unquoted identifiers to lower case. Lowering the name here keeps Schema
    // equal to the name the server stores, which the metadata tests compare against. For example,
    // test ConnectsWith... gets schema s_connectswith....
    for (char& c : Schema) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Keeps notices, such as the one a DROP ... IF EXISTS of a missing schema gives, out of the
    // test output.
    CN->ExecCommand("SET client_min_messages = warning");
    // The schema is dropped first, so one left over by an interrupted earlier run does not make
    // CREATE SCHEMA fail. The two statements go in one command.
    CN->ExecCommand("DROP SCHEMA IF EXISTS " + Schema + " CASCADE;CREATE SCHEMA " + Schema);
    // Unqualified table names in the test then resolve into its own schema. This is set on CN
    // only; Second sets it again on each new link.
    CN->ExecCommand("SET search_path = " + Schema);
  }
  void TearDown() override {
    // Guarded by Connected() so that a connection a test has already broken is not used for the
    // drop.
    if (CN && CN->Connected()) CN->ExecCommand("DROP SCHEMA IF EXISTS " + Schema + " CASCADE", true);
  }
  String Params(std::initializer_list<const char16_t*> extra = {}) { return ParamsFor(TestDatabase(), extra); }
  // Opens another session on the same database, with the same search path as CN. Its extra items
  // override the defaults, for example a FETCH_MODE or AUTOSAVEPOINTS value.
  std::unique_ptr<TSDBPostgreSQLConnection> Second(std::initializer_list<const char16_t*> extra = {}) {
    auto cn = Connect(Params(extra));
    cn->ExecCommand("SET search_path = " + Schema);
    return cn;
  }
  // The query is bound and given its SQL but is not run. Callers set parameters and then Open or
  // ExecSQL it.
  static std::unique_ptr<TSDBPostgreSQLQuery> Query(TSDBPostgreSQLConnection& cn, const String& sql) {
    auto q = std::make_unique<TSDBPostgreSQLQuery>();
    q->SetConnexion(&cn);
    q->SetSQLText(sql);
    return q;
  }
  void Exec(const String& sql) {
    auto q = Query(*CN, sql);
    // ExecSQL and Open report through tx. The fetch-mode test shows it is 1 after a statement run
    // outside a transaction and 0 inside one.
    int32_t tx = 0;
    q->ExecSQL(tx);
  }
  String One(const String& sql) {
    auto q = Query(*CN, sql);
    int32_t tx = 0;
    q->Open(tx);
    // Returns the first column of the first row, or the marker "<eof>" when the statement returns
    // no row.
    String s = q->Eof() ? u"<eof>" : q->FieldByIndex(0)->AsString();
    q->Close();
    return s;
  }
  // The table name is pasted unquoted into the SQL, so it may be schema-qualified, as the facade
  // test does.
  int64_t Count(const String& table) {
    auto q = Query(*CN, u"select count(*) from " + table);
    int32_t tx = 0;
    q->Open(tx);
    int64_t n = q->FieldByIndex(0)->AsInt64();
    q->Close();
    return n;
  }

  // The test's main connection, opened in SetUp on this process's database with search_path set to
  // Schema.
  std::unique_ptr<TSDBPostgreSQLConnection> CN;
  std::string Schema;
};

// ---- without the server ----

TEST(PGDriverRules, ConvertSQLMarkers) {
  // Named markers become $n numbered by first appearance, matched without regard to case, and the
  // list keeps each name's first spelling. For example, "select :a, :B, :A, :b_2" gives a→$1,
  // B→$2, A matches a→$1, b_2→$3. Literals, quoted identifiers, comments and :: casts are left as
  // they are, and the result is UTF-8.
  struct Case {
    const char16_t* in;
    const char* out;
    std::vector<String> names;
  } cases[] = {
      {u"select a::int from t where b = :p and c = :p", "select a::int from t where b = $1 and c = $1", {u"p"}},
      {u"select :a, :B, :A, :b_2", "select $1, $2, $1, $3", {u"a", u"B", u"b_2"}},
      {u"select ':x', \":y\" from t where a = :z", "select ':x', \":y\" from t where a = $1", {u"z"}},
      {u"select 1 -- :c\nwhere a = :d", "select 1 -- :c\nwhere a = $1", {u"d"}},
      {u"select /* :c :: */ :e", "select /* :c :: */ $1", {u"e"}},
      {u"select 'it''s :q' || :r", "select 'it''s :q' || $1", {u"r"}},
      {u"select x: , a := 1, :", "select x: , a := 1, :", {}},
      {u":first", ":first", {}},  // the first character is never a marker
      {u"select '\u00E9' || :n", "select '\xC3\xA9' || $1", {u"n"}},
  };
  // Each case checks both the converted text and the list of marker names, in order.
  for (const auto& c : cases) {
    std::vector<String> names;
    EXPECT_EQ(TSDBPostgreSQLQuery::ConvertSQLText(c.in, names), c.out) << U8(c.in);
    EXPECT_EQ(names, c.names) << U8(c.in);
  }
  std::vector<String> names;
  // The same call is refused in open SQL but passes inside a string literal. The check therefore
  // looks at code only and not at literal text.
  EXPECT_THROW(TSDBPostgreSQLQuery::ConvertSQLText(u"select quote_ident(null)", names), ESDBException);
  EXPECT_NO_THROW(TSDBPostgreSQLQuery::ConvertSQLText(u"select 'quote_ident(null)'", names));
}

// Leading blanks and comments are skipped before the first keyword. Only queries that return rows
// by nature can run through a cursor. Statements with RETURNING, SHOW and EXPLAIN cannot.
// "selection" shows that the keyword must stand as a whole word.
TEST(PGDriverRules, CursorOnlyForQueries) {
  struct Case {
    const char* sql;
    bool cursor;
  } cases[] = {
      {"select 1", true},
      {"  -- note\n  SELECT 1", true},
      {"/* x */ values (1)", true},
      {"(select 1) union (select 2)", true},
      {"WITH a AS (select 1) select * from a", true},
      {"update t set a = 1 returning a", false},
      {"insert into t values (1) returning a", false},
      {"delete from t returning a", false},
      {"show lock_timeout", false},
      {"explain select 1", false},
      {"selection", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PGStatementIsCursorable(c.sql), c.cursor) << c.sql;
}

TEST(PGDriverRules, ConnectionStringItemsAndNames) {
  // The value is single-quoted, with a backslash before each quote and backslash, and ends in a
  // space. For example, a'b\c becomes 'a\'b\\c'. UTF-16 input is written as UTF-8 bytes.
  EXPECT_EQ(ConnInfoItem("password", u"a'b\\c"), "password='a\\'b\\\\c' ");
  EXPECT_EQ(ConnInfoItem("user", u"\u00E9"), "user='\xC3\xA9' ");
  for (int i = 0; i < 50; ++i) {
    // Each name is an underscore followed by eight characters from the 32 symbols 0-9 and a-v.
    String n = RandomName();
    ASSERT_EQ(n.size(), 9u);
    EXPECT_EQ(n[0], u'_');
    for (size_t k = 1; k < n.size(); ++k)
      EXPECT_TRUE((n[k] >= u'0' && n[k] <= u'9') || (n[k] >= u'a' && n[k] <= u'v')) << U8(n);
  }
  // Names of ASCII letters, digits and underscores pass. An empty name, a hyphen, a space, a quote
  // or a non-ASCII letter is refused.
  for (const char16_t* ok : {u"s", u"S_1", u"seq_ABC_9"}) EXPECT_TRUE(IsValidSequenceName(ok)) << U8(ok);
  for (const char16_t* bad : {u"", u"a-b", u"s'); drop table t; --", u"a b", u"\u00E9"})
    EXPECT_FALSE(IsValidSequenceName(bad)) << U8(bad);
}

TEST(PGDriverRules, ParametersOfTheAlias) {
  TSDBPostgreSQLConnection cn;
  // The ISOLATION item is quoted because its value holds a space. The level is upper-cased into
  // the BEGIN text, and the read-only form adds READ ONLY after a comma.
  cn.SetParams(u"\"ISOLATION=repeatable read\",LOCK_TIMEOUT=5");
  EXPECT_EQ(cn.StartTransactionRW(), "BEGIN ISOLATION LEVEL REPEATABLE READ;SELECT");
  EXPECT_EQ(cn.StartTransactionRO(), "BEGIN ISOLATION LEVEL REPEATABLE READ,READ ONLY;SELECT");
  EXPECT_EQ(cn.LockTimeout(), 5);
  // Empty parameters bring back the defaults: READ COMMITTED and port 5432.
  cn.SetParams({});
  EXPECT_EQ(cn.StartTransactionRW(), "BEGIN ISOLATION LEVEL READ COMMITTED;SELECT");
  EXPECT_NE(cn.ConnectionInfo().find("port='5432' "), std::string::npos);
  // A port that is not a number falls back to 5432 instead of being refused.
  cn.SetParams(u"PORT=abc");
  EXPECT_NE(cn.ConnectionInfo().find("port='5432' "), std::string::npos);
  struct Bad {
    const char16_t* params;
    const char* message;
  } bad[] = {
      {u"ISOLATION=snapshot", "Invalid isolation level \"SNAPSHOT\""},
      {u"FETCH_MODE=all", "Unsupported FETCH_MODE option \"ALL\""},
  };
  // ADD_FAILURE is reached only if SetParams accepted a bad value. The messages show the value
  // upper-cased.
  for (const auto& b : bad) {
    try {
      cn.SetParams(b.params);
      ADD_FAILURE() << U8(b.params);
    } catch (const ESDBException& e) {
      EXPECT_EQ(U8(e.Message()), b.message);
    }
  }
}

// Without SSLMODE, any host that is not loopback, a socket path or empty gets sslmode require;
// those three get prefer. An explicit SSLMODE always wins, even a weaker one, and SSLROOTCERT is
// passed on beside it.
TEST(PGDriverRules, SSLModeDefaultsByHost) {
  struct Case {
    const char16_t* params;
    const char* expected;
  } cases[] = {
      {u"SERVER=db.example.org", "sslmode='require' "},
      {u"SERVER=10.1.2.3", "sslmode='require' "},
      {u"SERVER=127.0.0.1", "sslmode='prefer' "},
      {u"SERVER=localhost", "sslmode='prefer' "},
      {u"SERVER=::1", "sslmode='prefer' "},
      {u"SERVER=/var/run/postgresql", "sslmode='prefer' "},
      {u"SERVER=", "sslmode='prefer' "},
      {u"SERVER=db.example.org,SSLMODE=verify-full,SSLROOTCERT=/etc/ca.pem",
       "sslmode='verify-full' sslrootcert='/etc/ca.pem' "},
      {u"SERVER=db.example.org,SSLMODE=disable", "sslmode='disable' "},
  };
  for (const auto& c : cases) {
    TSDBPostgreSQLConnection cn;
    cn.SetParams(c.params);
    EXPECT_NE(cn.ConnectionInfo().find(c.expected), std::string::npos) << U8(c.params) << ": " << cn.ConnectionInfo();
  }
  // The alias documentation must name every parameter the driver reads, each in bold.
  String doc = TSDBPostgreSQLConnection().HTMLAliasDocumentation();
  for (const char16_t* key : {u"<b>SERVER</b>", u"<b>PORT</b>", u"<b>DATABASE</b>", u"<b>USER_NAME</b>",
                              u"<b>PASSWORD</b>", u"<b>ISOLATION</b>", u"<b>FETCH_MODE</b>", u"<b>LOCK_TIMEOUT</b>",
                              u"<b>AUTOSAVEPOINTS</b>", u"<b>SSLMODE</b>", u"<b>SSLROOTCERT</b>"})
    EXPECT_NE(doc.find(key), String::npos) << U8(key);
}

// Which server states mean that the link is gone.
TEST(PGDriverRules, LostLinkStates) {
  // With no connection, the decision rests only on the state code. When the state is null, it
  // rests on the message text, and a known phrase counts as a lost link.
  struct Case {
    const char* state;
    const char16_t* message;
    bool lost;
  } cases[] = {{"08006", u"", true},  {"08001", u"", true},  {"57P01", u"", true}, {"57P02", u"", true},
               {"57P03", u"", false}, {"42P01", u"", false}, {"40001", u"", false}, {"34000", u"", false},
               {nullptr, u"server closed the connection unexpectedly", true},     {nullptr, u"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(PostgreSQLLinkLost(nullptr, c.state, c.message), c.lost) << (c.state ? c.state : "none");
}

// ---- on the server ----

TEST_F(PGDriver, ConnectsWithQuotedPasswordAndRefusesAWrongOne) {
  // The test role's password holds an apostrophe and a backslash.
  ASSERT_NE(Server().password.find('\''), std::string::npos);
  ASSERT_NE(Server().password.find('\\'), std::string::npos);
  // The main connection opened with the awkward password, so quoting in the connection string
  // worked.
  EXPECT_TRUE(CN->Connected());
  EXPECT_EQ(CN->DBEngine(), dbPostgreSQL);
  EXPECT_EQ(CN->DBLocationString(), U16(Server().host) + u":" + U16(TestDatabase()));
  // Parameters of an open connection cannot be changed.
  EXPECT_THROW(CN->SetParams(Params()), ESDBException);

  TSDBPostgreSQLConnection bad;
  // The wrong password also holds a quote and a backslash, so the failure comes from the server's
  // check and not from a malformed connection string.
  bad.SetParams(Params({u"PASSWORD=wrong'\\"}));
  try {
    bad.Open();
    ADD_FAILURE() << "opened with a wrong password";
  } catch (const ESDBException& e) {
    // The failure text starts with the fixed prefix and never contains the real password.
    EXPECT_EQ(e.Message().rfind(u"Connection failed: ", 0), 0u) << U8(e.Message());
    EXPECT_EQ(e.Message().find(U16(Server().password)), String::npos);
  }
  EXPECT_FALSE(bad.Connected());
  // A failed Open leaves no backend behind, so the connection id is 0.
  EXPECT_EQ(bad.ConnectionID(), 0);
  bad.SetParams(Params());  // closed: the right password may be given now
  bad.Open();
  EXPECT_TRUE(bad.Connected());
}

TEST_F(PGDriver, LockTimeoutInSecondsAndUtcSession) {
  // LOCK_TIMEOUT is given in seconds and reaches the server as 5s. CN, opened without it, keeps 0,
  // and every session runs in UTC.
  auto cn = Second({u"LOCK_TIMEOUT=5"});
  auto q = Query(*cn, u"show lock_timeout");
  int32_t tx = 0;
  q->Open(tx);
  EXPECT_EQ(q->FieldByIndex(0)->AsString(), u"5s");
  q->Close();
  EXPECT_EQ(One(u"show timezone"), u"UTC");
  EXPECT_EQ(One(u"show lock_timeout"), u"0");
}

// Four fetch modes × outside or inside a transaction × row limits 0, 2 and 1: twenty-four runs,
// each on a fresh query.
TEST_F(PGDriver, EveryFetchModeInsideAndOutsideATransaction) {
  struct Mode {
    const char16_t* param;
    bool cursorInTx, singleRow;
  } modes[] = {
      {u"FETCH_MODE=TRANSACTION CURSOR", true, false},
      {u"FETCH_MODE=cursor", true, false},
      {u"FETCH_MODE=ARRAY", false, false},
      {u"FETCH_MODE=single row", false, true},
  };
  for (const auto& m : modes) {
    auto cn = Second({m.param});
    for (bool inTx : {false, true}) {
      for (uint32_t maxRows : {0u, 2u, 1u}) {
        SCOPED_TRACE(U8(m.param) + (inTx ? " in tx" : " no tx") + " max " + std::to_string(maxRows));
        if (inTx) cn->StartTransaction(tmNormal);
        auto q = Query(*cn, u"select g, 'r' || g as t from generate_series(1, 2500) g where g > :lo");
        q->ParamByName(u"lo").SetAsInteger(0);
        // A limit of 0 means no limit, so all 2500 rows come back. Otherwise exactly that many
        // rows come back.
        q->MaxRowCount = maxRows;
        int32_t tx = 0;
        q->Open(tx);
        // Outside a transaction, Open reports 1 in tx; inside one it reports 0.
        EXPECT_EQ(tx, inTx ? 0 : 1);
        // Only the two cursor modes, and only inside a transaction, open a server cursor. Outside
        // one they read the result as an array.
        EXPECT_EQ(q->CursorOpen(), inTx && m.cursorInTx);
        // Single-row mode depends on the fetch mode alone, not on the transaction.
        EXPECT_EQ(q->SingleRowMode(), m.singleRow);
        int64_t n = 0, sum = 0;
        for (; !q->Eof(); q->Next()) {
          ++n;
          sum += q->FieldByName(u"g").AsInt64();
          ASSERT_EQ(q->FieldByName(u"t").AsString(), u"r" + IntToStr(n));
        }
        EXPECT_EQ(n, maxRows ? maxRows : 2500);
        // Rows arrive in order 1..n, so their sum is n(n+1)/2. For example, a limit of 2 gives 1+2
        // = 3.
        EXPECT_EQ(sum, n * (n + 1) / 2);
        // Moving past the last row throws, with this exact message.
        try {
          q->Next();
          ADD_FAILURE() << "Next past the end";
        } catch (const ESDBException& e) {
          EXPECT_EQ(e.Message(), u"EOF already reached");
        }
        q->Close();
        // The connection is free again: another statement runs.
        auto q2 = Query(*cn, u"select 7");
        q2->Open(tx);
        EXPECT_EQ(q2->FieldByIndex(0)->AsInteger(), 7);
        q2->Close();
        // Each inner round commits, because starting a transaction while one is open throws
        // EAssertionFailed.
        if (inTx) cn->Commit();
      }
    }
  }
}

// Statements with RETURNING, SHOW and EXPLAIN are not cursorable, so in a cursor mode they are
// read as arrays and still return their rows.
TEST_F(PGDriver, StatementsThatAreNotQueriesReadAsArraysInACursorMode) {
  Exec(u"create table r (id integer primary key, v text)");
  for (const char16_t* mode : {u"FETCH_MODE=TRANSACTION CURSOR", u"FETCH_MODE=CURSOR"}) {
    auto cn = Second({mode});
    // Inside a transaction a cursor mode would use a cursor for true queries; here the statements
    // must not get one.
    cn->StartTransaction(tmNormal);
    int32_t tx = 0;
    struct Case {
      String sql;
      String first;
    } cases[] = {
        {u"insert into r values (1, 'a'), (2, 'b') returning id", u"1"},
        {u"update r set v = 'c' where id = 2 returning v", u"c"},
        {u"show transaction_isolation", u"read committed"},
        {u"delete from r returning id", u"1"},
    };
    // The cases run in order on shared rows: the insert makes ids 1 and 2, the update returns 'c',
    // and the delete's first returned id is 1.
    for (auto& c : cases) {
      auto q = Query(*cn, c.sql);
      q->Open(tx);
      EXPECT_FALSE(q->CursorOpen()) << U8(c.sql);
      ASSERT_FALSE(q->Eof()) << U8(c.sql);
      EXPECT_EQ(q->FieldByIndex(0)->AsString(), c.first) << U8(c.sql);
      q->Close();
    }
    auto q = Query(*cn, u"explain select * from r");
    q->Open(tx);
    EXPECT_FALSE(q->Eof());
    q->Close();
    // The rollback undoes every insert of the round, so the next mode starts from an empty table.
    cn->RollBack();
    // Outside a transaction CURSOR reads as an array instead of failing.
    auto outside = Query(*cn, u"select 1");
    outside->Open(tx);
    EXPECT_FALSE(outside->CursorOpen());
    EXPECT_EQ(outside->FieldByIndex(0)->AsInteger(), 1);
    outside->Close();
  }
}

// With automatic savepoints, each failing statement inside a transaction raises its error, yet the
// transaction stays open and usable. Rows 1 and 3 are committed, so the count is 2.
TEST_F(PGDriver, AutomaticSavepointKeepsTheTransactionUsable) {
  Exec(u"create table a (id integer primary key)");
  CN->StartTransaction(tmNormal);
  Exec(u"insert into a values (1)");
  struct Failure {
    const char16_t* sql;
    bool withParam;
  } failures[] = {
      {u"insert into a values (1)", false},        // duplicate key
      {u"insert into a values (:id)", true},       // duplicate key, prepared
      {u"insert into a valuez (2)", false},        // syntax error
      {u"insert into nowhere values (2)", false},  // missing table
  };
  for (const auto& f : failures) {
    auto q = Query(*CN, f.sql);
    // This case fails only while it runs with the value 1, and only after the statement has been
    // prepared.
    if (f.withParam) q->ParamByName(u"id").SetAsInteger(1);
    int32_t tx = 0;
    EXPECT_THROW(q->ExecSQL(tx), ESDBException) << U8(f.sql);
    EXPECT_EQ(CN->InTransactionState(), intxYes);
  }
  Exec(u"insert into a values (3)");
  CN->Commit();
  EXPECT_EQ(Count(u"a"), 2);

  // Without automatic savepoints the first failure ends the transaction's use.
  auto cn = Second({u"AUTOSAVEPOINTS=false"});
  // A second link with AUTOSAVEPOINTS=false shows the other behaviour. Its duplicate insert aborts
  // the transaction, and even the valid insert of 4 is then refused.
  cn->StartTransaction(tmNormal);
  int32_t tx = 0;
  auto q = Query(*cn, u"insert into a values (1)");
  EXPECT_THROW(q->ExecSQL(tx), ESDBException);
  auto q2 = Query(*cn, u"insert into a values (4)");
  EXPECT_THROW(q2->ExecSQL(tx), ESDBException);
  cn->RollBack();
  // The rollback leaves only the two committed rows.
  EXPECT_EQ(Count(u"a"), 2);
}

// A guarded statement that fails ends as the three round trips savepoint,
// statement, rollback to the savepoint would end it: the same error, the
// savepoint undone and released, the transaction still usable.
TEST_F(PGDriver, GuardedStatementFailsAsItsOwnRoundTripsWould) {
  // Row 1 is committed before either transaction starts, so both links see it and a second 1 fails
  // as a duplicate.
  Exec(u"create table g (id integer primary key, name text)");
  Exec(u"insert into g values (1, 'one')");
  struct Failure {
    const char16_t* sql;
    bool withParam;
  } failures[] = {
      {u"insert into g values (1, 'again')", false},     // duplicate key
      {u"insert into g (id) values (:id)", true},        // duplicate key, prepared with it
      {u"insert into g (id) valuez (:id)", true},        // the preparation fails
      {u"insert into g valuez (2)", false},               // syntax error
      {u"update g set id = 1 / (id - id)", false},        // fails while it runs
  };
  // The plain link produces the expected message by running each statement by hand between a
  // savepoint and its rollback.
  auto plain = Second({u"AUTOSAVEPOINTS=false"});
  CN->StartTransaction(tmNormal);
  plain->StartTransaction(tmNormal);
  // Row 2 exists only in CN's transaction, so the count that CN reads after each failure stays 2.
  Exec(u"insert into g values (2, 'two')");
  for (const auto& f : failures) {
    // The statement alone, between a savepoint and its rollback, on the other link.
    String expected;
    plain->ExecCommand("SAVEPOINT sp");
    auto p = Query(*plain, f.sql);
    if (f.withParam) p->ParamByName(u"id").SetAsInteger(1);
    int32_t tx = 0;
    try {
      p->ExecSQL(tx);
      ADD_FAILURE() << U8(f.sql);
    } catch (const ESDBException& e) {
      expected = e.Message();
    }
    // Rolling back to the savepoint by hand keeps the plain link's transaction usable for the next
    // case.
    plain->ExecCommand("ROLLBACK TO SAVEPOINT sp");

    auto q = Query(*CN, f.sql);
    if (f.withParam) q->ParamByName(u"id").SetAsInteger(1);
    try {
      q->ExecSQL(tx);
      ADD_FAILURE() << U8(f.sql);
    } catch (const ESDBException& e) {
      EXPECT_EQ(U8(e.Message()), U8(expected)) << U8(f.sql);
    }
    // After each failure CN is still inside its transaction.
    EXPECT_EQ(CN->InTransactionState(), intxYes) << U8(f.sql);
    // The transaction goes on with the same statement once it can succeed.
    EXPECT_EQ(One(u"select count(*) from g"), u"2") << U8(f.sql);
  }
  // A prepared statement whose first run failed is prepared and run again.
  auto q = Query(*CN, u"insert into g (id) values (:id)");
  // The first run fails as a duplicate after preparation. The next run, with 3, must succeed on
  // the same query object.
  q->ParamByName(u"id").SetAsInteger(1);
  int32_t tx = 0;
  EXPECT_THROW(q->ExecSQL(tx), ESDBException);
  q->ParamByName(u"id").SetAsInteger(3);
  q->ExecSQL(tx);
  // No savepoint is left behind by the failures.
  EXPECT_THROW(CN->ExecCommand("RELEASE SAVEPOINT __autosp"), ESDBException);
  // Both transactions are rolled back, undoing rows 2 and 3.
  CN->RollBack();
  plain->RollBack();

  // A transaction that an earlier failure left aborted refuses the savepoint
  // itself: its error is raised and no savepoint is taken.
  CN->StartTransaction(tmNormal);
  // A failing query leaves the transaction aborted, as the comment above states.
  EXPECT_THROW(One(u"select * from nowhere"), ESDBException);
  try {
    Exec(u"insert into g values (9, 'nine')");
    ADD_FAILURE();
  } catch (const ESDBException& e) {
    // The insert's error starts with this prefix, and the transaction is still reported as open
    // until RollBack.
    EXPECT_EQ(e.Message().rfind(u"PostgreSQL error 7, 25P02: ", 0), 0u) << U8(e.Message());
  }
  EXPECT_EQ(CN->InTransactionState(), intxYes);
  CN->RollBack();
  // Only the committed row 1 is left.
  EXPECT_EQ(Count(u"g"), 1);

  // Statements that drop the session's prepared statements leave the guard working.
  for (const char16_t* drop : {u"deallocate all", u"discard all"}) {
    // "deallocate all" runs inside a transaction; "discard all" runs outside one, and the
    // transaction is started after it.
    if (drop[1] == u'e') CN->StartTransaction(tmNormal);
    Exec(drop);
    CN->ExecCommand("SET search_path = " + Schema);  // which discard all resets too
    if (!CN->InTransaction()) CN->StartTransaction(tmNormal);
    // After the session's prepared statements are gone, the guard still turns the duplicate into a
    // plain error, and the insert of 4 then succeeds.
    EXPECT_THROW(Exec(u"insert into g values (1, 'again')"), ESDBException) << U8(drop);
    Exec(u"insert into g values (4, 'four')");
    CN->RollBack();
  }
  EXPECT_EQ(Count(u"g"), 1);
}

// A parameter that becomes NULL keeps the type it had: the statement is
// prepared once and run every time, in a transaction and outside; one that
// is NULL from the first run is typed by the server, and its first typed
// value prepares it once more.
TEST_F(PGDriver, NullKeepsTheParameterTypeAndTheStatementPrepared) {
  // The helper reads, for statements matching a LIKE pattern, their count in
  // pg_prepared_statements and their total plan count, as "count/plans".
  Exec(u"create table nk (id integer, name text)");
  auto runs = [&](const String& like) {
    auto q = Query(*CN, u"select count(*), coalesce(sum(generic_plans + custom_plans), 0) from pg_prepared_statements "
                        u"where statement like :s");
    q->ParamByName(u"s").SetAsString(like);
    int32_t tx = 0;
    q->Open(tx);
    String r = q->FieldByIndex(0)->AsString() + u"/" + q->FieldByIndex(1)->AsString();
    q->Close();
    return r;
  };
  // One query object runs six times in a transaction and six times outside, with name switching
  // between text and NULL. The result "1/12" means one prepared statement run twelve times.
  auto q = Query(*CN, u"insert into nk values (:id, :name)");
  int32_t tx = 0;
  for (bool inTransaction : {true, false}) {
    if (inTransaction) CN->StartTransaction(tmNormal);
    for (int i = 0; i < 6; ++i) {
      q->ParamByName(u"id").SetAsInteger(i);
      // Odd rounds set name to NULL. The parameter keeps its text type, so the statement is not
      // prepared again.
      if (i % 2)
        q->ParamByName(u"name").SetNull();
      else
        q->ParamByName(u"name").SetAsString(u"n" + IntToStr(i));
      q->ExecSQL(tx);
    }
    if (inTransaction) CN->Commit();
  }
  EXPECT_EQ(runs(u"insert into nk values%"), u"1/12");
  // Ids 0..5 appear twice each, once per pass, with a name on even ids and NULL, shown as "-", on
  // odd ones.
  EXPECT_EQ(One(u"select string_agg(coalesce(name, '-'), ',' order by id, name) from nk"),
            u"n0,n0,-,-,n2,n2,-,-,n4,n4,-,-");

  // Here name is NULL from the first run, so the server chooses its type. The typed value then
  // prepares the statement again, and the NULL that follows reuses that preparation.
  auto first = Query(*CN, u"insert into nk (name, id) values (:name, :id)");
  first->ParamByName(u"id").SetAsInteger(10);
  first->ParamByName(u"name").SetNull();
  first->ExecSQL(tx);
  first->ParamByName(u"name").SetAsString(u"typed");
  first->ExecSQL(tx);
  first->ParamByName(u"name").SetNull();
  first->ExecSQL(tx);
  // One statement remains, with two runs: the typed value and the final NULL. The first
  // preparation no longer appears.
  EXPECT_EQ(runs(u"insert into nk (name%"), u"1/2");
  // Ascending order puts NULLs last, so 'typed' comes first.
  EXPECT_EQ(One(u"select string_agg(coalesce(name, '-'), ',' order by name) from nk where id = 10"), u"typed,-,-");
}

// Starting a transaction twice, or committing or rolling back without one, throws
// EAssertionFailed. A savepoint name holding SQL is refused.
TEST_F(PGDriver, TransactionsAndSavepoints) {
  Exec(u"create table t (id integer)");
  CN->StartTransaction(tmNormal);
  EXPECT_TRUE(CN->InTransaction());
  EXPECT_THROW(CN->StartTransaction(tmNormal), EAssertionFailed);
  Exec(u"insert into t values (1)");
  String sp = CN->SavePoint();
  Exec(u"insert into t values (2)");
  // Rolling back to sp drops row 2. Releasing sp2 keeps row 3, so the commit leaves "1,3".
  CN->RollbackToSavePoint(sp);
  String sp2 = CN->SavePoint();
  Exec(u"insert into t values (3)");
  CN->ReleaseSavePoint(sp2);
  EXPECT_THROW(CN->RollbackToSavePoint(u"x; drop table t"), ESDBException);
  CN->Commit();
  EXPECT_FALSE(CN->InTransaction());
  EXPECT_THROW(CN->Commit(), EAssertionFailed);
  EXPECT_THROW(CN->RollBack(), EAssertionFailed);
  EXPECT_EQ(One(u"select string_agg(id::text, ',' order by id) from t"), u"1,3");

  CN->StartTransaction(tmReadOnly);
  // A read-only transaction refuses writes. The rolled-back insert of 5 also leaves the count at
  // 2.
  EXPECT_THROW(Exec(u"insert into t values (4)"), ESDBException);
  CN->RollBack();
  CN->StartTransaction(tmNormal);
  Exec(u"insert into t values (5)");
  CN->RollBack();
  EXPECT_EQ(Count(u"t"), 2);
  // This driver refuses tmSerializable with an ESDBException.
  EXPECT_THROW(CN->StartTransaction(tmSerializable), ESDBException);
}

TEST_F(PGDriver, ServerErrorsCarryTheirSQLState) {
  try {
    CN->ExecCommand("select * from no_such_table");
    ADD_FAILURE();
  } catch (const ESDBException& e) {
    // Server errors read "PostgreSQL error 7, <state>: ", followed here by ", " and the server's
    // text.
    EXPECT_EQ(e.Message().rfind(u"PostgreSQL error 7, 42P01: , ", 0), 0u) << U8(e.Message());
  }
  CN->StartTransaction(tmNormal);
  // A missing cursor is raised as its own exception type, so callers can tell it from other
  // errors.
  EXPECT_THROW(CN->ExecCommand("close no_such_cursor"), ESDBInvalidCursorException);
  CN->RollBack();
  // ExecCommand accepts several statements separated by semicolons.
  EXPECT_NO_THROW(CN->ExecCommand("select 1; select 2"));
}

TEST_F(PGDriver, EveryFieldAndParameterKindWithNulls) {
  Exec(
      u"create table k (i2 smallint, i4 integer, i8 bigint, b boolean, f4 real, f8 double precision, n numeric, "
      u"d date, tm time, ts timestamp, tz timestamptz, iv interval, ip inet, by bytea, tx text, vc varchar(10), "
      u"ch char(3))");
  // 2000-01-01 midnight, which reads back below as day 36526.
  TDateTime when = EncodeDateTime(2000, 1, 1, 0, 0, 0, 0);
  TDateTime later = EncodeDateTime(2026, 12, 16, 1, 2, 3, 456);
  TDateTime before = EncodeDateTime(1999, 12, 31, 23, 59, 59, 999);
  {
    auto q = Query(*CN,
                   u"insert into k values (:i2, :i4, :i8, :b::boolean, :f4, :f8, :n, :d, :tm::time, :ts, :tz, null, :ip::inet, :by, :tx, "
                   u":vc, :ch)");
    q->ParamByName(u"i2").SetAsInteger(-32768);
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int before the
    // minus is applied.
    q->ParamByName(u"i4").SetAsInteger(-2147483647 - 1);
    q->ParamByName(u"i8").SetAsInt64(INT64_MIN);
    q->ParamByName(u"b").SetAsString(u"true");
    q->ParamByName(u"f4").SetAsFloat(1.5);
    q->ParamByName(u"f8").SetAsFloat(-0.1);
    q->ParamByName(u"n").SetAsCurrency(Currency::FromRaw(123456789));
    q->ParamByName(u"d").SetAsDateTime(when);
    q->ParamByName(u"tm").SetAsString(u"12:30:00");
    q->ParamByName(u"ts").SetAsDateTime(later);
    q->ParamByName(u"tz").SetAsDateTime(before);
    q->ParamByName(u"ip").SetAsString(u"192.168.1.10");
    // The length 4 is given so that the leading NUL byte stays in the string.
    q->ParamByName(u"by").SetAsBlob(std::string("\0\xFF\x01z", 4));
    q->ParamByName(u"tx").SetAsString(u"");
    q->ParamByName(u"vc").SetAsString(u"\u00E9t\u00E9");
    q->ParamByName(u"ch").SetAsString(u"ab");
    int32_t tx = 0;
    q->ExecSQL(tx);
    // The second run sets every parameter to NULL, giving a row of NULLs that "nulls last" sorts
    // after the first row. The interval column is NULL in both rows.
    for (int i = 0; i < q->ParamCount(); ++i) q->ParamByIndex(i)->SetNull();
    q->ExecSQL(tx);
  }
  auto q = Query(*CN, u"select * from k order by i4 nulls last");
  int32_t tx = 0;
  q->Open(tx);
  ASSERT_FALSE(q->Eof());
  struct Kind {
    const char16_t* name;
    TSDBFieldType type;
  } kinds[] = {{u"i2", SDBftInteger}, {u"i4", SDBftInteger},  {u"i8", SDBftInt64},   {u"b", SDBftInteger},
               {u"f4", SDBftFloat},   {u"f8", SDBftFloat},    {u"n", SDBftFloat},    {u"d", SDBftDateTime},
               {u"tm", SDBftDateTime}, {u"ts", SDBftDateTime}, {u"tz", SDBftDateTime}, {u"iv", SDBftString},
               {u"ip", SDBftString},  {u"by", SDBftBlob},     {u"tx", SDBftString},  {u"vc", SDBftString},
               {u"ch", SDBftString}};
  for (const auto& k : kinds) EXPECT_EQ(q->FieldByName(k.name).DataType(), k.type) << U8(k.name);
  EXPECT_EQ(q->FieldByName(u"i2").AsInteger(), -32768);
  EXPECT_EQ(q->FieldByName(u"i4").AsInteger(), INT32_MIN);
  EXPECT_EQ(q->FieldByName(u"i8").AsInt64(), INT64_MIN);
  EXPECT_EQ(q->FieldByName(u"i8").AsString(), u"-9223372036854775808");
  EXPECT_EQ(q->FieldByName(u"b").AsInteger(), 1);
  EXPECT_EQ(q->FieldByName(u"f4").AsFloat(), 1.5);
  EXPECT_EQ(q->FieldByName(u"f8").AsFloat(), -0.1);
  EXPECT_EQ(q->FieldByName(u"n").AsCurrency(), Currency::FromRaw(123456789));
  // Days count from 1899-12-30, which reads as 0 in the next test, so 2000-01-01 is day 36526.
  EXPECT_EQ(q->FieldByName(u"d").AsDateTime(), 36526.0);
  EXPECT_EQ(q->FieldByName(u"d").AsInteger(), 36526);
  // 12:30 is half a day plus 30 of the day's 1440 minutes.
  EXPECT_DOUBLE_EQ(q->FieldByName(u"tm").AsDateTime(), 0.5 + 30.0 / 1440);
  EXPECT_EQ(q->FieldByName(u"ts").AsDateTime(), later);
  EXPECT_EQ(q->FieldByName(u"tz").AsDateTime(), before);
  EXPECT_TRUE(q->FieldByName(u"iv").IsNull());
  EXPECT_EQ(q->FieldByName(u"iv").AsString(), u"");
  EXPECT_EQ(q->FieldByName(u"ip").AsString(), u"192.168.1.10");
  EXPECT_EQ(q->FieldByName(u"by").AsBlobData(), std::string("\0\xFF\x01z", 4));
  EXPECT_FALSE(q->FieldByName(u"tx").IsNull());  // an empty text is a value
  EXPECT_EQ(q->FieldByName(u"tx").AsString(), u"");
  EXPECT_EQ(q->FieldByName(u"vc").AsString(), u"\u00E9t\u00E9");
  // char(3) pads "ab" with one space.
  EXPECT_EQ(q->FieldByName(u"ch").AsString(), u"ab ");
  // Conversions the driver does not support throw instead of guessing. The message names the field
  // and the server type.
  EXPECT_THROW(q->FieldByName(u"i4").AsBlobData(), ESDBException);
  EXPECT_THROW(q->FieldByName(u"by").AsString(), ESDBException);
  try {
    q->FieldByName(u"i4").AsFloat();
    ADD_FAILURE();
  } catch (const ESDBException& e) {
    EXPECT_EQ(e.Message(), u"Unsupported conversion to Float of field \"i4\" from OID 23");
  }
  q->Next();
  ASSERT_FALSE(q->Eof());
  for (const auto& k : kinds) {
    TSDBField& f = q->FieldByName(k.name);
    // A NULL of any kind reads as an empty string, an empty blob, 0 or 0.0.
    EXPECT_TRUE(f.IsNull()) << U8(k.name);
    EXPECT_EQ(f.AsString(), u"") << U8(k.name);
    if (k.type == SDBftBlob) {
      EXPECT_EQ(f.AsBlobData(), "");
    }
    if (k.type == SDBftInteger || k.type == SDBftInt64) {
      EXPECT_EQ(f.AsInt64(), 0);
    }
    if (k.type == SDBftFloat || k.type == SDBftDateTime) {
      EXPECT_EQ(f.AsFloat(), 0.0);
    }
  }
  q->Next();
  EXPECT_TRUE(q->Eof());
  q->Close();
}

// Intervals read as days, with a month as 30 days and a year as 365.25. For example, 14 months is
// one year plus two months: 365.25 + 60.
TEST_F(PGDriver, NumbersDatesIntervalsAndAddresses) {
  struct Case {
    const char16_t* expr;
    double value;
  } numbers[] = {
      {u"12345678901234567890::numeric", 12345678901234567890.0},
      {u"-12345678901234567890.5::numeric", -12345678901234567890.5},
      {u"0.0001::numeric", 0.0001},
      {u"-0.0001::numeric", -0.0001},
      {u"0::numeric", 0},
      {u"1e-30::numeric", 1e-30},
      {u"123.456::numeric", 123.456},
      {u"-7::numeric(10,2)", -7},
      {u"1::int2", 1},
      {u"'1999-12-31'::date", 36525},
      {u"'2000-01-02'::date", 36527},
      {u"'1899-12-30'::date", 0},
      {u"'2000-01-01 00:00:00'::timestamp", 36526},
      {u"'2000-01-01 00:00:00+02'::timestamptz", 36526 - 2.0 / 24},
      {u"'1 day 12 hours'::interval", 1.5},
      {u"'-1 day'::interval", -1},
      {u"'14 months'::interval", 365.25 + 60},
      {u"'-14 months'::interval", -365.25 - 60},
      {u"'-1 month'::interval", -30},
  };
  for (const auto& c : numbers) {
    auto q = Query(*CN, u"select " + String(c.expr));
    int32_t tx = 0;
    q->Open(tx);
    // Integer columns cannot be read as floats, so the int2 case expects a throw instead of a
    // value.
    if (String(c.expr).find(u"int2") != String::npos)
      EXPECT_THROW(q->FieldByIndex(0)->AsFloat(), ESDBException);  // integers are not read as floats
    else
      EXPECT_EQ(q->FieldByIndex(0)->AsFloat(), c.value) << U8(c.expr);
    q->Close();
  }
  // NaN and infinite numerics are refused both as float and as int64.
  for (const char16_t* bad : {u"'NaN'::numeric", u"'Infinity'::numeric", u"'-Infinity'::numeric"}) {
    auto q = Query(*CN, u"select " + String(bad));
    int32_t tx = 0;
    q->Open(tx);
    EXPECT_THROW(q->FieldByIndex(0)->AsFloat(), ESDBException) << U8(bad);
    EXPECT_THROW(q->FieldByIndex(0)->AsInt64(), ESDBException) << U8(bad);
    q->Close();
  }
  // Intervals are read back as normalised text ("mons" becomes "months", a zero interval becomes
  // empty). inet drops the mask, and IPv6 letters are upper-cased. Types the driver does not name
  // show as a number in angle brackets.
  struct Text {
    const char16_t* expr;
    const char16_t* text;
  } texts[] = {
      {u"'1 month 2 days 3 microseconds'::interval", u"1 month 2 days 3 microseconds"},
      {u"'-1 day'::interval", u"-1 day"},
      {u"'0'::interval", u""},
      {u"'2 mons -1 days'::interval", u"2 months -1 day"},
      {u"'10.0.0.1/8'::inet", u"10.0.0.1"},
      {u"'::1'::inet", u"::1"},
      {u"'2001:db8::ff00:42:8329'::inet", u"2001:DB8::FF00:42:8329"},
      {u"'int8'::regtype", u"<INT8>"},
      {u"'int4'::regtype", u"<INT4>"},
      {u"'text'::regtype", u"<25>"},
      {u"pg_sleep(0)", u"void"},
      {u"'abc'::name", u"abc"},
      {u"42::bigint", u"42"},
      {u"'x'::\"char\"", u"x"},
  };
  for (const auto& c : texts) {
    auto q = Query(*CN, u"select " + String(c.expr));
    int32_t tx = 0;
    q->Open(tx);
    EXPECT_EQ(q->FieldByIndex(0)->AsString(), c.text) << U8(c.expr);
    q->Close();
  }
  // A date-time parameter of 2000-01-01 00:00 is 0 microseconds after the
  // server's epoch; timestamptz values round-trip whatever the server's zone.
  auto q = Query(*CN, u"select extract(epoch from :t::timestamp - '2000-01-01'::timestamp)::int8, :t::timestamptz");
  // Day 36526 is 2000-01-01, so the difference is 0 seconds, and the timestamptz value reads back
  // as the same day.
  q->ParamByName(u"t").SetAsDateTime(36526);
  int32_t tx = 0;
  q->Open(tx);
  EXPECT_EQ(q->FieldByIndex(0)->AsInt64(), 0);
  EXPECT_EQ(q->FieldByIndex(1)->AsDateTime(), 36526.0);
  q->Close();
}

// Three text runs share one preparation. The integer run changes the type and prepares again, and
// the NULL run keeps that type.
TEST_F(PGDriver, APreparedStatementRunsAgainWithNewTypesAndValues) {
  Exec(u"create table p (v text)");
  auto q = Query(*CN, u"insert into p values (:v)");
  int32_t tx = 0;
  for (int i = 0; i < 3; ++i) {
    q->ParamByName(u"v").SetAsString(u"s" + IntToStr(i));
    q->ExecSQL(tx);
  }
  q->ParamByName(u"v").SetAsInteger(7);  // a new type prepares again
  q->ExecSQL(tx);
  q->ParamByName(u"v").SetNull();
  q->ExecSQL(tx);
  // Ordered as text, '7' sorts before 's0', and the NULL sorts last.
  EXPECT_EQ(One(u"select string_agg(coalesce(v, 'null'), ',' order by v) from p"), u"7,s0,s1,s2,null");
  // An empty SQL text is refused, and a query with no SQL text cannot be opened.
  EXPECT_THROW(q->SetSQLText(u""), ESDBException);
  TSDBPostgreSQLQuery empty;
  empty.SetConnexion(CN.get());
  EXPECT_THROW(empty.Open(tx), ESDBException);
}

// A binary value takes the type of its column: bytes into bytea, text into
// text (the value a text blob of another database gives), never the escaped
// form of the bytes; bytes that are no text are refused by a text column.
TEST_F(PGDriver, BinaryParametersTakeTheTypeOfTheirColumn) {
  Exec(u"create table bt (id integer, by bytea, tx text)");
  auto q = Query(*CN, u"insert into bt values (:id, :by, :tx)");
  int32_t tx = 0;
  q->ParamByName(u"id").SetAsInteger(1);
  q->ParamByName(u"by").SetAsBlob(std::string("\0\xFF\x01z", 4));
  // A text column takes the blob's bytes as UTF-8 text, so the euro sign and ë come back
  // unchanged.
  q->ParamByName(u"tx").SetAsBlob(Utf16ToUtf8(u"Zo\u00EB \u20AC"));
  q->ExecSQL(tx);
  EXPECT_EQ(One(u"select tx from bt where id=1"), u"Zo\u00EB \u20AC");
  // The bytea column holds exactly the four bytes, 00 ff 01 7a, not an escaped text form.
  EXPECT_EQ(One(u"select encode(by, 'hex') from bt where id=1"), u"00ff017a");
  auto u = Query(*CN, u"update bt set tx=:tx where by=:by");
  u->ParamByName(u"tx").SetAsBlob("plain");
  // The blob parameter in the WHERE clause compares as bytea, so the update finds row 1.
  u->ParamByName(u"by").SetAsBlob(std::string("\0\xFF\x01z", 4));
  u->ExecSQL(tx);
  EXPECT_EQ(One(u"select tx from bt where id=1"), u"plain");
  q->ParamByName(u"id").SetAsInteger(2);
  // These two bytes are not valid UTF-8, so the text column refuses them.
  q->ParamByName(u"tx").SetAsBlob(std::string("\xFF\xFE", 2));
  EXPECT_THROW(q->ExecSQL(tx), ESDBException);
}

TEST_F(PGDriver, TerminatedBackendRaisesLostConnexion) {
  auto victim = Second();
  // PQbackendPID gives the server process of the victim's session, which CN then terminates.
  int pid = PG().PQbackendPID(victim->Conn());
  CN->ExecCommand("select pg_terminate_backend(" + std::to_string(pid) + ")");
  // The server ends the session asynchronously: wait until it is gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait polls through CN every 20 ms, for at most 30 seconds.
  while (std::chrono::steady_clock::now() < deadline &&
         One(u"select count(*) from pg_stat_activity where pid = " + IntToStr(pid)) != u"0")
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto q = Query(*victim, u"select 1");
  int32_t tx = 0;
  // The first use after the loss raises ESDBLostConnexion and leaves the connection marked as
  // closed.
  EXPECT_THROW(q->Open(tx), stdsdb::ESDBLostConnexion);
  EXPECT_FALSE(victim->Connected());
  q->NotifyConnexionLost();
  // The connection stays lost after NotifyConnexionLost: any new command raises the same
  // exception.
  EXPECT_THROW(victim->ExecCommand("select 1"), stdsdb::ESDBLostConnexion);
  // The broken connection is cleaned up before Open can give a new session.
  victim->CloseBrokenConnexion();
  victim->Open();
  EXPECT_TRUE(victim->Connected());
}

// A rollback that fails ends the session instead of leaving it with the
// server's transaction: the connection is finished and never pooled again.
TEST_F(PGDriver, FailedRollbackFinishesTheSession) {
  auto victim = Second();
  // The statement makes the transaction real on the server before its session is killed.
  victim->StartTransaction(tmNormal);
  victim->ExecCommand("select 1");
  int pid = PG().PQbackendPID(victim->Conn());
  CN->ExecCommand("select pg_terminate_backend(" + std::to_string(pid) + ")");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         One(u"select count(*) from pg_stat_activity where pid = " + IntToStr(pid)) != u"0")
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The failed rollback raises the loss, ends the transaction state, drops the libpq handle and
  // marks the connection unpoolable.
  EXPECT_THROW(victim->RollBack(), stdsdb::ESDBLostConnexion);
  EXPECT_FALSE(victim->InTransaction());
  EXPECT_FALSE(victim->Connected());
  EXPECT_EQ(victim->Conn(), nullptr);
  EXPECT_TRUE(victim->NotPoolable());
  victim->CloseBrokenConnexion();
  victim->Open();
  EXPECT_TRUE(victim->Connected());
}

TEST_F(PGDriver, SequencesRefuseInvalidNames) {
  // Increment 5, start 10: three values give 10, 15 and 20, then 25. A count of 0 gives an empty
  // list.
  Exec(u"create sequence seq_a increment by 5 start with 10");
  auto values = CN->SequenceGenerate(u"seq_a", 3);
  EXPECT_EQ(*values, (std::vector<int64_t>{10, 15, 20}));
  EXPECT_EQ(*CN->SequenceGenerate(u"seq_a", 1), (std::vector<int64_t>{25}));
  EXPECT_TRUE(CN->SequenceGenerate(u"seq_a", 0)->empty());
  // The name matches regardless of case.
  EXPECT_EQ(CN->SequenceProps(u"SEQ_A"), u"last_value=25,increment_by=5");
  CN->SequenceSet(u"seq_a", 100);
  // After SequenceSet to 100, the next value is 105.
  EXPECT_EQ(*CN->SequenceGenerate(u"seq_a", 1), (std::vector<int64_t>{105}));
  // SequenceProps answers an invalid name with a message text. SequenceGenerate and SequenceSet
  // throw instead.
  EXPECT_EQ(CN->SequenceProps(u"seq-a"), u"Invalid sequence name");
  EXPECT_THROW(CN->SequenceGenerate(u"seq_a'); drop table x; --", 1), ESDBException);
  EXPECT_THROW(CN->SequenceSet(u"a-b", 1), ESDBException);
  EXPECT_EQ(CN->SequenceNames(true).find(u"seq_a") != String::npos, true);
}

TEST_F(PGDriver, MetadataTextsIgnoreCase) {
  Exec(u"create table parent (id integer primary key, name varchar(20))");
  Exec(u"create table child (id integer, parent_id integer references parent(id), note text)");
  Exec(u"create index child_note on child (note)");
  Exec(u"create table \"MiXed\" (a integer)");
  // A table of the same name in another schema is not mixed in.
  CN->ExecCommand("create schema if not exists " + Schema + "_other; create table " + Schema +
                  "_other.child (zzz integer)");
  // Table names match regardless of case, and the child table of the other schema is left out.
  // Items holding a space are quoted in the comma text.
  EXPECT_EQ(CN->FieldDefs(u"CHILD"), u"id=integer,parent_id=integer,note=text");
  EXPECT_EQ(CN->FieldDefs(u"Parent"), u"id=integer,\"name=character varying (20)\"");
  // The quoted "MiXed" table is found through the lower-case name.
  EXPECT_EQ(CN->FieldDefs(u"mixed"), u"a=integer");
  String idx = CN->IndexDefs(u"Child");
  EXPECT_NE(idx.find(u"child_note=CREATE INDEX child_note ON " + U16(Schema) + u".child USING btree (note)"),
            String::npos)
      << U8(idx);
  EXPECT_EQ(CN->ForeignKeyDefs(u"CHILD"), u"\"child_parent_id_fkey (parent_id) references parent(id)\"");
  EXPECT_EQ(CN->ReferencedByTables(u"PARENT"), u"child");
  String all = CN->TableNames(true);
  EXPECT_NE(all.find(U16(Schema) + u".child"), String::npos);
  CN->ExecCommand("drop schema " + Schema + "_other cascade");
}

// The lost-link rule of the facade: outside a transaction the statement runs
// again on a renewed link; inside one the work is gone and the loss is raised.
TEST_F(PGDriver, LostLinkIsRetriedOnlyOutsideATransaction) {
  // Registering twice throws, because an earlier test of this process may have registered the
  // driver already.
  try {
    RegisterPostgreSQLMiddleware();
  } catch (const Exception&) {
  }
  Exec(u"create table ll (id integer)");
  // The facade session has no search_path set, so the table is qualified by the schema.
  const String table = U16(Schema) + u".ll";
  TSDBConnexion cx;
  cx.SetMiddleware(u"pgSQL");
  TXStringList p;
  p.SetCommaText(Params());
  cx.SetParams(p);
  cx.Open();
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  // Finds the facade session's own backend, kills it through CN, and waits until the server no
  // longer lists it.
  auto terminate = [&] {
    q.Open(u"select pg_backend_pid() as p");
    int64_t pid = q.FieldByName(u"p").AsInt64();
    q.Close();
    CN->ExecCommand("select pg_terminate_backend(" + std::to_string(pid) + ")");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           One(u"select count(*) from pg_stat_activity where pid = " + IntToStr(pid)) != u"0")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  terminate();
  q.SetSQLText(u"insert into " + table + u" values (1)");
  // Outside a transaction the lost link is renewed and the insert runs again, so row 1 exists.
  EXPECT_NO_THROW(q.ExecSQL());
  EXPECT_EQ(Count(table), 1);

  cx.StartTransaction();
  q.SetSQLText(u"insert into " + table + u" values (2)");
  q.ExecSQL();
  terminate();
  q.SetSQLText(u"insert into " + table + u" values (3)");
  // Inside a transaction the loss is raised. Row 2 goes with the killed session, so the count
  // stays 1.
  EXPECT_THROW(q.ExecSQL(), stdsdb::ESDBLostConnexion);
  EXPECT_EQ(Count(table), 1);
  try {
    // The rollback on the lost link may itself throw, so its error is ignored.
    cx.Rollback();
  } catch (const Exception&) {
  }
  // The renewed link works.
  q.SetSQLText(u"insert into " + table + u" values (4)");
  // After the rollback the facade runs on a renewed link, and row 4 makes the count 2.
  EXPECT_NO_THROW(q.ExecSQL());
  EXPECT_EQ(Count(table), 2);
  q.UnLock();
  cx.Close();
}

// The facade end to end: an alias of SDBAliases.ini with the "pgSQL" middleware.
TEST_F(PGDriver, AliasOpensThroughTheFacade) {
  try {
    RegisterPostgreSQLMiddleware();
  } catch (const Exception&) {  // registered by an earlier test of this process
  }
  // A per-process folder, readable by the owner only, holds the alias file.
  std::string folder = platform::PrivateTempFolder() + "pg-alias-" + std::to_string(::getpid()) + "/";
  platform::ForceFolder(folder, 0700);
  std::string aliases = folder + "SDBAliases.ini";
  {
    TXStringList p;
    p.SetCommaText(Params());
    std::ofstream f(aliases, std::ios::binary);
    // The alias section names the middleware, and each connection parameter follows on its own
    // line.
    f << "[PgBase]\r\nMIDDLEWARE=pgSQL\r\n";
    for (int i = 0; i < p.Count(); ++i) f << U8(p[i]) << "\r\n";
  }
  ::chmod(aliases.c_str(), 0600);
  LoadSDBAliases(U16(aliases));
  TSDBConnexion* cx = SDBAliasConnexion(u"PgBase");
  ASSERT_NE(cx, nullptr);
  cx->Open();
  {
    TSDBQuery q;
    // The alias is looked up by a different case, "pgbase", and still resolves.
    q.SetAlias(u"pgbase");
    q.Lock();
    q.SetSQLText(u"create table " + U16(Schema) + u".fac (id integer, name varchar(20), amount numeric(9,2))");
    q.ExecSQL();
    cx->StartTransaction();
    q.SetSQLText(u"insert into " + U16(Schema) + u".fac values (:id, :name, :amount)");
    q.ParamByName(u"id").SetAsInteger(1);
    q.SetStringParam(u"name", u"un");
    // 12.34 is stored as numeric(9,2) and read back as a float.
    q.ParamByName(u"amount").SetAsFloat(12.34);
    q.ExecSQL();
    cx->Commit();
    cx->StartTransaction();
    q.ParamByName(u"id").SetAsInteger(2);
    q.ExecSQL();
    // The second insert is rolled back, so only one row is read below.
    cx->Rollback();
    q.Open(u"select id, name, amount from " + U16(Schema) + u".fac");
    int rows = 0;
    for (; !q.Eof(); q.Next()) {
      ++rows;
      EXPECT_EQ(q.GetStringField(u"name"), u"un");
      EXPECT_DOUBLE_EQ(q.FieldByName(u"amount").AsFloat(), 12.34);
    }
    q.Close();
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(cx->DBEngine(), dbPostgreSQL);
    q.UnLock();
  }
  // Aliases are freed and the middleware is unregistered, so later tests start without them.
  cx->Close();
  FreeSDBAliases();
  UnregisterPostgreSQLMiddleware();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// ---- the facade suite of every engine ----

// The "pgSQL" driver on this process's database of the test server.
class TPostgreSQLEngine : public testsupport::ISDBSuiteEngine {
 public:
  // Plugs the pgSQL driver into the facade suite shared by every engine.
  String Name() const override { return u"pgSQL"; }
  std::string Unavailable() override { return Server().error; }
  std::unique_ptr<TSDBConnexion> NewConnexion(const String& params) override {
    // The driver is registered only when neither spelling is registered yet, since earlier tests
    // may have done it.
    const std::vector<String> names = RegisteredMiddlewares();
    if (std::find(names.begin(), names.end(), u"PGSQL") == names.end() &&
        std::find(names.begin(), names.end(), u"pgSQL") == names.end())
      RegisterPostgreSQLMiddleware();
    TestDatabase();
    ServerEnvironment::created = true;
    auto c = std::make_unique<TSDBConnexion>();
    c->Name = u"cx";
    c->SetMiddleware(u"pgSQL");
    // The server's parameters come first, then the suite's own items are laid over them.
    c->Params().SetCommaText(ParamsFor(TestDatabase()));
    testsupport::OverlayParams(c->Params(), params);
    return c;
  }
  String SecondSessionParams() const override { return u"APPLICATION_NAME=olvarn-admin"; }
  // The server ends the sessions asynchronously: wait until they are gone.
  void KillOtherSessions(TSDBConnexion& admin) override {
    TSDBQuery q;
    q.SetConnexion(&admin);
    q.Lock();
    // Ends every other session on this database but keeps its own.
    q.Open(
        u"select count(pg_terminate_backend(pid)) from pg_stat_activity "
        u"where datname = current_database() and pid <> pg_backend_pid()");
    q.Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      q.Open(u"select count(*) from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid()");
      const int32_t left = q.FieldByIndex(0)->AsInteger();
      q.Close();
      // The loop stops when no session is left or after 60 seconds. Reaching the deadline does not
      // raise an error.
      if (left == 0 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    q.UnLock();
  }
  // The test server refuses a wrong password, as the connection test above shows.
  bool ChecksPasswords() const override { return true; }
};

TPostgreSQLEngine gPostgreSQLEngine;
// The shared suite runs once, with this engine, and each test is named through SuiteEngineName.
INSTANTIATE_TEST_SUITE_P(PostgreSQL, SDBEngineFacade, ::testing::Values(&gPostgreSQLEngine),
                         testsupport::SuiteEngineName);

}  // namespace
}  // namespace olvarn
