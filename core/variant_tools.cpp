/*
 * Writes variants as script literal text and as display text, and converts them tolerantly to
 * numbers and booleans, falling back to a failure result or a default; it also implements the
 * boxed variant's item access and the two shared empty boxes. JSONValue dispatches on the type
 * code, recursing into arrays, and hands strings, floats and dates to helpers that all append to
 * one output buffer. TBoxedVariant checks the array flag and the bounds before indexing its held
 * value.
 */
#include "core/variant_tools.h"

#include <cmath>

#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/str_utils.h"

namespace olvarn {

namespace {

constexpr char16_t kHex[] = u"0123456789ABCDEF";

void JSONString(String& out, StringView s, char16_t q) {
  out += q;
  char16_t prev = 0;
  for (char16_t c : s) {
    switch (c) {
      // A NUL ends the text: the quote is closed and the rest is dropped, so ab, NUL, cd writes
      // "ab".
      case 0: out += q; return;
      case 8: out += u"\\b"; break;
      case 9: out += u"\\t"; break;
      case 10: out += u"\\n"; break;
      case 12: out += u"\\f"; break;
      case 13: out += u"\\r"; break;
      case u'"': out += u"\\\""; break;
      case u'\'': out += u"\\'"; break;
      case u'&': out += u"\\&"; break;
      case u'\\': out += u"\\\\"; break;
      case u'/':
        if (prev == u'<') out += u"\\/";
        else out += c;
        break;
      case 164: out += u"\\xA4"; break;
      default:
        if (c < 32) {
          out += u"\\u00";
          // High four bits, then low four; below 32 the first digit is always 0 or 1.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
    prev = c;
  }
  out += q;
}

// NaN and the infinities have no numeric literal, so they are written as the script's global
// names.
void JSONNumber(String& out, double d) {
  if (std::isnan(d)) out += u"NaN";
  else if (std::isinf(d)) out += d > 0 ? u"Infinity" : u"-Infinity";
  else out += FloatToStr(d);
}

void JSONDate(String& out, TDateTime d) {
  // A zero date writes a Date built from a string no script can parse, giving an invalid date.
  if (d == 0) {
    out += u"(new Date(\"!\"))";
    return;
  }
  // The value's milliseconds (the day count times 86400000, rounded) since
  // 1970-01-01 as one signed count, the instant JavaScript reads: before 1970
  // the fraction of a second counts toward the past with the seconds.
  constexpr int64_t kUnixEpochMs = UnixDateDelta * 86400000LL;
  // Worked: 1970-01-02 00:00:00.500 is UnixDateDelta plus one day and 500 ms; times MSecsPerDay it
  // rounds to kUnixEpochMs + 86400500, so 86400500 is written. 1969-12-31 23:59:59.500 lies half a
  // second before the epoch and gives -500.
  out += u"(new Date(" + IntToStr(std::llround(d * MSecsPerDay) - kUnixEpochMs) + u"))";
}

void JSONValue(String& out, const Variant& v) {
  // Arrays come first: IsArray tests the flag bit while the switch below compares whole codes.
  if (v.IsArray()) {
    out += u'[';
    const auto& items = v.ArrayItems();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += u',';
      JSONValue(out, items[i]);
    }
    out += u']';
    return;
  }
  switch (v.VType()) {
    // Empty writes an empty string literal; only Null writes null.
    case varEmpty: out += u"\"\""; break;
    case varNull: out += u"null"; break;
    case varShortInt: case varSmallint: case varInteger: case varByte: case varWord:
    case varLongWord: case varInt64:
      out += IntToStr(v.AsInt64());
      break;
    // Reinterpreted as signed, so values above INT64_MAX come out negative: the largest uint64_t
    // writes -1.
    case varUInt64: out += IntToStr(static_cast<int64_t>(v.RawUInt())); break;
    case varSingle: case varDouble: case varCurrency: JSONNumber(out, v.AsDouble()); break;
    case varDate: JSONDate(out, v.AsDateTime()); break;
    case varOleStr: case varString: case varUString: JSONString(out, v.AsString(), u'"'); break;
    case varBoolean: out += v.AsBoolean() ? u"true" : u"false"; break;
    // Any other code, such as varError, varDispatch or varUnknown, writes the error text as a
    // quoted string.
    default: out += u"\"#VAL!\"";
  }
}

}  // namespace

String VariantToJSON(const Variant& v) {
  String out;
  JSONValue(out, v);
  return out;
}

String TBoxedVariant::ToJSON() const { return VariantToJSON(FValue); }

Variant TBoxedVariant::GetItem(int32_t index) const {
  // Valid indexes run from 0 to ArrayLength() - 1, the range LowBound and HighBound report.
  if (!FValue.IsArray() || index < 0 || index >= FValue.ArrayLength())
    throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
  return FValue[index];
}

void TBoxedVariant::SetItem(int32_t index, const Variant& value) {
  if (!FValue.IsArray() || index < 0 || index >= FValue.ArrayLength())
    throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
  FValue[index] = value;
}

std::shared_ptr<IVariant> EmptyBoxedVariant() {
  // Built once on first call; every caller gets the same box, so a change made through it is seen
  // by all callers.
  static const std::shared_ptr<IVariant> box = std::make_shared<TBoxedVariant>(Variant());
  return box;
}

std::shared_ptr<IVariant> EmptyTextBoxedVariant() {
  // Built from an empty String, so its value is varUString, not varEmpty.
  static const std::shared_ptr<IVariant> box = std::make_shared<TBoxedVariant>(String());
  return box;
}

bool VariantHasValue(const Variant& v) { return !v.IsEmptyOrNull(); }

// Arrays print as { a, b } with a space inside each brace; text elements are quoted with inner
// quotes doubled and other elements recurse with an empty default, e.g. 1 and x"y give { 1, "x""y"
// } and no items give { }.
String VariantToDisplayString(const Variant& v, const String& defaultText) {
  if (v.IsArray()) {
    String r = u"{";
    const auto& items = v.ArrayItems();
    for (size_t i = 0; i < items.size(); ++i) {
      r += i ? u", " : u" ";
      const Variant& e = items[i];
      if (e.IsText() && !e.IsArray()) r += u'"' + StringReplace(e.AsString(), u"\"", u"\"\"") + u'"';
      else r += VariantToDisplayString(e, String());
    }
    return r + u" }";
  }
  switch (v.VType()) {
    // Empty yields the caller's default while Null always yields empty text.
    case varEmpty: return defaultText;
    case varNull: return {};
    case varInteger: case varByte: return IntToStr(v.AsInt64());
    case varDouble: return FloatToStr(v.AsDouble());
    case varDate: return FormatDateTime(u"yyyy-mm-dd hh:nn:ss", v.AsDateTime());
    case varError: case varUnknown: return u"#VAL!";
    case varBoolean: return v.AsBoolean() ? u"true" : u"false";
    // varUString is returned as stored, even when empty; the codes grouped below fall back to
    // defaultText when their text is empty.
    case varUString: return v.RawText();
    case varShortInt: case varSmallint: case varWord: case varLongWord: case varInt64: case varUInt64:
    case varSingle: case varCurrency: case varOleStr: case varString: {
      String s = v.AsString();
      return s.empty() ? defaultText : s;
    }
    default: return defaultText;
  }
}

bool VariantTryToFloat(const Variant& v, double& value) {
  // Arrays are refused first; numbers go through AsDouble, text through TryTextToFloat, and every
  // other code, Null included, fails and leaves value untouched.
  if (v.IsArray()) return false;
  if (v.IsNumeric()) {
    value = v.AsDouble();
    return true;
  }
  if (v.IsText()) return TryTextToFloat(v.AsString(), value);
  return false;
}

bool VariantToBooleanDef(const Variant& v, bool def) {
  if (v.IsArray()) return def;
  // Any nonzero number is true, e.g. 3; zero is false.
  if (v.IsNumeric()) return v.AsDouble() != 0;
  if (v.IsText()) return TextToBooleanDef(v.AsString(), def);
  return def;
}

bool VariantIsErrorText(const Variant& v) {
  return !v.IsArray() && v.IsText() && StrMatchesWildcard(v.AsString(), u"#??" u"?!*");
}

}  // namespace olvarn
