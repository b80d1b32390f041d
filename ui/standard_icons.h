// The standard icon set every control and dialog draws from: images embedded
// in the program, decoded once and kept in a small most-recently-used cache,
// scaled to the monitor's pixels per inch on request.
#pragma once

#include <memory>

#include "core/types.h"
#include "ui/graphic_utils.h"

namespace olvarn {

// Where the icons come from: entries found by name, same length and equal
// ignoring case.
class IStandardIconArchive {
 public:
  virtual ~IStandardIconArchive() = default;
  virtual bool FileExists(StringView name) const = 0;
  // The bytes of the entry; false when there is none.
  virtual bool GetFile(StringView name, RawByteString& data) const = 0;
};

// The archive of the icons embedded at build time.
std::unique_ptr<IStandardIconArchive> CreateEmbeddedIconArchive();

// True when the icon set has an entry of that name (the archive is opened on first use).
bool StandardIconExists(StringView name);
// The icon, shared with the cache at 96 pixels per inch; at any other value a
// clone resized to width × ppi / 96 by height × ppi / 96. nullptr when the set
// has no such icon. Callable from any thread.
IBitmapPtr GetStandardIcon(StringView name, int32_t pixelsPerInch = DesignPixelsPerInch);

// Replaces the archive (nullptr: back to the embedded one) and empties the cache.
void SetStandardIconArchive(std::unique_ptr<IStandardIconArchive> archive);
// The cache, front (most recent) first: at most 63 icons.
constexpr int32_t StandardIconCacheSize = 63;
TStringDynArray StandardIconCacheNames();
// Closes the archive and releases every cached icon (end of program).
void FinalizeStandardIcons();

}  // namespace olvarn
