/*
 * Checks that TGenericObjectList stores exactly the bytes of a TObjectList holding the same items,
 * reloads them, and refuses stored items of another class. It also checks that the add and remove
 * hooks run, that a non-owning list frees nothing, and that capacity grows as twice the old value
 * plus eight.
 */
#include "core/generic_object_list.h"

#include <gtest/gtest.h>

#include "core/test_support/persistent.h"

namespace olvarn {

using testing_support::TPersistTestItem;
using testing_support::TPersistTestOther;
using testing_support::ToHex;

// Gives this instantiation its class record, whose name ClassName reports.
OLVARN_IMPLEMENT_GENERIC_OBJECT_LIST(testing_support::TPersistTestItem, "TGenericObjectList<TPersistTestItem>")

namespace {
// Clears in its own destructor because the base destructor runs after these hook overrides are
// gone, and would not count the removals.
struct TCountingList : TGenericObjectList<TPersistTestItem> {
  using TGenericObjectList::TGenericObjectList;
  ~TCountingList() override { Clear(); }
  int Added = 0, Removed = 0;
  void ItemAdded(TPersistTestItem*) override { ++Added; }
  void ItemRemoved(TPersistTestItem*) override { ++Removed; }
};
}  // namespace

TEST(GenericObjectListTest, StoresTheObjectListFormAndChecksItemTypes) {
  TGenericObjectList<TPersistTestItem> list;
  list.Add(new TPersistTestItem(u"a", 1));
  list.Add(nullptr);
  TObjectList plain;
  plain.Add(new TPersistTestItem(u"a", 1));
  plain.Add(nullptr);
  // The nullptr slot is stored as well and comes back as nullptr.
  EXPECT_EQ(list.SaveToString(), plain.SaveToString());
  plain.Clean();
  EXPECT_EQ(list.ClassName(), u"TGenericObjectList<TPersistTestItem>");

  TGenericObjectList<TPersistTestItem> back;
  back.LoadFromString(list.SaveToString());
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.Item(0)->Name, u"a");
  EXPECT_EQ(back.Item(1), nullptr);
  EXPECT_THROW(back.Item(2), EListError);
  EXPECT_THROW(back.Item(-1), EListError);

  TObjectList wrong;
  wrong.Add(new TPersistTestOther);
  // The stored item is a TPersistTestOther, which the typed list rejects while reading.
  EXPECT_THROW(back.LoadFromString(wrong.SaveToString()), Exception);
  wrong.Clean();

  auto clone = CreateClone(&list);
  EXPECT_EQ(clone->Item(0)->Amount, 1);
}

TEST(GenericObjectListTest, NotOwningListsCallTheRemovedHookButFreeNothing) {
  int destroyed = 0;
  TPersistTestItem a, b;
  a.Destroyed = b.Destroyed = &destroyed;
  TCountingList list(TGenericObjectList<TPersistTestItem>::kNotOwning);
  list.Add(&a);
  list.Add(&b);
  // The first Add grows the capacity from 0 to 0*2+8 = 8.
  EXPECT_EQ(list.Capacity(), 8);
  list.Clear();
  EXPECT_EQ(list.Added, 2);
  EXPECT_EQ(list.Removed, 2);
  EXPECT_EQ(destroyed, 0);

  TCountingList owning;
  for (int i = 0; i < 9; ++i) {
    auto* t = new TPersistTestItem;
    t->Destroyed = &destroyed;
    owning.Add(t);
  }
  // The ninth Add finds 8 used and grows to 8*2+8 = 24.
  EXPECT_EQ(owning.Capacity(), 24);
  // Items 8 down to 4 are removed from the end: five hook calls and five deletes.
  owning.SetCount(4);
  EXPECT_EQ(destroyed, 5);
  EXPECT_EQ(owning.Removed, 5);
}

}  // namespace olvarn
