// The facade suite of every engine, on the embedded engine and on the private
// test server (scripts/fb-test-server, started by a CTest fixture for the
// FirebirdServer cases only); and a database in a folder whose name is not
// ASCII on both roads.
#include "data/test_support/facade_suite.h"
#include "data/test_support/fdb_sandbox.h"

namespace olvarn::testsupport {
namespace {

TFirebirdEngine gEmbeddedEngine("suite.fdb");
TFirebirdServerEngine gServerEngine;
INSTANTIATE_TEST_SUITE_P(FirebirdEmbedded, SDBEngineFacade, ::testing::Values(&gEmbeddedEngine), SuiteEngineName);
INSTANTIATE_TEST_SUITE_P(FirebirdServer, SDBEngineFacade, ::testing::Values(&gServerEngine), SuiteEngineName);

// File names here are UTF-8; the folder holds an accented letter and a
// character outside Windows-1252's Latin-1 half.
const char kFolder[] = "chemin \u00E9t\u00E9 \u20AC/";
TFirebirdEngine gFolderEmbeddedEngine(std::string(kFolder) + "folder.fdb", "UTF8");
TFirebirdServerEngine gFolderServerEngine("", kFolder, "UTF8");

class FDBNonAsciiFolder : public ::testing::TestWithParam<ISDBSuiteEngine*> {
 protected:
  void SetUp() override {
    const std::string why = GetParam()->Unavailable();
    ASSERT_TRUE(why.empty()) << why;
  }
};

// Opened (a UTF8 database: attached twice), written in a transaction, read
// back on a new connexion; the engine names the file of the alias.
TEST_P(FDBNonAsciiFolder, DatabaseOpensAndIsReadAndWritten) {
  const String text = u"\u00E9t\u00E9 \u20AC \U0001D11E";
  {
    auto cx = GetParam()->NewConnexion();
    cx->Open();
    TSDBQuery q;
    q.SetConnexion(cx.get());
    q.Lock();
    q.SetSQLText(u"create table FOLDER_ROWS (ID integer, NAME varchar(20))");
    q.ExecSQL();
    cx->StartTransaction();
    q.SetSQLText(u"insert into FOLDER_ROWS values (1, :name)");
    q.SetStringParam(u"name", text);
    q.ExecSQL();
    cx->Commit();
    q.Open(u"select trim(MON$DATABASE_NAME) from MON$DATABASE");
    const std::string file = U8(q.FieldByIndex(0)->AsString());
    EXPECT_NE(file.find(std::string("/") + kFolder), std::string::npos) << file;
    q.Close();
    q.UnLock();
    cx->Close();
  }
  auto cx = GetParam()->NewConnexion();
  cx->Open();
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  q.Open(u"select ID, NAME from FOLDER_ROWS");
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), 1);
  EXPECT_EQ(U8(q.FieldByIndex(1)->AsString()), U8(text));
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();
  q.UnLock();
  cx->Close();
}

INSTANTIATE_TEST_SUITE_P(FirebirdEmbedded, FDBNonAsciiFolder, ::testing::Values(&gFolderEmbeddedEngine),
                         SuiteEngineName);
INSTANTIATE_TEST_SUITE_P(FirebirdServer, FDBNonAsciiFolder, ::testing::Values(&gFolderServerEngine),
                         SuiteEngineName);

}  // namespace
}  // namespace olvarn::testsupport
