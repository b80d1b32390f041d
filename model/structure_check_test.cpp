// The structure check as a table of small models: the first message shown and
// the result, and the creation order it computes.
#include <gtest/gtest.h>

#include <functional>

#include "core/app_services.h"
#include "core/code_page.h"
#include "model/structure_model.h"
#include "model/test_support/structure_sample.h"

namespace olvarn {
namespace {

using namespace testsupport;

// A model with the domain D and a table named `name` with its key ID.
TDBTable* KeyedTable(TDBGen& m, const String& name) {
  // The domain D is added only when the model has none, so several keyed tables share one domain.
  if (m.Domains.empty()) AddDomain(m, u"D", u"INTEGER");
  TDBTable* t = AddTable(m, name);
  AddField(*t, u"ID", u"D", "PN");
  return t;
}

// One model builder, the expected result of CheckDB and the expected boxes.
struct CheckCase {
  const char* title;
  std::function<void(TDBGen&)> build;
  bool errors;
  // The boxes shown, in order (the last one ends the check when errors is true).
  std::vector<const char16_t*> messages;
};

TEST(StructureCheck, Models) {
  // Each case builds a fresh model and expects exactly the listed boxes. Pairs such as "Order" and
  // "ORDERS", or "GROUP_COMMIT_" and "GROUP_COMMIT", show that only whole reserved words count.
  const CheckCase cases[] = {
      {"empty model", [](TDBGen&) {}, false, {}},
      {"reserved table name", [](TDBGen& m) { KeyedTable(m, u"Order"); }, true,
       {u"Table name : Order is a reserved Keyword !"}},
      {"ORDERS is no reserved word", [](TDBGen& m) { KeyedTable(m, u"ORDERS"); }, false, {}},
      {"reserved field name",
       [](TDBGen& m) { AddField(*KeyedTable(m, u"T"), u"GROUP_COMMIT_", u"D"); }, true,
       {u"Field name : GROUP_COMMIT_ is a reserved Keyword !\r\n(table T)"}},
      {"GROUP_COMMIT is no reserved word",
       [](TDBGen& m) { AddField(*KeyedTable(m, u"T"), u"GROUP_COMMIT", u"D"); }, false, {}},
      {"reserved domain name", [](TDBGen& m) { AddDomain(m, u"date", u"DATE"); }, true,
       {u"Domain name : date is a reserved Keyword !"}},
      {"duplicate domain",
       [](TDBGen& m) {
         AddDomain(m, u"D", u"INTEGER");
         // A second domain differing only in letter case counts as a duplicate, and the message
         // names the first one.
         AddDomain(m, u"d", u"INTEGER");
       },
       true, {u"Duplicate domain name : D"}},
      {"duplicate table", [](TDBGen& m) {
         KeyedTable(m, u"T");
         KeyedTable(m, u"t");
       }, true,
       {u"Duplicate table name : T"}},
      {"duplicate field", [](TDBGen& m) { AddField(*KeyedTable(m, u"T"), u"id", u"D"); }, true,
       {u"Duplicate field name(s) in table : T"}},
      {"undefined domain (exact match)", [](TDBGen& m) { AddField(*KeyedTable(m, u"T"), u"X", u"d"); }, true,
       {u"Undefined domain d in table : T"}},
      {"no key",
       [](TDBGen& m) {
         AddDomain(m, u"D", u"INTEGER");
         AddField(*AddTable(m, u"T"), u"X", u"D");
       },
       true, {u"No primary key defined in table : T"}},
      {"two keys", [](TDBGen& m) { AddField(*KeyedTable(m, u"T"), u"K2", u"D", "P"); }, true,
       {u"Multiple primary keys in table : T"}},
      {"two indexes of one name in one table",
       [](TDBGen& m) {
         TDBTable* t = KeyedTable(m, u"T");
         AddIndex(*t, u"I", {u"ID"});
         // Two index names in one table that differ only in case are reported as a pair of that
         // same table.
         AddIndex(*t, u"i", {u"ID"});
       },
       true, {u"Duplicate index name between tables : T and T"}},
      {"index on a field in another letter case",
       [](TDBGen& m) { AddIndex(*KeyedTable(m, u"T"), u"I", {u"id"}); }, true,
       {u"Index I in table T indexes unknown field id. Removed.", u"Index without indexed fields in table : T"}},
      {"undefined reference", [](TDBGen& m) { AddField(*KeyedTable(m, u"T"), u"R", u"D", "", u"NONE"); }, true,
       {u"Undefined reference to NONE in field R of table T"}},
      {"self reference", [](TDBGen& m) { AddField(*KeyedTable(m, u"T"), u"PARENT", u"D", "", u"t"); }, false, {}},
      {"circular references",
       [](TDBGen& m) {
         // A and B refer to each other while FREE refers to nothing; FREE is resolved and only A
         // and B are listed.
         AddField(*KeyedTable(m, u"A"), u"B_ID", u"D", "", u"B");
         KeyedTable(m, u"FREE");
         AddField(*KeyedTable(m, u"B"), u"A_ID", u"D", "", u"A");
       },
       true, {u"Circular Reference(s) found on table(s) :\r\n-> A\r\n-> B"}},
      {"unique field with its own index",
       [](TDBGen& m) {
         TDBTable* t = KeyedTable(m, u"T");
         AddField(*t, u"CODE", u"D", "U");
         AddIndex(*t, u"I_CODE", {u"CODE"});
       },
       true, {u"Duplicate indexing for : CODE (T)\r\nand index I_CODE"}},
      {"case-insensitive index of two fields",
       [](TDBGen& m) {
         TDBTable* t = KeyedTable(m, u"T");
         AddField(*t, u"X", u"D");
         AddIndex(*t, u"I_CI", {u"ID", u"X"}, false, true, true);
       },
       true, {u"Case insensitive index using more or less than one field : I_CI (T)\r\n"}},
  };
  // Each case installs a hook that records the error boxes in shown instead of displaying them.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<String> shown;
    TDialogHooks hooks;
    hooks.ErrorDlg = [&](const String& m) { shown.push_back(m); };
    SetDialogHooks(hooks);
    TDBGen m;
    c.build(m);
    std::vector<TDBTable*> order;
    // CheckDB returns true when it found an error.
    EXPECT_EQ(m.CheckDB(&order), c.errors);
    // Clears the recording hook before the next case installs its own.
    SetDialogHooks({});
    std::vector<String> expected(c.messages.begin(), c.messages.end());
    EXPECT_EQ(shown, expected);
  }
}

TEST(StructureCheck, CreationOrderAndReservedWords) {
  auto shop = SampleShopModel();
  std::vector<TDBTable*> shopOrder;
  EXPECT_FALSE(shop->CheckDB(&shopOrder));
  // The sample model's tables are expected in the order second, third, first.
  EXPECT_EQ(shopOrder, (std::vector<TDBTable*>{shop->Tables[1].get(), shop->Tables[2].get(), shop->Tables[0].get()}));

  TDBGen m;
  // B refers to A by the lower-case name "a" and comes first in the list, so A is resolved first
  // and the reference matches regardless of case.
  AddField(*KeyedTable(m, u"B"), u"A_ID", u"D", "", u"a");
  KeyedTable(m, u"A");
  std::vector<TDBTable*> order;
  EXPECT_FALSE(m.CheckDB(&order));
  EXPECT_EQ(order, (std::vector<TDBTable*>{m.Tables[1].get(), m.Tables[0].get()}));

  EXPECT_TRUE(IsReservedWord(u"order"));
  EXPECT_TRUE(IsReservedWord(u"YEARDAY"));
  EXPECT_FALSE(IsReservedWord(u""));
  EXPECT_FALSE(IsReservedWord(u"ORD"));  // whole words only
  // A name holding quotes and a comma is searched as it stands; this one is not found because
  // ACCESS opens the list with nothing before its quote.
  EXPECT_FALSE(IsReservedWord(u"\", \"ACCESS"));
}

// The flags of resolved tables are as many as the tables: a model beyond the
// old fixed table of 2048 is checked completely.
TEST(StructureCheck, LargeModel) {
  TDBGen m;
  // Each table refers to the one before it, so a single pass resolves all 2050 in list order and
  // the last table comes last.
  for (int i = 0; i < 2050; ++i) {
    TDBTable* t = KeyedTable(m, u"T" + IntToStr(i));
    if (i > 0) AddField(*t, u"PREV", u"D", "", u"T" + IntToStr(i - 1));
  }
  std::vector<TDBTable*> order;
  EXPECT_FALSE(m.CheckDB(&order));
  ASSERT_EQ(order.size(), 2050u);
  EXPECT_EQ(order.back(), m.Tables.back().get());
}

}  // namespace
}  // namespace olvarn
