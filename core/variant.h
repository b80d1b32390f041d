// Variant: a value with the platform's type codes and text conversions.
#pragma once

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/types.h"

namespace olvarn {

using TVarType = uint16_t;

// Base type codes sit in the low twelve bits that varTypeMask selects; varArray and varByRef are
// single flag bits above them, tested with a bitwise and.
constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
// An alias, not a new code: varUInt32 and varLongWord compare equal.
constexpr TVarType varUInt32 = varLongWord;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;   // byte string
constexpr TVarType varUString = 0x0102;  // UTF-16 text
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;

// Base of reference-counted interfaces held in variants (varUnknown).
struct IInterface {
  virtual ~IInterface() = default;
};

// Pairs a type code with a storage alternative; several codes share one alternative, so the code,
// not the storage, tells them apart: varInteger and varInt64 both hold an int64_t, varOleStr and
// varUString both hold a String.
class Variant {
 public:
  Variant() = default;
  // Deleted so that a null literal fails to compile instead of reaching a pointer overload; Null()
  // builds the varNull value.
  Variant(std::nullptr_t) = delete;

  // Chooses the code from signedness and byte size, e.g. int32_t gives varInteger and uint16_t
  // gives varWord; bool, char and char16_t are left out so they reach their own overloads or none.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && !std::is_same_v<T, char16_t>,
                                      int> = 0>
  Variant(T v) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) FType = varShortInt;
      else if constexpr (sizeof(T) == 2) FType = varSmallint;
      else if constexpr (sizeof(T) == 4) FType = varInteger;
      else FType = varInt64;
      // Every signed width widens to int64_t, so RawInt reads any signed code.
      FValue = static_cast<int64_t>(v);
    } else {
      if constexpr (sizeof(T) == 1) FType = varByte;
      else if constexpr (sizeof(T) == 2) FType = varWord;
      else if constexpr (sizeof(T) == 4) FType = varLongWord;
      else FType = varUInt64;
      // Every unsigned width widens to uint64_t; RawInt on these codes would not match the stored
      // alternative.
      FValue = static_cast<uint64_t>(v);
    }
  }
  Variant(bool v) : FType(varBoolean), FValue(v) {}
  // Stored widened to double while the code stays varSingle.
  Variant(float v) : FType(varSingle), FValue(static_cast<double>(v)) {}
  Variant(double v) : FType(varDouble), FValue(v) {}
  Variant(Currency v) : FType(varCurrency), FValue(v.Value) {}
  // A null pointer gives empty text rather than being read.
  Variant(const char16_t* v) : FType(varUString), FValue(String(v ? v : u"")) {}
  Variant(String v) : FType(varUString), FValue(std::move(v)) {}
  Variant(StringView v) : FType(varUString), FValue(String(v)) {}
  Variant(char16_t c) : FType(varUString), FValue(String(1, c)) {}
  // A C string literal is UTF-8 text.
  Variant(const char* utf8);
  // A byte string (varString).
  Variant(RawByteString v) : FType(varString), FValue(std::move(v)) {}
  // The variant holds a shared owner of the object, so copies of the variant point to the same
  // object.
  Variant(std::shared_ptr<IInterface> v) : FType(varUnknown), FValue(std::move(v)) {}

  // Keeps the empty storage of the default variant; only the type code differs from Empty.
  static Variant Null() {
    Variant v;
    v.FType = varNull;
    return v;
  }
  // The storage is whatever the ordinary constructor picks for d; only the code is changed to
  // varDate afterwards.
  static Variant FromDate(TDateTime d) {
    Variant v(d);
    v.FType = varDate;
    return v;
  }
  // Stored as a String like varUString; IsText and the JSON writer treat both codes alike.
  static Variant FromOleStr(String s) {
    Variant v(std::move(s));
    v.FType = varOleStr;
    return v;
  }
  static Variant Array(std::vector<Variant> items);

  TVarType VType() const { return FType; }
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  bool IsEmptyOrNull() const { return FType == varEmpty || FType == varNull; }
  // Tests only the flag bit, so any base code combined with varArray counts as an array.
  bool IsArray() const { return (FType & varArray) != 0; }
  bool IsOrdinal() const;  // an integer type or Boolean
  bool IsFloat() const;    // single, double, currency or date
  bool IsNumeric() const { return IsOrdinal() || IsFloat(); }
  // Compares whole codes, so a text code carrying a flag bit is not text here.
  bool IsText() const { return FType == varUString || FType == varOleStr || FType == varString; }

  // Conversions; each raises EVariantTypeCastError where the platform would.
  String AsString() const;           // Null and Empty give ''
  RawByteString AsRawByteString() const;  // text in the system code page
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  bool AsBoolean() const;
  std::shared_ptr<IInterface> AsInterface() const;

  // The raw stored forms (no conversion): valid only for the matching types.
  int64_t RawInt() const { return std::get<int64_t>(FValue); }
  uint64_t RawUInt() const { return std::get<uint64_t>(FValue); }
  double RawDouble() const { return std::get<double>(FValue); }
  const String& RawText() const { return std::get<String>(FValue); }
  const RawByteString& RawBytes() const { return std::get<RawByteString>(FValue); }

  // Arrays.
  int ArrayLength() const;
  const Variant& operator[](int index) const;
  Variant& operator[](int index);
  const std::vector<Variant>& ArrayItems() const;

  // Same type family and same value: numbers numerically, texts exactly.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, bool, String, RawByteString,
                               std::shared_ptr<std::vector<Variant>>, std::shared_ptr<IInterface>>;
  // A default variant is varEmpty with std::monostate storage.
  TVarType FType = varEmpty;
  Storage FValue;

  [[noreturn]] void CastError(TVarType to) const;
};

using TVariantArray = std::vector<Variant>;

// The platform's name of a variant type ("Integer", "UnicodeString", ...).
String VarTypeAsText(TVarType t);
inline TVarType VarType(const Variant& v) { return v.VType(); }
inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
// VarIsClear and VarIsEmpty give the same answer here; VarToStr goes through AsString, so Null and
// Empty give empty text.
inline bool VarIsClear(const Variant& v) { return v.IsEmpty(); }
inline String VarToStr(const Variant& v) { return v.AsString(); }
// Null and Empty give the default.
String VarToStrDef(const Variant& v, const String& def);
Variant VarArrayOf(std::initializer_list<Variant> items);
// Converts to another type code; raises on impossible conversions.
Variant VarAsType(const Variant& v, TVarType t);

}  // namespace olvarn
