/*
 * Prepares and runs SQL statements through the client library and converts values between the
 * library's descriptor buffers and program types. Prepare uses ProcessParamNames to rewrite :name
 * markers to '?' and collect their names, allocates and prepares the handle, reads the statement
 * type, and has Describe fill two TFDBXSQLDA descriptors: parameters and the output record. Each
 * TFDBXSQLDA owns a raw XSQLDA area and one TFDBXSQLVAR per slot. Each variable owns its data
 * buffer and null indicator, and the slot's sqldata and sqlind point into them. ExecQuery, Next
 * and Close move the statement between prepared, open and at-end states. Getters decode buffers by
 * SQL type; setters rebind type, length and buffer on every parameter sharing a name.
 */
#include "data/firebird/fdb_sql.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/date_parse.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "data/firebird/fdb_database_info.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TFDBSQL, TObject)

// ---- parameter names ----

namespace {

// [[noreturn]] lets callers use it in branches where no value is returned afterwards.
[[noreturn]] void RaiseParseError(const char16_t* what) { RaiseClientError(fdbeSQLParseError, {Variant(String(what))}); }

// Only ASCII letters, digits, '$' and '_' continue an unquoted name; any other character ends it.
bool IsNameChar(char16_t c) {
  return c == u'$' || c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

TFDBProcessedSQL ProcessParamNames(const std::vector<String>& lines, bool generateNames) {
  String text;
  for (const String& line : lines) text += line + u"\r\n";
  TFDBProcessedSQL result;
  const size_t len = text.size();
  int generated = 0;
  size_t i = 0;
  while (i < len) {
    char16_t c = text[i];
    // Quoted text of either kind is copied unchanged, so a colon inside it is not a marker: 'a:b'
    // and "c:d" stay as written.
    if (c == u'\'' || c == u'"') {
      // A string: runs to the same quote; a doubled quote stays inside.
      char16_t quote = c;
      result.Text += c;
      ++i;
      for (;;) {
        if (i + 1 >= len) RaiseParseError(u"EOF in string detected");
        if (text[i] == quote) {
          // A doubled quote is copied as two characters and the string continues, so 'it''s :no'
          // remains one string.
          if (text[i + 1] == quote) {
            result.Text += text.substr(i, 2);
            i += 2;
            continue;
          }
          result.Text += quote;
          ++i;
          break;
        }
        result.Text += text[i++];
      }
    } else if (c == u'/' && i + 1 < len && text[i + 1] == u'*') {
      result.Text += u"/*";
      i += 2;
      for (;;) {
        if (i + 1 >= len) RaiseParseError(u"EOF in comment detected");
        if (text[i] == u'*' && text[i + 1] == u'/') {
          result.Text += u"*/";
          i += 2;
          break;
        }
        result.Text += text[i++];
      }
    } else if (c == u':' || c == u'?') {
      result.Text += u'?';
      ++i;
      String name;
      if (i < len && text[i] == u'"') {
        // A quoted name runs to the next double quote, with no doubling rule, and the quotes
        // themselves are left out of the name.
        size_t close = text.find(u'"', i + 1);
        if (close == String::npos) RaiseParseError(u"EOF in string detected");
        name = text.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        while (i < len && IsNameChar(text[i])) name += text[i++];
        if (name.empty()) {
          if (!generateNames) RaiseParseError(u"Parameter name expected");
          // The counter is local to the call, so the first generated name is always IBXParam0.
          name = u"IBXParam" + IntToStr(generated++);
        }
      }
      result.Names.push_back(name);
      // The character that ends a name is taken as it is.
      if (i < len) result.Text += text[i++];
    } else {
      result.Text += c;
      ++i;
    }
  }
  return result;
}

// Dialect 1 uppercases the whole text, quotes included. Otherwise the name is trimmed: a fully
// quoted name loses its quotes and collapses doubled quotes ("a""b" becomes a"b), a lone leading
// quote is returned as is, and anything else is uppercased.
String NormalizeIdentifier(int32_t dialect, const String& name) {
  if (dialect == 1) return AnsiUpperCase(name);
  String s = Trim(name);
  if (!s.empty() && s[0] == u'"') {
    if (s.size() >= 2 && s.back() == u'"') {
      String inner = s.substr(1, s.size() - 2);
      return StringReplace(inner, u"\"\"", u"\"");
    }
    return s;
  }
  return AnsiUpperCase(s);
}

// ---- TFDBXSQLDA ----

void TFDBXSQLDA::SetCount(int32_t n) {
  // Any count change drops all names and marks the repeated-name cache stale, so callers must add
  // names again after calling SetCount.
  FNames.clear();
  FRepeatsNames = -1;
  // Clearing keeps the storage and variable objects, so a later SetCount within FAllocated reuses
  // them without allocating.
  if (n <= 0) {
    FUniqueRelationName.clear();
    FCount = 0;
    if (FArea) FArea->sqln = FArea->sqld = 0;
    return;
  }
  // The area only grows; a smaller n keeps the larger allocation and just lowers the count.
  if (n > FAllocated) {
    size_t bytes = XSQLDA_LENGTH(n);
    // The empty parentheses value-initialise the storage, so new slots start zeroed.
    std::unique_ptr<char[]> storage(new char[bytes]());
    // The old slots are copied so described types and lengths survive growth. With FAllocated at
    // 0, max(...,1) still copies one slot's worth from the old storage.
    if (FStorage) std::memcpy(storage.get(), FStorage.get(), XSQLDA_LENGTH(std::max(FAllocated, 1)));
    FStorage = std::move(storage);
    FArea = reinterpret_cast<XSQLDA*>(FStorage.get());
    FArea->version = SQLDA_VERSION1;
    // Variables are created only for the new indices. Existing objects stay where they are, so
    // references to them remain valid across growth.
    for (int32_t i = FAllocated; i < n; ++i) FVars.push_back(std::make_unique<TFDBXSQLVAR>(this, i));
    // All slots moved with the area, so every variable's FData is re-aimed, and its buffer and
    // indicator pointers are restored from the variable.
    for (int32_t i = 0; i < n; ++i) {
      TFDBXSQLVAR& v = *FVars[static_cast<size_t>(i)];
      v.FData = &FArea->sqlvar[i];
      // Buffers belong to the variable objects; the copied slots point at them still.
      if (!v.FBuffer.empty()) v.FData->sqldata = v.FBuffer.data();
      if (v.FData->sqlind) v.FData->sqlind = &v.FIndicator;
    }
    FAllocated = n;
  }
  FCount = n;
  FArea->sqln = FArea->sqld = static_cast<short>(n);
}

// The bound is FCount, not FAllocated, so variables kept beyond a smaller count cannot be reached.
TFDBXSQLVAR& TFDBXSQLDA::operator[](int32_t i) const {
  if (i < 0 || i >= FCount) RaiseClientError(fdbeXSQLDAIndexOutOfRange);
  return *FVars[static_cast<size_t>(i)];
}

// The name is normalised with the database dialect, or dialect 3 without a database. FNames may
// grow past FAllocated, in which case only the name list holds it.
void TFDBXSQLDA::AddName(const String& name, int32_t index) {
  String n = NormalizeIdentifier(FStatement->Database() ? FStatement->Database()->SQLDialect() : 3, name);
  if (static_cast<size_t>(index) >= FNames.size()) FNames.resize(static_cast<size_t>(index) + 1);
  FNames[static_cast<size_t>(index)] = n;
  if (index < FAllocated) FVars[static_cast<size_t>(index)]->FName = n;
  FRepeatsNames = -1;
}

// The first match wins. A name whose index lies beyond the current count raises instead of
// returning null.
TFDBXSQLVAR* TFDBXSQLDA::FindVar(const String& name) const {
  String n = NormalizeIdentifier(FStatement->Database() ? FStatement->Database()->SQLDialect() : 3, name);
  for (size_t i = 0; i < FNames.size(); ++i)
    if (FNames[i] == n) {
      if (static_cast<int32_t>(i) >= FCount) RaiseClientError(fdbeXSQLDAIndexOutOfRange);
      return FVars[i].get();
    }
  return nullptr;
}

TFDBXSQLVAR& TFDBXSQLDA::ByName(const String& name) const {
  TFDBXSQLVAR* v = FindVar(name);
  if (!v) RaiseClientError(fdbeFieldNotFound, {Variant(name)});
  return *v;
}

bool TFDBXSQLDA::Modified() const {
  for (int32_t i = 0; i < FCount; ++i)
    if (FVars[static_cast<size_t>(i)]->FModified) return true;
  return false;
}

// Each name is followed by CRLF, so a list of n names gives n lines.
String TFDBXSQLDA::NamesText() const {
  String s;
  for (const String& n : FNames) s += n + u"\r\n";
  return s;
}

// Names are generated only when FNames is empty, as for the output record; parameters arrive
// already named by Prepare. Each variable also takes the database charset and loses its modified
// mark.
void TFDBXSQLDA::AllocateBuffers() {
  bool naming = FNames.empty();
  bool relationSet = false;
  FUniqueRelationName.clear();
  TFDBDatabase* db = FStatement->Database();
  TFDBCharset charset = db ? db->Charset() : TFDBCharset::charNONE;
  for (int32_t i = 0; i < FCount; ++i) {
    TFDBXSQLVAR& v = *FVars[static_cast<size_t>(i)];
    XSQLVAR& x = *v.FData;
    v.FCharset = charset;
    v.FModified = false;
    if (naming) {
      // The alias is clamped to 0..32 bytes and read as ANSI. Under UTF8 it is read again as UTF-8
      // and that result used only if the bytes are valid.
      String base = AnsiToString(std::string_view(x.aliasname, static_cast<size_t>(std::clamp<int>(x.aliasname_length, 0, 32))));
      if (charset == TFDBCharset::charUTF8) {
        String u;
        if (TryUtf8ToUtf16(std::string_view(x.aliasname, static_cast<size_t>(std::clamp<int>(x.aliasname_length, 0, 32))), u)) base = u;
      }
      // A column without an alias starts as F_1.
      bool generated = base.empty();
      if (generated) base = u"F_1";
      String name = base;
      int counter = generated ? 1 : 1;
      auto taken = [&](const String& candidate) {
        String norm = NormalizeIdentifier(db ? db->SQLDialect() : 3, candidate);
        for (const String& n : FNames)
          if (n == norm) return true;
        return false;
      };
      String stem = generated ? String(u"F_") : base;
      // Counting starts at 2 and the stem is cut so the name fits in 31 characters. Two columns
      // named ID become ID and ID2; three unnamed ones become F_1, F_2 and F_3, because names
      // added earlier in this loop are already in FNames.
      while (taken(name)) {
        ++counter;
        String number = IntToStr(counter);
        String cut = stem.substr(0, std::min(stem.size(), 31 - number.size()));
        name = cut + number;
      }
      // The chosen name is written back into the slot, zero-filled, so the descriptor carries the
      // unique name too.
      RawByteString alias = StringToAnsi(name);
      std::memset(x.aliasname, 0, sizeof(x.aliasname));
      std::memcpy(x.aliasname, alias.data(), std::min(alias.size(), sizeof(x.aliasname)));
      x.aliasname_length = static_cast<short>(std::min(alias.size(), sizeof(x.aliasname)));
      AddName(name, i);
    }
    // The first relation seen is kept and any different one clears it. The name survives only when
    // every column that has a relation names the same one; columns without a relation do not
    // count.
    if (x.relname_length > 0) {
      String rel = AnsiToString(std::string_view(x.relname, static_cast<size_t>(std::clamp<int>(x.relname_length, 0, 32))));
      if (!relationSet) {
        FUniqueRelationName = rel;
        relationSet = true;
      } else if (rel != FUniqueRelationName) {
        FUniqueRelationName.clear();
      }
    }
    // The low bit of sqltype is the nullable flag, so it is masked off before the type is
    // compared.
    int32_t type = x.sqltype & ~1;
    // Only text columns record a maximum length; SetAsString checks values against it.
    v.FMaxLen = (type == SQL_TEXT || type == SQL_VARYING) ? x.sqllen : 0;
    v.AllocateBuffer();
  }
  // Once two relations were seen, no later column may bring a name back.
  if (relationSet && FUniqueRelationName.empty()) return;
}

// ---- TFDBXSQLVAR ----

TFDBSQL& TFDBXSQLVAR::Statement() const { return *FParent->Statement(); }

// Without a database, dialect 3 is assumed, matching the default in the naming code above.
int32_t TFDBXSQLVAR::Dialect() const {
  TFDBDatabase* db = Statement().Database();
  return db ? db->SQLDialect() : 3;
}

// VARYING gets two more bytes for its length prefix. A zero sqllen still gets one byte so that
// sqldata points at storage. An unknown type raises before anything is assigned.
void TFDBXSQLVAR::AllocateBuffer() {
  XSQLVAR& x = *FData;
  int32_t type = x.sqltype & ~1;
  size_t size;
  switch (type) {
    case SQL_VARYING: size = static_cast<size_t>(x.sqllen) + 2; break;
    case SQL_TEXT: case SQL_DOUBLE: case SQL_FLOAT: case SQL_LONG: case SQL_SHORT: case SQL_TIMESTAMP:
    case SQL_BLOB: case SQL_D_FLOAT: case SQL_ARRAY: case SQL_QUAD: case SQL_TYPE_TIME: case SQL_TYPE_DATE:
    case SQL_INT64:
      size = x.sqllen == 0 ? 1 : static_cast<size_t>(x.sqllen);
      break;
    default:
      RaiseClientError(fdbeUnknownSQLDataType, {Variant(static_cast<int32_t>(type))});
  }
  FBuffer.assign(size, 0);
  x.sqldata = FBuffer.data();
  FIndicator = 0;
  // Only a nullable slot gets an indicator, and it starts at 0, meaning not null.
  x.sqlind = IsNullable() ? &FIndicator : nullptr;
}

String TFDBXSQLVAR::DecodeText(const char* p, size_t n) const {
  String text;
  DecodeTextInto(p, n, text);
  return text;
}

// Under UTF8 decoding is strict and raises on bad bytes; every other charset goes through the ANSI
// conversion, which has no failure path here.
void TFDBXSQLVAR::DecodeTextInto(const char* p, size_t n, String& result) const {
  std::string_view bytes(p, n);
  if (FCharset == TFDBCharset::charUTF8) {
    // Bad bytes must not pass for an empty value: the caller would store the loss.
    if (!TryUtf8ToUtf16Into(bytes, result)) {
      result.clear();
      throw EConvertError(u"Invalid UTF-8 text in column \"" + FName + u"\"");
    }
    return;
  }
  AnsiToStringInto(bytes, result);
}

namespace {

[[noreturn]] void InvalidConversion() { RaiseClientError(fdbeInvalidDataConversion); }

// At most 18 factors are multiplied, so the result fits in int64; larger n gives 10^18.
int64_t Pow10(int n) {
  int64_t p = 1;
  for (int i = 0; i < n && i < 18; ++i) p *= 10;
  return p;
}

// A decimal text read exactly as a currency (4 decimals, further digits rounded half to even).
bool TryTextToCurr(StringView text, Currency& value) {
  String s = Trim(text);
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[i] == u'-' || s[i] == u'+') negative = s[i++] == u'-';
  __int128 raw = 0;
  int decimals = 0;
  bool digits = false, point = false;
  int roundDigit = -1;
  bool sticky = false;
  for (; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c == u'.' || c == u',') {
      if (point) return false;
      point = true;
    } else if (c >= u'0' && c <= u'9') {
      digits = true;
      if (!point || decimals < 4) {
        raw = raw * 10 + (c - u'0');
        if (point) ++decimals;
        // Refusing early keeps the 128-bit accumulator bounded on long digit strings, leaving room
        // for the later scaling by up to 10^4.
        if (raw > (__int128)INT64_MAX * 10) return false;
      } else if (roundDigit < 0) {
        roundDigit = c - u'0';
      } else if (c != u'0') {
        sticky = true;
      }
    } else {
      return false;
    }
  }
  if (!digits) return false;
  // Short fractions are scaled to four decimals: "12" becomes raw 120000.
  for (; decimals < 4; ++decimals) raw *= 10;
  if (roundDigit > 5 || (roundDigit == 5 && (sticky || (raw & 1)))) ++raw;
  if (negative) raw = -raw;
  if (raw > INT64_MAX || raw < INT64_MIN) return false;
  value = Currency::FromRaw(static_cast<int64_t>(raw));
  return true;
}

// A text read as a date only: day-first with the settings' separators, or ISO 8601.
bool TryTextToDate(StringView text, TDateTime& value) {
  String s = Trim(text);
  TDateTime d;
  if (!TryParseDateTime(s, d) && !TryISO8601ToDateTime(s, d)) return false;
  if (d != std::floor(d)) return false;  // a time of day is not a date
  value = d;
  return true;
}

// In the default rounding mode nearbyint rounds halves to even: 2.5 gives 2 and 3.5 gives 4.
double Round2Even(double v) { return std::nearbyint(v); }

}  // namespace

