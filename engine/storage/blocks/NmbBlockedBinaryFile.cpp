// Blocked binary files: opening, the header, chains and the free list.
//
// Sync contract: see NmbBlockedBinaryFile.h. Every write here goes into the
// page manager's cache; only Flush and UpdateDir reach the operating system.
#include "NmbBlockedBinaryFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "NmbEndian.h"
#include "NmbMessages.h"

namespace nmb {

namespace {

// Enciphers a block buffer for writing and deciphers it again when it leaves
// scope, also on failure.
class TCipherWriteGuard {
 public:
  TCipherWriteGuard(TNmbCipher* cipher, uint8_t* buf, int size) : cipher_(cipher), buf_(buf), size_(size) {
    if (cipher_) cipher_->EncryptBlock(buf_, static_cast<size_t>(size_));
  }
  ~TCipherWriteGuard() {
    if (cipher_) cipher_->DecryptBlock(buf_, static_cast<size_t>(size_));
  }
  TCipherWriteGuard(const TCipherWriteGuard&) = delete;
  TCipherWriteGuard& operator=(const TCipherWriteGuard&) = delete;

 private:
  TNmbCipher* cipher_;
  uint8_t* buf_;
  int size_;
};

bool BlobBlockSizeValid(int size) { return size >= kNmbBlobMinBlockSize && size <= kNmbBlobMaxBlockSize; }

}  // namespace

TNmbBlockedBinaryFile::TNmbBlockedBinaryFile(std::unique_ptr<TNmbClientStorage> storage, bool fixedBlockSize,
                                             int blockSize)
    : block_size_(blockSize), storage_(std::move(storage)), fixed_block_size_(fixedBlockSize) {}

TNmbBlockedBinaryFile::~TNmbBlockedBinaryFile() { Close(); }

void TNmbBlockedBinaryFile::SetBlockSize(int size) {
  if (!fixed_block_size_ && !IsOpen()) block_size_ = size;
}

bool TNmbBlockedBinaryFile::IsOpen() const { return storage_ && storage_->IsOpen(); }

int64_t TNmbBlockedBinaryFile::GetFileSize() const { return IsOpen() ? storage_->GetSize() : 0; }

void TNmbBlockedBinaryFile::Assign(const TNmbBlockedBinaryFile& src) {
  cipher_ = src.cipher_;
  fixed_block_size_ = src.fixed_block_size_;
  if (!IsOpen()) block_size_ = src.block_size_;
  damaged_ = src.damaged_;
}

int TNmbBlockedBinaryFile::Guard(int ioCode, const std::function<int()>& op) {
  try {
    return op();
  } catch (const EBlockFail& e) {
    return -e.Code;
  } catch (const ENmbPageManager&) {
    return -ioCode;
  } catch (const std::bad_alloc&) {
    return -ioCode;
  }
}

// ---- opening and closing ------------------------------------------------------

void TNmbBlockedBinaryFile::Prepare() {
  site_ = storage_->CreatePageSite();
  buf_.assign(static_cast<size_t>(block_size_), 0);
  buf2_.assign(static_cast<size_t>(block_size_), 0);
}

int TNmbBlockedBinaryFile::NewFile() {
  Close();
  if (!fixed_block_size_ && !BlobBlockSizeValid(block_size_)) return -nmbErrWriteFile;
  try {
    storage_->SetPageSize(block_size_);
    storage_->NewStorage();
    Prepare();
    next_block_ = 1;
    last_block_ = 0;
    site_->InitPage(0);
    std::vector<uint8_t> zero(static_cast<size_t>(block_size_), 0);
    site_->CopyFrom(zero.data(), block_size_, 0);
    WriteHeader();
    storage_->Flush();
    return 0;
  } catch (...) {
    Close();
    return -nmbErrWriteFile;
  }
}

int TNmbBlockedBinaryFile::Open(bool readOnly, bool exclusive) {
  Close();
  try {
    return OpenStorage(readOnly, exclusive);
  } catch (...) {
    Close();
    return -OpenFailureCode();
  }
}

int TNmbBlockedBinaryFile::OpenStorage(bool readOnly, bool exclusive) {
  storage_->Open(readOnly, exclusive);
  damaged_ = false;
  if (!fixed_block_size_) {
    // The block size decides the page size, so it is read before any page.
    uint8_t hdr[kNmbBlkHdrSize] = {};
    int64_t got = storage_->ReadDirect(0, hdr, kNmbBlkHdrSize);
    int32_t size = got == kNmbBlkHdrSize ? LoadLE<int32_t>(std::span<const uint8_t>(hdr + kNmbBlkHdrBlockSize, 4)) : -1;
    if (size == 0) size = kNmbBlobZeroHeaderBlockSize;
    if (BlobBlockSizeValid(size)) {
      block_size_ = size;
    } else {
      // Pages use the default size so that the object stays usable for the
      // damage to be reported.
      block_size_ = kNmbBlobDefaultBlockSize;
      damaged_ = true;
    }
  }
  storage_->SetPageSize(block_size_);
  Prepare();
  ReadHeader();
  return 0;
}

void TNmbBlockedBinaryFile::ReadHeader() {
  if (storage_->PageCount() < 1) {
    // Not even a header: nothing to trust.
    next_block_ = 1;
    last_block_ = 0;
    damaged_ = true;
    return;
  }
  site_->LoadPage(0);
  next_block_ = site_->ReadInt32(kNmbBlkHdrNextBlock);
  last_block_ = site_->ReadInt32(kNmbBlkHdrLastBlock);
  bool bad = last_block_ < 0 || last_block_ > kNmbBlkMaxBlockNo;
  // Block 0 is the header; a free list starting there would hand it out.
  bad = bad || next_block_ == 0;
  // The file must hold the blocks the header names.
  int64_t fileBlocks = storage_->GetSize() / block_size_;
  bad = bad || fileBlocks < int64_t(next_block_);
  if (bad) {
    damaged_ = true;
    if (last_block_ < 0 || last_block_ > kNmbBlkMaxBlockNo) last_block_ = 0;
  }
}

void TNmbBlockedBinaryFile::Close() {
  site_.reset();
  if (storage_ && storage_->IsOpen()) {
    try {
      storage_->Close();
    } catch (...) {
    }
  }
  damaged_ = false;
  buf_.clear();
  buf2_.clear();
  // Chains still noted here stay unused and unfreed: the records that
  // stopped naming them never reached the disk for sure.
  fresh_.clear();
  deferred_.clear();
  ForgetKeep();
}

int TNmbBlockedBinaryFile::Flush() {
  if (!IsOpen()) return -nmbErrWriteFile;
  return Guard(nmbErrWriteFile, [&] {
    storage_->Flush();
    return 0;
  });
}

int TNmbBlockedBinaryFile::Undo() {
  if (!IsOpen()) return -nmbErrReadFile;
  return Guard(nmbErrReadFile, [&] {
    storage_->Undo();
    fresh_.clear();
    deferred_.clear();
    ForgetKeep();
    ReadHeader();
    return 0;
  });
}

int TNmbBlockedBinaryFile::Update() {
  if (!IsOpen()) return -nmbErrReadFile;
  return Guard(nmbErrReadFile, [&] {
    site_->UnloadPage();
    storage_->Invalidate();
    ReadHeader();
    return 0;
  });
}

int TNmbBlockedBinaryFile::UpdateDir() {
  if (!IsOpen()) return -nmbErrWriteFile;
  return Guard(nmbErrWriteFile, [&] {
    storage_->UpdateDir();
    return 0;
  });
}

int TNmbBlockedBinaryFile::Empty() {
  if (!IsOpen()) return -nmbErrWriteFile;
  return Guard(nmbErrWriteFile, [&] {
    RefuseWrite();
    fresh_.clear();
    deferred_.clear();
    next_block_ = 1;
    last_block_ = 0;
    site_->UnloadPage();
    storage_->SetPageCount(1);
    WriteHeader();
    return 0;
  });
}

// ---- blocks ---------------------------------------------------------------------

void TNmbBlockedBinaryFile::Damage() {
  damaged_ = true;
  throw EBlockFail{DamageCode()};
}

void TNmbBlockedBinaryFile::CheckBlockNo(int32_t block) {
  if (block < 1 || block > last_block_) Damage();
}

int32_t TNmbBlockedBinaryFile::ReadableBlocks() const {
  int64_t inFile = storage_->PageCount() - 1;
  return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(last_block_, inFile)));
}

