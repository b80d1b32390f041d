/*
 * Implements the pixel wrappers. The base class takes a row-pointer table from the bitmap once,
 * and its clipped primitives (spans, lines, rectangles, anti-aliased points, copies, additive and
 * xor pixels) are written in terms of the virtual GetPixel, SetPixel, PixelAddress and BlendAt
 * that the 24-bit and 32-bit subclasses supply. The 32-bit subclass replaces some primitives with
 * versions that work on whole TPixelARGB words through FillPixels and BlendPixel.
 * CreatePixelWrapper picks the subclass from the bitmap's pixel format.
 */
#include "ui/bitmap_scanline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/exceptions.h"

namespace olvarn {

// ------------------------------------------------------------------ base

TBMPPixelWrapper::TBMPPixelWrapper(TBitmap& bmp, TPixelFormat expected, int32_t bytesPerPixel)
    : FPixelFormat(expected), FBytesPerPixel(bytesPerPixel) {
  // A bitmap whose format differs from the subclass's fails here, before any row is read.
  Check(bmp.PixelFormat() == expected, u"TBMPPixelWrapper: unexpected pixel format");
  FWidth = bmp.Width();
  FHeight = bmp.Height();
  // An empty bitmap leaves zero size and an empty row table, so every clipped primitive draws
  // nothing.
  if (FHeight <= 0 || FWidth <= 0) {
    FWidth = FHeight = 0;
    return;
  }
  // Rows from row 0 and the distance to row 1, whatever the bitmap's row order.
  uint8_t* row0 = bmp.ScanLine(0);
  // The stride can be negative for bottom-up storage; one row needs none.
  const ptrdiff_t stride = FHeight > 1 ? bmp.ScanLine(1) - row0 : 0;
  FRows.resize(static_cast<size_t>(FHeight));
  for (int32_t y = 0; y < FHeight; ++y) FRows[static_cast<size_t>(y)] = row0 + stride * y;
}

// Orders the ends, then clamps them to the bitmap. Example, width 10: (-5, 3) becomes (0, 3) and
// is drawn, while (12, 15) becomes (12, 9) and returns false.
bool TBMPPixelWrapper::ClipSpan(int32_t& x1, int32_t& x2, int32_t y) const {
  if (y < 0 || y >= FHeight) return false;
  if (x1 > x2) std::swap(x1, x2);
  x1 = std::max(x1, 0);
  x2 = std::min(x2, FWidth - 1);
  return x1 <= x2;
}

void TBMPPixelWrapper::BlendPixelAt(int32_t x, int32_t y, uint8_t coverage, TPixelARGB argb) {
  if (coverage == 0 || !Inside(x, y)) return;
  BlendAt(PixelAddress(x, y), argb, coverage);
}

// The low 8 bits of the fixed-point value are taken as 256ths of a pixel, and coverage is split
// bilinearly over the four pixels. Example: x fraction 128, y fraction 0, coverage 255 give 126 to
// the left pixel and 127 to the right. The lower pair gets 0 and is skipped, so the total comes
// out slightly under the coverage.
void TBMPPixelWrapper::PlotAA(float x, float y, uint8_t coverage, TPixelARGB argb) {
  if (coverage == 0) return;
  const TPoint f = PointToFixed({x, y});
  const int32_t ix = f.X >> 8, iy = f.Y >> 8;
  const uint32_t fx = static_cast<uint32_t>(f.X & 0xFF), fy = static_cast<uint32_t>(f.Y & 0xFF);
  const uint32_t c = coverage;
  BlendPixelAt(ix, iy, static_cast<uint8_t>(c * (255 - fx) * (255 - fy) / 65536), argb);
  BlendPixelAt(ix + 1, iy, static_cast<uint8_t>(c * fx * (255 - fy) / 65536), argb);
  BlendPixelAt(ix, iy + 1, static_cast<uint8_t>(c * (255 - fx) * fy / 65536), argb);
  BlendPixelAt(ix + 1, iy + 1, static_cast<uint8_t>(c * fx * fy / 65536), argb);
}

namespace {

// Interpolates each of the four bytes, alpha included, as ca + (cb − ca) × num / den with integer
// truncation. Example: 0 towards 255 at 1/2 gives 127.
TPixelARGB MixARGB(TPixelARGB a, TPixelARGB b, int64_t num, int64_t den) {
  TPixelARGB out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const int64_t ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    out |= static_cast<TPixelARGB>(ca + (cb - ca) * num / den) << shift;
  }
  return out;
}

}  // namespace

