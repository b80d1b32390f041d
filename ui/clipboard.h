// The window layer's names for the one clipboard of the library, core's
// IObjectClipboard (core/clipboard.h): the Qt implementation is installed at
// start-up, an in-memory one serves without it and in tests.
#pragma once

#include <memory>

#include "core/clipboard.h"

namespace olvarn {

using IClipboard = IObjectClipboard;
using TMemoryClipboard = TMemoryObjectClipboard;

// The clipboard in use.
inline IClipboard& Clipboard() { return ObjectClipboard(); }
// Replaces it (nullptr: back to the in-memory one); returns the previous one.
inline std::unique_ptr<IClipboard> SetClipboard(std::unique_ptr<IClipboard> clipboard) {
  return SetObjectClipboard(std::move(clipboard));
}

}  // namespace olvarn
