/*
 * Tests THTTPStats. A save and load keeps the start time, the entry names and each statistic's
 * concrete class and fields. Clear empties the entries and stamps a new start. A later version or
 * a class that is no statistic is refused and the existing entries are left as they were. The
 * preset grids have the expected captions, alignments and sort kinds, and filled grids are painted
 * to screenshots. The fixture makes sure a Qt application exists before each test.
 */
#include "ui/controls/http_stats.h"

#include <gtest/gtest.h>

#include "core/date_time.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "ui/controls/test_support/control_test_support.h"
#include "ui/controls/virtual_grid.h"

namespace olvarn {
namespace {

class HTTPStatsGrids : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }
};

// The list takes ownership of stat; the lock is held only while the item is added.
void AddEntry(THTTPStats& stats, const String& name, TSubStat* stat) {
  TXStringList* items = stats.Entries().LockList();
  items->AddObject(name, stat);
  stats.Entries().UnLockList();
}

// The count is read under the lock, then the lock is released before returning.
int EntryCount(THTTPStats& stats) {
  const int n = stats.Entries().LockList()->Count();
  stats.Entries().UnLockList();
  return n;
}

TEST_F(HTTPStatsGrids, EntriesRoundTripWithTheirClasses) {
  THTTPStats stats;
  // A date with a fractional part, compared exactly after the round trip.
  stats.StatsStartedAt = 46000.5;
  auto* page = new THTTPServerStat();
  page->Name = u"/index.html";
  page->CallCount = 3;
  page->Running.MaxRunLengthMS = 250;
  page->Status.Add(200);
  page->StatusCount.Add(3);
  AddEntry(stats, u"/index.html", page);
  auto* action = new THTTPStat();
  action->Name = u"login";
  action->Bytes = 1234;
  AddEntry(stats, u"login", action);

  THTTPStats back;
  back.LoadFromString(stats.SaveToString());
  EXPECT_EQ(back.StatsStartedAt, 46000.5);
  TXStringList* items = back.Entries().LockList();
  ASSERT_EQ(items->Count(), 2);
  EXPECT_EQ(items->Get(1), u"login");
  // The dynamic_casts check that each entry came back as its own class: entry 0 as THTTPServerStat
  // and entry 1 as THTTPStat.
  auto* p = dynamic_cast<THTTPServerStat*>(items->GetObject(0));
  auto* a = dynamic_cast<THTTPStat*>(items->GetObject(1));
  // Unlocked before the ASSERTs, since a failing ASSERT returns from the test and would skip the
  // unlock.
  back.Entries().UnLockList();
  ASSERT_TRUE(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ClassName(), u"THTTPStat");
  EXPECT_EQ(p->CallCount, 3);
  EXPECT_EQ(p->Running.MaxRunLengthMS, 250);
  EXPECT_EQ(p->StatusCount[0], 3);
  EXPECT_EQ(a->Bytes, 1234);
}

TEST_F(HTTPStatsGrids, ClearStampsANewStartAndEmptiesTheEntries) {
  THTTPStats stats;
  AddEntry(stats, u"x", new TSubStat());
  stats.StatsStartedAt = 1;
  const TDateTime before = Now();
  stats.Clear();
  EXPECT_EQ(EntryCount(stats), 0);
  // Clear stamps Now() after `before` was taken, so the new start is at least `before` and
  // replaces the 1 set above.
  EXPECT_GE(stats.StatsStartedAt, before);
  THTTPStats back;
  back.LoadFromString(stats.SaveToString());
  EXPECT_EQ(back.StatsStartedAt, stats.StatsStartedAt);
  EXPECT_EQ(EntryCount(back), 0);
}