double ScaledToDouble(int64_t value, int scale) {
  if (scale == 0) return static_cast<double>(value);
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Every integer of magnitude up to 2^53, and every power of ten up to 1e22, is an exact double;
  // 12345 at scale -2 becomes 12345 / 100.
  constexpr int64_t kExact = int64_t(1) << 53;
  // Both operands are exact doubles, so the one correctly rounded division
  // gives the double nearest to the exact quotient.
  if (scale < 0 && scale >= -22 && value >= -kExact && value <= kExact)
    return static_cast<double>(value) / kPow10[-scale];
  // Outside that range, the exact decimal text is built and strtod rounds it once. For example,
  // 2^53+1 at scale -2 becomes "90071992547409.93".
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // 24 characters hold the 20 digits of the largest uint64 magnitude.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  (void)ec;
  std::string text = value < 0 ? "-" : "";
  std::string_view d(digits, static_cast<size_t>(end - digits));
  if (scale > 0) {
    text.append(d).append(static_cast<size_t>(scale), '0');
  } else {
    const size_t decimals = static_cast<size_t>(-scale);
    // A short magnitude gets a leading "0." and zero padding: 5 at scale -3 gives "0.005". A
    // positive scale appends zeros instead: 5 at scale 2 gives "500".
    if (d.size() <= decimals) text.append("0.").append(decimals - d.size(), '0').append(d);
    else text.append(d.substr(0, d.size() - decimals)).append(".").append(d.substr(d.size() - decimals));
  }
  return std::strtod(text.c_str(), nullptr);
}

