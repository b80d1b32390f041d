/*
 * Sets up Firebird for the facade tests. It gives the embedded engine a process-wide sandbox
 * folder and environment, and it provides engines that create their database on first use: a
 * sandbox file, or a file on the test server named after the process id. Connexions go through the
 * "FDB" middleware, built from a comma text of base parameters plus the caller's. Server databases
 * are recorded once created and dropped when gtest's global environments tear down, or earlier by
 * their engine's destructor.
 */
#include "data/test_support/fdb_sandbox.h"
#include "data/test_support/fdb_server_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>

#include "core/code_page.h"
#include "data/firebird/fdb_client.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/sdb_query.h"
#include "data/sdb_middleware.h"

namespace olvarn::testsupport {

namespace {

// The environment must be in place before the first client-layer object loads
// the library, so it is set before any test runs.
class TSandboxEnvironment : public ::testing::Environment {
 public:
  // Calling the folder function here runs its one-time setup before any test body; the constant
  // below exists only so that the registration happens at static initialisation.
  void SetUp() override { FirebirdSandboxFolder(); }
};
// gtest takes ownership of the environment object.
const auto* const kSandboxEnvironment = ::testing::AddGlobalTestEnvironment(new TSandboxEnvironment);

}  // namespace

std::string FirebirdSandboxFolder() {
  // A function-local static, so the lambda runs once per process: the variables are set once, and
  // every later call returns the same folder.
  static const std::string folder = [] {
    ::setenv("ISC_USER", "SYSDBA", 1);
    // A child process of a test (a death test) works in its parent's sandbox:
    // it may open the parent's database files, with the parent's lock folder
    // as two engines on one file must, and leaves nothing behind.
    if (const char* parent = ::getenv("OLVARN_TEST_FIREBIRD_SANDBOX")) return std::string(parent);
    // The folder ends with a separator, so "lock" and "tmp" are appended directly, as in
    // ".../firebird/lock".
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
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Any earlier file of that name is removed first, so the database is always created anew.
  std::filesystem::remove(path);
  const std::string sql = "CREATE DATABASE '" + path + "' USER 'SYSDBA' DEFAULT CHARACTER SET " + charset;
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  // With zero handles, the statement creates the database and returns an attachment in db, which
  // is detached at once.
  if (FDB().isc_dsql_execute_immediate(StatusVector(), &db, &tr, 0, sql.c_str(), static_cast<unsigned short>(dialect),
                                       nullptr))
    RaiseStatusError();
  FDB().isc_detach_database(StatusVector(), &db);
  return path;
}

const std::string& TFirebirdEngine::DatabasePath() {
  // Created on the first call; FPath stays empty until creation succeeds, so a creation that
  // raised is tried again on the next call.
  if (FPath.empty()) FPath = NewFirebirdDatabase(FDatabaseName, FCharset.c_str());
  return FPath;
}

namespace {

std::unique_ptr<TSDBConnexion> NewFDBConnexion(const String& base, const String& params) {
  const std::vector<String> names = RegisteredMiddlewares();
  // The Firebird middlewares are registered only while "FDB" is absent, so repeated connexions
  // register them once.
  if (std::find(names.begin(), names.end(), u"FDB") == names.end()) RegisterFirebirdMiddlewares();
  auto c = std::make_unique<TSDBConnexion>();
  c->Name = u"cx";
  c->SetMiddleware(u"FDB");
  c->Params().SetCommaText(base);
  if (!params.empty()) {
    TXStringList extra;
    extra.SetCommaText(params);
    // Each name=value of params adds to or overrides the base values:
    // "isc_dpb_sql_role_name=KILLER" adds a role and keeps SERVER_NAME and USER_NAME.
    for (int i = 0; i < extra.Count(); ++i) c->Params().SetValue(extra.GetName(i), extra.ValueFromIndex(i));
  }
  return c;
}


// Drops the server database when the process's tests end.
class TServerDatabaseEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // The list is emptied after the drops, so an engine's destructor later finds itself missing
    // and does not drop a second time.
    for (TFirebirdServerEngine* e : Engines()) e->DropDatabase();
    Engines().clear();
  }
  // Kept to the end of the process: engines that are globals leave after it.
  static std::vector<TFirebirdServerEngine*>& Engines() {
    static auto* engines = new std::vector<TFirebirdServerEngine*>;
    return *engines;
  }
};
const auto* const kServerDatabaseEnvironment = ::testing::AddGlobalTestEnvironment(new TServerDatabaseEnvironment);

}  // namespace

TFirebirdServerEngine::~TFirebirdServerEngine() {
  auto& engines = TServerDatabaseEnvironment::Engines();
  // An engine whose database was never created, or was already dropped at teardown, is not in the
  // list and returns without reaching the server.
  if (std::find(engines.begin(), engines.end(), this) == engines.end()) return;
  engines.erase(std::remove(engines.begin(), engines.end(), this), engines.end());
  try {
    // Errors are swallowed: the destructor must not throw, and the server may already be gone.
    DropDatabase();
  } catch (...) {
  }
}

