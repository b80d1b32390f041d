/*
 * Holds the shared parts of the database layer: engine names, the masking of passwords in SQL and
 * connection texts before they reach logs and exception messages, and the base behaviour of
 * connections, fields, parameters and queries. Fields write their values to a byte stream as a
 * leading marker byte (1 for NULL) followed by little-endian data. Texts can use a compact Unicode
 * form that ReadUnicodeFromStream reads back. Queries own their fields and parameters, build a
 * name index of the fields on the first lookup, and describe their parameters lazily through
 * EnsureParams. Connection subclasses supply DoOpen and DoClose, while Open and Close keep
 * FConnectionID in step with them.
 */
#include "data/std_sdb.h"

#include <cmath>
#include <cstring>

#include "core/base64.h"
#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/net_services.h"
#include "core/x_string_list.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TCustomSDBConnection, TObject)
OLVARN_IMPLEMENT_CLASS(TSDBField, TObject)
OLVARN_IMPLEMENT_CLASS(TSDBParam, TObject)
OLVARN_IMPLEMENT_CLASS(TCustomSDBQuery, TObject)

namespace {

// Indexed by the TDBEngine value in both DBEngineShortName and DBEngineFromName, so the order must
// follow that enumeration.
const char16_t* const kEngineNames[] = {u"FDB", u"MSA", u"GEN", u"ORA", u"MSSQL", u"SQLite", u"pgSQL"};

// Gives each Open its own connection number, counting from 1; the atomic keeps concurrent
// increments from colliding.
std::atomic<int32_t> gConnectionCounter{0};
std::atomic<int64_t> gNotPoolableMarks{0};

bool AsciiSameText(StringView a, StringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    // Only ASCII letters are folded: "é" and "É" compare as different.
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool IsKeywordChar(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

// "NAME=" (blanks allowed before '='): the start of the next item of a comma text.
bool StartsWithName(StringView rest) {
  size_t i = 0;
  while (i < rest.size() && IsKeywordChar(rest[i])) ++i;
  // For example "Host=b" and "Host =b" answer true, while "=b" and "b c" answer false.
  if (i == 0) return false;
  while (i < rest.size() && rest[i] == u' ') ++i;
  return i < rest.size() && rest[i] == u'=';
}

bool IsSecretKey(StringView name) { return AsciiSameText(name, u"PASSWORD") || AsciiSameText(name, u"PWD"); }

// Little-endian writers and readers of the field value stream.
void PutByte(TStream& s, uint8_t b) { s.WriteBuffer(&b, 1); }
template <class T>
void PutLE(TStream& s, T value) {
  uint8_t bytes[sizeof(T)];
  uint64_t v = 0;
  std::memcpy(&v, &value, sizeof(T));
  // The bytes go out least significant first: int32 0x01020304 is written as 04 03 02 01.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  s.WriteBuffer(bytes, sizeof(T));
}
void PutBytes(TStream& s, std::string_view bytes) {
  // An int32 length comes before the bytes, so an empty string writes only four zero bytes.
  PutLE<int32_t>(s, static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}
template <class T>
T GetLE(TStream& s) {
  uint8_t bytes[sizeof(T)];
  s.ReadBuffer(bytes, sizeof(T));
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  T value;
  std::memcpy(&value, &v, sizeof(T));
  return value;
}

RawByteString CRC32BigEndian(uint32_t crc) {
  RawByteString r(4, '\0');
  // 0x01020304 gives the bytes 01 02 03 04, most significant first, the opposite order of PutLE.
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(crc >> (24 - 8 * i));
  return r;
}

}  // namespace

// ---- engines -------------------------------------------------------------------------

String DBEngineShortName(TDBEngine engine) {
  // An engine value past the table falls back to "GEN".
  return engine <= dbPostgreSQL ? String(kEngineNames[engine]) : String(u"GEN");
}

TDBEngine DBEngineFromName(StringView name) {
  // The match is ASCII case-insensitive, and an unknown name gives dbGeneric.
  for (int e = dbFireBird; e <= dbPostgreSQL; ++e)
    if (AsciiSameText(name, kEngineNames[e])) return static_cast<TDBEngine>(e);
  return dbGeneric;
}

// ---- secrets in texts ----------------------------------------------------------------

namespace {

// The SQL of an "insert ... (columns) values (...)" read far enough to find
// the values that stand at the position of a password column.
class TInsertScan {
 public:
  explicit TInsertScan(StringView text) : t(text), n(text.size()) {}

  // The ranges [begin, end) of text to mask in place, in text order.
  std::vector<std::pair<size_t, size_t>> Ranges;

  // Reads an insert statement whose word "insert" ends at i; answers where
  // the scan may go on (i when it is no insert with a column list).
  size_t Insert(size_t i) {
    size_t k = Skip(i);
    // "into" is optional, as in "insert t (a) values (1)".
    if (Word(k, u"into")) k = Skip(k + 4);
    String name;
    // Only the end position matters here; the table name is read into name and then overwritten by
    // the columns.
    k = QualifiedName(k, name);
    if (k == npos) return i;
    k = Skip(k);
    if (k >= n || t[k] != u'(') return i;
    std::vector<bool> secret;
    for (k = Skip(k + 1);; k = Skip(k + 1)) {
      k = QualifiedName(k, name);
      if (k == npos) return i;
      // The flags are kept by position, so the n-th value of every row is masked when the n-th
      // column is a password column.
      secret.push_back(IsPasswordColumn(name));
      k = Skip(k);
      if (k < n && t[k] == u')') break;
      // Anything other than ',' or ')' after a column, including the end of the text, abandons the
      // statement unmasked.
      if (k >= n || t[k] != u',') return i;
    }
    k = Skip(k + 1);
    // An "insert ... (a) select ..." has no values list and is left as it stands.
    if (!Word(k, u"values")) return i;
    k = Skip(k + 6);
    // One or more rows of values.
    while (k < n && t[k] == u'(') {
      size_t column = 0;
      for (;;) {
        // Values past the end of the column list are never masked.
        const bool masked = column < secret.size() && secret[column];
        k = Value(Skip(k + 1), masked);
        ++column;
        // A row the text ends inside stops the whole scan at n.
        if (k >= n) return n;
        if (t[k] == u')') break;
      }
      k = Skip(k + 1);
      // A comma after a row goes on to the next one, as in "values (1, 'x'), (2, 'y')".
      if (k >= n || t[k] != u',') return k;
      k = Skip(k + 1);
    }
    return k;
  }

  static bool IsPasswordColumn(const String& name) {
    const String upper = UpperCase(name);
    for (const char16_t* part : {u"PASSWORD", u"PASSWD", u"PWD"})
      if (upper.find(part) != String::npos) return true;
    return false;
  }

  static constexpr size_t npos = String::npos;

 private:
  static bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

  // Past blanks and comments.
  size_t Skip(size_t i) const {
    // The loop repeats because blanks and comments may alternate.
    for (;;) {
      while (i < n && IsBlank(t[i])) ++i;
      if (i + 1 < n && t[i] == u'-' && t[i + 1] == u'-') {
        while (i < n && t[i] != u'\n') ++i;
      } else if (i + 1 < n && t[i] == u'/' && t[i + 1] == u'*') {
        const size_t end = t.find(u"*/", i + 2);
        // An unclosed block comment runs to the end of the text.
        i = end == npos ? n : end + 2;
      } else {
        return i;
      }
    }
  }

  bool Word(size_t i, StringView word) const {
    return i + word.size() <= n && AsciiSameText(t.substr(i, word.size()), word) &&
           (i + word.size() == n || !IsKeywordChar(t[i + word.size()]));
  }

  // The end of a quoted run opened at i (a doubled closing quote stays
  // inside); n when it never closes.
  size_t QuotedEnd(size_t i, char16_t close) const {
    for (size_t k = i + 1; k < n; ++k) {
      if (t[k] != close) continue;
      // In 'it''s' the doubled quote stays inside, and the run ends after the last quote.
      if (k + 1 < n && t[k + 1] == close) {
        ++k;
        continue;
      }
      return k + 1;
    }
    return n;
  }

  // A name, quoted ("a", `a`, [a]) or not, maybe qualified (s.t): its end and
  // its last part without quotes; npos when none stands at i.
  size_t QualifiedName(size_t i, String& name) const {
    for (;;) {
      if (i >= n) return npos;
      const char16_t c = t[i];
      size_t end;
      if (c == u'"' || c == u'`' || c == u'[') {
        end = QuotedEnd(i, c == u'[' ? u']' : c);
        // QuotedEnd answers n both for a run closed by the last character and for one never
        // closed. The last character tells them apart, and a lone opening character at the end
        // gives no name.
        if (end == n && (t[n - 1] != (c == u'[' ? u']' : c) || n - 1 == i)) return npos;
        // The opening and closing characters are stripped: "[a b]" gives "a b".
        name = String(t.substr(i + 1, end - i - 2));
      } else {
        end = i;
        while (end < n && (IsKeywordChar(t[end]) || t[end] == u'$' || t[end] == u'#')) ++end;
        if (end == i) return npos;
        name = String(t.substr(i, end - i));
      }
      // After a dot the loop reads the next part, so "s.t" leaves name as "t".
      if (end < n && t[end] == u'.') {
        i = end + 1;
        continue;
      }
      return end;
    }
  }

  // One value of a row, from i to the ',' or ')' that ends it (n when the
  // text ends first). At a password column the whole value is masked (a
  // literal, an expression of literals, a number), unless it is a parameter.
  size_t Value(size_t i, bool masked) {
    // depth counts the parentheses opened inside the value, so the commas of "f(a, b)" do not end
    // it.
    int depth = 0;
    size_t k = i;
    while (k < n) {
      const char16_t c = t[k];
      if (c == u'\'' || c == u'"') {
        // E'...' (PostgreSQL) takes backslash escapes.
        const bool escapes = c == u'\'' && k > i && (t[k - 1] == u'E' || t[k - 1] == u'e') &&
                             (k - 1 == i || !IsKeywordChar(t[k - 2]));
        k = escapes ? EscapedEnd(k) : QuotedEnd(k, c);
        continue;
      }
      if ((c == u'-' && k + 1 < n && t[k + 1] == u'-') || (c == u'/' && k + 1 < n && t[k + 1] == u'*')) {
        k = Skip(k);
        continue;
      }
      if (c == u'(') {
        ++depth;
      } else if (c == u')') {
        // A ')' at depth 0 closes the row.
        if (depth == 0) break;
        --depth;
      } else if (c == u',' && depth == 0) {
        break;
      }
      ++k;
    }
    if (masked) {
      size_t end = k;
      while (end > i && IsBlank(t[end - 1])) --end;
      // A parameter such as ":pwd" or "?2" carries no secret in the text and stays visible.
      if (end > i && !IsParameter(t.substr(i, end - i))) Ranges.emplace_back(i, end);
    }
    return k;
  }

  // The end of a literal with backslash escapes opened at i.
  size_t EscapedEnd(size_t i) const {
    for (size_t k = i + 1; k < n; ++k) {
      if (t[k] == u'\\') {
        // A backslash skips the next character, so E'a\'b' is one literal.
        ++k;
      } else if (t[k] == u'\'') {
        if (k + 1 < n && t[k + 1] == u'\'') {
          ++k;
          continue;
        }
        return k + 1;
      }
    }
    return n;
  }

  // ":name", "?" or "?<digits>": a value given apart, no secret of the text.
  static bool IsParameter(StringView v) {
    if (v == u"?") return true;
    if (v.size() < 2 || (v[0] != u':' && v[0] != u'?')) return false;
    for (size_t x = 1; x < v.size(); ++x)
      if (!IsKeywordChar(v[x])) return false;
    return true;
  }

  StringView t;
  size_t n;
};

// The text with the values of password columns of its insert statements
// masked (MaskPasswordsInText).
String MaskPositionalPasswords(StringView text) {
  TInsertScan scan(text);
  const size_t n = text.size();
  // Finds "insert" as a whole word, in any case.
  for (size_t i = 0; i + 6 <= n;) {
    if ((i == 0 || !IsKeywordChar(text[i - 1])) && AsciiSameText(text.substr(i, 6), u"insert") &&
        (i + 6 == n || !IsKeywordChar(text[i + 6]))) {
      const size_t next = scan.Insert(i + 6);
      // The scan moves at least past the word, so a text with no usable insert cannot loop;
      // otherwise it resumes where the statement's values end.
      i = next > i + 6 ? next : i + 6;
    } else {
      ++i;
    }
  }
  if (scan.Ranges.empty()) return String(text);
  String out;
  out.reserve(n);
  size_t at = 0;
  for (const auto& [begin, end] : scan.Ranges) {
    // A range that starts before the end of the previous one is skipped.
    if (begin < at) continue;
    out.append(text.substr(at, begin - at));
    out += SDBPasswordMask;
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

String MaskPasswordsInText(StringView original) {
  // Runs in two passes: first the values of password columns in inserts, then every PASSWORD or
  // PWD key in the result.
  const String positional = MaskPositionalPasswords(original);
  const StringView text = positional;
  String out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t keyLen = 0;
    // The key must start a word, so in "OLDPWD" nothing is matched.
    if (!(i > 0 && IsKeywordChar(text[i - 1]))) {
      if (i + 8 <= n && AsciiSameText(text.substr(i, 8), u"PASSWORD") && (i + 8 == n || !IsKeywordChar(text[i + 8])))
        keyLen = 8;
      else if (i + 3 <= n && AsciiSameText(text.substr(i, 3), u"PWD") && (i + 3 == n || !IsKeywordChar(text[i + 3])))
        keyLen = 3;
    }
    if (keyLen == 0) {
      out += text[i++];
      continue;
    }
    size_t j = i + keyLen;
    // SQL gives a password as a literal after the word, without '=' and maybe
    // on the next line: "create user u password 'x'", "alter user u password 'x'".
    size_t lit = j;
    while (lit < n && (text[lit] == u' ' || text[lit] == u'\t' || text[lit] == u'\r' || text[lit] == u'\n')) ++lit;
    const bool sqlLiteral = lit < n && (text[lit] == u'\'' || text[lit] == u'"');
    if (sqlLiteral)
      j = lit;
    else
      while (j < n && (text[j] == u' ' || text[j] == u'\t')) ++j;
    // A key with neither '=' nor a literal is copied, and the scan goes on after it, as in
    // "PASSWORD expired".
    if (!sqlLiteral && (j >= n || text[j] != u'=')) {
      out.append(text.substr(i, keyLen));
      i += keyLen;
      continue;
    }
    if (!sqlLiteral) ++j;
    while (j < n && (text[j] == u' ' || text[j] == u'\t')) ++j;
    out.append(text.substr(i, j - i));  // the key, '=' and the blanks as they stand
    size_t k = j;
    if (k < n && (text[k] == u'\'' || text[k] == u'"')) {
      const char16_t q = text[k++];
      while (k < n) {
        if (text[k] == q) {
          // A doubled quote inside the value stays part of it.
          if (k + 1 < n && text[k + 1] == q) {
            k += 2;
            continue;
          }
          ++k;
          break;
        }
        ++k;
      }
    } else if (k < n && text[k] == u'{') {  // ODBC quoting: {...}
      while (k < n && text[k] != u'}') ++k;
      if (k < n) ++k;
    } else {
      // An unquoted value ends at ';', '"', a line break, or a comma that starts the next NAME=
      // item, so "Password=a,b,Host=c" masks "a,b".
      while (k < n && text[k] != u';' && text[k] != u'"' && text[k] != u'\r' && text[k] != u'\n' &&
             !(text[k] == u',' && StartsWithName(text.substr(k + 1))))
        ++k;
    }
    // An empty value such as "PWD=;" stays empty, with no mask added.
    if (k > j) out += SDBPasswordMask;
    i = k;
  }
  return out;
}

// Must be called inside a catch handler, since it reads std::current_exception. It swallows its
// own failures, so it can run while another exception passes.
void SDBLogDroppedException(std::initializer_list<const char16_t*> context) noexcept {
  try {
    const std::unique_ptr<Exception> e = CaptureException(std::current_exception());
    String line;
    for (const char16_t* piece : context) line += piece;
    // The whole line is masked, so a password in the context or in the message is hidden alike.
    LogMessage(MaskPasswordsInText(line + u", " + e->ClassName() + u": " + e->Message()));
  } catch (...) {
    // Nothing more can be said while another error passes.
  }
}

void SDBLogReleaseErrorDuringUnwinding() noexcept { SDBLogDroppedException({u"Release during unwinding"}); }

String MaskPasswordsInParams(StringView commaText) {
  TXStringList list;
  list.SetCommaText(commaText);
  for (int i = 0; i < list.Count(); ++i) {
    const String item = list[i];
    const size_t eq = item.find(u'=');
    if (eq == String::npos) continue;
    const String name = item.substr(0, eq);
    // The trimmed name is tested but kept with its blanks. A value under any other name still goes
    // through MaskPasswordsInText, which catches a connection string that holds "password=" inside
    // it.
    if (IsSecretKey(Trim(name)))
      list.Put(i, name + u"=" + SDBPasswordMask);
    else
      list.Put(i, name + u"=" + MaskPasswordsInText(StringView(item).substr(eq + 1)));
  }
  return list.CommaText();
}

// ---- exceptions -------------------------------------------------------------------------

namespace stdsdb {

ESDBException ESDBException::CreateForConnectionClass(StringView msg, const TCustomSDBConnection& connection) {
  // msg is a format whose one argument receives the connection's class name.
  return ESDBException(Format(msg, {connection.ClassName()}));
}

ESDBLostConnexion ESDBException::CreateWithInfos(const String& msg, const String& server, const String& dbParams) {
  // Both the message and the database parameters are masked, while the server name is copied as it
  // stands.
  return ESDBLostConnexion(MaskPasswordsInText(msg) + u"\r\nP2PServer=" + server +
                           u"\r\nDBParams=" + MaskPasswordsInParams(dbParams));
}

ESDBConnexionFailed ESDBConnexionFailed::CreateOnException(const Exception& E) {
  return ESDBConnexionFailed(Format(u"%0:s: %1:s", {E.ClassName(), MaskPasswordsInText(E.Message())}));
}

}  // namespace stdsdb

// ---- connection ------------------------------------------------------------------------

TCustomSDBConnection::TCustomSDBConnection() : FTimeStampMSec(static_cast<int64_t>(GetTickCount64())) {}

TCustomSDBConnection::~TCustomSDBConnection() = default;

void TCustomSDBConnection::CloseBrokenConnexion() {
  // Logging marks the connection not poolable; the rethrow lets the caller still see the failure.
  try {
    Close();
  } catch (...) {
    if (auto e = CaptureException(std::current_exception())) LogRecreateBrokenConnexion(u"Close", *e);
    throw;
  }
}

String TCustomSDBConnection::SavePoint() {
  // The base class has no savepoints; subclasses that support them override these three methods.
  throw Exception(Format(u"SavePoint not supported by %s", {ClassName()}));
}

void TCustomSDBConnection::RollbackToSavePoint(const String&) {
  throw Exception(Format(u"Rollback to SavePoint not supported by %s", {ClassName()}));
}

void TCustomSDBConnection::ReleaseSavePoint(const String&) {
  throw Exception(Format(u"Release SavePoint not supported by %s", {ClassName()}));
}

RawByteString TCustomSDBConnection::Encrypt(const RawByteString& data, bool encrypt) {
  return P2PCryptData(data, encrypt);
}

TGUID TCustomSDBConnection::QueryLogCheckpoint(const String&) {
  throw Exception(Format(u"QueryLog checkpointing not supported for %s", {ClassName()}));
}

std::unique_ptr<std::vector<int64_t>> TCustomSDBConnection::SequenceGenerate(const String&, int32_t) {
  // Null tells the caller that this class generates no sequence values.
  return nullptr;
}

void TCustomSDBConnection::SequenceSet(const String&, int64_t) { Check(false, u"SequenceSet unsupported"); }

void TCustomSDBConnection::Open() {
  // The number is taken before DoOpen, and a failing DoOpen resets it to 0, so a non-zero ID means
  // an open connection; the counter itself is not rolled back.
  FConnectionID = ++gConnectionCounter;
  try {
    DoOpen();
  } catch (...) {
    FConnectionID = 0;
    throw;
  }
}

void TCustomSDBConnection::Close() {
  // The ID is cleared before DoClose, so a DoClose that throws still leaves it at 0.
  FConnectionID = 0;
  DoClose();
}

void TCustomSDBConnection::MarkNotPoolable() {
  FNotPoolable = true;
  // Counts every call, including repeated calls on one connection.
  ++gNotPoolableMarks;
}

void TCustomSDBConnection::IncUse() {
  // The timestamp records the last use, in the same milliseconds the constructor uses.
  FTimeStampMSec = static_cast<int64_t>(GetTickCount64());
  ++FUsedCount;
}

int64_t TCustomSDBConnection::NotPoolableMarks() { return gNotPoolableMarks.load(); }

// The counter belongs to each connection: "SDBSP_1", "SDBSP_2", and so on.
String TCustomSDBConnection::NewSavePointName() { return Format(u"SDBSP_%d", {++FSavePointCount}); }

void TCustomSDBConnection::LogConnexionLost(const Exception& E) {
  // A lost connection is marked so that it is not handed out again.
  FNotPoolable = true;
  LogMessageFmt(u"%s.NotifyConnexionLost %s: %s", {ClassName(), E.ClassName(), MaskPasswordsInText(E.Message())});
}

void TCustomSDBConnection::LogRecreateBrokenConnexion(const String& operation, const Exception& E) {
  FNotPoolable = true;
  LogMessageFmt(u"%s.RecreateBrokenConnexion %s, %s: %s",
                {ClassName(), operation, E.ClassName(), MaskPasswordsInText(E.Message())});
}

// ---- field ----------------------------------------------------------------------------------

void TSDBField::RaiseCannotAccess(const char16_t* kind) {
  throw Exception(u"Cannot access " + ClassName() + u" as " + kind);
}

void TSDBField::ReadFromStream(TStream&) { throw Exception(u"Unavailable"); }
// RaiseCannotAccess throws, so none of these getters returns; subclasses override the ones their
// type supports.
String TSDBField::AsString() { RaiseCannotAccess(u"String"); }
int32_t TSDBField::AsInteger() { RaiseCannotAccess(u"Integer"); }
double TSDBField::AsFloat() { RaiseCannotAccess(u"Float"); }
TDateTime TSDBField::AsDateTime() { RaiseCannotAccess(u"DateTime"); }
RawByteString TSDBField::AsBlobData() { RaiseCannotAccess(u"Blob"); }
Currency TSDBField::AsCurrency() { RaiseCannotAccess(u"Currency"); }
int64_t TSDBField::AsInt64() { RaiseCannotAccess(u"Int64"); }

// Goes through AsBlob, so the owner's digest setting applies to the encoded text too.
String TSDBField::AsBase64Blob() { return U16(MIMEEncode(AsBlob(), TMIMELineBreak::CRLF)); }
uint32_t TSDBField::AsBlobCRC32() { return CRC32OfString(AsBlobData()); }
RawByteString TSDBField::AsBlobSHA3() { return SHA3_256(AsBlobData()); }
// 45000.75 gives 45000.
TDateTime TSDBField::AsDate() { return std::trunc(AsDateTime()); }
TDateTime TSDBField::AsTime() {
  const TDateTime v = AsDateTime();
  // 45000.75 gives 0.75.
  return v - std::trunc(v);
}
int64_t TSDBField::AsUnixTime() { return DateTimeToUnix(AsDateTime()); }

RawByteString TSDBField::AsBlob() {
  // A field without an owner reads as 0, which returns the full data.
  const intptr_t max = FOwner ? FOwner->MaxBlobSize : 0;
  if (max == SDBMaxBlobSizeCRC32) return CRC32BigEndian(AsBlobCRC32());
  if (max == SDBMaxBlobSizeSHA3) return AsBlobSHA3();
  return AsBlobData();
}

void TSDBField::WriteToStream(TStream& stream, TSDBFieldFormat format, intptr_t maxBlobSize) {
  // The marker byte 1 means NULL, and 0 means a value follows.
  if (IsNull()) {
    PutByte(stream, 1);
    return;
  }
  const TSDBFieldType type = DataType();
  switch (type) {
    case SDBftInteger:
      PutByte(stream, 0);
      PutLE<int32_t>(stream, AsInteger());
      return;
    case SDBftFloat:
      PutByte(stream, 0);
      PutLE<double>(stream, AsFloat());
      return;
    case SDBftDateTime:
      PutByte(stream, 0);
      PutLE<double>(stream, AsDateTime());
      return;
    case SDBftInt64:
      PutByte(stream, 0);
      PutLE<int64_t>(stream, AsInt64());
      return;
    case SDBftCurrency:
      PutByte(stream, 0);
      // A currency is written as its raw 64-bit Value.
      PutLE<int64_t>(stream, AsCurrency().Value);
      return;
    case SDBftString:
    case SDBftUnknown:
      // Only a String field in Unicode format uses the compact form. Unknown types and other
      // formats write ANSI bytes behind an int32 length.
      if (type == SDBftString && format == sdbffUnicode) {
        WriteUnicodeToStream(stream, AsString());
      } else {
        PutByte(stream, 0);
        PutBytes(stream, StringToAnsi(AsString()));
      }
      return;
    case SDBftBlob: {
      PutByte(stream, 0);
      // The digest settings are tested before the negative case. The last branch's AsBlob may
      // still answer the owner's digest.
      if (maxBlobSize == SDBMaxBlobSizeCRC32) {
        PutBytes(stream, CRC32BigEndian(AsBlobCRC32()));
      } else if (maxBlobSize == SDBMaxBlobSizeSHA3) {
        PutBytes(stream, AsBlobSHA3());
      } else if (maxBlobSize < 0) {
        PutBytes(stream, {});
      } else {
        RawByteString blob = AsBlob();
        // A positive limit truncates, so a limit of 10 on a 25-byte blob keeps the first 10 bytes;
        // 0 keeps everything.
        if (maxBlobSize > 0 && static_cast<size_t>(maxBlobSize) < blob.size())
          blob.resize(static_cast<size_t>(maxBlobSize));
        PutBytes(stream, blob);
      }
      return;
    }
  }
  // Reached only for a type outside the cases above.
  Check(false, u"Unsupported field type " + IntToStr(type) + u" in WriteToStream");
}

void TSDBField::WriteUnicodeToStream(TStream& stream, StringView text) {
  const size_t n = text.size();
  // The markers are 0 for empty and 2 for one UTF-16 unit. 3 and 4 are short ASCII and UTF-16 with
  // a byte length; 5 and 6 are their long forms with an int32 length. 1 (NULL) is written only by
  // WriteToStream.
  if (n == 0) {
    PutByte(stream, 0);
    return;
  }
  if (n == 1) {
    PutByte(stream, 2);
    PutLE<uint16_t>(stream, text[0]);
    return;
  }
  bool ascii = true;
  for (char16_t c : text)
    if (c > 127) {
      ascii = false;
      break;
    }
  // A text longer than 254 takes the long form: "héllo" gives marker 4, the byte 5 and ten bytes,
  // while 300 ASCII characters give 5, int32 300 and 300 bytes.
  const bool longForm = n > 254;
  PutByte(stream, ascii ? (longForm ? 5 : 3) : (longForm ? 6 : 4));
  if (longForm)
    PutLE<int32_t>(stream, static_cast<int32_t>(n));
  else
    PutByte(stream, static_cast<uint8_t>(n));
  if (ascii) {
    std::string bytes(n, '\0');
    // Every unit here is at most 127, so it fits in one byte.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(text[i]);
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(n));
  } else {
    std::string bytes(2 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
      // Each unit is written low byte first.
      bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
}

String TSDBField::ReadUnicodeFromStream(TStream& stream, bool& isNull) {
  isNull = false;
  uint8_t marker = 0;
  stream.ReadBuffer(&marker, 1);
  // Called for every text value of a result set: the messages are built only
  // when a check fails.
  if (marker >= 7) [[unlikely]]
    throw EAssertionFailed(u"ReadUnicodeFromStream: unknown marker " + IntToStr(marker));
  switch (marker) {
    case 0:
      return {};
    case 1:
      isNull = true;
      return {};
    case 2:
      return String(1, static_cast<char16_t>(GetLE<uint16_t>(stream)));
    default:
      break;
  }
  int64_t n = 0;
  if (marker == 3 || marker == 4) {
    uint8_t b = 0;
    stream.ReadBuffer(&b, 1);
    n = b;
  } else {
    n = GetLE<int32_t>(stream);
  }
  if (n < 0) [[unlikely]]
    throw EAssertionFailed(u"ReadUnicodeFromStream: negative length");
  const bool ascii = marker == 3 || marker == 5;
  // The length comes from the peer: never allocate more than the stream holds.
  const int64_t bytes = ascii ? n : 2 * n;
  const int64_t left = stream.Size() - stream.Position();
  // A marker 6 that claims 1,000,000 characters with 100 bytes left fails here, before 2,000,000
  // bytes are allocated.
  if (bytes > left) throw EReadError(u"Stream read error");
  std::string raw(static_cast<size_t>(bytes), '\0');
  if (bytes > 0) stream.ReadBuffer(raw.data(), bytes);
  String text(static_cast<size_t>(n), u'\0');
  for (int64_t i = 0; i < n; ++i)
    text[i] = ascii ? static_cast<char16_t>(static_cast<uint8_t>(raw[i]))
                    : static_cast<char16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                            (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  return text;
}

// ---- parameter --------------------------------------------------------------------------

void TSDBParam::SetAsDate(TDateTime value) { SetAsDateTime(std::trunc(value)); }

// fabs keeps the time positive for dates before day 0: -1.25 gives 0.25.
void TSDBParam::SetAsTime(TDateTime value) { SetAsDateTime(std::fabs(value - std::trunc(value))); }

// Names compare ASCII case-insensitively.
bool TSDBParam::SameParamName(StringView name) { return AsciiSameText(ParamName(), name); }

String TSDBParam::GetStrDebugValue() { return u"GetStrDebugValue not suppported by " + ClassName(); }

void TSDBParam::SetDateTime(TDateTime value) {
  // A date of 0 is stored as NULL.
  if (value == 0)
    SetNull();
  else
    SetAsDateTime(value);
}

void TSDBParam::SetAsField(TSDBField& field) {
  if (field.IsNull()) {
    SetNull();
    return;
  }
  switch (field.DataType()) {
    case SDBftString:
      SetAsString(field.AsString());
      return;
    case SDBftInteger:
      SetAsInteger(field.AsInteger());
      return;
    case SDBftFloat:
      SetAsFloat(field.AsFloat());
      return;
    case SDBftDateTime:
      SetAsDateTime(field.AsDateTime());
      return;
    case SDBftCurrency:
      SetAsCurrency(field.AsCurrency());
      return;
    case SDBftInt64:
      SetAsInt64(field.AsInt64());
      return;
    case SDBftBlob:
      SetAsBlob(field.AsBlob());
      return;
    case SDBftUnknown:
      Check(false, u"Type unknown in SetAsField");
      return;
  }
  Check(false, u"Unsupported type in SetAsField");
}

// ---- query ----------------------------------------------------------------------------------

void TCustomSDBQuery::TFieldNamesIndex::Add(const String& name, TSDBField* field) {
  // emplace never replaces an existing key.
  Items.emplace(AnsiUpperCase(name), field);  // the first field of a name wins
}

TSDBField* TCustomSDBQuery::TFieldNamesIndex::Find(StringView name) const {
  // Keys are upper-cased on both sides, so lookups ignore case.
  auto it = Items.find(AnsiUpperCase(name));
  return it == Items.end() ? nullptr : it->second;
}

// Parameters start as an empty vector, so EnsureParams calls DescribeParams only after ClearParams
// has reset it.
TCustomSDBQuery::TCustomSDBQuery() : FParams(std::make_unique<std::vector<std::unique_ptr<TSDBParam>>>()) {}

TCustomSDBQuery::~TCustomSDBQuery() = default;

void TCustomSDBQuery::SetCheckActiveRecord(TSDBCheckActiveRecord callback) {
  FCheckActiveRecord = std::move(callback);
  // Existing fields get the new callback here, and AddField copies it to fields added later.
  for (auto& f : FFields) f->FCheckActiveRecord = FCheckActiveRecord;
}

void TCustomSDBQuery::BuildFieldNamesIndex(TFieldNamesIndex& index) {
  for (auto& f : FFields) index.Add(f->FieldName(), f.get());
}

TSDBField* TCustomSDBQuery::FindField(StringView name) {
  // PrepareAccess comes first so the fields exist. The index is built on the first lookup and
  // dropped by AddField and ClearFields.
  PrepareAccess();
  if (!FFieldNamesIndex) {
    auto index = std::make_unique<TFieldNamesIndex>();
    BuildFieldNamesIndex(*index);
    FFieldNamesIndex = std::move(index);
  }
  return FFieldNamesIndex->Find(name);
}

TSDBField* TCustomSDBQuery::FieldByIndex(int32_t index) {
  PrepareAccess();
  if (index < 0 || static_cast<size_t>(index) >= FFields.size())
    throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return FFields[static_cast<size_t>(index)].get();
}

int32_t TCustomSDBQuery::FieldCount() {
  PrepareAccess();
  return static_cast<int32_t>(FFields.size());
}

int32_t TCustomSDBQuery::ParamCount() {
  EnsureParams();
  return static_cast<int32_t>(FParams->size());
}

TSDBField& TCustomSDBQuery::FieldByName(StringView name) {
  if (TSDBField* f = FindField(name)) return *f;
  throw stdsdb::ESDBException(Format(u"Unknown field \"%s\".", {String(name)}));
}

void TCustomSDBQuery::EnsureParams() {
  // A vector, even an empty one, means the parameters are already described.
  if (FParams) return;
  FParams = std::make_unique<std::vector<std::unique_ptr<TSDBParam>>>();
  try {
    DescribeParams();
  } catch (...) {
    // The vector is dropped only when DescribeParams added nothing, so the next call retries;
    // parameters added before the failure stay.
    if (FParams && FParams->empty()) FParams.reset();
    throw;
  }
}

TSDBParam* TCustomSDBQuery::FindParam(StringView name) {
  EnsureParams();
  for (auto& p : *FParams)
    if (p->SameParamName(name)) return p.get();
  return nullptr;
}

TSDBParam& TCustomSDBQuery::ParamByName(StringView name) {
  if (TSDBParam* p = FindParam(name)) return *p;
  throw stdsdb::ESDBException(Format(u"Unknown parameter \"%s\".", {String(name)}));
}

TSDBParam* TCustomSDBQuery::ParamByIndex(int32_t index) {
  EnsureParams();
  if (index < 0 || static_cast<size_t>(index) >= FParams->size())
    throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return (*FParams)[static_cast<size_t>(index)].get();
}

void TCustomSDBQuery::AddField(std::unique_ptr<TSDBField> field) {
  // The owner lets AsBlob read MaxBlobSize.
  field->FOwner = this;
  field->FCheckActiveRecord = FCheckActiveRecord;
  FFields.push_back(std::move(field));
  FFieldNamesIndex.reset();
}

void TCustomSDBQuery::ClearFields() {
  FFieldNamesIndex.reset();
  FFields.clear();
}

void TCustomSDBQuery::AddParam(std::unique_ptr<TSDBParam> param) {
  if (!FParams) FParams = std::make_unique<std::vector<std::unique_ptr<TSDBParam>>>();
  FParams->push_back(std::move(param));
}

// Null makes the next parameter access describe the parameters again.
void TCustomSDBQuery::ClearParams() { FParams.reset(); }

namespace {
bool IsQuote(char16_t c) { return c == u'\'' || c == u'"' || c == u'`'; }
// Character 127 marks the place of a literal in the text.
constexpr char16_t kMaskChar = 127;
}  // namespace

void TCustomSDBQuery::MaskStringLiterals(String& sql, std::vector<String>& literals) {
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    if (!IsQuote(sql[i])) {
      ++i;
      continue;
    }
    const size_t start = i++;
    while (i < n) {
      if (IsQuote(sql[i])) {
        if (i + 1 < n && IsQuote(sql[i + 1])) {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    literals.push_back(sql.substr(start, i - start));
    // The literal is replaced by as many mask characters as it has, so positions stay unchanged:
    // "a='x' and b='y'" gets two runs of three, and literals ends with "'x'" and "'y'".
    for (size_t k = start; k < i; ++k) sql[k] = kMaskChar;
  }
}

String TCustomSDBQuery::UnmaskStringLiterals(const String& sql, std::vector<String> literals) {
  if (literals.empty()) return sql;
  // Empty literals become the engine's EmptyStringLiteral in quotes; literals is taken by value,
  // so the caller's list is not changed.
  for (auto& l : literals)
    if (l == u"''") l = u"'" + EmptyStringLiteral() + u"'";
  String out;
  out.reserve(sql.size());
  size_t next = 0;
  for (size_t i = 0; i < sql.size();) {
    if (sql[i] == kMaskChar && next < literals.size()) {
      while (i < sql.size() && sql[i] == kMaskChar) ++i;
      out += literals[next++];
    } else {
      out += sql[i++];
    }
  }
  return out;
}

}  // namespace olvarn
