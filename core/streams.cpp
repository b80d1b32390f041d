/*
 * Implements a set of byte streams behind the common TStream interface: a growable memory buffer,
 * a POSIX file with one buffer shared by reads and writes, read-only views over a byte string or
 * raw memory, a read-only chain of other streams, and a block-chunked buffer with UTF-16 and ASCII
 * text writers. Each concrete stream supplies Read, Write, Seek and sometimes SetSize. The base
 * helpers ReadBuffer, WriteBuffer, CopyFrom and Size are built on those calls and turn short
 * transfers into raised errors. Every Seek computes its target with the overflow-checked
 * SeekTarget, and errors go through RaiseError with stream-specific error classes.
 */
#include "core/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "platform/file_toolkit.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TStream, TObject)
OLVARN_IMPLEMENT_CLASS(TMemoryStream, TStream)
OLVARN_IMPLEMENT_CLASS(TFileStream, TStream)
OLVARN_IMPLEMENT_CLASS(TReadOnlyStream, TStream)
OLVARN_IMPLEMENT_CLASS(TReadOnlyAggregationStream, TStream)
OLVARN_IMPLEMENT_CLASS(TBlockBufferedStream, TStream)
OLVARN_IMPLEMENT_CLASS(TBlockStringStream, TBlockBufferedStream)

namespace {

// Marked noreturn, so every Seek can rely on control never passing its range check with a bad
// target.
[[noreturn]] void RaiseSeekOutside(int64_t position) {
  RaiseError(&EStreamError::StaticClass(), Format(u"Seek outside the stream (%d)", {position}));
}

// The target of a seek, computed without overflow; an unknown origin or an
// overflowing sum gives -1 (outside every stream).
int64_t SeekTarget(int64_t offset, TSeekOrigin origin, int64_t current, int64_t size) {
  int64_t base;
  switch (origin) {
    case soBeginning: base = 0; break;
    case soCurrent: base = current; break;
    case soEnd: base = size; break;
    default: return -1;
  }
  int64_t result;
  // An overflowing sum becomes -1 when the offset is negative and INT64_MAX otherwise. Both values
  // fall outside any size, so callers reject them or clamp them; for example, soCurrent at 10 with
  // offset INT64_MAX gives INT64_MAX.
  if (__builtin_add_overflow(base, offset, &result)) return offset < 0 ? -1 : INT64_MAX;
  return result;
}

// Upper bound for the streams whose size and position are stored in 32-bit fields.
constexpr int64_t kMax32 = INT32_MAX;

}  // namespace

// ------------------------------------------------------------------ TStream