void TBMPPixelWrapper::GradientSpan(int32_t y, int32_t x1, int32_t x2, uint8_t cov1, uint8_t cov2,
                                    TPixelARGB argb1, TPixelARGB argb2) {
  // Swaps every pair together so each coverage and colour stays tied to its own end.
  if (x1 > x2) {
    std::swap(x1, x2);
    std::swap(cov1, cov2);
    std::swap(argb1, argb2);
  }
  if (y < 0 || y >= FHeight) return;
  if (x1 == x2) {
    if (Inside(x1, y))
      BlendAt(PixelAddress(x1, y), MixARGB(argb1, argb2, 1, 2), static_cast<uint8_t>((cov1 + cov2) / 2));
    return;
  }
  // i is measured from the unclipped x1, so clipping does not shift the gradient. Example: x1 0,
  // x2 4, cov1 0, cov2 200 give pixel 2 coverage 100, and pixel 0 is skipped because its coverage
  // is 0.
  const int64_t n = x2 - x1;
  const int32_t from = std::max(x1, 0), to = std::min(x2, FWidth - 1);
  for (int32_t x = from; x <= to; ++x) {
    const int64_t i = x - x1;
    const auto cov = static_cast<uint8_t>(cov1 + (cov2 - cov1) * i / n);
    if (cov) BlendAt(PixelAddress(x, y), MixARGB(argb1, argb2, i, n), cov);
  }
}

// Each pixel is checked against the width on its own, so a run may start left of the bitmap or run
// past its right edge.
void TBMPPixelWrapper::BlendRun(int32_t x, int32_t y, const uint8_t* coverages, int32_t count, TPixelARGB argb) {
  if (y < 0 || y >= FHeight) return;
  for (int32_t i = 0; i < count; ++i)
    if (coverages[i] && x + i >= 0 && x + i < FWidth) BlendAt(PixelAddress(x + i, y), argb, coverages[i]);
}

void TBMPPixelWrapper::HLine(int32_t x1, int32_t x2, int32_t y, uint8_t coverage, TPixelARGB argb) {
  if (coverage == 0 || !ClipSpan(x1, x2, y)) return;
  // A full-coverage opaque colour overwrites pixels directly and skips the blend arithmetic.
  if (coverage == 255 && (argb >> 24) == 255) {
    for (int32_t x = x1; x <= x2; ++x) SetPixel(x, y, argb);
    return;
  }
  for (int32_t x = x1; x <= x2; ++x) BlendAt(PixelAddress(x, y), argb, coverage);
}

void TBMPPixelWrapper::VLine(int32_t x, int32_t y1, int32_t y2, uint8_t coverage, TPixelARGB argb) {
  if (coverage == 0 || x < 0 || x >= FWidth) return;
  if (y1 > y2) std::swap(y1, y2);
  y1 = std::max(y1, 0);
  y2 = std::min(y2, FHeight - 1);
  const bool direct = coverage == 255 && (argb >> 24) == 255;
  for (int32_t y = y1; y <= y2; ++y) {
    if (direct)
      SetPixel(x, y, argb);
    else
      BlendAt(PixelAddress(x, y), argb, coverage);
  }
}

// Rows are clipped here and columns by HLine. Right − 1 is passed because HLine's x2 is inclusive.
void TBMPPixelWrapper::BlendRect(TRect r, uint8_t coverage, TPixelARGB argb) {
  const int32_t top = std::max(r.Top, 0), bottom = std::min(r.Bottom, FHeight);
  for (int32_t y = top; y < bottom; ++y) HLine(r.Left, r.Right - 1, y, coverage, argb);
}

