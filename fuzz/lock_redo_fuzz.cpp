// Reads arbitrary bytes as a redo log and as a lock file with its move file.
// Whatever the bytes, nothing may crash, hang or touch memory outside its
// buffers; damage must come back as an engine error.
//
// Input: byte 0 picks the record size (1 to 64), byte 1 the operations; the
// rest is split in three at bytes 2-3 and 4-5: redo log, lock file, move file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "NmbError.h"
#include "NmbLockFile.h"
#include "NmbRedoLog.h"
#include "NmbStream.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

void FuzzRedo(TkxMemFileSystem& mem, std::vector<uint8_t> bytes, int recordSize) {
  mem.SetContents("/t/a.nmbr", std::move(bytes));
  TNmbRedoLog log(&mem, "/t/a", 6, false, recordSize);
  if (log.Open() != 0) return;
  try {
    for (int i = 0; i < 100000 && log.ReadPriorAction(); ++i) {
      if (log.LastActionRecBuffer().size() != (log.LastActionKind() == takInsert ? 0u : size_t(recordSize)))
        __builtin_trap();
      for (const TNmbBlobData& b : log.LastActionBlobs())
        if (b.FieldNo > kNmbRedoMaxColumn) __builtin_trap();
    }
  } catch (const ENmbEngine&) {
  }
  // Appending after a damaged or torn log still leaves a readable log.
  std::vector<uint8_t> rec(static_cast<size_t>(recordSize), 1);
  if (log.LogUpdate(5, rec.data(), {TNmbBlobData{2, "x", {}, false}}) == 0) {
    log.Close();
    if (log.Open() != 0) __builtin_trap();
    try {
      if (!log.ReadPriorAction() || log.LastActionRecordNo() != 5) __builtin_trap();
    } catch (const ENmbEngine&) {
      __builtin_trap();
    }
  }
  log.Erase();
}

void FuzzLock(TkxMemFileSystem& mem, std::vector<uint8_t> lock, std::vector<uint8_t> move, uint8_t ops) {
  mem.SetContents("/t/a.nmbl", std::move(lock));
  mem.SetContents("/t/a.nmbv", std::move(move));
  TNmbLockFile a(&mem);
  a.SetSessionId(1);
  a.SetSessionName("fuzz");
  a.SetWaitRounds(2, 2);
  // Runs under the header lock: reading the lock state again must work.
  a.SetOnHijack([](TNmbLockFile& f) { f.ReadLockWaiters(); });
  try {
    a.LogIn("/t/a", 6, false);
    if (a.SlotNo() < 0 || a.SlotNo() >= kNmbMaxLockSlots) __builtin_trap();
    TNmbTableUsage u;
    a.GetLockInfo(u);
    if (u.Entries.size() > TNmbTableUsage::kMaxEntries) __builtin_trap();
    int32_t from = 0, to = 0;
    for (int i = 0; i < 1000 && a.ReadRecordMove(from, to); ++i)
      if (from <= 0 || to <= 0) __builtin_trap();
    if (ops & 1) a.LockTable(tltNone, tltRead, true);
    if (ops & 2) a.LockTable(a.TableLock(), tltWrite, true);
    if (ops & 4) a.LockRecord(1 + (ops >> 4));
    if (ops & 8) a.CheckSessions();
    a.CheckUpdate();
    if (a.TableLock() != tltNone) a.UnlockTable(a.TableLock(), tltNone);
    a.LogOut();
  } catch (const ENmbEngine&) {
  } catch (const EkxStreamError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > (1 << 20)) return 0;
  int recordSize = 1 + data[0] % 64;
  uint8_t ops = data[1];
  size_t rest = size - 6;
  size_t cut1 = rest ? (data[2] | (data[3] << 8)) % (rest + 1) : 0;
  size_t cut2 = rest ? (data[4] | (data[5] << 8)) % (rest + 1) : 0;
  if (cut2 < cut1) std::swap(cut1, cut2);
  const uint8_t* p = data + 6;
  TkxMemFileSystem mem("/");
  mem.ForcePath("/t");
  FuzzRedo(mem, std::vector<uint8_t>(p, p + cut1), recordSize);
  FuzzLock(mem, std::vector<uint8_t>(p + cut1, p + cut2), std::vector<uint8_t>(p + cut2, p + rest), ops);
  return 0;
}
