/*
 * Tests for TIVirtualGrid, a flat grid whose rows are lines with one text cell per column. The
 * fixture makes a fresh grid with three text columns for each test, and Fill gives every cell a
 * text that names its row and column. Each test changes the grid through its public calls and then
 * checks the results. Some results come from the lines, some from the events fired while painting
 * to an image, and some from the pixels of that image. Two tests also save their image as a
 * screenshot.
 */
#include "ui/controls/virtual_grid.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/format.h"
#include "ui/controls/test_support/control_test_support.h"

namespace olvarn {
namespace {

class VirtualGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object has to exist before any widget is made, so this runs before the grid
    // is created.
    EnsureQtApp();
    Grid = std::make_unique<TIVirtualGrid>();
    for (const char16_t* caption : {u"Name", u"Size", u"Kind"})
      Grid->Columns().AddColumn(caption, taLeftJustify, iskText);
    Grid->resize(320, 120);
  }
  // Sets the row count, then writes "r<row>c<col>" into each of the three cells; for example, row
  // 1, column 2 holds "r1c2", which later tests look for.
  void Fill(int rows) {
    Grid->SetRowCount(rows);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < 3; ++c) Grid->Lines()[r]->SetCellText(c, u"r" + IntToStr(r) + u"c" + IntToStr(c));
  }
  TIVGColumn* Column(int i) { return Grid->GridColumn(i); }
  std::unique_ptr<TIVirtualGrid> Grid;
};

TEST_F(VirtualGrid, MadeAsAFlatGridOverItsOwnLines) {
  EXPECT_EQ(Grid->Browser(), &Grid->GridBrowser());
  for (TITVOption o : {itoRowSelect, itoHideRoot, itoConnectorsAtTextEdge, itoGridLines, itoGridColumns})
    EXPECT_TRUE(Grid->HasOption(o)) << o;
  EXPECT_FALSE(Grid->HasOption(itoMultiSelect));
  EXPECT_FALSE(Grid->ShowRoot());
  EXPECT_EQ(Grid->TreeLeftMargin, 4);
  EXPECT_TRUE(Grid->ReadOnly);
  EXPECT_EQ(Grid->DragCursor, -12);
  ASSERT_NE(Column(2), nullptr);  // the columns are grid columns
  // Setting a compare callback is enough to switch the column's sort kind to iskCustom; the
  // callback itself is never called here.
  Column(2)->SetOnCellCompare([](TIVirtualGridCell*, TIVirtualGridCell*, int& r) { r = 0; });
  EXPECT_EQ(Column(2)->SortKind(), iskCustom);
  // New lines reserve a slot per column but make no cell.
  Grid->SetRowCount(1);
  EXPECT_EQ(Grid->Lines()[0]->CellSlotCount(), 0);
}

TEST_F(VirtualGrid, RemovedLinesNeverStayFocusedOrOnTop) {
  Fill(3);
  Grid->SetFocusedLine(Grid->Lines()[2]);
  Grid->SetTopLine(Grid->Lines()[2]);
  ASSERT_EQ(Grid->FocusedLine(), Grid->Lines()[2]);
  ASSERT_EQ(Grid->TopLine(), Grid->Lines()[2]);
  // Shrinking from three lines to one has to clear the focus and top pointers that referred to the
  // removed third line, and it leaves the remaining line without a successor.
  Grid->SetRowCount(1);
  EXPECT_EQ(Grid->FocusedLine(), nullptr);
  EXPECT_EQ(Grid->TopLine(), nullptr);
  EXPECT_EQ(Grid->Lines()[0]->Next(), nullptr);
  Grid->SetFocusedLine(Grid->Lines()[0]);
  Grid->SetRowCount(0);
  EXPECT_EQ(Grid->FocusedNode(), nullptr);
  // A grid with no rows must still paint without failing.
  Grid->PaintToImage();  // paints its header and empty rows
}

TEST_F(VirtualGrid, ABulkChangeRepaintsOnceAtTheEnd) {
  Fill(10);
  Grid->PaintToImage();
  const int paints = Grid->PaintCount;
  Grid->BeginUpdate();
  // Each of the 1000 edits lands on one of the ten lines in turn. None of them may request a
  // rebuild while the update is open.
  for (int i = 0; i < 1000; ++i) Grid->Lines()[i % 10]->SetCellText(1, IntToStr(i));
  EXPECT_FALSE(Grid->NeedsRebuild());
  Grid->EndUpdate();
  EXPECT_TRUE(Grid->NeedsRebuild());
  Grid->PaintToImage();
  Grid->PaintToImage();
  // Of the two paints after EndUpdate, only one adds to PaintCount, so the whole batch of edits
  // costs exactly one extra counted paint.
  EXPECT_EQ(Grid->PaintCount, paints + 1);
}

