// Opening and sharing host files, and locking: the registry of host files
// open in this process, client locks, the physical lock on the lock bytes and
// the background thread that gives physical locks up (see the lock protocol in
// kxCompoundFile.h).
//
// Sync contract: NewFile writes the two tiles of a new file and syncs them
// (and, on the host system, the directory) before it returns, so a new
// compound file survives a power loss. Sync() commits and fdatasyncs the
// host file. Opening for writing and the first write lock cut off tiles an
// interrupted commit left past the tile count (a change of the host file's
// size only; nothing reported done is in them). Locks are never data: they
// vanish with the process.
#include <sys/stat.h>

#include <cctype>

#include "NmbError.h"
#include "kxCompoundFile.h"
#include "kxCompoundFileImpl.h"
#include "kxMemFileSystem.h"

namespace nmb {

using namespace kxcf;

// ---- opening, clients and locks ------------------------------------------------

void TkxCompoundFileImpl::OpenHost(bool startThread) {
  int mode = read_only_ ? kxOpenRead : kxOpenReadWrite;
  mode |= exclusive_ ? kxShareExclusive : kxShareDenyNone;
  fd_ = host_->OpenFile(name_, mode);
  if (fd_ < 0) throw EkxCompoundFile("Cannot open file " + name_ + ".");
  try {
    if (!TakePhysical(false)) throw EkxCompoundFile("Cannot lock file " + name_ + ".");
    plt_ = pltRead;
    LoadMaster();
    // A write open cuts off what a killed writer left past the tile count,
    // when it can get the write lock at once (no writer is busy now).
    if (!read_only_ && host_->LockFile(fd_, true, kLockStart + kLockCount, kLockStart)) {
      plt_ = pltWrite;
      if (HostSize() > int64_t(TileCount()) * kTileSize) ReclaimTail();
      if (!host_->LockFile(fd_, false, kLockStart + kLockCount, kLockStart))
        throw EkxCompoundFile("Could not downgrade compound file locking");
      plt_ = pltRead;
    } else {
      host_->GetLastError();
    }
    files_.clear();
    files_.push_back(nullptr);  // slot 0 is the master file, kept in master_
    auto root = std::make_unique<TkxVirtualFile>();
    root->IsDir = true;
    files_.push_back(std::move(root));
    LoadRoot();
    ReleasePhysical();
  } catch (...) {
    host_->CloseFile(fd_);
    fd_ = -1;
    plt_ = pltNone;
    throw;
  }
  if (startThread) thread_ = std::thread([this] { ThreadMain(); });
}

void TkxCompoundFileImpl::CloseHost() {
  StopThread();
  std::string err;
  {
    std::lock_guard lock(mu);
    for (const TClientLocks& c : clients_)
      if (c.Read > 0 || c.Write > 0) err = "Closing compound file with active lock.";
    try {
      if (plt_ == pltWrite) CommitAll();
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (plt_ != pltNone) ReleasePhysical();
    host_->CloseFile(fd_);
    fd_ = -1;
  }
  if (err.empty()) err = commit_error_;
  if (err.empty()) err = thread_error_;
  if (!err.empty()) throw EkxCompoundFile(err);
}

int TkxCompoundFileImpl::AddClient() {
  for (size_t i = 0; i < clients_.size(); ++i)
    if (clients_[i].Read < 0) {
      clients_[i] = TClientLocks{0, 0};
      return static_cast<int>(i);
    }
  size_t first = clients_.size();
  clients_.resize(clients_.size() + 10);  // the table grows by ten slots
  clients_[first] = TClientLocks{0, 0};
  return static_cast<int>(first);
}

int TkxCompoundFileImpl::RemoveClient(int c) {
  clients_[static_cast<size_t>(c)] = TClientLocks{};
  int n = 0;
  for (const TClientLocks& cl : clients_) n += cl.Read >= 0;
  return n;
}

int TkxCompoundFileImpl::ClientCount() const {
  int n = 0;
  for (const TClientLocks& cl : clients_) n += cl.Read >= 0;
  return n;
}

void TkxCompoundFileImpl::CheckUsable() const {
  if (damaged_) throw EkxFail(kxErrIo, damage_);
}

void TkxCompoundFileImpl::CheckWritable() const {
  CheckUsable();
  if (!commit_error_.empty())
    throw EkxFail(kxErrIo, "Compound file " + Quote(name_) +
                               ": changes were lost by a failed commit; close and reopen it: " + commit_error_);
}

void TkxCompoundFileImpl::LockedChangeCheck() {
  try {
    ChangeCheck();
  } catch (...) {
    // The cached state is not trusted: no client may run on it.
    ReleasePhysical();
    throw;
  }
}

void TkxCompoundFileImpl::BeginRead(int c) {
  CheckUsable();
  TClientLocks& me = clients_[static_cast<size_t>(c)];
  if (me.Read > 0 || me.Write > 0) {
    ++me.Read;
    return;
  }
  for (size_t i = 0; i < clients_.size(); ++i)
    if (static_cast<int>(i) != c && clients_[i].Write > 0)
      throw EkxFail(kxErrSharingViolation, "Compound file " + Quote(name_) + " is locked for writing.");
  if (plt_ == pltNone) {
    if (!TakePhysical(false)) throw EkxFail(kxErrSharingViolation, "Cannot lock file " + name_ + ".");
    plt_ = pltRead;
    LockedChangeCheck();
  }
  ++me.Read;
}

void TkxCompoundFileImpl::BeginWrite(int c) {
  if (read_only_) throw EkxFail(kxErrAccessDenied, "Compound file " + Quote(name_) + " not open for writing.");
  CheckWritable();
  TClientLocks& me = clients_[static_cast<size_t>(c)];
  if (me.Write > 0) {
    ++me.Write;
    return;
  }
  for (size_t i = 0; i < clients_.size(); ++i)
    if (static_cast<int>(i) != c && (clients_[i].Write > 0 || clients_[i].Read > 0))
      throw EkxFail(kxErrSharingViolation, "Compound file " + Quote(name_) + " is in use.");
  if (plt_ != pltWrite) {
    // An open-file-description lock converts in place, so a held read lock
    // stays when the write lock is refused.
    if (!TakePhysical(true)) throw EkxFail(kxErrSharingViolation, "Cannot lock file " + name_ + ".");
    plt_ = pltWrite;
    LockedChangeCheck();
    ReclaimTail();
    // The counter only has to differ from what other processes cached: it
    // counts as unsigned and wraps.
    SetHeader(kOffChangeCounter, static_cast<int32_t>(static_cast<uint32_t>(Header(kOffChangeCounter)) + 1u));
  }
  ++me.Write;
}

void TkxCompoundFileImpl::EndRead(int c) {
  TClientLocks& me = clients_[static_cast<size_t>(c)];
  if (me.Read <= 0) throw EkxCompoundFile("EndRead without BeginRead called.");
  --me.Read;
}

void TkxCompoundFileImpl::EndWrite(int c) {
  TClientLocks& me = clients_[static_cast<size_t>(c)];
  if (me.Write <= 0) throw EkxCompoundFile("EndWrite without BeginWrite called.");
  --me.Write;
}

void TkxCompoundFileImpl::SyncAll() {
  try {
    if (plt_ == pltWrite) CommitAll();
    SyncHost();
  } catch (const std::exception& e) {
    KeepCommitError(e.what());
    throw EkxCompoundFile(e.what());
  }
}

void TkxCompoundFileImpl::ReleasePass() {
  bool anyWrite = false, anyRead = false;
  for (const TClientLocks& c : clients_) {
    anyWrite = anyWrite || c.Write > 0;
    anyRead = anyRead || c.Read > 0;
  }
  if (plt_ == pltWrite && !anyWrite) {
    std::string err;
    try {
      CommitAll();
    } catch (const std::exception& e) {
      err = e.what();
      // Writes reported as done are gone: every later write and Idle()
      // reports it until the file is reopened.
      if (commit_error_.empty()) commit_error_ = err;
    }
    if (anyRead) {
      if (!host_->LockFile(fd_, false, kLockStart + kLockCount, kLockStart))
        throw EkxCompoundFile("Could not downgrade compound file locking");
      plt_ = pltRead;
    } else {
      ReleasePhysical();
    }
    if (!err.empty()) throw EkxCompoundFile(err);
  } else if (plt_ == pltRead && !anyRead && !anyWrite) {
    ReleasePhysical();
  }
}

bool TkxCompoundFileImpl::TakePhysical(bool write) {
  std::uniform_int_distribution<int> pause(10, 19);
  const int64_t gate = kWriterWaitingByte;
  bool waiting = false;  // this process holds the writer-waiting byte
  bool got = false;
  for (int attempt = 0; attempt < 100 && !got; ++attempt) {
    if (write) {
      got = host_->LockFile(fd_, true, kLockStart + kLockCount, kLockStart);
    } else if (host_->LockFile(fd_, false, gate + 1, gate)) {
      // No writer waits: join the readers, then let the next writer queue.
      got = host_->LockFile(fd_, false, kLockStart + kLockCount, kLockStart);
      host_->UnlockFile(fd_, false, gate + 1, gate);
    }
    if (got) break;
    host_->GetLastError();
    // A refused writer announces itself, so that readers coming now wait
    // behind it; the readers already in give the lock up when idle.
    if (write && !waiting) {
      waiting = host_->LockFile(fd_, true, gate + 1, gate);
      if (!waiting) host_->GetLastError();  // another writer waits already
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng_)));
  }
  if (waiting) host_->UnlockFile(fd_, true, gate + 1, gate);
  return got;
}

