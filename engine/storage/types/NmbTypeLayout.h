// Stored layout of column values: the bytes a column occupies in a record
// buffer, an index key or a table file. Every integer and float is
// little-endian; nothing is padded or aligned.
//
//   type        width (without indicator)        encoding                                   NULL
//   ---------   ------------------------------   ----------------------------------------   ----------------
//   Char        1                                one character byte (level 1: code page 437)   indicator
//   String      prefix + max length              prefix: u8 when the field without          indicator
//                                                indicator is <= 256 bytes, else u16;
//                                                then UTF-8 bytes; a 1-byte field holds a
//                                                bare character without prefix
//   Int16       2                                int16                                      indicator
//   Byte        1                                uint8                                      indicator
//   Boolean     1                                0 false, 1 true                            indicator
//   LongInt     4                                int32                                      indicator
//   Int64       8                                int64                                      indicator
//   RecordId    4                                int32                                      never NULL
//   Link        4                                int32, record id in the linked table       0
//   Float       8                                IEEE 754 double                            indicator
//   Enum        1                                item ordinal 1..n                          0
//   Guid        16                               u32 Data1, u16 Data2, u16 Data3, 8 Data4   indicator
//   Date        4                                packed: year*512 + month*32 + day          0
//   Time p1-2   2                                int16 minutes since midnight               indicator
//   Time p3-4   4                                int32 milliseconds since midnight          indicator
//   Time 8      8                                int64 100-ns units (accepted when the      indicator
//                                                field is 8 bytes wide)
//   DateTime    8                                packed date (4), then ms of day (4)        both halves 0
//   WideString  2 + 2 * max length               u16 count, then UTF-16LE code units        indicator
//   Memo, WideMemo, Blob  4                      int32 first block in memo/blob file        0
//   Relation    0                                not stored in the record                   -
//
// Null indicator byte: 1 = value present, 0 = NULL. At levels 1-5 it is the
// last byte of the field, from level 6 on the first byte.
#pragma once

#include <cstdint>

namespace nmb {

// Table format levels.
constexpr int kNmbMinLevel = 1;
constexpr int kNmbMaxLevel = 6;
// From this level on the null indicator is the first byte of the field.
constexpr int kNmbIndicatorFirstLevel = 6;
// From this level on every type but RecordId may be nullable; below it Char,
// String and WideString may not.
constexpr int kNmbAllNullableLevel = 4;

constexpr uint8_t kNmbIndicatorPresent = 1;
constexpr uint8_t kNmbIndicatorNull = 0;

// Stored widths without indicator.
constexpr int kNmbWidthChar = 1;
constexpr int kNmbWidthInt16 = 2;
constexpr int kNmbWidthByte = 1;
constexpr int kNmbWidthBoolean = 1;
constexpr int kNmbWidthLongInt = 4;
constexpr int kNmbWidthInt64 = 8;
constexpr int kNmbWidthRecordId = 4;
constexpr int kNmbWidthLink = 4;
constexpr int kNmbWidthFloat = 8;
constexpr int kNmbWidthEnum = 1;
constexpr int kNmbWidthGuid = 16;
constexpr int kNmbWidthDate = 4;
constexpr int kNmbWidthTimeMinutes = 2;  // precision 1-2
constexpr int kNmbWidthTimeMillis = 4;   // precision 3-4
constexpr int kNmbWidthTimeTicks = 8;    // 100-ns units
constexpr int kNmbWidthDateTime = 8;
constexpr int kNmbWidthBlobRef = 4;  // Memo, WideMemo, Blob
constexpr int kNmbWidthRelation = 0;

// String fields: the largest content (without indicator) with a one-byte prefix.
constexpr int kNmbStringShortFieldMax = 256;
constexpr int kNmbWideCountWidth = 2;

// Maximum lengths.
constexpr int32_t kNmbStringMaxLength = 32764;
constexpr int32_t kNmbWideStringMaxLength = 16382;
constexpr int32_t kNmbUnlimitedLength = 2147483647;  // Memo, WideMemo, length 0
constexpr int kNmbEnumMaxItems = 255;

// Packed date: year in bits 9 and up, month in bits 5-8, day in bits 0-4.
constexpr int32_t kNmbPackedYearFactor = 512;
constexpr int32_t kNmbPackedMonthFactor = 32;
constexpr int32_t kNmbPackedDateMin = 545;      // 0001-01-01
constexpr int32_t kNmbPackedDateMax = 5119903;  // 9999-12-31

// Time units: a time is held in memory as 100-ns units since midnight.
constexpr int64_t kNmbTicksPerMilli = 10000;
constexpr int64_t kNmbTicksPerSecond = 10000000;
constexpr int64_t kNmbTicksPerMinute = 600000000;
constexpr int64_t kNmbTicksPerHour = 36000000000;
constexpr int64_t kNmbTicksPerDay = 864000000000;
constexpr int64_t kNmbTimeMax = 863999999999;  // 23:59:59.9999999
constexpr int32_t kNmbMillisPerDay = 86400000;

// Day numbers: 0001-01-01 is day 367; the platform's time-stamp day count is
// the day number minus this offset (1 = 0001-01-01).
constexpr int32_t kNmbDayNumberOffset = 366;
// Days from 0001-01-01 (time-stamp day 1) to 1899-12-30, the zero of the
// platform's floating date-time value.
constexpr int32_t kNmbDateTimeDelta = 693594;

}  // namespace nmb
