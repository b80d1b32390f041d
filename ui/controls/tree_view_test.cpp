/*
 * Google Test cases that drive a real tree view widget against an in-memory browser. The fixture
 * builds twenty nodes, four of them expanded so that seventeen rows show, and four columns 150,
 * 50, 60 and 80 pixels wide (340 in all), in a 400 × 200 view that shows ten whole rows under its
 * header. Hit areas exist only after a paint, so most tests call Paint() before a click or a press
 * and read areas, pixels or node state afterwards. A manual clock makes the long-click and
 * type-ahead timings repeatable. The last test swaps in a browser subclass that counts how often
 * the view collects its rows.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDateEdit>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "core/exceptions.h"
#include "core/format.h"
#include "ui/clipboard.h"
#include "ui/color.h"
#include "ui/controls/fast_combo_box.h"
#include "ui/controls/interactive_tree_view.h"
#include "ui/controls/test_support/control_test_support.h"
#include "ui/controls/test_support/memory_tree_browser.h"
#include "ui/qt_object_clipboard.h"

namespace olvarn {
namespace {

using Node = TMemoryTreeBrowser::Node;

// The header (18) and ten 18-pixel rows use 198 of the 200 pixels, so an eleventh row is painted
// but cut off.
constexpr int32_t W = 400, H = 200;  // 10 rows below an 18-pixel header

// Counts edits and node clicks; AllowEditing is what DoEditing answers, so a test can refuse an
// edit.
class TCountingView : public TInteractiveTreeView {
 public:
  int Edited = 0, Clicks = 0;
  bool AllowEditing = true;
  void DoEdited(TTreeNode, TITVColumn*) override { ++Edited; }
  void DoEditing(TTreeNode, TITVColumn*, bool& allow) override { allow = AllowEditing; }
  void DoNodeClick(TTreeNode, int32_t) override { ++Clicks; }
};

// alpha+ (alpha1, alpha2+ (alpha21, alpha22), alpha3), bravo, beta (beta1, beta2),
// charlie+ (charlie1+ (charlie11, charlie12), charlie2), delta, echo, foxtrot, golf (golf1);
// "+" marks the expanded ones: 17 rows shown out of 20 nodes.
class TreeView : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    int i = 0;
    // Each node's sub-items are its creation number, "file" and a date whose day is the number mod
    // 9 plus 1. Example: alpha1 is node 2, so its size is "2" and its date "03/01/2021"; beta is
    // node 8, dated "09/01/2021".
    auto add = [&](Node* parent, const char16_t* caption) {
      ++i;
      Node* n = B.Add(parent, caption, {IntToStr(i), u"file", u"0" + IntToStr(i % 9 + 1) + u"/01/2021"});
      All.push_back(n);
      return n;
    };
    alpha = add(nullptr, u"alpha");
    alpha1 = add(alpha, u"alpha1");
    alpha2 = add(alpha, u"alpha2");
    alpha21 = add(alpha2, u"alpha21");
    alpha22 = add(alpha2, u"alpha22");
    alpha3 = add(alpha, u"alpha3");
    bravo = add(nullptr, u"bravo");
    beta = add(nullptr, u"beta");
    beta1 = add(beta, u"beta1");
    beta2 = add(beta, u"beta2");
    charlie = add(nullptr, u"charlie");
    charlie1 = add(charlie, u"charlie1");
    charlie11 = add(charlie1, u"charlie11");
    charlie12 = add(charlie1, u"charlie12");
    charlie2 = add(charlie, u"charlie2");
    delta = add(nullptr, u"delta");
    echo = add(nullptr, u"echo");
    foxtrot = add(nullptr, u"foxtrot");
    golf = add(nullptr, u"golf");
    golf1 = add(golf, u"golf1");
    // Shown rows: alpha 0, alpha1 1, alpha2 2, alpha21 3, alpha22 4, alpha3 5, bravo 6, beta 7,
    // charlie 8, charlie1 9, charlie11 10, charlie12 11, charlie2 12, delta 13, echo 14, foxtrot
    // 15, golf 16.
    alpha->Expanded = alpha2->Expanded = charlie->Expanded = charlie1->Expanded = true;

    V = std::make_unique<TCountingView>();
    V->resize(W, H);
    V->Columns().Add(u"Name")->SetWidth(150);
    V->Columns().Add(u"Size")->SetWidth(50);
    TITVColumn* kind = V->Columns().Add(u"Kind");
    kind->SetWidth(60);
    kind->Items().Add(u"file");
    kind->Items().Add(u"folder");
    TITVColumn* date = V->Columns().Add(u"Date");
    date->SetWidth(80);
    date->SetSortKind(iskDateTime);
    V->SetBrowser(&B);
  }
  void TearDown() override { V.reset(); }

  void ShowActive() {
    V->show();
    V->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(V.get()));
    V->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return V->hasFocus(); }, 10000));
  }
  QImage Paint() {
    V->InvalidateContent();  // a hidden widget gets no resize events
    return V->PaintToImage();
  }
  // The areas of one kind, in registration order.
  std::vector<TICCArea*> AreasOf(int32_t kind) {
    std::vector<TICCArea*> out;
    for (TICCArea* a : V->Areas())
      if (a != nullptr && a->Kind == kind) out.push_back(a);
    return out;
  }
  // The y in the middle of visible row r (counted from the top row).
  static int32_t RowY(int32_t r) { return 18 + r * 18 + 9; }
  void Click(int32_t x, int32_t y, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTest::mouseClick(V.get(), Qt::LeftButton, m, QPoint(x, y));
  }
  // A new view is read-only, and so is each column; editing tests clear both.
  void Editable() {
    V->ReadOnly = false;
    for (int32_t c = 0; c < V->Columns().Count(); ++c) V->Columns()[c]->ReadOnly = false;
  }
  template <class C>
  C* EditControl() {
    // Null when no editor is open or its control is of another type.
    return V->CellEditor() != nullptr ? dynamic_cast<C*>(V->CellEditor()->Control) : nullptr;
  }

  // A manual clock: tests step it with Advance to cross the long-click and type-ahead timings.
  TScopedManualClock Clock;
  TMemoryTreeBrowser B;
  std::vector<Node*> All;
  Node *alpha, *alpha1, *alpha2, *alpha21, *alpha22, *alpha3, *bravo, *beta, *beta1, *beta2, *charlie, *charlie1,
      *charlie11, *charlie12, *charlie2, *delta, *echo, *foxtrot, *golf, *golf1;
  std::unique_ptr<TCountingView> V;
};

// ------------------------------------------------------------------ columns

TEST_F(TreeView, ColumnPropertiesClampAndName) {
  TITVColumns& cols = V->Columns();
  TITVColumn* c = cols.Add();
  // Four columns exist, so the new one takes rank 5, takes its name from index 4 and starts 100
  // wide.
  EXPECT_EQ(c->Rank(), 5);
  EXPECT_EQ(c->Width(), 100);
  EXPECT_EQ(c->Name(), u"Column4");
  EXPECT_FALSE(c->IsNameStored());
  EXPECT_FALSE(c->IsRankStored());
  c->SetWidth(50000);
  // Widths are capped at 32000; raising the minimum widens the column, and a negative minimum
  // becomes 0.
  EXPECT_EQ(c->Width(), 32000);
  c->SetWidth(100);
  c->SetMinWidth(150);
  EXPECT_EQ(c->Width(), 150);
  c->SetMinWidth(-5);
  EXPECT_EQ(c->MinWidth(), 0);
  c->SetAutoWidth(true);
  EXPECT_EQ(c->DisplayName(), u"4 [Auto] ");
  c->SetAutoWidth(false);
  EXPECT_EQ(cols[1]->DisplayName(), u"1 [50] Size");
  V->setObjectName(QStringLiteral("View"));
  EXPECT_EQ(cols[1]->NamePath(), u"View.Column1");

  cols[0]->SetVisible(false);  // the first column cannot be hidden
  EXPECT_TRUE(cols[0]->Visible());

  TXStringList empty;
  cols[2]->SetItems(&empty);
  EXPECT_FALSE(cols[2]->HasItems());
  EXPECT_EQ(cols[2]->Items().Count(), 0);  // a new empty list

  TITVColumn* copy = cols.Add();
  copy->Assign(*cols[3]);
  EXPECT_EQ(copy->Caption(), u"Date");
  EXPECT_EQ(copy->SortKind(), iskDateTime);
  EXPECT_EQ(copy->Width(), 80);
  EXPECT_EQ(copy->Rank(), 4);  // the rank travels too
}

TEST_F(TreeView, ColumnGeometryNeighboursAndMoves) {
  TITVColumns& cols = V->Columns();
  // Kind's left is 150 + 50 = 200, its right 260, its centre 230. In the hit tests each column's
  // right edge belongs to the next column, and x 340 is past the end.
  EXPECT_EQ(cols[2]->Left(), 200);
  EXPECT_EQ(cols[2]->Right(), 260);
  EXPECT_EQ(cols[2]->Center(), 230);
  EXPECT_EQ(cols.TotalVisibleWidth(), 340);
  EXPECT_EQ(cols.RightEdge(), 340);
  for (auto [x, index] : std::vector<std::pair<int, int>>{{-1, -1}, {0, 0}, {149, 0}, {150, 1}, {339, 3}, {340, -1}})
    EXPECT_EQ(cols.ColumnIndexAt(x), index) << x;

  cols[1]->SetVisible(false);  // a hidden column leaves hit tests and sums
  EXPECT_EQ(cols.ColumnIndexAt(160), 2);
  EXPECT_EQ(cols.TotalVisibleWidth(), 290);
  cols[1]->SetVisible(true);

  cols[1]->ReadOnly = cols[3]->ReadOnly = false;
  EXPECT_EQ(cols[0]->NextEditableColumn(), cols[1]);
  EXPECT_EQ(cols[1]->NextEditableColumn(), cols[3]);
  EXPECT_EQ(cols[3]->NextEditableColumn(), nullptr);
  EXPECT_EQ(cols[3]->PrevColumn(), cols[2]);

  // Date moves to Size's rank 2 and pushes Size and Kind one rank further, so Size now starts
  // after Name and Date: 150 + 80 = 230.
  cols.MoveColumn(cols[3], cols[1]);  // Date takes Size's rank
  EXPECT_EQ(cols[3]->Rank(), 2);
  EXPECT_EQ(cols[1]->Rank(), 3);
  EXPECT_EQ(cols[2]->Rank(), 4);
  EXPECT_TRUE(cols[3]->IsRankStored());
  TITVColumnList order;
  cols.OrderedByRank(order, true);
  EXPECT_EQ(order, (TITVColumnList{cols[0], cols[3], cols[1], cols[2]}));
  EXPECT_EQ(cols[1]->Left(), 230);
  cols.MoveColumnToEnd(cols[2]);  // already last: nothing
  EXPECT_EQ(cols[2]->Rank(), 4);
  // Moving Date to the end gives it rank 5, which becomes the highest rank.
  cols.MoveColumnToEnd(cols[3]);
  EXPECT_EQ(cols[3]->Rank(), 5);
  EXPECT_EQ(cols.MaxRank(), 5);
  EXPECT_EQ(cols.LastColumnByRank(), cols[3]);
}

TEST_F(TreeView, DefaultsAndOptions) {
  TInteractiveTreeView v;
  EXPECT_EQ(v.HeaderHeight(), 18);
  EXPECT_EQ(v.RowHeight(), 18);
  EXPECT_EQ(v.RowIndent(), 20);
  EXPECT_TRUE(v.ShowRoot());
  EXPECT_TRUE(v.ReadOnly);
  EXPECT_EQ(v.Options(), 0);
  // The defaults: 18-pixel header and rows, 20-pixel indents, root shown, read-only, no options.
  EXPECT_EQ(v.ConnectorsColor(), clBtnShadow);
  EXPECT_EQ(v.GetSelectedCount(), 0);
  TFont f;
  f.Size = 12;
  v.SetHeaderFont(f);
  EXPECT_FALSE(v.HeaderParentFont());

  V->SetFocusedNode(alpha1);
  EXPECT_EQ(V->FocusedNode(), alpha1);
  V->SetOptions(ItoBit(itoMultiSelect));  // a change of multi-select drops the focus
  EXPECT_EQ(V->FocusedNode(), nullptr);
  V->SetFocusedNode(beta);
  V->SetOptions(ItoBit(itoMultiSelect) | ItoBit(itoGridLines));
  EXPECT_EQ(V->FocusedNode(), beta);
  V->SetShowRoot(false);
  EXPECT_TRUE(V->HasOption(itoHideRoot));

  V->SetBrowser(nullptr);
  EXPECT_EQ(V->FocusedNode(), nullptr);
  V->SetTopNode(alpha1);  // no browser, no top node
  EXPECT_EQ(V->TopNode(), nullptr);
  EXPECT_EQ(V->SortColumnIndex(), -1);
}

// ------------------------------------------------------------------ layout and painting

TEST_F(TreeView, PaintRegistersAreasOfEveryKind) {
  // The areas exist only after a paint; ordering follows registration, so rows[3] is the fourth
  // row from the top, alpha21.
  Paint();
  const auto rows = AreasOf(itvaRow);
  ASSERT_EQ(rows.size(), 11u);  // the rows down to the bottom, the last one cut
  EXPECT_EQ(rows[0]->Data, alpha);
  EXPECT_EQ(rows[3]->Data, alpha21);
  const auto buttons = AreasOf(itvaHeaderButton);
  ASSERT_EQ(buttons.size(), 4u);
  // Size's button starts where Name's 150 pixels end; all four columns are fixed width, so each
  // has a resize handle, and the columns end at 340, which leaves a filler.
  EXPECT_EQ(static_cast<TICCSquareArea*>(buttons[1])->Left, 150);
  EXPECT_EQ(buttons[1]->Data, V->Columns()[1]);
  EXPECT_EQ(AreasOf(itvaResize).size(), 4u);
  EXPECT_EQ(AreasOf(itvaHeaderFiller).size(), 1u);
  // Resize handles win over the buttons they overlap.
  EXPECT_EQ(V->AreaAt(150, 9)->Kind, itvaResize);
  EXPECT_EQ(V->AreaAt(120, 9)->Kind, itvaHeaderButton);
  // Expanders: alpha, alpha2, beta, charlie, charlie1 (golf is below the page).
  std::vector<TICCArea*> boxes;
  for (TICCArea* a : AreasOf(itvaExpander))
    if (dynamic_cast<TICCPlusMinusButton*>(a) != nullptr) boxes.push_back(a);
  ASSERT_EQ(boxes.size(), 5u);
  EXPECT_EQ(boxes[2]->Data, beta);
  // beta is folded and shows a plus; alpha is open and shows a minus.
  EXPECT_TRUE(static_cast<TICCPlusMinusButton*>(boxes[2])->ShowPlus);
  EXPECT_FALSE(static_cast<TICCPlusMinusButton*>(boxes[0])->ShowPlus);
  ASSERT_NE(V->VertScrollBar(), nullptr);
  // Max is the 17 shown rows; the page is 182 / 18 = 10 rows.
  EXPECT_EQ(V->VertScrollBar()->Max, 17);
  EXPECT_EQ(V->VertScrollBar()->PageSize, 10);
  EXPECT_EQ(V->HorzScrollBar(), nullptr);
}

TEST_F(TreeView, ClickOnThePlusMinusBoxToggles) {
  V->show();
  Paint();
  // beta's box sits at the connector, half an indent left of its text.
  TICCArea* box = V->AreaAt(10, RowY(7));
  ASSERT_NE(dynamic_cast<TICCPlusMinusButton*>(box), nullptr);
  Click(10, RowY(7));
  EXPECT_TRUE(beta->Expanded);
  Paint();
  Click(10, RowY(7));
  EXPECT_FALSE(beta->Expanded);
  // The rest of the indent toggles too; the row itself only focuses.
  Paint();
  // x 2 is in the expander area that covers the root's indent, 0 to 20; x 100 falls on the Name
  // cell, which only focuses.
  Click(2, RowY(7));
  EXPECT_TRUE(beta->Expanded);
  Paint();
  Click(100, RowY(7));
  EXPECT_TRUE(beta->Expanded);
  EXPECT_EQ(V->FocusedNode(), beta);
}

TEST_F(TreeView, VerticalBarOnlyWhenRowsPassThePage) {
  // 17 rows of 18 pixels below the header fill 324 pixels exactly.
  V->resize(W, 18 + 17 * 18);
  Paint();
  EXPECT_EQ(V->VertScrollBar(), nullptr);
  V->resize(W, 18 + 17 * 18 - 1);
  Paint();
  ASSERT_NE(V->VertScrollBar(), nullptr);
  EXPECT_EQ(V->VertScrollBar()->PageSize, 16);
  EXPECT_EQ(V->VertScrollBar()->Left, W - ScrollBarSize);

  // No browser: header and empty rows, no bar.
  V->SetBrowser(nullptr);
  Paint();
  EXPECT_EQ(V->VertScrollBar(), nullptr);
  EXPECT_EQ(AreasOf(itvaHeaderButton).size(), 4u);
  EXPECT_TRUE(AreasOf(itvaRow).empty());
  // No columns: no header even when it is visible; one cell spans the row.
  TInteractiveTreeView plain;
  plain.resize(200, 100);
  plain.SetBrowser(&B);
  plain.PaintToImage();
  EXPECT_FALSE(plain.HeaderShown());
  // Without a header the first row starts at 0, and 17 rows in 100 pixels need a bar, so the cell
  // ends at the bar.
  EXPECT_EQ(plain.GetCellRect(alpha, 0), (TRect{0, 0, 200 - ScrollBarSize, 18}));
}

TEST_F(TreeView, DestroyedWhileItsScrollBarIsHeld) {
  V->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(V.get()));
  Paint();
  ASSERT_NE(V->VertScrollBar(), nullptr);
  QTest::mousePress(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(W - 8, 18 + ScrollBarSize + 4));  // the thumb
  ASSERT_EQ(V->CapturedArea(), V->VertScrollBar());
  V.reset();  // the bar is freed once
}

TEST_F(TreeView, HorizontalBarScrollsColumnsAndClamps) {
  // 150 + 50 + 60 + 200 = 460 pixels against 400 − ScrollBarSize; Max is 460 + 1.
  V->Columns()[3]->SetWidth(200);  // 460 pixels of columns in 383
  Paint();
  ASSERT_NE(V->HorzScrollBar(), nullptr);
  EXPECT_EQ(V->HorzScrollBar()->PageSize, W - ScrollBarSize);
  EXPECT_EQ(V->HorzScrollBar()->Max, 461);
  V->HorzScrollBar()->ScrollForward(40);
  Paint();
  // After scrolling 40, Size starts at 150 − 40 = 110.
  EXPECT_EQ(V->Columns()[1]->Left(), 110);
  // A column scrolled half out still shows its part; the page shrank by the bar.
  EXPECT_EQ(static_cast<TICCSquareArea*>(AreasOf(itvaHeaderButton)[0])->Left, -40);
  EXPECT_EQ(V->GetPageRowCount(), (H - 18 - ScrollBarSize) / 18);
  V->Columns()[3]->SetWidth(80);
  // Date back at 80 makes the total 340, which no longer reaches 40 plus the page, so the clamp
  // moves back to 0.
  V->ClampHorizontalScroll();
  EXPECT_EQ(V->HorzScrollBar()->Position, 0);
}

TEST_F(TreeView, GeometryFunctions) {
  V->SetImages(new TImageList(16, 16, V.get()));
  Paint();
  EXPECT_EQ(V->GetPageRowCount(), 10);
  // alpha21 is row 3: 18 + 3 × 18 = 72 to 90; Kind spans 200 to 260; index 9 is no column and
  // gives an empty rect.
  EXPECT_EQ(V->GetCellRect(alpha21, 2), (TRect{200, 18 + 3 * 18, 260, 18 + 4 * 18}));
  EXPECT_EQ(V->GetCellRect(alpha21, 9), TRect{});
  EXPECT_EQ(V->GetCellRect(beta1, 2).Top, 18);  // not a row: counted as row 0
  // Text of column 0: level 2 × 20 + the root's own indent; images only when the cell has one.
  EXPECT_EQ(V->GetCellTextRect(alpha21, 0), (TRect{60, 72, 150, 90}));
  alpha21->ImageIndex = 0;
  // An image index adds the 16-pixel image plus 4, so 60 becomes 80.
  EXPECT_EQ(V->GetCellTextRect(alpha21, 0).Left, 80);
  delete V->Images();  // a list that goes away leaves the view without images
  EXPECT_EQ(V->Images(), nullptr);
  EXPECT_EQ(V->GetCellTextRect(alpha21, 0).Left, 60);
  EXPECT_FALSE(Paint().isNull());
  EXPECT_EQ(V->GetNodeAtY(10), nullptr);  // header
  EXPECT_EQ(V->GetNodeAtY(RowY(4)), alpha22);
  // RowY(4) falls on alpha22; RowY(20) is past the last row.
  EXPECT_EQ(V->GetNodeAtY(RowY(20)), nullptr);

  // charlie12 is row 11; with a 10-row page the top becomes row 2, alpha2. alpha1, row 1, is above
  // it, so it becomes the top row, and the next paint moves the bar to 1.
  V->MakeNodeVisible(charlie12);  // row 11 becomes the last row of the page
  EXPECT_EQ(V->TopNode(), alpha2);
  V->MakeNodeVisible(alpha1);
  EXPECT_EQ(V->TopNode(), alpha1);
  Paint();
  EXPECT_EQ(V->VertScrollBar()->Position, 1);
  EXPECT_EQ(V->GetNodeAtY(RowY(0)), alpha1);
  // Folding the branch of the top row away shows the first row at the top.
  alpha->Expanded = false;
  V->InvalidateContent();
  Paint();
  EXPECT_EQ(V->TopNode(), alpha);
}

TEST_F(TreeView, PixelsOfShadingSelectionAndFocusRectangle) {
  // x 3 lies in the first indent, painted with the shaded view colour: y 21 is in row 0, y 39 in
  // row 1 (odd, shaded), y 57 in row 2.
  V->SetGridRowShading(true);
  QImage img = Paint();
  const TColor window = ColorToRGB(clWindow);
  EXPECT_EQ(PixelColor(img, 3, 21), window);  // row 0
  EXPECT_EQ(PixelColor(img, 3, 39), ColorToRGB(ChangeLightness(clWindow, -0.02)));  // row 1, odd
  EXPECT_EQ(PixelColor(img, 3, 57), window);

  // A focused node while the control has no focus: the faded selection behind its text.
  V->SetGridRowShading(false);
  V->SetFocusedNode(alpha1);
  img = Paint();
  // (42, 38) lies inside the selection box behind alpha1's text in row 1.
  EXPECT_EQ(PixelColor(img, 42, 38), ColorToRGB(BlendColors(clHighlight, clWindow, 0.75)));

  ShowActive();
  img = Paint();
  EXPECT_EQ(PixelColor(img, 42, 38), ColorToRGB(clHighlight));
  // No focused node: the first row gets a dotted focus rectangle.
  EXPECT_EQ(PixelColor(img, 20, 18), window);
  V->SetFocusedNode(nullptr);
  img = Paint();
  EXPECT_EQ(PixelColor(img, 20, 18), ColorToRGB(window ^ 0x808080));
  EXPECT_EQ(PixelColor(img, 21, 18), window);
  SaveScreenshot(img, "tree_view_focus");
}

TEST_F(TreeView, BulkChangesRepaintOnce) {
  V->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(V.get()));
  // Waits for the first paint and drains the pending events, so only the paint caused by the bulk
  // changes is counted.
  ASSERT_TRUE(QTest::qWaitFor([&] { return V->PaintCount > 0; }, 10000));
  QCoreApplication::processEvents();
  const int before = V->PaintCount;
  V->BeginUpdate();
  for (int i = 0; i < 1000; ++i) {
    V->Columns()[1]->SetCaption(u"Size " + IntToStr(i));
    V->SetFocusedNode(All[static_cast<size_t>(i % All.size())]);
  }
  V->EndUpdate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return V->PaintCount > before; }, 10000));
  QCoreApplication::processEvents();
  EXPECT_EQ(V->PaintCount, before + 1);
}

TEST_F(TreeView, Screenshot) {
  // Grid lines, row shading, a multi-row selection from alpha21 to charlie and a descending sort,
  // for a screenshot to look at.
  V->SetOptions(ItoBit(itoGridLines) | ItoBit(itoGridRowShading) | ItoBit(itoMultiSelect));
  V->resize(W, 18 + 18 * 18);
  ShowActive();
  V->SetFocusedNode(alpha21);
  V->ExtendSelectionTo(charlie);
  V->SortByColumn(1, sdDescending);
  const QImage img = Paint();
  EXPECT_TRUE(SaveScreenshot(img, "tree_view"));
}

// ------------------------------------------------------------------ selection and keys

TEST_F(TreeView, CtrlAndShiftClicksSelect) {
  // Each click in the Name column selects; the Ctrl and Shift clicks below also change the
  // selection.
  V->SetOptions(ItoBit(itoMultiSelect));
  int changes = 0;
  V->OnSelectionChanged = [&](QObject*) { ++changes; };
  V->show();
  Paint();
  Click(100, RowY(1));  // alpha1
  EXPECT_EQ(V->FocusedNode(), alpha1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(V->Clicks, 1);
  Paint();
  Click(100, RowY(4), Qt::ControlModifier);  // adds alpha22
  EXPECT_TRUE(alpha1->Selected);
  EXPECT_TRUE(alpha22->Selected);
  EXPECT_EQ(V->FocusedNode(), alpha22);
  Paint();
  Click(100, RowY(1), Qt::ControlModifier);  // toggles alpha1 off, focus stays
  EXPECT_FALSE(alpha1->Selected);
  EXPECT_EQ(V->FocusedNode(), alpha22);
  EXPECT_EQ(changes, 3);
  Paint();
  // Shift extends from the focused alpha22 (row 4) to bravo (row 6): alpha22, alpha3 and bravo.
  Click(100, RowY(6), Qt::ShiftModifier);  // exactly alpha22..bravo
  EXPECT_EQ(V->GetSelectedCount(), 3);
  EXPECT_TRUE(alpha3->Selected && bravo->Selected && alpha22->Selected);
  Paint();
  Click(100, RowY(0), Qt::ControlModifier);
  Paint();
  // Ctrl+Shift from alpha (row 0) to charlie (row 8) adds those nine rows to the selection.
  Click(100, RowY(8), Qt::ShiftModifier | Qt::ControlModifier);  // adds alpha..charlie
  EXPECT_EQ(V->GetSelectedCount(), 9);
  EXPECT_EQ(V->FocusedNode(), charlie);
}

// Shift+Down moves the focus and extends the selection without firing OnSelectionChanged; a plain
// Down fires once and leaves one node selected.
TEST_F(TreeView, KeysMoveFocusAndExtendWithoutEvents) {
  V->SetOptions(ItoBit(itoMultiSelect));
  int changes = 0;
  V->OnSelectionChanged = [&](QObject*) { ++changes; };
  ShowActive();
  V->SetFocusedNode(alpha1);
  changes = 0;
  QTest::keyClick(V.get(), Qt::Key_Down, Qt::ShiftModifier);
  QTest::keyClick(V.get(), Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(V->FocusedNode(), alpha21);
  EXPECT_EQ(V->GetSelectedCount(), 3);
  QTest::keyClick(V.get(), Qt::Key_Down);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(V->GetSelectedCount(), 1);

  // Page keys: a page of 10 rows moves 9; from row 3 Page Up goes to row 0.
  QTest::keyClick(V.get(), Qt::Key_PageUp);
  EXPECT_EQ(V->FocusedNode(), alpha);
  V->SetFocusedNode(alpha21);
  QTest::keyClick(V.get(), Qt::Key_PageDown);
  // PageDown from row 3 with a 10-row page lands on row 13, delta, and the top moves to row 4,
  // alpha22, so delta is the last row of the page.
  EXPECT_EQ(V->FocusedNode(), delta);  // row 3 + 9 + 1
  EXPECT_EQ(V->TopNode(), alpha22);
  QTest::keyClick(V.get(), Qt::Key_End);
  QTest::keyClick(V.get(), Qt::Key_PageDown);
  EXPECT_EQ(V->FocusedNode(), golf);  // the last row stays
  QTest::keyClick(V.get(), Qt::Key_Home);
  EXPECT_EQ(V->FocusedNode(), alpha);

  // Left folds, then climbs; Right unfolds, then descends.
  V->SetFocusedNode(alpha21);
  QTest::keyClick(V.get(), Qt::Key_Left);
  EXPECT_EQ(V->FocusedNode(), alpha2);
  QTest::keyClick(V.get(), Qt::Key_Left);
  EXPECT_FALSE(alpha2->Expanded);
  QTest::keyClick(V.get(), Qt::Key_Right);
  EXPECT_TRUE(alpha2->Expanded);
  QTest::keyClick(V.get(), Qt::Key_Right);
  EXPECT_EQ(V->FocusedNode(), alpha21);
  V->SetFocusedNode(charlie);
  // Keypad slash folds the focused branch with all its sub-branches; keypad asterisk unfolds them
  // again.
  QTest::keyClick(V.get(), Qt::Key_Slash, Qt::KeypadModifier);
  EXPECT_FALSE(charlie->Expanded || charlie1->Expanded);
  QTest::keyClick(V.get(), Qt::Key_Asterisk, Qt::KeypadModifier);
  EXPECT_TRUE(charlie->Expanded && charlie1->Expanded);
  QTest::keyClick(V.get(), Qt::Key_Asterisk, Qt::KeypadModifier | Qt::AltModifier);  // alpha is open: fold all
  EXPECT_FALSE(alpha->Expanded || charlie->Expanded || charlie1->Expanded);
  QTest::keyClick(V.get(), Qt::Key_A, Qt::ControlModifier);
  // Ctrl+A selects all 20 nodes, folded ones too.
  EXPECT_EQ(V->GetSelectedCount(), 20);
}

// A focus change asked for inside the selection handler only takes effect once the handler has
// returned, then fires the handler a second time, and alpha1 ends unselected.
TEST_F(TreeView, FocusChangedInsideTheSelectionEventWaitsForItsEnd) {
  std::vector<TTreeNode> seen;
  V->OnSelectionChanged = [&](QObject*) {
    seen.push_back(V->FocusedNode());
    if (V->FocusedNode() == alpha1) {
      V->SetFocusedNode(delta);
      EXPECT_EQ(V->FocusedNode(), alpha1);  // not yet
    }
  };
  V->SetFocusedNode(alpha1);
  EXPECT_EQ(V->FocusedNode(), alpha1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return V->FocusedNode() == delta; }, 10000));
  EXPECT_EQ(seen, (std::vector<TTreeNode>{alpha1, delta}));
  EXPECT_FALSE(alpha1->Selected);
}

TEST_F(TreeView, HotTrackingAndLongClickEdit) {
  V->SetOptions(ItoBit(itoHotTrack));
  V->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(V.get()));
  Paint();
  QTest::mouseMove(V.get(), QPoint(100, RowY(2)));
  EXPECT_EQ(V->HotNode(), alpha2);
  // Moving over the vertical bar or leaving the control clears the hot node.
  QTest::mouseMove(V.get(), QPoint(W - 5, RowY(2)));  // over the vertical bar
  EXPECT_EQ(V->HotNode(), nullptr);
  QTest::mouseMove(V.get(), QPoint(100, RowY(3)));
  V->ControlMouseLeave();
  EXPECT_EQ(V->HotNode(), nullptr);

  // A long click edits the column under the mouse, or the first one when it is read-only.
  Editable();
  V->Columns()[2]->ReadOnly = true;
  Paint();
  // x 170 lies in Size (150 to 200). The press is held 300 ms on the manual clock before the
  // release, which opens an editor on that column.
  QTest::mousePress(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(170, RowY(1)));
  Clock.Clock->Advance(300);
  QTest::mouseRelease(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(170, RowY(1)));
  ASSERT_TRUE(V->IsEditing());
  EXPECT_EQ(V->CellEditor()->ColumnIndex, 1);
  V->EndEdit();
  Paint();
  // x 230 lies in Kind, which is read-only, so the long click edits column 0 instead.
  QTest::mousePress(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(230, RowY(1)));
  Clock.Clock->Advance(300);
  QTest::mouseRelease(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(230, RowY(1)));
  ASSERT_TRUE(V->IsEditing());
  EXPECT_EQ(V->CellEditor()->ColumnIndex, 0);
  V->EndEdit();
}

// Type-ahead searches among the focused node's siblings. After a 2-second pause each key starts
// again and moves to the next match, wrapping around; keys 100 ms apart build one prefix, case
// ignored.
TEST_F(TreeView, TypeAheadSearchesTheSiblings) {
  V->SetFocusedNode(alpha);
  V->KeyPress(u'b');
  EXPECT_EQ(V->FocusedNode(), bravo);
  Clock.Clock->Advance(2000);
  V->KeyPress(u'b');
  EXPECT_EQ(V->FocusedNode(), beta);
  Clock.Clock->Advance(2000);
  V->KeyPress(u'b');
  EXPECT_EQ(V->FocusedNode(), bravo);  // cycles
  Clock.Clock->Advance(2000);
  V->KeyPress(u'B');
  Clock.Clock->Advance(100);
  V->KeyPress(u'e');  // "be" beats "br"
  EXPECT_EQ(V->FocusedNode(), beta);
  Clock.Clock->Advance(2000);
  V->SetFocusedNode(alpha21);
  V->KeyPress(u'c');  // only the siblings of the start are searched
  EXPECT_EQ(V->FocusedNode(), alpha21);
  V->SortByColumn(1, sdAscending);  // sorted by a column: its text is searched
  V->SetFocusedNode(alpha);
  Clock.Clock->Advance(2000);
  // Sorted by Size, the search reads the Size texts: "16" is delta's creation number.
  V->KeyPress(u'1');
  Clock.Clock->Advance(100);
  V->KeyPress(u'6');
  EXPECT_EQ(V->FocusedNode(), delta);
}

TEST_F(TreeView, CopyMenuAndCopiedText) {
  auto previous = SetClipboard(std::make_unique<TQtObjectClipboard>());
  V->SetOptions(ItoBit(itoMultiSelect));
  alpha1->Caption = u"al \"one\"";
  V->SetFocusedNode(alpha1);
  beta->Selected = beta1->Selected = true;  // beta1 is in a folded branch
  V->Columns()[2]->SetVisible(false);
  // Each selected, shown node gives one line: its visible columns' text quoted, with inner quotes
  // doubled, joined by tabs, and lines joined by CRLF. Kind is hidden and beta1 is inside folded
  // beta, so only alpha1 and beta appear.
  const String lines = u"\"al \"\"one\"\"\"\t\"2\"\t\"03/01/2021\"\r\n\"beta\"\t\"8\"\t\"09/01/2021\"";
  EXPECT_EQ(V->SelectedLinesText(), lines);
  QMenu* menu = V->GetPopupMenu();
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_FALSE(menu->actions()[1]->isEnabled());  // no press on a column yet

  V->show();
  Paint();
  QTest::mouseClick(V.get(), Qt::RightButton, Qt::NoModifier, QPoint(170, RowY(1)));  // Size of alpha1
  EXPECT_EQ(V->MouseDownColumnIndex(), 1);
  // The right click lands on Size of a selected row: it sets the column pressed and keeps the
  // three selected nodes.
  EXPECT_EQ(V->GetSelectedCount(), 3);  // a right click on a selected row keeps the selection
  menu = V->GetPopupMenu();
  EXPECT_EQ(menu->actions()[1]->text(), ToQString(TInteractiveTreeView::CopyLinesCaption()));
  menu->actions()[0]->trigger();
  // The first action copies the pressed cell, alpha1's size; the second copies the lines above.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("2"));
  menu->actions()[1]->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), ToQString(lines));
  menu->hide();
  SetClipboard(std::move(previous));
}

TEST_F(TreeView, CutMarksGreyTheTextAndCallBack) {
  // Ctrl+X cuts, Escape clears the cut mark, Shift+Delete cuts again; each of the three fires
  // OnAfterCutAction.
  V->SetOptions(ItoBit(itoAllowCut) | ItoBit(itoMultiSelect));
  int actions = 0;
  V->OnAfterCutAction = [&](QObject*) { ++actions; };
  V->SetFocusedNode(alpha1);
  V->KeyDown(Qt::Key_X, Qt::ControlModifier);
  EXPECT_TRUE(alpha1->Cut);
  V->KeyDown(Qt::Key_Escape, Qt::NoModifier);
  EXPECT_FALSE(alpha1->Cut);
  V->KeyDown(Qt::Key_Delete, Qt::ShiftModifier);
  EXPECT_TRUE(alpha1->Cut);
  EXPECT_EQ(actions, 3);
}

// ------------------------------------------------------------------ header

TEST_F(TreeView, HeaderClickSortsAndToggles) {
  V->show();
  Paint();
  Click(170, 9);  // Size
  EXPECT_EQ(V->SortColumnIndex(), 1);
  EXPECT_EQ(V->SortDirection(), sdAscending);
  // Captions(nullptr) gives the root order: sorted by size ascending alpha (1) comes first;
  // descending, golf (19) does.
  EXPECT_EQ(B.Captions(nullptr).front(), u"alpha");
  Paint();
  Click(170, 9);
  EXPECT_EQ(V->SortDirection(), sdDescending);
  EXPECT_EQ(B.Captions(nullptr).front(), u"golf");
  V->Columns()[2]->SetSortKind(iskNoSort);
  Paint();
  Click(230, 9);
  EXPECT_EQ(V->SortColumnIndex(), 1);  // a column without sort ignores clicks
}

TEST_F(TreeView, ColumnDragMovesRanks) {
  TITVColumns& cols = V->Columns();
  V->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(V.get()));
  Paint();
  // A press on Date's header (260 to 340) makes a drag form, which shows once the mouse moves;
  // releasing at 160, before Size, gives Date rank 2.
  QTest::mousePress(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 9));  // Date
  ASSERT_NE(V->DragForm(), nullptr);
  QTest::mouseMove(V.get(), QPoint(200, 9));
  EXPECT_TRUE(V->DragForm()->isVisible());
  QTest::mouseRelease(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(160, 9));  // before Size
  EXPECT_EQ(V->DragForm(), nullptr);
  TITVColumnList order;
  cols.OrderedByRank(order, true);
  EXPECT_EQ(order, (TITVColumnList{cols[0], cols[3], cols[1], cols[2]}));

  // The first column does not move; a drop on itself changes nothing.
  Paint();
  QTest::mousePress(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 9));
  EXPECT_EQ(V->DragForm(), nullptr);
  QTest::mouseRelease(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 9));
  Paint();
  // Date now spans 150 to 230; dropping it back onto itself keeps its rank 2.
  QTest::mousePress(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(190, 9));  // Date, now second
  QTest::mouseMove(V.get(), QPoint(180, 9));
  QTest::mouseRelease(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(180, 9));
  cols.OrderedByRank(order, true);
  EXPECT_EQ(order, (TITVColumnList{cols[0], cols[3], cols[1], cols[2]}));
  EXPECT_EQ(cols[3]->Rank(), 2);
}

TEST_F(TreeView, ResizeHandleMenuAndCustomWidth) {
  std::vector<TITVColumn*> resized;
  V->OnColumnResize = [&](TITVColumn* c) { resized.push_back(c); };
  V->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(V.get()));
  Paint();
  // The handle at Name's right edge, x 150, dragged 30 pixels right makes Name 180 wide and
  // reports Name through OnColumnResize.
  QTest::mousePress(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(150, 9));
  QTest::mouseMove(V.get(), QPoint(180, 9));
  QTest::mouseRelease(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(180, 9));
  EXPECT_EQ(V->Columns()[0]->Width(), 180);
  ASSERT_FALSE(resized.empty());
  EXPECT_EQ(resized.back(), V->Columns()[0]);
  Paint();
  QTest::mousePress(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(180, 9));
  QTest::mouseMove(V.get(), QPoint(0, 9));  // never below 0
  QTest::mouseRelease(V.get(), Qt::LeftButton, Qt::NoModifier, QPoint(0, 9));
  EXPECT_EQ(V->Columns()[0]->Width(), 0);
  V->Columns()[0]->SetWidth(150);

  // The custom width asks; a text that is no number keeps the width.
  std::vector<String> asked;
  String answer = u"120";
  // InputQuery is a static hook; the test answers each prompt and records caption, prompt and
  // starting value, then clears the hook.
  TInteractiveTreeView::InputQuery = [&](const String& caption, const String& prompt, String& value) {
    asked = {caption, prompt, value};
    value = answer;
    return true;
  };
  V->ColumnCustomWidth(V->Columns()[1]);
  EXPECT_EQ(asked, (std::vector<String>{u"Custom Width", u"Enter width in pixels", u"50"}));
  EXPECT_EQ(V->Columns()[1]->Width(), 120);
  answer = u"wide";
  V->ColumnCustomWidth(V->Columns()[1]);
  EXPECT_EQ(V->Columns()[1]->Width(), 120);
  TInteractiveTreeView::InputQuery = nullptr;
  V->ColumnMinWidth(V->Columns()[1]);
  EXPECT_EQ(V->Columns()[1]->Width(), 0);
  // The best width fits the widest text of the column.
  const int32_t best = V->GetBestColumnWidth(0);
  EXPECT_GT(best, 60);
  EXPECT_LT(best, 150);
  EXPECT_EQ(V->Columns()[0]->Width(), 150);  // measuring changes nothing
}

TEST_F(TreeView, RightClickOnTheHeaderWhileEditingShowsNoMenu) {
  Editable();
  ShowActive();
  Paint();
  QTest::mouseClick(V.get(), Qt::RightButton, Qt::NoModifier, QPoint(170, 9));
  ASSERT_NE(V->ChosenMenu(), nullptr);
  // The header's right-click menu has four entries: the first is disabled and Size's entry is
  // checked; triggering Size's entry hides that column.
  EXPECT_EQ(V->ChosenMenu()->actions().size(), 4);
  EXPECT_FALSE(V->ChosenMenu()->actions()[0]->isEnabled());
  EXPECT_TRUE(V->ChosenMenu()->actions()[1]->isChecked());
  V->ChosenMenu()->actions()[1]->trigger();  // hides Size
  EXPECT_FALSE(V->Columns()[1]->Visible());
  V->ChosenMenu()->close();
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, 10000));
  V->SetFocusedNode(alpha1);
  V->EditCell(0);
  ASSERT_TRUE(V->IsEditing());
  Paint();
  // With a cell editor open, a right click on the header shows no menu and opens no popup.
  QTest::mouseClick(V.get(), Qt::RightButton, Qt::NoModifier, QPoint(170, 9));
  EXPECT_EQ(V->ChosenMenu(), nullptr);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// ------------------------------------------------------------------ editing

TEST_F(TreeView, ReadOnlyViewOpensNoEditor) {
  ShowActive();
  V->SetFocusedNode(alpha1);
  // F2 opens nothing on a read-only view, nor once DoEditing refuses; no line edit is created.
  QTest::keyClick(V.get(), Qt::Key_F2);
  EXPECT_FALSE(V->IsEditing());
  Editable();
  V->AllowEditing = false;  // DoEditing refuses
  QTest::keyClick(V.get(), Qt::Key_F2);
  EXPECT_FALSE(V->IsEditing());
  EXPECT_TRUE(V->findChildren<QLineEdit*>().isEmpty());
}

TEST_F(TreeView, TextEditorEnterEscAndTab) {
  Editable();
  ShowActive();
  V->SetFocusedNode(alpha1);
  QTest::keyClick(V.get(), Qt::Key_F2);
  auto* edit = EditControl<QLineEdit>();
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), QStringLiteral("alpha1"));
  // The text editor covers exactly the cell's text rect.
  EXPECT_EQ(TRect::FromQRect(edit->geometry()), V->GetCellTextRect(alpha1, 0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return edit->hasFocus(); }, 10000));
  // Return with the text unchanged closes the editor without an edit event.
  QTest::keyClick(edit, Qt::Key_Return);  // no change
  EXPECT_FALSE(V->IsEditing());
  EXPECT_EQ(V->Edited, 0);

  QTest::keyClick(V.get(), Qt::Key_F2);
  edit = EditControl<QLineEdit>();
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return edit->hasFocus(); }, 10000));
  QTest::keyClicks(edit, "renamed");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_FALSE(V->IsEditing());
  EXPECT_EQ(alpha1->Caption, u"renamed");
  EXPECT_EQ(V->Edited, 1);

  QTest::keyClick(V.get(), Qt::Key_F2);
  edit = EditControl<QLineEdit>();
  ASSERT_NE(edit, nullptr);
  QTest::keyClicks(edit, "dropped");
  // Escape drops the typed text, and the caption and edit count stay as they were.
  QTest::keyClick(edit, Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !V->IsEditing(); }, 10000));
  EXPECT_EQ(alpha1->Caption, u"renamed");
  EXPECT_EQ(V->Edited, 1);

  // Tab goes to the next editable column, then to the next row's first one.
  V->Columns()[0]->ReadOnly = true;
  V->Columns()[2]->ReadOnly = true;
  V->EditCell(1);
  TITVCellEditor* first = V->CellEditor();
  ASSERT_NE(first, nullptr);
  QTest::keyClick(EditControl<QWidget>(), Qt::Key_Tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return V->CellEditor() != nullptr && V->CellEditor()->ColumnIndex == 3; }, 10000));
  QTest::keyClick(EditControl<QWidget>(), Qt::Key_Tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return V->FocusedNode() == alpha2; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return V->CellEditor() != nullptr && V->CellEditor()->ColumnIndex == 1; }, 10000));
  QTest::keyClick(EditControl<QWidget>(), Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return V->FocusedNode() == alpha1 && V->CellEditor() != nullptr; }, 10000));
  EXPECT_EQ(V->CellEditor()->ColumnIndex, 3);

  // Tab on the last editable cell of the last row opens the same cell again.
  V->EndEdit();
  V->SetFocusedNode(golf);
  V->EditCell(3);
  ASSERT_TRUE(V->IsEditing());
  QTest::keyClick(EditControl<QWidget>(), Qt::Key_Tab);
  QTest::qWait(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return V->CellEditor() != nullptr && V->CellEditor()->Control != nullptr; }, 10000));
  EXPECT_EQ(V->FocusedNode(), golf);
  EXPECT_EQ(V->CellEditor()->ColumnIndex, 3);
  EXPECT_EQ(V->Edited, 1);
}

TEST_F(TreeView, EachEditorClosesOnEnterAndEscWithoutWriting) {
  Editable();
  ShowActive();
  V->SetFocusedNode(alpha1);
  // Name gets the text editor, Kind (which has items) a combo, and Date (a date sort kind) a date
  // editor; Return without a change and Escape both close each of them without writing.
  const std::vector<std::pair<int32_t, TITVCellEditorClass>> editors{
      {0, CellEditorClassOf<TITVTextCellEditor>()},
      {2, CellEditorClassOf<TITVTextComboEditor>()},
      {3, CellEditorClassOf<TITVDateEditor>()}};
  for (const auto& [column, cls] : editors) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
      V->EditCell(column);
      ASSERT_TRUE(V->IsEditing()) << column;
      EXPECT_EQ(V->CellEditor()->EditorClass, cls) << column;
      QWidget* control = V->CellEditor()->Control;
      ASSERT_TRUE(QTest::qWaitFor([&] { return control->hasFocus(); }, 10000)) << column;
      QTest::keyClick(control, key);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !V->IsEditing(); }, 10000)) << column << " " << key;
    }
  }
  EXPECT_EQ(V->Edited, 0);
  EXPECT_EQ(alpha1->Caption, u"alpha1");
  EXPECT_EQ(alpha1->SubItems->Get(1), u"file");
  EXPECT_EQ(alpha1->SubItems->Get(2), u"03/01/2021");
}

TEST_F(TreeView, ComboEditorListsAForeignValueFirst) {
  Editable();
  ShowActive();
  // "link" is not among Kind's items, so the combo lists it first and selects it; index 2 is then
  // "folder", which Return writes.
  alpha1->SubItems->Put(1, u"link");
  V->SetFocusedNode(alpha1);
  V->EditCell(2);
  auto* combo = EditControl<TFastComboBox>();
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->Items().Count(), 3);
  EXPECT_EQ(combo->Items().Get(0), u"link");
  EXPECT_EQ(combo->ItemIndex(), 0);
  combo->SetItemIndex(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return combo->hasFocus(); }, 10000));
  QTest::keyClick(combo, Qt::Key_Return);
  EXPECT_FALSE(V->IsEditing());
  EXPECT_EQ(alpha1->SubItems->Get(1), u"folder");
  EXPECT_EQ(V->Edited, 1);
}

TEST_F(TreeView, DateEditorKeepsTextItDidNotChange) {
  Editable();
  ShowActive();
  // "unknown" is not a date: the editor reports empty text, and closing without a change keeps the
  // cell's old text.
  alpha1->SubItems->Put(2, u"unknown");
  V->SetFocusedNode(alpha1);
  V->EditCell(3);
  auto* date = EditControl<QDateEdit>();
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(V->CellEditor()->GetText(), u"");
  V->TakeFocus();  // leaving applies, but nothing was changed
  ASSERT_TRUE(QTest::qWaitFor([&] { return !V->IsEditing(); }, 10000));
  EXPECT_EQ(alpha1->SubItems->Get(2), u"unknown");
  EXPECT_EQ(V->Edited, 0);

  V->EditCell(3);
  date = EditControl<QDateEdit>();
  ASSERT_NE(date, nullptr);
  date->setDate(QDate(2024, 2, 29));
  V->ApplyAndEndEdit();
  // An edited date is written back day/month/year, as the other dates are stored.
  EXPECT_EQ(alpha1->SubItems->Get(2), u"29/02/2024");
  // A date cell opens on its date.
  V->EditCell(3);
  date = EditControl<QDateEdit>();
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(date->date(), QDate(2024, 2, 29));
  V->EndEdit();
}

// A browser that tells (or not) when its rows change, and counts how often a
// view collects them.
class TVersionedBrowser : public TMemoryTreeBrowser {
 public:
  uint64_t Version = 0;
  int Collected = 0;
  uint64_t VisibleNodesVersion() override { return Version; }
  void GetVisibleNodes(TTreeNodeList& nodes) override {
    ++Collected;
    TMemoryTreeBrowser::GetVisibleNodes(nodes);
  }
};

TEST(TreeViewRows, KeptBetweenPaintsWhileTheBrowsersVersionStays) {
  EnsureQtApp();
  TVersionedBrowser b;
  Node* parent = b.Add(nullptr, u"parent");
  b.Add(parent, u"child");
  for (int i = 0; i < 20; ++i) b.Add(nullptr, u"row " + IntToStr(i));
  TInteractiveTreeView v;
  v.resize(W, H);
  v.SetBrowser(&b);
  auto repaint = [&] {
    v.InvalidateContent();
    return v.PaintToImage();
  };
  // Without a version the rows are collected before every paint.
  repaint();
  repaint();
  EXPECT_EQ(b.Collected, 2);
  EXPECT_EQ(v.VisibleNodes().size(), 21u);

  b.Version = 7;
  // With version 7 the first paint collects and the second does not, and both images are equal.
  const QImage first = repaint();
  EXPECT_EQ(b.Collected, 3);
  const QImage again = repaint();
  EXPECT_EQ(b.Collected, 3);
  EXPECT_EQ(again, first);
  // A node of its own on top with the version moved: collected again, shown.
  v.SetTopNode(b.Roots()[5].get());
  b.Add(nullptr, u"added");
  ++b.Version;
  repaint();
  EXPECT_EQ(b.Collected, 4);
  EXPECT_EQ(v.VisibleNodes().size(), 22u);
  EXPECT_EQ(v.RowIndexOf(v.TopNode()), 5);
  // The view's own expanding collects the rows at once, whatever the version.
  v.SetFocusedNode(parent);
  // Expanding from the view collects at the next paint even though the version did not move.
  v.KeyDown(Qt::Key_Plus, Qt::KeypadModifier);
  EXPECT_TRUE(parent->Expanded);
  repaint();
  EXPECT_EQ(b.Collected, 5);
  EXPECT_EQ(v.VisibleNodes().size(), 23u);
  // A new browser with the same version number is collected all the same.
  TVersionedBrowser other;
  other.Version = b.Version;
  other.Add(nullptr, u"only");
  v.SetBrowser(&other);
  repaint();
  EXPECT_EQ(other.Collected, 1);
  EXPECT_EQ(v.VisibleNodes().size(), 1u);
}

}  // namespace
}  // namespace olvarn