int64_t TStream::Size() {
  // Works for any stream whose Seek supports soEnd: it saves the position, seeks to the end to
  // learn the size, then restores the position.
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { RaiseError(&EStreamError::StaticClass(), u"SetSize not supported"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A zero count never calls Read, and any short read raises EReadError, so callers get all bytes
  // or an exception.
  if (count != 0 && Read(buffer, count) != count) RaiseError(&EReadError::StaticClass(), u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) RaiseError(&EWriteError::StaticClass(), u"Stream write error");
}

// A count of zero or less means the whole source from its start. For a 100000-byte source this
// copies 65536 bytes, then 34464, and returns 100000.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const int64_t result = count;
  constexpr int64_t kChunk = 65536;
  // The buffer is the smaller of count and 64 KiB but at least 1 byte, so an empty source still
  // gets a valid allocation while the loop below never runs.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(count < kChunk ? (count ? count : 1) : kChunk)]);
  while (count > 0) {
    const int64_t n = count < kChunk ? count : kChunk;
    source.ReadBuffer(buffer.get(), n);
    WriteBuffer(buffer.get(), n);
    count -= n;
  }
  return result;
}

// ------------------------------------------------------------ TMemoryStream

void TMemoryStream::Reserve(int64_t capacity) {
  // Capacity never shrinks here; requests at or below it return at once.
  if (capacity <= Capacity()) return;
  // No allocation is tried for sizes no machine can hold.
  if (capacity > (int64_t(1) << 48)) RaiseError(&EOutOfMemory::StaticClass(), u"Out of memory");
  // Grow by half again (rounded to 8 KiB) so that many small writes stay linear.
  int64_t newCapacity = Capacity() + Capacity() / 2;
  if (newCapacity < capacity) newCapacity = capacity;
  // Rounds up to a multiple of 8192; for example, current capacity 10000 asked for 10001 grows to
  // 15000 and then to 16384.
  if (newCapacity <= INT64_MAX - 8191) newCapacity = (newCapacity + 8191) & ~int64_t(8191);
  // The new storage is filled aside and swapped in only at the end, so FData keeps its contents if
  // allocation raises.
  std::vector<uint8_t> data;
  try {
    data.reserve(static_cast<size_t>(newCapacity));
    // Only the first FSize bytes are copied; resize then value-initialises the rest, so bytes past
    // the old size read as zero.
    data.assign(FData.begin(), FData.begin() + FSize);
    data.resize(static_cast<size_t>(newCapacity));
  } catch (const std::bad_alloc&) {
    RaiseError(&EOutOfMemory::StaticClass(), u"Out of memory");
  } catch (const std::length_error&) {
    RaiseError(&EOutOfMemory::StaticClass(), u"Out of memory");
  }
  FData.swap(data);
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t n = FSize - FPosition;
  if (n > count) n = count;
  if (n <= 0) return 0;
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Keeps FPosition + count far from overflow before any size arithmetic.
  if (count > INT64_MAX / 2 - FPosition) RaiseError(&EOutOfMemory::StaticClass(), u"Out of memory");
  const int64_t end = FPosition + count;
  // Seek never moves past FSize, so a write either overwrites existing bytes or extends the stream
  // with no gap.
  if (end > FSize) {
    Reserve(end);
    FSize = end;
  }
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = SeekTarget(offset, origin, FPosition, FSize);
  // The end itself (target == FSize) is a valid position; anything past it raises.
  if (target < 0 || target > FSize) RaiseSeekOutside(target);
  FPosition = target;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) RaiseError(&EStreamError::StaticClass(), Format(u"Invalid stream size (%d)", {newSize}));
  // Reserve never shrinks, so a smaller size only lowers FSize and keeps the memory.
  Reserve(newSize);
  FSize = newSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  // Swapping with an empty vector releases the storage, which clear() alone would keep.
  std::vector<uint8_t>().swap(FData);
  FSize = 0;
  FPosition = 0;
}

RawByteString TMemoryStream::DataString() const {
  return RawByteString(reinterpret_cast<const char*>(FData.data()), static_cast<size_t>(FSize));
}

void TMemoryStream::LoadFromStream(TStream& source) {
  // Replaces the contents with the whole source read from its start; FData already has count bytes
  // after SetSize, and the position is left at 0.
  source.SetPosition(0);
  const int64_t count = source.Size();
  SetSize(count);
  FPosition = 0;
  if (count != 0) source.ReadBuffer(FData.data(), count);
}

void TMemoryStream::SaveToStream(TStream& dest) const {
  if (FSize != 0) dest.WriteBuffer(FData.data(), FSize);
}

void TMemoryStream::LoadFromFile(const String& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const String& fileName) const {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
  // Flushed here because the destructor swallows flush errors; this way a failed write reaches the
  // caller.
  file.Flush();
}

// -------------------------------------------------------------- TFileStream

