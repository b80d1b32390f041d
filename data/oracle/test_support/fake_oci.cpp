// A fake Oracle client library: the entry points the driver binds, with the
// same C signatures, answering from the script of the tests (fake_oci_state.h)
// and recording what the driver asked for. No server is reached.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <type_traits>

#include "data/oracle/oci_api.h"
#include "data/oracle/test_support/fake_oci_state.h"

using namespace olvarn::oci;
using olvarn::fakeoci::TAnswer;
using olvarn::fakeoci::TState;

namespace {

// Stamped on every handle this library creates and cleared when it is freed; H accepts only
// pointers carrying it, so entry points answer other pointers with kInvalidHandle.
constexpr uint32_t kMagic = 0x0FACE0C1;

// The driver's output buffers for one column: Value holds one slot of Width bytes per row, or one
// locator pointer per row for LOB types, beside per-row indicator, length and return-code arrays
// that Put fills on fetch.
struct TDefine {
  void* Value = nullptr;
  sb4 Width = 0;
  ub2 Type = 0;
  sb2* Indicators = nullptr;
  ub2* Lengths = nullptr;
  ub2* ReturnCodes = nullptr;
};

// Keeps only pointers into the driver's memory; OCIStmtExecute reads them at execution, so the
// value recorded is the one the driver holds then.
struct TBind {
  std::string Name;  // upper case, without ':'
  void* Value = nullptr;
  sb8 Size = 0;
  ub2 Type = 0;
  sb2* Indicator = nullptr;
  // When given, the pointed length overrides Size for text values.
  ub4* Length = nullptr;
};

// One struct serves every handle and descriptor kind; each kind uses only its group of fields, and
// an environment's Code holds its character set.
struct THandle {
  uint32_t Magic = kMagic;
  ub4 Kind = 0;
  // error
  sb4 Code = 0;
  std::string Text;
  // session
  std::string User, Password;
  // service
  THandle* Session = nullptr;
  // statement
  std::string Sql;
  std::vector<TBind> Binds;
  std::vector<TDefine> Defines;
  // Points at Owned once an answer matches, null otherwise; the copy keeps the rows stable while
  // the script's counters change.
  const TAnswer* Result = nullptr;
  TAnswer Owned;  // the answer copied at execution
  // Next row of the answer to deliver, reset at each execution.
  size_t Cursor = 0;
  ub4 RowsFetched = 0;
  bool Executed = false;
  // LOB
  std::string Bytes;
  // Set on a locator an execution returned through a BLOB bind, and used to label its writes in
  // the log.
  std::string BindName;
  // describe
  size_t Column = 0;
  THandle* Statement = nullptr;
  // The environment the handle belongs to: freeing it frees the handle, as the library does.
  THandle* Env = nullptr;
};

// Every live handle, searched when an environment is freed to find the handles under it.
std::set<THandle*>& Live() {
  static std::set<THandle*> live;
  return live;
}

// The one state of this library, scripted and read by the tests through FakeOCIState.
TState& S() {
  static TState state;
  return state;
}

THandle* H(const void* p) {
  auto* h = static_cast<THandle*>(const_cast<void*>(p));
  return h && h->Magic == kMagic ? h : nullptr;
}

// Files the handle under its environment: the parent itself when it is one, otherwise the parent's
// environment, so statements and descriptors also end up under an environment.
THandle* New(ub4 kind, THandle* parent) {
  auto* h = new THandle;
  h->Kind = kind;
  h->Env = parent ? (parent->Kind == kHandleEnv ? parent : parent->Env) : nullptr;
  Live().insert(h);
  ++S().LiveHandles;
  return h;
}

// Freeing an environment first frees every handle under it, each lowering LiveHandles: an
// environment with an error, a service and one statement drops the count by four.
void Delete(THandle* h) {
  if (!h) return;
  if (h->Kind == kHandleEnv) {
    std::vector<THandle*> children;
    for (THandle* x : Live())
      if (x->Env == h) children.push_back(x);
    for (THandle* x : children) {
      x->Magic = 0;
      Live().erase(x);
      --S().LiveHandles;
      delete x;
    }
  }
  h->Magic = 0;
  Live().erase(h);
  --S().LiveHandles;
  delete h;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sets the code and the text "ORA-" plus the code in five digits, so 942 gives "ORA-00942: " then
// the text and a newline; without a valid error handle only kError is returned.
sword Fail(void* error, sb4 code, const std::string& text) {
  if (THandle* e = H(error)) {
    e->Code = code;
    char head[16];
    std::snprintf(head, sizeof head, "ORA-%05d: ", code);
    e->Text = head + text + "\n";
  }
  return kError;
}

// Classifies by the first keyword after leading blanks and parentheses, so "(select" and "WITH"
// give 1 and a PL/SQL block gives 5.
ub2 StatementType(const std::string& sql) {
  std::string s = Upper(sql);
  size_t i = s.find_first_not_of(" \r\n\t(");
  s = i == std::string::npos ? "" : s.substr(i);
  if (s.rfind("SELECT", 0) == 0 || s.rfind("WITH", 0) == 0) return 1;
  if (s.rfind("UPDATE", 0) == 0) return 2;
  if (s.rfind("DELETE", 0) == 0) return 3;
  if (s.rfind("INSERT", 0) == 0) return 4;
  return 5;
}

// Seven DATE bytes: century and year of century each offset by 100, month, day, then hour, minute
// and second each offset by 1; bytes 120,123,12,31,9,1,2 give 2023-12-31 08:00:01.
std::string DateText(const unsigned char* b) {
  char s[32];
  std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", (b[0] - 100) * 100 + (b[1] - 100), b[2], b[3], b[4] - 1,
                b[5] - 1, b[6] - 1);
  return s;
}

// Inverse of DateText; fields missing from the text keep their defaults, so "2024-03-01" gives
// midnight.
void DateBytes(const std::string& text, unsigned char* b) {
  int y = 0, mo = 1, d = 1, h = 0, mi = 0, se = 0;
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se);
  b[0] = static_cast<unsigned char>(y / 100 + 100);
  b[1] = static_cast<unsigned char>(y % 100 + 100);
  b[2] = static_cast<unsigned char>(mo);
  b[3] = static_cast<unsigned char>(d);
  b[4] = static_cast<unsigned char>(h + 1);
  b[5] = static_cast<unsigned char>(mi + 1);
  b[6] = static_cast<unsigned char>(se + 1);
}

