// Opens arbitrary bytes as an index file through the in-memory file system,
// walks its items both ways, searches, inserts and deletes a few items and
// flushes. Nothing may crash, hang or touch bytes outside a buffer; a refused
// file or a damaged tree is an engine error, which is fine.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbIndexFile.h"
#include "kxMemFileSystem.h"

using namespace nmb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static bool registered = [] {
    TNmbPageManager::Instance().RegisterClient(1, 4096);
    return true;
  }();
  (void)registered;
  TkxMemFileSystem mem;
  mem.SetContents("/t!ix.nmbi", std::vector<uint8_t>(data, data + size));
  TNmbClientStorage storage(TNmbPageManager::Instance(), nullptr, 1, &mem);
  storage.SetFileName("/t!ix.nmbi");
  int level = size >= 6 ? LoadLE<int16_t>(std::span<const uint8_t>(data + 4, 2)) : 6;
  if (level < 4 || level > 6) level = 6;
  TNmbIndexFile index(storage, level);
  index.SetName("ix");
  try {
    index.Open();
  } catch (const ENmbEngine&) {
    return 0;
  }
  std::vector<uint8_t> item, next, first;
  try {
    int64_t n = 0;
    int rc = index.Erster_Index(item);
    if (rc == 0) first = item;
    while (rc == 0 && ++n <= 20000) {
      (void)index.Keys().CheckItem(item);
      for (auto& l : index.Keys().SplitLevels(item)) (void)l;
      rc = index.Naechster_Index(item, next);
      item.swap(next);
    }
    rc = index.Letzter_Index(item);
    for (n = 0; rc == 0 && ++n <= 20000;) {
      rc = index.Vorheriger_Index(item, next);
      item.swap(next);
    }
  } catch (const ENmbEngine&) {
  }
  try {
    if (!first.empty()) {
      (void)index.Suche_Index(first, item);
      (void)index.Loesche_Index(first);
      (void)index.Add_Index(first);
    }
    std::vector<uint8_t> fresh(static_cast<size_t>(index.IndSize()), 1);
    (void)index.Add_Index(
        std::span<const uint8_t>(fresh.data(), index.IsBPlus() ? std::min<size_t>(fresh.size(), 4) : fresh.size()));
    index.Flush();
  } catch (const ENmbEngine&) {
  }
  return 0;
}
