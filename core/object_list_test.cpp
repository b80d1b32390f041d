/*
 * Exercises the object list and the typed value lists through their stored forms and their editing
 * operations. Lists are saved with SaveToString and read back with LoadFromString or a
 * TBinaryReader, then compared byte for byte against hex strings built with FromHex and ToHex.
 * Damaged input is fed in, and the class and message of each exception are checked. The list
 * destructors free no items, so items placed in object lists are freed with Clean or CleanFree
 * before the test ends.
 */
#include "core/object_list.h"

#include <gtest/gtest.h>

#include "core/binary_filer.h"
#include "core/test_support/persistent.h"
#include "core/streams.h"

namespace olvarn {
namespace {

using testing_support::FromHex;
using testing_support::TPersistTestItem;
using testing_support::TPersistTestOther;
using testing_support::ToHex;

std::string HexOf(std::string_view ascii) { return ToHex(ascii); }

// The stored form of: item a/1, item b/2, other(true), null, item c/3.
std::string MixedListHex() {
  // The entries match FillMixed one for one. The second TPersistTestItem is stored by class
  // identifier rather than by name, because its class was already named for the first entry.
  return "02 00 01 06 10 " + HexOf("TPersistTestItem") + " 02 01 06 01 61 02 01" +
         " 02 00 02 01 06 01 62 02 02" + " 06 11 " + HexOf("TPersistTestOther") + " 02 00 09" +
         " 08 02 00" + " 02 00 02 01 06 01 63 02 03 00";
}

// The list takes the items over. Each caller frees them with Clean.
void FillMixed(TObjectList& list) {
  list.Add(new TPersistTestItem(u"a", 1));
  list.Add(new TPersistTestItem(u"b", 2));
  auto* o = new TPersistTestOther;
  o->Flag = true;
  list.Add(o);
  list.Add(nullptr);
  list.Add(new TPersistTestItem(u"c", 3));
}

}  // namespace

TEST(ObjectListTest, StoresClassNameThenClassIdAndReadsBackNewInstances) {
  TObjectList list;
  FillMixed(list);
  RawByteString stored = list.SaveToString();
  EXPECT_EQ(ToHex(stored), MixedListHex());

  TObjectList back;
  // Reading creates new instances, and the list that holds them owns them.
  back.LoadFromString(FromHex(MixedListHex()));
  ASSERT_EQ(back.Count(), 5);
  EXPECT_FALSE(back.Shared());
  EXPECT_EQ(static_cast<TPersistTestItem*>(back[1])->Name, u"b");
  EXPECT_TRUE(static_cast<TPersistTestOther*>(back[2])->Flag);
  EXPECT_EQ(back[3], nullptr);
  EXPECT_EQ(static_cast<TPersistTestItem*>(back[4])->Amount, 3);
  EXPECT_EQ(back[4]->ClassName(), u"TPersistTestItem");
  // Saving what was read gives exactly the first stored form again, so the round trip is stable.
  EXPECT_EQ(back.SaveToString(), stored);

  // The hook sees each new item before it reads itself.
  TBlockStringStream s(stored);
  TBinaryReader reader(&s, 16384);
  int hooked = 0;
  TObjectList hookedList;
  hookedList.ReadFromFilerWithHook(reader, [&](TVirtualConstructedObject* item) {
    if (auto* t = dynamic_cast<TPersistTestItem*>(item)) {
      EXPECT_TRUE(t->Name.empty());
    }
    ++hooked;
  });
  // Four, not five: the null entry creates no item, so the hook is not called for it.
  EXPECT_EQ(hooked, 4);
  // None of the three list destructors frees items, so each owning list is cleaned here.
  hookedList.Clean();
  back.Clean();
  list.Clean();
}

// Every case must raise. A load that returns normally is reported under the case's description.
TEST(ObjectListTest, HostileStoredListsRaiseTheirReadErrors) {
  const std::string item = " 06 10 " + HexOf("TPersistTestItem") + " 02 01 06 01 61 02 01";
  struct {
    const char* what;
    std::string hex;
    ExceptClass error;
    const char16_t* message;
  } cases[] = {
      {"class id equal to the classes seen", "02 00 01" + item + " 02 01 02 01 06 00 02 00 00",
       &Exception::StaticClass(), u" ObjectList detected a broken item persistence."},
      {"class id without any class", "02 00 01 02 00 00", &Exception::StaticClass(),
       u" ObjectList detected a broken item persistence."},
      {"raw value taken as an address", "02 00 01 08 04 78 56 34 12 00", &Exception::StaticClass(),
       u" ObjectList detected a broken item persistence."},
      {"64-bit tag", "02 00 01 13 00 00 00 00 00 00 00 00 00", &Exception::StaticClass(),
       u" ObjectList detected a broken item persistence."},
      {"class outside the object model", "02 00 01 06 0C " + HexOf("TXStringList") + " 00",
       &Exception::StaticClass(), u" ObjectList detected a broken item persistence."},
      {"unknown class", "02 00 01 06 04 " + HexOf("TNop") + " 00", &EClassNotFound::StaticClass(), nullptr},
      {"unknown version", "02 01 01 00", &EFilerException::StaticClass(),
       u"ObjectList.ReadFromFiler : unknown archive version 1"},
      {"truncated item", "02 00 01" + item.substr(0, item.size() - 6), &EReadError::StaticClass(), nullptr},
      {"missing list end", "02 00 01" + item, &EReadError::StaticClass(), nullptr},
  };
  for (const auto& c : cases) {
    TObjectList list;
    try {
      list.LoadFromString(FromHex(c.hex));
      // Reached only when LoadFromString accepted the damaged bytes.
      ADD_FAILURE() << c.what;
    } catch (const Exception& e) {
      EXPECT_EQ(e.ClassType(), c.error) << c.what << ": " << e.what();
      if (c.message) {
        EXPECT_EQ(e.Message(), c.message) << c.what;
      }
    }
    list.Clean();  // items read before the fault stay and are freed here
  }

  // A nested list whose read fails frees the items it had read (the leak
  // checker of the test build sees any that stay).
  {
    // The inner list reads one good item and then meets a tag that the object list refuses.
    const std::string broken = "02 00 01 06 0B " + HexOf("TObjectList") + " 02 00 01" + item + " 13 00 00 00 00 00 00 00 00";
    TObjectList outer;
    EXPECT_THROW(outer.LoadFromString(FromHex(broken)), Exception);
    // The broken inner list never reached add, so the outer list holds nothing to free.
    EXPECT_EQ(outer.Count(), 0);
    outer.Clean();
  }

  // Lists nested without end are refused before the stack runs out.
  std::string nested;
  // Each repeat opens another list and never closes it, giving 5000 levels of nesting.
  for (int i = 0; i < 5000; ++i) nested += "02 00 01 06 0B " + HexOf("TObjectList") + " ";
  TObjectList deep;
  EXPECT_THROW(deep.LoadFromString(FromHex(nested)), Exception);
  deep.Clean();
}

TEST(ObjectListTest, OwnershipSharingAndGrowth) {
  TObjectList list;
  for (int i = 0; i < 9; ++i) list.Add(nullptr);
  // The object list grows differently from the value lists: it reaches 20 after nine adds, where
  // TIntegerList reaches 18.
  EXPECT_EQ(list.Capacity(), 20);
  EXPECT_EQ(list.AddList(nullptr), 0);
  EXPECT_EQ(list.Count(), 9);
  // Pack drops the null entries, so all nine go and the count falls to 0.
  list.Pack();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Pop(), nullptr);

