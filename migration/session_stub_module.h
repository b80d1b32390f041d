// A migration module of the tests whose apply step runs its statements
// through statement sessions of the module base, as the programs' modules do:
// every statement is reported to the progress callback before it runs. Its
// check and verify steps pass. Used by the run's and the window's tests of a
// stop asked in the middle of a module.
#pragma once

#include <vector>

#include "core/class_info.h"
#include "core/types.h"
#include "migration/migration_module.h"

namespace olvarn::migration_test {

class TSessionStubModule : public TMigrationModule {
 public:
  TSessionStubModule(String className, std::vector<String> mainSQL, std::vector<String> archiveSQL)
      : FName(std::move(className)), FMainSQL(std::move(mainSQL)), FArchiveSQL(std::move(archiveSQL)) {
    FClass = {FName.c_str(), &TMigrationModule::StaticClass(), nullptr, nullptr};
  }
  TClass ClassType() const override { return &FClass; }
  String CheckIfModuleCanBeApplied() override { return {}; }
  String CheckIfModuleAppliedCorrectly() override { return {}; }
  String ApplyModule() override {
    String result;
    BeginExecSQLSession(mdbMain, u"Main rows");
    for (const String& sql : FMainSQL) ExecSQL(sql);
    AddSessionResult(result, EndExecSQLSession(0, 50));
    BeginExecSQLSession(mdbArchive, u"Archive rows");
    for (const String& sql : FArchiveSQL) ExecSQL(sql);
    AddSessionResult(result, EndExecSQLSession(50, 100));
    return result;
  }

 private:
  String FName;
  std::vector<String> FMainSQL, FArchiveSQL;
  TClassInfo FClass;
};

}  // namespace olvarn::migration_test
