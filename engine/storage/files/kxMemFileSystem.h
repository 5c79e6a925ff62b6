// A file system held in memory, for tests that inject faults.
//
// TkxMemFileSystem behaves like TkxOSFileSystem on a private directory tree:
// "/"-separated paths, names compared exactly, relative paths resolved
// against the base directory, byte-range locks with the semantics of
// open-file-description locks (shared read locks, exclusive write locks,
// refused at once, owned by one handle, dropped when it closes), and an
// exclusive open that holds the whole file.
//
// Faults are armed on the file system and fire on a later write:
//   - a failed write: nothing is written, the write reports kxErrIo;
//   - a short write: the first half of the bytes lands, then kxErrDiskFull;
//   - a full disk: the total of all file sizes may not pass a limit; a write
//     or size change that would pass it writes nothing and fails with
//     kxErrDiskFull.
// A read fault makes the next reads fail with kxErrIo.
//
// Power loss: every file keeps the contents it had at its last FileSync (or
// SetContents); SimulatePowerLoss() turns each file back into those, so what
// was written and not synced is gone. A file created and never synced comes
// back empty. Directory changes (create, rename, delete) are not modelled.
//
// Thread-safety: every member locks `mu_`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kxFileSystem.h"

namespace nmb {

// mfFailWrite and mfShortWrite fail one write; mfStop fails that write and
// every later change of any file (write, size, create, delete, rename), as
// after the death of the process that was writing.
enum TkxMemFault { mfNone, mfFailWrite, mfShortWrite, mfStop };

class TkxMemFileSystem : public TkxFileSystem {
 public:
  explicit TkxMemFileSystem(std::string baseDirectory = "/");

  std::string BaseDirectory() const override { return base_; }
  int GetPageSize() const override { return 8192; }
  void SetPageSize(int) override {}
  bool SupportsExclusiveFiles() const override { return true; }

  TkxHandle CreateFile(const std::string& path) override;
  TkxHandle OpenFile(const std::string& path, int mode) override;
  int64_t FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) override;
  int64_t FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) override;
  int64_t GetFileSize(TkxHandle h) override;
  bool SetFileSize(TkxHandle h, int64_t size) override;
  bool CloseFile(TkxHandle h) override;
  bool FileSync(TkxHandle h) override;
  bool LockFile(TkxHandle h, bool write, int64_t end, int64_t start) override;
  bool UnlockFile(TkxHandle h, bool write, int64_t end, int64_t start) override;
  bool CreateDir(const std::string& path) override;
  bool RemoveDir(const std::string& path) override;
  bool FindFirstFile(const std::string& path, int attributes, TkxFindFileRec& rec) override;
  bool FindNextFile(TkxFindFileRec& rec) override;
  void FindFileClose(TkxFindFileRec& rec) override;
  bool DeleteFile(const std::string& path) override;
  void Clear() override;
  bool RenameFile(const std::string& oldPath, const std::string& newPath) override;
  std::string ExpandFileName(const std::string& path) const override;
  bool ForcePath(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  bool FileExists(const std::string& path) override;

  // Fault injection. `afterWrites` successful writes pass first.
  void InjectWriteFault(TkxMemFault fault, int afterWrites = 0);
  // Makes every following write (and growth) fail while the total of all
  // file sizes would exceed `bytes`; a negative value lifts the limit.
  void SetDiskLimit(int64_t bytes);
  void SetReadFault(bool on);
  int WriteCount() const;
  int SyncCount() const;
  // Every file loses what was written since its last sync.
  void SimulatePowerLoss();

  // Direct access for tests: the bytes of a file, or an empty vector.
  std::vector<uint8_t> Contents(const std::string& path) const;
  void SetContents(const std::string& path, std::vector<uint8_t> bytes);
  // A stable identity of the file at `path` ("" when there is none).
  std::string FileIdentity(const std::string& path) const;

 private:
  struct TMemFile {
    std::vector<uint8_t> Data;
    std::vector<uint8_t> Durable;  // the contents at the last sync
    uint64_t Id = 0;
  };
  struct TMemHandle {
    std::shared_ptr<TMemFile> File;
    bool CanRead = false;
    bool CanWrite = false;
  };
  struct TMemLock {
    uint64_t FileId;
    TkxHandle Owner;
    bool Write;
    int64_t Start, End;
  };

  bool Fail(int err) {
    last_error_ = err;
    return false;
  }
  bool LockConflicts(uint64_t fileId, TkxHandle owner, bool write, int64_t start, int64_t end) const;
  void SetLock(uint64_t fileId, TkxHandle owner, bool write, int64_t start, int64_t end);
  void ClearLocks(TkxHandle owner, int64_t start, int64_t end);
  int64_t TotalSize() const;
  bool ParentExists(const std::string& full) const;
  TMemHandle* Handle(TkxHandle h);

  mutable std::mutex mu_;
  std::string base_;
  std::map<std::string, std::shared_ptr<TMemFile>> files_;
  std::set<std::string> dirs_;
  std::map<TkxHandle, TMemHandle> handles_;
  std::vector<TMemLock> locks_;
  TkxHandle next_handle_ = 3;
  uint64_t next_id_ = 1;
  TkxMemFault fault_ = mfNone;
  int fault_after_ = 0;
  bool stopped_ = false;  // mfStop fired: no file changes any more
  int64_t disk_limit_ = -1;
  bool read_fault_ = false;
  int write_count_ = 0;
  int sync_count_ = 0;
};

}  // namespace nmb