// The raw integer is read by its width, through memcpy so buffer alignment does not matter; any
// other type yields 0.
int64_t TFDBXSQLVAR::ScaledInt64() const {
  switch (SQLType()) {
    case SQL_SHORT: { int16_t v; std::memcpy(&v, FData->sqldata, 2); return v; }
    case SQL_LONG: { int32_t v; std::memcpy(&v, FData->sqldata, 4); return v; }
    case SQL_INT64: { int64_t v; std::memcpy(&v, FData->sqldata, 8); return v; }
    default: return 0;
  }
}

void TFDBXSQLVAR::AsStringInto(String& result) const {
  // Texts are decoded in place; every other type goes the way of AsString.
  const int32_t type = SQLType();
  if ((type == SQL_VARYING || type == SQL_TEXT) && !IsNull()) {
    if (type == SQL_VARYING) {
      uint16_t n;
      std::memcpy(&n, FData->sqldata, 2);
      // The length prefix is clamped to sqllen, so a larger prefix never reads past the buffer.
      n = static_cast<uint16_t>(std::min<int>(n, FData->sqllen));
      DecodeTextInto(FData->sqldata + 2, n, result);
    } else {
      DecodeTextInto(FData->sqldata, static_cast<size_t>(std::max<int>(FData->sqllen, 0)), result);
      while (!result.empty() && result.back() < 33) result.pop_back();
    }
    return;
  }
  result = AsString();
}

// A blob raises before the null test, so even a null blob column refuses string access.
String TFDBXSQLVAR::AsString() const {
  int32_t type = SQLType();
  if (type == SQL_BLOB) throw Exception(u"Can't access blob as String!");
  if (IsNull()) return {};
  switch (type) {
    case SQL_VARYING: {
      uint16_t n;
      std::memcpy(&n, FData->sqldata, 2);
      n = static_cast<uint16_t>(std::min<int>(n, FData->sqllen));
      return DecodeText(FData->sqldata + 2, n);
    }
    case SQL_TEXT: {
      String s = DecodeText(FData->sqldata, static_cast<size_t>(std::max<int>(FData->sqllen, 0)));
      while (!s.empty() && s.back() < 33) s.pop_back();
      return s;
    }
    case SQL_SHORT: case SQL_LONG: case SQL_INT64:
      // Scale 0 prints the integer. Scales below -4 go through double because Currency keeps four
      // decimals. Scales -1 to -4 print exactly, so 12345 at scale -2 gives "123.45".
      if (FData->sqlscale == 0) return IntToStr(ScaledInt64());
      if (FData->sqlscale < -4) return FloatToStr(AsDouble());
      return CurrToStr(AsCurrency());
    case SQL_DOUBLE: case SQL_FLOAT: case SQL_D_FLOAT:
      return FloatToStr(AsDouble());
    case SQL_TIMESTAMP:
      return DateTimeToStr(AsDateTime());
    // A date prints with its time under dialect 1 and as a date only under dialect 3; any other
    // dialect gives the text "unsupported".
    case SQL_TYPE_DATE: {
      int32_t d = Dialect();
      if (d == 1) return DateTimeToStr(AsDateTime());
      if (d == 3) return DateToStr(AsDateTime());
      return u"unsupported";
    }
    case SQL_TYPE_TIME:
      return TimeToStr(AsDateTime());
    case SQL_ARRAY:
      return u"(Array)";
    default:
      InvalidConversion();
  }
}

