// Small generic containers with predictable growth: an owning object list, a
// value list, a list of named values, a ring-buffer queue and an intrusive
// doubly linked list. None of them is thread-safe.
//
// Every index fault raises EListError "Index de liste hors limites (%d)"
// before anything changes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/types.h"

namespace olvarn {

// Raises the list-index error naming the index.
[[noreturn]] void RaiseListIndexError(int index);
// Raises EListError "Unbalanced operation: %s" with the operation's name.
[[noreturn]] void RaiseUnbalancedOperation(const String& operation);
// The library's case-insensitive text comparison (kept out of line so that
// this header needs no format routines).
int CompareNames(StringView a, StringView b);

// Quicksort over [lo, hi] with the middle element as pivot; compare(i, j)
// and exchange(i, j) work on indexes. The pivot index follows its item
// through the exchanges. Equal items keep no particular order.
template <class Compare, class Exchange>
void QuickSort(int lo, int hi, bool ascending, Compare&& compare, Exchange&& exchange) {
  while (lo < hi) {
    int i = lo, j = hi, p = lo + (hi - lo) / 2;
    do {
      if (ascending) {
        while (compare(i, p) < 0) ++i;
        while (compare(j, p) > 0) --j;
      } else {
        while (compare(i, p) > 0) ++i;
        while (compare(j, p) < 0) --j;
      }
      if (i <= j) {
        if (i != j) exchange(i, j);
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // Recursing into the smaller part keeps the depth logarithmic.
    if (j - lo < hi - i) {
      if (lo < j) QuickSort(lo, j, ascending, compare, exchange);
      lo = i;
    } else {
      if (i < hi) QuickSort(i, hi, ascending, compare, exchange);
      hi = j;
    }
  }
}

namespace detail {
inline int GrownCapacity(int capacity) { return capacity * 2 + 8; }
inline void CheckListIndex(int index, int count) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(count)) RaiseListIndexError(index);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// A list that owns its items: shrinking the count frees the removed ones,
// from the end.
template <class T>
class TSimpleObjectList {
 public:
  TSimpleObjectList() = default;
  TSimpleObjectList(const TSimpleObjectList&) = delete;
  TSimpleObjectList& operator=(const TSimpleObjectList&) = delete;
  ~TSimpleObjectList() { SetCount(0); }

  int Count() const { return FCount; }
  int Capacity() const { return FCapacity; }

  int Add(T* item) {
    if (FCount == FCapacity) Grow();
    FItems[FCount] = item;
    return FCount++;
  }
  void Insert(int index, T* item) {
    if (index < 0 || index > FCount) RaiseListIndexError(index);
    if (FCount == FCapacity) Grow();
    for (int k = FCount; k > index; --k) FItems[k] = FItems[k - 1];
    FItems[index] = item;
    ++FCount;
  }
  T* GetItem(int index) const {
    detail::CheckListIndex(index, FCount);
    return FItems[index];
  }
  T* operator[](int index) const { return GetItem(index); }
  T* GetFirst() const { return GetItem(0); }
  T* GetLast() const { return GetItem(FCount - 1); }

  // Removes the item without freeing it.
  T* Extract(int index) {
    detail::CheckListIndex(index, FCount);
    T* item = FItems[index];
    for (int k = index; k + 1 < FCount; ++k) FItems[k] = FItems[k + 1];
    FItems[--FCount] = nullptr;
    return item;
  }
  // Extracts the item when the list holds it; nullptr otherwise.
  T* Extract(const T* item) {
    const int index = IndexOf(item);
    return index < 0 ? nullptr : Extract(index);
  }
  int IndexOf(const T* item) const {
    for (int k = 0; k < FCount; ++k)
      if (FItems[k] == item) return k;
    return -1;
  }

  // New slots are null; items above n are freed, last first.
  void SetCount(int n) {
    if (n < 0) n = 0;
    if (n > FCapacity) Reallocate(n);
    while (FCount > n) {
      T* item = FItems[FCount - 1];
      FItems[FCount - 1] = nullptr;
      --FCount;
      delete item;
    }
    FCount = n;
  }
  void SetCapacity(int n) {
    if (n < 0) n = 0;
    if (n < FCount) SetCount(n);
    Reallocate(n);
  }
  // Frees every item, last first; the capacity stays.
  void Clear() { SetCount(0); }

  T* const* begin() const { return FItems.data(); }
  T* const* end() const { return FItems.data() + FCount; }

 private:
  void Grow() { Reallocate(detail::GrownCapacity(FCapacity)); }
  void Reallocate(int n) {
    FItems.resize(static_cast<size_t>(n), nullptr);
    FCapacity = n;
  }

  std::vector<T*> FItems;  // its length is the capacity
  int FCount = 0;
  int FCapacity = 0;
};

// ---------------------------------------------------------------------------
// A list of values.
template <class T>
class TSimpleList {
 public:
  int Count() const { return FCount; }
  int Capacity() const { return FCapacity; }

  int Add(const T& value) {
    if (FCount == FCapacity) Grow();
    FItems[FCount] = value;
    return FCount++;
  }
  void Insert(int index, const T& value) {
    if (index < 0 || index > FCount) RaiseListIndexError(index);
    T copy = value;  // value may live in this list
    if (FCount == FCapacity) Grow();
    for (int k = FCount; k > index; --k) FItems[k] = std::move(FItems[k - 1]);
    FItems[index] = std::move(copy);
    ++FCount;
  }
  const T& GetItem(int index) const {
    detail::CheckListIndex(index, FCount);
    return FItems[index];
  }
  T& GetItem(int index) {
    detail::CheckListIndex(index, FCount);
    return FItems[index];
  }
  void SetItem(int index, const T& value) { GetItem(index) = value; }
  const T& operator[](int index) const { return GetItem(index); }
  T& operator[](int index) { return GetItem(index); }

  void Delete(int index) {
    detail::CheckListIndex(index, FCount);
    FItems[index] = T{};
    for (int k = index; k + 1 < FCount; ++k) FItems[k] = std::move(FItems[k + 1]);
    FItems[--FCount] = T{};
  }
  void Move(int oldIndex, int newIndex) {
    detail::CheckListIndex(oldIndex, FCount);
    detail::CheckListIndex(newIndex, FCount);
    if (oldIndex == newIndex) return;
    T item = std::move(FItems[oldIndex]);
    if (oldIndex < newIndex)
      for (int k = oldIndex; k < newIndex; ++k) FItems[k] = std::move(FItems[k + 1]);
    else
      for (int k = oldIndex; k > newIndex; --k) FItems[k] = std::move(FItems[k - 1]);
    FItems[newIndex] = std::move(item);
  }
  void Exchange(int index1, int index2) {
    detail::CheckListIndex(index1, FCount);
    detail::CheckListIndex(index2, FCount);
    std::swap(FItems[index1], FItems[index2]);
  }

  // Raises the capacity to exactly n when needed; frees nothing.
  void SetCount(int n) {
    if (n < 0) n = 0;
    if (n > FCapacity) Reallocate(n);
    for (int k = n; k < FCount; ++k) FItems[k] = T{};
    FCount = n;
  }
  void SetCapacity(int n) {
    if (n < 0) n = 0;
    if (FCount > n) FCount = n;
    Reallocate(n);
  }
  void Clear() { SetCapacity(0); }

  const T* begin() const { return FItems.data(); }
  const T* end() const { return FItems.data() + FCount; }
  T* begin() { return FItems.data(); }
  T* end() { return FItems.data() + FCount; }

 private:
  void Grow() { Reallocate(detail::GrownCapacity(FCapacity)); }
  void Reallocate(int n) {
    FItems.resize(static_cast<size_t>(n));
    FCapacity = n;
  }

  std::vector<T> FItems;  // its length is the capacity
  int FCount = 0;
  int FCapacity = 0;
};

// ---------------------------------------------------------------------------
template <class T>
struct TSimpleNamedItem {
  String Name;
  T Value{};
};

// Values with names; names may repeat and are compared without case.
template <class T>
class TSimpleNamedList : public TSimpleList<TSimpleNamedItem<T>> {
  using Base = TSimpleList<TSimpleNamedItem<T>>;

 public:
  int Add(const String& name, const T& value) { return Base::Add(TSimpleNamedItem<T>{name, value}); }
  int IndexOfName(StringView name) const {
    for (int k = 0; k < Base::Count(); ++k) {
      const String& n = Base::GetItem(k).Name;
      if (n.size() == name.size() && CompareNames(n, name) == 0) return k;
    }
    return -1;
  }
  const String& GetName(int index) const { return Base::GetItem(index).Name; }
  void SetName(int index, const String& name) { Base::GetItem(index).Name = name; }
  const T& GetValue(int index) const { return Base::GetItem(index).Value; }
  T& GetValue(int index) { return Base::GetItem(index).Value; }
  void SetValue(int index, const T& value) { Base::GetItem(index).Value = value; }
  // Ascending by name, without case.
  void Sort() {
    QuickSort(
        0, Base::Count() - 1, true,
        [this](int i, int j) { return CompareNames(GetName(i), GetName(j)); },
        [this](int i, int j) { Base::Exchange(i, j); });
  }
};

// ---------------------------------------------------------------------------
// A first-in first-out queue in a ring buffer.
template <class T>
class TSimpleQueue {
 public:
  int Count() const { return FCount; }
  // The length of the ring buffer.
  int Capacity() const { return static_cast<int>(FItems.size()); }

  void EnQueue(const T& value) {
    if (FCount == Capacity()) {
      T copy = value;  // value may live in this queue
      Resize(detail::GrownCapacity(Capacity()));
      Store(std::move(copy));
    } else {
      Store(value);
    }
  }
  T DeQueue() {
    if (FCount == 0) RaiseUnbalancedOperation(u"DeQueue");
    T value = std::move(FItems[FTail]);
    FItems[FTail] = T{};
    FTail = (FTail + 1) % Capacity();
    --FCount;
    return value;
  }

 private:
  void Store(T value) {
    FItems[FHead] = std::move(value);
    FHead = (FHead + 1) % Capacity();
    ++FCount;
  }
  // Items that wrap around the end keep their place from the end of the buffer.
  void Resize(int length) {
    const int old = Capacity();
    const bool wraps = FTail > FHead || (FTail == FHead && FCount != 0);
    if (length > old) {
      FItems.resize(static_cast<size_t>(length));
      if (wraps) {
        const int shift = length - old;
        for (int k = old - 1; k >= FTail; --k) FItems[k + shift] = std::move(FItems[k]);
        for (int k = FTail; k < FTail + shift; ++k) FItems[k] = T{};
        FTail += shift;
      }
    }
  }

  std::vector<T> FItems;
  int FHead = 0;  // next write slot
  int FTail = 0;  // next read slot
  int FCount = 0;
};

// ---------------------------------------------------------------------------
template <class T>
class TSimpleLinkedList;

// An item of an intrusive doubly linked list; its destructor takes it out of
// its list.
template <class T>
class TSimpleLinkedItem {
 public:
  explicit TSimpleLinkedItem(const T& value) : FValue(value) {}
  TSimpleLinkedItem(const TSimpleLinkedItem&) = delete;
  TSimpleLinkedItem& operator=(const TSimpleLinkedItem&) = delete;
  ~TSimpleLinkedItem() { Extract(); }

  const T& Value() const { return FValue; }
  T& Value() { return FValue; }
  TSimpleLinkedList<T>* Owner() const { return FOwner; }
  TSimpleLinkedItem* Prev() const { return FPrev; }
  TSimpleLinkedItem* Next() const { return FNext; }

  // Takes the item out of its list; nothing for a detached item.
  void Extract() {
    if (!FOwner) return;
    (FPrev ? FPrev->FNext : FOwner->FFirst) = FNext;
    (FNext ? FNext->FPrev : FOwner->FLast) = FPrev;
    --FOwner->FCount;
    FOwner = nullptr;
    FPrev = FNext = nullptr;
  }
  // Moves the item before / after the other one, into the other's list.
  // A detached item cannot serve as the place: it raises EAssertionFailed.
  void InsertBefore(TSimpleLinkedItem* other) {
    if (other == this) return;
    Join(other);
    FNext = other;
    FPrev = other->FPrev;
    (FPrev ? FPrev->FNext : FOwner->FFirst) = this;
    other->FPrev = this;
  }
  void InsertAfter(TSimpleLinkedItem* other) {
    if (other == this) return;
    Join(other);
    FPrev = other;
    FNext = other->FNext;
    (FNext ? FNext->FPrev : FOwner->FLast) = this;
    other->FNext = this;
  }
  void AddFirst(TSimpleLinkedList<T>& list) {
    if (list.FFirst)
      InsertBefore(list.FFirst);
    else
      LinkAlone(list);
  }
  void AddLast(TSimpleLinkedList<T>& list) {
    if (list.FLast)
      InsertAfter(list.FLast);
    else
      LinkAlone(list);
  }

 private:
  friend class TSimpleLinkedList<T>;

  void Join(TSimpleLinkedItem* other) {
    Check(other && other->FOwner, u"TSimpleLinkedItem: the other item belongs to no list");
    TSimpleLinkedList<T>* owner = other->FOwner;
    Extract();
    FOwner = owner;
    ++owner->FCount;
  }
  void LinkAlone(TSimpleLinkedList<T>& list) {
    Extract();
    FOwner = &list;
    list.FFirst = list.FLast = this;
    ++list.FCount;
  }

  TSimpleLinkedList<T>* FOwner = nullptr;
  TSimpleLinkedItem* FPrev = nullptr;
  TSimpleLinkedItem* FNext = nullptr;
  T FValue;
};

// The list frees its items: Clear and the destructor free them, first first.
template <class T>
class TSimpleLinkedList {
 public:
  TSimpleLinkedList() = default;
  TSimpleLinkedList(const TSimpleLinkedList&) = delete;
  TSimpleLinkedList& operator=(const TSimpleLinkedList&) = delete;
  ~TSimpleLinkedList() { Clear(); }

  int Count() const { return FCount; }
  TSimpleLinkedItem<T>* First() const { return FFirst; }
  TSimpleLinkedItem<T>* Last() const { return FLast; }

  TSimpleLinkedItem<T>* AddFirst(const T& value) {
    auto* item = new TSimpleLinkedItem<T>(value);
    item->AddFirst(*this);
    return item;
  }
  TSimpleLinkedItem<T>* AddLast(const T& value) {
    auto* item = new TSimpleLinkedItem<T>(value);
    item->AddLast(*this);
    return item;
  }
  void Clear() {
    while (FFirst) delete FFirst;  // each item unlinks itself
  }

 private:
  friend class TSimpleLinkedItem<T>;
  int FCount = 0;
  TSimpleLinkedItem<T>* FFirst = nullptr;
  TSimpleLinkedItem<T>* FLast = nullptr;
};

}  // namespace olvarn
