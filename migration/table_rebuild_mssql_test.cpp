// The table rebuild through the SQL Server driver on a recording link: what
// it sends, with no server to run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/code_page.h"
#include "data/mssql/sdb_mssql.h"
#include "data/odbc/odbc_recording.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"
#include "migration/table_rebuild.h"
#include "model/test_support/structure_sample.h"

namespace olvarn {
namespace {

// The SQL Server driver through a recording link: a live table with columns
// that its reference entry lacks is refused before any statement of the
// rebuild; only its catalogue was read.
TEST(TableRebuildOnSQLServer, ColumnsTheReferenceLacksAreRefusedBeforeAnyStatement) {
  const std::vector<String> names = RegisteredMiddlewares();
  if (std::find(names.begin(), names.end(), u"MSSQL") == names.end()) RegisterMSSQLMiddleware();
  auto rec = std::make_shared<odbc::TAdoRecording>();
  rec->Answer = [](const String& sql, const std::vector<odbc::TAdoParameter>& params) -> std::unique_ptr<odbc::IAdoRowset> {
    using odbc::TAdoValue;
    if (sql == u"SELECT @@VERSION") return odbc::RowsOf(u"V", {TAdoValue::Text(u"Microsoft SQL Server 2019")});
    if (sql.find(u"[sys].[columns]") != String::npos && !params.empty() && params[0].Value.AsText() == u"CUSTOMER") {
      std::vector<std::vector<TAdoValue>> rows;
      for (const char16_t* column : {u"ID", u"NAME", u"PHONE", u"Fax"}) {
        std::vector<TAdoValue>& row = rows.emplace_back();
        row.push_back(TAdoValue::Text(column));
        row.push_back(TAdoValue::Text(u"nvarchar"));
      }
      return std::make_unique<odbc::TAdoMemoryRowset>(
          std::vector<odbc::TAdoMemoryRowset::Column>{{u"COLUMN_NAME", odbc::adVarWChar},
                                                      {u"DATA_TYPE", odbc::adVarWChar}},
          std::move(rows));
    }
    return nullptr;
  };
  odbc::SetAdoLinkFactory([rec] { return odbc::NewRecordingLink(rec); });
  TDBGen model;
  testsupport::AddDomain(model, u"DOM_ID", u"integer64");
  testsupport::AddDomain(model, u"DOM_NAME", u"VARCHAR(50)");
  TDBTable* customer = testsupport::AddTable(model, u"CUSTOMER");
  testsupport::AddField(*customer, u"ID", u"DOM_ID", "PNA");
  testsupport::AddField(*customer, u"name", u"DOM_NAME", "N");  // the catalogue's case does not matter
  TSDBConnexion cx;
  cx.SetMiddleware(u"MSSQL");
  cx.Params().SetCommaText(u"SERVER_NAME=db,DATABASE_NAME=tavor,USER_NAME=sa");
  cx.Open();
  rec->Clear();
  try {
    RebuildTableFromReference(cx, &model, u"CUSTOMER", nullptr);
    ADD_FAILURE() << "rebuilt";
  } catch (const ESDBException& e) {
    EXPECT_NE(e.Message().find(u"the table CUSTOMER holds columns that its reference definition lacks: PHONE, Fax;"),
              String::npos)
        << U8(e.Message());
  }
  // Nothing but the catalogue's columns was asked: no foreign key listed or
  // dropped, no table created, no second connexion opened.
  const std::vector<String> statements = rec->Statements();
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_NE(statements[0].find(u"FROM [sys].[columns]"), String::npos) << U8(statements[0]);
  for (const odbc::TAdoRecord& r : rec->Records) EXPECT_EQ(r.What, u"Exec") << U8(r.What);
  cx.Close();
  odbc::SetAdoLinkFactory({});
}

}  // namespace
}  // namespace olvarn
