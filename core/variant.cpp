/*
 * Converts Variant values between their type tags and defines how they compare and are indexed.
 * Each As accessor switches on FType: number kinds convert directly, text kinds are parsed, and
 * Empty mostly gives zero. A kind with no conversion reaches CastError, which throws
 * EVariantTypeCastError, and a result outside the target range throws EVariantOverflowError.
 * Arrays hold their items in a shared vector, which the mutable operator[] copies before handing
 * out an item while another Variant still shares it. VarAsType builds a new Variant of the
 * requested tag from these accessors.
 */
#include "core/variant.h"

#include <cmath>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/format.h"

namespace olvarn {

Currency Currency::FromDouble(double d) {
  const double scaled = d * 10000.0;
  // 9.2233720368547758e18 is 2^63, so any scaled value outside the int64 range is refused. The
  // negated test also refuses NaN.
  if (!(std::fabs(scaled) < 9.2233720368547758e18)) throw EOverflow(u"Floating point overflow");
  // nearbyint rounds in the current rounding mode, which is half to even by default: a scaled
  // 12344.5 becomes 12344 and 12345.5 becomes 12346.
  return Currency{static_cast<int64_t>(std::nearbyint(scaled))};
}

// A null pointer gives empty text.
Variant::Variant(const char* utf8) : FType(varUString), FValue(Utf8ToUtf16(utf8 ? utf8 : "")) {}

Variant Variant::Array(std::vector<Variant> items) {
  Variant v;
  v.FType = varArray | varVariant;
  // Copies of the Variant share this vector until one of them writes through the mutable
  // operator[].
  v.FValue = std::make_shared<std::vector<Variant>>(std::move(items));
  return v;
}

Variant VarArrayOf(std::initializer_list<Variant> items) { return Variant::Array(std::vector<Variant>(items)); }

bool Variant::IsOrdinal() const {
  switch (FType) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64: case varBoolean:
      return true;
    default:
      return false;
  }
}

bool Variant::IsFloat() const {
  return FType == varSingle || FType == varDouble || FType == varCurrency || FType == varDate;
}

String VarTypeAsText(TVarType t) {
  String base;
  // The flag bits are masked off for the base name and then added back as prefixes, so
  // varArray|varVariant reads "Array Variant". An unknown base appears as "$" and four hex digits.
  switch (t & varTypeMask) {
    case varEmpty: base = u"Empty"; break;
    case varNull: base = u"Null"; break;
    case varSmallint: base = u"Smallint"; break;
    case varInteger: base = u"Integer"; break;
    case varSingle: base = u"Single"; break;
    case varDouble: base = u"Double"; break;
    case varCurrency: base = u"Currency"; break;
    case varDate: base = u"Date"; break;
    case varOleStr: base = u"OleStr"; break;
    case varDispatch: base = u"Dispatch"; break;
    case varError: base = u"Error"; break;
    case varBoolean: base = u"Boolean"; break;
    case varVariant: base = u"Variant"; break;
    case varUnknown: base = u"Unknown"; break;
    case varShortInt: base = u"ShortInt"; break;
    case varByte: base = u"Byte"; break;
    case varWord: base = u"Word"; break;
    case varLongWord: base = u"Cardinal"; break;
    case varInt64: base = u"Int64"; break;
    case varUInt64: base = u"UInt64"; break;
    case varString: base = u"String"; break;
    case varUString: base = u"UnicodeString"; break;
    default: base = u"$" + IntToHex(t & varTypeMask, 4); break;
  }
  if (t & varArray) base = u"Array " + base;
  if (t & varByRef) base = u"ByRef " + base;
  return base;
}

// Always throws, so the switch cases that end in this call need no return.
void Variant::CastError(TVarType to) const {
  throw EVariantTypeCastError(u"Could not convert variant of type (" + VarTypeAsText(FType) +
                              u") into type (" + VarTypeAsText(to) + u")");
}

// The default applies only to Empty and Null; any other kind goes through AsString and may throw.
String VarToStrDef(const Variant& v, const String& def) { return v.IsEmptyOrNull() ? def : v.AsString(); }

String Variant::AsString() const {
  switch (FType) {
    case varEmpty: case varNull: return {};
    case varSmallint: case varInteger: case varShortInt: case varInt64: return IntToStr(RawInt());
    case varByte: case varWord: case varLongWord: case varUInt64: return UIntToStr(RawUInt());
    // A Single is shown with 7 significant digits in the general format.
    case varSingle: return FloatToStrF(RawDouble(), TFloatFormat::ffGeneral, 7, 0);
    case varDouble: return FloatToStr(RawDouble());
    case varCurrency: return CurrToStr(Currency::FromRaw(RawInt()));
    case varDate: return DateTimeToStr(RawDouble());
    // A Boolean gives the text True or False.
    case varBoolean: return std::get<bool>(FValue) ? u"True" : u"False";
    case varUString: case varOleStr: return RawText();
    case varString: return AnsiToString(RawBytes());
    default: CastError(varUString);
  }
}

