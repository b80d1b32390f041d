// The object model: objects that can be created from their class record alone
// (the virtual constructor is the class record's factory), write themselves to
// a filer and read themselves back, and on top of that clone, persist to
// files, byte strings and streams, and travel through the clipboard.
//
// Every persistent class writes its base class's part first, then its own
// version block (WriteVersion, its fields in a fixed order, WriteVersionEnd);
// a reader that meets a version it does not know calls RaiseFilerException.
// The binary form stores no names: the order of the fields is the format.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/exceptions.h"
#include "core/object.h"
#include "core/types.h"

namespace olvarn {

class TStream;
class TMemoryStream;
class TVirtualWriter;
class TVirtualReader;

// Persistence faults ("%s.ReadFromFiler : unknown archive version %d",
// "Unable to save to file \"%s\"").
OLVARN_DECLARE_EXCEPTION(EFilerException, Exception)

// The platform's assignable base. Assign falls back to the source's AssignTo,
// which raises EConvertError "Cannot assign a %s to a %s".
class TPersistent : public TObject {
  OLVARN_CLASS(TPersistent)
 public:
  virtual void Assign(const TPersistent* source);

 protected:
  virtual void AssignTo(TPersistent* dest) const;
};

// The object-model root: a class record with a factory is its class identity.
class TVirtualConstructedObject : public TPersistent {
  OLVARN_CLASS(TVirtualConstructedObject)
 public:
  // The generic deep copy: the source writes itself with the binary writer
  // into memory and this object reads it back. Raises EConvertError
  // "%s.Assign: got a nil!" and "%s.Assign: got wrong class type : %s!".
  void Assign(const TPersistent* source) override;
  virtual void WriteToFiler(TVirtualWriter& writer) const;
  virtual void ReadFromFiler(TVirtualReader& reader);
  RawByteString ClassNameUTF8() const;
};

using TVirtualConstructedObjectClass = TClass;

// A new instance of a class of the object model through its factory; null
// when the class has no factory or is no TVirtualConstructedObject.
std::unique_ptr<TVirtualConstructedObject> NewObjectOf(TClass cls);

// Interface views onto objects that their owner frees (no reference count).
class ISelf {
 public:
  virtual TObject* GetSelf() = 0;

 protected:
  ~ISelf() = default;
};

class TNonRefCountedObject : public TVirtualConstructedObject, public ISelf {
  OLVARN_CLASS(TNonRefCountedObject)
 public:
  TObject* GetSelf() override { return this; }
};

class IReadWriteAble;

class TReadWriteAble : public TNonRefCountedObject {
  OLVARN_CLASS(TReadWriteAble)
 public:
  using TNonRefCountedObject::ReadFromFiler;
  using TNonRefCountedObject::WriteToFiler;
  // Object begin with the name (and this class as hint), the object, object end.
  void WriteToFiler(StringView objectName, TVirtualWriter& writer) const;
  void ReadFromFiler(StringView objectName, TVirtualReader& reader);
  // EFilerException "%s.ReadFromFiler : unknown archive version %d".
  [[noreturn]] void RaiseFilerException(int64_t version) const;
  [[noreturn]] static void RaiseFilerException(TClass cls, int64_t version);
  [[noreturn]] static void RaiseFilerException(const String& className, int64_t version);
  // Assign from the object behind the interface; EInvalidCast when it is no
  // TPersistent.
  void AssignIRWA(IReadWriteAble* source);
};

class IReadWriteAble : public ISelf {
 public:
  virtual void WriteToFiler(TVirtualWriter& writer) const = 0;
  virtual void ReadFromFiler(TVirtualReader& reader) = 0;
  virtual void SaveToFile(const String& fileName) = 0;
  virtual void LoadFromFile(const String& fileName) = 0;
  virtual RawByteString SaveToString() const = 0;
  virtual void LoadFromString(const RawByteString& bytes) = 0;

 protected:
  ~IReadWriteAble() = default;
};

class TLoadSaveAble : public TReadWriteAble, public IReadWriteAble {
  OLVARN_CLASS(TLoadSaveAble)
 public:
  using TReadWriteAble::ReadFromFiler;
  using TReadWriteAble::WriteToFiler;
  TObject* GetSelf() override { return this; }
  void WriteToFiler(TVirtualWriter& writer) const override { TReadWriteAble::WriteToFiler(writer); }
  void ReadFromFiler(TVirtualReader& reader) override { TReadWriteAble::ReadFromFiler(reader); }

