// Layout of memo and blob files (blocked binary files).
//
// A blocked binary file is a sequence of blocks of one size; block n covers
// file bytes n * block size to (n + 1) * block size - 1. Block 0 is the
// header, every other block belongs to one value's chain or to the free list.
// All integers are little-endian int32.
//
// Header (block 0, never enciphered; the rest of block 0 is not significant,
// zero in a new file):
//
//   offset  size  field
//   0       4     next block: head of the free list; a value above the last
//                 block (normally last block + 1) means the list is empty
//   4       4     last block: blocks 1 to last block exist
//   8       4     block size in bytes (significant in blob files only; memo
//                 files always use 256)
//
// Data blocks:
//
//   kind                           bytes 0-3   then
//   memo block                     int32 link  block size - 4 bytes of text
//   first block of a blob value    int32 link  int32 size of the whole value,
//                                              then block size - 8 data bytes
//   further block of a blob value  int32 link  block size - 4 data bytes
//   free block                     int32 link  unused
//
// The link of a block in a value's chain is the next block of the value, -1
// in the value's last block. The link of a free block is the next free block;
// the last free block links to the block the next append will use
// (last block + 1). Bytes after a value's data in its last block are
// undefined.
//
// Memo text is single-byte; a line break is stored as one CR. The text ends
// at the first byte 0 or 26 in a block's text part; the writer always ends it
// with a 0, which goes into a block of its own when the text fills its last
// block exactly.
#pragma once

#include <cstdint>

namespace nmb {

// Header fields of block 0.
constexpr int kNmbBlkHdrNextBlock = 0;
constexpr int kNmbBlkHdrLastBlock = 4;
constexpr int kNmbBlkHdrBlockSize = 8;
constexpr int kNmbBlkHdrSize = 12;

// Every data block starts with its link.
constexpr int kNmbBlkLinkOfs = 0;
// The first block of a blob value: the value's size, then its data.
constexpr int kNmbBlobSizeOfs = 4;
constexpr int kNmbBlobFirstDataOfs = 8;
// Memo blocks and further blob blocks: data right after the link.
constexpr int kNmbBlkDataOfs = 4;

// The link of a value's last block.
constexpr int32_t kNmbBlkEndOfChain = -1;
// Block 0 is the header; a field holding block 0 holds no value.
constexpr int32_t kNmbBlkNoValue = 0;
// Highest block number a file may use.
constexpr int32_t kNmbBlkMaxBlockNo = 0x0FFFFFFF;
// Memo readers follow the low 28 bits of a link.
constexpr uint32_t kNmbMemoLinkMask = 0x0FFFFFFF;

// Memo files: fixed blocks of 256 bytes, 252 bytes of text each.
constexpr int kNmbMemoBlockSize = 256;
// Stored text: a line break is one CR; 0 or 26 ends the text.
constexpr uint8_t kNmbMemoCR = 13;
constexpr uint8_t kNmbMemoLF = 10;
constexpr uint8_t kNmbMemoEnd = 0;
constexpr uint8_t kNmbMemoEof = 26;

// Blob files: the block size is chosen at creation and kept in the header.
constexpr int kNmbBlobDefaultBlockSize = 512;
// A header block size of 0 stands for this size.
constexpr int kNmbBlobZeroHeaderBlockSize = 4096;
// Smallest block that still holds a first block's link, size and some data.
constexpr int kNmbBlobMinBlockSize = 16;
constexpr int kNmbBlobMaxBlockSize = 65768;

// Table level from which a chain's last block is the one whose link is -1;
// below it the end is found from the contents (memo terminator, blob size).
constexpr int kNmbBlkEndMarkLevel = 5;

}  // namespace nmb
