/*
 * Exercises the owner-drawn control through recording subclasses. Each area and control hook
 * appends an "event:name" entry to one shared log, and each test compares the whole log with the
 * expected sequence. The fixture replaces the core clock with a manual one, so press-to-release
 * times are set exactly with Advance instead of real waiting. Every control test first calls
 * PaintToImage, because the areas exist only after PaintContent has run during a rebuild. The
 * scroll bar, scroll popup, image list and bitmap renderer are then checked against tables of
 * worked numbers.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "ui/controls/interactive_control.h"
#include "ui/controls/scroll_popup.h"
#include "ui/controls/test_support/control_test_support.h"

namespace olvarn {
namespace {

// A square area that logs each mouse call with its name. LeftDown, MouseEnter and MouseLeave call
// the base first, so the area's own hot and press handling still runs. BlockPopup lets a test
// refuse the control's context menu from RightDown.
class TRecordingArea : public TICCSquareArea {
 public:
  TRecordingArea(TInteractiveCustomControl* c, const TRect& r, std::string name, std::vector<std::string>* log)
      : TICCSquareArea(c, r), Name(std::move(name)), Log(log) {}
  std::string Name;
  // Not owned: it points at the Log of the control that created the area.
  std::vector<std::string>* Log;
  void LeftDown(int32_t x, int32_t y) override {
    TICCSquareArea::LeftDown(x, y);
    Log->push_back("leftdown:" + Name);
  }
  void LeftUp(int32_t, int32_t) override { Log->push_back("leftup:" + Name); }
  void MiddleDown(int32_t, int32_t) override { Log->push_back("middledown:" + Name); }
  void MouseEnter() override {
    TICCSquareArea::MouseEnter();
    Log->push_back("enter:" + Name);
  }
  void MouseLeave() override {
    TICCSquareArea::MouseLeave();
    Log->push_back("leave:" + Name);
  }
  void RightDown(int32_t, int32_t, bool& allowPopup) override {
    Log->push_back("rightdown:" + Name);
    if (BlockPopup) allowPopup = false;
  }
  void DblClick(bool&) override { Log->push_back("dblclick:" + Name); }
  bool BlockPopup = false;
};

// Two overlapping areas: A (10,10)-(60,60) and B (30,30)-(80,80), B on top.
class TRecordingControl : public TInteractiveCustomControl {
 public:
  TRecordingControl() { resize(200, 120); }
  std::vector<std::string> Log;
  int Rebuilds = 0;
  bool StopOnB = false;
  TRecordingArea* A = nullptr;
  TRecordingArea* B = nullptr;

  // Runs on every rebuild. It counts the rebuild and adds both areas again, so A and B must be
  // read only after PaintToImage. Adding B second is what puts it over A. Only B's
  // StopsPropagation varies between cases.
  void PaintContent(TCanvas& canvas, TBMPWRRenderer*) override {
    ++Rebuilds;
    canvas.Brush.Color = clWhite;
    canvas.FillRect({0, 0, width(), height()});
    A = static_cast<TRecordingArea*>(AddArea(new TRecordingArea(this, {10, 10, 60, 60}, "A", &Log)));
    B = static_cast<TRecordingArea*>(AddArea(new TRecordingArea(this, {30, 30, 80, 80}, "B", &Log)));
    A->SetHint(u"hint A");
    B->Cursor = crHandPoint;
    B->StopsPropagation = StopOnB;
  }
  // Maps an area pointer back to its label; any other area, or nullptr, gives "?".
  std::string Name(TICCArea* a) const { return a == A ? "A" : a == B ? "B" : "?"; }
  void DoAreaMouseDown(TICCArea* a) override { Log.push_back("areadown:" + Name(a)); }
  void DoAreaClick(TICCArea* a) override { Log.push_back("click:" + Name(a)); }
  void DoAreaLongClick(TICCArea* a) override { Log.push_back("longclick:" + Name(a)); }
  void DoBackgroundMouseDown() override { Log.push_back("backgrounddown"); }
  void DoAreaDblClick(TICCArea* a) override { Log.push_back("areadblclick:" + Name(a)); }
  void DoBackgroundContextPopup(bool&) override { Log.push_back("backgroundpopup"); }
};

// What a window system delivers for a double click: press, release, the
// double click in place of the second press, release.
void DoubleClick(QWidget* w, QPoint p) {
  QTest::mousePress(w, Qt::LeftButton, {}, p);
  QTest::mouseRelease(w, Qt::LeftButton, {}, p);
  QTest::mouseDClick(w, Qt::LeftButton, {}, p);
  QTest::mouseRelease(w, Qt::LeftButton, {}, p);
}

// SetUp makes sure a Qt application exists. Clock swaps in the manual core clock for the fixture's
// lifetime and gives it back afterwards.
class InteractiveControl : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }
  TScopedManualClock Clock;
};

TEST_F(InteractiveControl, OverlappingAreasGetThePressTopmostFirstUntilOneStops) {
  for (bool stop : {false, true}) {
    TRecordingControl c;
    c.StopOnB = stop;
    c.PaintToImage();
    // (40,40) lies inside both A and B, so the press walks B first and then A unless B stops it.
    c.MouseDown(Qt::LeftButton, 40, 40, false);
    c.MouseUp(Qt::LeftButton, 40, 40);
    const std::vector<std::string> expected =
        stop ? std::vector<std::string>{"leftdown:B", "areadown:B", "leftup:B", "click:B"}
             // Without a stop the release walk ends on the lowest area, which is the clicked one.
             : std::vector<std::string>{"leftdown:B", "leftdown:A", "areadown:B", "leftup:B", "leftup:A", "click:A"};
    EXPECT_EQ(c.Log, expected) << "stop " << stop;
  }
  // (150,100) is outside both areas, so only the background hook runs and no area logs anything.
  TRecordingControl c;
  c.PaintToImage();
  c.MouseDown(Qt::LeftButton, 150, 100, false);
  EXPECT_EQ(c.Log, std::vector<std::string>{"backgrounddown"});
}

// Each case waits a number of milliseconds between press and release and releases at a chosen x.
// 249 ms is still a click, while 250 ms and more is a long click. A release one pixel from the
// press point gives neither.
TEST_F(InteractiveControl, QuickClickLongClickAndReleaseElsewhere) {
  struct Case {
    uint64_t wait;
    int releaseX;
    std::string expected;  // last entry of the log
  } const cases[] = {
      {0, 20, "click:A"},   {249, 20, "click:A"}, {250, 20, "longclick:A"},
      {900, 20, "longclick:A"}, {10, 21, "leftup:A"},  // one pixel away: neither
  };
  for (const Case& k : cases) {
    TRecordingControl c;
    c.PaintToImage();
    c.MouseDown(Qt::LeftButton, 20, 20, false);
    // Only the manual clock moves; no real time passes between the two calls.
    Clock.Clock->Advance(k.wait);
    c.MouseUp(Qt::LeftButton, k.releaseX, 20);
    ASSERT_FALSE(c.Log.empty());
    EXPECT_EQ(c.Log.back(), k.expected) << k.wait << " ms, x " << k.releaseX;
    // Every release, whatever it caused, leaves no pending press behind.
    EXPECT_EQ(c.DownTime, TInteractiveCustomControl::NoPress);
  }
}

TEST_F(InteractiveControl, DoubleClickSecondPressReachesNoAreaAndItsReleaseIsAQuickClick) {
  TRecordingControl c;
  // The window is shown because QTest delivers real events, and the double click must arrive
  // through mouseDoubleClickEvent.
  c.move(0, 0);
  c.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
  c.PaintToImage();
  int dblClicks = 0;
  c.OnDblClick = [&](TObject*) { ++dblClicks; };
  DoubleClick(&c, QPoint(20, 20));
  // Even a slow second release counts as a quick click: no press was recorded for it.
  const std::vector<std::string> expected{"leftdown:A", "areadown:A", "leftup:A", "click:A", "dblclick:A",
                                          "areadblclick:A", "leftup:A", "click:A"};
  std::vector<std::string> log;
  // Entries that begin with "enter" or "leave" are dropped, because a shown window also gets hover
  // events whose number depends on the platform.
  for (const auto& e : c.Log)
    if (e.rfind("enter", 0) != 0 && e.rfind("leave", 0) != 0) log.push_back(e);
  EXPECT_EQ(log, expected);
  EXPECT_EQ(dblClicks, 1);
}

TEST_F(InteractiveControl, HoverEntersAndLeavesAreasWithoutRebuildingTheContent) {
  TRecordingControl c;
  c.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
  c.PaintToImage();
  // Showing the window may already have painted, so the count is reset to 1 to measure only what
  // hovering causes.
  c.Rebuilds = 1;
  c.Log.clear();
  ASSERT_EQ(c.Rebuilds, 1);
  // (20,20) is only in A, which has a hint.
  c.MouseMoveAt(20, 20);
  EXPECT_EQ(c.CurrentHint, u"hint A");
  // (40,40) is in B, whose crHandPoint cursor appears as Qt's pointing hand. A stays hot, so no
  // leave:A is logged yet.
  c.MouseMoveAt(40, 40);
  EXPECT_EQ(c.cursor().shape(), Qt::PointingHandCursor);
  // (70,70) is only in B, which has no hint. A gets its leave here.
  c.MouseMoveAt(70, 70);
  EXPECT_EQ(c.CurrentHint, u"");
  c.MouseMoveAt(150, 100);
  EXPECT_EQ(c.cursor().shape(), Qt::ArrowCursor);
  // A paint with no pending rebuild only composes the areas over the cached content, so
  // PaintContent does not run again.
  c.PaintToImage();
  EXPECT_EQ(c.Rebuilds, 1);
  EXPECT_EQ(c.Log, (std::vector<std::string>{"enter:A", "enter:B", "leave:A", "leave:B"}));
  c.resize(210, 120);
  c.PaintToImage();
  EXPECT_EQ(c.Rebuilds, 2);  // a new size rebuilds
}

TEST_F(InteractiveControl, MouseLeaveOfTheControlLeavesEveryHotArea) {
  TRecordingControl c;
  c.PaintToImage();
  // (40,40) makes both A and B hot before the control itself is left.
  c.MouseMoveAt(40, 40);
  c.ControlMouseEnter();
  EXPECT_TRUE(c.MouseInside);
  c.ControlMouseLeave();
  EXPECT_FALSE(c.MouseInside);
  EXPECT_FALSE(c.A->Hot);
  EXPECT_FALSE(c.B->Hot);
}

TEST_F(InteractiveControl, RightPressShowsThePopupUnlessAnAreaRefuses) {
  QMenu menu;
  menu.addAction(QStringLiteral("x"));
  // One menu is shared by both passes and hidden at the end of each pass. Only B, the top area,
  // sees the right press in either pass.
  for (bool block : {false, true}) {
    TRecordingControl c;
    c.PopupMenu = &menu;
    c.PaintToImage();
    c.B->BlockPopup = block;
    c.MouseDown(Qt::RightButton, 40, 40, false);
    EXPECT_EQ(menu.isVisible(), !block);
    EXPECT_EQ(c.Log, std::vector<std::string>{"rightdown:B"});
    menu.hide();
  }
}

// The hint stays where it was shown while the cursor moves less than 30 in |dx| + |dy|. From
// (100,100), the point (110,119) is 10 + 19 = 29 away, so the hint stays; (115,115) is 15 + 15 =
// 30 away, so it moves. A change of text moves it even one pixel away.
TEST_F(InteractiveControl, HintKeepsItsPlaceWhileTheCursorStaysNear) {
  TRecordingControl c;
  c.CurrentHint = u"h";
  String text;
  TPoint at;
  c.HintFor({100, 100}, text, at);
  EXPECT_EQ(at, (TPoint{100, 100}));
  c.HintFor({110, 119}, text, at);  // 29 away: same place
  EXPECT_EQ(at, (TPoint{100, 100}));
  c.HintFor({115, 115}, text, at);  // 30 away: moves
  EXPECT_EQ(at, (TPoint{115, 115}));
  // With no area hint the control's own ControlHint is used.
  c.CurrentHint.clear();
  c.ControlHint = u"control";
  c.HintFor({116, 115}, text, at);  // another text: moves
  EXPECT_EQ(text, u"control");
  EXPECT_EQ(at, (TPoint{116, 115}));
}

// A surface that is not pf32bit fails the assertion and leaves no surface attached.
TEST_F(InteractiveControl, AttachingANon32BitSurfaceFails) {
  TRecordingControl c;
  TBitmap b(pf24bit);
  b.SetSize(4, 4);
  EXPECT_THROW(c.AttachSurface(&b), EAssertionFailed);
  EXPECT_EQ(c.Surface(), nullptr);
}

// ------------------------------------------------------------------ resize grip

class TResizeControl : public TInteractiveCustomControl {
 public:
  // The grip is the 10-pixel strip at the left edge, over the full height of the control.
  TResizeControl() { resize(100, 50); }
  TICCResize* Grip = nullptr;
  int MaxX = 1000;
  std::vector<std::string> Log;
  bool WithCancel = true;
  void PaintContent(TCanvas&, TBMPWRRenderer*) override {
    // The OnResizing handler logs each proposed NewX and refuses it by clearing Accept when it
    // passes MaxX.
    Grip = AddResizeArea({0, 0, 10, 50}, crSizeWE, [this](TObject*) {
      Log.push_back("resizing:" + std::to_string(Grip->NewX));
      if (Grip->NewX > MaxX) Grip->Accept = false;
    });
    // WithCancel decides whether the grip has an OnResizeCancel handler at all.
    if (WithCancel) Grip->OnResizeCancel = [this](TObject*) { Log.push_back("cancel"); };
    Grip->OnResizeEnd = [this](TObject*) { Log.push_back("end"); };
  }
};

TEST_F(InteractiveControl, ResizeRefusedKeepsTheLastAcceptedPositionAndFocusLossCancels) {
  TResizeControl c;
  c.MaxX = 30;
  c.PaintToImage();
  c.MouseDown(Qt::LeftButton, 5, 5, false);
  TICCResize* grip = c.Grip;
  ASSERT_EQ(c.CapturedArea(), grip);
  // With MaxX at 30, the move to 20 is accepted and the move to 40 is refused, so CurX keeps 20.
  c.MouseMoveAt(20, 5);
  c.MouseMoveAt(40, 5);  // refused
  EXPECT_EQ(grip->CurX, 20);
  // Losing focus cancels the capture, and the grip reports this through its cancel handler.
  c.KillFocus();
  EXPECT_EQ(c.CapturedArea(), nullptr);
  EXPECT_EQ(c.Log, (std::vector<std::string>{"resizing:20", "resizing:40", "cancel"}));

  // Without a cancel handler the grip moves back to where it started.
  TResizeControl d;
  d.WithCancel = false;
  d.PaintToImage();
  d.MouseDown(Qt::LeftButton, 5, 5, false);
  d.MouseMoveAt(25, 5);
  d.KillFocus();
  // Without a cancel handler, the cancel is reported as one more OnResizing call back to the start
  // x of 5.
  EXPECT_EQ(d.Log, (std::vector<std::string>{"resizing:25", "resizing:5"}));

  // A completed drag ends with OnResizeEnd and asks for new content.
  TResizeControl e;
  e.PaintToImage();
  e.MouseDown(Qt::LeftButton, 5, 5, false);
  e.MouseMoveAt(15, 5);
  e.MouseUp(Qt::LeftButton, 15, 5);
  EXPECT_EQ(e.Log, (std::vector<std::string>{"resizing:15", "end"}));
  EXPECT_TRUE(e.NeedsRebuild());
  EXPECT_EQ(e.CapturedArea(), nullptr);
}

// ------------------------------------------------------------------ buttons

class TButtonControl : public TInteractiveCustomControl {
 public:
  // There are two sort buttons 30 and 16 pixels high, and a flat button made directly, whose
  // Clickable stays false.
  TButtonControl() { resize(120, 40); }
  TICCText3DSortButton* Sort30 = nullptr;
  TICCText3DSortButton* Sort16 = nullptr;
  TICCFlatButton* Flat = nullptr;
  void PaintContent(TCanvas& canvas, TBMPWRRenderer*) override {
    canvas.Brush.Color = clWhite;
    canvas.FillRect({0, 0, width(), height()});
    Sort30 = AddSortButton({0, 0, 60, 30}, u"Name", true, false);
    Sort30->ShowSortArrow = true;
    Sort16 = AddSortButton({60, 0, 100, 16}, u"N", true, false);
    Sort16->ShowSortArrow = true;
    Flat = static_cast<TICCFlatButton*>(AddArea(new TICCFlatButton(this, {100, 20, 118, 38})));
  }
};

TEST_F(InteractiveControl, SortButtonGlyphSizeAndFlatButtonThatIsNotClickable) {
  TButtonControl c;
  const QImage before = c.PaintToImage();
  TPoint size;
  c.Sort30->GetGlyphSize(size);
  // The glyph is 20 pixels square for the 30-pixel button and 12 pixels square for the 16-pixel
  // one.
  EXPECT_EQ(size, (TPoint{20, 20}));
  c.Sort16->GetGlyphSize(size);
  EXPECT_EQ(size, (TPoint{12, 12}));
  EXPECT_EQ(c.Sort30->GlyphAlignment(), 1);
  // The arrow is drawn in the right-hand 20 pixels, in the shadow colour.
  bool arrow = false;
  for (int y = 0; y < 30; ++y)
    for (int x = 40; x < 60; ++x) arrow |= PixelColor(before, x, y) == ColorToRGB(clBtnShadow);
  EXPECT_TRUE(arrow);

  // The cursor is moved onto the flat button first, so it is hot when pressed. It still neither
  // goes down nor changes a single pixel.
  c.MouseMoveAt(105, 25);
  c.MouseDown(Qt::LeftButton, 105, 25, false);
  EXPECT_FALSE(c.Flat->Down);
  const QImage pressed = c.PaintToImage();
  for (int y = 20; y < 38; ++y)
    for (int x = 100; x < 118; ++x) ASSERT_EQ(pressed.pixel(x, y), before.pixel(x, y)) << x << "," << y;

  // A clickable button goes down under the mouse and comes up on release.
  c.MouseDown(Qt::LeftButton, 10, 10, false);
  EXPECT_TRUE(c.Sort30->Down);
  c.MouseUp(Qt::LeftButton, 10, 10);
  EXPECT_FALSE(c.Sort30->Down);
}

TEST_F(InteractiveControl, DragImageIsTheAreaDarkened) {
  TButtonControl c;
  c.PaintToImage();
  int ticks = 0;
  // The caller owns the form, and unique_ptr frees it at the end of the test.
  std::unique_ptr<QWidget> form(c.CreateDragImageForm(c.Sort30, [&] { ++ticks; }));
  EXPECT_EQ(form->size(), QSize(60, 30));
  EXPECT_NEAR(form->windowOpacity(), 200.0 / 255, 0.01);
  TBitmap own(pf32bit);
  c.Sort30->PaintTo(own);
  const QImage shown = form->findChild<QLabel*>(QStringLiteral("DragImage"))->pixmap().toImage();
  // The same point is compared in the area painted alone and in the label image. Only the HSV
  // value is checked: it should be 0.9 times as bright, within rounding.
  const QColor a = own.Image().pixelColor(30, 2).toHsv(), b = shown.pixelColor(30, 2).toHsv();
  EXPECT_NEAR(b.value(), a.value() * 0.9, 1.5);
  // Ticks come every 10 ms while the form lives, so two of them show that the timer runs.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 2; }, 10000));
}

// ------------------------------------------------------------------ scroll bar

TEST(ScrollBarGeometry, ThumbAndPartTables) {
  // The bar is 17 thick and 117 long, and arrows of 17 at each end leave a track from 17 to 100,
  // which is 83 pixels. The thumb is at least 17 long, and it moves over the free part of the
  // track for positions from Min to Max - PageSize. Example with page 10 and position 45: 83 × 10
  // / 100 = 8 is raised to 17, the free part is 66, and the start is 17 + 66 × 45 / 90 = 50. With
  // Min -50 the start is 17 + 66 × 50 / 90, which is 53 after truncation.
  EnsureQtApp();
  TInteractiveCustomControl c;
  struct Case {
    int32_t min, max, page, pos;
    TScrollBarGeometry expected;  // thickness, thumb start, length, thumb end
  } const cases[] = {
      {0, 100, 10, 0, {17, 17, 117, 34}},    // thumb length at least the thickness
      {0, 100, 10, 45, {17, 50, 117, 67}},
      {0, 100, 10, 90, {17, 83, 117, 100}},
      {0, 100, 50, 25, {17, 38, 117, 79}},   // (83 × 50 / 100) = 41
      {0, 5, 10, 0, {17, 17, 117, 100}},     // page larger than the range: the thumb fills the track
      {0, 0, 10, 0, {17, 17, 117, 100}},     // empty range
      {-50, 50, 10, 0, {17, 53, 117, 70}},
  };
  for (bool vertical : {true, false}) {
    for (const Case& k : cases) {
      TICCScrollBar bar(&c, vertical ? TRect{0, 0, 17, 117} : TRect{0, 0, 117, 17}, vertical);
      bar.Min = k.min;
      bar.Max = k.max;
      bar.PageSize = k.page;
      bar.Position = k.pos;
      EXPECT_EQ(bar.Geometry(), k.expected) << k.min << " " << k.max << " " << k.page << " " << k.pos;
    }
  }
  // The bar starts at y 10, so the thumb for position 45 (offsets 50 to 67) sits at 60 to 76. The
  // bottom edge at 127 belongs to no part.
  TICCScrollBar bar(&c, {5, 10, 22, 127}, true);
  bar.Position = 45;
  const struct {
    int32_t y;
    uint8_t part;
  } parts[] = {{9, sbpNone},         {10, sbpFirstArrow},  {26, sbpFirstArrow}, {27, sbpTrackBefore},
               {59, sbpTrackBefore}, {60, sbpThumb},       {76, sbpThumb},      {77, sbpTrackAfter},
               {109, sbpTrackAfter}, {110, sbpLastArrow},  {126, sbpLastArrow}, {127, sbpNone}};
  for (const auto& p : parts) EXPECT_EQ(bar.PartAt(10, p.y), p.part) << p.y;
  // With Max 5, smaller than the page, the thumb fills the whole track and the last arrow can
  // still be hit.
  TICCScrollBar full(&c, {0, 0, 17, 117}, true);
  full.Max = 5;
  EXPECT_EQ(full.PartAt(5, 110), sbpLastArrow);  // still reachable
}

TEST(ScrollBarGeometry, OperationsAndPlacement) {
  EnsureQtApp();
  TInteractiveCustomControl c;
  TICCScrollBar bar(&c, {0, 0, 17, 117}, true);
  int changes = 0;
  bar.OnChange = [&](TObject*) { ++changes; };
  // Positions stop at Max - PageSize = 90. Calls that do not change the position (ScrollToMax at
  // 90, ScrollBack at 0) fire no OnChange, which leaves three changes.
  bar.ScrollForward(200);
  EXPECT_EQ(bar.Position, 90);
  bar.ScrollToMax();  // already there: no change
  bar.ScrollBack(5);
  EXPECT_EQ(bar.Position, 85);
  bar.ScrollToMin();
  EXPECT_EQ(bar.Position, 0);
  bar.ScrollBack(1);
  EXPECT_EQ(changes, 3);

  TICCScrollBar h(&c, {}, false), v(&c, {}, true);
  // The vertical bar takes the right 17 pixels and stops 17 above the bottom. The horizontal bar
  // takes the bottom 17 pixels and stops before the vertical one, so the corner is left to
  // neither.
  PlaceBars({0, 0, 200, 100}, &h, &v);
  EXPECT_EQ(v.BoundsRect(), (TRect{183, 0, 200, 83}));
  EXPECT_EQ(h.BoundsRect(), (TRect{0, 83, 183, 100}));
  // In a rect narrower than 17 the bar keeps Left at 0 rather than going negative.
  PlaceVert(v, {0, 0, 10, 50});  // narrower than a bar
  EXPECT_EQ(v.Left, 0);
}

class TBarControl : public TInteractiveCustomControl {
 public:
  TBarControl() { resize(40, 200); }
  TICCScrollBar* Bar = nullptr;
  // The bar is added only on the first build. Persistent makes EndCapture put it back in the list
  // instead of freeing it.
  void PaintContent(TCanvas&, TBMPWRRenderer*) override {
    if (Bar == nullptr) {
      Bar = AddVertScrollBar({0, 0, 17, 117});
      Bar->Persistent = true;
    }
  }
};

TEST_F(InteractiveControl, ThumbDragAndLimits) {
  TBarControl c;
  c.PaintToImage();
  TICCScrollBar* bar = c.Bar;
  // The hover comes first so the thumb is the hot part when it is pressed.
  c.MouseMoveAt(5, 20);
  c.MouseDown(Qt::LeftButton, 5, 20, false);  // on the thumb (17..34)
  ASSERT_EQ(c.CapturedArea(), bar);
  c.MouseMoveAt(5, 53);  // 33 pixels of 66 free: half of 90
  EXPECT_EQ(bar->Position, 45);
  // Moves far past either end clamp the position to 0 and 90.
  c.MouseMoveAt(5, 500);
  EXPECT_EQ(bar->Position, 90);
  c.MouseMoveAt(5, -500);
  EXPECT_EQ(bar->Position, 0);
  c.MouseUp(Qt::LeftButton, 5, -500);
  EXPECT_EQ(c.CapturedArea(), nullptr);
  EXPECT_EQ(c.Areas().back(), bar);  // persistent: back in the list
}

TEST_F(InteractiveControl, HoldingAnArrowRepeatsAfterADelay) {
  TBarControl c;
  c.PaintToImage();
  TICCScrollBar* bar = c.Bar;
  // (5,110) is on the last arrow. The press steps once by SmallChange at once, then the timer
  // repeats the step.
  c.MouseMoveAt(5, 110);
  c.MouseDown(Qt::LeftButton, 5, 110, false);
  EXPECT_EQ(bar->Position, 1);
  EXPECT_TRUE(c.TimerActive());
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->Position >= 4; }, 10000)) << "bar->Position >= 4";
  // The release stops the repeat timer and clears the pressed part.
  c.MouseUp(Qt::LeftButton, 5, 110);
  EXPECT_FALSE(c.TimerActive());
  EXPECT_EQ(bar->PressedPart, sbpNone);
}

TEST_F(InteractiveControl, DoubleClickOnAScrollBarRepeatsThePressAndNeverReachesOnDblClick) {
  TBarControl c;
  c.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
  int dblClicks = 0;
  c.OnDblClick = [&](TObject*) { ++dblClicks; };
  c.PaintToImage();
  // The first press pages forward from 0 to 10, and the double click repeats that press to reach
  // 20. Neither reaches the control's OnDblClick.
  DoubleClick(&c, QPoint(5, 80));  // track after the thumb
  EXPECT_EQ(c.Bar->Position, 20);
  EXPECT_EQ(dblClicks, 0);
}

TEST_F(InteractiveControl, RightPressOnAScrollBarShowsItsMenuNotTheControls) {
  TBarControl c;
  QMenu own;
  own.addAction(QStringLiteral("own"));
  c.PopupMenu = &own;
  c.PaintToImage();
  // A right press on the bar opens the shared scroll menu aimed at that bar, and the control's own
  // PopupMenu stays hidden.
  c.MouseDown(Qt::RightButton, 5, 100, false);
  TScrollPopupModule& m = ScrollPopupModule();
  EXPECT_FALSE(own.isVisible());
  EXPECT_TRUE(m.PMScrollBar->isVisible());
  EXPECT_EQ(m.Target, c.Bar);
  // 100 - 17 = 83 of 83 track pixels: the end, less half a page.
  EXPECT_EQ(m.Tag, 95);
  m.PMScrollBar->hide();
  // "Scroll Here" uses the recorded 95, which is clamped to 90. Next and Previous then move by one
  // page of 10.
  m.MIScrollHere->trigger();
  EXPECT_EQ(c.Bar->Position, 90);
  m.MIScrollTop->trigger();
  EXPECT_EQ(c.Bar->Position, 0);
  m.MIScrollNext->trigger();
  EXPECT_EQ(c.Bar->Position, 10);
  m.MIScrollBottom->trigger();
  EXPECT_EQ(c.Bar->Position, 90);
  m.MIScrollPrevious->trigger();
  EXPECT_EQ(c.Bar->Position, 80);
}

TEST(ScrollPopupMenu, CaptionsFollowTheLanguageAndAShortBarStandsForItsStart) {
  EnsureQtApp();
  // Each module is built for a language code, and its captions follow that language.
  TScrollPopupModule en(1033), fr(1036);
  EXPECT_EQ(en.MIScrollHere->text(), QStringLiteral("Scroll Here"));
  EXPECT_EQ(en.MIScrollNext->text(), QStringLiteral("Next Page"));
  EXPECT_EQ(fr.MIScrollHere->text(), QStringLiteral("Défilement ici"));
  EXPECT_EQ(fr.MIScrollTop->text(), QStringLiteral("Debut"));

  TInteractiveCustomControl c;
  // The bar is 30 long, shorter than its two 17-pixel arrows, so there is no track and any point
  // stands for Min.
  TICCScrollBar tiny(&c, {0, 0, 17, 30}, true);  // shorter than its two arrows
  tiny.Min = 3;
  EXPECT_EQ(tiny.PositionAt(5, 20), 3);
  // A menu left open for a bar that is gone acts on nothing.
  {
    TICCScrollBar gone(&c, {0, 0, 17, 117}, true);
    fr.Target = &gone;
    ScrollPopupModule().Target = &gone;
  }
  EXPECT_EQ(ScrollPopupModule().Target, nullptr);
}

TEST(SIImageList, UnknownNameGivesAnEmptyImageAtItsIndex) {
  EnsureQtApp();
  TSIImageList list;
  // An unknown name still takes a slot, so later images keep their index; its slot holds an empty
  // image.
  list.SetStandardImages({u"no such icon here", u"Error"});
  ASSERT_EQ(list.Count(), 2);
  EXPECT_TRUE(list.Image(0).Empty());
}

// ------------------------------------------------------------------ renderer

TEST(BitmapRenderer, VerticalGradientWithoutHeightFillsWithTheHalfWayColour) {
  TBitmap b(pf32bit);
  b.SetSize(8, 4);
  TBMPPW32Bits bits(b);
  TBMPWRRenderer r(bits);
  r.FillMode = rfmVertical;
  r.ColorFrom = 0xFF000000u;
  r.ColorTo = 0xFFC8C8C8u;
  // P1 and P2 share y, so the gradient has no height and every row gets the half-way colour: 0xC8
  // / 2 = 0x64 in each channel.
  r.P1 = {0, 2};
  r.P2 = {7, 2};
  r.FillRect({0, 0, 8, 4});
  for (int y = 0; y < 4; ++y) EXPECT_EQ(bits.GetPixel(3, y), 0xFF646464u);
  r.P2 = {0, 3};  // rows 2..3 blend, row 0..2 clamp to the start
  r.FillRect({0, 0, 8, 4});
  EXPECT_EQ(bits.GetPixel(0, 0), 0xFF000000u);
  EXPECT_EQ(bits.GetPixel(0, 3), 0xFFC8C8C8u);
}

TEST(BitmapRenderer, SpansAreClippedAndTheHorizontalTableCoversTheClip) {
  TBitmap b(pf32bit);
  b.SetSize(10, 3);
  TBMPPW32Bits bits(b);
  bits.Fill(0xFF0000FFu);
  TBMPWRRenderer r(bits);
  // The clip covers columns 2 to 7 and rows 0 to 1. The gradient runs from ColorFrom at x 2 to
  // ColorTo at x 6, so x 4 gets the half-way 0x7F.
  r.ClipRect = {2, 0, 8, 2};
  r.FillMode = rfmHorizontal;
  r.ColorFrom = 0xFF000000u;
  r.ColorTo = 0xFFFFFFFFu;
  r.P1 = {2, 0};
  r.P2 = {6, 0};
  // A span wider than the bitmap and rows outside the clip touch nothing outside it.
  r.GetSpanProc()(r, -50, 1, nullptr, 500);
  r.GetSpanProc()(r, 0, 2, nullptr, 9);
  r.GetSpanProc()(r, 0, -1, nullptr, 9);
  EXPECT_EQ(bits.GetPixel(1, 1), 0xFF0000FFu);
  EXPECT_EQ(bits.GetPixel(8, 1), 0xFF0000FFu);
  EXPECT_EQ(bits.GetPixel(5, 2), 0xFF0000FFu);
  EXPECT_EQ(bits.GetPixel(2, 1), 0xFF000000u);
  EXPECT_EQ(bits.GetPixel(4, 1), 0xFF7F7F7Fu);
  EXPECT_EQ(bits.GetPixel(7, 1), 0xFFFFFFFFu);  // past the end: ColorTo
  ASSERT_EQ(r.ColumnColors().size(), 9u);
  // 7 is not a fill mode, so asking for its span procedure fails the assertion.
  r.FillMode = 7;
  EXPECT_THROW(r.GetSpanProc(), EAssertionFailed);
}

TEST(BitmapRenderer, CurvesAndCoverage) {
  TBitmap b(pf32bit);
  b.SetSize(4, 1);
  TBMPPW32Bits bits(b);
  TBMPWRRenderer r(bits);
  // The default curve maps t to itself. The eased curve pulls 0.75 and 0.25 toward the middle. The
  // square-root curve gives 0.5 + √0.5 / 2 for 0.75.
  EXPECT_DOUBLE_EQ(r.Shape(0.75), 0.75);
  r.Curve = rcEased;
  EXPECT_DOUBLE_EQ(r.Shape(0.75), 0.625);
  EXPECT_DOUBLE_EQ(r.Shape(0.25), 0.375);
  r.Curve = rcSquareRoot;
  EXPECT_DOUBLE_EQ(r.Shape(0.75), 0.5 + std::sqrt(0.5) / 2);
  bits.Fill(0xFF000000u);
  r.SolidColor = 0xFFFFFFFFu;
  // Coverage 0 leaves a pixel as it was, and 255 replaces it with SolidColor.
  const uint8_t coverage[4] = {0, 255, 0, 255};
  r.GetSpanProc()(r, 0, 0, coverage, 3);
  EXPECT_EQ(bits.GetPixel(0, 0), 0xFF000000u);
  EXPECT_EQ(bits.GetPixel(1, 0), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace olvarn
