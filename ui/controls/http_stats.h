// The statistics of an HTTP server's calls by entry (page or action), with
// the two grids whose columns are set up to show them. The statistic classes
// themselves are window-free (core/http_stats.h).
//
// Stored form: the parent's part, version 0, "StatsStartedAt" (date), the
// entry names as a string list without objects, then each entry's statistic
// as its class name and its own data. Reading and writing hold the entry
// list's lock, so an HTTP thread may update statistics while another saves
// them.
#pragma once

#include <memory>

#include "core/http_stats.h"
#include "core/locked_list.h"
#include "core/persistent.h"

namespace olvarn {

class TIVirtualGrid;

class THTTPStats : public TLoadSaveAble {
  OLVARN_CLASS(THTTPStats)
 public:
  // Stamps the start time with now and makes both grids with their columns.
  THTTPStats();
  THTTPStats(const THTTPStats&) = delete;
  THTTPStats& operator=(const THTTPStats&) = delete;
  ~THTTPStats() override;

  // The entry names, each item owning its statistic (a TSubStat or a class
  // derived from it). Lock it while using it.
  TXThreadStringList& Entries() { return *FEntries; }
  // Frees every statistic, empties the list and stamps the start time again.
  void Clear();

  TDateTime StatsStartedAt = 0;
  TIVirtualGrid* PageGrid() const { return FPageGrid.get(); }
  TIVirtualGrid* ActionGrid() const { return FActionGrid.get(); }

  using TLoadSaveAble::ReadFromFiler;
  using TLoadSaveAble::WriteToFiler;
  void WriteToFiler(TVirtualWriter& writer) const override;
  // Raises EFilerException for an unknown version or a class that is no
  // statistic; the entries are replaced only once all were read.
  void ReadFromFiler(TVirtualReader& reader) override;

 private:
  void FreeEntries();
  std::unique_ptr<TXThreadStringList> FEntries;
  std::unique_ptr<TIVirtualGrid> FPageGrid;
  std::unique_ptr<TIVirtualGrid> FActionGrid;
};

}  // namespace olvarn
