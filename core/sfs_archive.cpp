/*
 * Reads and writes the single-file archive. For reading, TSFSObject's OpenRead checks the tag and
 * catalogue offset, decompresses the catalogue into a tree of TSFSDirectory and TSFSFile, and
 * validates every entry before publishing the root. For writing, InitWrite writes the tag and a
 * zero offset placeholder; files created through directories then append their data one after
 * another with WriteFromStream. Close patches the offset, appends the ID and the compressed
 * catalogue, and for the file form replaces the target file. Every directory and file points back
 * to the owning TSFSObject, which holds the stream, the key, the options and the lock that
 * serializes reads.
 */
#include "core/sfs_archive.h"

#include <cstring>

#include "core/binary_filer.h"
#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/compression.h"
#include "core/error_log.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/resources.h"
#include "core/streams.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSFSFile, TReadWriteAble)
OLVARN_IMPLEMENT_CLASS(TSFSDirectory, TLoadSaveAble)

namespace {

// Both tags are exactly 8 bytes, matching the 8-byte memcmp and assign in OpenRead.
constexpr char kTag100[] = "SFSv1.00";
constexpr char kTag101[] = "SFSv1.01";
// Tag plus 4-byte catalogue offset: file data can start no earlier than this.
constexpr int64_t kHeaderSize = 12;
// Length of the blank-padded ID string that precedes the compressed catalogue.
constexpr int64_t kIDSize = 32;
// csAutomatic trial-compresses at most this many leading bytes to choose between csFastest and
// csNoCompression.
constexpr int64_t kAutomaticSample = 16384;
// Compared with the content size in WriteFromStream: only content of 4096 bytes or more uses the
// style's own format.
constexpr size_t kSmallFile = 4095;

[[noreturn]] void InvalidFormat(const String& message) { throw ESFSInvalidFormat(message); }

// A name that can be used as one path component anywhere it is extracted.
bool IsPlainName(StringView name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  // Either separator would split the name into several components when extracted.
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == 0) return false;
  return true;
}

// "SFSv1.00" archives store names in the system code page, "SFSv1.01" as text.
void WriteName(TVirtualWriter& writer, const TSFSObject* owner, const String& name) {
  // A null owner falls back to text names.
  if (owner && (owner->Options() & sfsooNonUnicode))
    writer.WriteDataString(u"Name", StringToAnsi(name));
  else
    writer.WriteString(u"Name", name);
}

// Returns exactly count bytes, leaving ReadBuffer to raise on a short stream; with count 0 nothing
// is read and the result is empty.
RawByteString ReadExactly(TStream& stream, int64_t count) {
  RawByteString bytes(static_cast<size_t>(count), '\0');
  if (count > 0) stream.ReadBuffer(bytes.data(), count);
  return bytes;
}

// Counts what passes through to the destination, so that a short entry is
// seen without holding the whole content in memory.
class TCountingStream : public TStream {
 public:
  explicit TCountingStream(TStream& dest) : FDest(dest) {}
  // Only a write target: reads give nothing.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = FDest.Write(buffer, count);
    FCount += n;
    return n;
  }
  // The decoder asks for room for the stated total and comes back to where
  // it was: only those seeks are taken.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // After 100 bytes written, Seek(0, soCurrent) and Seek(100, soBeginning) return 100, while
    // Seek(200, soBeginning) raises.
    if ((offset == 0 && origin != soBeginning) || (origin == soBeginning && offset == FCount)) return FCount;
    throw EStreamError(u"Seek not supported");
  }
  // Size requests are ignored; the destination grows as it is written.
  void SetSize(int64_t) override {}
  int64_t Size() override { return FCount; }
  int64_t Count() const { return FCount; }
  TClass ClassType() const override { return &TStream::StaticClass(); }

 private:
  TStream& FDest;
  int64_t FCount = 0;
};

}  // namespace