TEST_F(VirtualGrid, CellEventsGetTheCellAndItsState) {
  Fill(3);
  Grid->Lines()[1]->SetSelected(true);
  std::vector<std::pair<TIVirtualGridCell*, TIVGCellStates>> back;
  Grid->OnDrawCellBackColor = [&](TIVirtualGrid* sender, TIVirtualGridCell* cell, TIVGCellStates s, TColor&) {
    EXPECT_EQ(sender, Grid.get());
    back.emplace_back(cell, s);
  };
  std::vector<std::pair<TIVirtualGridCell*, String>> needText;
  Column(2)->SetOnCellNeedText([&](TIVirtualGrid*, TIVirtualGridCell* cell, String& text) {
    needText.emplace_back(cell, text);
    text = u"shown";
  });
  Grid->PaintToImage();
  // Gives the state reported for the first background-colour event of a cell, or -1 if the event
  // never got that cell.
  auto painted = [&](TIVirtualGridCell* cell) {
    for (auto& [c, s] : back)
      if (c == cell) return static_cast<int>(s);
    return -1;
  };
  EXPECT_EQ(painted(Grid->Lines()[0]->CellAt(1)), 0);
  EXPECT_EQ(painted(Grid->Lines()[1]->CellAt(1)), CsBit(csSelected));
  // The text callback is set only on column 2, so it is called once for each of the three rows. It
  // receives the stored text, which it then replaces with "shown".
  ASSERT_EQ(needText.size(), 3u);
  EXPECT_EQ(needText[1].first, Grid->Lines()[1]->CellAt(2));
  EXPECT_EQ(needText[1].second, u"r1c2");
}

TEST_F(VirtualGrid, DrawCellAloneLeavesTheCellWithoutText) {
  Fill(2);
  // With grid lines and column lines off, nothing else is drawn inside the cell's rectangle, so
  // any pixel that is not yellow must come from text.
  Grid->SetGridLines(false);
  Grid->SetGridColumns(false);
  std::vector<TRect> rects;
  Column(1)->SetOnDrawCell([&](TIVirtualGrid*, TCanvas* canvas, const TRect& r, TIVirtualGridCell* cell, TIVGCellStates) {
    ASSERT_TRUE(cell);
    rects.push_back(r);
    canvas->Brush.Color = clYellow;
    canvas->FillRect(r);
  });
  QImage img = Grid->PaintToImage();
  // One rectangle per row: Fill(2) made two lines, and only column 1 has the draw callback.
  ASSERT_EQ(rects.size(), 2u);
  const TRect r = rects[0];
  int other = 0;
  for (int y = r.Top; y < r.Bottom; ++y)
    for (int x = r.Left; x < r.Right; ++x)
      if (PixelColor(img, x, y) != clYellow) ++other;
  EXPECT_EQ(other, 0) << "text painted over the cell";
  EXPECT_TRUE(SaveScreenshot(img, "virtual_grid_draw_cell"));
}

