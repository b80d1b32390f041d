/*
 * Tests TXThreadList. Pop on an empty list returns without taking the lock, and the lock is
 * re-entrant for the thread that holds it. Concurrent Add and Pop lose or repeat no item. Deleting
 * the list leaves its items, while CleanFree frees them. The last test checks the thread string
 * list's sorted comma text and index results.
 */
#include "core/locked_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/test_support/persistent.h"

namespace olvarn {

using testing_support::TPersistTestItem;

TEST(LockedListTest, PopOfAnEmptyListDoesNotWaitForTheLock) {
  TXThreadList list;
  std::atomic<bool> held{false}, release{false};
  // The holder keeps the lock until the main thread sets release; the main thread waits for held
  // first, so Pop runs while the lock is taken.
  std::thread holder([&] {
    list.LockList();
    held = true;
    while (!release) std::this_thread::yield();
    list.UnLockList();
  });
  while (!held) std::this_thread::yield();
  EXPECT_EQ(list.Pop(), nullptr);  // would hang if it took the lock
  release = true;
  holder.join();

  // The holder of the lock may call the locked operations again.
  TObject* item = new TPersistTestItem;
  TObjectList* inner = list.LockList();
  inner->Add(item);
  // Remove takes the lock again in the thread that already holds it and sees the item added
  // through the inner list.
  list.Remove(item);
  EXPECT_EQ(inner->Count(), 0);
  list.UnLockList();
  delete item;
}

TEST(LockedListTest, TwoThreadsPushAndPopEveryItemOnce) {
  TXThreadList list;
  constexpr int kItems = 2000;
  // The vector owns the items, so the list must never free them; Pop only hands back pointers.
  std::vector<TPersistTestItem> items(kItems);
  std::atomic<int> popped{0};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (auto& i : items) list.Add(&i);
    done = true;
  });
  std::thread consumer([&] {
    for (;;) {
      TObject* o = list.Pop();
      if (o) {
        ++popped;
        continue;
      }
      // done is set only after the last Add, so an empty list after that means every item was
      // popped.
      if (done && list.IsEmpty()) break;
      std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(popped.load(), kItems);
}

TEST(LockedListTest, DestroyingLeavesItemsAndCleanFreeFreesThem) {
  int destroyed = 0;
  auto* list = new TXThreadList;
  auto* a = new TPersistTestItem(u"a", 1);
  auto* b = new TPersistTestItem(u"b", 2);
  a->Destroyed = b->Destroyed = &destroyed;
  list->Add(a);
  list->Add(b);
  // Deleting the list leaves a and b alive; they are reused in a second list below.
  delete list;
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(a->Name, u"a");

  list = new TXThreadList;
  list->Add(a);
  list->Add(b);
  TXThreadList::CleanFree(list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(destroyed, 2);

  TXThreadStringList strings;
  strings.SetCommaText(u"b,a");
  strings.SetSorted(true);
  EXPECT_EQ(strings.CommaText(), u"a,b");
  strings.Add(u"c");
  // After sorting, the list reads a,b,c, so "a" is removed from index 0, which Remove returns.
  EXPECT_EQ(strings.Remove(u"a"), 0);
  EXPECT_EQ(strings.CommaText(), u"b,c");
}

}  // namespace olvarn
