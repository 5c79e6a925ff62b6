// Layout of a B+ tree (TNmbBPlusTree) inside a page storage.
//
// Tree header, 22 bytes at an owner-chosen offset of storage page 0
// (6 in an index file, 11 in a B+ data file), little-endian:
//
// | offset | size | field                                                  |
// |--------|------|--------------------------------------------------------|
// | 0      | 4    | page count: tree pages + 1 (the header page counts)    |
// | 4      | 2    | height (0 = empty tree)                                |
// | 6      | 4    | root page number (0 when empty)                        |
// | 10     | 4    | head of the freed-page list (0 = none)                 |
// | 14     | 4    | page size                                              |
// | 18     | 4    | number of items                                        |
//
// Tree pages are numbered 1 .. page count - 1. Tree page n lies in storage
// page FirstPage + n - 1; FirstPage is 1 in an index file and the first page
// after the schema block in a B+ data file. Stored page numbers are always
// tree page numbers.
//
// Slotted page (inner and leaf), page size P, item count c:
//
// | offset        | size | field                                          |
// |---------------|------|------------------------------------------------|
// | 0             | 4    | inner: leftmost child / leaf: previous leaf    |
// | 4             | 4    | leaf: next leaf (inner pages start items here) |
// | S             | ...  | items in key order; S = 4 inner, 8 leaf        |
// | P - 2 - 2i    | 2    | slot i (1 .. c): end offset of item i          |
// | P - 2         | 2    | item count c                                   |
//
// Item i runs from the end of item i - 1 (item 1: from S) to its own end.
// Inner item: key + int32 child page (the subtree of keys from this key up
// to the next key). Leaf item: key + value of the tree's fixed value size.
//
// Freed page:
//
// | offset | size | field                                              |
// |--------|------|----------------------------------------------------|
// | 0      | 4    | next page of the freed-page list (0 = end of list) |
//
// Fill of a page in percent: (end of items + 2c + 2) * 100 div P.
#pragma once

#include <cstdint>

namespace nmb::bpt {

// Tree header.
constexpr int kHdrPageCount = 0;
constexpr int kHdrHeight = 4;
constexpr int kHdrRoot = 6;
constexpr int kHdrFreedHead = 10;
constexpr int kHdrPageSize = 14;
constexpr int kHdrItemCount = 18;
constexpr int kHeaderSize = 22;

// Inner page.
constexpr int kInnerLeftmost = 0;
constexpr int kInnerItemStart = 4;

// Leaf page.
constexpr int kLeafPrev = 0;
constexpr int kLeafNext = 4;
constexpr int kLeafItemStart = 8;

// Freed page.
constexpr int kFreedNext = 0;

// Slots and the count at the end of a page.
constexpr int kSlotSize = 2;
constexpr int kCountSize = 2;
constexpr int kChildSize = 4;

// The stored zero means different things in different fields; each has its
// own name so that code never reads one as another.
constexpr int32_t kNoRoot = 0;        // root field of an empty tree
constexpr int32_t kNoLeaf = 0;        // previous/next link of an end leaf
constexpr int32_t kFreedListEnd = 0;  // freed-list head or link: no (more) page
constexpr int32_t kHeaderPageNo = 0;  // the tree's page 0 is the owner's header page

// Limits checked on every value read.
constexpr int kMaxHeight = 31;
constexpr int kMinPageSize = 256;
constexpr int kMaxPageSize = 65536;  // slots hold 2-byte end offsets

// Merge thresholds (fill in percent below which a page is merged).
constexpr int kLeafMergeFill = 30;
constexpr int kInnerMergeFill = 50;

// Page size a new tree gets when the owner has no computed one.
constexpr int kDefaultPageSize = 4096;

// Longest key a tree of `pageSize` with `valueSize` value bytes accepts: leaf
// and inner items with their slots take at most a third of a leaf's item
// area, so that a split always yields two pages that fit.
constexpr int MaxKeySize(int pageSize, int valueSize) {
  const int area = pageSize - kLeafItemStart - kCountSize;
  return area / 3 - kSlotSize - (valueSize > kChildSize ? valueSize : kChildSize);
}

}  // namespace nmb::bpt
