#include "ui/canvas.h"

#include <gtest/gtest.h>

#include <QPainter>

#include "core/exceptions.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

constexpr QRgb kWhite = 0xFFFFFFFFu;

QRgb Rgb(TColor c) { return 0xFF000000u | (ColorToPixel(c) & 0xFFFFFF); }

struct TSurface {
  QImage Image;
  TCanvas Canvas;
  TDrawCanvas Draw;
  TSurface(int w, int h) : Image(w, h, QImage::Format_RGB32), Canvas(&Image), Draw(&Canvas) {
    EnsureQtApp();
    Image.fill(Qt::white);
    Draw.GetClipRect(Draw.ClipRect);
  }
  int CountNot(QRgb c) const {
    int n = 0;
    for (int y = 0; y < Image.height(); ++y)
      for (int x = 0; x < Image.width(); ++x) n += Image.pixel(x, y) != c;
    return n;
  }
};

TEST(DrawCanvas, RectGradientRunsDownTheRows) {
  TSurface s(8, 6);
  s.Draw.FillRectGradient({1, 0, 7, 6}, clRed, clBlue, true, 0, false);
  // Rows 0 to 5 run from the first colour to the last; the columns outside stay.
  EXPECT_EQ(s.Image.pixel(1, 0), Rgb(clRed));
  EXPECT_EQ(s.Image.pixel(6, 0), Rgb(clRed));
  EXPECT_EQ(s.Image.pixel(3, 4), Rgb(BlendColors(clRed, clBlue, 4 / 5.0)));
  EXPECT_EQ(s.Image.pixel(3, 2), Rgb(BlendColors(clRed, clBlue, 2 / 5.0)));
  EXPECT_EQ(s.Image.pixel(3, 5), Rgb(BlendColors(clRed, clBlue, 1.0)));
  EXPECT_EQ(s.Image.pixel(0, 3), kWhite);
  EXPECT_EQ(s.Image.pixel(7, 3), kWhite);
}

TEST(DrawCanvas, RectGradientOfOneOrTwoRows) {
  // Rows run from the top edge to the one before the bottom edge: a rectangle
  // whose edges are one row apart in inclusive terms (top == bottom) draws
  // nothing, two rows apart one row in the first colour.
  TSurface one(4, 4);
  one.Draw.FillRectGradient({0, 1, 4, 1}, clRed, clBlue, true, 1, false);
  EXPECT_EQ(one.CountNot(kWhite), 0);
  TSurface two(4, 4);
  two.Draw.FillRectGradient({0, 1, 4, 2}, clRed, clBlue, true, 2, false);
  EXPECT_EQ(two.Image.pixel(0, 1), Rgb(clRed));
  EXPECT_EQ(two.Image.pixel(3, 1), Rgb(clRed));
  EXPECT_EQ(two.CountNot(kWhite), 4);
}

TEST(DrawCanvas, GradientRowsOutsideTheClipAreSkipped) {
  TSurface s(4, 10);
  s.Draw.ClipRect = {0, 3, 4, 5};
  s.Draw.FillRectGradient({0, 0, 4, 10}, clRed, clBlue, true, 0, false);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(s.Image.pixel(1, y) != kWhite, y >= 3 && y <= 5) << y;
  // A canvas whose clip was never set draws only row 0.
  TSurface fresh(4, 10);
  fresh.Draw.ClipRect = {};
  fresh.Draw.FillRectGradient({0, 0, 4, 10}, clRed, clBlue, true, 0, false);
  EXPECT_EQ(fresh.CountNot(kWhite), 4);
  EXPECT_EQ(fresh.Image.pixel(0, 0), Rgb(clRed));
}

TEST(DrawCanvas, HorizontalGradientStaysInsideItsRows) {
  // Wider than high, a single column and a single row, and large: the fill
  // runs by columns and never leaves the polygon's row tables (ASan watches).
  struct Case {
    TRect r;
  } cases[] = {{{0, 0, 1, 1}}, {{0, 0, 1, 40}}, {{0, 0, 40, 1}}, {{0, 0, 2, 3}}, {{0, 0, 3000, 7}}, {{0, 0, 5, 2000}}};
  for (const Case& c : cases) {
    TSurface s(c.r.Right + 2, c.r.Bottom + 2);
    s.Draw.FillRectGradient(c.r, clRed, clBlue, false, 0, false);
    const int w = c.r.Width(), h = c.r.Height();
    EXPECT_EQ(s.Image.pixel(0, 0), Rgb(clRed)) << w << "x" << h;
    EXPECT_EQ(s.Image.pixel(w - 1, h - 1), Rgb(BlendColors(clRed, clBlue, w == 1 ? 0.0 : 1.0))) << w << "x" << h;
    EXPECT_EQ(s.Image.pixel(w, 0), kWhite);
    EXPECT_EQ(s.Image.pixel(0, h), kWhite);
    EXPECT_EQ(s.CountNot(kWhite), w * h) << w << "x" << h;
  }
  // A triangle much wider than high: every column inside it, nothing below.
  TSurface t(60, 8);
  t.Draw.FillPolygonGradient({{0, 0}, {59, 0}, {0, 6}}, clRed, clLime, false, 0, false);
  EXPECT_EQ(t.Image.pixel(0, 1), Rgb(clRed));
  EXPECT_NE(t.Image.pixel(40, 0), kWhite);
  EXPECT_EQ(t.Image.pixel(50, 5), kWhite);
  EXPECT_EQ(t.Image.pixel(0, 7), kWhite);
}

