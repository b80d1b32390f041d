// SynLZ: an LZ77 codec whose matches name a slot of a 4096-entry hash table
// of earlier positions instead of a distance. The byte format is that of the
// SynLZ data the "SLZ" method has always stored.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/types.h"

namespace olvarn {

// Largest input the header can describe (2^31 - 1 bytes).
constexpr size_t SynLZMaxLength = 0x7FFFFFFF;

// The compressed form of data (header, control words, items). data must be at
// most SynLZMaxLength bytes (EAssertionFailed otherwise).
RawByteString SynLZCompress(std::string_view data);

// The compressed form when it takes at most limit bytes, else nullopt. With
// a probe above 0, the encoder also gives up as soon as the first probe
// input bytes made no smaller output (incompressible data is found without
// a full pass). The bytes are those of SynLZCompress.
std::optional<RawByteString> SynLZCompressBelow(std::string_view data, size_t limit, size_t probe = 0);

// The uncompressed length stated by a header, or nullopt for a short header.
std::optional<size_t> SynLZUncompressedLength(std::string_view data);

// Expands data; nullopt when it is not sound SynLZ data: truncated header or
// item, a match naming an unset slot or a position not yet written, output
// longer or shorter than the header says, or a stated length the input could
// never produce (checked before anything is allocated).
std::optional<RawByteString> SynLZDecompress(std::string_view data);

}  // namespace olvarn
