/*
 * Manages the arena's chain of malloc'd blocks, with the current block at the head, and grows it
 * when the inline fast paths find no room. Block sizes double from 4 KiB up to 1 MiB. A request
 * larger than the growth size gets a block of its own, linked behind the head so the current block
 * keeps its free space. Shared arenas take a mutex around allocation, storing and interning.
 */
#include "model/xml_arena.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <new>

namespace olvarn {

namespace {
// Blocks grow from a size that suits a small document up to one that keeps a
// large one to a few dozen allocations; a larger request gets a block of its own.
constexpr size_t kFirstBlock = 4 * 1024;
constexpr size_t kLargestBlock = 1024 * 1024;
// The header is rounded up to max_align_t. For example, with an 8-byte pointer and 16-byte
// alignment it takes 16 bytes.
constexpr size_t kHeader = (sizeof(void*) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}  // namespace

TXMLArena* TXMLArena::Create() { return new TXMLArena(); }

TXMLArena::~TXMLArena() { FreeBlocks(); }

void TXMLArena::FreeBlocks() {
  for (Block* b = FBlocks; b;) {
    Block* next = b->Next;
    std::free(b);
    b = next;
  }
  FBlocks = nullptr;
  FLow = FHigh = nullptr;
}

char* TXMLArena::NewBlock(size_t bytes, bool& current) {
  if (FNextBlock == 0) FNextBlock = kFirstBlock;
  // This keeps the need computed below from overflowing size_t.
  if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
  const size_t need = kHeader + bytes + alignof(std::max_align_t);
  // The first block is always current, even when it is oversized.
  current = need <= FNextBlock || !FBlocks;
  const size_t size = std::max(FNextBlock, need);
  auto* b = static_cast<Block*>(std::malloc(size));
  if (!b) throw std::bad_alloc();
  if (current) {
    b->Next = FBlocks;
    FBlocks = b;
    FLow = reinterpret_cast<char*>(b) + kHeader;
    // FHigh is rounded down so that allocation from the end starts aligned.
    FHigh = reinterpret_cast<char*>(b) + (size & ~static_cast<size_t>(alignof(std::max_align_t) - 1));
    if (FNextBlock < kLargestBlock) FNextBlock *= 2;
  } else {
    // Behind the current block, which stays in use.
    b->Next = FBlocks->Next;
    FBlocks->Next = b;
  }
  return reinterpret_cast<char*>(b) + kHeader;
}

void* TXMLArena::AllocateSlow(size_t size, size_t align) {
  bool current;
  // The extra align bytes leave room to round the start up inside the block.
  char* p = NewBlock(size + align, current);
  if (current) return Bump(size, align);
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) + (align - 1)) & ~static_cast<uintptr_t>(align - 1));
}

char16_t* TXMLArena::ReserveCharsSlow(size_t count) {
  if (count > SIZE_MAX / 4) throw std::bad_alloc();
  bool current;
  char* p = NewBlock(count * sizeof(char16_t), current);
  // When the new block is current, FLow is exactly its start p.
  return current ? reinterpret_cast<char16_t*>(FLow) : reinterpret_cast<char16_t*>(p);
}

void* TXMLArena::AllocateShared(size_t size, size_t align) {
  std::lock_guard<std::mutex> lock(FLock);
  if (void* p = Bump(size, align)) return p;
  return AllocateSlow(size, align);
}

TXMLText TXMLArena::StoreUnlocked(StringView text) {
  // An empty text allocates nothing.
  if (text.empty()) return TXMLText();
  char16_t* p = ReserveChars(text.size());
  TakeChars(p, text.size());
  std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
  return TXMLText{p, text.size()};
}

TXMLText TXMLArena::Store(StringView text) {
  if (!Shared()) return StoreUnlocked(text);
  std::lock_guard<std::mutex> lock(FLock);
  return StoreUnlocked(text);
}

const String* TXMLArena::InternUnlocked(StringView name) {
  if (name.empty()) return EmptyName();
  auto it = FNames.find(name);
  // The set is node-based, so returned pointers survive rehashing until Reset or destruction.
  if (it == FNames.end()) it = FNames.emplace(name).first;
  return &*it;
}

const String* TXMLArena::Intern(StringView name) {
  if (!Shared()) return InternUnlocked(name);
  std::lock_guard<std::mutex> lock(FLock);
  return InternUnlocked(name);
}

void TXMLArena::Reset() {
  FreeBlocks();
  FNextBlock = 0;
  FNames.clear();
  MustWalk.store(false, std::memory_order_relaxed);
  FShared.store(false, std::memory_order_relaxed);
}

}  // namespace olvarn