void TNmbBlockedBinaryFile::RefuseWrite() {
  if (damaged_) throw EBlockFail{DamageCode()};
  if (storage_->ReadOnly()) throw EBlockFail{nmbErrWriteFile};
}

void TNmbBlockedBinaryFile::ReadBlock(int32_t block, uint8_t* buf) {
  CheckBlockNo(block);
  // A header that names more blocks than the file holds.
  if (block >= storage_->PageCount()) Damage();
  site_->LoadPage(block);
  site_->CopyTo(0, buf, block_size_);
  if (cipher_) cipher_->DecryptBlock(buf, static_cast<size_t>(block_size_));
}

int32_t TNmbBlockedBinaryFile::ReadLink(int32_t block) {
  ReadBlock(block, buf2_.data());
  return LoadLE<int32_t>(std::span<const uint8_t>(buf2_.data() + kNmbBlkLinkOfs, 4));
}

void TNmbBlockedBinaryFile::RequireDistinct(std::vector<int32_t>& blocks) {
  std::sort(blocks.begin(), blocks.end());
  if (std::adjacent_find(blocks.begin(), blocks.end()) != blocks.end()) Damage();
}

void TNmbBlockedBinaryFile::WriteBlock(int32_t block, uint8_t* buf) {
  if (keeping_ && block >= 1 && block <= keep_last_ && block < storage_->PageCount() &&
      kept_blocks_.count(block) == 0) {
    // The raw (enciphered) bytes, put back as they are.
    std::vector<uint8_t> old(static_cast<size_t>(block_size_));
    site_->LoadPage(block);
    site_->CopyTo(0, old.data(), block_size_);
    kept_blocks_.emplace(block, std::move(old));
  }
  TCipherWriteGuard guard(cipher_.get(), buf, block_size_);
  site_->InitPage(block);
  site_->CopyFrom(buf, block_size_, 0);
}

