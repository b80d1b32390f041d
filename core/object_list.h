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

#include <cstdint>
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

class TIntegerList : public TClipBoardAble {
  OLVARN_CLASS(TIntegerList)
 public:
  TIntegerList() = default;
  int Count() const { return FCount; }
  int Capacity() const { return FCapacity; }
  int32_t operator[](int index) const { return FItems[static_cast<size_t>(index)]; }
  int32_t& operator[](int index) { return FItems[static_cast<size_t>(index)]; }
  const int32_t* begin() const { return FItems.data(); }
  const int32_t* end() const { return FItems.data() + FCount; }

  int Add(int32_t value);
  int Push(int32_t value) { return Add(value); }
  int32_t Pop();
  void Insert(int index, int32_t value);
  void Delete(int index);
  void Exchange(int a, int b);
  // The value leaves from and is inserted at to (counted without it).
  void Move(int from, int to);
  void Clear();
  void SetCount(int n);
  void SetCapacity(int n);

  // Same class: copy; TInt64List: low 32 bits of each value.
  void Assign(const TPersistent* source) override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

 private:
  void Grow();
  std::vector<int32_t> FItems;
  int FCount = 0;
  int FCapacity = 0;
};

class TInt64List : public TClipBoardAble {
  OLVARN_CLASS(TInt64List)
 public:
  TInt64List() = default;
  int Count() const { return FCount; }
  int Capacity() const { return FCapacity; }
  int64_t operator[](int index) const { return FItems[static_cast<size_t>(index)]; }
  int64_t& operator[](int index) { return FItems[static_cast<size_t>(index)]; }
  const int64_t* begin() const { return FItems.data(); }
  const int64_t* end() const { return FItems.data() + FCount; }

  int Add(int64_t value);
  int64_t Pop();
  void Delete(int index);
  void Clear();
  void SetCount(int n);
  void SetCapacity(int n);
  void EnsureCapacity(int n);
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

 private:
  void Grow();
  std::vector<int64_t> FItems;
  int FCount = 0;
  int FCapacity = 0;
};

class TDoubleList : public TClipBoardAble {
  OLVARN_CLASS(TDoubleList)
 public:
  TDoubleList() = default;
  int Count() const { return FCount; }
  int Capacity() const { return FCapacity; }
  double operator[](int index) const { return FItems[static_cast<size_t>(index)]; }
  double& operator[](int index) { return FItems[static_cast<size_t>(index)]; }
  int Add(double value);
  void Clear();
  void SetCount(int n);
  void SetCapacity(int n);

  void Assign(const TPersistent* source) override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

 private:
  std::vector<double> FItems;
  int FCount = 0;
  int FCapacity = 0;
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
