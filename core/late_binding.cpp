#include "core/late_binding.h"

#include <memory>
#include <mutex>

#include "platform/dynlib.h"

namespace olvarn {

namespace {

// One entry per library name asked for, newest first; Module is null when
// loading failed.
struct TBoundDLLInfo {
  std::string Name;
  void* Module = nullptr;
  std::unique_ptr<TBoundDLLInfo> Next;
};

struct TBoundDLLs {
  std::mutex Lock;
  std::unique_ptr<TBoundDLLInfo> Head;

  void FreeAll() {
    std::lock_guard<std::mutex> g(Lock);
    // Unlinked one by one, so a long list never recurses in the destructors.
    while (Head) {
      if (Head->Module) platform::FreeLibrary(Head->Module);
      Head = std::move(Head->Next);
    }
  }
  ~TBoundDLLs() { FreeAll(); }
};

TBoundDLLs& BoundDLLs() {
  static TBoundDLLs list;
  return list;
}

}  // namespace

void* BindDLLFunction(const std::string& libraryName, const char* functionName) {
  auto& list = BoundDLLs();
  void* module = nullptr;
  {
    std::lock_guard<std::mutex> g(list.Lock);
    TBoundDLLInfo* e = list.Head.get();
    while (e && e->Name != libraryName) e = e->Next.get();
    if (!e) {
      auto fresh = std::make_unique<TBoundDLLInfo>();
      fresh->Name = libraryName;
      fresh->Module = platform::LoadLibrary(libraryName);
      fresh->Next = std::move(list.Head);
      list.Head = std::move(fresh);
      e = list.Head.get();
    }
    module = e->Module;
  }
  if (!module || !functionName) return nullptr;
  return platform::GetProcAddress(module, functionName);
}

void FreeBoundDLLs() { BoundDLLs().FreeAll(); }

}  // namespace olvarn
