/*
 * Implements the Date, Time and DateTime column types: reading and writing their little-endian
 * fields, range-checked setters, kind-aware getters, comparison and text conversion. DecodeValue
 * and EncodeValue share one field layout, so a Time written at one width reads back in the same
 * units. A packed date of 0, or a time stamp with both halves 0, is NULL for a nullable column and
 * a plain value otherwise. The getters return 0, or an all-zero stamp, for an empty or NULL value.
 */
#include "NmbTypeDateTime.h"

#include <cstring>

#include "NmbEndian.h"
#include "NmbTypeDates.h"

namespace nmb {

namespace {

std::string PackedText(int32_t packed) { return "packed date " + std::to_string(packed); }

}  // namespace

// Both time halves are checked first. The date halves then decide, and the millisecond halves
// break ties.
int NmbCompareTimeStamps(TNmbTimeStamp a, TNmbTimeStamp b) {
  if (a.Time < 0 || a.Time >= kNmbMillisPerDay || b.Time < 0 || b.Time >= kNmbMillisPerDay)
    throw ENmbEngine(nmbErrText, "Invalid time stamp in CompareTimeStamps");
  if (a.Date != b.Date) return a.Date < b.Date ? -1 : 1;
  return a.Time < b.Time ? -1 : a.Time > b.Time ? 1 : 0;
}

TNmbDateTimeType::TNmbDateTimeType(int code, int level, bool nullable, int precision)
    : TNmbDataType(code, level, nullable), FPrecision(static_cast<int16_t>(precision)) {}

int64_t TNmbDateTimeType::GetDataSize() const {
  switch (ColumnType()) {
    case nmbDate:
      return kNmbWidthDate;
    case nmbDateTime:
      return kNmbWidthDateTime;
    default:
      // A Time field is 2 bytes for precision 1-2 and 4 bytes otherwise, plus one byte when the
      // type has a null byte.
      return (FPrecision <= 2 ? kNmbWidthTimeMinutes : kNmbWidthTimeMillis) + (GetHasNullByte() ? 1 : 0);
  }
}

std::unique_ptr<TNmbDataType> TNmbDateTimeType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbDateTimeType>(ColumnType(), level, nullable, FPrecision);
}

// The key holds only the precision: "P3" for precision 3.
std::string TNmbDateTimeType::Key() const { return "P" + std::to_string(FPrecision); }

void TNmbDateTimeType::GetDefault(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) {
    // The defaults are the earliest packed date, midnight, or midnight on the earliest date.
    if (ColumnType() == nmbDate)
      t.SetIntRaw(ColumnType(), kNmbPackedDateMin);
    else if (ColumnType() == nmbTime)
      t.SetIntRaw(ColumnType(), 0);
    else
      t.SetTimeStampRaw(ColumnType(), {kNmbPackedDateMin, 0});
  });
}

void TNmbDateTimeType::GetMaximum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) {
    // The DateTime maximum is the last millisecond of the latest date.
    if (ColumnType() == nmbDate)
      t.SetIntRaw(ColumnType(), kNmbPackedDateMax);
    else if (ColumnType() == nmbTime)
      t.SetIntRaw(ColumnType(), kNmbTimeMax);
    else
      t.SetTimeStampRaw(ColumnType(), {kNmbPackedDateMax, kNmbMillisPerDay - 1});
  });
}

void TNmbDateTimeType::GetMinimum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) {
    // From level 4 on a nullable date or time has NULL below every value.
    if (Nullable() && Level() >= kNmbAllNullableLevel)
      t.SetNullRaw(ColumnType());
    else if (ColumnType() == nmbDateTime)
      t.SetTimeStampRaw(ColumnType(), {0, 0});
    else
      t.SetIntRaw(ColumnType(), 0);
  });
}

bool TNmbDateTimeType::CanCompareTo(const TNmbDataType* other) const {
  int o = other->ColumnType();
  if (o == nmbNullType) return true;
  switch (ColumnType()) {
    case nmbDate:
      return o == nmbDate;
    case nmbTime:
      return o == nmbTime;
    default:
      // A DateTime compares with a Date, but a Date compares only with Dates and a Time only with
      // Times.
      return o == nmbDateTime || o == nmbDate;
  }
}

void TNmbDateTimeType::CheckFieldSize(size_t valueSize) const {
  if (ColumnType() == nmbTime) {
    // Time accepts all three widths; the message adds the null byte so it reports the whole field
    // size.
    if (valueSize != kNmbWidthTimeMinutes && valueSize != kNmbWidthTimeMillis && valueSize != kNmbWidthTimeTicks)
      NmbRaiseDamagedValue("field of " + std::to_string(valueSize + (GetHasNullByte() ? 1 : 0)) + " bytes for " +
                           SqlName());
    return;
  }
  TNmbDataType::CheckFieldSize(valueSize);
}

