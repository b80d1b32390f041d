// Migration modules of the tests whose answers come from a table: each step
// answers its text (or raises), and the apply step first runs its statements
// on the main and the archive database, so that what a run commits or rolls
// back can be read back. Every call is recorded in the journal shared by the
// modules of one run.
#pragma once

#include <memory>
#include <vector>

#include "core/class_info.h"
#include "core/exceptions.h"
#include "core/types.h"
#include "migration/migration_module.h"
#include "migration/migration_run.h"

namespace olvarn::migration_test {

OLVARN_DECLARE_EXCEPTION(EStubModuleFailure, Exception)

// What one stub module does.
struct TStubScript {
  // Class name shown (the list shows it without its first three characters).
  String ClassName;
  String Check, Apply, Verify;
  // Raise EStubModuleFailure "<step> exploded" in that step instead of answering.
  bool ThrowInCheck = false, ThrowInApply = false, ThrowInVerify = false;
  // Statements the apply step runs first, in its transactions.
  std::vector<String> MainSQL, ArchiveSQL;
  // Commit (the module base's Commit) after the statements.
  bool CommitMidway = false;
};

class TStubModule : public TMigrationModule {
 public:
  TStubModule(TStubScript script, std::shared_ptr<std::vector<String>> journal);
  TClass ClassType() const override { return &FClass; }
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;

 private:
  String Step(const char16_t* step, bool raise, const String& answer);
  TStubScript FScript;
  std::shared_ptr<std::vector<String>> FJournal;
  TClassInfo FClass;
};

// Factories of the stub modules, sharing the journal: "<class>.<step>" per call.
std::vector<TMigrationModuleFactory> StubModules(const std::vector<TStubScript>& scripts,
                                                 std::shared_ptr<std::vector<String>> journal);

}  // namespace olvarn::migration_test
