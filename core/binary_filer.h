// Filers: the typed, named write and read operations through which persistent
// objects store themselves, and the binary pair that writes a compact stream
// of tagged values with no names, no header and no object framing. The reader
// must ask for exactly the values, in exactly the order, that were written.
//
// Binary value form (tag byte, then payload, little-endian):
//   00 null / list end    01 list begin       02 int8    03 int16   04 int32
//   05 80-bit extended    06 1-byte length + bytes      08 false   09 true
//   0A GUID (16 bytes)    0C 4-byte length + bytes      0D empty variant
//   0F single  10 currency (8 bytes, value x 10000)     11 date (double)
//   12 4-byte count + UTF-16LE code units   13 int64
//   14 4-byte count + UTF-8 bytes           15 double
//
// The reader treats its input as untrusted: a truncated value, a negative
// length or a length or count beyond the bytes left raises EReadError before
// anything is allocated.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/object.h"
#include "core/types.h"
#include "core/variant.h"

namespace olvarn {

class TStream;
class TXStringList;

// Tag numbers: the ordinals of the value types, whose names appear in errors.
enum TValueType : uint8_t {
  vaNull = 0x00,
  vaList = 0x01,
  vaInt8 = 0x02,
  vaInt16 = 0x03,
  vaInt32 = 0x04,
  vaExtended = 0x05,
  vaString = 0x06,
  vaIdent = 0x07,
  vaFalse = 0x08,
  vaTrue = 0x09,
  vaBinary = 0x0A,
  vaSet = 0x0B,
  vaLString = 0x0C,
  vaNil = 0x0D,
  vaCollection = 0x0E,
  vaSingle = 0x0F,
  vaCurrency = 0x10,
  vaDate = 0x11,
  vaWString = 0x12,
  vaInt64 = 0x13,
  vaUTF8String = 0x14,
  vaDouble = 0x15,
};

// "vaInt8" and so on; a byte beyond the enumeration gives its decimal number.
String ValueTypeName(uint8_t tag);

// A filer over a stream it does not own. The buffer size is accepted for the
// callers' sake and not used: values go straight to the stream.
class TVirtualFiler : public TObject {
  OLVARN_CLASS(TVirtualFiler)
 public:
  TVirtualFiler(TStream* stream, int32_t bufferSize);
  TVirtualFiler(const TVirtualFiler&) = delete;
  TVirtualFiler& operator=(const TVirtualFiler&) = delete;
  ~TVirtualFiler() override = default;

  TStream* Stream() const { return FStream; }
  int64_t Position() const;
  void SetPosition(int64_t position);

 protected:
  TStream* FStream;
};

class TVirtualWriter : public TVirtualFiler {
  OLVARN_CLASS(TVirtualWriter)
 public:
  using TVirtualFiler::TVirtualFiler;

  // Raw bytes, no tag and no length: the reader knows the size from an
  // earlier value.
  virtual void Write(StringView bufferName, const void* data, int32_t size) = 0;
  void Write(const void* data, int32_t size) { Write(u"", data, size); }
  // The integer "Version".
  virtual void WriteVersion(int32_t version);
  virtual void WriteVersionEnd() {}
  virtual void WriteInt64(StringView name, int64_t value) = 0;
  void WriteInteger(StringView name, int64_t value) { WriteInt64(name, value); }
  virtual void WriteBoolean(StringView name, bool value) = 0;
  virtual void WriteChar(StringView name, char16_t c) = 0;
  virtual void WriteDataString(StringView name, std::string_view bytes) = 0;
  // The given stream from its position to its end, as one byte string.
  virtual void WriteDataString(StringView name, TStream& stream);
  virtual void WriteString(StringView name, StringView text) = 0;
  virtual void WriteWideString(StringView name, StringView text) = 0;
  virtual void WriteCurrency(StringView name, Currency value) = 0;
  virtual void WriteSingle(StringView name, float value) = 0;
  virtual void WriteFloat(StringView name, double value) = 0;
  virtual void WriteDate(StringView name, TDateTime value) = 0;
  virtual void WriteGUID(StringView name, const TGUID& value) = 0;
  virtual void WriteListBegin(StringView name) = 0;
  virtual void WriteListEnd() = 0;
  virtual void WriteObjectBegin(StringView name, TClass classHint) = 0;
  void WriteObjectBegin(StringView name) { WriteObjectBegin(name, nullptr); }
  virtual void WriteObjectEnd() = 0;

  // Raises EWriteError "Streaming not supported" for interfaces, errors,
  // references and other types that cannot be stored.
  void WriteVariant(StringView name, const Variant& value);
  // List begin; per item its text and, when storing objects and the item has
  // a tag, the tag's low 32 bits as an unsigned integer; list end.
  void WriteStrings(StringView name, const TXStringList& list, bool storeObjects);
};

class TVirtualReader : public TVirtualFiler {
  OLVARN_CLASS(TVirtualReader)
 public:
  using TVirtualFiler::TVirtualFiler;

