/*
 * Unit tests for the pixel layer: colour conversion and blending helpers, the pixel wrappers over
 * 24- and 32-bit bitmaps, and bitmap resampling. Most expectations are exact integers worked out
 * from the fixed-point formulas, so a change in rounding shows up here. MakeBitmap returns a sized
 * bitmap filled through its own pixel wrapper.
 */
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "ui/bitmap_resample.h"
#include "ui/bitmap_scanline.h"
#include "ui/color.h"
#include "ui/graphics.h"

namespace olvarn {
namespace {

TBitmap MakeBitmap(TPixelFormat pf, int w, int h, TPixelARGB fill) {
  TBitmap b(pf);
  b.SetSize(w, h);
  CreatePixelWrapper(b)->Fill(fill);
  return b;
}

TEST(ColorHelpers, BlendColorsFixedPoint) {
  struct Case {
    TColor c1, c2;
    double ratio;
    TColor expected;
  } const cases[] = {
      {clBlack, clWhite, 0.5, 0x7F7F7F},        // 127.5 rounded down
      {clWhite, clBlack, 0.5, 0x7F7F7F},        // 255 - 127.5, rounded down too
      {RGB(10, 20, 30), RGB(10, 20, 30), 0.3, RGB(10, 20, 30)},
      {RGB(0, 100, 200), RGB(100, 0, 200), 0.66, RGB(65, 34, 200)},
      {clRed, clBlue, 0.0, clRed},
      {clRed, clBlue, 1.0, clBlue},
  };
  // In the 0.66 case a plain floating blend would give red 66; the expected 65 reflects the
  // rounding down.
  for (const Case& c : cases)
    EXPECT_EQ(BlendColors(c.c1, c.c2, c.ratio), c.expected) << std::hex << c.c1 << " " << c.c2 << " " << c.ratio;
}

TEST(ColorHelpers, PixelConversions) {
  // TColor holds red in its low byte, the pixel holds it in bits 16 to 23 under alpha 0xFF; clNone
  // maps to a zero pixel.
  EXPECT_EQ(ColorToPixel(RGB(0x12, 0x34, 0x56)), 0xFF123456u);
  EXPECT_EQ(ColorToPixel(clNone), 0u);
  // A system colour is resolved before the swap.
  EXPECT_EQ(ColorToPixel(clBtnFace), ColorToPixel(ColorToRGB(clBtnFace)));
  EXPECT_EQ(XorColors(0x00FF00FF, 0x00FFFFFF), 0x0000FF00);
  // A scale of 256: 1.5 gives 384 and -0.25 gives -64.
  EXPECT_EQ(PointToFixed({1.5f, -0.25f}), (TPoint{384, -64}));
  uint8_t bytes[3];
  // Bytes come out blue, green, red, with alpha dropped.
  PixelToBytes(0xAA112233u, bytes);
  EXPECT_EQ(bytes[0], 0x33);
  EXPECT_EQ(bytes[1], 0x22);
  EXPECT_EQ(bytes[2], 0x11);
}

TEST(BlendPixel, CorrectedCoverageAndExactReplace) {
  EXPECT_EQ(CoverageCorrection()[0], 0);
  // Coverage is corrected before use: 128 becomes 112, while the ends stay 0 and 255.
  EXPECT_EQ(CoverageCorrection()[128], 112);
  EXPECT_EQ(CoverageCorrection()[255], 255);
  struct Case {
    TPixelARGB old, color;
    uint8_t coverage;
    TPixelARGB expected;
  } cases[] = {
      // a = (112 * 255 + 255) / 256 = 112: 0 * 144 + 255 * 113 = 28815 / 256 = 112
      {0xFF000000u, 0xFFFFFFFFu, 128, 0xFF707070u},
      {0x12345678u, 0xFFABCDEFu, 255, 0xFFABCDEFu},  // full replace
      {0x12345678u, 0xFFABCDEFu, 0, 0x12345678u},    // coverage 0
      {0x12345678u, 0x00ABCDEFu, 255, 0x12345678u},  // colour alpha 0
      // alpha 128, coverage 255: a = 128 on all four bytes, alpha too: (255*128 + 128*129) / 256 = 192
      {0xFF000000u, 0x80FFFFFFu, 255, 0xC0808080u},
  };
  for (const Case& c : cases) {
    TPixelARGB p = c.old;
    BlendPixel(&p, c.color, c.coverage);
    EXPECT_EQ(p, c.expected) << std::hex << c.old << " " << c.color << " " << int(c.coverage);
  }
}

TEST(BlendPixel, PackedFormMatchesTheByteFormula) {
  uint32_t seed = 12345;
  // A fixed linear congruential sequence, so any failing case repeats on every run.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 20000; ++i) {
    const TPixelARGB old = next(), color = next();
    const auto coverage = static_cast<uint8_t>(next() >> 24);
    const uint32_t a = (CoverageCorrection()[coverage] * (color >> 24) + 255) / 256;
    TPixelARGB expected = old;
    if (a != 0) {
      expected = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t o = (old >> shift) & 0xFF, n = (color >> shift) & 0xFF;
        // The weights 256 - a and a + 1 sum to 257, so a = 255 yields n exactly and full coverage
        // by an opaque colour replaces the pixel.
        expected |= ((o * (256 - a) + n * (a + 1)) / 256) << shift;
      }
    }
    TPixelARGB p = old;
    BlendPixel(&p, color, coverage);
    ASSERT_EQ(p, expected) << std::hex << old << " " << color << " " << int(coverage);
  }
}