// varString bytes are returned as they are; every other kind goes through its text and
// StringToAnsi.
RawByteString Variant::AsRawByteString() const {
  if (FType == varString) return RawBytes();
  return StringToAnsi(AsString());
}

namespace {
int64_t RoundToInt64(double d, TVarType from, TVarType to) {
  (void)from;
  (void)to;
  // Rounds to the nearest whole number in the current mode, then refuses NaN and anything outside
  // [-2^63, 2^63) instead of casting.
  const double r = std::nearbyint(d);
  if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18))
    throw EVariantOverflowError(u"Arithmetic overflow converting variant of type (" + VarTypeAsText(from) +
                                u") into type (" + VarTypeAsText(to) + u")");
  return static_cast<int64_t>(r);
}
}  // namespace

int64_t Variant::AsInt64() const {
  switch (FType) {
    case varEmpty: return 0;
    case varSmallint: case varInteger: case varShortInt: case varInt64: return RawInt();
    case varByte: case varWord: case varLongWord: return static_cast<int64_t>(RawUInt());
    case varUInt64: {
      if (RawUInt() > static_cast<uint64_t>(INT64_MAX))
        throw EVariantOverflowError(u"Arithmetic overflow converting variant of type (UInt64) into type (Int64)");
      return static_cast<int64_t>(RawUInt());
    }
    case varCurrency: {
      // Banker's rounding of the 1/10000 count.
      const int64_t v = RawInt();
      // C++ division truncates toward zero, so r has the sign of v. With 25000, q=2 and r=5000,
      // and q is even, so the result stays 2. With 35000 it goes to 4, and with -35000 to -4.
      int64_t q = v / 10000, r = v % 10000;
      if (r > 5000 || (r == 5000 && (q & 1))) ++q;
      else if (r < -5000 || (r == -5000 && (q & 1))) --q;
      return q;
    }
    case varSingle: case varDouble: case varDate: return RoundToInt64(RawDouble(), FType, varInt64);
    // True converts to -1, not 1.
    case varBoolean: return std::get<bool>(FValue) ? -1 : 0;
    case varUString: case varOleStr: case varString: {
      const String s = AsString();
      int64_t i;
      // Text is tried as an integer first, then as a float and rounded, so "12.5" gives 12.
      if (TryStrToInt64(s, i)) return i;
      double d;
      if (TryStrToFloat(s, d)) return RoundToInt64(d, FType, varInt64);
      CastError(varInt64);
    }
    default: CastError(varInt64);
  }
}

int32_t Variant::AsInteger() const {
  const int64_t v = AsInt64();
  // A value outside the int32 range, such as 3000000000, throws instead of being truncated.
  if (v < INT32_MIN || v > INT32_MAX)
    throw EVariantOverflowError(u"Arithmetic overflow converting variant of type (" + VarTypeAsText(FType) +
                                u") into type (Integer)");
  return static_cast<int32_t>(v);
}

uint64_t Variant::AsUInt64() const {
  // Unsigned kinds are read directly, so a UInt64 above INT64_MAX keeps its value. Every other
  // kind goes through AsInt64.
  if (FType == varUInt64 || FType == varLongWord || FType == varWord || FType == varByte) return RawUInt();
  return static_cast<uint64_t>(AsInt64());
}

double Variant::AsDouble() const {
  switch (FType) {
    case varEmpty: return 0;
    case varSmallint: case varInteger: case varShortInt: case varInt64: return static_cast<double>(RawInt());
    case varByte: case varWord: case varLongWord: case varUInt64: return static_cast<double>(RawUInt());
    case varSingle: case varDouble: case varDate: return RawDouble();
    case varCurrency: return Currency::FromRaw(RawInt()).ToDouble();
    // True converts to -1.0.
    case varBoolean: return std::get<bool>(FValue) ? -1 : 0;
    case varUString: case varOleStr: case varString: {
      double d;
      if (TryStrToFloat(AsString(), d)) return d;
      CastError(varDouble);
    }
    default: CastError(varDouble);
  }
}

Currency Variant::AsCurrency() const {
  if (FType == varCurrency) return Currency::FromRaw(RawInt());
  // An ordinal n becomes the raw amount n*10000, so 3 becomes 3.0000. Boolean counts as ordinal
  // here. Other kinds go through AsDouble and the rounding of FromDouble.
  if (IsOrdinal()) return Currency::FromRaw(AsInt64() * 10000);
  return Currency::FromDouble(AsDouble());
}

TDateTime Variant::AsDateTime() const {
  // Null is refused, while Empty falls through to AsDouble and gives day 0.
  if (FType == varNull) CastError(varDate);
  return AsDouble();
}

