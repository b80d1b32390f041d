// The clipboard behind a small interface: the system's (QClipboard) in
// programs, an in-memory one in tests.
#pragma once

#include <memory>

#include "core/types.h"

namespace olvarn {

class IClipboard {
 public:
  virtual ~IClipboard() = default;
  virtual void SetText(const String& text) = 0;
  virtual String GetText() const = 0;
};

class TMemoryClipboard final : public IClipboard {
 public:
  void SetText(const String& text) override { FText = text; ++FWrites; }
  String GetText() const override { return FText; }
  int32_t Writes() const { return FWrites; }

 private:
  String FText;
  int32_t FWrites = 0;
};

// The clipboard in use: the system's unless replaced.
IClipboard& Clipboard();
// Replaces it (nullptr: back to the system's); returns the previous replacement.
std::unique_ptr<IClipboard> SetClipboard(std::unique_ptr<IClipboard> clipboard);

}  // namespace olvarn
