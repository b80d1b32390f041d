// Test installations at schema 1.29: both databases made from
// fixture/tavor_v129.sql on embedded Firebird, the alias file beside the
// (test) program, and the modules given the aliases' own connexions, as the
// migration run gives them.
#pragma once

#include <memory>
#include <string>

#include "data/sdb_aliases.h"
#include "data/sdb_tools.h"
#include "migration/migration_module.h"
#include "migration/migration_test_support.h"

namespace olvarn::sulvey_test {

struct TSulveyInstallation {
  std::string Folder, MainPath, ArchivePath;
  TSDBConnexion* Main = nullptr;
  TSDBConnexion* Archive = nullptr;

  explicit TSulveyInstallation(const std::string& name) {
    using namespace migration_test;
    Folder = TestRoot() + name + "/";
    fs::remove_all(Folder);
    fs::create_directories(Folder);
    MainPath = CreateDatabase(Folder + "main.fdb");
    ArchivePath = CreateDatabase(Folder + "archive.fdb");
    for (const std::string& path : {MainPath, ArchivePath})
      for (const auto& batch : SchemaBatches(OLVARN_SULVEY_FIXTURE)) ExecOn(path, batch);
    std::ofstream(Folder + "SDBAliases.ini", std::ios::trunc)
        << "[Tavor]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << MainPath << "\r\nUSER_NAME=SYSDBA\r\n"
        << "\r\n[TavorArchive]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << ArchivePath << "\r\nUSER_NAME=SYSDBA\r\n";
    // The installation's settings: the delivered default password.
    std::ofstream(Folder + fs::path(platform::ProgramPath()).stem().string() + ".ini", std::ios::trunc)
        << "[FDB]\r\nDefaultPassword=" << Utf16ToUtf8(kTestDefaultPassword) << "\r\n";
    platform::SetProgramFolderOverride(Folder);
    ResetSettingsState();
    FreeSDBAliases();
  }
  ~TSulveyInstallation() {
    Disconnect();
    FreeSDBAliases();
    platform::SetProgramFolderOverride({});
  }
  TSulveyInstallation(const TSulveyInstallation&) = delete;
  TSulveyInstallation& operator=(const TSulveyInstallation&) = delete;

  // The aliases' connexions, opened, each in a transaction, given to the module.
  void Connect(TMigrationModule& module) {
    Main = SDBAliasConnexion(u"Tavor");
    Archive = SDBAliasConnexion(u"TavorArchive");
    for (TSDBConnexion* cx : {Main, Archive}) {
      if (!cx->Connected()) cx->Open();
      if (!cx->InTransaction()) cx->StartTransaction(tmNormal);
    }
    module.MainDB = Main;
    module.ArchiveDB = Archive;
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

}  // namespace olvarn::sulvey_test
