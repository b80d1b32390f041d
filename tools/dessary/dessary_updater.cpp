/*
 * Supplies the generic updater run with Dessary's caption, DBModules key, its two accepted
 * versions with their text, and a factory for its migration module.
 */
#include "tools/dessary/dessary_updater.h"

#include "tools/dessary/mm_dessary.h"

namespace olvarn {

TUpdaterConstants DessaryUpdaterConstants() {
  TUpdaterConstants c;
  c.FormCaption = u"Dessary";
  c.ModuleKey = u"DB_Dessary";
  c.VersionText = u"1.31 or v1.32";
  c.Version1 = u"1.31";
  c.Version2 = u"1.32";
  c.CreateModule = [] { return std::unique_ptr<TMigrationModule>(new TMMDessary()); };
  return c;
}

}  // namespace olvarn
