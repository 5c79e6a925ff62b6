// Blob files: byte values with an explicit length.
//
// A TNmbBlobFile is a blocked binary file holding the values of a table's
// Blob and WideMemo columns. Its block size is chosen when the file is
// created (the session's blob block size, default 512) and read from the
// header when it is opened; a header size outside 16 to 65768 (0 stands for
// 4096) opens the file marked damaged. A size that does not divide the page
// manager's tiles is fine: such blocks straddle tiles and the page manager
// reads and writes them across the tile boundary. The first block of a value
// holds the value's size, then data; further blocks hold data after the link.
// See NmbBlockFileFormat.h for the layout and NmbBlockedBinaryFile.h for the
// chain, free-list and failure rules.
#pragma once

#include "NmbBlockedBinaryFile.h"

namespace nmb {

class TNmbBlobFile : public TNmbBlockedBinaryFile {
 public:
  explicit TNmbBlobFile(std::unique_ptr<TNmbClientStorage> storage);

  // The bytes of the value at `blockIdx` (0: empty). 0 or a negated code.
  int ReadString(int32_t blockIdx, std::string& s) override;
  // WriteData with the bytes of `s`.
  int32_t WriteString(int32_t blockIdx, const std::string& s) override;
  // Replaces the value at `blockIdx` with `size` bytes at `data`; the new
  // first block (0 for size 0) or a negated code.
  int32_t WriteData(int32_t blockIdx, const void* data, int64_t size);
  // The size of the value at `blockIdx` (0 for block 0), or a negated code.
  int64_t CalcBlobLength(int32_t blockIdx);
  // The value's first two bytes as a little-endian number (the field layer's
  // blob format code); 0 for block 0 or a value shorter than 2 bytes.
  int ReadBlobType(int32_t blockIdx);

  int DamageCode() const override { return nmbErrBlobDamaged; }
  int OpenFailureCode() const override { return nmbErrCannotOpenBlob; }
  const char* ObjectName() const override { return "Blob"; }

  // Blocks a value of `size` bytes takes with blocks of `blockSize` bytes.
  static int64_t BlocksForSize(int64_t size, int blockSize);

 protected:
  int32_t FindChainEndByContents(int32_t first) override;
  void DescribeBlock(const uint8_t* block, TNmbBlockInfo& info) const override;
  bool EndsValue(const TNmbBlockInfo& first, const TNmbBlockInfo& info, int64_t index) const override;

 private:
  // Reads the first block of the value at `first` and returns its size,
  // checked against what the file's blocks can hold. Throws EBlockFail.
  int32_t ReadValueSize(int32_t first);
};

}  // namespace nmb