void TNmbBlockedBinaryFile::WriteHeader() {
  site_->LoadPage(0);
  site_->WriteInt32(kNmbBlkHdrNextBlock, next_block_);
  site_->WriteInt32(kNmbBlkHdrLastBlock, last_block_);
  site_->WriteInt32(kNmbBlkHdrBlockSize, block_size_);
}

// ---- chains ---------------------------------------------------------------------

int32_t TNmbBlockedBinaryFile::FindChainEnd(int32_t first) {
  if (version_ < kNmbBlkEndMarkLevel) return FindChainEndByContents(first);
  int32_t block = first;
  // A chain holds each block once, so it has at most ReadableBlocks() blocks.
  const int32_t bound = ReadableBlocks();
  for (int32_t steps = 1;; ++steps) {
    int32_t link = ReadLink(block);
    if (link == kNmbBlkEndOfChain) return block;
    if (link < 1 || link > last_block_ || steps >= bound) Damage();
    block = link;
  }
}

TNmbBlockedBinaryFile::TFreed TNmbBlockedBinaryFile::FreeChain(int32_t first) {
  CheckBlockNo(first);
  int32_t end = FindChainEnd(first);
  ReadBlock(end, buf_.data());
  TFreed freed{end, LoadLE<int32_t>(std::span<const uint8_t>(buf_.data(), 4))};
  // An empty free list ends at the block the next append will use.
  int32_t head = next_block_ >= 1 && next_block_ <= last_block_ ? next_block_ : last_block_ + 1;
  StoreLE<int32_t>(std::span<uint8_t>(buf_.data(), 4), head);
  WriteBlock(end, buf_.data());
  next_block_ = first;
  return freed;
}

int TNmbBlockedBinaryFile::FreeBlocks(int32_t blockIdx) {
  if (blockIdx == kNmbBlkNoValue) return 0;
  if (!IsOpen()) return -nmbErrWriteFile;
  return Guard(nmbErrWriteFile, [&] {
    RefuseWrite();
    FreeChain(blockIdx);
    FreshErase(blockIdx);
    WriteHeader();
    return 0;
  });
}

