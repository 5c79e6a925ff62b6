// Layout of a B-tree (TNmbBTree) in an index file.
//
// Tree header, 24 bytes at offset 6 of page 0 (after the index file's magic
// and table level), little-endian:
//
// | offset | size | field                                                 |
// |--------|------|-------------------------------------------------------|
// | 0      | 4    | page size                                             |
// | 4      | 2    | key size: index item size, record reference included  |
// | 6      | 2    | tree item size (key size + 4)                         |
// | 8      | 2    | height (0 = empty)                                    |
// | 10     | 4    | number of tree pages in use (pages 1 to n)            |
// | 14     | 2    | order n                                               |
// | 16     | 2    | page capacity (2n)                                    |
// | 18     | 4    | first free page (0 = none)                            |
// | 22     | 2    | reserved                                              |
//
// The 4 bytes right after the header hold the number of items in the index;
// the tree keeps them up to date.
//
// Tree page (pages 1 to n; tree page p is storage page p), order n:
//
// | offset  | size | field                                                |
// |---------|------|------------------------------------------------------|
// | 0       | 4    | leftmost child page (0 in leaves)                    |
// | 4       | 2    | item count c (at most 2n)                            |
// | 6 + i*t | t    | tree item i (0 .. c - 1), t = tree item size         |
//
// Tree item:
//
// | offset | size | field                                                 |
// |--------|------|-------------------------------------------------------|
// | 0      | 4    | child page: the subtree right of this item (0 in leaves) |
// | 4      | t-4  | index item: record reference + key                    |
//
// Free page:
//
// | offset | size | field                                                 |
// |--------|------|-------------------------------------------------------|
// | 0      | 4    | next free page, negated (0 = end of the list)         |
//
// The root is always page 1. Order n = ((page size - 6) div t) div 2.
#pragma once

#include <cstdint>

namespace nmb::btr {

// Tree header.
constexpr int kHdrPageSize = 0;
constexpr int kHdrKeySize = 4;
constexpr int kHdrTreeItemSize = 6;
constexpr int kHdrHeight = 8;
constexpr int kHdrPageCount = 10;
constexpr int kHdrOrder = 14;
constexpr int kHdrCapacity = 16;
constexpr int kHdrFreeHead = 18;
constexpr int kHdrReserved = 22;
constexpr int kHeaderSize = 24;
// The index's item count, right after the header.
constexpr int kItemCountSize = 4;

// Tree page.
constexpr int kPageLeftmost = 0;
constexpr int kPageCount = 4;
constexpr int kPageItems = 6;
constexpr int kChildSize = 4;

// Free page.
constexpr int kFreeNext = 0;

// The stored zero means different things in different fields; each has its
// own name so that code never reads one as another.
constexpr int32_t kNoChild = 0;      // child field of a leaf item, leftmost child of a leaf
constexpr int32_t kFreeListEnd = 0;  // free-list head or link: no (more) page
constexpr int32_t kRootPage = 1;     // the root never moves

// Limits checked on every value read.
constexpr int kMaxHeight = 31;
constexpr int kMinPageSize = 256;
constexpr int kMaxPageSize = 16 * 1024 * 1024;
constexpr int32_t kMaxPages = 1073741822;
// Counts are 2-byte fields.
constexpr int kMaxCapacity = 32767;
// A binary search over at most kMaxCapacity items needs 15 halvings; more
// than this many means the page lies.
constexpr int kMaxHalvings = 100;
// Up to this many tree pages CalcItemSequenceNo counts exactly.
constexpr int32_t kExactSequencePages = 1000;

}  // namespace nmb::btr
