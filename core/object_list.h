// The library's own persistent lists: the object list, which owns its items
// or merely shares them, and the typed value lists of 32- and 64-bit
// integers, doubles and record identifiers.
//
// Stored form of an object list (the names are not stored by the binary
// filer): integer "Version" 0, list begin, per entry either
//   string "ClassName" (the first time a class appears; classes are numbered
//   from 0 in order of first appearance) or integer "ClassID", then the
//   object's own fields;
//   or Boolean "IsObject" false and integer "RawValue" 0 for a null entry;
// then list end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/exceptions.h"
#include "core/id64.h"
#include "core/persistent.h"
#include "core/types.h"

namespace olvarn {

class TVirtualWriter;
class TVirtualReader;

OLVARN_DECLARE_EXCEPTION(EListErrorSharedViolation, EListError)

// The read-only view through which object lists are written.
class IReadOnlyObjectList {
 public:
  virtual TObject* GetItem(int index) const = 0;
  virtual int Count() const = 0;

 protected:
  ~IReadOnlyObjectList() = default;
};

// Called with each item a reader has created, before the item reads itself.
using TObjectCreatedHook = std::function<void(TVirtualConstructedObject* item)>;

// Writes the list in the stored form above. Every non-null entry must be an
// object of the object model: any other entry raises EFilerException, since
// it could never be read back.
void WriteObjectListToFiler(TVirtualWriter& writer, const IReadOnlyObjectList& list);
// Reads the stored form, adding each new item with add (which takes it over;
// when add raises, the reader frees the item).
// Raises EFilerException for an unknown version, Exception " ObjectList
// detected a broken item persistence." for a class identifier out of range,
// an unexpected tag, a stored raw value other than 0, a class that is not of
// the object model or nested lists deeper than the reader accepts, and
// EClassNotFound for an unknown class name. Items read before a failure stay.
void ReadObjectListFromFiler(TVirtualReader& reader, const TObjectCreatedHook& hook,
                             const std::function<void(TObject* item)>& add);
// Exception " ObjectList detected a broken item persistence.".
[[noreturn]] void RaiseBrokenObjectListPersistence();

class TObjectList : public TClipBoardAble, public IReadOnlyObjectList {
  OLVARN_CLASS(TObjectList)
 public:
  // An owning list (only Clean, DeleteAndFree and CleanFree free items).
  TObjectList() = default;
  static std::unique_ptr<TObjectList> Create() { return std::make_unique<TObjectList>(); }
  static std::unique_ptr<TObjectList> CreateShared();
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;
  // Never frees items, whatever the list's kind.
  ~TObjectList() override = default;

  bool Shared() const { return FShared; }
  int Count() const override { return FCount; }
  int Capacity() const { return FCapacity; }
  bool IsEmpty() const { return FCount == 0; }
  static bool IsEmpty(const TObjectList* list) { return !list || list->FCount == 0; }

  // Direct entry access; indexes are not checked (callers keep 0..Count-1).
  TObject* GetItem(int index) const override { return FItems[static_cast<size_t>(index)]; }
  TObject*& operator[](int index) { return FItems[static_cast<size_t>(index)]; }
  TObject* operator[](int index) const { return FItems[static_cast<size_t>(index)]; }
  void SetItem(int index, TObject* item) { FItems[static_cast<size_t>(index)] = item; }
  TObject* const* begin() const { return FItems.data(); }
  TObject* const* end() const { return FItems.data() + FCount; }

  int Add(TObject* item);
  void Insert(int index, TObject* item);
  // Index of the first appended entry; 0 and nothing appended for null.
  int AddList(const TObjectList* other);
  void Delete(int index);
  int Remove(TObject* item);
  int IndexOf(const TObject* item) const;
  // The last entry, removed and not freed; null when empty.
  TObject* Pop();
  void Pack();
  void Clear();
  void ClearKeepCapacity() { FCount = 0; }
  void SetCount(int n);
  void SetCapacity(int n);
  // The operations that free items refuse on a shared list
  // (EListErrorSharedViolation, nothing changed).
  void DeleteAndFree(int index);
  void Clean();
  // Clean, then destroy the list; the pointer becomes null. Null is allowed.
  static void CleanFree(TObjectList*& list);
  static void CleanFree(std::unique_ptr<TObjectList>& list);

  // Same exact class and a shared source: this list shares the same items.
  // Otherwise a deep copy (the source must be of exactly this class). Assign
  // from itself changes nothing.
  void Assign(const TPersistent* source) override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void ReadFromFilerWithHook(TVirtualReader& reader, const TObjectCreatedHook& hook);

 protected:
  void Grow();
  void CheckNotShared() const;

