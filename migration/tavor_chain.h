// The approval hash of a document: a SHA3-256 digest over the document's
// identity and the hashes of its approvals, and the short text form in which
// such digests are stored. The product computes the same digests and compares
// them, so every byte fed counts.
#pragma once

#include <array>
#include <cstdint>

#include "core/types.h"
#include "data/sdb_query.h"

namespace olvarn {

using TSHA3Digest = std::array<uint8_t, 32>;

// Base64 (standard alphabet) of the 32 bytes without its final "=": always
// 43 characters.
String ApprovalHashText(const TSHA3Digest& digest);

// `query` is open on a row with the columns id, rud, major and minor. Feeds
// the id (8 bytes, little-endian), rud (UTF-16LE code units), major and minor
// (4 bytes each, little-endian), then the hash of every approval of the
// document ("select hash from DOC_VALIDATION where doc_id=<id> and
// role_qual='APP'" on a cached query of the alias "Tavor", in the order the
// database gives them) as UTF-16LE. What the approval query raises passes on,
// after the cached query went back to its pool.
void DocumentApprovalHash(TSDBQuery& query, TSHA3Digest& digest);

// SHA3-256 over the current row of an open query, field by field in select
// order: NULL one zero byte; text its UTF-16LE code units; integers their
// 64-bit value (8 bytes little-endian); floats and currencies the 8 bytes of
// the IEEE double; date-times their 64-bit Unix time; blobs the 32-byte
// SHA3-256 of their content. Any other field type raises
// "RecordSHA3 unsupported field type %d for field "<name>"".
void RecordSHA3(TSDBQuery& query, TSHA3Digest& digest);

}  // namespace olvarn
