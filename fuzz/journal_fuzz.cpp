// Reads arbitrary bytes as a transaction's journal and puts it back over two
// files. Whatever the bytes, nothing may crash or touch memory outside its
// buffers; a journal found damaged must leave both files as they were.
//
// Input: the journal's bytes (header included).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "NmbError.h"
#include "NmbJournal.h"
#include "NmbPageMan.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

std::vector<uint8_t> Pattern(int tiles, uint8_t base) {
  std::vector<uint8_t> b(static_cast<size_t>(tiles) * kNmbTileSize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(base + i / kNmbTileSize);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = (TNmbPageManager::Instance().RegisterClient(1, 1024), true);
  (void)registered;
  TkxMemFileSystem mem;
  mem.SetDiskLimit(int64_t(64) << 20);  // a journal may ask for a large file back
  const std::vector<uint8_t> files[2] = {Pattern(3, 1), Pattern(1, 100)};
  mem.SetContents("/t.nmbt", files[0]);
  mem.SetContents("/t.nmbm", files[1]);
  mem.SetContents("/t.nmbj", std::vector<uint8_t>(data, data + size));
  std::unique_ptr<TNmbClientStorage> s[2];
  for (int i = 0; i < 2; ++i) {
    s[i] = std::make_unique<TNmbClientStorage>(TNmbPageManager::Instance(), nullptr, 1, &mem);
    s[i]->SetFileName(i == 0 ? "/t.nmbt" : "/t.nmbm");
    s[i]->SetPageSize(kNmbTileSize);
    s[i]->Open(false, false);
  }
  {
    TNmbJournal j(&mem, "/t", 6, false, false);
    if (j.Open() == 0) {
      try {
        j.Restore([&](int role) { return role == 0 || role == 1 ? s[role].get() : nullptr; });
      } catch (const ENmbEngine& e) {
        if (e.Code() == 52 && (mem.Contents("/t.nmbt") != files[0] || mem.Contents("/t.nmbm") != files[1]))
          __builtin_trap();
      }
    }
  }
  for (auto& c : s) c->Close();
  return 0;
}
