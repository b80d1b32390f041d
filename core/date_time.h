// TDateTime arithmetic and texts (days since 1899-12-30, time as fraction).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/format.h"
#include "core/types.h"

namespace olvarn {

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
constexpr int64_t UnixDateDelta = 25569;  // 1970-01-01 as a TDateTime

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time);
// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec);
int DayOfWeek(TDateTime date);  // 1 = Sunday .. 7 = Saturday

// Local time now, today, the current time of day.
TDateTime Now();
TDateTime Date();
TDateTime Time();
// Universal time now.
TDateTime NowUTC();
// The real-time clock (the installed one when there is one) in milliseconds
// since 1970-01-01 UTC: a cheap stamp for times that are read seldom.
int64_t UnixMilliSecondsNow();
// Such a stamp as local date and time: what Now() gave at that instant.
TDateTime LocalDateTimeOfUnixMilliSeconds(int64_t milliseconds);
TDateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnix(TDateTime dt);
// Milliseconds of a monotonic clock (GetTickCount).
uint64_t GetTickCount64();
uint32_t GetTickCount();

// The one clock of the library: Now, Date, Time, NowUTC and the tick counts
// above ask it, and so does everything that ages or stamps data (caches,
// reload rules, pools, reports). The system's clock unless one is installed.
class IClock {
 public:
  virtual ~IClock() = default;
  // Seconds and nanoseconds since 1970-01-01 UTC.
  virtual void RealTime(int64_t& seconds, int32_t& nanoseconds) = 0;
  // Milliseconds of a monotonic count.
  virtual uint64_t Ticks() = 0;
};
// Installs a clock (nullptr: the system's again); returns the one before.
std::shared_ptr<IClock> SetClock(std::shared_ptr<IClock> clock);

// A clock that moves only when told to: tests install it to age caches and
// time stamps without waiting.
class TManualClock final : public IClock {
 public:
  // Starts at the system's current time, ticks at 0.
  TManualClock();
  void RealTime(int64_t& seconds, int32_t& nanoseconds) override;
  uint64_t Ticks() override { return FTicks.load(); }
  // Moves both the wall time and the ticks forward.
  void Advance(uint64_t milliseconds);

 private:
  std::atomic<int64_t> FRealMs;
  std::atomic<uint64_t> FTicks{0};
};

// The platform's FormatDateTime: d dd ddd dddd ddddd dddddd m mm mmm mmmm
// yy yyyy h hh n nn s ss z zzz t tt c am/pm a/p ampm, '/' and ':' as the
// settings' separators, quoted literals.
String FormatDateTime(StringView format, TDateTime dt, const TFormatSettings& settings = FormatSettings());
String DateToStr(TDateTime dt);
String TimeToStr(TDateTime dt);
String DateTimeToStr(TDateTime dt);  // date, then the time when it is not midnight

}  // namespace olvarn
