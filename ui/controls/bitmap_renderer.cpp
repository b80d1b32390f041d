/*
 * Fills spans and rectangles of a 32-bit pixel buffer with a solid colour or a vertical or
 * horizontal gradient. GetSpanProc picks a static span function by FillMode. Each span is clipped
 * to ClipRect and the buffer, then written opaque when no coverage is given, or blended pixel by
 * pixel by coverage. Gradients mix ColorFrom toward ColorTo by the position between P1 and P2,
 * shaped by Curve. The horizontal mode looks colours up in a per-column table, which FillRect
 * builds once per fill.
 */
#include "ui/controls/bitmap_renderer.h"

#include <algorithm>
#include <cmath>

#include "core/exceptions.h"

namespace olvarn {

TPixelARGB BlendARGB(TPixelARGB from, TPixelARGB to, double ratio) {
  TPixelARGB out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double a = (from >> shift) & 0xFF, b = (to >> shift) & 0xFF;
    const auto v = static_cast<uint32_t>(std::clamp(a + (b - a) * ratio, 0.0, 255.0));
    out |= v << shift;
  }
  return out;
}

TBMPWRRenderer::TBMPWRRenderer(TBMPPW32Bits& bits) : Bits(bits), ClipRect{0, 0, bits.Width(), bits.Height()} {}

double TBMPWRRenderer::Shape(double t) const {
  // h runs from -1 to 1 around the midpoint. With t = 0.75, eased gives 0.5 + 0.25 / 2 = 0.625 and
  // square root gives 0.5 + √0.5 / 2 ≈ 0.854. Any other curve returns t unchanged.
  const double h = (t - 0.5) * 2;
  switch (Curve) {
    case rcEased: return h >= 0 ? 0.5 + h * h / 2 : 0.5 - h * h / 2;
    case rcSquareRoot: return h >= 0 ? 0.5 + std::sqrt(h) / 2 : 0.5 - std::sqrt(-h) / 2;
    default: return t;
  }
}

TBMPWRRenderer::TSpanProc TBMPWRRenderer::GetSpanProc() const {
  switch (FillMode) {
    case rfmSolid: return &SolidSpan;
    case rfmVertical: return &VerticalSpan;
    case rfmHorizontal: return &HorizontalSpan;
    default: Check(false, u"UBitmapRenderer: unknown fill mode"); return nullptr;
  }
}

bool TBMPWRRenderer::Clip(int32_t& x1, int32_t y, const uint8_t*& coverage, int32_t& x2) const {
  // The effective clip is ClipRect cut to the buffer. Only trimming on the left advances the
  // coverage pointer, because a cut on the right just shortens the run.
  const TRect clip{std::max(ClipRect.Left, 0), std::max(ClipRect.Top, 0), std::min(ClipRect.Right, Bits.Width()),
                   std::min(ClipRect.Bottom, Bits.Height())};
  if (y < clip.Top || y >= clip.Bottom) return false;
  if (x1 < clip.Left) {
    if (coverage != nullptr) coverage += clip.Left - x1;
    x1 = clip.Left;
  }
  x2 = std::min(x2, clip.Right - 1);
  return x1 <= x2;
}

void TBMPWRRenderer::ColorSpan(TPixelARGB color, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2) {
  if (!Clip(x1, y, coverage, x2)) return;
  // Without coverage the colour is written with alpha forced to 255; with coverage the whole run
  // is blended through the buffer.
  if (coverage == nullptr)
    Bits.FillRect({x1, y, x2 + 1, y + 1}, color | 0xFF000000u);
  else
    Bits.BlendRun(x1, y, coverage, x2 - x1 + 1, color);
}

void TBMPWRRenderer::SolidSpan(TBMPWRRenderer& r, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2) {
  r.ColorSpan(r.SolidColor, x1, y, coverage, x2);
}

