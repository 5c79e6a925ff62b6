// Text forms of the literals the SQL parser reads: numbers, dates, times and
// timestamps. Date-time values are days since 1899-12-30 with the time of day
// as the fraction, the form in which the engine exchanges them.
#pragma once

#include <cstdint>
#include <string_view>

namespace nmb {

// day.month.year, month/day/year or year-month-day; a year of one or two
// digits below 30 is 20xx, otherwise 19xx.
bool NmbSqlTextToDate(std::string_view text, double& value);
// hours:minutes[:seconds[.fraction]] with an optional " AM" or " PM".
bool NmbSqlTextToTime(std::string_view text, double& value);
// A date, then "_", "T" or a blank and a time; or a date alone.
bool NmbSqlTextToTimeStamp(std::string_view text, double& value);

// A whole decimal number that fits 64 bits.
bool NmbSqlTextToInt64(std::string_view text, int64_t& value);
// A finite floating-point number with "." as decimal point.
bool NmbSqlTextToFloat(std::string_view text, double& value);

}  // namespace nmb
