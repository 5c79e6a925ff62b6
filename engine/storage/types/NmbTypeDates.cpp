/*
 * Converts dates, times and time stamps between their packed stored form, day numbers, the
 * platform's floating date-time value and text. Day numbers from DayNumberOf are the hub:
 * NmbDayNumber and NmbDateFromDayNumber map packed dates to and from them, and the time-stamp day
 * count, the date-time value and millisecond arithmetic are offsets of that count. Parsing reads
 * digit runs with ReadNumber and then checks ranges. Canonical text is built directly with
 * AppendPadded, while display text goes through FormatPattern or ICU, chosen by two process-wide
 * atomic format codes that NmbSetDisplayFormats sets.
 */
#include "NmbTypeDates.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include "NmbText.h"
#include "NmbTypeLayout.h"

namespace nmb {

namespace {

// Indexed by month 1..12, so entry 0 is unused; NmbDaysInMonth adds February's leap day.
const int kMonthDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Leap years among 0 .. year-1; year 0 counts as a leap year.
int64_t LeapYearsBefore(int64_t year) {
  if (year <= 0) return 0;
  int64_t y = year - 1;
  // y/4 - y/100 + y/400 counts the Gregorian leap years in 1..y, and the +1 is year 0; for year 5,
  // y = 4 gives 1 - 0 + 0 + 1 = 2 (years 0 and 4).
  return y / 4 - y / 100 + y / 400 + 1;
}

int64_t DaysBeforeMonth(int year, int month) {
  int64_t days = 0;
  for (int m = 1; m < month; ++m) days += NmbDaysInMonth(year, m);
  return days;
}

// Year 0 takes 366 days in this count, so 0001-01-01 gives 365 + 1 + 0 + 1 = 367, the value of
// kFirstDayNumber.
int64_t DayNumberOf(int64_t year, int month, int day) {
  return year * 365 + LeapYearsBefore(year) + DaysBeforeMonth(static_cast<int>(year), month) + day;
}

const int64_t kFirstDayNumber = 367;  // 0001-01-01
// Derived with DayNumberOf rather than written out, so both ends of the range use the same count.
const int64_t kLastDayNumber = DayNumberOf(9999, 12, 31);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits at `pos`; the run stops after a value above 9999.
bool ReadNumber(std::string_view s, size_t& pos, int& value, int& digits) {
  value = 0;
  digits = 0;
  // The value <= 9999 test runs before each digit is taken, so at most five significant digits are
  // read and int cannot overflow; for "123456" the loop stops at 12345 with pos on the '6', which
  // callers then reject as trailing text. Leading zeros do not stop the run, and digits counts
  // them.
  while (pos < s.size() && IsDigit(s[pos]) && value <= 9999) {
    value = value * 10 + (s[pos] - '0');
    ++digits;
    ++pos;
  }
  return digits > 0;
}

// Appends the decimal digits of `v`, at least `width` of them (zeros in
// front); a negative value gets its sign before the zeros.
void AppendPadded(std::string& out, int64_t v, int width) {
  char digits[24];
  int n = 0;
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) {
    out += '-';
    // The sign counts toward the width, so v = -5 with width 3 gives "-05".
    --width;
  }
  if (width > n) out.append(static_cast<size_t>(width - n), '0');
  while (n > 0) out += digits[--n];
}

std::string Pad(int64_t v, int width) {
  std::string out;
  AppendPadded(out, v, width);
  return out;
}

struct TClock {
  int64_t Hours, Minutes, Seconds, Millis;
};

// The clock fields of the magnitude of `ticks`; the magnitude is taken in
// unsigned arithmetic, so the most negative value (from a damaged field)
// cannot overflow.
TClock SplitTicks(int64_t ticks) {
  uint64_t mag = ticks < 0 ? uint64_t(0) - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
  // Ticks below one millisecond are dropped and hours are not reduced modulo 24; 36012345678 ticks
  // is 3601234 ms, giving 1 h 0 min 1 s 234 ms.
  uint64_t ms = mag / static_cast<uint64_t>(kNmbTicksPerMilli);
  return {static_cast<int64_t>(ms / 3600000), static_cast<int64_t>((ms / 60000) % 60),
          static_cast<int64_t>((ms / 1000) % 60), static_cast<int64_t>(ms % 1000)};
}

// Formats with a pattern of the engine's display formats: d dd m mm yy yyyy
// h hh nn ss zzz am/pm, "quoted" literals, anything else literally.
std::string FormatPattern(std::string_view pat, int32_t packed, int64_t ticks) {
  int year = NmbPackedYear(packed), month = NmbPackedMonth(packed), day = NmbPackedDay(packed);
  TClock c = SplitTicks(ticks);
  // Any "am/pm" anywhere in the pattern switches every hour token to the 12-hour clock: 0 and 12
  // both show as 12, 13 shows as 1.
  bool twelve = pat.find("am/pm") != std::string_view::npos;
  int64_t hours = c.Hours;
  if (twelve) {
    hours = c.Hours % 12;
    if (hours == 0) hours = 12;
  }
  std::string out;
  size_t i = 0;
  auto starts = [&](std::string_view tok) { return pat.substr(i, tok.size()) == tok; };
  // Longer tokens are tried before their prefixes (yyyy before yy, mm before m), and "mm" is
  // always the month; minutes are "nn".
  while (i < pat.size()) {
    if (pat[i] == '"') {
      size_t end = pat.find('"', i + 1);
      // An unclosed quote takes the rest of the pattern as literal text, and i = end + 1 then ends
      // the loop.
      if (end == std::string_view::npos) end = pat.size();
      out.append(pat.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (starts("yyyy")) {
      out += Pad(year, 4), i += 4;
    } else if (starts("yy")) {
      out += Pad(year % 100, 2), i += 2;
    } else if (starts("mm")) {
      out += Pad(month, 2), i += 2;
    } else if (starts("m")) {
      out += std::to_string(month), i += 1;
    } else if (starts("dd")) {
      out += Pad(day, 2), i += 2;
    } else if (starts("d")) {
      out += std::to_string(day), i += 1;
    } else if (starts("hh")) {
      out += Pad(hours, 2), i += 2;
    } else if (starts("h")) {
      out += std::to_string(hours), i += 1;
    } else if (starts("nn")) {
      out += Pad(c.Minutes, 2), i += 2;
    } else if (starts("ss")) {
      out += Pad(c.Seconds, 2), i += 2;
    } else if (starts("zzz")) {
      out += Pad(c.Millis, 3), i += 3;
    } else if (starts("am/pm")) {
      // Decided from the unreduced hour, so 13:05 under "h\":\"nn am/pm" reads "1:05 pm".
      out += c.Hours % 24 < 12 ? "am" : "pm";
      i += 5;
    } else {
      out += pat[i++];
    }
  }
  return out;
}

// Indexed by date display codes 0 to 3, with separators written as quoted literals.
const char* const kDatePatterns[4] = {"dd\".\"mm\".\"yyyy", "d\".\"mm\".\"yy", "m\"/\"d\"/\"yy", "yyyy\"-\"mm\"-\"dd"};

// Rows are time display codes 0 to 3, columns precisions 1 to 4 (hours up to milliseconds); row 1
// puts a comma before the milliseconds and row 2 uses the 12-hour clock.
const char* const kTimePatterns[4][4] = {
    {"hh", "hh\":\"nn", "hh\":\"nn\":\"ss", "hh\":\"nn\":\"ss\".\"zzz"},
    {"h", "h\":\"nn", "h\":\"nn\":\"ss", "h\":\"nn\":\"ss\",\"zzz"},
    {"h am/pm", "h\":\"nn am/pm", "h\":\"nn\":\"ss am/pm", "h\":\"nn\":\"ss\".\"zzz am/pm"},
    {"h", "h\":\"nn", "h\":\"nn\":\"ss", "h\":\"nn\":\"ss\".\"zzz"},
};

// Each code is its own atomic, so a load sees a whole code, but a reader between the two stores of
// NmbSetDisplayFormats can see a new date code with the old time code.
std::atomic<int> gDateFormat{0};
std::atomic<int> gTimeFormat{0};

// Any precision outside 1..4, including 0 or a negative one, means full precision 4.
int ClampPrecision(int precision) { return precision < 1 || precision > 4 ? 4 : precision; }

// The system's own short date or time form, through ICU's default locale,
// on a proleptic Gregorian calendar in UTC (the value has no time zone).
std::string FormatSystem(UDateFormatStyle dateStyle, UDateFormatStyle timeStyle, int32_t packed, int64_t ticks) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UDateFormat, decltype(&udat_close)> fmt(
      udat_open(timeStyle, dateStyle, uloc_getDefault(), u"UTC", -1, nullptr, 0, &st), &udat_close);
  if (U_FAILURE(st)) return {};
  std::unique_ptr<UCalendar, decltype(&ucal_close)> cal(ucal_open(u"UTC", -1, uloc_getDefault(), UCAL_GREGORIAN, &st),
                                                        &ucal_close);
  if (U_FAILURE(st)) return {};
  // Moving the Julian-to-Gregorian switch to -8.64e15 ms, far before year 1, makes every year
  // Gregorian, matching the day arithmetic above.
  ucal_setGregorianChange(cal.get(), -8.64e15, &st);
  udat_setCalendar(fmt.get(), cal.get());
  // Days from 0001-01-01 to 1970-01-01 on the time-stamp day count.
  const int64_t kUnixDays = 719163;
  // A packed 0 (time only) puts the time on 1970-01-01, the UDate zero; a date's time-stamp day
  // minus 719163 gives its days from that zero.
  int64_t days = packed ? NmbTimeStampDays(packed) - kUnixDays : 0;
  // A negative ticks value gives a moment before that midnight, and this path adds no minus sign.
  UDate when = static_cast<UDate>(days * 86400000LL + ticks / kNmbTicksPerMilli);
  UChar buf[128];
  st = U_ZERO_ERROR;
  // A form longer than 128 UTF-16 units fails the status check and yields "", as does any ICU
  // failure.
  int32_t n = udat_format(fmt.get(), when, buf, 128, nullptr, &st);
  if (U_FAILURE(st)) return {};
  char out[512];
  st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(out, sizeof out, &len, buf, n, &st);
  if (U_FAILURE(st)) return {};
  return std::string(out, static_cast<size_t>(len));
}

}  // namespace

bool NmbIsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int NmbDaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  // A month outside 1..12 gives 0 days, so the day checks in NmbIsValidDate and NmbParseDate then
  // fail.
  return kMonthDays[month] + (month == 2 && NmbIsLeapYear(year) ? 1 : 0);
}