// ---- TSFSFile ---------------------------------------------------------------

TSFSFile::~TSFSFile() {
  // The parent directory's destructor sets FCanFree before its lists release the file, so only a
  // delete from elsewhere logs.
  if (!FCanFree) LogMessage(ClassName() + u".Destroy: cannot be externally freed");
}

// Always prepends the parent's path: a file in the root gets "\name", since the root's FullPath is
// empty.
String TSFSFile::FullPath() const { return (FParent ? FParent->FullPath() : String()) + u"\\" + FName; }

void TSFSFile::WriteToFiler(TVirtualWriter& writer) const {
  TReadWriteAble::WriteToFiler(writer);
  // Version 0 frames the fields; ReadFromFiler refuses any other version.
  writer.WriteVersion(0);
  WriteName(writer, FOwner, FName);
  writer.WriteInt64(u"Offset", FOffset);
  writer.WriteInt64(u"Size", FSize);
  writer.WriteInt64(u"ActualSize", FActualSize);
  writer.WriteInt64(u"Compression", FCompressionStyle);
  writer.WriteVersionEnd();
}

void TSFSFile::ReadFromFiler(TVirtualReader& reader) {
  TReadWriteAble::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FName = reader.ReadString(u"Name");
  FOffset = reader.ReadInt64(u"Offset");
  FSize = reader.ReadInt64(u"Size");
  FActualSize = reader.ReadInt64(u"ActualSize");
  const int64_t style = reader.ReadInt64(u"Compression");
  // Unknown styles are kept (as an out-of-range value) and refused on reading.
  FCompressionStyle = (style >= 0 && style <= csLZMAexe) ? static_cast<TSFSCompressionStyle>(style)
                                                         : static_cast<TSFSCompressionStyle>(-1);
  reader.ReadVersionEnd();
  // Loaded entries count as written, so WriteFromStream refuses them.
  FWritten = true;
}

// Checked when the catalogue is loaded: every stored range lies inside the
// file data, before the catalogue.
void TSFSFile::CheckEntry() const {
  if (!IsPlainName(FName)) InvalidFormat(Format(u"Invalid file name \"%s\"", {FName}));
  // The catalogue offset is where the file data ends.
  const int64_t limit = FOwner->FCatalogueOffset;
  // With the catalogue at 1000, offset 900 with size 100 passes, and offset 901 with size 100
  // fails since 100 > 1000 - 901. Comparing against limit - offset avoids computing offset + size.
  // Empty entries skip the range check.
  if (FSize < 0 || FActualSize < 0 || (FSize > 0 && (FOffset < kHeaderSize || FOffset > limit || FSize > limit - FOffset)))
    InvalidFormat(Format(u"Invalid entry \"%s\" (offset %d, size %d)", {FName, FOffset, FSize}));
  // Uncompressed data must be exactly as long as recorded.
  if (FCompressionStyle == csNoCompression && FActualSize != FSize)
    InvalidFormat(Format(u"Invalid entry \"%s\" (offset %d, size %d)", {FName, FOffset, FSize}));
}

