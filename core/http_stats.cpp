/*
 * Stores and restores a tree of call statistics. Each class writes its parent's part first, then
 * its own version-0 block, and reads back in the same order. Sub-statistics are written as a name
 * list followed by one class name and object per name. On reading they are recreated through the
 * class registry, refused unless derived from TSubStat. A per-thread depth guard bounds their
 * nesting. The counter frequency is computed once, at static initialization.
 */
#include "core/http_stats.h"

#include <time.h>

#include <vector>

#include "core/binary_filer.h"
#include "core/format.h"
#include "core/x_string_list.h"

namespace olvarn {

// Registers each statistics class with its parent, so FindClassCached can find it while reading.
OLVARN_IMPLEMENT_CLASS(TSubStat, TLoadSaveAble)
OLVARN_IMPLEMENT_CLASS(THTTPStat, TSubStat)
OLVARN_IMPLEMENT_CLASS(THTTPServerStat, THTTPStat)

namespace {

// The monotonic clock counts nanoseconds; its resolution gives the ticks
// that can be told apart per second.
int64_t ReadPerformanceFrequency() {
  // A failed call, a resolution of one second or more, or a non-positive one falls back to
  // 1000000000. A 4 ns resolution gives 250000000 ticks per second.
  timespec res{};
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0 || res.tv_sec != 0 || res.tv_nsec <= 0)
    return 1000000000;
  return 1000000000 / res.tv_nsec;
}

// Computed during static initialization, before main, and never again.
const int64_t GPerformanceFrequency = ReadPerformanceFrequency();

// Depth of the statistics being read on this thread.
thread_local int GStatReadDepth = 0;

// The check comes before the increment, so a throw leaves the depth unchanged. With
// MaxSubStatDepth 64, the 65th nested read sees 64 and raises. The destructor undoes the increment
// on every exit, exceptions included. The count is per thread, so reads on other threads do not
// add to it.
struct TStatDepthGuard {
  TStatDepthGuard() {
    if (GStatReadDepth >= TSubStat::MaxSubStatDepth)
      throw EFilerException(Format(u"TSubStat.ReadFromFiler : statistics nested deeper than %d",
                                   {TSubStat::MaxSubStatDepth}));
    ++GStatReadDepth;
  }
  ~TStatDepthGuard() { --GStatReadDepth; }
  TStatDepthGuard(const TStatDepthGuard&) = delete;
  TStatDepthGuard& operator=(const TStatDepthGuard&) = delete;
};

void FreeSubStats(TXStringList& list) {
  // Each item owns its object, so the objects are deleted before the items are dropped.
  for (int i = 0; i < list.Count(); ++i) delete list.GetObject(i);
  list.Clear();
}

}  // namespace

int64_t PerformanceFrequency() { return GPerformanceFrequency; }

void WriteRunLengthStat(TVirtualWriter& writer, const TRunLengthStat& stat) {
  writer.WriteVersion(0);
  writer.WriteInt64(u"TotalRunLengthMS", stat.TotalRunLengthMS);
  writer.WriteInt64(u"MinRunLengthMS", stat.MinRunLengthMS);
  writer.WriteInt64(u"MaxRunLengthMS", stat.MaxRunLengthMS);
  writer.WriteInt64(u"LastRunLengthMS", stat.LastRunLengthMS);
  writer.WriteDate(u"MaxRunDate", stat.MaxRunDate);
  writer.WriteVersionEnd();
}

void ReadRunLengthStat(TVirtualReader& reader, TRunLengthStat& stat) {
  const int64_t version = reader.ReadVersion();
  // The version error names THTTPStat's class record, whichever class reads the record.
  if (version != 0) TReadWriteAble::RaiseFilerException(&THTTPStat::StaticClass(), version);
  stat.TotalRunLengthMS = reader.ReadInt64(u"TotalRunLengthMS");
  stat.MinRunLengthMS = reader.ReadInt64(u"MinRunLengthMS");
  stat.MaxRunLengthMS = reader.ReadInt64(u"MaxRunLengthMS");
  stat.LastRunLengthMS = reader.ReadInt64(u"LastRunLengthMS");
  stat.MaxRunDate = reader.ReadDate(u"MaxRunDate");
  reader.ReadVersionEnd();
}

void WriteStatObject(TVirtualWriter& writer, const TSubStat& stat) {
  // The class name comes before the object so that the reader can build the right class before
  // reading its data.
  writer.WriteString(u"ClassName", stat.ClassName());
  writer.WriteObjectBegin(u"Stat", stat.ClassType());
  stat.WriteToFiler(writer);
  writer.WriteObjectEnd();
}

