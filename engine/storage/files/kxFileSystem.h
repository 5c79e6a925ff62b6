// The file-system abstraction under every engine file.
//
// The engine never calls the operating system's file functions for table,
// index, memo, blob, lock or log files directly: it goes through a
// TkxFileSystem. TkxOSFileSystem serves the files of one base directory (a
// directory database); the compound file (kxCompoundFile.h) keeps a tree of
// files inside one host file (a single-file database).
//
// Conventions of every implementation:
//  1. A handle is a 32-bit integer, valid when >= 0.
//  2. Operations that fail set the file system's last error to a system error
//     number (kxErr... below) and return -1 or false; GetLastError returns and
//     clears it.
//  3. Positions and sizes are 64-bit. Reads and writes are positioned; a short
//     transfer is retried until done or an error occurs.
//  4. Paths use "/" as delimiter. A path that does not start with "/" is
//     resolved against the base directory; a leading "./" is dropped and each
//     leading "../" removes one level of the base.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nmb {

using TkxHandle = int32_t;
constexpr TkxHandle kxInvalidHandle = -1;

// Open modes: access in the low bits, sharing in bits 4 to 6.
enum : int {
  kxOpenRead = 0x0000,
  kxOpenWrite = 0x0001,
  kxOpenReadWrite = 0x0002,
  kxShareExclusive = 0x0010,
  kxShareDenyWrite = 0x0020,
  kxShareDenyNone = 0x0040,
};

// System error numbers kept as last error.
enum : int {
  kxErrNone = 0,
  kxErrFileNotFound = 2,
  kxErrPathNotFound = 3,
  kxErrAccessDenied = 5,
  kxErrInvalidHandle = 6,
  kxErrDiskFull = 112,
  kxErrSharingViolation = 32,
  kxErrLockViolation = 33,
  kxErrAlreadyExists = 183,
  kxErrNotSameDevice = 255,
  kxErrIo = 1117,  // any other input/output failure
  kxErrNoLockingSupport = 1000,
};

// Attribute bit of a directory in a find record.
constexpr int kxAttrDirectory = 16;

// One entry found by FindFirstFile/FindNextFile.
struct TkxFindFileRec {
  std::string Name;
  int Attributes = 0;
  int64_t Size = 0;
  double Time = 0;  // days since 1899-12-30, time as fraction
  // Search state of the implementation.
  std::string Directory;
  int Index = 0;
  std::vector<TkxFindFileRec> Pending;
};

class TkxFileSystem {
 public:
  virtual ~TkxFileSystem() = default;

  virtual std::string BaseDirectory() const = 0;
  virtual int GetPageSize() const = 0;
  virtual void SetPageSize(int size) = 0;
  virtual void SetLastError(int err) { last_error_ = err; }
  virtual bool Open() { return true; }
  virtual void Close() {}
  virtual bool SupportsExclusiveFiles() const = 0;
  // Returns the last error and clears it.
  virtual int GetLastError() {
    int e = last_error_;
    last_error_ = 0;
    return e;
  }

