/*
 * Provides three test engines (embedded Firebird files, Firebird through a local test server, and
 * databases of the PostgreSQL test server), each making TTavorDatabase objects that know their
 * alias keys and how to open a connexion. Server settings are read once per process from
 * environment variables or env files; a missing setting becomes an Unavailable message that
 * OLVARN_REQUIRE_ENGINES turns into a failed case. The query helpers open a connexion or use the
 * caller's and run inside InTransaction, which commits or rolls back. TTavorSite builds an
 * installation folder, creates and loads both databases, writes the alias and settings files, and
 * points the program folder at it until destruction.
 */
#include "migration/test_support/tavor_engines.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>

#include "core/code_page.h"
#include "core/format.h"
#include "data/postgresql/sdb_pg_connection.h"
#include "data/sdb_aliases.h"
#include "data/sdb_middleware.h"
#include "data/test_support/fdb_server_database.h"

namespace olvarn::migration_test {

namespace {

// Sets the middleware and its comma-text parameters before Open; the caller owns the returned open
// connexion.
std::unique_ptr<TSDBConnexion> OpenWith(const String& middleware, const String& commaParams) {
  auto cx = std::make_unique<TSDBConnexion>();
  cx->SetMiddleware(middleware);
  cx->Params().SetCommaText(commaParams);
  cx->Open();
  return cx;
}

// ---- Firebird: a file of the process's folder ----

class TFirebirdDatabase : public TTavorDatabase {
 public:
  explicit TFirebirdDatabase(std::string path) : FPath(std::move(path)) {}
  // Keys end with CR LF so they can be written straight into an alias section; this alias carries
  // no PASSWORD key.
  std::string AliasKeys() const override {
    return "MIDDLEWARE=FDB\r\nSERVER_NAME=" + FPath + "\r\nUSER_NAME=SYSDBA\r\n";
  }
  std::unique_ptr<TSDBConnexion> Open() const override { return OpenDatabase(FPath); }
  std::string ServerShown() const override { return FPath; }
  TDBEngine Engine() const override { return dbFireBird; }