int TNmbBlockedBinaryFile::FreeBlocksLater(int32_t blockIdx) {
  if (blockIdx == kNmbBlkNoValue) return 0;
  if (fresh_.count(blockIdx) != 0) return FreeBlocks(blockIdx);
  if (!IsOpen()) return -nmbErrWriteFile;
  return Guard(nmbErrWriteFile, [&] {
    RefuseWrite();
    // Walked now, so that a broken chain is reported by this call as by
    // FreeBlocks; ReleaseFreed walks it again.
    CheckBlockNo(blockIdx);
    FindChainEnd(blockIdx);
    deferred_.push_back(blockIdx);
    return 0;
  });
}

int TNmbBlockedBinaryFile::ReleaseFreed() {
  fresh_.clear();
  if (deferred_.empty()) return 0;
  if (!IsOpen()) return -nmbErrWriteFile;
  std::vector<int32_t> chains;
  chains.swap(deferred_);
  // A chain that cannot be freed marks the file damaged and stays as it is;
  // the others are freed all the same.
  for (int32_t first : chains)
    Guard(nmbErrWriteFile, [&] {
      RefuseWrite();
      FreeChain(first);
      return 0;
    });
  return Guard(nmbErrWriteFile, [&] {
    WriteHeader();
    storage_->Flush();
    return 0;
  });
}

bool TNmbBlockedBinaryFile::MayFreeFirst(int32_t blockIdx, bool journaled) const {
  if (blockIdx == kNmbBlkNoValue) return false;
  return journaled || fresh_.count(blockIdx) != 0;
}

void TNmbBlockedBinaryFile::FreshInsert(int32_t block) {
  if (keeping_) kept_fresh_.emplace(block, fresh_.count(block) != 0);
  fresh_.insert(block);
}

void TNmbBlockedBinaryFile::FreshErase(int32_t block) {
  if (keeping_) kept_fresh_.emplace(block, fresh_.count(block) != 0);
  fresh_.erase(block);
}

void TNmbBlockedBinaryFile::ForgetKeep() {
  keeping_ = false;
  kept_blocks_.clear();
  kept_fresh_.clear();
}

void TNmbBlockedBinaryFile::BeginKeep() {
  ForgetKeep();
  keeping_ = true;
  keep_next_ = next_block_;
  keep_last_ = last_block_;
}

int TNmbBlockedBinaryFile::EndKeep(bool restore) {
  if (!keeping_) return 0;
  if (!restore || !IsOpen()) {
    ForgetKeep();
    return 0;
  }
  keeping_ = false;
  int rc = Guard(nmbErrWriteFile, [&] {
    // Blocks appended since lie beyond the old last block again: unused.
    for (auto& [block, bytes] : kept_blocks_) {
      site_->InitPage(block);
      site_->CopyFrom(bytes.data(), block_size_, 0);
    }
    for (auto& [block, was] : kept_fresh_) {
      if (was)
        fresh_.insert(block);
      else
        fresh_.erase(block);
    }
    next_block_ = keep_next_;
    last_block_ = keep_last_;
    WriteHeader();
    return 0;
  });
  ForgetKeep();
  return rc;
}

std::vector<int32_t> TNmbBlockedBinaryFile::PlanAllocation(int64_t blocks, int32_t& next, int32_t& last) {
  if (blocks > kNmbBlkMaxBlockNo) throw EBlockFail{nmbErrBlockStorageFull};
  std::vector<int32_t> plan;
  plan.reserve(static_cast<size_t>(blocks));
  std::vector<int32_t> reused;
  for (int64_t i = 0; i < blocks; ++i) {
    if (next > kNmbBlkMaxBlockNo) throw EBlockFail{nmbErrBlockStorageFull};
    if (next < 1 || next > last) {
      // Free list empty: append.
      if (last >= kNmbBlkMaxBlockNo) throw EBlockFail{nmbErrBlockStorageFull};
      plan.push_back(++last);
      next = last + 1;
      continue;
    }
    int32_t link = ReadLink(next);
    if (link <= 0 || link > last + 1) Damage();
    plan.push_back(next);
    reused.push_back(next);
    next = link;
  }
  // A block that comes back while one value is written: the free list runs
  // in a circle.
  RequireDistinct(reused);
  return plan;
}

