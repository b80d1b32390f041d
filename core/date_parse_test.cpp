/*
 * Table-driven checks of TryParseDateTime under the default settings, with '/' and ':' separators,
 * day first and two-digit years from 1950, and of ParseDateTimeDef with its fallbacks. Each case
 * holds the text, the expected outcome and, where it succeeds, the value. The current year is
 * computed at run time for the case that gives only day and month.
 */
#include "core/date_parse.h"

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/date_time.h"

namespace olvarn {
namespace {

TEST(DateParse, TryParseDateTime) {
  const TDateTime dec31 = EncodeDate(2023, 12, 31);
  int year, m, d;
  DecodeDate(Date(), year, m, d);
  struct Case {
    StringView text;
    bool ok;
    TDateTime want;
  } cases[] = {
      {u"31/12/2023", true, dec31},
      {u"31/12/2023 10:30", true, dec31 + EncodeTime(10, 30, 0, 0)},
      {u" 31/12/2023  10:30:15 ", true, dec31 + EncodeTime(10, 30, 15, 0)},
      {u"10:30", true, EncodeTime(10, 30, 0, 0)},
      {u"10:30:05.250", true, EncodeTime(10, 30, 5, 250)},
      {u"02:15 PM", true, EncodeTime(14, 15, 0, 0)},
      {u"25/12", true, EncodeDate(year, 12, 25)},      // day and month of this year
      {u"1/2/49", true, EncodeDate(2049, 2, 1)},       // two-digit years from 1950
      {u"1/2/50", true, EncodeDate(1950, 2, 1)},
      {u"12/2023/01", false, 0},                       // the middle part has 4 characters
      {u"1/2/3/4", false, 0},
      {u"31/12 10:30", false, 0},
      {u"31/02/2023", false, 0},
      {u"2023", false, 0},
      {u"25:00", false, 0},
      {u"31/12/2023 x", false, 0},
  };
  for (const auto& c : cases) {
    // v starts at -1 so that a value left unset would not pass by chance.
    TDateTime v = -1;
    EXPECT_EQ(TryParseDateTime(c.text, v), c.ok) << U8(c.text);
    if (c.ok) {
      // TDateTime is a floating count of days, so values are compared within 1e-9 of a day.
      EXPECT_NEAR(v, c.want, 1e-9) << U8(c.text);
    }
  }
}

TEST(DateParse, ParseDateTimeDef) {
  const TDateTime def = 42;
  const TDateTime dec31 = EncodeDate(2023, 12, 31);
  struct Case {
    StringView text;
    TDateTime want;
  } cases[] = {
      {u"31.12.2023", dec31},
      {u"31.12.2023 10:30", dec31 + EncodeTime(10, 30, 0, 0)},
      {u"1.5", 1.5},                                   // a number: noon of 31 December 1899
      {u"1,5", 1.5},
      {u"45291", 45291},
      {u"2023-12-31T10:30:00", dec31 + EncodeTime(10, 30, 0, 0)},
      {u"2023-12-31", dec31},
      {u"2023-12-31 10:30", dec31 + EncodeTime(10, 30, 0, 0)},
      {u"2023-12-31T10:30:00Z", dec31 + EncodeTime(10, 30, 0, 0)},
      {u"2023-12-31T10:30:00+02:00", dec31 + EncodeTime(8, 30, 0, 0)},
      {u"2023-12-31T10:30:00.5-0100", dec31 + EncodeTime(11, 30, 0, 500)},
      {u"-2.5", -2.5},                                 // not ISO 8601: read as a number
      {u"N/A", def}, {u"n/a", def}, {u"", def}, {u"1/2/3/4", def}, {u"1.2.3.4.5", def},
      {u"31.02.2023", def}, {u"2023-13-01", def}, {u"abc", def}, {u"12/2023/01", def},
  };
  for (const auto& c : cases) EXPECT_NEAR(ParseDateTimeDef(c.text, def), c.want, 1e-9) << U8(c.text);
  // ParseDateTime uses 0 as its default, so text that no reader accepts gives 0.
  EXPECT_EQ(ParseDateTime(u"nonsense"), 0);
}

}  // namespace
}  // namespace olvarn
