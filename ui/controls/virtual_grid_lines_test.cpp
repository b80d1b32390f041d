/*
 * Tests of the grid's lines, cells, cell texts, set of live addresses and tree browser, each
 * building lines in memory with no window. TRecordingHost takes the host calls and counts them, so
 * a test can tell a repaint from a structural change and see which lines were released. Texts
 * walks the Next chain and ExpectLinksFollowTheList checks that chain against the list order, so
 * every test that moves lines checks the links as well as the contents. FillTwoLines gives the
 * stored-form, browser and Assign tests the same data.
 */
#include "ui/controls/virtual_grid_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "core/format.h"
#include "core/test_support/hex.h"
#include "core/x_string_list.h"

namespace olvarn {
namespace {

using testing_support::FromHex;
using testing_support::ToHex;

// Stands in for the grid: counts what the lines report.
class TRecordingHost : public TIVirtualGridHost {
 public:
  // Tests compare Discards with Invalidates to tell a structural change, which drops the painted
  // areas, from a change of state that only repaints.
  void DiscardLineAreas() override { ++Discards; }
  void InvalidateLines() override { ++Invalidates; }
  // Only the address is kept, for comparison; focus is dropped when the focused line leaves, so
  // tests can check that the lines told the host before the line was gone.
  void LineReleased(TIVirtualGridLine* line) override {
    Released.insert(line);
    if (Focused == line) Focused = nullptr;
  }
  int LineColumnCount() override { return Columns; }
  String LineHint(TIVirtualGridLine* line) override { return u"hint " + IntToStr(line->Index()); }
  // Only the column named by CompareColumn has a comparison; the default -1 matches no column, so
  // every other column gets null.
  const TIVGCellCompare* CellCompareOf(int column) override { return column == CompareColumn ? &Compare : nullptr; }

