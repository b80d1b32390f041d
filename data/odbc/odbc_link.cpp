/*
 * Runs ADO-style data access over unixODBC: it maps ODBC SQL types to ADO type codes, converts
 * TAdoValue values, quotes ODBC connection-string values, finds installed driver libraries, and
 * implements IAdoLink and IAdoRowset on ODBC handles. All links share one process-wide environment
 * handle, and each TOdbcLink owns one connection handle between Open and Close. Execute and
 * OpenSchema allocate a TOdbcStatement that either moves into a TOdbcRowset, which fetches rows
 * and reads every column into a TAdoValue, or is freed on leaving scope. Failed calls pass through
 * CheckRC and RaiseDiag, and NewAdoLink goes through a replaceable, mutex-guarded factory.
 */
#include "data/odbc/odbc_link.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/scope_exit.h"

namespace olvarn::odbc {

// The wide-character calls receive char16_t buffers through reinterpret_cast (W, Diagnostics, the
// column-name buffers), which only holds when SQLWCHAR is two bytes.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager must use 2-byte wide characters");

// ---- types ------------------------------------------------------------------------------

uint16_t AdoTypeOfSQLType(int sqlType) {
  // A type not listed maps to adEmpty, which TOdbcRowset::Read handles in its default branch, so
  // such a column is read as wide text.
  switch (sqlType) {
    case SQL_CHAR: return adChar;
    case SQL_VARCHAR: return adVarChar;
    case SQL_LONGVARCHAR: return adLongVarChar;
    case SQL_WCHAR: return adWChar;
    case SQL_WVARCHAR: return adVarWChar;
    case SQL_WLONGVARCHAR: return adLongVarWChar;
    case SQL_DECIMAL: return adDecimal;
    case SQL_NUMERIC: return adNumeric;
    case SQL_SMALLINT: return adSmallInt;
    case SQL_INTEGER: return adInteger;
    case SQL_REAL: return adSingle;
    case SQL_FLOAT:
    case SQL_DOUBLE: return adDouble;
    case SQL_BIT: return adBoolean;
    case SQL_TINYINT: return adTinyInt;
    case SQL_BIGINT: return adBigInt;
    case SQL_BINARY: return adBinary;
    case SQL_VARBINARY: return adVarBinary;
    case SQL_LONGVARBINARY: return adLongVarBinary;
    case SQL_DATE:
    case SQL_TYPE_DATE: return adDBDate;
    case SQL_TIME:
    case SQL_TYPE_TIME:
    case -154:  // SQL Server time
      return adDBTime;
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP:
    case -155:  // SQL Server datetimeoffset
      return adDBTimeStamp;
    case SQL_GUID: return adGUID;
    case -150:  // SQL Server sql_variant
      return adVariant;
    default: return adEmpty;
  }
}

// ---- values -----------------------------------------------------------------------------

namespace {

// Trims the text and turns commas into dots before strtod, so " 1,5 " gives 1.5; the whole rest
// must be consumed, so "1.5x" and an empty text return false.
bool ParseDecimal(const String& text, double& out) {
  std::string s = U8(Trim(text));
  for (char& c : s)
    if (c == ',') c = '.';
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end && *end == 0;
}

}  // namespace

// Currency holds a raw value scaled by 10000 and is rounded to nearest, halves away from zero: raw
// 25000 is 2.5 and gives 3. Bytes cannot convert and fall through to the throw after the switch.
int64_t TAdoValue::AsInt64() const {
  switch (kind) {
    case vkNull: return 0;
    case vkBool:
    case vkInt: return I;
    case vkCurrency: return static_cast<int64_t>(std::llround(static_cast<double>(I) / 10000.0));
    case vkFloat:
    case vkDate: return static_cast<int64_t>(std::llround(F));
    case vkText: {
      String t = Trim(S);
      std::string s = U8(t);
      char* end = nullptr;
      // errno is cleared so an out-of-range integer is caught: "99999999999999999999" sets ERANGE,
      // then goes the decimal way, where 1e20 is over the 9.2e18 bound kept below int64's limit,
      // and the text is refused.
      errno = 0;
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (!s.empty() && end && *end == 0 && errno == 0) return v;
      double d;
      // The fallback takes decimal text, so "12,6" becomes 12.6 and rounds to 13.
      if (ParseDecimal(t, d) && std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(std::llround(d));
      throw EConvertError(Format(u"'%s' is not a valid integer value", {S}));
    }
    case vkBytes: break;
  }
  throw EConvertError(u"Could not convert variant of type (Array Byte) into type (Int64)");
}

// Text goes through ParseDecimal, comma or dot alike; no finiteness check is made here, unlike
// AsInt64.
double TAdoValue::AsFloat() const {
  switch (kind) {
    case vkNull: return 0;
    case vkBool:
    case vkInt: return static_cast<double>(I);
    case vkCurrency: return static_cast<double>(I) / 10000.0;
    case vkFloat:
    case vkDate: return F;
    case vkText: {
      double d;
      if (ParseDecimal(S, d)) return d;
      throw EConvertError(Format(u"'%s' is not a valid floating point value", {S}));
    }
    case vkBytes: break;
  }
  throw EConvertError(u"Could not convert variant of type (Array Byte) into type (Double)");
}

// Bytes become one UTF-16 unit per byte, with no decoding; null gives an empty text, so null and
// empty text read alike here.
String TAdoValue::AsText() const {
  switch (kind) {
    case vkNull: return {};
    case vkBool: return I ? u"True" : u"False";
    case vkInt: return IntToStr(I);
    case vkCurrency: return CurrToStr(Currency::FromRaw(I));
    case vkFloat: return FloatToStr(F);
    case vkDate: return DateTimeToStr(F);
    case vkText: return S;
    case vkBytes: return String(B.begin(), B.end());
  }
  return {};
}

// ---- connection strings -----------------------------------------------------------------

String OdbcQuoteValue(StringView value) {
  // A value without ; { } and without a leading or trailing space goes out as it is, the empty one
  // included; any other is braced with each } doubled, so x}y becomes {x}}y} and " lead" becomes {
  // lead}.
  bool plain = value.find_first_of(u";{}") == StringView::npos &&
               (value.empty() || (value.front() != u' ' && value.back() != u' '));
  if (plain) return String(value);
  String r = u"{";
  for (char16_t c : value) {
    r += c;
    if (c == u'}') r += u'}';
  }
  return r + u"}";
}

// Returns the driver library's path, or empty when nothing opens. odbcinst's answer wins; without
// a Driver= line from it, debianFile is used. A bare file name is looked for in the listed library
// directories, the first that opens for reading being returned; a path starting with / is returned
// only if it opens.
std::string OdbcDriverPath(const std::string& driverName, const std::string& debianFile) {
  std::string file;
  // odbcinst's own reading of the installed drivers.
  std::string cmd = "odbcinst -q -d -n '" + driverName + "' 2>/dev/null";
  // The name sits between single quotes in a shell command, so a name holding a quote is never put
  // to the shell and debianFile is used instead.
  if (driverName.find('\'') == std::string::npos) {
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[1024];
      while (std::fgets(line, sizeof line, p)) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.pop_back();
        // 7 is the length of "Driver="; a later matching line overwrites an earlier one.
        if (l.rfind("Driver=", 0) == 0) file = l.substr(7);
      }
      ::pclose(p);
    }
  }
  if (file.empty()) file = debianFile;
  if (file.empty()) return {};
  if (file[0] != '/') {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc/", "/usr/lib/aarch64-linux-gnu/odbc/", "/usr/lib/odbc/",
                            "/usr/local/lib/odbc/"}) {
      std::string path = std::string(dir) + file;
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return path;
      }
    }
    return {};
  }
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    std::fclose(f);
    return file;
  }
  return {};
}

