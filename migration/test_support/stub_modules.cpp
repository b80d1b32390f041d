/*
 * Implements scripted migration modules: each step appends "<class>.<step>" to the shared journal,
 * then raises or returns the scripted text. ApplyModule first runs the main and then the archive
 * statements and stops at the first failure, returning its message without reaching the apply step
 * or adding its journal entry.
 */
#include "migration/test_support/stub_modules.h"

#include "core/exceptions.h"

namespace olvarn::migration_test {

TStubModule::TStubModule(TStubScript script, std::shared_ptr<std::vector<String>> journal)
    : FScript(std::move(script)), FJournal(std::move(journal)) {
  // Each module carries its own class info, named from the script with TMigrationModule as parent,
  // so ClassType reports the scripted name.
  FClass = {FScript.ClassName.c_str(), &TMigrationModule::StaticClass(), nullptr, nullptr};
}

String TStubModule::Step(const char16_t* step, bool raise, const String& answer) {
  FJournal->push_back(FScript.ClassName + u"." + step);
  if (raise) throw EStubModuleFailure(String(step) + u" exploded");
  return answer;
}

String TStubModule::CheckIfModuleCanBeApplied() { return Step(u"check", FScript.ThrowInCheck, FScript.Check); }

String TStubModule::ApplyModule() {
  String failure;
  for (const String& sql : FScript.MainSQL)
    if (!ExecSQLSuccessful(mdbMain, sql, &failure)) return failure;
  for (const String& sql : FScript.ArchiveSQL)
    if (!ExecSQLSuccessful(mdbArchive, sql, &failure)) return failure;
  if (FScript.CommitMidway) Commit();
  return Step(u"apply", FScript.ThrowInApply, FScript.Apply);
}

String TStubModule::CheckIfModuleAppliedCorrectly() { return Step(u"verify", FScript.ThrowInVerify, FScript.Verify); }

std::vector<TMigrationModuleFactory> StubModules(const std::vector<TStubScript>& scripts,
                                                 std::shared_ptr<std::vector<String>> journal) {
  std::vector<TMigrationModuleFactory> result;
  for (const TStubScript& s : scripts)
    result.push_back([s, journal] { return std::make_unique<TStubModule>(s, journal); });
  return result;
}

}  // namespace olvarn::migration_test