TFileStream::TFileStream(const String& fileName, uint16_t mode) : FFileName(fileName) {
  // The constructor looks only at fmCreate and the low two access bits of mode; fmCreate is
  // matched only when all its bits are set.
  const bool create = (mode & fmCreate) == fmCreate;
  // O_CLOEXEC keeps the descriptor from leaking into exec'd child processes.
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
    FWritable = true;
  } else {
    switch (mode & 3) {
      case fmOpenWrite: flags |= O_WRONLY; FWritable = true; break;
      case fmOpenReadWrite: flags |= O_RDWR; FWritable = true; break;
      default: flags |= O_RDONLY; break;
    }
  }
  const std::string path = U8(fileName);
  do {
    // Retried while interrupted by a signal; the 0666 permissions apply only when the file is
    // created, reduced by the umask.
    FHandle = ::open(path.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) {
    // errno is saved before building the message, since those calls may change it.
    const int err = errno;
    if (create)
      RaiseError(&EFCreateError::StaticClass(),
                 Format(u"Cannot create file \"%s\". %s", {fileName, SysErrorMessage(err)}));
    RaiseError(&EFOpenError::StaticClass(), Format(u"Cannot open file \"%s\". %s", {fileName, SysErrorMessage(err)}));
  }
  struct stat st{};
  // If fstat fails, st stays zeroed, so the directory test below passes and FSize keeps its
  // initial value.
  if (::fstat(FHandle, &st) == 0) FSize = st.st_size;
  // open() can succeed on a directory opened read-only, so that case is refused here with the
  // EISDIR message; the handle is closed first because a raising constructor leaves no destructor
  // to close it.
  if (S_ISDIR(st.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    const String msg = SysErrorMessage(EISDIR);
    RaiseError(create ? &EFCreateError::StaticClass() : &EFOpenError::StaticClass(),
               Format(create ? u"Cannot create file \"%s\". %s" : u"Cannot open file \"%s\". %s", {fileName, msg}));
  }
}

TFileStream::~TFileStream() {
  if (FHandle < 0) return;
  try {
    Flush();
  } catch (...) {
    // A destructor cannot raise; callers that must know call Flush first.
  }
  ::close(FHandle);
}

// Reads the size from the OS, so growth made through other handles is seen before a seek is
// checked.
void TFileStream::RefreshSize() {
  struct stat st{};
  if (::fstat(FHandle, &st) != 0) RaiseLastOSError(errno, FFileName);
  FSize = st.st_size;
}

int64_t TFileStream::ReadAt(int64_t offset, uint8_t* dest, int64_t count) {
  // FOsPos mirrors the OS file offset, so back-to-back reads or writes skip the lseek.
  if (FOsPos != offset) {
    if (::lseek(FHandle, static_cast<off_t>(offset), SEEK_SET) < 0) RaiseLastOSError(errno, FFileName);
    FOsPos = offset;
  }
  int64_t done = 0;
  // Loops over partial reads until count bytes arrive or read() reports end of file, retrying on
  // EINTR.
  while (done < count) {
    const ssize_t n = ::read(FHandle, dest + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError(errno, FFileName);
    }
    if (n == 0) break;
    done += n;
    FOsPos += n;
  }
  // A read past the cached size means the file has grown, so FSize follows.
  if (FOsPos > FSize) FSize = FOsPos;
  return done;
}

void TFileStream::WriteAt(int64_t offset, const uint8_t* data, int64_t count) {
  if (FOsPos != offset) {
    if (::lseek(FHandle, static_cast<off_t>(offset), SEEK_SET) < 0) RaiseLastOSError(errno, FFileName);
    FOsPos = offset;
  }
  // After a failed write, FOsPos becomes -1, which never equals a real offset, so the next ReadAt
  // or WriteAt seeks first.
  if (!platform::WriteAll(FHandle, data, static_cast<size_t>(count))) {
    const int err = errno;
    FOsPos = -1;  // unknown after a partial write
    RaiseLastOSError(err, FFileName);
  }
  FOsPos += count;
  if (FOsPos > FSize) FSize = FOsPos;
}

void TFileStream::Flush() {
  // In write mode FBufIdx always equals FBufLen, so moving FBufStart past the pending bytes keeps
  // the logical position unchanged.
  if (!FWriting) return;
  // The pending bytes leave the buffer even when the write fails: the error
  // is raised once, and the position stays after them.
  const int64_t start = FBufStart, len = FBufLen;
  FBufStart += FBufLen;
  FBufLen = FBufIdx = 0;
  FWriting = false;
  if (len > 0) WriteAt(start, FBuf.get(), len);
}

// One buffer serves both directions. With FWriting false it holds FBufLen bytes read ahead from
// file offset FBufStart, and FBufIdx is the next unread one; with FWriting true it holds FBufLen
// bytes not yet written at FBufStart.
int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Pending writes go to the file first, so the buffer can be reused for read-ahead and reads see
  // those bytes.
  Flush();
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t avail = FBufLen - FBufIdx;
    if (avail > 0) {
      const int64_t n = avail < count - done ? avail : count - done;
      std::memcpy(p + done, FBuf.get() + FBufIdx, static_cast<size_t>(n));
      FBufIdx += n;
      done += n;
      continue;
    }
    // The buffer is used up, so it restarts empty at the current position.
    const int64_t pos = Pos();
    FBufStart = pos;
    FBufLen = FBufIdx = 0;
    // One ReadAt fills the rest of the request, and the loop ends even on a short read; the buffer
    // stays empty with FBufStart after the bytes read.
    if (count - done >= BufferSize) {
      // Large reads go straight into the caller's memory.
      const int64_t n = ReadAt(pos, p + done, count - done);
      FBufStart = pos + n;
      done += n;
      break;
    }
    if (!FBuf) FBuf.reset(new uint8_t[static_cast<size_t>(BufferSize)]);
    const int64_t n = ReadAt(pos, FBuf.get(), BufferSize);
    // End of file: fewer bytes than requested are returned.
    if (n == 0) break;
    FBufLen = n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Refused at once, not when the buffer is written.
  if (!FWritable) RaiseLastOSError(EBADF, FFileName);
  if (!FWriting) {
    // What was read ahead is dropped: the bytes written replace it.
    FBufStart = Pos();
    FBufLen = FBufIdx = 0;
    FWriting = true;
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // Bypassing the buffer is allowed only when it is empty, so bytes already buffered always
    // reach the file before later ones.
    if (FBufLen == 0 && count - done >= BufferSize) {
      // Large writes go straight to the file.
      const int64_t start = FBufStart;
      // As in Flush, the position moves past these bytes before the write is tried, so a raised
      // error leaves it after them.
      FBufStart += count - done;
      WriteAt(start, p + done, count - done);
      return count;
    }
    if (!FBuf) FBuf.reset(new uint8_t[static_cast<size_t>(BufferSize)]);
    const int64_t room = BufferSize - FBufLen;
    const int64_t n = room < count - done ? room : count - done;
    std::memcpy(FBuf.get() + FBufLen, p + done, static_cast<size_t>(n));
    FBufLen += n;
    FBufIdx = FBufLen;
    done += n;
    if (FBufLen == BufferSize) {
      Flush();
      // Flush clears FWriting, so it is set again because the loop keeps buffering; with the
      // buffer now empty, the rest may go straight to the file.
      FWriting = true;
    }
  }
  return count;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t current = Pos();
  // A plain position query never flushes or touches the OS.
  if (origin == soCurrent && offset == 0) return current;
  // soEnd is left out because it needs a fresh size. A target inside the read-ahead window, its
  // end included, just moves FBufIdx; the size argument is unused for these origins.
  if (!FWriting && (origin == soCurrent || origin == soBeginning)) {
    // Inside the bytes read ahead: they exist, so the target is in the file.
    const int64_t target = SeekTarget(offset, origin, current, 0);
    if (target >= FBufStart && target <= FBufStart + FBufLen) {
      FBufIdx = target - FBufStart;
      return target;
    }
  }
  // Otherwise pending writes are flushed and the size is re-read, so the target is checked against
  // the real file. No lseek happens here; ReadAt and WriteAt seek lazily through FOsPos.
  Flush();
  RefreshSize();
  const int64_t target = SeekTarget(offset, origin, current, FSize);
  if (target < 0 || target > FSize) RaiseSeekOutside(target);
  FBufStart = target;
  FBufLen = FBufIdx = 0;
  return target;
}