bool NmbIsValidDate(int32_t packed) {
  // The packed range alone is not enough: inside it the month bits can hold 0 or 13..15 and the
  // day bits 0 or a day past the month's end, so each part is checked too.
  if (packed < kNmbPackedDateMin || packed > kNmbPackedDateMax) return false;
  int y = NmbPackedYear(packed), m = NmbPackedMonth(packed), d = NmbPackedDay(packed);
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= NmbDaysInMonth(y, m);
}

int32_t NmbDayNumber(int32_t packed) {
  // NULL maps to day 0, below kFirstDayNumber, so NmbDateFromDayNumber rejects it.
  if (packed == 0) return 0;
  return static_cast<int32_t>(DayNumberOf(NmbPackedYear(packed), NmbPackedMonth(packed), NmbPackedDay(packed)));
}

std::optional<int32_t> NmbDateFromDayNumber(int64_t n) {
  if (n < kFirstDayNumber || n > kLastDayNumber) return std::nullopt;
  // 146097 days make 400 Gregorian years, so this estimate is close; the loops then move it until
  // DayNumberOf(year,1,1) <= n < DayNumberOf(year+1,1,1). For n = 367: 146800 / 146097 = 1,
  // DayNumberOf(1,1,1) = 367 and DayNumberOf(2,1,1) = 732, so year 1, rest 0, giving 0001-01-01.
  int64_t year = n * 400 / 146097;
  while (year > 1 && DayNumberOf(year, 1, 1) > n) --year;
  while (DayNumberOf(year + 1, 1, 1) <= n) ++year;
  int64_t rest = n - DayNumberOf(year, 1, 1);  // 0-based day of year
  int y = static_cast<int>(year), month = 1;
  while (rest >= NmbDaysInMonth(y, month)) rest -= NmbDaysInMonth(y, month++);
  return NmbPackDate(y, month, static_cast<int>(rest) + 1);
}

