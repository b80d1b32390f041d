// Reading dates and times typed by people or found in data files: the
// day-first forms of the format settings ("31/12/2023", "31/12/2023 10:30",
// "10:30"), a dotted form ("31.12.2023"), ISO 8601 and plain numbers.
#pragma once

#include "core/format.h"
#include "core/types.h"

namespace olvarn {

// Date, time, or date and time in the settings' separators and date order,
// chosen by the number of date separators in the text.
bool TryParseDateTime(StringView text, TDateTime& value, const TFormatSettings& settings = FormatSettings());
// '' and "N/A" give the default; then TryParseDateTime, ISO 8601 (texts with
// '-'), a number (fewer than two '.') or the dotted form (two or three '.').
TDateTime ParseDateTimeDef(StringView text, TDateTime def);
TDateTime ParseDateTime(StringView text);

// ISO 8601 in its extended form: YYYY-MM-DD, optionally followed by 'T' or a
// blank and hh:mm[:ss[.fff]], optionally followed by 'Z' or +hh[:mm] / -hh[:mm].
// With a zone the value is given in universal time; without one, as written.
bool TryISO8601ToDateTime(StringView text, TDateTime& value);

}  // namespace olvarn
