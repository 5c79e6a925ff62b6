/*
 * Implements the integer-like column types and Float, along with the number parsing, formatting
 * and comparison helpers they share. Each integer code is held as a 64-bit value. The per-code
 * switches in Width, MinValue and MaxValue choose the field width and the range that every setter
 * checks against. Fields are little-endian and fixed-width. DecodeValue and EncodeValue turn field
 * bytes into values and back, and the Do* methods convert to and from other representations and
 * text. Float values compare with a relative tolerance through NmbCompareDoubles rather than
 * exactly.
 */
#include "NmbTypeNumeric.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "NmbEndian.h"
#include "NmbText.h"

namespace nmb {

namespace {

// The codes that hold an integer value and so compare as integers; Enum counts as one because it
// is held as its ordinal.
bool IsIntegerCode(int code) {
  switch (code) {
    case nmbInt16:
    case nmbByte:
    case nmbBoolean:
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
    case nmbInt64:
    case nmbEnum:
      return true;
    default:
      return false;
  }
}

// Only spaces and tabs are stripped, so a newline or other whitespace makes the parsers below
// fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// from_chars rejects a leading '+', so it is removed first. Input must be consumed fully: " +42 "
// gives 42, but "12a", "-" and anything that overflows int64 give nullopt.
std::optional<int64_t> NmbParseInt64(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The character filter also stops hex and other from_chars spellings. "1e400" overflows, so
// from_chars reports out of range and the result is nullopt.
std::optional<double> NmbParseFloat(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Only digits, one ".", and an exponent: from_chars would also take
  // "inf" and "nan", which are no values of a column.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string NmbFloatToText(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", d);
  std::string s = buf;
  // "1.5E-05" -> "1.5E-5", "1E+20" -> "1E20".
  size_t e = s.find('E');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (neg ? "-" : "") + exp;
  }
  // Negative zero prints as "-0" and is shown as plain "0".
  if (s == "-0") s = "0";
  return s;
}

// Two values whose magnitudes sum to at most 1e-15 count as equal. For example, 1.0 and 1.0+1e-16
// give a relative difference of about 5e-17, so the result is 0. Comparing 1.0 with 1.000001 gives
// -1.
int NmbCompareDoubles(double a, double b) {
  double sum = std::fabs(a) + std::fabs(b);
  if (sum <= 1e-15 || std::fabs(a - b) / sum <= 1e-15) return 0;
  return a < b ? -1 : 1;
}

// ---- TNmbIntegerType ----

TNmbIntegerType::TNmbIntegerType(int code, int level, bool nullable) : TNmbNumericType(code, level, nullable) {}

// Int64 falls to the default branch, as does any code not listed.
int TNmbIntegerType::Width() const {
  switch (ColumnType()) {
    case nmbInt16:
      return kNmbWidthInt16;
    case nmbByte:
      return kNmbWidthByte;
    case nmbBoolean:
      return kNmbWidthBoolean;
    case nmbRecordId:
      return kNmbWidthRecordId;
    case nmbLink:
      return kNmbWidthLink;
    case nmbLongInt:
      return kNmbWidthLongInt;
    default:
      return kNmbWidthInt64;
  }
}

// The optional null indicator byte adds one byte to the fixed width.
int64_t TNmbIntegerType::GetDataSize() const { return Width() + (GetHasNullByte() ? 1 : 0); }

std::unique_ptr<TNmbDataType> TNmbIntegerType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbIntegerType>(ColumnType(), level, nullable);
}

// Byte, Boolean, RecordId and Link have no negative values. MaxValue gives RecordId, Link and
// LongInt the int32 maximum.
int64_t TNmbIntegerType::MinValue() const {
  switch (ColumnType()) {
    case nmbInt16:
      return -32768;
    case nmbLongInt:
      return -2147483648LL;
    case nmbInt64:
      return std::numeric_limits<int64_t>::min();
    default:
      return 0;
  }
}

int64_t TNmbIntegerType::MaxValue() const {
  switch (ColumnType()) {
    case nmbInt16:
      return 32767;
    case nmbByte:
      return 255;
    case nmbBoolean:
      return 1;
    case nmbInt64:
      return std::numeric_limits<int64_t>::max();
    default:
      return 2147483647;
  }
}

void TNmbIntegerType::GetDefault(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetIntRaw(ColumnType(), 0); });
}
void TNmbIntegerType::GetMaximum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetIntRaw(ColumnType(), MaxValue()); });
}
void TNmbIntegerType::GetMinimum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetIntRaw(ColumnType(), MinValue()); });
}

