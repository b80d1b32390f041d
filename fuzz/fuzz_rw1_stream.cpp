// DeCompressStream (the RW1 block stream) from a read-only stream into a
// block stream, as the object files and the archive catalogue are read.
#include <cstddef>
#include <cstdint>

#include "core/compression.h"
#include "core/exceptions.h"
#include "core/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  olvarn::TReadOnlyStream source(data, static_cast<int32_t>(size));
  olvarn::TBlockStringStream dest;
  try {
    olvarn::DeCompressStream(&source, &dest);
  } catch (const olvarn::Exception&) {
  }
  return 0;
}
