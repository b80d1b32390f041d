// Information items of an attached database (isc_database_info).
#pragma once

#include <memory>
#include <vector>

#include "core/object.h"
#include "core/x_string_list.h"
#include "data/firebird/fdb_client.h"

namespace olvarn {

class TFDBDatabase;

class TFDBDatabaseInfo : public TObject {
  OLVARN_CLASS(TFDBDatabaseInfo)
 public:
  explicit TFDBDatabaseInfo(TObject* owner = nullptr);

  TFDBDatabase* Database() const { return FDatabase; }
  void SetDatabase(TFDBDatabase* value) { FDatabase = value; }

  // The integer of a reply: the 2-byte length at offset 1, the value from offset 3.
  int32_t GetLongDatabaseInfo(uint8_t item);

  int32_t Reads() { return GetLongDatabaseInfo(isc_info_reads); }
  int32_t Writes() { return GetLongDatabaseInfo(isc_info_writes); }
  int32_t Fetches() { return GetLongDatabaseInfo(isc_info_fetches); }
  int32_t Marks() { return GetLongDatabaseInfo(isc_info_marks); }
  int32_t PageSize() { return GetLongDatabaseInfo(isc_info_page_size); }
  int32_t NumBuffers() { return GetLongDatabaseInfo(isc_info_num_buffers); }
  int32_t CurrentMemory() { return GetLongDatabaseInfo(isc_info_current_memory); }
  int32_t MaxMemory() { return GetLongDatabaseInfo(isc_info_max_memory); }
  int32_t Allocation() { return GetLongDatabaseInfo(isc_info_allocation); }
  int32_t SweepInterval() { return GetLongDatabaseInfo(isc_info_sweep_interval); }
  int32_t ODSMajorVersion() { return GetLongDatabaseInfo(isc_info_ods_version); }
  int32_t ODSMinorVersion() { return GetLongDatabaseInfo(isc_info_ods_minor_version); }
  int32_t NoReserve() { return GetLongDatabaseInfo(isc_info_no_reserve); }
  int32_t ForcedWrites() { return GetLongDatabaseInfo(isc_info_forced_writes); }
  int32_t ReadOnly() { return GetLongDatabaseInfo(isc_info_db_read_only); }
  // 1 when the server does not answer the item.
  int32_t DBSQLDialect();
  int32_t BaseLevel();
  int32_t DBImplementationNo();
  int32_t DBImplementationClass();
  String DBFileName();
  String DBSiteName();
  String Version();
  // The connected users; the component's own list, refilled by each call.
  TXStringList& UserNames();
  // "table id=count" lines; a new list each time, owned by the caller.
  std::unique_ptr<TXStringList> ReadSeqCount() { return GetOperationCounts(isc_info_read_seq_count); }
  std::unique_ptr<TXStringList> ReadIdxCount() { return GetOperationCounts(isc_info_read_idx_count); }
  std::unique_ptr<TXStringList> InsertCount() { return GetOperationCounts(isc_info_insert_count); }
  std::unique_ptr<TXStringList> UpdateCount() { return GetOperationCounts(isc_info_update_count); }
  std::unique_ptr<TXStringList> DeleteCount() { return GetOperationCounts(isc_info_delete_count); }
  std::unique_ptr<TXStringList> BackoutCount() { return GetOperationCounts(isc_info_backout_count); }
  std::unique_ptr<TXStringList> PurgeCount() { return GetOperationCounts(isc_info_purge_count); }
  std::unique_ptr<TXStringList> ExpungeCount() { return GetOperationCounts(isc_info_expunge_count); }

  std::unique_ptr<TXStringList> GetOperationCounts(uint8_t item);

  // Reply decoders, apart from the library call (tests feed them replies).
  static std::vector<String> DecodeOperationCounts(const RawByteString& reply);
  static std::vector<String> DecodeUserNames(const RawByteString& reply);
  static int32_t DecodeDialect(const RawByteString& reply);

 private:
  RawByteString Request(uint8_t item, size_t bufferSize);
  TFDBDatabase* FDatabase = nullptr;
  TXStringList FUserNames;
};

// Little-endian integer of n bytes (isc_vax_integer, without the library).
int32_t FDBVaxInteger(const char* p, size_t n);

}  // namespace olvarn