// ---- unixODBC -----------------------------------------------------------------------------

namespace {

// The wide ODBC calls take non-const buffers, so callers copy the text into a local String first
// and pass that.
SQLWCHAR* W(String& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// Reads up to 20 diagnostic records, stopping at the first that cannot be read, and joins them as
// "[SQLSTATE] message" with CRLF between. Only the first record fills firstState and firstNative;
// with no record the text is empty and both are left as they were.
String Diagnostics(SQLSMALLINT handleType, SQLHANDLE handle, std::string& firstState, int32_t& firstNative) {
  String text;
  for (SQLSMALLINT rec = 1; rec <= 20; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR msg[2048];
    SQLSMALLINT len = 0;
    SQLRETURN r = SQLGetDiagRecW(handleType, handle, rec, state, &native, msg, 2048, &len);
    if (!SQL_SUCCEEDED(r)) break;
    // len is the whole message length even when it was cut to the 2048-unit buffer, one unit of
    // which holds the terminator.
    if (len > 2047) len = 2047;
    String s(reinterpret_cast<const char16_t*>(state), 5);
    if (rec == 1) {
      firstState = U8(s);
      firstNative = native;
    }
    if (!text.empty()) text += u"\r\n";
    text += u"[" + s + u"] " + String(reinterpret_cast<const char16_t*>(msg), static_cast<size_t>(len));
  }
  return text;
}

// The link is gone when the SQLSTATE is of class 08, when the server ended the
// session (57P01 to 57P03), or when the driver reports the connection dead.
bool LinkLost(const std::string& state, SQLHDBC dbc) {
  if (state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03") return true;
  // Without a connection handle only the SQLSTATE can tell; a failing attribute query counts as
  // alive.
  if (!dbc) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  return SQL_SUCCEEDED(SQLGetConnectAttrW(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE;
}

// With no handle or no diagnostics the text is "<operation> failed", e.g. "SQLFetch failed". A
// lost link raises ESDBLostConnexion instead of EOdbcError, which carries the first SQLSTATE and
// native code. Leaving dbc null limits the lost-link test to the SQLSTATE.
[[noreturn]] void RaiseDiag(SQLSMALLINT handleType, SQLHANDLE handle, const char16_t* operation,
                            SQLHDBC dbc = SQL_NULL_HDBC) {
  std::string state;
  int32_t native = 0;
  String text = handle ? Diagnostics(handleType, handle, state, native) : String();
  if (text.empty()) text = String(operation) + u" failed";
  if (LinkLost(state, dbc)) throw stdsdb::ESDBLostConnexion(text);
  throw EOdbcError(text, state, native);
}

void CheckRC(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle, const char16_t* operation,
             SQLHDBC dbc = SQL_NULL_HDBC) {
  // SQL_SUCCESS_WITH_INFO passes as success and SQL_NO_DATA is not treated as an error; any other
  // code raises.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) RaiseDiag(handleType, handle, operation, dbc);
}

// The environment is shared by every link of the process.
SQLHENV Environment() {
  // The lambda runs once, on first use, and C++ makes that initialisation thread-safe; if it
  // throws, the next call tries again. The ODBC version is set on the environment before any
  // connection handle is allocated from it, as ODBC requires.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e)))
      throw EOdbcError(u"The ODBC driver manager could not be initialised", "", 0);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// Bad date or time parts become 0 instead of raising. The fraction is in nanoseconds and becomes
// milliseconds capped at 999. For a negative day the time is subtracted, so it still adds to the
// distance from day 0: day -1 at 06:00 gives -1.25.
TDateTime FromTimestamp(const SQL_TIMESTAMP_STRUCT& t) {
  TDateTime d = 0, tm = 0;
  if (!TryEncodeDate(t.year, t.month, t.day, d)) d = 0;
  int ms = static_cast<int>(t.fraction / 1000000);
  if (!TryEncodeTime(t.hour, t.minute, t.second, ms > 999 ? 999 : ms, tm)) tm = 0;
  return d < 0 ? d - tm : d + tm;
}

SQL_TIMESTAMP_STRUCT ToTimestamp(TDateTime v) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(v, y, mo, d, h, mi, s, ms);
  SQL_TIMESTAMP_STRUCT t{};
  t.year = static_cast<SQLSMALLINT>(y);
  t.month = static_cast<SQLUSMALLINT>(mo);
  t.day = static_cast<SQLUSMALLINT>(d);
  t.hour = static_cast<SQLUSMALLINT>(h);
  t.minute = static_cast<SQLUSMALLINT>(mi);
  t.second = static_cast<SQLUSMALLINT>(s);
  // Milliseconds go back to the nanosecond fraction: 250 ms becomes 250000000.
  t.fraction = static_cast<SQLUINTEGER>(ms) * 1000000u;
  return t;
}

// A statement handle of a connection, allocated when made and freed once when
// its owner ends (a rowset it is handed to, or the scope); never raises.
class TOdbcStatement {
 public:
  // CheckRC raises if the allocation fails, so a constructed statement always holds a handle until
  // it is moved from.
  explicit TOdbcStatement(SQLHDBC dbc) {
    CheckRC(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &FStmt), SQL_HANDLE_DBC, dbc, u"SQLAllocHandle", dbc);
  }
  ~TOdbcStatement() {
    if (FStmt) SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
  }
  // The source is left null, so only the new owner frees the handle; assignments are deleted so a
  // held handle is never overwritten.
  TOdbcStatement(TOdbcStatement&& other) noexcept : FStmt(std::exchange(other.FStmt, SQLHSTMT{})) {}
  TOdbcStatement(const TOdbcStatement&) = delete;
  TOdbcStatement& operator=(const TOdbcStatement&) = delete;
  TOdbcStatement& operator=(TOdbcStatement&&) = delete;
  operator SQLHSTMT() const { return FStmt; }

 private:
  SQLHSTMT FStmt = SQL_NULL_HSTMT;
};

// Wraps an executed statement as a forward cursor. The constructor describes every column and
// fetches the first row, so Eof and Value are valid at once; Value returns references into
// FValues, which the next MoveNext overwrites.
class TOdbcRowset : public IAdoRowset {
 public:
  // Takes the statement (freed with the rowset).
  explicit TOdbcRowset(TOdbcStatement&& stmt) : FStmt(std::move(stmt)) {
    SQLSMALLINT n = 0;
    CheckRC(SQLNumResultCols(FStmt, &n), SQL_HANDLE_STMT, FStmt, u"SQLNumResultCols");
    FNames.resize(n);
    FTypes.resize(n);
    FValues.resize(n);
    for (SQLSMALLINT i = 0; i < n; ++i) {
      SQLWCHAR name[512];
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      CheckRC(SQLDescribeColW(FStmt, static_cast<SQLUSMALLINT>(i + 1), name, 512, &len, &type, &size, &digits,
                              &nullable),
              SQL_HANDLE_STMT, FStmt, u"SQLDescribeCol");
      // len reports the full name length even when it was cut to the buffer, so it is clamped
      // before copying.
      if (len > 511) len = 511;
      FNames[i] = String(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(len));
      FTypes[i] = AdoTypeOfSQLType(type);
    }
    MoveNext();
  }
  // The cursor is closed here, and FStmt's destructor frees the handle after this body, as members
  // are destroyed after it.
  ~TOdbcRowset() override { SQLCloseCursor(FStmt); }
  int FieldCount() const override { return static_cast<int>(FNames.size()); }
  String FieldName(int index) const override { return FNames.at(index); }
  uint16_t FieldType(int index) const override { return FTypes.at(index); }
  const TAdoValue& Value(int index) const override { return FValues.at(index); }
  bool Eof() const override { return FEof; }
  void MoveNext() override {
    if (FEof) return;
    SQLRETURN rc = SQLFetch(FStmt);
    if (rc == SQL_NO_DATA) {
      FEof = true;
      return;
    }
    CheckRC(rc, SQL_HANDLE_STMT, FStmt, u"SQLFetch");
    // Columns are read in ascending order, the order SQLGetData allows in general.
    for (size_t i = 0; i < FValues.size(); ++i) Read(static_cast<SQLUSMALLINT>(i + 1), FTypes[i], FValues[i]);
  }

 private:
  // The C type asked for follows the ADO type from the column description: integers as 64-bit,
  // booleans as bit, floats as double, dates and times as a timestamp, binaries and everything
  // else in chunks. On NULL, kind is vkNull and the other fields carry no meaning.
  void Read(SQLUSMALLINT col, uint16_t type, TAdoValue& v) {
    SQLLEN ind = 0;
    SQLRETURN rc;
    switch (type) {
      case adSmallInt:
      case adInteger:
      case adTinyInt:
      case adBigInt: {
        SQLBIGINT x = 0;
        rc = SQLGetData(FStmt, col, SQL_C_SBIGINT, &x, sizeof x, &ind);
        CheckRC(rc, SQL_HANDLE_STMT, FStmt, u"SQLGetData");
        v.kind = ind == SQL_NULL_DATA ? TAdoValue::vkNull : TAdoValue::vkInt;
        v.I = x;
        return;
      }
      case adBoolean: {
        unsigned char x = 0;
        rc = SQLGetData(FStmt, col, SQL_C_BIT, &x, sizeof x, &ind);
        CheckRC(rc, SQL_HANDLE_STMT, FStmt, u"SQLGetData");
        v.kind = ind == SQL_NULL_DATA ? TAdoValue::vkNull : TAdoValue::vkBool;
        v.I = x ? 1 : 0;
        return;
      }
      case adSingle:
      case adDouble: {
        double x = 0;
        rc = SQLGetData(FStmt, col, SQL_C_DOUBLE, &x, sizeof x, &ind);
        CheckRC(rc, SQL_HANDLE_STMT, FStmt, u"SQLGetData");
        v.kind = ind == SQL_NULL_DATA ? TAdoValue::vkNull : TAdoValue::vkFloat;
        v.F = x;
        return;
      }
      case adDBDate:
      case adDBTime:
      case adDBTimeStamp: {
        SQL_TIMESTAMP_STRUCT t{};
        rc = SQLGetData(FStmt, col, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind);
        CheckRC(rc, SQL_HANDLE_STMT, FStmt, u"SQLGetData");
        v.kind = ind == SQL_NULL_DATA ? TAdoValue::vkNull : TAdoValue::vkDate;
        // A time column gets the date 1899-12-30, day 0 of TDateTime, so the value is only the
        // fraction of the day: 14:30 gives 0.6041666.
        if (type == adDBTime) t.year = 1899, t.month = 12, t.day = 30;
        v.F = ind == SQL_NULL_DATA ? 0 : FromTimestamp(t);
        return;
      }
      case adBinary:
      case adVarBinary:
      case adLongVarBinary: {
        v.B.clear();
        char buf[8192];
        for (;;) {
          // SQL_SUCCESS_WITH_INFO means the buffer was filled and more remains; SQL_SUCCESS ends
          // the value, and SQL_NO_DATA after the whole value stops the loop too.
          rc = SQLGetData(FStmt, col, SQL_C_BINARY, buf, sizeof buf, &ind);
          if (rc == SQL_NO_DATA) break;
          CheckRC(rc, SQL_HANDLE_STMT, FStmt, u"SQLGetData");
          if (ind == SQL_NULL_DATA) {
            v.kind = TAdoValue::vkNull;
            return;
          }
          // ind is the bytes still to come, or SQL_NO_TOTAL; anything larger than the buffer means
          // the buffer was filled.
          size_t got = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(sizeof buf)) ? sizeof buf
                                                                                     : static_cast<size_t>(ind);
          v.B.append(buf, got);
          if (rc == SQL_SUCCESS) break;
        }
        v.kind = TAdoValue::vkBytes;
        return;
      }
      default: {
        v.S.clear();
        char16_t buf[4096];
        for (;;) {
          rc = SQLGetData(FStmt, col, SQL_C_WCHAR, buf, sizeof buf, &ind);
          if (rc == SQL_NO_DATA) break;
          CheckRC(rc, SQL_HANDLE_STMT, FStmt, u"SQLGetData");
          if (ind == SQL_NULL_DATA) {
            v.kind = TAdoValue::vkNull;
            return;
          }
          // The driver ends each chunk with a NUL and ind counts bytes, so a full 8192-byte buffer
          // holds 4095 characters: a 10000-character value comes as 4095, 4095 and 1810.
          size_t chars = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                             ? sizeof buf / 2 - 1
                             : static_cast<size_t>(ind) / 2;
          v.S.append(buf, chars);
          if (rc == SQL_SUCCESS) break;
        }
        v.kind = TAdoValue::vkText;
        return;
      }
    }
  }

  TOdbcStatement FStmt;
  std::vector<String> FNames;
  std::vector<uint16_t> FTypes;
  // One slot per column, refilled on each fetch.
  std::vector<TAdoValue> FValues;
  bool FEof = false;
};

// The buffers of the bound parameters live until the statement has run.
struct TBoundParam {
  SQLLEN Ind = 0;
  int64_t I = 0;
  double F = 0;
  SQL_TIMESTAMP_STRUCT T{};
  String S;
  RawByteString B;
};

// FDbc is null while closed; Open, Close, IsOpen and NeedOpen all go by it.
class TOdbcLink : public IAdoLink {
 public:
  ~TOdbcLink() override {
    try {
      // Any exception from Close is swallowed so destruction never throws.
      Close();
    } catch (...) {
    }
  }
  // Takes effect at the next Open only, as the login timeout; zero or less leaves the driver's
  // default.
  void SetConnectionTimeout(int32_t seconds) override { FConnectionTimeout = seconds; }
  // Applied to each statement Execute makes, when above zero; 30 seconds until set.
  void SetCommandTimeout(int32_t seconds) override { FCommandTimeout = seconds; }
  int32_t CommandTimeout() const override { return FCommandTimeout; }
  // Stored either way; applied at once when open, otherwise by the next Open.
  void SetIsolationLevel(int32_t adoLevel) override {
    FIsolation = adoLevel;
    if (FDbc) ApplyIsolation();
  }
  void SetConnectionString(const String& text) override { FConnectionString = text; }
  const String& ConnectionString() const override { return FConnectionString; }

  // Reopening first closes the current connection, rolling back an open transaction. The login
  // timeout is set only when positive, and the driver is never allowed to prompt.
  void Open() override {
    Close();
    SQLHENV env = Environment();
    SQLHDBC dbc = SQL_NULL_HDBC;
    CheckRC(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, u"SQLAllocHandle");
    if (FConnectionTimeout > 0)
      SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(FConnectionTimeout)), 0);
    String cs = FConnectionString;
    SQLWCHAR out[2048];
    SQLSMALLINT outLen = 0;
    SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(cs), static_cast<SQLSMALLINT>(cs.size()), out, 2048, &outLen,
                                     SQL_DRIVER_NOPROMPT);
    // Diagnostics are read before the handle is freed, since they belong to it; this failure never
    // counts as a lost link.
    if (!SQL_SUCCEEDED(rc)) {
      std::string state;
      int32_t native = 0;
      String text = Diagnostics(SQL_HANDLE_DBC, dbc, state, native);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      if (text.empty()) text = u"SQLDriverConnect failed";
      throw EOdbcError(text, state, native);
    }
    FDbc = dbc;
    FInTransaction = false;
    // If ApplyIsolation raises, the guard closes and frees the new connection, leaving the link
    // closed; Dismiss keeps it open on success.
    TScopeExit closeOnFailure([this] { Close(); });
    if (FIsolation > 0) ApplyIsolation();
    closeOnFailure.Dismiss();
  }
  void Close() override {
    // A closed link makes Close return at once, so a second Close does nothing more.
    if (!FDbc) return;
    // Results of the rollback and disconnect calls are not checked, so Close raises nothing from
    // the driver.
    if (FInTransaction) SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK);
    FInTransaction = false;
    // A driver refuses to disconnect while its transaction is open (25000):
    // the rollback is asked again, then the disconnect.
    if (!SQL_SUCCEEDED(SQLDisconnect(FDbc))) {
      SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK);
      SQLDisconnect(FDbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
    FDbc = SQL_NULL_HDBC;
  }
  bool IsOpen() const override { return FDbc != SQL_NULL_HDBC; }

