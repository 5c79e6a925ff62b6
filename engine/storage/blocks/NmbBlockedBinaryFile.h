// Blocked binary files: the common base of memo and blob files.
//
// A TNmbBlockedBinaryFile is a page-manager storage whose page size is the
// block size. Block 0 holds the header (next block, last block, block size;
// see NmbBlockFileFormat.h); every value is a chain of blocks, and freed
// chains form a free list headed by the header's next block. Writes take the
// field's current block number (0 for no value), free that chain, write the
// new value and return its first block (0 for an empty value), which the
// caller stores in the field. Every operation returns a negated engine code on
// failure; the table layer raises it with the table's name.
//
// Invariants while the file is open:
//  1. The in-memory next block and last block are the truth; they are written
//     to block 0 after every value written or freed, and re-read by Undo and
//     Update.
//  2. Every link, value size and header field read from the file is checked
//     before use. An inconsistency marks the file damaged (engine code 112
//     for memo files, 113 for blob files). The damaged flag stays until the
//     file is closed, and every later write fails with that code before
//     anything is changed.
//  3. Walks along a chain take at most as many steps as there are readable
//     blocks (1 to the last block, within the file), so a cyclic chain ends
//     as damage, never as a hang; a blob size larger than those blocks can
//     hold is damage before anything is allocated for it.
//  4. A write either completes or leaves the file as it was: the free list is
//     walked for all blocks the value needs (and checked: a block that comes
//     back twice is damage, running past block 268435455 is code 156) before
//     the first block is written. When that check fails, the freeing of the
//     previous value is taken back too.
//
// Sync contract: nothing here writes to the operating system directly. Blocks
// and the header go into the page manager's cache; Flush writes the modified
// tiles in ascending order with tile 0 (the header) last, and UpdateDir pushes
// the file through to disk. A kill -9 before a flush loses every change since
// the last flush and leaves the file as that flush left it. A kill -9 or power
// loss during a flush can leave data tiles written and the header not: blocks
// appended since are then beyond the old last block and unused, but blocks
// reused from the free list may hold new data with an end mark where the old
// header still expects a free link. The table flushes this file, then its
// data file, then calls ReleaseFreed: a chain that a record on disk may still
// name is never freed before that, so every chain a record on disk names is
// whole after any prefix of those writes. After a dead writer the table
// rebuilds the free list from its records (RebuildFreeList).
//
// Encryption: when a cipher is given, every data block is enciphered as one
// whole block just before it goes into the cache and deciphered right after it
// is read; the work buffer is deciphered again after a write, also when the
// write fails. Block 0 is never enciphered, so the client storage handed in
// must not carry a cipher of its own (the page manager would encipher whole
// tiles, header included).
//
// Thread-safety: none per object; one table component uses it at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "NmbBlockFileFormat.h"
#include "NmbMessages.h"
#include "NmbPageMan.h"

namespace nmb {

// What the storage check needs to know of one block.
struct TNmbBlockInfo {
  int32_t Link = 0;
  int32_t Size = 0;            // blob files: the size field at bytes 4-7
  bool HasTerminator = false;  // memo files: the text part holds a 0 or 26
};

// One record's reference to a value, for the storage check.
struct TNmbBlockRef {
  int32_t RecordNo = 0;
  std::string FieldName;
  int32_t Block = 0;
};

// One finding of the storage check, as the table check reports it.
struct TNmbBlockCheckRow {
  std::string TableName;
  int ObjectType = 4;  // a memo or blob storage
  std::string ObjectName;
  int Severity = 0;  // 1 warning, 2 error
  std::string Description;
};

class TNmbBlockedBinaryFile {
 public:
  virtual ~TNmbBlockedBinaryFile();
  TNmbBlockedBinaryFile(const TNmbBlockedBinaryFile&) = delete;
  TNmbBlockedBinaryFile& operator=(const TNmbBlockedBinaryFile&) = delete;

