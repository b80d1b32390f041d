/*
 * Tests owner-drawn painting. An owner-draw combo hands each row it paints to OnDrawItem, with the
 * row's index and state and a DrawCanvas that is set during the paint. Wheel notches step the
 * combo's item index and stop at the first item. A plus/minus button drawn by an interactive
 * control leaves its bar, upright and frame colours in the painted image. Each test starts the Qt
 * application first and paints into an image.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <vector>

#include "ui/controls/fast_combo_box.h"
#include "ui/controls/interactive_control.h"
#include "ui/controls/test_support/control_test_support.h"

namespace olvarn {
namespace {

TEST(OwnerDraw, ComboAndListRowsGoThroughOnDrawItem) {
  EnsureQtApp();
  TFastComboBox combo;
  combo.resize(150, 21);
  combo.PixelsPerInch = 96;
  for (const char16_t* s : {u"one", u"two", u"three"}) combo.Items().Add(s);
  QCoreApplication::processEvents();
  combo.SetStyle(csOwnerDrawFixed);
  struct Call {
    int32_t index;
    TOwnerDrawState state;
    bool canvas;
  };
  std::vector<Call> calls;
  combo.OnDrawItem = [&](TFastComboBox* sender, int32_t index, const TRect&, TOwnerDrawState state) {
    calls.push_back({index, state, sender->DrawCanvas != nullptr});
  };
  combo.PaintToImage();
  // With no item chosen, the edit part has no row to draw, so OnDrawItem is not called.
  EXPECT_TRUE(calls.empty());  // nothing chosen: nothing to draw
  combo.SetItemIndex(1);
  combo.PaintToImage();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].index, 1);
  EXPECT_EQ(calls[0].state, odSelected | odComboBoxEdit);
  EXPECT_TRUE(calls[0].canvas);

  calls.clear();
  combo.DropDown();
  ASSERT_TRUE(combo.DroppedDown());
  combo.ListBox()->PaintToImage();
  // The rows are drawn into the cached content and again over it on the screen.
  ASSERT_EQ(calls.size(), 6u);
  // Calls i and i + 3 are the same row painted twice; only index 1, the chosen item, carries
  // odSelected.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(calls[i].index, static_cast<int32_t>(i % 3));
    EXPECT_EQ(calls[i].state, i % 3 == 1 ? odSelected : 0);
    EXPECT_TRUE(calls[i].canvas);
  }
  // DrawCanvas is only set while a paint runs; once it ends the combo clears it again.
  EXPECT_EQ(combo.DrawCanvas, nullptr);
  combo.CloseUp();
}

TEST(OwnerDraw, WheelOverTheComboStepsTheSelection) {
  EnsureQtApp();
  TFastComboBox combo;
  combo.resize(150, 21);
  for (int i = 0; i < 10; ++i) combo.Items().Add(u"i" + IntToStr(i));
  QCoreApplication::processEvents();
  combo.SetItemIndex(5);
  QWheelEvent down(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&combo, &down);
  // -240 is two notches of 120, so the index moves down by two, from 5 to 7.
  EXPECT_EQ(combo.ItemIndex(), 7);
  QWheelEvent up(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120 * 20), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&combo, &up);
  // Twenty notches up would run past the start; the index stops at 0.
  EXPECT_EQ(combo.ItemIndex(), 0);
}

class TPlusMinusControl : public TInteractiveCustomControl {
 public:
  TPlusMinusControl() { resize(30, 12); }
  TICCPlusMinusButton* Plus = nullptr;
  TICCPlusMinusButton* Minus = nullptr;
  void PaintContent(TCanvas& canvas, TBMPWRRenderer*) override {
    canvas.Brush.Color = clWhite;
    canvas.FillRect({0, 0, width(), height()});
    // Buttons are registered again on each paint, so Plus and Minus refer to the areas of the last
    // paint.
    Plus = AddPlusMinusButton({0, 0, 9, 9}, false, true);
    Plus->ShowPlus = true;
    Minus = AddPlusMinusButton({12, 0, 21, 9}, false, true);
  }
};

TEST(OwnerDraw, PlusMinusBox) {
  EnsureQtApp();
  TPlusMinusControl c;
  const QImage img = c.PaintToImage();
  const TColor text = ColorToRGB(clWindowText);
  // The box spans 0..9, so row 4 is its middle and x 7 is already past the bar.
  for (int x = 2; x < 7; ++x) EXPECT_EQ(PixelColor(img, x, 4), text) << x;  // the bar, (Left + 2) to (Right - 2)
  EXPECT_NE(PixelColor(img, 7, 4), text);
  for (int y = 2; y < 7; ++y) EXPECT_EQ(PixelColor(img, 4, y), text) << y;  // the plus's upright
  EXPECT_NE(PixelColor(img, 16, 2), text);                                // none on the minus
  // The corner pixel is softened by blending, while the edge at (0, 4) has the full frame colour.
  EXPECT_EQ(PixelColor(img, 0, 0), BlendColors(clGradientInactiveCaption, clWindow, 0.4));
  EXPECT_EQ(PixelColor(img, 0, 4), ColorToRGB(clGradientInactiveCaption));
}

}  // namespace
}  // namespace olvarn
