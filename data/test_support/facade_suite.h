// Facade behaviour that holds on every database engine, written once and run
// on each: a test executable includes this header in one of its files and
// instantiates the suite with its engines, e.g.
//
//   testsupport::TFirebirdEngine gEngine;  // implements ISDBSuiteEngine
//   INSTANTIATE_TEST_SUITE_P(FirebirdEmbedded, SDBEngineFacade, ::testing::Values(&gEngine),
//                            testsupport::SuiteEngineName);
//
// Every engine works on a database of the test process's own. Each case uses
// tables of its own name, so the cases of one process never meet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <string>

#include "core/code_page.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "data/std_sdb.h"
#include "data/test_support/sdb_test_support.h"

namespace olvarn::testsupport {

// How the engine shows in the list of cases (not as an address).
inline void PrintTo(ISDBSuiteEngine* engine, std::ostream* out) { *out << U8(engine->Name()); }

inline std::string SuiteEngineName(const ::testing::TestParamInfo<ISDBSuiteEngine*>& info) {
  std::string name = U8(info.param->Name());
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Sets `extra` (comma text) over the parameters already in `params`.
inline void OverlayParams(TXStringList& params, const String& extra) {
  if (extra.empty()) return;
  TXStringList items;
  items.SetCommaText(extra);
  for (int i = 0; i < items.Count(); ++i) params.SetValue(items.GetName(i), items.ValueFromIndex(i));
}

class SDBEngineFacade : public ::testing::TestWithParam<ISDBSuiteEngine*> {
 protected:
  void SetUp() override {
    const std::string why = Engine().Unavailable();
    ASSERT_TRUE(why.empty()) << why;
  }
  ISDBSuiteEngine& Engine() { return *GetParam(); }

  // Opens a connexion of the engine and a locked query on it.
  std::unique_ptr<TSDBConnexion> OpenConnexion(const String& params = {}) {
    auto cx = Engine().NewConnexion(params);
    cx->Open();
    return cx;
  }

  // The IDs of `table` in order ("1,3"), read on a connexion of their own.
  String Ids(const String& table) {
    auto reader = OpenConnexion();
    TSDBQuery q;
    q.SetConnexion(reader.get());
    q.Lock();
    q.Open(u"select ID from " + table + u" order by ID");
    String ids;
    for (; !q.Eof(); q.Next()) ids += (ids.empty() ? u"" : u",") + q.FieldByIndex(0)->AsString();
    q.Close();
    q.UnLock();
    reader->Close();
    return ids;
  }

  static void Exec(TSDBQuery& q, const String& sql) {
    q.SetSQLText(sql);
    q.ExecSQL();
  }

  // A connexion with a locked query on it, whose session a second connexion
  // kills; the query has made `table` (ID integer).
  struct TKilledSession {
    TKilledSession(SDBEngineFacade& test, const String& name, const String& table)
        : Engine(test.Engine()), Cx(test.OpenConnexion()), Admin(test.OpenConnexion(Engine.SecondSessionParams())) {
      Q.Name = name;
      Q.SetConnexion(Cx.get());
      Q.Lock();
      Exec(Q, u"create table " + table + u" (ID integer)");
    }
    ~TKilledSession() {
      try {
        if (Q.Locked()) Q.UnLock();
        Cx->Close();
        Admin->Close();
      } catch (const Exception& e) {
        ADD_FAILURE() << U8(e.Message());
      }
    }
    void Kill() { Engine.KillOtherSessions(*Admin); }
    ISDBSuiteEngine& Engine;
    std::unique_ptr<TSDBConnexion> Cx, Admin;
    TSDBQuery Q;
  };
};

TEST_P(SDBEngineFacade, CommitKeepsAndRollbackDropsTheRows) {
  auto cx = OpenConnexion();
  EXPECT_TRUE(cx->Connected());
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  Exec(q, u"create table TX_ROWS (ID integer)");
  cx->StartTransaction();
  EXPECT_TRUE(cx->InTransaction());
  Exec(q, u"insert into TX_ROWS values (1)");
  Exec(q, u"insert into TX_ROWS values (2)");
  EXPECT_EQ(Ids(u"TX_ROWS"), u"") << "uncommitted rows are not seen by another session";
  cx->Commit();
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(Ids(u"TX_ROWS"), u"1,2");

  cx->StartTransaction();
  Exec(q, u"insert into TX_ROWS values (3)");
  Exec(q, u"delete from TX_ROWS where ID = 1");
  cx->Rollback();
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(Ids(u"TX_ROWS"), u"1,2");
  q.Open(u"select count(*) from TX_ROWS");
  EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), 2);
  q.Close();
  q.UnLock();
  cx->Close();
}