void TkxCompoundFileImpl::ReleasePhysical() {
  host_->UnlockFile(fd_, plt_ == pltWrite, kLockStart + kLockCount, kLockStart);
  plt_ = pltNone;
}

void TkxCompoundFileImpl::ThreadMain() {
  std::unique_lock wait(stop_mu_);
  while (!stop_cv_.wait_for(wait, std::chrono::milliseconds(50), [this] { return stop_; })) {
    if (!mu.try_lock()) continue;
    try {
      ReleasePass();
    } catch (const std::exception& e) {
      thread_error_ = e.what();
    }
    mu.unlock();
  }
}

void TkxCompoundFileImpl::StopThread() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ---- registry of open host files -------------------------------------------

namespace {

struct TkxRegistry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<TkxCompoundFileImpl>> open;
};

TkxRegistry& Registry() {
  static TkxRegistry* r = new TkxRegistry();  // lives until the process ends
  return *r;
}

}  // namespace

std::string kxFileIdentity(TkxFileSystem& fs, const std::string& path) {
  if (auto* mem = dynamic_cast<TkxMemFileSystem*>(&fs)) return mem->FileIdentity(path);
  std::string full = fs.ExpandFileName(path);
  if (dynamic_cast<TkxOSFileSystem*>(&fs)) {
    struct stat st;
    if (::stat(full.c_str(), &st) == 0) return "dev:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return "";
  }
  std::string upper = full;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "fs:" + std::to_string(reinterpret_cast<uintptr_t>(&fs)) + ":" + upper;
}

