// Creation scripts: the type mapping and the pieces as tables, and the whole
// script of one small model per engine against golden files (fixed clock and
// GUID). The Firebird and PostgreSQL scripts are also run on real engines
// (model/engine_test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/app_services.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/file_utils.h"
#include "model/structure_model.h"
#include "model/test_support/structure_sample.h"

namespace olvarn {
namespace {

using namespace testsupport;

class ShownBoxes {
 public:
  ShownBoxes() {
    TDialogHooks hooks;
    // The hooks capture this object, so messages land in Messages only while it lives. Information
    // messages carry the "i:" prefix so a test can tell them from errors.
    hooks.ErrorDlg = [this](const String& m) { Messages.push_back(m); };
    hooks.InformationDlg = [this](const String& m) { Messages.push_back(u"i:" + m); };
    SetDialogHooks(hooks);
  }
  ~ShownBoxes() { SetDialogHooks({}); }
  std::vector<String> Messages;
};

// Each row gives the text every engine makes of one declared type. For example, VARCHAR(5000)
// turns into BLOB on Oracle and IMAGE on SQL Server, while VARCHAR(4000) keeps a character type
// there. The first two rows therefore pin the switch to a large-object type between those widths.
TEST(StructureScript, DomainTypes) {
  struct Case {
    const char16_t* type;
    const char16_t *firebird, *oracle, *sqlServer, *postgres;
  } cases[] = {
      {u"VARCHAR(5000)", u"VARCHAR(5000)", u"BLOB", u"IMAGE", u"VARCHAR(5000)"},
      {u"VARCHAR(4000)", u"VARCHAR(4000)", u"VARCHAR2(4000 CHAR)", u"NVARCHAR(4000)", u"VARCHAR(4000)"},
      {u"CHAR", u"CHAR", u"CHAR(65535 CHAR)", u"NCHAR(65535)", u"CHAR"},
      {u"INTEGER", u"INTEGER", u"INTEGER", u"INT", u"INTEGER"},
      {u"integer64", u"BIGINT", u"INTEGER", u"BIGINT", u"BIGINT"},
      {u"DateTime", u"TIMESTAMP", u"DateTime", u"DATETIME", u"TIMESTAMP"},
      {u"blob sub_type 1", u"blob sub_type 1", u"blob sub_type 1", u"IMAGE", u"BYTEA"},
      {u"DOUBLE PRECISION", u"DOUBLE PRECISION", u"DOUBLE PRECISION", u"FLOAT", u"DOUBLE PRECISION"},
  };
  for (const Case& c : cases) {
    // Failures in the loop are labelled with the type under test.
    SCOPED_TRACE(U8(c.type));
    TDBDomain d;
    d.DataType = c.type;
    EXPECT_EQ(d.GenBody(dbFireBird, false), c.firebird);
    EXPECT_EQ(d.GenBody(dbOracle, false), c.oracle);
    EXPECT_EQ(d.GenBody(dbMSSQLServer, false), c.sqlServer);
    EXPECT_EQ(d.GenBody(dbPostgreSQL, false), c.postgres);
    // SQLite is compared with the declared text itself, unchanged.
    EXPECT_EQ(d.GenBody(dbSQLite, false), c.type);
  }
  TDBDomain d;
  d.name = u"D";
  d.DataType = u"VARCHAR(10)";
  EXPECT_EQ(d.GenDeclaration(dbFireBird), u"CREATE DOMAIN D AS VARCHAR(10);\r\n");
  EXPECT_EQ(d.GenDeclaration(dbMSSQLServer), u"CREATE TYPE D FROM NVARCHAR(10);\r\n");
  // Oracle declares no domain. Fields refer to the mapped type instead, as the Oracle field
  // declaration in Pieces shows with INTEGER in place of D.
  EXPECT_EQ(d.GenDeclaration(dbOracle), u"");
}

TEST(StructureScript, Pieces) {
  TDBGen m;
  AddDomain(m, u"D", u"integer64");
  TDBTable* t = AddTable(m, u"T");
  // "NP" sets not null and primary key. Firebird names the domain D, Oracle inlines integer64 as
  // INTEGER, SQLite yields nothing and the generic engine throws.
  TDBField* id = AddField(*t, u"ID", u"D", "NP");
  EXPECT_EQ(id->GenDeclaration(dbFireBird), u"ID D NOT NULL PRIMARY KEY");
  EXPECT_EQ(id->GenDeclaration(dbOracle), u"ID INTEGER NOT NULL PRIMARY KEY");
  EXPECT_EQ(id->GenDeclaration(dbSQLite), u"");
  EXPECT_THROW(id->GenDeclaration(dbGeneric), EAssertionFailed);

  // Made-up names are cut to the engine's limit; Oracle warns once.
  TDBTable* longer = AddTable(m, u"A_RATHER_LONG_TABLE");
  // "PA" is primary key plus auto-increment, without not null, which is why the PostgreSQL column
  // below has no NOT NULL.
  AddField(*longer, u"ID", u"D", "PA");
  AddField(*longer, u"FIRST_REFERENCE", u"D", "", u"T");
  AddField(*longer, u"SECOND_REFERENCE", u"D", "", u"T");
  // Oracle cuts each made-up name to 30 characters. For example, FK_ plus A_RATHER_LONG_TABLE plus
  // _ is 23, so seven characters of FIRST_REFERENCE remain. There is one warning and one ALTER
  // TABLE per constraint.
  EXPECT_EQ(longer->GenConstraintActivationCode(dbOracle, u""),
            u"\r\n/* WARNING : identifier truncated to 30 length due to Oracle8 limitations */\r\n"
            u"\r\nALTER TABLE A_RATHER_LONG_TABLE\r\n"
            u"   ADD CONSTRAINT FK_A_RATHER_LONG_TABLE_FIRST_R FOREIGN KEY(FIRST_REFERENCE) REFERENCES T;\r\n"
            u"\r\nALTER TABLE A_RATHER_LONG_TABLE\r\n"
            u"   ADD CONSTRAINT FK_A_RATHER_LONG_TABLE_SECOND_ FOREIGN KEY(SECOND_REFERENCE) REFERENCES T;\r\n");
  // PostgreSQL joins the constraints into one ALTER TABLE, adds DEFERRABLE and keeps 31
  // characters, so FIRST_RE survives. With "OTHER" as the second argument the result is empty.
  EXPECT_EQ(longer->GenConstraintActivationCode(dbPostgreSQL, u"d"),
            u"\r\nALTER TABLE A_RATHER_LONG_TABLE\r\n"
            u"   ADD CONSTRAINT FK_A_RATHER_LONG_TABLE_FIRST_RE FOREIGN KEY(FIRST_REFERENCE) REFERENCES T DEFERRABLE,\r\n"
            u"   ADD CONSTRAINT FK_A_RATHER_LONG_TABLE_SECOND_R FOREIGN KEY(SECOND_REFERENCE) REFERENCES T DEFERRABLE;\r\n");
  EXPECT_EQ(longer->GenConstraintActivationCode(dbPostgreSQL, u"OTHER"), u"");
  // The generator is named GEN_<table>_<field> and the trigger ADD_<table>_<field>, wrapped in SET
  // TERM so the trigger body's semicolons do not end the statement.
  EXPECT_EQ(longer->GenAutoInc(dbFireBird, true, true),
            u"\r\nCREATE GENERATOR GEN_A_RATHER_LONG_TABLE_ID;\r\n"
            u"\r\nSET TERM !! ;\r\n\r\nCREATE TRIGGER ADD_A_RATHER_LONG_TABLE_ID FOR A_RATHER_LONG_TABLE\r\n"
            u"ACTIVE BEFORE INSERT POSITION 0\r\nAS BEGIN\r\n   NEW.ID = GEN_ID(GEN_A_RATHER_LONG_TABLE_ID, 1);\r\n"
            u"END !!\r\n\r\nSET TERM ; !!\r\n");
  // A 26-character name makes GEN_ + name + _ exactly 31 characters, so the field name IDENT is
  // cut away entirely.
  TDBTable* cut = AddTable(m, u"TABLE_NAME_OF_TWENTY_SIX_C");
  AddField(*cut, u"IDENT", u"D", "PA");
  // The column default must use the same cut sequence name that GenAutoInc creates below.
  EXPECT_EQ(cut->GenCreateTable(dbPostgreSQL, u"", true),
            u"CREATE TABLE TABLE_NAME_OF_TWENTY_SIX_C (\r\n"
            u"   IDENT D PRIMARY KEY DEFAULT nextval('GEN_TABLE_NAME_OF_TWENTY_SIX_C_')\r\n   )");
  EXPECT_EQ(cut->GenAutoInc(dbPostgreSQL, true, false), u"\r\nCREATE SEQUENCE GEN_TABLE_NAME_OF_TWENTY_SIX_C_;\r\n");
  EXPECT_THROW(cut->GenAutoInc(dbSQLite, true, true), EAssertionFailed);

  // Indexes: warnings stand above the statement, the latest on top.
  struct IndexCase {
    TDBEngine db;
    bool ascending, caseInsensitive;
    std::initializer_list<const char16_t*> fields;
    const char16_t* text;
  } indexes[] = {
      {dbFireBird, true, true, {u"A", u"B"},
       u"/* WARNING : this index works for Firebird for versions up to 2.0 */\r\n"
       u"CREATE ASCENDING INDEX I\r\n   ON T  COMPUTED BY (UPPER(A COLLATE UNICODE_CI_AI));\r\n"},
      {dbOracle, false, false, {u"A", u"B"},
       u"/* WARNING : descending index requested but not supported by database */\r\n"
       u"CREATE INDEX I\r\n   ON T (A, B);\r\n"},
      {dbMSSQLServer, false, true, {u"A"},
       u"ALTER TABLE T ADD  UPPER_CI_AI_A  AS UPPER(A);\r\nCREATE INDEX I\r\n   ON T (UPPER_CI_AI_A);\r\n"},
      {dbSQLite, false, true, {u"A", u"B"},
       u"/* WARNING : this index works for one field */\r\n"
       u"/* WARNING : this index works only for Firebird versions up to 2.0 and Oracle */\r\n"
       u"/* WARNING : descending index requested but not supported by database */\r\n"
       u"CREATE INDEX I\r\n   ON T "},
  };
  for (const IndexCase& c : indexes) {
    TDBIndex* i = AddIndex(*t, u"I", c.fields, false, c.ascending, c.caseInsensitive);
    EXPECT_EQ(i->GenBody(c.db, false), c.text) << int(c.db);
    // Removing the entry frees the index that i points to, so i must not be used after this line.
    t->Indexes.pop_back();
  }

  // Samples: nothing without a data row; a column no field bears ends the text.
  SetSamples(*t, {{u"ID", {}}});
  EXPECT_EQ(t->Samples->GenBody(dbFireBird, false), u"");
  SetSamples(*t, {{u"ID", {u"5"}}, {u"NOPE", {u"x"}}});
  // Created only now, so it captures just the message of the following call.
  ShownBoxes boxes;
  EXPECT_EQ(t->Samples->GenBody(dbFireBird, false), u"INSERT INTO T (ID, NOPE)\r\n  VALUES (5");
  EXPECT_EQ(boxes.Messages, std::vector<String>{u"Sample with unknown field in table T"});
}

// "Order" is a reserved keyword. The check fails, shows the keyword error and then a notice that
// generation was not done, and returns that text instead of a script.
TEST(StructureScript, ModelThatFailsTheCheckGivesNoScript) {
  TDBGen m;
  AddTable(m, u"Order");
  ShownBoxes boxes;
  EXPECT_EQ(m.GenBody(dbFireBird, true), u"Unknown DB Engine");
  EXPECT_EQ(boxes.Messages, (std::vector<String>{u"Table name : Order is a reserved Keyword !",
                                                 u"G\u00E9n\u00E9ration non effectu\u00E9e.\r\nCorrigez les erreurs."}));
}

// Twelve long names make the table list wrap onto indented lines. ReadOnlyUsers is left empty, and
// the test pins the text for that case as the final "TO ;" line.
TEST(StructureScript, GrantsWrapAndEmptyLists) {
  TDBGen m;
  for (int i = 0; i < 12; ++i) AddTable(m, u"TABLE_NUMBER_" + IntToStr(i));
  m.Users.Add(u"u1");
  m.ReadWriteUsers.Add(u"u1");
  EXPECT_EQ(m.GenGrants(dbGeneric),
            u"CREATE ROLE TAVOR_RW_ROLE\r\nCREATE ROLE TAVOR_RO_ROLE\r\n\r\n"
            u"GRANT ALL ON TABLE_NUMBER_0, TABLE_NUMBER_1, TABLE_NUMBER_2, \r\n"
            u"   TABLE_NUMBER_3, TABLE_NUMBER_4, TABLE_NUMBER_5, TABLE_NUMBER_6, \r\n"
            u"   TABLE_NUMBER_7, TABLE_NUMBER_8, TABLE_NUMBER_9, TABLE_NUMBER_10, \r\n"
            u"   TABLE_NUMBER_11\r\n   TO TAVOR_RW_ROLE;\r\n"
            u"GRANT TAVOR_RW_ROLE TO u1;\r\n"
            u"GRANT SELECT ON TABLE_NUMBER_0, TABLE_NUMBER_1, TABLE_NUMBER_2, \r\n"
            u"   TABLE_NUMBER_3, TABLE_NUMBER_4, TABLE_NUMBER_5, TABLE_NUMBER_6, \r\n"
            u"   TABLE_NUMBER_7, TABLE_NUMBER_8, TABLE_NUMBER_9, TABLE_NUMBER_10, \r\n"
            u"   TABLE_NUMBER_11\r\n   TO TAVOR_RO_ROLE;\r\n"
            u"GRANT TAVOR_RO_ROLE TO ;\r\n");
}

// The database password: the model's, else the installation's setting, else a placeholder.
TEST(StructureScript, DatabasePasswordIsNeverBuiltIn) {
  // The placeholder is expected when the model has no password, so the test relies on no
  // installation setting being present.
  TDBGen m;
  EXPECT_EQ(ScriptDatabasePassword(m), u"<password>");
  m.userPassword = u"secret";
  EXPECT_EQ(ScriptDatabasePassword(m), u"secret");
}

class StructureScriptGolden : public ::testing::TestWithParam<std::pair<TDBEngine, const char*>> {};

TEST_P(StructureScriptGolden, SampleModel) {
  const auto [db, file] = GetParam();
  // The clock and GUID source are fixed so the script's dates and tags are the same on every run.
  // Both are restored before any assertion that could return early.
  auto previous = SetClock(std::make_shared<TFixedClock>());
  SetScriptGUIDSource([] { return String(u"{00000000-1111-2222-3333-444444444444}"); });
  auto model = SampleShopModel();
  ShownBoxes boxes;
  // The script is converted to UTF-8 so it can be compared byte for byte with the golden file.
  const std::string script = U8(model->GenBody(db, true));
  SetScriptGUIDSource(nullptr);
  SetClock(previous);
  EXPECT_EQ(boxes.Messages, std::vector<String>{u"i:DataBase Definition File Generated Successfully."});
  const std::string path = std::string(OLVARN_TESTDATA) + "/structure/" + file;
  // With OLVARN_WRITE_GOLDEN set, the golden file is rewritten from this run and the comparison is
  // skipped.
  if (std::getenv("OLVARN_WRITE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << script;
    GTEST_SKIP() << "written " << path;
  }
  // The file is read in binary mode so the CRLF line ends are compared exactly.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(script, golden.str()) << path;
}

INSTANTIATE_TEST_SUITE_P(Engines, StructureScriptGolden,
                         ::testing::Values(std::make_pair(dbFireBird, "shop.firebird.sql"),
                                           std::make_pair(dbOracle, "shop.oracle.sql"),
                                           std::make_pair(dbMSSQLServer, "shop.sqlserver.sql"),
                                           std::make_pair(dbPostgreSQL, "shop.postgresql.sql"),
                                           std::make_pair(dbSQLite, "shop.sqlite.sql")),
                         [](const auto& info) {
                           std::string n = info.param.second;
                           // The test name is cut out of the file name. For example,
                           // "shop.firebird.sql" is 17 long, and substr(5, 8) gives "firebird".
                           return n.substr(5, n.size() - 9);
                         });

}  // namespace
}  // namespace olvarn
