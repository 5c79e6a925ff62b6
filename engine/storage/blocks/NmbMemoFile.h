// Memo files: single-byte text with line-break conversion.
//
// A TNmbMemoFile is a blocked binary file of fixed 256-byte blocks (252 bytes
// of text each) holding the values of a table's Memo columns. The writer
// stores every line break (CR LF, or a lone LF) as one CR and ends the text
// with a 0 byte; the reader returns CR as CR LF (or one space when asked to
// suppress line breaks) and LF as a space, and stops at the first 0 or 26.
// See NmbBlockFileFormat.h for the layout and NmbBlockedBinaryFile.h for the
// chain, free-list and failure rules.
#pragma once

#include "NmbBlockedBinaryFile.h"

namespace nmb {

class TNmbMemoFile : public TNmbBlockedBinaryFile {
 public:
  explicit TNmbMemoFile(std::unique_ptr<TNmbClientStorage> storage);

  // The text at `blockIdx` (0: empty), at most `maxLen` characters (negative:
  // no limit); a CR LF pair that would pass the limit is left out. With
  // `supressCrLf` a line break reads as one space. 0 or a negated code.
  int ReadMemo(int32_t blockIdx, std::string& memo, int64_t maxLen, bool supressCrLf);
  // ReadMemo without suppression and without limit.
  int ReadString(int32_t blockIdx, std::string& s) override;
  int32_t WriteString(int32_t blockIdx, const std::string& s) override;
  // The length ReadString would return (each stored CR counts twice); 0 for
  // block 0, or a negated code.
  int64_t CalcMemoLength(int32_t blockIdx);

  int DamageCode() const override { return nmbErrMemoDamaged; }
  int OpenFailureCode() const override { return nmbErrCannotOpenMemo; }
  const char* ObjectName() const override { return "Memo"; }

  // The stored form of `text`: line breaks as CR, a 0 byte at the end
  // (nothing for an empty text).
  static std::string StoredText(const std::string& text);

 protected:
  int32_t FindChainEndByContents(int32_t first) override;
  void DescribeBlock(const uint8_t* block, TNmbBlockInfo& info) const override;
  bool EndsValue(const TNmbBlockInfo& first, const TNmbBlockInfo& info, int64_t index) const override;
  // A text may hold a 0 or 26 of its own: it reads back up to there.
  bool ValueMayEndEarly() const override { return true; }

 private:
  // Walks the text of the value at `first`, calling `take(byte)` for each
  // stored byte before the terminator until it returns false. Bounded by the
  // number of blocks; a link out of range or a cycle is damage.
  void WalkText(int32_t first, const std::function<bool(uint8_t)>& take);
};

}  // namespace nmb
