#include "NmbCatalog.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "NmbAccessor.h"
#include "NmbClock.h"
#include "NmbCommitRecord.h"
#include "NmbPageMan.h"
#include "NmbServices.h"
#include "NmbText.h"

namespace nmb {

namespace {

// The deferred unlocks of every open catalog are made by one thread of the
// process, started with the first catalog that opens and never stopped: a
// session that closes again at once (a shell command) neither waits for a
// thread of its own to start nor for it to end. The registry is never
// destroyed, so the thread may run on while the process exits.
class TUnlockRegistry {
 public:
  static TUnlockRegistry& Instance() {
    static auto* r = [] {
      auto* reg = new TUnlockRegistry;
      // A forked child has none of its parent's threads: its registry starts
      // the thread anew with the child's first catalog. The registry's lock
      // is held across the fork, so that the child never inherits it taken.
      ::pthread_atfork([] { Instance().mu_.lock(); }, [] { Instance().mu_.unlock(); },
                       [] {
                         TUnlockRegistry& self = Instance();
                         self.started_ = false;
                         self.mu_.unlock();
                       });
      return reg;
    }();
    return *r;
  }
  void Add(TNmbCatalog* c) {
    std::lock_guard g(mu_);
    catalogs_.push_back(c);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
  }
  // After Remove returns, no pass of `c` runs or will run.
  void Remove(TNmbCatalog* c) {
    std::lock_guard g(mu_);
    catalogs_.erase(std::remove(catalogs_.begin(), catalogs_.end(), c), catalogs_.end());
  }

 private:
  [[noreturn]] void Loop() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard g(mu_);
      for (TNmbCatalog* c : catalogs_) c->UnlockPass();
    }
  }
  std::mutex mu_;
  std::vector<TNmbCatalog*> catalogs_;  // guarded by mu_
  bool started_ = false;                // guarded by mu_
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

uint64_t TickMs() { return NmbCoarseMs(); }

// The files of one table family ("T", "~T" or "~~T") in a listing.
struct TFamily {
  std::string Data;                // the data file, or empty
  std::vector<std::string> Parts;  // index, memo and blob files
  std::vector<std::string> Other;  // lock, move and other files of the name
  std::vector<std::string> Rel;    // files of its relation tables ("X!rel_C...")
};

bool IsDataExt(const std::string& ext) { return NmbSameText(ext, ".nmbt") || NmbSameText(ext, ".dat"); }

bool IsPartExt(const std::string& ext) {
  for (const char* e : {".nmbi", ".ind", ".nmbm", ".mmo", ".nmbb", ".blb"})
    if (NmbSameText(ext, e)) return true;
  return false;
}

// The files of `files` that belong to the table named `name`: "name" with an
// extension, or "name!" followed by more.
TFamily FamilyOf(const std::vector<std::string>& files, const std::string& name) {
  TFamily f;
  for (const std::string& n : files) {
    if (!NmbStartsWithText(n, name) || n.size() == name.size()) continue;
    char next = n[name.size()];
    std::string rest = n.substr(name.size());
    std::string ext = kxExtractFileExt(n);
    if (next == '!') {
      if (NmbStartsWithText(rest, "!rel_"))
        f.Rel.push_back(n);
      else if (rest.find('!', 1) == std::string::npos && IsPartExt(ext))
        f.Parts.push_back(n);
    } else if (next == '.' && rest == ext) {
      if (IsDataExt(ext))
        f.Data = n;
      else if (IsPartExt(ext))
        f.Parts.push_back(n);
      else
        f.Other.push_back(n);
    }
  }
  return f;
}

// The names of the folder's files; false when the folder cannot be read.
bool ListFiles(TkxFileSystem& fs, std::vector<std::string>& names) {
  names.clear();
  TkxFindFileRec rec;
  bool ok = fs.FindFirstFile("*.*", 0, rec);
  if (!ok && fs.GetLastError() == kxErrAccessDenied) return false;
  for (; ok; ok = fs.FindNextFile(rec))
    if (!(rec.Attributes & kxAttrDirectory)) names.push_back(rec.Name);
  fs.FindFileClose(rec);
  fs.GetLastError();
  return true;
}

}  // namespace