int64_t TFileStream::Size() {
  // Buffered bytes that extend the file count before they are flushed: FSize 100 with 20 pending
  // bytes at 90 gives 110.
  if (FWriting && FBufStart + FBufLen > FSize) return FBufStart + FBufLen;
  return FSize;
}

void TFileStream::SetSize(int64_t newSize) {
  if (newSize < 0) RaiseError(&EStreamError::StaticClass(), Format(u"Invalid stream size (%d)", {newSize}));
  // Flushed before truncating, so pending bytes cannot be written afterwards and extend the file
  // again.
  Flush();
  if (::ftruncate(FHandle, static_cast<off_t>(newSize)) != 0) RaiseLastOSError(errno, FFileName);
  FSize = newSize;
  // As on the platform, the position ends at the new end.
  FBufStart = newSize;
  FBufLen = FBufIdx = 0;
}

// ---------------------------------------------------------- TReadOnlyStream

TReadOnlyStream::TReadOnlyStream(RawByteString data)
    : TReadOnlyStream(std::make_shared<const RawByteString>(std::move(data))) {}

TReadOnlyStream::TReadOnlyStream(std::shared_ptr<const RawByteString> data) : FString(std::move(data)) {
  // A null pointer becomes an empty string. FString keeps the bytes alive for as long as FData
  // points into them, and the size must fit the 32-bit fields.
  if (!FString) FString = std::make_shared<const RawByteString>();
  if (FString->size() > static_cast<size_t>(kMax32))
    RaiseError(&EStreamError::StaticClass(), u"Stream too large");
  FData = reinterpret_cast<const uint8_t*>(FString->data());
  FSize = static_cast<int32_t>(FString->size());
}