TEST(PixelWrapper, FormatsAndRowOrder) {
  TBitmap b24(pf24bit), b32(pf32bit), b8(pf8bit);
  b24.SetSize(3, 2);
  b32.SetSize(3, 2);
  b8.SetSize(3, 2);
  // An 8-bit bitmap gets no wrapper.
  EXPECT_EQ(CreatePixelWrapper(b8), nullptr);
  auto w24 = CreatePixelWrapper(b24);
  auto w32 = CreatePixelWrapper(b32);
  ASSERT_TRUE(w24 && w32);
  w24->SetPixel(2, 1, 0x00112233u);
  EXPECT_EQ(w24->GetPixel(2, 1), 0xFF112233u);  // read back opaque
  // Pixel 2 of a 24-bit row starts at byte 6, three bytes per pixel.
  EXPECT_EQ(b24.ScanLine(1)[6], 0x33);          // blue first in memory
  w32->SetPixel(1, 1, 0x80112233u);
  EXPECT_EQ(b32.Image().pixel(1, 1), 0x80112233u);
  // The 32-bit wrapper refuses a 24-bit bitmap.
  EXPECT_THROW(TBMPPW32Bits{b24}, EAssertionFailed);
}

TEST(PixelWrapper, ClippedPrimitivesIgnoreOutside) {
  TBitmap b = MakeBitmap(pf32bit, 4, 3, 0xFF000000u);
  auto w = CreatePixelWrapper(b);
  // Every call from here on falls outside the 4 x 3 bitmap, so all pixels must stay black.
  w->BlendPixelAt(-1, 0, 255, 0xFFFFFFFFu);
  w->BlendPixelAt(4, 0, 255, 0xFFFFFFFFu);
  w->HLine(-10, -1, 0, 255, 0xFFFFFFFFu);   // entirely outside
  w->HLine(0, 3, 3, 255, 0xFFFFFFFFu);      // row outside
  w->VLine(9, 0, 2, 255, 0xFFFFFFFFu);
  w->FillRect({5, 5, 9, 9}, 0xFFFFFFFFu);
  w->AddColor(-1, -1, 0xFFFFFFFFu);
  w->XorPixel(4, 2, 0xFFFFFFu);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(w->GetPixel(x, y), 0xFF000000u) << x << "," << y;
  // Reversed and overhanging ends are put in order and clipped.
  w->HLine(10, 2, 1, 255, 0xFFFFFFFFu);
  EXPECT_EQ(w->GetPixel(1, 1), 0xFF000000u);
  // The span 10..2 becomes 2..10 and is clipped to 2..3 in row 1.
  EXPECT_EQ(w->GetPixel(2, 1), 0xFFFFFFFFu);
  EXPECT_EQ(w->GetPixel(3, 1), 0xFFFFFFFFu);
}