std::unique_ptr<TSubStat> ReadStatObject(TVirtualReader& reader) {
  TStatDepthGuard depth;
  const String className = reader.ReadString(u"ClassName");
  TClass cls = FindClassCached(className, false);
  // The class must exist and derive from TSubStat before anything is constructed.
  if (!cls || !cls->InheritsFrom(&TSubStat::StaticClass()))
    throw EFilerException(
        Format(u"TSubStat.ReadFromFiler : \"%s\" is not a class of statistics", {className}));
  std::unique_ptr<TVirtualConstructedObject> obj = NewObjectOf(cls);
  if (!obj)
    throw EFilerException(
        Format(u"TSubStat.ReadFromFiler : \"%s\" is not a class of statistics", {className}));
  // The cast rests on the InheritsFrom check above. The unique_ptr frees the object if its
  // ReadFromFiler throws.
  std::unique_ptr<TSubStat> stat(static_cast<TSubStat*>(obj.release()));
  reader.ReadObjectBegin(u"Stat");
  stat->ReadFromFiler(reader);
  reader.ReadObjectEnd();
  return stat;
}

// ---- TSubStat ------------------------------------------------------------------

TSubStat::TSubStat() : FSubStats(std::make_unique<TXStringList>()) {}

TSubStat::~TSubStat() { FreeSubStats(*FSubStats); }

TSubStat* TSubStat::SubStat(int index) const { return static_cast<TSubStat*>(FSubStats->GetObject(index)); }

void TSubStat::WriteToFiler(TVirtualWriter& writer) const {
  TLoadSaveAble::WriteToFiler(writer);
  writer.WriteVersion(0);
  writer.WriteString(u"Name", Name);
  writer.WriteInteger(u"CallCount", CallCount);
  writer.WriteDate(u"FirstCall", FirstCall);
  writer.WriteDate(u"LastCall", LastCall);
  WriteRunLengthStat(writer, RunLength);
  // The names are written without objects; each object follows below in the same order.
  writer.WriteStrings(u"SubStats", *FSubStats, false);
  for (int i = 0; i < FSubStats->Count(); ++i) {
    const TSubStat* sub = SubStat(i);
    // A name without an object raises, because the reader expects one stored object per name.
    if (!sub)
      throw EFilerException(
          Format(u"TSubStat.WriteToFiler : sub-statistic \"%s\" has no object", {FSubStats->Get(i)}));
    WriteStatObject(writer, *sub);
  }
  writer.WriteVersionEnd();
}

void TSubStat::ReadFromFiler(TVirtualReader& reader) {
  TLoadSaveAble::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  if (version != 0) RaiseFilerException(&TSubStat::StaticClass(), version);
  Name = reader.ReadString(u"Name");
  // The stored integer is narrowed to 32 bits.
  CallCount = static_cast<int32_t>(reader.ReadInteger(u"CallCount"));
  FirstCall = reader.ReadDate(u"FirstCall");
  LastCall = reader.ReadDate(u"LastCall");
  ReadRunLengthStat(reader, RunLength);
  // The new sub-statistics are read aside and replace the old ones only
  // once all of them were read.
  TXStringList names;
  reader.ReadStrings(u"SubStats", names);
  std::vector<std::unique_ptr<TSubStat>> subs;
  subs.reserve(static_cast<size_t>(names.Count()));
  // If any read throws, the unique_ptrs already in subs free the finished ones, and FSubStats
  // keeps its old sub-statistics.
  for (int i = 0; i < names.Count(); ++i) subs.push_back(ReadStatObject(reader));
  reader.ReadVersionEnd();
  FreeSubStats(*FSubStats);
  // release hands each object to the list, which then owns it.
  for (int i = 0; i < names.Count(); ++i) FSubStats->AddObject(names.Get(i), subs[static_cast<size_t>(i)].release());
}

// ---- THTTPStat -----------------------------------------------------------------

void THTTPStat::WriteToFiler(TVirtualWriter& writer) const {
  TSubStat::WriteToFiler(writer);
  writer.WriteVersion(0);
  writer.WriteInt64(u"Bytes", Bytes);
  // Status and StatusCount are written one after the other, each in its own form, and keep their
  // pairing by index.
  Status.WriteToFiler(writer);
  StatusCount.WriteToFiler(writer);
  writer.WriteVersionEnd();
}

void THTTPStat::ReadFromFiler(TVirtualReader& reader) {
  TSubStat::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  if (version != 0) RaiseFilerException(&THTTPStat::StaticClass(), version);
  Bytes = reader.ReadInt64(u"Bytes");
  Status.ReadFromFiler(reader);
  StatusCount.ReadFromFiler(reader);
  reader.ReadVersionEnd();
}

// ---- THTTPServerStat -----------------------------------------------------------

void THTTPServerStat::WriteToFiler(TVirtualWriter& writer) const {
  THTTPStat::WriteToFiler(writer);
  writer.WriteVersion(0);
  // The four records go in a fixed order that ReadFromFiler must follow.
  WriteRunLengthStat(writer, Receiving);
  WriteRunLengthStat(writer, Preparing);
  WriteRunLengthStat(writer, Running);
  WriteRunLengthStat(writer, Sending);
  writer.WriteVersionEnd();
}

void THTTPServerStat::ReadFromFiler(TVirtualReader& reader) {
  THTTPStat::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  if (version != 0) RaiseFilerException(&THTTPServerStat::StaticClass(), version);
  ReadRunLengthStat(reader, Receiving);
  ReadRunLengthStat(reader, Preparing);
  ReadRunLengthStat(reader, Running);
  ReadRunLengthStat(reader, Sending);
  reader.ReadVersionEnd();
}

}  // namespace olvarn