TReadOnlyStream::TReadOnlyStream(RawByteString data, int32_t start) : TReadOnlyStream(std::move(data)) {
  // A start below 1 would point before the string: it counts as 1.
  if (start < 1) start = 1;
  if (static_cast<int64_t>(start) > FSize) {
    FData += FSize;
    FSize = 0;
  } else {
    FData += start - 1;
    FSize -= start - 1;
  }
}

// This form does not own the memory, so the caller must keep it alive for the stream's lifetime; a
// null buffer or a negative size gives an empty stream.
TReadOnlyStream::TReadOnlyStream(const void* buffer, int32_t size)
    : FData(static_cast<const uint8_t*>(buffer)), FSize(size < 0 || !buffer ? 0 : size) {}

int64_t TReadOnlyStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t n = FSize - FPosition;
  if (n > count) n = count;
  if (n <= 0) return 0;
  std::memcpy(buffer, FData + FPosition, static_cast<size_t>(n));
  FPosition += static_cast<int32_t>(n);
  return n;
}

// Returning 0 makes WriteBuffer on this stream raise EWriteError.
int64_t TReadOnlyStream::Write(const void*, int64_t) { return 0; }

int64_t TReadOnlyStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = SeekTarget(offset, origin, FPosition, FSize);
  if (target < 0 || target > FSize) RaiseSeekOutside(target);
  FPosition = static_cast<int32_t>(target);
  return FPosition;
}

void TReadOnlyStream::SetSize(int64_t) { RaiseError(&EStreamError::StaticClass(), u"SetSize no supported"); }

// ----------------------------------------------- TReadOnlyAggregationStream

TReadOnlyAggregationStream::TReadOnlyAggregationStream(std::initializer_list<TStream*> streams, bool ownsStreams)
    : FOwnsStreams(ownsStreams) {
  Init(streams.begin(), streams.size());
}

// Both constructors pass the streams to Init; with ownsStreams set, the streams are deleted when
// consumed or destroyed.
TReadOnlyAggregationStream::TReadOnlyAggregationStream(const std::vector<TStream*>& streams, bool ownsStreams)
    : FOwnsStreams(ownsStreams) {
  Init(streams.data(), streams.size());
}

void TReadOnlyAggregationStream::Init(const TStream* const* streams, size_t count) {
  // The destructor will not run when this raises: owned streams are freed here.
  TScopeExit freeOnFailure([&] {
    if (FOwnsStreams)
      for (size_t i = 0; i < count; ++i) delete streams[i];
    FQueue.clear();
  });
  // Null entries are skipped. The size is the sum of what each stream has left from its current
  // position, ignoring negatives: 10 bytes at position 4 plus 5 bytes at 0 gives 11.
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    TStream* s = const_cast<TStream*>(streams[i]);
    if (!s) continue;
    FQueue.push_back(s);
    const int64_t remaining = s->Size() - s->Position();
    if (remaining > 0) total += remaining;
  }
  if (total > kMax32) RaiseError(&EStreamError::StaticClass(), u"Stream too large");
  FSize = static_cast<int32_t>(total);
  freeOnFailure.Dismiss();
}

