/*
 * Manages redo log and journal files whose ownership is a byte-range lock on the owner byte, held
 * for as long as the handle stays open. Create and open close the handle again when that lock
 * cannot be had, so a valid handle they return always carries ownership. The orphan and headless
 * checks open a file only to learn whether anyone holds it.
 */
#include "NmbOwnedFile.h"

#include <chrono>
#include <thread>

#include "NmbError.h"
#include "NmbRedoFormat.h"

namespace nmb {

int NmbCreateOwnedFile(TkxFileSystem& fs, const std::string& name, TkxHandle& h) {
  h = kxInvalidHandle;
  if (fs.FileExists(name)) return -nmbErrAlreadyExists;
  TkxHandle f = fs.CreateFile(name);
  if (f < 0) {
    fs.GetLastError();
    return -115;
  }
  if (!fs.LockFile(f, true, kNmbRedoOwnerLockByte + 1, kNmbRedoOwnerLockByte)) {
    fs.GetLastError();
    fs.CloseFile(f);
    return -115;
  }
  h = f;
  return 0;
}

int NmbOpenOwnedFile(TkxFileSystem& fs, const std::string& name, TkxHandle& h) {
  h = kxInvalidHandle;
  TkxHandle f = fs.OpenFile(name, kxOpenReadWrite | kxShareExclusive);
  if (f < 0) {
    int err = fs.GetLastError();
    if (err == kxErrFileNotFound || err == kxErrPathNotFound) return -nmbErrFileNotFound;
    // A lock violation counts as a living owner, the same as a sharing violation.
    if (err == kxErrSharingViolation || err == kxErrLockViolation) return -nmbErrFileInUse;
    return -nmbErrCannotOpenFile;
  }
  if (!fs.LockFile(f, true, kNmbRedoOwnerLockByte + 1, kNmbRedoOwnerLockByte)) {
    fs.GetLastError();
    fs.CloseFile(f);
    return -nmbErrFileInUse;
  }
  h = f;
  return 0;
}

int NmbEraseOwnedFile(TkxFileSystem& fs, const std::string& name, TkxHandle& h) {
  if (h < 0) {
    // Not ours: it may be deleted only when nobody owns it.
    if (!fs.FileExists(name)) return 0;
    return fs.DeleteFile(name) ? 0 : (fs.GetLastError(), -nmbErrWriteFile);
  }
  // Delete while the owner byte is still held, so that nobody takes the file
  // for a dead session's meanwhile; the own sharing hold must go first.
  fs.UnlockFile(h, false, kxShareLockByte + 1, kxShareLockByte);
  bool deleted = false;
  // Up to 200 tries 2 ms apart (about 400 ms), retried only after a sharing violation; any other
  // error stops the loop, and file-not-found counts as deleted.
  for (int i = 0; i < 200 && !deleted; ++i) {
    deleted = fs.DeleteFile(name);
    int err = fs.GetLastError();
    if (!deleted && err == kxErrFileNotFound) deleted = true;
    if (!deleted && err != kxErrSharingViolation) break;
    if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  NmbCloseOwnedFile(fs, h);
  return deleted ? 0 : -nmbErrWriteFile;
}

bool NmbOwnedFileOrphaned(TkxFileSystem& fs, const std::string& name) {
  TkxHandle h = kxInvalidHandle;
  // A successful open proves nobody held the owner byte; the handle is closed at once, so
  // ownership is not kept.
  if (!fs.FileExists(name) || NmbOpenOwnedFile(fs, name, h) < 0) return false;
  NmbCloseOwnedFile(fs, h);
  return true;
}

void NmbDropHeadlessOwnedFile(TkxFileSystem& fs, const std::string& name) {
  TkxHandle h = kxInvalidHandle;
  if (!fs.FileExists(name) || NmbOpenOwnedFile(fs, name, h) < 0) return;
  // The erase runs while this handle still owns the file, so no other session can take it between
  // the size check and the delete.
  if (fs.GetFileSize(h) < kNmbOwnedFileHeaderSize)
    NmbEraseOwnedFile(fs, name, h);
  else
    NmbCloseOwnedFile(fs, h);
}

void NmbCloseOwnedFile(TkxFileSystem& fs, TkxHandle& h) {
  if (h < 0) return;
  fs.CloseFile(h);
  fs.GetLastError();
  // Resetting `h` makes a second close do nothing.
  h = kxInvalidHandle;
}

}  // namespace nmb