int32_t NmbTimeStampDays(int32_t packed) {
  // 0001-01-01 (day 367) gives 1; NULL (day 0) gives -366 and is clamped to 0.
  int32_t days = NmbDayNumber(packed) - kNmbDayNumberOffset;
  return days < 1 ? 0 : days;
}

std::optional<int32_t> NmbDateFromTimeStampDays(int64_t days) {
  return NmbDateFromDayNumber(days + kNmbDayNumberOffset);
}

double NmbTimeStampToDateTime(TNmbTimeStamp ts) {
  double days = static_cast<double>(NmbTimeStampDays(ts.Date)) - kNmbDateTimeDelta;
  // 06:00 is 0.25 of a day, so day -1 at 06:00 becomes -1.25, and 1900-01-01 at 12:00 (day 2)
  // becomes 2.5.
  double frac = static_cast<double>(ts.Time) / kNmbMillisPerDay;
  // The platform's value keeps the fraction positive before 1899-12-30.
  return days >= 0 ? days + frac : days - frac;
}

std::optional<TNmbTimeStamp> NmbDateTimeToTimeStamp(double dt) {
  if (!std::isfinite(dt)) return std::nullopt;
  double whole = std::trunc(dt);
  // The fraction is taken as a magnitude, mirroring NmbTimeStampToDateTime: -1.25 splits into day
  // -1 and 0.25, that is 06:00.
  double frac = std::fabs(dt - whole);
  // Rounding can give a full 86400000 ms for a fraction just below 1; NmbAddMilliseconds then
  // carries it into the next day.
  int64_t ms = std::llround(frac * kNmbMillisPerDay);
  // Bounds the whole part before it is cast to int64_t; anything that passes must still fall in
  // years 1..9999.
  if (std::fabs(whole) > 4e6) return std::nullopt;
  auto date = NmbDateFromTimeStampDays(static_cast<int64_t>(whole) + kNmbDateTimeDelta);
  if (!date) return std::nullopt;
  return NmbAddMilliseconds({*date, 0}, ms);
}

