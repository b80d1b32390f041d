// The creation script of the small sample model, run statement by statement
// on the embedded Firebird engine and on the PostgreSQL test server: an
// engine refuses what is not valid SQL. Only the procedure body differs, as a
// definition file for one engine would write it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/app_services.h"
#include "core/code_page.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/postgresql/sdb_pg_connection.h"
#include "data/postgresql/sdb_pg_query.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"
#include "data/sdb_query.h"
#include "data/test_support/fdb_sandbox.h"
#include "model/structure_model.h"
#include "model/test_support/structure_sample.h"

namespace olvarn {
namespace {

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The statements of a script as a script runner sees them: comments dropped,
// "SET TERM" switching the terminator, quoted texts kept whole. The database
// itself (dialect and CREATE DATABASE) is made by the test.
std::vector<std::string> SplitScript(const std::string& script) {
  std::vector<std::string> statements;
  std::string terminator = ";", current;
  auto finish = [&] {
    std::string s = Trimmed(current);
    current.clear();
    if (s.empty()) return;
    if (StartsWithNoCase(s, "SET TERM ")) {
      terminator = Trimmed(s.substr(9));
      return;
    }
    if (StartsWithNoCase(s, "SET SQL DIALECT") || StartsWithNoCase(s, "CREATE DATABASE")) return;
    statements.push_back(s);
  };
  size_t i = 0;
  while (i < script.size()) {
    if (script.compare(i, 2, "/*") == 0) {
      size_t end = script.find("*/", i + 2);
      i = end == std::string::npos ? script.size() : end + 2;
    } else if (script[i] == '\'') {
      size_t j = i + 1;
      for (;;) {
        size_t k = script.find('\'', j);
        if (k == std::string::npos) {
          j = script.size();
          break;
        }
        if (k + 1 < script.size() && script[k + 1] == '\'') {
          j = k + 2;
          continue;
        }
        j = k + 1;
        break;
      }
      current += script.substr(i, j - i);
      i = j;
    } else if (script.compare(i, terminator.size(), terminator) == 0) {
      i += terminator.size();  // before finish() switches the terminator
      finish();
    } else {
      current += script[i++];
    }
  }
  finish();
  return statements;
}

std::unique_ptr<TDBGen> ModelWithProcedureBody(const char16_t* body) {
  auto m = testsupport::SampleShopModel();
  m->Procs[0]->body = body;
  return m;
}

// ---- Firebird ----

class FirebirdScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<String> names = RegisteredMiddlewares();
    if (std::find(names.begin(), names.end(), u"FDB") == names.end()) RegisterFirebirdMiddlewares();
    const std::string path = testsupport::NewFirebirdDatabase("shop.fdb", "UTF8");
    CN = std::make_unique<TSDBConnexion>();
    CN->Name = u"shop";
    CN->SetMiddleware(u"FDB");
    CN->Params().SetCommaText(u"SERVER_NAME=" + U16(path) + u",USER_NAME=SYSDBA");
    CN->Open();
  }
  void TearDown() override {
    if (CN) CN->Close();
  }
  // Each statement in a transaction of its own, as an isql script with auto-commit of DDL.
  void Exec(const std::string& sql) {
    CN->StartTransaction();
    TSDBQuery q;
    q.SetConnexion(CN.get());
    q.Lock();
    try {
      q.SetSQLText(U16(sql));
      q.ExecSQL();
    } catch (...) {
      q.UnLock();
      CN->Rollback();
      throw;
    }
    q.UnLock();
    CN->Commit();
  }
  String One(const String& sql) {
    TSDBQuery q;
    q.SetConnexion(CN.get());
    q.Lock();
    q.Open(sql);
    String v = q.FieldByIndex(0)->AsString();
    q.Close();
    q.UnLock();
    return v;
  }
  std::unique_ptr<TSDBConnexion> CN;
};

TEST_F(FirebirdScript, SampleModelRuns) {
  auto model = ModelWithProcedureBody(u"AS\r\nBEGIN\r\nEND !!");
  const std::vector<std::string> statements = SplitScript(U8(model->GenBody(dbFireBird, false)));
  ASSERT_GT(statements.size(), 20u);
  for (const std::string& s : statements) {
    SCOPED_TRACE(s);
    ASSERT_NO_THROW(Exec(s));
  }
  EXPECT_EQ(One(u"select count(*) from ORDERS"), u"2");
  EXPECT_EQ(One(u"select count(*) from V_CUSTOMER where upper(NAME) = 'O''HARA'"), u"1");
  // The generator of the key restarts after the largest sample key, not the last one.
  EXPECT_EQ(One(u"select gen_id(GEN_ORDERS_ID, 0) from rdb$database"), u"11");
  // The auto-increment trigger draws the next customer key.
  Exec("insert into CUSTOMER (NAME, CODE) values ('New', 'C003')");
  EXPECT_EQ(One(u"select max(ID) from CUSTOMER"), u"3");
  // The foreign key holds.
  EXPECT_ANY_THROW(Exec("insert into ORDERS (ID, CUSTOMER_ID) values (12, 99)"));
}

