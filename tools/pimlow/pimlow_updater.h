// The Pimlow program's values for the single-module updater window.
#pragma once

#include "migration/updater_run.h"

namespace olvarn {

TUpdaterConstants PimlowUpdaterConstants();

}  // namespace olvarn