// Scaled integers are cut toward zero by integer division: 12345 at scale -2 gives 123, and -12345
// gives -123. Doubles are truncated as well.
int64_t TFDBXSQLVAR::AsInt64() const {
  int32_t type = SQLType();
  switch (type) {
    case SQL_VARYING: case SQL_TEXT: {
      if (IsNull()) return 0;
      int64_t v;
      if (!TryStrToInt64(AsString(), v)) InvalidConversion();
      return v;
    }
    case SQL_SHORT: case SQL_LONG: case SQL_INT64: {
      if (IsNull()) return 0;
      int64_t v = ScaledInt64();
      int s = FData->sqlscale;
      if (s > 0) return v * Pow10(s);
      if (s < 0) return v / Pow10(-s);
      return v;
    }
    case SQL_DOUBLE: case SQL_FLOAT: case SQL_D_FLOAT:
      return IsNull() ? 0 : static_cast<int64_t>(std::trunc(AsDouble()));
    default:
      InvalidConversion();
  }
}

// Text is parsed as a 32-bit integer directly; every other type goes through AsInt64 and is
// narrowed by a cast.
int32_t TFDBXSQLVAR::AsInteger() const {
  int32_t type = SQLType();
  if (type == SQL_VARYING || type == SQL_TEXT) {
    if (IsNull()) return 0;
    int32_t v;
    if (!TryStrToInt(AsString(), v)) InvalidConversion();
    return v;
  }
  return static_cast<int32_t>(AsInt64());
}

double TFDBXSQLVAR::AsDouble() const {
  int32_t type = SQLType();
  switch (type) {
    case SQL_VARYING: case SQL_TEXT: {
      if (IsNull()) return 0;
      double v;
      if (!TryStrToFloat(AsString(), v)) InvalidConversion();
      return v;
    }
    case SQL_SHORT: case SQL_LONG: case SQL_INT64: {
      if (IsNull()) return 0;
      // 123.45 is the double nearest to 123.45.
      return ScaledToDouble(ScaledInt64(), FData->sqlscale);
    }
    case SQL_DOUBLE: case SQL_D_FLOAT: {
      if (IsNull()) return 0;
      double v;
      std::memcpy(&v, FData->sqldata, 8);
      return v;
    }
    case SQL_FLOAT: {
      if (IsNull()) return 0;
      float v;
      std::memcpy(&v, FData->sqldata, 4);
      return v;
    }
    // Date and time values are returned as their TDateTime number.
    case SQL_TIMESTAMP: case SQL_TYPE_DATE: case SQL_TYPE_TIME:
      return AsDateTime();
    default:
      InvalidConversion();
  }
}

Currency TFDBXSQLVAR::AsCurrency() const {
  int32_t type = SQLType();
  // Below dialect 3 every type goes through AsDouble, times 10000 and rounded half to even,
  // whatever the column type.
  if (Dialect() < 3) {
    return Currency::FromRaw(static_cast<int64_t>(Round2Even(AsDouble() * 10000.0)));
  }
  if (IsNull()) return {};
  switch (type) {
    case SQL_VARYING: case SQL_TEXT: {
      Currency c;
      if (!TryTextToCurr(AsString(), c)) InvalidConversion();
      return c;
    }
    case SQL_DOUBLE: case SQL_FLOAT: case SQL_D_FLOAT:
      return Currency::FromRaw(static_cast<int64_t>(Round2Even(AsDouble() * 10000.0)));
    case SQL_SHORT: case SQL_LONG: case SQL_INT64: {
      int64_t v = ScaledInt64();
      int s = FData->sqlscale;
      // Scale 0 is multiplied by 10000, the four implied decimals of the raw value.
      if (s == 0) return Currency::FromRaw(v * 10000);
      if (s > 0) return Currency::FromRaw(v * Pow10(s) * 10000);
      // The exact decimal: quotient, separator, remainder padded to -s digits.
      int64_t p = Pow10(-s);
      int64_t q = v / p, r = v % p;
      String digits = IntToStr(r < 0 ? -r : r);
      while (static_cast<int>(digits.size()) < -s) digits.insert(digits.begin(), u'0');
      String text = (v < 0 ? u"-" : u"") + IntToStr(q < 0 ? -q : q) + u"." + digits;
      Currency c;
      if (!TryTextToCurr(text, c)) InvalidConversion();
      return c;
    }
    default:
      InvalidConversion();
  }
}

// Text must hold a date only, doubles are taken as TDateTime, and the server types are decoded by
// the library into calendar fields.
TDateTime TFDBXSQLVAR::AsDateTime() const {
  int32_t type = SQLType();
  switch (type) {
    case SQL_VARYING: case SQL_TEXT: {
      if (IsNull()) return 0;
      TDateTime d;
      if (!TryTextToDate(AsString(), d)) InvalidConversion();
      return d;
    }
    case SQL_DOUBLE: case SQL_D_FLOAT: case SQL_FLOAT:
      return IsNull() ? 0 : AsDouble();
    case SQL_TIMESTAMP: {
      if (IsNull()) return 0;
      struct tm t = {};
      FDB().isc_decode_date(reinterpret_cast<const ISC_QUAD*>(FData->sqldata), &t);
      // The server keeps 1/10000 s; milliseconds are kept, not dropped.
      ISC_TIMESTAMP raw;
      std::memcpy(&raw, FData->sqldata, sizeof raw);
      TDateTime date = EncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
      // The library returns whole seconds only. The raw time counts 1/10000 s, so % 10000 keeps
      // the fraction and / 10 gives milliseconds: 6789 units give 678 ms.
      TDateTime time = EncodeTime(t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(raw.timestamp_time % 10000 / 10));
      // A negative date takes the time of day by subtraction, so the fraction moves away from zero
      // like the day itself.
      return date >= 0 ? date + time : date - time;
    }
    case SQL_TYPE_TIME: {
      if (IsNull()) return 0;
      struct tm t = {};
      FDB().isc_decode_sql_time(reinterpret_cast<const ISC_TIME*>(FData->sqldata), &t);
      ISC_TIME raw;
      std::memcpy(&raw, FData->sqldata, sizeof raw);
      return EncodeTime(t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(raw % 10000 / 10));
    }
    case SQL_TYPE_DATE: {
      if (IsNull()) return 0;
      struct tm t = {};
      FDB().isc_decode_sql_date(reinterpret_cast<const ISC_DATE*>(FData->sqldata), &t);
      return EncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    }
    default:
      InvalidConversion();
  }
}

// A null value gives the all-zero id instead of reading the buffer.
ISC_QUAD TFDBXSQLVAR::AsQuad() const {
  int32_t type = SQLType();
  if (type != SQL_BLOB && type != SQL_ARRAY && type != SQL_QUAD) InvalidConversion();
  ISC_QUAD q{0, 0};
  if (!IsNull()) std::memcpy(&q, FData->sqldata, sizeof(q));
  return q;
}

// The closer shuts the handle if reading the blob information fails. On success it is dismissed
// and the caller owns the open handle; every caller below wraps it in its own TFDBBlobCloser.
void TFDBXSQLVAR::OpenBlob(isc_blob_handle& handle, TFDBBlobInfo& info) const {
  TFDBSQL& st = Statement();
  ISC_QUAD id = AsQuad();
  handle = 0;
  st.Call(FDB().isc_open_blob2(StatusVector(), st.Base().DBHandle(), st.Base().TRHandle(), &handle, &id, 0, nullptr),
          true);
  TFDBBlobCloser closeOnFailure(handle);
  info = QueryBlobInfo(&handle);
  closeOnFailure.Dismiss();
}

