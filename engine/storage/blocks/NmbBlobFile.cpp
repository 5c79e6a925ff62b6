// Blob files: writing, reading and measuring byte values.
//
// Sync contract: as NmbBlockedBinaryFile.h; this file writes only through
// TNmbBlockedBinaryFile::WriteValue.
#include "NmbBlobFile.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "NmbEndian.h"

namespace nmb {

TNmbBlobFile::TNmbBlobFile(std::unique_ptr<TNmbClientStorage> storage)
    : TNmbBlockedBinaryFile(std::move(storage), false, kNmbBlobDefaultBlockSize) {}

// A first block holds blockSize - 8 data bytes, and each later block holds blockSize - 4. With
// 512-byte blocks, 504 bytes take 1 block and 1000 bytes take 1 + (496 + 507) / 508 = 2 blocks.
// Size 0 takes no block, and a negative size counts as one.
int64_t TNmbBlobFile::BlocksForSize(int64_t size, int blockSize) {
  if (size <= 0) return size == 0 ? 0 : 1;
  const int64_t first = blockSize - kNmbBlobFirstDataOfs, further = blockSize - kNmbBlkDataOfs;
  if (size <= first) return 1;
  return 1 + (size - first + further - 1) / further;
}

int32_t TNmbBlobFile::WriteString(int32_t blockIdx, const std::string& s) {
  return WriteData(blockIdx, s.data(), static_cast<int64_t>(s.size()));
}

int32_t TNmbBlobFile::WriteData(int32_t blockIdx, const void* data, int64_t size) {
  if (size < 0) return -nmbErrWriteFile;
  // The size field is 32 bits: a larger value does not fit any blob file.
  if (size > std::numeric_limits<int32_t>::max()) return -nmbErrBlockStorageFull;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const int64_t first = block_size_ - kNmbBlobFirstDataOfs, further = block_size_ - kNmbBlkDataOfs;
  // WriteValue hands the fill a zeroed buffer for each planned block and sets the link itself
  // afterwards. Block 0 gets the size and the first chunk, and block i copies from offset first +
  // (i - 1) * further. With 512-byte blocks and 1000 bytes, block 1 copies bytes 504 to 999.
  return WriteValue(blockIdx, BlocksForSize(size, block_size_), [&](int64_t i, uint8_t* buf) {
    if (i == 0) {
      StoreLE<int32_t>(std::span<uint8_t>(buf + kNmbBlobSizeOfs, 4), static_cast<int32_t>(size));
      std::memcpy(buf + kNmbBlobFirstDataOfs, bytes, static_cast<size_t>(std::min(size, first)));
      return;
    }
    int64_t from = first + (i - 1) * further;
    std::memcpy(buf + kNmbBlkDataOfs, bytes + from, static_cast<size_t>(std::min(size - from, further)));
  });
}

int32_t TNmbBlobFile::ReadValueSize(int32_t first) {
  ReadBlock(first, WorkBuf());
  int32_t size = LoadLE<int32_t>(std::span<const uint8_t>(WorkBuf() + kNmbBlobSizeOfs, 4));
  // No chain is longer than the blocks the file has.
  if (size < 0 || BlocksForSize(size, block_size_) > ReadableBlocks()) Damage();
  return size;
}

int TNmbBlobFile::ReadString(int32_t blockIdx, std::string& s) {
  s.clear();
  // Block 0 names no value: the result is an empty string and success.
  if (blockIdx == kNmbBlkNoValue) return 0;
  if (!IsOpen()) return -nmbErrReadFile;
  int rc = Guard(nmbErrReadFile, [&] {
    int32_t size = ReadValueSize(blockIdx);
    s.resize(static_cast<size_t>(size));
    const int64_t first = block_size_ - kNmbBlobFirstDataOfs, further = block_size_ - kNmbBlkDataOfs;
    int64_t done = std::min<int64_t>(size, first);
    std::memcpy(s.data(), WorkBuf() + kNmbBlobFirstDataOfs, static_cast<size_t>(done));
    int32_t link = LoadLE<int32_t>(std::span<const uint8_t>(WorkBuf() + kNmbBlkLinkOfs, 4));
    // The size bounds the walk; each link is checked before it is followed,
    // and a chain that comes back to one of its blocks is damage, not data.
    std::vector<int32_t> chain{blockIdx};
    chain.reserve(static_cast<size_t>(BlocksForSize(size, block_size_)));
    while (done < size) {
      // ReadBlock rejects a link outside 1 to the last block, so a broken link throws before any
      // bytes are copied from it.
      ReadBlock(link, WorkBuf());
      chain.push_back(link);
      int64_t n = std::min<int64_t>(size - done, further);
      std::memcpy(s.data() + done, WorkBuf() + kNmbBlkDataOfs, static_cast<size_t>(n));
      done += n;
      link = LoadLE<int32_t>(std::span<const uint8_t>(WorkBuf() + kNmbBlkLinkOfs, 4));
    }
    RequireDistinct(chain);
    return 0;
  });
  // A failed read leaves no partial bytes behind.
  if (rc < 0) s.clear();
  return rc;
}

int64_t TNmbBlobFile::CalcBlobLength(int32_t blockIdx) {
  if (blockIdx == kNmbBlkNoValue) return 0;
  if (!IsOpen()) return -nmbErrReadFile;
  int64_t size = 0;
  int rc = Guard(nmbErrReadFile, [&] {
    size = ReadValueSize(blockIdx);
    return 0;
  });
  return rc < 0 ? rc : size;
}

int TNmbBlobFile::ReadBlobType(int32_t blockIdx) {
  if (blockIdx == kNmbBlkNoValue) return 0;
  if (!IsOpen()) return -nmbErrReadFile;
  return Guard(nmbErrReadFile, [&] {
    int32_t size = ReadValueSize(blockIdx);
    if (size < 2) return 0;
    return static_cast<int>(LoadLE<uint16_t>(std::span<const uint8_t>(WorkBuf() + kNmbBlobFirstDataOfs, 2)));
  });
}

// Used below the end-mark level, where the stored size rather than a -1 link decides where the
// chain ends. Exactly as many links are followed as the size needs, so a size of 0 or 504 with
// 512-byte blocks returns `first` itself.
int32_t TNmbBlobFile::FindChainEndByContents(int32_t first) {
  int64_t blocks = BlocksForSize(ReadValueSize(first), block_size_);
  int32_t block = first;
  std::vector<int32_t> chain{first};
  for (int64_t i = 1; i < blocks; ++i) {
    int32_t link = ReadLink(block);
    CheckBlockNo(link);
    chain.push_back(link);
    block = link;
  }
  RequireDistinct(chain);
  return block;
}

void TNmbBlobFile::DescribeBlock(const uint8_t* block, TNmbBlockInfo& info) const {
  info.Link = LoadLE<int32_t>(std::span<const uint8_t>(block + kNmbBlkLinkOfs, 4));
  info.Size = LoadLE<int32_t>(std::span<const uint8_t>(block + kNmbBlobSizeOfs, 4));
  // Blob blocks carry no terminator byte; Size is read from every block alike, but only the first
  // block's Size is used by EndsValue.
  info.HasTerminator = false;
}

// Index counts from 0 along the chain: a 1000-byte value with 512-byte blocks takes 2 blocks and
// ends at index 1.
bool TNmbBlobFile::EndsValue(const TNmbBlockInfo& first, const TNmbBlockInfo&, int64_t index) const {
  // A size of 0 or below still occupies its first block.
  return index + 1 >= std::max<int64_t>(1, BlocksForSize(first.Size, block_size_));
}

}  // namespace nmb