// Restructuring a table T (AlterTable) builds the new table as "~T", moves
// the old files aside as "~~T" (data file first), renames "~T" to "T" (data
// file first) and deletes "~~T" (data file first). The data files that exist
// tell how far a restructuring that died got:
//   T, no ~~T       T is the old table or the finished new one: whatever
//                   "~T" or "~~T" left is removed.
//   no T, ~T, ~~T   the old table was moving aside and the new one is
//                   complete (it reached the disk before): the rest of the
//                   old table goes and "~T" becomes T.
//   T, ~~T          "~T" was becoming T: its remaining files follow, then
//                   "~~T" goes.
//   no T, ~~T only  a failed restructuring was putting the old table back:
//                   "~~T" becomes T again.
// A family is settled only while no session holds any of its data files
// (each open holds the file; a running restructuring holds "~T" until its
// data file is renamed and "~~T" from then on), tried by an exclusive open
// of each. A family in use is left for a later open.
void TNmbCatalog::SettleRestructuringLeftovers(TkxFileSystem& fs, const std::vector<std::string>& files) {
  std::vector<std::string> tables;
  for (const std::string& n : files) {
    if (n.empty() || n[0] != '~') continue;
    std::string rest = n.substr(n.size() > 1 && n[1] == '~' ? 2 : 1);
    size_t cut = rest.find('!');
    std::string base =
        cut != std::string::npos ? rest.substr(0, cut) : rest.substr(0, rest.size() - kxExtractFileExt(rest).size());
    if (base.empty() || base[0] == '~') continue;
    bool known = false;
    for (const std::string& t : tables) known = known || NmbSameText(t, base);
    if (!known) tables.push_back(base);
  }
  auto remove = [&](const std::vector<std::string>& names) {
    for (const std::string& n : names) fs.DeleteFile(n);
    fs.GetLastError();
  };
  // Renames the files of family `from` to the names they have under `to`
  // (parts first, the data file last); a name taken already is replaced.
  auto moveFamily = [&](const TFamily& from, const std::string& fromName, const std::string& to) -> bool {
    std::vector<std::string> order = from.Parts;
    if (!from.Data.empty()) order.push_back(from.Data);
    for (const std::string& n : order) {
      std::string target = to + n.substr(fromName.size());
      if (fs.FileExists(target)) fs.DeleteFile(target);
      if (!fs.RenameFile(n, target)) {
        fs.GetLastError();
        return false;
      }
    }
    return true;
  };
  for (const std::string& t : tables) {
    const std::string newName = "~" + t;
    const std::string oldName = "~~" + t;
    TFamily cur = FamilyOf(files, t);
    TFamily fresh = FamilyOf(files, newName);
    TFamily backup = FamilyOf(files, oldName);
    // Every data file of the three must be free.
    std::vector<TkxHandle> held;
    bool free = true;
    for (const std::string* d : {&cur.Data, &fresh.Data, &backup.Data}) {
      if (d->empty()) continue;
      TkxHandle h = fs.OpenFile(*d, kxOpenReadWrite | kxShareExclusive);
      if (h < 0) {
        free = false;
        break;
      }
      held.push_back(h);
    }
    for (TkxHandle h : held) fs.CloseFile(h);
    fs.GetLastError();
    if (!free) continue;
    bool t_ = !cur.Data.empty(), n_ = !fresh.Data.empty(), b_ = !backup.Data.empty();
    if (!t_ && n_ && !b_) continue;  // no restructuring leaves this: a table of its own
    remove(fresh.Rel);
    remove(fresh.Other);
    remove(backup.Other);
    if (t_ && !b_) {
      remove(fresh.Parts);
      if (n_) remove({fresh.Data});
      remove(backup.Parts);
      continue;
    }
    if (!t_ && !n_) {
      // Back to the old table.
      remove(fresh.Parts);
      moveFamily(backup, oldName, t);
      continue;
    }
    if (!t_) {
      // The old table's files still under its name go, and so does every
      // part of "~~T" (its data file stays last as the mark of this state).
      remove(cur.Parts);
      remove(backup.Parts);
    }
    // "~T" becomes T: the data file first when it was not moved yet, as a
    // restructuring does, then the parts.
    if (n_) {
      std::string target = t + fresh.Data.substr(newName.size());
      if (!fs.RenameFile(fresh.Data, target)) {
        fs.GetLastError();
        continue;
      }
    }
    TFamily parts = fresh;
    parts.Data.clear();
    if (!moveFamily(parts, newName, t)) continue;
    remove(backup.Parts);
    remove(backup.Rel);
    remove({backup.Data});
  }
}

TNmbCatalog::TNmbCatalog(int16_t sessionHdl, TNmbServices& services)
    : session_hdl_(sessionHdl), services_(services), accessors_(std::make_unique<TNmbAccessorSet>(this, false)) {}

