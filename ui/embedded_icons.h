// The icon files embedded in the program at build time (ui/icons/), the
// stand-in for the program's icon resource.
#pragma once

#include <cstddef>

namespace olvarn {

struct TEmbeddedIcon {
  const char* Name;  // file name without extension; nullptr ends the table
  const unsigned char* Data;
  size_t Size;
};

// The table, ended by an entry with a null name.
const TEmbeddedIcon* EmbeddedIcons();

}  // namespace olvarn
