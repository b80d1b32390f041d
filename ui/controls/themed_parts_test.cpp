// The scroll bar's parts painted with visual themes (through the running Qt
// style) and in their classic form, in each state, with screenshots of both.
#include "ui/controls/themed_parts.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <string>
#include <vector>

#include "ui/controls/interactive_control.h"
#include "ui/controls/test_support/control_test_support.h"

namespace olvarn {
namespace {

struct TBarCase {
  bool Vertical;
  int32_t Length, Thickness, Min, Max, PageSize, Position;
};

QRect PartRect(const TICCScrollBar& bar, int32_t from, int32_t to) {
  return bar.Vertical ? QRect(0, from, bar.Width(), to - from) : QRect(from, 0, to - from, bar.Height());
}

// Each part paints as the theme element of its kind, direction and state.
TEST(ThemedElements, EachPartIsTheElementOfItsKindAndState) {
  struct Case {
    const char* what;
    bool vertical, enabled;
    uint8_t pressed, hot;
    TThemedScrollBar first, before, thumb, after, last;
  } cases[] = {
      {"vertical", true, true, sbpNone, sbpNone, tsArrowBtnUpNormal, tsLowerTrackVertNormal, tsThumbBtnVertNormal,
       tsLowerTrackVertNormal, tsArrowBtnDownNormal},
      {"vertical, last arrow pressed under a hot thumb", true, true, sbpLastArrow, sbpThumb, tsArrowBtnUpNormal,
       tsLowerTrackVertNormal, tsThumbBtnVertHot, tsLowerTrackVertNormal, tsArrowBtnDownPressed},
      {"pressed before hot", true, true, sbpTrackBefore, sbpTrackBefore, tsArrowBtnUpNormal,
       tsLowerTrackVertPressed, tsThumbBtnVertNormal, tsLowerTrackVertNormal, tsArrowBtnDownNormal},
      {"horizontal, hot first arrow, pressed track after", false, true, sbpTrackAfter, sbpFirstArrow,
       tsArrowBtnLeftHot, tsLowerTrackHorzNormal, tsThumbBtnHorzNormal, tsLowerTrackHorzPressed,
       tsArrowBtnRightNormal},
      {"disabled before pressed", false, false, sbpThumb, sbpLastArrow, tsArrowBtnLeftDisabled,
       tsLowerTrackHorzDisabled, tsThumbBtnHorzDisabled, tsLowerTrackHorzDisabled, tsArrowBtnRightDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TThemedScrollBarParts parts = ThemedScrollBarParts(c.vertical, c.enabled, c.pressed, c.hot);
    EXPECT_EQ(parts.FirstArrow, c.first);
    EXPECT_EQ(parts.TrackBefore, c.before);
    EXPECT_EQ(parts.Thumb, c.thumb);
    EXPECT_EQ(parts.TrackAfter, c.after);
    EXPECT_EQ(parts.LastArrow, c.last);
  }
  // The states are the offsets 0 to 3 within each family.
  EXPECT_EQ(ThemedStateOf(tsGripperVertDisabled), tpsDisabled);
  EXPECT_EQ(ThemedElement(tsGripperHorzNormal, tpsHot), tsGripperHorzHot);
  EXPECT_EQ(ThemedStateOf(tsArrowBtnRightPressed), tpsPressed);

  // The combo box's button: disabled when the control is or has no items.
  EXPECT_EQ(ThemedDropDownButton(true, true, false, false), tcDropDownButtonNormal);
  EXPECT_EQ(ThemedDropDownButton(true, true, false, true), tcDropDownButtonHot);
  EXPECT_EQ(ThemedDropDownButton(true, true, true, true), tcDropDownButtonPressed);
  EXPECT_EQ(ThemedDropDownButton(true, false, true, true), tcDropDownButtonDisabled);
  EXPECT_EQ(ThemedDropDownButton(false, true, false, false), tcDropDownButtonDisabled);
}

TEST(ThemedScrollBar, TheStyleLaysOutTheBarsOwnParts) {
  EnsureQtApp();
  TInteractiveCustomControl control;
  const TBarCase cases[] = {
      {true, 200, 17, 0, 100, 10, 0},     {true, 200, 17, 0, 100, 10, 90},  {true, 200, 17, 0, 100, 10, 37},
      {false, 300, 17, 0, 1000, 250, 500}, {true, 120, 12, 5, 8, 10, 5},     // the page larger than the range
      {false, 60, 17, 0, 100000, 1, 99999},  // a thumb at its minimum
  };
  // (A track shorter than the bar is thick has a thumb over the arrows, which no style lays out.)
  for (const TBarCase& c : cases) {
    const TRect r = c.Vertical ? Bounds(0, 0, c.Thickness, c.Length) : Bounds(0, 0, c.Length, c.Thickness);
    TICCScrollBar bar(&control, r, c.Vertical);
    bar.Min = c.Min;
    bar.Max = c.Max;
    bar.PageSize = c.PageSize;
    bar.Position = c.Position;
    const TScrollBarGeometry g = bar.Geometry();
    QStyle* style = ThemedScrollBarStyle(&control, g.Thickness);
    const QStyleOptionSlider o = ThemedScrollBarOption(&control, r.ToQRect(), c.Vertical, g);
    auto styleRect = [&](QStyle::SubControl sc) { return style->subControlRect(QStyle::CC_ScrollBar, &o, sc, &control); };
    const std::string at = std::to_string(c.Length) + "/" + std::to_string(c.Position);
    EXPECT_EQ(styleRect(QStyle::SC_ScrollBarSubLine), PartRect(bar, 0, g.Thickness)) << at;
    EXPECT_EQ(styleRect(QStyle::SC_ScrollBarSubPage), PartRect(bar, g.Thickness, g.ThumbStart)) << at;
    EXPECT_EQ(styleRect(QStyle::SC_ScrollBarSlider), PartRect(bar, g.ThumbStart, g.ThumbEnd)) << at;
    EXPECT_EQ(styleRect(QStyle::SC_ScrollBarAddPage), PartRect(bar, g.ThumbEnd, g.Length - g.Thickness)) << at;
    EXPECT_EQ(styleRect(QStyle::SC_ScrollBarAddLine), PartRect(bar, g.Length - g.Thickness, g.Length)) << at;
  }
}

TEST(ThemedPictureCache, APictureIsCopiedOnlyForTheSameKeyOverTheSamePixels) {
  QImage target(40, 30, QImage::Format_ARGB32);
  const QRect r(5, 4, 20, 10);
  int painted = 0;
  // A part that blends over what is under it, so that the pixels under it count.
  auto paint = [&](QPainter& p) {
    ++painted;
    p.fillRect(r, QColor(0, 0, 255, 128));
  };
  TThemedPictureCache cache;
  auto paintOver = [&](QRgb under, const char* key) {
    target.fill(under);
    cache.Paint(target, r, QByteArray(key), paint);
    return target.copy();
  };
  const QImage a = paintOver(qRgb(255, 0, 0), "k");
  EXPECT_EQ(painted, 1);
  const QImage b = paintOver(qRgb(0, 255, 0), "k");  // other pixels under it
  EXPECT_EQ(painted, 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(paintOver(qRgb(255, 0, 0), "k"), a);  // both kept: copies
  EXPECT_EQ(paintOver(qRgb(0, 255, 0), "k"), b);
  EXPECT_EQ(painted, 2);
  paintOver(qRgb(255, 0, 0), "other");  // another key: painted, the oldest goes
  EXPECT_EQ(painted, 3);
  EXPECT_EQ(paintOver(qRgb(255, 0, 0), "k"), a);
  EXPECT_EQ(painted, 4);
  // A rectangle not wholly inside the target is always painted.
  target.fill(qRgb(255, 0, 0));
  cache.Paint(target, QRect(30, 25, 20, 10), QByteArray("k"), paint);
  EXPECT_EQ(painted, 5);
}

// One bar of each orientation painted in the states a user sees, themed and
// classic.
class ScrollBarStates : public ::testing::Test {
 protected:
  struct TState {
    const char* Name;
    uint8_t Hot, Pressed;
    bool Enabled;
  };
  static constexpr TState States[] = {
      {"normal", sbpNone, sbpNone, true},        {"hot thumb", sbpThumb, sbpNone, true},
      {"pressed thumb", sbpThumb, sbpThumb, true}, {"hot arrow", sbpLastArrow, sbpNone, true},
      {"pressed arrow", sbpLastArrow, sbpLastArrow, true}, {"pressed track", sbpNone, sbpTrackAfter, true},
      {"disabled", sbpNone, sbpNone, false},
  };

  void SetUp() override { Control.resize(200, 200); }
  QImage Paint(bool vertical, const TState& s) {
    const TRect r = vertical ? Bounds(0, 0, ScrollBarSize, 160) : Bounds(0, 0, 160, ScrollBarSize);
    TICCScrollBar bar(&Control, r, vertical);
    bar.Max = 100;
    bar.PageSize = 25;
    bar.Position = 30;
    bar.HotPart = s.Hot;
    bar.PressedPart = s.Pressed;
    Control.setEnabled(s.Enabled);
    // Painted over the control's background, as in a control.
    TBitmap bitmap(pf32bit);
    bitmap.SetSize(r.Width(), r.Height());
    bitmap.Image().fill(ToQColor(clWindow));
    bar.PaintTo(bitmap);
    Control.setEnabled(true);
    Geometry = bar.Geometry();
    Bar = r;
    return bitmap.Image().convertToFormat(QImage::Format_RGB32);
  }
  // The rectangle of a part in the picture.
  QRect Part(bool vertical, uint8_t part) const {
    const TScrollBarGeometry& g = Geometry;
    auto along = [&](int32_t from, int32_t to) {
      return vertical ? QRect(0, from, Bar.Width(), to - from) : QRect(from, 0, to - from, Bar.Height());
    };
    switch (part) {
      case sbpFirstArrow: return along(0, g.Thickness);
      case sbpLastArrow: return along(g.Length - g.Thickness, g.Length);
      case sbpTrackBefore: return along(g.Thickness, g.ThumbStart);
      case sbpTrackAfter: return along(g.ThumbEnd, g.Length - g.Thickness);
      default: return along(g.ThumbStart, g.ThumbEnd);
    }
  }
  static bool SameOutside(const QImage& a, const QImage& b, const QRect& part) {
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x)
        if (!part.contains(x, y) && a.pixel(x, y) != b.pixel(x, y)) return false;
    return true;
  }
  // The states side by side, the vertical bars above the horizontal ones.
  static QImage Strip(const std::vector<QImage>& vertical, const std::vector<QImage>& horizontal) {
    QImage strip(static_cast<int>(vertical.size()) * 30 + 10, 160 + 10 + static_cast<int>(horizontal.size()) * 25 + 10,
                 QImage::Format_RGB32);
    strip.fill(Qt::white);
    QPainter p(&strip);
    for (size_t i = 0; i < vertical.size(); ++i) p.drawImage(10 + static_cast<int>(i) * 30, 5, vertical[i]);
    for (size_t i = 0; i < horizontal.size(); ++i) p.drawImage(10, 175 + static_cast<int>(i) * 25, horizontal[i]);
    return strip;
  }

  bool App = (EnsureQtApp(), true);
  TInteractiveCustomControl Control;
  TScrollBarGeometry Geometry;
  TRect Bar;
};

TEST_F(ScrollBarStates, EachPartShowsItsOwnStateInBothForms) {
  std::vector<QImage> forms[2];
  for (const bool themed : {true, false}) {
    TScopedVisualStyles visualStyles(themed);
    for (const bool vertical : {true, false}) {
      const char* form = themed ? "themed" : "classic";
      std::vector<QImage> pictures;
      for (const TState& s : States) pictures.push_back(Paint(vertical, s));
      const QImage& normal = pictures[0];
      for (size_t i = 1; i < std::size(States); ++i) {
        const TState& s = States[i];
        const QImage& picture = pictures[i];
        const std::string what = std::string(form) + (vertical ? " vertical " : " horizontal ") + s.Name;
        if (!s.Enabled) {
          // The classic bar has no disabled form.
          if (themed) {
            EXPECT_NE(picture, normal) << what;
          } else {
            EXPECT_EQ(picture, normal) << what;
          }
          continue;
        }
        const uint8_t part = s.Pressed != sbpNone ? s.Pressed : s.Hot;
        const QRect r = Part(vertical, part);
        // Only the part changes (with the pixel of its edge the style may draw
        // over a neighbour); a classic pressed track is darker, a themed one is
        // as the style draws its tracks.
        EXPECT_TRUE(SameOutside(picture, normal, r.adjusted(-1, -1, 1, 1))) << what;
        if (part != sbpTrackAfter || !themed) {
          EXPECT_NE(picture.copy(r), normal.copy(r)) << what;
        }
      }
      // Hot and pressed differ from each other as well.
      EXPECT_NE(pictures[1], pictures[2]) << form;
      EXPECT_NE(pictures[3], pictures[4]) << form;
      if (vertical) {
        forms[themed ? 0 : 1] = pictures;
      } else {
        EXPECT_TRUE(SaveScreenshot(Strip(forms[themed ? 0 : 1], pictures),
                                   std::string("scroll_bar_") + form + "_normal_hot_pressed_disabled"));
        for (size_t i = 0; i < pictures.size(); ++i) forms[themed ? 0 : 1].push_back(pictures[i]);
      }
    }
  }
  // The two forms are not the same picture.
  EXPECT_NE(forms[0][0], forms[1][0]);
}

}  // namespace
}  // namespace olvarn