TEST_P(SDBEngineFacade, ParametersAndNullsReadBack) {
  auto cx = OpenConnexion();
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  Exec(q, u"create table PARAMS_ROWS (ID integer, NAME varchar(20), AMOUNT numeric(9,2))");
  struct Row {
    int id;
    const char16_t* name;  // nullptr: NULL
    bool amountNull;
    double amount;
  };
  const Row rows[] = {{1, u"un", false, 12.34}, {2, nullptr, false, -5.5}, {3, u"trois", true, 0}, {4, nullptr, true, 0}};
  q.SetSQLText(u"insert into PARAMS_ROWS values (:id, :name, :amount)");
  for (const Row& r : rows) {
    q.ParamByName(u"id").SetAsInteger(r.id);
    if (r.name)
      q.SetStringParam(u"name", r.name);
    else
      q.ParamByName(u"name").SetNull();
    if (r.amountNull)
      q.ParamByName(u"amount").SetNull();
    else
      q.ParamByName(u"amount").SetAsFloat(r.amount);
    q.ExecSQL();
  }
  q.SetSQLText(u"select ID, NAME, AMOUNT from PARAMS_ROWS where ID >= :low order by ID");
  q.ParamByName(u"low").SetAsInteger(2);
  q.Open();
  int read = 0;
  for (const Row& r : rows) {
    if (r.id < 2) continue;
    SCOPED_TRACE("row " + std::to_string(r.id));
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), r.id);
    EXPECT_EQ(q.FieldByIndex(1)->IsNull(), r.name == nullptr);
    if (r.name) {
      EXPECT_EQ(q.FieldByIndex(1)->AsString(), r.name);
    }
    EXPECT_EQ(q.FieldByIndex(2)->IsNull(), r.amountNull);
    if (!r.amountNull) {
      EXPECT_DOUBLE_EQ(q.FieldByIndex(2)->AsFloat(), r.amount);
    }
    ++read;
    q.Next();
  }
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(read, 3);
  q.Close();
  // A NULL parameter matches nothing with '=', and is found with "is null".
  q.SetSQLText(u"select count(*) from PARAMS_ROWS where NAME = :name or (cast(:flag as integer) = 1 and NAME is null)");
  q.ParamByName(u"name").SetNull();
  q.ParamByName(u"flag").SetAsInteger(1);
  q.Open();
  EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), 2);
  q.Close();
  q.UnLock();
  cx->Close();
}

TEST_P(SDBEngineFacade, FailedStatementInATransactionLeavesTheConnexionUsable) {
  auto cx = OpenConnexion();
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  Exec(q, u"create table FAIL_ROWS (ID integer not null primary key)");
  Exec(q, u"insert into FAIL_ROWS values (1)");
  cx->StartTransaction();
  Exec(q, u"insert into FAIL_ROWS values (2)");
  q.SetSQLText(u"insert into FAIL_ROWS values (1)");  // a duplicate key
  EXPECT_ANY_THROW(q.ExecSQL());
  q.SetSQLText(u"select NO_SUCH_COLUMN from FAIL_ROWS");
  EXPECT_ANY_THROW(q.Open());
  cx->Rollback();
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(Ids(u"FAIL_ROWS"), u"1");
  // The same connexion goes on, inside and outside a transaction.
  cx->StartTransaction();
  Exec(q, u"insert into FAIL_ROWS values (3)");
  cx->Commit();
  Exec(q, u"insert into FAIL_ROWS values (4)");
  EXPECT_EQ(Ids(u"FAIL_ROWS"), u"1,3,4");
  q.UnLock();
  cx->Close();
}

