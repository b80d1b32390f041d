/*
 * Computes SHA3-256 digests of database rows by feeding a fixed byte layout into one TSHA3_256.
 * Integers go in as little-endian bytes and text as UTF-16LE code units, and Finish copies out the
 * 32-byte result after checking its size. DocumentApprovalHash feeds a document row's identity
 * fields, then the hash text of each of its approvals, read through a held cached query.
 * RecordSHA3 feeds every field of the current row according to its type. ApprovalHashText gives a
 * digest's stored base64 form.
 */
#include "migration/tavor_chain.h"

#include <cstring>
#include <memory>

#include "core/base64.h"
#include "core/ciphers.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "data/sdb_tools.h"

namespace olvarn {

namespace {

// Writes the low `bytes` bytes of value, lowest first: 0x0102 with bytes 2 feeds 02 01. The buffer
// holds 8, so bytes must not exceed 8.
void FeedLE(TSHA3_256& sha, uint64_t value, int bytes) {
  uint8_t b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  sha.Update(b, static_cast<size_t>(bytes));
}

// Each code unit feeds two bytes, low first, so 'é' (U+00E9) feeds E9 00; a character outside the
// BMP feeds its two surrogates.
void FeedUtf16(TSHA3_256& sha, const String& text) {
  for (char16_t c : text) FeedLE(sha, c, 2);
}

void Finish(TSHA3_256& sha, TSHA3Digest& digest) {
  const RawByteString d = sha.Final();
  Check(d.size() == digest.size(), u"SHA3-256: digest of an unexpected size");
  std::memcpy(digest.data(), d.data(), digest.size());
}

}  // namespace

String ApprovalHashText(const TSHA3Digest& digest) {
  String text = Base64EncodeWithAlphabet(digest.data(), digest.size(), kBase64StandardAlphabet);
  // 32 bytes make ten full 3-byte groups (40 characters) plus two leftover bytes (4 characters
  // ending in one '='), so the text has 44 characters and 43 once the pad is dropped.
  Check(text.size() == 44 && text.back() == u'=', u"ApprovalHashText: unexpected base64 length");
  text.pop_back();
  return text;
}

void DocumentApprovalHash(TSDBQuery& query, TSHA3Digest& digest) {
  TSHA3_256 sha;
  const int64_t id = query.FieldByName(u"id").AsInt64();
  FeedLE(sha, static_cast<uint64_t>(id), 8);
  FeedUtf16(sha, query.FieldByName(u"rud").AsString());
  FeedLE(sha, static_cast<uint32_t>(query.FieldByName(u"major").AsInteger()), 4);
  FeedLE(sha, static_cast<uint32_t>(query.FieldByName(u"minor").AsInteger()), 4);

  const THeldCachedQuery approvals(u"Tavor", u"DocApprovalHash2");
  {
    // Closes the query only when Open or the loop threw; on the normal path the explicit Close
    // below runs first, and Active() is then false.
    TScopeExit closeIfOpen([&] { if (approvals->Active()) approvals->Close(); });
    approvals->Open(u"select hash from DOC_VALIDATION where doc_id=" + IntToStr(id) + u" and role_qual='APP'");
    while (!approvals->Eof()) {
      // No order by, so the digest depends on the order the database returns the rows.
      FeedUtf16(sha, approvals->FieldByIndex(0)->AsString());
      approvals->Next();
    }
    approvals->Close();
  }
  Finish(sha, digest);
}

void RecordSHA3(TSDBQuery& query, TSHA3Digest& digest) {
  TSHA3_256 sha;
  for (int32_t i = 0; i < query.FieldsCount(); ++i) {
    TSDBField* f = query.FieldByIndex(i);
    // A NULL feeds one zero byte while an empty string feeds nothing, so the two give different
    // digests.
    if (f->IsNull()) {
      const uint8_t zero = 0;
      sha.Update(&zero, 1);
      continue;
    }
    switch (f->DataType()) {
      case SDBftString:
        FeedUtf16(sha, f->AsString());
        break;
      case SDBftInteger:
      case SDBftInt64:
        // Both integer types are widened to 8 bytes, so the same value gives the same bytes
        // whatever its column type.
        FeedLE(sha, static_cast<uint64_t>(f->AsInt64()), 8);
        break;
      case SDBftFloat:
      case SDBftCurrency: {
        const double v = f->AsFloat();
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        FeedLE(sha, bits, 8);
        break;
      }
      case SDBftDateTime:
        FeedLE(sha, static_cast<uint64_t>(f->AsUnixTime()), 8);
        break;
      case SDBftBlob: {
        // A blob contributes the 32 bytes of its own digest, not its content, so its length cannot
        // shift the bytes of later fields.
        const RawByteString d = SHA3_256(f->AsBlobData());
        sha.Update(d.data(), d.size());
        break;
      }
      default:
        // The message names the type number and the field.
        throw Exception(Format(u"RecordSHA3 unsupported field type %d for field \"%s\"",
                               {static_cast<int>(f->DataType()), f->FieldName()}));
    }
  }
  Finish(sha, digest);
}

}  // namespace olvarn