  // Exactly size raw bytes; a short stream raises EReadError.
  virtual void Read(StringView bufferName, void* data, int32_t size) = 0;
  void Read(void* data, int32_t size) { Read(u"", data, size); }
  // The next tag, left unread.
  virtual uint8_t NextValue() = 0;
  // The integer "Version".
  virtual int64_t ReadVersion();
  virtual void ReadVersionEnd() {}
  virtual int64_t ReadInt64(StringView name) = 0;
  int64_t ReadInteger(StringView name) { return ReadInt64(name); }
  virtual bool ReadBoolean(StringView name) = 0;
  virtual char16_t ReadChar(StringView name) = 0;
  virtual RawByteString ReadDataString(StringView name) = 0;
  virtual String ReadString(StringView name) = 0;
  virtual String ReadWideString(StringView name) = 0;
  virtual Currency ReadCurrency(StringView name) = 0;
  virtual float ReadSingle(StringView name) = 0;
  virtual double ReadFloat(StringView name) = 0;
  virtual TDateTime ReadDate(StringView name) = 0;
  virtual TGUID ReadGUID(StringView name) = 0;
  virtual void ReadListBegin(StringView name) = 0;
  void ReadListBegin() { ReadListBegin(u""); }
  virtual void ReadListEnd() = 0;
  virtual bool EndOfList() = 0;
  virtual void ReadObjectBegin(StringView name) = 0;
  virtual void ReadObjectEnd() = 0;

  // Raises EReadError "Invalid variant stream (valType %d)" for a tag that is
  // no variant. Arrays come back with bounds 0..count-1.
  Variant ReadVariant(StringView name);
  // Clears the list and reads it in the list form or the older counted form.
  // Stored objects come back as tags (numbers), never as references.
  void ReadStrings(StringView name, TXStringList& list);

 private:
  // reserved: bytes that must still follow this value, for the elements and
  // list ends of the arrays it is nested in (each element takes one at least).
  Variant ReadVariantAt(int depth, int64_t reserved);
};

class TBinaryWriter : public TVirtualWriter {
  OLVARN_CLASS(TBinaryWriter)
 public:
  using TVirtualWriter::TVirtualWriter;
  using TVirtualWriter::Write;
  using TVirtualWriter::WriteDataString;
  using TVirtualWriter::WriteObjectBegin;

  void Write(StringView bufferName, const void* data, int32_t size) override;
  // The smallest of the four integer forms that holds the value.
  void WriteInt64(StringView name, int64_t value) override;
  void WriteBoolean(StringView name, bool value) override;
  void WriteChar(StringView name, char16_t c) override;
  // Up to 255 bytes: 06 + 1-byte length; longer: 0C + 4-byte length.
  void WriteDataString(StringView name, std::string_view bytes) override;
  // 7-bit text as bytes (06/0C); other text as UTF-8 (14) when that takes
  // fewer than two bytes per code unit, else as UTF-16 (12).
  void WriteString(StringView name, StringView text) override;
  void WriteWideString(StringView name, StringView text) override;
  void WriteCurrency(StringView name, Currency value) override;
  void WriteSingle(StringView name, float value) override;
  void WriteFloat(StringView name, double value) override;
  void WriteDate(StringView name, TDateTime value) override;
  void WriteGUID(StringView name, const TGUID& value) override;
  void WriteListBegin(StringView name) override;
  void WriteListEnd() override;
  void WriteObjectBegin(StringView, TClass) override {}
  void WriteObjectEnd() override {}

 private:
  void Put(const void* data, size_t size);
  void PutTag(uint8_t tag) { Put(&tag, 1); }
};

// Every typed read checks its tag and raises EReadError
// "%s, read type error: expected %s, encountered %s" (the reader's class
// name, the expected and the encountered tag names) on another tag. Accepted
// beyond the exact tag: any integer width, any float width, byte strings read
// as text (system code page), UTF-8 strings read as bytes.
class TBinaryReader : public TVirtualReader {
  OLVARN_CLASS(TBinaryReader)
 public:
  using TVirtualReader::TVirtualReader;
  using TVirtualReader::Read;
  using TVirtualReader::ReadListBegin;

  void Read(StringView bufferName, void* data, int32_t size) override;
  uint8_t NextValue() override;
  int64_t ReadInt64(StringView name) override;
  bool ReadBoolean(StringView name) override;
  char16_t ReadChar(StringView name) override;
  RawByteString ReadDataString(StringView name) override;
  String ReadString(StringView name) override;
  String ReadWideString(StringView name) override;
  Currency ReadCurrency(StringView name) override;
  float ReadSingle(StringView name) override;
  double ReadFloat(StringView name) override;
  TDateTime ReadDate(StringView name) override;
  TGUID ReadGUID(StringView name) override;
  void ReadListBegin(StringView name) override;
  void ReadListEnd() override;
  bool EndOfList() override;
  void ReadObjectBegin(StringView) override {}
  void ReadObjectEnd() override {}

 private:
  uint8_t ReadTag();
  void Get(void* data, size_t size);
  // A stored length: raises EReadError when negative or beyond the bytes
  // left times the unit size.
  int32_t ReadLength(int32_t unitSize);
  [[noreturn]] void ReadTypeError(uint8_t expected, uint8_t encountered) const;
};

}  // namespace olvarn
