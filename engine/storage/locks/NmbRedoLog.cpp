// Writing and reading back a table's redo log.
//
// Sync contract: every entry, together with the blob entries of the same
// change, is written with one positioned write that has returned before
// LogInsert/LogUpdate/LogDelete return, so the caller changes its pages only
// after the before-image is with the operating system; a failed write fails
// the logging call and the log is cut back to its previous end. A kill -9 at
// any point leaves either the whole group or a prefix of it (a torn tail),
// which Open skips: the change it protects was never made, so nothing is lost
// by not undoing it. The file system offers no flush to stable storage here,
// so a power loss may lose entries the operating system had not yet written.
// A buffered log (SetBuffered) gives up the first promise: its transaction's
// journal, not the log, undoes it after a kill.
//
// Ownership (NmbOwnedFile.h): the session that created or opened a log owns
// it until Close or Erase. NewFile never replaces an existing log.
#include "NmbRedoLog.h"

#include <cstring>
#include <limits>

#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbOwnedFile.h"

namespace nmb {

static_assert(kNmbRedoHeaderSize == kNmbOwnedFileHeaderSize);

namespace {

int32_t GetI32(const uint8_t* p) { return LoadLE<int32_t>(std::span<const uint8_t>(p, 4)); }
void PutI32(std::vector<uint8_t>& out, int32_t v) {
  uint8_t b[4];
  StoreLE<int32_t>(std::span<uint8_t>(b, 4), v);
  out.insert(out.end(), b, b + 4);
}

// A log this large is not read into memory to look for its whole part.
constexpr int64_t kMaxScanSize = int64_t(256) << 20;

// Null when an entry of this kind, number and length (5 + payload) can
// stand in a log of records of `recordSize` bytes; else what is wrong.
const char* CheckShape(uint8_t kind, int32_t number, int64_t length, int recordSize) {
  switch (kind) {
    case takInsert:
      if (length != kNmbRedoEntryHead) return "insert entry with a payload";
      return number > 0 ? nullptr : "record number not above 0";
    case takUpdate:
    case takDelete:
      if (length != kNmbRedoEntryHead + int64_t(recordSize)) return "record image of the wrong length";
      return number > 0 ? nullptr : "record number not above 0";
    case takBlob:
    case takWideMemo:
      if (number < 1 || number > kNmbRedoMaxColumn) return "column number out of range";
      if (kind == takWideMemo && (length - kNmbRedoEntryHead) % 2 != 0) return "wide memo of odd length";
      return nullptr;
    default:
      return "unknown action kind";
  }
}

bool IsBlobKind(uint8_t kind) { return kind == takBlob || kind == takWideMemo; }

}  // namespace

std::string NmbRedoLogExt(int tableLevel, bool isRel) {
  if (tableLevel >= 6) return ".nmbr";
  return isRel ? ".rtr" : ".tra";
}

TNmbRedoLog::TNmbRedoLog(TkxFileSystem* fs, const std::string& tableName, int tableLevel, bool isRel, int recordSize)
    : fs_(fs), name_(tableName + NmbRedoLogExt(tableLevel, isRel)), record_size_(recordSize) {}

TNmbRedoLog::~TNmbRedoLog() { Close(); }

void TNmbRedoLog::CloseHandle() { NmbCloseOwnedFile(*fs_, handle_); }

void TNmbRedoLog::Close() {
  if (handle_ >= 0) WritePending();  // best effort: a log kept for recovery
  pending_.clear();
  CloseHandle();
  position_ = end_ = 0;
}

int TNmbRedoLog::NewFile() {
  Close();
  if (record_size_ <= 0) return -43;
  if (int rc = NmbCreateOwnedFile(*fs_, name_, handle_); rc < 0) return rc;
  TkxHandle h = handle_;
  uint8_t head[kNmbRedoHeaderSize] = {0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0};
  if (fs_->FileWrite(h, head, kNmbRedoHeaderSize, 0) != kNmbRedoHeaderSize) {
    fs_->GetLastError();
    Erase();
    return -nmbErrWriteFile;
  }
  position_ = end_ = kNmbRedoHeaderSize;
  skipped_tail_ = 0;
  return 0;
}

int TNmbRedoLog::Open() {
  Close();
  if (record_size_ <= 0) return -43;
  if (int rc = NmbOpenOwnedFile(*fs_, name_, handle_); rc < 0) return rc;
  TkxHandle h = handle_;
  uint8_t head[kNmbRedoHeaderSize];
  int64_t size = fs_->GetFileSize(h);
  if (size < 0) {
    Close();
    return -nmbErrReadFile;
  }
  int64_t got = fs_->FileRead(h, head, kNmbRedoHeaderSize, 0);
  if (got < 0) {
    Close();
    return -nmbErrReadFile;
  }
  if (got != kNmbRedoHeaderSize || LoadLE<uint32_t>(std::span<const uint8_t>(head, 4)) != kNmbRedoMagic ||
      GetI32(head + 4) != 0) {
    Close();
    return -1;
  }
  int64_t end = FindWholeEnd(size);
  if (end < 0) {
    Close();
    return static_cast<int>(end);
  }
  position_ = end_ = end;
  skipped_tail_ = size - end;
  return 0;
}

// The end of the longest prefix of the file that is a well-formed chain of
// entries, or a negated engine code.
int64_t TNmbRedoLog::FindWholeEnd(int64_t size) {
  // The common case: the chain from the end of the file leads back to the
  // header.
  {
    int64_t pos = size;
    bool laterIsBlob = false;
    bool ok = true;
    while (pos > kNmbRedoHeaderSize) {
      uint8_t b[4], h[kNmbRedoEntryHead];
      if (pos < kNmbRedoHeaderSize + kNmbRedoMinEntry || fs_->FileRead(handle_, b, 4, pos - 4) != 4) {
        ok = false;
        break;
      }
      int64_t len = GetI32(b);
      int64_t start = pos - kNmbRedoEntryTail - len;
      if (len < kNmbRedoEntryHead || start < kNmbRedoHeaderSize ||
          fs_->FileRead(handle_, h, kNmbRedoEntryHead, start) != kNmbRedoEntryHead ||
          CheckShape(h[0], GetI32(h + 1), len, record_size_) || (laterIsBlob && h[0] == takInsert)) {
        ok = false;
        break;
      }
      laterIsBlob = IsBlobKind(h[0]);
      pos = start;
    }
    fs_->GetLastError();
    if (ok && pos == kNmbRedoHeaderSize && !laterIsBlob) return size;
  }
  // A torn tail: find the last position up to which the entries chain back
  // to the header. state[e]: 0 no chain ends at e, 1 one does and its last
  // entry is an insert (or it is the header), 2 its last entry may be
  // followed by blob entries.
  if (size > kMaxScanSize) return -1;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (fs_->FileRead(handle_, data.data(), size, 0) != size) {
    fs_->GetLastError();
    return -nmbErrReadFile;
  }
  std::vector<uint8_t> state(static_cast<size_t>(size) + 1, 0);
  state[kNmbRedoHeaderSize] = 1;
  int64_t best = kNmbRedoHeaderSize;
  for (int64_t e = kNmbRedoHeaderSize + kNmbRedoMinEntry; e <= size; ++e) {
    int64_t len = GetI32(data.data() + e - 4);
    int64_t start = e - kNmbRedoEntryTail - len;
    if (len < kNmbRedoEntryHead || start < kNmbRedoHeaderSize || state[start] == 0) continue;
    uint8_t kind = data[start];
    if (CheckShape(kind, GetI32(data.data() + start + 1), len, record_size_)) continue;
    if (IsBlobKind(kind) && state[start] != 2) continue;
    state[e] = kind == takInsert ? 1 : 2;
    best = e;
  }
  return best;
}

void TNmbRedoLog::Damaged(int64_t at, const char* why) {
  throw ENmbEngine::Fmt(
      52, {"redo log \"" + fs_->ExpandFileName(name_) + "\" is damaged at byte " + std::to_string(at) + ": " + why});
}

int TNmbRedoLog::Erase() {
  pending_.clear();
  int rc = NmbEraseOwnedFile(*fs_, name_, handle_);
  Close();
  return rc;
}

int TNmbRedoLog::Append(TNmbTableActionKind kind, int32_t recordNo, const uint8_t* rec, const TNmbBlobDataList* blobs) {
  if (handle_ < 0) return -nmbErrWriteFile;
  if (recordNo <= 0) return -43;
  if (skipped_tail_ > 0) {
    // A torn tail found by Open goes before anything is appended, so that
    // the new entry ends the file and chains back to the header.
    if (!fs_->SetFileSize(handle_, end_)) {
      fs_->GetLastError();
      return -nmbErrWriteFile;
    }
    skipped_tail_ = 0;
  }
  // The change's entries go straight after the pending ones; whatever
  // refuses the change takes them off again.
  const size_t before = pending_.size();
  std::vector<uint8_t>& out = pending_;
  auto entry = [&](uint8_t k, int32_t number, const void* payload, size_t n) {
    out.push_back(k);
    PutI32(out, number);
    const uint8_t* p = static_cast<const uint8_t*>(payload);
    if (n) out.insert(out.end(), p, p + n);
    PutI32(out, static_cast<int32_t>(kNmbRedoEntryHead + n));
  };
  size_t recBytes = kind == takInsert ? 0 : static_cast<size_t>(record_size_);
  entry(kind, recordNo, rec, recBytes);
  if (blobs) {
    for (const TNmbBlobData& b : *blobs) {
      if (b.FieldNo <= 0) continue;
      size_t n = b.IsWide ? b.WideData.size() * 2 : b.AnsiData.size();
      if (b.FieldNo > kNmbRedoMaxColumn || n > size_t(std::numeric_limits<int32_t>::max() - kNmbRedoEntryHead)) {
        pending_.resize(before);
        return -43;
      }
      if (b.IsWide) {
        // UTF-16LE on disk; the host is little-endian (NmbEndian.h).
        entry(takWideMemo, b.FieldNo, b.WideData.data(), n);
      } else {
        entry(takBlob, b.FieldNo, b.AnsiData.data(), n);
      }
    }
  }
  if (buffered_ && pending_.size() < kBatch) {
    position_ = end_ + static_cast<int64_t>(pending_.size());
    return 0;
  }
  int rc = WritePending();
  if (rc < 0) pending_.resize(before);  // the change this entry was for is not made
  position_ = end_ + static_cast<int64_t>(pending_.size());
  return rc;
}

int TNmbRedoLog::WritePending() {
  if (pending_.empty()) return 0;
  int64_t n = static_cast<int64_t>(pending_.size());
  // Entries go after the last whole one, wherever reading back has got to.
  if (fs_->FileWrite(handle_, pending_.data(), n, end_) != n) {
    fs_->GetLastError();
    // Whatever landed is cut off again; if that fails too, Open skips it.
    fs_->SetFileSize(handle_, end_);
    fs_->GetLastError();
    return -nmbErrWriteFile;
  }
  end_ += n;
  position_ = end_;
  pending_.clear();
  return 0;
}

int TNmbRedoLog::LogInsert(int32_t recordNo) { return Append(takInsert, recordNo, nullptr, nullptr); }

int TNmbRedoLog::LogUpdate(int32_t recordNo, const uint8_t* recBuffer, const TNmbBlobDataList& blobs) {
  return Append(takUpdate, recordNo, recBuffer, &blobs);
}

int TNmbRedoLog::LogDelete(int32_t recordNo, const uint8_t* recBuffer, const TNmbBlobDataList& blobs) {
  return Append(takDelete, recordNo, recBuffer, &blobs);
}

bool TNmbRedoLog::ReadPriorAction() {
  if (handle_ < 0) return false;
  if (!pending_.empty()) {
    int64_t at = position_;
    if (WritePending() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {fs_->ExpandFileName(name_)});
    position_ = at;
  }
  last_blobs_.clear();
  for (;;) {
    if (position_ <= kNmbRedoHeaderSize) {
      if (!last_blobs_.empty()) Damaged(position_, "blob entries without their record entry");
      return false;
    }
    uint8_t b[4], h[kNmbRedoEntryHead];
    if (position_ < kNmbRedoHeaderSize + kNmbRedoMinEntry || fs_->FileRead(handle_, b, 4, position_ - 4) != 4)
      Damaged(position_, "entry cut short");
    int64_t len = GetI32(b);
    int64_t start = position_ - kNmbRedoEntryTail - len;
    if (len < kNmbRedoEntryHead || start < kNmbRedoHeaderSize) Damaged(position_, "entry length outside the log");
    if (fs_->FileRead(handle_, h, kNmbRedoEntryHead, start) != kNmbRedoEntryHead) Damaged(start, "entry cut short");
    uint8_t kind = h[0];
    int32_t number = GetI32(h + 1);
    if (const char* why = CheckShape(kind, number, len, record_size_)) Damaged(start, why);
    int64_t n = len - kNmbRedoEntryHead;
    if (IsBlobKind(kind)) {
      TNmbBlobData d;
      d.FieldNo = number;
      d.IsWide = kind == takWideMemo;
      std::vector<uint8_t> payload(static_cast<size_t>(n));
      if (n && fs_->FileRead(handle_, payload.data(), n, start + kNmbRedoEntryHead) != n)
        Damaged(start, "entry cut short");
      if (d.IsWide) {
        d.WideData.resize(static_cast<size_t>(n / 2));
        if (n) std::memcpy(d.WideData.data(), payload.data(), static_cast<size_t>(n));
      } else {
        d.AnsiData.assign(payload.begin(), payload.end());
      }
      if (last_blobs_.size() < static_cast<size_t>(number)) last_blobs_.resize(static_cast<size_t>(number));
      last_blobs_[static_cast<size_t>(number - 1)] = std::move(d);
      position_ = start;
      continue;
    }
    if (kind == takInsert && !last_blobs_.empty()) Damaged(start, "blob entries after an insert entry");
    last_kind_ = static_cast<TNmbTableActionKind>(kind);
    last_record_no_ = number;
    last_record_.assign(static_cast<size_t>(n), 0);
    if (n && fs_->FileRead(handle_, last_record_.data(), n, start + kNmbRedoEntryHead) != n)
      Damaged(start, "entry cut short");
    position_ = start;
    return true;
  }
}

}  // namespace nmb
