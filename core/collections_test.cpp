/*
 * Tests for the list containers: an owning object list, a value list, a list of named values, the
 * index-based QuickSort, a ring-buffer queue and a doubly linked list. Each test drives one
 * container through growth, shrinking, moves and out-of-range calls, then checks contents, counts
 * and capacities against fixed expectations or a plain std::vector model. ListErrorOf turns an
 * EListError into its message so the expected text, offending index included, can be compared
 * directly. TTracked objects write their id into a shared vector when destroyed, which shows
 * exactly when and in what order an owning list frees its items.
 */
#include "core/collections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/format.h"

namespace olvarn {
namespace {

// Runs f and returns the message of any EListError it throws. Other exception types pass through
// to the test. When f returns normally the result is the "<no exception>" marker, so a missing
// error shows up as a failed string comparison rather than a crash.
template <class F>
String ListErrorOf(F&& f) {
  try {
    f();
  } catch (const EListError& e) {
    return e.Message();
  }
  return u"<no exception>";
}

// Records the order in which items die.
struct TTracked {
  // The deaths vector is held by reference, so it must outlive every TTracked that points to it.
  // Each destructor appends its id, so the vector records the order in which items were freed.
  TTracked(int id, std::vector<int>& deaths) : FId(id), FDeaths(deaths) {}
  ~TTracked() { FDeaths.push_back(FId); }
  int FId;
  std::vector<int>& FDeaths;
};

// Nine adds each return the new item's index, equal to i, and leave capacity at 24. Clear then
// frees the items from the last to the first while keeping that capacity.
TEST(SimpleObjectList, GrowsClearsAndFreesFromTheEnd) {
  std::vector<int> deaths;
  TSimpleObjectList<TTracked> list;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(list.Add(new TTracked(i, deaths)), i);
  EXPECT_EQ(list.Capacity(), 24);
  list.Clear();
  EXPECT_EQ(deaths, (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 24);
}

// Each error message carries the offending index. On an empty list GetFirst reports index 0, and
// Insert at 1 fails because only 0..Count is a valid insert position.
TEST(SimpleObjectList, IndexErrorsExtractAndCapacity) {
  std::vector<int> deaths;
  TSimpleObjectList<TTracked> list;
  EXPECT_EQ(ListErrorOf([&] { list.GetItem(-1); }), u"Index de liste hors limites (-1)");
  EXPECT_EQ(ListErrorOf([&] { list.GetFirst(); }), u"Index de liste hors limites (0)");
  EXPECT_EQ(ListErrorOf([&] { list.Insert(1, nullptr); }), u"Index de liste hors limites (1)");
  for (int i = 0; i < 5; ++i) list.Add(new TTracked(i, deaths));
  list.Insert(0, new TTracked(9, deaths));
  EXPECT_EQ(list.GetFirst()->FId, 9);
  EXPECT_EQ(list.GetLast()->FId, 4);
  EXPECT_EQ(ListErrorOf([&] { list.Extract(6); }), u"Index de liste hors limites (6)");

  // Extract removes the item without freeing it, so ownership passes to the caller, and the
  // deletes further down are required.
  TTracked* extracted = list.Extract(0);
  EXPECT_EQ(extracted->FId, 9);
  EXPECT_TRUE(deaths.empty());  // alive, no longer owned
  // Extracting by pointer an item that is not in the list returns nullptr and changes nothing.
  EXPECT_EQ(list.Extract(extracted), nullptr);
  // After the first extract the list holds ids [0, 1, 2, 3, 4], so this takes id 1 and leaves [0,
  // 2, 3, 4].
  TTracked* second = list.GetItem(1);
  EXPECT_EQ(list.Extract(second), second);
  EXPECT_EQ(list.IndexOf(second), -1);
  delete extracted;
  delete second;
  // Cleared so that only the frees caused by SetCapacity are recorded.
  deaths.clear();

  // [0, 2, 3, 4] -> capacity 2 frees the last two, last first.
  list.SetCapacity(2);
  EXPECT_EQ(deaths, (std::vector<int>{4, 3}));
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Capacity(), 2);
  // Growing the count past capacity raises capacity exactly to the new count, 4 here.
  list.SetCount(4);  // new slots are null
  EXPECT_EQ(list.Capacity(), 4);
  EXPECT_EQ(list.GetItem(3), nullptr);
}

// Leaving the scope destroys the list, which frees its items last first: 2, then 1.
TEST(SimpleObjectList, DestructorFreesItems) {
  std::vector<int> deaths;
  {
    TSimpleObjectList<TTracked> list;
    list.Add(new TTracked(1, deaths));
    list.Add(new TTracked(2, deaths));
  }
  EXPECT_EQ(deaths, (std::vector<int>{2, 1}));
}

TEST(SimpleList, InsertDeleteMoveExchange) {
  TSimpleList<String> list;
  for (const char16_t* s : {u"a", u"b", u"c", u"d"}) list.Add(s);
  list.Insert(4, u"e");
  // The value comes from the list's own storage. The expected c at the front checks that it
  // survives the shift and growth done by the insert.
  list.Insert(0, list.GetItem(2));  // a value of the list itself
  auto items = [&] { return std::vector<String>(list.begin(), list.end()); };
  EXPECT_EQ(items(), (std::vector<String>{u"c", u"a", u"b", u"c", u"d", u"e"}));
  list.Delete(0);
  list.Move(0, 3);  // a goes to 3, b c d move down
  EXPECT_EQ(items(), (std::vector<String>{u"b", u"c", u"d", u"a", u"e"}));
  // The item at 4 (e) moves to 1, and c, d, a each shift up by one.
  list.Move(4, 1);
  EXPECT_EQ(items(), (std::vector<String>{u"b", u"e", u"c", u"d", u"a"}));
  list.Exchange(0, 4);
  EXPECT_EQ(items(), (std::vector<String>{u"a", u"e", u"c", u"d", u"b"}));
  // These failed calls must leave the list untouched; the count check below confirms 5 items
  // remain.
  EXPECT_EQ(ListErrorOf([&] { list.Move(0, 5); }), u"Index de liste hors limites (5)");
  EXPECT_EQ(ListErrorOf([&] { list.Delete(5); }), u"Index de liste hors limites (5)");
  EXPECT_EQ(ListErrorOf([&] { list.Exchange(-2, 0); }), u"Index de liste hors limites (-2)");
  EXPECT_EQ(list.Count(), 5);

  // Growing from 5 to 7 items gives capacity 8, and the new slots hold empty strings.
  list.SetCount(7);
  EXPECT_EQ(list.Capacity(), 8);
  EXPECT_EQ(list.GetItem(6), u"");
  // Shrinking capacity below the count also cuts the items down to the first two.
  list.SetCapacity(2);
  EXPECT_EQ(items(), (std::vector<String>{u"a", u"e"}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Unlike the object list, Clear here drops capacity to 0.
  EXPECT_EQ(list.Capacity(), 0);
}

// IndexOfName ignores case, accented capitals included. It returns the first of equal names, finds
// the empty name, and rejects a mere prefix.
TEST(SimpleNamedList, IndexOfNameAndSort) {
  TSimpleNamedList<int> list;
  list.Add(u"ZETA", 1);
  list.Add(u"\u00C9T\u00C9", 2);
  list.Add(u"alpha", 3);
  list.Add(u"Alpha", 4);
  list.Add(u"", 5);
  EXPECT_EQ(list.IndexOfName(u"zeta"), 0);
  EXPECT_EQ(list.IndexOfName(u"\u00E9t\u00E9"), 1);
  EXPECT_EQ(list.IndexOfName(u"ALPHA"), 2);  // the first of repeated names
  EXPECT_EQ(list.IndexOfName(u""), 4);
  EXPECT_EQ(list.IndexOfName(u"alph"), -1);
  // After sorting, names are only checked to be non-decreasing under CompareText, because the
  // order of alpha and Alpha is not fixed. The empty name comes first, and ÉTÉ sorts after ZETA.
  list.Sort();
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.GetName(0), u"");
  EXPECT_EQ(list.GetValue(0), 5);
  for (int i = 1; i < list.Count(); ++i) EXPECT_LE(CompareText(list.GetName(i - 1), list.GetName(i)), 0);
  EXPECT_EQ(list.GetName(4), u"\u00C9T\u00C9");
}

// Values below 20 give many duplicates. QuickSort sees only the bounds (0 and n − 1, so −1 for an
// empty vector), a three-way compare callback and a swap callback on indices. Its result is
// checked against std::sort in both directions.
TEST(GenericQuickSort, SortsBothDirectionsWithIndexOperations) {
  std::mt19937 rng(3);
  for (int n : {0, 1, 2, 3, 17, 500}) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int& x : v) x = static_cast<int>(rng() % 20);
    for (bool ascending : {true, false}) {
      std::vector<int> w = v;
      QuickSort(
          0, n - 1, ascending, [&](int i, int j) { return (w[i] > w[j]) - (w[i] < w[j]); },
          [&](int i, int j) { std::swap(w[i], w[j]); });
      std::vector<int> expected = v;
      if (ascending)
        std::sort(expected.begin(), expected.end());
      else
        std::sort(expected.begin(), expected.end(), std::greater<>());
      EXPECT_EQ(w, expected) << n << " " << ascending;
    }
  }
}

TEST(SimpleQueue, WrappedItemsSurviveGrowth) {
  TSimpleQueue<int> q;
  // Dequeuing from an empty queue raises an EListError with this message.
  EXPECT_EQ(ListErrorOf([&] { q.DeQueue(); }), u"Unbalanced operation: DeQueue");
  for (int i = 0; i < 8; ++i) q.EnQueue(i);
  EXPECT_EQ(q.Capacity(), 8);
  // Move the read position so that the stored items wrap around the end.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.DeQueue(), i);
  // These five enqueues fill all 8 slots, with the newer items stored past the end and wrapping to
  // the front.
  for (int i = 8; i < 13; ++i) q.EnQueue(i);
  EXPECT_EQ(q.Count(), 8);
  EXPECT_EQ(q.Capacity(), 8);
  // A ninth item on a full queue grows capacity to 24. The dequeues of 5..29 below confirm that
  // the wrapped items were kept in order.
  q.EnQueue(13);
  EXPECT_EQ(q.Capacity(), 24);
  for (int i = 14; i < 30; ++i) q.EnQueue(i);
  for (int i = 5; i < 30; ++i) ASSERT_EQ(q.DeQueue(), i);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_THROW(q.DeQueue(), EListError);
}

// The model is a vector plus a head index. A dequeue happens only when the model is non-empty, and
// about two steps in three enqueue.
TEST(SimpleQueue, RandomOperationsKeepOrder) {
  std::mt19937 rng(11);
  TSimpleQueue<String> q;
  std::vector<String> model;
  size_t head = 0;
  for (int step = 0; step < 5000; ++step) {
    if (rng() % 3 != 0 || head == model.size()) {
      model.push_back(ToString16(std::to_string(step)));
      q.EnQueue(model.back());
    } else {
      ASSERT_EQ(q.DeQueue(), model[head++]);
    }
    ASSERT_EQ(q.Count(), static_cast<int>(model.size() - head));
  }
}

TEST(SimpleLinkedList, LinksAndExtracts) {
  TSimpleLinkedList<int> list;
  auto* a = list.AddLast(1);
  EXPECT_EQ(list.First(), a);
  EXPECT_EQ(list.Last(), a);
  // Extracting the only item clears both ends of the list and the item's owner.
  a->Extract();  // the only item
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(a->Owner(), nullptr);

  a->AddLast(list);
  auto* b = list.AddLast(2);
  auto* c = list.AddFirst(0);
  // Walks the list both forwards and backwards and requires the same sequence and a length equal
  // to Count, which checks the Next/Prev links.
  auto values = [](const TSimpleLinkedList<int>& l) {
    std::vector<int> v;
    for (auto* i = l.First(); i; i = i->Next()) v.push_back(i->Value());
    std::vector<int> back;
    for (auto* i = l.Last(); i; i = i->Prev()) back.insert(back.begin(), i->Value());
    EXPECT_EQ(v, back);
    EXPECT_EQ(static_cast<int>(v.size()), l.Count());
    return v;
  };
  EXPECT_EQ(values(list), (std::vector<int>{0, 1, 2}));
  // c moves out of the first position and is inserted after b.
  c->InsertAfter(b);  // after the last: becomes the last
  EXPECT_EQ(list.Last(), c);
  EXPECT_EQ(values(list), (std::vector<int>{1, 2, 0}));
  // Inserting an item after itself leaves the order unchanged.
  c->InsertAfter(c);  // nothing
  EXPECT_EQ(values(list), (std::vector<int>{1, 2, 0}));

  TSimpleLinkedList<int> other;
  auto* x = other.AddLast(9);
  // b is inserted before x, in x's list.
  b->InsertBefore(x);  // leaves its list for the other one
  EXPECT_EQ(values(list), (std::vector<int>{1, 0}));
  EXPECT_EQ(values(other), (std::vector<int>{2, 9}));
  EXPECT_EQ(b->Owner(), &other);

  delete a;  // the destructor takes it out
  EXPECT_EQ(values(list), (std::vector<int>{0}));

  // A detached item is no place to insert at.
  TSimpleLinkedItem<int> detached(5);
  // A rejected insert raises EAssertionFailed and leaves the list unchanged.
  EXPECT_THROW(c->InsertBefore(&detached), EAssertionFailed);
  EXPECT_EQ(values(list), (std::vector<int>{0}));
  detached.AddFirst(other);
  EXPECT_EQ(values(other), (std::vector<int>{5, 2, 9}));
  detached.Extract();  // lives on the stack: taken out before the list frees it
}

}  // namespace
}  // namespace olvarn