// Dots fall on even absolute coordinates, not on offsets from the corner. A one-row or one-column
// rectangle draws its edge once, since xoring the same pixel twice would restore it.
void TBMPPixelWrapper::DottedFrame(TRect r) {
  if (r.IsEmpty()) return;
  constexpr TPixelARGB kDot = 0x808080;
  // Corners belong to the rows only, so that no pixel is inverted twice.
  for (int32_t x = r.Left; x < r.Right; ++x) {
    if (x & 1) continue;
    XorPixel(x, r.Top, kDot);
    if (r.Bottom - 1 != r.Top) XorPixel(x, r.Bottom - 1, kDot);
  }
  for (int32_t y = r.Top + 1; y < r.Bottom - 1; ++y) {
    if (y & 1) continue;
    XorPixel(r.Left, y, kDot);
    if (r.Right - 1 != r.Left) XorPixel(r.Right - 1, y, kDot);
  }
}

void TBMPPixelWrapper::CopyRect(TRect src, int32_t dx, int32_t dy) {
  // Clip the source to the bitmap, then the destination, moving both together.
  auto clip = [&](int32_t& s1, int32_t& s2, int32_t& d, int32_t limit) {
    if (s1 < 0) { d -= s1; s1 = 0; }
    if (d < 0) { s1 -= d; d = 0; }
    s2 = std::min({s2, limit, s1 + (limit - d)});
    return s1 < s2;
  };
  if (!clip(src.Left, src.Right, dx, FWidth) || !clip(src.Top, src.Bottom, dy, FHeight)) return;
  // memmove also copes with overlap inside a row when the copy moves sideways.
  const size_t bytes = static_cast<size_t>(src.Width()) * static_cast<size_t>(FBytesPerPixel);
  const int32_t h = src.Height();
  // Row order chosen so that an overlapping copy reads every row before it is written.
  if (dy > src.Top) {
    for (int32_t i = h - 1; i >= 0; --i)
      std::memmove(PixelAddress(dx, dy + i), PixelAddress(src.Left, src.Top + i), bytes);
  } else {
    for (int32_t i = 0; i < h; ++i)
      std::memmove(PixelAddress(dx, dy + i), PixelAddress(src.Left, src.Top + i), bytes);
  }
}

// Example: an old channel of 100 plus a channel of 200 at alpha 128 adds 200 × 128 / 256 = 100,
// giving 200, and the alphas add up to at most 255.
void TBMPPixelWrapper::AddColor(int32_t x, int32_t y, TPixelARGB argb) {
  if (!Inside(x, y)) return;
  const uint32_t ca = argb >> 24;
  if (ca == 0) return;
  const TPixelARGB old = GetPixel(x, y);
  const uint32_t oa = old >> 24;
  if (ca == 255 && oa == 0) {
    SetPixel(x, y, argb);
    return;
  }
  TPixelARGB out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t o = (old >> shift) & 0xFF, n = (argb >> shift) & 0xFF;
    const uint32_t add = ca == 255 ? n : n * ca / 256;
    out |= std::min<uint32_t>(o + add, 255) << shift;
  }
  const uint32_t alpha = ca == 255 ? 255 : std::min<uint32_t>(oa + ca, 255);
  SetPixel(x, y, out | (alpha << 24));
}

void TBMPPixelWrapper::XorPixel(int32_t x, int32_t y, TPixelARGB value) {
  if (Inside(x, y)) SetPixel(x, y, GetPixel(x, y) ^ value);
}

// ------------------------------------------------------------------ 24 bits

TBMPPW24Bits::TBMPPW24Bits(TBitmap& bmp) : TBMPPixelWrapper(bmp, pf24bit, 3) {}

