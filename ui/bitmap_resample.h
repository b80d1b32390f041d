// Area-averaging resampler.
#pragma once

#include "ui/graphics.h"

namespace olvarn {

// Fills the target, at its current size, from the source. Both must be pf24bit
// or pf32bit (EAssertionFailed otherwise). Each target pixel averages the
// source area it covers; the area ends 0.0001 pixel short of its edge, so a
// pixel made of several source pixels comes out a shade under the exact mean
// (halving opaque pixels gives alpha 254), which stored pictures rely on.
void ResampleBitmap(const TBitmap& source, TBitmap& target);

}  // namespace olvarn
