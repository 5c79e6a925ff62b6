// Opens arbitrary bytes as a memo or blob file and runs every operation on
// it: reads, lengths, the block list and the storage check, then writes,
// frees and a flush. Nothing may crash, hang, read or write outside a buffer,
// or allocate more than the file can back.
//
// Input: byte 0 chooses the kind (bit 0: blob), the table level (bit 1:
// below level 5) and the cipher (bit 2); byte 1 seeds the values written;
// the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NmbBlobFile.h"
#include "NmbMemoFile.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

class XorCipher : public TNmbCipher {
 public:
  void EncryptBlock(uint8_t* b, size_t n) override {
    for (size_t i = 0; i < n; ++i) b[i] ^= static_cast<uint8_t>(i * 7 + 1);
  }
  void DecryptBlock(uint8_t* b, size_t n) override { EncryptBlock(b, n); }
  bool SameAs(const TNmbCipher& o) const override { return dynamic_cast<const XorCipher*>(&o) != nullptr; }
};

void Exercise(TNmbBlockedBinaryFile& f, uint8_t seed) {
  auto* memo = dynamic_cast<TNmbMemoFile*>(&f);
  auto* blob = dynamic_cast<TNmbBlobFile*>(&f);
  std::vector<TNmbBlockRef> refs;
  int32_t upto = std::min<int32_t>(f.LastBlock(), 48);
  std::string s;
  for (int32_t b = -1; b <= upto + 1; ++b) {
    f.ReadString(b, s);
    if (memo) {
      memo->ReadMemo(b, s, seed % 40, seed & 1);
      memo->CalcMemoLength(b);
    } else {
      blob->CalcBlobLength(b);
      blob->ReadBlobType(b);
    }
    refs.push_back({b, "F", b});
  }
  std::vector<TNmbBlockCheckRow> rows;
  f.Check("T", refs, rows);
  std::vector<TNmbBlockInfo> list;
  int32_t count = 0, firstFree = 0;
  f.CreateBlockList(list, count, firstFree);

  // Writes over existing chains and fresh ones, then frees.
  std::string value(static_cast<size_t>(seed) * 13 + 1, static_cast<char>('a' + seed % 26));
  value[value.size() / 2] = '\n';
  int32_t a = f.WriteString(upto > 0 ? 1 : 0, value);
  int32_t c = f.WriteString(0, value + value);
  if (a > 0) f.ReadString(a, s);
  if (c > 0) f.FreeBlocks(c);
  f.WriteString(upto > 1 ? upto : 0, std::string(seed, 'z'));
  f.FreeBlocks(2);
  f.Flush();
  f.Undo();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 20)) return 0;
  const uint8_t mode = data[0], seed = data[1];
  const bool isBlob = mode & 1;
  const std::string name = isBlob ? "/f.nmbb" : "/f.nmbm";
  TkxMemFileSystem mem("/");
  mem.SetContents(name, std::vector<uint8_t>(data + 2, data + size));
  TNmbPageManager& pm = TNmbPageManager::Instance();
  auto storage = std::make_unique<TNmbClientStorage>(pm, nullptr, 1, &mem);
  storage->SetFileName(name);
  std::unique_ptr<TNmbBlockedBinaryFile> f;
  if (isBlob)
    f = std::make_unique<TNmbBlobFile>(std::move(storage));
  else
    f = std::make_unique<TNmbMemoFile>(std::move(storage));
  f->SetVersion(mode & 2 ? 4 : 6);
  if (mode & 4) f->SetEncryption(std::make_shared<XorCipher>());
  if (f->Open(false, false) != 0) return 0;
  Exercise(*f, seed);
  f->Close();
  return 0;
}
