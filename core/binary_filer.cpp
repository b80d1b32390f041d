/*
 * Writes typed values to a stream as one tag byte followed by a little-endian payload, and reads
 * them back with each tag checked. The virtual writer and reader build variants, string lists and
 * version entries out of primitive Write and Read calls. The binary writer and reader implement
 * those calls over the stream passed at construction and ignore the name arguments. A list is a
 * vaList tag, its items, and a vaNull end tag. The reader peeks at a tag by reading it and seeking
 * back one byte, and checks 4-byte lengths and list counts against the bytes left before it
 * allocates.
 */
#include "core/binary_filer.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/streams.h"
#include "core/x_string_list.h"

namespace olvarn {

// Payloads are copied straight from memory with memcpy, so the format's byte order is the host's;
// the build fails on hosts that are not little-endian.
static_assert(std::endian::native == std::endian::little, "the binary form is little-endian");

OLVARN_IMPLEMENT_CLASS(TVirtualFiler, TObject)
OLVARN_IMPLEMENT_CLASS(TVirtualWriter, TVirtualFiler)
OLVARN_IMPLEMENT_CLASS(TVirtualReader, TVirtualFiler)
OLVARN_IMPLEMENT_CLASS(TBinaryWriter, TVirtualWriter)
OLVARN_IMPLEMENT_CLASS(TBinaryReader, TVirtualReader)

namespace {

// Indexed by tag value: entry k is the name of tag k, used in error messages.
constexpr const char16_t* kValueTypeNames[] = {
    u"vaNull",   u"vaList",       u"vaInt8",   u"vaInt16",    u"vaInt32",  u"vaExtended",
    u"vaString", u"vaIdent",      u"vaFalse",  u"vaTrue",     u"vaBinary", u"vaSet",
    u"vaLString", u"vaNil",       u"vaCollection", u"vaSingle", u"vaCurrency", u"vaDate",
    u"vaWString", u"vaInt64",     u"vaUTF8String", u"vaDouble"};

// Nested variant arrays deeper than this are refused: hostile input must not
// exhaust the stack.
constexpr int kMaxVariantDepth = 64;

bool IsStringTag(uint8_t t) { return t == vaString || t == vaLString || t == vaWString || t == vaUTF8String; }
bool IsIntegerTag(uint8_t t) { return t == vaInt8 || t == vaInt16 || t == vaInt32 || t == vaInt64; }

// An 80-bit extended float (64-bit mantissa with explicit integer bit,
// 15-bit exponent biased by 16383, sign) as the nearest double.
double ExtendedToDouble(const uint8_t b[10]) {
  uint64_t mantissa;
  std::memcpy(&mantissa, b, 8);
  const uint16_t se = static_cast<uint16_t>(b[8] | (b[9] << 8));
  const bool negative = (se & 0x8000) != 0;
  const int exponent = se & 0x7FFF;
  double result;
  // Maximum exponent: if shifting out the explicit integer bit leaves zero, the value is infinity;
  // otherwise it is NaN.
  if (exponent == 0x7FFF) {
    result = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::quiet_NaN();
  } else if (mantissa == 0) {
    result = 0.0;
  } else {
    // The mantissa is an integer, so the value is mantissa * 2^(exponent - 16383 - 63), with
    // exponent 0 taken as 1. For 1.0 the mantissa is 2^63 and the exponent 16383, giving 2^63 *
    // 2^-63.
    const int e = (exponent == 0 ? 1 : exponent) - 16383 - 63;
    result = std::ldexp(static_cast<double>(mantissa), e);
  }
  return negative ? -result : result;
}

}  // namespace

String ValueTypeName(uint8_t tag) {
  // Tags beyond the table are shown as their decimal number.
  if (tag < std::size(kValueTypeNames)) return kValueTypeNames[tag];
  return IntToStr(tag);
}

// ------------------------------------------------------------ TVirtualFiler

TVirtualFiler::TVirtualFiler(TStream* stream, int32_t) : FStream(stream) {
  Check(stream != nullptr, u"TVirtualFiler.Create : no stream");
}

int64_t TVirtualFiler::Position() const { return FStream->Position(); }

void TVirtualFiler::SetPosition(int64_t position) { FStream->SetPosition(position); }

// ----------------------------------------------------------- TVirtualWriter

void TVirtualWriter::WriteVersion(int32_t version) { WriteInteger(u"Version", version); }

void TVirtualWriter::WriteDataString(StringView name, TStream& stream) {
  // Takes the bytes from the stream's current position to its end, advancing the stream. A stream
  // at or past its end writes an empty data string.
  const int64_t count = stream.Size() - stream.Position();
  RawByteString bytes;
  if (count > 0) {
    bytes.resize(static_cast<size_t>(count));
    stream.ReadBuffer(bytes.data(), count);
  }
  WriteDataString(name, bytes);
}

void TVirtualWriter::WriteVariant(StringView name, const Variant& value) {
  const TVarType vt = value.VType();
  if (vt & varByRef) RaiseError(&EWriteError::StaticClass(), u"Streaming not supported");
  // An array is written as a list whose Count entry comes first. The count lets the reader tell a
  // Null element, written as the same vaNull byte, from the list end.
  if (value.IsArray()) {
    const auto& items = value.ArrayItems();
    WriteListBegin(name);
    WriteInteger(u"Count", static_cast<int64_t>(items.size()));
    for (const Variant& item : items) WriteVariant(u"", item);
    WriteListEnd();
    return;
  }
  switch (vt & varTypeMask) {
    case varEmpty: {
      // Empty and Null write a lone tag with no payload.
      const uint8_t tag = vaNil;
      Write(&tag, 1);
      return;
    }
    case varNull: {
      const uint8_t tag = vaNull;
      Write(&tag, 1);
      return;
    }
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varByte:
    case varWord: WriteInteger(name, value.AsInt64()); return;
    // The unsigned 32-bit value widens to a non-negative int64. So 3000000000 exceeds the int32
    // range and is written as vaInt64, not as a negative vaInt32.
    case varLongWord: WriteInt64(name, static_cast<int64_t>(static_cast<uint32_t>(value.AsUInt64()))); return;
    case varInt64: WriteInt64(name, value.AsInt64()); return;
    case varUInt64: WriteInt64(name, static_cast<int64_t>(value.AsUInt64())); return;
    case varSingle: WriteSingle(name, static_cast<float>(value.AsDouble())); return;
    case varDouble: WriteFloat(name, value.AsDouble()); return;
    case varCurrency: WriteCurrency(name, value.AsCurrency()); return;
    case varDate: WriteDate(name, value.AsDateTime()); return;
    case varOleStr: WriteWideString(name, value.RawText()); return;
    case varBoolean: WriteBoolean(name, value.AsBoolean()); return;
    case varString: WriteDataString(name, value.RawBytes()); return;
    case varUString: WriteString(name, value.RawText()); return;
    case varDispatch:
    case varError:
    case varUnknown:
    case 0x000E:  // decimal
    case 0x000F: RaiseError(&EWriteError::StaticClass(), u"Streaming not supported");
    default: break;
  }
  // Other types fall back to their string form. A failed conversion raises the same write error as
  // the refused types.
  String text;
  try {
    text = value.AsString();
  } catch (const Exception&) {
    RaiseError(&EWriteError::StaticClass(), u"Streaming not supported");
  }
  WriteString(name, text);
}

void TVirtualWriter::WriteStrings(StringView name, const TXStringList& list, bool storeObjects) {
  WriteListBegin(name);
  for (const TXStringItem& item : list) {
    WriteString(u"", item.FString);
    // An integer follows a string only when storeObjects is set and the ID is nonzero. ReadStrings
    // takes an integer after a string as that string's ID, so an item with ID 0 reads back through
    // plain Add.
    if (storeObjects && item.FTag.ID != 0)
      WriteInteger(u"", static_cast<int64_t>(static_cast<uint32_t>(item.FTag.ID)));
  }
  WriteListEnd();
}

// ----------------------------------------------------------- TVirtualReader

int64_t TVirtualReader::ReadVersion() { return ReadInteger(u"Version"); }

Variant TVirtualReader::ReadVariant(StringView) { return ReadVariantAt(0, 0); }

Variant TVirtualReader::ReadVariantAt(int depth, int64_t reserved) {
  // Only peeked: each case reads its own tag through the matching Read call, and the Null and Nil
  // cases read that single byte.
  const uint8_t tag = NextValue();
  switch (tag) {
    case vaNull:
    case vaNil: {
      uint8_t b;
      Read(&b, 1);
      return tag == vaNull ? Variant::Null() : Variant();
    }
    case vaList: {
      if (depth >= kMaxVariantDepth)
        RaiseError(&EReadError::StaticClass(), u"Invalid variant stream (nesting too deep)");
      ReadListBegin(u"");
      const int64_t count = ReadInteger(u"Count");
      // Every element takes at least one byte, and so does the list end: a
      // count beyond the bytes left, once the arrays this one is nested in
      // have what they still need, cannot be sound, and is refused before the
      // array is made. So the arrays being read never reserve more elements
      // between them than there are bytes.
      const int64_t left = Stream()->Size() - Stream()->Position() - reserved - 1;
      if (count < 0 || count > left)
        RaiseError(&EReadError::StaticClass(), Format(u"Invalid variant stream (count %d)", {count}));
      std::vector<Variant> items;
      items.reserve(static_cast<size_t>(count));
      // The reserved value passed to element i counts its remaining siblings plus this list's end
      // byte, on top of what the enclosing lists reserved. With count 3, element 0 passes reserved
      // + 3 and element 2 passes reserved + 1.
      for (int64_t i = 0; i < count; ++i) items.push_back(ReadVariantAt(depth + 1, reserved + 1 + (count - 1 - i)));
      ReadListEnd();
      return Variant::Array(std::move(items));
    }
    case vaInt8:
    // Int8 and Int16 tags both become 16-bit variants.
    case vaInt16: return Variant(static_cast<int16_t>(ReadInteger(u"")));
    case vaInt32: return Variant(static_cast<int32_t>(ReadInteger(u"")));
    case vaInt64: return Variant(ReadInt64(u""));
    case vaExtended:
    case vaDouble: return Variant(ReadFloat(u""));
    case vaSingle: return Variant(ReadSingle(u""));
    case vaCurrency: return Variant(ReadCurrency(u""));
    case vaDate: return Variant::FromDate(ReadDate(u""));
    case vaFalse:
    case vaTrue: return Variant(ReadBoolean(u""));
    // Single-byte strings become byte-string variants; wide and UTF-8 strings become text
    // variants.
    case vaString:
    case vaLString: return Variant(ReadDataString(u""));
    case vaWString:
    case vaUTF8String: return Variant(ReadString(u""));
    default:
      RaiseError(&EReadError::StaticClass(), Format(u"Invalid variant stream (valType %d)", {tag}));
  }
}

void TVirtualReader::ReadStrings(StringView, TXStringList& list) {
  // Two layouts are accepted. The list form that WriteStrings writes is read until the next tag is
  // not a string, and an integer right after a string is that string's ID. The inner block ends
  // the update object's life before ReadListEnd.
  if (NextValue() == vaList) {
    ReadListBegin(u"");
    {
      TXStringListUpdate update(list);
      list.Clear();
      while (IsStringTag(NextValue())) {
        String text = ReadString(u"");
        if (IsIntegerTag(NextValue())) {
          const int64_t tag = ReadInteger(u"");
          list.AddID(text, TID64{tag});
        } else {
          list.Add(text);
        }
      }
    }
    ReadListEnd();
    return;
  }
  // The other layout is a StoreObjects boolean, a Count, then Count strings. When StoreObjects is
  // set, each string is followed by an integer Object entry.
  TXStringListUpdate update(list);
  list.Clear();
  const bool storeObjects = ReadBoolean(u"StoreObjects");
  const int64_t count = ReadInteger(u"Count");
  // Every item takes at least two bytes (an empty text is 06 00).
  const int64_t left = Stream()->Size() - Stream()->Position();
  // With 10 bytes left, at most 5 items are allowed.
  if (count < 0 || count > left / 2)
    RaiseError(&EReadError::StaticClass(), Format(u"%s.ReadStrings : invalid count %d", {ClassName(), count}));
  for (int64_t i = 0; i < count; ++i) {
    String text = ReadString(u"String");
    if (storeObjects)
      list.AddID(text, TID64{ReadInteger(u"Object")});
    else
      list.Add(text);
  }
}

// ------------------------------------------------------------ TBinaryWriter

void TBinaryWriter::Put(const void* data, size_t size) { FStream->WriteBuffer(data, static_cast<int64_t>(size)); }

void TBinaryWriter::Write(StringView, const void* data, int32_t size) {
  if (size > 0) Put(data, static_cast<size_t>(size));
}

void TBinaryWriter::WriteInt64(StringView, int64_t value) {
  uint8_t buf[9];
  // Uses the narrowest tag that holds the value. -128 takes vaInt8 and 2 bytes, 200 takes vaInt16
  // and 3, 40000 takes vaInt32 and 5, and anything beyond int32 takes vaInt64 and 9.
  if (value >= -128 && value <= 127) {
    buf[0] = vaInt8;
    buf[1] = static_cast<uint8_t>(static_cast<int8_t>(value));
    Put(buf, 2);
  } else if (value >= -32768 && value <= 32767) {
    buf[0] = vaInt16;
    const int16_t v = static_cast<int16_t>(value);
    std::memcpy(buf + 1, &v, 2);
    Put(buf, 3);
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    buf[0] = vaInt32;
    const int32_t v = static_cast<int32_t>(value);
    std::memcpy(buf + 1, &v, 4);
    Put(buf, 5);
  } else {
    buf[0] = vaInt64;
    std::memcpy(buf + 1, &value, 8);
    Put(buf, 9);
  }
}

// The tag is the value; no payload follows.
void TBinaryWriter::WriteBoolean(StringView, bool value) { PutTag(value ? vaTrue : vaFalse); }

void TBinaryWriter::WriteChar(StringView name, char16_t c) { WriteString(name, StringView(&c, 1)); }

void TBinaryWriter::WriteDataString(StringView, std::string_view bytes) {
  // Up to 255 bytes use vaString with a one-byte length. Longer data uses vaLString with a 4-byte
  // length, and more than INT32_MAX bytes is refused.
  if (bytes.size() <= 255) {
    const uint8_t head[2] = {vaString, static_cast<uint8_t>(bytes.size())};
    Put(head, 2);
  } else {
    if (bytes.size() > static_cast<size_t>(INT32_MAX))
      RaiseError(&EWriteError::StaticClass(), u"Stream write error");
    uint8_t head[5] = {vaLString};
    const int32_t n = static_cast<int32_t>(bytes.size());
    std::memcpy(head + 1, &n, 4);
    Put(head, 5);
  }
  if (!bytes.empty()) Put(bytes.data(), bytes.size());
}

void TBinaryWriter::WriteString(StringView name, StringView text) {
  bool ascii = true;
  bool wellFormed = true;
  // One pass notes whether every unit is ASCII, and whether each high surrogate is followed by a
  // low one with no low surrogate standing alone.
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c > 127) ascii = false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        ++i;
      else
        wellFormed = false;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      wellFormed = false;
    }
  }
  // All-ASCII text is written as single-byte data, one byte per unit.
  if (ascii) {
    RawByteString bytes(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i]);
    WriteDataString(name, bytes);
    return;
  }
  // UTF-8 takes at most three bytes per unit, so this bound keeps both the UTF-8 byte length and
  // the UTF-16 unit count within int32.
  if (text.size() > static_cast<size_t>(INT32_MAX / 3)) RaiseError(&EWriteError::StaticClass(), u"Stream write error");
  // A lone surrogate has no UTF-8 form: such text keeps its exact code units.
  if (wellFormed) {
    const RawByteString utf8 = Utf16ToUtf8(text);
    // UTF-8 is chosen only when it is shorter than the UTF-16 bytes. "aé" is 3 UTF-8 bytes against
    // 4 and uses vaUTF8String; "é" is 2 against 2 and falls through to vaWString.
    if (utf8.size() < 2 * text.size()) {
      uint8_t head[5] = {vaUTF8String};
      const int32_t n = static_cast<int32_t>(utf8.size());
      std::memcpy(head + 1, &n, 4);
      Put(head, 5);
      Put(utf8.data(), utf8.size());
      return;
    }
  }
  // The vaWString length counts UTF-16 units; the payload is twice that in bytes.
  uint8_t head[5] = {vaWString};
  const int32_t n = static_cast<int32_t>(text.size());
  std::memcpy(head + 1, &n, 4);
  Put(head, 5);
  Put(text.data(), text.size() * 2);
}

