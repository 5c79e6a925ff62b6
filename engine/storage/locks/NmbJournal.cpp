// Keeping and putting back the old bytes of a transaction's record files.
#include "NmbJournal.h"

#include <algorithm>
#include <cstring>

#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbOwnedFile.h"

namespace nmb {

namespace {

constexpr uint32_t kMagic = 0x4A424D4Eu;
constexpr uint32_t kVersion = 1;
constexpr int kHeaderSize = 8;
constexpr int kRecordHead = 1 + 1 + 8 + 4;
constexpr int kRecordTail = 4;
constexpr uint8_t kFileRecord = 1, kTileRecord = 2;

uint32_t Fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

template <class T>
void Put(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  StoreLE<T>(std::span<uint8_t>(b, sizeof(T)), v);
  out.insert(out.end(), b, b + sizeof(T));
}

template <class T>
T Get(const uint8_t* p) {
  return LoadLE<T>(std::span<const uint8_t>(p, sizeof(T)));
}

// Appends one record; `payload` may be null when n is 0.
void PutRecord(std::vector<uint8_t>& out, uint8_t kind, int role, int64_t number, const uint8_t* payload, uint32_t n) {
  size_t start = out.size();
  out.push_back(kind);
  out.push_back(static_cast<uint8_t>(role));
  Put<int64_t>(out, number);
  Put<uint32_t>(out, n);
  if (n) out.insert(out.end(), payload, payload + n);
  Put<uint32_t>(out, Fnv1a(out.data() + start, out.size() - start));
}

}  // namespace

std::string NmbJournalExt(int tableLevel, bool isRel) {
  if (tableLevel >= 6) return ".nmbj";
  return isRel ? ".rjl" : ".tjl";
}

TNmbJournal::TNmbJournal(TkxFileSystem* fs, const std::string& tableName, int tableLevel, bool isRel, bool deep)
    : fs_(fs), name_(tableName + NmbJournalExt(tableLevel, isRel)), deep_(deep) {}

TNmbJournal::~TNmbJournal() { Close(); }

int TNmbJournal::NewFile() {
  Close();
  if (int rc = NmbCreateOwnedFile(*fs_, name_, handle_); rc < 0) return rc;
  std::vector<uint8_t> head;
  Put<uint32_t>(head, kMagic);
  Put<uint32_t>(head, kVersion);
  if (fs_->FileWrite(handle_, head.data(), kHeaderSize, 0) != kHeaderSize) {
    fs_->GetLastError();
    NmbEraseOwnedFile(*fs_, name_, handle_);
    return -nmbErrWriteFile;
  }
  end_ = kHeaderSize;
  return 0;
}

int TNmbJournal::Open() {
  Close();
  if (int rc = NmbOpenOwnedFile(*fs_, name_, handle_); rc < 0) return rc;
  uint8_t head[kHeaderSize];
  if (fs_->FileRead(handle_, head, kHeaderSize, 0) != kHeaderSize || Get<uint32_t>(head) != kMagic ||
      Get<uint32_t>(head + 4) != kVersion) {
    fs_->GetLastError();
    Close();
    return -nmbErrCannotOpenFile;
  }
  end_ = kHeaderSize;
  return 0;
}

void TNmbJournal::Close() {
  DetachAll();
  NmbCloseOwnedFile(*fs_, handle_);
  end_ = 0;
}

int TNmbJournal::Erase() {
  DetachAll();
  end_ = 0;
  return NmbEraseOwnedFile(*fs_, name_, handle_);
}

void TNmbJournal::DetachAll() {
  std::vector<TKept> kept;
  {
    std::lock_guard g(mu_);
    kept.swap(kept_);
  }
  // The storage's lock comes before this object's in KeepTiles.
  for (TKept& k : kept) k.Storage->SetTileKeeper(nullptr);
}

void TNmbJournal::Append(const std::vector<uint8_t>& records) {
  int64_t n = static_cast<int64_t>(records.size());
  if (handle_ < 0 || fs_->FileWrite(handle_, records.data(), n, end_) != n || (deep_ && !fs_->FileSync(handle_))) {
    fs_->GetLastError();
    throw ENmbPageManager("Saving tile", "Cannot write the journal " + name_);
  }
  end_ += n;
}

void TNmbJournal::Attach(int role, TNmbClientStorage& storage) {
  TKept k;
  k.Role = role;
  k.StorageHdl = storage.StorageHdl();
  k.Storage = &storage;
  k.StartSize = storage.FileSizeDirect();
  if (k.StartSize < 0) throw ENmbEngine::Fmt(nmbErrReadFile, {storage.FileName()});
  std::vector<uint8_t> rec;
  PutRecord(rec, kFileRecord, role, k.StartSize, nullptr, 0);
  {
    std::lock_guard g(mu_);
    Append(rec);
    k.Saved.assign(static_cast<size_t>((k.StartSize + kNmbTileSize - 1) / kNmbTileSize), false);
    kept_.push_back(std::move(k));
  }
  storage.SetTileKeeper(this);
}

void TNmbJournal::KeepTiles(int storageHdl, TkxFileSystem& fs, TkxHandle h, const std::vector<int64_t>& tiles) {
  std::lock_guard g(mu_);
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const TKept& k) { return k.StorageHdl == storageHdl; });
  if (it == kept_.end()) return;
  TKept& k = *it;
  std::vector<int64_t> todo;
  for (int64_t t : tiles)
    if (t >= 0 && t < static_cast<int64_t>(k.Saved.size()) && !k.Saved[static_cast<size_t>(t)]) todo.push_back(t);
  if (todo.empty()) return;
  std::sort(todo.begin(), todo.end());
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  std::vector<uint8_t> records, tile(kNmbTileSize);
  records.reserve(todo.size() * (kRecordHead + kNmbTileSize + kRecordTail));
  for (int64_t t : todo) {
    int64_t at = t * kNmbTileSize;
    int64_t want = std::min<int64_t>(kNmbTileSize, k.StartSize - at);
    int64_t got = fs.FileRead(h, tile.data(), want, at);
    if (got < 0) {
      fs.GetLastError();
      throw ENmbPageManager("Saving tile", "Cannot read the tile to keep in the journal " + name_);
    }
    // A file shorter than its recorded size (a write that failed to grow
    // it) reads as zeros there, which is what a restore must put back.
    std::memset(tile.data() + got, 0, static_cast<size_t>(want - got));
    PutRecord(records, kTileRecord, k.Role, t, tile.data(), static_cast<uint32_t>(want));
  }
  Append(records);
  for (int64_t t : todo) k.Saved[static_cast<size_t>(t)] = true;
}

