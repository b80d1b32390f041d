// DeCompressString on untrusted bytes, every tag, with the output limit that
// a reader of outside data sets. The first byte picks the scramble byte (0
// for half the inputs, so that tags are met directly) and the limit: 64 KiB
// with its second bit set (the seeds "*_bomb" decompress to 16 MiB), else
// 16 MiB.
#include <cstddef>
#include <cstdint>

#include "core/compression.h"
#include "core/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t scramble = (data[0] & 1) ? data[0] : 0;
  const size_t limit = (data[0] & 2) ? 0x10000 : 0x1000000;
  const olvarn::RawByteString input(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    olvarn::DeCompressStringAtMost(input, scramble, limit);
  } catch (const olvarn::Exception&) {
  }
  return 0;
}
