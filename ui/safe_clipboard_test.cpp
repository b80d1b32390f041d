/*
 * Checks SafeClipboard's retries against an in-memory clipboard that refuses its first N openings.
 * A fixture installs it as the global object clipboard and puts the previous one back in TearDown.
 * Counters show how many attempts were made and that each successful opening was closed again. The
 * file also checks IntMin and IntMax, which throw ERangeError when the value they pick does not
 * fit in 32 bits.
 */
#include "ui/safe_clipboard.h"

#include <gtest/gtest.h>

#include "core/clipboard.h"
#include "core/int_bounds.h"

namespace olvarn {
namespace {

// The in-memory clipboard, held by "another program" for the first
// `busyOpens` attempts to open it.
class TBusyClipboard final : public IObjectClipboard {
 public:
  explicit TBusyClipboard(int busyOpens) : FBusyOpens(busyOpens) {}
  bool Open() override {
    ++Opens;
    // Opens counts every attempt, refused or not, so Opens minus busyOpens is the number of
    // successful openings. OpenNow counts only the openings still not closed.
    if (Opens <= FBusyOpens) return false;
    ++OpenNow;
    return true;
  }
  void Close() override {
    if (OpenNow > 0) --OpenNow;
  }
  uint32_t RegisterFormat(const String& name) override { return FMem.RegisterFormat(name); }
  String FormatName(uint32_t f) const override { return FMem.FormatName(f); }
  void Clear() override { FMem.Clear(); }
  void SetText(const String& t) override { FMem.SetText(t); }
  String GetText() const override { return FMem.GetText(); }
  void SetData(uint32_t f, const RawByteString& d) override { FMem.SetData(f, d); }
  bool GetData(uint32_t f, RawByteString& d) const override { return FMem.GetData(f, d); }
  std::vector<uint32_t> Formats() const override { return FMem.Formats(); }

  int Opens = 0;
  int OpenNow = 0;

 private:
  int FBusyOpens;
  TMemoryObjectClipboard FMem;
};

class SafeClipboardTest : public ::testing::Test {
 protected:
  TBusyClipboard& Install(int busyOpens) {
    auto c = std::make_unique<TBusyClipboard>(busyOpens);
    TBusyClipboard& ref = *c;
    FPrevious = SetObjectClipboard(std::move(c));
    return ref;
  }
  void TearDown() override { SetObjectClipboard(std::move(FPrevious)); }
  std::unique_ptr<IObjectClipboard> FPrevious;
};

TEST_F(SafeClipboardTest, RetriesWhileHeldThenGivesUpSilently) {
  TBusyClipboard& c = Install(5);
  SafeClipboard::SetAsText(u"copied");
  // Five refusals and then a success make 5 + 1 = 6 openings. OpenNow back at 0 shows that
  // TOpenClipboard closed it again.
  EXPECT_EQ(c.Opens, 6);
  EXPECT_EQ(c.GetText(), u"copied");
  EXPECT_EQ(c.OpenNow, 0);

  TBusyClipboard& never = Install(1000);
  const uint32_t f = never.RegisterFormat(u"CF_TThing");
  SafeClipboard::SetDataAndText(u"text", "bytes", f);
  // With 1000 refusals all 10 attempts fail. The call still returns without throwing, and nothing
  // is written.
  EXPECT_EQ(never.Opens, SafeClipboard::kAttempts);
  EXPECT_TRUE(never.Formats().empty());
}

TEST_F(SafeClipboardTest, DataAndTextInOneOpening) {
  TBusyClipboard& c = Install(0);
  const uint32_t f1 = c.RegisterFormat(u"CF_A"), f2 = c.RegisterFormat(u"CF_B");
  // A format the clipboard does not offer answers at once, without opening it.
  EXPECT_EQ(SafeClipboard::GetAsData(f1), "");
  // The format is registered but holds no data, so Formats() lacks it and GetAsData returns before
  // any opening.
  EXPECT_EQ(c.Opens, 0);

  SafeClipboard::SetDataAndText(u"shown", RawByteString("a\0b", 3), f1, "second", f2);
  // The text and both data parts go in during a single opening.
  EXPECT_EQ(c.Opens, 1);
  EXPECT_EQ(c.OpenNow, 0);
  EXPECT_EQ(c.GetText(), u"shown");
  EXPECT_EQ(SafeClipboard::GetAsData(f1), RawByteString("a\0b", 3));
  EXPECT_EQ(SafeClipboard::GetAsData(f2), "second");

  // Empty text and format 0: only the one data part is placed, and what the
  // clipboard held before (a text, another format) is gone.
  TBusyClipboard& d = Install(0);
  const uint32_t g = d.RegisterFormat(u"CF_C");
  d.SetText(u"old text");
  d.SetData(d.RegisterFormat(u"CF_OLD"), "stale");
  // Empty text takes the Clear path, which removes both the old text and CF_OLD. Format 0 keeps
  // "ignored" off the clipboard.
  SafeClipboard::SetDataAndText(u"", "only", g, "ignored", 0);
  EXPECT_EQ(d.Formats(), std::vector<uint32_t>{g});
  EXPECT_EQ(d.GetText(), u"");
}

TEST(IntBounds, ChosenValueMustFit32Bits) {
  const int64_t big = int64_t(1) << 40;
  EXPECT_EQ(IntMin(big, 5), 5);
  // 1 << 40 does not fit in 32 bits, so choosing it throws. Choosing 5 succeeds even though the
  // other argument is out of range.
  EXPECT_THROW(IntMax(big, 5), ERangeError);
  EXPECT_EQ(IntMax(-big, -7), -7);
  EXPECT_THROW(IntMin(-big, -7), ERangeError);
  EXPECT_EQ(IntMin(INT32_MIN, INT32_MAX), INT32_MIN);
  EXPECT_EQ(IntMax(INT32_MIN, INT32_MAX), INT32_MAX);
  EXPECT_EQ(IntMax(3, 3), 3);
}

}  // namespace
}  // namespace olvarn