TEST(PixelWrapper, AntiAliasedPointSplitsCoverage) {
  TBitmap b = MakeBitmap(pf32bit, 3, 3, 0xFF000000u);
  auto w = CreatePixelWrapper(b);
  w->PlotAA(0.5f, 0.0f, 255, 0xFFFFFFFFu);
  // fx = 128, fy = 0: left 255*127*255/65536 = 126, right 255*128*255/65536 = 127.
  TPixelARGB left = 0xFF000000u, right = 0xFF000000u;
  BlendPixel(&left, 0xFFFFFFFFu, 126);
  BlendPixel(&right, 0xFFFFFFFFu, 127);
  EXPECT_EQ(w->GetPixel(0, 0), left);
  EXPECT_EQ(w->GetPixel(1, 0), right);
  EXPECT_EQ(w->GetPixel(0, 1), 0xFF000000u);
  w->PlotAA(2.5f, 2.5f, 255, 0xFFFFFFFFu);  // three of four neighbours outside
  // Only (2, 2) is inside, and it still receives its share.
  EXPECT_NE(w->GetPixel(2, 2), 0xFF000000u);
}

TEST(PixelWrapper, AddColorRules) {
  struct Case {
    TPixelARGB old, add, expected;
  } cases[] = {
      {0x00102030u, 0xFF405060u, 0xFF405060u},  // opaque onto transparent replaces
      {0x80102030u, 0xFFF05060u, 0xFFFF7090u},  // opaque adds with ceiling, alpha 255
      {0x40102030u, 0x80402010u, 0xC0303038u},  // half alpha adds colour * 128 / 256
      {0x40102030u, 0x00FFFFFFu, 0x40102030u},  // alpha 0 nothing
      {0xF0000000u, 0x40000000u, 0xFF000000u},  // alphas add with ceiling
  };
  for (const Case& c : cases) {
    TBitmap b = MakeBitmap(pf32bit, 1, 1, c.old);
    auto w = CreatePixelWrapper(b);
    w->AddColor(0, 0, c.add);
    EXPECT_EQ(w->GetPixel(0, 0), c.expected) << std::hex << c.old << " + " << c.add;
  }
}

TEST(PixelWrapper, DottedFrameAndCopyRect) {
  TBitmap b = MakeBitmap(pf32bit, 5, 4, 0xFF000000u);
  auto w = CreatePixelWrapper(b);
  w->DottedFrame({0, 0, 5, 4});
  const char* expected[] = {"X.X.X", ".....", "X...X", "X.X.X"};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(w->GetPixel(x, y), expected[y][x] == 'X' ? 0xFF808080u : 0xFF000000u) << x << "," << y;

  // Overlapping copy one row down and one column right keeps the source rows intact.
  TBitmap c = MakeBitmap(pf24bit, 3, 3, 0);
  auto wc = CreatePixelWrapper(c);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) wc->SetPixel(x, y, static_cast<TPixelARGB>(y * 3 + x + 1));
  // The destination is clipped to 2 x 2; (2, 2) must get the original 5 from (1, 1), not the 1 a
  // top-down copy would already have written there.
  wc->CopyRect({0, 0, 3, 3}, 1, 1);
  EXPECT_EQ(wc->GetPixel(1, 1) & 0xFFFFFF, 1u);
  EXPECT_EQ(wc->GetPixel(2, 1) & 0xFFFFFF, 2u);
  EXPECT_EQ(wc->GetPixel(1, 2) & 0xFFFFFF, 4u);
  EXPECT_EQ(wc->GetPixel(2, 2) & 0xFFFFFF, 5u);
  EXPECT_EQ(wc->GetPixel(0, 2) & 0xFFFFFF, 7u);  // untouched
}

