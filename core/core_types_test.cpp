/*
 * Tests core runtime pieces with GoogleTest: the Windows-1252 table against iconv, UTF-8 and
 * code-page conversion, Variant conversion and comparison, date encoding and formatting, the class
 * registry shared by objects and exceptions, and the replaceable clock. The clock test installs a
 * manual clock and gives back the system one with SetClock(nullptr) at its end.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <memory>
#include <type_traits>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/object.h"
#include "core/variant.h"

using namespace olvarn;

TEST(CodePage, Windows1252Table) {
  EXPECT_EQ(AnsiCharToWide(0x80), u'\u20AC');
  EXPECT_EQ(AnsiCharToWide(0x81), u'\u0081');
  EXPECT_EQ(AnsiCharToWide(0x9F), u'\u0178');
  EXPECT_EQ(AnsiCharToWide(0xE9), u'\u00E9');
  // U+4E2D has no byte in the code page and becomes '?'.
  EXPECT_EQ(StringToAnsi(u"\u20AC\u00E9\u4E2D"), "\x80\xE9?");
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    // Every byte, assigned or not, must survive AnsiToString followed by StringToAnsi.
    EXPECT_EQ(StringToAnsi(AnsiToString(one)), one) << b;
  }
  // The table agrees with iconv's Windows-1252 for every assigned byte.
  for (int b = 0x80; b < 0x100; ++b) {
    // These five bytes have no Windows-1252 assignment, so iconv may refuse them; 0x81 is checked
    // directly above instead.
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
    char in[1] = {static_cast<char>(b)};
    char16_t out[2] = {0, 0};
    // A fresh descriptor for each byte keeps each conversion free of state left by the one before.
    iconv_t cd = iconv_open("UTF-16LE", "WINDOWS-1252");
    char* ip = in;
    char* op = reinterpret_cast<char*>(out);
    size_t il = 1, ol = sizeof out;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    iconv_close(cd);
    EXPECT_EQ(AnsiCharToWide(static_cast<uint8_t>(b)), out[0]) << b;
  }
}

TEST(CodePage, Utf8) {
  EXPECT_EQ(Utf8ToUtf16("caf\xC3\xA9 \xF0\x9F\x98\x80"), u"caf\u00E9 \U0001F600");
  EXPECT_EQ(Utf16ToUtf8(u"caf\u00E9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  String out;
  EXPECT_FALSE(TryUtf8ToUtf16("a\xC3", out));
  // C0 80 is an overlong form of U+0000 and is refused.
  EXPECT_FALSE(TryUtf8ToUtf16("\xC0\x80", out));  // overlong
  // The lenient form puts U+FFFD in place of the bad byte instead of failing.
  EXPECT_EQ(Utf8ToUtf16("a\xFF"), u"a\uFFFD");
  EXPECT_TRUE(IsValidUtf8("plain"));
}

TEST(CodePage, Iconv) {
  EXPECT_EQ(CodePageToString("\xE1\xEB", 1251), u"\u0431\u043B");
  EXPECT_EQ(StringToCodePage(u"\u0431", 1251), "\xE1");
  // For 50220 only the round trip is checked, not the bytes it produces.
  EXPECT_EQ(CodePageToString(StringToCodePage(u"\u65E5\u672C", 50220), 50220), u"\u65E5\u672C");
  // 4242 names no known code page.
  EXPECT_THROW(CodePageToString("x", 4242), EEncodingError);
}

TEST(Variants, Conversions) {
  EXPECT_EQ(Variant(42).VType(), varInteger);
  EXPECT_EQ(Variant(int64_t(1)).VType(), varInt64);
  EXPECT_EQ(Variant(u"x").VType(), varUString);
  EXPECT_EQ(Variant(RawByteString("x")).VType(), varString);
  EXPECT_EQ(Variant(true).AsString(), u"True");
  // True converts to -1 as an integer.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // banker's rounding
  // 3.5 rounds to the even neighbour, 4.
  EXPECT_EQ(Variant(3.5).AsInteger(), 4);
  EXPECT_EQ(Variant(u"12").AsInteger(), 12);
  // A comma is accepted as the decimal separator.
  EXPECT_EQ(Variant(u"1,5").AsDouble(), 1.5);
  EXPECT_EQ(Variant::Null().AsString(), u"");
  EXPECT_THROW(Variant::Null().AsInteger(), EVariantTypeCastError);
  EXPECT_THROW(Variant(u"abc").AsInteger(), EVariantTypeCastError);
  // Raw 12345 reads as 1.2345, so the raw value carries four decimal places.
  EXPECT_EQ(Variant(Currency::FromRaw(12345)).AsString(), u"1.2345");
  EXPECT_EQ(Variant::FromDate(EncodeDate(2024, 2, 29)).AsString(), u"29/02/2024");
  EXPECT_TRUE(Variant(1) == Variant(1.0));
  // A UnicodeString variant and a byte-string variant holding the same text compare equal.
  EXPECT_TRUE(Variant(u"a") == Variant(RawByteString("a")));
  EXPECT_FALSE(Variant(1) == Variant::Null());
  Variant a = VarArrayOf({1, u"x"});
  Variant b = a;
  // Writing b[0] leaves a untouched, so the copy does not share a's array.
  b[0] = 2;
  EXPECT_EQ(a[0].AsInteger(), 1);
  EXPECT_EQ(b.ArrayLength(), 2);
  try {
    Variant(u"abc").AsInteger();
  } catch (const Exception& e) {
    // The message names Int64 even though AsInteger was called.
    EXPECT_EQ(e.Message(), u"Could not convert variant of type (UnicodeString) into type (Int64)");
  }
}

TEST(Dates, EncodeDecodeAndFormat) {
  // Day 0 is 30 December 1899, so 1 January 1900 is two days later.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2);
  // 2023 is not a leap year, so 29 February is refused.
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  int y, m, d;
  DecodeDate(45000, y, m, d);
  EXPECT_EQ(EncodeDate(y, m, d), 45000);
  // Day 0 was a Saturday and is numbered 7, so Sunday counts as 1.
  EXPECT_EQ(DayOfWeek(0), 7);
  const TDateTime dt = EncodeDateTime(2026, 3, 7, 14, 5, 9, 42);
  // Here nn gives minutes, zzz milliseconds and quoted text is copied as it is; am/pm switches to
  // 12-hour time, so 14 shows as 2.
  EXPECT_EQ(FormatDateTime(u"dd/mm/yy - hh:nn:ss", dt), u"07/03/26 - 14:05:09");
  EXPECT_EQ(FormatDateTime(u"yyyy.m.d.hhnn", dt), u"2026.3.7.1405");
  EXPECT_EQ(FormatDateTime(u"yyyymmdd'T'hhnnss.zzz", dt), u"20260307T140509.042");
  EXPECT_EQ(FormatDateTime(u"h:mm am/pm", dt), u"2:05 pm");
  EXPECT_EQ(DateTimeToStr(dt), u"07/03/2026 14:05:09");
  // A date with no time part prints without a time.
  EXPECT_EQ(DateTimeToStr(EncodeDate(2026, 3, 7)), u"07/03/2026");
}

namespace {
class TAnimal : public TObject {
  OLVARN_CLASS(TAnimal)
};
class TDog : public TAnimal {
  OLVARN_CLASS(TDog)
};
}  // namespace
OLVARN_IMPLEMENT_CLASS(TAnimal, TObject)
OLVARN_IMPLEMENT_CLASS(TDog, TAnimal)

TEST(Objects, ClassRegistry) {
  // FindClass raises for an unknown name, where GetClass returns nullptr.
  TClass c = FindClass(u"TDog");
  ASSERT_NE(c, nullptr);
  std::unique_ptr<TObject> o(c->NewInstance());
  EXPECT_EQ(o->ClassName(), u"TDog");
  EXPECT_TRUE(o->Is<TAnimal>());
  EXPECT_FALSE(TAnimal().Is<TDog>());
  EXPECT_EQ(GetClass(u"tdog"), nullptr);  // exact names
  EXPECT_THROW(FindClass(u"TCat"), EClassNotFound);
}

TEST(Objects, ANameAlreadyTakenIsRefused) {
  // The same record again is harmless; another record under the name fails
  // loudly and the first keeps the name.
  EXPECT_NO_THROW(RegisterClass(&TDog::StaticClass()));
  // Same name, but a different record with no factories.
  static const TClassInfo impostor{u"TDog", &TObject::StaticClass(), nullptr, nullptr};
  try {
    RegisterClass(&impostor);
    ADD_FAILURE() << "no EFilerError";
  } catch (const EFilerError& e) {
    EXPECT_EQ(e.Message(), u"A class named TDog already exists");
  }
  EXPECT_EQ(GetClass(u"TDog"), &TDog::StaticClass());
  UnRegisterClass(&impostor);  // not the registered one: nothing changes
  EXPECT_EQ(GetClass(u"TDog"), &TDog::StaticClass());
}

TEST(Exceptions, ClassRecordsAndRaise) {
  EXPECT_TRUE(EReadError::StaticClass().InheritsFrom(&EStreamError::StaticClass()));
  try {
    // EReadError is raised from its class record and caught through its ancestor EFilerError.
    RaiseError(&EReadError::StaticClass(), u"boom");
  } catch (const EFilerError& e) {
    EXPECT_EQ(e.ClassName(), u"EReadError");
    EXPECT_STREQ(e.what(), "boom");
  }
  // CaptureException rebuilds an Exception of the same class from an exception_ptr, and Throw
  // raises it again with that type.
  std::unique_ptr<Exception> cap = CaptureException(std::make_exception_ptr(EConvertError(u"x")));
  EXPECT_EQ(cap->ClassName(), u"EConvertError");
  EXPECT_THROW(cap->Throw(), EConvertError);
}

// Objects and exceptions share one class record: each side creates its own
// kind of instance and leaves the other's factory empty.
TEST(Exceptions, OneClassRecordForObjectsAndExceptions) {
  static_assert(std::is_same_v<ExceptClass, TClass>);
  TClass e = &EReadError::StaticClass();
  TClass o = FindClass(u"TDog");
  EXPECT_EQ(e->ClassName(), u"EReadError");
  EXPECT_EQ(e->NewInstance(), nullptr);
  EXPECT_EQ(o->Create, nullptr);
  // An object class given to RaiseError raises the root exception.
  try {
    RaiseError(o, u"not an exception class");
    FAIL();
  } catch (const Exception& x) {
    EXPECT_EQ(x.ClassName(), u"Exception");
  }
  // Exception records do not descend from TObject's record.
  EXPECT_FALSE(e->InheritsFrom(&TObject::StaticClass()));
}

// The library's clock can be replaced: wall time and ticks move together,
// and the system's clock comes back.
TEST(Dates, InjectableClock) {
  auto manual = std::make_shared<TManualClock>();
  const TDateTime systemNow = Now();
  // SetClock returns the clock it replaces, and nullptr stands for the system clock.
  auto before = SetClock(manual);
  EXPECT_EQ(before, nullptr);
  const TDateTime start = Now(), startUTC = NowUTC();
  const uint64_t ticks = GetTickCount64();
  EXPECT_NEAR(start, systemNow, 60.0 / 86400);
  EXPECT_EQ(Now(), start);  // frozen until told
  // 90 minutes is 5400000 ms; TDateTime counts days, so multiplying by 24 gives 1.5 hours.
  manual->Advance(90 * 60 * 1000);
  EXPECT_EQ(GetTickCount64() - ticks, 90u * 60 * 1000);
  EXPECT_NEAR((Now() - start) * 24, 1.5, 1e-6);
  EXPECT_NEAR((NowUTC() - startUTC) * 24, 1.5, 1e-6);
  // A cheap stamp reads back as the local time Now() gave at that instant.
  const int64_t stamp = UnixMilliSecondsNow();
  const TDateTime stamped = Now();
  manual->Advance(30 * 60 * 1000);
  // The stamp keeps its instant, so converting it after the clock moves on still gives the earlier
  // local time.
  EXPECT_EQ(LocalDateTimeOfUnixMilliSeconds(stamp), stamped);
  EXPECT_EQ(SetClock(nullptr), manual);
  // After SetClock(nullptr), Now() follows the system clock again.
  EXPECT_NEAR(Now(), systemNow, 60.0 / 86400);
}
