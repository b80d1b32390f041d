// The single-file archive: one stream holding a tree of named directories and
// files, each file stored with its own compression style, and a catalogue at
// the end that describes the tree.
//
// Layout (integers little-endian):
//   0   8   "SFSv1.00" (names stored as system code-page byte strings) or
//           "SFSv1.01" (names stored as text)
//   8   4   unsigned offset of the catalogue from the start of the archive
//   12  ... the stored data of the files, in the order they were written
//   catalogue: 32 bytes of ID string padded with blanks, then an RW1 block
//           stream (no tag) of the root directory in the binary filer form.
//
// Everything read from an archive is untrusted: offsets and sizes are checked
// against the stream before anything is read, names that could leave the
// folder a file is extracted to are refused, and a file whose content comes
// out shorter than its recorded size raises ESFSInvalidFormat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/exceptions.h"
#include "core/object_list.h"
#include "core/persistent.h"
#include "core/types.h"

namespace olvarn {

class TStream;
class TSFSObject;
class TSFSDirectory;

OLVARN_DECLARE_EXCEPTION(ESFSException, Exception)
OLVARN_DECLARE_EXCEPTION(ESFSInvalidFormat, ESFSException)
OLVARN_DECLARE_EXCEPTION(ESFSFileDoesNotExist, ESFSException)

enum TSFSCompressionStyle : int32_t {
  csNoCompression = 0,
  csFastest = 1,    // RW1 block stream
  csAutomatic = 2,  // resolved to csNoCompression or csFastest when written
  csCryptRC5 = 3,   // RW1 block stream, zero-padded, RC5-CBC under CryptKey
  csUCL = 4,        // tagged compressed strings; files up to 4095 bytes are
  csDeflate = 5,    // always stored with deflate level 9 ("DEF" or "RAW")
  csLZMA = 6,
  csLZMAexe = 7,
};

enum TSFSObjectOption : uint32_t { sfsooNonUnicode = 1 };
using TSFSObjectOptions = uint32_t;

// (current file name, source size, source bytes consumed, stored bytes so far)
using TSFSCompressionProgressEvent =
    std::function<void(const String& currentFileName, int64_t currentFileSize,
                       int64_t currentProcessedSize, int64_t currentCompressedSize)>;

class TSFSFile : public TReadWriteAble {
  OLVARN_CLASS(TSFSFile)
 public:
  TSFSFile() = default;
  // Files belong to their directory: freeing one from outside is logged.
  ~TSFSFile() override;

  const String& Name() const { return FName; }
  int64_t Offset() const { return FOffset; }
  int64_t Size() const { return FSize; }
  int64_t ActualSize() const { return FActualSize; }
  TSFSCompressionStyle CompressionStyle() const { return FCompressionStyle; }
  void SetCompressionStyle(TSFSCompressionStyle style) { FCompressionStyle = style; }
  TSFSObject* Owner() const { return FOwner; }
  TSFSDirectory* Parent() const { return FParent; }
  // The names from below the root down to this file, each preceded by "\".
  String FullPath() const;

  // The uncompressed content, written at the stream's position.
  void ReadToStream(TStream& stream) const;
  // Stores the whole source (from its start) as this file's data at the
  // archive's write position. An archive takes each file's data once.
  void WriteFromStream(TStream& source, const TSFSCompressionProgressEvent& progress = nullptr);
  // Creates or replaces the file in one step with the content.
  void ReadToFile(const String& fileName) const;
  RawByteString Data() const;
  void SetData(const RawByteString& bytes);

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

 private:
  friend class TSFSDirectory;
  friend class TSFSObject;
  void CheckEntry() const;

  String FName;
  TSFSObject* FOwner = nullptr;
  TSFSDirectory* FParent = nullptr;
  int64_t FOffset = 0;
  int64_t FSize = 0;
  int64_t FActualSize = 0;
  TSFSCompressionStyle FCompressionStyle = csAutomatic;
  bool FCanFree = false;
  bool FWritten = false;
};

class TSFSDirectory : public TLoadSaveAble {
  OLVARN_CLASS(TSFSDirectory)
 public:
  TSFSDirectory() = default;
  ~TSFSDirectory() override;

  const String& Name() const { return FName; }
  TSFSObject* Owner() const { return FOwner; }
  TSFSDirectory* Parent() const { return FParent; }
  int DirectoryCount() const { return FDirectories.Count(); }
  int FileCount() const { return FFiles.Count(); }
  TSFSDirectory* GetDirectories(int index) const;
  TSFSFile* GetFiles(int index) const;
  // First match without regard to letter case (Unicode-aware); null when absent.
  TSFSDirectory* DirectoryByName(StringView name) const;
  TSFSFile* FileByName(StringView name) const;
  // "\a\b" for the directory b below a below the root; '' for the root.
  String FullPath() const;
  // Calls back with the full path of every file of this directory, then of
  // each sub-directory in turn.
  void EnumerateFiles(const std::function<void(const String&)>& callback) const;