TEST(DrawCanvas, EqualColoursDrawOneSolidPolygon) {
  for (bool outline : {false, true}) {
    TSurface s(10, 10);
    s.Canvas.Pen.Color = clBlack;
    s.Canvas.Pen.Style = psDash;
    s.Draw.FillRectGradient({1, 1, 9, 9}, clGreen, clGreen, true, 0, outline);
    EXPECT_EQ(s.Canvas.Pen.Style, psDash);
    EXPECT_EQ(s.Image.pixel(5, 5), Rgb(clGreen));
    EXPECT_EQ(s.Image.pixel(1, 5), outline ? Rgb(clBlack) : Rgb(clGreen)) << outline;
  }
}

TEST(DrawCanvas, OriginMovesAndBoundsGrow) {
  TSurface s(20, 20);
  EXPECT_EQ(s.Draw.Bounds, (TRect{0, 1, 0, 1}));
  s.Draw.Origin = {5, 6};
  TRect moved;
  s.Draw.MovedRect({1, 1, 2, 2}, moved);
  EXPECT_EQ(moved, (TRect{6, 7, 7, 8}));  // whatever UseOrigin says
  s.Draw.UseOrigin = true;
  s.Draw.SetBrushTColor(clRed);
  s.Draw.FillRectAt({1, 1, 3, 3});
  EXPECT_EQ(s.Image.pixel(6, 7), Rgb(clRed));
  EXPECT_EQ(s.Image.pixel(1, 1), kWhite);
  EXPECT_EQ(s.Draw.Bounds, (TRect{0, 1, 8, 9}));
  s.Draw.IncludePoint(-10, 0);
  EXPECT_EQ(s.Draw.Bounds, (TRect{-5, 1, 8, 9}));
}

TEST(DrawCanvas, LinkGroupsAreBalanced) {
  EnsureQtApp();
  TDrawCanvas c;
  EXPECT_FALSE(c.HasSurface());
  EXPECT_THROW(c.EndLinkGroup(), EInvalidOperation);
  c.BeginLinkGroup(7);
  c.BeginLinkGroup(8);
  c.EndLinkGroup();
  EXPECT_THROW(c.Close(), EInvalidOperation);
  c.EndLinkGroup();
  EXPECT_NO_THROW(c.Close());
  // Destroyed with a group open: logged, never raised.
  EXPECT_NO_THROW({
    auto open = std::make_unique<TDrawCanvas>();
    open->BeginLinkGroup(1);
    open.reset();
  });
}

TEST(DrawCanvas, AbstractOperationsOfTheBaseRaise) {
  TVirtualCanvas base;
  EXPECT_THROW(base.FillRect({0, 0, 1, 1}), EAbstractError);
  EXPECT_THROW(base.SetPenColor(0), EAbstractError);
  TRect clip;
  base.GetClipRect(clip);
  EXPECT_EQ(clip, (TRect{-1073741823, -1073741823, 1073741823, 1073741823}));
  EXPECT_TRUE(base.HasSurface());
}

TEST(DrawCanvas, SettersConvertAndRound) {
  TSurface s(4, 4);
  s.Draw.SetPenColor(0xFF102030u);   // ARGB: red 0x10, green 0x20, blue 0x30
  EXPECT_EQ(s.Canvas.Pen.Color, RGB(0x10, 0x20, 0x30));
  s.Draw.SetPenWidth(2.5f);          // halves to even
  EXPECT_EQ(s.Canvas.Pen.Width, 2);
  s.Draw.SetPenWidth(3.5f);
  EXPECT_EQ(s.Canvas.Pen.Width, 4);
  s.Draw.SetFontHeight(-19);
  EXPECT_EQ(s.Canvas.Font.Height(), -19);
  s.Draw.SetFontColor(clBtnFace);    // no conversion
  EXPECT_EQ(s.Canvas.Font.Color, clBtnFace);
  s.Draw.SetPixel({1.5f, 2.5f}, 0xFF0000FFu);  // rounded to (2, 2)
  EXPECT_EQ(s.Image.pixel(2, 2), 0xFF0000FFu);
}

TBitmap Solid(int w, int h, TPixelFormat pf, QColor c) {
  TBitmap b(pf);
  b.SetSize(w, h);
  b.Image().fill(c);
  return b;
}

