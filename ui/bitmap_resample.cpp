/*
 * Scales a 24- or 32-bit bitmap to the target's current size by area averaging. Spans turns each
 * target column, and each target row, into the run of source indices it covers, with fractional
 * weights at both ends. ResampleBitmap then walks the target pixels: it copies the single covered
 * source pixel when there is one, and otherwise sums the weighted B, G, R and A channels and
 * scales the sum by the ratio of target area to source area.
 */
#include "ui/bitmap_resample.h"

#include <vector>

#include "core/exceptions.h"

namespace olvarn {

namespace {

// One target index's footprint in one axis: inclusive source indices, the fraction cut off at each
// end, and the covered length.
struct TSpan {
  int32_t First, Last;  // source pixels
  double FracFirst, FracLast;
  double Length;        // end - start in source pixels
};

// Example: source 4 and target 2 give s = 2, and target 0 spans 0 to 1.9998, so First 0, Last 1,
// FracFirst 0, FracLast 0.9998 and Length 1.9998. When enlarging, s < 1 and each span stays inside
// one source pixel.
std::vector<TSpan> Spans(int32_t targetSize, int32_t sourceSize) {
  const double s = static_cast<double>(sourceSize) / targetSize;
  std::vector<TSpan> spans(static_cast<size_t>(targetSize));
  for (int32_t t = 0; t < targetSize; ++t) {
    // The 0.9999 leaves the end just short of the next target's start, so neighbouring spans never
    // share their last source index in the exact-multiple case.
    const double v0 = t * s, v1 = (t + 0.9999) * s;
    TSpan& sp = spans[static_cast<size_t>(t)];
    sp.First = static_cast<int32_t>(v0);  // truncation toward zero
    sp.Last = static_cast<int32_t>(v1);
    sp.FracFirst = v0 - sp.First;
    sp.FracLast = v1 - sp.Last;
    sp.Length = v1 - v0;
    // Clamps both ends into the source, keeping later row and column reads in bounds.
    if (sp.Last >= sourceSize) sp.Last = sourceSize - 1;
    if (sp.First >= sourceSize) sp.First = sourceSize - 1;
  }
  return spans;
}

// Weight of source index i inside the span, full weight 1 inside.
inline double Weight(const TSpan& sp, int32_t i) {
  // Example: with FracFirst 0.25 the first index weighs 0.75, with FracLast 0.9998 the last weighs
  // 0.9998, and every index between them weighs 1.
  if (i == sp.First) return 1.0 - sp.FracFirst;
  if (i == sp.Last) return sp.FracLast;
  return 1.0;
}

// Truncates toward zero, then clamps to 0..255, so 254.95 becomes 254.
inline uint8_t ToByte(double v) {
  const auto i = static_cast<int64_t>(v);
  return static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
}

}  // namespace

void ResampleBitmap(const TBitmap& source, TBitmap& target) {
  Check(source.PixelFormat() == pf24bit || source.PixelFormat() == pf32bit,
        u"ResampleBitmap: source must be 24 or 32 bits");
  Check(target.PixelFormat() == pf24bit || target.PixelFormat() == pf32bit,
        u"ResampleBitmap: target must be 24 or 32 bits");
  const int32_t sw = source.Width(), sh = source.Height();
  const int32_t tw = target.Width(), th = target.Height();
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return;
  const int32_t sbpp = source.PixelFormat() == pf32bit ? 4 : 3;
  const int32_t tbpp = target.PixelFormat() == pf32bit ? 4 : 3;
  // Halving both axes gives n = 0.25. Four opaque pixels weigh 1.9998² ≈ 3.9992, and 255 × 3.9992
  // × 0.25 truncates to 254.
  const double n = 1.0 / ((static_cast<double>(sw) / tw) * (static_cast<double>(sh) / th));
  const std::vector<TSpan> xs = Spans(tw, sw), ys = Spans(th, sh);

  // Rows through a table, not a checked call per pixel.
  std::vector<const uint8_t*> rows(static_cast<size_t>(sh));
  for (int32_t y = 0; y < sh; ++y) rows[static_cast<size_t>(y)] = source.ScanLine(y);

  // Source channels in B, G, R, A order; 24-bit pixels read as opaque.
  auto px = [&](int32_t x, int32_t y, double* acc, double w) {
    const uint8_t* p = rows[static_cast<size_t>(y)] + static_cast<ptrdiff_t>(x) * sbpp;
    acc[0] += p[0] * w;
    acc[1] += p[1] * w;
    acc[2] += p[2] * w;
    acc[3] += (sbpp == 4 ? p[3] : 255) * w;
  };

  for (int32_t ty = 0; ty < th; ++ty) {
    const TSpan& sy = ys[static_cast<size_t>(ty)];
    uint8_t* out = target.ScanLine(ty);
    for (int32_t tx = 0; tx < tw; ++tx, out += tbpp) {
      const TSpan& sx = xs[static_cast<size_t>(tx)];
      // Both spans hit one source pixel, as always happens when enlarging, so its bytes are copied
      // without weighting.
      if (sx.First == sx.Last && sy.First == sy.Last) {
        const uint8_t* p = rows[static_cast<size_t>(sy.First)] + static_cast<ptrdiff_t>(sx.First) * sbpp;
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        if (tbpp == 4) out[3] = sbpp == 4 ? p[3] : 255;
        continue;
      }
      double acc[4] = {0, 0, 0, 0};
      // A single source row is weighted by its span length instead of by Weight, which is used
      // only along the axis with several indices.
      if (sy.First == sy.Last) {
        const double d = sy.Length;
        for (int32_t x = sx.First; x <= sx.Last; ++x) px(x, sy.First, acc, Weight(sx, x) * d);
      } else if (sx.First == sx.Last) {
        const double d = sx.Length;
        for (int32_t y = sy.First; y <= sy.Last; ++y) px(sx.First, y, acc, Weight(sy, y) * d);
      } else {
        for (int32_t y = sy.First; y <= sy.Last; ++y) {
          const double wy = Weight(sy, y);
          for (int32_t x = sx.First; x <= sx.Last; ++x) px(x, y, acc, Weight(sx, x) * wy);
        }
      }
      out[0] = ToByte(acc[0] * n);
      out[1] = ToByte(acc[1] * n);
      out[2] = ToByte(acc[2] * n);
      if (tbpp == 4) out[3] = ToByte(acc[3] * n);
    }
  }
}

}  // namespace olvarn
