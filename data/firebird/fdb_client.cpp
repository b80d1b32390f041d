#include "data/firebird/fdb_client.h"

#include <langinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>

#include "core/code_page.h"
#include "core/format.h"
#include "core/late_binding.h"
#include "platform/paths.h"

namespace olvarn {

// ---- client messages ----

namespace {

const std::map<int32_t, const char16_t*>& ClientErrorTexts() {
  static const std::map<int32_t, const char16_t*> texts = {
      {0, u"Unknown error"},
      {1, u"FireBird library fbclient.dll not found in the path. Please install FireBird to use this functionality"},
      {3, u"Not permitted"},
      {9, u"DPB Constant (isc_dpb_%s) is unsupported"},
      {11, u"TPB Constant (isc_tpb_%s) is unsupported"},
      {13, u"Cannot perform operation -- DB is not open"},
      {14, u"Cannot perform operation -- DB is currently open"},
      {15, u"Database name is missing"},
      {16, u"Transaction is not active"},
      {17, u"Transaction is active"},
      {19, u"No databases are listed in transaction component"},
      {22, u"Database not assigned"},
      {23, u"Transaction not assigned"},
      {24, u"XSQLDA index out of range"},
      {28, u"Invalid statement handle"},
      {29, u"IBSQL Open"},
      {30, u"IBSQL Closed"},
      {33, u"Unknown SQL Data type (%d)"},
      {36, u"Invalid data conversion"},
      {38, u"Blob stream cannot be read"},
      {39, u"Blob stream cannot be written"},
      {40, u"Empty query"},
      {44, u"Field \"%s\" not found"},
      {53, u"SQL Parse Error:\r\n\r\n%s"},
      {60, u"Can't end a shared transaction unless it is forced and equal to the transaction's TimeoutAction"},
      {85, u"SQL Dialect Invalid"},
      {112, u"DPB Constant (%s) is unknown"},
      {113, u"TPB Constant (%s) is unknown"},
      {114, u"Unknown Error - Can't retrieve plan"},
      {117, u"Trying to store a string of length %d into a field that can only contain %d"},
      {118, u"Parameter (%s) value of %d bytes is longer than 255 bytes"},
  };
  return texts;
}

}  // namespace

String ClientErrorText(int32_t number) {
  auto& texts = ClientErrorTexts();
  auto it = texts.find(number);
  return it == texts.end() ? String(texts.at(0)) : String(it->second);
}

void RaiseClientError(int32_t number, std::initializer_list<Variant> args) {
  String text = ClientErrorText(number);
  if (args.size() > 0) text = Format(text, args);
  throw EFDBClientError(number, 0, text);
}

// ---- binding ----

namespace {

// What the client layer actually calls; the rest of the list is bound when present.
const char* const kRequired[] = {
    "isc_sqlcode",          "isc_vax_integer",          "isc_blob_info",
    "isc_open_blob2",       "isc_close_blob",           "isc_get_segment",
    "isc_put_segment",      "isc_create_blob2",         "isc_decode_date",
    "isc_encode_date",      "isc_dsql_free_statement",  "isc_dsql_execute2",
    "isc_dsql_execute",     "isc_dsql_fetch",           "isc_dsql_sql_info",
    "isc_dsql_alloc_statement2", "isc_dsql_prepare",    "isc_dsql_describe_bind",
    "isc_dsql_describe",    "isc_detach_database",      "isc_attach_database",
    "isc_database_info",    "isc_start_multiple",       "isc_commit_transaction",
    "isc_commit_retaining", "isc_rollback_transaction", "isc_rollback_retaining",
    "isc_decode_sql_date",  "isc_decode_sql_time",
};

struct TLibraryState {
  std::string Name;  // the candidate in use; empty while none is bound
  bool Embedded = false;
  bool Bound = false;
  TFDBClientAPI API;
};

TLibraryState& Library() {
  static TLibraryState& state = *new TLibraryState;
  return state;
}

// Entry points come through the core's late binding, which loads each library
// once and keeps it until the process ends.
void* LateBoundLookup(void* context, const char* name) {
  return BindDLLFunction(*static_cast<const std::string*>(context), name);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A candidate that loads and has the attachment entry point (every Firebird
// client has it; a library without it is not one).
bool Usable(const std::string& candidate) { return BindDLLFunction(candidate, "isc_attach_database") != nullptr; }

// The client converts file names between the character set of LC_CTYPE and
// UTF-8, with converters it makes once; under the C locale every name that
// is not ASCII is refused. File names here are UTF-8, so a process whose
// LC_CTYPE is not takes "C.UTF-8" before the client is loaded, as Qt does at
// the start of every program (the other categories are left alone).
void UseUtf8CharacterLocale() {
  const char* codeset = ::nl_langinfo(CODESET);
  if (codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0)) return;
  if (::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) ::setlocale(LC_CTYPE, "C.utf8");
}

}  // namespace

bool IsRequiredEntryPoint(const char* name) {
  for (const char* r : kRequired)
    if (std::strcmp(r, name) == 0) return true;
  return false;
}

void BindFirebirdClient(TFDBClientAPI& api, TFDBSymbolLookup lookup, void* context) {
  TFDBClientAPI bound;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define OLVARN_FDB_ENTRY(name)                                                           \
  bound.name = reinterpret_cast<decltype(bound.name)>(lookup(context, #name));           \
  if (!bound.name && IsRequiredEntryPoint(#name)) {                                      \
    api = TFDBClientAPI{};                                                               \
    throw EOSError(U16(std::string("Firebird client entry point \"") + #name +           \
                       "\" not found"));                                                 \
  }
#include "data/firebird/fdb_entry_points.inc"
#undef OLVARN_FDB_ENTRY
  // Messages are composed with either interpreter; one of them must exist.
  if (!bound.fb_interpret && !bound.isc_interprete) {
    api = TFDBClientAPI{};
    throw EOSError(u"Firebird client entry point \"isc_interprete\" not found");
  }
#pragma GCC diagnostic pop
  api = bound;
}

const char* const FirebirdEmbeddedLibraryName = "libfbclient.so.2";

std::vector<std::string> FirebirdClientCandidates() {
  return {platform::ProgramFolder() + FirebirdEmbeddedLibraryName, "libfbclient.so.2", "libgds.so.0"};
}

void LoadFirebirdClient() {
  TLibraryState& lib = Library();
  if (lib.Bound) return;
  UseUtf8CharacterLocale();
  lib.Embedded = false;
  lib.Name.clear();
  std::vector<std::string> candidates = FirebirdClientCandidates();
  // The copy beside the program is only taken when it is there: a missing full
  // path must not fall through to the search path as "embedded".
  std::string chosen;
  if (FileExists(candidates[0]) && Usable(candidates[0])) {
    chosen = candidates[0];
    lib.Embedded = true;
  }
  for (size_t i = 1; chosen.empty() && i < candidates.size(); ++i)
    if (Usable(candidates[i])) chosen = candidates[i];
  if (chosen.empty()) return;
  try {
    BindFirebirdClient(lib.API, LateBoundLookup, &chosen);
  } catch (...) {
    // A partly bound library is never used; the next object tries again.
    lib.Embedded = false;
    throw;
  }
  lib.Name = chosen;
  lib.Bound = true;
}

bool TryLoadFirebirdClient() {
  if (!FirebirdClientLoaded()) LoadFirebirdClient();
  return FirebirdClientLoaded();
}

bool FirebirdClientLoaded() { return Library().Bound; }

void CheckFirebirdClient() {
  if (!TryLoadFirebirdClient()) RaiseClientError(fdbeFirebirdMissing);
}

bool EmbeddedClientInUse() { return FirebirdClientLoaded() && Library().Embedded; }

// The bindings are forgotten; the library itself stays with the late binding
// until the process ends (an object still using it would otherwise call into
// unmapped code).
void FreeFirebirdClient() {
  TLibraryState& lib = Library();
  lib.Bound = false;
  lib.Embedded = false;
  lib.Name.clear();
  lib.API = TFDBClientAPI{};
}

const TFDBClientAPI& FDB() { return Library().API; }
TFDBClientAPI& FDBEntryPointsForTests() { return Library().API; }

// ---- status ----

ISC_STATUS* StatusVector() {
  thread_local ISC_STATUS_ARRAY status = {};
  return status;
}

ISC_STATUS StatusErrorCode() { return StatusVector()[1]; }

bool StatusVectorHasCode(const ISC_STATUS* codes, int highIndex) {
  const ISC_STATUS* p = StatusVector();
  const ISC_STATUS* end = p + ISC_STATUS_LENGTH;
  while (p < end && *p != isc_arg_end) {
    ISC_STATUS kind = *p++;
    if (kind == isc_arg_gds || kind == isc_arg_number) {
      if (p >= end) break;
      for (int i = 0; i <= highIndex; ++i)
        if (*p == codes[i]) return true;
      ++p;
    } else if (kind == isc_arg_cstring) {
      p += 2;
    } else {
      ++p;
    }
  }
  return false;
}

bool StatusVectorHasCode(std::initializer_list<ISC_STATUS> codes) {
  return StatusVectorHasCode(codes.begin(), static_cast<int>(codes.size()) - 1);
}

String ComposeStatusMessage(int32_t sqlCode, const ISC_STATUS* status) {
  String text = u"SQLCODE: " + IntToStr(sqlCode) + u"\r\n";
  std::vector<char> buffer(20480);
  const ISC_STATUS* vector = status;
  const TFDBClientAPI& api = FDB();
  for (;;) {
    ISC_LONG n;
    if (api.fb_interpret) {
      n = api.fb_interpret(buffer.data(), static_cast<unsigned>(buffer.size()), &vector);
    } else {
      // The old interpreter has no buffer size; it writes at most one message.
      ISC_STATUS* v = const_cast<ISC_STATUS*>(vector);
      n = api.isc_interprete(buffer.data(), &v);
      vector = v;
    }
    if (n <= 0) break;
    buffer.back() = 0;
    String message = AnsiToString(std::string_view(buffer.data(), std::strlen(buffer.data())));
    if (!text.empty() && text.back() != u'\n') text += u"\r\n";
    text += message;
  }
  if (!text.empty() && text.back() == u'.') text.pop_back();
  return text;
}

bool EFDBError::HasStatusCode(int32_t code) const {
  return std::find(FStatusCodes.begin(), FStatusCodes.end(), code) != FStatusCodes.end();
}

std::vector<int32_t> StatusVectorCodes(const ISC_STATUS* status) {
  std::vector<int32_t> codes;
  const ISC_STATUS* p = status;
  const ISC_STATUS* end = status + ISC_STATUS_LENGTH;
  while (p < end && *p != isc_arg_end) {
    const ISC_STATUS kind = *p++;
    if (p >= end) break;
    if (kind == isc_arg_gds) {
      codes.push_back(static_cast<int32_t>(*p++));
    } else if (kind == isc_arg_cstring) {
      p += 2;
    } else {
      ++p;
    }
  }
  return codes;
}

void RaiseStatusError() {
  ISC_STATUS* status = StatusVector();
  int32_t sqlCode = FDB().isc_sqlcode ? FDB().isc_sqlcode(status) : 0;
  int32_t errorCode = static_cast<int32_t>(StatusErrorCode());
  std::vector<int32_t> codes = StatusVectorCodes(status);
  String text = ComposeStatusMessage(sqlCode, status);
  if (sqlCode == -551) {
    EFDBFireBirdRoleError e(sqlCode, errorCode, text);
    e.SetStatusCodes(std::move(codes));
    throw e;
  }
  EFDBFireBirdError e(sqlCode, errorCode, text);
  e.SetStatusCodes(std::move(codes));
  throw e;
}

ISC_STATUS FDBCall(ISC_STATUS errorCode, bool raiseError) {
  if (!raiseError || errorCode <= 0) return errorCode;
  RaiseStatusError();
}

}  // namespace olvarn
