// Number texts and the platform's Format, over frozen format settings.
// Nothing here consults the C locale, and no format text ever reaches printf.
#pragma once

#include <initializer_list>
#include <vector>

#include "core/types.h"
#include "core/variant.h"

namespace olvarn {

// The process format settings: read once at start and then frozen, with '.'
// as the decimal separator and two-digit years in a window from 1950.
struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u'\u00A0';
  char16_t DateSeparator = u'/';
  char16_t TimeSeparator = u':';
  char16_t ListSeparator = u';';
  String ShortDateFormat = u"dd/mm/yyyy";
  String LongDateFormat = u"dddd d mmmm yyyy";
  String ShortTimeFormat = u"hh:nn";
  String LongTimeFormat = u"hh:nn:ss";
  String TimeAMString = u"AM";
  String TimePMString = u"PM";
  String CurrencyString = u"\u20AC";
  uint8_t CurrencyFormat = 3;   // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 8;    // 8 "-1 $"
  uint8_t CurrencyDecimals = 2;
  // Two-digit years fall into the hundred years that begin in this year.
  int TwoDigitYearWindowStart = 1950;
  String ShortMonthNames[12] = {u"janv.", u"f\u00E9vr.", u"mars", u"avr.", u"mai", u"juin",
                                u"juil.", u"ao\u00FBt", u"sept.", u"oct.", u"nov.", u"d\u00E9c."};
  String LongMonthNames[12] = {u"janvier", u"f\u00E9vrier", u"mars", u"avril", u"mai", u"juin",
                               u"juillet", u"ao\u00FBt", u"septembre", u"octobre", u"novembre",
                               u"d\u00E9cembre"};
  String ShortDayNames[7] = {u"dim.", u"lun.", u"mar.", u"mer.", u"jeu.", u"ven.", u"sam."};
  String LongDayNames[7] = {u"dimanche", u"lundi", u"mardi", u"mercredi", u"jeudi", u"vendredi",
                            u"samedi"};
};

// The frozen process settings.
const TFormatSettings& FormatSettings();
// Settings with English names and US formats, for texts read or written
// regardless of the user (HTTP dates, logs of peers).
const TFormatSettings& InvariantFormatSettings();

// Integers.
String IntToStr(int64_t value);
String UIntToStr(uint64_t value);
// Upper-case hexadecimal, at least `digits` digits; negative values as 64-bit two's complement.
String IntToHex(int64_t value, int digits);
// Decimal integer, optional sign, '$'/'0x' hexadecimal; leading blanks allowed.
// Raises EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(StringView text);
int64_t StrToInt64(StringView text);
int32_t StrToIntDef(StringView text, int32_t def);
int64_t StrToInt64Def(StringView text, int64_t def);
bool TryStrToInt(StringView text, int32_t& value);
bool TryStrToInt64(StringView text, int64_t& value);

// Floats. Text to float accepts '.' or ',' as decimal separator, leading
// blanks and tabs, trailing blanks, tabs, CR and LF, and an exponent of up to
// three digits.
bool TryTextToFloat(StringView text, double& value);
// Raises EConvertError "Invalid floating point value: \"%s\"".
double StrToFloat(StringView text);
double StrToFloatDef(StringView text, double def);
bool TryStrToFloat(StringView text, double& value);

enum class TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };
String FloatToStr(double value);  // general, 15 significant digits
String FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                   const TFormatSettings& settings = FormatSettings());
String CurrToStr(Currency value);
String CurrToStrF(Currency value, TFloatFormat format, int digits);
// Picture formats: sections "pos;neg;zero", '0', '#', '.', ',', "E+"/"E-", quoted literals.
String FormatFloat(StringView picture, double value, const TFormatSettings& settings = FormatSettings());

// The platform's Format: %[index:][-][width][.precision]type with types
// d u x e f g n m p s, '*' for width or precision from the arguments, and %%.
// Raises EConvertError "Format '%s' invalid or incompatible with argument"
// on a wrong argument type, and "No argument for format '%s'" when one is missing.
String Format(StringView format, std::initializer_list<Variant> args);
String Format(StringView format, const std::vector<Variant>& args);
String Format(StringView format, const std::vector<Variant>& args, const TFormatSettings& settings);

// Boolean texts of the platform.
String BoolToStr(bool value, bool useBoolStrs = false);  // "-1"/"0", or "True"/"False"
bool StrToBool(StringView text);                         // raises EConvertError
bool TryStrToBool(StringView text, bool& value);

// ASCII case helpers of the platform (UpperCase/LowerCase touch only a..z).
String UpperCase(StringView text);
String LowerCase(StringView text);
// Unicode-aware case mapping (AnsiUpperCase/AnsiLowerCase).
String AnsiUpperCase(StringView text);
String AnsiLowerCase(StringView text);
// Trim removes characters <= ' ' at both ends.
String Trim(StringView text);
String TrimLeft(StringView text);
String TrimRight(StringView text);
// The 1-based Copy of the platform, tolerant of out-of-range arguments.
String Copy(StringView text, int64_t index, int64_t count);
// 1-based position of sub in text, 0 when absent.
int Pos(StringView sub, StringView text, int offset = 1);
// StringReplace with the platform's flags.
String StringReplace(StringView text, StringView oldPattern, StringView newPattern, bool replaceAll = true,
                     bool ignoreCase = false);
// Case-sensitive ordinal comparison and the platform's case-insensitive one.
int CompareStr(StringView a, StringView b);
int CompareText(StringView a, StringView b);
bool SameText(StringView a, StringView b);
String StringOfChar(char16_t c, int count);
String QuotedStr(StringView text);  // 'text' with inner quotes doubled

}  // namespace olvarn
