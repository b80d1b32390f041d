/*
 * Text conversions: integer and float parsing and printing, a printf-like Format over Variant
 * arguments, picture-driven FormatFloat, and ASCII or ICU case mapping, trimming, searching and
 * comparison. Floats are printed by turning them into a Decimal (a string of significant digits
 * and a power of ten) through std::to_chars, rounding that digit string, and laying it out as
 * fixed or scientific text; FloatToStrF, Format and FormatFloat all go through these helpers.
 * Separators, currency layout and names come from a TFormatSettings, either the default one or the
 * invariant one, each built once on first use. Copy and Pos count positions from 1.
 */
#include "core/format.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/code_page.h"
#include "core/exceptions.h"

namespace olvarn {

// A single default-constructed settings object, built on the first call and shared by every later
// one.
const TFormatSettings& FormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

const TFormatSettings& InvariantFormatSettings() {
  // Built once by the lambda: starts from the defaults and overrides the separator, the date
  // formats, the currency sign and layout, and the English month and day names.
  static const TFormatSettings settings = [] {
    TFormatSettings s;
    s.ThousandSeparator = u',';
    s.ShortDateFormat = u"mm/dd/yyyy";
    s.LongDateFormat = u"dddd, dd mmmmm yyyy";
    s.CurrencyString = u"\u00A4";
    // Format 0 puts the sign before a positive amount, and NegCurrFormat 0 wraps a negative one in
    // parentheses, as FloatToStrF lays them out.
    s.CurrencyFormat = 0;
    s.NegCurrFormat = 0;
    // Index 0 is January in the month tables and Sunday in the day tables.
    const char16_t* sm[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                              u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
    const char16_t* lm[12] = {u"January", u"February", u"March", u"April", u"May", u"June",
                              u"July", u"August", u"September", u"October", u"November", u"December"};
    const char16_t* sd[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
    const char16_t* ld[7] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
    for (int i = 0; i < 12; ++i) {
      s.ShortMonthNames[i] = sm[i];
      s.LongMonthNames[i] = lm[i];
    }
    for (int i = 0; i < 7; ++i) {
      s.ShortDayNames[i] = sd[i];
      s.LongDayNames[i] = ld[i];
    }
    return s;
  }();
  return settings;
}

// ---------------------------------------------------------------- integers

String IntToStr(int64_t value) {
  char buf[32];
  // 32 characters hold the longest 64-bit number, 20 with its sign; each char becomes one char16_t
  // of the String.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return String(buf, r.ptr);
}

String UIntToStr(uint64_t value) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return String(buf, r.ptr);
}

String IntToHex(int64_t value, int digits) {
  static const char16_t hex[] = u"0123456789ABCDEF";
  // The bit pattern is printed, so -1 gives sixteen 'F's; digits only pads with leading zeros and
  // never cuts.
  uint64_t v = static_cast<uint64_t>(value);
  String s;
  // A do-while, so that 0 still gives "0".
  do {
    s.insert(s.begin(), hex[v & 15]);
    v >>= 4;
  } while (v);
  if (digits > static_cast<int>(s.size())) s.insert(0, static_cast<size_t>(digits) - s.size(), u'0');
  return s;
}

// Accepts leading blanks or tabs, one sign, then '$' or 0x/0X for hexadecimal, then only digits;
// any other character, trailing blanks included, fails.
bool TryStrToInt64(StringView text, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    neg = text[i] == u'-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  // Empty text, or a sign or prefix with nothing after it, is rejected.
  if (i >= text.size()) return false;
  uint64_t acc = 0;
  // The decimal magnitude may reach INT64_MAX + 1 only for a negative text, so
  // "-9223372036854775808" parses.
  const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    if (base == 16) {
      // Stops before a shift would push set bits out; leading zeros never trip it, since acc stays
      // 0 through them.
      if (acc > (UINT64_MAX >> 4)) return false;
      acc = (acc << 4) | static_cast<uint64_t>(d);
    } else {
      // Tests acc * 10 + d <= limit without overflowing: with acc 922337203685477580 and a
      // positive text, d = 7 passes while d = 8 gives (limit - 8) / 10 = 922337203685477579 and
      // fails.
      if (acc > (limit - static_cast<uint64_t>(d)) / 10) return false;
      acc = acc * 10 + static_cast<uint64_t>(d);
    }
  }
  // For example "$FFFFFFFFFFFFFFFF" gives -1, and a minus sign negates the pattern.
  if (base == 16) {
    // Hexadecimal texts give the bit pattern.
    value = neg ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc);
    return true;
  }
  // 0 - acc in unsigned arithmetic, then the cast, gives the two's complement, which also covers
  // INT64_MIN, whose magnitude has no positive int64.
  value = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

bool TryStrToInt(StringView text, int32_t& value) {
  int64_t v;
  if (!TryStrToInt64(text, v)) return false;
  // A hexadecimal text of up to 8 digits is a 32-bit bit pattern.
  if (v > INT32_MAX && v <= static_cast<int64_t>(UINT32_MAX)) {
    // Any '$', 'x' or 'X' in the text counts as hexadecimal: "$FFFFFFFF" is 4294967295 in 64 bits
    // and becomes -1, while the decimal "4294967295" is rejected.
    const bool hex = text.find(u'$') != StringView::npos || text.find(u'x') != StringView::npos ||
                     text.find(u'X') != StringView::npos;
    if (!hex) return false;
    value = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  // All other values must fit the int32 range as numbers.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// The message shared by StrToInt and StrToInt64.
static String NotInteger(StringView text) { return u"'" + String(text) + u"' is not a valid integer value"; }

int32_t StrToInt(StringView text) {
  int32_t v;
  if (!TryStrToInt(text, v)) throw EConvertError(NotInteger(text));
  return v;
}

int64_t StrToInt64(StringView text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) throw EConvertError(NotInteger(text));
  return v;
}

// def comes back on any failure, out-of-range text included.
int32_t StrToIntDef(StringView text, int32_t def) {
  int32_t v;
  return TryStrToInt(text, v) ? v : def;
}

int64_t StrToInt64Def(StringView text, int64_t def) {
  int64_t v;
  return TryStrToInt64(text, v) ? v : def;
}

// ------------------------------------------------------------------ floats

bool TryTextToFloat(StringView text, double& value) {
  // Rebuilds the text as ASCII for std::from_chars: optional blanks, a sign ('+' dropped, as
  // from_chars does not take it), digits, one point, digits and an optional exponent.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && (text[i] == u' ' || text[i] == u'\t')) ++i;
  std::string buf;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    if (text[i] == u'-') buf.push_back('-');
    ++i;
  }
  size_t digits = 0;
  while (i < n && text[i] >= u'0' && text[i] <= u'9') {
    buf.push_back(static_cast<char>(text[i++]));
    ++digits;
  }
  // Both '.' and ',' are read as the point whatever the settings say, so "1,5" is 1.5; no
  // thousands separators are accepted.
  if (i < n && (text[i] == u'.' || text[i] == u',')) {
    buf.push_back('.');
    ++i;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
      buf.push_back(static_cast<char>(text[i++]));
      ++digits;
    }
  }
  // A bare "." or a sign alone has no digits and fails.
  if (digits == 0) return false;
  if (i < n && (text[i] == u'e' || text[i] == u'E')) {
    buf.push_back('e');
    ++i;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) buf.push_back(static_cast<char>(text[i++]));
    size_t ed = 0;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
      // More than three exponent digits fails outright, even "1e0001".
      if (++ed > 3) return false;
      buf.push_back(static_cast<char>(text[i++]));
    }
    // An 'e' without digits, as in "1e", fails.
    if (ed == 0) return false;
  }
  while (i < n && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\r' || text[i] == u'\n')) ++i;
  // Trailing blanks, tabs, CRs and LFs are allowed, leading CRs and LFs are not.
  if (i != n) return false;
  double d = 0;
  const char* first = buf.data();
  auto r = std::from_chars(first, buf.data() + buf.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range: infinity or zero with the right sign, as the parser gives.
    const bool negative = buf[0] == '-';
    // buf begins with '-' only for negative input, and "e-" marks underflow: "1e-400" gives 0,
    // "-1e400" gives minus infinity.
    const bool tiny = buf.find("e-") != std::string::npos;
    d = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  } else if (r.ec != std::errc() || r.ptr != buf.data() + buf.size()) {
    return false;
  }
  value = d;
  return true;
}