  // Creates the file (emptied when it exists) with its header, flushed, and
  // leaves it open read-write. 0, or -3 on failure (also for a block size out
  // of range).
  int NewFile();
  // Opens the file and reads the header. A header out of range opens the
  // file marked damaged. 0, or the negated open-failure code (31 memo, 111
  // blob).
  int Open(bool readOnly, bool exclusive);
  // Gives the storage back; unflushed changes are lost. Clears Damaged.
  void Close();
  bool IsOpen() const;
  // Writes the cached changes (page manager flush). 0 or -3.
  int Flush();
  // Drops unflushed changes and re-reads the header. 0 or -2.
  int Undo();
  // After another session changed the file: drops every cached page and
  // re-reads the header. 0 or -2.
  int Update();
  // Pushes the file's data and directory entry through to disk. 0 or -3.
  int UpdateDir();
  // Removes every value: header reset to an empty file, file cut to one block.
  int Empty();
  int64_t GetFileSize() const;
  // Copies cipher, fixed-size flag, block size and damaged flag of `src`.
  void Assign(const TNmbBlockedBinaryFile& src);
  // Reads the value at `blockIdx` of `src` and writes it here as a new value.
  // Its first block here (0 for an empty value), or a negated code.
  int32_t CopyFrom(TNmbBlockedBinaryFile& src, int32_t blockIdx);
  // For checking: `list[b]` describes block b for b = 1 to countBlocks
  // (list[0] is unused). countBlocks is the file's whole blocks after the
  // header, at most the last block. 0 or a negated code.
  int CreateBlockList(std::vector<TNmbBlockInfo>& list, int32_t& countBlocks, int32_t& firstFreeBlock);
  // Frees the chain starting at `blockIdx` (0: nothing): it becomes the head
  // of the free list. 0 or a negated code.
  int FreeBlocks(int32_t blockIdx);
  // Frees the chain of a value replaced or deleted in a record: a chain
  // written since the last ReleaseFreed is freed at once; any other may
  // still be named by a record on disk, so it is walked (a broken chain
  // fails as in FreeBlocks), noted, and freed by ReleaseFreed. 0 or a
  // negated code.
  int FreeBlocksLater(int32_t blockIdx);
  // Whether the chain at `blockIdx` may be freed before the value that
  // replaces it is written, so that the new value reuses its blocks (a
  // WriteString given the old block): inside a transaction (`journaled`:
  // the journal puts back whatever a kill cuts short), or when the chain was
  // written since the last ReleaseFreed, so that no record on disk names it.
  // Any other chain goes through FreeBlocksLater after the record is written.
  bool MayFreeFirst(int32_t blockIdx, bool journaled) const;
  // From BeginKeep to EndKeep the old bytes of every block before its first
  // change, the header and the noted fresh chains are kept: EndKeep(true)
  // puts the file back as it was at BeginKeep (a record change that fails
  // after a value was replaced in place), EndKeep(false) forgets them.
  // EndKeep returns 0 or a negated code.
  void BeginKeep();
  int EndKeep(bool restore);
  bool Keeping() const { return keeping_; }
  // Called once the records that no longer name the chains given to
  // FreeBlocksLater are on disk: frees those chains and flushes the file.
  // A chain that cannot be freed marks the file damaged and stays unused.
  // 0, or a negated code when the flush fails.
  int ReleaseFreed();
  // After the death of a writer: makes the free list exactly the blocks 1 to
  // the last block that none of the chains at `firstBlocks` uses (walked as
  // the check walks them; a broken chain keeps the blocks walked), in
  // ascending order, and writes the header. Forgets every noted chain.
  // 0 or a negated code.
  int RebuildFreeList(std::span<const int32_t> firstBlocks);

  // The value at `blockIdx` (0: empty). 0 or a negated code.
  virtual int ReadString(int32_t blockIdx, std::string& s) = 0;
  // Replaces the value at `blockIdx` with `s`; the new first block or a
  // negated code.
  virtual int32_t WriteString(int32_t blockIdx, const std::string& s) = 0;
  // The storage check over the values `refs` of one table; findings are
  // appended to `rows`. Returns 0. A table without this file calls nothing.
  virtual int Check(const std::string& tableName, std::span<const TNmbBlockRef> refs,
                    std::vector<TNmbBlockCheckRow>& rows);

  int16_t Version() const { return version_; }
  // The table level of the data file; below 5 chain ends are found from the
  // contents rather than the end mark.
  void SetVersion(int16_t v) { version_ = v; }
  const std::shared_ptr<TNmbCipher>& Encryption() const { return cipher_; }
  void SetEncryption(std::shared_ptr<TNmbCipher> cipher) { cipher_ = std::move(cipher); }
  int BlockSize() const { return block_size_; }
  // The block size of a file to be created. Ignored for fixed-size files.
  // REQUIRES: the file is closed.
  void SetBlockSize(int size);
  bool FixedBlockSize() const { return fixed_block_size_; }
  bool Damaged() const { return damaged_; }
  int64_t FileSize() const { return GetFileSize(); }
  int32_t NextBlock() const { return next_block_; }
  int32_t LastBlock() const { return last_block_; }
  const std::string& FileName() const { return storage_->FileName(); }
  TNmbClientStorage* Storage() const { return storage_.get(); }

  // 112 for memo files, 113 for blob files.
  virtual int DamageCode() const = 0;
  // 31 for memo files, 111 for blob files.
  virtual int OpenFailureCode() const = 0;
  // "Memo" or "Blob", the object name of check rows.
  virtual const char* ObjectName() const = 0;

 protected:
  // Takes over `storage`, which names the file and must carry no cipher.
  TNmbBlockedBinaryFile(std::unique_ptr<TNmbClientStorage> storage, bool fixedBlockSize, int blockSize);

