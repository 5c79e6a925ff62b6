// Writing and reading the commit record of a transaction over several
// tables (layout in NmbCommitRecord.h).
//
// Sync contract: the record is written under a private name, synced when
// deep, renamed to its name and, when deep, its directory synced; so after
// NmbWriteCommitRecord returns 0 a kill (and with deep a power loss) keeps
// it, and before that nothing is there under its name.
#include "NmbCommitRecord.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "NmbEndian.h"
#include "NmbError.h"

namespace nmb {

namespace {

constexpr uint32_t kMagic = 0x434D424Eu;
constexpr uint32_t kVersion = 1;
constexpr int64_t kMaxRecordSize = 1 << 20;

}  // namespace

std::string NmbCommitRecordName(const std::string& dir, int64_t transactionId) {
  char name[40];
  std::snprintf(name, sizeof name, "txn-%016" PRIx64 ".nmbc", static_cast<uint64_t>(transactionId));
  return dir + name;
}

int NmbWriteCommitRecord(TkxFileSystem& fs, const std::string& path, const TNmbCommitRecord& record, bool deep) {
  std::vector<uint8_t> bytes;
  AppendLE<uint32_t>(bytes, kMagic);
  AppendLE<uint32_t>(bytes, kVersion);
  AppendLE<int64_t>(bytes, record.TransactionId);
  AppendLE<uint32_t>(bytes, static_cast<uint32_t>(record.Journals.size()));
  for (const std::string& j : record.Journals) {
    if (j.size() > 0xFFFF) return -nmbErrWriteFile;
    AppendLE<uint16_t>(bytes, static_cast<uint16_t>(j.size()));
    bytes.insert(bytes.end(), j.begin(), j.end());
  }
  AppendLE<uint32_t>(bytes, NmbFnv1a(bytes.data(), bytes.size()));
  const std::string temp = path + ".tmp";
  fs.DeleteFile(temp);  // a leftover of an earlier attempt with this id
  TkxHandle h = fs.CreateFile(temp);
  if (h < 0) {
    fs.GetLastError();
    return -nmbErrWriteFile;
  }
  const int64_t n = static_cast<int64_t>(bytes.size());
  bool ok = fs.FileWrite(h, bytes.data(), n, 0) == n && (!deep || fs.FileSync(h));
  ok = fs.CloseFile(h) && ok;
  ok = ok && fs.RenameFile(temp, path);
  if (ok && deep)
    if (auto* os = dynamic_cast<TkxOSFileSystem*>(&fs)) ok = os->SyncDirectory(path);
  fs.GetLastError();
  if (!ok) {
    fs.DeleteFile(temp);
    fs.DeleteFile(path);
    fs.GetLastError();
    return -nmbErrWriteFile;
  }
  return 0;
}

bool NmbReadCommitRecord(TkxFileSystem& fs, const std::string& path, TNmbCommitRecord& record) {
  record = TNmbCommitRecord();
  if (!fs.FileExists(path)) return false;
  TkxHandle h = fs.OpenFile(path, kxOpenRead | kxShareDenyNone);
  if (h < 0) {
    fs.GetLastError();
    return false;
  }
  int64_t size = fs.GetFileSize(h);
  std::vector<uint8_t> bytes;
  bool ok = size >= 24 && size <= kMaxRecordSize;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    ok = fs.FileRead(h, bytes.data(), size, 0) == size;
  }
  fs.CloseFile(h);
  fs.GetLastError();
  if (!ok) return false;
  const uint8_t* p = bytes.data();
  const size_t body = bytes.size() - 4;
  if (LoadLEAt<uint32_t>(p) != kMagic || LoadLEAt<uint32_t>(p + 4) != kVersion ||
      NmbFnv1a(p, body) != LoadLEAt<uint32_t>(p + body))
    return false;
  record.TransactionId = LoadLEAt<int64_t>(p + 8);
  uint32_t count = LoadLEAt<uint32_t>(p + 16);
  size_t at = 20;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 2 > body) return false;
    size_t n = LoadLEAt<uint16_t>(p + at);
    at += 2;
    if (at + n > body) return false;
    record.Journals.emplace_back(reinterpret_cast<const char*>(p + at), n);
    at += n;
  }
  return at == body;
}

bool NmbCommitRecordCommits(TkxFileSystem& fs, const std::string& path, int64_t transactionId,
                            const std::string& journal) {
  TNmbCommitRecord r;
  if (!NmbReadCommitRecord(fs, path, r) || r.TransactionId != transactionId) return false;
  return std::find(r.Journals.begin(), r.Journals.end(), journal) != r.Journals.end();
}

void NmbDropSpentCommitRecord(TkxFileSystem& fs, const std::string& path) {
  TNmbCommitRecord rec;
  if (NmbReadCommitRecord(fs, path, rec))
    for (const std::string& name : rec.Journals)
      if (fs.FileExists(name)) return;
  fs.DeleteFile(path);
  fs.GetLastError();
}

}  // namespace nmb
