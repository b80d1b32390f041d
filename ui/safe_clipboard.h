// Clipboard access that survives another program holding the clipboard for a
// moment: every operation is tried up to 10 times, 10 to 19 ms apart, and
// gives up silently after the tenth failure. Works on the clipboard in use
// (core's ObjectClipboard()).
#pragma once

#include <cstdint>

#include "core/types.h"

namespace olvarn {

class SafeClipboard {
 public:
  SafeClipboard() = delete;

  static constexpr int kAttempts = 10;

  // Puts the text on the clipboard.
  static void SetAsText(const String& txt);
  // The bytes held under the format; '' when there are none. A format the
  // clipboard does not offer answers at once, without opening the clipboard.
  static RawByteString GetAsData(uint32_t clipBoardFormat);
  // Puts, in one opening of the clipboard, the text (when not empty) and up to
  // two data parts (a format 0 means none), in place of what it held: the
  // clipboard is emptied first even when the text is empty.
  static void SetDataAndText(const String& text, const RawByteString& data, uint32_t dataFormat,
                             const RawByteString& data2 = {}, uint32_t dataFormat2 = 0);
};

}  // namespace olvarn
