// The registry of spell-checker classes per language and the list of live
// spell checkers. Programs register nothing by default, so both stay empty
// unless a checker is plugged in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/object.h"
#include "core/types.h"

namespace olvarn {

class TXStringList;

// {9ED8F8E3-6C44-4282-9064-224979E14EEB}
inline constexpr TGUID IID_ISpellChecker{0x9ED8F8E3, 0x6C44, 0x4282, {0x90, 0x64, 0x22, 0x49, 0x79, 0xE1, 0x4E, 0xEB}};

class ISpellChecker {
 public:
  virtual ~ISpellChecker() = default;
  virtual int32_t LanguageCode() const = 0;
  virtual bool SpellCheck(const String& aWord) = 0;
  virtual void Suggest(const String& aWord, TXStringList& suggestions) = 0;
  virtual void AddToExclusions(const String& aWord) = 0;
  virtual void ResetExclusions() = 0;
  virtual String ExclusionsPath() const = 0;
};

// Base of the concrete checkers. The usage count counts the references
// handed out through the interface (AddRef / Release); it never frees the
// checker, which belongs to the list of live checkers.
class TSpellChecker : public TObject, public ISpellChecker {
  OLVARN_CLASS(TSpellChecker)
 public:
  TSpellChecker(const String& aLocation, int32_t aLanguageCode)
      : FLocation(aLocation), FLanguageCode(aLanguageCode) {}
  // Logs (never raises) when references are still out; call Free to check.
  ~TSpellChecker() override;

  const String& Location() const { return FLocation; }
  int32_t LanguageCode() const override { return FLanguageCode; }
  int32_t UsageCount() const { return FUsageCount; }
  int32_t AddRef() { return ++FUsageCount; }
  int32_t Release() { return --FUsageCount; }

  // Frees the checker and empties the pointer; while its usage count is not
  // zero it raises EAssertionFailed with the class name as message instead,
  // and the caller keeps the checker.
  static void Free(std::unique_ptr<TSpellChecker>& checker);

 protected:
  String FLocation;
  int32_t FLanguageCode;
  int32_t FUsageCount = 0;
};

struct TRegisteredSpellCheckerClass {
  int32_t LanguageCode = 0;
  // Creates a checker of the class for (location, language code).
  std::function<std::unique_ptr<TSpellChecker>(const String& location, int32_t languageCode)> SpellCheckerClass;
  String Location;
};

void RegisterSpellCheckerClass(TRegisteredSpellCheckerClass entry);
std::vector<TRegisteredSpellCheckerClass> RegisteredSpellCheckerClasses();

// The live checkers, reached only while locked.
using TSpellCheckerList = std::vector<std::unique_ptr<TSpellChecker>>;
class TLockedSpellCheckerList {
 public:
  class TLock {
   public:
    explicit TLock(TLockedSpellCheckerList& owner) : FGuard(owner.FLock), FList(owner.FList) {}
    TSpellCheckerList& List() { return FList; }

   private:
    std::lock_guard<std::recursive_mutex> FGuard;
    TSpellCheckerList& FList;
  };
  TLock LockList() { return TLock(*this); }

 private:
  std::recursive_mutex FLock;
  TSpellCheckerList FList;
};
TLockedSpellCheckerList& LiveSpellCheckers();

}  // namespace olvarn
