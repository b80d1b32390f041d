// The modules that bring a Tavor installation from 1.30 to 1.31, in the order
// the window runs them.
#pragma once

#include <memory>
#include <vector>

#include "migration/migration_module.h"

namespace olvarn {

std::vector<std::unique_ptr<TMigrationModule>> CreateRendakModules();

}  // namespace olvarn