TReadOnlyAggregationStream::~TReadOnlyAggregationStream() {
  // Streams already consumed were deleted by FinishCurrent, so only the current one and those
  // still queued are left.
  if (!FOwnsStreams) return;
  delete FCurrent;
  for (TStream* s : FQueue) delete s;
}

void TReadOnlyAggregationStream::FinishCurrent() {
  if (FOwnsStreams) delete FCurrent;
  FCurrent = nullptr;
}

// Sources are read from where they stood and taken from the queue one at a time; for a request of
// 8 over 5 and 10 remaining bytes, the first gives 5 and is released, and the second gives 3 and
// stays current.
int64_t TReadOnlyAggregationStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (!FCurrent) {
      if (FQueue.empty()) break;
      FCurrent = FQueue.front();
      FQueue.pop_front();
    }
    const int64_t remaining = FCurrent->Size() - FCurrent->Position();
    if (remaining > 0) {
      const int64_t want = count < remaining ? count : remaining;
      const int64_t n = FCurrent->Read(p + done, want);
      if (n > 0) {
        done += n;
        FPosition += static_cast<int32_t>(n);
      }
      // The current stream is kept for the next call, whether the request ended in it or it
      // returned short.
      if (n < remaining) break;  // the request ended inside this stream
      count -= n;
    }
    // Reached when the stream is fully consumed or has nothing left; it is released, and deleted
    // when owned.
    FinishCurrent();
  }
  return done;
}

int64_t TReadOnlyAggregationStream::Write(const void*, int64_t) { return 0; }

int64_t TReadOnlyAggregationStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Only the position query succeeds, which makes the stream forward-only.
  if (offset == 0 && origin == soCurrent) return FPosition;
  RaiseError(&EStreamError::StaticClass(), u"Seek not supported");
}

void TReadOnlyAggregationStream::SetSize(int64_t) {
  RaiseError(&EStreamError::StaticClass(), u"SetSize not supported");
}

// ----------------------------------------------------- TBlockBufferedStream

TBlockBufferedStream::TBlockBufferedStream(int32_t blockSize)
    : FBlockSize(blockSize > MinBlockSize ? blockSize : MinBlockSize) {}

TBlockBufferedStream::~TBlockBufferedStream() = default;

// Adds whole blocks until capacity is covered: block size 4096 and capacity 10000 need 3 blocks.
// The pointer vector reserves geometrically, and new blocks are not zero-filled.
void TBlockBufferedStream::Grow(int64_t capacity) {
  if (capacity <= Capacity()) return;
  try {
    const size_t needed = static_cast<size_t>((capacity + FBlockSize - 1) / FBlockSize);
    if (FBlocks.capacity() < needed) FBlocks.reserve(needed > FBlocks.capacity() * 2 + 8 ? needed : FBlocks.capacity() * 2 + 8);
    while (FBlocks.size() < needed) FBlocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(FBlockSize)));
  } catch (const std::bad_alloc&) {
    RaiseError(&EOutOfMemory::StaticClass(), u"Out of memory");
  }
}