std::optional<TNmbTimeStamp> NmbAddMilliseconds(TNmbTimeStamp ts, int64_t ms) {
  // Keep the sum in range before it can overflow.
  const int64_t kLimit = 4000000LL * kNmbMillisPerDay;
  // kLimit is 4000000 days of milliseconds, about 3.5e14, so total stays far inside int64_t.
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  int64_t total = static_cast<int64_t>(ts.Time) + ms;
  int64_t days = total / kNmbMillisPerDay;
  // Division truncates toward zero; the borrow below makes it floor division, so total = -1 gives
  // days -1 and rest 86399999, the last millisecond of the previous day.
  int64_t rest = total % kNmbMillisPerDay;
  if (rest < 0) {
    rest += kNmbMillisPerDay;
    --days;
  }
  // With no day carried the date is kept as it is, without a range check.
  if (days == 0) return TNmbTimeStamp{ts.Date, static_cast<int32_t>(rest)};
  auto date = NmbDateFromDayNumber(NmbDayNumber(ts.Date) + days);
  if (!date) return std::nullopt;
  return TNmbTimeStamp{*date, static_cast<int32_t>(rest)};
}

std::optional<int32_t> NmbParseDate(std::string_view s) {
  // The first separator kind found sets the field order: '.' reads day.month.year, '/'
  // month/day/year, and '-' (also chosen when neither is present) year-month-day.
  char sep = s.find('.') != std::string_view::npos ? '.' : s.find('/') != std::string_view::npos ? '/' : '-';
  int n[3], digits[3];
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != sep) return std::nullopt;
      ++pos;
    }
    if (!ReadNumber(s, pos, n[i], digits[i])) return std::nullopt;
  }
  // Trailing text, such as a fourth field or a digit left by ReadNumber, rejects the whole text.
  if (pos != s.size()) return std::nullopt;
  int yi = sep == '.' ? 2 : sep == '/' ? 2 : 0;
  int mi = sep == '.' ? 1 : sep == '/' ? 0 : 1;
  int di = sep == '.' ? 0 : sep == '/' ? 1 : 2;
  int year = n[yi], month = n[mi], day = n[di];
  // One- or two-digit years get a century: below 30 the 2000s, else the 1900s, so "5.3.29" is
  // 2029-03-05 and "1.1.30" is 1930-01-01. Leading zeros count as digits, so "0005" stays year 5.
  if (digits[yi] <= 2) year += year < 30 ? 2000 : 1900;
  if (year < 1 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  // Checked after the century is added, so 29 February depends on the full year.
  if (day < 1 || day > NmbDaysInMonth(year, month)) return std::nullopt;
  return NmbPackDate(year, month, day);
}