void TSFSFile::ReadToStream(TStream& stream) const {
  // An empty stored range may only stand for empty content.
  if (FSize == 0) {
    if (FActualSize != 0) InvalidFormat(Format(u"%s.GetData : entry \"%s\" is truncated", {ClassName(), FName}));
    return;
  }
  // A written file never keeps csAutomatic, and ReadFromFiler maps unknown styles to -1, so either
  // case cannot be decoded.
  if (FCompressionStyle == csAutomatic || FCompressionStyle < 0 || FCompressionStyle > csLZMAexe)
    throw ESFSException(ClassName() + u".GetData : unknown compression style");
  TSFSObject* owner = FOwner;
  RawByteString stored;
  {
    // The lock keeps the seek and read of one entry together when several files are read at once;
    // decoding happens after it is released.
    std::lock_guard<std::mutex> guard(owner->FReadLock);
    owner->FStream->SetPosition(FOffset);
    stored = ReadExactly(*owner->FStream, FSize);
  }
  int64_t produced = 0;
  switch (FCompressionStyle) {
    case csNoCompression:
      stream.WriteBuffer(stored);
      produced = FSize;
      break;
    case csFastest:
    case csCryptRC5: {
      if (FCompressionStyle == csCryptRC5) {
        // RC5-CBC works on 8-byte blocks, so a length that is not a multiple of 8 cannot be
        // complete.
        if (stored.size() % 8 != 0) InvalidFormat(Format(u"%s.GetData : entry \"%s\" is truncated", {ClassName(), FName}));
        stored = RC5DecryptString(stored, owner->CryptKey(), RC5ModeCBC);
      }
      // The block stream states its total first: it must be the recorded size.
      if (stored.size() < 4 || (static_cast<int64_t>(static_cast<uint8_t>(stored[0])) |
                                static_cast<int64_t>(static_cast<uint8_t>(stored[1])) << 8 |
                                static_cast<int64_t>(static_cast<uint8_t>(stored[2])) << 16 |
                                static_cast<int64_t>(static_cast<uint8_t>(stored[3])) << 24) != FActualSize)
        InvalidFormat(Format(u"%s.GetData : entry \"%s\" does not hold %d bytes", {ClassName(), FName, FActualSize}));
      // The stated total is read little-endian (bytes 10 27 00 00 give 10000). The source takes
      // the decoded bytes, and the counter forwards output to the caller's stream while tallying
      // it.
      TReadOnlyStream source(std::move(stored));
      TCountingStream counter(stream);
      DeCompressStream(&source, &counter);
      // A block stream that ends early gives fewer bytes than stated; the check below catches it.
      produced = counter.Count();
      break;
    }
    default: {
      // The remaining styles are tagged compressed strings, decoded whole in memory.
      RawByteString plain = DeCompressString(stored, 0, FActualSize);
      produced = static_cast<int64_t>(plain.size());
      // Output longer than recorded is cut to FActualSize; shorter output writes nothing and is
      // reported below.
      if (produced >= FActualSize) {
        stream.WriteBuffer(plain.data(), FActualSize);
        produced = FActualSize;
      }
      break;
    }
  }
  // One check for every branch: for example, 90 bytes produced for a recorded 100 raises.
  if (produced != FActualSize)
    InvalidFormat(Format(u"%s.GetData : entry \"%s\" gives %d bytes instead of %d",
                         {ClassName(), FName, produced, FActualSize}));
}