RawByteString TFDBXSQLVAR::AsBlob() const {
  if (SQLType() != SQL_BLOB) InvalidConversion();
  if (IsNull()) return {};
  isc_blob_handle handle = 0;
  TFDBBlobInfo info;
  OpenBlob(handle, info);
  TFDBBlobCloser closer(handle);
  RawByteString bytes;
  // Nothing is read for an empty blob; Statement().MaxBlobSize is passed on to the segment reader.
  if (info.TotalSize > 0) ReadBlobSegments(&handle, bytes, info.TotalSize, Statement().MaxBlobSize);
  return bytes;
}

int32_t TFDBXSQLVAR::AsBlobLength() const {
  if (SQLType() != SQL_BLOB) InvalidConversion();
  if (IsNull()) return 0;
  isc_blob_handle handle = 0;
  TFDBBlobInfo info;
  OpenBlob(handle, info);
  TFDBBlobCloser closer(handle);
  return info.TotalSize;
}

// A null blob yields the hash of no bytes, not an empty result.
RawByteString TFDBXSQLVAR::AsBlobSHA3() const {
  if (SQLType() != SQL_BLOB) InvalidConversion();
  TSHA3_256 sha;
  if (!IsNull()) {
    isc_blob_handle handle = 0;
    TFDBBlobInfo info;
    OpenBlob(handle, info);
    TFDBBlobCloser closer(handle);
    if (info.TotalSize > 0)
      ReadBlobSegments(&handle, info.TotalSize,
                       [&](std::string_view s) { sha.Update(s.data(), s.size()); });
  }
  return sha.Final();
}

// A null blob gives 0. Otherwise the segments are folded into the checksum in order, starting from
// 0.
uint32_t TFDBXSQLVAR::AsBlobCRC32() const {
  if (SQLType() != SQL_BLOB) InvalidConversion();
  if (IsNull()) return 0;
  isc_blob_handle handle = 0;
  TFDBBlobInfo info;
  OpenBlob(handle, info);
  TFDBBlobCloser closer(handle);
  uint32_t crc = 0;
  if (info.TotalSize > 0)
    ReadBlobSegments(&handle, info.TotalSize, [&](std::string_view s) { crc = CRC32Update(crc, s.data(), s.size()); });
  return crc;
}

// ---- setters ----

bool TFDBXSQLDA::RepeatsNames() const {
  // The result is cached as -1 (unknown), 0 or 1, and recomputed only after SetCount or AddName
  // set it back to -1. Variables without a name never count as repeats.
  if (FRepeatsNames < 0) {
    FRepeatsNames = 0;
    for (int32_t i = 0; i < FCount && !FRepeatsNames; ++i) {
      const String& n = FVars[static_cast<size_t>(i)]->FName;
      if (n.empty()) continue;
      for (int32_t k = i + 1; k < FCount; ++k)
        if (FVars[static_cast<size_t>(k)]->FName == n) {
          FRepeatsNames = 1;
          break;
        }
    }
  }
  return FRepeatsNames != 0;
}

template <class F>
void TFDBXSQLVAR::ForEachSameName(F f) {
  // Most statements name each parameter once: no name to compare then.
  if (!FParent->RepeatsNames()) {
    f(*this);
    return;
  }
  // Every variable with this name receives the same change, so a statement using :a twice binds
  // both slots from one call.
  for (int32_t i = 0; i < FParent->Count(); ++i) {
    TFDBXSQLVAR& v = (*FParent)[i];
    if (&v == this || (!FName.empty() && v.FName == FName)) f(v);
  }
}

void TFDBXSQLVAR::Bind(int16_t type, int16_t len, int16_t scale, const void* bytes) {
  ForEachSameName([&](TFDBXSQLVAR& v) {
    XSQLVAR& x = *v.FData;
    // The nullable bit of the existing type is kept; only the base type, length and scale change.
    x.sqltype = static_cast<short>(type | (x.sqltype & 1));
    x.sqllen = len;
    x.sqlscale = scale;
    // The buffer keeps its storage from value to value.
    v.FBuffer.resize(len == 0 ? 1 : static_cast<size_t>(len));
    // A zero length stores one zero byte, so sqldata still points at storage.
    if (len > 0)
      std::memcpy(v.FBuffer.data(), bytes, static_cast<size_t>(len));
    else
      v.FBuffer[0] = 0;
    x.sqldata = v.FBuffer.data();
    // Binding a value clears a nullable slot's null mark; a non-nullable slot keeps no indicator.
    if (v.IsNullable()) {
      v.FIndicator = 0;
      x.sqlind = &v.FIndicator;
    }
    v.FModified = true;
  });
}

void TFDBXSQLVAR::SetIsNull(bool value) {
  // Setting null turns on the nullable bit and indicator even for a slot described as not
  // nullable.
  if (value) {
    ForEachSameName([](TFDBXSQLVAR& v) {
      v.FData->sqltype = static_cast<short>(v.FData->sqltype | 1);
      v.FIndicator = -1;
      v.FData->sqlind = &v.FIndicator;
      v.FModified = true;
    });
  } else if (IsNullable()) {
    ForEachSameName([](TFDBXSQLVAR& v) {
      if (v.FData->sqlind) v.FIndicator = 0;
      v.FModified = true;
    });
  }
}

void TFDBXSQLVAR::SetAsInteger(int32_t value) { Bind(SQL_LONG, 4, 0, &value); }
void TFDBXSQLVAR::SetAsInt64(int64_t value) { Bind(SQL_INT64, 8, 0, &value); }
void TFDBXSQLVAR::SetAsDouble(double value) { Bind(SQL_DOUBLE, 8, 0, &value); }

// Below dialect 3 the value is sent as a double. Otherwise the raw currency value goes as INT64
// with scale -4: 1.5 is raw 15000.
void TFDBXSQLVAR::SetAsCurrency(Currency value) {
  if (Dialect() < 3) {
    SetAsDouble(value.ToDouble());
    return;
  }
  int64_t raw = value.Value;
  Bind(SQL_INT64, 8, -4, &raw);
}

void TFDBXSQLVAR::SetAsDateTime(TDateTime value) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  ISC_QUAD q{0, 0};
  // The library encodes the date and whole seconds; the static_assert below ties that quad to the
  // timestamp layout.
  FDB().isc_encode_date(&t, &q);
  ISC_TIMESTAMP ts;
  static_assert(sizeof ts == sizeof q, "a timestamp is the date and the time of day");
  std::memcpy(&ts, &q, sizeof ts);
  // Milliseconds become tenths of a millisecond: 250 ms adds 2500 units.
  ts.timestamp_time += static_cast<ISC_TIME>(ms) * 10;
  Bind(SQL_TIMESTAMP, 8, 0, &ts);
}

void TFDBXSQLVAR::SetAsQuad(ISC_QUAD value) {
  int32_t type = SQLType();
  if (type != SQL_BLOB && type != SQL_ARRAY && type != SQL_QUAD) InvalidConversion();
  // The described type is kept, so a blob slot stays a blob and an array slot stays an array.
  Bind(static_cast<int16_t>(type), 8, 0, &value);
}

