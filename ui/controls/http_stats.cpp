/*
 * Builds the column sets of the two statistics grids, and saves and loads the entry list of named
 * statistic objects. The constructor stamps the start time, then fills the page grid with 32
 * columns and the action grid with 12 from the spec lists. Every access to the entries goes
 * through TEntriesLock, which locks the thread list for a scope and unlocks it on exit, even when
 * a filer call throws. Reading collects all names and statistics into locals first and frees the
 * old entries only afterwards, so a read that throws leaves the list untouched.
 */
#include "ui/controls/http_stats.h"

#include <vector>

#include "core/binary_filer.h"
#include "core/date_time.h"
#include "core/x_string_list.h"
#include "ui/controls/virtual_grid.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(THTTPStats, TLoadSaveAble)

namespace {

// One column's caption, alignment and sort kind, passed to AddColumn in that order.
struct TColumnSpec {
  const char16_t* Caption;
  TAlignment Alignment;
  TITVSortKind SortKind;
};

// Columns are appended in vector order, so a column's index in the grid equals its position in the
// spec list.
void AddColumns(TIVirtualGrid& grid, const std::vector<TColumnSpec>& specs) {
  for (const TColumnSpec& s : specs) grid.Columns().AddColumn(s.Caption, s.Alignment, s.SortKind);
}

std::vector<TColumnSpec> PageColumns() {
  std::vector<TColumnSpec> c = {{u"Page", taLeftJustify, iskHTMLText},
                                {u"First Call", taCenter, iskDateTime},
                                {u"Last Call", taCenter, iskDateTime}};
  // The 28 centred numeric columns take indices 3 to 30 after the name and the two call dates,
  // which puts the status column at 31 and gives 32 in all.
  for (const char16_t* caption :
       {u"Call count", u"Total Size (Mb)", u"Size (Kb)", u"Total (sec)", u"Avg (sec)", u"Min (sec)", u"Max (sec)",
        u"Last (sec)", u"Total receiving (sec)", u"Avg receiving (sec)", u"Min receiving (sec)",
        u"Max receiving (sec)", u"Last receiving (sec)", u"Total preparing (sec)", u"Avg preparing (sec)",
        u"Min preparing (sec)", u"Max preparing (sec)", u"Last preparing (sec)", u"Total running (sec)",
        u"Avg running (sec)", u"Min running (sec)", u"Max running (sec)", u"Last running (sec)",
        u"Total Sending (sec)", u"Avg Sending (sec)", u"Min Sending (sec)", u"Max Sending (sec)",
        u"Last Sending (sec)"})
    c.push_back({caption, taCenter, iskNumeric});
  c.push_back({u"ResponseStatus(count)", taCenter, iskHTMLText});
  return c;
}

std::vector<TColumnSpec> ActionColumns() {
  std::vector<TColumnSpec> c = {{u"Action", taLeftJustify, iskHTMLText},
                                {u"First Call", taCenter, iskDateTime},
                                {u"Last Call", taCenter, iskDateTime}};
  // The six numeric columns take indices 3 to 8, so Max Date is 9, Size 10 and Status 11, 12
  // columns in all.
  for (const char16_t* caption :
       {u"Call count", u"Total (sec)", u"Avg (sec)", u"Min (sec)", u"Max (sec)", u"Last (sec)"})
    c.push_back({caption, taCenter, iskNumeric});
  c.push_back({u"Max Date", taCenter, iskDateTime});
  c.push_back({u"Size", taCenter, iskNumeric});
  c.push_back({u"Status (count)", taCenter, iskNumeric});
  return c;
}

// Holds the list's lock for a scope.
class TEntriesLock {
 public:
  // LockList hands out the inner list, which stays locked until the destructor calls UnLockList;
  // copying is deleted so the unlock happens only once.
  explicit TEntriesLock(TXThreadStringList& list) : FList(list), FItems(list.LockList()) {}
  ~TEntriesLock() { FList.UnLockList(); }
  TEntriesLock(const TEntriesLock&) = delete;
  TEntriesLock& operator=(const TEntriesLock&) = delete;
  TXStringList& Items() { return *FItems; }

 private:
  TXThreadStringList& FList;
  TXStringList* FItems;
};

}  // namespace

THTTPStats::THTTPStats()
    : FEntries(std::make_unique<TXThreadStringList>()),
      FPageGrid(std::make_unique<TIVirtualGrid>()),
      FActionGrid(std::make_unique<TIVirtualGrid>()) {
  StatsStartedAt = Now();
  AddColumns(*FPageGrid, PageColumns());
  AddColumns(*FActionGrid, ActionColumns());
}

THTTPStats::~THTTPStats() {
  FPageGrid.reset();
  FActionGrid.reset();
  FreeEntries();
}

void THTTPStats::FreeEntries() {
  TEntriesLock lock(*FEntries);
  TXStringList& items = lock.Items();
  // Each item's object is its statistic, and it is deleted here before the items are cleared.
  for (int i = 0; i < items.Count(); ++i) delete items.GetObject(i);
  items.Clear();
}

void THTTPStats::Clear() {
  TEntriesLock lock(*FEntries);
  FreeEntries();
  StatsStartedAt = Now();
}

void THTTPStats::WriteToFiler(TVirtualWriter& writer) const {
  TLoadSaveAble::WriteToFiler(writer);
  TEntriesLock lock(*FEntries);
  const TXStringList& items = lock.Items();
  // The order written here (version, date, names, then the statistics) is the order ReadFromFiler
  // reads back.
  writer.WriteVersion(0);
  writer.WriteDate(u"StatsStartedAt", StatsStartedAt);
  // The names go out without their objects; the statistics follow one by one in the same index
  // order, so the reader pairs them by position.
  writer.WriteStrings(u"Entries", items, false);
  for (int i = 0; i < items.Count(); ++i) {
    auto* stat = dynamic_cast<const TSubStat*>(items.GetObject(i));
    // An entry without a TSubStat object stops the write with an EFilerException naming the entry,
    // after the names are already written.
    if (!stat)
      throw EFilerException(u"THTTPStats.WriteToFiler : entry \"" + items.Get(i) + u"\" has no statistic");
    WriteStatObject(writer, *stat);
  }
  writer.WriteVersionEnd();
}

void THTTPStats::ReadFromFiler(TVirtualReader& reader) {
  TLoadSaveAble::ReadFromFiler(reader);
  TEntriesLock lock(*FEntries);
  const int64_t version = reader.ReadVersion();
  // Only version 0 is accepted; a stored 1 raises with "unknown archive version 1", as the test
  // expects.
  if (version != 0) RaiseFilerException(version);
  const TDateTime startedAt = reader.ReadDate(u"StatsStartedAt");
  TXStringList names;
  reader.ReadStrings(u"Entries", names);
  std::vector<std::unique_ptr<TSubStat>> stats;
  stats.reserve(static_cast<size_t>(names.Count()));
  // One statistic is read per name, in order; the unique_ptrs free any statistics already read if
  // a later read throws.
  for (int i = 0; i < names.Count(); ++i) stats.push_back(ReadStatObject(reader));
  reader.ReadVersionEnd();
  // The old entries are freed only once every part has been read without error.
  FreeEntries();
  StatsStartedAt = startedAt;
  TXStringList& items = lock.Items();
  // release() passes each statistic's ownership to its list item.
  for (int i = 0; i < names.Count(); ++i) items.AddObject(names.Get(i), stats[static_cast<size_t>(i)].release());
}

}  // namespace olvarn