// Float is not in this list, although TNmbFloatType::CanCompareTo accepts integer codes.
bool TNmbIntegerType::CanCompareTo(const TNmbDataType* other) const {
  return IsIntegerCode(other->ColumnType()) || other->ColumnType() == nmbNullType;
}

// Boolean reads any non-zero byte as 1. Only a nullable Link turns a stored 0 into NULL; a
// non-nullable Link keeps the value 0.
void TNmbIntegerType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  int64_t v;
  switch (ColumnType()) {
    case nmbInt16:
      v = LoadLE<int16_t>(b);
      break;
    case nmbByte:
      v = b[0];
      break;
    case nmbBoolean:
      v = b[0] != 0 ? 1 : 0;
      break;
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
      v = LoadLE<int32_t>(b);
      break;
    default:
      v = LoadLE<int64_t>(b);
      break;
  }
  if (ColumnType() == nmbLink && v == 0 && Nullable()) {
    out.SetNullRaw(ColumnType());
    return;
  }
  out.SetIntRaw(ColumnType(), v);
}

// Narrowing casts keep only the low bytes, so values are expected to have passed DoSetInteger's
// range check. An empty holder or a NULL of any code writes 0.
void TNmbIntegerType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  // A NULL Link is record id 0.
  int64_t x = v.IsEmpty() || v.NullFlag() ? 0 : v.Int();
  switch (ColumnType()) {
    case nmbInt16:
      StoreLE(b, static_cast<int16_t>(x));
      break;
    case nmbByte:
      b[0] = static_cast<uint8_t>(x);
      break;
    case nmbBoolean:
      b[0] = x != 0 ? 1 : 0;
      break;
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
      StoreLE(b, static_cast<int32_t>(x));
      break;
    default:
      StoreLE(b, x);
      break;
  }
}

// Boolean skips the range check: 7 becomes 1. Other codes are range-checked, so 300 for Byte
// reaches RangeError("300", "0", "255").
void TNmbIntegerType::DoSetInteger(TNmbDataValue& v, int64_t x) const {
  if (ColumnType() == nmbBoolean) {
    v.SetIntRaw(ColumnType(), x != 0 ? 1 : 0);
    return;
  }
  if (x < MinValue() || x > MaxValue())
    RangeError(std::to_string(x), std::to_string(MinValue()), std::to_string(MaxValue()));
  if (ColumnType() == nmbLink && x == 0 && Nullable()) {
    v.SetNullRaw(ColumnType());
    return;
  }
  v.SetIntRaw(ColumnType(), x);
}

// An empty or NULL holder reads as 0.
int64_t TNmbIntegerType::DoGetInteger(const TNmbDataValue& v) const {
  return v.IsEmpty() || v.NullFlag() ? 0 : v.Int();
}

// The bound 9.2233720368547758e18 is 2^63. Checking it first keeps llround within int64.
// DoSetInteger then applies the narrower range: 40000.4 for Int16 rounds to 40000 and is rejected.
// llround rounds halves away from zero, so 2.5 becomes 3.
void TNmbIntegerType::DoSetDouble(TNmbDataValue& v, double x) const {
  if (!std::isfinite(x) || x < -9.2233720368547758e18 || x >= 9.2233720368547758e18)
    RangeError(NmbFloatToText(x), std::to_string(MinValue()), std::to_string(MaxValue()));
  DoSetInteger(v, std::llround(x));
}

double TNmbIntegerType::DoGetDouble(const TNmbDataValue& v) const { return static_cast<double>(DoGetInteger(v)); }

// Only the other side goes through GetInteger, so its own type converts it; an Enum, for example,
// gives its ordinal.
int TNmbIntegerType::DoCompare(const TNmbDataValue& self, const TNmbDataValue& other,
                               const TNmbDataType* otherType) const {
  int64_t a = self.Int(), b = otherType->GetInteger(other);
  return a < b ? -1 : a > b ? 1 : 0;
}

std::string TNmbIntegerType::DoToString(const TNmbDataValue& v) const {
  if (ColumnType() == nmbBoolean) return v.Int() ? "True" : "False";
  return std::to_string(v.Int());
}

