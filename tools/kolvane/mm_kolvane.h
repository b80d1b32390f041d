// The spooler module: creates in the archive database the tables of the
// message spooler, MESSAGE_ROUTES, SPOOLER and SPOOLER_LOG, with their
// generators, foreign keys and indexes. Every statement and every test runs
// on the archive database and its own engine.
#pragma once

#include "migration/migration_module.h"

namespace olvarn {

class TMMKolvane : public TMigrationModule {
  OLVARN_CLASS(TMMKolvane)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

}  // namespace olvarn
