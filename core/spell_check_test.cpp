/*
 * Checks that no spell-checker class or live checker exists at start and that Free refuses a
 * referenced checker. A minimal checker accepts only "bonjour" and builds its exclusions path from
 * its location.
 */
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/x_string_list.h"
#include "core/spell_check.h"

namespace olvarn {
namespace {

class TWordListChecker : public TSpellChecker {
  OLVARN_CLASS(TWordListChecker)
 public:
  using TSpellChecker::TSpellChecker;
  bool SpellCheck(const String& w) override { return w == u"bonjour"; }
  void Suggest(const String&, TXStringList& s) override { s.Add(u"bonjour"); }
  void AddToExclusions(const String&) override {}
  void ResetExclusions() override {}
  String ExclusionsPath() const override { return FLocation + u"/exclusions.txt"; }
};
OLVARN_IMPLEMENT_CLASS(TWordListChecker, TSpellChecker)

TEST(SpellCheck, RegistryStartsEmptyAndFreeingAReferencedCheckerFails) {
  // Relies on nothing in the program registering a checker before this runs.
  EXPECT_TRUE(RegisteredSpellCheckerClasses().empty());
  EXPECT_TRUE(LiveSpellCheckers().LockList().List().empty());
  EXPECT_EQ(IID_ISpellChecker.D1, 0x9ED8F8E3u);

  std::unique_ptr<TSpellChecker> checker = std::make_unique<TWordListChecker>(u"/dict", 1036);
  EXPECT_EQ(checker->LanguageCode(), 1036);
  EXPECT_EQ(checker->ExclusionsPath(), u"/dict/exclusions.txt");
  // Raises the usage count to 1, so Free must raise EAssertionFailed with the concrete class name
  // and leave the pointer set.
  checker->AddRef();
  try {
    TSpellChecker::Free(checker);
    FAIL() << "freed while referenced";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), u"TWordListChecker");
  }
  ASSERT_TRUE(checker);  // kept
  // Back to 0, Free destroys the checker and empties the pointer.
  checker->Release();
  TSpellChecker::Free(checker);
  EXPECT_FALSE(checker);
}

}  // namespace
}  // namespace olvarn
