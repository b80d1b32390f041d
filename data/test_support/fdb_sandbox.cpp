#include "data/test_support/fdb_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/code_page.h"
#include "data/firebird/fdb_client.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/sdb_middleware.h"

namespace olvarn::testsupport {

namespace {

// The environment must be in place before the first client-layer object loads
// the library, so it is set before any test runs.
class TSandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { FirebirdSandboxFolder(); }
};
const auto* const kSandboxEnvironment = ::testing::AddGlobalTestEnvironment(new TSandboxEnvironment);

}  // namespace

std::string FirebirdSandboxFolder() {
  static const std::string folder = [] {
    ::setenv("ISC_USER", "SYSDBA", 1);
    // A child process of a test (a death test) works in its parent's sandbox:
    // it may open the parent's database files, with the parent's lock folder
    // as two engines on one file must, and leaves nothing behind.
    if (const char* parent = ::getenv("OLVARN_TEST_FIREBIRD_SANDBOX")) return std::string(parent);
    const std::string f = ProcessSubFolder("firebird");
    std::filesystem::create_directories(f + "lock");
    std::filesystem::create_directories(f + "tmp");
    ::setenv("FIREBIRD_LOCK", (f + "lock").c_str(), 1);
    ::setenv("FIREBIRD_TMP", (f + "tmp").c_str(), 1);
    ::setenv("OLVARN_TEST_FIREBIRD_SANDBOX", f.c_str(), 1);
    return f;
  }();
  return folder;
}

std::string NewFirebirdDatabase(const std::string& name, const char* charset, int dialect) {
  const std::string path = FirebirdSandboxFolder() + name;
  CheckFirebirdClient();
  std::filesystem::remove(path);
  const std::string sql = "CREATE DATABASE '" + path + "' USER 'SYSDBA' DEFAULT CHARACTER SET " + charset;
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  if (FDB().isc_dsql_execute_immediate(StatusVector(), &db, &tr, 0, sql.c_str(), static_cast<unsigned short>(dialect),
                                       nullptr))
    RaiseStatusError();
  FDB().isc_detach_database(StatusVector(), &db);
  return path;
}

const std::string& TFirebirdEngine::DatabasePath() {
  if (FPath.empty()) FPath = NewFirebirdDatabase(FDatabaseName);
  return FPath;
}

std::unique_ptr<TSDBConnexion> TFirebirdEngine::NewConnexion(const String& params) {
  const std::vector<String> names = RegisteredMiddlewares();
  if (std::find(names.begin(), names.end(), u"FDB") == names.end()) RegisterFirebirdMiddlewares();
  auto c = std::make_unique<TSDBConnexion>();
  c->Name = u"cx";
  c->SetMiddleware(u"FDB");
  c->Params().SetCommaText(u"SERVER_NAME=" + U16(DatabasePath()) + u",USER_NAME=SYSDBA");
  if (!params.empty()) {
    TXStringList extra;
    extra.SetCommaText(params);
    for (int i = 0; i < extra.Count(); ++i) c->Params().SetValue(extra.GetName(i), extra.ValueFromIndex(i));
  }
  return c;
}

}  // namespace olvarn::testsupport