// The session is killed from a second connexion while the first is inside a
// transaction: each later step reports the lost link, nothing is run alone,
// and outside a transaction the connexion is renewed.
TEST_P(SDBEngineFacade, KilledSessionIsALostLink) {
  TKilledSession session(*this, u"K", u"KILLED_ROWS");
  auto& cx = session.Cx;
  TSDBQuery& q = session.Q;
  auto kill = [&] { session.Kill(); };
  q.SetSQLText(u"insert into KILLED_ROWS values (:id)");

  // A statement, then the end of the transaction, after the kill.
  cx->StartTransaction();
  q.ParamByName(u"id").SetAsInteger(1);
  q.ExecSQL();
  kill();
  q.ParamByName(u"id").SetAsInteger(2);
  EXPECT_THROW(q.ExecSQL(), stdsdb::ESDBLostConnexion);
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_ANY_THROW(cx->Commit());  // the transaction went with the link
  EXPECT_NO_THROW(cx->Rollback());
  EXPECT_FALSE(cx->InTransaction());
  q.ParamByName(u"id").SetAsInteger(3);
  q.ExecSQL();  // outside a transaction, on the renewed link
  EXPECT_EQ(Ids(u"KILLED_ROWS"), u"3");

  // Outside a transaction the statement itself is run again on a renewed link.
  kill();
  q.ParamByName(u"id").SetAsInteger(4);
  EXPECT_NO_THROW(q.ExecSQL());
  EXPECT_EQ(Ids(u"KILLED_ROWS"), u"3,4");

  // Commit itself meets the killed session.
  cx->StartTransaction();
  q.ParamByName(u"id").SetAsInteger(5);
  q.ExecSQL();
  kill();
  EXPECT_THROW(cx->Commit(), stdsdb::ESDBLostConnexion);
  EXPECT_FALSE(cx->InTransaction());
  cx->StartTransaction();
  q.ParamByName(u"id").SetAsInteger(6);
  q.ExecSQL();
  cx->Commit();
  EXPECT_EQ(Ids(u"KILLED_ROWS"), u"3,4,6");

  // Rollback and a metadata call inside a transaction report it too; outside
  // a transaction the metadata call is tried again on a renewed link.
  cx->StartTransaction();
  kill();
  EXPECT_THROW(cx->Rollback(), stdsdb::ESDBLostConnexion);
  EXPECT_FALSE(cx->InTransaction());
  cx->StartTransaction();
  kill();
  EXPECT_THROW(cx->TableNames(false), stdsdb::ESDBLostConnexion);
  EXPECT_FALSE(cx->InTransaction());
  kill();
  String tables = cx->TableNames(false);
  std::transform(tables.begin(), tables.end(), tables.begin(),
                 [](char16_t c) { return c < 128 ? static_cast<char16_t>(std::toupper(c)) : c; });
  EXPECT_NE(tables.find(u"KILLED_ROWS"), String::npos) << U8(tables);
}