  virtual bool UseCompressionForFiles() const { return false; }
  virtual RawByteString FileFormatIDHeader() const { return {}; }

  // Writes the object to a new file beside the target and replaces the target
  // in one step; the previous version is kept as the ".bak" file (see
  // BackupFileName), rotated only once the new content is safely on disk, so
  // a failed write leaves the target and the older backup as they were. Raises EFilerException "Unable to save to file \"%s\""
  // when the previous version cannot be kept or the target cannot be
  // replaced; the target then still holds its previous content.
  void SaveToFile(const String& fileName) override;
  // A missing file leaves the object unchanged. Exception "Invalid File
  // IDHeader" for a wrong header.
  void LoadFromFile(const String& fileName) override;
  // The binary form, no header, no compression. An empty string loads nothing.
  RawByteString SaveToString() const override;
  void LoadFromString(const RawByteString& bytes) override;
  // From and to the stream's current position; never rewound nor truncated.
  virtual void SaveToStream(TStream& stream) const;
  virtual void LoadFromStream(TStream& stream);

  std::unique_ptr<TMemoryStream> SaveToNewMemoryStream() const;
  void LoadFromMemoryStreamStart(TMemoryStream& stream);
  // A new instance of this object's class, assigned from it.
  std::unique_ptr<TLoadSaveAble> CreateClone() const;
};

// The name under which SaveToFile keeps the previous version: the last four
// characters of the file name replaced by ".bak" when they begin with a dot,
// else ".bak" appended. A name that already ends in ".bak" gets ".bak"
// appended, so that saving it keeps its previous version too.
String BackupFileName(const String& fileName);

// The virtual constructor followed by the matching read.
template <class T>
std::unique_ptr<T> CreateFromString(const RawByteString& bytes) {
  auto obj = std::make_unique<T>();
  obj->LoadFromString(bytes);
  return obj;
}
template <class T>
std::unique_ptr<T> CreateFromFile(const String& fileName) {
  auto obj = std::make_unique<T>();
  obj->LoadFromFile(fileName);
  return obj;
}
template <class T>
std::unique_ptr<T> CreateFromStream(TStream& stream) {
  auto obj = std::make_unique<T>();
  obj->LoadFromStream(stream);
  return obj;
}
template <class T>
std::unique_ptr<T> CreateFromFiler(TVirtualReader& reader) {
  auto obj = std::make_unique<T>();
  obj->ReadFromFiler(reader);
  return obj;
}
// Null for a null object; otherwise a new instance of its class, assigned.
template <class T>
std::unique_ptr<T> CreateClone(const T* obj) {
  if (!obj) return nullptr;
  auto copy = obj->CreateClone();
  return std::unique_ptr<T>(static_cast<T*>(copy.release()));
}

// Objects that travel through the clipboard under the format "CF_" plus their
// class name; the format's name is also put on it as text.
class TClipBoardAble : public TLoadSaveAble {
  OLVARN_CLASS(TClipBoardAble)
 public:
  virtual String GetClipBoardFormatName() const { return u"CF_" + ClassName(); }
  // Copies, then destroys the object: the caller must not use it afterwards.
  virtual void CutToClipBoard();
  virtual void CopyToClipBoard();
  // Nothing happens when the clipboard cannot be opened or holds no data of
  // this class's format.
  virtual void PasteFromClipBoard();

  static uint32_t GetClipBoardFormat(TClass cls);
  // The class of the first "CF_" format on the clipboard that is this class
  // or a registered descendant of TClipBoardAble; null when none.
  static TClass ClipBoardHeldClass(TClass cls);
  static bool HeldByClipBoard(TClass cls);
  static std::unique_ptr<TClipBoardAble> CreateFromClipBoard();
};

// An object with its own re-entrant lock.
class TLockableObject {
 public:
  TLockableObject() = default;
  TLockableObject(const TLockableObject&) = delete;
  TLockableObject& operator=(const TLockableObject&) = delete;
  virtual ~TLockableObject() = default;

  void Lock() { FLock.lock(); }
  bool TryLock() { return FLock.try_lock(); }
  void UnLock() { FLock.unlock(); }

 private:
  std::recursive_mutex FLock;
};

// The registered class of that name through a process-wide cache; null when
// unknown, or EClassNotFound when raiseWhenUnknown. Unknown names are not
// cached, so a class registered later is found.
TClass FindClassCached(StringView name, bool raiseWhenUnknown);
TClass FindClassCachedUTF8(std::string_view name, bool raiseWhenUnknown);

}  // namespace olvarn
