/*
 * Asks an attached database for one information item through isc_database_info and decodes the
 * reply buffer. Request checks that a database is assigned and attached, sends a one-byte item
 * list and returns the whole zero-filled buffer, raising on a failed call; the accessors then read
 * fixed offsets from that buffer. Integer replies carry the item byte, a two-byte little-endian
 * length and the value, and FDBVaxInteger reads each such field. The decoders are static and work
 * on any given buffer, so they can be run without a database.
 */
#include "data/firebird/fdb_database_info.h"

#include "core/code_page.h"
#include "core/format.h"
#include "data/firebird/fdb_database.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TFDBDatabaseInfo, TObject)

int32_t FDBVaxInteger(const char* p, size_t n) {
  // Widths outside 1..4 give 0, since the value must fit 32 bits.
  if (n == 0 || n > 4) return 0;
  uint32_t v = 0;
  // Bytes are taken low first: 01 02 with n = 2 gives 0x0201 = 513.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  // Sign-extend from the given width, as the library does.
  if (n < 4 && (v & (1u << (8 * n - 1)))) v |= ~0u << (8 * n);
  // For 0xFF 0xFF with n = 2, v is 0xFFFF with bit 15 set, the upper 16 bits are filled, and the
  // result is -1.
  return static_cast<int32_t>(v);
}

// The owner argument is not kept.
TFDBDatabaseInfo::TFDBDatabaseInfo(TObject*) { CheckFirebirdClient(); }

RawByteString TFDBDatabaseInfo::Request(uint8_t item, size_t bufferSize) {
  if (!FDatabase) RaiseClientError(fdbeDatabaseNotAssigned);
  FDatabase->CheckActive();
  // The buffer is zero-filled, so bytes the library leaves untouched read as zero.
  RawByteString reply(bufferSize, '\0');
  char request = static_cast<char>(item);
  FDatabase->Call(FDB().isc_database_info(StatusVector(), &FDatabase->Handle(), 1, &request,
                                          static_cast<short>(bufferSize), reply.data()),
                  true);
  return reply;
}

int32_t TFDBDatabaseInfo::GetLongDatabaseInfo(uint8_t item) {
  RawByteString reply = Request(item, 512);
  size_t n = static_cast<size_t>(FDBVaxInteger(reply.data() + 1, 2));
  // A length that runs past the buffer gives 0 instead of reading beyond it; in a 512-byte reply
  // the value can be at most 509 bytes.
  if (n > reply.size() - 3) return 0;
  return FDBVaxInteger(reply.data() + 3, n);
}

int32_t TFDBDatabaseInfo::DecodeDialect(const RawByteString& reply) {
  // A reply that is too short, or that starts with another item, counts as dialect 1.
  if (reply.size() < 3 || static_cast<uint8_t>(reply[0]) != isc_info_db_sql_dialect) return 1;
  size_t n = static_cast<size_t>(FDBVaxInteger(reply.data() + 1, 2));
  if (n > reply.size() - 3) return 1;
  return FDBVaxInteger(reply.data() + 3, n);
}

int32_t TFDBDatabaseInfo::DBSQLDialect() { return DecodeDialect(Request(isc_info_db_sql_dialect, 512)); }

int32_t TFDBDatabaseInfo::BaseLevel() { return static_cast<uint8_t>(Request(isc_info_base_level, 512)[4]); }

int32_t TFDBDatabaseInfo::DBImplementationNo() {
  return static_cast<uint8_t>(Request(isc_info_implementation, 512)[3]);
}

int32_t TFDBDatabaseInfo::DBImplementationClass() {
  return static_cast<uint8_t>(Request(isc_info_implementation, 512)[4]);
}

namespace {

// A counted text at offset: its length byte, then the bytes (cut to the
// buffer), read in the system code page or, for the file name, as the
// database name was given (DatabaseNameText).
String CountedText(const RawByteString& reply, size_t offset, size_t* next = nullptr,
                   String (*decode)(std::string_view) = &AnsiToString) {
  if (offset >= reply.size()) return {};
  size_t n = static_cast<uint8_t>(reply[offset]);
  n = std::min(n, reply.size() - offset - 1);
  // The next counted text starts right after this one: a length byte of 5 at offset 4 gives next =
  // 10.
  if (next) *next = offset + 1 + n;
  return decode(std::string_view(reply).substr(offset + 1, n));
}

}  // namespace

String TFDBDatabaseInfo::DBFileName() {
  // The file name is decoded the way the database name was encoded, so non-ASCII paths come back
  // unchanged.
  return CountedText(Request(isc_info_db_id, 512), 4, nullptr, &DatabaseNameText);
}

String TFDBDatabaseInfo::DBSiteName() {
  RawByteString reply = Request(isc_info_db_id, 512);
  size_t next = 0;
  // The site name follows the file name, so this call is made only to find where the file name
  // ends.
  CountedText(reply, 4, &next);
  return CountedText(reply, next);
}

String TFDBDatabaseInfo::Version() { return CountedText(Request(isc_info_version, 1024), 4); }

std::vector<String> TFDBDatabaseInfo::DecodeUserNames(const RawByteString& reply) {
  std::vector<String> names;
  size_t offset = 0;
  // Each entry is the item byte, a two-byte length and a counted name at offset + 3. The loop
  // stops at the first byte that starts another item.
  while (offset + 3 < reply.size() && static_cast<uint8_t>(reply[offset]) == isc_info_user_names) {
    size_t n = static_cast<uint8_t>(reply[offset + 3]);
    // A name cut short by the buffer ends the list rather than being read past the buffer's end.
    if (offset + 4 + n > reply.size()) break;
    names.push_back(AnsiToString(std::string_view(reply).substr(offset + 4, n)));
    offset += n + 4;
  }
  return names;
}

TXStringList& TFDBDatabaseInfo::UserNames() {
  // The list is cleared first, so it holds only this call's users.
  FUserNames.Clear();
  for (const String& name : DecodeUserNames(Request(isc_info_user_names, 20480))) FUserNames.Add(name);
  return FUserNames;
}

std::vector<String> TFDBDatabaseInfo::DecodeOperationCounts(const RawByteString& reply) {
  std::vector<String> lines;
  if (reply.size() < 3) return lines;
  // The entries are 6 bytes each, a 2-byte table id then a 4-byte count, so a length of 12 gives 2
  // entries, read at offsets 3 and 9.
  size_t count = static_cast<size_t>(FDBVaxInteger(reply.data() + 1, 2)) / 6;
  // The bound check also stops at a length that claims more entries than the buffer holds.
  for (size_t i = 0; i < count && 3 + 6 * i + 6 <= reply.size(); ++i) {
    int32_t table = FDBVaxInteger(reply.data() + 3 + 6 * i, 2);
    int32_t n = FDBVaxInteger(reply.data() + 5 + 6 * i, 4);
    lines.push_back(IntToStr(table) + u"=" + IntToStr(n));
  }
  return lines;
}

std::unique_ptr<TXStringList> TFDBDatabaseInfo::GetOperationCounts(uint8_t item) {
  auto list = std::make_unique<TXStringList>();
  for (const String& line : DecodeOperationCounts(Request(item, 20480))) list->Add(line);
  return list;
}

}  // namespace olvarn