// Makes the same encoding choice as WriteString, so the tag written may be any of the four string
// tags.
void TBinaryWriter::WriteWideString(StringView name, StringView text) { WriteString(name, text); }

void TBinaryWriter::WriteCurrency(StringView, Currency value) {
  uint8_t buf[9] = {vaCurrency};
  // The raw 64-bit Value is written, matching Currency::FromRaw on read.
  std::memcpy(buf + 1, &value.Value, 8);
  Put(buf, 9);
}

void TBinaryWriter::WriteSingle(StringView, float value) {
  uint8_t buf[5] = {vaSingle};
  std::memcpy(buf + 1, &value, 4);
  Put(buf, 5);
}

void TBinaryWriter::WriteFloat(StringView, double value) {
  uint8_t buf[9] = {vaDouble};
  std::memcpy(buf + 1, &value, 8);
  Put(buf, 9);
}

void TBinaryWriter::WriteDate(StringView, TDateTime value) {
  uint8_t buf[9] = {vaDate};
  std::memcpy(buf + 1, &value, 8);
  Put(buf, 9);
}

void TBinaryWriter::WriteGUID(StringView, const TGUID& value) {
  // Sixteen GUID bytes follow the vaBinary tag with no length, in the field order ReadGUID
  // expects.
  uint8_t buf[17] = {vaBinary};
  std::memcpy(buf + 1, &value.D1, 4);
  std::memcpy(buf + 5, &value.D2, 2);
  std::memcpy(buf + 7, &value.D3, 2);
  std::memcpy(buf + 9, value.D4, 8);
  Put(buf, 17);
}

