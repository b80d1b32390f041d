/*
 * Checks the drop-down list box and the combo box built on it with real Qt widgets. The list cases
 * attach a string list and count change, select and cancel events. The combo cases place the box
 * at 96 ppi in a shown host, count changes and cancelled drop-downs, and drive a manual clock to
 * set type-ahead pauses exactly. Rows are 13 pixels high throughout. Several expectations wait on
 * the event loop, because changes and closes are posted after the current message.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <string>

#include "ui/controls/fast_combo_box.h"
#include "ui/controls/popup_list_box.h"
#include "ui/controls/test_support/control_test_support.h"

namespace olvarn {
namespace {

// Adds n items named prefix plus index inside one update bracket.
void Fill(TXStringList& items, int n, const char16_t* prefix = u"item ") {
  items.BeginUpdate();
  for (int i = 0; i < n; ++i) items.Add(String(prefix) + IntToStr(i));
  items.EndUpdate();
}

class PopupList : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    List.resize(120, 10);
    List.Items = &Items;
    List.OnChange = [this](TObject*) { ++Changes; };
    List.OnSelect = [this](TObject*) { ++Selects; };
    List.OnCancel = [this](TObject*) { ++Cancels; };
  }
  // Members initialise in declaration order, so this runs before Items and List are built and the
  // widgets find a Qt application already present.
  bool App = (EnsureQtApp(), true);
  TXStringList Items;
  TPopupListBox List;
  int Changes = 0, Selects = 0, Cancels = 0;
};

TEST_F(PopupList, ItemIndexIsLimitedAndMovesTheTopRow) {
  Fill(Items, 10);
  List.SetVisibleCount(4);
  // Four visible rows of 13 pixels make the list 52 high.
  EXPECT_EQ(List.height(), 4 * 13);
  // 15 is past the last of 10 items, so the index becomes 9 and the top row 9 - 4 + 1 = 6, keeping
  // the last four rows in view.
  List.SetItemIndex(15);
  EXPECT_EQ(List.ItemIndex(), 9);
  EXPECT_EQ(List.TopIndex(), 6);
  List.SetItemIndex(9);
  EXPECT_EQ(Changes, 1);  // the same index again fires nothing
  // Index 2 lies above the visible rows 6..9, so the list scrolls to make it the top row.
  List.SetItemIndex(2);
  EXPECT_EQ(List.TopIndex(), 2);
  // A negative index clears the selection. The three counted changes are 9, 2 and -1.
  List.SetItemIndex(-7);
  EXPECT_EQ(List.ItemIndex(), -1);
  EXPECT_EQ(Changes, 3);
}

TEST_F(PopupList, ScrollBarOnlyWhenItemsExceedTheRowsAndTheWheelMovesSixRowsANotch) {
  Fill(Items, 5);
  List.SetVisibleCount(5);
  List.PaintToImage();
  // Five items in five rows need no scroll bar, so the row areas reach the full width and the
  // wheel is not handled.
  EXPECT_EQ(List.ScrollBar(), nullptr);
  ASSERT_EQ(List.Areas().size(), 5u);
  EXPECT_EQ(static_cast<TICCSquareArea*>(List.Areas()[0])->Right, List.width());
  EXPECT_FALSE(List.DoMouseWheel(-120));

  Fill(Items, 25);  // 30 in all
  List.InvalidateContent();
  List.PaintToImage();
  ASSERT_NE(List.ScrollBar(), nullptr);
  EXPECT_EQ(static_cast<TICCSquareArea*>(List.Areas()[0])->Right, List.ScrollBar()->Left);
  // One notch (-120) scrolls down six rows, and +120 scrolls back to the top.
  EXPECT_TRUE(List.DoMouseWheel(-120));
  EXPECT_EQ(List.TopIndex(), 6);
  EXPECT_TRUE(List.DoMouseWheel(120));
  EXPECT_EQ(List.TopIndex(), 0);
}

TEST_F(PopupList, HoverSelectsReleaseChoosesAndAPressOutsideCancels) {
  Fill(Items, 8);
  List.SetVisibleCount(8);
  List.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&List));
  List.PaintToImage();
  // Hovering rows 0..3 in turn moves the selection with the cursor, one change per row.
  for (int row = 0; row < 4; ++row) QTest::mouseMove(&List, QPoint(20, row * 13 + 5));
  EXPECT_TRUE(QTest::qWaitFor([&] { return (List.ItemIndex()) == (3); }, 10000)) << "List.ItemIndex()";
  EXPECT_EQ(Changes, 4);
  // Releasing over the hovered row chooses it. After repainting, that row is filled with the
  // highlight colour and the row above with the window colour.
  QTest::mousePress(&List, Qt::LeftButton, {}, QPoint(20, 3 * 13 + 5));
  QTest::mouseRelease(&List, Qt::LeftButton, {}, QPoint(20, 3 * 13 + 5));
  EXPECT_EQ(Selects, 1);
  const QImage img = List.PaintToImage();
  EXPECT_EQ(PixelColor(img, 1, 3 * 13 + 1), ColorToRGB(clHighlight));
  EXPECT_EQ(PixelColor(img, 1, 2 * 13 + 1), ColorToRGB(clWindow));
  // A press above the list's top edge counts as outside and cancels.
  QTest::mousePress(&List, Qt::LeftButton, {}, QPoint(20, -30));
  EXPECT_EQ(Cancels, 1);
}

// ------------------------------------------------------------------ combo box

class ComboBox : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    Host.resize(220, 80);
    Host.move(10, 10);
    Combo = new TFastComboBox(&Host);
    Combo->move(10, 10);
    Combo->resize(150, 21);
    // Fixed at 96 ppi so that sizes match the expected pixel values.
    Combo->PixelsPerInch = 96;
    Combo->OnChange = [this](TObject*) { ++Changes; };
    Combo->OnCancelDropDown = [this](TObject*) { ++Closes; };
    Host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Host));
  }
  bool App = (EnsureQtApp(), true);
  QWidget Host;
  TFastComboBox* Combo = nullptr;
  int Changes = 0, Closes = 0;
  // Manual clock advanced by the type-ahead case to set the pauses between keys.
  TScopedManualClock Clock;
};

TEST_F(ComboBox, WithoutItemsItNeverOpensAndItsButtonIsGreyed) {
  Combo->DropDown();
  EXPECT_FALSE(Combo->DroppedDown());
  const TRect b = Combo->ButtonRect({0, 0, Combo->width(), Combo->height()});
  {
    // In classic style with nothing to choose, the arrow uses the shadow colour and never the text
    // colour.
    TScopedVisualStyles classic(false);
    const QImage img = Combo->PaintToImage();
    bool greyArrow = false, darkArrow = false;
    for (int y = b.Top; y < b.Bottom; ++y)
      for (int x = b.Left; x < b.Right; ++x) {
        greyArrow |= PixelColor(img, x, y) == ColorToRGB(clBtnShadow);
        darkArrow |= PixelColor(img, x, y) == ColorToRGB(clBtnText);
      }
    EXPECT_TRUE(greyArrow);
    EXPECT_FALSE(darkArrow);
  }
  // Themed: the empty combo's button is the one of a disabled combo.
  const QImage empty = Combo->PaintToImage().copy(b.ToQRect());
  Fill(Combo->Items(), 3);
  const QImage filled = Combo->PaintToImage().copy(b.ToQRect());
  Combo->setEnabled(false);
  const QImage disabled = Combo->PaintToImage().copy(b.ToQRect());
  Combo->setEnabled(true);
  // Equal images show that the empty combo's button is painted like a disabled one; adding items
  // changes the button.
  EXPECT_EQ(empty, disabled);
  EXPECT_NE(empty, filled);
  {
    TScopedVisualStyles classic(false);
    const QImage enabled = Combo->PaintToImage();
    bool darkArrow = false;
    for (int y = b.Top; y < b.Bottom; ++y)
      for (int x = b.Left; x < b.Right; ++x) darkArrow |= PixelColor(enabled, x, y) == ColorToRGB(clBtnText);
    EXPECT_TRUE(darkArrow);
  }
}

TEST_F(ComboBox, ButtonStatesThemedAndClassic) {
  Fill(Combo->Items(), 3);
  Combo->SetItemIndex(0);
  const TRect b = Combo->ButtonRect({0, 0, Combo->width(), Combo->height()});
  const QRect button = b.ToQRect();
  // Blacks out the button so that two paintings can be compared everywhere else.
  auto outside = [&](const QImage& img) {
    QImage copy = img;
    QPainter(&copy).fillRect(button, Qt::black);
    return copy;
  };
  for (const bool themed : {true, false}) {
    TScopedVisualStyles visualStyles(themed);
    const char* form = themed ? "themed" : "classic";
    QTest::mouseMove(Combo, QPoint(20, 10));
    const QImage normal = Combo->PaintToImage();
    EXPECT_FALSE(Combo->ButtonHot) << form;
    // The cursor over the button makes it hot when themed (the classic button has no hot form).
    QTest::mouseMove(Combo, QPoint((b.Left + b.Right) / 2, (b.Top + b.Bottom) / 2));
    const QImage hot = Combo->PaintToImage();
    EXPECT_EQ(Combo->ButtonHot, themed) << form;
    // The pressed state is set on the field directly to paint that state alone.
    Combo->ButtonPressed = true;
    const QImage pressed = Combo->PaintToImage();
    Combo->ButtonPressed = false;
    Combo->setEnabled(false);
    const QImage disabled = Combo->PaintToImage();
    Combo->setEnabled(true);
    QTest::mouseMove(Combo, QPoint(20, 10));
    // Only the button differs between states; the rest of the control matches the normal painting.
    EXPECT_EQ(outside(hot), outside(normal)) << form;
    EXPECT_EQ(outside(pressed), outside(normal)) << form;
    if (themed) {
      EXPECT_NE(hot.copy(button), normal.copy(button));
    } else {
      // Classic has no hot form, so the whole image matches.
      EXPECT_EQ(hot, normal);
    }
    EXPECT_NE(pressed.copy(button), hot.copy(button)) << form;
    EXPECT_NE(pressed.copy(button), normal.copy(button)) << form;
    EXPECT_NE(disabled.copy(button), normal.copy(button)) << form;
    // The four states stacked 10 pixels apart and saved as one screenshot per style.
    QImage strip(Combo->width() + 20, 4 * (Combo->height() + 10) + 10, QImage::Format_RGB32);
    strip.fill(Qt::white);
    {
      QPainter p(&strip);
      int y = 10;
      for (const QImage* img : {&normal, &hot, &pressed, &disabled}) {
        p.drawImage(10, y, *img);
        y += Combo->height() + 10;
      }
    }
    EXPECT_TRUE(SaveScreenshot(strip, std::string("fast_combo_box_button_") + form + "_normal_hot_pressed_disabled"));
  }
}

TEST_F(ComboBox, ListRowsFollowTheDropdownCount) {
  struct Case {
    int items, rows;
    bool scrollBar;
  } const cases[] = {{20, 16, true}, {5, 5, false}, {16, 16, false}};
  for (const Case& k : cases) {
    Combo->Items().Clear();
    Fill(Combo->Items(), k.items);
    QCoreApplication::processEvents();  // the deferred close of the item change
    Combo->DropDown();
    ASSERT_TRUE(Combo->DroppedDown());
    TPopupListBox* list = Combo->ListBox();
    EXPECT_EQ(list->VisibleCount(), k.rows);
    // The drop-down window is the rows plus 4 pixels; the list inside starts 2 pixels in, as the
    // screenshot case's offset shows.
    EXPECT_EQ(Combo->DropForm()->height(), k.rows * 13 + 4);
    list->PaintToImage();
    EXPECT_EQ(list->ScrollBar() != nullptr, k.scrollBar) << k.items;
    Combo->CloseUp();
  }
  // Each CloseUp fires OnCancelDropDown, once per case.
  EXPECT_EQ(Closes, 3);
}

TEST_F(ComboBox, ItemIndexOutOfRangeClearsItAndTheChangeComesAfterTheCurrentMessage) {
  Fill(Combo->Items(), 10);
  QCoreApplication::processEvents();
  Combo->SetItemIndex(3);
  // The text follows the index at once, while OnChange is posted and only arrives once the event
  // loop runs.
  EXPECT_EQ(Combo->Text(), u"item 3");
  EXPECT_EQ(Changes, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return (Changes) == (1); }, 10000)) << "Changes";
  // 99 is beyond the 10 items, so the index is cleared and the text emptied, which also posts a
  // change.
  Combo->SetItemIndex(99);
  EXPECT_EQ(Combo->ItemIndex(), -1);
  EXPECT_EQ(Combo->Text(), u"");
  EXPECT_TRUE(QTest::qWaitFor([&] { return (Changes) == (2); }, 10000)) << "Changes";
  Combo->SetText(u"ITEM 7");  // the list is case-insensitive
  EXPECT_EQ(Combo->ItemIndex(), 7);
}

TEST_F(ComboBox, KeyNavigation) {
  Fill(Combo->Items(), 10);
  QCoreApplication::processEvents();
  // Each key moves from the previous step's index: End goes to 9, Right stays at the last, Up goes
  // back one, Home goes to 0, Left stays at the first, and Down and Right each go forward one.
  struct Step {
    int key;
    Qt::KeyboardModifiers mods;
    int index;
  } const steps[] = {
      {Qt::Key_End, {}, 9},  {Qt::Key_Right, {}, 9}, {Qt::Key_Up, {}, 8},    {Qt::Key_Home, {}, 0},
      {Qt::Key_Left, {}, 0}, {Qt::Key_Down, {}, 1},  {Qt::Key_Right, {}, 2},
  };
  for (const Step& s : steps) {
    Combo->KeyDown(s.key, s.mods);
    EXPECT_EQ(Combo->ItemIndex(), s.index) << s.key;
  }
  // Ctrl+Down opens the list without moving the index; pressed again while open, it steps both the
  // combo and the list to the next row.
  Combo->KeyDown(Qt::Key_Down, Qt::ControlModifier);
  ASSERT_TRUE(Combo->DroppedDown());
  EXPECT_EQ(Combo->ItemIndex(), 2);
  Combo->KeyDown(Qt::Key_Down, Qt::ControlModifier);  // open: steps
  EXPECT_EQ(Combo->ItemIndex(), 3);
  EXPECT_EQ(Combo->ListBox()->ItemIndex(), 3);
  // Escape and Space close the list after the current message, while F4 opens it at once.
  Combo->KeyDown(Qt::Key_Escape, {});
  EXPECT_TRUE(Combo->DroppedDown());  // closes after the current message
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Combo->DroppedDown(); }, 10000)) << "!Combo->DroppedDown()";
  Combo->KeyDown(Qt::Key_F4, {});
  EXPECT_TRUE(Combo->DroppedDown());
  Combo->KeyDown(Qt::Key_Space, {});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Combo->DroppedDown(); }, 10000)) << "!Combo->DroppedDown()";
}

TEST_F(ComboBox, TypeAheadWithinAndAfterThePause) {
  for (const char16_t* s : {u"alpha", u"bravo", u"beta", u"bex", u"echo", u"Eagle"}) Combo->Items().Add(s);
  QCoreApplication::processEvents();
  // Keys less than 1250 ms apart build one search text: b then E gives bE, which matches beta
  // ignoring case. An advance of 1250 ms starts a new search, while 1249 ms does not.
  Combo->KeyPress(u'b');
  EXPECT_EQ(Combo->Text(), u"bravo");
  Clock.Clock->Advance(1249);
  Combo->KeyPress(u'E');
  EXPECT_EQ(Combo->Text(), u"beta");
  Clock.Clock->Advance(1000);
  Combo->KeyPress(u'x');  // "bex": a whole match
  EXPECT_EQ(Combo->Text(), u"bex");
  Clock.Clock->Advance(1000);
  Combo->KeyPress(u'q');  // "bexq": the longest shared prefix wins
  EXPECT_EQ(Combo->Text(), u"bex");
  Clock.Clock->Advance(1250);
  Combo->KeyPress(u'e');  // after the pause the search starts again
  EXPECT_EQ(Combo->Text(), u"echo");
  Clock.Clock->Advance(2000);
  Combo->KeyPress(u'z');  // nothing shares a prefix: unchanged
  EXPECT_EQ(Combo->Text(), u"echo");
}

TEST_F(ComboBox, OpensAboveNearTheBottomOfTheScreen) {
  Fill(Combo->Items(), 8);
  QCoreApplication::processEvents();
  Combo->DropDown();
  const QPoint top = Combo->mapToGlobal(QPoint(0, 0));
  // With room below, the drop-down opens right under the combo and as wide as it.
  EXPECT_EQ(Combo->DropForm()->geometry().top(), top.y() + Combo->height());
  EXPECT_EQ(Combo->DropForm()->width(), Combo->width());
  Combo->CloseUp();

  const QRect work = Combo->screen()->availableGeometry();
  const int32_t wantedTop = work.top() + work.height() - 60;  // the list's 8 rows do not fit below
  // Moves the combo within its host by the difference, so that its screen top lands 60 pixels
  // above the bottom of the work area.
  Combo->move(10, Combo->y() + wantedTop - top.y());
  ASSERT_EQ(Combo->mapToGlobal(QPoint(0, 0)).y(), wantedTop);
  Combo->DropDown();
  ASSERT_TRUE(Combo->DroppedDown());
  const QPoint moved = Combo->mapToGlobal(QPoint(0, 0));
  // Opened above, the drop-down's bottom edge meets the combo's top; QRect::bottom() is one less
  // than that edge, hence the + 1.
  EXPECT_EQ(Combo->DropForm()->geometry().bottom() + 1, moved.y());
}

TEST_F(ComboBox, ClearingTheItemsWhileOpenClosesTheListAndClearsTheIndex) {
  Fill(Combo->Items(), 30);
  QCoreApplication::processEvents();
  Combo->SetItemIndex(20);
  Combo->DropDown();
  TPopupListBox* list = Combo->ListBox();
  list->PaintToImage();
  // Index 20 with 16 visible rows makes 20 the last row shown: 20 - 16 + 1 = 5.
  EXPECT_EQ(list->TopIndex(), 5);
  // Clearing while open clears the index at once; the close of the list is posted.
  Combo->Items().Clear();
  EXPECT_EQ(Combo->ItemIndex(), -1);
  // A paint and a mouse move before the deferred close see no rows.
  list->InvalidateContent();
  list->PaintToImage();
  list->MouseMoveAt(10, 10);
  EXPECT_EQ(list->Areas().size(), 0u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Combo->DroppedDown(); }, 10000)) << "!Combo->DroppedDown()";
  EXPECT_EQ(Closes, 1);
}

TEST_F(ComboBox, ChoosingARowWithTheMouse) {
  Fill(Combo->Items(), 6);
  QCoreApplication::processEvents();
  // A click near the right end of the 150-pixel combo opens the list.
  QTest::mouseClick(Combo, Qt::LeftButton, {}, QPoint(140, 10));
  ASSERT_TRUE(Combo->DroppedDown());
  TPopupListBox* list = Combo->ListBox();
  list->PaintToImage();
  // y 30 falls in row 2 (pixels 26..38). The click chooses that row, the list closes after the
  // message, and the change arrives later.
  QTest::mouseMove(list, QPoint(20, 2 * 13 + 4));
  EXPECT_TRUE(QTest::qWaitFor([&] { return (list->ItemIndex()) == (2); }, 10000)) << "list->ItemIndex()";
  QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(20, 2 * 13 + 4));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Combo->DroppedDown(); }, 10000)) << "!Combo->DroppedDown()";
  EXPECT_EQ(Combo->ItemIndex(), 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return (Changes) == (1); }, 10000)) << "Changes";
}

TEST_F(ComboBox, ScreenshotsClosedAndOpen) {
  for (const char16_t* s : {u"Firebird", u"PostgreSQL", u"SQLite", u"Oracle", u"SQL Server"}) Combo->Items().Add(s);
  QCoreApplication::processEvents();
  Combo->SetItemIndex(1);
  Combo->setFocus();
  // Grabbing the host renders it with the combo inside for the closed screenshot.
  const QImage closed = Host.grab().toImage();
  EXPECT_TRUE(SaveScreenshot(closed, "fast_combo_box_closed"));
  // The text area shows the highlighted item when focused.
  if (Combo->hasFocus()) {
    const TRect b = Combo->ButtonRect({0, 0, Combo->width(), Combo->height()});
    // Four pixels left of the button and five down lies inside the text area.
    EXPECT_EQ(PixelColor(Combo->PaintToImage(), b.Left - 4, 5), ColorToRGB(clHighlight));
  }

  Combo->DropDown();
  TPopupListBox* list = Combo->ListBox();
  list->PaintToImage();
  // Moves the hover directly: y 43 falls in row 3 (pixels 39..51).
  list->MouseMoveAt(20, 3 * 13 + 4);
  EXPECT_EQ(list->ItemIndex(), 3);
  // The host with the drop-down window drawn where it shows on the screen.
  const QRect drop = Combo->DropForm()->geometry();
  const QPoint hostTopLeft = Host.mapToGlobal(QPoint(0, 0));
  // Tall enough for the host or for the drop-down's bottom in host coordinates, whichever reaches
  // lower.
  QImage open(Host.width(), std::max(Host.height(), drop.bottom() + 1 - hostTopLeft.y()), QImage::Format_RGB32);
  open.fill(Qt::gray);
  {
    QPainter p(&open);
    p.drawImage(0, 0, closed);
    p.drawImage(drop.topLeft() - hostTopLeft, Combo->DropForm()->grab().toImage());
  }
  EXPECT_TRUE(SaveScreenshot(open, "fast_combo_box_open"));
  // Row 3 sits inside the 2-pixel frame offset; its second pixel row must be highlighted, and the
  // drop-down's left column must use the window-frame colour.
  const QPoint listAt = drop.topLeft() - hostTopLeft + QPoint(2, 2);
  EXPECT_EQ(PixelColor(open, listAt.x() + 1, listAt.y() + 3 * 13 + 1), ColorToRGB(clHighlight));
  EXPECT_EQ(PixelColor(open, drop.left() - hostTopLeft.x(), listAt.y() + 5), ColorToRGB(clWindowFrame));
}

}  // namespace
}  // namespace olvarn
