// Test installations at schema 1.29: both databases made from
// fixture/tavor_v129.sql on embedded Firebird, the alias file beside the
// (test) program, and the modules given the aliases' own connexions, each in
// a transaction, as the migration run gives them.
#pragma once

#include <string>

#include "migration/test_support/fixture_installation.h"

namespace olvarn::sulvey_test {

struct TSulveyInstallation : migration_test::TFixtureInstallation {
  explicit TSulveyInstallation(const std::string& name)
      : TFixtureInstallation(name, [](const std::string& path, bool) {
          migration_test::LoadFixture(path, OLVARN_SULVEY_FIXTURE);
        }) {}
  void Connect(TMigrationModule& module) { TFixtureInstallation::Connect(module, true, false); }
};

}  // namespace olvarn::sulvey_test