  int destroyed = 0;
  auto make = [&](const char16_t* n) {
    auto* t = new TPersistTestItem(n, 0);
    // Each destroyed item adds one to destroyed, which shows exactly when an item is freed.
    t->Destroyed = &destroyed;
    return t;
  };
  {
    TObjectList owning;
    owning.Add(make(u"a"));
    owning.Add(make(u"b"));
    // Held by a unique_ptr. Destroying it at the end of the block frees nothing, since its items
    // belong to owning.
    auto shared = TObjectList::CreateShared();
    shared->AddList(&owning);
    try {
      shared->Clean();
      FAIL();
    } catch (const EListErrorSharedViolation& e) {
      EXPECT_EQ(e.Message(), u"TObjectList is a SHARED list, item destruction is NOT allowed.");
    }
    EXPECT_THROW(shared->DeleteAndFree(0), EListErrorSharedViolation);
    // The refused Clean and DeleteAndFree left both entries in place.
    EXPECT_EQ(shared->Count(), 2);

    // Assign from a shared list of the exact class shares the same items.
    TObjectList copy;
    copy.Assign(shared.get());
    // The source is shared and of the exact class, so copy holds the same pointers and is shared
    // too.
    EXPECT_TRUE(copy.Shared());
    EXPECT_EQ(copy[0], owning[0]);

    // A deep copy makes new instances and owns them.
    TObjectList deep;
    deep.Assign(&owning);
    EXPECT_FALSE(deep.Shared());
    EXPECT_NE(deep[0], owning[0]);
    EXPECT_EQ(static_cast<TPersistTestItem*>(deep[1])->Name, u"b");
    deep.Clean();
    // The copies went through the stored form, so their Destroyed pointers are not set and freeing
    // them counts nothing.
    EXPECT_EQ(destroyed, 0);  // the copies had no counter

    // Assign from itself keeps the items; from another class leaves them.
    owning.Assign(&owning);
    TIntegerList ints;
    // A TIntegerList is not a TObjectList, so the deep copy is refused and owning keeps its two
    // items.
    EXPECT_THROW(owning.Assign(&ints), EConvertError);
    EXPECT_EQ(owning.Count(), 2);
    EXPECT_EQ(destroyed, 0);
    TObjectList* raw = new TObjectList;
    raw->AddList(&owning);
    // Clear only drops the entries and frees nothing. From here the items are held only by raw.
    owning.Clear();
    // The destructor of an owning list frees nothing; CleanFree does.
    TObjectList::CleanFree(raw);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(destroyed, 2);
  }
}

