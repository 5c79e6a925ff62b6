/*
 * Implements TVariant's tagged constructors and conversions, and the framework's date-time
 * encoding. A date-time is a double day count whose zero is 1899-12-30, with the time of day as
 * the fraction. The variant keeps its stored value apart from its type tag, so several tags share
 * one storage form. Conversions check that storage first and otherwise parse the value's text.
 * DecodeDateTime and EncodeDateTime rely on the proleptic Gregorian day arithmetic of
 * DaysFromCivil and CivilFromDays.
 */
#include "DbValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "DbError.h"
#include "NmbTypeCharset.h"
#include "NmbTypeNumeric.h"

namespace nmb::components {

// The value is stored through the int64_t constructor, and only the tag is replaced, so the
// integer tags share one storage form.
TVariant TVariant::Integer(TVarType type, int64_t v) {
  TVariant r(v);
  r.type_ = type;
  return r;
}

TVariant TVariant::Float(TVarType type, double v) {
  TVariant r(v);
  r.type_ = type;
  return r;
}

TVariant TVariant::Date(double days) { return Float(varDate, days); }

// Bytes share std::string storage with text and differ only by the varBytes tag. AsString and
// RawBytes return that storage as it is.
TVariant TVariant::Bytes(std::string bytes) {
  TVariant r(std::move(bytes));
  r.type_ = varBytes;
  return r;
}

namespace {

[[noreturn]] void NotANumber(const std::string& text) { throw EDatabaseError("'" + text + "' is not a valid number"); }

}  // namespace

int64_t TVariant::AsInt64() const {
  if (auto* i = std::get_if<int64_t>(&value_)) return *i;
  // Doubles round to the nearest integer, with halves away from zero: 2.5 gives 3 and -2.5 gives
  // -3.
  if (auto* d = std::get_if<double>(&value_)) return static_cast<int64_t>(std::llround(*d));
  if (type_ == varNull) throw EDatabaseError("Could not convert variant of type (Null) into type (Int64)");
  // Any other type is parsed from its text in base 10, and nothing may follow the number. "12"
  // gives 12, while "12a", "" and out-of-range numbers raise.
  std::string s = AsString();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != 0 || errno != 0) NotANumber(s);
  return v;
}

double TVariant::AsDouble() const {
  if (auto* d = std::get_if<double>(&value_)) return *d;
  if (auto* i = std::get_if<int64_t>(&value_)) return static_cast<double>(*i);
  if (type_ == varNull) throw EDatabaseError("Could not convert variant of type (Null) into type (Double)");
  std::string s = AsString();
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must parse as a number; an empty text or trailing characters raise.
  if (s.empty() || *end != 0) NotANumber(s);
  return v;
}

bool TVariant::AsBoolean() const {
  // For text, only the three spellings of each word shown here are accepted, and anything else
  // raises. Other values are true when AsInt64 is nonzero, so 0.4 rounds to 0 and reads as false.
  if (IsText()) {
    std::string s = AsString();
    if (s == "True" || s == "true" || s == "TRUE") return true;
    if (s == "False" || s == "false" || s == "FALSE") return false;
    throw EDatabaseError("'" + s + "' is not a valid boolean value");
  }
  return AsInt64() != 0;
}

// On an rvalue, string and byte storage is moved out instead of copied. Other types fall back to
// the const overload.
std::string TVariant::AsString() && {
  if (type_ == varString || type_ == varBytes) return std::move(std::get<std::string>(value_));
  return static_cast<const TVariant&>(*this).AsString();
}

std::string TVariant::AsString() const& {
  switch (type_) {
    case varNull:
      return "";
    case varBoolean:
      return std::get<int64_t>(value_) ? "True" : "False";
    case varString:
    case varBytes:
      return std::get<std::string>(value_);
    case varOleStr:
      return Utf16ToUtf8(std::get<std::u16string>(value_));
    case varDate: {
      TDateParts p = DecodeDateTime(std::get<double>(value_));
      char buf[48];
      // A midnight date with a year from 0 to 9999 is written by hand. For example, 2.0 decodes to
      // 1900-01-01 and gives "01.01.1900".
      if (p.Hour == 0 && p.Minute == 0 && p.Second == 0 && p.Year >= 0 && p.Year <= 9999) {
        // "DD.MM.YYYY", the common case, without the formatting machinery.
        const auto two = [](char* at, int v) {
          at[0] = static_cast<char>('0' + v / 10);
          at[1] = static_cast<char>('0' + v % 10);
        };
        two(buf, p.Day);
        buf[2] = '.';
        two(buf + 3, p.Month);
        buf[5] = '.';
        two(buf + 6, p.Year / 100);
        two(buf + 8, p.Year % 100);
        return std::string(buf, 10);
      }
      // Other years, and any value with a time of day, go through snprintf. Milliseconds are never
      // shown.
      if (p.Hour == 0 && p.Minute == 0 && p.Second == 0)
        std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", p.Day, p.Month, p.Year);
      else
        std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", p.Day, p.Month, p.Year, p.Hour, p.Minute,
                      p.Second);
      return buf;
    }
    default:
      // The remaining tags are written from their storage: integers in decimal, doubles through
      // NmbFloatToText.
      if (auto* i = std::get_if<int64_t>(&value_)) return std::to_string(*i);
      return NmbFloatToText(std::get<double>(value_));
  }
}

std::u16string TVariant::AsWide() const {
  if (type_ == varOleStr) return std::get<std::u16string>(value_);
  return Utf8ToUtf16(AsString());
}

const std::string& TVariant::RawBytes() const {
  // A non-string value yields a reference to one shared static empty string, so the result stays
  // valid after the call.
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  return empty;
}

std::u16string Utf8ToUtf16(const std::string& s) { return NmbUtf8ToUtf16(s); }
std::string Utf16ToUtf8(const std::u16string& s) { return NmbUtf16ToUtf8(s); }

namespace {

// Days from 0001-01-01 (day 0) of a civil date, proleptic Gregorian.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  // The era arithmetic works in 400-year cycles of 146097 days. Shifting negative years down by
  // 399 first makes the division floor, so years before 0 fall into the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;  // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// This is computed once before first use. Adding it to a day count puts day 0 on 1899-12-30.
const int64_t kEpochShift = DaysFromCivil(1899, 12, 30);  // 1899-12-30 relative to 1970-01-01

}  // namespace

TDateParts DecodeDateTime(double value) {
  // Milliseconds since the epoch, rounded, so that 12:00:00.000 does not
  // read as 11:59:59.999.
  const int64_t totalMs = std::llround(value * 86400000.0);
  // Division truncates toward zero. For -1.25, the day is -1 (1899-12-29) and the remainder is
  // -21600000, which the sign flip below turns into 06:00.
  int64_t days = totalMs / 86400000;
  int64_t ms = totalMs % 86400000;
  if (ms < 0) {
    // Negative values count the time forward from midnight of their day.
    ms = -ms;
  }
  TDateParts p;
  CivilFromDays(days + kEpochShift, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.Millisecond = static_cast<int>(ms % 1000);
  return p;
}

double EncodeDateTime(const TDateParts& p) {
  // This is the inverse of DecodeDateTime. For negative day counts the time is subtracted, so
  // 1899-12-29 06:00 encodes to -1 - 0.25 = -1.25.
  const double days = static_cast<double>(DaysFromCivil(p.Year, p.Month, p.Day) - kEpochShift);
  const double time = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.Millisecond;
  return days >= 0 ? days + time / 86400000.0 : days - time / 86400000.0;
}

}  // namespace nmb::components
