/*
 * Turns the text of SQL literals into values: dates, times and timestamps go through the date
 * parsers into a day count with the time of day as fraction, and numbers go through
 * std::from_chars. Each function returns false on text it rejects, and the number functions may
 * already have written `value` by then.
 */
#include "NmbSqlLiterals.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "NmbTypeDates.h"

namespace nmb {

bool NmbSqlTextToDate(std::string_view text, double& value) {
  std::optional<int32_t> packed = NmbParseDate(text);
  if (!packed) return false;
  value = NmbTimeStampToDateTime(TNmbTimeStamp{*packed, 0});
  return true;
}

bool NmbSqlTextToTime(std::string_view text, double& value) {
  std::optional<int64_t> ticks = NmbParseTime(text);  // 100-ns units
  if (!ticks) return false;
  // A day is 86400 s of 10^7 ticks each, so 12:00 (4.32e11 ticks) gives 0.5.
  value = static_cast<double>(*ticks) / (86400.0 * 1e7);
  return true;
}

bool NmbSqlTextToTimeStamp(std::string_view text, double& value) {
  std::optional<TNmbTimeStamp> ts = NmbParseTimeStamp(text);
  if (!ts) return false;
  value = NmbTimeStampToDateTime(*ts);
  return true;
}

bool NmbSqlTextToInt64(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool NmbSqlTextToFloat(std::string_view text, double& value) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars accepts "inf" and "nan"; isfinite rejects them.
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(value);
}

}  // namespace nmb
