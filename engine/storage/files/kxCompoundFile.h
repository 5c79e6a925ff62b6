// The compound file: a tree of stored files inside one host file.
//
// TkxCompoundFileIntf is a TkxFileSystem over a compound file (format in
// kxCompoundFormat.h). One implementation object exists per host file and
// process; every interface opened on the same host file (identified by device
// and inode) in the same mode shares it as one client.
//
// Stored paths use "/" as delimiter and start at the root; a leading "/" is
// optional ("/points.nmbt" and "points.nmbt" are the same file). Names
// compare ignoring ASCII case and are at most 79 bytes.
//
// Lock protocol (invariants):
//  1. Every operation runs inside a client lock: reading operations inside
//     BeginRead/EndRead, changing ones inside BeginWrite/EndWrite. Client
//     locks are re-entrant counters per client; a write lock excludes every
//     other client's read and write lock.
//  2. A client lock needs the physical lock of the process on the lock bytes
//     768..777 of the host file: pltRead (a shared open-file-description read
//     lock on the ten bytes) for reading, pltWrite (a write lock on them) for
//     writing. Taking it is tried 100 times with a random 10-19 ms pause; a
//     refusal is last error 32 and changes nothing. A refused writer holds
//     the writer-waiting byte 778 while it retries; a reader takes the
//     ten bytes only while it can read-lock byte 778, so new readers queue
//     behind a waiting writer.
//  3. Transitions: pltNone -> pltRead (first read), pltNone/pltRead ->
//     pltWrite (first write; the change counter is raised), pltWrite ->
//     pltRead/pltNone and pltRead -> pltNone only in the release pass, which
//     the background thread runs every 50 ms (and Idle() on demand) when no
//     client needs the lock any more.
//  4. Modified tiles exist only while the physical lock is pltWrite; the
//     release pass commits every open file before it gives the write lock up.
//  5. After a physical lock is taken, the change counter is read from the
//     host file; when it differs from the cached one, every cached tile is
//     dropped and the master file and open files are reloaded.
//  6. Commit order: data tiles, then allocation table tiles (tile 0 last),
//     then directory entries. Freeing tiles writes the directory entry first.
//  7. `mu_` of the implementation guards all of its state; the background
//     thread only try-locks it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kxFileSystem.h"

namespace nmb {

// Errors of the compound layer (open, close, compress, fatal commit errors).
class EkxCompoundFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Last error for a stored name that is empty, "." or "..", longer than 79
// bytes, or holds a wildcard ("*" or "?"); the engine reports it as code 26.
constexpr int kxErrInvalidName = 26;

// A stable identity of the file `path` of `fs`: device and inode for files of
// the host system.
std::string kxFileIdentity(TkxFileSystem& fs, const std::string& path);

// Copies the tree below `srcDir` of `src` into `dstDir` of `dst` (created
// where missing), files in chunks of at most 32768 bytes. Throws
// EkxCompoundFile naming the file that could not be copied.
void kxCopyTree(TkxFileSystem& src, const std::string& srcDir, TkxFileSystem& dst, const std::string& dstDir);

class TkxCompoundFileImpl;

enum TkxPhysicalLock { pltNone, pltRead, pltWrite };

// Receives one finding of PerformCheck: the owning file and the message.
using TkxCheckCallback = std::function<void(void* data, const std::string& file, const std::string& message)>;

// One client of a compound file. Created closed; Open joins or opens the
// shared implementation, Close leaves it (the last client closes the host).
// Not thread-safe per object; distinct objects may be used from distinct
// threads.
class TkxCompoundFileIntf : public TkxFileSystem {
 public:
  // `host` is the file system of the host file; null = the host system.
  explicit TkxCompoundFileIntf(std::shared_ptr<TkxFileSystem> host = nullptr);
  ~TkxCompoundFileIntf() override;
  TkxCompoundFileIntf(const TkxCompoundFileIntf&) = delete;
  TkxCompoundFileIntf& operator=(const TkxCompoundFileIntf&) = delete;

  // Writes a new, empty compound file (replacing `fileName`). Throws
  // EkxCompoundFile; a tile size below 8192 is a fatal error.
  static void NewFile(const std::string& fileName, int tileSize = 8192, TkxFileSystem* host = nullptr);
  // True when the first four bytes are the magic, or the file cannot be read.
  static bool IsCompoundFile(const std::string& fileName, TkxFileSystem* host = nullptr);

  // The name and the open mode belong to the host file that is open: each
  // setter throws EkxCompoundFile "Compound file is already open." while the
  // object is open and changes nothing then.
  void SetFileName(const std::string& fileName);
  const std::string& FileName() const { return file_name_; }
  void SetReadOnly(bool v);
  bool ReadOnly() const { return read_only_; }
  // Shared access (the default): the host file may be open in other
  // processes at the same time, each with its own implementation; they take
  // turns through the lock bytes and see each other's changes through the
  // change counter. Without it the open is exclusive: the host file is
  // opened with the host system's exclusive share lock, so it fails at once
  // while any other process has the file open, and no other process can
  // open it until it is closed. Inside one process every client of a host
  // file has the same mode (see Open).
  void SetSharedAccess(bool v);
  bool SharedAccess() const { return !exclusive_; }
  // The inverse of SharedAccess.
  void SetExclusive(bool v) { SetSharedAccess(!v); }
  bool Exclusive() const { return exclusive_; }