// ---- TkxCompoundFileIntf: opening, closing and locks --------------------------

void TkxCompoundFileIntf::NewFile(const std::string& fileName, int tileSize, TkxFileSystem* host) {
  if (tileSize < kTileSize)
    throw EkxCompoundFile("Fatal compound file error: Memory corruption on variable FTileSize detected.");
  TkxFileSystem& fs = host ? *host : *HostSystem();
  {
    std::lock_guard lock(Registry().mu);
    std::string id = kxFileIdentity(fs, fileName);
    auto it = Registry().open.find(id);
    if (!id.empty() && it != Registry().open.end() && !it->second.expired())
      throw EkxCompoundFile("Cannot create file " + fileName + ": it is open.");
  }
  std::vector<uint8_t> b(2 * kTileSize, 0);
  Put32(b.data() + kOffMagic, static_cast<int32_t>(kMagic));
  Put32(b.data() + kOffVersion, kVersion);
  Put32(b.data() + kOffTileSize, kTileSize);
  Put32(b.data() + kOffTileCount, 2);
  Put32(b.data() + kOffRootSize, kEntrySize);
  Put32(b.data() + kOffFreeHead, kFreeListEmpty);
  Put32(b.data() + kOffChangeCounter, 0);
  Put32(b.data() + kFatOffset, kEndOfChain);
  Put32(b.data() + kFatOffset + 4, kEndOfChain);
  Put32(b.data() + kTileSize + kEntOffFirstTile, kNoTile);
  TkxHandle h = fs.CreateFile(fileName);
  if (h < 0) throw EkxCompoundFile("Cannot create file " + fileName + ".");
  bool ok = fs.FileWrite(h, b.data(), static_cast<int64_t>(b.size()), 0) == static_cast<int64_t>(b.size());
  ok = ok && fs.FileSync(h);
  ok = fs.CloseFile(h) && ok;
  if (auto* os = dynamic_cast<TkxOSFileSystem*>(&fs)) ok = ok && os->SyncDirectory(fileName);
  if (!ok) throw EkxCompoundFile("Cannot create file " + fileName + ".");
}