void TFDBXSQLVAR::SetAsString(const String& value) {
  int32_t type = SQLType();
  // Only text slots accept a string; other types must use the typed setters.
  if (type != SQL_TEXT && type != SQL_VARYING) throw Exception(u"Param \"" + FName + u"\" isn't string!");
  const std::string_view server(FData->sqlname, static_cast<size_t>(std::clamp<int>(FData->sqlname_length, 0, 32)));
  Check(server != "DB_KEY" && server != "RDB$DB_KEY", u"Assertion failure");
  // Encoded into the descriptor's scratch bytes, whose storage serves value after value.
  RawByteString& bytes = FParent->FScratch;
  if (FCharset == TFDBCharset::charUTF8)
    Utf16ToUtf8Into(value, bytes);
  else
    StringToAnsiInto(value, bytes);
  // The declared length is checked in encoded bytes, so under UTF8 a string of fewer characters
  // can still be too long.
  if (FMaxLen > 0 && static_cast<size_t>(FMaxLen) < bytes.size())
    RaiseClientError(fdbeStringTooLarge, {Variant(static_cast<int32_t>(bytes.size())), Variant(static_cast<int32_t>(FMaxLen))});
  // sqllen is a 16-bit signed field, which caps any bound text at 32767 bytes.
  if (bytes.size() > 32767)
    RaiseClientError(fdbeStringTooLarge, {Variant(static_cast<int32_t>(bytes.size())), Variant(32767)});
  if (FMaxLen > 0) {
    // As a VARCHAR of the parameter's declared length: the message sent keeps
    // one layout from row to row, so the client library does not build it
    // again for every length of text.
    ForEachSameName([&](TFDBXSQLVAR& v) {
      XSQLVAR& x = *v.FData;
      x.sqltype = static_cast<short>(SQL_VARYING | (x.sqltype & 1));
      const uint16_t len = static_cast<uint16_t>(bytes.size());
      // Sharing variables may declare different lengths, so each slot is at least as wide as the
      // text. With FMaxLen 10 and "abc", the buffer is 12 bytes with a prefix of 3.
      const int16_t width = v.FMaxLen >= static_cast<int16_t>(len) ? v.FMaxLen : static_cast<int16_t>(len);
      x.sqllen = width;
      x.sqlscale = 0;
      v.FBuffer.resize(static_cast<size_t>(width) + 2);
      std::memcpy(v.FBuffer.data(), &len, 2);
      if (len > 0) std::memcpy(v.FBuffer.data() + 2, bytes.data(), len);
      x.sqldata = v.FBuffer.data();
      if (v.IsNullable()) {
        v.FIndicator = 0;
        x.sqlind = &v.FIndicator;
      }
      v.FModified = true;
    });
    return;
  }
  // With no declared length, the text is bound as CHAR of exactly its byte length.
  Bind(SQL_TEXT, static_cast<int16_t>(bytes.size()), 0, bytes.data());
}

// The bytes are written into a new blob in the statement's database and transaction, and only its
// id is bound.
void TFDBXSQLVAR::SetAsBlob(std::string_view bytes) {
  if (SQLType() != SQL_BLOB) throw Exception(u"Param \"" + FName + u"\" isn't blob!");
  TFDBBlobStream blob;
  blob.SetDatabase(Statement().Database());
  blob.SetTransaction(Statement().Transaction());
  blob.SetMode(TFDBBlobStreamMode::bsmWrite);
  blob.LoadFromBytes(bytes);
  blob.Finalize();
  SetAsQuad(blob.BlobID());
}

// There is no type check here; the one in SetAsQuad applies when the id is bound.
void TFDBXSQLVAR::LoadFromStream(TStream& stream) {
  TFDBBlobStream blob;
  blob.SetDatabase(Statement().Database());
  blob.SetTransaction(Statement().Transaction());
  blob.SetMode(TFDBBlobStreamMode::bsmWrite);
  blob.LoadFromStream(stream);
  blob.Finalize();
  SetAsQuad(blob.BlobID());
}

const char* TFDBXSQLVAR::AsPointer() const { return IsNull() ? nullptr : FData->sqldata; }

// A null pointer means NULL for a nullable slot and raises otherwise. A non-null pointer must
// supply sqllen bytes, which are copied and bound as CHAR of that length.
void TFDBXSQLVAR::SetAsPointer(const void* p) {
  if (!p && IsNullable()) {
    SetIsNull(true);
    return;
  }
  if (!p) InvalidConversion();
  std::vector<char> copy(static_cast<const char*>(p), static_cast<const char*>(p) + std::max<int>(FData->sqllen, 0));
  Bind(SQL_TEXT, FData->sqllen, 0, copy.data());
}

void TFDBXSQLVAR::SetAsXSQLVAR(const XSQLVAR& source) {
  ForEachSameName([&](TFDBXSQLVAR& v) {
    XSQLVAR& x = *v.FData;
    // The source counts as null only when its nullable bit is set, it has an indicator, and that
    // indicator is -1.
    bool sourceNull = (source.sqltype & 1) && source.sqlind && *source.sqlind == -1;
    x.sqltype = source.sqltype;
    x.sqlscale = source.sqlscale;
    x.sqllen = source.sqllen;
    // VARYING copies its two-byte prefix as well; any other type copies at least one byte.
    size_t size = (source.sqltype & ~1) == SQL_VARYING ? static_cast<size_t>(source.sqllen) + 2
                                                        : static_cast<size_t>(std::max<int>(source.sqllen, 1));
    v.FBuffer.assign(size, 0);
    if (source.sqldata) std::memcpy(v.FBuffer.data(), source.sqldata, size);
    x.sqldata = v.FBuffer.data();
    // The indicator follows the copied type: present when its nullable bit is set, absent
    // otherwise.
    if (x.sqltype & 1) {
      v.FIndicator = sourceNull ? -1 : 0;
      x.sqlind = &v.FIndicator;
    } else {
      x.sqlind = nullptr;
    }
    v.FModified = true;
  });
}

void TFDBXSQLVAR::SetIsNullable(bool value) {
  // Nothing changes when the flag already matches; otherwise the bit and indicator change on every
  // same-named slot.
  if (value == IsNullable()) return;
  ForEachSameName([&](TFDBXSQLVAR& v) {
    XSQLVAR& x = *v.FData;
    if (value) {
      x.sqltype = static_cast<short>(x.sqltype | 1);
      v.FIndicator = 0;
      x.sqlind = &v.FIndicator;
    } else {
      x.sqltype = static_cast<short>(x.sqltype & ~1);
      x.sqlind = nullptr;
    }
  });
}

// ---- TFDBSQL ----

TFDBSQL::TFDBSQL(TObject* owner) {
  // The client library is checked before anything is built; the destructor skips all cleanup while
  // FClientOK is false.
  CheckFirebirdClient();
  FClientOK = true;
  FSQLParams = std::make_unique<TFDBXSQLDA>(this);
  FRecord = std::make_unique<TFDBXSQLDA>(this);
  // An owner that is a database or a transaction becomes the statement's own database or
  // transaction.
  if (owner && owner->Is<TFDBDatabase>()) SetDatabase(static_cast<TFDBDatabase*>(owner));
  if (owner && owner->Is<TFDBTransaction>()) SetTransaction(static_cast<TFDBTransaction*>(owner));
}

// Failures from Close and FreeHandle are swallowed, so destruction never throws.
TFDBSQL::~TFDBSQL() {
  if (!FClientOK) return;
  try {
    Close();
  } catch (...) {
  }
  try {
    FreeHandle();
  } catch (...) {
  }
}

// The statement handle was allocated on the previous attachment, so it is freed before the
// database changes.
void TFDBSQL::SetDatabase(TFDBDatabase* value) {
  if (value == Database()) return;
  FreeHandle();
  FBase.SetDatabase(value);
}

void TFDBSQL::SetTransaction(TFDBTransaction* value) {
  if (value == Transaction()) return;
  FBase.SetTransaction(value);
}

