/*
 * Implements the spell-checker base class's destructor and Free, plus two process-wide singletons.
 * One is a mutex-guarded registry of checker classes; the other is the list of live checkers. Both
 * are created on first use and never deleted.
 */
#include "core/spell_check.h"

#include "core/error_log.h"
#include "core/exceptions.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSpellChecker, TObject)

TSpellChecker::~TSpellChecker() {
  // A destructor must not raise, so a checker freed with references still out is only logged. Any
  // exception thrown by the logging itself is swallowed.
  if (FUsageCount != 0) {
    try {
      LogMessage(u"Spell checker freed while in use: " + ClassName());
    } catch (...) {
    }
  }
}

void TSpellChecker::Free(std::unique_ptr<TSpellChecker>& checker) {
  if (!checker) return;
  // Raises before reset, so a checker that is still referenced stays owned by the caller's
  // pointer.
  if (checker->UsageCount() != 0) RaiseError(&EAssertionFailed::StaticClass(), checker->ClassName());
  checker.reset();
}

namespace {

struct TRegistry {
  std::mutex Lock;
  std::vector<TRegisteredSpellCheckerClass> Classes;
};

TRegistry& Registry() {
  // Never deleted, so the registry outlives static destruction and stays usable from destructors
  // that run late.
  static TRegistry* r = new TRegistry;
  return *r;
}

}  // namespace

void RegisterSpellCheckerClass(TRegisteredSpellCheckerClass entry) {
  std::lock_guard<std::mutex> g(Registry().Lock);
  Registry().Classes.push_back(std::move(entry));
}

std::vector<TRegisteredSpellCheckerClass> RegisteredSpellCheckerClasses() {
  std::lock_guard<std::mutex> g(Registry().Lock);
  // Returns a copy taken under the lock, so callers can iterate it while others register.
  return Registry().Classes;
}

TLockedSpellCheckerList& LiveSpellCheckers() {
  static TLockedSpellCheckerList* list = new TLockedSpellCheckerList;
  return *list;
}

}  // namespace olvarn
