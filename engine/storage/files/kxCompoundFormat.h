// On-disk format of a compound file (a single-file database).
//
// The host file is an array of tiles of 8192 bytes; tile n starts at byte
// n * 8192. Every integer is little-endian, signed 32-bit unless noted.
//
// Tile 0: file header, lock bytes and the start of the allocation table
//
//   offset  size  field
//   0       4     magic 0x39E47581 (bytes 81 75 E4 39)
//   4       4     format version, 1
//   8       4     tile size, 8192 (written, not read back)
//   12      4     tile count: tiles in the host file, 2 .. host size / 8192
//   16      4     size in bytes of the root directory (a multiple of 109)
//   20      4     first tile of the free list; negative (0x80000000) = empty
//   24      4     change counter, raised by every writer
//   28      740   zero
//   768     10    lock bytes: locked through the host system, never data
//   778     1     writer-waiting byte: locked the same way, never data
//   779     245   zero
//   1024    4*N   allocation table: entry n is the tile after tile n in its
//                 chain, -1 at the end of a chain; on the free list the
//                 next free tile, negative (0x80000000) after the last;
//                 0x80000000 for a tile taken off the free list and not
//                 yet linked
//
// The allocation table with the header is the "master file": a chain that
// starts at tile 0, logical size 1024 + 4 * tile count. Every stored file is
// a chain of tiles from its first tile. Free tiles form one chain through the
// same table starting at the free-list head.
//
// Directories (the root directory is the stored file starting at tile 1) are
// arrays of 109-byte entries:
//
//   offset  size  field
//   0       80    name, zero-terminated, at most 79 bytes; empty = free entry
//   80      1     attributes: bit 0 = directory
//   81      8     file size in bytes (64-bit)
//   89      8     creation time (double: days since 1899-12-30)
//   97      8     modification time (same form)
//   105     4     first tile; -1 while the file has no tiles; 0x80000000 in
//                 a deleted entry
//
// A new compound file is two tiles: the header (tile count 2, root size 109,
// free list empty, counter 0), table entries -1 and -1, and at tile 1 one
// free directory entry (empty name, size 0, first tile -1).
#pragma once

#include <cstdint>

namespace nmb::kxcf {

constexpr uint32_t kMagic = 0x39E47581u;
constexpr int32_t kVersion = 1;
constexpr int32_t kTileSize = 8192;

// Header fields (byte offsets in tile 0).
constexpr int kOffMagic = 0;
constexpr int kOffVersion = 4;
constexpr int kOffTileSize = 8;
constexpr int kOffTileCount = 12;
constexpr int kOffRootSize = 16;
constexpr int kOffFreeHead = 20;
constexpr int kOffChangeCounter = 24;
constexpr int kHeaderSize = 28;

// Lock bytes 768 .. 777. Every reader holds a shared read lock over all ten
// (so any number of processes read at once); a writer holds an exclusive
// write lock over all ten, which excludes every reader and writer.
constexpr int kLockStart = 768;
constexpr int kLockCount = 10;

// Byte 778, the writer-waiting byte: a process refused the write lock holds
// a write lock on it while it keeps trying, and a process taking the read
// lock needs a read lock on it first (given back at once). Readers that come
// after a waiting writer wait behind it, so a steady stream of readers, each
// holding the shared read lock for a while, cannot keep a writer out for
// good. Locked through the host system, never data (zero on disk).
constexpr int kWriterWaitingByte = 778;

// Start of the allocation table; entry n lies at kFatOffset + 4 * n.
constexpr int kFatOffset = 1024;

// Values of allocation-table entries, of the free-list head and of the first
// tile of directory entries. The format stores 0x80000000 for several
// unrelated things; each has its own name here, and no code reads one of
// them as another:
//   kEndOfChain     successor of the last tile of a stored file's chain.
//   kNoTile         first tile of a file without tiles.
//   kFreeListEmpty  free-list head of an empty list (any negative head).
//   kFreeListEnd    successor of the last free tile. Freed tiles are linked
//                   to the head the list had, so the last one holds
//                   kFreeListEmpty; any negative successor ends the list.
//   kUnlinked       entry of a tile taken off the free list and not linked
//                   into a chain yet; it is on disk only after a commit was
//                   interrupted, and then belongs to no chain.
//   kDeletedEntry   first tile of a deleted directory entry.
constexpr int32_t kEndOfChain = -1;
constexpr int32_t kNoTile = -1;
constexpr int32_t kFreeListEmpty = static_cast<int32_t>(0x80000000u);
constexpr int32_t kFreeListEnd = kFreeListEmpty;
constexpr int32_t kUnlinked = static_cast<int32_t>(0x80000000u);
constexpr int32_t kDeletedEntry = static_cast<int32_t>(0x80000000u);

// Whether a free-list head means "no free tile".
constexpr bool IsEmptyFreeList(int32_t head) { return head < 0; }
// Whether the successor of a free tile ends the free list.
constexpr bool IsFreeListEnd(int32_t successor) { return successor < 0; }

// The root directory always starts at tile 1.
constexpr int32_t kRootTile = 1;

// Directory entry layout.
constexpr int kEntrySize = 109;
constexpr int kEntOffName = 0;
constexpr int kNameSize = 80;  // with the terminating zero
constexpr int kMaxNameLength = kNameSize - 1;
constexpr int kEntOffAttr = 80;
constexpr int kEntOffSize = 81;
constexpr int kEntOffCreated = 89;
constexpr int kEntOffModified = 97;
constexpr int kEntOffFirstTile = 105;
constexpr uint8_t kAttrDirectory = 1;

// Size of the master file for a given tile count.
constexpr int64_t MasterSize(int64_t tileCount) { return kFatOffset + 4 * tileCount; }

}  // namespace nmb::kxcf