std::optional<int64_t> NmbParseTime(std::string_view s) {
  bool twelve = false, pm = false;
  // A suffix counts only as the last two characters with a space right before them.
  if (s.size() >= 3 && s[s.size() - 3] == ' ') {
    std::string_view suffix = s.substr(s.size() - 2);
    if (NmbSameText(suffix, "AM") || NmbSameText(suffix, "PM")) {
      twelve = true;
      pm = NmbSameText(suffix, "PM");
      s.remove_suffix(3);
    }
  }
  int h = 0, m = 0, sec = 0, ms = 0, digits = 0;
  bool hasMs = false;
  size_t pos = 0;
  if (!ReadNumber(s, pos, h, digits)) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!ReadNumber(s, pos, m, digits)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!ReadNumber(s, pos, sec, digits)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // The digits after '.' are read as a count of milliseconds, not as a decimal fraction:
        // ".5" means 5 ms and ".500" 500 ms.
        if (!ReadNumber(s, pos, ms, digits)) return std::nullopt;
        hasMs = true;
      }
    }
  }
  if (pos != s.size()) return std::nullopt;
  if (m > 59 || sec > 59 || ms > 999) return std::nullopt;
  // Twelve-hour text needs hours 1..12; otherwise the hour passes 23 only as exactly 24:00 or
  // 24:00:00, and any milliseconds part, even .000, rejects it. 24:00 yields a full day of ticks.
  if (twelve) {
    if (h < 1 || h > 12) return std::nullopt;
    // 12 AM maps to 0 and 12 PM to 12; 1 PM becomes 13.
    if (h == 12) h = 0;
    if (pm) h += 12;
  } else if (h > 24 || (h == 24 && (m != 0 || sec != 0 || hasMs))) {
    return std::nullopt;
  }
  // For "1:30 PM": h = 13, m = 30, (13*60+30)*60 = 48600 s, times 10^7 gives 486000000000 ticks.
  return ((static_cast<int64_t>(h) * 60 + m) * 60 + sec) * kNmbTicksPerSecond + ms * kNmbTicksPerMilli;
}

