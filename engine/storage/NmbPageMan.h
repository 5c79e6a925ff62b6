// The process-wide page manager.
//
// One TNmbPageManager exists per process, created on first use. It keeps the
// named file-system entries that sessions share (a directory's OS file
// system, a compound file), and the cache limit that sessions raise and
// lower as they register. Storages, tiles, client storages and page sites
// build on it.
//
// Locking: every member takes `mu_`; no callback is called while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kxFileSystem.h"

namespace nmb {

class TNmbPageManager {
 public:
  static TNmbPageManager& Instance();

  // Adds a named entry for `fs` unless an entry of that name exists; the
  // entry starts with no references. Returns the file system of the entry.
  std::shared_ptr<TkxFileSystem> AddFileSystem(const std::string& name, std::shared_ptr<TkxFileSystem> fs);
  // The file system of the named entry with one more reference, or null.
  std::shared_ptr<TkxFileSystem> GetFileSystem(const std::string& name);
  // Drops a reference; at 0 the file system is closed and its entry removed.
  // An unknown file system raises ENmbEngine ("Releasing file system").
  void ReleaseFileSystem(const TkxFileSystem* fs);
  // Number of references of the named entry; -1 when there is none.
  int FileSystemRefCount(const std::string& name);

  // A session's share of the cache: raise or lower the limit by kb * 1024.
  void RegisterClient(int16_t sessionHdl, int64_t cacheSizeKB);
  void UnregisterClient(int16_t sessionHdl, int64_t cacheSizeKB);
  int64_t CacheLimit() const;

 private:
  TNmbPageManager() = default;

  struct TNmbFileSystemEntry {
    std::string Name;
    std::shared_ptr<TkxFileSystem> FileSystem;
    int RefCount = 0;
  };

  mutable std::mutex mu_;
  std::vector<TNmbFileSystemEntry> file_systems_;  // guarded by mu_
  int64_t cache_limit_ = 0;                        // guarded by mu_
};

}  // namespace nmb