// The same rules as TryTextToFloat; no settings are consulted.
bool TryStrToFloat(StringView text, double& value) { return TryTextToFloat(text, value); }

double StrToFloat(StringView text) {
  double d;
  if (!TryTextToFloat(text, d)) throw EConvertError(u"Invalid floating point value: \"" + String(text) + u"\"");
  return d;
}

double StrToFloatDef(StringView text, double def) {
  double d;
  return TryTextToFloat(text, d) ? d : def;
}

namespace {

// A decimal view of a double: value = 0.digits * 10^exponent.
struct Decimal {
  // ToDecimal leaves this false for -0.0, so zero never prints with a minus; it is set for minus
  // infinity.
  bool negative = false;
  bool special = false;  // NaN or infinity
  String specialText;
  std::string digits;  // without leading zeros; "" for zero
  // For example 123.45 is digits "12345" with exponent 3, and 0.05 is digits "5" with exponent -1.
  int exponent = 0;
};

// Prints |value| in scientific notation with precision significant digits (clamped to 1..18), then
// collects the mantissa digits and the power: 123.45 at precision 5 is "1.2345e+02", giving
// "12345" and exponent 3.
Decimal ToDecimal(double value, int precision) {
  Decimal d;
  if (std::isnan(value)) {
    d.special = true;
    d.specialText = u"NAN";
    return d;
  }
  if (std::isinf(value)) {
    d.special = true;
    d.negative = value < 0;
    d.specialText = value < 0 ? u"-INF" : u"INF";
    return d;
  }
  d.negative = std::signbit(value) && value != 0;
  if (value == 0) return d;
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  char buf[64];
  // precision - 1 fraction digits means precision significant digits, rounded by to_chars.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, precision - 1);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp10 = std::stoi(s.substr(e + 1));
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  // x.yyy times 10^N equals 0.xyyy times 10^(N + 1).
  d.exponent = exp10 + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // Trailing zeros are dropped, so 100 at precision 5, "1.0000e+02", becomes digits "1" with
  // exponent 3.
  return d;
}

// Rounds the digits to keep `decimals` digits after the point, half to even.
void RoundDecimals(Decimal& d, int decimals) {
  // Example: "12345" with exponent 3 at 1 decimal keeps 4 digits; the next is '5' with nothing
  // after it and the kept '4' is even, so the result is "1234", that is 123.4.
  const int keep = d.exponent + decimals;  // digits to keep
  if (keep >= static_cast<int>(d.digits.size())) return;
  // The first dropped digit lies below the tenth of the place kept, so the value rounds to zero:
  // 0.006 at 1 decimal has exponent -2 and keep -1.
  if (keep < 0) {
    d.digits.clear();
    return;
  }
  bool up = false;
  const char next = d.digits[static_cast<size_t>(keep)];
  if (next > '5') up = true;
  else if (next == '5') {
    bool rest = false;
    for (size_t k = static_cast<size_t>(keep) + 1; k < d.digits.size(); ++k)
      if (d.digits[k] != '0') rest = true;
    // At keep 0 there is no kept digit and it counts as even, so 0.5 at 0 decimals rounds to 0
    // while 0.6 becomes 1.
    const bool lastOdd = keep > 0 && ((d.digits[static_cast<size_t>(keep) - 1] - '0') & 1);
    up = rest || lastOdd;
  }
  d.digits.resize(static_cast<size_t>(keep));
  if (up) {
    int k = keep - 1;
    // The carry turns nines into zeros: 999.5 at 0 decimals rounds "999" up to "1000", exponent 4,
    // then trimmed to "1".
    while (k >= 0 && d.digits[static_cast<size_t>(k)] == '9') {
      d.digits[static_cast<size_t>(k)] = '0';
      --k;
    }
    if (k < 0) {
      d.digits.insert(d.digits.begin(), '1');
      d.exponent += 1;
    } else {
      d.digits[static_cast<size_t>(k)]++;
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

// Positions past the stored digits, and negative ones, read as '0', since trailing zeros were
// trimmed.
char16_t DigitAt(const Decimal& d, int index) {  // index 0 = first significant digit
  return index >= 0 && index < static_cast<int>(d.digits.size()) ? d.digits[static_cast<size_t>(index)] : u'0';
}

// For example exponent 5 with alwaysSign and minDigits 3 gives "+005", and -12 gives "-012".
String ExponentText(int exp, bool alwaysSign, int minDigits) {
  String s;
  if (exp < 0) s.push_back(u'-');
  else if (alwaysSign) s.push_back(u'+');
  String num = IntToStr(exp < 0 ? -static_cast<int64_t>(exp) : exp);
  if (static_cast<int>(num.size()) < minDigits) num.insert(0, static_cast<size_t>(minDigits) - num.size(), u'0');
  return s + num;
}

// Takes `exponent` digits for the integer part and `decimals` digits after the point, padding with
// zeros; values below 1 get "0". Callers round first, as this only cuts: "12345" with exponent 3
// at 2 decimals is "123.45".
String FixedText(const Decimal& d, int decimals, bool thousands, const TFormatSettings& fs) {
  String intPart;
  if (d.exponent <= 0 || d.digits.empty()) {
    intPart = u"0";
  } else {
    for (int k = 0; k < d.exponent; ++k) intPart.push_back(DigitAt(d, k));
  }
  if (thousands && intPart.size() > 3) {
    String grouped;
    const int len = static_cast<int>(intPart.size());
    for (int k = 0; k < len; ++k) {
      // A separator goes before each position whose remaining count is a multiple of 3: "1234567"
      // becomes "1,234,567" with ','.
      if (k > 0 && (len - k) % 3 == 0) grouped.push_back(fs.ThousandSeparator);
      grouped.push_back(intPart[static_cast<size_t>(k)]);
    }
    intPart = grouped;
  }
  String s = intPart;
  if (decimals > 0) {
    s.push_back(fs.DecimalSeparator);
    for (int k = 0; k < decimals; ++k) s.push_back(d.digits.empty() ? u'0' : DigitAt(d, d.exponent + k));
  }
  return s;
}

// One digit before the point, so the exponent is one less than in the 0.digits form. trimZeros
// shows only the stored digits; otherwise precision - 1 fraction digits, padded: "12" with
// exponent 3 at precision 4 gives "1.200E+002" with 3 exponent digits.
String ScientificText(const Decimal& d, int precision, bool trimZeros, bool alwaysSign, int expDigits,
                      const TFormatSettings& fs) {
  String s;
  s.push_back(d.digits.empty() ? u'0' : DigitAt(d, 0));
  String frac;
  const int fracDigits = trimZeros ? static_cast<int>(d.digits.size()) - 1 : precision - 1;
  for (int k = 1; k <= fracDigits; ++k) frac.push_back(DigitAt(d, k));
  if (!frac.empty()) {
    s.push_back(fs.DecimalSeparator);
    s += frac;
  }
  s.push_back(u'E');
  // Zero gets exponent 0.
  s += ExponentText(d.digits.empty() ? 0 : d.exponent - 1, alwaysSign, expDigits);
  return s;
}

}  // namespace

String FloatToStrF(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& fs) {
  // Clamped to 1..18 here, and again inside ToDecimal.
  if (precision > 18) precision = 18;
  if (precision < 1) precision = 1;
  Decimal d = ToDecimal(value, precision);
  if (d.special) return d.specialText;
  String body;
  switch (format) {
    case TFloatFormat::ffGeneral: {
      if (d.digits.empty()) return u"0";
      // Scientific when the integer part needs more than precision digits or the value is below
      // 0.0001: 0.0001 (exponent -3) stays "0.0001", while 0.00001 (exponent -4) becomes "1E-5"
      // with FloatToStr's digits of 0.
      if (d.exponent > precision || d.exponent < -3) {
        body = ScientificText(d, precision, true, false, std::clamp(digits, 0, 4), fs);
      } else {
        // Just enough decimals for the stored digits: "12345" with exponent 3 needs 2, giving
        // "123.45".
        body = FixedText(d, std::max(0, static_cast<int>(d.digits.size()) - d.exponent), false, fs);
      }
      break;
    }
    case TFloatFormat::ffExponent:
      // Always precision significant digits and a signed exponent of at least `digits` digits,
      // clamped to 0..4.
      body = ScientificText(d, precision, false, true, std::clamp(digits, 0, 4), fs);
      break;
    case TFloatFormat::ffFixed:
    case TFloatFormat::ffNumber:
    case TFloatFormat::ffCurrency: {
      // An integer part longer than precision digits falls back to scientific with a signed
      // 3-digit exponent.
      if (d.exponent > precision) {
        body = ScientificText(d, precision, false, true, 3, fs);
        break;
      }
      digits = std::clamp(digits, 0, 18);
      // Rounding works on the decimal digits; a value that rounds to zero loses its minus sign
      // just below.
      RoundDecimals(d, digits);
      // ffNumber and ffCurrency group thousands, ffFixed does not.
      body = FixedText(d, digits, format != TFloatFormat::ffFixed, fs);
      if (d.digits.empty()) d.negative = false;
      break;
    }
  }
  // CurrencyFormat 0 to 3 places the sign for positive amounts; NegCurrFormat picks one of the
  // negative layouts, and any value not listed, 8 among them, gives minus, body, space, sign.
  if (format == TFloatFormat::ffCurrency) {
    const String& cs = fs.CurrencyString;
    if (!d.negative) {
      switch (fs.CurrencyFormat) {
        case 0: return cs + body;
        case 1: return body + cs;
        case 2: return cs + u" " + body;
        default: return body + u" " + cs;
      }
    }
    switch (fs.NegCurrFormat) {
      case 0: return u"(" + cs + body + u")";
      case 1: return u"-" + cs + body;
      case 2: return cs + u"-" + body;
      case 3: return cs + body + u"-";
      case 4: return u"(" + body + cs + u")";
      case 5: return u"-" + body + cs;
      case 6: return body + u"-" + cs;
      case 7: return body + cs + u"-";
      case 9: return u"-" + cs + u" " + body;
      case 10: return body + u" " + cs + u"-";
      case 11: return cs + u" " + body + u"-";
      case 12: return cs + u" -" + body;
      case 13: return body + u"- " + cs;
      case 14: return u"(" + cs + u" " + body + u")";
      case 15: return u"(" + body + u" " + cs + u")";
      default: return u"-" + body + u" " + cs;
    }
  }
  // The other formats get a plain leading minus, except a body of exactly "0".
  if (d.negative && !(body == u"0")) body.insert(body.begin(), u'-');
  return body;
}

// 15 significant digits with no minimum exponent width: 1e20 gives "1E20", 0.1 gives "0.1".
String FloatToStr(double value) { return FloatToStrF(value, TFloatFormat::ffGeneral, 15, 0); }

// Currency texts come from the exact 1/10000 count, never through a double.
String CurrToStr(Currency value) {
  // The magnitude is unsigned so the most negative count negates without overflow. The whole part
  // is mag / 10000 and the fraction the last four digits, zero-padded, then stripped of trailing
  // zeros: 15000 gives "1.5", 10000 gives "1", -5 gives "-0.0005".
  const bool neg = value.Value < 0;
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(value.Value) : static_cast<uint64_t>(value.Value);
  String s = UIntToStr(mag / 10000);
  String frac = UIntToStr(mag % 10000);
  frac.insert(0, 4 - frac.size(), u'0');
  while (!frac.empty() && frac.back() == u'0') frac.pop_back();
  // The default settings' separator is used, whatever settings other calls are given.
  if (!frac.empty()) s += FormatSettings().DecimalSeparator + frac;
  return neg ? u"-" + s : s;
}

String CurrToStrF(Currency value, TFloatFormat format, int digits) {
  // The other formats go through a double; FloatToStrF clamps the 19 to 18.
  if (format == TFloatFormat::ffGeneral) return CurrToStr(value);
  return FloatToStrF(value.ToDouble(), format, 19, digits);
}

// Up to three sections split on ';' outside quotes: positive, negative, zero. In a section '0'
// forces a digit, '#' allows one, '.' is the point, any ',' turns on grouping, E+ or E- with
// following '0's asks for scientific, and quoted text is literal.
String FormatFloat(StringView picture, double value, const TFormatSettings& fs) {
  // Split the picture into up to three sections, outside quotes.
  std::vector<String> sections(1);
  char16_t quote = 0;
  for (char16_t c : picture) {
    if (quote) {
      if (c == quote) quote = 0;
      sections.back().push_back(c);
      continue;
    }
    if (c == u'"' || c == u'\'') quote = c;
    // A fourth ';' stays inside the third section as text.
    if (c == u';' && sections.size() < 3) {
      sections.emplace_back();
      continue;
    }
    sections.back().push_back(c);
  }
  String sect = sections[0];
  bool useNegSection = false;
  // An empty negative section, as in "0;;z", falls back to the first one with a minus put in
  // front.
  if (value < 0 && sections.size() >= 2 && !sections[1].empty()) {
    sect = sections[1];
    useNegSection = true;
  }
  // Analyse the section.
  int intZeros = 0, intDigits = 0, fracZeros = 0, fracHashes = 0;
  bool point = false, thousands = false, sci = false, sciSign = false;
  int sciDigits = 0;
  quote = 0;
  for (size_t k = 0; k < sect.size(); ++k) {
    const char16_t c = sect[k];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == u'"' || c == u'\'') { quote = c; continue; }
    if (sci) {
      if (c == u'0') ++sciDigits;
      continue;
    }
    switch (c) {
      case u'0':
        // intDigits counts both '0' and '#' before the point; only the '0's set a minimum width.
        if (point) ++fracZeros; else { ++intZeros; ++intDigits; }
        break;
      case u'#':
        if (point) ++fracHashes; else ++intDigits;
        break;
      case u'.': point = true; break;
      case u',': thousands = true; break;
      case u'E': case u'e':
        // Only an E followed by '+' or '-' starts the exponent, after which only '0's are counted,
        // as its minimum width; E+ also shows '+' for positive exponents.
        if (k + 1 < sect.size() && (sect[k + 1] == u'+' || sect[k + 1] == u'-')) {
          sci = true;
          sciSign = sect[k + 1] == u'+';
          ++k;
        }
        break;
      default: break;
    }
  }
  // An empty picture uses FloatToStr.
  if (picture.empty()) return FloatToStr(value);
  const int fracMax = fracZeros + fracHashes;
  Decimal d = ToDecimal(std::fabs(value), 18);
  String number;
  int exp10 = 0;
  if (sci) {
    // Scientific keeps the integer placeholders (at least one) plus the fraction ones as
    // significant digits and moves the point so intDigits digits stand before it: 12345 with
    // "0.00E+00" gives digits "123", exponent 5, exp10 4 and exponent 1, so "1.23E+04".
    const int sig = std::max(1, intDigits) + fracMax;
    d = ToDecimal(std::fabs(value), sig);
    exp10 = d.digits.empty() ? 0 : d.exponent - std::max(1, intDigits);
    d.exponent -= exp10;
  }
  RoundDecimals(d, fracMax);
  // A value that rounds to zero uses a non-empty third section, unless the negative section was
  // chosen, by formatting 0 with that section alone.
  if (value == 0 || d.digits.empty()) {
    if (sections.size() >= 3 && !sections[2].empty() && !useNegSection) {
      sect = sections[2];
      return FormatFloat(sect, 0, fs);
    }
  }
  // Integer part.
  String intPart;
  for (int k = 0; k < d.exponent; ++k) intPart.push_back(DigitAt(d, k));
  // Integer zeros pad on the left, so 5 with "000" gives "005"; with no '0' before the point a
  // value below 1 gets no integer digit, so 0.5 with "#.##" gives ".5".
  if (static_cast<int>(intPart.size()) < intZeros)
    intPart.insert(0, static_cast<size_t>(intZeros) - intPart.size(), u'0');
  if (thousands && intPart.size() > 3) {
    String g;
    const int len = static_cast<int>(intPart.size());
    for (int k = 0; k < len; ++k) {
      if (k > 0 && (len - k) % 3 == 0) g.push_back(fs.ThousandSeparator);
      g.push_back(intPart[static_cast<size_t>(k)]);
    }
    intPart = g;
  }
  String frac;
  for (int k = 0; k < fracMax; ++k) frac.push_back(DigitAt(d, d.exponent + k));
  while (static_cast<int>(frac.size()) > fracZeros && !frac.empty() && frac.back() == u'0') frac.pop_back();
  number = intPart;
  if (!frac.empty()) number += fs.DecimalSeparator + frac;
  if (sci) {
    number.push_back(u'E');
    number += ExponentText(exp10, sciSign, std::max(1, sciDigits));
  }
  // Lay the number into the literal text of the section.
  String out;
  bool placed = false;
  quote = 0;
  bool inSci = false;
  // The first placeholder character is replaced by the whole number and later ones vanish; other
  // characters, quoted text without its quotes among them, are copied where they stand: 2.5 with
  // "0.00 'kg'" gives "2.50 kg".
  for (size_t k = 0; k < sect.size(); ++k) {
    const char16_t c = sect[k];
    if (quote) {
      if (c == quote) quote = 0;
      else out.push_back(c);
      continue;
    }
    if (c == u'"' || c == u'\'') { quote = c; continue; }
    const bool numChar = c == u'0' || c == u'#' || c == u'.' || c == u',' ||
                         (inSci && (c == u'+' || c == u'-'));
    if ((c == u'E' || c == u'e') && k + 1 < sect.size() && (sect[k + 1] == u'+' || sect[k + 1] == u'-')) {
      inSci = true;
      continue;
    }
    if (numChar) {
      if (!placed) {
        out += number;
        placed = true;
      }
      continue;
    }
    out.push_back(c);
  }
  // A section without placeholders gets the number appended.
  if (!placed) out += number;
  const bool isZero = d.digits.empty();
  // The minus goes in front of the whole output, literals included, unless the negative section
  // has its own layout or the value rounded to zero.
  if (value < 0 && !useNegSection && !isZero) out.insert(out.begin(), u'-');
  return out;
}

// ------------------------------------------------------------------ Format

namespace {

[[noreturn]] void InvalidFormat(StringView fmt) {
  throw EConvertError(u"Format '" + String(fmt) + u"' invalid or incompatible with argument");
}
[[noreturn]] void ArgumentMissing(StringView fmt) {
  throw EConvertError(u"No argument for format '" + String(fmt) + u"'");
}

bool IsIntegerType(const Variant& v) {
  switch (v.VType()) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

bool IsFloatType(const Variant& v) {
  return v.VType() == varSingle || v.VType() == varDouble || v.VType() == varCurrency || v.VType() == varDate;
}

}  // namespace

// Copies fmt and replaces each spec %[index:][-][width][.prec]type, where index, width and prec
// may be '*', taken from the next integer argument. argIndex advances with each argument used.
// Errors raise EConvertError quoting the whole format.
String Format(StringView fmt, const std::vector<Variant>& args, const TFormatSettings& fs) {
  String out;
  out.reserve(fmt.size() + 16);
  size_t argIndex = 0;
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    const char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < n && fmt[i + 1] == u'%') {
      out.push_back(u'%');
      i += 2;
      continue;
    }
    const size_t specStart = i;
    ++i;
    // Numbers above 100000 are rejected.
    auto readNumber = [&](int& value) -> bool {
      if (i < n && fmt[i] == u'*') {
        ++i;
        if (argIndex >= args.size()) ArgumentMissing(fmt);
        const Variant& a = args[argIndex++];
        if (!IsIntegerType(a)) InvalidFormat(fmt);
        value = static_cast<int>(a.AsInt64());
        return true;
      }
      if (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
        value = 0;
        while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
          value = value * 10 + (fmt[i] - u'0');
          if (value > 100000) InvalidFormat(fmt);
          ++i;
        }
        return true;
      }
      return false;
    };
    int first = -1;
    bool haveFirst = readNumber(first);
    // An index is 0-based and later specs continue after it: "%1:s %0:s %s" with a and b gives "b
    // a b".
    if (haveFirst && i < n && fmt[i] == u':') {
      ++i;
      argIndex = static_cast<size_t>(first);
      haveFirst = false;
    }
    bool left = false;
    if (i < n && fmt[i] == u'-') {
      left = true;
      ++i;
    }
    int width = -1;
    // A number with no ':' after it was the width, so "%5d" pads to 5.
    if (haveFirst) width = first;
    else if (!readNumber(width)) width = -1;
    int prec = -1;
    if (i < n && fmt[i] == u'.') {
      ++i;
      // A '.' without digits means precision 0.
      if (!readNumber(prec)) prec = 0;
    }
    if (i >= n) InvalidFormat(fmt);
    // Characters outside a..z are shifted by 32, which turns A..Z into a..z; no other character
    // lands in a..z, so the rest reach the invalid case.
    const char16_t type = fmt[i] >= u'a' && fmt[i] <= u'z' ? fmt[i] : static_cast<char16_t>(fmt[i] + 32);
    ++i;
    (void)specStart;
    // Every spec consumes an argument; none left raises ArgumentMissing.
    if (argIndex >= args.size()) ArgumentMissing(fmt);
    const Variant& a = args[argIndex++];
    String piece;
    switch (type) {
      case u'd': case u'u': {
        if (!IsIntegerType(a)) InvalidFormat(fmt);
        bool neg = false;
        String digits;
        // %u prints signed kinds as bit patterns, and a varInteger, varSmallint or varShortInt is
        // cut to 32 bits first.
        if (type == u'u') {
          uint64_t u = a.VType() == varInt64 || a.VType() == varInteger || a.VType() == varSmallint ||
                               a.VType() == varShortInt
                           ? (a.VType() == varInt64 ? static_cast<uint64_t>(a.RawInt())
                                                    : static_cast<uint64_t>(static_cast<uint32_t>(a.RawInt())))
                           : a.RawUInt();
          digits = UIntToStr(u);
        } else if (a.VType() == varUInt64 || a.VType() == varLongWord || a.VType() == varWord ||
                   a.VType() == varByte) {
          digits = UIntToStr(a.RawUInt());
        } else {
          const int64_t v = a.RawInt();
          neg = v < 0;
          // The negative magnitude comes from 0 - unsigned, so INT64_MIN prints.
          digits = neg ? UIntToStr(0 - static_cast<uint64_t>(v)) : UIntToStr(static_cast<uint64_t>(v));
        }
        // Zeros pad the digits before the sign is added: "%.4d" of -7 gives "-0007".
        if (prec >= 0 && static_cast<int>(digits.size()) < prec)
          digits.insert(0, static_cast<size_t>(prec) - digits.size(), u'0');
        piece = neg ? u"-" + digits : digits;
        break;
      }
      case u'x': {
        if (!IsIntegerType(a)) InvalidFormat(fmt);
        uint64_t u;
        if (a.VType() == varInt64) u = static_cast<uint64_t>(a.RawInt());
        else if (a.VType() == varInteger || a.VType() == varSmallint || a.VType() == varShortInt)
          u = static_cast<uint32_t>(static_cast<int32_t>(a.RawInt()));
        else u = a.RawUInt();
        // Precision is the minimum hex digit count; the signed 32-bit kinds are first cut to 32
        // bits, so -1 as a varInteger gives "FFFFFFFF".
        piece = IntToHex(static_cast<int64_t>(u), prec > 0 ? prec : 0);
        break;
      }
      case u'e': case u'f': case u'g': case u'n': case u'm': {
        if (!IsFloatType(a)) InvalidFormat(fmt);
        const double v = a.AsDouble();
        switch (type) {
          // %e and %g default to 15 significant digits with a 3-digit exponent, %f and %n to 2
          // decimals and %m to the settings' currency decimals, the last three at precision 18.
          case u'e': piece = FloatToStrF(v, TFloatFormat::ffExponent, prec < 0 ? 15 : prec, 3, fs); break;
          case u'f': piece = FloatToStrF(v, TFloatFormat::ffFixed, 18, prec < 0 ? 2 : prec, fs); break;
          case u'g': piece = FloatToStrF(v, TFloatFormat::ffGeneral, prec < 0 ? 15 : prec, 3, fs); break;
          case u'n': piece = FloatToStrF(v, TFloatFormat::ffNumber, 18, prec < 0 ? 2 : prec, fs); break;
          default:
            piece = FloatToStrF(v, TFloatFormat::ffCurrency, 18, prec < 0 ? fs.CurrencyDecimals : prec, fs);
            break;
        }
        break;
      }
      case u'p': {
        if (!IsIntegerType(a)) InvalidFormat(fmt);
        // %p prints an integer as 16 hex digits.
        piece = IntToHex(static_cast<int64_t>(a.AsUInt64()), 16);
        break;
      }
      case u's': {
        if (!a.IsText()) InvalidFormat(fmt);
        piece = a.AsString();
        // Precision cuts the text to at most that many UTF-16 units.
        if (prec >= 0 && static_cast<int>(piece.size()) > prec) piece.resize(static_cast<size_t>(prec));
        break;
      }
      default:
        InvalidFormat(fmt);
    }
    // Width pads with spaces, on the right with '-', and never truncates.
    if (width > static_cast<int>(piece.size())) {
      const size_t pad = static_cast<size_t>(width) - piece.size();
      if (left) piece.append(pad, u' ');
      else piece.insert(0, pad, u' ');
    }
    out += piece;
  }
  return out;
}

