/*
 * Tests the header band by painting it off-screen with PaintToImage and comparing pixels. The
 * expected colours come from ColorToPixel and BlendPixels1024, the helpers the fills use. Band
 * builds a red-to-blue band of a given size and orientation. SaveScreenshot writes selected images
 * out for inspection.
 */
#include "ui/gradient.h"

#include <gtest/gtest.h>

#include <QDir>
#include <cstdlib>

#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

// The back buffer has no alpha channel, so read pixels are opaque; the expected values are forced
// opaque to match.
QRgb GradientRgb(TColor c) { return 0xFF000000u | (ColorToPixel(c) & 0xFFFFFF); }
QRgb Px(TPixelARGB p) { return 0xFF000000u | (p & 0xFFFFFF); }

void SaveScreenshot(const QImage& img, const char* name) {
  const char* env = std::getenv("OLVARN_SCREENSHOTS");
  // A non-empty OLVARN_SCREENSHOTS names the folder; otherwise a subfolder of the temp directory
  // is used.
  const QString dir = env && *env ? QString::fromUtf8(env) : QDir::tempPath() + QStringLiteral("/olvarn_ui_screenshots");
  QDir().mkpath(dir);
  img.save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// A plain band with the colours of the header band's tests.
std::unique_ptr<TGradient> Band(int w, int h, TGradientOrientation o = goLeftToRight) {
  EnsureQtApp();
  auto g = std::make_unique<TGradient>();
  g->resize(w, h);
  g->SetColorBegin(clRed);
  g->SetColorEnd(clBlue);
  g->SetOrientation(o);
  return g;
}

TEST(Gradient, PlainGradientRunsEveryWay) {
  const TPixelARGB red = ColorToPixel(clRed), blue = ColorToPixel(clBlue);
  struct Case {
    TGradientOrientation o;
    int w, h;
    QPoint first, last, mid;
  } cases[] = {
      {goLeftToRight, 11, 5, {0, 2}, {10, 2}, {5, 4}},
      {goRightToLeft, 11, 5, {10, 2}, {0, 2}, {5, 0}},
      {goTopToBottom, 5, 11, {2, 0}, {2, 10}, {4, 5}},
      {goBottomToTop, 5, 11, {2, 10}, {2, 0}, {0, 5}},
  };
  // Each case samples the first and last line along the gradient and its middle line (5 of 0..10,
  // ratio 0.5). The middle line is sampled at the far edge, so the test also shows each line is
  // one colour across the band.
  for (const Case& c : cases) {
    auto g = Band(c.w, c.h, c.o);
    const QImage img = g->PaintToImage();
    EXPECT_EQ(img.pixel(c.first), Px(red)) << c.o;
    EXPECT_EQ(img.pixel(c.last), Px(blue)) << c.o;
    EXPECT_EQ(img.pixel(c.mid), Px(BlendPixels1024(red, blue, 0.5))) << c.o;
  }
}

TEST(Gradient, OneLineDrawsNoGradientTwoLinesBothColours) {
  for (TGradientOrientation o : {goLeftToRight, goTopToBottom}) {
    const bool vertical = o == goTopToBottom;
    auto one = Band(vertical ? 6 : 1, vertical ? 1 : 6, o);
    const QImage a = one->PaintToImage();
    // One position along the gradient draws nothing, so the button-face fill of the back buffer
    // stays.
    EXPECT_EQ(a.pixel(0, 0), GradientRgb(clBtnFace)) << o;
    // The brushed fill has no step to take over one position either.
    one->SetBackgroundStyle(bsBrushedGradient);
    // A depth of 32 keeps the brushed fill from falling back to the plain one.
    one->SetScreenBitsPerPixel(32);
    EXPECT_EQ(one->PaintToImage().pixel(0, 0), GradientRgb(clBtnFace)) << o;
    auto two = Band(vertical ? 6 : 2, vertical ? 2 : 6, o);
    const QImage b = two->PaintToImage();
    EXPECT_EQ(b.pixel(0, 0), GradientRgb(clRed)) << o;
    // Two positions make step 1: the first pixel is pure red and the second pure blue.
    EXPECT_EQ(b.pixel(vertical ? 0 : 1, vertical ? 1 : 0), GradientRgb(clBlue)) << o;
  }
}

TEST(Gradient, BrushedBandIsStreakedAndRepeatable) {
  EnsureQtApp();
  auto make = [] {
    auto g = std::make_unique<TGradient>();
    g->resize(300, 41);
    g->SetColorBegin(12636415);
    g->SetColorEnd(16119027);
    g->SetBackgroundStyle(bsBrushedGradient);
    g->SetScreenBitsPerPixel(32);
    g->SetFont([] {
      TFont f;
      f.Name = u"Arial";
      f.Size = 14;
      f.Style = fsBold;
      f.Color = clBtnFace;
      return f;
    }());
    g->SetCaption(u"!Migration des bases");
    return g;
  };
  auto g = make();
  const QImage img = g->PaintToImage();
  // The first colour is shown with red and blue exchanged: red 192, green 208, blue 255.
  const QRgb left = img.pixel(0, 20);
  EXPECT_NEAR(qRed(left), 192, 40);
  EXPECT_NEAR(qBlue(left), 255, 40);
  // Blue at least red confirms the red/blue exchange rather than the colours as given.
  EXPECT_GE(qBlue(left), qRed(left));
  // Lines differ (the streaks), and another band paints the same pixels.
  int differing = 0;
  for (int y = 1; y < 41; ++y) differing += img.pixel(250, y) != img.pixel(250, 0);
  EXPECT_GT(differing, 5);
  // A freshly built band paints the same image, because the effect's tables are the same on every
  // construction.
  EXPECT_EQ(make()->PaintToImage(), img);
  SaveScreenshot(img, "gradient_brushed_band");
}

TEST(Gradient, BrushedFallsBackToPlainEasedOnFewColours) {
  EnsureQtApp();
  auto g = std::make_unique<TGradient>();
  g->resize(50, 10);
  g->SetColorBegin(clRed);
  g->SetColorEnd(clBlue);
  g->SetBackgroundStyle(bsBrushedGradient);
  // Eight bits is below 15, so the band falls back to the plain fill, keeping kind 1.
  g->SetScreenBitsPerPixel(8);
  const QImage img = g->PaintToImage();
  QImage expected(50, 10, QImage::Format_BGR888);
  TCanvas c(&expected);
  TDrawCanvas d(&c);
  // The plain fill covers every pixel of the 50×10 rectangle, so the unfilled expected image ends
  // up fully drawn.
  FillGradientPlain(d, {0, 0, 50, 10}, clRed, clBlue, false, 1);
  EXPECT_EQ(img, expected);
}

TEST(Gradient, LargeAndThinBandsStayInBounds) {
  EnsureQtApp();
  struct Case {
    int w, h;
    TGradientOrientation o;
  } cases[] = {{1, 1, goLeftToRight}, {1, 300, goTopToBottom}, {4000, 3, goLeftToRight}, {3, 4000, goBottomToTop},
               {1, 1, goTopToBottom}, {2, 1, goTopToBottom}};
  for (const Case& c : cases)
    for (auto style : {bsGradientOnly, bsBrushedGradient}) {
      auto g = Band(c.w, c.h, c.o);
      g->SetBackgroundStyle(style);
      g->SetScreenBitsPerPixel(32);
      const QImage img = g->PaintToImage();
      EXPECT_EQ(img.size(), QSize(c.w, c.h));
    }
}

TEST(Gradient, BorderGlyphAndCaption) {
  auto g = Band(200, 41);
  g->SetBorderStyle(bsSingle);
  g->SetBorderColor(clLime);
  g->SetColorBegin(clNavy);
  // Equal colours make every untouched interior pixel navy, so the glyph and the caption stand
  // out.
  g->SetColorEnd(clNavy);
  g->SetCaption(u"!Migration");
  g->SetCaptionAlignment(taRightJustify);
  TBitmap glyph(pf24bit);
  glyph.SetSize(10, 10);
  glyph.Image().fill(Qt::yellow);
  g->SetGlyph(glyph);
  g->SetGlyphAlignment(taLeftJustify);
  const QImage img = g->PaintToImage();
  EXPECT_EQ(img.pixel(0, 0), GradientRgb(clLime));
  EXPECT_EQ(img.pixel(199, 40), GradientRgb(clLime));
  EXPECT_EQ(img.pixel(100, 0), GradientRgb(clLime));
  EXPECT_EQ(img.pixel(1, 1), GradientRgb(clNavy));
  // The glyph sits at the margin, centred vertically.
  EXPECT_EQ(img.pixel(6, 15), 0xFFFFFF00u);
  EXPECT_EQ(img.pixel(15, 24), 0xFFFFFF00u);
  EXPECT_EQ(img.pixel(5, 15), GradientRgb(clNavy));
  // The caption, in the font colour, on the right half only.
  auto inkIn = [&](int x0, int x1) {
    int n = 0;
    for (int y = 0; y < 41; ++y)
      for (int x = x0; x < x1; ++x) n += img.pixel(x, y) == GradientRgb(clBtnFace);
    return n;
  };
  // The caption is right-aligned within the text rectangle, which ends at 200 − 6 = 194.
  EXPECT_GT(inkIn(100, 194), 20);
  // The text rectangle begins at 22 after the glyph, and right alignment pushes the text further
  // right, so 17..60 has no ink.
  EXPECT_EQ(inkIn(17, 60), 0);
  SaveScreenshot(img, "gradient_border_glyph_caption");
}

TEST(Gradient, PropertyRules) {
  EnsureQtApp();
  TGradient g;
  EXPECT_EQ(g.width(), 100);
  EXPECT_EQ(g.height(), 32);
  EXPECT_EQ(g.BorderMargin(), 6);
  EXPECT_EQ(g.CaptionLayout(), tlCenter);
  g.SetBorderMargin(-3);
  EXPECT_EQ(g.BorderMargin(), 0);
  g.SetGradientStyle(gsSteelBar);  // changes nothing
  EXPECT_EQ(g.BackgroundStyle(), bsGradientOnly);

  TBitmap pic(pf24bit);
  pic.SetSize(4, 4);
  g.SetGlyph(pic);
  g.SetGlyphStandard(u"png_ok_16");
  // Outside loading, a standard name drops the assigned picture, and a picture clears the name.
  EXPECT_EQ(g.Glyph(), nullptr);
  g.SetGlyph(pic);
  EXPECT_TRUE(g.GlyphStandard().empty());

  // A form setting both: the picture stays, the name goes.
  TGradient loaded;
  loaded.SetLoading();
  loaded.SetGlyph(pic);
  loaded.SetGlyphStandard(u"png_ok_16");
  loaded.Loaded();
  ASSERT_NE(loaded.Glyph(), nullptr);
  EXPECT_TRUE(loaded.GlyphStandard().empty());
  // An empty picture read from a form is dropped; the name then stays.
  TGradient empty;
  empty.SetLoading();
  // An assigned but empty bitmap: Loaded drops it, so the name read with it survives.
  empty.SetGlyph(TBitmap(pf24bit));
  empty.SetGlyphStandard(u"png_ok_16");
  empty.Loaded();
  EXPECT_EQ(empty.Glyph(), nullptr);
  EXPECT_EQ(empty.GlyphStandard(), u"png_ok_16");

  TGradient bg;
  bg.SetBackground(pic);
  bg.SetBackgroundStandard(u"png_ok_16");
  // A standard background name drops the assigned picture whether or not an icon exists.
  EXPECT_EQ(bg.Background(), nullptr);
}

TEST(Gradient, TiledAndStretchedPictures) {
  auto g = Band(10, 6);
  TBitmap tile(pf24bit);
  tile.SetSize(4, 4);
  tile.Image().fill(Qt::green);
  tile.Image().setPixel(0, 0, qRgb(255, 0, 255));
  g->SetBackground(tile);
  g->SetBackgroundStyle(bsTiledBackground);
  QImage img = g->PaintToImage();
  // The 4×4 tiles start at x 0, 4, 8 and y 0, 4, so the magenta corner repeats at each tile
  // origin.
  EXPECT_EQ(img.pixel(0, 0), 0xFFFF00FFu);
  EXPECT_EQ(img.pixel(4, 4), 0xFFFF00FFu);
  EXPECT_EQ(img.pixel(8, 0), 0xFFFF00FFu);
  // Pixel (9, 5) falls in the cut-off tile at (8, 4), at tile pixel (1, 1), which is green.
  EXPECT_EQ(img.pixel(9, 5), 0xFF00FF00u);
  g->SetBackgroundStyle(bsStretchedBackGround);
  tile.Image().fill(Qt::green);
  g->SetBackground(tile);
  img = g->PaintToImage();
  EXPECT_EQ(img.pixel(9, 5), 0xFF00FF00u);
  // With an all-green picture stretched over the band, every pixel is green.
  EXPECT_EQ(img.pixel(0, 0), 0xFF00FF00u);
}

TEST(Gradient, MetalEffectTables) {
  const TGradientBrushMetalFX a(2, 0.2), b(2, 0.2);
  for (int i = 0; i < TGradientBrushMetalFX::TableSize; ++i) ASSERT_EQ(a.Noise(i), b.Noise(i));
  EXPECT_DOUBLE_EQ(a.Sine(0), 0.0);
  EXPECT_NEAR(a.Sine(64), 1.0, 1e-12);   // sin(pi/2) with two periods
  EXPECT_NEAR(a.Sine(192), -1.0, 1e-12);
  EXPECT_NEAR(a.Sine(32), std::sqrt(std::sin(M_PI / 4)), 1e-12);
  std::vector<double> base{0.0, 0.5, 1.0}, out;
  // 600 lines exceed the 512-entry table, so the wrap of the line index is covered too.
  for (int line = 0; line < 600; ++line) {
    a.Transform(base, out, line);
    for (double v : out) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
  }
}

}  // namespace
}  // namespace olvarn
