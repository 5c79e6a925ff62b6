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
static_assert(kHeaderSize == kNmbOwnedFileHeaderSize);
// A record's head is 14 bytes (kind, role, an int64 number, a uint32 payload length), so the
// number sits at offset 2 and the length at offset 10. Every record is the head, n payload bytes
// and a 4-byte hash.
constexpr int kRecordHead = 1 + 1 + 8 + 4;
constexpr int kRecordTail = 4;
constexpr uint8_t kFileRecord = 1, kTileRecord = 2, kTransactionRecord = 3;
constexpr int64_t kMaxFileSize = int64_t(1) << 50;  // beyond any file the engine writes

// Appends one record; `payload` may be null when n is 0.
void PutRecord(std::vector<uint8_t>& out, uint8_t kind, int role, int64_t number, const uint8_t* payload, uint32_t n) {
  // `start` marks where this record begins, so the hash covers only its own bytes even when `out`
  // already holds earlier records, as in KeepTiles' batch.
  size_t start = out.size();
  out.push_back(kind);
  out.push_back(static_cast<uint8_t>(role));
  AppendLE<int64_t>(out, number);
  AppendLE<uint32_t>(out, n);
  if (n) out.insert(out.end(), payload, payload + n);
  // The hash covers kind through payload. A file record (n = 0) hashes 14 bytes and takes 18 in
  // all.
  AppendLE<uint32_t>(out, NmbFnv1a(out.data() + start, out.size() - start));
}

}  // namespace

// Level 6 and above share ".nmbj"; older levels pick by whether the table is relational.
std::string NmbJournalExt(int tableLevel, bool isRel) {
  if (tableLevel >= 6) return ".nmbj";
  return isRel ? ".rjl" : ".tjl";
}

TNmbJournal::TNmbJournal(TkxFileSystem* fs, const std::string& tableName, int tableLevel, bool isRel, bool deep)
    : fs_(fs), name_(tableName + NmbJournalExt(tableLevel, isRel)), deep_(deep) {}

TNmbJournal::~TNmbJournal() { Close(); }

// Closes any journal held before. If the header write fails, the just-created file is erased, so
// no journal without a header is left owned.
int TNmbJournal::NewFile() {
  Close();
  if (int rc = NmbCreateOwnedFile(*fs_, name_, handle_); rc < 0) return rc;
  std::vector<uint8_t> head;
  AppendLE<uint32_t>(head, kMagic);
  AppendLE<uint32_t>(head, kVersion);
  if (fs_->FileWrite(handle_, head.data(), kHeaderSize, 0) != kHeaderSize) {
    fs_->GetLastError();
    NmbEraseOwnedFile(*fs_, name_, handle_);
    return -nmbErrWriteFile;
  }
  // `end_` is the offset of the next append; records start right after the header.
  end_ = kHeaderSize;
  return 0;
}

