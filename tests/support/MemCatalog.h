// Catalog tests on the in-memory file system: a file system whose process
// dies at a chosen change, a catalog over it, and helpers to fill and read
// tables through their text values.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NmbCatalog.h"
#include "NmbRecordValues.h"
#include "NmbServices.h"
#include "kxMemFileSystem.h"

namespace nmbtest {

// An in-memory file system whose process dies at a chosen change of a file
// (create, write, size, delete or rename): that change and every later one
// fail, and the files stay as they are.
class TDyingFs : public nmb::TkxMemFileSystem {
 public:
  using nmb::TkxMemFileSystem::TkxMemFileSystem;
  // Dies at the k-th change from now on (k = 0: the next one).
  void DieAtChange(int k) { die_at_ = changes_ + k; }
  bool Dead() const { return dead_; }
  nmb::TkxHandle CreateFile(const std::string& p) override {
    return Step() ? TkxMemFileSystem::CreateFile(p) : Refuse(nmb::kxInvalidHandle);
  }
  int64_t FileWrite(nmb::TkxHandle h, const void* b, int64_t n, int64_t pos) override {
    return Step() ? TkxMemFileSystem::FileWrite(h, b, n, pos) : Refuse(int64_t(-1));
  }
  bool SetFileSize(nmb::TkxHandle h, int64_t size) override {
    return Step() ? TkxMemFileSystem::SetFileSize(h, size) : Refuse(false);
  }
  bool DeleteFile(const std::string& p) override { return Step() ? TkxMemFileSystem::DeleteFile(p) : Refuse(false); }
  bool RenameFile(const std::string& a, const std::string& b) override {
    return Step() ? TkxMemFileSystem::RenameFile(a, b) : Refuse(false);
  }

 private:
  bool Step() {
    if (!dead_ && die_at_ >= 0 && changes_++ >= die_at_) dead_ = true;
    return !dead_;
  }
  template <class R>
  R Refuse(R r) {
    SetLastError(nmb::kxErrIo);
    return r;
  }
  int die_at_ = -1;
  int changes_ = 0;
  bool dead_ = false;
};

// A catalog on the in-memory directory database "/db", without lock files.
class MemSession {
 public:
  MemSession(std::shared_ptr<nmb::TkxFileSystem> fs, int16_t hdl) : sv_(hdl), cat_(hdl, sv_) {
    sv_.OSFileSystem = sv_.DataFileSystem = fs;
    fs->ForcePath(sv_.PrivateDir());
    cat_.SetLocation("/db");
    cat_.Open();
  }
  nmb::TNmbCatalog& Cat() { return cat_; }
  nmb::TNmbServices& Services() { return sv_; }
  nmb::TNmbLastError& Err() { return sv_.LastError; }

 private:
  nmb::TNmbServices sv_;
  nmb::TNmbCatalog cat_;
};

// The names of the files in "/db".
inline std::set<std::string> MemFiles(nmb::TkxMemFileSystem& fs) {
  std::set<std::string> names;
  nmb::TkxFindFileRec f;
  for (bool ok = fs.FindFirstFile("/db/*", 0, f); ok; ok = fs.FindNextFile(f)) names.insert(f.Name);
  fs.FindFileClose(f);
  return names;
}

// The files of "/db" as they are now, as a process that ends here leaves them.
inline std::shared_ptr<nmb::TkxMemFileSystem> MemCopy(nmb::TkxMemFileSystem& fs) {
  auto after = std::make_shared<nmb::TkxMemFileSystem>("/db");
  after->ForcePath("/db");
  for (const std::string& f : MemFiles(fs)) after->SetContents("/db/" + f, fs.Contents("/db/" + f));
  return after;
}

// Appends a record with these texts for columns 1 on (column 0 is the
// record id InitRecord draws); the record number, or a failure.
inline void Append(nmb::TNmbBaseTable& t, const std::vector<std::optional<std::string>>& values) {
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  ASSERT_GE(t.InitRecord(rec.data(), true), 0);
  nmb::TNmbPendingBlobs blobs;
  for (size_t c = 0; c < values.size(); ++c)
    nmb::NmbSetFieldText(t, rec.data(), static_cast<int>(c + 1), values[c], blobs);
  ASSERT_GT(t.AppendRecord(rec.data(), blobs), 0);
}

// Every record as its column texts joined by "|", sorted.
inline std::vector<std::string> Rows(nmb::TNmbBaseTable& t) {
  std::vector<std::string> rows;
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
    EXPECT_GE(t.ReadRecord(n, rec.data()), 0);
    std::string row;
    for (int c = 0; c < t.Schema().Columns.GetCount(); ++c) {
      if (c) row += '|';
      row += nmb::NmbGetFieldText(t, rec.data(), c).value_or("NULL");
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The findings of severity 1 or more of a table's check, one a line.
inline std::string Severe(nmb::TNmbBaseTable& t) {
  std::string out;
  t.Check([&](const nmb::TNmbCheckRow& r) {
    if (r.Severity >= 1) out += r.ObjectName + ": " + r.Description + "\n";
  });
  return out;
}

}  // namespace nmbtest
