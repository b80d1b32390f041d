// Streams: the stream base, memory and file streams, and the library's own
// in-memory block streams and read-only views through which the serialisers,
// the compression formats and the archive write and read their bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "core/object.h"
#include "core/types.h"

namespace olvarn {

// Seek origins; the numbers are those stored and passed around by callers.
enum TSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };
constexpr TSeekOrigin soFromBeginning = soBeginning;
constexpr TSeekOrigin soFromCurrent = soCurrent;
constexpr TSeekOrigin soFromEnd = soEnd;

// File stream modes: one access mode, or'ed with one share mode. Share modes
// are accepted and ignored (no mandatory locking here).
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// The stream base. Read and Write transfer up to count bytes and return how
// many went (never an error for a short read); ReadBuffer and WriteBuffer
// turn a short transfer into EReadError "Stream read error" / EWriteError
// "Stream write error".
//
// Seeking: a seek whose result lies outside 0..Size raises EStreamError
// (offsets often come from stored data), except in the block streams, which
// clamp into 0..Size by contract.
class TStream : public TObject {
  OLVARN_CLASS(TStream)
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  ~TStream() override = default;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // The base finds the size by seeking to the end and back.
  virtual int64_t Size();
  // The base raises EStreamError "SetSize not supported".
  virtual void SetSize(int64_t newSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }

  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  void WriteBuffer(std::string_view bytes) { WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size())); }

  // Copies count bytes from the source's position; a count of 0 copies the
  // whole source from its start. Returns the bytes copied; a short source
  // raises EReadError.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over one growing contiguous buffer (Memory() stays valid until the
// next size change).
class TMemoryStream : public TStream {
  OLVARN_CLASS(TMemoryStream)
 public:
  TMemoryStream() = default;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  int64_t Capacity() const { return static_cast<int64_t>(FData.size()); }
  void Clear();
  // The whole content as a byte string.
  RawByteString DataString() const;

  // Replaces the content with the source's bytes from its start.
  void LoadFromStream(TStream& source);
  // Writes the whole content at the destination's position.
  void SaveToStream(TStream& dest) const;
  void LoadFromFile(const String& fileName);
  void SaveToFile(const String& fileName) const;

 private:
  void Reserve(int64_t capacity);
  std::vector<uint8_t> FData;  // its length is the capacity
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// A file opened by name. fmCreate creates or truncates the file (read and
// write); fmOpenRead, fmOpenWrite and fmOpenReadWrite open an existing one.
// Failures raise EFCreateError "Cannot create file \"%s\". %s" or EFOpenError
// "Cannot open file \"%s\". %s" with the system's message.
//
// Reads and writes go through one buffer of BufferSize bytes: small reads and
// the one-byte look-aheads of the readers cost no system call, and a seek
// inside the buffered bytes moves in memory. Position, Seek and Size are
// those of the bytes read and written through this stream, pending ones
// included; a write drops what was read ahead. Written bytes reach the file
// when the buffer fills, on a seek out of it, a read, SetSize, Flush and
// destruction; the destructor cannot report a failed write, so a writer
// that must know calls Flush first. Size reflects other processes' changes
// to the file as of the last refill or seek out of the buffer.
class TFileStream : public TStream {
  OLVARN_CLASS(TFileStream)
 public:
  static constexpr int64_t BufferSize = 65536;

  TFileStream(const String& fileName, uint16_t mode);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;

  // Writes the pending bytes; a failure raises EOSError.
  void Flush();

  const String& FileName() const { return FFileName; }
  // The descriptor. Its own offset is not the stream's position, and pending
  // bytes are in it only after Flush.
  int Handle() const { return FHandle; }

 private:
  int64_t Pos() const { return FBufStart + FBufIdx; }
  // Reads at the file offset, moving the descriptor there first if needed.
  int64_t ReadAt(int64_t offset, uint8_t* dest, int64_t count);
  void WriteAt(int64_t offset, const uint8_t* data, int64_t count);
  void RefreshSize();
  String FFileName;
  int FHandle = -1;
  std::unique_ptr<uint8_t[]> FBuf;
  int64_t FBufStart = 0;  // file offset of FBuf[0]
  int64_t FBufLen = 0;    // bytes read into FBuf, or pending writes
  int64_t FBufIdx = 0;    // the position inside FBuf (== FBufLen while writing)
  int64_t FOsPos = 0;     // the descriptor's own offset
  int64_t FSize = 0;      // the file size, pending writes left out
  bool FWriting = false;  // FBuf holds bytes still to be written
  bool FWritable = false;
};

// A read-only view over a byte string (kept alive by the stream), part of one,
// or a caller's buffer (which must outlive the stream). Sizes and positions
// are 32-bit. Write writes nothing; SetSize raises EStreamError
// "SetSize no supported"; a seek outside 0..Size raises EStreamError.
class TReadOnlyStream : public TStream {
  OLVARN_CLASS(TReadOnlyStream)
 public:
  // The whole string.
  explicit TReadOnlyStream(RawByteString data);
  explicit TReadOnlyStream(std::shared_ptr<const RawByteString> data);
  // The string from its 1-based byte index start (nothing when start is past
  // the end; a start below 1 counts as 1).
  TReadOnlyStream(RawByteString data, int32_t start);
  // A caller's buffer. Note that ("literal", n) picks this form, not the
  // string-and-start one.
  TReadOnlyStream(const void* buffer, int32_t size);

