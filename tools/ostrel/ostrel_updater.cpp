/*
 * Supplies the Ostrel settings for the single-module updater window: one accepted database
 * version, 1.31, and a factory that builds a new TMMOstrel on each call.
 */
#include "tools/ostrel/ostrel_updater.h"

#include "tools/ostrel/mm_ostrel.h"

namespace olvarn {

TUpdaterConstants OstrelUpdaterConstants() {
  TUpdaterConstants c;
  c.FormCaption = u"Ostrel";
  c.ModuleKey = u"DB_Ostrel";
  c.VersionText = u"1.31";
  c.IntroName = u"Ostrel";
  c.Version1 = u"1.31";
  // One version only: Version2 stays empty.
  c.CreateModule = [] { return std::unique_ptr<TMigrationModule>(new TMMOstrel()); };
  return c;
}

}  // namespace olvarn