int64_t TBlockBufferedStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // The position is stored as a block index plus an offset: index 2, offset 100 and block size
  // 4096 give 8292.
  const int64_t position = static_cast<int64_t>(FBlockIndex) * FBlockSize + FOffset;
  const int64_t end = position + count;
  if (end > kMax32) RaiseError(&EStreamError::StaticClass(), u"Stream too large");
  if (end > FSize) {
    Grow(end);
    FSize = static_cast<int32_t>(end);
  }
  const auto* src = static_cast<const uint8_t*>(buffer);
  // Writes inside the current block: a plain copy (a byte loop for the
  // small ones, cheaper than a call).
  if (FOffset + count < FBlockSize) {
    uint8_t* dst = FBlocks[static_cast<size_t>(FBlockIndex)].get() + FOffset;
    if (count <= 8)
      for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
    else
      std::memcpy(dst, src, static_cast<size_t>(count));
    FOffset += static_cast<int32_t>(count);
    return count;
  }
  // Reached when the write ends exactly at the block end or beyond. The fast path uses a strict
  // test so that FOffset always stays below FBlockSize and wraps to the next block here.
  int64_t left = count;
  while (left > 0) {
    int64_t n = FBlockSize - FOffset;
    if (n > left) n = left;
    std::memcpy(FBlocks[static_cast<size_t>(FBlockIndex)].get() + FOffset, src, static_cast<size_t>(n));
    src += n;
    left -= n;
    FOffset += static_cast<int32_t>(n);
    // When the data ends on a boundary, FBlockIndex can name a block not yet allocated; any Write
    // reaching it calls Grow first because its end exceeds FSize.
    if (FOffset == FBlockSize) {
      ++FBlockIndex;
      FOffset = 0;
    }
  }
  return count;
}

int64_t TBlockBufferedStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t position = static_cast<int64_t>(FBlockIndex) * FBlockSize + FOffset;
  int64_t total = FSize - position;
  if (total > count) total = count;
  if (total <= 0) return 0;
  auto* dst = static_cast<uint8_t*>(buffer);
  // Same strict test as in Write, so a read ending at a block boundary advances FBlockIndex.
  if (FOffset + total < FBlockSize) {
    const uint8_t* src = FBlocks[static_cast<size_t>(FBlockIndex)].get() + FOffset;
    if (total <= 8)
      for (int64_t i = 0; i < total; ++i) dst[i] = src[i];
    else
      std::memcpy(dst, src, static_cast<size_t>(total));
    FOffset += static_cast<int32_t>(total);
    return total;
  }
  int64_t left = total;
  while (left > 0) {
    int64_t n = FBlockSize - FOffset;
    if (n > left) n = left;
    std::memcpy(dst, FBlocks[static_cast<size_t>(FBlockIndex)].get() + FOffset, static_cast<size_t>(n));
    dst += n;
    left -= n;
    FOffset += static_cast<int32_t>(n);
    if (FOffset == FBlockSize) {
      ++FBlockIndex;
      FOffset = 0;
    }
  }
  return total;
}

int64_t TBlockBufferedStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t current = static_cast<int64_t>(FBlockIndex) * FBlockSize + FOffset;
  int64_t target = SeekTarget(offset, origin, current, FSize);
  // Unlike the other streams, out-of-range targets are clamped instead of raised: with FSize 100,
  // Seek(-5, soBeginning) gives 0 and Seek(50, soEnd) gives 100.
  if (target < 0) target = 0;
  if (target > FSize) target = FSize;
  FBlockIndex = static_cast<int32_t>(target / FBlockSize);
  FOffset = static_cast<int32_t>(target % FBlockSize);
  return target;
}

void TBlockBufferedStream::SetSize(int64_t newSize) {
  if (newSize < 0) RaiseError(&EStreamError::StaticClass(), Format(u"Invalid stream size (%d)", {newSize}));
  if (newSize > kMax32) RaiseError(&EStreamError::StaticClass(), u"Stream too large");
  // Shrinking keeps the allocated blocks, and a position past the new end is pulled back to it.
  Grow(newSize);
  FSize = static_cast<int32_t>(newSize);
  if (static_cast<int64_t>(FBlockIndex) * FBlockSize + FOffset > FSize) Seek(FSize, soBeginning);
}

// StringView holds 16-bit units, so the byte count is twice the length.
void TBlockBufferedStream::WriteString(StringView text) { WriteBytes(text.data(), text.size() * 2); }

void TBlockBufferedStream::WriteChar(char16_t c) { WriteBytes(&c, 2); }