int32_t TNmbBlockedBinaryFile::WriteValue(int32_t oldBlock, int64_t blocks,
                                          const std::function<void(int64_t, uint8_t*)>& fill) {
  if (!IsOpen()) return -nmbErrWriteFile;
  const int32_t next0 = next_block_, last0 = last_block_;
  TFreed freed;
  bool written = false;
  auto rollback = [&] {
    // Taking back the freeing and the header: the file is as before the call.
    try {
      if (freed.Block) {
        ReadBlock(freed.Block, buf_.data());
        StoreLE<int32_t>(std::span<uint8_t>(buf_.data(), 4), freed.OldLink);
        WriteBlock(freed.Block, buf_.data());
      }
    } catch (...) {
    }
    next_block_ = next0;
    last_block_ = last0;
    try {
      WriteHeader();
    } catch (...) {
    }
  };
  int rc = Guard(nmbErrWriteFile, [&] {
    RefuseWrite();
    if (oldBlock != kNmbBlkNoValue) freed = FreeChain(oldBlock);
    if (blocks == 0) {
      WriteHeader();
      if (freed.Block) FreshErase(oldBlock);
      return 0;
    }
    int32_t next = next_block_, last = last_block_;
    std::vector<int32_t> plan = PlanAllocation(blocks, next, last);
    // Every block is known now; each non-final block links to the next one
    // planned, which is what its free link or the next append gives.
    written = true;
    for (size_t i = 0; i < plan.size(); ++i) {
      std::fill(buf_.begin(), buf_.end(), 0);
      fill(static_cast<int64_t>(i), buf_.data());
      int32_t link = i + 1 < plan.size() ? plan[i + 1] : kNmbBlkEndOfChain;
      StoreLE<int32_t>(std::span<uint8_t>(buf_.data() + kNmbBlkLinkOfs, 4), link);
      WriteBlock(plan[i], buf_.data());
    }
    next_block_ = next;
    last_block_ = last;
    WriteHeader();
    if (freed.Block) FreshErase(oldBlock);
    FreshInsert(plan[0]);
    return static_cast<int>(plan[0]);
  });
  if (rc < 0 && (written || freed.Block)) rollback();
  return rc;
}

int32_t TNmbBlockedBinaryFile::CopyFrom(TNmbBlockedBinaryFile& src, int32_t blockIdx) {
  std::string value;
  int rc = src.ReadString(blockIdx, value);
  if (rc < 0) return rc;
  return WriteString(kNmbBlkNoValue, value);
}

// ---- checking -------------------------------------------------------------------

int TNmbBlockedBinaryFile::CreateBlockList(std::vector<TNmbBlockInfo>& list, int32_t& countBlocks,
                                           int32_t& firstFreeBlock) {
  list.clear();
  countBlocks = 0;
  firstFreeBlock = next_block_;
  if (!IsOpen()) return -nmbErrReadFile;
  if (damaged_) return -DamageCode();
  return Guard(nmbErrReadFile, [&] {
    int64_t count = storage_->GetSize() / block_size_ - 1;
    if (count > last_block_) count = last_block_;
    if (count < 0) count = 0;
    list.resize(static_cast<size_t>(count) + 1);
    for (int32_t b = 1; b <= count; ++b) {
      site_->LoadPage(b);
      site_->CopyTo(0, buf_.data(), block_size_);
      if (cipher_) cipher_->DecryptBlock(buf_.data(), static_cast<size_t>(block_size_));
      DescribeBlock(buf_.data(), list[static_cast<size_t>(b)]);
    }
    countBlocks = static_cast<int32_t>(count);
    return 0;
  });
}

// The walk takes each block once, so it ends within `count` steps. From
// level 5 on a chain ends at the block whose link is -1, and the value must
// end there too (a memo's terminator, a blob's size); below level 5 the
// value's contents decide where its chain ends.
TNmbBlockedBinaryFile::TChainEnd TNmbBlockedBinaryFile::WalkChain(const std::vector<TNmbBlockInfo>& list, int32_t count,
                                                                  int32_t first, std::vector<uint8_t>& state) const {
  if (first < 1 || first > count) return ceNoBlock;
  const TNmbBlockInfo& head = list[static_cast<size_t>(first)];
  const bool marked = version_ >= kNmbBlkEndMarkLevel;
  int32_t b = first;
  for (int64_t index = 0;; ++index) {
    if (b < 1 || b > count) return ceInvalid;
    uint8_t& s = state[static_cast<size_t>(b)];
    if (s == kBlockFree) return ceFree;
    if (s == kBlockClaimed) return ceTwice;
    s = kBlockClaimed;
    const TNmbBlockInfo& info = list[static_cast<size_t>(b)];
    const bool valueEnds = EndsValue(head, info, index);
    if (!marked) {
      if (valueEnds) return ceWhole;
    } else if (info.Link == kNmbBlkEndOfChain) {
      return valueEnds ? ceWhole : ceLength;
    } else if (valueEnds && !ValueMayEndEarly()) {
      return ceLength;
    }
    b = info.Link;
  }
}

