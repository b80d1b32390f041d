// DeCompressString on untrusted bytes, every tag. The first byte picks the
// scramble byte: 0 for half the inputs, so that tags are met directly.
#include <cstddef>
#include <cstdint>

#include "core/compression.h"
#include "core/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t scramble = (data[0] & 1) ? data[0] : 0;
  const olvarn::RawByteString input(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    olvarn::DeCompressString(input, scramble);
  } catch (const olvarn::Exception&) {
  }
  return 0;
}
