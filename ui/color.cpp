/*
 * Converts window colours to 32-bit pixels and implements the raster layer's per-pixel blend. A
 * lazily built table bends antialiasing coverage with a 1.2 power curve. EffectiveAlpha combines
 * that table with the colour's alpha. BlendPixel and BlendPixel24 leave the pixel untouched when
 * the result is 0, and otherwise mix the old and new bytes with it.
 */
#include "ui/color.h"

#include <array>
#include <cmath>

namespace olvarn {

namespace {

struct TBlendTables {
  std::array<uint8_t, 256> Correction{};
  // Entry 0 stays 0 from the value-initialised array and entry 255 is exactly 255, while partial
  // coverage falls below the identity line.
  TBlendTables() {
    for (int i = 1; i < 256; ++i)
      Correction[i] = static_cast<uint8_t>(std::lround(255.0 * std::pow(i / 255.0, 1.2)));
  }
};

const TBlendTables& Tables() {
  static const TBlendTables tables;
  return tables;
}

}  // namespace

uint32_t EffectiveAlpha(TPixelARGB argb, uint8_t coverage) {
  // Coverage 255 with alpha 255 gives (255 × 255 + 255) >> 8 = 255, a full replace; coverage 0
  // gives 255 >> 8 = 0, no change.
  return (Tables().Correction[coverage] * (argb >> 24) + 255) >> 8;
}

const uint8_t* CoverageCorrection() { return Tables().Correction.data(); }

TPixelARGB ColorToPixel(TColor color) {
  if (color == clNone) return 0;
  const TColor c = ColorToRGB(color);
  return 0xFF000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) |
         (static_cast<uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}

TColor BlendColors(TColor color1, TColor color2, double ratio) {
  const TColor c1 = ColorToRGB(color1), c2 = ColorToRGB(color2);
  // A ratio of 0.5 becomes r = 524288. Mixing 0 toward 255 then gives (255 × 524288) >> 20 = 127,
  // rounded down. Ratios outside 0..1 are caught by the per-channel clamp to 0..255.
  const int64_t r = std::llround(ratio * (1 << 20));
  auto mix = [r](int a, int b) -> uint8_t {
    const int64_t v = ((static_cast<int64_t>(a) << 20) + (b - a) * r) >> 20;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  return RGB(mix(GetRValue(c1), GetRValue(c2)), mix(GetGValue(c1), GetGValue(c2)),
             mix(GetBValue(c1), GetBValue(c2)));
}

TPoint PointToFixed(TFloatPoint p) {
  return {static_cast<int32_t>(std::nearbyint(p.X * 256.0)), static_cast<int32_t>(std::nearbyint(p.Y * 256.0))};
}

void PixelToBytes(TPixelARGB argb, uint8_t bytes[3]) {
  bytes[0] = static_cast<uint8_t>(argb);
  bytes[1] = static_cast<uint8_t>(argb >> 8);
  bytes[2] = static_cast<uint8_t>(argb >> 16);
}

void FillPixels(TPixelARGB* address, TPixelARGB argb, int32_t count) {
  for (int32_t i = 0; i < count; ++i) address[i] = argb;
}

void BlendPixel(TPixelARGB* address, TPixelARGB argb, uint8_t coverage) {
  const uint32_t a = EffectiveAlpha(argb, coverage);
  if (a != 0) BlendPixelAlpha(address, argb, a);
}

void BlendPixel24(uint8_t* address, TPixelARGB argb, uint8_t coverage) {
  const uint32_t a = EffectiveAlpha(argb, coverage);
  if (a == 0) return;
  for (int i = 0; i < 3; ++i) {
    const uint32_t n = (argb >> (8 * i)) & 0xFF;
    address[i] = static_cast<uint8_t>((address[i] * (256 - a) + n * (a + 1)) >> 8);
  }
}

}  // namespace olvarn