TEST_F(VirtualGrid, ClicksAndEditingReachTheGridsEvents) {
  Fill(3);
  std::vector<std::pair<int, int>> clicks, dbl;
  Grid->OnCellClick = [&](TIVirtualGrid*, int line, int col) { clicks.emplace_back(line, col); };
  Grid->OnCellDblClick = [&](TIVirtualGrid*, int line, int col) { dbl.emplace_back(line, col); };
  Grid->DoNodeClick(Grid->Lines()[2], 1);
  Grid->DoNodeDblClick(Grid->Lines()[1], 0);
  EXPECT_EQ(clicks, (std::vector<std::pair<int, int>>{{2, 1}}));
  EXPECT_EQ(dbl, (std::vector<std::pair<int, int>>{{1, 0}}));
  TIVirtualGridCell* editing = nullptr;
  TIVirtualGridCell* edited = nullptr;
  Grid->OnEditing = [&](TIVirtualGrid*, TIVirtualGridCell* cell, bool& allow) {
    editing = cell;
    allow = false;
  };
  Grid->OnEdited = [&](TIVirtualGrid*, TIVirtualGridCell* cell) { edited = cell; };
  bool allow = true;
  // The cell is resolved from the line and the column. The handler's refusal is written back into
  // the caller's flag.
  Grid->DoEditing(Grid->Lines()[0], Column(2), allow);
  EXPECT_FALSE(allow);
  EXPECT_EQ(editing, Grid->Lines()[0]->CellAt(2));
  // With no column given, the edited cell reported is the one in column 0.
  Grid->DoEdited(Grid->Lines()[0], nullptr);
  EXPECT_EQ(edited, Grid->Lines()[0]->CellAt(0));
  String hint;
  Grid->OnNeedLineHint = [](TIVirtualGrid*, TIVirtualGridLine* line, String& h) { h = u"line " + IntToStr(line->Index()); };
  Grid->GridBrowser().GoToNode(Grid->Lines()[1]);
  // The hint is asked for the browser's current node, so GoToNode picks which line the callback
  // gets.
  Grid->GridBrowser().GetHint(hint);
  EXPECT_EQ(hint, u"line 1");
}

TEST_F(VirtualGrid, AssignCopiesLinesAndColumns) {
  Fill(2);
  Column(1)->SetOnCellNeedText([](TIVirtualGrid*, TIVirtualGridCell*, String& t) { t = u"x"; });
  TIVirtualGrid copy;
  copy.Assign(Grid.get());
  ASSERT_EQ(copy.RowCount(), 2);
  EXPECT_EQ(copy.Lines()[1]->GetCellText(2), u"r1c2");
  ASSERT_EQ(copy.Columns().Count(), 3);
  ASSERT_NE(copy.GridColumn(1), nullptr);
  // The copy keeps the column's text callback as well as the columns themselves.
  EXPECT_TRUE(static_cast<bool>(copy.GridColumn(1)->OnCellNeedText()));
  // Assigning from null empties the copy of both its lines and its columns.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.RowCount(), 0);
  EXPECT_EQ(copy.Columns().Count(), 0);
}

TEST_F(VirtualGrid, PaintedRowsFollowTheLinesBetweenPaints) {
  Fill(3);
  Grid->PaintToImage();
  EXPECT_EQ(Grid->VisibleNodes().size(), 3u);
  Fill(5);
  Grid->PaintToImage();
  ASSERT_EQ(Grid->VisibleNodes().size(), 5u);
  EXPECT_EQ(Grid->VisibleNodes()[4], Grid->Lines()[4]);
  // After the swap, the line that holds row 4's texts is at position 0. The next paint has to list
  // it first.
  Grid->GridBrowser().SwapNodes(Grid->Lines()[0], Grid->Lines()[4]);
  Grid->PaintToImage();
  EXPECT_EQ(Grid->VisibleNodes()[0], Grid->Lines()[0]);
  EXPECT_EQ(Grid->Lines()[0]->GetCellText(0), u"r4c0");
  Grid->SetRowCount(0);
  Grid->PaintToImage();
  EXPECT_TRUE(Grid->VisibleNodes().empty());
}

TEST_F(VirtualGrid, SortingByAHeaderReordersTheLines) {
  Grid->SetRowCount(3);
  const char16_t* sizes[] = {u"10", u"9", u"100"};
  for (int r = 0; r < 3; ++r) {
    Grid->Lines()[r]->SetCellText(0, IntToStr(r));
    Grid->Lines()[r]->SetCellText(1, sizes[r]);
  }
  Column(1)->SetSortKind(iskNumeric);
  // Compared as numbers, descending order is 100, 10, 9, which gives rows 2, 0, 1 and the string
  // "201". Compared as text, it would be "9", "100", "10", which gives "120".
  Grid->SortByColumn(1, sdDescending);
  String order;
  for (TIVirtualGridLine* l = Grid->Lines().First(); l; l = l->Next()) order += l->GetCellText(0);
  EXPECT_EQ(order, u"201");
  // Sorting renumbers the lines, so the new first line has index 0.
  EXPECT_EQ(Grid->Lines()[0]->Index(), 0);
  QImage img = Grid->PaintToImage();
  EXPECT_TRUE(SaveScreenshot(img, "virtual_grid_sorted"));
}

}  // namespace
}  // namespace olvarn
