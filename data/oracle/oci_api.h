// The Oracle Call Interface as this driver uses it: the few entry points of
// the client library (libclntsh.so) with their C signatures, the numeric
// values the calls take, and the table of bound functions. The client
// library is loaded at run time; nothing of it is needed to build.
#pragma once

#include <cstdint>
#include <string>

namespace olvarn::oci {

using sword = int32_t;
using ub1 = uint8_t;
using ub2 = uint16_t;
using sb1 = int8_t;
using sb2 = int16_t;
using ub4 = uint32_t;
using sb4 = int32_t;
using sb8 = int64_t;
using ub8 = uint64_t;
using text = unsigned char;
// Every handle and descriptor is opaque here.
using handle = void*;

// ---- return codes ----
inline constexpr sword kSuccess = 0;
// TOraSession::Check, Logon and Logoff accept this status as success, testing it next to kSuccess.
inline constexpr sword kSuccessWithInfo = 1;
// Check raises for anything but the two success codes, so a caller expecting this status must test
// for it before calling Check.
inline constexpr sword kNoData = 100;
// For this and any failure other than kInvalidHandle, RaiseError reads the first record of the
// error handle.
inline constexpr sword kError = -1;
// RaiseError reports this status as "OCI_INVALID_HANDLE" with code 0, without calling ErrorGet.
inline constexpr sword kInvalidHandle = -2;

// ---- modes ----
inline constexpr ub4 kDefault = 0;
// Logon creates both its environments (the charset probe and the session's own) with this mode, so
// their handles may be used from more than one thread.
inline constexpr ub4 kThreaded = 0x01;
// A mode for StmtExecuteFn; modes are bit flags and may be combined with others.
inline constexpr ub4 kCommitOnSuccess = 0x20;
// The language argument of StmtPrepare2Fn.
inline constexpr ub4 kNativeSyntax = 1;
// The orientation argument of StmtFetch2Fn, typed ub2 to match that parameter.
inline constexpr ub2 kFetchNext = 2;
// The piece argument of LobRead2Fn and LobWrite2Fn when a whole buffer moves in one call.
inline constexpr ub1 kOnePiece = 0;
inline constexpr ub1 kCharsetFormImplicit = 1;
// Logon uses this when the user name is not empty, after setting kAttrUserName and kAttrPassword
// on the session handle.
inline constexpr ub4 kCredentialsDatabase = 1;  // user name and password
// Logon's default: with an empty user name, no user name or password attribute is set.
inline constexpr ub4 kCredentialsExternal = 2;  // operating-system logon

// ---- handle and descriptor kinds ----
enum : ub4 {
  // The type argument of HandleAllocFn and HandleFreeFn. A handle is freed with the kind it was
  // allocated with, as FreeHandles pairs each handle with its own kind.
  kHandleEnv = 1,
  kHandleError = 2,
  kHandleService = 3,
  kHandleStatement = 4,
  kHandleBind = 5,
  kHandleDefine = 6,
  kHandleServer = 8,
  kHandleSession = 9,
  // Descriptor kinds: the type argument of DescriptorAllocFn and DescriptorFreeFn.
  kDescriptorLob = 50,
  kDescriptorParam = 53,
};

// ---- attributes ----
enum : ub4 {
  // The attribute argument of AttrSetFn and AttrGetFn, always read together with the target type
  // passed beside it.
  kAttrDataSize = 1,
  kAttrDataType = 2,
  kAttrName = 4,
  kAttrPrecision = 5,
  kAttrScale = 6,
  // Has the same value as kAttrScale. The anonymous enum allows the repeat, and Logon sets this
  // attribute on a target of kHandleService, where it binds the server handle.
  kAttrServer = 6,  // of a service context
  // Logon sets this on the service handle after SessionBegin, binding the session to the service.
  kAttrSession = 7,
  kAttrRowCount = 9,
  kAttrPrefetchRows = 11,
  kAttrParamCount = 18,
  // Logon passes the length in bytes of the session text (the RawByteString size), not a count of
  // characters.
  kAttrUserName = 22,
  kAttrPassword = 23,
  kAttrStatementType = 24,
  kAttrRowsFetched = 197,
};

// Statement kinds of kAttrStatementType.
inline constexpr ub2 kStatementSelect = 1;

// ---- external data types ----
enum : ub2 {
  // The type argument of BindByName2Fn and DefineByPosFn, typed ub2 to match those parameters.
  kTypeChar = 1,  // VARCHAR2 described, text bound and defined
  kTypeNumber = 2,
  kTypeInteger = 3,
  kTypeFloat = 4,
  kTypeLong = 8,
  kTypeRowid = 11,
  kTypeDate = 12,
  kTypeRaw = 23,
  kTypeLongRaw = 24,
  kTypeFixedChar = 96,
  kTypeRowidDescriptor = 104,
  kTypeClob = 112,
  kTypeBlob = 113,
};

// Character set of a UTF-8 session (AL32UTF8).
inline constexpr ub2 kCharsetAL32UTF8 = 873;

// ---- the entry points ----
using EnvNlsCreateFn = sword (*)(handle* env, ub4 mode, void* ctx, void* (*malloc)(void*, size_t),
                                 void* (*realloc)(void*, void*, size_t), void (*free)(void*, void*),
                                 size_t extraMemory, void** userMemory, ub2 charset, ub2 ncharset);
using HandleAllocFn = sword (*)(const void* parent, handle* result, ub4 type, size_t extraMemory, void** userMemory);
using HandleFreeFn = sword (*)(handle h, ub4 type);
using DescriptorAllocFn = sword (*)(const void* parent, handle* result, ub4 type, size_t extraMemory,
                                    void** userMemory);
using DescriptorFreeFn = sword (*)(handle d, ub4 type);
using ErrorGetFn = sword (*)(handle h, ub4 record, text* sqlState, sb4* errorCode, text* buffer, ub4 bufferSize,
                             ub4 type);
using AttrSetFn = sword (*)(handle target, ub4 targetType, void* value, ub4 size, ub4 attribute, handle error);
using AttrGetFn = sword (*)(const void* target, ub4 targetType, void* value, ub4* size, ub4 attribute, handle error);
using ServerAttachFn = sword (*)(handle server, handle error, const text* link, sb4 linkLength, ub4 mode);
using ServerDetachFn = sword (*)(handle server, handle error, ub4 mode);
using SessionBeginFn = sword (*)(handle service, handle error, handle session, ub4 credentials, ub4 mode);
using SessionEndFn = sword (*)(handle service, handle error, handle session, ub4 mode);
using TransCommitFn = sword (*)(handle service, handle error, ub4 flags);
using TransRollbackFn = sword (*)(handle service, handle error, ub4 flags);
using StmtPrepare2Fn = sword (*)(handle service, handle* statement, handle error, const text* sql, ub4 sqlLength,
                                 const text* key, ub4 keyLength, ub4 language, ub4 mode);
using StmtReleaseFn = sword (*)(handle statement, handle error, const text* key, ub4 keyLength, ub4 mode);
using StmtExecuteFn = sword (*)(handle service, handle statement, handle error, ub4 iterations, ub4 rowOffset,
                                const void* snapshotIn, void* snapshotOut, ub4 mode);
using StmtFetch2Fn = sword (*)(handle statement, handle error, ub4 rows, ub2 orientation, sb4 offset, ub4 mode);
using ParamGetFn = sword (*)(const void* h, ub4 type, handle error, void** param, ub4 position);
using BindByName2Fn = sword (*)(handle statement, handle* bind, handle error, const text* name, sb4 nameLength,
                                void* value, sb8 valueSize, ub2 type, void* indicator, ub4* length, ub2* returnCode,
                                ub4 maxElements, ub4* elements, ub4 mode);
using DefineByPosFn = sword (*)(handle statement, handle* define, handle error, ub4 position, void* value,
                                sb4 valueSize, ub2 type, void* indicator, ub2* length, ub2* returnCode, ub4 mode);
using LobGetLength2Fn = sword (*)(handle service, handle error, handle lob, ub8* length);
using LobRead2Fn = sword (*)(handle service, handle error, handle lob, ub8* byteAmount, ub8* charAmount, ub8 offset,
                             void* buffer, ub8 bufferLength, ub1 piece, void* ctx, void* callback, ub2 charset,
                             ub1 charsetForm);
using LobWrite2Fn = sword (*)(handle service, handle error, handle lob, ub8* byteAmount, ub8* charAmount, ub8 offset,
                              void* buffer, ub8 bufferLength, ub1 piece, void* ctx, void* callback, ub2 charset,
                              ub1 charsetForm);
using NlsCharSetNameToIdFn = ub2 (*)(handle env, const text* name);

// The entry point names and the member of the table they bind, in one list.
#define OLVARN_OCI_ENTRY_POINTS(X)         \
  X(EnvNlsCreate, "OCIEnvNlsCreate")       \
  X(HandleAlloc, "OCIHandleAlloc")         \
  X(HandleFree, "OCIHandleFree")           \
  X(DescriptorAlloc, "OCIDescriptorAlloc") \
  X(DescriptorFree, "OCIDescriptorFree")   \
  X(ErrorGet, "OCIErrorGet")               \
  X(AttrSet, "OCIAttrSet")                 \
  X(AttrGet, "OCIAttrGet")                 \
  X(ServerAttach, "OCIServerAttach")       \
  X(ServerDetach, "OCIServerDetach")       \
  X(SessionBegin, "OCISessionBegin")       \
  X(SessionEnd, "OCISessionEnd")           \
  X(TransCommit, "OCITransCommit")         \
  X(TransRollback, "OCITransRollback")     \
  X(StmtPrepare2, "OCIStmtPrepare2")       \
  X(StmtRelease, "OCIStmtRelease")         \
  X(StmtExecute, "OCIStmtExecute")         \
  X(StmtFetch2, "OCIStmtFetch2")           \
  X(ParamGet, "OCIParamGet")               \
  X(BindByName2, "OCIBindByName2")         \
  X(DefineByPos, "OCIDefineByPos")         \
  X(LobGetLength2, "OCILobGetLength2")     \
  X(LobRead2, "OCILobRead2")               \
  X(LobWrite2, "OCILobWrite2")             \
  X(NlsCharSetNameToId, "OCINlsCharSetNameToId")

// One bound copy of the client library. Each entry of OLVARN_OCI_ENTRY_POINTS becomes a member of
// the same name that holds a pointer of its Fn type and stays null until Load binds it. The table
// is filled once, then only read by every session that uses the same library path.
struct TClient {
// Pastes member##Fn, so every list entry needs an alias of that name above it; adding an entry
// point means adding both the alias and the list line.
#define OLVARN_OCI_MEMBER(member, symbol) member##Fn member = nullptr;
  OLVARN_OCI_ENTRY_POINTS(OLVARN_OCI_MEMBER)
#undef OLVARN_OCI_MEMBER
  void* Handle = nullptr;
  // The library path in 8-bit form, as given to the platform loader.
  std::string Path;
};

}  // namespace olvarn::oci