void TNmbJournal::Restore(const std::function<TNmbClientStorage*(int role)>& file) {
  if (handle_ < 0) throw ENmbEngine::Fmt(nmbErrReadFile, {name_});
  int64_t size = fs_->GetFileSize(handle_);
  if (size < 0) {
    fs_->GetLastError();
    throw ENmbEngine::Fmt(nmbErrReadFile, {name_});
  }
  struct TStart {
    TNmbClientStorage* Storage;
    int64_t Size;
  };
  std::vector<TStart> starts;
  std::vector<uint8_t> rec;
  int64_t pos = kHeaderSize;
  while (pos + kRecordHead + kRecordTail <= size) {
    uint8_t head[kRecordHead];
    if (fs_->FileRead(handle_, head, kRecordHead, pos) != kRecordHead) break;
    uint32_t n = Get<uint32_t>(head + 10);
    if (n > kNmbTileSize || pos + kRecordHead + n + kRecordTail > size) break;  // cut short
    rec.resize(kRecordHead + n + kRecordTail);
    if (fs_->FileRead(handle_, rec.data(), static_cast<int64_t>(rec.size()), pos) != static_cast<int64_t>(rec.size()))
      break;
    if (Fnv1a(rec.data(), kRecordHead + n) != Get<uint32_t>(rec.data() + kRecordHead + n)) break;  // torn
    uint8_t kind = rec[0];
    int64_t number = Get<int64_t>(rec.data() + 2);
    TNmbClientStorage* s = file(rec[1]);
    if (s && kind == kFileRecord) {
      starts.push_back({s, number});
    } else if (s && kind == kTileRecord && number >= 0) {
      if (s->WriteDirect(number * kNmbTileSize, rec.data() + kRecordHead, n) != n)
        throw ENmbEngine::Fmt(nmbErrWriteFile, {s->FileName()});
    }
    pos += static_cast<int64_t>(rec.size());
  }
  fs_->GetLastError();
  for (const TStart& st : starts) {
    if (!st.Storage->SetFileSizeDirect(st.Size)) throw ENmbEngine::Fmt(nmbErrWriteFile, {st.Storage->FileName()});
    if (deep_) st.Storage->UpdateDir();
  }
}

}  // namespace nmb