// Both overloads use the default settings.
String Format(StringView format, const std::vector<Variant>& args) { return Format(format, args, FormatSettings()); }

String Format(StringView format, std::initializer_list<Variant> args) {
  return Format(format, std::vector<Variant>(args), FormatSettings());
}

// ------------------------------------------------------------ text helpers

String BoolToStr(bool value, bool useBoolStrs) {
  // Without names, true is "-1" and false is "0"; TryStrToBool reads either form back.
  if (useBoolStrs) return value ? u"True" : u"False";
  return value ? u"-1" : u"0";
}

// True and False in any case, then any integer or float text, nonzero meaning true: "-1", "$10"
// and "0.5" are true, "0" and "0,0" false.
bool TryStrToBool(StringView text, bool& value) {
  if (SameText(text, u"True")) {
    value = true;
    return true;
  }
  if (SameText(text, u"False")) {
    value = false;
    return true;
  }
  int64_t i;
  if (TryStrToInt64(text, i)) {
    value = i != 0;
    return true;
  }
  double d;
  if (TryTextToFloat(text, d)) {
    value = d != 0;
    return true;
  }
  return false;
}

bool StrToBool(StringView text) {
  bool b;
  if (!TryStrToBool(text, b)) throw EConvertError(u"'" + String(text) + u"' is not a valid boolean value");
  return b;
}

