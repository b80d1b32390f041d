// Colour conversions and the one pixel blend of the raster layer.
//
// Pixel values (ARGB) are 32 bits with blue in the low byte, then green,
// red and alpha, as stored in a pf32bit row; a 24-bit pixel is the low three
// bytes in the same order. Window-level colours are TColor (core/color.h).
#pragma once

#include <cstdint>

#include "ui/graphics.h"

namespace olvarn {

using TPixelARGB = uint32_t;

struct TFloatPoint {
  float X = 0, Y = 0;
};

// System colours resolved, red and blue swapped, alpha 255; clNone gives 0.
TPixelARGB ColorToPixel(TColor color);
// c1 + (c2 - c1) × ratio per channel, in fixed point with 20 fractional bits
// (ratio rounded to a multiple of 2^-20, channel rounded down). System colours
// are resolved first.
TColor BlendColors(TColor color1, TColor color2, double ratio);
inline TColor XorColors(TColor color1, TColor color2) { return color1 ^ color2; }
// Both coordinates × 256, rounded (8 fractional bits).
TPoint PointToFixed(TFloatPoint p);
// The low three bytes of the pixel, in memory order (blue, green, red).
void PixelToBytes(TPixelARGB argb, uint8_t bytes[3]);
void FillPixels(TPixelARGB* address, TPixelARGB argb, int32_t count);

// Coverage correction: entry i is 255 × (i / 255)^1.2 rounded, entry 0 is 0.
const uint8_t* CoverageCorrection();
// The blend every primitive uses: a = (correction[coverage] × alpha + 255) / 256;
// a = 0 changes nothing, otherwise each of the four bytes becomes
// (old × (256 − a) + new × (a + 1)) / 256. a = 255 replaces the pixel exactly.
void BlendPixel(TPixelARGB* address, TPixelARGB argb, uint8_t coverage);
// The same with the effective alpha a (1..255) already worked out, all four
// bytes at once: two 16-bit lanes per word, whose sums never exceed 65535.
inline void BlendPixelAlpha(TPixelARGB* address, TPixelARGB argb, uint32_t a) {
  const uint32_t old = *address, keep = 256 - a, take = a + 1;
  const uint32_t rb = (((old & 0x00FF00FFu) * keep + (argb & 0x00FF00FFu) * take) >> 8) & 0x00FF00FFu;
  const uint32_t ag = (((old >> 8) & 0x00FF00FFu) * keep + ((argb >> 8) & 0x00FF00FFu) * take) & 0xFF00FF00u;
  *address = rb | ag;
}
// The effective alpha of a colour at a coverage: (correction[coverage] × alpha + 255) / 256.
uint32_t EffectiveAlpha(TPixelARGB argb, uint8_t coverage);
// The same on the three bytes of a 24-bit pixel.
void BlendPixel24(uint8_t* address, TPixelARGB argb, uint8_t coverage);

}  // namespace olvarn