  int Discards = 0;
  int Invalidates = 0;
  int Columns = 3;
  std::set<const void*> Released;
  const void* Focused = nullptr;
  int CompareColumn = -1;
  TIVGCellCompare Compare;
};

// Follows First and Next rather than indexes, so a broken link shows in the text; for
// FillTwoLines, column 0 gives "a,d".
String Texts(const TIVirtualGridLines& lines, int column) {
  String out;
  for (TIVirtualGridLine* line = lines.First(); line; line = line->Next()) {
    if (!out.empty()) out += u",";
    out += line->GetCellText(column);
  }
  return out;
}

// Each position must have the cached index, the owner and Prev and Next equal to its list
// neighbours, null at both ends; the streamed i names the failing position.
void ExpectLinksFollowTheList(const TIVirtualGridLines& lines) {
  for (int i = 0; i < lines.Count(); ++i) {
    TIVirtualGridLine* line = lines[i];
    EXPECT_EQ(line->Index(), i);
    EXPECT_EQ(line->Lines(), &lines);
    EXPECT_EQ(line->Prev(), i > 0 ? lines[i - 1] : nullptr) << i;
    EXPECT_EQ(line->Next(), i + 1 < lines.Count() ? lines[i + 1] : nullptr) << i;
  }
}

// 2 lines of 3 cells; slot 1 of the second line empty.
void FillTwoLines(TIVirtualGridLines& lines) {
  // Column 1 of the second line is never set, so its slot stays null; the stored-form test relies
  // on that empty slot.
  lines.SetCount(2);
  lines[0]->SetCellText(0, u"a");
  lines[0]->SetCellText(1, u"b");
  lines[0]->SetCellText(2, u"c");
  lines[0]->GetCell(1)->Data = 5;
  lines[0]->GetCell(2)->ImageIndex = 2;
  lines[0]->Tag = 7;
  lines[0]->StateTag = 1;
  lines[1]->SetCellText(0, u"d");
  lines[1]->SetCellText(2, u"f");
  // A negative Tag, to check that reading back sign-extends it.
  lines[1]->Tag = -2;
}

// The stored form, value by value (tag byte, payload).
const char* const kTwoLinesHex =
    "02 00 "                                                  // lines: version 0
    "02 00 01 "                                               // object list: version 0, list begin
    "06 11 54 49 56 69 72 74 75 61 6C 47 72 69 64 4C 69 6E 65 "  // "TIVirtualGridLine"
    "02 01 "                                                  // line: version 1
    "02 00 01 "                                               // its cells: version 0, list begin
    "06 11 54 49 56 69 72 74 75 61 6C 47 72 69 64 43 65 6C 6C "  // "TIVirtualGridCell"
    "02 00 06 01 61 02 00 02 FF "                             // version 0, "a", Data 0, image -1
    "02 00 02 00 06 01 62 02 05 02 FF "                       // class 0; "b", Data 5, image -1
    "02 00 02 00 06 01 63 02 00 02 02 "                       // class 0; "c", Data 0, image 2
    "00 "                                                     // cells end
    "02 07 02 01 "                                            // Tag 7, StateTag 1
    "02 00 "                                                  // class 0: the second line
    "02 01 02 00 01 "
    "06 11 54 49 56 69 72 74 75 61 6C 47 72 69 64 43 65 6C 6C "
    "02 00 06 01 64 02 00 02 FF "                             // "d"
    "02 00 02 00 06 00 02 00 02 FF "                          // the empty slot, filled
    "02 00 02 00 06 01 66 02 00 02 FF "                       // "f"
    "00 "
    "02 FE 02 00 "                                            // Tag -2, StateTag 0
    "00 "                                                     // lines end
    "02 00";                                                  // SelectedCount 0

TEST(VirtualGridLines, StoredFormIsByteExactAndReadsBackWithTheEmptySlotFilled) {
  TIVirtualGridLines lines;
  FillTwoLines(lines);
  ASSERT_EQ(lines[1]->CellAt(1), nullptr);
  // Compared as hex strings so that a mismatch shows the differing bytes.
  const RawByteString bytes = lines.SaveToString();
  EXPECT_EQ(ToHex(bytes), ToHex(FromHex(kTwoLinesHex)));

  TRecordingHost host;
  TIVirtualGridLines back(&host);
  // Reading into lines with a host reports a structural change, hence at least one discard below.
  back.LoadFromString(bytes);
  ASSERT_EQ(back.Count(), 2);
  ExpectLinksFollowTheList(back);
  EXPECT_EQ(Texts(back, 0), u"a,d");
  EXPECT_EQ(Texts(back, 2), u"c,f");
  // Writing filled the empty slot with an empty cell, so after reading the cell exists with an
  // empty caption and is linked to its line.
  ASSERT_NE(back[1]->CellAt(1), nullptr);
  EXPECT_EQ(back[1]->CellAt(1)->Caption(), u"");
  EXPECT_EQ(back[1]->CellAt(1)->Line(), back[1]);
  EXPECT_EQ(back[0]->GetCellData(1), 5);
  EXPECT_EQ(back[0]->GetCellImageIndex(2), 2);
  EXPECT_EQ(back[0]->Tag, 7);
  EXPECT_EQ(back[0]->StateTag, 1);
  EXPECT_EQ(back[1]->Tag, -2);  // sign-extended
  EXPECT_GE(host.Discards, 1);
}

TEST(VirtualGridLines, VersionErrors) {
  // Lines of version 1.
  RawByteString lines = FromHex("02 01 02 00 01 00 02 00");
  TIVirtualGridLines target;
  try {
    target.LoadFromString(lines);
    FAIL();
  } catch (const EFilerException& e) {
    EXPECT_EQ(e.Message(), u"TIVirtualGridLines.ReadFromFiler : unknown archive version 1");
  }
  // Stored lines cut short leave the lines as they were.
  TIVirtualGridLines kept;
  kept.SetCount(1);
  kept[0]->SetCellText(0, u"kept");
  RawByteString truncated = FromHex(kTwoLinesHex);
  // Dropping the last four bytes makes the read fail partway; the test requires that the existing
  // line and its text survive the failed read.
  truncated.resize(truncated.size() - 4);
  EXPECT_ANY_THROW(kept.LoadFromString(truncated));
  ASSERT_EQ(kept.Count(), 1);
  EXPECT_EQ(kept[0]->GetCellText(0), u"kept");
  // A line of version 2.
  RawByteString line2 = FromHex("02 02 02 00 01 00 02 00 02 00");
  TIVirtualGridLine line;
  try {
    line.LoadFromString(line2);
    FAIL();
  } catch (const EFilerException& e) {
    EXPECT_EQ(e.Message(), u"TIVirtualGridLine.ReadFromFiler : unknown archive version 2");
  }
  // A line of version 0 has only its cells: Tag and StateTag stay.
  line.Tag = 11;
  line.StateTag = 12;
  // Tag and StateTag are set first so that the version 0 read can be seen to leave them alone.
  line.LoadFromString(FromHex("02 00 02 00 01 "
                              "06 11 54 49 56 69 72 74 75 61 6C 47 72 69 64 43 65 6C 6C "
                              "02 00 06 01 7A 02 00 02 FF 00"));
  EXPECT_EQ(line.GetCellText(0), u"z");
  EXPECT_EQ(line.Tag, 11);
  EXPECT_EQ(line.StateTag, 12);
  // A cell list naming a class that is no cell.
  EXPECT_THROW(line.LoadFromString(FromHex("02 01 02 00 01 06 0B 54 4F 62 6A 65 63 74 4C 69 73 74 "
                                           "02 00 01 00 00 02 00 02 00")),
               Exception);
  EXPECT_EQ(line.GetCellText(0), u"z");
}

TEST(VirtualGridLines, ValuesBeyond32BitsRaiseOnSaveInsteadOfBeingCut) {
  TIVirtualGridLines lines;
  lines.SetCount(1);
  // Two to the fortieth does not fit in 32 bits, so saving must raise rather than store the low
  // bits.
  lines[0]->Tag = int64_t{1} << 40;
  EXPECT_THROW(lines.SaveToString(), EFilerException);
  // The lowest 32-bit value fits; the save still raises because the cell's Data is checked on its
  // own.
  lines[0]->Tag = -2147483647 - 1;
  lines[0]->GetCell(0)->Data = int64_t{1} << 40;
  EXPECT_THROW(lines.SaveToString(), EFilerException);
  // With both values at the 32-bit limits, the save succeeds and both come back exactly.
  lines[0]->GetCell(0)->Data = 2147483647;
  auto back = CreateFromString<TIVirtualGridLines>(lines.SaveToString());
  EXPECT_EQ(back->Items(0)->Tag, -2147483647 - 1);
  EXPECT_EQ(back->Items(0)->GetCellData(0), 2147483647);
}

TEST(VirtualGridLines, ResizingReleasesLinesAndKeepsLinks) {
  TRecordingHost host;
  TIVirtualGridLines lines(&host);
  lines.SetCount(3);
  ExpectLinksFollowTheList(lines);
  TIVirtualGridLine* first = lines[0];
  // Kept as an untyped address because the line is freed below; it is only compared.
  const void* second = lines[1];
  // The line that SetCount(1) removes is focused and selected, so the release must lower the
  // selected count to 0 and clear the host's focus.
  host.Focused = lines[2];
  lines[2]->SetSelected(true);
  EXPECT_EQ(lines.SelectedCount(), 1);
  lines.SetCount(1);
  EXPECT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines[0], first);
  // The surviving line must lose its link to the freed second line.
  EXPECT_EQ(first->Next(), nullptr);
  EXPECT_EQ(lines.SelectedCount(), 0);
  EXPECT_EQ(host.Focused, nullptr);
  EXPECT_TRUE(host.Released.count(second));
  host.Focused = first;
  // Going down to 0 releases the last line too, so First and Last become null.
  lines.SetCount(0);
  EXPECT_EQ(lines.Count(), 0);
  EXPECT_EQ(host.Focused, nullptr);
  EXPECT_EQ(lines.First(), nullptr);
  EXPECT_EQ(lines.Last(), nullptr);
}

TEST(VirtualGridLines, IndexErrorsAndCellAccess) {
  TIVirtualGridLines lines;
  lines.SetCount(2);
  try {
    lines.Items(2);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Index ligne hors Borne : 2");
  }
  try {
    lines[0]->GetCell(-1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Indice de colonne invalide -1");
  }
  TIVirtualGridLine* line = lines[0];
  // Reading a missing column gives the defaults (empty text, 0, -1) without making a cell.
  EXPECT_EQ(line->GetCellText(4), u"");
  EXPECT_EQ(line->GetCellData(4), 0);
  EXPECT_EQ(line->GetCellImageIndex(4), -1);
  line->SetCellText(4, u"");  // makes no cell
  EXPECT_EQ(line->CellSlotCount(), 0);
  // GetCell(4) grows the slots to 5; slots 0 to 3 stay null.
  TIVirtualGridCell* cell = line->GetCell(4);
  EXPECT_EQ(line->CellSlotCount(), 5);
  EXPECT_EQ(line->CellAt(3), nullptr);
  EXPECT_EQ(cell->Line(), line);
  EXPECT_EQ(cell->ImageIndex, -1);
  EXPECT_EQ(cell->Data, 0);
  // The caption is set so that a next new cell sharing anything with this one would show it.
  cell->SetCaption(u"x");
  // Every new cell is a fresh copy of the prototype: nothing of another cell.
  TIVirtualGridCell* other = line->GetCell(3);
  EXPECT_EQ(other->Caption(), u"");
  EXPECT_EQ(other->ImageIndex, -1);
  // An empty text on an existing cell clears its caption.
  line->SetCellText(4, u"");
  EXPECT_EQ(cell->Caption(), u"");
}

TEST(VirtualGridLines, SelectionCutAndOneRepaintPerBulkChange) {
  TRecordingHost host;
  TIVirtualGridLines lines(&host);
  lines.SetCount(3);
  lines[1]->SetSelected(true);
  // Selecting twice counts once.
  lines[1]->SetSelected(true);
  EXPECT_EQ(lines.SelectedCount(), 1);
  lines.CutSelected();
  EXPECT_TRUE(lines[1]->Cut());
  EXPECT_FALSE(lines[0]->Cut());
  lines.ClearCut();
  EXPECT_FALSE(lines[1]->Cut());
  lines.SelectAll();
  EXPECT_EQ(lines.SelectedCount(), 3);
  lines.DeselectAll();
  EXPECT_EQ(lines.SelectedCount(), 0);
  EXPECT_FALSE(lines[2]->Selected());

  host.Invalidates = host.Discards = 0;
  // The updates are nested: the thousand changes give no repaint until the outer EndUpdate, then
  // exactly one invalidation and one discard.
  lines.BeginUpdate();
  lines.BeginUpdate();
  for (int i = 0; i < 1000; ++i) lines[i % 3]->SetCellText(1, IntToStr(i));
  lines.EndUpdate();
  EXPECT_EQ(host.Invalidates, 0);
  lines.EndUpdate();
  EXPECT_EQ(host.Invalidates, 1);
  EXPECT_EQ(host.Discards, 1);
  // A change of state only (no structure) repaints without dropping areas.
  lines[0]->SetSelected(true);
  EXPECT_EQ(host.Invalidates, 2);
  EXPECT_EQ(host.Discards, 1);
}

TEST(VirtualGridLines, BrowserRefusesFreedLinesWithoutReadingThem) {
  TRecordingHost host;
  TIVirtualGridLines lines(&host);
  // The browser is made before the lines exist; it reads them through the collection.
  TATBVirtualGrid browser(&lines);
  lines.SetCount(3);
  const void* gone = lines[2];
  browser.GoToNode(lines[1]);
  browser.PushCurrentNode();
  browser.GoToNode(gone);
  browser.PushCurrentNode();
  lines.SetCount(2);
  // Under the address sanitizer any read of the freed line would stop here.
  EXPECT_FALSE(browser.IsValidNode(gone));
  // Going to a line that is not live leaves no current line.
  browser.GoToNode(gone);
  EXPECT_EQ(browser.CurrentNode(), nullptr);
  browser.PopCurrentNode();  // the saved freed line
  EXPECT_EQ(browser.CurrentNode(), nullptr);
  browser.PopCurrentNode();
  EXPECT_EQ(browser.CurrentNode(), lines[1]);
  EXPECT_TRUE(browser.IsValidNode(lines[0]));
  EXPECT_FALSE(browser.IsValidNode(nullptr));
  TIVirtualGridLines others;
  others.SetCount(1);
  // A live line of another collection is refused as well.
  EXPECT_FALSE(browser.IsValidNode(others[0]));
  // Popping the empty stack fails the assertion.
  EXPECT_THROW(browser.PopCurrentNode(), EAssertionFailed);
}

TEST(VirtualGridLines, BrowserAnswersFromTheCells) {
  TRecordingHost host;
  TIVirtualGridLines lines(&host);
  TATBVirtualGrid browser(&lines);
  // With no lines there is no current line and no visible node.
  browser.GoFirst();
  EXPECT_EQ(browser.CurrentNode(), nullptr);
  TTreeNodeList nodes;
  browser.GetVisibleNodes(nodes);
  EXPECT_TRUE(nodes.empty());
  FillTwoLines(lines);
  browser.GoFirst();
  String text;
  browser.GetCaption(text);
  EXPECT_EQ(text, u"a");
  // Sub-item 1 is column 2 of the current line: "c".
  browser.GetSubItemText(1, text);
  EXPECT_EQ(text, u"c");
  ASSERT_TRUE(browser.GetSubItems());
  // The sub-items are the texts of the cells after the first.
  EXPECT_EQ(browser.GetSubItems()->CommaText(), u"b,c");
  EXPECT_EQ(browser.GetSubItemImageIndex(1), 2);
  EXPECT_EQ(browser.GetImageIndex(), -1);
  EXPECT_EQ(browser.GetTag(), 7);
  EXPECT_EQ(browser.GetLevel(), 0);
  browser.GetHint(text);
  EXPECT_EQ(text, u"hint 0");
  EXPECT_TRUE(browser.HasNextSibling());
  EXPECT_FALSE(browser.HasPrevSibling());
  EXPECT_EQ(browser.GoNextVisible(), 0);
  EXPECT_EQ(browser.CurrentNode(), lines[1]);
  EXPECT_FALSE(browser.HasNextSibling());
  // Sub-item 0 is column 1, so the text lands in the second line's cell 1.
  browser.SetSubItemText(0, u"e");
  EXPECT_EQ(lines[1]->GetCellText(1), u"e");
  // Moving on from the last line leaves no current line.
  browser.GoNextVisible();
  EXPECT_EQ(browser.CurrentNode(), nullptr);
  browser.GetVisibleNodes(nodes);
  EXPECT_EQ(nodes, (TTreeNodeList{lines[0], lines[1]}));
  // Reads any line's cell directly, whatever the current line is.
  browser.GetNodeCellText(lines[1], 2, text);
  EXPECT_EQ(text, u"f");
  EXPECT_EQ(browser.GetImageIndex(), -1);  // no current line
}

TEST(VirtualGridLines, SwapsKeepTheChainWhole) {
  TIVirtualGridLines lines;
  TATBVirtualGrid browser(&lines);
  lines.SetCount(5);
  for (int i = 0; i < 5; ++i) lines[i]->SetCellText(0, IntToStr(i));
  // The swaps of neighbours and of the two ends are the cases where the links of one line point at
  // the other.
  browser.SwapNodes(lines[1], lines[2]);  // neighbours
  EXPECT_EQ(Texts(lines, 0), u"0,2,1,3,4");
  ExpectLinksFollowTheList(lines);
  browser.SwapNodes(lines[4], lines[0]);  // the ends
  EXPECT_EQ(Texts(lines, 0), u"4,2,1,3,0");
  ExpectLinksFollowTheList(lines);
  TIVirtualGridLines others;
  others.SetCount(1);
  // A line of another collection fails the assertion.
  EXPECT_THROW(lines.SwapLines(lines[0], others[0]), EAssertionFailed);
}

TEST(VirtualGridLines, CellTextsInPlaceAndBeyond) {
  const String twelve = u"123456789012";
  const String thirteen = twelve + u"3";
  // The lengths 0, 1, 12 (the last that stays in place), 13 (the first that needs a block) and
  // 200.
  for (const String& text : {String(), String(u"a"), twelve, thirteen, String(200, u'x')}) {
    TCellText t;
    t.Assign(text);
    EXPECT_EQ(t.View(), text);
    const TCellText copy = t;  // cells are copies of the prototype
    EXPECT_EQ(copy.View(), text);
    // A view of itself, in place or in its block, shortened or whole.
    t.Assign(t.View().substr(text.size() / 2));
    EXPECT_EQ(t.View(), StringView(text).substr(text.size() / 2));
    t.Assign(thirteen);
    t.Assign(t.View());
    EXPECT_EQ(t.View(), thirteen);
    t.Assign(u"");
    EXPECT_TRUE(t.Empty());
  }
  TIVirtualGridCell cell;
  cell.SetCaption(thirteen);
  // The copy keeps its own text after the original changes.
  TIVirtualGridCell other(cell);
  cell.SetCaption(u"b");
  EXPECT_EQ(other.Caption(), thirteen);
  EXPECT_EQ(cell.Caption(), u"b");
}

TEST(VirtualGridLines, AddressSetAgreesWithASetThroughInsertsAndErases) {
  // Five thousand distinct real addresses to put in the set.
  std::vector<int64_t> storage(5000);
  TAddressSet set;
  std::set<const void*> model;
  uint32_t seed = 7;
  for (int step = 0; step < 60000; ++step) {
    // A fixed seed and a linear congruential step give the same sequence on every run.
    seed = seed * 1103515245u + 12345u;
    const void* p = &storage[(seed >> 8) % storage.size()];
    // Mostly inserts first, mostly erases after, so that the set grows and shrinks.
    if (((seed >> 4) % 10) < (step < 30000 ? 7u : 2u)) {
      set.Insert(p);
      model.insert(p);
    } else {
      set.Erase(p);
      model.erase(p);
    }
    // Every 997 steps every seventh address is checked against the model.
    if (step % 997 == 0) {
      for (size_t i = 0; i < storage.size(); i += 7) {
        ASSERT_EQ(set.Contains(&storage[i]), model.count(&storage[i]) != 0);
      }
    }
  }
  EXPECT_EQ(set.Size(), model.size());
  for (const int64_t& v : storage) EXPECT_EQ(set.Contains(&v), model.count(&v) != 0);
  // Null marks an empty slot, yet Contains(nullptr) must still be false.
  EXPECT_FALSE(set.Contains(nullptr));
  set.Clear();
  EXPECT_FALSE(set.Contains(&storage[0]));
  EXPECT_EQ(set.Size(), 0u);
}

TEST(VirtualGridLines, RowsVersionMovesWhenLinesComeGoOrChangePlaces) {
  TIVirtualGridLines lines;
  TATBVirtualGrid browser(&lines);
  lines.SetCount(4);
  // The captions run 3, 2, 1, 0, so a numeric sort of column 0 reverses the lines and the sort
  // step moves the version.
  for (int i = 0; i < 4; ++i) lines[i]->SetCellText(0, IntToStr(3 - i));
  // Two lines to read in place of four, so that the read changes the rows.
  const auto copy = std::make_unique<TIVirtualGridLines>();
  copy->SetCount(2);
  struct TStep {
    const char* What;
    std::function<void()> Do;
    bool Moves;
  };
  // Moves says whether the step must change the version: captions, selection, cut and an unchanged
  // count leave the rows as they are.
  const TStep steps[] = {
      {"caption", [&] { lines[0]->SetCellText(1, u"x"); }, false},
      {"selection", [&] { lines[1]->SetSelected(true); }, false},
      {"cut", [&] { lines.CutSelected(); }, false},
      {"same count", [&] { lines.SetCount(4); }, false},
      {"grow", [&] { lines.SetCount(6); }, true},
      {"shrink", [&] { lines.SetCount(4); }, true},
      {"swap", [&] { browser.SwapNodes(lines[0], lines[3]); }, true},
      {"sort", [&] { browser.Sort(0, iskNumeric, 0); }, true},
      {"read", [&] { lines.LoadFromString(copy->SaveToString()); }, true},
      {"clear", [&] { lines.Clear(); }, true},
  };
  for (const TStep& step : steps) {
    const uint64_t before = browser.VisibleNodesVersion();
    step.Do();
    // The version must never be 0, whatever the step.
    EXPECT_NE(browser.VisibleNodesVersion(), 0u) << step.What;
    EXPECT_EQ(browser.VisibleNodesVersion() != before, step.Moves) << step.What;
  }
}

TEST(VirtualGridLines, SortsByEveryKindStably) {
  TRecordingHost host;
  TIVirtualGridLines lines(&host);
  TATBVirtualGrid browser(&lines);
  struct Row {
    const char16_t* text;
    int64_t tag;
    int64_t data;
  };
  const Row rows[] = {{u"10", 3, 30}, {u"9", 1, -5}, {u"<b>2</b>", 2, 7}, {u"9", 4, 0}};
  lines.SetCount(4);
  for (int i = 0; i < 4; ++i) {
    lines[i]->SetCellText(0, IntToStr(i));
    lines[i]->SetCellText(1, rows[i].text);
    lines[i]->Tag = rows[i].tag;
    lines[i]->GetCell(1)->Data = rows[i].data;
  }
  struct Case {
    TITVSortKind kind;
    uint32_t flags;
    const char16_t* order;
  };
  const Case cases[] = {
      {iskNumeric, 0, u"2,1,3,0"},               // "<b>2</b>" is no number: 0
      {iskNumeric, sfDescending, u"0,1,3,2"},    // equal keys keep their order
      {iskHTMLNumeric, 0, u"2,1,3,0"},           // 2, 9, 9, 10
      {iskText, 0, u"0,1,3,2"},                  // "1", "9", "9", "<"
      {iskHTMLText, 0, u"0,2,1,3"},              // "10", "2", "9", "9"
      {iskTag, 0, u"1,2,0,3"},
      {iskData, 0, u"1,3,2,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Back to the first order first, by the first column's numbers.
    browser.Sort(0, iskNumeric, 0);
    ASSERT_EQ(Texts(lines, 0), u"0,1,2,3");
    browser.Sort(1, c.kind, c.flags);
    EXPECT_EQ(Texts(lines, 0), c.order);
    ExpectLinksFollowTheList(lines);
  }
  // A custom comparison: lines without the cell come first.
  browser.Sort(0, iskNumeric, 0);
  lines[3]->SetCellText(2, u"b");
  lines[1]->SetCellText(2, u"a");
  host.CompareColumn = 2;
  host.Compare = [](TIVirtualGridCell* a, TIVirtualGridCell* b, int& result) {
    result = CompareText(a->Caption(), b->Caption());
  };
  browser.Sort(2, iskCustom, 0);
  EXPECT_EQ(Texts(lines, 0), u"0,2,1,3");
  // With a current line there is nothing to sort.
  browser.GoToNode(lines[0]);
  browser.Sort(2, iskCustom, sfDescending);
  EXPECT_EQ(Texts(lines, 0), u"0,2,1,3");
}

TEST(VirtualGridLines, AssignCopiesLinesWithOwnersAndLinks) {
  TIVirtualGridLines lines;
  FillTwoLines(lines);
  TIVirtualGridLines copy;
  copy.Assign(&lines);
  ASSERT_EQ(copy.Count(), 2);
  ExpectLinksFollowTheList(copy);
  EXPECT_EQ(Texts(copy, 2), u"c,f");
  // The copied cells point at the copy's line, not the source's.
  EXPECT_EQ(copy[0]->GetCell(0)->Line(), copy[0]);
  EXPECT_NE(copy[0], lines[0]);
  // Assigning the collection to itself must keep its two lines.
  copy.Assign(&copy);
  EXPECT_EQ(copy.Count(), 2);
}

}  // namespace
}  // namespace olvarn