// Clean must cope with items whose destructors remove them from the same list while it is being
// emptied.
TEST(ObjectListTest, CleanSurvivesItemsThatLeaveTheListWhenFreed) {
  struct TSelfRemoving : public TPersistTestItem {
    TObjectList* Owner = nullptr;
    ~TSelfRemoving() override {
      // Remove is called on the list while Clean is freeing this item.
      if (Owner) Owner->Remove(this);
    }
  };
  TObjectList list;
  for (int i = 0; i < 3; ++i) {
    auto* t = new TSelfRemoving;
    t->Owner = &list;
    list.Add(t);
  }
  list.Clean();
  EXPECT_EQ(list.Count(), 0);
}

TEST(TypedListTest, BinaryFormsAreExact) {
  TIntegerList ints;
  ints.Add(1);
  ints.Add(-1);
  // The exact bytes pin the binary filer's stored form of a 32-bit list holding 1 and -1.
  EXPECT_EQ(ToHex(ints.SaveToString()), "02 02 01 00 00 00 FF FF FF FF");

  TInt64List narrow;
  narrow.Add(-5);
  narrow.Add(7);
  EXPECT_EQ(ToHex(narrow.SaveToString()), "02 02 FB FF FF FF 07 00 00 00");
  TInt64List wide;
  wide.Add(2147483648LL);
  // 2147483648 does not fit in 32 bits, so the stored form differs from the form of the list
  // holding -5 and 7.
  EXPECT_EQ(ToHex(wide.SaveToString()), "09 02 01 00 00 00 80 00 00 00 00");

  TDoubleList doubles;
  doubles.Add(1.0);
  EXPECT_EQ(ToHex(doubles.SaveToString()), "02 01 00 00 00 00 00 00 F0 3F");

  TInt64List back;
  back.LoadFromString(narrow.SaveToString());
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back[0], -5);
  // Loading into a list that already holds values replaces them; back[0] becomes the wide value.
  back.LoadFromString(wide.SaveToString());
  EXPECT_EQ(back[0], 2147483648LL);
  TIntegerList intsBack;
  intsBack.LoadFromString(ints.SaveToString());
  EXPECT_EQ(intsBack[1], -1);
  TDoubleList dBack;
  dBack.LoadFromString(doubles.SaveToString());
  EXPECT_EQ(dBack[0], 1.0);
  TID64List ids;
  ids.Add(MakeID64(5000000000LL));
  TID64List idsBack;
  idsBack.LoadFromString(ids.SaveToString());
  // An identifier above the 32-bit range survives the round trip through TID64List.
  EXPECT_EQ(idsBack[0].ID, 5000000000LL);
  EXPECT_EQ(TInt64List().SaveToString(), FromHex("02 00"));

  // Counts beyond the bytes left or below 0 are refused before allocating.
  for (const char* hex : {"04 FF FF FF 7F 00", "02 FF", "13 00 00 00 00 01 00 00 00"}) {
    // The same three damaged forms are tried on all three value list types, and each must raise
    // EReadError.
    TIntegerList i;
    EXPECT_THROW(i.LoadFromString(FromHex(hex)), EReadError) << hex;
    TInt64List l;
    EXPECT_THROW(l.LoadFromString(FromHex(hex)), EReadError) << hex;
    TDoubleList d;
    EXPECT_THROW(d.LoadFromString(FromHex(hex)), EReadError) << hex;
  }
}

