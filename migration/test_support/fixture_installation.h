// A test installation made from a tool's own fixture files, whose modules get
// the aliases' connexions as the migration run gives them.
#pragma once

#include <functional>
#include <string>

#include "data/sdb_aliases.h"
#include "data/sdb_tools.h"
#include "migration/migration_module.h"
#include "migration/migration_test_support.h"

namespace olvarn::migration_test {

// Runs every batch of a fixture file on the database.
inline void LoadFixture(const std::string& path, const std::string& fixture) {
  for (const auto& batch : SchemaBatches(fixture)) ExecOn(path, batch);
}

struct TFixtureInstallation : TTavorInstallation {
  TSDBConnexion* Main = nullptr;
  TSDBConnexion* Archive = nullptr;

  TFixtureInstallation(const std::string& name, const std::function<void(const std::string&, bool)>& load,
                       const std::string& mainFile = "main.fdb", const std::string& archiveFile = "archive.fdb")
      : TTavorInstallation(name, load, mainFile, archiveFile) {
    FreeSDBAliases();
  }
  ~TFixtureInstallation() {
    Disconnect();
    FreeSDBAliases();
  }

  // The aliases' connexions, opened (each in a transaction when asked), given
  // to the module.
  void Connect(TMigrationModule& module, bool inTransaction, bool engineTestsByMiddleware) {
    Main = SDBAliasConnexion(u"Tavor");
    Archive = SDBAliasConnexion(u"TavorArchive");
    for (TSDBConnexion* cx : {Main, Archive}) {
      if (!cx->Connected()) cx->Open();
      if (inTransaction && !cx->InTransaction()) cx->StartTransaction(tmNormal);
    }
    module.MainDB = Main;
    module.ArchiveDB = Archive;
    if (engineTestsByMiddleware) module.EngineTestsByMiddleware = true;
    if (!module.OnProgress) module.OnProgress = [](const String&, float) {};
  }
  // Commits (or rolls back) what the module did, and closes the connexions.
  void Finish(bool commit) {
    for (TSDBConnexion* cx : {Main, Archive})
      if (cx && cx->InTransaction()) commit ? cx->Commit() : cx->Rollback();
    Disconnect();
  }
  void Disconnect() {
    FreeCachedQueries();
    for (TSDBConnexion* cx : {Main, Archive})
      if (cx) {
        if (cx->InTransaction()) cx->Rollback();
        cx->Close();
      }
    Main = Archive = nullptr;
  }
};

}  // namespace olvarn::migration_test