TNmbCatalog::~TNmbCatalog() {
  try {
    Close();
  } catch (...) {
    // Stopping the thread and giving back the cache share are all that
    // Close does beyond freeing memory; a failure there has no one to go to.
  }
}

void TNmbCatalog::SetLocation(const std::string& location) {
  std::string loc = Trim(location);
  // A location naming a database server ("@") needs remote sessions.
  if (loc.find('@') != std::string::npos)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"remote database \"" + loc + "\""});
  // Every location names an absolute path: a relative one would depend on
  // the working directory of whichever process opens the database.
  if (!loc.empty() && loc[0] != '/') throw ENmbEngine::Fmt(nmbErrRelativePath, {loc});
  location_ = loc;
}

void TNmbCatalog::SetDecimalChar(char c) { services_.DecimalChar = c; }
char TNmbCatalog::GetDecimalChar() const { return services_.DecimalChar; }

void TNmbCatalog::Open() {
  if (open_) return;
  ManagementLevel = tmlUnmanaged;
  TkxFileSystem* data = services_.DataFileSystem.get();
  if (data) {
    // The database is what its folder lists: a folder that cannot be read
    // would look like an empty database, so the open fails and says why.
    // (What files are there never refuses the open: a database of this
    // engine keeps its table list in the folder alone.) The one listing
    // serves the settling of what killed writers left.
    std::vector<std::string> files;
    if (!ListFiles(*data, files))
      throw ENmbEngine::Fmt(142, {"\"" + data->BaseDirectory() + "\" (the database folder)"});
    if (!ReadOnly && !SharedReadOnly) {
      SettleRestructuringLeftovers(*data, files);
      // A commit over several tables that died after its tables were
      // committed leaves its commit record, which nothing refers to any more.
      if (data == services_.OSFileSystem.get()) {
        std::string dir = data->BaseDirectory();
        if (!dir.empty() && dir.back() != '/') dir += '/';
        for (const std::string& n : files)
          if (NmbSameText(kxExtractFileExt(n), ".nmbc")) NmbDropSpentCommitRecord(*data, dir + n);
      }
    }
  }
  registered_kb_ = CacheSizeKB;
  TNmbPageManager::Instance().RegisterClient(session_hdl_, registered_kb_);
  open_ = true;
  TUnlockRegistry::Instance().Add(this);
}

void TNmbCatalog::UnlockPass() {
  try {
    std::lock_guard lock(slots_mu_);
    uint64_t tick = TickMs();
    for (int i = 1; i <= kNmbMaxRelations; ++i)
      if (slots_[static_cast<size_t>(i)]) slots_[static_cast<size_t>(i)]->CheckDeferredUnlock(tick);
  } catch (...) {
    // A failed unlock is retried on the next pass.
  }
  unlock_passes_.fetch_add(1);
}

void TNmbCatalog::Close() {
  if (!open_) return;
  TUnlockRegistry::Instance().Remove(this);
  // Accessors go before the tables they listen to.
  accessors_->Clear();
  spare_results_.clear();
  {
    std::lock_guard lock(slots_mu_);
    for (auto& s : slots_) s.reset();
  }
  TNmbPageManager::Instance().UnregisterClient(session_hdl_, registered_kb_);
  open_ = false;
}

std::vector<std::string> TNmbCatalog::GetTableNames() {
  std::vector<std::string> names;
  TkxFileSystem* data = services_.DataFileSystem.get();
  if (!data) return names;
  TkxFindFileRec rec;
  for (bool ok = data->FindFirstFile("*.*", 0, rec); ok; ok = data->FindNextFile(rec)) {
    std::string ext = kxExtractFileExt(rec.Name);
    if (NmbStartsWithText(rec.Name, "sys_")) continue;
    // "~" names are the engine's own: a restructuring's new or old table.
    if (!rec.Name.empty() && rec.Name[0] == '~') continue;
    if (NmbSameText(ext, ".dat") || NmbSameText(ext, ".nmbt") || NmbSameText(ext, ".rel"))
      names.push_back(NmbStandardTableName(rec.Name));
  }
  data->FindFileClose(rec);
  data->GetLastError();
  return names;
}

int TNmbCatalog::RelationCount() const {
  std::lock_guard lock(slots_mu_);
  int n = 0;
  for (int i = 1; i <= kNmbMaxRelations; ++i) n += slots_[static_cast<size_t>(i)] ? 1 : 0;
  return n;
}

}  // namespace nmb