  // Opens with the name and flags set. Throws ENmbEngine code 130 when the
  // host file is open in this process in another mode, EkxCompoundFile for
  // every other failure (with the host closed again), and "Compound file is
  // already open." when this object is open (nothing changes then).
  bool Open() override;
  void Open(const std::string& fileName, bool readOnly, bool exclusive);
  // Leaves the implementation; the last client commits, releases the locks
  // and closes the host. Throws EkxCompoundFile when that fails.
  void Close() override;
  bool IsOpen() const { return impl_ != nullptr; }

  // TkxFileSystem.
  std::string BaseDirectory() const override { return "/"; }
  int GetPageSize() const override;
  void SetPageSize(int size) override;
  bool SupportsExclusiveFiles() const override { return false; }
  TkxHandle CreateFile(const std::string& path) override;
  TkxHandle OpenFile(const std::string& path, int mode) override;
  int64_t FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) override;
  int64_t FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) override;
  int64_t GetFileSize(TkxHandle h) override;
  bool SetFileSize(TkxHandle h, int64_t size) override;
  bool CloseFile(TkxHandle h) override;
  // Take or release the whole compound file's read or write lock.
  bool LockFile(TkxHandle h, bool write, int64_t end, int64_t start) override;
  bool UnlockFile(TkxHandle h, bool write, int64_t end, int64_t start) override;
  bool CreateDir(const std::string& path) override;
  bool RemoveDir(const std::string& path) override;
  bool FindFirstFile(const std::string& path, int attributes, TkxFindFileRec& rec) override;
  bool FindNextFile(TkxFindFileRec& rec) override;
  void FindFileClose(TkxFindFileRec& rec) override;
  bool DeleteFile(const std::string& path) override;
  void Clear() override {}
  // Renames within one directory only (255 otherwise); an existing target is 183.
  bool RenameFile(const std::string& oldPath, const std::string& newPath) override;
  std::string ExpandFileName(const std::string& path) const override;
  bool ForcePath(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  bool FileExists(const std::string& path) override;

  // Client locks (see the protocol above).
  bool BeginRead();
  void EndRead();
  bool BeginWrite();
  void EndWrite();
  // Runs the release pass of the background thread now: commits, and gives
  // up physical locks no client needs. Throws EkxCompoundFile when a commit
  // fails.
  void Idle();
  TkxPhysicalLock PhysicalLock() const;
  // Commits every change now and pushes the host file through to disk
  // (fdatasync). Throws EkxCompoundFile when the commit or the sync fails,
  // or when an earlier commit lost changes.
  void Sync();
  // Deep flush: every commit also syncs the host file after the data tiles,
  // after the allocation table and after the directory entry, so that a
  // power loss keeps the order of the writes. Off by default; shared by all
  // clients of the host file in this process.
  void SetDeepFlush(bool on);
  bool DeepFlush() const;

  // Rewrites the host file without free tiles; refused with open files or
  // other clients. The old file is kept as x.bak.ext.
  void Compress();
  // Checks the chains of the closed compound file FileName(); returns the
  // number of findings, each also passed to `callback`.
  int PerformCheck(const TkxCheckCallback& callback, void* data);
  // Copies a stored file to a file of the host system.
  void ExportFile(const std::string& storedPath, const std::string& osTarget);
  // Exports every file matching the name part of `mask` in its directory.
  int ExportFiles(const std::string& mask, const std::string& targetDir, bool recurse);

  // Inspection.
  int32_t PageCount();
  std::vector<uint8_t> GetPageData(int32_t tile);
  int32_t GetSuccessorPage(int32_t tile);
  int32_t GetFirstPageNo(const std::string& path);
  int32_t GetFreeListPage();
  int FreePagesCount();
  bool HasOpenFiles();
  // The message of the last failure (with the reason a file is damaged).
  std::string LastErrorMessage() const { return last_message_; }
  bool Damaged() const;

 private:
  friend class TkxCompoundFileImpl;
  bool Fail(int err, const std::string& msg);
  template <typename F>
  auto Run(bool write, F&& body, decltype(body()) failValue) -> decltype(body());

  std::shared_ptr<TkxFileSystem> host_;
  std::shared_ptr<TkxCompoundFileImpl> impl_;
  int client_ = -1;
  std::string file_name_;
  bool read_only_ = false;
  bool exclusive_ = false;
  std::vector<int> handles_;  // handle - 32 -> open-file index of the implementation, -1 free
  std::vector<bool> handle_write_;
  std::string last_message_;
};

// Handles of stored files start here.
constexpr TkxHandle kxFirstCompoundHandle = 32;

}  // namespace nmb
