// The Firebird client library as the client layer sees it: loading fbclient at
// run time, its entry points, the per-thread status vector, the client layer's
// exceptions and the composition of server error messages.
#pragma once

#include <ibase.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/types.h"
#include "core/variant.h"

namespace olvarn {

// Errors of the client layer. SQLCode is the server's SQL code (or the number
// of the client message); FDBErrorCode the primary status code (0 for client errors).
class EFDBError : public Exception {
  OLVARN_EXCEPTION_BODY(EFDBError, Exception)
 public:
  EFDBError(int32_t sqlCode, const String& message) : Exception(message), FSQLCode(sqlCode) {}
  EFDBError(int32_t sqlCode, int32_t fdbErrorCode, const String& message)
      : Exception(message), FSQLCode(sqlCode), FFDBErrorCode(fdbErrorCode) {}
  int32_t SQLCode() const { return FSQLCode; }
  int32_t FDBErrorCode() const { return FFDBErrorCode; }
  // Every error code of the status vector the error came from (isc_arg_gds
  // clusters, in order); empty for errors of the client layer itself.
  const std::vector<int32_t>& StatusCodes() const { return FStatusCodes; }
  void SetStatusCodes(std::vector<int32_t> codes) { FStatusCodes = std::move(codes); }
  bool HasStatusCode(int32_t code) const;

 private:
  int32_t FSQLCode = 0;
  int32_t FFDBErrorCode = 0;
  std::vector<int32_t> FStatusCodes;
};

// Found by the client layer itself; SQLCode is the number of the message.
class EFDBClientError : public EFDBError {
  OLVARN_EXCEPTION_BODY(EFDBClientError, EFDBError)
};
// Reported by the library in the status vector.
class EFDBFireBirdError : public EFDBError {
  OLVARN_EXCEPTION_BODY(EFDBFireBirdError, EFDBError)
};
// SQL code -551 (no permission); deliberately not an EFDBFireBirdError.
class EFDBFireBirdRoleError : public EFDBError {
  OLVARN_EXCEPTION_BODY(EFDBFireBirdRoleError, EFDBError)
};

// Numbers of the client messages that the layer raises.
enum TFDBClientErrorNo : int32_t {
  fdbeUnknownError = 0,
  fdbeFirebirdMissing = 1,
  fdbeNotPermitted = 3,
  fdbeDPBConstantNotSupported = 9,
  fdbeTPBConstantNotSupported = 11,
  fdbeDatabaseClosed = 13,
  fdbeDatabaseOpen = 14,
  fdbeDatabaseNameMissing = 15,
  fdbeNotInTransaction = 16,
  fdbeInTransaction = 17,
  fdbeNoDatabasesInTransaction = 19,
  fdbeDatabaseNotAssigned = 22,
  fdbeTransactionNotAssigned = 23,
  fdbeXSQLDAIndexOutOfRange = 24,
  fdbeInvalidStatementHandle = 28,
  fdbeSQLOpen = 29,
  fdbeSQLClosed = 30,
  fdbeUnknownSQLDataType = 33,
  fdbeInvalidDataConversion = 36,
  fdbeBlobCannotBeRead = 38,
  fdbeBlobCannotBeWritten = 39,
  fdbeEmptyQuery = 40,
  fdbeFieldNotFound = 44,
  fdbeSQLParseError = 53,
  fdbeCantEndSharedTransaction = 60,
  fdbeSQLDialectInvalid = 85,
  fdbeDPBConstantUnknown = 112,
  fdbeTPBConstantUnknown = 113,
  fdbeCantRetrievePlan = 114,
  fdbeStringTooLarge = 117,
  // Not in the historical table: a parameter block value that does not fit its
  // one-byte length.
  fdbeParameterTooLong = 118,
};

// The text of a client message ("Unknown error" for a number without one).
String ClientErrorText(int32_t number);
// Formats the message with the arguments and raises EFDBClientError(number).
[[noreturn]] void RaiseClientError(int32_t number, std::initializer_list<Variant> args = {});

// ---- the library ----

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// One pointer per entry point; nullptr for an optional one the library lacks.
struct TFDBClientAPI {
#define OLVARN_FDB_ENTRY(name) decltype(&::name) name = nullptr;
#include "data/firebird/fdb_entry_points.inc"
#undef OLVARN_FDB_ENTRY
};
#pragma GCC diagnostic pop

// Looks a symbol up; nullptr when absent (the core's late binding in the
// program, a table in tests).
using TFDBSymbolLookup = void* (*)(void* context, const char* name);
// Binds every entry point through lookup. The functions the client layer calls
// must all be there: the first missing one raises EOSError and api is left
// cleared. The others may be missing and stay nullptr.
void BindFirebirdClient(TFDBClientAPI& api, TFDBSymbolLookup lookup, void* context);
// Whether the client layer calls the entry point (a library without it is unusable).
bool IsRequiredEntryPoint(const char* name);

// Where the library is looked for, in order: the copy beside the program
// (which counts as embedded), then the system's client, then the old name.
// Libraries are loaded through the core's late binding (core/late_binding.h),
// which keeps them until the process ends.
std::vector<std::string> FirebirdClientCandidates();
// The file name of the copy beside the program.
extern const char* const FirebirdEmbeddedLibraryName;

void LoadFirebirdClient();
bool TryLoadFirebirdClient();
bool FirebirdClientLoaded();
// TryLoadFirebirdClient, raising client error 1 when the library is missing.
void CheckFirebirdClient();
bool EmbeddedClientInUse();
// Forgets the bound entry points (the library stays loaded until the process ends).
void FreeFirebirdClient();
// The bound entry points; only valid after a successful CheckFirebirdClient.
const TFDBClientAPI& FDB();
// The same table, writable: tests stand in for one entry point (a library
// failure that cannot be caused on demand) and put the bound one back.
TFDBClientAPI& FDBEntryPointsForTests();

// ---- status ----

// The calling thread's status vector (20 words).
ISC_STATUS* StatusVector();
// Word 1: the primary error code.
ISC_STATUS StatusErrorCode();
// Whether an error-code or number cluster of the calling thread's vector holds
// one of codes[0..highIndex].
bool StatusVectorHasCode(const ISC_STATUS* codes, int highIndex);
bool StatusVectorHasCode(std::initializer_list<ISC_STATUS> codes);
// The error codes (isc_arg_gds clusters) of a status vector, in order.
std::vector<int32_t> StatusVectorCodes(const ISC_STATUS* status);
// Turns the calling thread's status into EFDBFireBirdError (or the role error).
[[noreturn]] void RaiseStatusError();
// The convention of every client-layer object: the code is returned when
// raiseError is false or it is not positive; otherwise the status is raised.
ISC_STATUS FDBCall(ISC_STATUS errorCode, bool raiseError);

// Composes the message of a status vector: "SQLCODE: n" then one line per
// server message, the final full stop removed. Exposed for tests.
String ComposeStatusMessage(int32_t sqlCode, const ISC_STATUS* status);

// Some status codes the layer looks at.
constexpr ISC_STATUS fdbStatusSegment = 335544366;        // segment did not fit, continues
constexpr ISC_STATUS fdbStatusLockConflict = 335544345;
constexpr ISC_STATUS fdbStatusBadStmtHandle = 335544485;
constexpr ISC_STATUS fdbStatusDsqlCursorErr = 335544572;  // invalid cursor
constexpr ISC_STATUS fdbStatusCursorClosed = 335544577;

}  // namespace olvarn