// Only ASCII letters change, so "é" stays as it is; the Ansi versions use ICU's root-locale
// mapping, which can change the length, as ß becomes SS.
String UpperCase(StringView text) {
  String s(text);
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

String LowerCase(StringView text) {
  String s(text);
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

String AnsiUpperCase(StringView text) {
  // A read-only alias over the input; ICU copies the text before toUpper changes it.
  icu::UnicodeString u(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
  u.toUpper(icu::Locale::getRoot());
  return String(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<size_t>(u.length()));
}

String AnsiLowerCase(StringView text) {
  icu::UnicodeString u(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
  u.toLower(icu::Locale::getRoot());
  return String(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<size_t>(u.length()));
}

// Every unit up to and including space, control codes among them, is trimmed.
String Trim(StringView text) {
  size_t a = 0, b = text.size();
  while (a < b && text[a] <= u' ') ++a;
  while (b > a && text[b - 1] <= u' ') --b;
  return String(text.substr(a, b - a));
}

String TrimLeft(StringView text) {
  size_t a = 0;
  while (a < text.size() && text[a] <= u' ') ++a;
  return String(text.substr(a));
}

String TrimRight(StringView text) {
  size_t b = text.size();
  while (b > 0 && text[b - 1] <= u' ') --b;
  return String(text.substr(0, b));
}

// Positions start at 1, an index below 1 counts as 1 and count is cut to what remains:
// Copy("abcdef", 0, 3) is "abc", Copy("abc", 2, 99) is "bc", index 4 gives ''.
String Copy(StringView text, int64_t index, int64_t count) {
  if (index < 1) index = 1;
  if (count <= 0 || index > static_cast<int64_t>(text.size())) return {};
  const size_t start = static_cast<size_t>(index - 1);
  return String(text.substr(start, static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(text.size() - start)))));
}

// The result counts from 1, with 0 for not found; the search starts at offset, so Pos("b", "abcb",
// 3) is 4.
int Pos(StringView sub, StringView text, int offset) {
  if (sub.empty() || offset < 1 || static_cast<size_t>(offset) > text.size()) return 0;
  const size_t p = text.find(sub, static_cast<size_t>(offset - 1));
  return p == StringView::npos ? 0 : static_cast<int>(p) + 1;
}

String StringReplace(StringView text, StringView oldPattern, StringView newPattern, bool replaceAll,
                     bool ignoreCase) {
  // An empty pattern would match at the same place forever, so the text comes back unchanged.
  if (oldPattern.empty()) return String(text);
  // Matching runs on the upper-cased copies while the pieces come from the original text at the
  // same positions, which is why the lengths must agree.
  const String hay = ignoreCase ? AnsiUpperCase(text) : String(text);
  const String pat = ignoreCase ? AnsiUpperCase(oldPattern) : String(oldPattern);
  if (hay.size() != text.size() || pat.size() != oldPattern.size()) {
    // Case mapping changed lengths (rare): fall back to ASCII folding.
    return StringReplace(text, oldPattern, newPattern, replaceAll, false);
  }
  String out;
  size_t from = 0;
  for (;;) {
    const size_t p = hay.find(pat, from);
    if (p == String::npos) break;
    out.append(text.substr(from, p - from));
    out.append(newPattern);
    from = p + pat.size();
    // The search goes on after the inserted text, so replacements are never scanned again: "a"
    // replaced by "aa" in "aa" gives "aaaa".
    if (!replaceAll) break;
  }
  out.append(text.substr(from));
  return out;
}

// Ordinal order of UTF-16 units, normalised to -1, 0 or 1.
int CompareStr(StringView a, StringView b) {
  const int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Equal units, and ASCII letters differing only in case, are skipped; the first other ASCII
// difference decides on the lower-cased codes; the first non-ASCII difference hands both remaining
// tails to ICU case folding. When one text is a prefix of the other, the shorter one is less.
int CompareText(StringView a, StringView b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    char16_t x = a[k], y = b[k];
    if (x == y) continue;
    if (x < 128 && y < 128) {
      if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
      if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
      if (x == y) continue;
      return x < y ? -1 : 1;
    }
    // From the first non-ASCII difference: Unicode case folding.
    icu::UnicodeString ua(false, reinterpret_cast<const UChar*>(a.data() + k), static_cast<int32_t>(a.size() - k));
    icu::UnicodeString ub(false, reinterpret_cast<const UChar*>(b.data() + k), static_cast<int32_t>(b.size() - k));
    const int8_t r = ua.caseCompare(ub, U_FOLD_CASE_DEFAULT);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Texts of different lengths are never the same, even where ICU folding would match them.
bool SameText(StringView a, StringView b) { return a.size() == b.size() && CompareText(a, b) == 0; }

// A zero or negative count gives ''.
String StringOfChar(char16_t c, int count) { return count > 0 ? String(static_cast<size_t>(count), c) : String(); }

// Wraps the text in single quotes and doubles the ones inside: it's becomes 'it''s'.
String QuotedStr(StringView text) {
  String s = u"'";
  for (char16_t c : text) {
    s.push_back(c);
    if (c == u'\'') s.push_back(u'\'');
  }
  s.push_back(u'\'');
  return s;
}

}  // namespace olvarn
