// Layout of the header page (page 0) of an index file, levels 4-6.
// All integers little-endian. h is the tree header's size: 24 for a B-tree,
// 22 for a B+ tree.
//
// | offset | size | field                                                     |
// |--------|------|-----------------------------------------------------------|
// | 0      | 4    | magic: 15021999 (0x00E537AF) B-tree, 0xA66678C9 B+ tree    |
// | 4      | 2    | table level the index was created for (4 to 6)            |
// | 6      | h    | tree header (NmbBTreeFormat.h / NmbBPlusTreeFormat.h)      |
// | 6+h    | 4    | number of items in the index                              |
// | 10+h   | 1    | reserved (0)                                              |
// | 11+h   | 1    | calculated flag: 1 = expression index                     |
// | 12+h   | 1    | unique flag                                               |
// | 13+h   | 2    | level count L (1 for an expression)                       |
// | 15+h   | ...  | column index: L entries of 5 bytes (below);               |
// |        |      | expression index: u8 result type, i16 result size,        |
// |        |      | u16 expression length n, n UTF-16LE characters            |
// | after  | 2    | item size (key size + 4)                                  |
//
// Level entry (5 bytes):
//
// | offset | size | field                                                     |
// |--------|------|-----------------------------------------------------------|
// | 0      | 2    | column number (1-based); bit 15 set = descending          |
// | 2      | 2    | key size of the level                                     |
// | 4      | 1    | column type code                                          |
//
// The page size of the whole file is the tree's (in its header); page 0 is
// first read with 4096 bytes, which every index page size reaches.
#pragma once

#include <cstdint>

namespace nmb::idx {

constexpr uint32_t kMagicBTree = 15021999;  // 0x00E537AF
constexpr uint32_t kMagicBPlusTree = 0xA66678C9;

constexpr int kOffMagic = 0;
constexpr int kOffLevel = 4;
constexpr int kOffTreeHeader = 6;
// Relative to the end of the tree header (6 + h).
constexpr int kRelItemCount = 0;
constexpr int kRelReserved = 4;
constexpr int kRelCalculated = 5;
constexpr int kRelUnique = 6;
constexpr int kRelLevelCount = 7;
constexpr int kRelLevels = 9;

constexpr int kLevelEntrySize = 5;
constexpr uint16_t kDescendingBit = 0x8000;
constexpr int kExprHeadSize = 5;  // type, size, length

constexpr int kBTreeHeaderSize = 24;
constexpr int kBPlusTreeHeaderSize = 22;

constexpr int kFirstReadPageSize = 4096;
constexpr int kMinPageSize = 4096;
constexpr int kMinItemsPerPage = 39;
constexpr int kMaxPageSizeLow = 16384;    // levels 1-3
constexpr int kMaxPageSize = 16777216;    // B-tree, levels 4-6
constexpr int kMaxBPlusPageSize = 65536;  // slot offsets have 2 bytes
constexpr int64_t kMaxCapacity = 2147483647;

constexpr int kWorkBuffers = 5;
constexpr int kProgressStep = 1000;

}  // namespace nmb::idx