void TBlockBufferedStream::WriteSubString(StringView text, int32_t start, int32_t count) {
  // start is 1-based, and a start below 1 shortens count by the units before the string: start -1
  // and count 5 become start 1 and count 3.
  if (start < 1) {
    count -= 1 - start;
    start = 1;
  }
  if (count <= 0 || static_cast<size_t>(start) > text.size()) return;
  const size_t from = static_cast<size_t>(start - 1);
  size_t n = static_cast<size_t>(count);
  if (n > text.size() - from) n = text.size() - from;
  WriteBytes(text.data() + from, n * 2);
}

void TBlockBufferedStream::WriteUInt64AsText(uint64_t value) {
  // The longest uint64_t has 20 digits, so 24 chars always fit; each ASCII digit is widened to one
  // UTF-16 unit.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  char16_t wide[24];
  const size_t n = static_cast<size_t>(r.ptr - digits);
  for (size_t i = 0; i < n; ++i) wide[i] = static_cast<char16_t>(digits[i]);
  WriteBytes(wide, n * 2);
}

void TBlockBufferedStream::WriteStrings(StringView text1, StringView text2, StringView text3) {
  WriteString(text1);
  WriteString(text2);
  WriteString(text3);
}

// Copies the blocks in order into one string of exactly FSize bytes; the last block is only partly
// copied.
RawByteString TBlockBufferedStream::ToDataString() const {
  RawByteString result;
  result.resize(static_cast<size_t>(FSize));
  size_t done = 0;
  for (size_t i = 0; done < result.size(); ++i) {
    size_t n = static_cast<size_t>(FBlockSize);
    if (n > result.size() - done) n = result.size() - done;
    std::memcpy(result.data() + done, FBlocks[i].get(), n);
    done += n;
  }
  return result;
}

// ------------------------------------------------------- TBlockStringStream

TBlockStringStream::TBlockStringStream(std::string_view initialBytes, int32_t blockSize)
    : TBlockBufferedStream(blockSize) {
  WriteBytes(initialBytes.data(), initialBytes.size());
  // Rewound so reads start at the first initial byte.
  Seek(0, soBeginning);
}

void TBlockStringStream::WriteRawBytes(std::string_view bytes) { WriteBytes(bytes.data(), bytes.size()); }

// Only the low byte of each unit is kept (0x0141 becomes 0x41), and units are converted 32 at a
// time.
void TBlockStringStream::WriteAsciiString(StringView text) {
  char chunk[32];
  size_t i = 0;
  while (i < text.size()) {
    size_t n = text.size() - i;
    if (n > sizeof chunk) n = sizeof chunk;
    for (size_t k = 0; k < n; ++k) chunk[k] = static_cast<char>(text[i + k] & 0xFF);
    WriteBytes(chunk, n);
    i += n;
  }
}

void TBlockStringStream::WriteAsciiInteger(int32_t value) {
  char digits[16];
  // An int32_t with its sign needs at most 11 chars, so 16 always suffice.
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  WriteBytes(digits, static_cast<size_t>(r.ptr - digits));
}

void TBlockStringStream::WriteLineBreak() {
  // Style 0 and 0x0D0A write CRLF, 10 writes LF, and any other value goes to Check as a failure.
  switch (FLineBreakStyle) {
    case 0:
    case 0x0D0A: WriteBytes("\r\n", 2); break;
    case 10: WriteBytes("\n", 1); break;
    default: Check(false, Format(u"Invalid line break style %d", {FLineBreakStyle}));
  }
}

void TBlockStringStream::WriteRawLine(std::string_view bytes) {
  WriteRawBytes(bytes);
  WriteLineBreak();
}

void TBlockStringStream::WriteAsciiLine(StringView text) {
  WriteAsciiString(text);
  WriteLineBreak();
}

String TBlockStringStream::ToString() const {
  const RawByteString bytes = ToDataString();
  // The bytes are read back as native UTF-16 units; an odd trailing byte is dropped by the
  // halving.
  String result(bytes.size() / 2, u'\0');
  std::memcpy(result.data(), bytes.data(), result.size() * 2);
  return result;
}

}  // namespace olvarn
