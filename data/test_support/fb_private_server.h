// A Firebird server of one test's own (scripts/fb-test-server in a folder of
// the test process), for the cases that stop, kill and start it again: the
// shared server of the other server cases must not go down under them.
#pragma once

#include <string>

namespace olvarn::testsupport {

class TPrivateFirebirdServer {
 public:
  // Starts a server on a free loopback port with a SYSDBA password chosen now;
  // raises when it does not come up.
  explicit TPrivateFirebirdServer(const std::string& folder);
  // Stops the server (gracefully) if it runs.
  ~TPrivateFirebirdServer();
  TPrivateFirebirdServer(const TPrivateFirebirdServer&) = delete;
  TPrivateFirebirdServer& operator=(const TPrivateFirebirdServer&) = delete;

  // Shuts the server down gracefully, ends it at once (SIGKILL), or starts it
  // again on the same port; each returns once done.
  void Stop();
  void Kill();
  void Resume();

  const std::string& Port() const { return FPort; }
  const std::string& Password() const { return FPassword; }
  // The server's folder of databases, and the file of its variables
  // (OLVARN_FB_SERVER_HOST/PORT/PASSWORD/DATA).
  const std::string& DataFolder() const { return FData; }
  std::string EnvFile() const { return FFolder + "/env"; }
  // "127.0.0.1/<port>:<path>" of a file of the server's data folder.
  std::string ServerName(const std::string& fileName) const;

 private:
  void Script(const char* command) const;
  std::string FFolder, FPort, FPassword, FData;
};

}  // namespace olvarn::testsupport