  virtual TkxHandle CreateFile(const std::string& path) = 0;
  virtual TkxHandle OpenFile(const std::string& path, int mode) = 0;
  virtual int64_t FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) = 0;
  virtual int64_t FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) = 0;
  // Writes the pieces as FileWrite would write their concatenation at
  // `position`: the bytes written (all of them), or -1 with the error set.
  // This one writes piece by piece; the host system's gathers them into one
  // call, which spares a flush of many adjacent tiles a call each.
  struct TkxPiece {
    const void* Data;
    int64_t Count;
  };
  virtual int64_t FileWriteGather(TkxHandle h, const std::vector<TkxPiece>& pieces, int64_t position);
  virtual int64_t GetFileSize(TkxHandle h) = 0;
  virtual bool SetFileSize(TkxHandle h, int64_t size) = 0;
  virtual bool EndOfFile(TkxHandle h, int64_t position) { return position >= GetFileSize(h); }
  virtual bool CloseFile(TkxHandle h) = 0;
  // Pushes the data of the open file `h` through to the storage device
  // (fdatasync on the host system). A file system that keeps nothing to push
  // returns true.
  virtual bool FileSync(TkxHandle) { return true; }
  virtual bool LockFile(TkxHandle h, bool write, int64_t end, int64_t start) = 0;
  virtual bool UnlockFile(TkxHandle h, bool write, int64_t end, int64_t start) = 0;
  virtual bool CreateDir(const std::string& path) = 0;
  virtual bool RemoveDir(const std::string& path) = 0;
  // `path` is a directory and a name pattern with "*" and "?" ("dir/*.*");
  // directories are found only when `attributes` has kxAttrDirectory.
  virtual bool FindFirstFile(const std::string& path, int attributes, TkxFindFileRec& rec) = 0;
  virtual bool FindNextFile(TkxFindFileRec& rec) = 0;
  virtual void FindFileClose(TkxFindFileRec& rec) = 0;
  virtual bool DeleteFile(const std::string& path) = 0;
  virtual void Clear() = 0;
  virtual bool RenameFile(const std::string& oldPath, const std::string& newPath) = 0;
  virtual std::string ExpandFileName(const std::string& path) const = 0;
  virtual bool ForcePath(const std::string& path) = 0;

  // Copies one file in 4096-byte chunks into `target` (or target/name when
  // target is a directory); true when the copy completed.
  bool CopyFile(const std::string& source, const std::string& target);
  virtual bool DirectoryExists(const std::string& path);
  virtual bool FileExists(const std::string& path);
  // Whether `path` names the file open as `h`: 1 it does, 0 it names another
  // file or none, -1 this file system cannot tell (the caller finds out some
  // other way).
  virtual int PathNamesHandle(TkxHandle h, const std::string& path) {
    (void)h;
    (void)path;
    return -1;
  }
  static bool IsValidHandle(TkxHandle h) { return h >= 0; }
  static std::string GetErrorMessage(int code);
  bool PhysicallyExclusive() const { return physically_exclusive_; }
  void SetPhysicallyExclusive(bool value) { physically_exclusive_ = value; }

 protected:
  int last_error_ = 0;
  bool physically_exclusive_ = false;
};

// Files of one directory of the host system.
//
// Sharing: every open holds a read lock on kxShareLockByte through its own
// open file description; an exclusive open, a delete and a rename take the
// write lock there. A refused lock fails at once with kxErrSharingViolation.
class TkxOSFileSystem : public TkxFileSystem {
 public:
  explicit TkxOSFileSystem(std::string baseDirectory);
  ~TkxOSFileSystem() override;

  std::string BaseDirectory() const override { return base_; }
  int GetPageSize() const override { return 8192; }
  void SetPageSize(int) override {}
  bool SupportsExclusiveFiles() const override { return true; }

  TkxHandle CreateFile(const std::string& path) override;
  TkxHandle OpenFile(const std::string& path, int mode) override;
  int64_t FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) override;
  int64_t FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) override;
  int64_t FileWriteGather(TkxHandle h, const std::vector<TkxPiece>& pieces, int64_t position) override;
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
  void Clear() override {}
  bool RenameFile(const std::string& oldPath, const std::string& newPath) override;
  std::string ExpandFileName(const std::string& path) const override;
  bool ForcePath(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  bool FileExists(const std::string& path) override;
  int PathNamesHandle(TkxHandle h, const std::string& path) override;

  // Syncs the directory that holds `path` so that a created, renamed or
  // deleted entry survives a crash.
  bool SyncDirectory(const std::string& path);

 private:
  bool SetError(int err);
  bool SetErrno(int errnum);
  // `total` after a whole write, else -1 with the error of `err` (an errno;
  // 0: the disk took nothing).
  int64_t Written(int64_t result, int64_t total, int err);
  // Takes (write) or tests (read) the sharing byte of `fd`.
  bool TakeShareLock(int fd, bool exclusive);

  std::string base_;
};

// The byte whose lock stands for the sharing mode of an open file: far beyond
// any data offset, which the engine keeps below 2^32.
constexpr int64_t kxShareLockByte = int64_t(1) << 62;

// Matches a file name against a pattern with "*" and "?", ignoring ASCII case;
// "*.*" matches every name.
bool kxMatchesMask(const std::string& name, const std::string& mask);

// Splits "dir/name" into its directory part (without trailing "/") and name.
std::string kxExtractFileDir(const std::string& path);
std::string kxExtractFileName(const std::string& path);
std::string kxExtractFileExt(const std::string& path);  // with the dot, or empty

}  // namespace nmb
