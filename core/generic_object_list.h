// The typed, growable object list that is itself a persistent object; it
// stores itself in the object-list form. Each instantiation gets its class
// record in one .cpp with OLVARN_IMPLEMENT_GENERIC_OBJECT_LIST.
#pragma once

#include <cstdint>
#include <vector>

#include "core/binary_filer.h"
#include "core/collections.h"
#include "core/object_list.h"

namespace olvarn {

template <class T>
class TGenericObjectList : public TClipBoardAble, public IReadOnlyObjectList {
  OLVARN_CLASS(TGenericObjectList)
 public:
  // Bit 0 of the flags: the list does not own its items.
  static constexpr uint32_t kNotOwning = 1;

  TGenericObjectList() = default;
  explicit TGenericObjectList(uint32_t flags) : FFlags(flags) {}
  TGenericObjectList(const TGenericObjectList&) = delete;
  TGenericObjectList& operator=(const TGenericObjectList&) = delete;
  // Frees the items (unless not owning). The item-removed hook of a derived
  // class has already gone at this point: such classes Clear in their own
  // destructor.
  ~TGenericObjectList() override { SetCount(0); }

  int Count() const override { return FCount; }
  int Capacity() const { return FCapacity; }
  uint32_t Flags() const { return FFlags; }
  void SetFlags(uint32_t flags) { FFlags = flags; }

  int Add(T* item) {
    if (FCount == FCapacity) SetCapacity(FCapacity * 2 + 8);
    FItems[static_cast<size_t>(FCount)] = item;
    int index = FCount++;
    ItemAdded(item);
    return index;
  }
  // EListError "Index de liste hors limites (%d)" outside 0..Count-1.
  T* Item(int index) const {
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(FCount)) RaiseListIndexError(index);
    return FItems[static_cast<size_t>(index)];
  }
  TObject* GetItem(int index) const override { return Item(index); }

  void SetCount(int n) {
    if (n < 0) n = 0;
    if (n > FCapacity) Resize(n);
    for (int i = FCount; i < n; ++i) FItems[static_cast<size_t>(i)] = nullptr;
    while (FCount > n) {
      T* item = FItems[static_cast<size_t>(FCount - 1)];
      FItems[static_cast<size_t>(FCount - 1)] = nullptr;
      --FCount;
      ItemRemoved(item);
      if (!(FFlags & kNotOwning)) delete item;
    }
    FCount = n;
  }
  void SetCapacity(int n) {
    if (n < FCount) SetCount(n);
    Resize(n);
  }
  void Clear() { SetCount(0); }

  void WriteToFiler(TVirtualWriter& writer) const override {
    TClipBoardAble::WriteToFiler(writer);
    WriteObjectListToFiler(writer, *this);
  }
  void ReadFromFiler(TVirtualReader& reader) override { ReadFromFiler(u"", reader, nullptr); }
  void ReadFromFiler(StringView objectName, TVirtualReader& reader, const TObjectCreatedHook& afterSenderObjectCreated) {
    reader.ReadObjectBegin(objectName);
    Clear();
    ReadObjectListFromFiler(reader, afterSenderObjectCreated, [this](TObject* item) {
      // Only items of the list's own type are taken from stored data.
      T* typed = dynamic_cast<T*>(item);
      if (item && !typed) RaiseBrokenObjectListPersistence();  // the reader frees the item
      Add(typed);
    });
    reader.ReadObjectEnd();
  }

 protected:
  virtual void ItemAdded(T*) {}
  virtual void ItemRemoved(T*) {}

 private:
  void Resize(int n) {
    if (n < 0) n = 0;
    FItems.resize(static_cast<size_t>(n));
    FCapacity = n;
  }
  std::vector<T*> FItems;
  int FCount = 0;
  int FCapacity = 0;
  uint32_t FFlags = 0;
};

// In one .cpp per instantiation: the class record under its stored name.
#define OLVARN_IMPLEMENT_GENERIC_OBJECT_LIST(ItemType, NameLiteral)                                    \
  template <>                                                                                          \
  const ::olvarn::TClassInfo& ::olvarn::TGenericObjectList<ItemType>::StaticClass() {                  \
    static const ::olvarn::TClassInfo info{u"" NameLiteral, &::olvarn::TClipBoardAble::StaticClass(), \
                                           ::olvarn::detail::FactoryOf<TGenericObjectList<ItemType>>(), nullptr}; \
    return info;                                                                                       \
  }                                                                                                    \
  static const ::olvarn::detail::TClassRegistrar OLVARN_CONCAT(olvarnGenericRegistrar_, __COUNTER__){     \
      &::olvarn::TGenericObjectList<ItemType>::StaticClass()};

}  // namespace olvarn
