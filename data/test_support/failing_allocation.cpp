#include "data/test_support/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace olvarn::testing_support {

namespace {

struct TArmed {
  size_t Size = 0;
  int Nth = 0;
  int Count = 0;
  bool On = false;
};

thread_local TArmed gArmed;

void* Allocate(size_t size) {
  TArmed& a = gArmed;
  if (a.On && size == a.Size && ++a.Count == a.Nth) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void FailAllocationOfSize(size_t size, int nth) { gArmed = {size, nth, 0, true}; }
int AllocationsOfSize() { return gArmed.Count; }
void StopFailingAllocations() { gArmed.On = false; }

}  // namespace olvarn::testing_support

// The scalar forms allocate through malloc; the array and aligned forms stay
// the library's (each pair with its own release).
void* operator new(size_t size) { return olvarn::testing_support::Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return olvarn::testing_support::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
