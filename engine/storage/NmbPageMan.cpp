/*
 * Keeps the process-wide list of named shared file systems with their reference counts, and the
 * summed cache limit of registered sessions. An entry starts at zero references, each
 * GetFileSystem counts one up, and ReleaseFileSystem counts one down and closes the file system at
 * zero.
 */
#include "NmbPageMan.h"

#include "NmbError.h"

namespace nmb {

TNmbPageManager& TNmbPageManager::Instance() {
  // Never deleted, so it is not destroyed at process exit.
  static TNmbPageManager* pm = new TNmbPageManager();  // lives until the process ends
  return *pm;
}

std::shared_ptr<TkxFileSystem> TNmbPageManager::AddFileSystem(const std::string& name,
                                                             std::shared_ptr<TkxFileSystem> fs) {
  std::lock_guard lock(mu_);
  // An existing name keeps its file system; `fs` is then not registered.
  for (TNmbFileSystemEntry& e : file_systems_)
    if (e.Name == name) return e.FileSystem;
  file_systems_.push_back(TNmbFileSystemEntry{name, fs, 0});
  return fs;
}

std::shared_ptr<TkxFileSystem> TNmbPageManager::GetFileSystem(const std::string& name) {
  std::lock_guard lock(mu_);
  for (TNmbFileSystemEntry& e : file_systems_) {
    if (e.Name == name) {
      ++e.RefCount;
      return e.FileSystem;
    }
  }
  return nullptr;
}

void TNmbPageManager::ReleaseFileSystem(const TkxFileSystem* fs) {
  std::shared_ptr<TkxFileSystem> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = file_systems_.begin(); it != file_systems_.end(); ++it) {
      if (it->FileSystem.get() != fs) continue;
      // An entry that was never fetched is at 0, so one release takes it to -1 and still removes
      // it.
      if (--it->RefCount <= 0) {
        closing = it->FileSystem;
        file_systems_.erase(it);
      }
      break;
    }
    if (!closing) {
      bool known = false;
      for (const TNmbFileSystemEntry& e : file_systems_) known = known || e.FileSystem.get() == fs;
      if (!known)
        throw ENmbEngine(nmbErrException,
                         NmbFormat("%s: File system \"%s\" not fond",
                                   {"Releasing file system", fs ? fs->BaseDirectory() : std::string()}));
    }
  }
  // Closed outside the lock; the local shared_ptr keeps it alive after its entry is erased.
  if (closing) closing->Close();
}

int TNmbPageManager::FileSystemRefCount(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const TNmbFileSystemEntry& e : file_systems_)
    if (e.Name == name) return e.RefCount;
  return -1;
}

void TNmbPageManager::RegisterClient(int16_t, int64_t cacheSizeKB) {
  std::lock_guard lock(mu_);
  cache_limit_ += cacheSizeKB * 1024;
  if (cache_limit_ < 0) cache_limit_ = 0;
}

void TNmbPageManager::UnregisterClient(int16_t, int64_t cacheSizeKB) {
  std::lock_guard lock(mu_);
  // Clamped at 0: unregistering more than was registered cannot make the limit negative.
  cache_limit_ -= cacheSizeKB * 1024;
  if (cache_limit_ < 0) cache_limit_ = 0;
}

int64_t TNmbPageManager::CacheLimit() const {
  std::lock_guard lock(mu_);
  return cache_limit_;
}

}  // namespace nmb