void TBinaryWriter::WriteListBegin(StringView) { PutTag(vaList); }

void TBinaryWriter::WriteListEnd() { PutTag(vaNull); }

// ------------------------------------------------------------ TBinaryReader

void TBinaryReader::Get(void* data, size_t size) { FStream->ReadBuffer(data, static_cast<int64_t>(size)); }

uint8_t TBinaryReader::ReadTag() {
  uint8_t tag;
  Get(&tag, 1);
  return tag;
}

void TBinaryReader::ReadTypeError(uint8_t expected, uint8_t encountered) const {
  RaiseError(&EReadError::StaticClass(), Format(u"%s, read type error: expected %s, encountered %s",
                                                {ClassName(), ValueTypeName(expected), ValueTypeName(encountered)}));
}

int32_t TBinaryReader::ReadLength(int32_t unitSize) {
  int32_t n;
  Get(&n, 4);
  // The 4-byte length is checked against the bytes left before the caller allocates: a wide string
  // of 10 units needs 20 bytes remaining. The product is formed in 64 bits, so it cannot overflow.
  const int64_t left = FStream->Size() - FStream->Position();
  if (n < 0 || static_cast<int64_t>(n) * unitSize > left)
    RaiseError(&EReadError::StaticClass(), Format(u"%s, read error: invalid length %d", {ClassName(), n}));
  return n;
}