// Bytes are stored B, G, R; alpha is always read as 255.
TPixelARGB TBMPPW24Bits::GetPixel(int32_t x, int32_t y) const {
  const uint8_t* p = PixelAddress(x, y);
  return 0xFF000000u | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

void TBMPPW24Bits::SetPixel(int32_t x, int32_t y, TPixelARGB argb) { PixelToBytes(argb, PixelAddress(x, y)); }

void TBMPPW24Bits::Fill(TPixelARGB argb) { FillRect({0, 0, FWidth, FHeight}, argb); }

// Clipped once to the bitmap, then set pixel by pixel, with no blending.
void TBMPPW24Bits::FillRect(TRect r, TPixelARGB argb) {
  const int32_t l = std::max(r.Left, 0), t = std::max(r.Top, 0);
  const int32_t rr = std::min(r.Right, FWidth), b = std::min(r.Bottom, FHeight);
  for (int32_t y = t; y < b; ++y)
    for (int32_t x = l; x < rr; ++x) SetPixel(x, y, argb);
}

void TBMPPW24Bits::BlendAt(uint8_t* address, TPixelARGB argb, uint8_t coverage) {
  BlendPixel24(address, argb, coverage);
}

// ------------------------------------------------------------------ 32 bits

TBMPPW32Bits::TBMPPW32Bits(TBitmap& bmp) : TBMPPixelWrapper(bmp, pf32bit, 4) {}

void TBMPPW32Bits::Fill(TPixelARGB argb) {
  // Filled row by row through the table, so rows need not be contiguous or top-down.
  for (int32_t y = 0; y < FHeight; ++y) FillPixels(Pixel(0, y), argb, FWidth);
}

void TBMPPW32Bits::FillRect(TRect r, TPixelARGB argb) {
  const int32_t l = std::max(r.Left, 0), t = std::max(r.Top, 0);
  const int32_t rr = std::min(r.Right, FWidth), b = std::min(r.Bottom, FHeight);
  if (l >= rr) return;
  for (int32_t y = t; y < b; ++y) FillPixels(Pixel(l, y), argb, rr - l);
}

void TBMPPW32Bits::BlendAt(uint8_t* address, TPixelARGB argb, uint8_t coverage) {
  BlendPixel(reinterpret_cast<TPixelARGB*>(address), argb, coverage);
}

void TBMPPW32Bits::PlotAA(float x, float y, uint8_t coverage, TPixelARGB argb) {
  TBMPPixelWrapper::PlotAA(x, y, coverage, argb);
}

// Clamps the index range once instead of testing each pixel. Example, width 10: x −2, count 5 give
// indices 2..4, pixels 0..2; x 8, count 5 give indices 0..1, pixels 8..9. A run wholly outside
// leaves last below first and draws nothing.
void TBMPPW32Bits::BlendRun(int32_t x, int32_t y, const uint8_t* coverages, int32_t count, TPixelARGB argb) {
  if (y < 0 || y >= FHeight || count <= 0) return;
  int32_t first = 0, last = count - 1;
  if (x < 0) first = -x;
  if (x + last >= FWidth) last = FWidth - 1 - x;
  TPixelARGB* p = Pixel(0, y);
  for (int32_t i = first; i <= last; ++i)
    if (coverages[i]) BlendPixel(p + x + i, argb, coverages[i]);
}

void TBMPPW32Bits::HLine(int32_t x1, int32_t x2, int32_t y, uint8_t coverage, TPixelARGB argb) {
  if (coverage == 0 || !ClipSpan(x1, x2, y)) return;
  TPixelARGB* p = Pixel(x1, y);
  if (coverage == 255 && (argb >> 24) == 255) {
    FillPixels(p, argb, x2 - x1 + 1);
    return;
  }
  // The colour's alpha and the coverage are combined once for the whole run; a zero result draws
  // nothing.
  const uint32_t a = EffectiveAlpha(argb, coverage);
  if (a == 0) return;
  for (int32_t i = 0; i <= x2 - x1; ++i) BlendPixelAlpha(p + i, argb, a);
}

// ------------------------------------------------------------------ factory

std::unique_ptr<TBMPPixelWrapper> CreatePixelWrapper(TBitmap& bmp) {
  // Any other pixel format yields nullptr, which callers must test.
  switch (bmp.PixelFormat()) {
    case pf24bit: return std::make_unique<TBMPPW24Bits>(bmp);
    case pf32bit: return std::make_unique<TBMPPW32Bits>(bmp);
    default: return nullptr;
  }
}

}  // namespace olvarn
