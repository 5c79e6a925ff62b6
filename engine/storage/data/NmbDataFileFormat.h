// Heap data file of levels 5 and 6: the fixed header, the index-name area,
// the schema block and the record array. All integers little-endian.
//
//   offset      size                     field
//   ---------   ----------------------   ------------------------------------------------
//   0           4                        magic 0xFF57AA64 (bytes 64 AA 57 FF)
//   4           2                        table level (5 or 6)
//   6           1                        encryption code: 1 none, 2..6 a cipher, other = none
//   7           4                        record count
//   11          4                        reserved, 0
//   15          4                        next record id
//   19          4                        reserved, 0
//   23          2                        number of index names (at most 50)
//   25          4500                     50 index-name slots of 90 bytes: u16 character
//                                        count (at most 44), then UTF-16LE characters
//   4525        4                        schema block length L
//   4529        L                        schema block (NmbSchemaBlock.h), zero-padded to L
//   4529 + L    count * record size      records; record n at 4529 + L + (n - 1) * size
//
// L is chosen at creation so that the records start on a multiple of 8192
// with more than 8192 and at most 16384 bytes of slack after the schema:
// first record = ((4529 + S + 16384) div 8192) * 8192 for a schema of S bytes.
//
// A record is the concatenation of its column fields in column order, with no
// header, separator, alignment or deletion mark (NmbTypeLayout.h gives each
// field's bytes). Records are numbered 1 to count without gaps.
#pragma once

#include <cstdint>

namespace nmb {

constexpr uint32_t kNmbDataMagic = 0xFF57AA64u;

constexpr int kNmbDfOffMagic = 0;
constexpr int kNmbDfOffLevel = 4;
constexpr int kNmbDfOffEncryption = 6;
constexpr int kNmbDfOffRecordCount = 7;
constexpr int kNmbDfOffReserved1 = 11;
constexpr int kNmbDfOffNextRecordId = 15;
constexpr int kNmbDfOffReserved2 = 19;
constexpr int kNmbDfOffIndexNames = 23;  // u16 count, then the slots
constexpr int kNmbDfOffSchemaLength = 4525;
constexpr int kNmbDfOffSchema = 4529;

// Index-name area of levels 4 to 6 (stored as UTF-16 at levels 5 and 6).
constexpr int kNmbIndexNameSlots = 50;
constexpr int kNmbIndexNameSlotsOld = 15;  // levels 1 to 3
constexpr int kNmbIndexNameSlotSize = 90;
constexpr int kNmbIndexNameMaxChars = 44;
constexpr int kNmbIndexNameAreaSize = 2 + kNmbIndexNameSlots * kNmbIndexNameSlotSize;  // 4502

// Placement of the first record after a schema block that starts at `base`.
constexpr int kNmbRecordAlign = 8192;
constexpr int kNmbSchemaSlack = 16384;
constexpr int64_t NmbFirstRecordOffset(int64_t base, int64_t schemaSize) {
  return (base + schemaSize + kNmbSchemaSlack) / kNmbRecordAlign * kNmbRecordAlign;
}

// Page size of data files.
constexpr int kNmbDataPageSize = 4096;

// Encryption codes of byte 6.
enum TNmbEncryption : uint8_t {
  nmbEncNone = 1,
  nmbEncProtection = 2,
  nmbEncClassic = 3,
  nmbEncFast = 4,
  nmbEncBlowfish = 5,
  nmbEncRijndael = 6,
};

// Records and record ids.
constexpr int32_t kNmbNoRecord = -19;  // "no record" as a record number
constexpr int32_t kNmbMaxRecordCount = 2147483647;
constexpr int32_t kNmbMaxRecordId = 2147483647;
constexpr int kNmbMaxDataColumns = 1000;
constexpr int kNmbMaxDataRecordSize = 32767;

}  // namespace nmb