TEST_F(HTTPStatsGrids, LaterVersionsAndForeignClassesAreRefused) {
  THTTPStats stats;
  AddEntry(stats, u"x", new TSubStat());
  RawByteString bytes = stats.SaveToString();
  // Pins the first two bytes of the saved form; byte 1 is then patched, and the reader reports it
  // as the version in the message checked below.
  ASSERT_EQ(bytes.substr(0, 2), RawByteString("\x02\x00", 2));
  RawByteString later = bytes;
  later[1] = 1;
  THTTPStats target;
  // The target already holds one entry, so the test can show that failed loads leave it in place.
  AddEntry(target, u"kept", new TSubStat());
  try {
    target.LoadFromString(later);
    FAIL();
  } catch (const EFilerException& e) {
    EXPECT_EQ(e.Message(), u"THTTPStats.ReadFromFiler : unknown archive version 1");
  }
  // The entry's class name (tag, length, bytes) replaced by a class of the
  // object model that is no statistic.
  const size_t at = bytes.find("TSubStat");
  ASSERT_NE(at, RawByteString::npos);
  // at - 2 drops the two bytes ahead of the name and at + 8 skips the 8 characters of "TSubStat";
  // the 13 inserted bytes are two header bytes followed by the 11 characters of "TObjectList".
  RawByteString foreign = bytes.substr(0, at - 2) + RawByteString("\x06\x0BTObjectList", 13) + bytes.substr(at + 8);
  EXPECT_THROW(target.LoadFromString(foreign), EFilerException);
  EXPECT_EQ(EntryCount(target), 1);  // nothing replaced
}

TEST_F(HTTPStatsGrids, PresetGridsShowTheirColumns) {
  THTTPStats stats;
  TIVirtualGrid& pages = *stats.PageGrid();
  TIVirtualGrid& actions = *stats.ActionGrid();
  // 32 is 3 + 28 + 1 page columns and 12 is 3 + 6 + 3 action columns, as the spec lists in
  // http_stats.cpp build them.
  ASSERT_EQ(pages.Columns().Count(), 32);
  ASSERT_EQ(actions.Columns().Count(), 12);
  struct Probe {
    TIVirtualGrid* grid;
    int index;
    const char16_t* caption;
    TAlignment alignment;
    TITVSortKind kind;
  };
  // The probes sample each grid's first column, the ends of the numeric run and the last column.
  const Probe probes[] = {
      {&pages, 0, u"Page", taLeftJustify, iskHTMLText},
      {&pages, 1, u"First Call", taCenter, iskDateTime},
      {&pages, 3, u"Call count", taCenter, iskNumeric},
      {&pages, 13, u"Min receiving (sec)", taCenter, iskNumeric},
      {&pages, 30, u"Last Sending (sec)", taCenter, iskNumeric},
      {&pages, 31, u"ResponseStatus(count)", taCenter, iskHTMLText},
      {&actions, 0, u"Action", taLeftJustify, iskHTMLText},
      {&actions, 8, u"Last (sec)", taCenter, iskNumeric},
      {&actions, 9, u"Max Date", taCenter, iskDateTime},
      {&actions, 11, u"Status (count)", taCenter, iskNumeric},
  };
  for (const Probe& p : probes) {
    // Labels any failure in this loop with the probed column's index.
    SCOPED_TRACE(p.index);
    TITVColumn* c = p.grid->Columns()[p.index];
    EXPECT_EQ(c->Caption(), p.caption);
    EXPECT_EQ(c->Alignment(), p.alignment);
    EXPECT_EQ(c->SortKind(), p.kind);
  }

  // Filled by hand as a page would fill them, and shown.
  pages.SetRowCount(3);
  for (int r = 0; r < 3; ++r) {
    pages.Lines()[r]->SetCellText(0, u"/page" + IntToStr(r) + u".html");
    pages.Lines()[r]->SetCellText(1, u"16/12/2026 07:0" + IntToStr(r));
    pages.Lines()[r]->SetCellText(3, IntToStr(10 * (r + 1)));
    pages.Lines()[r]->SetCellText(31, u"200(" + IntToStr(10 * (r + 1)) + u")");
  }
  actions.SetRowCount(2);
  actions.Lines()[0]->SetCellText(0, u"login");
  actions.Lines()[0]->SetCellText(3, u"7");
  actions.Lines()[1]->SetCellText(0, u"logout");
  actions.Lines()[1]->SetCellText(3, u"2");
  pages.resize(640, 110);
  actions.resize(640, 90);
  // Both grids are painted at the fixed sizes set just above; only the page shot is checked for
  // null.
  QImage pageShot = pages.PaintToImage();
  QImage actionShot = actions.PaintToImage();
  ASSERT_FALSE(pageShot.isNull());
  EXPECT_TRUE(SaveScreenshot(pageShot, "http_stats_page_grid"));
  EXPECT_TRUE(SaveScreenshot(actionShot, "http_stats_action_grid"));
}

}  // namespace
}  // namespace olvarn
