#include "NmbCatalog.h"

#include <chrono>

#include "NmbAccessor.h"
#include "NmbClock.h"
#include "NmbPageMan.h"
#include "NmbServices.h"
#include "NmbText.h"

namespace nmb {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

uint64_t TickMs() { return NmbCoarseMs(); }

}  // namespace

std::string NmbStandardTableName(const std::string& path) {
  std::string name = kxExtractFileName(path);
  std::string ext = kxExtractFileExt(name);
  if (NmbSameText(ext, ".dat") || NmbSameText(ext, ".nmbt")) name.resize(name.size() - ext.size());
  return name;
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
    bool managed = (data->FileExists("sys_UserTables.nmbt") && data->FileExists("sys_UserColumns.nmbt")) ||
                   (data->FileExists("sys_UserTables.dat") && data->FileExists("sys_UserColumns.dat"));
    if (managed) {
      // Managed databases keep their table list in system tables, which
      // need the table layer.
      throw ENmbEngine::Fmt(nmbErrNotSupported, {"managed databases (system tables sys_UserTables)"});
    }
  }
  registered_kb_ = CacheSizeKB;
  TNmbPageManager::Instance().RegisterClient(session_hdl_, registered_kb_);
  open_ = true;
  unlock_thread_ = std::jthread([this](const std::stop_token& st) { UnlockThreadLoop(st); });
}

void TNmbCatalog::UnlockThreadLoop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
}

void TNmbCatalog::Close() {
  if (!open_) return;
  if (unlock_thread_.joinable()) {
    unlock_thread_.request_stop();
    unlock_thread_.join();
  }
  // Accessors go before the tables they listen to.
  accessors_->Clear();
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
