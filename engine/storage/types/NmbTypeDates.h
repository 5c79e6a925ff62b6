// Calendar arithmetic and the text forms of dates, times and time stamps.
//
// A date is a packed value (year * 512 + month * 32 + day; 0 is NULL), a
// time a signed count of 100-ns units since midnight, a time stamp a packed
// date with milliseconds since midnight. Day numbers order dates for
// arithmetic: 0001-01-01 is day 367, packed 0 is day 0.
//
// Canonical text forms (decimal point never localised): "dd.mm.yyyy",
// "hh:nn:ss.zzz" (fewer parts for lower precisions) and
// "dd.mm.yyyy_hh:nn:ss.zzz". Display forms follow two process-wide format
// codes (NmbSetDisplayFormats).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "NmbDataValue.h"

namespace nmb {

bool NmbIsLeapYear(int year);
int NmbDaysInMonth(int year, int month);
constexpr int32_t NmbPackDate(int year, int month, int day) { return year * 512 + month * 32 + day; }
constexpr int NmbPackedYear(int32_t packed) { return packed >> 9; }
constexpr int NmbPackedMonth(int32_t packed) { return (packed >> 5) & 15; }
constexpr int NmbPackedDay(int32_t packed) { return packed & 31; }
// True for a real date from 0001-01-01 to 9999-12-31.
bool NmbIsValidDate(int32_t packed);

// Day number of a valid packed date; 0 for packed 0.
int32_t NmbDayNumber(int32_t packed);
// The packed date of a day number; nullopt outside 0001-01-01 .. 9999-12-31.
std::optional<int32_t> NmbDateFromDayNumber(int64_t dayNumber);
// The platform's time-stamp day count (1 = 0001-01-01, clamped at 0) and back.
int32_t NmbTimeStampDays(int32_t packed);
std::optional<int32_t> NmbDateFromTimeStampDays(int64_t days);
// The platform's floating date-time value (days since 1899-12-30, time as
// fraction) of a time stamp, and back (nullopt outside the date range).
double NmbTimeStampToDateTime(TNmbTimeStamp ts);
std::optional<TNmbTimeStamp> NmbDateTimeToTimeStamp(double dt);
// Adds milliseconds, carrying whole days into the date (a negative
// remainder borrows a day); nullopt when the date leaves its range.
std::optional<TNmbTimeStamp> NmbAddMilliseconds(TNmbTimeStamp ts, int64_t ms);

// Text to value; nullopt when the text spells no valid value.
std::optional<int32_t> NmbParseDate(std::string_view text);
std::optional<int64_t> NmbParseTime(std::string_view text);  // 100-ns units
std::optional<TNmbTimeStamp> NmbParseTimeStamp(std::string_view text);

// Canonical text. A packed date of 0 gives "".
std::string NmbDateToText(int32_t packed);
// Precision 1 "hh", 2 "hh:nn", 3 "hh:nn:ss", 4 "hh:nn:ss.zzz"; a negative time
// is written with a leading "-".
std::string NmbTimeToText(int64_t ticks, int precision);
std::string NmbTimeStampToText(TNmbTimeStamp ts);

// Display formats. Date codes: 0 "dd.mm.yyyy", 1 "d.mm.yy", 2 "m/d/yy",
// 3 "yyyy-mm-dd", -1 the system's short date. Time codes 0 to 3 and -1 choose
// a pattern per precision. Both default to 0.
void NmbSetDisplayFormats(int dateFormat, int timeFormat);
int NmbDateDisplayFormat();
int NmbTimeDisplayFormat();
std::string NmbDisplayDate(int32_t packed);
std::string NmbDisplayTime(int64_t ticks, int precision);
std::string NmbDisplayTimeStamp(TNmbTimeStamp ts, int precision);

}  // namespace nmb