// ---- PostgreSQL ----

struct PGServer {
  std::string params, error;
};

// The server's variables, from the environment or the file the server script wrote.
const PGServer& Server() {
  static const PGServer server = [] {
    PGServer s;
    std::map<std::string, std::string> vars;
    std::ifstream f(std::getenv("OLVARN_PG_ENV") ? std::getenv("OLVARN_PG_ENV") : "");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("export ", 0) == 0) line = line.substr(7);
      size_t eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const char* name : {"OLVARN_PG_HOST", "OLVARN_PG_PORT", "OLVARN_PG_USER", "OLVARN_PG_PASSWORD_FILE",
                             "OLVARN_PG_DATABASE"})
      if (const char* v = std::getenv(name)) vars[name] = v;
    if (!vars.count("OLVARN_PG_PORT") || !vars.count("OLVARN_PG_PASSWORD_FILE")) {
      s.error = "no PostgreSQL test server: run scripts/pg-test-server start and export OLVARN_PG_ENV";
      return s;
    }
    std::string password;
    std::ifstream pw(vars["OLVARN_PG_PASSWORD_FILE"]);
    std::getline(pw, password);
    TXStringList l;
    l.Add(u"SERVER=" + U16(vars["OLVARN_PG_HOST"]));
    l.Add(u"PORT=" + U16(vars["OLVARN_PG_PORT"]));
    l.Add(u"DATABASE=" + U16(vars["OLVARN_PG_DATABASE"]));
    l.Add(u"USER_NAME=" + U16(vars["OLVARN_PG_USER"]));
    l.Add(u"PASSWORD=" + U16(Trimmed(password)));
    s.params = U8(l.CommaText());
    return s;
  }();
  return server;
}

class PostgreSQLScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server().error.empty()) << Server().error;
    CN = std::make_unique<TSDBPostgreSQLConnection>();
    CN->SetParams(U16(Server().params));
    CN->Open();
    // The objects of this process live in a schema of its own.
    Schema = "s_model_" + std::to_string(::getpid());
    CN->ExecCommand("SET client_min_messages = error");
    CN->ExecCommand("DROP SCHEMA IF EXISTS " + Schema + " CASCADE");
    CN->ExecCommand("CREATE SCHEMA " + Schema);
    CN->ExecCommand("SET search_path = " + Schema);
  }
  void TearDown() override {
    if (CN && CN->Connected()) CN->ExecCommand("DROP SCHEMA IF EXISTS " + Schema + " CASCADE", true);
  }
  String One(const String& sql) {
    TSDBPostgreSQLQuery q;
    q.SetConnexion(CN.get());
    q.SetSQLText(sql);
    int32_t tx = 0;
    q.Open(tx);
    String v = q.FieldByIndex(0)->AsString();
    q.Close();
    return v;
  }
  std::unique_ptr<TSDBPostgreSQLConnection> CN;
  std::string Schema;
};

TEST_F(PostgreSQLScript, SampleModelRuns) {
  auto model = ModelWithProcedureBody(u"LANGUAGE sql\r\nAS $$ SELECT 1 $$ !!");
  const std::vector<std::string> statements = SplitScript(U8(model->GenBody(dbPostgreSQL, false)));
  ASSERT_GT(statements.size(), 20u);
  for (const std::string& s : statements) {
    SCOPED_TRACE(s);
    ASSERT_NO_THROW(CN->ExecCommand(s));
  }
  EXPECT_EQ(One(u"select count(*) from ORDERS"), u"2");
  EXPECT_EQ(One(u"select count(*) from V_CUSTOMER where upper(NAME) = 'O''HARA'"), u"1");
  // The sequence of the key restarts after the largest sample key, not the last one.
  EXPECT_EQ(One(u"select nextval('GEN_ORDERS_ID')"), u"11");
  CN->ExecCommand("CALL P_NOTHING(1)");
  EXPECT_ANY_THROW(CN->ExecCommand("insert into ORDERS (ID, CUSTOMER_ID) values (12, 99)"));
}

}  // namespace
}  // namespace olvarn
