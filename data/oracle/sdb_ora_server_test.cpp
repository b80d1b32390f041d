// The Oracle driver on a real server, when one is named:
//   OLVARN_ORA_SERVER    net service name or connect descriptor
//   OLVARN_ORA_CLIENT    folder of the client library (libclntsh.so)
//   OLVARN_ORA_USER, OLVARN_ORA_PASSWORD
// Without the first two the cases are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "core/code_page.h"
#include "core/format.h"
#include "data/oracle/sdb_ora_connection.h"
#include "data/oracle/sdb_ora_query.h"

namespace olvarn {
namespace {

String Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads as empty.
  return v ? U16(v) : String();
}

class OraServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the server and the client folder are needed; user and password may be empty.
    if (Env("OLVARN_ORA_SERVER").empty() || Env("OLVARN_ORA_CLIENT").empty())
      GTEST_SKIP() << "no Oracle server: set OLVARN_ORA_SERVER and OLVARN_ORA_CLIENT (and OLVARN_ORA_USER, "
                      "OLVARN_ORA_PASSWORD) to run these cases";
    C = std::make_unique<TSDBORAConnection>();
    // Each setting is one quoted NAME=value item of the comma text.
    C->SetParams(u"\"SERVER_NAME=" + Env("OLVARN_ORA_SERVER") + u"\",\"HOME_PATH=" + Env("OLVARN_ORA_CLIENT") +
                 u"\",\"USER_NAME=" + Env("OLVARN_ORA_USER") + u"\",\"PASSWORD=" + Env("OLVARN_ORA_PASSWORD") + u"\"");
    C->Open();
    // The process id keeps parallel runs from using the same table.
    Table = u"OLVARN_T" + IntToStr(getpid());
  }
  void TearDown() override {
    if (!C) return;
    try {
      // Errors are ignored because a failed case may never have created the table.
      Exec(u"drop table " + Table);
    } catch (...) {
    }
  }
  void Exec(const String& sql) {
    // Each statement runs on a query of its own, discarded afterwards.
    TSDBORAQuery q;
    q.SetConnexion(C.get());
    q.SetStatement(sql);
    int32_t n = 0;
    q.ExecSQL(n);
  }
  std::unique_ptr<TSDBORAConnection> C;
  String Table;
};

TEST_F(OraServer, RowsBlobsAndTheCatalogue) {
  Exec(u"create table " + Table + u" (ID NUMBER(9) primary key, NOM VARCHAR2(50), DOC BLOB)");
  {
    TSDBORAQuery q;
    q.SetConnexion(C.get());
    q.SetStatement(u"insert into " + Table + u" (ID, NOM, DOC) values (:ID, :NOM, :DOC)");
    q.ParamByName(u"ID").SetAsInteger(1);
    // An empty text is sent as the empty-string marker and must read back as empty.
    q.ParamByName(u"NOM").SetAsString(u"");
    // A BLOB parameter on an INSERT goes through the LOB rewrite and is written after the row
    // exists.
    q.ParamByName(u"DOC").SetAsBlob(std::string(100000, 'x'));
    int32_t n = 0;
    q.ExecSQL(n);
  }
  TSDBORAQuery q;
  q.SetConnexion(C.get());
  q.SetStatement(u"select ID, NOM, DOC from " + Table);
  int32_t n = 0;
  q.Open(n);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName(u"ID").AsInteger(), 1);
  EXPECT_EQ(q.FieldByName(u"NOM").AsString(), u"");
  // MaxBlobSize is left at its default here and the whole 100000 bytes must come back.
  EXPECT_EQ(q.FieldByName(u"DOC").AsBlobData(), std::string(100000, 'x'));
  q.Close();
  // The catalogue lists the column as DOC=BLOB and the primary key in constraint form.
  EXPECT_NE(C->FieldDefs(Table).find(u"DOC=BLOB"), String::npos);
  EXPECT_EQ(C->PrimaryKeyDef(Table), u"PRIMARY KEY (ID)");
}

}  // namespace
}  // namespace olvarn