// The statement that meets the killed session is the one that reports it, as
// the lost link it is, whether it changes rows or reads them and whether it
// ran on the link before or is new; the transaction went with the link, and
// the next one starts on a renewed link.
TEST_P(SDBEngineFacade, StatementThatMeetsTheKilledSessionReportsIt) {
  TKilledSession session(*this, u"M", u"MET_ROWS");
  auto& cx = session.Cx;
  TSDBQuery& q = session.Q;
  Exec(q, u"insert into MET_ROWS values (1)");
  enum TWhen { kTextAfterKill, kTextBeforeKill, kRanBeforeKill };
  struct Case {
    const char* what;
    const char16_t* sql;
    bool read;
    TWhen when;
  } cases[] = {{"an insert given after the kill", u"insert into MET_ROWS values (2)", false, kTextAfterKill},
               {"a select given after the kill", u"select ID from MET_ROWS", true, kTextAfterKill},
               {"an insert given before the kill", u"insert into MET_ROWS values (3)", false, kTextBeforeKill},
               {"a select given before the kill", u"select ID from MET_ROWS where ID = 1", true, kTextBeforeKill},
               {"an insert run before the kill", u"insert into MET_ROWS values (5)", false, kRanBeforeKill},
               {"a select run before the kill", u"select ID from MET_ROWS where ID > 0", true, kRanBeforeKill}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&] {
      if (!c.read) return q.ExecSQL();
      q.Open();
      q.Close();
    };
    cx->StartTransaction();
    Exec(q, u"insert into MET_ROWS values (9)");
    if (c.when != kTextAfterKill) q.SetSQLText(c.sql);
    if (c.when == kRanBeforeKill) run();
    session.Kill();
    try {
      if (c.when == kTextAfterKill) q.SetSQLText(c.sql);
      run();
      ADD_FAILURE() << "the statement after the kill passed";
    } catch (const stdsdb::ESDBLostConnexion&) {
    } catch (const Exception& e) {
      ADD_FAILURE() << U8(e.ClassName()) << ": " << U8(e.Message());
    }
    EXPECT_FALSE(cx->InTransaction());
    EXPECT_FALSE(q.Active());
    EXPECT_NO_THROW(cx->Rollback());
    EXPECT_EQ(Ids(u"MET_ROWS"), u"1");
  }
  cx->StartTransaction();
  Exec(q, u"insert into MET_ROWS values (4)");
  cx->Commit();
  EXPECT_EQ(Ids(u"MET_ROWS"), u"1,4");
}

// Outside a transaction a read after the kill renews the link: a select that
// ran before reports the loss once (a read is not tried again) and the next
// read works; a new select may meet the loss already when its text is handed
// over, which is tried again on the renewed link. Never a second failure.
TEST_P(SDBEngineFacade, ReadAfterTheKilledSessionRenewsTheLink) {
  TKilledSession session(*this, u"R", u"READ_ROWS");
  auto& cx = session.Cx;
  TSDBQuery& q = session.Q;
  Exec(q, u"insert into READ_ROWS values (1)");
  auto count = [&] {
    q.Open();
    const int32_t n = q.FieldByIndex(0)->AsInteger();
    q.Close();
    return n;
  };
  q.SetSQLText(u"select count(*) from READ_ROWS");
  EXPECT_EQ(count(), 1);
  session.Kill();
  EXPECT_THROW(count(), stdsdb::ESDBLostConnexion);
  EXPECT_FALSE(cx->InTransaction());
  EXPECT_EQ(count(), 1);

  session.Kill();
  q.SetSQLText(u"select count(*) from READ_ROWS where ID > 0");
  int32_t n = -1;
  try {
    n = count();
  } catch (const stdsdb::ESDBLostConnexion&) {
    n = count();
  }
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(cx->InTransaction());
}

TEST_P(SDBEngineFacade, WrongPasswordIsRefusedWithoutShowingIt) {
  if (!Engine().ChecksPasswords()) GTEST_SKIP() << "the engine checks no password";
  const String password = u"Wr0ngPw-4711-x";
  auto cx = Engine().NewConnexion(u"PASSWORD=" + password);
  try {
    cx->Open();
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().find(password), String::npos) << U8(e.Message());
    // Which connexion refused stands beside the engine's message.
    EXPECT_EQ(e.Message().rfind(u"Cannot open the connexion", 0), 0u) << U8(e.Message());
  }
  EXPECT_FALSE(cx->Connected());
  // The right one still opens.
  auto good = OpenConnexion();
  EXPECT_TRUE(good->Connected());
  good->Close();
}

}  // namespace olvarn::testsupport
