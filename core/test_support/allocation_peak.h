// The most heap memory the calling thread held at once while a scope ran, as
// the sanitizer's allocator counts it (the test builds run under ASan). Used
// where a test must show that hostile input cannot make a reader allocate
// far more than it holds; without a sanitizer the measure is not available.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OLVARN_ALLOCATION_PEAK 1
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace olvarn::testing_support {

class TAllocationPeak {
 public:
  static bool Available() {
#ifdef OLVARN_ALLOCATION_PEAK
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&Allocated, &Freed) > 0;
    return installed;
#else
    return false;
#endif
  }

  TAllocationPeak() {
    Available();
    State() = {true, 0, 0};
  }
  ~TAllocationPeak() { State().Active = false; }
  TAllocationPeak(const TAllocationPeak&) = delete;
  TAllocationPeak& operator=(const TAllocationPeak&) = delete;

  // Bytes held at the highest point since the scope began (what was held
  // before it does not count).
  size_t Peak() const { return State().Peak; }

 private:
  struct TState {
    bool Active;
    size_t Held, Peak;
  };
  static TState& State() {
    static thread_local TState state{false, 0, 0};
    return state;
  }
#ifdef OLVARN_ALLOCATION_PEAK
  static void Allocated(const volatile void*, size_t size) {
    TState& s = State();
    if (!s.Active) return;
    s.Held += size;
    if (s.Held > s.Peak) s.Peak = s.Held;
  }
  static void Freed(const volatile void* p) {
    TState& s = State();
    if (!s.Active || !p) return;
    const size_t size = __sanitizer_get_allocated_size(p);
    s.Held = size > s.Held ? 0 : s.Held - size;
  }
#endif
};

}  // namespace olvarn::testing_support
