/*
 * Moves Firebird blob contents between the server and memory in segments of at most
 * FDBBlobSegmentSize bytes, through the bound client entry points and the calling thread's status
 * vector. TFDBBlobStream keeps one whole blob in FContent. EnsureInitialized runs lazily on the
 * first read, write, seek or size query and either loads the blob named by BlobID or starts empty;
 * Finalize writes the content back as a new blob. Each setter clears FInitialized, so the next
 * access reloads or resets the content.
 */
#include "data/firebird/fdb_blob.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "data/firebird/fdb_database_info.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TFDBBlobStream, TStream)

TFDBBlobInfo QueryBlobInfo(isc_blob_handle* handle) {
  const char items[] = {isc_info_blob_num_segments, isc_info_blob_max_segment, isc_info_blob_total_length,
                        isc_info_blob_type};
  char reply[100] = {};
  FDBCall(FDB().isc_blob_info(StatusVector(), handle, sizeof(items), items, sizeof(reply), reply), true);
  TFDBBlobInfo info;
  size_t i = 0;
  // Each reply entry is an item byte, a two-byte length read with FDBVaxInteger, then that many
  // value bytes. An entry of length 4 at i = 0 puts the next item at 7. A header or value that
  // runs past the buffer ends the scan, and items that never arrive leave their fields at 0.
  while (i + 3 <= sizeof(reply)) {
    uint8_t item = static_cast<uint8_t>(reply[i]);
    if (item == isc_info_end) break;
    size_t n = static_cast<size_t>(FDBVaxInteger(reply + i + 1, 2));
    if (i + 3 + n > sizeof(reply)) break;
    int32_t v = FDBVaxInteger(reply + i + 3, n);
    switch (item) {
      case isc_info_blob_num_segments: info.NumSegments = v; break;
      case isc_info_blob_max_segment: info.MaxSegmentSize = v; break;
      case isc_info_blob_total_length: info.TotalSize = v; break;
      case isc_info_blob_type: info.BlobType = static_cast<int16_t>(v); break;
      default: break;
    }
    i += 3 + n;
  }
  return info;
}

namespace {

// One call of isc_get_segment; a segment that continues counts as success.
unsigned short GetSegment(isc_blob_handle* handle, char* buffer, int32_t wanted) {
  unsigned short got = 0;
  ISC_STATUS code = FDB().isc_get_segment(StatusVector(), handle, &got,
                                          static_cast<unsigned short>(std::min(wanted, FDBBlobSegmentSize)), buffer);
  if (code && code != fdbStatusSegment) RaiseStatusError();
  return got;
}

}  // namespace

void ReadBlobSegments(isc_blob_handle* handle, RawByteString& buffer, int32_t size, int32_t maxBlobSize) {
  // A negative size leaves the buffer empty. With size 100000 and full segments from the server,
  // the loop reads 64512 and then 35488 bytes. With maxBlobSize 50000 it stops after the first
  // segment, and the buffer is cut to 64512 bytes.
  buffer.resize(static_cast<size_t>(std::max(size, 0)));
  int32_t done = 0;
  while (done < size) {
    unsigned short got = GetSegment(handle, buffer.data() + done, size - done);
    if (got == 0) break;  // the server has no more: never loop forever on a short blob
    done += got;
    if (maxBlobSize > 0 && done > maxBlobSize) break;
  }
  buffer.resize(static_cast<size_t>(done));
}

void ReadBlobSegments(isc_blob_handle* handle, int32_t size, const std::function<void(std::string_view)>& sink) {
  // One segment buffer is reused for every call, so the view passed to sink holds only until sink
  // returns.
  RawByteString segment(static_cast<size_t>(FDBBlobSegmentSize), '\0');
  int32_t done = 0;
  while (done < size) {
    unsigned short got = GetSegment(handle, segment.data(), size - done);
    if (got == 0) break;
    sink(std::string_view(segment.data(), got));
    done += got;
  }
}

void WriteBlobSegments(isc_blob_handle* handle, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // 70000 bytes go out as 64512 and then 5488, and empty input makes no call. The cap also keeps
    // n within unsigned short.
    size_t n = std::min(bytes.size() - done, static_cast<size_t>(FDBBlobSegmentSize));
    FDBCall(FDB().isc_put_segment(StatusVector(), handle, static_cast<unsigned short>(n), bytes.data() + done), true);
    done += n;
  }
}

TFDBBlobCloser::~TFDBBlobCloser() {
  if (!FArmed || !FHandle) return;
  // Closing into a separate status array leaves the thread's status vector as the failed call set
  // it.
  ISC_STATUS_ARRAY ignored;
  FDB().isc_close_blob(ignored, &FHandle);
  FHandle = 0;
}

// ---- TFDBBlobStream ----

TFDBBlobStream::TFDBBlobStream() { CheckFirebirdClient(); }

TFDBBlobStream::~TFDBBlobStream() {
  if (FHandle) {
    ISC_STATUS_ARRAY ignored;
    FDB().isc_close_blob(ignored, &FHandle);
  }
}

void TFDBBlobStream::SetDatabase(TFDBDatabase* value) {
  FBase.SetDatabase(value);
  FInitialized = false;
}

void TFDBBlobStream::SetTransaction(TFDBTransaction* value) {
  FBase.SetTransaction(value);
  FInitialized = false;
}

void TFDBBlobStream::SetBlobID(ISC_QUAD value) {
  FBlobID = value;
  FInitialized = false;
}

void TFDBBlobStream::SetMode(TFDBBlobStreamMode value) {
  FMode = value;
  FInitialized = false;
}

