// A session on an Oracle database through the client library: its settings,
// logon and logoff, transactions, and the errors the library reports.
#pragma once

#include <cstdint>

#include "core/exceptions.h"
#include "core/types.h"
#include "data/oracle/oci_api.h"
#include "data/oracle/oci_client.h"

namespace olvarn {

// An error reported by the server or the client library: its number and its
// text ("ORA-00942: table or view does not exist"), or "OCI_INVALID_HANDLE".
class EOraError : public Exception {
  OLVARN_EXCEPTION_BODY(EOraError, Exception)
 public:
  EOraError(int32_t errorCode, String message) : Exception(std::move(message)), ErrorCode(errorCode) {}
  int32_t ErrorCode = 0;
};

class TOraSession {
 public:
  TOraSession() = default;
  // Logs off, logging a failure instead of raising.
  ~TOraSession();
  TOraSession(const TOraSession&) = delete;
  TOraSession& operator=(const TOraSession&) = delete;

  // Setting the connect string, the user name or the password logs off first.
  const String& ConnectString() const { return FConnectString; }
  void SetConnectString(const String& value);
  const String& UserName() const { return FUserName; }
  void SetUserName(const String& value);
  const String& Password() const { return FPassword; }
  void SetPassword(const String& value);
  String OracleHome;
  String HomePath;
  String Charset;

  // Loads the client library (LocateOCILibrary), creates the environment in
  // the character set (CHARSET, else the client's NLS_LANG) and logs on; an
  // empty user name logs on with the operating-system credentials.
  void Logon();
  // Ends the session; an open transaction is rolled back by the server.
  void Logoff();
  bool Connected() const { return FSession != nullptr; }
  // Changes at every logon: handles of an earlier logon are gone.
  uint32_t Generation() const { return FGeneration; }
  bool InTransaction() const { return FInTransaction; }
  // Commits what is pending and marks the session in a transaction.
  void StartTransaction();
  void Commit();
  void Rollback();
  // Whether texts travel as UTF-8 (else in the system code page).
  bool Utf8() const { return FUtf8; }

  // Session text.
  RawByteString ToSessionText(StringView text) const;
  String FromSessionText(std::string_view bytes) const;

  // -- for statements
  const oci::TClient& Client() const { return *FClient; }
  oci::handle Env() const { return FEnv; }
  oci::handle Error() const { return FError; }
  oci::handle Service() const { return FService; }
  // Raises EOraError for a failed call (anything but success and success with information).
  void Check(oci::sword status) const {
    if (status != oci::kSuccess && status != oci::kSuccessWithInfo) RaiseError(status);
  }
  [[noreturn]] void RaiseError(oci::sword status) const;
  // Raises "Session is not connected" as the library does.
  void CheckConnected() const;

 private:
  void FreeHandles();

  String FConnectString;
  String FUserName;
  String FPassword;
  const oci::TClient* FClient = nullptr;
  oci::handle FEnv = nullptr;
  oci::handle FError = nullptr;
  oci::handle FServer = nullptr;
  oci::handle FService = nullptr;
  oci::handle FSession = nullptr;
  bool FAttached = false;
  bool FInTransaction = false;
  bool FUtf8 = false;
  uint32_t FGeneration = 0;
};

// Whether the session text is UTF-8 for that CHARSET parameter and NLS_LANG
// value: a CHARSET holding "UTF8" (case counting); without CHARSET, an
// NLS_LANG whose character set part holds "UTF8".
bool OraSessionIsUtf8(const String& charset, const String& nlsLang);

}  // namespace olvarn