// The prepared handle and open cursor belong to the old text, so both are released first.
void TFDBSQL::SetSQL(const std::vector<String>& lines) {
  Close();
  FreeHandle();
  FSQL = lines;
}

// CR, LF and CRLF each end a line. "a\r\nb" gives {a, b}; a final line is kept only when
// non-empty, so "a\n\n" gives {a, ""}.
void TFDBSQL::SetSQLText(const String& text) {
  std::vector<String> lines;
  String line;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      lines.push_back(line);
      line.clear();
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  SetSQL(lines);
}

// Without a transaction the code is returned when raising is asked for, and 0 otherwise.
ISC_STATUS TFDBSQL::Call(ISC_STATUS errorCode, bool raiseError) const {
  if (!Transaction()) return raiseError ? errorCode : 0;
  return Transaction()->Call(errorCode, raiseError);
}

void TFDBSQL::CheckClosed() const {
  if (FOpen) RaiseClientError(fdbeSQLOpen);
}

void TFDBSQL::CheckOpen() const {
  if (!FOpen) RaiseClientError(fdbeSQLClosed);
}

void TFDBSQL::CheckValidStatement() const {
  FBase.CheckTransaction();
  if (!FHandle) RaiseClientError(fdbeInvalidStatementHandle);
}

RawByteString TFDBSQL::ProcessedSQLBytes() const {
  String text;
  // A single line is sent without a line break; several lines are each followed by CRLF.
  if (FProcessedSQL.size() == 1) {
    text = FProcessedSQL[0];
  } else {
    for (const String& line : FProcessedSQL) text += line + u"\r\n";
  }
  // The text goes in UTF-8 for a UTF8 attachment, otherwise in the ANSI code page.
  if (Database() && Database()->Charset() == TFDBCharset::charUTF8) return Utf16ToUtf8(text);
  return StringToAnsi(text);
}

void TFDBSQL::Describe(TFDBXSQLDA& da, bool input) {
  // The first describe uses the current slot count, and the server reports in sqld how many slots
  // it needs.
  auto describe = [&] {
    if (input)
      Call(FDB().isc_dsql_describe_bind(StatusVector(), &FHandle, SQLDA_VERSION1, da.Area()), true);
    else
      Call(FDB().isc_dsql_describe(StatusVector(), &FHandle, SQLDA_VERSION1, da.Area()), true);
  };
  describe();
  int32_t reported = da.Area()->sqld;
  // More columns than slots: the area grows, the names erased by SetCount are restored, and the
  // describe runs again into the larger area.
  if (reported > da.Area()->sqln) {
    std::vector<String> names = da.FNames;
    da.SetCount(reported);
    for (size_t i = 0; i < names.size(); ++i) da.AddName(names[i], static_cast<int32_t>(i));
    describe();
  } else if (reported == 0) {
    da.SetCount(0);
    return;
  } else if (reported < da.FCount) {
    da.FCount = reported;
    da.Area()->sqln = da.Area()->sqld = static_cast<short>(reported);
  }
  da.AllocateBuffers();
}

void TFDBSQL::PrepareHandle() {
  RawByteString text = ProcessedSQLBytes();
  // The statement is prepared with the database's dialect; Database() is non-null here because
  // Prepare checks it first.
  Call(FDB().isc_dsql_prepare(StatusVector(), FBase.TRHandle(), &FHandle, 0, text.c_str(),
                              static_cast<unsigned short>(Database()->SQLDialect()), nullptr),
       true);
}

void TFDBSQL::Prepare() {
  // A prepared statement is reused as is; SetSQL and FreeHandle clear FPrepared so the next use
  // prepares again.
  if (FPrepared) return;
  CheckClosed();
  FBase.CheckDatabase();
  FBase.CheckTransaction();
  // The same check runs again after processing, because rewriting the text can change its first
  // line.
  if (FSQL.empty() || FSQL[0].empty()) RaiseClientError(fdbeEmptyQuery);
  std::vector<String> names;
  if (ParamCheck) {
    TFDBProcessedSQL p = ProcessParamNames(FSQL, GenerateParamNames);
    names = std::move(p.Names);
    FProcessedSQL.clear();
    String line;
    for (size_t i = 0; i < p.Text.size(); ++i) {
      // The processed text is split back at CRLF only. Every line ends with CRLF, so each is
      // pushed there and the leftover line is usually empty.
      if (p.Text[i] == u'\r' && i + 1 < p.Text.size() && p.Text[i + 1] == u'\n') {
        FProcessedSQL.push_back(line);
        line.clear();
        ++i;
      } else {
        line += p.Text[i];
      }
    }
    if (!line.empty()) FProcessedSQL.push_back(line);
  } else {
    FProcessedSQL = FSQL;
  }
  if (FProcessedSQL.empty() || FProcessedSQL[0].empty()) RaiseClientError(fdbeEmptyQuery);
  // The parameter count is the number of markers found, 0 when parameter checking is off.
  FSQLParams->SetCount(static_cast<int32_t>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) FSQLParams->AddName(names[i], static_cast<int32_t>(i));
  // A statement that did not prepare is dropped, its status ignored.
  TScopeExit dropOnFailure([this] {
    if (FHandle) {
      ISC_STATUS_ARRAY ignored;
      FDB().isc_dsql_free_statement(ignored, &FHandle, DSQL_drop);
      FHandle = 0;
    }
    FSQLParams->SetCount(0);
    FRecord->SetCount(0);
  });
  Call(FDB().isc_dsql_alloc_statement2(StatusVector(), FBase.DBHandle(), &FHandle), true);
  PrepareHandle();
  char item = isc_info_sql_stmt_type;
  char reply[8] = {};
  Call(FDB().isc_dsql_sql_info(StatusVector(), &FHandle, 1, &item, sizeof(reply), reply), true);
  if (reply[0] != isc_info_sql_stmt_type) RaiseClientError(fdbeUnknownError);
  // The reply holds the item byte, a two-byte length, then the value, read over at most four
  // bytes.
  size_t n = static_cast<size_t>(FDBVaxInteger(reply + 1, 2));
  FSQLType = static_cast<TFDBSQLTypes>(FDBVaxInteger(reply + 3, std::min<size_t>(n, 4)));
  // Blob segment statements and start-transaction statements are refused; the handle is freed
  // before the error.
  if (FSQLType == SQLGetSegment || FSQLType == SQLPutSegment || FSQLType == SQLStartTransaction) {
    FreeHandle();
    RaiseClientError(fdbeNotPermitted);
  }
  // Only types in this range are described; any other leaves both descriptors empty.
  if (FSQLType != SQLUnknown && FSQLType < 14) {
    if (FSQLParams->Count() > 0) Describe(*FSQLParams, true);
    if (FSQLType == SQLSelect || FSQLType == SQLExecProcedure || FSQLType == SQLSelectForUpdate) {
      // The record starts with one slot; Describe grows it to the real column count.
      FRecord->SetCount(1);
      Describe(*FRecord, false);
    } else {
      FRecord->SetCount(0);
    }
  } else {
    FRecord->SetCount(0);
  }
  // Dismissed only after every step succeeded; any earlier failure drops the handle and empties
  // both descriptors.
  dropOnFailure.Dismiss();
  FPrepared = true;
}

