// Solid and gradient fills of spans and rectangles on a 32-bit pixel wrapper:
// what an interactive control hands to its areas for painting.
#pragma once

#include <vector>

#include "ui/bitmap_scanline.h"
#include "ui/color.h"

namespace olvarn {

enum TRendererFillMode : uint8_t { rfmSolid = 0, rfmVertical = 1, rfmHorizontal = 2 };
enum TRendererCurve : uint8_t { rcLinear = 0, rcEased = 1, rcSquareRoot = 2 };

class TBMPWRRenderer {
 public:
  using TSpanProc = void (*)(TBMPWRRenderer& renderer, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2);

  explicit TBMPWRRenderer(TBMPPW32Bits& bits);

  TBMPPW32Bits& Bits;
  TRect ClipRect;
  TPixelARGB SolidColor = 0xFF000000u;
  uint8_t FillMode = rfmSolid;
  TPixelARGB ColorFrom = 0xFF000000u, ColorTo = 0xFFFFFFFFu;
  TFloatPoint P1, P2;
  uint8_t Curve = rcLinear;

  // The span procedure of the current mode; raises EAssertionFailed for an
  // unknown mode. A span covers x1..x2 inclusive on row y, clipped to
  // ClipRect; with coverage, pixel i of the span is weighted by coverage[i].
  TSpanProc GetSpanProc() const;
  // Every row of the rectangle intersected with ClipRect, from Left to Right - 1.
  void FillRect(const TRect& r);

  // Curve shaping of a ratio in 0..1.
  double Shape(double t) const;
  // The column table of the horizontal gradient (ClipRect.Right + 1 entries).
  const std::vector<TPixelARGB>& ColumnColors() const { return FColumnColors; }
  void BuildColumnColors();

 private:
  static void SolidSpan(TBMPWRRenderer& r, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2);
  static void VerticalSpan(TBMPWRRenderer& r, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2);
  static void HorizontalSpan(TBMPWRRenderer& r, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2);
  static void HorizontalSpanPrepared(TBMPWRRenderer& r, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2);
  void ColorSpan(TPixelARGB color, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2);
  // Clips the span to ClipRect; false when nothing is left. coverage moves with x1.
  bool Clip(int32_t& x1, int32_t y, const uint8_t*& coverage, int32_t& x2) const;

  std::vector<TPixelARGB> FColumnColors;
};

// The ARGB blend of two pixels at a ratio, per channel, alpha included.
TPixelARGB BlendARGB(TPixelARGB from, TPixelARGB to, double ratio);

}  // namespace olvarn
