/*
 * Converts between calendar fields and TDateTime values, reads the clock, and formats values as
 * text. The integer part of a TDateTime is the day, with 1899-12-30 as 0, and the fraction is the
 * time of day. The encoders check their fields and add up days or milliseconds. The decoders all
 * go through SplitDateTime, so DecodeDate, DecodeTime and DayOfWeek agree on rounding and on
 * negative values. Every clock read goes through CurrentClock, where an installed IClock takes the
 * place of the system clock. FormatDateTime walks a format token by token and expands the
 * settings' named formats up to two levels deep.
 */
#include "core/date_time.h"

#include <cmath>
#include <ctime>
#include <mutex>

#include "core/exceptions.h"

namespace olvarn {

namespace {
// Row 0 is for common years and row 1 for leap years, chosen by IsLeapYear. DecodeDate walks the
// same table, so encoding and decoding agree on month lengths.
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
// TryEncodeDate subtracts it and DecodeDate and DayOfWeek add it back. Traced through
// TryEncodeDate, 1899-12-30 encodes to 0 and 1900-01-01 to 2.
constexpr int64_t kDateDelta = 693594;  // days from 0001-01-01 to 1899-12-31
}  // namespace

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  // An out-of-range month gives 0, so TryEncodeDate rejects every day for it.
  if (month < 1 || month > 12) return 0;
  return kMonthDays[IsLeapYear(year) ? 1 : 0][month - 1];
}

// On false, date is left untouched. Example: 1900-01-01 gives d = 1 + 1899*365 + 474 - 18 + 4 =
// 693596, and minus 693594 that is 2.
bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  const int leap = IsLeapYear(year) ? 1 : 0;
  int64_t d = day;
  for (int m = 1; m < month; ++m) d += kMonthDays[leap][m - 1];
  const int64_t y = year - 1;
  // y/4 - y/100 + y/400 counts the leap days of the whole years before year.
  d += y * 365 + y / 4 - y / 100 + y / 400 - kDateDelta;
  date = static_cast<double>(d);
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time) {
  // 24:00:00.000 is the one out-of-range time accepted, and it encodes to 1.0, a full day.
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) {
    if (!(hour == 24 && min == 0 && sec == 0 && msec == 0)) return false;
  }
  // Example: 12:00 gives 43200000 / 86400000 = 0.5.
  time = (static_cast<double>(hour) * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) throw EConvertError(u"Invalid argument to date encode");
  return d;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, min, sec, msec, t)) throw EConvertError(u"Invalid argument to time encode");
  return t;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  const TDateTime d = EncodeDate(year, month, day);
  const TDateTime t = EncodeTime(hour, min, sec, msec);
  // Before 1899-12-30 the fraction counts away from zero. So 06:00 on the day before is -1 - 0.25
  // = -1.25, which SplitDateTime decodes back to day -1 and 6 hours.
  return d >= 0 ? d + t : d - t;
}

namespace {
// Milliseconds since 1899-12-30 of a TDateTime, the time part counted positively.
void SplitDateTime(TDateTime dt, int64_t& days, int64_t& msOfDay) {
  // The value is rounded to whole milliseconds before it is split, so one just below a millisecond
  // boundary decodes to that boundary.
  int64_t ms = static_cast<int64_t>(std::llround(dt * MSecsPerDay));
  // Negative values: the integer part is the day, the fraction is still the time.
  days = ms / 86400000;
  // Division truncates toward zero: -1.25 gives days -1 and -21600000 here, which becomes 6 hours
  // below.
  msOfDay = ms % 86400000;
  if (msOfDay < 0) msOfDay = -msOfDay;
}
}  // namespace

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
  int64_t days, ms;
  SplitDateTime(date, days, ms);
  int64_t t = days + kDateDelta;  // days since 0001-01-01, 1-based below
  // Dates before 0001-01-01 decode to year, month and day all 0.
  if (t <= 0) {
    year = month = day = 0;
    return;
  }
  --t;
  int64_t y = 1;
  const int64_t d400 = 146097, d100 = 36524, d4 = 1461;
  // Takes off whole 400-year cycles of 146097 days, then centuries, four-year groups and single
  // years.
  y += (t / d400) * 400;
  t %= d400;
  int64_t i = t / d100;
  if (i == 4) i = 3;
  y += i * 100;
  t -= i * d100;
  y += (t / d4) * 4;
  t %= d4;
  i = t / 365;
  if (i == 4) i = 3;
  y += i;
  t -= i * 365;
  // Traced for 0: t = 693593 gives 4 cycles, 2 centuries, 24 groups and 2 years, so year 1899 with
  // 363 days left, which is December 30.
  year = static_cast<int>(y);
  const int leap = IsLeapYear(year) ? 1 : 0;
  int m = 0;
  while (t >= kMonthDays[leap][m]) {
    t -= kMonthDays[leap][m];
    ++m;
  }
  month = m + 1;
  day = static_cast<int>(t) + 1;
}

