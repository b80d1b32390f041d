// The Rendak program: the multi-module migration from 1.30 to 1.31 with its
// seven modules, in the order the passes run them.
#pragma once

#include "migration/migration_run.h"

namespace olvarn {

TMigrationVariant RendakMigrationVariant();

}  // namespace olvarn