  // Switching autocommit off starts the transaction; FInTransaction tells Close to roll it back.
  // The result is always 1.
  int32_t BeginTrans() override {
    NeedOpen();
    CheckRC(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_HANDLE_DBC, FDbc, u"BeginTrans", FDbc);
    FInTransaction = true;
    return 1;
  }
  void CommitTrans() override { EndTran(SQL_COMMIT); }
  void RollbackTrans() override { EndTran(SQL_ROLLBACK); }

  // Runs one statement text with input parameters bound in order. A static cursor is asked for
  // only when rows are wanted with a client cursor. With rows wanted, the statement moves into the
  // rowset; nullptr comes back when no result has columns or none are wanted.
  std::unique_ptr<IAdoRowset> Execute(const String& sql, const std::vector<TAdoParameter>& params, bool wantRows,
                                      bool clientCursor) override {
    NeedOpen();
    TOdbcStatement stmt(FDbc);
    if (FCommandTimeout > 0)
      SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(FCommandTimeout)), 0);
    if (wantRows && clientCursor)
      SQLSetStmtAttrW(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
    // Sized once before binding: the driver holds pointers into these elements, which a
    // reallocation would move.
    std::vector<TBoundParam> bound(params.size());
    for (size_t i = 0; i < params.size(); ++i) Bind(stmt, static_cast<SQLUSMALLINT>(i + 1), params[i], bound[i]);
    String text = sql;
    SQLRETURN rc = SQLExecDirectW(stmt, W(text), static_cast<SQLINTEGER>(text.size()));
    // SQL_NO_DATA from the execution, as an UPDATE or DELETE that touched no row gives, is not an
    // error.
    if (rc != SQL_NO_DATA) CheckRC(rc, SQL_HANDLE_STMT, stmt, u"SQLExecDirect", FDbc);
    if (wantRows) {
      // The first result that has columns.
      for (;;) {
        SQLSMALLINT n = 0;
        // Results without columns, such as row counts of earlier statements in the batch, are
        // skipped.
        SQLNumResultCols(stmt, &n);
        if (n > 0) return std::make_unique<TOdbcRowset>(std::move(stmt));
        SQLRETURN m = SQLMoreResults(stmt);
        if (m == SQL_NO_DATA) break;
        CheckRC(m, SQL_HANDLE_STMT, stmt, u"SQLMoreResults", FDbc);
      }
    } else {
      // Every result is run through, so an error of a later one is not lost.
      for (;;) {
        SQLRETURN m = SQLMoreResults(stmt);
        if (m == SQL_NO_DATA) break;
        CheckRC(m, SQL_HANDLE_STMT, stmt, u"SQLMoreResults", FDbc);
      }
    }
    return nullptr;
  }

  // Tables come as the driver's own result; columns and indexes are copied into memory rowsets
  // with the ADO schema's column names. Value indexes count from 0, the numbers in the comments
  // below from 1: Value(3) is COLUMN_NAME, Value(4) DATA_TYPE.
  std::unique_ptr<IAdoRowset> OpenSchema(TAdoSchema schema, const String& tableName) override {
    NeedOpen();
    switch (schema) {
      case srTables: {
        auto rs = Catalog([](SQLHSTMT s) { return SQLTablesW(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); });
        return rs;
      }
      case srColumns: {
        String t = tableName;
        auto rs = Catalog([&](SQLHSTMT s) {
          return SQLColumnsW(s, nullptr, 0, nullptr, 0, W(t), static_cast<SQLSMALLINT>(t.size()), nullptr, 0);
        });
        // DATA_TYPE (column 5) as an ADO type code.
        std::vector<std::vector<TAdoValue>> rows;
        for (; !rs->Eof(); rs->MoveNext())
          rows.push_back({rs->Value(3), TAdoValue::Int(AdoTypeOfSQLType(static_cast<int>(rs->Value(4).AsInt64())))});
        return std::make_unique<TAdoMemoryRowset>(
            std::vector<TAdoMemoryRowset::Column>{{u"COLUMN_NAME", adVarWChar}, {u"DATA_TYPE", adInteger}},
            std::move(rows));
      }
      case srIndexes: {
        String t = tableName;
        String pkName;
        {
          // The primary key's name is the PK_NAME of its first row; the block frees this statement
          // before the statistics call.
          auto pk = Catalog([&](SQLHSTMT s) {
            return SQLPrimaryKeysW(s, nullptr, 0, nullptr, 0, W(t), static_cast<SQLSMALLINT>(t.size()));
          });
          if (!pk->Eof() && pk->FieldCount() >= 6) pkName = pk->Value(5).AsText();
        }
        auto rs = Catalog([&](SQLHSTMT s) {
          return SQLStatisticsW(s, nullptr, 0, nullptr, 0, W(t), static_cast<SQLSMALLINT>(t.size()), SQL_INDEX_ALL,
                                SQL_QUICK);
        });
        std::vector<std::vector<TAdoValue>> rows;
        for (; !rs->Eof(); rs->MoveNext()) {
          // TABLE_NAME 3, NON_UNIQUE 4, INDEX_NAME 6, TYPE 7, ORDINAL_POSITION 8, COLUMN_NAME 9, ASC_OR_DESC 10.
          if (rs->Value(6).AsInt64() == SQL_TABLE_STAT) continue;
          String index = rs->Value(5).AsText();
          String order = rs->Value(9).AsText();
          // UNIQUE is true only when NON_UNIQUE is present and 0; COLLATION is 1 for A, 2 for D, 0
          // otherwise.
          rows.push_back({rs->Value(2), TAdoValue::Text(index),
                          TAdoValue::Bool(!pkName.empty() && index == pkName),
                          TAdoValue::Bool(!rs->Value(3).IsNull() && rs->Value(3).AsInt64() == 0), rs->Value(7),
                          rs->Value(8), TAdoValue::Int(order == u"A" ? 1 : order == u"D" ? 2 : 0)});
        }
        return std::make_unique<TAdoMemoryRowset>(
            std::vector<TAdoMemoryRowset::Column>{{u"TABLE_NAME", adVarWChar},
                                                  {u"INDEX_NAME", adVarWChar},
                                                  {u"PRIMARY_KEY", adBoolean},
                                                  {u"UNIQUE", adBoolean},
                                                  {u"ORDINAL_POSITION", adInteger},
                                                  {u"COLUMN_NAME", adVarWChar},
                                                  {u"COLLATION", adInteger}},
            std::move(rows));
      }
    }
    // A schema not handled gives nullptr.
    return nullptr;
  }

 private:
  void NeedOpen() const {
    if (!FDbc) throw EOdbcError(u"The ODBC connection is not open", "08003", 0);
  }
  void ApplyIsolation() {
    SQLULEN level;
    // Only the four levels listed map to ODBC; any other value, 0 included, leaves the driver's
    // setting.
    switch (FIsolation) {
      case adXactReadUncommitted: level = SQL_TXN_READ_UNCOMMITTED; break;
      case adXactCursorStability: level = SQL_TXN_READ_COMMITTED; break;
      case adXactRepeatableRead: level = SQL_TXN_REPEATABLE_READ; break;
      case adXactSerializable: level = SQL_TXN_SERIALIZABLE; break;
      default: return;  // chaos and unspecified: the driver's default
    }
    CheckRC(SQLSetConnectAttrW(FDbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(level), 0), SQL_HANDLE_DBC,
            FDbc, u"IsolationLevel");
  }
  // After a successful commit or rollback autocommit is switched back on, so each BeginTrans
  // covers one transaction; if the end fails, FInTransaction stays set and autocommit stays off.
  void EndTran(SQLSMALLINT how) {
    NeedOpen();
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, FDbc, how);
    if (!SQL_SUCCEEDED(rc)) RaiseDiag(SQL_HANDLE_DBC, FDbc, how == SQL_COMMIT ? u"CommitTrans" : u"RollbackTrans", FDbc);
    FInTransaction = false;
    CheckRC(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
            SQL_HANDLE_DBC, FDbc, u"EndTrans");
  }
  template <class F>
  std::unique_ptr<IAdoRowset> Catalog(F&& call) {
    TOdbcStatement stmt(FDbc);
    SQLRETURN rc = call(stmt);
    if (!SQL_SUCCEEDED(rc)) RaiseDiag(SQL_HANDLE_STMT, stmt, u"OpenSchema", FDbc);
    return std::make_unique<TOdbcRowset>(std::move(stmt));
  }
  // Chooses the C type, SQL type, column size and buffer for p and stores the value in b. Integers
  // go as 64-bit (size 10 or 19 digits), doubles with size 15, dates as timestamps of size 23 with
  // 3 fractional digits; binaries and texts point into b with their byte length. A text over 4000
  // characters becomes SQL_WLONGVARCHAR unless adVarChar, which stays SQL_VARCHAR.
  static void Bind(SQLHSTMT stmt, SQLUSMALLINT n, const TAdoParameter& p, TBoundParam& b) {
    SQLSMALLINT cType = SQL_C_WCHAR, sqlType = SQL_WVARCHAR, digits = 0;
    SQLULEN size = p.Size > 0 ? static_cast<SQLULEN>(p.Size) : 1;
    SQLPOINTER data = nullptr;
    SQLLEN bufLen = 0;
    const bool null = p.Value.IsNull();
    switch (p.Type) {
      case adInteger:
      case adBigInt:
        b.I = null ? 0 : p.Value.AsInt64();
        cType = SQL_C_SBIGINT;
        sqlType = p.Type == adInteger ? SQL_INTEGER : SQL_BIGINT;
        size = p.Type == adInteger ? 10 : 19;
        data = &b.I;
        break;
      case adDouble:
        b.F = null ? 0 : p.Value.AsFloat();
        cType = SQL_C_DOUBLE;
        sqlType = SQL_DOUBLE;
        size = 15;
        data = &b.F;
        break;
      case adDate:
        b.T = ToTimestamp(null ? 0 : p.Value.AsFloat());
        cType = SQL_C_TYPE_TIMESTAMP;
        sqlType = SQL_TYPE_TIMESTAMP;
        size = 23;
        digits = 3;
        data = &b.T;
        break;
      case adVarBinary:
      case adLongVarBinary:
        b.B = null ? RawByteString() : p.Value.B;
        cType = SQL_C_BINARY;
        sqlType = p.Type == adVarBinary ? SQL_VARBINARY : SQL_LONGVARBINARY;
        size = b.B.empty() ? 1 : b.B.size();
        data = b.B.data();
        bufLen = static_cast<SQLLEN>(b.B.size());
        break;
      default:  // adVarChar, adVarWChar
        b.S = null ? String() : p.Value.AsText();
        cType = SQL_C_WCHAR;
        sqlType = p.Type == adVarChar ? SQL_VARCHAR : (b.S.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR);
        size = b.S.empty() ? 1 : b.S.size();
        data = b.S.data();
        // The buffer length is in bytes, two per UTF-16 unit.
        bufLen = static_cast<SQLLEN>(b.S.size() * 2);
        break;
    }
    // NULL gets SQL_NULL_DATA; otherwise the indicator holds the byte length, so an empty text or
    // binary is sent as empty, not NULL.
    b.Ind = null ? SQL_NULL_DATA : (bufLen ? bufLen : 0);
    // Fixed-size C types ignore the length, so their indicator is 0.
    if (!null && (cType == SQL_C_SBIGINT || cType == SQL_C_DOUBLE || cType == SQL_C_TYPE_TIMESTAMP)) b.Ind = 0;
    CheckRC(SQLBindParameter(stmt, n, SQL_PARAM_INPUT, cType, sqlType, size, digits, data, bufLen, &b.Ind),
            SQL_HANDLE_STMT, stmt, u"SQLBindParameter");
  }

  SQLHDBC FDbc = SQL_NULL_HDBC;
  String FConnectionString;
  int32_t FConnectionTimeout = 0;
  int32_t FCommandTimeout = 30;
  int32_t FIsolation = 0;
  // Set by BeginTrans, cleared when the transaction ends or the link closes; Close rolls back
  // while it is set.
  bool FInTransaction = false;
};

// Function-local statics, built on first use, so the lock and factory exist whenever NewAdoLink or
// SetAdoLinkFactory first runs.
std::mutex& FactoryLock() {
  static std::mutex lock;
  return lock;
}
TAdoLinkFactory& Factory() {
  static TAdoLinkFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<IAdoLink> NewOdbcLink() { return std::make_unique<TOdbcLink>(); }

// The factory is copied under the lock and called outside it, so a factory that itself calls
// NewAdoLink or SetAdoLinkFactory does not block on the lock; an empty factory gives the ODBC
// link.
std::unique_ptr<IAdoLink> NewAdoLink() {
  TAdoLinkFactory f;
  {
    std::lock_guard lock(FactoryLock());
    f = Factory();
  }
  return f ? f() : NewOdbcLink();
}

// Passing an empty factory brings back the ODBC link as the default.
void SetAdoLinkFactory(TAdoLinkFactory factory) {
  std::lock_guard lock(FactoryLock());
  Factory() = std::move(factory);
}

}  // namespace olvarn::odbc
