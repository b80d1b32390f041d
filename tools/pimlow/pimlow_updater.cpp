/*
 * Supplies the Pimlow settings for the single-module updater window: one accepted database
 * version, 1.31, and a factory that builds a new TMMPimlow on each call.
 */
#include "tools/pimlow/pimlow_updater.h"

#include "tools/pimlow/mm_pimlow.h"

namespace olvarn {

TUpdaterConstants PimlowUpdaterConstants() {
  TUpdaterConstants c;
  c.FormCaption = u"Pimlow";
  c.ModuleKey = u"DB_Pimlow";
  c.VersionText = u"1.31";
  c.IntroName = u"Pimlow";
  c.Version1 = u"1.31";
  // One version only: Version2 stays empty.
  c.CreateModule = [] { return std::unique_ptr<TMigrationModule>(new TMMPimlow()); };
  return c;
}

}  // namespace olvarn