void TNmbDateTimeType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  switch (ColumnType()) {
    case nmbDate: {
      int32_t packed = LoadLE<int32_t>(b);
      // A zero field is NULL when nullable and 0 otherwise, and it skips the date check. Any other
      // invalid packed date raises a damaged value.
      if (packed == 0) {
        if (Nullable())
          out.SetNullRaw(ColumnType());
        else
          out.SetIntRaw(ColumnType(), 0);
        return;
      }
      if (!NmbIsValidDate(packed)) NmbRaiseDamagedValue(PackedText(packed));
      out.SetIntRaw(ColumnType(), packed);
      return;
    }
    case nmbTime: {
      // The width chooses the unit: a 2-byte field holding 90 reads as 90 minutes, scaled to
      // 100-ns ticks.
      int64_t ticks = b.size() == kNmbWidthTimeMinutes  ? LoadLE<int16_t>(b) * kNmbTicksPerMinute
                      : b.size() == kNmbWidthTimeMillis ? LoadLE<int32_t>(b) * kNmbTicksPerMilli
                                                        : LoadLE<int64_t>(b);
      out.SetIntRaw(ColumnType(), ticks);
      return;
    }
    default: {
      // The date is in the first four bytes and the milliseconds in the next four.
      TNmbTimeStamp ts{LoadLE<int32_t>(b), LoadLE<int32_t>(b.subspan(4))};
      if (ts.Date == 0 && ts.Time == 0) {
        if (Nullable())
          out.SetNullRaw(ColumnType());
        else
          out.SetTimeStampRaw(ColumnType(), ts);
        return;
      }
      if (!NmbIsValidDate(ts.Date)) NmbRaiseDamagedValue(PackedText(ts.Date));
      if (ts.Time < 0 || ts.Time >= kNmbMillisPerDay)
        NmbRaiseDamagedValue("time of day " + std::to_string(ts.Time) + " ms");
      out.SetTimeStampRaw(ColumnType(), ts);
      return;
    }
  }
}

void TNmbDateTimeType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  // NULL and empty values are written as zeros, the pattern that DecodeValue reads back as NULL.
  bool isNull = v.IsEmpty() || v.NullFlag();
  switch (ColumnType()) {
    case nmbDate:
      StoreLE(b, isNull ? int32_t{0} : static_cast<int32_t>(v.Int()));
      return;
    case nmbTime: {
      int64_t ticks = isNull ? 0 : v.Int();
      // Division truncates toward zero, so a 2-byte field loses seconds: 90 seconds is stored as 1
      // minute.
      if (b.size() == kNmbWidthTimeMinutes)
        StoreLE(b, static_cast<int16_t>(ticks / kNmbTicksPerMinute));
      else if (b.size() == kNmbWidthTimeMillis)
        StoreLE(b, static_cast<int32_t>(ticks / kNmbTicksPerMilli));
      else
        StoreLE(b, ticks);
      return;
    }
    default: {
      TNmbTimeStamp ts = isNull ? TNmbTimeStamp{} : v.TimeStamp();
      StoreLE(b, ts.Date);
      StoreLE(b.subspan(4), ts.Time);
      return;
    }
  }
}

void TNmbDateTimeType::DoSetTime(TNmbDataValue& v, int64_t x) const {
  if (ColumnType() != nmbTime) Mismatch("Time", true);
  // The stored field holds minutes or milliseconds as 16 or 32 bits.
  int64_t limit = FPrecision <= 2 ? 32767 * kNmbTicksPerMinute : 2147483647LL * kNmbTicksPerMilli;
  // The range is symmetric, so negative times down to -limit pass. At precision 2, that is up to
  // 32767 minutes either way.
  if (x > limit || x < -limit) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {NmbTimeToText(x, FPrecision)});
  v.SetIntRaw(ColumnType(), x);
}

int64_t TNmbDateTimeType::DoGetTime(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return 0;
  if (ColumnType() == nmbTime) return v.Int();
  // DateTime holds milliseconds, which are scaled here to 100-ns ticks.
  if (ColumnType() == nmbDateTime) return static_cast<int64_t>(v.TimeStamp().Time) * kNmbTicksPerMilli;
  Mismatch("Time", false);
}

