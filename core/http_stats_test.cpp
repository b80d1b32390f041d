/*
 * Tests saving HTTP statistics to bytes and reading them back. A fully filled server statistic is
 * saved with SaveToString and rebuilt with CreateFromString. The test checks every field, the
 * class of each nested sub-statistic, and that saving the copy gives the same bytes. Other tests
 * cover the initial values, refusal of a changed version value, refusal of stored class names that
 * are not statistics, and the cap on nesting depth. After each refused load the target must hold
 * no sub-statistics.
 */
#include "core/http_stats.h"

#include <gtest/gtest.h>

#include "core/binary_filer.h"
#include "core/streams.h"
#include "core/x_string_list.h"

namespace olvarn {
namespace {

// Builds two levels of sub-statistics of different classes: a THTTPStat holding a plain TSubStat.
// The round trip must therefore rebuild each object by its stored class. The caller owns the
// result.
THTTPServerStat* FilledServerStat() {
  auto* stat = new THTTPServerStat();
  stat->Name = u"/index.html";
  stat->CallCount = 42;
  stat->FirstCall = 46000.25;
  stat->LastCall = 46001.75;
  // The braced order is total, minimum, maximum, last, then the date of the longest run, as the
  // checks after the load confirm.
  stat->RunLength = {1234, 3, 400, 17, 46000.5};
  // 5 << 33 is 42,949,672,960, which does not fit in 32 bits, so the stored form must keep a full
  // 64-bit value.
  stat->Bytes = int64_t{5} << 33;
  stat->Status.Add(200);
  stat->Status.Add(404);
  stat->StatusCount.Add(40);
  stat->StatusCount.Add(2);
  stat->Receiving = {10, 1, 5, 2, 1.5};
  stat->Preparing = {20, 2, 6, 3, 2.5};
  stat->Running = {30, 3, 7, 4, 3.5};
  stat->Sending = {40, 4, 8, 5, 4.5};
  auto* action = new THTTPStat();
  action->Name = u"login";
  action->CallCount = 7;
  action->Bytes = 99;
  auto* plain = new TSubStat();
  plain->Name = u"step";
  action->SubStats().AddObject(u"step", plain);
  stat->SubStats().AddObject(u"login", action);
  return stat;
}

TEST(HTTPStats, ServerStatRoundTripKeepsEveryFieldAndTheSubStatClasses) {
  std::unique_ptr<THTTPServerStat> stat(FilledServerStat());
  const RawByteString bytes = stat->SaveToString();
  auto back = CreateFromString<THTTPServerStat>(bytes);
  EXPECT_EQ(back->Name, u"/index.html");
  EXPECT_EQ(back->CallCount, 42);
  EXPECT_EQ(back->FirstCall, 46000.25);
  EXPECT_EQ(back->LastCall, 46001.75);
  EXPECT_EQ(back->RunLength.TotalRunLengthMS, 1234);
  EXPECT_EQ(back->RunLength.MinRunLengthMS, 3);
  EXPECT_EQ(back->RunLength.MaxRunLengthMS, 400);
  EXPECT_EQ(back->RunLength.LastRunLengthMS, 17);
  EXPECT_EQ(back->RunLength.MaxRunDate, 46000.5);
  EXPECT_EQ(back->Bytes, int64_t{5} << 33);
  ASSERT_EQ(back->Status.Count(), 2);
  EXPECT_EQ(back->Status[1], 404);
  EXPECT_EQ(back->StatusCount[0], 40);
  EXPECT_EQ(back->Receiving.TotalRunLengthMS, 10);
  EXPECT_EQ(back->Preparing.MinRunLengthMS, 2);
  EXPECT_EQ(back->Running.MaxRunLengthMS, 7);
  EXPECT_EQ(back->Sending.LastRunLengthMS, 5);
  EXPECT_EQ(back->Sending.MaxRunDate, 4.5);
  ASSERT_EQ(back->SubStats().Count(), 1);
  // Indexing SubStats gives the key passed to AddObject, here "login".
  EXPECT_EQ(back->SubStats()[0], u"login");
  TSubStat* action = back->SubStat(0);
  ASSERT_TRUE(action);
  // The class name proves that the derived class was rebuilt, not a plain TSubStat with the same
  // fields; the cast on the next line depends on this check.
  EXPECT_EQ(action->ClassName(), u"THTTPStat");
  EXPECT_EQ(static_cast<THTTPStat*>(action)->Bytes, 99);
  ASSERT_EQ(action->SubStats().Count(), 1);
  EXPECT_EQ(action->SubStat(0)->ClassName(), u"TSubStat");
  EXPECT_EQ(action->SubStat(0)->Name, u"step");
  // The same bytes again: nothing is lost or added by a round trip.
  EXPECT_EQ(back->SaveToString(), bytes);
}

TEST(HTTPStats, NewSubStatKeepsItsInitialValues) {
  TSubStat stat;
  auto back = CreateFromString<TSubStat>(stat.SaveToString());
  // 2147483647 is the largest 32-bit integer, the minimum run length of a new statistic, and it
  // must survive the round trip unchanged.
  EXPECT_EQ(back->RunLength.MinRunLengthMS, 2147483647);
  EXPECT_EQ(back->CallCount, 0);
  EXPECT_EQ(back->SubStats().Count(), 0);
}

TEST(HTTPStats, LaterVersionsAreRefusedWithTheVersionError) {
  TSubStat stat;
  RawByteString bytes = stat.SaveToString();
  // The first value is the version, an 8-bit integer.
  ASSERT_EQ(bytes.substr(0, 2), RawByteString("\x02\x00", 2));
  // The check above shows that byte 1 holds the written version 0. Setting it to 1 makes a version
  // one above the one this reader knows.
  bytes[1] = 1;
  TSubStat target;
  try {
    target.LoadFromString(bytes);
    FAIL() << "a later version was read";
  } catch (const EFilerException& e) {
    EXPECT_EQ(e.Message(), u"TSubStat.ReadFromFiler : unknown archive version 1");
  }
}

// Writes a sub-statistic list entry naming the given class by hand.
RawByteString SubStatNaming(const String& className) {
  TMemoryStream stream;
  TBinaryWriter writer(&stream, 0);
  TSubStat outer;
  // The outer statistic up to its names list, then one name and the class.
  writer.WriteVersion(0);
  writer.WriteString(u"Name", u"outer");
  writer.WriteInteger(u"CallCount", 0);
  writer.WriteDate(u"FirstCall", 0);
  writer.WriteDate(u"LastCall", 0);
  WriteRunLengthStat(writer, outer.RunLength);
  TXStringList names;
  names.Add(u"x");
  writer.WriteStrings(u"SubStats", names, false);
  // The class name follows the names list, and the reader must judge it before it makes any
  // object.
  writer.WriteString(u"ClassName", className);
  // A valid empty object list, in case the class were taken.
  TObjectList list;
  list.WriteToFiler(writer);
  writer.WriteVersionEnd();
  return stream.DataString();
}

TEST(HTTPStats, OnlyClassesOfStatisticsAreMadeFromStoredData) {
  // The three refused names: a real class that is not a statistic, an unknown name, and an empty
  // name.
  const char16_t* const names[] = {u"TObjectList", u"TNoSuchClass", u""};
  for (int i = 0; i < 3; ++i) {
    const char16_t* name = names[i];
    SCOPED_TRACE(i);
    TSubStat target;
    EXPECT_THROW(target.LoadFromString(SubStatNaming(name)), EFilerException);
    // A refused load must leave no partly read sub-statistics behind.
    EXPECT_EQ(target.SubStats().Count(), 0);
  }
}

TEST(HTTPStats, NestingIsCapped) {
  // Makes a chain of `depth` sub-statistics under a root, each the only child of the one above.
  auto build = [](int depth) {
    auto root = std::make_unique<TSubStat>();
    TSubStat* at = root.get();
    for (int i = 0; i < depth; ++i) {
      auto* sub = new TSubStat();
      at->SubStats().AddObject(u"s", sub);
      at = sub;
    }
    return root;
  };
  // The root is read by LoadFromString itself; its sub-statistics count.
  auto ok = build(TSubStat::MaxSubStatDepth);
  TSubStat back;
  EXPECT_NO_THROW(back.LoadFromString(ok->SaveToString()));
  auto deep = build(TSubStat::MaxSubStatDepth + 1);
  TSubStat refused;
  EXPECT_THROW(refused.LoadFromString(deep->SaveToString()), EFilerException);
  EXPECT_EQ(refused.SubStats().Count(), 0);
}

}  // namespace
}  // namespace olvarn
