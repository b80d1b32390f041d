// The embedded Firebird engine's sandbox for tests: the engine keeps its lock
// and sort files in the test process's own folder (FIREBIRD_LOCK,
// FIREBIRD_TMP, set before the client library is loaded), and every test
// database is a file there. No server runs; TFirebirdServerEngine reaches
// the private test server instead.
#pragma once

#include <string>

#include "data/test_support/sdb_test_support.h"

namespace olvarn::testsupport {

// "<process folder>/firebird/"; the first call sets the engine's environment.
std::string FirebirdSandboxFolder();
// Creates (or re-creates) the database file `name` in the sandbox (its folders
// made) and returns its path.
std::string NewFirebirdDatabase(const std::string& name, const char* charset = "NONE", int dialect = 3);

// The statement that ends every other attachment of a Firebird database.
inline constexpr const char16_t* kKillOtherAttachmentsSQL =
    u"delete from mon$attachments where mon$attachment_id <> current_connection";

// The Firebird driver ("FDB") as an engine of the facade tests, on a database
// of its own created on first use.
class TFirebirdEngine : public ISDBSuiteEngine {
 public:
  // `databaseName` may name a folder of the sandbox ("folder/x.fdb"); `charset` is the database's.
  explicit TFirebirdEngine(std::string databaseName = "facade.fdb", std::string charset = "NONE")
      : FDatabaseName(std::move(databaseName)), FCharset(std::move(charset)) {}
  String Name() const override { return u"FDB"; }
  std::unique_ptr<TSDBConnexion> NewConnexion(const String& params = {}) override;
  const std::string& DatabasePath();
  String SecondSessionParams() const override { return u"isc_dpb_sql_role_name=KILLER"; }
  void KillOtherSessions(TSDBConnexion& admin) override;
  bool ChecksPasswords() const override { return false; }

 private:
  std::string FDatabaseName, FCharset;
  std::string FPath;
};

// The "FDB" driver on the private Firebird server of the tests
// (scripts/fb-test-server), reached on loopback with a "host/port:path"
// server name and the server's SYSDBA password. The server is found through
// OLVARN_FB_SERVER_HOST/PORT/PASSWORD/DATA, else through the file that
// OLVARN_FB_ENV names (the server's env file). The database, a file of the
// server's data folder named after the process, is created on first use and
// dropped when the process's tests end.
class TFirebirdServerEngine : public ISDBSuiteEngine {
 public:
  TFirebirdServerEngine() = default;
  // The server whose variables stand in `envFile` (a TPrivateFirebirdServer's).
  explicit TFirebirdServerEngine(std::string envFile) : FEnvFile(std::move(envFile)) {}
  // The database in `subFolder` of the server's data folder ("folder/", made when
  // missing), in `charset`; the server of OLVARN_FB_ENV when `envFile` is empty.
  TFirebirdServerEngine(std::string envFile, std::string subFolder, std::string charset)
      : FEnvFile(std::move(envFile)), FSubFolder(std::move(subFolder)), FCharset(std::move(charset)) {}
  // Drops the database when it was created and the server still answers.
  ~TFirebirdServerEngine() override;
  String Name() const override { return u"FDBServer"; }
  std::string Unavailable() override;
  std::unique_ptr<TSDBConnexion> NewConnexion(const String& params = {}) override;
  String SecondSessionParams() const override { return u"isc_dpb_sql_role_name=KILLER"; }
  void KillOtherSessions(TSDBConnexion& admin) override;
  bool ChecksPasswords() const override { return true; }
  // "host/port:path" of the process's database (created on first call).
  const std::string& ServerName();
  // Drops the database if it was created.
  void DropDatabase();

 private:
  void ReadServer();
  bool FRead = false;
  std::string FEnvFile, FSubFolder, FCharset = "NONE";
  std::string FError, FHost, FPort, FPassword, FData, FServerName;
};

// Runs one statement on the connexion through a locked query.
void ExecOn(TSDBConnexion& cx, const String& sql);

}  // namespace olvarn::testsupport
