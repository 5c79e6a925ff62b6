// Opens arbitrary bytes as a heap data file and as a B+ data file through
// the in-memory file system and reads every record, decoding each field
// through its column's type. Nothing may crash, hang or touch bytes outside a
// buffer; a refused file or a damaged value is an engine error, which is fine.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "NmbBPlusDataFile.h"
#include "NmbEndian.h"
#include "NmbHeapDataFile.h"
#include "NmbTypes.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

// The same bytes as a B+ data file: walk both ways, read every record, then
// change records through the tree and flush.
void ReadAsBPlusDataFile(const uint8_t* data, size_t size) {
  TkxMemFileSystem mem;
  mem.SetContents("/b.nmbt", std::vector<uint8_t>(data, data + size));
  TNmbLastError err;
  TNmbBPlusDataFile f(err, &mem, 1, "/b.nmbt");
  TNmbStoredSchema s;
  if (f.Open(false, false, "", s) < 0) return;
  std::vector<const TNmbDataType*> types;
  try {
    for (const auto& c : s.Columns) types.push_back(NmbStoredColumnType(c, f.Level()));
  } catch (const std::exception&) {
    types.clear();
  }
  std::vector<uint8_t> rec(static_cast<size_t>(f.RecordSize()));
  int32_t n = f.GetFirstRecordNo();
  for (int guard = 0; n != kNmbNoRecord && guard < 100000; ++guard, n = f.GetNextRecordNo(n)) {
    if (f.ReadRecord(n, rec.data()) < 0) break;
    for (size_t i = 0, at = 0; i < types.size(); at += static_cast<size_t>(s.Columns[i].Size), ++i) {
      try {
        TNmbDataValue v;
        types[i]->ReadField(rec, at, static_cast<size_t>(s.Columns[i].Size), v);
      } catch (const ENmbEngine&) {
      } catch (const ENmbConvertError&) {
      }
    }
  }
  n = f.GetLastRecordNo();
  for (int guard = 0; n != kNmbNoRecord && guard < 100000; ++guard) n = f.GetPrevRecordNo(n);
  int32_t first = f.GetFirstRecordNo();
  if (first != kNmbNoRecord && f.ReadRecord(first, rec.data()) == 0) {
    f.WriteRecord(first, rec.data());
    int32_t id = f.ObtainNewRecordId();
    if (id >= 0) {
      StoreLE<int32_t>(std::span<uint8_t>(rec.data(), 4), id);
      f.InsertRecord(rec.data());
    }
    f.DeleteRecord(first);
  }
  f.WriteIndexNames(f.IndexNames());
  f.Flush();
  f.Undo();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static bool registered = [] {
    TNmbPageManager::Instance().RegisterClient(1, 4096);
    return true;
  }();
  (void)registered;
  ReadAsBPlusDataFile(data, size);
  TkxMemFileSystem mem;
  mem.SetContents("/f.nmbt", std::vector<uint8_t>(data, data + size));
  TNmbLastError err;
  TNmbHeapDataFile f(err, &mem, 1, "/f.nmbt");
  TNmbStoredSchema s;
  if (f.Open(false, false, "", s) < 0) return 0;
  std::vector<const TNmbDataType*> types;
  std::vector<size_t> offsets;
  for (size_t i = 0, at = 0; i < s.Columns.size(); at += static_cast<size_t>(s.Columns[i].Size), ++i)
    offsets.push_back(at);
  try {
    for (const auto& c : s.Columns) types.push_back(NmbStoredColumnType(c, f.Level()));
  } catch (const std::exception&) {
    types.clear();
  }
  std::vector<uint8_t> rec(static_cast<size_t>(f.RecordSize()));
  int32_t n = f.GetFirstRecordNo();
  for (int guard = 0; n != kNmbNoRecord && guard < 100000; ++guard, n = f.GetNextRecordNo(n)) {
    if (f.ReadRecord(n, rec.data()) < 0) break;
    for (size_t i = 0; i < types.size(); ++i) {
      try {
        TNmbDataValue v;
        types[i]->ReadField(rec, offsets[i], static_cast<size_t>(s.Columns[i].Size), v);
        if (s.Columns[i].Type != nmbMemo && s.Columns[i].Type != nmbWideMemo && s.Columns[i].Type != nmbBlob)
          (void)types[i]->ConvertToString(v);
      } catch (const ENmbEngine&) {
      } catch (const ENmbConvertError&) {
      }
    }
  }
  // Writing back what was read, record ids and the index names must stay inside the file too.
  if (f.RecordCount() > 0 && f.ReadRecord(1, rec.data()) == 0) f.WriteRecord(1, rec.data());
  f.InsertRecord(rec.data());
  f.ObtainNewRecordId();
  f.WriteIndexNames(f.IndexNames());
  f.DeleteRecord(static_cast<int32_t>(f.RecordCount()));
  f.Flush();
  return 0;
}