// Renders a bound value for the record: integers by size (8 bytes as 64-bit, any other as 32-bit),
// floats with 15 significant digits, dates through DateText, BLOB locators as a fixed tag and
// anything else as its raw bytes.
std::string BindValue(const TBind& b) {
  ub4 length = b.Length ? *b.Length : static_cast<ub4>(b.Size);
  const char* v = static_cast<const char*>(b.Value);
  switch (b.Type) {
    case kTypeInteger:
      if (b.Size == 8) {
        int64_t x;
        std::memcpy(&x, v, 8);
        return std::to_string(x);
      } else {
        int32_t x;
        std::memcpy(&x, v, 4);
        return std::to_string(x);
      }
    case kTypeFloat: {
      double x;
      std::memcpy(&x, v, 8);
      char s[64];
      std::snprintf(s, sizeof s, "%.15g", x);
      return s;
    }
    case kTypeDate:
      return DateText(reinterpret_cast<const unsigned char*>(v));
    case kTypeBlob:
      return "<locator>";
    default:
      return v ? std::string(v, length) : std::string();
  }
}

// One value of the answer into row r of a define.
void Put(const TDefine& d, size_t r, const std::optional<std::string>& value) {
  // Length and return code are cleared even for NULL, so a NULL row leaves nothing from an earlier
  // fetch.
  d.Indicators[r] = value ? 0 : -1;
  d.ReturnCodes[r] = 0;
  d.Lengths[r] = 0;
  if (!value) return;
  char* slot = static_cast<char*>(d.Value) + r * static_cast<size_t>(d.Width);
  switch (d.Type) {
    // Integers are written as 8 bytes whatever the define's width.
    case kTypeInteger: {
      int64_t x = std::strtoll(value->c_str(), nullptr, 10);
      std::memcpy(slot, &x, 8);
      d.Lengths[r] = 8;
      break;
    }
    case kTypeFloat: {
      double x = std::strtod(value->c_str(), nullptr);
      std::memcpy(slot, &x, 8);
      d.Lengths[r] = 8;
      break;
    }
    case kTypeDate:
      DateBytes(*value, reinterpret_cast<unsigned char*>(slot));
      d.Lengths[r] = 7;
      break;
    case kTypeBlob:
    // LOB defines hold locator pointers; the value goes into this row's locator and is read back
    // through OCILobRead2.
    case kTypeClob: {
      THandle* lob = H(static_cast<void**>(d.Value)[r]);
      if (lob) lob->Bytes = *value;
      break;
    }
    // Text longer than the slot is cut to Width and flagged with return code 1406, which
    // OCIStmtFetch2 reports as kSuccessWithInfo.
    default: {
      size_t n = std::min<size_t>(value->size(), static_cast<size_t>(d.Width));
      std::memcpy(slot, value->data(), n);
      d.Lengths[r] = static_cast<ub2>(n);
      if (n < value->size()) d.ReturnCodes[r] = 1406;
    }
  }
}

}  // namespace