void TBinaryReader::Read(StringView, void* data, int32_t size) {
  if (size < 0) RaiseError(&EReadError::StaticClass(), u"Stream read error");
  if (size > 0) Get(data, static_cast<size_t>(size));
}

uint8_t TBinaryReader::NextValue() {
  const uint8_t tag = ReadTag();
  // Steps back over the tag so the next Read call sees it again, leaving the position unchanged.
  FStream->Seek(-1, soCurrent);
  return tag;
}

int64_t TBinaryReader::ReadInt64(StringView) {
  // Accepts any of the four integer widths and sign-extends it, so a value comes back whichever
  // tag WriteInt64 chose for it.
  const uint8_t tag = ReadTag();
  switch (tag) {
    case vaInt8: {
      int8_t v;
      Get(&v, 1);
      return v;
    }
    case vaInt16: {
      int16_t v;
      Get(&v, 2);
      return v;
    }
    case vaInt32: {
      int32_t v;
      Get(&v, 4);
      return v;
    }
    case vaInt64: {
      int64_t v;
      Get(&v, 8);
      return v;
    }
    default: ReadTypeError(vaInt64, tag);
  }
}

bool TBinaryReader::ReadBoolean(StringView) {
  const uint8_t tag = ReadTag();
  if (tag == vaFalse) return false;
  if (tag == vaTrue) return true;
  ReadTypeError(vaTrue, tag);
}

