// Call statistics of an HTTP server: per page or action how often it was
// called, when, how much it sent and how long each phase of a request took.
// The statistics are persistent objects; the grids that show them and the
// collection of entries live with the controls (ui/controls/http_stats.h).
//
// Stored form (every class writes its parent's part first):
//   run-length record: version 0, "TotalRunLengthMS", "MinRunLengthMS",
//     "MaxRunLengthMS", "LastRunLengthMS" (64-bit), "MaxRunDate" (date);
//   TSubStat: version 0, "Name", "CallCount", "FirstCall", "LastCall", its
//     record, the names of the sub-statistics as a string list without
//     objects, then each sub-statistic as its class name and its own data;
//   THTTPStat: version 0, "Bytes", the status codes, the reply counts;
//   THTTPServerStat: version 0, the receiving, preparing, running and sending
//     records, in that order.
// Stored data is untrusted: a statistic is only made of a class derived from
// TSubStat, and sub-statistics nest no deeper than MaxSubStatDepth.
#pragma once

#include <cstdint>
#include <memory>

#include "core/object_list.h"
#include "core/persistent.h"
#include "core/types.h"

namespace olvarn {

class TXStringList;

// One measured phase, in milliseconds.
struct TRunLengthStat {
  int64_t TotalRunLengthMS = 0;
  int64_t MinRunLengthMS = 2147483647;
  int64_t MaxRunLengthMS = 0;
  int64_t LastRunLengthMS = 0;
  TDateTime MaxRunDate = 0;
};

void WriteRunLengthStat(TVirtualWriter& writer, const TRunLengthStat& stat);
// A version other than 0 raises the version error naming THTTPStat.
void ReadRunLengthStat(TVirtualReader& reader, TRunLengthStat& stat);

// The frequency of the high-resolution counter, in ticks per second: the
// timing base of the phase measurements, read once when the program starts.
int64_t PerformanceFrequency();

class TSubStat : public TLoadSaveAble {
  OLVARN_CLASS(TSubStat)
 public:
  // How deep sub-statistics may nest in stored data.
  static constexpr int MaxSubStatDepth = 64;

  TSubStat();
  TSubStat(const TSubStat&) = delete;
  TSubStat& operator=(const TSubStat&) = delete;
  ~TSubStat() override;

  using TLoadSaveAble::ReadFromFiler;
  using TLoadSaveAble::WriteToFiler;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

  // The names of the sub-statistics, each item owning its TSubStat.
  TXStringList& SubStats() { return *FSubStats; }
  const TXStringList& SubStats() const { return *FSubStats; }
  TSubStat* SubStat(int index) const;

  String Name;
  int32_t CallCount = 0;
  TDateTime FirstCall = 0;
  TDateTime LastCall = 0;
  TRunLengthStat RunLength;

 private:
  std::unique_ptr<TXStringList> FSubStats;
};

class THTTPStat : public TSubStat {
  OLVARN_CLASS(THTTPStat)
 public:
  THTTPStat() = default;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

  int64_t Bytes = 0;
  // The response status codes met and, at the same index, how many replies
  // had each.
  TIntegerList Status;
  TIntegerList StatusCount;
};

class THTTPServerStat : public THTTPStat {
  OLVARN_CLASS(THTTPServerStat)
 public:
  THTTPServerStat() = default;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

  TRunLengthStat Receiving;
  TRunLengthStat Preparing;
  TRunLengthStat Running;
  TRunLengthStat Sending;
};

// One statistic object as stored in a list of them: its class name, then its
// own data.
void WriteStatObject(TVirtualWriter& writer, const TSubStat& stat);
// Raises EFilerException for a class that is not registered or not derived
// from TSubStat, and for statistics nested deeper than MaxSubStatDepth.
std::unique_ptr<TSubStat> ReadStatObject(TVirtualReader& reader);

}  // namespace olvarn