 private:
  std::string FPath;
};

class TFirebirdTavorEngine : public ITavorEngine {
 public:
  std::string Name() const override { return "FDB"; }
  std::unique_ptr<TTavorDatabase> NewDatabase(const std::string& name) override {
    // TestRoot is prefixed as is, so a name with folders such as "folder/site_main" puts the file
    // in those folders, which the next line creates.
    const std::string path = TestRoot() + name + ".fdb";
    fs::create_directories(fs::path(path).parent_path());
    return std::make_unique<TFirebirdDatabase>(CreateDatabase(path));
  }
  std::string SchemaFile() const override { return OLVARN_MIGRATION_TESTDATA "/tavor_v131.sql"; }
};

// ---- Firebird through the test server (scripts/fb-test-server, the olvarn_fb fixture) ----

struct TFBServer {
  std::string Port, Password, Data, Error;
};

// The server's variables from the env file that OLVARN_FB_ENV names.
const TFBServer& FBServer() {
  // Built once on first use and kept for the process, so a change to OLVARN_FB_ENV after that is
  // not seen.
  static const TFBServer server = [] {
    TFBServer s;
    std::map<std::string, std::string> vars;
    const char* env = std::getenv("OLVARN_FB_ENV");
    // With the variable unset the empty path fails to open and the loop reads nothing, leaving
    // every value empty and Error set.
    std::ifstream f(env ? env : "");
    for (std::string line; std::getline(f, line);)
      if (const size_t eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    s.Port = vars["OLVARN_FB_SERVER_PORT"];
    s.Password = vars["OLVARN_FB_SERVER_PASSWORD"];
    s.Data = vars["OLVARN_FB_SERVER_DATA"];
    // Error is set when any of the three is missing; the other fields keep what was read.
    if (s.Port.empty() || s.Password.empty() || s.Data.empty())
      s.Error = "no Firebird test server: run scripts/fb-test-server start DIR and set OLVARN_FB_ENV=DIR/env";
    return s;
  }();
  return server;
}

class TFirebirdServerDatabase : public TTavorDatabase {
 public:
  // The server database is created when this object is built and dropped by its destructor, so its
  // lifetime is the object's.
  explicit TFirebirdServerDatabase(std::string serverName) : FServerName(std::move(serverName)) {
    testsupport::CreateServerDatabase(FServerName, FBServer().Password, "UTF8");
  }
  ~TFirebirdServerDatabase() override { testsupport::DropServerDatabase(FServerName, FBServer().Password); }
  std::string AliasKeys() const override {
    return "MIDDLEWARE=FDB\r\nSERVER_NAME=" + FServerName + "\r\nUSER_NAME=SYSDBA\r\nPASSWORD=" +
           FBServer().Password + "\r\n";
  }
  std::unique_ptr<TSDBConnexion> Open() const override {
    TXStringList params;  // quoted where the path has blanks
    params.Add(u"SERVER_NAME=" + U16(FServerName));
    params.Add(u"USER_NAME=SYSDBA");
    params.Add(u"PASSWORD=" + U16(FBServer().Password));
    return OpenWith(u"FDB", params.CommaText());
  }
  std::string ServerShown() const override { return FServerName; }
  TDBEngine Engine() const override { return dbFireBird; }

 private:
  std::string FServerName;
};

class TFirebirdServerTavorEngine : public ITavorEngine {
 public:
  std::string Name() const override { return "FDBServer"; }
  std::string Unavailable() override { return FBServer().Error; }
  std::unique_ptr<TTavorDatabase> NewDatabase(const std::string& name) override {
    // The process id keeps databases of parallel test processes apart: pid 4242 and name "x_main"
    // give <Data>/tavor-4242-x_main.fdb.
    const TFBServer& s = FBServer();
    // The server runs on this machine under this user: the folders of the
    // name are made in its data folder.
    const std::string path = s.Data + "/tavor-" + std::to_string(::getpid()) + "-" + name + ".fdb";
    fs::create_directories(fs::path(path).parent_path());
    return std::make_unique<TFirebirdServerDatabase>("127.0.0.1/" + s.Port + ":" + path);
  }
  std::string SchemaFile() const override { return OLVARN_MIGRATION_TESTDATA "/tavor_v131.sql"; }
};

// ---- PostgreSQL: a database of the test server ----

struct TPGServer {
  std::string Host, Port, User, Password, Database, Error;
};

// Only trailing CR and LF are removed; blanks stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The OLVARN_PG_* variables, else the env file the server script wrote.
const TPGServer& PGServer() {
  static const TPGServer server = [] {
    TPGServer s;
    std::map<std::string, std::string> vars;
    // Variables set in the environment take priority over the env file.
    for (const char* name :
         {"OLVARN_PG_HOST", "OLVARN_PG_PORT", "OLVARN_PG_USER", "OLVARN_PG_PASSWORD_FILE", "OLVARN_PG_DATABASE"})
      if (const char* v = std::getenv(name)) vars[name] = v;
    // The env file is read only when the environment gave no port; its lines may start with
    // "export ", and a key already set keeps its value.
    if (!vars.count("OLVARN_PG_PORT")) {
      const char* env = std::getenv("OLVARN_PG_ENV");
      std::ifstream f(env ? env : "");
      std::string line;
      while (std::getline(f, line)) {
        if (line.rfind("export ", 0) == 0) line = line.substr(7);
        const size_t eq = line.find('=');
        if (eq != std::string::npos && !vars.count(line.substr(0, eq))) vars[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    // Only port and password file are required; host, user and database stay empty when missing.
    if (!vars.count("OLVARN_PG_PORT") || !vars.count("OLVARN_PG_PASSWORD_FILE")) {
      s.Error = "no PostgreSQL test server: run scripts/pg-test-server start and export its variables";
      return s;
    }
    s.Host = vars["OLVARN_PG_HOST"];
    s.Port = vars["OLVARN_PG_PORT"];
    s.User = vars["OLVARN_PG_USER"];
    s.Database = vars["OLVARN_PG_DATABASE"];
    std::ifstream pw(vars["OLVARN_PG_PASSWORD_FILE"]);
    // Only the first line of the password file is used, with its line ending trimmed.
    std::getline(pw, s.Password);
    s.Password = Trimmed(s.Password);
    const std::vector<String> names = RegisteredMiddlewares();
    // Registers the pgSQL middleware once, on first use of the server settings, unless it is
    // already registered; PGParams calls PGServer, so this runs before any pgSQL connexion is
    // opened.
    if (std::find(names.begin(), names.end(), u"pgSQL") == names.end()) RegisterPostgreSQLMiddleware();
    return s;
  }();
  return server;
}

// Comma-text parameters for the given database with the server's host, port, user and password.
String PGParams(const std::string& database) {
  const TPGServer& s = PGServer();
  TXStringList l;
  l.Add(u"SERVER=" + U16(s.Host));
  l.Add(u"PORT=" + U16(s.Port));
  l.Add(u"DATABASE=" + U16(database));
  l.Add(u"USER_NAME=" + U16(s.User));
  l.Add(u"PASSWORD=" + U16(s.Password));
  return l.CommaText();
}

// Runs one statement on a fresh connexion to the server's configured database rather than the one
// it creates or drops, then closes it.
void PGAdmin(const String& sql) {
  auto admin = OpenWith(u"pgSQL", PGParams(PGServer().Database));
  TSDBQuery q;
  q.SetConnexion(admin.get());
  q.Lock();
  q.SetSQLText(sql);
  q.ExecSQL();
  q.UnLock();
  admin->Close();
}

class TPostgreSQLDatabase : public TTavorDatabase {
 public:
  explicit TPostgreSQLDatabase(std::string name) : FName(std::move(name)) {
    PGAdmin(U16("CREATE DATABASE " + FName));
  }
  ~TPostgreSQLDatabase() override {
    try {
      // WITH (FORCE) ends remaining sessions so open connexions do not block the drop; a failure
      // is only printed because an exception leaving a destructor would terminate the process.
      PGAdmin(U16("DROP DATABASE IF EXISTS " + FName + " WITH (FORCE)"));
    } catch (const Exception& e) {
      std::fprintf(stderr, "dropping %s: %s\n", FName.c_str(), U8(e.Message()).c_str());
    }
  }
  std::string AliasKeys() const override {
    const TPGServer& s = PGServer();
    return "MIDDLEWARE=pgSQL\r\nSERVER=" + s.Host + "\r\nPORT=" + s.Port + "\r\nDATABASE=" + FName +
           "\r\nUSER_NAME=" + s.User + "\r\nPASSWORD=" + s.Password + "\r\n";
  }
  std::unique_ptr<TSDBConnexion> Open() const override { return OpenWith(u"pgSQL", PGParams(FName)); }
  std::string ServerShown() const override { return {}; }
  TDBEngine Engine() const override { return dbPostgreSQL; }

 private:
  std::string FName;
};

class TPostgreSQLTavorEngine : public ITavorEngine {
 public:
  std::string Name() const override { return "pgSQL"; }
  std::string Unavailable() override { return PGServer().Error; }
  std::unique_ptr<TTavorDatabase> NewDatabase(const std::string& name) override {
    // The counter comes before the name so names stay unique after the cut to 60 characters, below
    // PostgreSQL's 63-character identifier limit: pid 4242, third database, name "Site/x_main"
    // give olvarn_m4242_3_site_x_main.
    std::string db = "olvarn_m" + std::to_string(::getpid()) + "_" + std::to_string(++FCount) + "_";
    // The cast to unsigned char keeps isalnum and tolower defined for bytes above 127; letters and
    // digits are lower-cased, every other character becomes '_'.
    for (char c : name) db += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    return std::make_unique<TPostgreSQLDatabase>(db.substr(0, 60));
  }
  std::string SchemaFile() const override { return OLVARN_MIGRATION_TESTDATA "/tavor_v131_pg.sql"; }

 private:
  std::atomic<int> FCount{0};
};

// Runs `use` on a query of ours on the connexion, in a transaction that is committed.
template <class F>
void InTransaction(TSDBConnexion& cx, F&& use) {
  // The query is locked before the transaction starts and unlocked after commit or rollback; any
  // exception from `use` rolls back, unlocks and is rethrown, so nothing of a failing call is
  // committed.
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  cx.StartTransaction(tmNormal);
  try {
    use(q);
  } catch (...) {
    cx.Rollback();
    q.UnLock();
    throw;
  }
  cx.Commit();
  q.UnLock();
}
// The same on a connexion of our own.
template <class F>
void InTransaction(const TTavorDatabase& db, F&& use) {
  // The connexion is held only for this call and released when cx goes out of scope.
  auto cx = db.Open();
  InTransaction(*cx, use);
}

// Upper-casing then sorting lets results be compared the same way on either engine, whatever case
// or order it reports.
std::vector<String> Upper(std::vector<String> names) {
  for (String& n : names) n = UpperCase(n);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Each engine is one function-local instance created on first call, so the PostgreSQL counter
// spans every site of the process.
ITavorEngine& FirebirdEngine() {
  static TFirebirdTavorEngine engine;
  return engine;
}

ITavorEngine& PostgreSQLEngine() {
  static TPostgreSQLTavorEngine engine;
  return engine;
}

ITavorEngine& FirebirdServerEngine() {
  static TFirebirdServerTavorEngine engine;
  return engine;
}

namespace {

// All statements share one transaction: if one raises, those before it are rolled back too.
void ExecOn(TSDBConnexion& cx, const std::vector<String>& statements) {
  InTransaction(cx, [&](TSDBQuery& q) {
    for (const String& sql : statements) {
      q.SetSQLText(sql);
      q.ExecSQL();
    }
  });
}

}  // namespace

void ExecOn(const TTavorDatabase& db, const std::vector<String>& statements) {
  auto cx = db.Open();
  ExecOn(*cx, statements);
}

void LoadSchemaFiles(const TTavorDatabase& db, const std::vector<std::string>& files) {
  auto cx = db.Open();
  // One connexion serves every batch, but each batch commits on its own, so a failing batch leaves
  // the earlier ones in place.
  for (const std::string& file : files)
    for (const auto& batch : SchemaBatches(file)) ExecOn(*cx, batch);
}

std::vector<RawByteString> BlobColumn(TSDBConnexion& cx, const String& sql) {
  std::vector<RawByteString> rows;
  InTransaction(cx, [&](TSDBQuery& q) {
    // A null becomes the bytes "<null>", so each row yields exactly one entry.
    for (q.Open(sql); !q.Eof(); q.Next())
      rows.push_back(q.FieldByIndex(0)->IsNull() ? RawByteString("<null>") : q.FieldByIndex(0)->AsBlobData());
    q.Close();
  });
  return rows;
}

std::vector<RawByteString> BlobColumn(const TTavorDatabase& db, const String& sql) {
  auto cx = db.Open();
  return BlobColumn(*cx, sql);
}

std::vector<String> Column(const TTavorDatabase& db, const String& sql) {
  auto cx = db.Open();
  return Column(*cx, sql);
}

std::vector<String> Column(TSDBConnexion& cx, const String& sql) {
  std::vector<String> rows;
  InTransaction(cx, [&](TSDBQuery& q) {
    q.Open(sql);
    while (!q.Eof()) {
      TSDBField* f = q.FieldByIndex(0);
      rows.push_back(f->IsNull() ? String(u"<null>") : f->AsString());
      q.Next();
    }
    q.Close();
  });
  return rows;
}

String ModulesText(const TTavorDatabase& db) {
  String text;
  InTransaction(db, [&](TSDBQuery& q) {
    // With no DBModules row the marker "<no row>" is returned instead of raising.
    q.Open(u"select DATA from sys_values where nom = 'DBModules'");
    text = q.Eof() ? String(u"<no row>") : q.GetBlobTextField(u"DATA");
    q.Close();
  });
  return text;
}

std::vector<String> IndexNames(const TTavorDatabase& db, const String& table) {
  auto cx = db.Open();
  TXStringList defs;
  // GetIndexDefs fills name=value items; only the names are kept.
  cx->GetIndexDefs(table, defs);
  std::vector<String> names;
  for (int i = 0; i < defs.Count(); ++i) names.push_back(defs.GetName(i));
  return Upper(names);
}

bool SequenceExists(const TTavorDatabase& db, const String& name) {
  // Firebird keeps generator names upper case in RDB$GENERATORS and PostgreSQL keeps unquoted
  // sequence names lower case in pg_class with relkind 'S', so the name is cased to match; the
  // result is true only when the count is exactly "1".
  const String sql = db.Engine() == dbFireBird
                         ? u"select count(*) from RDB$GENERATORS where RDB$GENERATOR_NAME = '" + UpperCase(name) + u"'"
                         : u"select count(*) from pg_class where relkind = 'S' and relname = '" + LowerCase(name) + u"'";
  return Column(db, sql) == std::vector<String>{u"1"};
}

std::vector<String> TableNames(const TTavorDatabase& db) {
  auto cx = db.Open();
  TXStringList list;
  // The table names come back as comma text; each entry is trimmed of blanks before upper-casing.
  list.SetCommaText(cx->TableNames(false));
  std::vector<String> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(Trim(list[i]));
  return Upper(names);
}

TTavorSite::TTavorSite(const std::string& name, ITavorEngine& mainEngine, ITavorEngine& archiveEngine,
                       const String& version)
    : TTavorSite(name, mainEngine, archiveEngine, [&](const TTavorDatabase& db, bool archive) {
        LoadSchemaFiles(db, {(archive ? archiveEngine : mainEngine).SchemaFile()});
        if (version != u"1.31")
          ExecOn(db, {u"update sys_values set nom='DB_COMPATv" + version + u"' where nom='DB_COMPATv1.31'"});
      }) {}

TTavorSite::TTavorSite(const std::string& name, ITavorEngine& mainEngine, ITavorEngine& archiveEngine,
                       const std::function<void(const TTavorDatabase&, bool)>& load) {
  Folder = TestRoot() + name + "/";
  // Any earlier folder of that name is removed first, so each site starts from empty.
  fs::remove_all(Folder);
  fs::create_directories(Folder);
  // Both databases are created and loaded before the alias and settings files are written; the
  // program folder override and the settings reset come last.
  Main = mainEngine.NewDatabase(name + "_main");
  Archive = archiveEngine.NewDatabase(name + "_archive");
  load(*Main, false);
  load(*Archive, true);
  WriteAliasFile();
  WriteSettings(kTestDefaultPassword);
  platform::SetProgramFolderOverride(Folder);
  ResetSettingsState();
}

// Only the program folder override is cleared; the files stay, while Main and Archive are
// destroyed with the members, and server and PostgreSQL databases drop themselves then.
TTavorSite::~TTavorSite() { platform::SetProgramFolderOverride({}); }

void TTavorSite::WriteAliasFile() const {
  // Writes section [Tavor] with the main alias keys and [TavorArchive] with the archive's; trunc
  // replaces any earlier file.
  std::ofstream out(Folder + "SDBAliases.ini", std::ios::trunc);
  out << "[Tavor]\r\n" << Main->AliasKeys() << "\r\n[TavorArchive]\r\n" << Archive->AliasKeys();
}

void TTavorSite::WriteSettings(const String& defaultPassword) const {
  // The settings file is named after the running program's stem: a program "tests" gives tests.ini
  // in the site folder.
  std::ofstream out(Folder + fs::path(platform::ProgramPath()).stem().string() + ".ini", std::ios::trunc);
  out << "[FDB]\r\nDefaultPassword=" << Utf16ToUtf8(defaultPassword) << "\r\n";
}

void TUpdaterSiteTest::SetUp() {
  // A missing test server fails the case before any database is made, and aliases are freed so
  // none kept from an earlier case is used.
  OLVARN_REQUIRE_ENGINES(GetParam());
  FreeSDBAliases();
}

void TUpdaterSiteTest::TearDown() {
  // Aliases are freed before the site, whose databases are destroyed with it.
  FreeSDBAliases();
  Site.reset();
}

void TUpdaterSiteTest::Make(const std::string& name, const String& version) {
  // Aliases and the old site go before the new site is built, so only one installation exists at a
  // time.
  FreeSDBAliases();
  Site.reset();
  Site = std::make_unique<TTavorSite>(name, *GetParam().Main, *GetParam().Archive, version);
}

void TUpdaterSiteTest::RunUpdate() {
  // The aliases are read again, as by a new start of the program.
  FreeSDBAliases();
  // A new run on each call with the case's constants; the default password is passed for both
  // password arguments.
  TUpdaterRun run(FConstants);
  run.Execute(kTestDefaultPassword, kTestDefaultPassword);
}

String TUpdaterSiteTest::FailureOfRun() {
  try {
    RunUpdate();
  } catch (const Exception& e) {
    return e.Message();
  }
  return u"<no failure>";
}

::testing::internal::ParamGenerator<TEnginePair> EnginePairs(bool mixed) {
  // Each tool runs once through the Firebird server as installations do.
  std::vector<TEnginePair> pairs = {{&FirebirdEngine(), &FirebirdEngine()},
                                    {&PostgreSQLEngine(), &PostgreSQLEngine()},
                                    {&FirebirdServerEngine(), &FirebirdServerEngine()}};
  // Mixed pairs put main and archive on Firebird files and PostgreSQL in both directions;
  // FDBServer is only paired with itself.
  if (mixed) {
    pairs.push_back({&PostgreSQLEngine(), &FirebirdEngine()});
    pairs.push_back({&FirebirdEngine(), &PostgreSQLEngine()});
  }
  return ::testing::ValuesIn(pairs);
}

std::string EnginePairName(const ::testing::TestParamInfo<TEnginePair>& info) {
  // One engine gives its own name such as "FDB"; two give e.g. "pgSQL_FDB" for main PostgreSQL
  // with archive Firebird.
  if (info.param.Main == info.param.Archive) return info.param.Main->Name();
  return info.param.Main->Name() + "_" + info.param.Archive->Name();
}

}  // namespace olvarn::migration_test
