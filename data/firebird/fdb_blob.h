// Blobs of the Firebird client layer: segment-wise reading and writing, and a
// stream over one blob.
#pragma once

#include <functional>
#include <string_view>

#include "core/streams.h"
#include "data/firebird/fdb_database.h"

namespace olvarn {

// Blobs move through the library in pieces of at most this many bytes.
constexpr int32_t FDBBlobSegmentSize = 0xFC00;

struct TFDBBlobInfo {
  int32_t NumSegments = 0;
  int32_t MaxSegmentSize = 0;
  int32_t TotalSize = 0;
  int16_t BlobType = 0;
};

TFDBBlobInfo QueryBlobInfo(isc_blob_handle* handle);
// Reads into buffer (size bytes). With maxBlobSize > 0 reading stops at the first
// segment boundary past the limit, and buffer is cut to what was read.
void ReadBlobSegments(isc_blob_handle* handle, RawByteString& buffer, int32_t size, int32_t maxBlobSize);
// Feeds every segment of the blob to sink as it is read, without holding the blob.
void ReadBlobSegments(isc_blob_handle* handle, int32_t size, const std::function<void(std::string_view)>& sink);
void WriteBlobSegments(isc_blob_handle* handle, std::string_view bytes);

// An open blob handle held for a scope: closed when the scope ends, its status
// ignored, and set to 0; never raises. A handle already closed (0) is left, and
// after Dismiss() the holder makes the close whose status matters.
class TFDBBlobCloser {
 public:
  explicit TFDBBlobCloser(isc_blob_handle& handle) : FHandle(handle) {}
  ~TFDBBlobCloser();
  TFDBBlobCloser(const TFDBBlobCloser&) = delete;
  TFDBBlobCloser& operator=(const TFDBBlobCloser&) = delete;
  void Dismiss() { FArmed = false; }

 private:
  isc_blob_handle& FHandle;
  bool FArmed = true;
};

enum class TFDBBlobStreamMode { bsmRead, bsmWrite, bsmReadWrite };

// A blob held in memory: loaded whole from BlobID, or filled and then written
// as a new blob by Finalize.
class TFDBBlobStream : public TStream {
  OLVARN_CLASS(TFDBBlobStream)
 public:
  TFDBBlobStream();
  ~TFDBBlobStream() override;

  TFDBBase& Base() { return FBase; }
  TFDBDatabase* Database() const { return FBase.Database(); }
  void SetDatabase(TFDBDatabase* value);
  TFDBTransaction* Transaction() const { return FBase.Transaction(); }
  void SetTransaction(TFDBTransaction* value);
  isc_db_handle* DBHandle() const { return FBase.DBHandle(); }
  isc_tr_handle* TRHandle() const { return FBase.TRHandle(); }

  ISC_QUAD BlobID() const { return FBlobID; }
  void SetBlobID(ISC_QUAD value);
  TFDBBlobStreamMode Mode() const { return FMode; }
  void SetMode(TFDBBlobStreamMode value);
  int32_t BlobNumSegments() const { return FInfo.NumSegments; }
  int32_t BlobMaxSegmentSize() const { return FInfo.MaxSegmentSize; }
  int32_t BlobSize() const { return static_cast<int32_t>(FContent.size()); }
  int16_t BlobType() const { return FInfo.BlobType; }
  bool Modified() const { return FModified; }
  const RawByteString& Content() const { return FContent; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // The new position, without a bounds check (a read past the end gives 0 bytes).
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t n) override;
  void Truncate() { SetSize(0); }
  // Replaces the content with the whole of the stream, from its start.
  void LoadFromStream(TStream& stream);
  void LoadFromBytes(std::string_view bytes);
  // Creates a new blob in the stream's transaction from the content; sets BlobID.
  void Finalize();
  void CheckReadable() const;
  void CheckWritable() const;
  ISC_STATUS Call(ISC_STATUS errorCode, bool raiseError) const;

 private:
  void EnsureInitialized();
  TFDBBase FBase;
  ISC_QUAD FBlobID{0, 0};
  TFDBBlobInfo FInfo;
  RawByteString FContent;
  int64_t FPosition = 0;
  isc_blob_handle FHandle = 0;
  TFDBBlobStreamMode FMode = TFDBBlobStreamMode::bsmReadWrite;
  bool FModified = false;
  bool FInitialized = false;
};

}  // namespace olvarn
