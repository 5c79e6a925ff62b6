// Layout of a table's lock file and move file.
//
// Lock file (little-endian, packed). Header, 30 bytes:
//
// | offset | size | field                                                    |
// |--------|------|----------------------------------------------------------|
// | 0      | 4    | tag 0x834BCF55; bytes 0-3 are also the header lock range |
// | 4      | 2    | version 7                                                |
// | 6      | 8    | change count (int64), +1 per release of upgrade/write    |
// | 14     | 2    | index count of the table                                 |
// | 16     | 2    | read locks (sessions holding a read lock)                |
// | 18     | 2    | upgrade locks (0 or 1)                                   |
// | 20     | 2    | write locks (0 or 1)                                     |
// | 22     | 2    | lock waiters                                             |
// | 24     | 2    | write waiters                                            |
// | 26     | 2    | item count (session slots in the file, 0 to 32767)      |
// | 28     | 2    | session count (slots in use)                             |
//
// Session slot i, 56 bytes at 30 + 56 * i:
//
// | offset | size | field                                                    |
// |--------|------|----------------------------------------------------------|
// | 0      | 8    | session id (int64); 0 marks a free slot                  |
// | 8      | 41   | session name: length byte (0-40) and 40 bytes            |
// | 49     | 1    | table lock held: 0 none, 1 read, 2 upgrade, 3 write      |
// | 50     | 1    | desired lock while waiting (same coding), else 0         |
// | 51     | 4    | edit record (int32), 0 = none                            |
// | 55     | 1    | vital sign 255; its owner keeps this byte range-locked   |
//
// Reads and writes of a slot after login cover bytes 0-54 only.
//
// Move file: 8-byte entries, int32 new record number then int32 old record
// number, only appended. A trailing partial entry (a torn append) is never
// read.
#pragma once

#include <cstdint>

namespace nmb {

constexpr uint32_t kNmbLockTag = 0x834BCF55u;
constexpr uint16_t kNmbLockVersion = 7;

constexpr int kNmbLockHeaderSize = 30;
constexpr int kNmbLockOffTag = 0;
constexpr int kNmbLockOffVersion = 4;
constexpr int kNmbLockOffChangeCount = 6;
constexpr int kNmbLockOffIndexCount = 14;
constexpr int kNmbLockOffReadLocks = 16;
constexpr int kNmbLockOffUpgradeLocks = 18;
constexpr int kNmbLockOffWriteLocks = 20;
constexpr int kNmbLockOffLockWaiters = 22;
constexpr int kNmbLockOffWriteWaiters = 24;
constexpr int kNmbLockOffItemCount = 26;
constexpr int kNmbLockOffSessionCount = 28;

// The header lock: bytes 0 to 3, locked as a range whatever they hold.
constexpr int64_t kNmbHeaderLockStart = 0;
constexpr int64_t kNmbHeaderLockLength = 4;

constexpr int kNmbLockSlotSize = 56;
constexpr int kNmbLockSlotDataSize = 55;  // everything but the vital sign
constexpr int kNmbSlotOffSessionId = 0;
constexpr int kNmbSlotOffName = 8;
constexpr int kNmbSlotNameMax = 40;
constexpr int kNmbSlotOffTableLock = 49;
constexpr int kNmbSlotOffDesiredLock = 50;
constexpr int kNmbSlotOffEditRecord = 51;
constexpr int kNmbSlotOffVitalSign = 55;
constexpr uint8_t kNmbVitalSign = 255;

// The most slots a lock file may hold: the item count is an int16.
constexpr int kNmbMaxLockSlots = 32767;

constexpr int64_t NmbLockSlotOffset(int slot) { return kNmbLockHeaderSize + int64_t(kNmbLockSlotSize) * slot; }
constexpr int64_t NmbVitalSignOffset(int slot) { return NmbLockSlotOffset(slot) + kNmbSlotOffVitalSign; }

constexpr int kNmbMoveEntrySize = 8;

}  // namespace nmb
