// The chain's installation: both databases made from the first tool's
// fixture, the tables it lacks that a later tool reads (taken from that
// tool's fixture, fixture/sulvey_tables.txt) and the chain's add-on
// (fixture/chain_main.sql, fixture/chain_archive.sql) on embedded Firebird,
// the alias file and the settings beside the (test) program: an
// installation that every tool of the family opens in turn.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "migration/test_support/fixture_installation.h"

#ifndef OLVARN_CHAIN_FIXTURE
#error "OLVARN_CHAIN_FIXTURE names the chain's fixture folder"
#endif
#if !defined(OLVARN_CHAIN_BASE) || !defined(OLVARN_CHAIN_LATER_TABLES)
#error "OLVARN_CHAIN_BASE names the first tool's fixture, OLVARN_CHAIN_LATER_TABLES the one its tables come from"
#endif

namespace olvarn::chain_test {

struct TChainInstallation : migration_test::TFixtureInstallation {
  explicit TChainInstallation(const std::string& name)
      : TFixtureInstallation(name, &LoadInstallation, "tavor.fdb", "tavor_archive.fdb") {}

 private:
  using TBatches = std::vector<std::vector<String>>;
  static void LoadInstallation(const std::string& path, bool archive) {
    Load(path, migration_test::SchemaBatches(OLVARN_CHAIN_BASE), OLVARN_CHAIN_BASE);
    // The tables the base lacks and a later tool reads: their statements in that tool's fixture.
    Load(path, TablesOf(OLVARN_CHAIN_LATER_TABLES, OLVARN_CHAIN_FIXTURE "/sulvey_tables.txt"), OLVARN_CHAIN_LATER_TABLES);
    const std::string file = OLVARN_CHAIN_FIXTURE + std::string(archive ? "/chain_archive.sql" : "/chain_main.sql");
    Load(path, migration_test::SchemaBatches(file), file);
  }
  static void Load(const std::string& path, const TBatches& batches, const std::string& file) {
    if (batches.empty()) throw std::runtime_error("no statements in " + file);
    for (const auto& batch : batches) migration_test::ExecOn(path, batch);
  }
  // The creations, then the rows, of the tables listed in `listFile` (one a line) from a fixture file.
  static TBatches TablesOf(const std::string& fixture, const std::string& listFile) {
    std::vector<String> tables;
    std::ifstream list(listFile);
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) tables.push_back(Utf8ToUtf16(line));
    TBatches result(2);
    for (const auto& batch : migration_test::SchemaBatches(fixture))
      for (const String& statement : batch)
        for (const String& table : tables) {
          if (statement.starts_with(u"CREATE TABLE " + table + u" ")) result[0].push_back(statement);
          if (statement.starts_with(u"INSERT INTO " + table + u" ")) result[1].push_back(statement);
        }
    if (result[0].size() != tables.size()) throw std::runtime_error("not every table of " + listFile + " is in " + fixture);
    return result;
  }
};

}  // namespace olvarn::chain_test
