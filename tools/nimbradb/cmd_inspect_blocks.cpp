// The memo and blob part of `nimbradb inspect`: the header, the free list and
// (with chains) every value's chain of a memo (.nmbm, .mmo) or blob (.nmbb,
// .blb) file, tab-separated with a header line:
//
//   block size  last block  next block  free blocks
//   first block blocks                               (one row per value)
//
// The file is opened read-only and shared. Damage (a header out of range, a
// free list or chain that runs in a circle, leaves the file or crosses
// another chain, or blocks that belong to no value) is reported with the
// engine's message and exit status 1. A value's chain ends at its end mark:
// the memo terminator, or the blocks a blob's size needs.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "NmbBlobFile.h"
#include "NmbError.h"
#include "NmbMemoFile.h"
#include "NmbTool.h"
#include "kxFileSystem.h"

using namespace nmb;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The engine's message for `code` about the file at `path`.
std::string Message(int code, const std::filesystem::path& path) {
  // Open and read errors name the file, damage names the table.
  bool namesFile = code == nmbErrCannotOpenMemo || code == nmbErrReadFile || code == nmbErrWriteFile;
  return ENmbEngine::Fmt(code, {namesFile ? path.string() : path.stem().string()}).Message();
}

struct TChain {
  int32_t First;
  int64_t Blocks;
};

// The values' chains from the block list; false on damage.
bool FindChains(const std::vector<TNmbBlockInfo>& list, int32_t count, std::vector<uint8_t>& isFree, bool blob,
                int blockSize, std::vector<TChain>& chains) {
  auto at = [&](int32_t b) -> const TNmbBlockInfo& { return list[static_cast<size_t>(b)]; };
  auto continues = [&](int32_t b) {
    int64_t link = blob ? at(b).Link : static_cast<int64_t>(static_cast<uint32_t>(at(b).Link) & kNmbMemoLinkMask);
    return (blob || !at(b).HasTerminator) && link >= 1 && link <= count ? static_cast<int32_t>(link) : 0;
  };
  // A value starts at a used block no other used block leads to.
  std::vector<uint8_t> targeted(static_cast<size_t>(count) + 1, 0), claimed(static_cast<size_t>(count) + 1, 0);
  for (int32_t b = 1; b <= count; ++b)
    if (!isFree[static_cast<size_t>(b)])
      if (int32_t to = continues(b)) targeted[static_cast<size_t>(to)] = 1;
  for (int32_t first = 1; first <= count; ++first) {
    if (isFree[static_cast<size_t>(first)] || targeted[static_cast<size_t>(first)]) continue;
    int64_t need = blob ? TNmbBlobFile::BlocksForSize(at(first).Size, blockSize) : -1;
    if (blob && at(first).Size < 0) return false;
    int64_t n = 0;
    for (int32_t b = first;;) {
      if (b < 1 || b > count || isFree[static_cast<size_t>(b)] || claimed[static_cast<size_t>(b)]) return false;
      claimed[static_cast<size_t>(b)] = 1;
      ++n;
      if (blob ? n >= need : at(b).HasTerminator) break;
      b = blob ? at(b).Link : static_cast<int32_t>(static_cast<uint32_t>(at(b).Link) & kNmbMemoLinkMask);
    }
    chains.push_back({first, n});
  }
  // Used blocks outside every chain: chains that run in a circle.
  for (int32_t b = 1; b <= count; ++b)
    if (!isFree[static_cast<size_t>(b)] && !claimed[static_cast<size_t>(b)]) return false;
  return true;
}

}  // namespace

int InspectBlockFile(const std::string& path, bool chains, std::ostream& out, std::ostream& err) {
  std::filesystem::path p = std::filesystem::absolute(path);
  std::string ext = Lower(p.extension().string());
  bool blob = ext == ".nmbb" || ext == ".blb";
  if (!blob && ext != ".nmbm" && ext != ".mmo") {
    err << "nimbradb inspect: " << path << " is not a memo (.nmbm, .mmo) or blob (.nmbb, .blb) file\n";
    return 1;
  }
  TkxOSFileSystem fs(p.parent_path().string());
  auto storage = std::make_unique<TNmbClientStorage>(TNmbPageManager::Instance(), nullptr, 1, &fs);
  storage->SetFileName(p.string());
  std::unique_ptr<TNmbBlockedBinaryFile> file;
  if (blob)
    file = std::make_unique<TNmbBlobFile>(std::move(storage));
  else
    file = std::make_unique<TNmbMemoFile>(std::move(storage));
  auto fail = [&](int code) {
    err << Message(code, p) << "\n";
    return 1;
  };
  if (int rc = file->Open(true, false); rc < 0) return fail(-rc);
  if (file->Damaged()) return fail(file->DamageCode());

  std::vector<TNmbBlockInfo> list;
  int32_t count = 0, next = 0;
  if (int rc = file->CreateBlockList(list, count, next); rc < 0) return fail(-rc);
  // The free list: free links stay within 1 to last block + 1 (the end).
  std::vector<uint8_t> isFree(static_cast<size_t>(count) + 1, 0);
  int64_t freeBlocks = 0;
  for (int32_t b = next; b >= 1 && b <= count;) {
    if (isFree[static_cast<size_t>(b)]) return fail(file->DamageCode());
    isFree[static_cast<size_t>(b)] = 1;
    ++freeBlocks;
    b = list[static_cast<size_t>(b)].Link;
    if (b < 1 || b > file->LastBlock() + 1) return fail(file->DamageCode());
  }
  std::vector<TChain> found;
  if (chains && !FindChains(list, count, isFree, blob, file->BlockSize(), found)) return fail(file->DamageCode());

  out << "block size\tlast block\tnext block\tfree blocks\n";
  out << file->BlockSize() << "\t" << file->LastBlock() << "\t" << file->NextBlock() << "\t" << freeBlocks << "\n";
  if (chains) {
    out << "first block\tblocks\n";
    for (const TChain& c : found) out << c.First << "\t" << c.Blocks << "\n";
  }
  return 0;
}