void TBMPWRRenderer::VerticalSpan(TBMPWRRenderer& r, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2) {
  double ratio = 0.5;
  // When P1 and P2 are within 0.01 vertically, every row takes the middle colour instead of
  // dividing by a near-zero height.
  if (std::fabs(r.P2.Y - r.P1.Y) > 0.01)
    ratio = r.Shape(std::clamp((y - double(r.P1.Y)) / (double(r.P2.Y) - r.P1.Y), 0.0, 1.0));
  r.ColorSpan(BlendARGB(r.ColorFrom, r.ColorTo, ratio), x1, y, coverage, x2);
}

void TBMPWRRenderer::BuildColumnColors() {
  // The table has one entry per column from 0 to Right inclusive, so x indexes it directly;
  // columns left of the clip keep ColorFrom.
  const int32_t left = std::max(ClipRect.Left, 0), right = std::max(ClipRect.Right, left);
  FColumnColors.assign(static_cast<size_t>(right) + 1, ColorFrom);
  const double lo = std::min(P1.X, P2.X), hi = std::max(P1.X, P2.X);
  const int32_t start = std::clamp(static_cast<int32_t>(std::trunc(lo)), left, right);
  const int32_t end = std::clamp(static_cast<int32_t>(std::lround(hi + 0.5)), left, right);
  // Columns before the lower end take that end's colour and columns past the higher end take the
  // other, so a reversed gradient mirrors. For example, ends at 10.2 and 20.3 give start 10 and
  // end lround(20.8) = 21.
  const TPixelARGB before = P1.X >= P2.X ? ColorTo : ColorFrom;
  const TPixelARGB after = P1.X > P2.X ? ColorFrom : ColorTo;
  const double span = double(P2.X) - P1.X;
  for (int32_t x = left; x <= right; ++x) {
    TPixelARGB c;
    if (x < start)
      c = before;
    else if (x > end)
      c = after;
    else {
      const double t = span == 0 ? 0.5 : std::clamp((x - double(P1.X)) / span, 0.0, 1.0);
      c = BlendARGB(ColorFrom, ColorTo, Shape(t));
    }
    FColumnColors[static_cast<size_t>(x)] = c;
  }
}

void TBMPWRRenderer::HorizontalSpanPrepared(TBMPWRRenderer& r, int32_t x1, int32_t y, const uint8_t* coverage,
                                            int32_t x2) {
  if (!r.Clip(x1, y, coverage, x2)) return;
  for (int32_t x = x1; x <= x2; ++x) {
    const TPixelARGB c = r.FColumnColors[static_cast<size_t>(x)];
    if (coverage == nullptr)
      r.Bits.SetPixel(x, y, c | 0xFF000000u);
    else
      r.Bits.BlendPixelAt(x, y, coverage[x - x1], c);
  }
}

void TBMPWRRenderer::HorizontalSpan(TBMPWRRenderer& r, int32_t x1, int32_t y, const uint8_t* coverage, int32_t x2) {
  // Rebuilds the column table on every call; FillRect avoids this by building it once and using
  // the prepared variant.
  r.BuildColumnColors();
  HorizontalSpanPrepared(r, x1, y, coverage, x2);
}

void TBMPWRRenderer::FillRect(const TRect& rect) {
  const TRect r{std::max(rect.Left, ClipRect.Left), std::max(rect.Top, ClipRect.Top),
                std::min(rect.Right, ClipRect.Right), std::min(rect.Bottom, ClipRect.Bottom)};
  // The rectangle is cut to ClipRect here; each span is then cut to the buffer by Clip.
  if (r.IsEmpty()) return;
  TSpanProc proc = GetSpanProc();
  // The column table depends only on the gradient and the clip: built once per fill.
  if (FillMode == rfmHorizontal) {
    BuildColumnColors();
    proc = &HorizontalSpanPrepared;
  }
  for (int32_t y = r.Top; y < r.Bottom; ++y) proc(*this, r.Left, y, nullptr, r.Right - 1);
}

}  // namespace olvarn
