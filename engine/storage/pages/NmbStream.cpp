/*
 * Implements two streams over a TkxFileSystem handle. TkxFileSystemNmbStream reports failures as
 * negated codes and records the system error through Failed. It keeps the ranges it has locked in
 * held_, so IsRangeLocked does not test them through its own handle, and Close forgets them. Its
 * reads and writes name their own position and can run each whole tile through the cipher.
 * TkxFileSystemStream keeps a current position instead and throws exceptions.
 */
#include "NmbStream.h"

#include <vector>

namespace nmb {

namespace {
// A whole-file lock covers every data byte, below the sharing byte.
constexpr int64_t kWholeFile = kxShareLockByte;
}  // namespace

// Saves the system error for LastSystemError. A lock violation overrides the caller's code: a read
// blocked by another process's lock returns -nmbStreamRegionLocked, not -nmbStreamReadFailed.
int TkxFileSystemNmbStream::Failed(int code) {
  last_error_ = fs_->GetLastError();
  if (last_error_ == kxErrLockViolation) return -nmbStreamRegionLocked;
  return -code;
}

int TkxFileSystemNmbStream::Reset(const std::string& name, int access) {
  // Drops any earlier handle and its recorded locks before name_ changes.
  Close();
  name_ = name;
  access_ = access;
  handle_ = fs_->OpenFile(name, access);
  return handle_ < 0 ? Failed(nmbStreamOpenFailed) : 0;
}

int TkxFileSystemNmbStream::Rewrite(const std::string& name, int access, int) {
  Close();
  // The file is made through a temporary handle that is closed at once; the stream's handle then
  // comes from Reset with the requested access. The rights argument is not used.
  TkxHandle h = fs_->CreateFile(name);
  if (h < 0) return Failed(nmbStreamWriteFailed);
  fs_->CloseFile(h);
  return Reset(name, access);
}

int TkxFileSystemNmbStream::Close() {
  // Closing a stream that is not open succeeds.
  if (handle_ < 0) return 0;
  TkxHandle h = handle_;
  // The handle is cleared before CloseFile, so a failed close still leaves the stream closed.
  handle_ = kxInvalidHandle;
  held_.clear();  // locks go with the handle
  return fs_->CloseFile(h) ? 0 : Failed(nmbStreamWriteFailed);
}

int TkxFileSystemNmbStream::ReadNBytes(int64_t n, void* buffer, bool decrypt, int64_t position) {
  if (handle_ < 0) return -nmbStreamReadFailed;
  int64_t got = fs_->FileRead(handle_, buffer, n, position);
  // A short but non-negative count fails without calling Failed, so last_error_ keeps its earlier
  // value.
  if (got != n) return got < 0 ? Failed(nmbStreamReadFailed) : -nmbStreamReadFailed;
  if (decrypt && cipher_) {
    uint8_t* b = static_cast<uint8_t*>(buffer);
    // Only whole tiles are decrypted. With n equal to two and a half tiles, two tiles are
    // decrypted and the last half is left as read.
    for (int64_t off = 0; off + kNmbTileSize <= n; off += kNmbTileSize) cipher_->DecryptBlock(b + off, kNmbTileSize);
  }
  return 0;
}

int TkxFileSystemNmbStream::WriteNBytes(int64_t n, const void* buffer, bool encrypt, int64_t position) {
  if (handle_ < 0) return -nmbStreamWriteFailed;
  const void* data = buffer;
  std::vector<uint8_t> copy;
  // Encrypts a copy, so the caller's buffer is never changed; a tail shorter than one tile is
  // written plain.
  if (encrypt && cipher_) {
    // The caller's block stays plain.
    copy.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + n);
    for (int64_t off = 0; off + kNmbTileSize <= n; off += kNmbTileSize)
      cipher_->EncryptBlock(copy.data() + off, kNmbTileSize);
    data = copy.data();
  }
  int64_t put = fs_->FileWrite(handle_, data, n, position);
  if (put != n) return put < 0 ? Failed(nmbStreamWriteFailed) : -nmbStreamWriteFailed;
  return 0;
}

int64_t TkxFileSystemNmbStream::Size() {
  if (handle_ < 0) return -nmbStreamReadFailed;
  int64_t s = fs_->GetFileSize(handle_);
  return s < 0 ? Failed(nmbStreamReadFailed) : s;
}

int TkxFileSystemNmbStream::Cut(int64_t position) {
  if (handle_ < 0) return -nmbStreamWriteFailed;
  return fs_->SetFileSize(handle_, position) ? 0 : Failed(nmbStreamWriteFailed);
}

int TkxFileSystemNmbStream::Erase() {
  Close();
  return fs_->DeleteFile(name_) ? 0 : Failed(nmbStreamWriteFailed);
}