TEST(DrawCanvas, DrawGraphicKeepsToTheClip) {
  TSurface s(10, 10);
  const TBitmap green = Solid(4, 4, pf24bit, Qt::green);
  s.Draw.DrawGraphic({2, 2, 2, 6}, green);  // zero width
  EXPECT_EQ(s.CountNot(kWhite), 0);
  s.Draw.ClipRect = {0, 0, 4, 10};
  s.Draw.DrawGraphic({2, 2, 6, 6}, green);  // half outside the clip
  EXPECT_EQ(s.Image.pixel(2, 2), 0xFF00FF00u);
  EXPECT_EQ(s.Image.pixel(3, 5), 0xFF00FF00u);
  EXPECT_EQ(s.Image.pixel(4, 2), kWhite);
  EXPECT_EQ(s.CountNot(kWhite), 8);
  // A picture with alpha, resampled to another size, blended over the canvas.
  TSurface a(10, 10);
  TBitmap half = Solid(2, 2, pf32bit, QColor(0, 0, 0, 128));
  a.Draw.DrawGraphic({0, 0, 4, 4}, half);
  const QRgb p = a.Image.pixel(1, 1);
  EXPECT_GT(qRed(p), 100);
  EXPECT_LT(qRed(p), 160);
  EXPECT_EQ(a.Image.pixel(5, 5), kWhite);
}

TEST(DrawCanvas, DrawBitmapBlendsAndClipsToTheBits) {
  TSurface s(6, 6);
  TBitmap b = Solid(3, 3, pf32bit, QColor(255, 0, 0, 255));
  reinterpret_cast<TPixelARGB*>(b.ScanLine(0))[0] = 0;  // fully transparent pixel
  s.Draw.UseOrigin = true;
  s.Draw.Origin = {1, 1};
  s.Draw.DrawBitmap(0, 0, b, nullptr);
  EXPECT_EQ(s.Image.pixel(1, 1), kWhite);
  EXPECT_EQ(s.Image.pixel(2, 1), 0xFFFF0000u);
  EXPECT_EQ(s.Image.pixel(3, 3), 0xFFFF0000u);
  EXPECT_EQ(s.Image.pixel(4, 4), kWhite);
  TBMPPW32Bits bits(b);
  s.Draw.DrawPixels(0, 0, &bits, 100, 100, nullptr);  // the size of the bits wins
  s.Draw.DrawPixels(0, 0, nullptr, 3, 3, nullptr);
  EXPECT_EQ(s.Image.pixel(1, 0), 0xFFFF0000u);
  EXPECT_EQ(s.Image.pixel(0, 3), kWhite);
}

TEST(DrawCanvas, PngToBitmapKeepsStraightAlpha) {
  EnsureQtApp();
  QImage png(2, 1, QImage::Format_ARGB32);
  png.setPixel(0, 0, qRgba(10, 20, 30, 40));
  png.setPixel(1, 0, qRgba(200, 100, 50, 255));
  TBitmap b(pf32bit);
  b.SetSize(2, 1);
  PNGToBitmap32(png, b);
  EXPECT_EQ(reinterpret_cast<TPixelARGB*>(b.ScanLine(0))[0], 0x280A141Eu);
  EXPECT_EQ(reinterpret_cast<TPixelARGB*>(b.ScanLine(0))[1], 0xFFC86432u);
  TBitmap wrong(pf32bit);
  wrong.SetSize(3, 1);
  EXPECT_THROW(PNGToBitmap32(png, wrong), EAssertionFailed);
}

TEST(DrawCanvas, ShapesFollowPenAndBrush) {
  TSurface s(20, 20);
  s.Draw.SetBrushTColor(clBlue);
  s.Draw.SetPenColor(ColorToPixel(clRed));
  s.Draw.Polygon({{2, 2}, {12, 2}, {12, 12}, {2, 12}});
  EXPECT_EQ(s.Image.pixel(7, 7), Rgb(clBlue));
  EXPECT_EQ(s.Image.pixel(2, 7), Rgb(clRed));
  s.Draw.InvertRect({0, 0, 1, 1});
  EXPECT_EQ(s.Image.pixel(0, 0), 0xFF000000u);
  s.Draw.SetPenMode(pmXor);
  EXPECT_EQ(s.Draw.PenMode(), pmXor);
  TSurface arc(20, 20);
  arc.Draw.SetPenColor(ColorToPixel(clBlack));
  arc.Draw.SetBrushTColor(clRed);
  // The quarter from the ray to the right to the ray upwards, counter-clockwise.
  arc.Draw.Pie({0, 0}, {20, 20}, {20, 10}, {10, 0});
  EXPECT_EQ(arc.Image.pixel(14, 6), Rgb(clRed));
  EXPECT_EQ(arc.Image.pixel(6, 14), kWhite);
  EXPECT_EQ(arc.Image.pixel(6, 6), kWhite);
}

}  // namespace
}  // namespace olvarn