std::optional<TNmbTimeStamp> NmbParseTimeStamp(std::string_view s) {
  // '_' is the canonical separator and wins; otherwise the first space splits date from time. A
  // separator at position 0 leaves no date and is rejected.
  size_t sep = s.find('_');
  if (sep == std::string_view::npos) sep = s.find(' ');
  if (sep == 0) return std::nullopt;
  if (sep == std::string_view::npos) {
    if (s.find(':') == std::string_view::npos) {
      auto date = NmbParseDate(s);
      if (!date) return std::nullopt;
      return TNmbTimeStamp{*date, 0};
    }
    auto time = NmbParseTime(s);
    if (!time) return std::nullopt;
    // A time alone is placed on 0001-01-01, kNmbPackedDateMin; 24:00 thus becomes 0001-01-02
    // 00:00.
    return NmbAddMilliseconds({kNmbPackedDateMin, 0}, *time / kNmbTicksPerMilli);
  }
  auto date = NmbParseDate(s.substr(0, sep));
  auto time = NmbParseTime(s.substr(sep + 1));
  if (!date || !time) return std::nullopt;
  // 24:00:00 is the start of the next day.
  return NmbAddMilliseconds({*date, 0}, *time / kNmbTicksPerMilli);
}

std::string NmbDateToText(int32_t packed) {
  // Other values are written without a validity check, straight from the packed bits.
  if (packed == 0) return {};
  std::string out;
  out.reserve(10);
  AppendPadded(out, NmbPackedDay(packed), 2);
  out += '.';
  AppendPadded(out, NmbPackedMonth(packed), 2);
  out += '.';
  AppendPadded(out, NmbPackedYear(packed), 4);
  return out;
}

std::string NmbTimeToText(int64_t ticks, int precision) {
  precision = ClampPrecision(precision);
  // The sign is written once, in front, while SplitTicks works on the magnitude; -5400 s at
  // precision 2 reads "-01:30".
  std::string sign = ticks < 0 ? "-" : "";
  TClock c = SplitTicks(ticks);
  std::string out = sign + Pad(c.Hours, 2);
  if (precision >= 2) out += ":" + Pad(c.Minutes, 2);
  if (precision >= 3) out += ":" + Pad(c.Seconds, 2);
  if (precision >= 4) out += "." + Pad(c.Millis, 3);
  return out;
}

std::string NmbTimeStampToText(TNmbTimeStamp ts) {
  // Both halves 0 is the stored NULL of a time stamp.
  if (ts.Date == 0 && ts.Time == 0) return {};
  return NmbDateToText(ts.Date) + "_" + NmbTimeToText(static_cast<int64_t>(ts.Time) * kNmbTicksPerMilli, 4);
}

void NmbSetDisplayFormats(int dateFormat, int timeFormat) {
  // No code is checked here; the display functions treat any code other than -1 and 0..3 as 0.
  gDateFormat = dateFormat;
  gTimeFormat = timeFormat;
}

int NmbDateDisplayFormat() { return gDateFormat; }
int NmbTimeDisplayFormat() { return gTimeFormat; }

std::string NmbDisplayDate(int32_t packed) {
  if (packed == 0) return {};
  int f = gDateFormat;
  if (f == -1) return FormatSystem(UDAT_SHORT, UDAT_NONE, packed, 0);
  if (f < 0 || f > 3) f = 0;
  return FormatPattern(kDatePatterns[f], packed, 0);
}

std::string NmbDisplayTime(int64_t ticks, int precision) {
  precision = ClampPrecision(precision);
  int f = gTimeFormat;
  // Up to precision 2 the short ICU style is used, above it the medium style; no pattern is chosen
  // on this path.
  if (f == -1) return FormatSystem(UDAT_NONE, precision <= 2 ? UDAT_SHORT : UDAT_MEDIUM, 0, ticks);
  if (f < 0 || f > 3) f = 0;
  std::string out = FormatPattern(kTimePatterns[f][precision - 1], 0, ticks);
  return ticks < 0 ? "-" + out : out;
}

std::string NmbDisplayTimeStamp(TNmbTimeStamp ts, int precision) {
  if (ts.Date == 0 && ts.Time == 0) return {};
  // The canonical "_" appears only when both codes are 0; every other combination gets a space.
  const char* sep = gDateFormat == 0 && gTimeFormat == 0 ? "_" : " ";
  return NmbDisplayDate(ts.Date) + sep + NmbDisplayTime(static_cast<int64_t>(ts.Time) * kNmbTicksPerMilli, precision);
}

}  // namespace nmb