void TFDBSQL::ExecQuery() {
  CheckClosed();
  if (!FPrepared) Prepare();
  CheckValidStatement();
  switch (FSQLType) {
    case SQLSelect:
      // A SELECT opens a cursor without fetching; with GoToFirstRecordOnExecute set, the first row
      // is fetched at once.
      Call(FDB().isc_dsql_execute2(StatusVector(), FBase.TRHandle(), &FHandle, SQLDA_VERSION1,
                                   FSQLParams->AsXSQLDA(), nullptr),
           true);
      FOpen = true;
      FBof = true;
      FEof = false;
      FRecordCount = 0;
      if (GoToFirstRecordOnExecute) Next();
      break;
    case SQLExecProcedure: {
      auto run = [&] {
        return FDB().isc_dsql_execute2(StatusVector(), FBase.TRHandle(), &FHandle, SQLDA_VERSION1,
                                       FSQLParams->AsXSQLDA(), FRecord->AsXSQLDA());
      };
      // A failed procedure run is retried once after preparing the handle again, except on a lock
      // conflict, which raises at once.
      if (run()) {
        if (StatusErrorCode() == fdbStatusLockConflict) RaiseStatusError();
        PrepareHandle();
        if (run()) RaiseStatusError();
      }
      FOpen = true;
      // The procedure's row counts only when there are outputs and the first one is not null.
      if (FRecord->Count() == 0 || (*FRecord)[0].IsNull()) {
        FBof = FEof = true;
        FRecordCount = 0;
      } else {
        FBof = FEof = false;
        FRecordCount = 1;
      }
      break;
    }
    default:
      // Any other statement runs without output and does not open the statement.
      Call(FDB().isc_dsql_execute(StatusVector(), FBase.TRHandle(), &FHandle, SQLDA_VERSION1, FSQLParams->AsXSQLDA()),
           true);
      break;
  }
}

TFDBXSQLDA* TFDBSQL::Next() {
  // After the end, further calls return null without touching the server.
  if (FEof) return nullptr;
  CheckOpen();
  if (FSQLType == SQLSelect) {
    ISC_STATUS code = FDB().isc_dsql_fetch(StatusVector(), &FHandle, SQLDA_VERSION1, FRecord->AsXSQLDA());
    // Code 100 means no more rows; a cursor error is treated as the end as well.
    if (code == 100 || (code && StatusVectorHasCode({fdbStatusDsqlCursorErr}))) {
      FEof = true;
      return nullptr;
    }
    if (code) {
      // Keep the server's status: closing may overwrite the vector.
      ISC_STATUS_ARRAY saved;
      std::memcpy(saved, StatusVector(), sizeof(saved));
      try {
        Close();
      } catch (...) {
      }
      std::memcpy(StatusVector(), saved, sizeof(saved));
      RaiseStatusError();
    }
  } else if (FSQLType == SQLExecProcedure) {
    // The output row of an executed procedure is the current record already.
    FEof = true;
    return nullptr;
  } else {
    return nullptr;
  }
  // Only a fetched row advances the count and leaves the before-first state.
  ++FRecordCount;
  FBof = false;
  return FRecord.get();
}

void TFDBSQL::Close() {
  // Only an open SELECT cursor is closed on the server; other statements have nothing to release.
  if (FOpen && FSQLType == SQLSelect && FHandle) {
    ISC_STATUS code = FDB().isc_dsql_free_statement(StatusVector(), &FHandle, DSQL_close);
    // A handle that is already invalid or a cursor already closed counts as closed. Any other
    // failure resets the state before raising, so the statement is never left marked open.
    if (code && !StatusVectorHasCode({fdbStatusBadStmtHandle, fdbStatusCursorClosed})) {
      FEof = FBof = FOpen = false;
      FRecordCount = 0;
      RaiseStatusError();
    }
  }
  FEof = FBof = FOpen = false;
  FRecordCount = 0;
}

void TFDBSQL::FreeHandle() {
  // Both descriptors are emptied before the drop, so no slot outlives the handle.
  FSQLParams->SetCount(0);
  FRecord->SetCount(0);
  bool failed = false;
  if (FHandle) {
    ISC_STATUS code = FDB().isc_dsql_free_statement(StatusVector(), &FHandle, DSQL_drop);
    // An invalid handle is not an error here; the local state is reset before any error is raised.
    failed = code && StatusErrorCode() != fdbStatusBadStmtHandle;
  }
  FPrepared = false;
  FHandle = 0;
  if (failed) RaiseStatusError();
}

TFDBXSQLVAR& TFDBSQL::Fields(int32_t index) {
  // The error reports the index as text, so it reads like a missing field name.
  if (index < 0 || index >= FRecord->Count()) RaiseClientError(fdbeFieldNotFound, {Variant(IntToStr(index))});
  return (*FRecord)[index];
}

int32_t TFDBSQL::FieldIndex(const String& name) const {
  TFDBXSQLVAR* v = FRecord->FindVar(name);
  // -1 marks a name that is not found, in place of the error FieldByName raises.
  return v ? v->Index() : -1;
}

TFDBXSQLVAR& TFDBSQL::FieldByName(const String& name) {
  TFDBXSQLVAR* v = FRecord->FindVar(name);
  if (!v) RaiseClientError(fdbeFieldNotFound, {Variant(name)});
  return *v;
}

TFDBXSQLDA& TFDBSQL::Params() {
  // Reading the parameters prepares the statement first, so their names and types come from the
  // server's description.
  if (!FPrepared) Prepare();
  return *FSQLParams;
}

TFDBXSQLVAR& TFDBSQL::ParamByName(const String& name) {
  if (!FPrepared) Prepare();
  return FSQLParams->ByName(name);
}

String TFDBSQL::Plan() {
  if (!FPrepared) return {};
  // The plan is asked for only for these statement types; others get an empty text.
  if (FSQLType != SQLSelect && FSQLType != SQLUpdate && FSQLType != SQLDelete && FSQLType != SQLSelectForUpdate)
    return {};
  char item = isc_info_sql_get_plan;
  std::vector<char> reply(16384, 0);
  Call(FDB().isc_dsql_sql_info(StatusVector(), &FHandle, 1, &item, static_cast<short>(reply.size()), reply.data()),
       true);
  if (reply[0] != isc_info_sql_get_plan) RaiseClientError(fdbeCantRetrievePlan);
  // The two-byte length is clamped to the reply buffer, and each byte widens to one UTF-16 unit.
  size_t n = static_cast<size_t>(static_cast<uint16_t>(FDBVaxInteger(reply.data() + 1, 2)));
  n = std::min(n, reply.size() - 3);
  String text;
  for (size_t i = 0; i < n; ++i) text += static_cast<char16_t>(static_cast<uint8_t>(reply[3 + i]));
  return Trim(text);
}

// -1 means not prepared, an unexpected reply, or a type without a count; counts are read at
// positions fixed for each statement type.
int32_t TFDBSQL::RowsAffected() {
  if (!FPrepared) return -1;
  char item = isc_info_sql_records;
  char reply[64] = {};
  Call(FDB().isc_dsql_sql_info(StatusVector(), &FHandle, 1, &item, sizeof(reply), reply), true);
  if (reply[0] != isc_info_sql_records) return -1;
  switch (FSQLType) {
    case SQLInsert: return FDBVaxInteger(reply + 27, 4);
    case SQLUpdate: return FDBVaxInteger(reply + 6, 4);
    case SQLDelete: return FDBVaxInteger(reply + 13, 4);
    default: return -1;
  }
}

String TFDBSQL::UniqueRelationName() const {
  // The name is offered only for a prepared SELECT; AllocateBuffers has cleared it when the
  // columns come from several relations.
  if (FPrepared && FSQLType == SQLSelect) return FRecord->UniqueRelationName();
  return {};
}

}  // namespace olvarn
