// The embedded Firebird engine's sandbox for tests: the engine keeps its lock
// and sort files in the test process's own folder (FIREBIRD_LOCK,
// FIREBIRD_TMP, set before the client library is loaded), and every test
// database is a file there. No server runs.
#pragma once

#include <string>

#include "data/test_support/sdb_test_support.h"

namespace olvarn::testsupport {

// "<process folder>/firebird/"; the first call sets the engine's environment.
std::string FirebirdSandboxFolder();
// Creates (or re-creates) the database file `name` in the sandbox and returns its path.
std::string NewFirebirdDatabase(const std::string& name, const char* charset = "NONE", int dialect = 3);

// The Firebird driver ("FDB") as an engine of the facade tests, on a database
// of its own created on first use.
class TFirebirdEngine : public ISDBTestEngine {
 public:
  explicit TFirebirdEngine(std::string databaseName = "facade.fdb") : FDatabaseName(std::move(databaseName)) {}
  String Name() const override { return u"FDB"; }
  std::unique_ptr<TSDBConnexion> NewConnexion(const String& params = {}) override;
  const std::string& DatabasePath();

 private:
  std::string FDatabaseName;
  std::string FPath;
};

}  // namespace olvarn::testsupport