char16_t TBinaryReader::ReadChar(StringView name) {
  const String s = ReadString(name);
  // Only a string of exactly one UTF-16 unit counts as a character; anything else is reported as a
  // type error.
  if (s.size() != 1) ReadTypeError(vaInt8, vaString);
  return s[0];
}

RawByteString TBinaryReader::ReadDataString(StringView) {
  const uint8_t tag = ReadTag();
  int32_t n;
  if (tag == vaString) {
    uint8_t len;
    Get(&len, 1);
    n = len;
  } else if (tag == vaLString || tag == vaUTF8String) {
    n = ReadLength(1);
  } else {
    ReadTypeError(vaString, tag);
  }
  RawByteString bytes(static_cast<size_t>(n), '\0');
  if (n > 0) Get(bytes.data(), static_cast<size_t>(n));
  return bytes;
}

String TBinaryReader::ReadString(StringView) {
  const uint8_t tag = ReadTag();
  switch (tag) {
    case vaString:
    case vaLString: {
      int32_t n;
      if (tag == vaString) {
        uint8_t len;
        Get(&len, 1);
        n = len;
      } else {
        n = ReadLength(1);
      }
      RawByteString bytes(static_cast<size_t>(n), '\0');
      if (n > 0) Get(bytes.data(), static_cast<size_t>(n));
      // Single-byte strings are converted through AnsiToString. The writer uses this form only for
      // all-ASCII text.
      return AnsiToString(bytes);
    }
    case vaWString: {
      const int32_t n = ReadLength(2);
      String text(static_cast<size_t>(n), u'\0');
      if (n > 0) Get(text.data(), static_cast<size_t>(n) * 2);
      return text;
    }
    case vaUTF8String: {
      const int32_t n = ReadLength(1);
      RawByteString bytes(static_cast<size_t>(n), '\0');
      if (n > 0) Get(bytes.data(), static_cast<size_t>(n));
      return Utf8ToUtf16(bytes);
    }
    default: ReadTypeError(vaString, tag);
  }
}