TEST(TypedListTest, AssignAcrossClassesAndEditing) {
  TIntegerList ints;
  for (int i = 0; i < 9; ++i) ints.Add(i);
  // Growth is capacity + capacity/4 + 8. The first add takes 0 to 8. The ninth add finds the list
  // full and takes 8 to 8 + 2 + 8 = 18.
  EXPECT_EQ(ints.Capacity(), 18);
  TInt64List longs;
  longs.Add(0x100000005LL);
  longs.Add(-2);
  // Only the low 32 bits are kept, so 0x100000005 becomes 5 and -2 stays -2.
  ints.Assign(&longs);
  ASSERT_EQ(ints.Count(), 2);
  EXPECT_EQ(ints[0], 5);
  // Each value is sign-extended from 32 bits, so -2 comes back as -2.
  longs.Assign(&ints);
  EXPECT_EQ(longs[1], -2);
  TID64List ids;
  // TID64List accepts a TIntegerList, so the value -2 becomes the identifier -2.
  ids.Assign(&ints);
  EXPECT_EQ(ids[1].ID, -2);

  TDoubleList doubles;
  try {
    ints.Assign(&doubles);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"TIntegerList.Assign : got wrong class type !");
  }
  try {
    longs.Assign(&doubles);
    FAIL();
  } catch (const EConvertError& e) {
    // The two messages differ by one space before the colon. The test pins each one exactly.
    EXPECT_EQ(e.Message(), u"TInt64List.Assign: got wrong class type !");
  }
  // The refused Assign left both values in place.
  EXPECT_EQ(longs.Count(), 2);

  TIntegerList m;
  for (int v : {10, 20, 30}) m.Add(v);
  // 10 is taken out, leaving 20, 30. It is then inserted at index 2 of that shorter list, giving
  // 20, 30, 10.
  m.Move(0, 2);
  EXPECT_EQ((std::vector<int32_t>(m.begin(), m.end())), (std::vector<int32_t>{20, 30, 10}));

  TInt64List t;
  // "1;;2;" splits into "1", "", "2", "", and each empty piece becomes 0, giving 1;0;2;0.
  t.SetAsText(u"1;;2;");
  EXPECT_EQ(t.GetAsText(), u"1;0;2;0");
  // The given separator '|' and the fixed ',' both cut, so 3, 4 and 5 are read.
  t.SetDelimited(u'|', u"3|4,5");
  EXPECT_EQ(t.GetDelimited(u' '), u"3 4 5");
  t.SetAsText(u"");
  EXPECT_EQ(t.Count(), 0);
  EXPECT_THROW(t.SetAsText(u"1;x"), EConvertError);
  // The 1 before the bad piece was already added when "x" raised.
  EXPECT_EQ(t.Count(), 1);
  t.Clear();
  t.AddSeries(3, INT64_MAX, 1);
  // INT64_MAX + 1 wraps to INT64_MIN, and adding 1 more gives INT64_MIN + 1.
  EXPECT_EQ(t[2], INT64_MIN + 1);
}

}  // namespace olvarn
