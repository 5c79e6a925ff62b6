// Heap data file of levels 2 to 4 (read only): a header of fields in
// sequence, then the record array. All integers little-endian; "short
// string" is a 1-byte length and that many bytes (ANSI, which is UTF-8 here)
// in a slot of fixed size; "ANSI string" an int16 length and that many bytes.
//
//   field                                     size
//   ---------------------------------------   ------------------------------------------
//   magic 0xFF57AA64, level (2, 3 or 4)       4 + 2
//   collation name (levels 3-4)               4: short string of at most 3 characters
//   record count                              4 (at offset 6 at level 2, 10 at levels 3-4)
//   record size                               2
//   column count (bit 15 ignored)             2, 1 to 1000
//   capacity (level 4 only)                   4, > 0 (levels 2-3: 10000000)
//   index names                               int16 count, then 15 (levels 2-3) or 50
//                                             (level 4) slots of 45 bytes: short strings
//                                             of at most 44 characters
//   column descriptors                        level 4, per column: ANSI string name,
//                                               int16 size - 1, u8 type code, int32
//                                               options (bit 7 set), then for Link and
//                                               Relation an ANSI string linked table, for
//                                               Float, Time and Enum an int16 scale,
//                                               precision or item count
//                                             level 2: 46 bytes, level 3: 54 bytes each:
//                                               name short string in 32 (level 2) or 40
//                                               (level 3) bytes, u8 type code, int16
//                                               size - 1, int32 options, int16 scale,
//                                               precision or item count, 5 bytes zero
//   password field                            11: short string of at most 10 characters
//   check string (level 4 only)               int16 count 40 and 40 UTF-16 characters;
//                                             character 8 (from 1) is the record size,
//                                             character 32 the column count
//   enumeration item names                    per Enum column in column order, its item
//                                             count of 20-byte short strings
//   computed-value expressions                int16 count; per expression an int16
//                                             column number (from 1) and the text: a
//                                             256-byte short string below level 4, a
//                                             UTF-16 string (int16 count) at level 4
//   value ranges                              int16 count and 16-byte entries (skipped)
//   keys, check constraints, foreign keys     level 4 only: as in the schema block of
//                                             levels 5-6 (NmbSchemaBlock.h), with ANSI
//                                             strings in place of UTF-16 ones
//   record-id index definition                50 bytes, when a RecordId column exists
//   next record id                            4, when a RecordId column exists
//   records                                   record n at H + (n - 1) * record size,
//                                             H the offset where the header ends
//
// The byte layouts of the 46- and 54-byte descriptors, the framing of the
// expression and value-range lists below level 4 and the forms of keys,
// checks and foreign keys at level 4 are this engine's own; files with other
// forms are refused as damaged.
#pragma once

#include <cstdint>

namespace nmb {

constexpr int kNmbOldOffCollation = 6;  // levels 3-4
constexpr int kNmbOldCollationField = 4;
constexpr int kNmbOldRecordCountLevel2 = 6;
constexpr int kNmbOldRecordCountLevel3 = 10;
constexpr int kNmbOldIndexSlotSize = 45;
constexpr int kNmbOldDescriptorLevel2 = 46;
constexpr int kNmbOldDescriptorLevel3 = 54;
constexpr int kNmbOldNameFieldLevel2 = 32;
constexpr int kNmbOldNameFieldLevel3 = 40;
constexpr int kNmbOldPasswordField = 11;
constexpr int kNmbOldPasswordChars = 10;
constexpr int kNmbOldCheckChars = 40;
constexpr int kNmbOldCheckRecordSizeAt = 7;    // 0-based
constexpr int kNmbOldCheckColumnCountAt = 31;  // 0-based
constexpr int kNmbOldEnumItemField = 20;
constexpr int kNmbOldExpressionField = 256;
constexpr int kNmbOldValueRangeEntry = 16;
constexpr int kNmbOldRecordIdIndexDef = 50;
constexpr int32_t kNmbOldDefaultCapacity = 10000000;
constexpr uint32_t kNmbOldOptionMark = 0x80;  // bit 7 of the level-4 options

}  // namespace nmb
