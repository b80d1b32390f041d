// An allocation that fails on purpose, for the tests of failure roads that
// only an exhausted memory reaches: the executables that link this support
// allocate through operator new replacements of their own (malloc and free,
// which the sanitizers still watch), and a test arms one allocation of a
// given size on its thread to raise std::bad_alloc.
#pragma once

#include <cstddef>

namespace olvarn::testing_support {

// From now on, counts this thread's allocations of exactly `size` bytes; the
// `nth` of them (1 for the next one) raises std::bad_alloc; 0 counts only.
void FailAllocationOfSize(size_t size, int nth);
// How many allocations of that size this thread made since it was armed.
int AllocationsOfSize();
// Ends the count; no allocation fails any more.
void StopFailingAllocations();

// Arms for its scope; ends the count on every road out.
class TFailingAllocation {
 public:
  TFailingAllocation(size_t size, int nth) { FailAllocationOfSize(size, nth); }
  ~TFailingAllocation() { StopFailingAllocations(); }
  TFailingAllocation(const TFailingAllocation&) = delete;
  TFailingAllocation& operator=(const TFailingAllocation&) = delete;
};

}  // namespace olvarn::testing_support
