// Statement texts of engines that do not run here (Microsoft SQL Server,
// Oracle): a module is given connexions of the recording fake driver that
// report the engine asked for, and the statements it executes are read back.
#pragma once

#include <memory>
#include <vector>

#include "data/sdb_connexion.h"
#include "data/test_support/sdb_test_support.h"

namespace olvarn::migration_test {

// Connexions of the fake driver, opened, reporting `engine`; the fake
// driver's record is cleared.
struct TRecordingDatabases {
  explicit TRecordingDatabases(TDBEngine engine);
  ~TRecordingDatabases();
  TRecordingDatabases(const TRecordingDatabases&) = delete;
  TRecordingDatabases& operator=(const TRecordingDatabases&) = delete;
  // The statements executed so far (lines joined by LF), without their
  // parameter values.
  std::vector<String> Executed() const;
  // What the connexions answer for the field definitions of any table
  // (name=type items, comma text); empty at first.
  static void SetFieldDefs(const String& commaText);

  std::unique_ptr<TSDBConnexion> Main, Archive;
};

}  // namespace olvarn::migration_test