void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec) {
  int64_t days, ms;
  SplitDateTime(time, days, ms);
  // ms is below 86400000, so hour stays within 0 to 23.
  hour = static_cast<int>(ms / 3600000);
  min = static_cast<int>(ms / 60000 % 60);
  sec = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
  DecodeDate(dt, year, month, day);
  DecodeTime(dt, hour, min, sec, msec);
}

int DayOfWeek(TDateTime date) {
  int64_t days, ms;
  SplitDateTime(date, days, ms);
  // Day numbers count 0001-01-01 as day 1, a Monday; 1899-12-30 is a Saturday.
  int64_t r = (days + kDateDelta) % 7;
  // C++ % keeps the sign of the dividend, so this brings r into 0 to 6. Example: for 0, 693594 % 7
  // = 6, so it returns 7, a Saturday.
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

namespace {
// Breaks the seconds into fields in the local zone or in UTC and adds the milliseconds of tv_nsec.
// tm_year counts from 1900 and tm_mon from 0, hence the offsets.
TDateTime FromTimespec(const timespec& ts, bool local) {
  std::tm tm{};
  const time_t secs = ts.tv_sec;
  if (local) localtime_r(&secs, &tm);
  else gmtime_r(&secs, &tm);
  return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
         EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

std::mutex gClockLock;
// Spares the lock while the system's clock is in use, the common case.
std::atomic<bool> gClockInstalled{false};
// It is allocated with new and never deleted, so the holder still exists for clock calls made
// during static destruction.
std::shared_ptr<IClock>& InstalledClock() {
  static std::shared_ptr<IClock>* c = new std::shared_ptr<IClock>;
  return *c;
}

// The installed clock, or nullptr for the system's.
std::shared_ptr<IClock> CurrentClock() {
  // When no clock is installed, no lock is taken. Otherwise the shared_ptr is copied under the
  // lock, so the clock stays alive for the caller even if SetClock replaces it meanwhile.
  if (!gClockInstalled.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard g(gClockLock);
  return InstalledClock();
}

timespec RealTimeNow() {
  timespec ts{};
  if (auto c = CurrentClock()) {
    int64_t s = 0;
    int32_t ns = 0;
    c->RealTime(s, ns);
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = ns;
  } else {
    clock_gettime(CLOCK_REALTIME, &ts);
  }
  return ts;
}

}  // namespace

// The flag becomes false for nullptr, which sends readers back to the system clock. The previous
// clock is returned so a test can put it back.
std::shared_ptr<IClock> SetClock(std::shared_ptr<IClock> clock) {
  std::lock_guard g(gClockLock);
  std::shared_ptr<IClock> before = std::move(InstalledClock());
  InstalledClock() = std::move(clock);
  gClockInstalled.store(InstalledClock() != nullptr, std::memory_order_release);
  return before;
}

TManualClock::TManualClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The wall time is held as whole milliseconds since 1970, and the system time's sub-millisecond
  // part is dropped.
  FRealMs = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void TManualClock::RealTime(int64_t& seconds, int32_t& nanoseconds) {
  const int64_t ms = FRealMs.load();
  seconds = ms / 1000;
  // Example: 1500 ms gives 1 s and 500000000 ns.
  nanoseconds = static_cast<int32_t>(ms % 1000) * 1000000;
}

void TManualClock::Advance(uint64_t milliseconds) {
  // A 1000 ms advance moves Now by one second and the tick count by 1000.
  FRealMs += static_cast<int64_t>(milliseconds);
  FTicks += milliseconds;
}

TDateTime Now() { return FromTimespec(RealTimeNow(), true); }

TDateTime NowUTC() { return FromTimespec(RealTimeNow(), false); }

int64_t UnixMilliSecondsNow() {
  const timespec ts = RealTimeNow();
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TDateTime LocalDateTimeOfUnixMilliSeconds(int64_t milliseconds) {
  timespec ts{};
  int64_t seconds = milliseconds / 1000, rest = milliseconds % 1000;
  // Floor division, since tv_nsec must not be negative: -1500 becomes -2 s and 500 ms.
  if (rest < 0) {
    --seconds;
    rest += 1000;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 1000000);
  return FromTimespec(ts, true);
}

TDateTime Date() { return std::floor(Now()); }
TDateTime Time() {
  const TDateTime n = Now();
  return n - std::floor(n);
}

// Example: 86400 s gives 1 + 25569 = 25570, which is 1970-01-02.
TDateTime UnixToDateTime(int64_t seconds) { return static_cast<double>(seconds) / SecsPerDay + UnixDateDelta; }
// The result is rounded to the nearest second.
int64_t DateTimeToUnix(TDateTime dt) { return std::llround((dt - UnixDateDelta) * SecsPerDay); }

// Uses the installed clock's Ticks if there is one; otherwise CLOCK_MONOTONIC in milliseconds,
// which is not moved by changes of wall time.
uint64_t GetTickCount64() {
  if (auto c = CurrentClock()) return c->Ticks();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
// Keeps the low 32 bits, so the count wraps every 2^32 ms, about 49.7 days.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

namespace {

// Pads with zeros on the left but never cuts: Pad(7, 2) is "07" and Pad(2024, 2) is "2024".
String Pad(int v, int width) {
  String s = IntToStr(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), u'0');
  return s;
}

// Letter case is folded for ASCII only. It returns false when what would run past the end of s.
bool StartsWithCI(StringView s, size_t at, StringView what) {
  if (at + what.size() > s.size()) return false;
  for (size_t k = 0; k < what.size(); ++k) {
    char16_t a = s[at + k], b = what[k];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

void FormatInto(String& out, StringView f, TDateTime dt, const TFormatSettings& fs, int depth) {
  int year, month, day, hour, min, sec, msec;
  DecodeDateTime(dt, year, month, day, hour, min, sec, msec);
  // Whether an am/pm marker occurs, which turns h into a 12-hour clock.
  bool twelve = false;
  // The scan covers all of f, quoted parts included, and each nested format does its own scan.
  for (size_t k = 0; k < f.size(); ++k)
    if (StartsWithCI(f, k, u"am/pm") || StartsWithCI(f, k, u"a/p") || StartsWithCI(f, k, u"ampm")) twelve = true;
  bool lastWasHour = false;
  size_t i = 0;
  while (i < f.size()) {
    const char16_t c = f[i];
    const char16_t lc = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    size_t run = 1;
    while (i + run < f.size() && (f[i + run] == c || f[i + run] == lc || f[i + run] == lc - 32)) ++run;
    switch (lc) {
      case u'"': case u'\'': {
        // Copies up to the next quote of the same kind; a quote with no match takes the rest of f.
        size_t j = i + 1;
        while (j < f.size() && f[j] != c) out.push_back(f[j++]);
        i = j < f.size() ? j + 1 : j;
        continue;
      }
      case u'd': {
        // Six or more d's consume exactly six, so "ddddddd" is the long date followed by a day
        // number. At depth 2 named formats give nothing, which stops a settings format that names
        // itself.
        if (run >= 6) { if (depth < 2) FormatInto(out, fs.LongDateFormat, dt, fs, depth + 1); run = 6; }
        else if (run == 5) { if (depth < 2) FormatInto(out, fs.ShortDateFormat, dt, fs, depth + 1); }
        else if (run == 4) out += fs.LongDayNames[DayOfWeek(dt) - 1];
        else if (run == 3) out += fs.ShortDayNames[DayOfWeek(dt) - 1];
        else if (run == 2) out += Pad(day, 2);
        else out += IntToStr(day);
        lastWasHour = false;
        i += run;
        continue;
      }
      case u'm': {
        // Only d, m, y, n and s clear lastWasHour. So "hh:mm" gives minutes, while in "hh dd mm"
        // the d clears it and mm is the month.
        if (lastWasHour && run <= 2) {
          out += run == 2 ? Pad(min, 2) : IntToStr(min);
        } else if (run >= 4) {
          out += fs.LongMonthNames[month - 1];
          // At most four m's are consumed: "mmmmm" gives the long month name followed by a month
          // number.
          run = std::min<size_t>(run, 4);
        } else if (run == 3) out += fs.ShortMonthNames[month - 1];
        else if (run == 2) out += Pad(month, 2);
        else out += IntToStr(month);
        lastWasHour = false;
        i += run;
        continue;
      }
      case u'y': {
        // For 2024, "yy" gives "24"; three letters or more give "2024" and consume the whole run.
        if (run <= 2) out += Pad(year % 100, 2);
        else out += Pad(year, 4);
        lastWasHour = false;
        i += run;
        continue;
      }
      case u'h': {
        int h = hour;
        if (twelve) {
          h %= 12;
          // On a 12-hour clock, hour 0 shows as 12 and hour 13 as 1.
          if (h == 0) h = 12;
        }
        out += run >= 2 ? Pad(h, 2) : IntToStr(h);
        lastWasHour = true;
        // Longer runs leave the rest for the next token: "hhh" is read as "hh" then "h".
        i += std::min<size_t>(run, 2);
        continue;
      }
      case u'n':
        out += run >= 2 ? Pad(min, 2) : IntToStr(min);
        lastWasHour = false;
        i += std::min<size_t>(run, 2);
        continue;
      case u's':
        out += run >= 2 ? Pad(sec, 2) : IntToStr(sec);
        lastWasHour = false;
        i += std::min<size_t>(run, 2);
        continue;
      case u'z':
        // Example: 7 ms gives "007" for "zzz".
        out += run >= 3 ? Pad(msec, 3) : IntToStr(msec);
        i += std::min<size_t>(run, 3);
        continue;
      case u't':
        if (depth < 2) FormatInto(out, run >= 2 ? fs.LongTimeFormat : fs.ShortTimeFormat, dt, fs, depth + 1);
        i += std::min<size_t>(run, 2);
        continue;
      case u'c':
        if (depth < 2) {
          FormatInto(out, fs.ShortDateFormat, dt, fs, depth + 1);
          // The time is added only when there is a fraction, so midnight shows the date alone.
          if (dt - std::floor(dt) != 0) {
            out.push_back(u' ');
            FormatInto(out, fs.LongTimeFormat, dt, fs, depth + 1);
          }
        }
        // Each c is a token of its own, consuming only one letter.
        i += 1;
        continue;
      case u'a':
        if (StartsWithCI(f, i, u"am/pm")) {
          out += hour < 12 ? u"am" : u"pm";
          // Letter case follows the first letter: "AM/PM" gives "AM", while "am/pm" and "Am/pm"
          // give "am".
          if (f[i] == u'A') out = out.substr(0, out.size() - 2) + (hour < 12 ? u"AM" : u"PM");
          i += 5;
          continue;
        }
        if (StartsWithCI(f, i, u"a/p")) {
          out.push_back(hour < 12 ? (f[i] == u'A' ? u'A' : u'a') : (f[i] == u'A' ? u'P' : u'p'));
          i += 3;
          continue;
        }
        if (StartsWithCI(f, i, u"ampm")) {
          out += hour < 12 ? fs.TimeAMString : fs.TimePMString;
          i += 4;
          continue;
        }
        // An a that starts none of the markers is copied as a literal.
        out.push_back(c);
        ++i;
        continue;
      case u'/':
        out.push_back(fs.DateSeparator);
        ++i;
        continue;
      case u':':
        out.push_back(fs.TimeSeparator);
        ++i;
        continue;
      default:
        out.push_back(c);
        ++i;
        continue;
    }
  }
}

}  // namespace

String FormatDateTime(StringView format, TDateTime dt, const TFormatSettings& settings) {
  String out;
  FormatInto(out, format.empty() ? StringView(u"c") : format, dt, settings, 0);
  return out;
}

String DateToStr(TDateTime dt) { return FormatDateTime(FormatSettings().ShortDateFormat, dt); }
String TimeToStr(TDateTime dt) { return FormatDateTime(FormatSettings().LongTimeFormat, dt); }
String DateTimeToStr(TDateTime dt) { return FormatDateTime(u"c", dt); }

}  // namespace olvarn
