// Lists behind a re-entrant lock, shared between threads: the object list,
// the string list and the byte-string list, and a guard for any one object
// of the object model.
#pragma once

#include <atomic>
#include <memory>

#include "core/object_list.h"
#include "core/persistent.h"
#include "core/x_string_list.h"

namespace olvarn {

class TXThreadList : public TLockableObject {
 public:
  TXThreadList();
  // Frees the inner list, never its items.
  ~TXThreadList() override;

  // The inner list with the lock held; UnLockList must follow.
  TObjectList* LockList();
  void UnLockList();
  void Add(TObject* item);
  void Remove(TObject* item);
  // Null at once when the list is empty, without waiting for the lock; may
  // also give null when another thread emptied the list in between.
  TObject* Pop();
  bool IsEmpty() const { return FCount.load(std::memory_order_acquire) == 0; }
  // Frees every item under the lock.
  void Clean();
  // Clean, then destroy the locked list. Null is allowed.
  static void CleanFree(TXThreadList*& list);

 private:
  void Publish() { FCount.store(FList->Count(), std::memory_order_release); }
  std::unique_ptr<TObjectList> FList;
  // The inner count as last seen under the lock, for the lock-free test.
  std::atomic<int> FCount{0};
};

class TXThreadStringList : public TLockableObject {
 public:
  TXThreadStringList();
  ~TXThreadStringList() override;

  TXStringList* LockList();
  void UnLockList();
  int Add(const String& text);
  int Remove(const String& text);
  String CommaText();
  void SetCommaText(StringView text);
  bool Sorted();
  void SetSorted(bool value);

 private:
  std::unique_ptr<TXStringList> FList;
};

class TXThreadRawByteStringList : public TLockableObject {
 public:
  TXThreadRawByteStringList();
  ~TXThreadRawByteStringList() override;
  TRawByteStringList* LockList();
  void UnLockList();

 private:
  std::unique_ptr<TRawByteStringList> FList;
};

// Guards one object made with T's default (virtual) constructor.
template <class T>
class TThread : public TLockableObject {
 public:
  TThread() : FObject(std::make_unique<T>()) {}
  T* Lock() {
    TLockableObject::Lock();
    return FObject.get();
  }
  void UnLock() { TLockableObject::UnLock(); }

 private:
  std::unique_ptr<T> FObject;
};

}  // namespace olvarn