void TSFSFile::WriteFromStream(TStream& source, const TSFSCompressionProgressEvent& progress) {
  TSFSObject* owner = FOwner;
  // Data goes only into an archive that is open for writing and not yet closed.
  if (!owner->FOpenWrite || owner->FClosed) throw ESFSException(ClassName() + u".SetData : read only !");
  // Each file is stored once, because its range is fixed at the write position.
  if (FWritten) throw ESFSException(Format(u"%s.SetData : \"%s\" is already written", {ClassName(), FName}));
  if (FCompressionStyle < 0 || FCompressionStyle > csLZMAexe)
    throw ESFSException(ClassName() + u".SetData : unknown compression style");
  TStream& archive = *owner->FStream;
  // The range starts at the archive's current position: 12 after InitWrite, then just after the
  // previous file's data.
  FOffset = archive.Position();
  source.SetPosition(0);
  // The whole source is stored from its start, wherever its position was.
  FActualSize = source.Size();
  if (progress) progress(FName, FActualSize, 0, 0);

  // Streams the source through the RW1 block compressor. Progress counts stored bytes from
  // destStart, so a file placed at offset 5000 reports only its own bytes.
  auto rw1 = [&](TStream& dest, int64_t destStart) {
    TCompressProgress blockProgress;
    if (progress)
      blockProgress = [&](void*, TStream*, int64_t sourceSize, int64_t consumed, int64_t destSize) {
        progress(FName, sourceSize, consumed, destSize - destStart);
      };
    CompressStream(&source, &dest, blockProgress);
  };

  if (FCompressionStyle == csAutomatic) {
    // A 100000-byte source samples 16384 bytes: if they compress to 9000 the file uses csFastest,
    // otherwise it is stored as is.
    const int64_t sampleSize = FActualSize < kAutomaticSample ? FActualSize : kAutomaticSample;
    TReadOnlyStream sample(ReadExactly(source, sampleSize));
    TMemoryStream trial;
    CompressStream(&sample, &trial);
    // Reading the sample moved the source, so it is rewound before the real write.
    source.SetPosition(0);
    FCompressionStyle = trial.Size() < sampleSize ? csFastest : csNoCompression;
  }
  switch (FCompressionStyle) {
    case csNoCompression:
      if (FActualSize > 0) archive.CopyFrom(source, FActualSize);
      break;
    case csFastest:
      rw1(archive, FOffset);
      break;
    case csCryptRC5: {
      if (owner->CryptKey().empty()) throw ESFSException(ClassName() + u".SetData : no CryptKey");
      TMemoryStream packed;
      // The data is compressed into memory first, because the whole block stream is encrypted as
      // one string.
      rw1(packed, 0);
      archive.WriteBuffer(RC5EncryptString(packed.DataString(), owner->CryptKey(), RC5ModeCBC));
      break;
    }
    default: {
      static constexpr int kFormats[] = {cfUCL9, cfDeflate9, cfLZMA, cfLZMAexe};
      // These styles compress the whole content in memory.
      const RawByteString bytes = ReadExactly(source, FActualSize);
      // kFormats is indexed from csUCL: csDeflate (5) picks entry 1, cfDeflate9.
      const int format = bytes.size() > kSmallFile ? kFormats[FCompressionStyle - csUCL] : cfDeflate9;
      archive.WriteBuffer(CompressString(bytes, 0, format));
      break;
    }
  }
  // The stored size is how far the archive advanced, covering compression and padding.
  FSize = archive.Position() - FOffset;
  FWritten = true;
  if (progress) progress(FName, FActualSize, FActualSize, FSize);
}

// Decodes fully into memory before replacing the target, so a failed decode leaves the target file
// untouched.
void TSFSFile::ReadToFile(const String& fileName) const {
  if (FOwner->FOpenWrite) throw ESFSException(ClassName() + u".ReadToFile : write only !");
  TMemoryStream content;
  ReadToStream(content);
  AtomicReplaceFile(fileName, content.Memory(), static_cast<size_t>(content.Size()));
}

RawByteString TSFSFile::Data() const {
  if (FOwner->FOpenWrite) throw ESFSException(ClassName() + u".GetData : write only !");
  TMemoryStream content;
  ReadToStream(content);
  return content.DataString();
}

void TSFSFile::SetData(const RawByteString& bytes) {
  TReadOnlyStream source(bytes);
  WriteFromStream(source, nullptr);
}

// ---- TSFSDirectory ----------------------------------------------------------

TSFSDirectory::~TSFSDirectory() {
  // Children are marked first so their destructors do not log when the lists release them.
  if (!FCanFree) LogMessage(ClassName() + u".Destroy : cannot be externally freed");
  for (TObject* item : FDirectories)
    if (auto* d = dynamic_cast<TSFSDirectory*>(item)) d->FCanFree = true;
  for (TObject* item : FFiles)
    if (auto* f = dynamic_cast<TSFSFile*>(item)) f->FCanFree = true;
  FDirectories.Clean();
  FFiles.Clean();
}

