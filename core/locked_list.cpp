/*
 * Thread-shared lists that take the TLockableObject lock around each call on an inner list they
 * own. TXThreadList also copies the inner count into an atomic after every change (Publish), so
 * IsEmpty and Pop can test for emptiness without the lock. LockList and UnLockList bracket direct
 * use of the inner list, and UnLockList publishes again before releasing.
 */
#include "core/locked_list.h"

#include <mutex>

namespace olvarn {

namespace {
// Takes and leaves a TLockableObject's lock around one call.
struct TLockGuard {
  // The destructor unlocks, so the lock is also released when the guarded call throws.
  explicit TLockGuard(TLockableObject& o) : FObject(o) { FObject.Lock(); }
  ~TLockGuard() { FObject.UnLock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;
  TLockableObject& FObject;
};
}  // namespace

// ---- TXThreadList ----------------------------------------------------------------

TXThreadList::TXThreadList() : FList(std::make_unique<TObjectList>()) {}
TXThreadList::~TXThreadList() = default;

TObjectList* TXThreadList::LockList() {
  Lock();
  return FList.get();
}

void TXThreadList::UnLockList() {
  // The caller may have changed the list while it held it.
  Publish();
  // Publish runs before UnLock, so the count is stored while the lock still excludes other
  // changes.
  UnLock();
}

void TXThreadList::Add(TObject* item) {
  TLockGuard guard(*this);
  FList->Add(item);
  Publish();
}

void TXThreadList::Remove(TObject* item) {
  TLockGuard guard(*this);
  FList->Remove(item);
  Publish();
}

TObject* TXThreadList::Pop() {
  // Reads FCount with acquire, paired with the release store in Publish; only a non-empty reading
  // goes on to wait for the lock.
  if (IsEmpty()) return nullptr;
  TLockGuard guard(*this);
  TObject* item = FList->Pop();
  Publish();
  return item;
}

void TXThreadList::Clean() {
  TLockGuard guard(*this);
  // Publishing from a destructor keeps FCount in line with the items left, even when Clean throws
  // partway.
  struct TPublishOnExit {
    TXThreadList& L;
    ~TPublishOnExit() { L.Publish(); }
  } publish{*this};
  FList->Clean();
}

void TXThreadList::CleanFree(TXThreadList*& list) {
  // A null list is a no-op; the caller's pointer is set to null, so it does not point to the
  // deleted list.
  if (!list) return;
  list->Clean();
  delete list;
  list = nullptr;
}

// ---- TXThreadStringList ----------------------------------------------------------

TXThreadStringList::TXThreadStringList() : FList(std::make_unique<TXStringList>()) {}
TXThreadStringList::~TXThreadStringList() = default;

TXStringList* TXThreadStringList::LockList() {
  Lock();
  return FList.get();
}
// The string lists keep no count mirror, so there is nothing to publish before unlocking.
void TXThreadStringList::UnLockList() { UnLock(); }

int TXThreadStringList::Add(const String& text) {
  TLockGuard guard(*this);
  return FList->Add(text);
}

int TXThreadStringList::Remove(const String& text) {
  TLockGuard guard(*this);
  return FList->Remove(text);
}

String TXThreadStringList::CommaText() {
  TLockGuard guard(*this);
  return FList->CommaText();
}

void TXThreadStringList::SetCommaText(StringView text) {
  TLockGuard guard(*this);
  FList->SetCommaText(text);
}

bool TXThreadStringList::Sorted() {
  TLockGuard guard(*this);
  return FList->Sorted();
}

void TXThreadStringList::SetSorted(bool value) {
  TLockGuard guard(*this);
  FList->SetSorted(value);
}

// ---- TXThreadRawByteStringList ---------------------------------------------------

TXThreadRawByteStringList::TXThreadRawByteStringList() : FList(std::make_unique<TRawByteStringList>()) {}
TXThreadRawByteStringList::~TXThreadRawByteStringList() = default;

TRawByteStringList* TXThreadRawByteStringList::LockList() {
  Lock();
  return FList.get();
}
void TXThreadRawByteStringList::UnLockList() { UnLock(); }

}  // namespace olvarn
