/*
 * Gathers what the generic updater needs for Kolvane: the window caption, the DBModules key, the
 * two accepted versions and a factory that makes a fresh TMMKolvane.
 */
#include "tools/kolvane/kolvane_updater.h"

#include "tools/kolvane/mm_kolvane.h"

namespace olvarn {

TUpdaterConstants KolvaneUpdaterConstants() {
  TUpdaterConstants c;
  c.FormCaption = u"Kolvane";
  c.ModuleKey = u"DB_Kolvane";
  c.VersionText = u"1.31 or v1.32";
  c.Version1 = u"1.31";
  c.Version2 = u"1.32";
  c.CreateModule = [] { return std::unique_ptr<TMigrationModule>(new TMMKolvane()); };
  return c;
}

}  // namespace olvarn
