/*
 * Checks the colour, scaling, canvas, message, cursor and bitmap calls of the graphics layer
 * against pixels, event delivery and Qt state that are read back directly. Each canvas test draws
 * into a Format_RGB32 QImage, where QImage::pixel returns 0xAARRGGBB with alpha 0xFF, so a
 * 0x00BBGGRR colour such as clBlue is expected as 0xFF0000FF. Every test except the bitmap one
 * first calls EnsureQtApp, so palette colours, fonts, events and cursors have an application to
 * work with.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>

#include "core/exceptions.h"
#include "ui/color.h"
#include "ui/graphics.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

// The expected pixel for a colour in an RGB32 image: the low 24 bits of ColorToPixel's result with
// an opaque alpha, so system colours compare against what the canvas actually wrote.
QRgb GraphicsRgb(TColor c) { return 0xFF000000u | (ColorToPixel(c) & 0xFFFFFF); }

TEST(Colors, SystemColoursComeFromThePalette) {
  EnsureQtApp();
  EXPECT_EQ(ToQColor(clBtnFace), QGuiApplication::palette().color(QPalette::Button));
  EXPECT_EQ(ColorToRGB(clRed), clRed);
  EXPECT_EQ(ColorToRGB(clNone), clNone);
  EXPECT_EQ(ToQColor(clNone).alpha(), 0);
  EXPECT_EQ(FromQColor(QColor(1, 2, 3)), RGB(1, 2, 3));
  EXPECT_EQ(ScaleByPPI(12, 144), 18);
  // 13 × 120 = 1560 and 1560 / 96 = 16.25, which truncates to 16; 12 × 144 / 96 is exactly 18.
  EXPECT_EQ(ScaleByPPI(13, 120), 16);  // integer division
}

TEST(Canvas, FillFrameAndEdges) {
  EnsureQtApp();
  QImage img(6, 5, QImage::Format_RGB32);
  TCanvas c(&img);
  c.Brush.Color = clBlue;
  c.FillRect({0, 0, 6, 5});
  // Right and bottom are exclusive, so (5, 4) is the last pixel inside {0, 0, 6, 5}.
  EXPECT_EQ(img.pixel(5, 4), 0xFF0000FFu);
  c.DrawEdge({0, 0, 6, 5}, EDGE_SUNKEN, BF_RECT);
  // Outer sunken: shadow top-left, highlight bottom-right; inner: dark shadow, light.
  EXPECT_EQ(img.pixel(0, 2), GraphicsRgb(clBtnShadow));
  EXPECT_EQ(img.pixel(3, 0), GraphicsRgb(clBtnShadow));
  EXPECT_EQ(img.pixel(5, 2), GraphicsRgb(clBtnHighlight));
  EXPECT_EQ(img.pixel(3, 4), GraphicsRgb(clBtnHighlight));
  EXPECT_EQ(img.pixel(1, 2), GraphicsRgb(cl3DDkShadow));
  EXPECT_EQ(img.pixel(4, 2), GraphicsRgb(cl3DLight));
  // Inside both rings, (2, 2) keeps the fill colour.
  EXPECT_EQ(img.pixel(2, 2), 0xFF0000FFu);
  // Only the bottom and right sides.
  c.FillRect({0, 0, 6, 5});
  c.DrawEdge({0, 0, 6, 5}, BDR_RAISEDOUTER, BF_BOTTOM | BF_RIGHT | BF_MONO);
  EXPECT_EQ(img.pixel(0, 0), 0xFF0000FFu);
  // With only the bottom and right sides, the corners (5, 0) and (0, 4) belong to the drawn column
  // and row, and (0, 0) stays untouched.
  EXPECT_EQ(img.pixel(5, 0), GraphicsRgb(clWindowFrame));
  EXPECT_EQ(img.pixel(0, 4), GraphicsRgb(clWindowFrame));
  c.Brush.Color = clRed;
  c.FrameRect({1, 1, 5, 4});
  // In {1, 1, 5, 4} the corners are (1, 1) and (4, 3), and the interior pixel (2, 2) stays blue.
  EXPECT_EQ(img.pixel(1, 1), 0xFFFF0000u);
  EXPECT_EQ(img.pixel(4, 3), 0xFFFF0000u);
  EXPECT_EQ(img.pixel(2, 2), 0xFF0000FFu);
}

TEST(Canvas, TextMeasureAndDraw) {
  EnsureQtApp();
  QImage img(200, 60, QImage::Format_RGB32);
  TCanvas c(&img);
  c.Brush.Color = clWhite;
  c.FillRect({0, 0, 200, 60});
  const TSize one = c.TextExtent(u"Abc");
  EXPECT_GT(one.cx, 0);
  EXPECT_GT(one.cy, 0);
  TRect r{0, 0, 0, 0};
  const int32_t height = c.DrawText(u"Abc\r\nAbc", r, DT_CALCRECT | DT_NOPREFIX);
  EXPECT_EQ(height, r.Height());
  EXPECT_EQ(r.Width(), one.cx);
  // The two lines may be a little tighter than twice the single-line height, hence the 2-pixel
  // tolerance.
  EXPECT_GE(r.Height(), 2 * one.cy - 2);
  // Word wrapping inside a narrow width gives several lines.
  TRect narrow{0, 0, one.cx * 2, 0};
  c.DrawText(u"Abc Abc Abc Abc", narrow, DT_CALCRECT | DT_WORDBREAK);
  EXPECT_LE(narrow.Width(), one.cx * 2);
  EXPECT_GT(narrow.Height(), one.cy);
  // "&&" is one literal ampersand unless prefixes are off.
  TRect p1{0, 0, 0, 0}, p2{0, 0, 0, 0};
  c.DrawText(u"a&&b", p1, DT_CALCRECT);
  c.DrawText(u"a&b", p2, DT_CALCRECT | DT_NOPREFIX);
  EXPECT_EQ(p1.Width(), p2.Width());
  // TextOut fills its cell with the brush and draws in the font colour.
  c.Brush.Color = clYellow;
  c.Font.Color = clBlack;
  c.TextOut(10, 10, u"W");
  // The top-left of the cell is expected to be background, not glyph.
  EXPECT_EQ(img.pixel(10, 10), 0xFFFFFF00u);
  bool dark = false;
  for (int y = 10; y < 10 + one.cy; ++y)
    for (int x = 10; x < 10 + c.TextWidth(u"W"); ++x) dark |= qRed(img.pixel(x, y)) < 100;
  EXPECT_TRUE(dark);
  // Ellipsis: the drawn text fits its rectangle.
  TRect e{0, 30, 40, 50};
  c.Brush.Style = bsClear;
  c.DrawText(u"Une phrase bien trop longue pour la place", e, DT_WORD_ELLIPSIS | DT_SINGLELINE);
  for (int y = 30; y < 50; ++y)
    for (int x = 40; x < 200; ++x) ASSERT_EQ(img.pixel(x, y), 0xFFFFFFFFu) << x << "," << y;
}

// Records each TMessageEvent it receives and passes every other event to QObject::event.
class TReceiver : public QObject {
 public:
  std::vector<std::tuple<uint32_t, intptr_t, intptr_t>> Got;
  bool event(QEvent* e) override {
    if (e->type() != TMessageEvent::EventType()) return QObject::event(e);
    auto* m = static_cast<TMessageEvent*>(e);
    Got.emplace_back(m->Msg, m->WParam, m->LParam);
    return true;
  }
};

TEST(Messages, PostedMessagesArriveLaterInOrder) {
  EnsureQtApp();
  TReceiver r;
  PostMessage(&r, WM_USER + 1, 10, 20);
  PostMessage(&r, WM_USER + 2);
  EXPECT_TRUE(r.Got.empty());  // queued, not delivered at once
  QCoreApplication::processEvents();
  ASSERT_EQ(r.Got.size(), 2u);
  EXPECT_EQ(r.Got[0], std::make_tuple(WM_USER + 1, intptr_t{10}, intptr_t{20}));
  EXPECT_EQ(std::get<0>(r.Got[1]), WM_USER + 2);
  // SendMessage is expected to return true here, when event() has taken the message, and to have
  // added it before returning.
  EXPECT_TRUE(SendMessage(&r, WM_USER + 3, 1, 2));
  EXPECT_EQ(r.Got.size(), 3u);
}

TEST(Cursors, ScreenCursorOverridesUntilReset) {
  EnsureQtApp();
  SetScreenCursor(crHourGlass);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  SetScreenCursor(crHandPoint);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
  SetScreenCursor(crDefault);
  // A single crDefault clears the override, even after two other cursors were set.
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(ScreenCursor(), crDefault);
}

// No Qt application is created, because TBitmap is expected to work on its QImage alone.
TEST(Bitmap, SizeFormatAndTransparentColour) {
  TBitmap b(pf24bit);
  EXPECT_TRUE(b.Empty());
  b.SetSize(3, 2);
  EXPECT_EQ(b.Image().format(), QImage::Format_BGR888);
  b.Image().setPixel(0, 1, qRgb(1, 2, 3));
  // In a 3 × 2 image, (0, 1) is the bottom-left pixel.
  EXPECT_EQ(b.TransparentColor(), RGB(1, 2, 3));  // bottom-left pixel
  b.SetSize(5, 5);  // grows keeping the pixels
  // After growing to 5 × 5, (0, 1) is no longer the bottom-left pixel, but its colour is kept.
  EXPECT_EQ(b.Image().pixel(0, 1), qRgb(1, 2, 3));
  b.SetPixelFormat(pf32bit);
  EXPECT_EQ(b.Image().format(), QImage::Format_ARGB32);
  EXPECT_EQ(b.Image().pixel(0, 1), qRgb(1, 2, 3));
  // Row 5 is one past the last row of a 5-row bitmap.
  EXPECT_THROW(b.ScanLine(5), EAssertionFailed);
}

}  // namespace
}  // namespace olvarn