int TNmbBlockedBinaryFile::Check(const std::string& tableName, std::span<const TNmbBlockRef> refs,
                                 std::vector<TNmbBlockCheckRow>& rows) {
  auto report = [&](int severity, std::string text) {
    rows.push_back(TNmbBlockCheckRow{tableName, 4, ObjectName(), severity, std::move(text)});
  };
  if (!IsOpen()) return 0;
  if (damaged_) {
    report(2, "Storage file is corrupt");
    return 0;
  }
  std::vector<TNmbBlockInfo> list;
  int32_t count = 0, firstFree = 0;
  if (CreateBlockList(list, count, firstFree) < 0) {
    report(2, "Read error");
    return 0;
  }
  if (count < last_block_) report(1, "Wrong block count");

  std::vector<uint8_t> state(static_cast<size_t>(count) + 1, kBlockUnknown);
  for (int32_t b = firstFree; b >= 1 && b <= count; b = list[static_cast<size_t>(b)].Link) {
    if (state[static_cast<size_t>(b)] == kBlockFree) {
      report(1, "Freelist contains cycles");
      break;
    }
    state[static_cast<size_t>(b)] = kBlockFree;
  }

  for (const TNmbBlockRef& ref : refs) {
    if (ref.Block == kNmbBlkNoValue) continue;
    std::string who = "Record " + std::to_string(ref.RecordNo) + ", field " + ref.FieldName + " - ";
    switch (WalkChain(list, count, ref.Block, state)) {
      case ceWhole:
        break;
      case ceNoBlock:
        report(2, who + "Points to non-existing block.");
        break;
      case ceInvalid:
        report(2, who + "Invalid block in chain.");
        break;
      case ceFree:
        report(2, who + "Chain contains unused block.");
        break;
      case ceTwice:
        report(2, who + "Block is used twice.");
        break;
      case ceLength:
        report(2, who + "Chain length does not match the value's length.");
        break;
    }
  }
  for (int32_t b = 1; b <= count; ++b)
    if (state[static_cast<size_t>(b)] == kBlockUnknown) {
      report(1, "Unused block not in freelist");
      break;
    }
  return 0;
}

int TNmbBlockedBinaryFile::RebuildFreeList(std::span<const int32_t> firstBlocks) {
  if (!IsOpen()) return -nmbErrWriteFile;
  return Guard(nmbErrWriteFile, [&] {
    RefuseWrite();
    fresh_.clear();
    deferred_.clear();
    std::vector<TNmbBlockInfo> list;
    int32_t count = 0, firstFree = 0;
    if (int rc = CreateBlockList(list, count, firstFree); rc < 0) throw EBlockFail{-rc};
    // Blocks the file does not hold are no one's.
    last_block_ = count;
    std::vector<uint8_t> state(static_cast<size_t>(count) + 1, kBlockUnknown);
    for (int32_t first : firstBlocks)
      if (first != kNmbBlkNoValue) WalkChain(list, count, first, state);
    // From the top down, so that each free block links to the next one up
    // and the last to the block the next append will use.
    int32_t head = count + 1;
    for (int32_t b = count; b >= 1; --b) {
      if (state[static_cast<size_t>(b)] == kBlockClaimed) continue;
      if (list[static_cast<size_t>(b)].Link != head) {
        std::fill(buf_.begin(), buf_.end(), 0);
        StoreLE<int32_t>(std::span<uint8_t>(buf_.data() + kNmbBlkLinkOfs, 4), head);
        WriteBlock(b, buf_.data());
      }
      head = b;
    }
    next_block_ = head;
    WriteHeader();
    return 0;
  });
}

}  // namespace nmb