// Boolean text must be "True" or "False" as matched by NmbSameText. Any other word is reported as
// a range error, not as a malformed number.
void TNmbIntegerType::DoFromString(TNmbDataValue& v, std::string_view text) const {
  if (ColumnType() == nmbBoolean) {
    if (NmbSameText(text, "True"))
      v.SetIntRaw(ColumnType(), 1);
    else if (NmbSameText(text, "False"))
      v.SetIntRaw(ColumnType(), 0);
    else
      RangeError(std::string(text), "0", "1");
    return;
  }
  std::optional<int64_t> x = NmbParseInt64(text);
  if (!x) {
    // A clean decimal number beyond 64 bits is out of range, not malformed.
    std::string_view t = Trim(text);
    // A sign counts only as the first character and only when digits follow. So
    // "99999999999999999999" is out of range, while "12x" is not a number.
    bool digits = !t.empty();
    for (size_t i = 0; i < t.size(); ++i)
      if (!((t[i] >= '0' && t[i] <= '9') || (i == 0 && (t[i] == '-' || t[i] == '+') && t.size() > 1))) digits = false;
    if (digits) RangeError(std::string(t), std::to_string(MinValue()), std::to_string(MaxValue()));
    throw ENmbConvertError(nmbErrNotANumber, NmbFormat("\"%s\" is not a valid number", {std::string(text)}));
  }
  // A parsed value still passes the range check: "300" for Byte fails here.
  DoSetInteger(v, *x);
}

// ---- TNmbFloatType ----

TNmbFloatType::TNmbFloatType(int level, bool nullable, int scale)
    : TNmbNumericType(nmbFloat, level, nullable), FScale(static_cast<int16_t>(scale)) {}

// This is the double's width plus the optional null indicator byte.
int64_t TNmbFloatType::GetDataSize() const { return kNmbWidthFloat + (GetHasNullByte() ? 1 : 0); }

std::unique_ptr<TNmbDataType> TNmbFloatType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbFloatType>(level, nullable, FScale);
}

// The key carries the scale; for example, scale 2 gives "S2".
std::string TNmbFloatType::Key() const { return "S" + std::to_string(FScale); }

void TNmbFloatType::GetDefault(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetDoubleRaw(ColumnType(), 0.0); });
}
void TNmbFloatType::GetMaximum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetDoubleRaw(ColumnType(), DBL_MAX); });
}
void TNmbFloatType::GetMinimum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetDoubleRaw(ColumnType(), -DBL_MAX); });
}

bool TNmbFloatType::CanCompareTo(const TNmbDataType* other) const {
  return other->ColumnType() == nmbFloat || IsIntegerCode(other->ColumnType()) || other->ColumnType() == nmbNullType;
}

// Stored bytes that decode to NaN or an infinity are treated as a damaged value.
void TNmbFloatType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  double d = LoadLE<double>(b);
  if (!std::isfinite(d)) NmbRaiseDamagedValue("Float value that is not finite");
  out.SetDoubleRaw(ColumnType(), d);
}

void TNmbFloatType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  StoreLE(b, v.IsEmpty() || v.NullFlag() ? 0.0 : v.Double());
}

// Integers beyond 2^53 may lose their lowest digits in the conversion.
void TNmbFloatType::DoSetInteger(TNmbDataValue& v, int64_t x) const {
  v.SetDoubleRaw(ColumnType(), static_cast<double>(x));
}

// This uses the same 2^63 bound as TNmbIntegerType::DoSetDouble, and a NULL reads as 0 because it
// goes through DoGetDouble.
int64_t TNmbFloatType::DoGetInteger(const TNmbDataValue& v) const {
  double d = DoGetDouble(v);
  if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
    throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {NmbFloatToText(d)});
  return std::llround(d);
}

// NaN and infinities are rejected, so stored values stay finite and DecodeValue accepts them.
void TNmbFloatType::DoSetDouble(TNmbDataValue& v, double x) const {
  if (!std::isfinite(x)) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {NmbFloatToText(x)});
  v.SetDoubleRaw(ColumnType(), x);
}

double TNmbFloatType::DoGetDouble(const TNmbDataValue& v) const {
  return v.IsEmpty() || v.NullFlag() ? 0.0 : v.Double();
}

// Equality uses the 15-digit tolerance, and the other side is converted through its own GetDouble.
int TNmbFloatType::DoCompare(const TNmbDataValue& self, const TNmbDataValue& other,
                             const TNmbDataType* otherType) const {
  return NmbCompareDoubles(self.Double(), otherType->GetDouble(other));
}

std::string TNmbFloatType::DoToString(const TNmbDataValue& v) const { return NmbFloatToText(v.Double()); }

// Finiteness is already ensured by NmbParseFloat, so the value is set directly without
// DoSetDouble.
void TNmbFloatType::DoFromString(TNmbDataValue& v, std::string_view text) const {
  std::optional<double> d = NmbParseFloat(text);
  if (!d) throw ENmbConvertError(nmbErrNotANumber, NmbFormat("Invalid double: \"%s\"", {std::string(text)}));
  v.SetDoubleRaw(ColumnType(), *d);
}

}  // namespace nmb