String TBinaryReader::ReadWideString(StringView name) {
  const uint8_t tag = NextValue();
  // Only wide or UTF-8 tags are accepted. On any other tag, the tag is consumed before the error,
  // as in the other readers.
  if (tag != vaWString && tag != vaUTF8String) {
    ReadTag();
    ReadTypeError(vaWString, tag);
  }
  return ReadString(name);
}

Currency TBinaryReader::ReadCurrency(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaCurrency) ReadTypeError(vaCurrency, tag);
  int64_t v;
  Get(&v, 8);
  return Currency::FromRaw(v);
}

float TBinaryReader::ReadSingle(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaSingle) ReadTypeError(vaSingle, tag);
  float v;
  Get(&v, 4);
  return v;
}

double TBinaryReader::ReadFloat(StringView) {
  const uint8_t tag = ReadTag();
  switch (tag) {
    // Extended, single and double payloads are all returned as double.
    case vaExtended: {
      uint8_t b[10];
      Get(b, 10);
      return ExtendedToDouble(b);
    }
    case vaSingle: {
      float v;
      Get(&v, 4);
      return v;
    }
    case vaDouble: {
      double v;
      Get(&v, 8);
      return v;
    }
    default: ReadTypeError(vaExtended, tag);
  }
}

TDateTime TBinaryReader::ReadDate(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaDate) ReadTypeError(vaDate, tag);
  double v;
  Get(&v, 8);
  return v;
}

TGUID TBinaryReader::ReadGUID(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaBinary) ReadTypeError(vaBinary, tag);
  uint8_t b[16];
  Get(b, 16);
  TGUID g;
  std::memcpy(&g.D1, b, 4);
  std::memcpy(&g.D2, b + 4, 2);
  std::memcpy(&g.D3, b + 6, 2);
  std::memcpy(g.D4, b + 8, 8);
  return g;
}

void TBinaryReader::ReadListBegin(StringView) {
  const uint8_t tag = ReadTag();
  if (tag != vaList) ReadTypeError(vaList, tag);
}

void TBinaryReader::ReadListEnd() {
  const uint8_t tag = ReadTag();
  if (tag != vaNull) ReadTypeError(vaNull, tag);
}

// Peeks only; the vaNull stays in the stream for ReadListEnd to consume.
bool TBinaryReader::EndOfList() { return NextValue() == vaNull; }

}  // namespace olvarn