// A file that opens but has the wrong magic or version is closed but left in place.
int TNmbJournal::Open() {
  Close();
  if (int rc = NmbOpenOwnedFile(*fs_, name_, handle_); rc < 0) return rc;
  uint8_t head[kHeaderSize];
  if (fs_->FileRead(handle_, head, kHeaderSize, 0) != kHeaderSize || LoadLEAt<uint32_t>(head) != kMagic ||
      LoadLEAt<uint32_t>(head + 4) != kVersion) {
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
  // The list is taken under `mu_`, but the storages are called only after it is released.
  // KeepTiles holds a storage's lock before taking `mu_`, so calling into a storage while holding
  // `mu_` would take the two locks in the opposite order.
  std::vector<TKept> kept;
  {
    std::lock_guard g(mu_);
    kept.swap(kept_);
  }
  // The storage's lock comes before this object's in KeepTiles.
  for (TKept& k : kept) k.Storage->SetTileKeeper(nullptr);
}

// Callers hold `mu_`. `end_` advances only after a full write (and sync when deep); on failure it
// throws with `end_` unchanged, so the next append writes over the partial bytes.
void TNmbJournal::Append(const std::vector<uint8_t>& records) {
  int64_t n = static_cast<int64_t>(records.size());
  if (handle_ < 0 || fs_->FileWrite(handle_, records.data(), n, end_) != n || (deep_ && !fs_->FileSync(handle_))) {
    fs_->GetLastError();
    throw ENmbPageManager("Saving tile", "Cannot write the journal " + name_);
  }
  end_ += n;
}

// The name is cut to one tile's length, so it passes the length check that ReadTransaction and
// Restore apply.
void TNmbJournal::SetTransaction(int64_t id, const std::string& commitRecord) {
  std::vector<uint8_t> rec;
  PutRecord(rec, kTransactionRecord, 0, id, reinterpret_cast<const uint8_t*>(commitRecord.data()),
            static_cast<uint32_t>(std::min<size_t>(commitRecord.size(), kNmbTileSize)));
  std::lock_guard g(mu_);
  Append(rec);
}

bool TNmbJournal::ReadTransaction(int64_t& id, std::string& commitRecord) {
  if (handle_ < 0) return false;
  uint8_t head[kRecordHead];
  // Only the first record, right after the header, is looked at. The head is read first to learn
  // n, then the whole record is read again to check its hash.
  bool ok = fs_->FileRead(handle_, head, kRecordHead, kHeaderSize) == kRecordHead && head[0] == kTransactionRecord;
  // When the head is bad, n stays 0, so the buffer below is only 18 bytes and is never read into.
  const uint32_t n = ok ? LoadLEAt<uint32_t>(head + 10) : 0;
  std::vector<uint8_t> rec(kRecordHead + n + kRecordTail);
  ok = ok && n <= kNmbTileSize &&
       fs_->FileRead(handle_, rec.data(), static_cast<int64_t>(rec.size()), kHeaderSize) ==
           static_cast<int64_t>(rec.size()) &&
       NmbFnv1a(rec.data(), kRecordHead + n) == LoadLEAt<uint32_t>(rec.data() + kRecordHead + n);
  fs_->GetLastError();
  if (!ok) return false;
  id = LoadLEAt<int64_t>(rec.data() + 2);
  commitRecord.assign(reinterpret_cast<const char*>(rec.data() + kRecordHead), n);
  return true;
}

// The file record is appended before the storage gets this object as its keeper. So every tile
// record of the file follows its file record in the journal, which Restore requires.
void TNmbJournal::Attach(int role, TNmbClientStorage& storage) {
  TKept k;
  k.Role = role;
  k.Storage = &storage;
  k.StartSize = storage.FileSizeDirect();
  if (k.StartSize < 0) throw ENmbEngine::Fmt(nmbErrReadFile, {storage.FileName()});
  std::vector<uint8_t> rec;
  PutRecord(rec, kFileRecord, role, k.StartSize, nullptr, 0);
  {
    std::lock_guard g(mu_);
    Append(rec);
    // There is one flag per tile, rounded up: a start size of 20000 with 8192-byte tiles gives 3
    // flags, and 0 bytes gives none.
    k.Saved.assign(static_cast<size_t>((k.StartSize + kNmbTileSize - 1) / kNmbTileSize), false);
    kept_.push_back(std::move(k));
  }
  // This is called after `mu_` is released, for the lock order noted in DetachAll.
  storage.SetTileKeeper(this);
}

// A storage not attached is ignored. Tiles at or past the start size are skipped, since a restore
// cuts them away. Tiles already saved are skipped, so each tile is kept at most once per
// transaction.
void TNmbJournal::KeepTiles(int storageHdl, TkxFileSystem& fs, TkxHandle h, const std::vector<int64_t>& tiles) {
  std::lock_guard g(mu_);
  auto it =
      std::find_if(kept_.begin(), kept_.end(), [&](const TKept& k) { return k.Storage->StorageHdl() == storageHdl; });
  if (it == kept_.end()) return;
  TKept& k = *it;
  std::vector<int64_t> todo;
  for (int64_t t : tiles)
    if (t >= 0 && t < static_cast<int64_t>(k.Saved.size()) && !k.Saved[static_cast<size_t>(t)]) todo.push_back(t);
  if (todo.empty()) return;
  // A tile named twice in one call yields a single record.
  std::sort(todo.begin(), todo.end());
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  std::vector<uint8_t> records, tile(kNmbTileSize);
  records.reserve(todo.size() * (kRecordHead + kNmbTileSize + kRecordTail));
  for (int64_t t : todo) {
    int64_t at = t * kNmbTileSize;
    // The last tile may be partial: with a start size of 20000, tile 2 starts at 16384 and keeps
    // 3616 bytes.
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
  // All records of this call go out in one write, before the caller writes the tiles, so a torn
  // tail can only lose tiles that were never overwritten.
  Append(records);
  // Tiles are marked only after the append succeeded; if it throws, they are kept again at the
  // next call.
  for (int64_t t : todo) k.Saved[static_cast<size_t>(t)] = true;
}

void TNmbJournal::Restore(const std::function<TNmbClientStorage*(int role)>& file) {
  if (handle_ < 0) throw ENmbEngine::Fmt(nmbErrReadFile, {name_});
  int64_t size = fs_->GetFileSize(handle_);
  if (size < 0) {
    fs_->GetLastError();
    throw ENmbEngine::Fmt(nmbErrReadFile, {name_});
  }
  auto damaged = [&](int64_t at, const char* why) {
    return ENmbEngine::Fmt(
        52, {"journal \"" + fs_->ExpandFileName(name_) + "\" is damaged at byte " + std::to_string(at) + ": " + why});
  };
  struct TStart {
    int Role;
    TNmbClientStorage* Storage;  // null: the table has no such file
    int64_t Size;
  };
  struct TTile {
    TStart* Start;
    int64_t Tile, At;  // its bytes lie at At in the journal
    uint32_t Size;
  };
  // First every record is read and checked, so that a damaged journal
  // changes no file.
  std::vector<TStart> starts;
  std::vector<TTile> tiles;
  std::vector<uint8_t> rec;
  // The capacity is fixed at 256 and `starts` never grows past it (see the capacity test below).
  // This keeps the `&*start` pointers held in `tiles` valid, because the vector never reallocates.
  starts.reserve(256);
  for (int64_t pos = kHeaderSize; pos < size;) {
    uint8_t head[kRecordHead];
    // Fewer than 18 bytes remain, so no whole record fits.
    if (pos + kRecordHead + kRecordTail > size) break;  // a torn tail
    if (fs_->FileRead(handle_, head, kRecordHead, pos) != kRecordHead) throw damaged(pos, "cannot be read");
    const uint32_t n = LoadLEAt<uint32_t>(head + 10);
    // The length is bounded before `rec` is resized, so a damaged length cannot force a huge
    // allocation.
    if (n > kNmbTileSize) throw damaged(pos, "record longer than a tile");
    const int64_t end = pos + kRecordHead + n + kRecordTail;
    if (end > size) break;  // a torn tail
    rec.resize(static_cast<size_t>(end - pos));
    if (fs_->FileRead(handle_, rec.data(), end - pos, pos) != end - pos) throw damaged(pos, "cannot be read");
    if (NmbFnv1a(rec.data(), kRecordHead + n) != LoadLEAt<uint32_t>(rec.data() + kRecordHead + n)) {
      // A bad hash on the very last record is a torn write; anywhere earlier it is damage.
      if (end == size) break;  // the last record, torn
      throw damaged(pos, "record with a wrong hash");
    }
    const uint8_t kind = rec[0], role = rec[1];
    const int64_t number = LoadLEAt<int64_t>(rec.data() + 2);
    auto start = std::find_if(starts.begin(), starts.end(), [&](const TStart& st) { return st.Role == role; });
    if (kind == kFileRecord) {
      // This refuses a second file record for a role, a size outside 0 to 2^50, a payload, or a
      // 257th file.
      if (start != starts.end() || number < 0 || number > kMaxFileSize || n != 0 || starts.size() == starts.capacity())
        throw damaged(pos, "file record out of place");
      // `file(role)` may be null; that file's tile records are still checked but later skipped.
      starts.push_back({role, file(role), number});
    } else if (kind == kTileRecord) {
      // Only tiles the file had at the start, each within it.
      if (start == starts.end() || number < 0 || number >= (start->Size + kNmbTileSize - 1) / kNmbTileSize ||
          number * kNmbTileSize + n > start->Size)
        throw damaged(pos, "tile outside its file");
      // Only the payload's offset is kept; the bytes are read again in the second pass, so memory
      // stays at one tile.
      tiles.push_back({&*start, number, pos + kRecordHead, n});
    } else if (kind == kTransactionRecord) {
      if (pos != kHeaderSize) throw damaged(pos, "transaction record out of place");
    } else {
      throw damaged(pos, "unknown record kind");
    }
    pos = end;
  }
  // Writing starts only after every record above passed its checks.
  std::vector<uint8_t> bytes(kNmbTileSize);
  for (const TTile& t : tiles) {
    TNmbClientStorage* s = t.Start->Storage;
    if (!s) continue;
    if (fs_->FileRead(handle_, bytes.data(), t.Size, t.At) != t.Size) throw damaged(t.At, "cannot be read");
    if (s->WriteDirect(t.Tile * kNmbTileSize, bytes.data(), t.Size) != t.Size)
      throw ENmbEngine::Fmt(nmbErrWriteFile, {s->FileName()});
  }
  fs_->GetLastError();
  // Sizes are set after the tiles. Restored tiles all lie within the start size, so cutting back
  // to it removes only growth.
  for (const TStart& st : starts) {
    if (!st.Storage) continue;
    if (!st.Storage->SetFileSizeDirect(st.Size)) throw ENmbEngine::Fmt(nmbErrWriteFile, {st.Storage->FileName()});
    // With deep flush, each file's directory entry is updated after its size is set.
    if (deep_) st.Storage->UpdateDir();
  }
}

}  // namespace nmb
