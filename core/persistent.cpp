/*
 * Implements the persistence base classes: the class records from TPersistent to TClipBoardAble,
 * copying between objects, object-wrapped reading and writing, whole-object saving to strings,
 * streams and files, clipboard transfer, and a cache from class names to class records. Subclasses
 * supply WriteToFiler and ReadFromFiler. The generic Assign, the string, stream and file paths and
 * the clipboard all write with a TBinaryWriter and read back with a TBinaryReader. SaveToFile
 * builds the complete content in memory, stages it, turns the old file into a backup and only then
 * commits. The class cache is one process-wide table guarded by a mutex.
 */
#include "core/persistent.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/binary_filer.h"
#include "core/clipboard.h"
#include "core/code_page.h"
#include "core/compression.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/id64.h"
#include "core/str_utils.h"
#include "core/streams.h"
#include "core/x_string_list.h"
#include "platform/file_toolkit.h"

namespace olvarn {

// Each record names its parent, so InheritsFrom can walk from TClipBoardAble up to TObject.
OLVARN_IMPLEMENT_CLASS(TPersistent, TObject)
OLVARN_IMPLEMENT_CLASS(TVirtualConstructedObject, TPersistent)
OLVARN_IMPLEMENT_CLASS(TNonRefCountedObject, TVirtualConstructedObject)
OLVARN_IMPLEMENT_CLASS(TReadWriteAble, TNonRefCountedObject)
OLVARN_IMPLEMENT_CLASS(TLoadSaveAble, TReadWriteAble)
OLVARN_IMPLEMENT_CLASS(TClipBoardAble, TLoadSaveAble)

// ---- TPersistent -------------------------------------------------------------

void TPersistent::Assign(const TPersistent* source) {
  // Copying is handed to the source's AssignTo. The base AssignTo always raises, so a pair of
  // classes can be copied only where an override handles it.
  if (source) {
    source->AssignTo(this);
    return;
  }
  // For example, a null source assigned to a TFoo gives "Cannot assign a nil to a TFoo".
  throw EConvertError(Format(u"Cannot assign a %s to a %s", {u"nil", ClassName()}));
}

void TPersistent::AssignTo(TPersistent* dest) const {
  throw EConvertError(Format(u"Cannot assign a %s to a %s", {ClassName(), dest->ClassName()}));
}

// ---- TVirtualConstructedObject -----------------------------------------------

void TVirtualConstructedObject::Assign(const TPersistent* source) {
  // Only the exact class is accepted; a derived or base class raises. Assign from itself returns
  // at once.
  if (!source) throw EConvertError(Format(u"%s.Assign: got a nil!", {ClassName()}));
  if (source == this) return;
  if (source->ClassType() != ClassType())
    throw EConvertError(
        Format(u"%s.Assign: got wrong class type : %s!", {ClassName(), source->ClassName()}));
  auto* src = static_cast<const TVirtualConstructedObject*>(source);
  TMemoryStream stream;
  {
    // The writer's block ends before the rewind, so the writer is finished with the stream before
    // the reader starts.
    TBinaryWriter writer(&stream, 16384);
    src->WriteToFiler(writer);
  }
  stream.SetPosition(0);
  TBinaryReader reader(&stream, 16384);
  ReadFromFiler(reader);
}

// Empty defaults: a class that overrides neither one stores nothing and reads nothing.
void TVirtualConstructedObject::WriteToFiler(TVirtualWriter&) const {}
void TVirtualConstructedObject::ReadFromFiler(TVirtualReader&) {}

RawByteString TVirtualConstructedObject::ClassNameUTF8() const { return Utf16ToUtf8(ClassName()); }

std::unique_ptr<TVirtualConstructedObject> NewObjectOf(TClass cls) {
  // Gives null, rather than raising, for a null class, a class outside TVirtualConstructedObject,
  // or a factory that makes nothing.
  if (!cls || !cls->InheritsFrom(&TVirtualConstructedObject::StaticClass())) return nullptr;
  std::unique_ptr<TObject> obj(cls->NewInstance());
  if (!obj) return nullptr;
  // The factory makes an instance of exactly that class; the record says it
  // derives from TVirtualConstructedObject.
  return std::unique_ptr<TVirtualConstructedObject>(
      static_cast<TVirtualConstructedObject*>(obj.release()));
}

// ---- TReadWriteAble ----------------------------------------------------------

void TReadWriteAble::WriteToFiler(StringView objectName, TVirtualWriter& writer) const {
  // The object's own fields are written between a begin carrying its class and a matching end.
  // ReadFromFiler with a name expects the same framing.
  writer.WriteObjectBegin(objectName, ClassType());
  WriteToFiler(writer);
  writer.WriteObjectEnd();
}

void TReadWriteAble::ReadFromFiler(StringView objectName, TVirtualReader& reader) {
  reader.ReadObjectBegin(objectName);
  ReadFromFiler(reader);
  reader.ReadObjectEnd();
}

void TReadWriteAble::RaiseFilerException(int64_t version) const {
  RaiseFilerException(ClassName(), version);
}

void TReadWriteAble::RaiseFilerException(TClass cls, int64_t version) {
  RaiseFilerException(cls ? cls->ClassName() : String(u"nil"), version);
}

// For example, class "ObjectList" with version 1 gives "ObjectList.ReadFromFiler : unknown archive
// version 1".
void TReadWriteAble::RaiseFilerException(const String& className, int64_t version) {
  throw EFilerException(
      Format(u"%s.ReadFromFiler : unknown archive version %d", {className, version}));
}

void TReadWriteAble::AssignIRWA(IReadWriteAble* source) {
  // A null source passes a null to Assign. An object that is not a TPersistent raises
  // EInvalidCast.
  TObject* obj = source ? source->GetSelf() : nullptr;
  auto* p = dynamic_cast<TPersistent*>(obj);
  if (obj && !p) throw EInvalidCast(u"Invalid class typecast");
  Assign(p);
}

// ---- TLoadSaveAble -----------------------------------------------------------

String BackupFileName(const String& fileName) {
  // Only the last path component counts for the length test, so the directory part is never cut.
  size_t base = fileName.find_last_of(u'/');
  base = base == String::npos ? 0 : base + 1;
  size_t len = fileName.size() - base;
  // "a.bak" becomes "a.bak.bak", which leaves an existing backup name untouched.
  if (len >= 4 && StrIEndsWith(fileName, u".bak")) return fileName + u".bak";
  // Any three-character extension is replaced: "d/data.cfg" becomes "d/data.bak". "ab.c" has no
  // '.' four characters from the end and becomes "ab.c.bak".
  if (len >= 4 && fileName[fileName.size() - 4] == u'.') return fileName.substr(0, fileName.size() - 4) + u".bak";
  return fileName + u".bak";
}

RawByteString TLoadSaveAble::SaveToString() const {
  TMemoryStream stream;
  SaveToStream(stream);
  return stream.DataString();
}

void TLoadSaveAble::LoadFromString(const RawByteString& bytes) {
  // Empty bytes load nothing, and the object keeps its current state.
  if (bytes.empty()) return;
  TReadOnlyStream stream(bytes);
  LoadFromStream(stream);
}

void TLoadSaveAble::SaveToStream(TStream& stream) const {
  TBinaryWriter writer(&stream, 65536);
  WriteToFiler(writer);
}

void TLoadSaveAble::LoadFromStream(TStream& stream) {
  TBinaryReader reader(&stream, 65536);
  ReadFromFiler(reader);
}

std::unique_ptr<TMemoryStream> TLoadSaveAble::SaveToNewMemoryStream() const {
  auto stream = std::make_unique<TMemoryStream>();
  SaveToStream(*stream);
  return stream;
}

void TLoadSaveAble::LoadFromMemoryStreamStart(TMemoryStream& stream) {
  stream.SetPosition(0);
  LoadFromStream(stream);
}

// The new instance comes from the class record of this object's own class, so a subclass clones as
// itself. The clone then copies this object through Assign.
std::unique_ptr<TLoadSaveAble> TLoadSaveAble::CreateClone() const {
  auto obj = NewObjectOf(ClassType());
  auto* clone = dynamic_cast<TLoadSaveAble*>(obj.get());
  if (!clone) throw EConvertError(Format(u"%s.CreateClone: class cannot be created", {ClassName()}));
  // The object is still one instance; ownership moves to result only after the cast succeeded.
  obj.release();
  std::unique_ptr<TLoadSaveAble> result(clone);
  result->Assign(this);
  return result;
}

namespace {
[[noreturn]] void RaiseUnableToSave(const String& fileName) {
  throw EFilerException(Format(u"Unable to save to file \"%s\"", {fileName}));
}
}  // namespace

void TLoadSaveAble::SaveToFile(const String& fileName) {
  // The whole content is made first: a failing object leaves the disk alone.
  const RawByteString header = FileFormatIDHeader();
  TMemoryStream content;
  content.WriteBuffer(header);
  // Compressed files hold the header once followed by the compressed stored form. Uncompressed
  // files hold the header twice followed by the plain stored form, and LoadFromFile reads the same
  // layout back.
  if (UseCompressionForFiles()) {
    TMemoryStream plain;
    SaveToStream(plain);
    plain.SetPosition(0);
    CompressStream(&plain, &content);
  } else {
    content.WriteBuffer(header);
    SaveToStream(content);
  }

  // The new content is safe on disk under a temporary name before anything
  // else changes: a failed write leaves the target and the older backup alone.
  const std::string target = Utf16ToUtf8(fileName);
  platform::TStagedFile staged;
  if (staged.Stage(target, content.Memory(), static_cast<size_t>(content.Size())) != 0)
    RaiseUnableToSave(fileName);
  // A backup is made only when the target already exists.
  if (access(target.c_str(), F_OK) == 0) {
    // The previous version becomes the backup in one step (a hard link renamed
    // over the older backup), and stays in place until the new content
    // replaces it.
    const String backup = BackupFileName(fileName);
    const std::string bak = Utf16ToUtf8(backup);
    const std::string linkName = staged.TempPath() + ".bak";
    // The link and the target name the same content, so renaming the link over the backup replaces
    // the older backup in one step.
    bool kept = ::link(target.c_str(), linkName.c_str()) == 0;
    if (kept && ::rename(linkName.c_str(), bak.c_str()) != 0) {
      ::unlink(linkName.c_str());
      kept = false;
    }
    if (!kept) {
      // No hard links here: a copy replaces the older backup atomically.
      const RawByteString previous = ReadRawFile(fileName);
      if (platform::AtomicReplace(bak, previous.data(), previous.size()) != 0) RaiseUnableToSave(fileName);
    }
  }
  // Only this step replaces the target. Every earlier failure leaves the target as it was.
  if (staged.Commit() != 0) RaiseUnableToSave(fileName);
}

void TLoadSaveAble::LoadFromFile(const String& fileName) {
  // A missing file loads nothing and raises nothing.
  if (!FileExists(fileName)) return;
  TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
  const RawByteString header = FileFormatIDHeader();
  auto checkHeader = [&] {
    // An empty header means files of this class carry no header and nothing is checked.
    if (header.empty()) return;
    RawByteString got(header.size(), '\0');
    int64_t n = file.Read(got.data(), static_cast<int64_t>(got.size()));
    // A short read and a mismatch both raise the same exception.
    if (n != static_cast<int64_t>(got.size()) || got != header) throw Exception(u"Invalid File IDHeader");
  };
  checkHeader();
  if (UseCompressionForFiles()) {
    TMemoryStream plain;
    DeCompressStream(&file, &plain);
    plain.SetPosition(0);
    LoadFromStream(plain);
  } else {
    // The second copy of the header that SaveToFile writes to uncompressed files.
    checkHeader();
    LoadFromStream(file);
  }
}

// ---- TClipBoardAble ----------------------------------------------------------

uint32_t TClipBoardAble::GetClipBoardFormat(TClass cls) {
  // The registered name is "CF_" followed by the class name, the same prefix that
  // ClipBoardHeldClass strips.
  return ObjectClipboard().RegisterFormat(u"CF_" + cls->ClassName());
}

void TClipBoardAble::CopyToClipBoard() {
  // The object is written out before the clipboard is opened, so a failing write never leaves the
  // clipboard open.
  RawByteString data = SaveToString();
  IObjectClipboard& clipboard = ObjectClipboard();
  uint32_t format = clipboard.RegisterFormat(GetClipBoardFormatName());
  TOpenClipboard open(clipboard);
  if (!open.Opened()) throw EClipboardException(u"Cannot open clipboard");
  // The format name is also placed as text next to the binary data.
  clipboard.SetText(GetClipBoardFormatName());
  clipboard.SetData(format, data);
}

void TClipBoardAble::CutToClipBoard() {
  CopyToClipBoard();
  // The object must have been made with new, and the caller must not touch it after this call.
  delete this;
}

void TClipBoardAble::PasteFromClipBoard() {
  IObjectClipboard& clipboard = ObjectClipboard();
  uint32_t format = clipboard.RegisterFormat(GetClipBoardFormatName());
  RawByteString data;
  bool held = false;
  {
    TOpenClipboard open(clipboard);
    // No open clipboard, no data in this format, or empty data each leave the object unchanged,
    // without an error.
    if (!open.Opened()) return;
    held = clipboard.GetData(format, data);
  }
  // The clipboard was closed at the end of the block above, so reading the object happens with the
  // clipboard released.
  if (!held || data.empty()) return;
  TReadOnlyStream stream(std::move(data));
  TBinaryReader reader(&stream, 65536);
  ReadFromFiler(reader);
}

TClass TClipBoardAble::ClipBoardHeldClass(TClass cls) {
  IObjectClipboard& clipboard = ObjectClipboard();
  TOpenClipboard open(clipboard);
  if (!open.Opened()) return nullptr;
  for (uint32_t format : clipboard.Formats()) {
    String name = clipboard.FormatName(format);
    // Names are cut to 255 characters before they are compared.
    if (name.size() > 255) name.resize(255);
    // The name must start with "CF_". A name that is exactly "CF_" gives an empty class name.
    if (name.size() <= 2 || name.compare(0, 3, u"CF_") != 0) continue;
    String className = name.substr(3);
    // The first format that names cls itself, or any class that derives from TClipBoardAble,
    // decides the result.
    if (className == cls->ClassName()) return cls;
    TClass found = FindClassCached(className, false);
    if (found && found->InheritsFrom(&TClipBoardAble::StaticClass())) return found;
  }
  return nullptr;
}

bool TClipBoardAble::HeldByClipBoard(TClass cls) {
  // The held class may be any clip-board-able class. The walk up its parents, comparing by name,
  // tells whether cls is among them.
  for (TClass c = ClipBoardHeldClass(cls); c; c = c->Parent)
    if (c->ClassName() == cls->ClassName()) return true;
  return false;
}

std::unique_ptr<TClipBoardAble> TClipBoardAble::CreateFromClipBoard() {
  TClass cls = ClipBoardHeldClass(&TClipBoardAble::StaticClass());
  if (!cls) return nullptr;
  auto obj = NewObjectOf(cls);
  if (!obj) return nullptr;
  // ClipBoardHeldClass gives only classes that derive from TClipBoardAble, so this cast matches
  // the instance.
  std::unique_ptr<TClipBoardAble> result(static_cast<TClipBoardAble*>(obj.release()));
  result->PasteFromClipBoard();
  return result;
}

// ---- class-name cache ----------------------------------------------------------

namespace {
struct TClassCache {
  std::mutex Lock;
  // 256 buckets. Each bucket is created on first use and maps a name to its class record, stored
  // as an ID64.
  std::array<std::unique_ptr<TXStringList>, 256> Buckets;
};

TClassCache& ClassCache() {
  static TClassCache cache;
  return cache;
}
}  // namespace

TClass FindClassCached(StringView name, bool raiseWhenUnknown) {
  unsigned sum = 0;
  // The last character is left out of the sum. "AB" sums only 'A' = 65 and goes to bucket 65.
  for (size_t i = 0; i + 1 < name.size(); ++i) sum += name[i];
  TClassCache& cache = ClassCache();
  std::lock_guard guard(cache.Lock);
  auto& bucket = cache.Buckets[sum % 256];
  if (!bucket) {
    // Registered names are exact: the cache compares them the same way.
    bucket = std::make_unique<TXStringList>();
    // The bucket is sorted so that Find can search it; it is case-sensitive so the match stays
    // exact.
    bucket->SetCaseSensitive(true);
    bucket->SetSorted(true);
  }
  const String key(name);
  int index = 0;
  if (bucket->Find(key, index)) return reinterpret_cast<TClass>(static_cast<intptr_t>(bucket->GetID(index).ID));
  // A miss uses FindClass when raiseWhenUnknown is set, otherwise GetClass. The mutex stays held
  // while the lookup runs.
  TClass cls = raiseWhenUnknown ? FindClass(name) : GetClass(name);
  // Only names that resolved are cached, so an unknown name is looked up again on every call.
  if (cls) bucket->AddID(key, MakeID64(static_cast<int64_t>(reinterpret_cast<intptr_t>(cls))));
  return cls;
}

TClass FindClassCachedUTF8(std::string_view name, bool raiseWhenUnknown) {
  // The UTF-8 name is converted to UTF-16 first and then shares the same cache.
  return FindClassCached(Utf8ToUtf16(name), raiseWhenUnknown);
}

}  // namespace olvarn
