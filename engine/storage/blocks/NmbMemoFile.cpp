// Memo files: writing, reading and measuring text values.
//
// Sync contract: as NmbBlockedBinaryFile.h; this file writes only through
// TNmbBlockedBinaryFile::WriteValue.
#include "NmbMemoFile.h"

#include <algorithm>
#include <cstring>

#include "NmbEndian.h"

namespace nmb {

namespace {

// Text bytes per block: the block size less the link at the front (252 of 256).
constexpr int kTextPerBlock = kNmbMemoBlockSize - kNmbBlkDataOfs;

bool IsTerminator(uint8_t c) { return c == kNmbMemoEnd || c == kNmbMemoEof; }

}  // namespace

TNmbMemoFile::TNmbMemoFile(std::unique_ptr<TNmbClientStorage> storage)
    : TNmbBlockedBinaryFile(std::move(storage), true, kNmbMemoBlockSize) {}

std::string TNmbMemoFile::StoredText(const std::string& text) {
  std::string out;
  // An empty text is stored as nothing, so WriteString asks WriteValue for 0 blocks and gets block
  // 0, meaning no value.
  if (text.empty()) return out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == kNmbMemoCR) {
      out.push_back(static_cast<char>(kNmbMemoCR));
      // A CR LF pair collapses into the single CR pushed above; a lone LF below becomes a CR too.
      if (i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) == kNmbMemoLF) ++i;
    } else if (c == kNmbMemoLF) {
      out.push_back(static_cast<char>(kNmbMemoCR));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // The closing 0 byte is part of the stored size, so a text that exactly fills its blocks still
  // takes one more block for this byte.
  out.push_back(static_cast<char>(kNmbMemoEnd));
  return out;
}

int32_t TNmbMemoFile::WriteString(int32_t blockIdx, const std::string& s) {
  std::string stored;
  try {
    stored = StoredText(s);
  } catch (const std::bad_alloc&) {
    return -nmbErrWriteFile;
  }
  int64_t size = static_cast<int64_t>(stored.size());
  // Rounds up: a stored size of 253 gives (253 + 251) / 252 = 2 blocks.
  int64_t blocks = (size + kTextPerBlock - 1) / kTextPerBlock;
  return WriteValue(blockIdx, blocks, [&](int64_t i, uint8_t* buf) {
    int64_t from = i * kTextPerBlock;
    // Only the last block is partial; in the 253-byte case block 1 gets 1 byte, and the rest stays
    // as WriteValue zeroed it.
    int64_t n = std::min<int64_t>(kTextPerBlock, size - from);
    std::memcpy(buf + kNmbBlkDataOfs, stored.data() + from, static_cast<size_t>(n));
  });
}

void TNmbMemoFile::WalkText(int32_t first, const std::function<bool(uint8_t)>& take) {
  int32_t block = first;
  // A chain holds each block once: more steps than blocks means a cycle.
  const int32_t bound = ReadableBlocks();
  for (int32_t steps = 1;; ++steps) {
    ReadBlock(block, WorkBuf());
    const uint8_t* text = WorkBuf() + kNmbBlkDataOfs;
    for (int i = 0; i < kTextPerBlock; ++i) {
      // A 0 or 26 ends the text anywhere in a block, even one of the text's own bytes; the link is
      // not read then.
      if (IsTerminator(text[i]) || !take(text[i])) return;
    }
    // Only the bits kept by kNmbMemoLinkMask are taken as the next block number.
    uint32_t link = static_cast<uint32_t>(LoadLE<int32_t>(std::span<const uint8_t>(WorkBuf(), 4))) & kNmbMemoLinkMask;
    if (link < 1 || link > static_cast<uint32_t>(last_block_) || steps >= bound) Damage();
    block = static_cast<int32_t>(link);
  }
}

int TNmbMemoFile::ReadMemo(int32_t blockIdx, std::string& memo, int64_t maxLen, bool supressCrLf) {
  memo.clear();
  if (blockIdx == kNmbBlkNoValue || maxLen == 0) return 0;
  if (!IsOpen()) return -nmbErrReadFile;
  int rc = Guard(nmbErrReadFile, [&] {
    WalkText(blockIdx, [&](uint8_t c) {
      int64_t len = static_cast<int64_t>(memo.size());
      if (c == kNmbMemoCR && !supressCrLf) {
        // Returning false stops the walk, so a CR LF pair that would pass maxLen is left out
        // whole.
        if (maxLen >= 0 && len + 2 > maxLen) return false;
        memo += "\r\n";
      } else {
        // LF always reads as a space, and so does CR when line breaks are suppressed.
        memo.push_back(c == kNmbMemoCR || c == kNmbMemoLF ? ' ' : static_cast<char>(c));
      }
      // Stops once the text reaches maxLen; a negative maxLen never stops here.
      return maxLen < 0 || static_cast<int64_t>(memo.size()) < maxLen;
    });
    return 0;
  });
  // A failed walk leaves no partial text behind.
  if (rc < 0) memo.clear();
  return rc;
}

int TNmbMemoFile::ReadString(int32_t blockIdx, std::string& s) { return ReadMemo(blockIdx, s, -1, false); }

int64_t TNmbMemoFile::CalcMemoLength(int32_t blockIdx) {
  if (blockIdx == kNmbBlkNoValue) return 0;
  if (!IsOpen()) return -nmbErrReadFile;
  int64_t length = 0;
  int rc = Guard(nmbErrReadFile, [&] {
    WalkText(blockIdx, [&](uint8_t c) {
      // Counts as ReadMemo does without suppression: each CR becomes two characters.
      length += c == kNmbMemoCR ? 2 : 1;
      return true;
    });
    return 0;
  });
  return rc < 0 ? rc : length;
}

int32_t TNmbMemoFile::FindChainEndByContents(int32_t first) {
  int32_t block = first;
  const int32_t bound = ReadableBlocks();
  for (int32_t steps = 1;; ++steps) {
    ReadBlock(block, WorkBuf());
    TNmbBlockInfo info;
    DescribeBlock(WorkBuf(), info);
    if (info.HasTerminator) return block;
    // A block with no terminator must link to another readable block within the step bound, or the
    // chain is damaged.
    if (info.Link < 1 || info.Link > last_block_ || steps >= bound) Damage();
    block = info.Link;
  }
}

void TNmbMemoFile::DescribeBlock(const uint8_t* block, TNmbBlockInfo& info) const {
  info.Link = LoadLE<int32_t>(std::span<const uint8_t>(block + kNmbBlkLinkOfs, 4));
  info.Size = 0;
  info.HasTerminator = false;
  for (int i = kNmbBlkDataOfs; i < kNmbMemoBlockSize && !info.HasTerminator; ++i)
    info.HasTerminator = IsTerminator(block[i]);
}

// Only the terminator decides the end; the first block and the index do not matter for memo
// values.
bool TNmbMemoFile::EndsValue(const TNmbBlockInfo&, const TNmbBlockInfo& info, int64_t) const {
  return info.HasTerminator;
}

}  // namespace nmb
