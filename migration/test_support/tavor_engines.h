// Tavor installations of the tools' tests on every engine the updaters run
// on here: embedded Firebird files and databases of the PostgreSQL test
// server (scripts/pg-test-server; CTest starts it through the olvarn_pg
// fixture). Main and archive may sit on different engines. Every database
// belongs to one test process and goes with its installation.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "data/sdb_connexion.h"
#include "migration/migration_test_support.h"
#include "migration/updater_run.h"

namespace olvarn::migration_test {

// One database of an installation.
class TTavorDatabase {
 public:
  virtual ~TTavorDatabase() = default;
  // The alias section's keys (MIDDLEWARE and what the driver needs), CR LF ended.
  virtual std::string AliasKeys() const = 0;
  // A connexion of our own, opened.
  virtual std::unique_ptr<TSDBConnexion> Open() const = 0;
  // The server or file the alias information shows.
  virtual std::string ServerShown() const = 0;
  virtual TDBEngine Engine() const = 0;
};

class ITavorEngine {
 public:
  virtual ~ITavorEngine() = default;
  // "FDB", "pgSQL": test names.
  virtual std::string Name() const = 0;
  // Why the engine cannot be used in this process, or empty.
  virtual std::string Unavailable() { return {}; }
  // A new, empty database; `name` is unique in the process.
  virtual std::unique_ptr<TTavorDatabase> NewDatabase(const std::string& name) = 0;
  // The schema of a Tavor 1.31 database on this engine.
  virtual std::string SchemaFile() const = 0;
};

ITavorEngine& FirebirdEngine();
ITavorEngine& PostgreSQLEngine();
// "FDBServer": the FDB driver through the Firebird test server (OLVARN_FB_ENV names its env file).
ITavorEngine& FirebirdServerEngine();

// Statements in one transaction.
void ExecOn(const TTavorDatabase& db, const std::vector<String>& statements);
// Every batch of each schema file (SchemaBatches), each batch in a transaction.
void LoadSchemaFiles(const TTavorDatabase& db, const std::vector<std::string>& files);
// The first column of every row of a select, as bytes (a blob's content; "<null>" for null).
std::vector<RawByteString> BlobColumn(const TTavorDatabase& db, const String& sql);
std::vector<RawByteString> BlobColumn(TSDBConnexion& cx, const String& sql);
// The first column of every row of a select, as text ("<null>" for null);
// on a connexion of the caller's (opened), in a transaction of its own.
std::vector<String> Column(const TTavorDatabase& db, const String& sql);
std::vector<String> Column(TSDBConnexion& cx, const String& sql);
// The DBModules row's text, "<no row>" without it.
String ModulesText(const TTavorDatabase& db);
// The names of the table's indexes, upper case, sorted.
std::vector<String> IndexNames(const TTavorDatabase& db, const String& table);
// Whether the database has a sequence (generator) of that name.
bool SequenceExists(const TTavorDatabase& db, const String& name);
// The names of the database's tables, upper case, sorted.
std::vector<String> TableNames(const TTavorDatabase& db);

// Main and archive databases at a version, the alias file and the settings
// beside the (test) program.
struct TTavorSite {
  std::string Folder;
  std::unique_ptr<TTavorDatabase> Main, Archive;

  TTavorSite(const std::string& name, ITavorEngine& mainEngine, ITavorEngine& archiveEngine,
             const String& version = u"1.31");
  // An installation made from fixture files of its own: `load` fills each new
  // database (and is told whether it is the archive one). A `name` with
  // folders ("folder/site") puts the databases in those folders.
  TTavorSite(const std::string& name, ITavorEngine& mainEngine, ITavorEngine& archiveEngine,
             const std::function<void(const TTavorDatabase&, bool archive)>& load);
  ~TTavorSite();
  TTavorSite(const TTavorSite&) = delete;
  TTavorSite& operator=(const TTavorSite&) = delete;

  void WriteAliasFile() const;
  void WriteSettings(const String& defaultPassword) const;
};

// The engines of one parameterised case: main and archive.
struct TEnginePair {
  ITavorEngine* Main;
  ITavorEngine* Archive;
};
std::string EnginePairName(const ::testing::TestParamInfo<TEnginePair>& info);
// Fails the case when one of its engines is not there (no test server).
#define OLVARN_REQUIRE_ENGINES(pair)                                                       \
  do {                                                                                     \
    for (ITavorEngine* e : {(pair).Main, (pair).Archive})                                  \
      if (const std::string why = e->Unavailable(); !why.empty()) GTEST_FAIL() << why;     \
  } while (false)

// A parameterised case of one updater on the installations of an engine
// pair: the installation, the window-free run, the log.
class TUpdaterSiteTest : public ::testing::TestWithParam<TEnginePair> {
 protected:
  explicit TUpdaterSiteTest(TUpdaterConstants constants) : FConstants(std::move(constants)) {}
  void SetUp() override;
  void TearDown() override;
  // A new installation (the previous one goes); `name` is unique in the case.
  void Make(const std::string& name, const String& version = u"1.31");
  // The whole run with the default password; raises what it raises.
  void RunUpdate();
  // The message of the run's failure, "<no failure>" when it succeeds.
  String FailureOfRun();

  TLogCapture Log;
  std::unique_ptr<TTavorSite> Site;

 private:
  TUpdaterConstants FConstants;
};

// The engine pairs of the tools' suites: each engine alone, and both mixed
// when `mixed`.
::testing::internal::ParamGenerator<TEnginePair> EnginePairs(bool mixed);

}  // namespace olvarn::migration_test
