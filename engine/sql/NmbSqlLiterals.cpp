/*
 * Parses SQL literal text into numbers. Dates are counted in days from 1899-12-30, times are
 * fractions of a day, and a timestamp is the sum of the two. Dates are accepted as d.m.y, m/d/y or
 * y-m-d. Times are accepted as h:m:s with an optional fraction, or as h:m, each optionally
 * followed by AM or PM. Whole numbers and floats must use up the entire text.
 */
#include "NmbSqlLiterals.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace nmb {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the previous year and the
  // leap day falls at the end of a year. era is the 400-year cycle, yoe the year within it, and
  // doy the day within the March-based year. The final constant shifts the count so that
  // 1970-01-01 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // kDays is only indexed after MakeDate has checked that m is between 1 and 12.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Splits `text` at `sep` into parts of 1 to `maxDigits` digits each.
bool SplitNumbers(std::string_view text, char sep, size_t count, size_t maxDigits, std::vector<std::string_view>& parts) {
  parts.clear();
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sep, start);
    std::string_view part = text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (part.empty() || part.size() > maxDigits) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    parts.push_back(part);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts.size() == count;
}

int ToInt(std::string_view s) {
  int v = 0;
  // Only digit strings from SplitNumbers come in, and they hold at most four digits, so v cannot
  // overflow.
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool MakeDate(int y, int m, int d, size_t yearDigits, double& value) {
  // A year written with one or two digits is a window year: "29" becomes 2029 and "30" becomes
  // 1930.
  if (yearDigits <= 2) y += y < 30 ? 2000 : 1900;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  // For example, 1970-01-01 gives 0 - (-25569) = 25569 days.
  value = static_cast<double>(DaysFromCivil(y, m, d) - DaysFromCivil(1899, 12, 30));
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool NmbSqlTextToDate(std::string_view text, double& value) {
  text = Trim(text);
  std::vector<std::string_view> p;
  // The order of parts depends on the separator: "31.12.2024" is day.month.year, "12/31/2024" is
  // month/day/year, and "2024-12-31" is year-month-day.
  if (SplitNumbers(text, '.', 3, 4, p)) return MakeDate(ToInt(p[2]), ToInt(p[1]), ToInt(p[0]), p[2].size(), value);
  if (SplitNumbers(text, '/', 3, 4, p)) return MakeDate(ToInt(p[2]), ToInt(p[0]), ToInt(p[1]), p[2].size(), value);
  if (SplitNumbers(text, '-', 3, 4, p)) return MakeDate(ToInt(p[0]), ToInt(p[1]), ToInt(p[2]), p[0].size(), value);
  return false;
}

bool NmbSqlTextToTime(std::string_view text, double& value) {
  text = Trim(text);
  int ampm = 0;  // 1 AM, 2 PM
  // The suffix is only recognised when a single character before it is a space. "1:05 PM" matches,
  // while "1:05PM" does not and then fails as a number.
  if (text.size() > 3 && text[text.size() - 3] == ' ') {
    std::string_view suffix = text.substr(text.size() - 2);
    if (suffix == "AM" || suffix == "am") ampm = 1;
    if (suffix == "PM" || suffix == "pm") ampm = 2;
    if (ampm) text = Trim(text.substr(0, text.size() - 3));
  }
  int ms = 0;
  size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    if (frac.empty() || frac.size() > 9) return false;
    int digits = 0;
    for (char c : frac) {
      if (c < '0' || c > '9') return false;
      // Only the first three fraction digits count, and shorter fractions are scaled up. ".5"
      // gives 500 ms and ".123456" gives 123 ms.
      if (digits < 3) ms = ms * 10 + (c - '0');
      ++digits;
    }
    for (; digits < 3; ++digits) ms *= 10;
    text = text.substr(0, dot);
  }
  std::vector<std::string_view> p;
  if (!SplitNumbers(text, ':', 3, 2, p)) {
    // The two-part form h:m is only accepted when there is no fraction, so "10:30.5" is refused.
    if (dot != std::string_view::npos || !SplitNumbers(text, ':', 2, 2, p)) return false;
  }
  int h = ToInt(p[0]), n = ToInt(p[1]), s = p.size() > 2 ? ToInt(p[2]) : 0;
  if (ampm) {
    if (h < 1 || h > 12) return false;
    // 12 AM becomes hour 0 and 12 PM hour 12. With a suffix, the hour must be between 1 and 12.
    if (h == 12) h = 0;
    if (ampm == 2) h += 12;
  }
  if (h > 23 || n > 59 || s > 59) return false;
  // For example, 13:05:00 gives (13*60+5)*60/86400 = 47100/86400, about 0.545.
  value = ((h * 60.0 + n) * 60.0 + s + ms / 1000.0) / 86400.0;
  return true;
}

bool NmbSqlTextToTimeStamp(std::string_view text, double& value) {
  text = Trim(text);
  // The first '_', 'T' or space splits date from time. A later space, such as the one before PM,
  // stays in the time part.
  size_t sep = text.find_first_of("_T ");
  double date, time = 0;
  if (sep == std::string_view::npos) return NmbSqlTextToDate(text, value);
  if (!NmbSqlTextToDate(text.substr(0, sep), date) || !NmbSqlTextToTime(text.substr(sep + 1), time)) return false;
  value = date + time;
  return true;
}

bool NmbSqlTextToInt64(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  // from_chars accepts no leading '+' or spaces, and out-of-range values give an error code, so
  // those texts are refused.
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool NmbSqlTextToFloat(std::string_view text, double& value) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // isfinite refuses the "inf" and "nan" texts that from_chars would otherwise accept.
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(value);
}

}  // namespace nmb
