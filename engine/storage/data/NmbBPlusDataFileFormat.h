// B+ data file (level 6): the first page's fields, the index-name area, the
// schema block, then the pages of a B+ tree (NmbBPlusTreeFormat.h) whose items
// are the records. All integers little-endian.
//
//   offset      size        field
//   ---------   ---------   ------------------------------------------------
//   0           4           magic 20012002 (0x01315BE2, bytes E2 5B 31 01)
//   4           2           table level (6)
//   6           4           next record id
//   10          1           encryption code: 1 none, 2..6 a cipher, other = none
//   11          22          B+ tree header (NmbBPlusTreeFormat.h), page size 4096
//   33          2 + 4500    index names, as in the heap file: u16 count (at most
//                           50), 50 slots of 90 bytes (u16 count, UTF-16LE)
//   4535        4           schema block length L
//   4539        L           schema block (NmbSchemaBlock.h), zero-padded to L
//   4539 + L    ...         tree pages; tree page n in storage page F + n - 1
//
// L is chosen as for the heap file with 4539 as the block's start:
// 4539 + L = ((4539 + S + 16384) div 8192) * 8192 for a schema of S bytes, a
// multiple of 8192 of at least 16384. F = (4539 + L) / 4096 is the storage
// page right after the schema block, so tree pages never overlap it.
//
// Every record is one leaf item, stored whole (the tree's value size is 0).
// The key is the int32 record id in the record's first 4 bytes (the RecordId
// column, which must be the first column and has no null indicator); ids
// compare as signed integers and are unique and not negative.
#pragma once

#include <cstdint>

#include "NmbBPlusTreeFormat.h"
#include "NmbDataFileFormat.h"

namespace nmb {

constexpr uint32_t kNmbBPlusDataMagic = 20012002u;
constexpr int kNmbBPlusDataLevel = 6;

constexpr int kNmbBpOffMagic = 0;
constexpr int kNmbBpOffLevel = 4;
constexpr int kNmbBpOffNextRecordId = 6;
constexpr int kNmbBpOffEncryption = 10;
constexpr int kNmbBpOffTree = 11;
constexpr int kNmbBpOffIndexNames = 33;
constexpr int kNmbBpOffSchemaLength = 4535;
constexpr int kNmbBpOffSchema = 4539;

static_assert(kNmbBpOffTree + bpt::kHeaderSize == kNmbBpOffIndexNames);
static_assert(kNmbBpOffIndexNames + kNmbIndexNameAreaSize == kNmbBpOffSchemaLength);

// The tree's page size, the data file's page size.
constexpr int kNmbBPlusDataPageSize = kNmbDataPageSize;

// The longest record a leaf takes (the tree's largest key with value size 0).
constexpr int kNmbBPlusMaxRecordSize = bpt::MaxKeySize(kNmbBPlusDataPageSize, 0);

}  // namespace nmb
