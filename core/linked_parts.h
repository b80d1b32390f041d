// Parts of a program that start with it and stop at its end, registered by the
// libraries the program links (a driver, the alias registry): each library
// unit holds a static TLinkedPart, and the program's start-up runs every part
// kept by the linker. A library whose parts nothing else references is linked
// whole (CMake's WHOLE_ARCHIVE link feature) by the programs that want it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace olvarn {

// Ranks of the parts: lower ranks start first and stop last.
enum TLinkedPartRank : int32_t {
  lprDriver = 100,    // data-access drivers (their middleware names)
  lprRegistry = 200,  // registries that hold objects of the drivers (aliases)
};

struct TLinkedPartInfo {
  const char16_t* Name = u"";
  int32_t Rank = 0;
  void (*Start)() = nullptr;  // may be nullptr
  void (*Stop)() = nullptr;   // may be nullptr; must not raise
};

// Registers a part while the program's statics are made; one per unit.
class TLinkedPart {
 public:
  explicit TLinkedPart(TLinkedPartInfo info);
  TLinkedPart(const TLinkedPart&) = delete;
  TLinkedPart& operator=(const TLinkedPart&) = delete;
};

// The registered parts in start order (rank, then registration order).
std::vector<TLinkedPartInfo> LinkedParts();
// Starts every part not yet started, in start order. A part that raises stops
// the parts already started (reverse order) and the exception passes on.
void StartLinkedParts();
// Stops the started parts in the reverse order; nothing when none started.
void StopLinkedParts();
bool LinkedPartStarted(StringView name);

}  // namespace olvarn
