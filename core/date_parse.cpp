/*
 * Turns date and time text into TDateTime values. TryParseDateTime counts date separators and
 * looks for a time separator to choose a reader; ScanDate and ScanTime walk a TScanner over the
 * text using the settings' separators, and each TryStrTo* requires the whole text to be used up.
 * ParseDateTimeDef falls back in turn to ISO 8601, a plain number and a dot-separated date, while
 * TryISO8601ToDateTime has its own fixed-width reading with optional fraction and time zone.
 */
#include "core/date_parse.h"

#include <cmath>

#include "core/date_time.h"
#include "core/str_utils.h"

namespace olvarn {

namespace {

// A cursor over the text for the platform-style date and time readers.
struct TScanner {
  StringView T;
  size_t I = 0;

  void SkipBlanks() {
    while (I < T.size() && (T[I] == u' ' || T[I] == u'\t')) ++I;
  }
  bool AtEnd() const { return I >= T.size(); }
  bool Take(char16_t c) {
    if (I < T.size() && T[I] == c) {
      ++I;
      return true;
    }
    return false;
  }
  // Up to maxDigits decimal digits; false when there is none.
  bool Number(int& value, int& digits, int maxDigits = 9) {
    value = 0;
    digits = 0;
    // Nine digits at most keep value below 1,000,000,000, inside the range of int.
    while (I < T.size() && T[I] >= u'0' && T[I] <= u'9' && digits < maxDigits) {
      value = value * 10 + (T[I] - u'0');
      ++I;
      ++digits;
    }
    return digits > 0;
  }
};

enum class TDateOrder { DMY, MDY, YMD };

// The first of d, m or y in the short date format decides; "dd/mm/yyyy" gives DMY, and a format
// with none of them gives DMY.
TDateOrder OrderOf(const TFormatSettings& s) {
  for (char16_t c : s.ShortDateFormat) {
    if (c == u'd' || c == u'D') return TDateOrder::DMY;
    if (c == u'm' || c == u'M') return TDateOrder::MDY;
    if (c == u'y' || c == u'Y') return TDateOrder::YMD;
  }
  return TDateOrder::DMY;
}

int CurrentYear() {
  int y, m, d;
  DecodeDate(Date(), y, m, d);
  return y;
}

// A year written with one or two digits falls into the hundred years that
// begin with the settings' window start.
int ExpandYear(int year, int digits, const TFormatSettings& s) {
  // With window start 1950: 49 gives 1900 + 49 = 1949, below 1950, so 2049; 50 gives 1950; three
  // or more digits stay as written.
  if (digits > 2) return year;
  const int start = s.TwoDigitYearWindowStart;
  int y = (start / 100) * 100 + year;
  if (y < start) y += 100;
  return y;
}

bool ScanDate(TScanner& sc, const TFormatSettings& s, TDateTime& date) {
  sc.SkipBlanks();
  int n1, d1, n2, d2, n3 = 0, d3 = 0;
  if (!sc.Number(n1, d1)) return false;
  if (!sc.Take(s.DateSeparator)) return false;
  if (!sc.Number(n2, d2)) return false;
  // The third part is optional; without it the current year is used.
  const bool three = sc.Take(s.DateSeparator) && sc.Number(n3, d3);
  int y, m, d;
  switch (OrderOf(s)) {
    case TDateOrder::DMY:
      d = n1, m = n2;
      y = three ? ExpandYear(n3, d3, s) : CurrentYear();
      break;
    case TDateOrder::MDY:
      m = n1, d = n2;
      y = three ? ExpandYear(n3, d3, s) : CurrentYear();
      break;
    case TDateOrder::YMD:
    default:
      if (three) {
        y = ExpandYear(n1, d1, s), m = n2, d = n3;
      } else {
        // With only two parts, a year-first order reads them as month and day.
        y = CurrentYear(), m = n1, d = n2;
      }
      break;
  }
  // TryEncodeDate rejects days that do not exist, such as 31/02.
  return TryEncodeDate(y, m, d, date);
}

bool ScanTime(TScanner& sc, const TFormatSettings& s, TDateTime& time) {
  sc.SkipBlanks();
  int h, dh, mi, dm, sec = 0, ds, ms = 0, dms;
  // Hour, minute and second take at most two digits, milliseconds at most three.
  if (!sc.Number(h, dh, 2)) return false;
  if (!sc.Take(s.TimeSeparator)) return false;
  if (!sc.Number(mi, dm, 2)) return false;
  if (sc.Take(s.TimeSeparator)) {
    if (!sc.Number(sec, ds, 2)) return false;
    if (sc.Take(s.DecimalSeparator)) {
      if (!sc.Number(ms, dms, 3)) return false;
      while (dms < 3) ms *= 10, ++dms;
    }
  }
  sc.SkipBlanks();
  // An AM/PM marker after the time.
  const StringView rest = sc.T.substr(sc.I);
  auto marker = [&](StringView m) { return rest.size() >= m.size() && SameText(rest.substr(0, m.size()), m); };
  // The settings' marker or the English one, compared without case: 12 AM becomes 0, 2 PM becomes
  // 14, 12 PM stays 12, and an hour above 12 with a marker is refused.
  if (marker(s.TimeAMString) || marker(u"AM")) {
    if (h > 12) return false;
    if (h == 12) h = 0;
    sc.I += marker(s.TimeAMString) ? s.TimeAMString.size() : 2;
  } else if (marker(s.TimePMString) || marker(u"PM")) {
    if (h > 12) return false;
    if (h < 12) h += 12;
    sc.I += marker(s.TimePMString) ? s.TimePMString.size() : 2;
  }
  // TryEncodeTime refuses out-of-range parts such as 25:00.
  return TryEncodeTime(h, mi, sec, ms, time);
}

bool TryStrToDate(StringView text, TDateTime& value, const TFormatSettings& s) {
  TScanner sc{text};
  TDateTime d;
  if (!ScanDate(sc, s, d)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  value = d;
  return true;
}

bool TryStrToTime(StringView text, TDateTime& value, const TFormatSettings& s) {
  TScanner sc{text};
  TDateTime t;
  if (!ScanTime(sc, s, t)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  value = t;
  return true;
}

bool TryStrToDateTime(StringView text, TDateTime& value, const TFormatSettings& s) {
  TScanner sc{text};
  TDateTime d, t = 0;
  if (!ScanDate(sc, s, d)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd() && !ScanTime(sc, s, t)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  // Before 1899-12-30 the time still counts forward from midnight.
  value = d < 0 ? d - t : d + t;
  return true;
}

}  // namespace

bool TryParseDateTime(StringView text, TDateTime& value, const TFormatSettings& settings) {
  // Three or more date separators can never form a date.
  const int n = CountChar(settings.DateSeparator, text);
  if (n >= 3) return false;
  // With a time separator, none before it means time only and two mean date and time; one, as in
  // "31/12 10:30", is refused.
  if (text.find(settings.TimeSeparator) != StringView::npos) {
    if (n == 0) return TryStrToTime(text, value, settings);
    if (n == 2) return TryStrToDateTime(text, value, settings);
    return false;
  }
  if (n == 1) return TryStrToDate(text, value, settings);
  // The middle part must be one or two characters, so "12/2023/01" with four is refused.
  if (n == 2) {
    const size_t a = text.find(settings.DateSeparator);
    const size_t b = text.find(settings.DateSeparator, a + 1);
    const size_t middle = b - a - 1;
    if (middle < 1 || middle > 2) return false;
    return TryStrToDate(text, value, settings);
  }
  return false;
}

TDateTime ParseDateTimeDef(StringView text, TDateTime def) {
  if (text.empty() || SameText(text, u"N/A")) return def;
  TDateTime v;
  if (TryParseDateTime(text, v)) return v;
  // ISO 8601 is tried only when the text holds a '-'.
  if (text.find(u'-') != StringView::npos && TryISO8601ToDateTime(text, v)) return v;
  const int dots = CountChar(u'.', text);
  // Fewer than two dots is read as a number, such as "45291" or "-2.5".
  if (dots < 2) return StrToFloatDef(text, def);
  if (dots <= 3) {
    // A copy of the settings with '.' as date separator reads "31.12.2023"; four or more dots give
    // the default.
    TFormatSettings dotted = FormatSettings();
    dotted.DateSeparator = u'.';
    return TryParseDateTime(text, v, dotted) ? v : def;
  }
  return def;
}

TDateTime ParseDateTime(StringView text) { return ParseDateTimeDef(text, 0); }

bool TryISO8601ToDateTime(StringView text, TDateTime& value) {
  TScanner sc{text};
  sc.SkipBlanks();
  int y, dy, m, dm, d = 1, dd;
  bool negativeYear = sc.Take(u'-');
  // The year must be exactly four digits; a leading '-' is taken by the scanner and then refused.
  if (!sc.Number(y, dy, 4) || dy != 4) return false;
  if (negativeYear) return false;  // years before 1 have no TDateTime here
  if (!sc.Take(u'-') || !sc.Number(m, dm, 2) || dm != 2) return false;
  if (sc.Take(u'-') && (!sc.Number(d, dd, 2) || dd != 2)) return false;
  TDateTime date;
  if (!TryEncodeDate(y, m, d, date)) return false;
  TDateTime time = 0;
  // A blank separates date and time only when something follows it, so a trailing blank after the
  // date is allowed.
  if (sc.Take(u'T') || sc.Take(u't') || (sc.Take(u' ') && !sc.AtEnd())) {
    int h, dh, mi, dmi, s = 0, ds, ms = 0;
    if (!sc.Number(h, dh, 2) || dh != 2) return false;
    if (!sc.Take(u':') || !sc.Number(mi, dmi, 2) || dmi != 2) return false;
    if (sc.Take(u':')) {
      if (!sc.Number(s, ds, 2) || ds != 2) return false;
      if (sc.Take(u'.') || sc.Take(u',')) {
        // Any number of fraction digits; milliseconds rounded.
        double frac = 0, scale = 0.1;
        size_t digits = 0;
        while (!sc.AtEnd() && sc.T[sc.I] >= u'0' && sc.T[sc.I] <= u'9') {
          frac += (sc.T[sc.I++] - u'0') * scale;
          scale /= 10;
          ++digits;
        }
        if (digits == 0) return false;
        // ".5" gives 500 ms; rounding can reach 1000, as with ".9996", so it is capped at 999.
        ms = static_cast<int>(std::lround(frac * 1000));
        if (ms > 999) ms = 999;
      }
    }
    // 24:00:00 is taken as midnight of the following day.
    if (h == 24 && mi == 0 && s == 0 && ms == 0) {
      h = 0;
      date += 1;
    }
    if (!TryEncodeTime(h, mi, s, ms, time)) return false;
    double offsetMinutes = 0;
    bool zone = false;
    if (sc.Take(u'Z') || sc.Take(u'z')) {
      zone = true;
    } else if (!sc.AtEnd() && (sc.T[sc.I] == u'+' || sc.T[sc.I] == u'-')) {
      const int sign = sc.T[sc.I++] == u'-' ? -1 : 1;
      int oh, doh, om = 0, dom;
      // The offset hour needs two digits up to 23; the colon is optional, and the minutes may be
      // left out only at the end of the text.
      if (!sc.Number(oh, doh, 2) || doh != 2 || oh > 23) return false;
      sc.Take(u':');
      if (!sc.AtEnd() && !(sc.Number(om, dom, 2) && dom == 2 && om < 60)) return false;
      offsetMinutes = sign * (oh * 60 + om);
      zone = true;
    }
    // The offset is converted to days and subtracted: 10:30+02:00 gives 08:30.
    if (zone) time -= offsetMinutes / 1440.0;
  }
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  value = date + time;
  return true;
}

}  // namespace olvarn