void TFDBBlobStream::CheckReadable() const {
  if (FMode == TFDBBlobStreamMode::bsmWrite) RaiseClientError(fdbeBlobCannotBeRead);
}

void TFDBBlobStream::CheckWritable() const {
  if (FMode == TFDBBlobStreamMode::bsmRead) RaiseClientError(fdbeBlobCannotBeWritten);
}

ISC_STATUS TFDBBlobStream::Call(ISC_STATUS errorCode, bool raiseError) const {
  if (!FBase.Transaction()) return 0;
  return FBase.Transaction()->Call(errorCode, raiseError);
}

void TFDBBlobStream::EnsureInitialized() {
  if (FInitialized) return;
  bool isNew = FBlobID.gds_quad_high == 0 && FBlobID.gds_quad_low == 0;
  // An all-zero ID marks a blob not yet created. Write mode always starts empty and drops any ID,
  // and read-write does so only for a new blob. Otherwise the whole blob is read, taking the
  // TotalSize bytes that QueryBlobInfo reports.
  if (FMode == TFDBBlobStreamMode::bsmWrite || (FMode == TFDBBlobStreamMode::bsmReadWrite && isNew)) {
    CheckWritable();
    FBlobID = ISC_QUAD{0, 0};
    FContent.clear();
    FInfo = {};
  } else {
    CheckReadable();
    Call(FDB().isc_open_blob2(StatusVector(), DBHandle(), TRHandle(), &FHandle, &FBlobID, 0, nullptr), true);
    TFDBBlobCloser closeOnFailure(FHandle);
    FInfo = QueryBlobInfo(&FHandle);
    ReadBlobSegments(&FHandle, FContent, FInfo.TotalSize, 0);
    // The guard is dismissed only after the load succeeds, so the close below reports its own
    // status, and the handle goes back to 0 for the destructor.
    closeOnFailure.Dismiss();
    Call(FDB().isc_close_blob(StatusVector(), &FHandle), true);
    FHandle = 0;
  }
  FPosition = 0;
  FInitialized = true;
}

int64_t TFDBBlobStream::Read(void* buffer, int64_t count) {
  // The mode is checked before EnsureInitialized, so a write-only stream refuses without
  // contacting the server. With 10 bytes of content, position 8 and count 5, n is 2; a position
  // past the end or below 0 yields 0.
  CheckReadable();
  EnsureInitialized();
  if (count <= 0) return 0;
  int64_t n = std::min<int64_t>(count, static_cast<int64_t>(FContent.size()) - FPosition);
  if (n <= 0 || FPosition < 0) return 0;
  std::memcpy(buffer, FContent.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TFDBBlobStream::Write(const void* buffer, int64_t count) {
  CheckWritable();
  EnsureInitialized();
  if (count <= 0) return count;
  if (FPosition < 0) FPosition = 0;
  // Blob sizes are kept as int32_t, so growth past INT32_MAX is refused. A write beyond the end
  // first grows the content to position plus count.
  if (FPosition + count > INT32_MAX) throw EWriteError(u"Stream write error");
  if (static_cast<size_t>(FPosition + count) > FContent.size()) FContent.resize(static_cast<size_t>(FPosition + count));
  std::memcpy(FContent.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition += count;
  FModified = true;
  return count;
}

int64_t TFDBBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  EnsureInitialized();
  switch (origin) {
    case soBeginning: FPosition = offset; break;
    case soCurrent: FPosition += offset; break;
    case soEnd: FPosition = static_cast<int64_t>(FContent.size()) + offset; break;
  }
  return FPosition;
}

int64_t TFDBBlobStream::Size() {
  EnsureInitialized();
  return static_cast<int64_t>(FContent.size());
}

void TFDBBlobStream::SetSize(int64_t n) {
  if (n < 0) n = 0;
  if (n > INT32_MAX) throw EStreamError(u"Blob too large");
  if (static_cast<size_t>(n) != FContent.size()) FContent.resize(static_cast<size_t>(n));
}

void TFDBBlobStream::LoadFromStream(TStream& stream) {
  CheckWritable();
  EnsureInitialized();
  stream.SetPosition(0);
  int64_t size = stream.Size();
  if (size > INT32_MAX) throw EStreamError(u"Blob too large");
  FContent.assign(static_cast<size_t>(size), '\0');
  if (size > 0) stream.ReadBuffer(FContent.data(), size);
  FPosition = 0;
  FModified = true;
}

void TFDBBlobStream::LoadFromBytes(std::string_view bytes) {
  CheckWritable();
  EnsureInitialized();
  FContent.assign(bytes.data(), bytes.size());
  FPosition = 0;
  FModified = true;
}

void TFDBBlobStream::Finalize() {
  if (!FInitialized || FMode == TFDBBlobStreamMode::bsmRead) return;
  // Every call creates a new blob and stores its ID in FBlobID. A read-only or never-initialized
  // stream writes nothing.
  Call(FDB().isc_create_blob2(StatusVector(), DBHandle(), TRHandle(), &FHandle, &FBlobID, 0, nullptr), true);
  {
    // The guard lives in its own block, so it is gone, and disarmed, before the checked close uses
    // FHandle.
    TFDBBlobCloser closeOnFailure(FHandle);
    WriteBlobSegments(&FHandle, FContent);
    closeOnFailure.Dismiss();
  }
  Call(FDB().isc_close_blob(StatusVector(), &FHandle), true);
  FHandle = 0;
  FModified = false;
}

}  // namespace olvarn