  static std::unique_ptr<TReadOnlyStream> Create(RawByteString data) {
    return std::make_unique<TReadOnlyStream>(std::move(data));
  }
  static std::unique_ptr<TReadOnlyStream> CreateFrom(RawByteString data, int32_t start) {
    return std::make_unique<TReadOnlyStream>(std::move(data), start);
  }
  static std::unique_ptr<TReadOnlyStream> CreateOnBuffer(const void* buffer, int32_t size) {
    return std::make_unique<TReadOnlyStream>(buffer, size);
  }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;

  // The readable bytes (Size() of them).
  const uint8_t* Data() const { return FData; }

 private:
  std::shared_ptr<const RawByteString> FString;
  const uint8_t* FData = nullptr;
  int32_t FPosition = 0;
  int32_t FSize = 0;
};

// Reads the queued streams one after another, each from its position at
// creation. Only the position query (Seek 0 from the current position) is
// allowed; any other seek raises EStreamError "Seek not supported", SetSize
// raises EStreamError "SetSize not supported", Write writes nothing.
class TReadOnlyAggregationStream : public TStream {
  OLVARN_CLASS(TReadOnlyAggregationStream)
 public:
  // Null entries are skipped. Streams are freed as they are finished (and at
  // destruction) only when ownsStreams is true.
  TReadOnlyAggregationStream(std::initializer_list<TStream*> streams, bool ownsStreams = false);
  TReadOnlyAggregationStream(const std::vector<TStream*>& streams, bool ownsStreams = false);
  ~TReadOnlyAggregationStream() override;

  static std::unique_ptr<TReadOnlyAggregationStream> Create(const std::vector<TStream*>& streams) {
    return std::make_unique<TReadOnlyAggregationStream>(streams, false);
  }
  static std::unique_ptr<TReadOnlyAggregationStream> CreateOwned(const std::vector<TStream*>& streams) {
    return std::make_unique<TReadOnlyAggregationStream>(streams, true);
  }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;

 private:
  void Init(const TStream* const* streams, size_t count);
  void FinishCurrent();
  std::deque<TStream*> FQueue;
  TStream* FCurrent = nullptr;
  bool FOwnsStreams = false;
  int32_t FPosition = 0;
  int32_t FSize = 0;
};

// An in-memory stream kept in equal blocks (at least 16384 bytes each), so it
// grows without moving data. Sizes and positions are 32-bit (a stream holds
// less than 2 GiB; growing past that raises EStreamError). Seek clamps into
// 0..Size. Text writers write UTF-16LE code units without terminator.
class TBlockBufferedStream : public TStream {
  OLVARN_CLASS(TBlockBufferedStream)
 public:
  static constexpr int32_t MinBlockSize = 16384;

  TBlockBufferedStream() : TBlockBufferedStream(MinBlockSize) {}
  // The given block size when above 16384, else 16384.
  explicit TBlockBufferedStream(int32_t blockSize);
  ~TBlockBufferedStream() override;

  static std::unique_ptr<TBlockBufferedStream> CreateWithBlockSize(int32_t blockSize) {
    return std::make_unique<TBlockBufferedStream>(blockSize);
  }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;

  int32_t BlockSize() const { return FBlockSize; }
  int32_t BlockCount() const { return static_cast<int32_t>(FBlocks.size()); }
  int64_t Capacity() const { return static_cast<int64_t>(FBlocks.size()) * FBlockSize; }

  void WriteString(StringView text);
  void WriteChar(char16_t c);
  // The part of the text a 1-based substring of start and count gives.
  void WriteSubString(StringView text, int32_t start, int32_t count);
  void WriteUInt64AsText(uint64_t value);
  void WriteStrings(StringView text1, StringView text2, StringView text3);
  // The whole content, whatever the position.
  RawByteString ToDataString() const;

 protected:
  void WriteBytes(const void* data, size_t count) { Write(data, static_cast<int64_t>(count)); }

 private:
  void Grow(int64_t capacity);
  std::vector<std::unique_ptr<uint8_t[]>> FBlocks;
  int32_t FBlockSize;
  int32_t FBlockIndex = 0;
  int32_t FOffset = 0;  // in the current block, always below the block size
  int32_t FSize = 0;
};

// The block stream with byte-text writers and line breaks. The line-break
// style is 0 or 0x0D0A for CR LF, 10 for LF; any other value makes
// WriteLineBreak raise EAssertionFailed.
class TBlockStringStream : public TBlockBufferedStream {
  OLVARN_CLASS(TBlockStringStream)
 public:
  TBlockStringStream() : TBlockBufferedStream(MinBlockSize) {}
  // Holds the initial bytes, with the position back at 0.
  explicit TBlockStringStream(std::string_view initialBytes, int32_t blockSize = MinBlockSize);

  uint16_t LineBreakStyle() const { return FLineBreakStyle; }
  void SetLineBreakStyle(uint16_t style) { FLineBreakStyle = style; }

  void WriteRawBytes(std::string_view bytes);
  // One byte per character: the low byte of each UTF-16 code unit.
  void WriteAsciiString(StringView text);
  void WriteAsciiInteger(int32_t value);
  void WriteLineBreak();
  void WriteRawLine(std::string_view bytes);
  void WriteAsciiLine(StringView text);
  // The whole content read as UTF-16LE, Size div 2 code units.
  String ToString() const;

 private:
  uint16_t FLineBreakStyle = 0;
};

}  // namespace olvarn
