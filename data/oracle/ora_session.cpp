/*
 * Runs one database session over the client library's handles. Logon loads the library, creates
 * the environment and the error handle, attaches the server, begins the session and binds the
 * server and the session to the service handle. FreeHandles releases the handles the session
 * keeps, in reverse order. Logoff rolls back or drops an open transaction, ends the session and
 * frees the handles before raising any failure. Failed calls become EOraError through Check or
 * RaiseError, which read the message from the error handle.
 */
#include "data/oracle/ora_session.h"

#include <cstdlib>

#include "core/code_page.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/scope_exit.h"

namespace olvarn {

using namespace oci;

// CHARSET is searched as written: "AL32UTF8" gives true and "utf8" false. NLS_LANG is upper-cased
// after its dot: "AMERICAN_AMERICA.al32utf8" gives true, and a value with no dot gives false.
bool OraSessionIsUtf8(const String& charset, const String& nlsLang) {
  if (!charset.empty()) return charset.find(u"UTF8") != String::npos;
  size_t dot = nlsLang.find(u'.');
  String part = dot == String::npos ? String() : UpperCase(nlsLang.substr(dot + 1));
  return part.find(u"UTF8") != String::npos;
}

TOraSession::~TOraSession() {
  try {
    // An exception must not leave a destructor, and Logoff may raise after it has freed the
    // handles.
    Logoff();
  } catch (const Exception& e) {
    LogException(e, u"ora logoff");
  }
}

void TOraSession::SetConnectString(const String& value) {
  // Logoff runs before the new value is stored, so if it raises, the old value stays.
  if (value != FConnectString) Logoff();
  FConnectString = value;
}
void TOraSession::SetUserName(const String& value) {
  if (value != FUserName) Logoff();
  FUserName = value;
}
void TOraSession::SetPassword(const String& value) {
  if (value != FPassword) Logoff();
  FPassword = value;
}

RawByteString TOraSession::ToSessionText(StringView text) const { return FUtf8 ? Utf16ToUtf8(text) : StringToAnsi(text); }

String TOraSession::FromSessionText(std::string_view bytes) const {
  return FUtf8 ? Utf8ToUtf16(bytes) : AnsiToString(bytes);
}

void TOraSession::RaiseError(sword status) const {
  if (status == kInvalidHandle) throw EOraError(0, u"OCI_INVALID_HANDLE");
  sb4 code = 0;
  text buffer[3072] = {};
  String message;
  if (FClient && FError &&
      FClient->ErrorGet(FError, 1, nullptr, &code, buffer, sizeof buffer, kHandleError) == kSuccess) {
    // Decoded in the session's character set. Trailing line breaks are then cut, so "ORA-01017:
    // ...\n" loses its final newline.
    message = FromSessionText(reinterpret_cast<const char*>(buffer));
    while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
  }
  // With no text from the library, a status of -1 gives "Oracle client call failed (status -1)"
  // with code 0.
  if (message.empty()) message = Format(u"Oracle client call failed (status %d)", {static_cast<int32_t>(status)});
  throw EOraError(code, message);
}

void TOraSession::CheckConnected() const {
  if (!Connected()) throw EOraError(0, u"Session is not connected");
}

void TOraSession::Logon() {
  if (Connected()) return;
  String nlsLang;
  if (const char* v = std::getenv("NLS_LANG")) nlsLang = U16(v);
  FUtf8 = OraSessionIsUtf8(Charset, nlsLang);
  // FUtf8 is settled before the library loads. FClient is set before the guard because FreeHandles
  // does nothing without a client, and it must be able to release a partial logon.
  FClient = &OCIClient(LocateOCILibrary(HomePath, OracleHome));
  const TClient& c = *FClient;
  // What a failed logon made is freed.
  TScopeExit freeOnFailure([this] { FreeHandles(); });
  ub2 charsetId = 0;
  if (!Charset.empty()) {
    // The name is looked up in an environment of the client's own settings.
    handle probe = nullptr;
    // The probe environment uses charset 0 and is freed right after the lookup, whether or not the
    // name was found.
    if (c.EnvNlsCreate(&probe, kThreaded, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0) != kSuccess || !probe)
      throw EOraClientError(u"Cannot create an Oracle client environment");
    RawByteString name = StringToAnsi(Charset);
    charsetId = c.NlsCharSetNameToId(probe, reinterpret_cast<const text*>(name.c_str()));
    c.HandleFree(probe, kHandleEnv);
    // Zero means the client does not know the name, for example a misspelt CHARSET.
    if (charsetId == 0) throw EOraClientError(Format(u"Invalid or unsupported charset : %s", {Charset}));
  }
  // With no CHARSET, charsetId stays 0 and the environment takes the client's own setting.
  if (c.EnvNlsCreate(&FEnv, kThreaded, nullptr, nullptr, nullptr, nullptr, 0, nullptr, charsetId, charsetId) !=
          kSuccess ||
      !FEnv)
    throw EOraClientError(u"Cannot create an Oracle client environment");
  // Raised without Check, because RaiseError reads its message from the error handle, which does
  // not exist yet.
  if (c.HandleAlloc(FEnv, &FError, kHandleError, 0, nullptr) != kSuccess)
    throw EOraClientError(u"Cannot create an Oracle error handle");
  Check(c.HandleAlloc(FEnv, &FServer, kHandleServer, 0, nullptr));
  Check(c.HandleAlloc(FEnv, &FService, kHandleService, 0, nullptr));
  RawByteString link = ToSessionText(FConnectString);
  Check(c.ServerAttach(FServer, FError, reinterpret_cast<const text*>(link.data()), static_cast<sb4>(link.size()),
                       kDefault));
  // Set at once, so that after a later failure FreeHandles detaches before freeing the server
  // handle.
  FAttached = true;
  Check(c.AttrSet(FService, kHandleService, FServer, 0, kAttrServer, FError));
  handle session = nullptr;
  Check(c.HandleAlloc(FEnv, &session, kHandleSession, 0, nullptr));
  ub4 credentials = kCredentialsExternal;
  RawByteString user = ToSessionText(FUserName), password = ToSessionText(FPassword);
  if (!FUserName.empty()) {
    credentials = kCredentialsDatabase;
    Check(c.AttrSet(session, kHandleSession, user.data(), static_cast<ub4>(user.size()), kAttrUserName, FError));
    Check(c.AttrSet(session, kHandleSession, password.data(), static_cast<ub4>(password.size()), kAttrPassword,
                    FError));
  }
  // Tested by hand rather than through Check so that the session handle, not yet in FSession, gets
  // freed. Its guard runs as the exception leaves the block, after RaiseError has read the
  // message.
  sword status = c.SessionBegin(FService, FError, session, credentials, kDefault);
  if (status != kSuccess && status != kSuccessWithInfo) {
    TScopeExit freeSession([&] { c.HandleFree(session, kHandleSession); });
    RaiseError(status);
  }
  // Stored only after SessionBegin has succeeded; Connected() tests this field, so the session
  // counts as connected from here.
  FSession = session;
  // Incremented on each successful SessionBegin, so a value saved before a logoff no longer
  // matches after the next logon.
  ++FGeneration;
  Check(c.AttrSet(FService, kHandleService, FSession, 0, kAttrSession, FError));
  FInTransaction = false;
  // Reached only when every step has succeeded; dismissing the guard keeps the handles.
  freeOnFailure.Dismiss();
}

void TOraSession::FreeHandles() {
  if (!FClient) return;
  const TClient& c = *FClient;
  // Children go before their parents: the session, then the link (detached through FError, so the
  // error handle outlives it), then the service and server handles, and the environment last.
  if (FSession) c.HandleFree(FSession, kHandleSession);
  if (FAttached) c.ServerDetach(FServer, FError, kDefault);
  if (FService) c.HandleFree(FService, kHandleService);
  if (FServer) c.HandleFree(FServer, kHandleServer);
  if (FError) c.HandleFree(FError, kHandleError);
  if (FEnv) c.HandleFree(FEnv, kHandleEnv);
  // Cleared so that a second call, or a Logoff after a failed logon, frees nothing twice.
  FSession = FService = FServer = FError = FEnv = nullptr;
  FAttached = false;
  FInTransaction = false;
}

void TOraSession::Logoff() {
  // No environment means nothing was allocated or it has already been freed.
  if (!FEnv) return;
  sword status = kSuccess;
  String failure;
  bool drop = false;
  if (FSession && FInTransaction) {
    // A transaction whose rollback failed: it is tried again. When it still
    // fails the session is not ended (which would end the transaction by the
    // server's rule for a normal logoff): the link is dropped, and the server
    // rolls back what the dropped session held.
    sword rollback = FClient->TransRollback(FService, FError, kDefault);
    if (rollback != kSuccess && rollback != kSuccessWithInfo) {
      drop = true;
      try {
        RaiseError(rollback);
      } catch (const EOraError& e) {
        failure = u"Rollback failed, the session was dropped: " + e.Message();
      }
    }
    FInTransaction = false;
  }
  // Skipped after a drop, so the server sees the link vanish instead of a normal session end.
  if (FSession && !drop) status = FClient->SessionEnd(FService, FError, FSession, kDefault);
  if (status != kSuccess && status != kSuccessWithInfo) {
    try {
      RaiseError(status);
    } catch (const EOraError& e) {
      failure = e.Message();
    }
  }
  // The handles are freed even when a step failed, and only then is the failure raised, so the
  // session ends up logged off either way.
  FreeHandles();
  if (!failure.empty()) throw EOraError(0, failure);
}

void TOraSession::StartTransaction() {
  CheckConnected();
  // Commits work done earlier, so the transaction begins with nothing pending.
  Check(FClient->TransCommit(FService, FError, kDefault));
  FInTransaction = true;
}

void TOraSession::Commit() {
  CheckConnected();
  // Cleared before the call: a failed commit still leaves InTransaction false, unlike a failed
  // rollback.
  FInTransaction = false;
  Check(FClient->TransCommit(FService, FError, kDefault));
}

// A rollback that fails leaves the transaction open: the server may still hold it.
void TOraSession::Rollback() {
  CheckConnected();
  // Check raises before the flag is cleared, so a later Logoff tries the rollback again.
  Check(FClient->TransRollback(FService, FError, kDefault));
  FInTransaction = false;
}

}  // namespace olvarn
