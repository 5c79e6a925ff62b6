// Opens arbitrary bytes as a compound file, walks its whole tree, reads
// every stored file, writes to each, copies the tree into a second compound
// file, and runs the chain check. Nothing may crash, hang or touch bytes
// outside the host files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kxCompoundFile.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

// No depth cap: the engine itself must stop a walk through a damaged tree.
void Walk(TkxCompoundFileIntf& cf, const std::string& dir) {
  TkxFindFileRec rec;
  if (!cf.FindFirstFile(dir + "/*", kxAttrDirectory, rec)) return;
  std::vector<TkxFindFileRec> entries = rec.Pending;
  std::vector<uint8_t> buf(20000);
  for (const TkxFindFileRec& e : entries) {
    std::string path = dir + "/" + e.Name;
    if (e.Attributes & kxAttrDirectory) {
      Walk(cf, path);
      continue;
    }
    TkxHandle h = cf.OpenFile(path, kxOpenReadWrite);
    if (h < 0) continue;
    cf.FileRead(h, buf.data(), static_cast<int64_t>(buf.size()), 0);
    cf.FileWrite(h, buf.data(), 9000, 100);
    cf.CloseFile(h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  auto mem = std::make_shared<TkxMemFileSystem>("/");
  mem->SetContents("/f.nmbd", std::vector<uint8_t>(data, data + size));
  {
    TkxCompoundFileIntf cf(mem);
    try {
      cf.Open("/f.nmbd", false, true);
    } catch (const std::exception&) {
      return 0;
    }
    Walk(cf, "");
    TkxHandle h = cf.CreateFile("/new");
    if (h >= 0) {
      cf.FileWrite(h, data, static_cast<int64_t>(std::min<size_t>(size, 20000)), 0);
      cf.CloseFile(h);
    }
    TkxCompoundFileIntf::NewFile("/copy.nmbd", 8192, mem.get());
    TkxCompoundFileIntf copy(mem);
    try {
      copy.Open("/copy.nmbd", false, true);
      kxCopyTree(cf, "/", copy, "/");
    } catch (const std::exception&) {
    }
    try {
      copy.Close();
    } catch (const std::exception&) {
    }
    try {
      cf.Close();
    } catch (const std::exception&) {
    }
  }
  TkxCompoundFileIntf checker(mem);
  checker.SetFileName("/f.nmbd");
  checker.PerformCheck(nullptr, nullptr);
  return 0;
}