TEST(PixelWrapper, GradientSpan) {
  TBitmap b = MakeBitmap(pf32bit, 5, 1, 0xFF000000u);
  auto w = CreatePixelWrapper(b);
  w->GradientSpan(0, 0, 4, 255, 255, 0xFF000000u, 0xFFFF0000u);
  EXPECT_EQ(w->GetPixel(0, 0), 0xFF000000u);
  // Pixel 2 of 0..4 is half-way: 255 * 2 / 4 = 127.5, written as 0x7F.
  EXPECT_EQ(w->GetPixel(2, 0), 0xFF7F0000u);
  EXPECT_EQ(w->GetPixel(4, 0), 0xFFFF0000u);
  // One pixel: mean coverage, half-way colour.
  TBitmap one = MakeBitmap(pf32bit, 1, 1, 0xFF000000u);
  auto w1 = CreatePixelWrapper(one);
  w1->GradientSpan(0, 0, 0, 255, 255, 0xFF000000u, 0xFFFEFEFEu);
  // Half of 0xFE is 0x7F on each channel.
  EXPECT_EQ(w1->GetPixel(0, 0), 0xFF7F7F7Fu);
}

TEST(Resample, SameSizeCopies) {
  TBitmap src(pf32bit), dst(pf32bit);
  src.SetSize(3, 2);
  auto w = CreatePixelWrapper(src);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) w->SetPixel(x, y, 0x01020304u * static_cast<uint32_t>(x + 3 * y + 1));
  dst.SetSize(3, 2);
  ResampleBitmap(src, dst);
  // Equal sizes give an exact copy.
  EXPECT_EQ(src.Image(), dst.Image());
}

TEST(Resample, HalvingLosesTheSpanRemainder) {
  TBitmap src = MakeBitmap(pf32bit, 2, 2, 0xFFFFFFFFu);
  CreatePixelWrapper(src)->SetPixel(0, 0, 0xFF000000u);
  TBitmap dst(pf32bit);
  dst.SetSize(1, 1);
  ResampleBitmap(src, dst);
  // Three white and one black average 191.25, written as 0xBF; alpha comes out 0xFE, not 0xFF.
  EXPECT_EQ(CreatePixelWrapper(dst)->GetPixel(0, 0), 0xFEBFBFBFu);
  // From 24 bits the source reads as opaque, into 24 bits alpha is dropped.
  TBitmap src24 = MakeBitmap(pf24bit, 2, 2, 0xFFFFFFu);
  CreatePixelWrapper(src24)->SetPixel(0, 0, 0);
  ResampleBitmap(src24, dst);
  // A 24-bit source with the same black corner gives the same pixel.
  EXPECT_EQ(CreatePixelWrapper(dst)->GetPixel(0, 0), 0xFEBFBFBFu);
}

TEST(Resample, EnlargingRepeatsOrMixesNeighbours) {
  TBitmap src = MakeBitmap(pf32bit, 2, 1, 0xFF000000u);
  CreatePixelWrapper(src)->SetPixel(1, 0, 0xFFFFFFFFu);
  TBitmap dst(pf32bit);
  dst.SetSize(4, 1);
  ResampleBitmap(src, dst);
  auto w = CreatePixelWrapper(dst);
  // Doubling repeats each source pixel twice.
  EXPECT_EQ(w->GetPixel(0, 0), 0xFF000000u);
  EXPECT_EQ(w->GetPixel(1, 0), 0xFF000000u);
  EXPECT_EQ(w->GetPixel(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(w->GetPixel(3, 0), 0xFFFFFFFFu);
  // 2 -> 3: the middle target pixel spans the boundary and mixes both.
  dst.SetSize(3, 1);
  ResampleBitmap(src, dst);
  const TPixelARGB mid = CreatePixelWrapper(dst)->GetPixel(1, 0);
  EXPECT_GT(mid & 0xFF, 0u);
  EXPECT_LT(mid & 0xFF, 255u);
}

TEST(Resample, RefusesOtherFormats) {
  TBitmap a(pf8bit), b(pf32bit);
  a.SetSize(2, 2);
  b.SetSize(1, 1);
  // An 8-bit bitmap on either side throws.
  EXPECT_THROW(ResampleBitmap(a, b), EAssertionFailed);
  EXPECT_THROW(ResampleBitmap(b, a), EAssertionFailed);
}

}  // namespace
}  // namespace olvarn