bool TkxCompoundFileIntf::IsCompoundFile(const std::string& fileName, TkxFileSystem* host) {
  TkxFileSystem& fs = host ? *host : *HostSystem();
  TkxHandle h = fs.OpenFile(fileName, kxOpenRead | kxShareDenyNone);
  if (h < 0) {
    fs.GetLastError();
    return true;  // opening it later reports why
  }
  uint8_t b[4];
  bool is = fs.FileRead(h, b, 4, 0) == 4 && static_cast<uint32_t>(Get32(b)) == kMagic;
  fs.CloseFile(h);
  return is;
}

void TkxCompoundFileIntf::SetFileName(const std::string& fileName) {
  if (impl_) throw EkxCompoundFile("Compound file is already open.");
  file_name_ = fileName;
}

void TkxCompoundFileIntf::SetReadOnly(bool v) {
  if (impl_) throw EkxCompoundFile("Compound file is already open.");
  read_only_ = v;
}

void TkxCompoundFileIntf::SetSharedAccess(bool v) {
  if (impl_) throw EkxCompoundFile("Compound file is already open.");
  exclusive_ = !v;
}

void TkxCompoundFileIntf::Open(const std::string& fileName, bool readOnly, bool exclusive) {
  // Refused before anything is taken over: an open object keeps the name
  // and mode of the host file it has open (Compress and every message use
  // them).
  if (impl_) throw EkxCompoundFile("Compound file is already open.");
  file_name_ = fileName;
  read_only_ = readOnly;
  exclusive_ = exclusive;
  Open();
}

bool TkxCompoundFileIntf::Open() {
  if (impl_) throw EkxCompoundFile("Compound file is already open.");
  std::lock_guard lock(Registry().mu);
  std::string id = kxFileIdentity(*host_, file_name_);
  if (id.empty()) throw EkxCompoundFile("Cannot open file " + file_name_ + ".");
  std::shared_ptr<TkxCompoundFileImpl> impl;
  auto it = Registry().open.find(id);
  if (it != Registry().open.end()) impl = it->second.lock();
  if (impl) {
    if (impl->ReadOnly() != read_only_ || impl->Exclusive() != exclusive_)
      throw ENmbEngine(nmbErrFileInUse, NmbEngineTemplate(nmbErrFileInUse));
  } else {
    impl = std::make_shared<TkxCompoundFileImpl>(host_, file_name_, read_only_, exclusive_);
    impl->OpenHost(true);
    Registry().open[id] = impl;
  }
  std::lock_guard ilock(impl->mu);
  client_ = impl->AddClient();
  impl_ = std::move(impl);
  return true;
}