void TNmbDateTimeType::DoSetDate(TNmbDataValue& v, int32_t x) const {
  if (ColumnType() == nmbTime) Mismatch("Date", true);
  // Zero is allowed as the NULL marker; a non-nullable column stores it as the value 0.
  if (x != 0 && !NmbIsValidDate(x)) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {PackedText(x)});
  if (x == 0 && Nullable()) {
    v.SetNullRaw(ColumnType());
    return;
  }
  // A date set into a DateTime lies at midnight.
  if (ColumnType() == nmbDate)
    v.SetIntRaw(ColumnType(), x);
  else
    v.SetTimeStampRaw(ColumnType(), {x, 0});
}

int32_t TNmbDateTimeType::DoGetDate(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return 0;
  if (ColumnType() == nmbDate) return static_cast<int32_t>(v.Int());
  if (ColumnType() == nmbDateTime) return v.TimeStamp().Date;
  Mismatch("Date", false);
}

void TNmbDateTimeType::DoSetTimeStamp(TNmbDataValue& v, TNmbTimeStamp x) const {
  if (ColumnType() == nmbTime) Mismatch("TimeStamp", true);
  if (ColumnType() == nmbDate) {
    // A Date column drops the time half.
    DoSetDate(v, x.Date);
    return;
  }
  // Both halves zero is the NULL marker and skips the range check.
  bool isNullValue = x.Date == 0 && x.Time == 0;
  if (!isNullValue && (!NmbIsValidDate(x.Date) || x.Time < 0 || x.Time >= kNmbMillisPerDay))
    throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {PackedText(x.Date) + ", " + std::to_string(x.Time) + " ms"});
  if (isNullValue && Nullable()) {
    v.SetNullRaw(ColumnType());
    return;
  }
  v.SetTimeStampRaw(ColumnType(), x);
}

TNmbTimeStamp TNmbDateTimeType::DoGetTimeStamp(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return {};
  if (ColumnType() == nmbDateTime) return v.TimeStamp();
  // A Date reads as midnight of its date.
  if (ColumnType() == nmbDate) return {static_cast<int32_t>(v.Int()), 0};
  Mismatch("TimeStamp", false);
}

int TNmbDateTimeType::DoCompare(const TNmbDataValue& self, const TNmbDataValue& other,
                                const TNmbDataType* otherType) const {
  switch (ColumnType()) {
    case nmbDate: {
      int32_t a = static_cast<int32_t>(self.Int()), b = otherType->GetDate(other);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    case nmbTime: {
      int64_t a = self.Int(), b = otherType->GetTime(other);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    default:
      // A Date on the other side is read through its GetTimeStamp, which gives midnight, so noon
      // on a day sorts after that day's Date.
      return NmbCompareTimeStamps(self.TimeStamp(), otherType->GetTimeStamp(other));
  }
}

std::string TNmbDateTimeType::DoToString(const TNmbDataValue& v) const {
  switch (ColumnType()) {
    case nmbDate:
      return NmbDateToText(static_cast<int32_t>(v.Int()));
    case nmbTime:
      // Only Time text uses the precision; Date and DateTime text do not depend on it.
      return NmbTimeToText(v.Int(), FPrecision);
    default:
      return NmbTimeStampToText(v.TimeStamp());
  }
}

void TNmbDateTimeType::DoFromString(TNmbDataValue& v, std::string_view text) const {
  // The copy is used only to build the error message.
  std::string t(text);
  switch (ColumnType()) {
    case nmbDate: {
      std::optional<int32_t> d = NmbParseDate(text);
      if (!d) throw ENmbConvertError(nmbErrInvalidDate, NmbFormat("\"%s\" is not a valid date", {t}));
      v.SetIntRaw(ColumnType(), *d);
      return;
    }
    case nmbTime: {
      std::optional<int64_t> ticks = NmbParseTime(text);
      if (!ticks) throw ENmbConvertError(nmbErrInvalidTime, NmbFormat("\"%s\" is not a valid time", {t}));
      v.SetIntRaw(ColumnType(), *ticks);
      return;
    }
    default: {
      std::optional<TNmbTimeStamp> ts = NmbParseTimeStamp(text);
      if (!ts) throw ENmbConvertError(nmbErrInvalidTimeStamp, NmbFormat("\"%s\" is not a valid time stamp", {t}));
      // A parsed stamp is stored raw, without the nullable zero-to-NULL mapping that
      // DoSetTimeStamp applies.
      v.SetTimeStampRaw(ColumnType(), *ts);
      return;
    }
  }
}

}  // namespace nmb