  // Building a tree being written: the sub-directory of that name (made when
  // missing), and a new file (ESFSException when the name is taken). Names
  // must be plain: not empty, not "." or "..", without '\', '/' or NUL.
  TSFSDirectory* CreateDirectory(const String& name);
  TSFSFile* CreateFile(const String& name, TSFSCompressionStyle style = csAutomatic);

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

 private:
  friend class TSFSObject;
  void Adopt(TSFSObject* owner, TSFSDirectory* parent);
  void CheckEntries() const;
  bool AnyCrypted() const;

  TSFSObject* FOwner = nullptr;
  TSFSDirectory* FParent = nullptr;
  String FName;
  TObjectList FDirectories;
  TObjectList FFiles;
  bool FCanFree = false;
};

class TSFSObject {
 public:
  // Reading. The stream forms leave the stream to the caller; the others own
  // theirs. A missing file raises ESFSFileDoesNotExist with its name.
  static std::unique_ptr<TSFSObject> Create(TStream* stream);
  static std::unique_ptr<TSFSObject> Create(const String& fileName);
  static std::unique_ptr<TSFSObject> CreateFromString(const RawByteString& bytes);
  // The program's resource of that name and type (EResNotFound when missing).
  static std::unique_ptr<TSFSObject> CreateFromResource(std::string_view resourceName,
                                                        std::string_view resourceType);
  // Writing. The file form builds the archive in memory and creates or
  // replaces the file in one step at Close; the stream form writes into the
  // caller's stream from its position 0.
  static std::unique_ptr<TSFSObject> CreateNew(const String& fileName, TSFSObjectOptions options = 0);
  static std::unique_ptr<TSFSObject> CreateNew(TStream* stream, TSFSObjectOptions options = 0);

  TSFSObject(const TSFSObject&) = delete;
  TSFSObject& operator=(const TSFSObject&) = delete;
  // An archive open for writing that was not closed is closed here; a failure
  // is logged, never raised: call Close to see it.
  virtual ~TSFSObject();

  // Completes an archive open for writing: writes the catalogue (and the file
  // of CreateNew(fileName)). Does nothing for a reading archive or a second
  // time.
  void Close();

  virtual String ClassName() const { return u"TSFSObject"; }
  const RawByteString& IDString() const { return FIDString; }
  void SetIDString(const RawByteString& id) { FIDString = id; }
  const RawByteString& SFSVersion() const { return FSFSVersion; }
  const RawByteString& CryptKey() const { return FCryptKey; }
  void SetCryptKey(const RawByteString& key) { FCryptKey = key; }
  TSFSObjectOptions Options() const { return FOptions; }
  bool OpenWrite() const { return FOpenWrite; }
  TStream* Stream() const { return FStream; }

  TSFSDirectory* Root() const { return FRoot.get(); }
  TSFSDirectory* ActiveDirectory() const { return FActiveDirectory; }
  void SetActiveDirectory(TSFSDirectory* directory);
  String ActivePath() const { return FActiveDirectory->FullPath(); }
  void SetActivePath(const String& path);
  bool HasCryptedFiles() const;

  // Paths use '\' or '/'; a leading separator starts at the root, otherwise
  // at the active directory; "." stays, ".." goes up (never above the root).
  TSFSFile* GetFile(const String& path) const;
  bool FileExists(const String& path) const { return GetFile(path) != nullptr; }
  void EnumerateFiles(const std::function<void(const String&)>& callback) const;

 protected:
  TSFSObject() = default;

 private:
  friend class TSFSFile;
  friend class TSFSDirectory;
  void OpenRead();
  void InitWrite(TSFSObjectOptions options);
  TSFSDirectory* ResolveDirectory(const String& path) const;

  TStream* FStream = nullptr;
  std::unique_ptr<TStream> FOwnedStream;
  String FFileName;  // CreateNew(fileName): the file written at Close
  RawByteString FIDString;
  RawByteString FSFSVersion;
  RawByteString FCryptKey;
  std::unique_ptr<TSFSDirectory> FRoot;
  TSFSDirectory* FActiveDirectory = nullptr;
  TSFSObjectOptions FOptions = 0;
  int64_t FCatalogueOffset = 0;
  mutable std::mutex FReadLock;
  bool FOpenWrite = false;
  bool FClosed = false;
};

}  // namespace olvarn