TSFSDirectory* TSFSDirectory::GetDirectories(int index) const {
  if (index < 0 || index >= FDirectories.Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return static_cast<TSFSDirectory*>(FDirectories[index]);
}

TSFSFile* TSFSDirectory::GetFiles(int index) const {
  if (index < 0 || index >= FFiles.Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return static_cast<TSFSFile*>(FFiles[index]);
}

// Linear search in list order; the first case-insensitive match wins.
TSFSDirectory* TSFSDirectory::DirectoryByName(StringView name) const {
  for (TObject* item : FDirectories) {
    auto* d = static_cast<TSFSDirectory*>(item);
    if (SameText(d->FName, name)) return d;
  }
  return nullptr;
}

TSFSFile* TSFSDirectory::FileByName(StringView name) const {
  for (TObject* item : FFiles) {
    auto* f = static_cast<TSFSFile*>(item);
    if (SameText(f->FName, name)) return f;
  }
  return nullptr;
}

String TSFSDirectory::FullPath() const {
  // The root contributes nothing, so its children's paths start with "\".
  if (!FParent) return String();
  return FParent->FullPath() + u"\\" + FName;
}

void TSFSDirectory::EnumerateFiles(const std::function<void(const String&)>& callback) const {
  // Files of this directory come before any sub-directory's files, depth first.
  for (TObject* item : FFiles) callback(static_cast<TSFSFile*>(item)->FullPath());
  for (TObject* item : FDirectories) static_cast<TSFSDirectory*>(item)->EnumerateFiles(callback);
}

TSFSDirectory* TSFSDirectory::CreateDirectory(const String& name) {
  // Without an owner, or on an archive opened for reading, the tree cannot change.
  if (!FOwner || !FOwner->FOpenWrite) throw ESFSException(ClassName() + u".CreateDirectory : read only !");
  if (!IsPlainName(name)) throw ESFSException(Format(u"%s.CreateDirectory : invalid name \"%s\"", {ClassName(), name}));
  // An existing name in any letter case is returned instead of a second directory, so the call can
  // be repeated when building a path.
  if (TSFSDirectory* existing = DirectoryByName(name)) return existing;
  auto dir = std::make_unique<TSFSDirectory>();
  dir->FName = name;
  dir->FOwner = FOwner;
  dir->FParent = this;
  // The list owns the directory only once Add succeeds; if Add raises, the unique_ptr still frees
  // it.
  FDirectories.Add(dir.get());
  return dir.release();
}

TSFSFile* TSFSDirectory::CreateFile(const String& name, TSFSCompressionStyle style) {
  if (!FOwner || !FOwner->FOpenWrite) throw ESFSException(ClassName() + u".CreateFile : read only !");
  if (!IsPlainName(name)) throw ESFSException(Format(u"%s.CreateFile : invalid name \"%s\"", {ClassName(), name}));
  // Unlike directories, a duplicate file name is an error.
  if (FileByName(name)) throw ESFSException(Format(u"%s.CreateFile : \"%s\" already exists", {ClassName(), name}));
  auto file = std::make_unique<TSFSFile>();
  file->FName = name;
  file->FOwner = FOwner;
  file->FParent = this;
  file->FCompressionStyle = style;
  FFiles.Add(file.get());
  return file.release();
}

void TSFSDirectory::WriteToFiler(TVirtualWriter& writer) const {
  TLoadSaveAble::WriteToFiler(writer);
  writer.WriteVersion(0);
  WriteName(writer, FOwner, FName);
  // Directories are written before files, and ReadFromFiler reads them in the same order.
  FDirectories.WriteToFiler(writer);
  FFiles.WriteToFiler(writer);
  writer.WriteVersionEnd();
}

void TSFSDirectory::ReadFromFiler(TVirtualReader& reader) {
  TLoadSaveAble::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FName = reader.ReadString(u"Name");
  // The catalogue stores neither owner nor parent, so each loaded child is tied to this tree as it
  // is read.
  auto adopt = [this](TVirtualConstructedObject* item) {
    if (auto* d = dynamic_cast<TSFSDirectory*>(item)) {
      d->FOwner = FOwner;
      d->FParent = this;
    } else if (auto* f = dynamic_cast<TSFSFile*>(item)) {
      f->FOwner = FOwner;
      f->FParent = this;
    }
  };
  FDirectories.ReadFromFilerWithHook(reader, adopt);
  FFiles.ReadFromFilerWithHook(reader, adopt);
  reader.ReadVersionEnd();
}

// The catalogue may name any registered class: only directories in the
// directory list and files in the file list are accepted, with plain names.
void TSFSDirectory::CheckEntries() const {
  // Every entry of this level has its class checked before any name check or descent, so a wrong
  // class is never cast.
  bool sound = true;
  for (TObject* item : FDirectories)
    if (!item || item->ClassType() != &TSFSDirectory::StaticClass()) sound = false;
  for (TObject* item : FFiles)
    if (!item || item->ClassType() != &TSFSFile::StaticClass()) sound = false;
  if (!sound) InvalidFormat(u"Invalid catalogue (unexpected entry class)");
  for (TObject* item : FDirectories) {
    auto* d = static_cast<TSFSDirectory*>(item);
    if (!IsPlainName(d->FName)) InvalidFormat(Format(u"Invalid directory name \"%s\"", {d->FName}));
    // Depth first: each sub-directory is checked in full before the files of this level.
    d->CheckEntries();
  }
  // Each file's range is checked against the catalogue offset.
  for (TObject* item : FFiles) static_cast<TSFSFile*>(item)->CheckEntry();
}

bool TSFSDirectory::AnyCrypted() const {
  for (TObject* item : FFiles)
    if (static_cast<TSFSFile*>(item)->FCompressionStyle == csCryptRC5) return true;
  for (TObject* item : FDirectories)
    if (static_cast<TSFSDirectory*>(item)->AnyCrypted()) return true;
  return false;
}

// ---- TSFSObject -------------------------------------------------------------

std::unique_ptr<TSFSObject> TSFSObject::Create(TStream* stream) {
  // The caller's stream is used but not owned; if OpenRead raises, the unique_ptr frees the
  // object.
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  sfs->FStream = stream;
  sfs->OpenRead();
  return sfs;
}

std::unique_ptr<TSFSObject> TSFSObject::Create(const String& fileName) {
  if (!olvarn::FileExists(fileName)) throw ESFSFileDoesNotExist(fileName);
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  // Opened for reading, with writes by others denied while it is open.
  sfs->FOwnedStream = std::make_unique<TFileStream>(fileName, fmOpenRead | fmShareDenyWrite);
  sfs->FStream = sfs->FOwnedStream.get();
  sfs->OpenRead();
  return sfs;
}

std::unique_ptr<TSFSObject> TSFSObject::CreateFromString(const RawByteString& bytes) {
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  sfs->FOwnedStream = std::make_unique<TReadOnlyStream>(bytes);
  sfs->FStream = sfs->FOwnedStream.get();
  sfs->OpenRead();
  return sfs;
}

std::unique_ptr<TSFSObject> TSFSObject::CreateFromResource(std::string_view resourceName,
                                                           std::string_view resourceType) {
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  sfs->FOwnedStream = CreateResourceStream(resourceName, resourceType);
  sfs->FStream = sfs->FOwnedStream.get();
  sfs->OpenRead();
  return sfs;
}

std::unique_ptr<TSFSObject> TSFSObject::CreateNew(const String& fileName, TSFSObjectOptions options) {
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  // The archive is built in memory; Close writes it to FFileName.
  sfs->FOwnedStream = std::make_unique<TMemoryStream>();
  sfs->FStream = sfs->FOwnedStream.get();
  sfs->FFileName = fileName;
  sfs->InitWrite(options);
  return sfs;
}

std::unique_ptr<TSFSObject> TSFSObject::CreateNew(TStream* stream, TSFSObjectOptions options) {
  std::unique_ptr<TSFSObject> sfs(new TSFSObject());
  sfs->FStream = stream;
  sfs->InitWrite(options);
  return sfs;
}

void TSFSObject::OpenRead() {
  TStream& s = *FStream;
  // The size is taken first so the catalogue offset can be bounded by it.
  const int64_t size = s.Size();
  s.SetPosition(0);
  char tag[8];
  // Both the read length and the tag are checked: a stream shorter than 8 bytes fails here.
  if (s.Read(tag, 8) != 8 || (std::memcmp(tag, kTag100, 8) != 0 && std::memcmp(tag, kTag101, 8) != 0))
    InvalidFormat(u"Unsupported version");
  FSFSVersion.assign(tag, 8);
  uint8_t raw[4];
  if (s.Read(raw, 4) != 4) InvalidFormat(u"Invalid catalogue offset");
  // Little-endian: bytes 00 10 00 00 give 4096.
  const int64_t offset = static_cast<int64_t>(raw[0]) | static_cast<int64_t>(raw[1]) << 8 |
                         static_cast<int64_t>(raw[2]) << 16 | static_cast<int64_t>(raw[3]) << 24;
  // The offset must leave room for the header before it and the 32-byte ID after it: in a
  // 1000-byte archive it must lie in 12..968.
  if (offset < kHeaderSize || offset > size - kIDSize)
    InvalidFormat(Format(u"Invalid catalogue offset %d", {offset}));
  FCatalogueOffset = offset;
  s.SetPosition(offset);
  // Trailing blanks and control bytes (below 33) are trimmed, undoing the padding that Close adds.
  FIDString = ReadExactly(s, kIDSize);
  while (!FIDString.empty() && static_cast<uint8_t>(FIDString.back()) < 33) FIDString.pop_back();

  TMemoryStream catalogue;
  // The catalogue is the RW1 block stream right after the ID, decoded from the archive's current
  // position.
  DeCompressStream(&s, &catalogue);
  catalogue.SetPosition(0);
  auto root = std::make_unique<TSFSDirectory>();
  root->FOwner = this;
  root->FCanFree = true;
  root->LoadFromStream(catalogue);
  // The tree is validated before it reaches FRoot, so a bad catalogue leaves no root behind.
  root->CheckEntries();
  FRoot = std::move(root);
  FActiveDirectory = FRoot.get();
}

void TSFSObject::InitWrite(TSFSObjectOptions options) {
  FOptions = options;
  // The tag records how names are written; WriteName checks the same option.
  FSFSVersion = (options & sfsooNonUnicode) ? kTag100 : kTag101;
  FStream->SetPosition(0);
  FStream->WriteBuffer(FSFSVersion);
  // Placeholder for the catalogue offset, which Close overwrites at position 8.
  const uint8_t zero[4] = {0, 0, 0, 0};
  FStream->WriteBuffer(zero, 4);
  FRoot = std::make_unique<TSFSDirectory>();
  // The root's name is stored in the catalogue but never appears in paths, since FullPath stops at
  // the root.
  FRoot->FName = u"\\";
  FRoot->FOwner = this;
  FRoot->FCanFree = true;
  FActiveDirectory = FRoot.get();
  FOpenWrite = true;
}

void TSFSObject::Close() {
  if (!FOpenWrite || FClosed) return;
  // Marked closed first, so the destructor does not retry after a failure below.
  FClosed = true;
  TStream& s = *FStream;
  // The end of the last file's data becomes the catalogue offset.
  const int64_t offset = s.Position();
  // The offset field has 4 bytes, so 4294967295 is the largest offset that fits.
  if (offset > 0xFFFFFFFFLL) throw ESFSException(u"TSFSObject.Close : archive larger than 4 GiB");
  const uint32_t off32 = static_cast<uint32_t>(offset);
  const uint8_t raw[4] = {static_cast<uint8_t>(off32), static_cast<uint8_t>(off32 >> 8),
                          static_cast<uint8_t>(off32 >> 16), static_cast<uint8_t>(off32 >> 24)};
  s.SetPosition(8);
  s.WriteBuffer(raw, 4);
  // Returns to the end to append after the file data.
  s.Seek(0, soEnd);
  // Cut or blank-padded to exactly 32 bytes.
  RawByteString id = FIDString.substr(0, kIDSize);
  id.resize(kIDSize, ' ');
  s.WriteBuffer(id);
  TMemoryStream catalogue;
  FRoot->SaveToStream(catalogue);
  CompressStream(&catalogue, &s);
  if (!FFileName.empty()) {
    // FFileName is only set by CreateNew(fileName), whose owned stream is a TMemoryStream.
    auto* memory = static_cast<TMemoryStream*>(FOwnedStream.get());
    AtomicReplaceFile(FFileName, memory->Memory(), static_cast<size_t>(memory->Size()));
  }
}

TSFSObject::~TSFSObject() {
  // A failure here cannot be raised from the destructor, so it is logged instead.
  try {
    Close();
  } catch (const std::exception& e) {
    LogException(e, u"TSFSObject.Destroy");
  } catch (...) {
    LogMessage(u"TSFSObject.Destroy : unknown failure while writing the catalogue");
  }
}

void TSFSObject::SetActiveDirectory(TSFSDirectory* directory) {
  // Walks up the parents: only directories inside this archive's tree are accepted.
  for (TSFSDirectory* d = directory; d; d = d->FParent)
    if (d == FRoot.get()) {
      FActiveDirectory = directory;
      return;
    }
  throw ESFSException(ClassName() + u".SetActiveDirectory : Bad param");
}

void TSFSObject::SetActivePath(const String& path) {
  // A leading separator makes the path start at the root.
  TSFSDirectory* d = ResolveDirectory(u"\\" + path);
  if (!d) throw ESFSException(ClassName() + u".SetActivePath : invalid path");
  FActiveDirectory = d;
}

bool TSFSObject::HasCryptedFiles() const { return FRoot->AnyCrypted(); }

TSFSDirectory* TSFSObject::ResolveDirectory(const String& path) const {
  TSFSDirectory* d = FActiveDirectory;
  size_t i = 0;
  if (!path.empty() && path[0] == u'\\') {
    d = FRoot.get();
    i = 1;
  }
  // Using <= lets a trailing empty part be visited: "a\" yields "a" then "". Empty parts and "."
  // leave d unchanged.
  while (d && i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == String::npos) j = path.size();
    const StringView part(path.data() + i, j - i);
    if (part.empty() || part == u".") {
    } else if (part == u"..") {
      // The root's parent is null, so ".." at the root ends the walk with null.
      d = d->FParent;
    } else {
      // A missing name makes d null, which ends the loop.
      d = d->DirectoryByName(part);
    }
    i = j + 1;
  }
  return d;
}

TSFSFile* TSFSObject::GetFile(const String& path) const {
  String p = path;
  // Forward slashes are accepted as separators.
  for (char16_t& c : p)
    if (c == u'/') c = u'\\';
  const size_t last = p.rfind(u'\\');
  // A bare name is looked up in the active directory.
  if (last == String::npos) return FActiveDirectory->FileByName(p);
  // The directory part keeps its trailing separator: "\docs\a.txt" resolves "\docs\" from the
  // root, then looks up "a.txt".
  TSFSDirectory* d = ResolveDirectory(p.substr(0, last + 1));
  return d ? d->FileByName(StringView(p).substr(last + 1)) : nullptr;
}

void TSFSObject::EnumerateFiles(const std::function<void(const String&)>& callback) const {
  FRoot->EnumerateFiles(callback);
}

}  // namespace olvarn