int TkxFileSystemNmbStream::Lock() { return LockRange(0, kWholeFile); }
int TkxFileSystemNmbStream::Unlock() { return UnlockRange(0, kWholeFile); }

int TkxFileSystemNmbStream::LockRange(int64_t start, int64_t length) {
  if (handle_ < 0) return -nmbStreamLockFailed;
  // On success the range is recorded as [start, start + length).
  if (!fs_->LockFile(handle_, true, start + length, start)) return Failed(nmbStreamLockFailed);
  held_.emplace_back(start, start + length);
  return 0;
}

int TkxFileSystemNmbStream::UnlockRange(int64_t start, int64_t length) {
  if (handle_ < 0) return -nmbStreamLockFailed;
  if (!fs_->UnlockFile(handle_, true, start + length, start)) return Failed(nmbStreamLockFailed);
  // Forgets each held range that lies wholly inside the unlocked span; a range that only partly
  // overlaps stays recorded.
  std::erase_if(held_, [&](const auto& r) { return r.first >= start && r.second <= start + length; });
  return 0;
}

int TkxFileSystemNmbStream::IsRangeLocked(int64_t start, int64_t length) {
  if (handle_ < 0) return -nmbStreamLockFailed;
  // A range we hold ourselves is locked for everybody else and free for us.
  for (const auto& r : held_)
    if (r.first < start + length && start < r.second) return 0;
  // Probes by taking the lock and dropping it at once; taking it means nobody else holds the
  // range.
  if (fs_->LockFile(handle_, true, start + length, start)) {
    fs_->UnlockFile(handle_, true, start + length, start);
    return 0;
  }
  int r = Failed(nmbStreamLockFailed);
  // Only a lock violation counts as locked; any other failure returns the negated lock error.
  return r == -nmbStreamRegionLocked ? 1 : r;
}

TkxFileSystemStream::TkxFileSystemStream(TkxFileSystem* fs, const std::string& name, int mode) : fs_(fs), name_(name) {
  if (mode == kxStreamCreate) {
    handle_ = fs_->CreateFile(name);
    if (handle_ < 0) {
      std::string msg = "Cannot create file \"" + fs_->ExpandFileName(name) + "\". " +
                        TkxFileSystem::GetErrorMessage(fs_->GetLastError());
      // Tells an existing file apart from other create failures.
      if (fs_->FileExists(name)) throw EkxFCreateExistsError(msg);
      throw EkxFCreateError(msg);
    }
  } else {
    handle_ = fs_->OpenFile(name, mode);
    if (handle_ < 0)
      throw EkxFOpenError("Cannot open file \"" + fs_->ExpandFileName(name) + "\". " +
                          TkxFileSystem::GetErrorMessage(fs_->GetLastError()));
  }
}

TkxFileSystemStream::~TkxFileSystemStream() { fs_->CloseFile(handle_); }

int64_t TkxFileSystemStream::Read(void* buffer, int64_t count) {
  int64_t n = fs_->FileRead(handle_, buffer, count, position_);
  if (n < 0) throw EkxStreamError("Cannot read file \"" + name_ + "\"");
  position_ += n;
  return n;
}

int64_t TkxFileSystemStream::Write(const void* buffer, int64_t count) {
  int64_t n = fs_->FileWrite(handle_, buffer, count, position_);
  if (n < 0) throw EkxStreamError("Cannot write file \"" + name_ + "\"");
  position_ += n;
  return n;
}

int64_t TkxFileSystemStream::Seek(int64_t offset, TkxSeekOrigin origin) {
  // A position below zero is clamped to 0: from position 10, Seek(-20, soCurrent) gives 0.
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : Size();
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

int64_t TkxFileSystemStream::Size() { return fs_->GetFileSize(handle_); }

void TkxFileSystemStream::LockRange(int64_t start, int64_t length) {
  if (!fs_->LockFile(handle_, true, start + length, start))
    throw EkxFLockError("Cannot lock storage \"" + name_ + "\"; error code = " + std::to_string(fs_->GetLastError()));
}

void TkxFileSystemStream::UnlockRange(int64_t start, int64_t length) {
  // A failed unlock is ignored.
  fs_->UnlockFile(handle_, true, start + length, start);
}

bool TkxFileSystemStream::IsRangeLocked(int64_t start, int64_t length) {
  // Any failure to take the lock counts as locked; the error read on the next line is discarded.
  if (!fs_->LockFile(handle_, true, start + length, start)) {
    fs_->GetLastError();
    return true;
  }
  fs_->UnlockFile(handle_, true, start + length, start);
  return false;
}

}  // namespace nmb
