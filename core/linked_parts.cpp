/*
 * Keeps one process-wide registry of linked parts under a single mutex. Each TLinkedPart
 * constructor appends its info. LinkedParts returns a copy sorted by rank. StartLinkedParts walks
 * that copy and records each started part. StopLinkedParts takes the started list out under the
 * lock and calls the Stop functions in reverse order with the lock released.
 */
#include "core/linked_parts.h"

#include <algorithm>
#include <mutex>

#include "core/scope_exit.h"

namespace olvarn {

namespace {

struct TParts {
  std::mutex lock;
  std::vector<TLinkedPartInfo> parts;
  std::vector<TLinkedPartInfo> started;  // in start order
};

TParts& Parts() {
  // Never destroyed: parts may be stopped from late static destructors.
  static TParts* p = new TParts;
  return *p;
}

// stable_sort keeps registration order within a rank; two lprDriver parts, for example, start in
// the order they were registered.
std::vector<TLinkedPartInfo> Sorted(std::vector<TLinkedPartInfo> parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const TLinkedPartInfo& a, const TLinkedPartInfo& b) { return a.Rank < b.Rank; });
  return parts;
}

}  // namespace

TLinkedPart::TLinkedPart(TLinkedPartInfo info) {
  TParts& p = Parts();
  std::lock_guard g(p.lock);
  p.parts.push_back(info);
}

std::vector<TLinkedPartInfo> LinkedParts() {
  TParts& p = Parts();
  std::lock_guard g(p.lock);
  return Sorted(p.parts);
}

bool LinkedPartStarted(StringView name) {
  TParts& p = Parts();
  std::lock_guard g(p.lock);
  for (const TLinkedPartInfo& s : p.started)
    if (name == s.Name) return true;
  return false;
}

void StartLinkedParts() {
  // The loop walks a copy, so no lock is held while Start runs, and Start may itself call
  // LinkedPartStarted.
  for (const TLinkedPartInfo& part : LinkedParts()) {
    // Parts already started are skipped, so a later call starts only parts added since.
    if (LinkedPartStarted(part.Name)) continue;
    // A part that fails to start stops the parts started before it.
    TScopeExit stopOnFailure([] { StopLinkedParts(); });
    if (part.Start) part.Start();
    stopOnFailure.Dismiss();
    TParts& p = Parts();
    std::lock_guard g(p.lock);
    // A part is recorded only after its Start returns, so a part that fails to start is not
    // stopped.
    p.started.push_back(part);
  }
}

void StopLinkedParts() {
  std::vector<TLinkedPartInfo> started;
  {
    TParts& p = Parts();
    std::lock_guard g(p.lock);
    // Swapping the list out empties it under the lock, so a second StopLinkedParts finds nothing
    // to stop.
    started.swap(p.started);
  }
  for (auto it = started.rbegin(); it != started.rend(); ++it)
    if (it->Stop) it->Stop();
}

}  // namespace olvarn
