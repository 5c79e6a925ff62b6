// Positioned block streams over a file system.
//
// TNmbStream is the reader and writer of the storage layers: every operation
// returns 0 (or a size) for success or a negated stream error. It never
// closes its handle because a transfer came up short: a short transfer is
// retried by the file system until done, then reported; closing would drop
// the handle's locks.
//
// TkxFileSystemStream is a byte stream with a current position over one
// file-system file, raising exceptions like a platform stream.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "NmbPageMan.h"
#include "kxFileSystem.h"

namespace nmb {

// Stream errors (returned negated).
enum : int {
  nmbStreamOpenFailed = 1,
  nmbStreamReadFailed = 2,
  nmbStreamWriteFailed = 3,  // write, create or size change
  nmbStreamLockFailed = 6,
  nmbStreamRegionLocked = 9,  // locked by another process (system error 33)
};

class TNmbStream {
 public:
  virtual ~TNmbStream() = default;
  virtual int Reset(const std::string& name, int access) = 0;
  virtual int Rewrite(const std::string& name, int access, int rights) = 0;
  virtual int Close() = 0;
  virtual int ReadNBytes(int64_t n, void* buffer, bool decrypt, int64_t position) = 0;
  virtual int WriteNBytes(int64_t n, const void* buffer, bool encrypt, int64_t position) = 0;
  // A write without encryption.
  int TestNBytes(int64_t n, const void* buffer, int64_t position) { return WriteNBytes(n, buffer, false, position); }
  // The size, or a negated error.
  virtual int64_t Size() = 0;
  virtual int Cut(int64_t position) = 0;
  virtual int Erase() = 0;
  virtual int Lock() = 0;
  virtual int Unlock() = 0;
  virtual int LockRange(int64_t start, int64_t length) = 0;
  virtual int UnlockRange(int64_t start, int64_t length) = 0;
  // 1 when another handle holds a lock in the range, 0 when free, or a negated error.
  virtual int IsRangeLocked(int64_t start, int64_t length) = 0;

  void SetCipher(std::shared_ptr<TNmbCipher> cipher) { cipher_ = std::move(cipher); }

 protected:
  std::shared_ptr<TNmbCipher> cipher_;
};

// TNmbStream over a TkxFileSystem. `fs` must outlive the stream.
class TkxFileSystemNmbStream : public TNmbStream {
 public:
  explicit TkxFileSystemNmbStream(TkxFileSystem* fs) : fs_(fs) {}
  ~TkxFileSystemNmbStream() override { Close(); }

  int Reset(const std::string& name, int access) override;
  int Rewrite(const std::string& name, int access, int rights) override;
  int Close() override;
  int ReadNBytes(int64_t n, void* buffer, bool decrypt, int64_t position) override;
  int WriteNBytes(int64_t n, const void* buffer, bool encrypt, int64_t position) override;
  int64_t Size() override;
  int Cut(int64_t position) override;
  int Erase() override;
  int Lock() override;
  int Unlock() override;
  int LockRange(int64_t start, int64_t length) override;
  int UnlockRange(int64_t start, int64_t length) override;
  int IsRangeLocked(int64_t start, int64_t length) override;

  int LastSystemError() const { return last_error_; }
  TkxHandle Handle() const { return handle_; }

 private:
  int Failed(int code);

  TkxFileSystem* fs_;
  TkxHandle handle_ = kxInvalidHandle;
  // Ranges [start, end) this stream holds locked: a test on them must not
  // take and drop the lock through our own handle.
  std::vector<std::pair<int64_t, int64_t>> held_;
  std::string name_;
  int access_ = 0;
  int last_error_ = 0;
};

class EkxStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EkxFCreateError : public EkxStreamError {
 public:
  using EkxStreamError::EkxStreamError;
};
// Creating failed and the file exists.
class EkxFCreateExistsError : public EkxFCreateError {
 public:
  using EkxFCreateError::EkxFCreateError;
};
class EkxFOpenError : public EkxStreamError {
 public:
  using EkxStreamError::EkxStreamError;
};
class EkxFLockError : public EkxStreamError {
 public:
  using EkxStreamError::EkxStreamError;
};

enum TkxSeekOrigin { soBeginning, soCurrent, soEnd };
constexpr int kxStreamCreate = 0xFF00;  // open mode: create the file

// A byte stream over one file-system file. `fs` must outlive the stream.
class TkxFileSystemStream {
 public:
  // `mode` is kxStreamCreate or an open mode (kxOpen... | kxShare...).
  TkxFileSystemStream(TkxFileSystem* fs, const std::string& name, int mode);
  ~TkxFileSystemStream();
  TkxFileSystemStream(const TkxFileSystemStream&) = delete;
  TkxFileSystemStream& operator=(const TkxFileSystemStream&) = delete;

  int64_t Read(void* buffer, int64_t count);
  int64_t Write(const void* buffer, int64_t count);
  int64_t Seek(int64_t offset, TkxSeekOrigin origin);
  int64_t Size();
  void LockRange(int64_t start, int64_t length);
  void UnlockRange(int64_t start, int64_t length);
  bool IsRangeLocked(int64_t start, int64_t length);

 private:
  TkxFileSystem* fs_;
  std::string name_;
  TkxHandle handle_;
  int64_t position_ = 0;
};

}  // namespace nmb