  // A failure inside an operation: the engine code it returns negated.
  struct EBlockFail {
    int Code;
  };

  // The last block of the chain at `first` found from its contents (memo:
  // the first block holding a terminator; blob: as many blocks as the size
  // needs), for files below level 5. Throws EBlockFail.
  virtual int32_t FindChainEndByContents(int32_t first) = 0;
  // What the check needs of one deciphered block.
  virtual void DescribeBlock(const uint8_t* block, TNmbBlockInfo& info) const = 0;
  // Whether a block described by `info` ends the value whose first block is
  // described by `first`, `index` blocks in (0 = the first block).
  virtual bool EndsValue(const TNmbBlockInfo& first, const TNmbBlockInfo& info, int64_t index) const = 0;
  // Whether a value may end before its chain's last block (a memo text
  // holding a terminator byte of its own).
  virtual bool ValueMayEndEarly() const { return false; }

  // Marks the file damaged and throws its damage code.
  [[noreturn]] void Damage();
  // Throws the damage code unless 1 <= block <= last block.
  void CheckBlockNo(int32_t block);
  // How many distinct blocks a chain can have: blocks 1 to the last block
  // that the file really holds. Bounds every walk and every value size.
  int32_t ReadableBlocks() const;
  // Reads and deciphers block `block` into `buf` (block size bytes); checks
  // the number first. Throws EBlockFail.
  void ReadBlock(int32_t block, uint8_t* buf);
  int32_t ReadLink(int32_t block);
  // Throws the damage code when a block appears twice in `blocks` (a chain or
  // free list that runs in a circle). Sorts `blocks`.
  void RequireDistinct(std::vector<int32_t>& blocks);
  // Writes `buf` as block `block` (enciphered on the way; `buf` is plain
  // again afterwards). Throws EBlockFail.
  void WriteBlock(int32_t block, uint8_t* buf);
  void WriteHeader();
  // Runs `op`, turning failures into a negated code (page-manager read errors
  // into -ioCode).
  int Guard(int ioCode, const std::function<int()>& op);

  // Writes a value of `blocks` blocks in place of the chain at `oldBlock`.
  // `fill(i, buf)` fills block i's bytes after the link (buf is zeroed, block
  // size bytes). Returns the first block, 0 when `blocks` is 0.
  int32_t WriteValue(int32_t oldBlock, int64_t blocks, const std::function<void(int64_t, uint8_t*)>& fill);

  uint8_t* WorkBuf() { return buf_.data(); }
  uint8_t* WorkBuf2() { return buf2_.data(); }

  int block_size_;
  int32_t next_block_ = 1;
  int32_t last_block_ = 0;

 private:
  struct TFreed {
    int32_t Block = 0;  // last block of the freed chain, 0 when nothing was freed
    int32_t OldLink = 0;
  };
  int OpenStorage(bool readOnly, bool exclusive);
  void Prepare();
  void ReadHeader();
  void RefuseWrite();
  TFreed FreeChain(int32_t first);
  // How the walk of one value's chain in the check ended.
  enum TChainEnd { ceWhole, ceNoBlock, ceInvalid, ceFree, ceTwice, ceLength };
  enum : uint8_t { kBlockUnknown, kBlockFree, kBlockClaimed };
  // Follows the value at `first` through `list` (blocks 1 to `count`),
  // claiming each block in `state`.
  TChainEnd WalkChain(const std::vector<TNmbBlockInfo>& list, int32_t count, int32_t first,
                      std::vector<uint8_t>& state) const;
  std::vector<int32_t> PlanAllocation(int64_t blocks, int32_t& next, int32_t& last);
  int32_t FindChainEnd(int32_t first);

  std::unique_ptr<TNmbClientStorage> storage_;
  std::unique_ptr<TNmbStoragePageSite> site_;
  std::shared_ptr<TNmbCipher> cipher_;
  bool fixed_block_size_;
  int16_t version_ = 6;
  bool damaged_ = false;
  std::vector<uint8_t> buf_, buf2_;
  // First blocks of the values written since the last ReleaseFreed: no
  // record on disk names them.
  std::unordered_set<int32_t> fresh_;
  // First blocks of the chains FreeBlocksLater noted for ReleaseFreed.
  std::vector<int32_t> deferred_;
  // Notes a change of fresh_ (insert or erase of `block`) while keeping.
  void FreshInsert(int32_t block);
  void FreshErase(int32_t block);
  void ForgetKeep();
  // BeginKeep's state: the header, the raw bytes of the blocks written since
  // (before their first write), and whether each block touched in fresh_
  // was in it.
  bool keeping_ = false;
  int32_t keep_next_ = 0, keep_last_ = 0;
  std::map<int32_t, std::vector<uint8_t>> kept_blocks_;
  std::map<int32_t, bool> kept_fresh_;
};

}  // namespace nmb