bool Variant::AsBoolean() const {
  switch (FType) {
    case varEmpty: return false;
    case varBoolean: return std::get<bool>(FValue);
    case varUString: case varOleStr: case varString: {
      bool b;
      if (TryStrToBool(AsString(), b)) return b;
      CastError(varBoolean);
    }
    default:
      // Any nonzero ordinal or float is true.
      if (IsOrdinal()) return AsInt64() != 0;
      if (IsFloat()) return AsDouble() != 0;
      CastError(varBoolean);
  }
}

std::shared_ptr<IInterface> Variant::AsInterface() const {
  if (FType == varUnknown || FType == varDispatch) return std::get<std::shared_ptr<IInterface>>(FValue);
  // Empty gives a null interface; every other kind throws.
  if (FType == varEmpty) return nullptr;
  CastError(varUnknown);
}

int Variant::ArrayLength() const {
  // Any non-array has length 0 instead of throwing.
  if (!IsArray()) return 0;
  return static_cast<int>(std::get<std::shared_ptr<std::vector<Variant>>>(FValue)->size());
}

const std::vector<Variant>& Variant::ArrayItems() const {
  if (!IsArray()) throw EVariantInvalidOpError(u"Variant is not an array");
  return *std::get<std::shared_ptr<std::vector<Variant>>>(FValue);
}

const Variant& Variant::operator[](int index) const {
  const auto& items = ArrayItems();
  if (index < 0 || index >= static_cast<int>(items.size())) throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
  return items[static_cast<size_t>(index)];
}

Variant& Variant::operator[](int index) {
  if (!IsArray()) throw EVariantInvalidOpError(u"Variant is not an array");
  auto& sp = std::get<std::shared_ptr<std::vector<Variant>>>(FValue);
  // When another Variant still shares the vector, it is copied before a mutable reference is
  // returned, so writing through this copy leaves the others unchanged.
  if (sp.use_count() > 1) sp = std::make_shared<std::vector<Variant>>(*sp);  // arrays have value semantics
  if (index < 0 || index >= static_cast<int>(sp->size())) throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
  return (*sp)[static_cast<size_t>(index)];
}

bool operator==(const Variant& a, const Variant& b) {
  // For the same non-array tag the stored values are compared directly, so two interfaces are
  // equal only when they hold the same pointer, and Empty equals Empty.
  if (a.FType == b.FType && !a.IsArray()) {
    if (a.FType == varEmpty || a.FType == varNull) return true;
    return a.FValue == b.FValue;
  }
  // Empty or Null is never equal to a value of a different tag.
  if (a.IsEmptyOrNull() || b.IsEmptyOrNull()) return false;
  if (a.IsArray() || b.IsArray()) {
    if (!a.IsArray() || !b.IsArray()) return false;
    return a.ArrayItems() == b.ArrayItems();
  }
  if (a.IsText() && b.IsText()) return a.AsString() == b.AsString();
  if (a.IsNumeric() && b.IsNumeric()) {
    // Two ordinals compare as Int64, so an Integer 3 equals an Int64 3. Any other numeric pair
    // compares as double, so 3 equals 3.0.
    if (a.IsOrdinal() && b.IsOrdinal()) return a.AsInt64() == b.AsInt64();
    return a.AsDouble() == b.AsDouble();
  }
  // Any other mix of kinds is unequal.
  return false;
}

Variant VarAsType(const Variant& v, TVarType t) {
  switch (t) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varSmallint: return Variant(static_cast<int16_t>(v.AsInteger()));
    case varInteger: return Variant(v.AsInteger());
    case varShortInt: return Variant(static_cast<int8_t>(v.AsInteger()));
    case varByte: return Variant(static_cast<uint8_t>(v.AsInteger()));
    case varWord: return Variant(static_cast<uint16_t>(v.AsInteger()));
    case varLongWord: return Variant(static_cast<uint32_t>(v.AsInt64()));
    case varInt64: return Variant(v.AsInt64());
    case varUInt64: return Variant(v.AsUInt64());
    case varSingle: return Variant(static_cast<float>(v.AsDouble()));
    case varDouble: return Variant(v.AsDouble());
    case varCurrency: return Variant(v.AsCurrency());
    case varDate: return Variant::FromDate(v.AsDateTime());
    case varBoolean: return Variant(v.AsBoolean());
    case varOleStr: return Variant::FromOleStr(v.AsString());
    case varUString: return Variant(v.AsString());
    // The byte-string target goes through AsRawByteString, so a varString source keeps its bytes
    // unchanged.
    case varString: return Variant(v.AsRawByteString());
    // Tags with no case here, such as arrays, Dispatch or ByRef flags, throw a cast error.
    default:
      throw EVariantTypeCastError(u"Could not convert variant of type (" + VarTypeAsText(v.VType()) +
                                  u") into type (" + VarTypeAsText(t) + u")");
  }
}

}  // namespace olvarn