std::unique_ptr<TSDBConnexion> TFirebirdEngine::NewConnexion(const String& params) {
  TXStringList base;  // quoted where the path has blanks
  base.Add(u"SERVER_NAME=" + U16(DatabasePath()));
  base.Add(u"USER_NAME=SYSDBA");
  return NewFDBConnexion(base.CommaText(), params);
}

void TFirebirdEngine::KillOtherSessions(TSDBConnexion& admin) { ExecOn(admin, kKillOtherAttachmentsSQL); }

void TFirebirdServerEngine::ReadServer() {
  // The variables are read once; later calls reuse the fields and FError.
  if (FRead) return;
  FRead = true;
  std::map<std::string, std::string> vars;
  for (const char* name :
       {"OLVARN_FB_SERVER_HOST", "OLVARN_FB_SERVER_PORT", "OLVARN_FB_SERVER_PASSWORD", "OLVARN_FB_SERVER_DATA"})
    if (const char* v = ::getenv(name); v && FEnvFile.empty()) vars[name] = v;
  if (!vars.count("OLVARN_FB_SERVER_PORT")) {
    // Without a port from the environment, the file is read instead: FEnvFile if set, else the
    // file that OLVARN_FB_ENV names. An unset name opens nothing and leaves the map empty.
    const char* env = FEnvFile.empty() ? ::getenv("OLVARN_FB_ENV") : FEnvFile.c_str();
    std::ifstream f(env ? env : "");
    std::string line;
    while (std::getline(f, line)) {
      const size_t eq = line.find('=');
      // Values already taken from the environment win over the file's, and within the file the
      // first line of a name wins.
      if (eq != std::string::npos && !vars.count(line.substr(0, eq))) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  FHost = vars["OLVARN_FB_SERVER_HOST"];
  FPort = vars["OLVARN_FB_SERVER_PORT"];
  FPassword = vars["OLVARN_FB_SERVER_PASSWORD"];
  FData = vars["OLVARN_FB_SERVER_DATA"];
  // A missing variable sets FError instead of raising, so Unavailable can report it and ServerName
  // raises it.
  if (FHost.empty() || FPort.empty() || FPassword.empty() || FData.empty())
    FError =
        "no Firebird test server: run scripts/fb-test-server start DIR and set OLVARN_FB_ENV=DIR/env "
        "(CTest does it through a fixture)";
}

std::string TFirebirdServerEngine::Unavailable() {
  ReadServer();
  return FError;
}

const std::string& TFirebirdServerEngine::ServerName() {
  if (!FServerName.empty()) return FServerName;
  ReadServer();
  if (!FError.empty()) throw Exception(U16(FError));
  // The server runs on this machine under this user: its data folder is ours to make folders in.
  if (!FSubFolder.empty()) std::filesystem::create_directories(FData + "/" + FSubFolder);
  const std::string name =
      FHost + "/" + FPort + ":" + FData + "/" + FSubFolder + "facade-" + std::to_string(::getpid()) + ".fdb";
  CreateServerDatabase(name, FPassword, FCharset.c_str());
  // The name is cached and the engine recorded only after creation succeeds, so a failed creation
  // leaves nothing to drop and is tried again on the next call.
  FServerName = name;
  TServerDatabaseEnvironment::Engines().push_back(this);
  return FServerName;
}

void TFirebirdServerEngine::DropDatabase() {
  // Nothing created means nothing to drop; clearing the name after the drop turns a second call
  // into a no-op.
  if (FServerName.empty()) return;
  DropServerDatabase(FServerName, FPassword);
  FServerName.clear();
}

std::unique_ptr<TSDBConnexion> TFirebirdServerEngine::NewConnexion(const String& params) {
  TXStringList base;
  base.Add(u"SERVER_NAME=" + U16(ServerName()));
  base.Add(u"USER_NAME=SYSDBA");
  // The server checks passwords, so SYSDBA's password is passed, unlike the embedded engine's
  // connexion.
  base.Add(u"PASSWORD=" + U16(FPassword));
  return NewFDBConnexion(base.CommaText(), params);
}

void TFirebirdServerEngine::KillOtherSessions(TSDBConnexion& admin) { ExecOn(admin, kKillOtherAttachmentsSQL); }

// Both engines' KillOtherSessions pass the statement that deletes every other row of
// mon$attachments, so the admin connexion's own attachment survives.
void ExecOn(TSDBConnexion& cx, const String& sql) {
  TSDBQuery k;
  k.SetConnexion(&cx);
  k.Lock();
  k.SetSQLText(sql);
  k.ExecSQL();
  k.UnLock();
}

}  // namespace olvarn::testsupport
