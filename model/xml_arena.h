// The storage of an XML document: one arena per document holds its nodes, the
// lists of their children and attributes and their texts, and interns their
// names, so that loading a document costs a few large allocations instead of
// several per node, and freeing it costs as few.
//
// An arena lives while something refers to it: its document, and every node
// that is held apart from a parent of the same arena (a node removed from its
// tree, made by a factory and not yet inserted, or moved into another
// document). The nodes of its document's tree hold no reference of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "core/types.h"

namespace olvarn {

class TXMLDOMDocument;

// A text of a node: UTF-16 code units in the arena of the node. Texts are
// never changed in place, so that nodes of one arena may share them.
struct TXMLText {
  const char16_t* Data = nullptr;
  size_t Len = 0;
  StringView View() const { return StringView(Data, Len); }
  bool Empty() const { return Len == 0; }
};

class TXMLArena {
 public:
  // A new arena without reference; the first holder takes one.
  static TXMLArena* Create();
  TXMLArena(const TXMLArena&) = delete;
  TXMLArena& operator=(const TXMLArena&) = delete;

  void AddRef() noexcept { FRefs.fetch_add(1, std::memory_order_relaxed); }
  // Frees the arena with the last reference.
  void Release() noexcept {
    if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // True when the caller's reference is the only one.
  bool Alone() const { return FRefs.load(std::memory_order_acquire) == 1; }

  // Nodes and lists fill a block from its end down, texts from its start up,
  // so that neither pads the other and a text may be decoded in place.
  void* Allocate(size_t size, size_t align = alignof(void*)) {
    if (Shared()) return AllocateShared(size, align);
    if (void* p = Bump(size, align)) return p;
    return AllocateSlow(size, align);
  }
  // Room for `count` characters; TakeChars then keeps those written. Nothing
  // else is allocated in between, and only while the arena is not shared.
  char16_t* ReserveChars(size_t count) {
    if (count > static_cast<size_t>(FHigh - FLow) / sizeof(char16_t)) return ReserveCharsSlow(count);
    return reinterpret_cast<char16_t*>(FLow);
  }
  void TakeChars(char16_t* p, size_t used) {
    if (reinterpret_cast<char*>(p) == FLow) FLow = reinterpret_cast<char*>(p + used);
  }
  TXMLText Store(StringView text);
  // The one copy of that name in this arena; stays valid while the arena lives.
  const String* Intern(StringView name);
  // The empty name of every node that has none.
  static const String* EmptyName() noexcept {
    static const String empty;
    return &empty;
  }

  // A node of this arena belongs to another document: two documents, which
  // two threads may use at once, allocate here from now on, under a lock.
  void MarkShared() {
    if (!Shared()) FShared.store(true, std::memory_order_release);
  }
  bool Shared() const { return FShared.load(std::memory_order_relaxed); }

  // Forgets every allocation and name; only while nothing else refers to the arena.
  void Reset();

  // The document that owns the arena; cleared when the document goes.
  TXMLDOMDocument* Document = nullptr;
  // Set once a node of another arena (or of none) was placed under a node of
  // this arena, or a node whose destructor has work to do (a document type)
  // was made here: the document must then free its tree node by node.
  // Otherwise it drops the arena whole.
  std::atomic<bool> MustWalk{false};

 private:
  TXMLArena() = default;
  ~TXMLArena();
  // From the end of the current block; nullptr when it has no room.
  void* Bump(size_t size, size_t align) {
    const auto high = reinterpret_cast<uintptr_t>(FHigh);
    if (size > high - reinterpret_cast<uintptr_t>(FLow)) return nullptr;
    const uintptr_t p = (high - size) & ~static_cast<uintptr_t>(align - 1);
    if (p < reinterpret_cast<uintptr_t>(FLow)) return nullptr;
    FHigh = reinterpret_cast<char*>(p);
    return reinterpret_cast<void*>(p);
  }
  void* AllocateSlow(size_t size, size_t align);
  void* AllocateShared(size_t size, size_t align);
  TXMLText StoreUnlocked(StringView text);
  const String* InternUnlocked(StringView name);
  char16_t* ReserveCharsSlow(size_t count);
  // A block of at least `bytes` after its header; it becomes the current one
  // unless the request is larger than the blocks grown so far.
  char* NewBlock(size_t bytes, bool& current);
  void FreeBlocks();

  struct Block {
    Block* Next;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(StringView s) const noexcept { return std::hash<StringView>()(s); }
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(StringView a, StringView b) const noexcept { return a == b; }
  };

  std::atomic<int64_t> FRefs{0};
  std::atomic<bool> FShared{false};
  std::mutex FLock;
  Block* FBlocks = nullptr;
  char* FLow = nullptr;   // the free space of the current block: [FLow, FHigh)
  char* FHigh = nullptr;
  size_t FNextBlock = 0;
  std::unordered_set<String, NameHash, NameEqual> FNames;
};

}  // namespace olvarn
