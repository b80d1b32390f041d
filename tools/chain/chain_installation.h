// The chain's installation: both databases made from the base fixture and
// the chain's add-on (fixture/chain_main.sql, fixture/chain_archive.sql) on
// embedded Firebird, the alias file and the settings beside the (test)
// program, as an installation that every tool of the family opens in turn.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "data/sdb_aliases.h"
#include "migration/migration_test_support.h"

#ifndef OLVARN_CHAIN_FIXTURE
#error "OLVARN_CHAIN_FIXTURE names the chain's fixture folder"
#endif
#ifndef OLVARN_CHAIN_BASE_MAIN
#error "OLVARN_CHAIN_BASE_MAIN and OLVARN_CHAIN_BASE_ARCHIVE name the base fixture of each database"
#endif

namespace olvarn::chain_test {

struct TChainInstallation {
  std::string Folder, MainPath, ArchivePath;

  explicit TChainInstallation(const std::string& name) {
    using namespace migration_test;
    Folder = TestRoot() + name + "/";
    fs::remove_all(Folder);
    fs::create_directories(Folder);
    MainPath = CreateDatabase(Folder + "tavor.fdb");
    ArchivePath = CreateDatabase(Folder + "tavor_archive.fdb");
    Load(MainPath, {OLVARN_CHAIN_BASE_MAIN, OLVARN_CHAIN_FIXTURE "/chain_main.sql"});
    Load(ArchivePath, {OLVARN_CHAIN_BASE_ARCHIVE, OLVARN_CHAIN_FIXTURE "/chain_archive.sql"});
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
  ~TChainInstallation() {
    FreeSDBAliases();
    platform::SetProgramFolderOverride({});
  }
  TChainInstallation(const TChainInstallation&) = delete;
  TChainInstallation& operator=(const TChainInstallation&) = delete;

 private:
  static void Load(const std::string& path, const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      const auto batches = migration_test::SchemaBatches(file);
      if (batches.empty()) throw std::runtime_error("no statements in " + file);
      for (const auto& batch : batches) migration_test::ExecOn(path, batch);
    }
  }
};

}  // namespace olvarn::chain_test
