// Layout of a table's redo log (before-images of the running transaction).
//
// Header, 8 bytes:
//
// | offset | size | field                                                   |
// |--------|------|---------------------------------------------------------|
// | 0      | 4    | magic 0xE0D0C0B0 (bytes B0 C0 D0 E0)                    |
// | 4      | 4    | int32 0: the length that ends reading backwards         |
//
// Then entries, each:
//
// | size | field                                                             |
// |------|-------------------------------------------------------------------|
// | 1    | action kind: 0 insert, 1 update, 2 delete, 3 blob, 4 wide memo    |
// | 4    | int32 record number (kinds 0-2, > 0) or column number (3-4, 1-1000)|
// | n    | payload: none (insert); record image of the table's record size   |
// |      | (update: before the change; delete: the deleted record); the      |
// |      | value's bytes (3: single-byte memo or blob; 4: UTF-16LE, n even)  |
// | 4    | int32 length of the entry before this field: 5 + n                |
//
// Blob entries (3, 4) follow the update or delete entry they belong to. The
// owner of an open log holds kNmbRedoOwnerLockByte range-locked.
#pragma once

#include <cstdint>

namespace nmb {

constexpr uint32_t kNmbRedoMagic = 0xE0D0C0B0u;
constexpr int kNmbRedoHeaderSize = 8;
constexpr int kNmbRedoEntryHead = 5;  // kind and number
constexpr int kNmbRedoEntryTail = 4;  // trailing length
constexpr int kNmbRedoMinEntry = kNmbRedoEntryHead + kNmbRedoEntryTail;
constexpr int kNmbRedoMaxColumn = 1000;

// Held by the session that writes or undoes the log, for as long as it has
// the log open; beyond any data offset and below the file system's sharing
// byte.
constexpr int64_t kNmbRedoOwnerLockByte = int64_t(1) << 40;

enum TNmbTableActionKind : uint8_t {
  takInsert = 0,
  takUpdate = 1,
  takDelete = 2,
  takBlob = 3,
  takWideMemo = 4,
};

}  // namespace nmb