  std::vector<TObject*> FItems;  // FItems.size() is the capacity
  int FCount = 0;
  int FCapacity = 0;
  bool FShared = false;
};

class TInt64List;

// The storage of the lists of plain values (TIntegerList, TInt64List,
// TDoubleList): a counted array that grows by capacity + capacity/4 + 8.
// Each list adds its own class record, Assign and stored form.
template <class T>
class TValueList : public TClipBoardAble {
 public:
  int Count() const { return FCount; }
  int Capacity() const { return FCapacity; }
  T operator[](int index) const { return FItems[static_cast<size_t>(index)]; }
  T& operator[](int index) { return FItems[static_cast<size_t>(index)]; }
  const T* begin() const { return FItems.data(); }
  const T* end() const { return FItems.data() + FCount; }

  int Add(T value) {
    if (FCount == FCapacity) Grow();
    FItems[static_cast<size_t>(FCount)] = value;
    return FCount++;
  }
  int Push(T value) { return Add(value); }
  // The last value, taken off; 0 for an empty list.
  T Pop() { return FCount == 0 ? T() : FItems[static_cast<size_t>(--FCount)]; }
  void Insert(int index, T value) {
    if (FCount == FCapacity) Grow();
    T* p = FItems.data();
    std::memmove(p + index + 1, p + index, sizeof(T) * static_cast<size_t>(FCount - index));
    p[index] = value;
    ++FCount;
  }
  void Delete(int index) {
    T* p = FItems.data();
    --FCount;
    std::memmove(p + index, p + index + 1, sizeof(T) * static_cast<size_t>(FCount - index));
  }
  void Exchange(int a, int b) { std::swap(FItems[static_cast<size_t>(a)], FItems[static_cast<size_t>(b)]); }
  // The value leaves from and is inserted at to (counted without it).
  void Move(int from, int to) {
    if (from == to) return;
    const T v = FItems[static_cast<size_t>(from)];
    Delete(from);
    Insert(to, v);
  }
  // Empties the list and gives its memory back.
  void Clear() {
    FCount = 0;
    FCapacity = 0;
    std::vector<T>().swap(FItems);
  }
  // New values are 0.
  void SetCount(int n) {
    if (n < 0) n = 0;
    if (n > FCapacity) SetCapacity(n);
    for (int i = FCount; i < n; ++i) FItems[static_cast<size_t>(i)] = T();
    FCount = n;
  }
  void SetCapacity(int n) {
    if (n < 0) n = 0;
    if (n == FCapacity) return;
    FItems.resize(static_cast<size_t>(n));
    FCapacity = n;
    if (FCount > n) FCount = n;
  }
  void EnsureCapacity(int n) {
    if (n > FCapacity) SetCapacity(n);
  }

 protected:
  TValueList() = default;
  void Grow() { SetCapacity(FCapacity + FCapacity / 4 + 8); }
  // Replaces the values by a copy of [first, last), converted to T.
  template <class U>
  void AssignValues(const U* first, const U* last) {
    std::vector<T> v;
    v.reserve(static_cast<size_t>(last - first));
    for (const U* p = first; p != last; ++p) v.push_back(static_cast<T>(*p));
    Clear();
    SetCount(static_cast<int>(v.size()));
    std::copy(v.begin(), v.end(), FItems.begin());
  }

  std::vector<T> FItems;  // FItems.size() is the capacity
  int FCount = 0;
  int FCapacity = 0;
};

class TIntegerList : public TValueList<int32_t> {
  OLVARN_CLASS(TIntegerList)
 public:
  TIntegerList() = default;

  // Same class: copy; TInt64List: low 32 bits of each value.
  void Assign(const TPersistent* source) override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
};

class TInt64List : public TValueList<int64_t> {
  OLVARN_CLASS(TInt64List)
 public:
  TInt64List() = default;

  // n values first, first + step, ... (wrapping 64-bit arithmetic).
  void AddSeries(int n, int64_t first, int64_t step);
  // Cut at the separator and at every ',' and ';'; an empty piece is 0; a
  // piece that is not an integer raises EConvertError.
  void SetDelimited(char16_t separator, StringView text);
  String GetDelimited(char16_t separator) const;
  void SetAsText(StringView text) { SetDelimited(u';', text); }
  String GetAsText() const { return GetDelimited(u';'); }

  // Same class: copy; TIntegerList: each value sign-extended.
  void Assign(const TPersistent* source) override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
};

class TDoubleList : public TValueList<double> {
  OLVARN_CLASS(TDoubleList)
 public:
  TDoubleList() = default;

  void Assign(const TPersistent* source) override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
};

class TID64List : public TClipBoardAble {
  OLVARN_CLASS(TID64List)
 public:
  TID64List();
  ~TID64List() override;
  TInt64List& List() { return *FList; }
  const TInt64List& List() const { return *FList; }
  int Count() const { return FList->Count(); }
  TID64 operator[](int index) const;
  int Add(TID64 id);

  void Assign(const TPersistent* source) override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

 private:
  std::unique_ptr<TInt64List> FList;
};

}  // namespace olvarn