extern "C" {

// Exported for the tests, which load this library and reach its state through this entry point.
TState* FakeOCIState() { return &S(); }

sword OCIEnvNlsCreate(handle* env, ub4, void*, void* (*)(void*, size_t), void* (*)(void*, void*, size_t),
                      void (*)(void*, void*), size_t, void**, ub2 charset, ub2) {
  std::lock_guard lock(S().Lock);
  THandle* h = New(kHandleEnv, nullptr);
  h->Code = charset;
  *env = h;
  // The requested character set is kept on the environment and recorded in the state only when
  // nonzero.
  if (charset) S().Charset = charset;
  return kSuccess;
}

sword OCIHandleAlloc(const void* parent, handle* result, ub4 type, size_t, void**) {
  std::lock_guard lock(S().Lock);
  // A parent that is not a live handle of this library is refused.
  if (!H(parent)) return kInvalidHandle;
  *result = New(type, H(parent));
  return kSuccess;
}

sword OCIHandleFree(handle h, ub4) {
  std::lock_guard lock(S().Lock);
  THandle* x = H(h);
  if (!x) return kInvalidHandle;
  Delete(x);
  return kSuccess;
}

// Descriptors are ordinary handles here, allocated and freed the same way.
sword OCIDescriptorAlloc(const void* parent, handle* result, ub4 type, size_t, void**) {
  return OCIHandleAlloc(parent, result, type, 0, nullptr);
}

sword OCIDescriptorFree(handle d, ub4 type) { return OCIHandleFree(d, type); }

sword OCIErrorGet(handle h, ub4, text*, sb4* code, text* buffer, ub4 size, ub4) {
  std::lock_guard lock(S().Lock);
  THandle* e = H(h);
  // kNoData when no error text was set on the handle; the text is cut to the caller's buffer size.
  if (!e || e->Text.empty()) return kNoData;
  *code = e->Code;
  std::snprintf(reinterpret_cast<char*>(buffer), size, "%s", e->Text.c_str());
  return kSuccess;
}

sword OCIAttrSet(handle target, ub4, void* value, ub4 size, ub4 attribute, handle) {
  std::lock_guard lock(S().Lock);
  THandle* t = H(target);
  if (!t) return kInvalidHandle;
  // Only user, password and a service's session are recorded; other attributes are accepted and
  // ignored.
  if (t->Kind == kHandleSession && attribute == kAttrUserName) t->User.assign(static_cast<char*>(value), size);
  if (t->Kind == kHandleSession && attribute == kAttrPassword) t->Password.assign(static_cast<char*>(value), size);
  if (t->Kind == kHandleService && attribute == kAttrSession) t->Session = H(value);
  return kSuccess;
}

sword OCIAttrGet(const void* target, ub4, void* value, ub4* size, ub4 attribute, handle) {
  std::lock_guard lock(S().Lock);
  THandle* t = H(target);
  if (!t) return kInvalidHandle;
  if (t->Kind == kHandleStatement) {
    switch (attribute) {
      case kAttrStatementType:
        *static_cast<ub2*>(value) = StatementType(t->Sql);
        return kSuccess;
      case kAttrParamCount:
        *static_cast<ub4*>(value) = t->Result ? static_cast<ub4>(t->Result->Columns.size()) : 0;
        return kSuccess;
      case kAttrRowsFetched:
        *static_cast<ub4*>(value) = t->RowsFetched;
        return kSuccess;
    }
    return kError;
  }
  // Describes a column of the statement's current answer; the name is handed out as a pointer into
  // that answer's copy.
  if (t->Kind == kDescriptorParam && t->Statement && t->Statement->Result) {
    const auto& c = t->Statement->Result->Columns[t->Column];
    switch (attribute) {
      case kAttrDataType:
        *static_cast<ub2*>(value) = c.Type;
        return kSuccess;
      case kAttrDataSize:
        *static_cast<ub2*>(value) = c.Size;
        return kSuccess;
      case kAttrPrecision:
        *static_cast<sb2*>(value) = c.Precision;
        return kSuccess;
      case kAttrScale:
        *static_cast<int8_t*>(value) = c.Scale;
        return kSuccess;
      case kAttrName:
        *static_cast<const char**>(value) = c.Name.c_str();
        *size = static_cast<ub4>(c.Name.size());
        return kSuccess;
    }
  }
  return kError;
}

sword OCIServerAttach(handle server, handle, const text* link, sb4 length, ub4) {
  std::lock_guard lock(S().Lock);
  if (!H(server)) return kInvalidHandle;
  S().Link.assign(reinterpret_cast<const char*>(link), length);
  return kSuccess;
}

sword OCIServerDetach(handle server, handle, ub4) { return H(server) ? kSuccess : kInvalidHandle; }

sword OCISessionBegin(handle service, handle error, handle session, ub4 credentials, ub4) {
  std::lock_guard lock(S().Lock);
  THandle* s = H(session);
  if (!H(service) || !s) return kInvalidHandle;
  // A scripted logon error fails the session before anything is recorded.
  if (S().LogonErrorCode) return Fail(error, S().LogonErrorCode, S().LogonErrorText);
  S().User = s->User;
  S().Password = s->Password;
  S().Credentials = credentials;
  S().Log.push_back("LOGON " + s->User);
  return kSuccess;
}

sword OCISessionEnd(handle service, handle, handle session, ub4) {
  std::lock_guard lock(S().Lock);
  if (!H(service) || !H(session)) return kInvalidHandle;
  S().Log.push_back("LOGOFF");
  return kSuccess;
}

sword OCITransCommit(handle service, handle, ub4) {
  std::lock_guard lock(S().Lock);
  if (!H(service)) return kInvalidHandle;
  S().Log.push_back("COMMIT");
  return kSuccess;
}

sword OCITransRollback(handle service, handle error, ub4) {
  std::lock_guard lock(S().Lock);
  if (!H(service)) return kInvalidHandle;
  S().Log.push_back("ROLLBACK");
  // The rollback is logged before the scripted failure, so each failed attempt shows in the log.
  if (S().RollbackErrorCode) return Fail(error, S().RollbackErrorCode, "unable to extend segment in undo tablespace");
  return kSuccess;
}

sword OCIStmtPrepare2(handle service, handle* statement, handle, const text* sql, ub4 length, const text*, ub4, ub4,
                      ub4) {
  std::lock_guard lock(S().Lock);
  if (!H(service)) return kInvalidHandle;
  // Created under the service's environment, keeping the text for matching, typing and binding.
  THandle* h = New(kHandleStatement, H(service));
  h->Sql.assign(reinterpret_cast<const char*>(sql), length);
  *statement = h;
  return kSuccess;
}

sword OCIStmtRelease(handle statement, handle, const text*, ub4, ub4) {
  std::lock_guard lock(S().Lock);
  THandle* h = H(statement);
  if (!h) return kInvalidHandle;
  Delete(h);
  return kSuccess;
}

sword OCIStmtExecute(handle service, handle statement, handle error, ub4, ub4, const void*, void*, ub4) {
  std::lock_guard lock(S().Lock);
  THandle* st = H(statement);
  if (!H(service) || !st) return kInvalidHandle;
  // Recorded with each bind's value read now, or NULL when its indicator is -1.
  olvarn::fakeoci::TExecution ex;
  ex.Sql = st->Sql;
  for (const TBind& b : st->Binds) {
    olvarn::fakeoci::TBindRecord r;
    r.Name = b.Name;
    r.Type = b.Type;
    r.Null = b.Indicator && *b.Indicator == -1;
    if (!r.Null) r.Value = BindValue(b);
    ex.Binds.push_back(r);
  }
  S().Executions.push_back(ex);
  S().Log.push_back("EXEC " + st->Sql);
  std::string upper = Upper(st->Sql);
  st->Result = nullptr;
  st->Cursor = 0;
  // Answers are tried in script order: used-up (Times 0) and non-matching ones are skipped, a
  // positive Times is counted down even for an error answer, and the first fitting one fails the
  // call or becomes the result. With no match a fetch returns kNoData.
  for (TAnswer& a : S().Answers) {
    if (a.Times == 0 || upper.find(Upper(a.Match)) == std::string::npos) continue;
    if (a.Times > 0) --a.Times;
    if (a.ErrorCode) return Fail(error, a.ErrorCode, a.ErrorText);
    st->Owned = a;
    st->Result = &st->Owned;
    break;
  }
  // LOB locators returned by a RETURNING clause carry their bind's name.
  for (const TBind& b : st->Binds)
    if (b.Type == kTypeBlob)
      if (THandle* lob = H(*static_cast<void**>(b.Value))) lob->BindName = b.Name;
  st->Executed = true;
  return kSuccess;
}

sword OCIStmtFetch2(handle statement, handle, ub4 rows, ub2, sb4, ub4) {
  std::lock_guard lock(S().Lock);
  THandle* st = H(statement);
  if (!st) return kInvalidHandle;
  st->RowsFetched = 0;
  // A fetch of zero rows cancels the cursor.
  if (rows == 0) {
    st->Result = nullptr;
    return kSuccess;
  }
  // The requested batch size is recorded for the tests.
  S().LastFetchRows = rows;
  if (!st->Result) return kNoData;
  const auto& all = st->Result->Rows;
  ub4 n = 0;
  bool truncated = false;
  // Fills up to rows rows, only for columns that have a define; fewer rows than asked ends with
  // kNoData even when some were delivered: 700 rows in batches of 656 give 656 with kSuccess, then
  // 44 with kNoData.
  for (; n < rows && st->Cursor < all.size(); ++n, ++st->Cursor)
    for (size_t c = 0; c < st->Defines.size() && c < all[st->Cursor].size(); ++c) {
      Put(st->Defines[c], n, all[st->Cursor][c]);
      if (st->Defines[c].ReturnCodes[n]) truncated = true;
    }
  st->RowsFetched = n;
  if (n < rows) return kNoData;
  return truncated ? kSuccessWithInfo : kSuccess;
}

sword OCIParamGet(const void* h, ub4, handle, void** param, ub4 position) {
  std::lock_guard lock(S().Lock);
  THandle* st = H(h);
  if (!st) return kInvalidHandle;
  // Positions are 1-based and need a statement whose execution matched an answer.
  if (!st->Result || position < 1 || position > st->Result->Columns.size()) return kError;
  THandle* p = New(kDescriptorParam, st);
  p->Statement = st;
  p->Column = position - 1;
  *param = p;
  return kSuccess;
}

sword OCIBindByName2(handle statement, handle* bind, handle error, const text* name, sb4 nameLength, void* value,
                     sb8 valueSize, ub2 type, void* indicator, ub4* length, ub2*, ub4, ub4*, ub4) {
  std::lock_guard lock(S().Lock);
  THandle* st = H(statement);
  if (!st) return kInvalidHandle;
  std::string n = Upper(std::string(reinterpret_cast<const char*>(name), nameLength));
  // The name must start with ':' and occur in the statement, compared upper-cased; otherwise error
  // 1036.
  if (n.empty() || n[0] != ':' || Upper(st->Sql).find(n) == std::string::npos)
    return Fail(error, 1036, "illegal variable name/number");
  TBind b;
  b.Name = n.substr(1);
  b.Value = value;
  b.Size = valueSize;
  b.Type = type;
  b.Indicator = static_cast<sb2*>(indicator);
  b.Length = length;
  // Binding a name again replaces the earlier bind, so the last pointers given win; the bind
  // handle returned is the statement itself.
  auto same = std::find_if(st->Binds.begin(), st->Binds.end(), [&](const TBind& x) { return x.Name == b.Name; });
  if (same != st->Binds.end())
    *same = b;
  else
    st->Binds.push_back(b);
  *bind = st;
  return kSuccess;
}

sword OCIDefineByPos(handle statement, handle* define, handle, ub4 position, void* value, sb4 size, ub2 type,
                     void* indicator, ub2* length, ub2* returnCode, ub4) {
  std::lock_guard lock(S().Lock);
  THandle* st = H(statement);
  if (!st) return kInvalidHandle;
  // Defines grow to the highest position set; positions are 1-based.
  if (st->Defines.size() < position) st->Defines.resize(position);
  st->Defines[position - 1] = TDefine{value, size, type, static_cast<sb2*>(indicator), length, returnCode};
  *define = st;
  return kSuccess;
}

sword OCILobGetLength2(handle service, handle, handle lob, ub8* length) {
  std::lock_guard lock(S().Lock);
  THandle* l = H(lob);
  if (!H(service) || !l) return kInvalidHandle;
  *length = l->Bytes.size();
  return kSuccess;
}

sword OCILobRead2(handle service, handle, handle lob, ub8* byteAmount, ub8*, ub8 offset, void* buffer, ub8 length,
                  ub1, void*, void*, ub2, ub1) {
  std::lock_guard lock(S().Lock);
  THandle* l = H(lob);
  if (!H(service) || !l) return kInvalidHandle;
  // Offsets are 1-based; zero or past the end gives kNoData with nothing read.
  if (offset < 1 || offset > l->Bytes.size()) {
    *byteAmount = 0;
    return kNoData;
  }
  // Reads the least of the amount asked, the buffer size and what remains: a 5000-byte LOB read at
  // offset 4001 for 4000 bytes gives 1000.
  ub8 n = std::min<ub8>({*byteAmount, length, l->Bytes.size() - (offset - 1)});
  std::memcpy(buffer, l->Bytes.data() + (offset - 1), n);
  *byteAmount = n;
  return kSuccess;
}

sword OCILobWrite2(handle service, handle error, handle lob, ub8* byteAmount, ub8*, ub8 offset, void* buffer, ub8 length,
                   ub1, void*, void*, ub2, ub1) {
  std::lock_guard lock(S().Lock);
  THandle* l = H(lob);
  if (!H(service) || !l) return kInvalidHandle;
  // A scripted failure stops the write before any byte changes.
  if (S().LobWriteErrorCode) return Fail(error, S().LobWriteErrorCode, "unable to extend lob segment");
  std::string bytes(static_cast<const char*>(buffer), std::min<ub8>(*byteAmount, length));
  // Writing past the end first pads with zero bytes up to the offset, then overwrites or extends.
  l->Bytes.resize(std::max<size_t>(l->Bytes.size(), offset - 1));
  l->Bytes.replace(offset - 1, bytes.size(), bytes);
  S().Log.push_back("LOBWRITE " + l->BindName + "=" + bytes);
  return kSuccess;
}

ub2 OCINlsCharSetNameToId(handle env, const text* name) {
  std::lock_guard lock(S().Lock);
  if (!H(env)) return 0;
  // Looked up upper-cased in the state's Charsets table; an unknown name gives 0.
  auto it = S().Charsets.find(Upper(reinterpret_cast<const char*>(name)));
  return it == S().Charsets.end() ? 0 : it->second;
}

}  // extern "C"

// The entry points have the signatures the driver binds.
#define OLVARN_OCI_SAME(member, symbol) \
  static_assert(std::is_same_v<decltype(&OCI##member), member##Fn>, symbol);
// Each entry point listed by OLVARN_OCI_ENTRY_POINTS is checked at compile time against the
// driver's function type, so a signature that drifts stops the build with the symbol as the
// message.
OLVARN_OCI_ENTRY_POINTS(OLVARN_OCI_SAME)