void TkxCompoundFileIntf::Close() {
  if (!impl_) return;
  std::shared_ptr<TkxCompoundFileImpl> impl = std::move(impl_);
  impl_.reset();
  std::string err;
  // The registry lock comes first (the order Open takes them in), and is held
  // until the implementation is out of the registry and, when this was the
  // last client, its host file is closed: no Open can join it while it dies.
  std::lock_guard rlock(Registry().mu);
  int left;
  {
    std::lock_guard ilock(impl->mu);
    for (size_t i = 0; i < handles_.size(); ++i) {
      int idx = handles_[i];
      if (idx < 0 || !impl->FileValid(idx)) continue;
      impl->File(idx).OpenCount--;
      try {
        impl->Release(idx);
      } catch (const std::exception& e) {
        // What did not reach the host is dropped, as after any failed commit.
        if (err.empty()) err = e.what();
        impl->ResetAfterFailure();
      }
    }
    handles_.clear();
    handle_write_.clear();
    left = impl->RemoveClient(client_);
  }
  client_ = -1;
  if (left == 0) {
    for (auto it = Registry().open.begin(); it != Registry().open.end(); ++it)
      if (it->second.lock() == impl) {
        Registry().open.erase(it);
        break;
      }
    try {
      impl->CloseHost();
    } catch (const std::exception& e) {
      if (err.empty()) err = e.what();
    }
  }
  if (!err.empty()) throw EkxCompoundFile(err);
}

bool TkxCompoundFileIntf::LockFile(TkxHandle, bool write, int64_t, int64_t) {
  return write ? BeginWrite() : BeginRead();
}

bool TkxCompoundFileIntf::UnlockFile(TkxHandle, bool write, int64_t, int64_t) {
  try {
    if (write)
      EndWrite();
    else
      EndRead();
  } catch (const std::exception& e) {
    return Fail(kxErrInvalidHandle, e.what());
  }
  return true;
}

bool TkxCompoundFileIntf::BeginRead() {
  if (!impl_) return Fail(kxErrInvalidHandle, "Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  try {
    impl_->BeginRead(client_);
  } catch (const EkxFail& e) {
    return Fail(e.Code, e.what());
  }
  return true;
}

bool TkxCompoundFileIntf::BeginWrite() {
  if (!impl_) return Fail(kxErrInvalidHandle, "Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  try {
    impl_->BeginWrite(client_);
  } catch (const EkxFail& e) {
    return Fail(e.Code, e.what());
  }
  return true;
}

void TkxCompoundFileIntf::EndRead() {
  if (!impl_) throw EkxCompoundFile("Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  impl_->EndRead(client_);
}

void TkxCompoundFileIntf::EndWrite() {
  if (!impl_) throw EkxCompoundFile("Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  impl_->EndWrite(client_);
}

void TkxCompoundFileIntf::Idle() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->ReleasePass();
  if (!impl_->CommitError().empty())
    throw EkxCompoundFile("Compound file " + Quote(file_name_) +
                          ": changes were lost by a failed commit: " + impl_->CommitError());
}

void TkxCompoundFileIntf::Sync() {
  if (!impl_) throw EkxCompoundFile("Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  impl_->SyncAll();
  if (!impl_->CommitError().empty())
    throw EkxCompoundFile("Compound file " + Quote(file_name_) +
                          ": changes were lost by a failed commit: " + impl_->CommitError());
}

void TkxCompoundFileIntf::SetDeepFlush(bool on) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->SetDeepFlush(on);
}

bool TkxCompoundFileIntf::DeepFlush() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->DeepFlush();
}

TkxPhysicalLock TkxCompoundFileIntf::PhysicalLock() const {
  if (!impl_) return pltNone;
  std::lock_guard lock(impl_->mu);
  return impl_->Physical();
}

bool TkxCompoundFileIntf::Damaged() const { return impl_ && impl_->Damaged(); }

}  // namespace nmb
