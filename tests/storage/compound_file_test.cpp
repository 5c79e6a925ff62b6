#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>

#include "NmbError.h"
#include "NmbPageMan.h"
#include "compound_test_util.h"
#include "kxCompoundFile.h"
#include "kxCompoundFormat.h"
#include "kxMemFileSystem.h"

using namespace nmb;
using nmbtest::WaitForRelease;
namespace fs = std::filesystem;

namespace {

int32_t At32(const std::vector<uint8_t>& b, size_t off) {
  int32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
int64_t At64(const std::vector<uint8_t>& b, size_t off) {
  int64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + i / 8192) & 0xff);
  return v;
}

// A compound file in a memory file system.
class CompoundFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = std::make_shared<TkxMemFileSystem>("/db");
    TkxCompoundFileIntf::NewFile("/db/x.nmbd", 8192, mem_.get());
    cf_ = std::make_unique<TkxCompoundFileIntf>(mem_);
    cf_->Open("/db/x.nmbd", false, false);
  }
  void TearDown() override {
    if (cf_) cf_->Close();
  }

  void Put(const std::string& path, const std::vector<uint8_t>& data) {
    TkxHandle h = cf_->CreateFile(path);
    ASSERT_GE(h, 0) << cf_->LastErrorMessage();
    ASSERT_EQ(cf_->FileWrite(h, data.data(), static_cast<int64_t>(data.size()), 0), static_cast<int64_t>(data.size()));
    ASSERT_TRUE(cf_->CloseFile(h));
  }
  std::vector<uint8_t> Get(const std::string& path) {
    TkxHandle h = cf_->OpenFile(path, kxOpenRead);
    if (h < 0) return {};
    std::vector<uint8_t> out(static_cast<size_t>(cf_->GetFileSize(h)));
    EXPECT_EQ(cf_->FileRead(h, out.data(), static_cast<int64_t>(out.size()), 0), static_cast<int64_t>(out.size()));
    cf_->CloseFile(h);
    return out;
  }
  void Reopen() {
    cf_->Close();
    cf_ = std::make_unique<TkxCompoundFileIntf>(mem_);
    cf_->Open("/db/x.nmbd", false, false);
  }
  int Check() {
    if (cf_) cf_->Close();
    std::vector<std::string> findings;
    TkxCompoundFileIntf checker(mem_);
    checker.SetFileName("/db/x.nmbd");
    int n = checker.PerformCheck(
        [&](void*, const std::string& f, const std::string& m) { findings.push_back(f + ": " + m); }, nullptr);
    for (const std::string& s : findings) ADD_FAILURE() << s;
    cf_ = std::make_unique<TkxCompoundFileIntf>(mem_);
    cf_->Open("/db/x.nmbd", false, false);
    return n;
  }
  std::vector<uint8_t> Host() { return mem_->Contents("/db/x.nmbd"); }

  std::shared_ptr<TkxMemFileSystem> mem_;
  std::unique_ptr<TkxCompoundFileIntf> cf_;
};

}  // namespace

TEST_F(CompoundFileTest, NewFileHasTheExactLayout) {
  cf_->Close();
  std::vector<uint8_t> b = Host();
  ASSERT_EQ(b.size(), 16384u);
  const uint8_t magic[4] = {0x81, 0x75, 0xE4, 0x39};
  EXPECT_EQ(std::memcmp(b.data(), magic, 4), 0);
  EXPECT_EQ(At32(b, 4), 1);
  EXPECT_EQ(At32(b, 8), 8192);
  EXPECT_EQ(At32(b, 12), 2);
  EXPECT_EQ(At32(b, 16), 109);
  EXPECT_EQ(static_cast<uint32_t>(At32(b, 20)), 0x80000000u);
  EXPECT_EQ(At32(b, 24), 0);
  for (size_t i = 28; i < 1024; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(At32(b, 1024), -1);
  EXPECT_EQ(At32(b, 1028), -1);
  EXPECT_EQ(b[8192], 0);               // free entry: empty name
  EXPECT_EQ(At64(b, 8192 + 81), 0);    // size
  EXPECT_EQ(At32(b, 8192 + 105), -1);  // no tiles
  EXPECT_TRUE(TkxCompoundFileIntf::IsCompoundFile("/db/x.nmbd", mem_.get()));
  cf_.reset();
  EXPECT_EQ(Check(), 0);
}

TEST_F(CompoundFileTest, StoredFileEntryAndChainLayout) {
  std::vector<uint8_t> data = Pattern(20000, 1);  // three tiles
  Put("/points.nmbt", data);
  cf_->Close();
  std::vector<uint8_t> b = Host();
  ASSERT_EQ(b.size(), 5u * 8192);
  EXPECT_EQ(At32(b, 12), 5);
  EXPECT_GT(At32(b, 24), 0);  // the writer raised the change counter
  // The root's first entry names the file, its size and its first tile.
  const size_t e = 8192;
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + e), "points.nmbt");
  EXPECT_EQ(b[e + 80], 0);
  EXPECT_EQ(At64(b, e + 81), 20000);
  int32_t t = At32(b, e + 105);
  ASSERT_EQ(t, 2);
  // The chain 2 -> 3 -> 4 -> end holds the bytes in order.
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(t, 2 + k);
    size_t n = std::min<size_t>(8192, 20000 - k * 8192);
    EXPECT_EQ(std::memcmp(b.data() + t * 8192, data.data() + k * 8192, n), 0);
    t = At32(b, 1024 + 4 * t);
  }
  EXPECT_EQ(t, -1);
  cf_.reset();
  EXPECT_EQ(Check(), 0);
}

TEST_F(CompoundFileTest, PutGetRemoveReputCompressKeepContents) {
  std::vector<uint8_t> a = Pattern(3 * 8192 + 17, 1), b = Pattern(5 * 8192, 2), c = Pattern(100, 3);
  ASSERT_TRUE(cf_->CreateDir("/sub"));
  Put("/a.bin", a);
  Put("/sub/b.bin", b);
  Put("/c.bin", c);
  EXPECT_EQ(Get("/A.BIN"), a);  // names ignore case
  EXPECT_EQ(Get("sub/b.bin"), b);
  ASSERT_TRUE(cf_->DeleteFile("/a.bin"));
  EXPECT_TRUE(Get("/a.bin").empty());
  EXPECT_GT(cf_->FreePagesCount(), 0);  // a's tiles are free, c's keep the end
  std::vector<uint8_t> a2 = Pattern(2 * 8192 + 5, 4);
  Put("/a.bin", a2);  // re-put reuses free tiles
  EXPECT_EQ(Get("/a.bin"), a2);
  EXPECT_EQ(Get("/c.bin"), c);
  EXPECT_EQ(Check(), 0);
  int32_t before = cf_->PageCount();
  cf_->Compress();
  EXPECT_LE(cf_->PageCount(), before);
  EXPECT_EQ(cf_->FreePagesCount(), 0);
  EXPECT_EQ(Get("/a.bin"), a2);
  EXPECT_EQ(Get("/sub/b.bin"), b);
  EXPECT_EQ(Get("/c.bin"), c);
  EXPECT_FALSE(mem_->Contents("/db/x.bak.nmbd").empty());
  EXPECT_EQ(Check(), 0);
}

// The name and the open mode belong to the open host file: changing them on
// an open object is refused and changes nothing. Before, Open() on an open
// object took the new name over before refusing, and a Compress() after it
// replaced that other file with a copy of this one.
TEST_F(CompoundFileTest, NameAndModeCannotChangeWhileOpen) {
  Put("/mine", Pattern(20000, 1));
  TkxCompoundFileIntf::NewFile("/db/other.nmbd", 8192, mem_.get());
  const std::vector<uint8_t> other = mem_->Contents("/db/other.nmbd");
  const std::function<void()> refused[] = {
      [&] { cf_->Open("/db/other.nmbd", true, true); },
      [&] { cf_->Open(); },
      [&] { cf_->SetFileName("/db/other.nmbd"); },
      [&] { cf_->SetReadOnly(true); },
      [&] { cf_->SetSharedAccess(false); },
      [&] { cf_->SetExclusive(true); },
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    try {
      refused[i]();
      ADD_FAILURE() << "case " << i << " was not refused";
    } catch (const EkxCompoundFile& e) {
      EXPECT_STREQ(e.what(), "Compound file is already open.") << i;
    }
    EXPECT_EQ(cf_->FileName(), "/db/x.nmbd") << i;
    EXPECT_FALSE(cf_->ReadOnly()) << i;
    EXPECT_TRUE(cf_->SharedAccess()) << i;
  }
  // Still open as before: it writes, and Compress works on its own file.
  Put("/more", Pattern(100, 2));
  cf_->Compress();
  EXPECT_EQ(Get("/mine"), Pattern(20000, 1));
  EXPECT_EQ(Get("/more"), Pattern(100, 2));
  EXPECT_EQ(mem_->Contents("/db/other.nmbd"), other);
  EXPECT_TRUE(mem_->Contents("/db/other.bak.nmbd").empty());

  // While closed the mode is free to change; shared access is the default
  // and the inverse of exclusive.
  TkxCompoundFileIntf closed(mem_);
  EXPECT_TRUE(closed.SharedAccess());
  closed.SetSharedAccess(false);
  EXPECT_TRUE(closed.Exclusive());
  closed.SetExclusive(false);
  EXPECT_TRUE(closed.SharedAccess());
}

TEST_F(CompoundFileTest, TruncatingTheLastFileShortensTheHost) {
  Put("/first", Pattern(2 * 8192, 1));
  Put("/last", Pattern(3 * 8192, 2));
  Reopen();
  EXPECT_EQ(Host().size(), 7u * 8192);
  TkxHandle h = cf_->OpenFile("/first", kxOpenReadWrite);
  ASSERT_TRUE(cf_->SetFileSize(h, 100));  // middle: only the free list grows
  cf_->CloseFile(h);
  cf_->Idle();
  EXPECT_EQ(Host().size(), 7u * 8192);
  EXPECT_EQ(cf_->FreePagesCount(), 1);
  h = cf_->OpenFile("/last", kxOpenReadWrite);
  ASSERT_TRUE(cf_->SetFileSize(h, 10));
  cf_->CloseFile(h);
  cf_->Idle();
  // Tiles 5 and 6 went; tile 3 stays on the free list inside the file.
  EXPECT_EQ(Host().size(), 5u * 8192);
  EXPECT_EQ(cf_->FreePagesCount(), 1);
  std::vector<uint8_t> first = Pattern(2 * 8192, 1);
  first.resize(100);
  EXPECT_EQ(Get("/first"), first) << cf_->LastErrorMessage();
  // Growing again shows zeros, not the old bytes.
  h = cf_->OpenFile("/last", kxOpenReadWrite);
  ASSERT_TRUE(cf_->SetFileSize(h, 9000));
  cf_->CloseFile(h);
  std::vector<uint8_t> grown = Get("/last");
  ASSERT_EQ(grown.size(), 9000u);
  for (size_t i = 10; i < grown.size(); ++i) ASSERT_EQ(grown[i], 0) << i;
  EXPECT_EQ(Check(), 0);
}

TEST_F(CompoundFileTest, DirectoryOperationsAndTheirErrors) {
  struct Case {
    const char* what;
    std::function<bool()> op;
    int error;
  };
  Put("/t.nmbt", Pattern(10, 1));
  Put("/u.nmbt", Pattern(10, 2));
  ASSERT_TRUE(cf_->CreateDir("/d"));
  TkxHandle open = cf_->OpenFile("/u.nmbt", kxOpenRead);
  std::string longName(80, 'n');
  std::vector<Case> cases = {
      {"name of 80 bytes", [&] { return cf_->CreateFile("/" + longName) >= 0; }, kxErrInvalidName},
      {"rename onto existing", [&] { return cf_->RenameFile("/t.nmbt", "/u.nmbt"); }, kxErrAlreadyExists},
      {"rename across directories", [&] { return cf_->RenameFile("/t.nmbt", "/d/t.nmbt"); }, kxErrNotSameDevice},
      {"delete an open file", [&] { return cf_->DeleteFile("/u.nmbt"); }, kxErrSharingViolation},
      {"create in a missing directory", [&] { return cf_->CreateFile("/nope/x") >= 0; }, kxErrPathNotFound},
      {"create an existing directory", [&] { return cf_->CreateDir("/d"); }, kxErrAlreadyExists},
      {"open a missing file", [&] { return cf_->OpenFile("/missing", kxOpenRead) >= 0; }, kxErrFileNotFound},
      {"a file as a directory", [&] { return cf_->CreateFile("/t.nmbt/x") >= 0; }, kxErrPathNotFound},
  };
  for (const Case& c : cases) {
    cf_->GetLastError();
    EXPECT_FALSE(c.op()) << c.what;
    EXPECT_EQ(cf_->GetLastError(), c.error) << c.what;
  }
  cf_->CloseFile(open);
  std::string name79(79, 'n');
  EXPECT_GE(cf_->CreateFile("/" + name79), 0);
  EXPECT_TRUE(cf_->RenameFile("/t.nmbt", "/T2.nmbt"));
  EXPECT_TRUE(cf_->FileExists("/t2.NMBT"));
  EXPECT_FALSE(cf_->FileExists("/t.nmbt"));
  Put("/d/in", Pattern(10, 3));
  EXPECT_FALSE(cf_->RemoveDir("/d"));  // not empty
  EXPECT_TRUE(cf_->DeleteFile("/d/in"));
  EXPECT_TRUE(cf_->RemoveDir("/d"));
  EXPECT_FALSE(cf_->DirectoryExists("/d"));
  // The listing shows the files with their sizes.
  TkxFindFileRec rec;
  ASSERT_TRUE(cf_->FindFirstFile("/*.nmbt", 0, rec));
  std::vector<std::string> names;
  do names.push_back(rec.Name + ":" + std::to_string(rec.Size));
  while (cf_->FindNextFile(rec));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"T2.nmbt:10", "u.nmbt:10"}));
  cf_.reset();
  EXPECT_EQ(Check(), 0);
}

TEST_F(CompoundFileTest, FailedWriteLeavesEarlierContentsReadable) {
  std::vector<uint8_t> v1 = Pattern(2 * 8192 + 3, 1);
  Put("/f", v1);
  Reopen();
  struct Fault {
    const char* what;
    std::function<void()> arm;
  };
  std::vector<Fault> faults = {
      {"failed write", [&] { mem_->InjectWriteFault(mfFailWrite); }},
      {"short write", [&] { mem_->InjectWriteFault(mfShortWrite); }},
      {"full disk", [&] { mem_->SetDiskLimit(static_cast<int64_t>(Host().size())); }},
      {"failure at the allocation table", [&] { mem_->InjectWriteFault(mfFailWrite, 3); }},
  };
  for (const Fault& f : faults) {
    TkxHandle h = cf_->OpenFile("/f", kxOpenReadWrite);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> v2 = Pattern(6 * 8192, 9);
    f.arm();
    // Appending leaves the old bytes where they are; the new tiles, the
    // table and the entry follow in that order.
    bool ok = cf_->FileWrite(h, v2.data(), static_cast<int64_t>(v2.size()), static_cast<int64_t>(v1.size())) > 0;
    ok = cf_->CloseFile(h) && ok;  // commits: the fault fires here
    EXPECT_FALSE(ok) << f.what;
    mem_->SetDiskLimit(-1);
    mem_->InjectWriteFault(mfNone);
    EXPECT_EQ(Get("/f"), v1) << f.what;
    Reopen();
    EXPECT_EQ(Get("/f"), v1) << f.what;
  }
}

TEST_F(CompoundFileTest, DamagedHostFilesAreReportedNotFollowed) {
  Put("/a", Pattern(3 * 8192, 1));
  Put("/sub", Pattern(10, 2));
  cf_->Close();
  cf_.reset();
  const std::vector<uint8_t> good = Host();
  auto with32 = [&](size_t off, int32_t v) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool opens;  // the header is fine; the damage shows on use
  };
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 3 * 8192);
  std::vector<uint8_t> brokenName = good;
  std::memset(brokenName.data() + 8192, 'x', 80);
  std::vector<Case> cases = {
      {"wrong magic", with32(0, 0x12345678), false},
      {"newer version", with32(4, 2), false},
      {"tile count beyond the host", with32(12, 1000), false},
      {"tile count below 2", with32(12, 1), false},
      {"root size not a multiple of 109", with32(16, 110), false},
      {"free list past the end", with32(20, 77), false},
      {"truncated host", truncated, false},
      {"chain loops", with32(1024 + 4 * 4, 2), true},
      {"chain past the end", with32(1024 + 4 * 3, 999), true},
      {"broken name", brokenName, true},
      {"negative size", with32(8192 + 81 + 4, -1), true},
  };
  for (const Case& c : cases) {
    mem_->SetContents("/db/x.nmbd", c.bytes);
    TkxCompoundFileIntf cf(mem_);
    if (!c.opens) {
      EXPECT_THROW(cf.Open("/db/x.nmbd", false, false), EkxCompoundFile) << c.what;
    } else {
      ASSERT_NO_THROW(cf.Open("/db/x.nmbd", false, false)) << c.what;
      std::vector<uint8_t> buf(4 * 8192);
      TkxHandle h = cf.OpenFile("/a", kxOpenRead);
      if (h >= 0) {
        EXPECT_LT(cf.FileRead(h, buf.data(), static_cast<int64_t>(buf.size()), 0), 0) << c.what;
        cf.CloseFile(h);
      }
      EXPECT_TRUE(cf.Damaged()) << c.what;
      EXPECT_NE(cf.LastErrorMessage().find("damaged"), std::string::npos) << c.what;
      EXPECT_LT(cf.CreateFile("/new"), 0) << c.what;  // no writes into a damaged file
      cf.Close();
      EXPECT_EQ(mem_->Contents("/db/x.nmbd"), c.bytes) << c.what;
    }
    int findings = 0;
    TkxCompoundFileIntf checker(mem_);
    checker.SetFileName("/db/x.nmbd");
    checker.PerformCheck([&](void*, const std::string&, const std::string&) { ++findings; }, nullptr);
    EXPECT_GT(findings, 0) << c.what;
  }
}

TEST(CompoundFileOSTest, SharedPerProcessAndModeConflicts) {
  fs::path dir = fs::temp_directory_path() / ("kxcf_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string name = (dir / "db.nmbd").string();
  TkxCompoundFileIntf::NewFile(name);
  {
    TkxCompoundFileIntf a, b, c;
    a.Open(name, false, false);
    // A second client through another path spelling of the same inode shares it.
    b.Open((dir / "." / "db.nmbd").string(), false, false);
    TkxHandle h = a.CreateFile("/t");
    ASSERT_GE(h, 0);
    ASSERT_EQ(a.FileWrite(h, "abc", 3, 0), 3);
    a.CloseFile(h);
    EXPECT_TRUE(b.FileExists("/t"));
    try {
      c.Open(name, true, false);
      ADD_FAILURE() << "opened in another mode";
    } catch (const ENmbEngine& e) {
      EXPECT_EQ(e.Code(), nmbErrFileInUse);
    }
    // Client write locks exclude each other.
    ASSERT_TRUE(a.BeginWrite());
    EXPECT_FALSE(b.BeginRead());
    EXPECT_EQ(b.GetLastError(), kxErrSharingViolation);
    a.EndWrite();
    EXPECT_TRUE(b.BeginRead());
    b.EndRead();
    b.Idle();
    EXPECT_EQ(b.PhysicalLock(), pltNone);
  }
  EXPECT_FALSE(TkxCompoundFileIntf::IsCompoundFile((dir / "plain").string()) && fs::exists(dir / "plain"));
  fs::remove_all(dir);
}

// ---- large reads ------------------------------------------------------------
//
// Reads of several tiles take the uncached tiles straight from the host file,
// in one read per run of consecutive host tiles; cached tiles, partial tiles
// and tiles not committed yet come from the tile cache.

namespace {

constexpr int64_t kTile = 8192;

// Reads [pos, pos + count) with one FileRead into a buffer with guard bytes
// behind it; checks the result against `expect` and that the guard is intact.
void ExpectRead(TkxCompoundFileIntf& cf, TkxHandle h, const std::vector<uint8_t>& expect, int64_t pos, int64_t count,
                const std::string& what) {
  constexpr size_t kGuard = 64;
  std::vector<uint8_t> buf(static_cast<size_t>(count) + kGuard, 0xA5);
  int64_t want = std::clamp<int64_t>(static_cast<int64_t>(expect.size()) - pos, 0, count);
  ASSERT_EQ(cf.FileRead(h, buf.data(), count, pos), want) << what << ": " << cf.LastErrorMessage();
  ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + want, expect.begin() + std::min<int64_t>(pos, expect.size())))
      << what;
  for (size_t i = static_cast<size_t>(want); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << what << " byte " << i;
}

}  // namespace

TEST_F(CompoundFileTest, LargeReadsReturnTheWrittenBytes) {
  // "/a" is built in rounds interleaved with "/b", so its chain jumps on the
  // host every few tiles: reads must split into several host reads.
  std::vector<uint8_t> a = Pattern(40 * kTile + 1234, 5), b = Pattern(6 * 2 * kTile, 6);
  TkxHandle ha = cf_->CreateFile("/a"), hb = cf_->CreateFile("/b");
  ASSERT_GE(ha, 0);
  ASSERT_GE(hb, 0);
  for (int64_t round = 0, pa = 0, pb = 0; pa < static_cast<int64_t>(a.size()); ++round) {
    int64_t na = std::min<int64_t>(7 * kTile, static_cast<int64_t>(a.size()) - pa);
    ASSERT_EQ(cf_->FileWrite(ha, a.data() + pa, na, pa), na);
    pa += na;
    if (pb < static_cast<int64_t>(b.size())) {
      ASSERT_EQ(cf_->FileWrite(hb, b.data() + pb, 2 * kTile, pb), 2 * kTile);
      pb += 2 * kTile;
    }
    cf_->Idle();  // commits: both files take their new tiles now
  }
  ASSERT_TRUE(cf_->CloseFile(ha));
  ASSERT_TRUE(cf_->CloseFile(hb));
  Reopen();
  int jumps = 0, tiles = 0;
  for (int32_t t = cf_->GetFirstPageNo("/a"); t >= 0 && tiles < 100; ++tiles) {
    int32_t next = cf_->GetSuccessorPage(t);
    jumps += next >= 0 && next != t + 1;
    t = next;
  }
  ASSERT_EQ(tiles, 41);
  ASSERT_GE(jumps, 3);

  const int64_t size = static_cast<int64_t>(a.size());
  struct Case {
    const char* what;
    int64_t pos, count;
  };
  const std::vector<Case> cases = {
      {"whole file", 0, size},
      {"whole file, larger buffer", 0, size + 5 * kTile},
      {"unaligned start and end", 5000, 20 * kTile + 333},
      {"aligned tiles in the middle", 3 * kTile, 17 * kTile},
      {"two tiles exactly", 9 * kTile, 2 * kTile},
      {"crossing the end of the file", size - 3 * kTile - 7, 10 * kTile},
      {"ending in the last partial tile", 30 * kTile + 1, size - 30 * kTile - 2},
      {"small read inside one tile", 12 * kTile + 100, 500},
      {"small read across a tile border", 13 * kTile - 10, 20},
      {"at the end", size, 4 * kTile},
      {"past the end", size + kTile, 4 * kTile},
  };
  TkxHandle h = cf_->OpenFile("/a", kxOpenRead);
  ASSERT_GE(h, 0);
  for (const Case& c : cases) ExpectRead(*cf_, h, a, c.pos, c.count, c.what);
  // The same reads again with some tiles now in the cache.
  for (const Case& c : cases) ExpectRead(*cf_, h, a, c.pos, c.count, std::string(c.what) + " (cached)");
  cf_->CloseFile(h);
  EXPECT_EQ(Get("/b"), b);
}

TEST_F(CompoundFileTest, LargeReadServesModifiedTilesFromTheCache) {
  std::vector<uint8_t> expect = Pattern(30 * kTile + 500, 7);
  Put("/f", expect);
  Reopen();
  const std::vector<uint8_t> hostBefore = Host();
  const int32_t first = cf_->GetFirstPageNo("/f");
  ASSERT_GT(first, 0);
  // The client write lock keeps the background thread from committing, so
  // the changes below stay modified tiles in the cache only.
  ASSERT_TRUE(cf_->BeginWrite());
  TkxHandle h = cf_->OpenFile("/f", kxOpenReadWrite);
  ASSERT_GE(h, 0);
  auto patch = [&](int64_t pos, int64_t n, uint8_t v) {
    std::vector<uint8_t> p(static_cast<size_t>(n), v);
    ASSERT_EQ(cf_->FileWrite(h, p.data(), n, pos), n);
    if (pos + n > static_cast<int64_t>(expect.size())) expect.resize(static_cast<size_t>(pos + n));
    std::copy(p.begin(), p.end(), expect.begin() + pos);
  };
  patch(3 * kTile + 100, 50, 0x11);          // part of one tile
  patch(5 * kTile, 2 * kTile, 0x22);         // two whole tiles
  patch(17 * kTile + kTile - 1, 2, 0x33);    // across a tile border
  patch(29 * kTile, kTile, 0x44);            // the last whole tile
  patch(30 * kTile + 500, 2 * kTile, 0x55);  // grows the file: tiles without host tiles yet
  std::vector<uint8_t> small(100);
  ASSERT_EQ(cf_->FileRead(h, small.data(), 100, 10 * kTile), 100);  // an unmodified cached tile
  // Nothing reached the host file yet.
  EXPECT_EQ(Host(), hostBefore);
  ExpectRead(*cf_, h, expect, 0, static_cast<int64_t>(expect.size()), "whole file");
  ExpectRead(*cf_, h, expect, 4 * kTile, 14 * kTile, "uncached run between modified tiles");
  ExpectRead(*cf_, h, expect, 28 * kTile + 3, 5 * kTile, "into the grown part and past the end");
  cf_->EndWrite();
  ASSERT_TRUE(cf_->CloseFile(h));
  cf_->Idle();
  EXPECT_EQ(Get("/f"), expect);
  Reopen();
  EXPECT_EQ(Get("/f"), expect);
  EXPECT_EQ(Check(), 0);
}

TEST_F(CompoundFileTest, DamageMetByALargeReadIsReported) {
  const std::vector<uint8_t> data = Pattern(24 * kTile, 8);
  Put("/a", data);
  Put("/z", Pattern(3 * kTile, 9));
  cf_->Close();
  cf_.reset();
  const std::vector<uint8_t> good = Host();
  const int32_t first = At32(good, 8192 + 105);
  ASSERT_EQ(first, 2);
  auto with32 = [](std::vector<uint8_t> b, size_t off, int32_t v) {
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  const size_t mid = static_cast<size_t>(first + 12);  // a tile in the middle of "/a"
  struct Case {
    const char* what;
    // The host file as another process leaves it while "/a" is open here.
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<uint8_t> raised = with32(good, 24, At32(good, 24) + 1);  // change counter
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>((mid + 1) * kTile + 100));
  const std::vector<Case> cases = {
      {"chain entry outside the file", with32(raised, 1024 + 4 * mid, 100000), "points outside the file"},
      {"chain loops back", with32(raised, 1024 + 4 * mid, first + 3), "loops"},
      {"chain entry on tile 0", with32(raised, 1024 + 4 * mid, 0), "points outside the file"},
      {"host cut inside the file", cut, "truncated"},
  };
  for (const Case& c : cases) {
    mem_->SetContents("/db/x.nmbd", good);
    TkxCompoundFileIntf cf(mem_);
    cf.Open("/db/x.nmbd", false, false);
    TkxHandle h = cf.OpenFile("/a", kxOpenRead);
    ASSERT_GE(h, 0) << c.what;
    ExpectRead(cf, h, data, 0, 3 * kTile, std::string(c.what) + ": before the damage");
    cf.Idle();  // no physical lock: the next read looks at the host file again
    mem_->SetContents("/db/x.nmbd", c.bytes);
    std::vector<uint8_t> buf(data.size() + 64, 0xA5);
    EXPECT_EQ(cf.FileRead(h, buf.data(), static_cast<int64_t>(data.size()), 0), -1) << c.what;
    EXPECT_TRUE(cf.Damaged()) << c.what;
    EXPECT_NE(cf.LastErrorMessage().find("damaged"), std::string::npos) << c.what << ": " << cf.LastErrorMessage();
    EXPECT_NE(cf.LastErrorMessage().find(c.message), std::string::npos) << c.what << ": " << cf.LastErrorMessage();
    for (size_t i = data.size(); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << c.what;
    EXPECT_LT(cf.CreateFile("/new"), 0) << c.what;  // a damaged file takes no writes
    cf.CloseFile(h);
    cf.Close();
    EXPECT_EQ(mem_->Contents("/db/x.nmbd"), c.bytes) << c.what;
  }
}

TEST_F(CompoundFileTest, FailingHostReadInALargeReadIsReported) {
  const std::vector<uint8_t> data = Pattern(12 * kTile, 10);
  Put("/a", data);
  Reopen();
  TkxHandle h = cf_->OpenFile("/a", kxOpenRead);
  ASSERT_GE(h, 0);
  ExpectRead(*cf_, h, data, kTile, 100, "small read, cached");
  // Holding the read lock keeps the physical lock, so the fault hits the
  // data reads only.
  ASSERT_TRUE(cf_->BeginRead());
  mem_->SetReadFault(true);
  std::vector<uint8_t> buf(data.size());
  EXPECT_EQ(cf_->FileRead(h, buf.data(), static_cast<int64_t>(buf.size()), 0), -1);
  EXPECT_EQ(cf_->GetLastError(), kxErrIo);
  EXPECT_FALSE(cf_->Damaged());  // a failing read is not damage
  // Small reads of cached tiles still work from the cache.
  ExpectRead(*cf_, h, data, kTile + 10, 50, "small read, cached, during the fault");
  mem_->SetReadFault(false);
  cf_->EndRead();
  ExpectRead(*cf_, h, data, 0, static_cast<int64_t>(data.size()), "after the fault");
  cf_->CloseFile(h);
}

// ---- damage, failed commits and sharing ---------------------------------------

namespace {

void Poke32(std::vector<uint8_t>& b, size_t off, int32_t v) { std::memcpy(b.data() + off, &v, 4); }

}  // namespace

TEST_F(CompoundFileTest, DamageFoundOnReloadRefusesEveryLaterOperation) {
  Put("/a", Pattern(100, 1));
  Put("/b", Pattern(100, 2));
  cf_->Idle();
  ASSERT_EQ(cf_->PhysicalLock(), pltNone);
  const std::vector<uint8_t> good = Host();
  struct Case {
    const char* what;
    size_t off;
    int32_t value;
  };
  // Each written by "another process", with the change counter raised.
  const std::vector<Case> cases = {
      {"tile count beyond the host", 12, 3000},
      {"allocation table chain outside the file", 1024, 999},
      {"free list head outside the file", 20, 500},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    Poke32(bad, c.off, c.value);
    Poke32(bad, 24, At32(good, 24) + 7);
    mem_->SetContents("/db/x.nmbd", bad);
    EXPECT_FALSE(cf_->BeginRead()) << c.what;
    EXPECT_NE(cf_->LastErrorMessage().find("damaged"), std::string::npos) << c.what;
    EXPECT_EQ(cf_->PhysicalLock(), pltNone) << c.what;  // the lock went back
    EXPECT_TRUE(cf_->Damaged()) << c.what;
    // Refused at once, not served from the cache or the bad header.
    EXPECT_FALSE(cf_->BeginRead()) << c.what;
    EXPECT_FALSE(cf_->BeginWrite()) << c.what;
    EXPECT_EQ(cf_->PageCount(), -1) << c.what;
    EXPECT_EQ(cf_->GetSuccessorPage(2900), kxcf::kEndOfChain) << c.what;
    EXPECT_FALSE(cf_->FileExists("/a")) << c.what;
    EXPECT_LT(cf_->OpenFile("/a", kxOpenRead), 0) << c.what;
    EXPECT_LT(cf_->CreateFile("/c"), 0) << c.what;
    EXPECT_EQ(cf_->GetLastError(), kxErrIo) << c.what;
    cf_->Close();
    EXPECT_EQ(Host(), bad) << c.what;  // nothing written into it
    mem_->SetContents("/db/x.nmbd", good);
    cf_ = std::make_unique<TkxCompoundFileIntf>(mem_);
    cf_->Open("/db/x.nmbd", false, false);
    EXPECT_EQ(Get("/b"), Pattern(100, 2)) << c.what;
    cf_->Idle();  // no lock held: the next lock checks the counter
  }
  // A tile number out of range is a bad argument and damages nothing.
  EXPECT_EQ(cf_->GetSuccessorPage(2900), kxcf::kEndOfChain);
  EXPECT_FALSE(cf_->Damaged());
  EXPECT_EQ(Get("/a"), Pattern(100, 1));
}

TEST_F(CompoundFileTest, FailedCommitOfReportedWritesStaysReported) {
  const std::vector<uint8_t> old = Pattern(100, 1), fresh = Pattern(100, 2);
  struct Case {
    const char* what;
    bool background;  // the 50 ms thread commits, else Idle()
  };
  for (const Case& c : {Case{"background commit", true}, Case{"Idle commit", false}}) {
    Put("/t", old);
    cf_->Idle();
    TkxHandle h = cf_->OpenFile("/t", kxOpenReadWrite);
    ASSERT_GE(h, 0);
    mem_->InjectWriteFault(mfFailWrite);
    ASSERT_EQ(cf_->FileWrite(h, fresh.data(), 100, 0), 100) << c.what;  // cached, not committed yet
    if (c.background) {
      ASSERT_TRUE(WaitForRelease(*cf_)) << c.what;
    }
    EXPECT_THROW(cf_->Idle(), EkxCompoundFile) << c.what;
    mem_->InjectWriteFault(mfNone);
    EXPECT_THROW(cf_->Idle(), EkxCompoundFile) << c.what;  // sticky, not a one-off
    // Writes are refused with a clear error; nothing claims success.
    EXPECT_EQ(cf_->FileWrite(h, fresh.data(), 100, 0), -1) << c.what;
    EXPECT_EQ(cf_->GetLastError(), kxErrIo) << c.what;
    EXPECT_NE(cf_->LastErrorMessage().find("failed commit"), std::string::npos) << c.what;
    EXPECT_FALSE(cf_->BeginWrite()) << c.what;
    EXPECT_LT(cf_->CreateFile("/other"), 0) << c.what;
    // Reads show what the host holds.
    std::vector<uint8_t> back(100);
    EXPECT_EQ(cf_->FileRead(h, back.data(), 100, 0), 100) << c.what;
    EXPECT_EQ(back, old) << c.what;
    cf_->CloseFile(h);
    EXPECT_THROW(cf_->Close(), EkxCompoundFile) << c.what;
    // Reopening starts afresh.
    cf_ = std::make_unique<TkxCompoundFileIntf>(mem_);
    cf_->Open("/db/x.nmbd", false, false);
    EXPECT_EQ(Get("/t"), old) << c.what;
    Put("/t", fresh);
    EXPECT_NO_THROW(cf_->Idle()) << c.what;
    EXPECT_EQ(Get("/t"), fresh) << c.what;
  }
}

// A write that fails part-way drops the changes earlier writes of the same
// write lock reported as done; that loss stays reported like a failed commit.
TEST_F(CompoundFileTest, FailedWriteDroppingEarlierWritesStaysReported) {
  const std::vector<uint8_t> old = Pattern(100, 1), fresh = Pattern(100, 2), more = Pattern(100, 3);
  Put("/t", old);
  cf_->Idle();
  ASSERT_TRUE(cf_->BeginWrite());  // keeps the background thread from committing
  TkxHandle h = cf_->OpenFile("/t", kxOpenReadWrite);
  ASSERT_GE(h, 0);
  ASSERT_EQ(cf_->FileWrite(h, fresh.data(), 100, 0), 100);  // cached, reported as done
  mem_->InjectWriteFault(mfFailWrite);
  // Starting a new tile commits the cached ones first, which fails.
  EXPECT_EQ(cf_->FileWrite(h, more.data(), 100, 8192), -1);
  mem_->InjectWriteFault(mfNone);
  EXPECT_EQ(cf_->FileWrite(h, more.data(), 100, 0), -1);
  EXPECT_NE(cf_->LastErrorMessage().find("earlier changes were dropped"), std::string::npos) << cf_->LastErrorMessage();
  EXPECT_THROW(cf_->Idle(), EkxCompoundFile);
  cf_->EndWrite();
  cf_->CloseFile(h);
  EXPECT_THROW(cf_->Close(), EkxCompoundFile);
  cf_ = std::make_unique<TkxCompoundFileIntf>(mem_);
  cf_->Open("/db/x.nmbd", false, false);
  EXPECT_EQ(Get("/t"), old);
}

TEST_F(CompoundFileTest, WildcardsAreNoPartOfStoredNames) {
  const std::vector<uint8_t> data = Pattern(20000, 1);
  Put("/points.nmbt", data);
  ASSERT_TRUE(cf_->CreateDir("/d"));
  struct Case {
    const char* what;
    std::function<bool()> op;
  };
  const std::vector<Case> cases = {
      {"create *new", [&] { return cf_->CreateFile("/*new.nmbt") >= 0; }},
      {"create a?b", [&] { return cf_->CreateFile("/a?b") >= 0; }},
      {"create in *", [&] { return cf_->CreateFile("/*/x") >= 0; }},
      {"open *", [&] { return cf_->OpenFile("/*", kxOpenRead) >= 0; }},
      {"open ?oints.nmbt", [&] { return cf_->OpenFile("/?oints.nmbt", kxOpenRead) >= 0; }},
      {"delete *zzz", [&] { return cf_->DeleteFile("/*zzz"); }},
      {"remove directory *", [&] { return cf_->RemoveDir("/*"); }},
      {"create directory *d", [&] { return cf_->CreateDir("/*d"); }},
      {"rename * away", [&] { return cf_->RenameFile("/*", "/moved"); }},
      {"rename to *", [&] { return cf_->RenameFile("/points.nmbt", "/*p"); }},
      {"first page of *", [&] { return cf_->GetFirstPageNo("/*") != kxcf::kNoTile; }},
  };
  for (const Case& c : cases) {
    cf_->GetLastError();
    EXPECT_FALSE(c.op()) << c.what;
    EXPECT_EQ(cf_->GetLastError(), kxErrInvalidName) << c.what;
  }
  EXPECT_FALSE(cf_->FileExists("/*whatever"));
  EXPECT_FALSE(cf_->DirectoryExists("/*"));
  EXPECT_EQ(Get("/points.nmbt"), data);
  EXPECT_TRUE(cf_->DirectoryExists("/d"));
  // Masks keep their wildcards.
  TkxFindFileRec rec;
  ASSERT_TRUE(cf_->FindFirstFile("/*.nmbt", 0, rec));
  EXPECT_EQ(rec.Name, "points.nmbt");
  EXPECT_FALSE(cf_->FindNextFile(rec));
  EXPECT_TRUE(cf_->RemoveDir("/d"));  // the empty-directory check still works
  cf_.reset();
  EXPECT_EQ(Check(), 0);
}

TEST(CompoundFileSharingTest, OpenAndCloseRaceOnOneHostFile) {
  auto mem = std::make_shared<TkxMemFileSystem>("/");
  TkxCompoundFileIntf::NewFile("/db.nmbd", 8192, mem.get());
  {
    TkxCompoundFileIntf cf(mem);
    cf.Open("/db.nmbd", false, false);
    TkxHandle h = cf.CreateFile("/keep");
    ASSERT_GE(h, 0);
    cf.CloseFile(h);
    cf.Close();
  }
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  // Bounded by iterations and by time: the window is narrow, so many rounds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  auto loop = [&] {
    for (int i = 0; i < 20000 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
      TkxCompoundFileIntf cf(mem);
      try {
        cf.Open("/db.nmbd", false, false);
        // A client that joined a dying implementation finds its host closed.
        if (!cf.FileExists("/keep")) {
          ++failures;
          stop = true;
        }
        cf.Close();
      } catch (const std::exception&) {
        ++failures;
        stop = true;
      }
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::thread t1(loop), t2(loop);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

namespace {

// Counts the reads of the host file.
class TCountingFs : public TkxMemFileSystem {
 public:
  using TkxMemFileSystem::TkxMemFileSystem;
  int64_t FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) override {
    ++reads;
    return TkxMemFileSystem::FileRead(h, buffer, count, position);
  }
  std::atomic<int> reads{0};
};

// Probes, at the first write into the compress copy "x.tmp.nmbd", whether
// another process could take the write lock of the original: after a pause
// long enough for the background thread to give up a lock nobody needs.
class TCompressProbeFs : public TkxMemFileSystem {
 public:
  using TkxMemFileSystem::TkxMemFileSystem;
  TkxHandle OpenFile(const std::string& path, int mode) override {
    TkxHandle h = TkxMemFileSystem::OpenFile(path, mode);
    if (path.find(".tmp.") != std::string::npos) tmp_handle = h;
    return h;
  }
  int64_t FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) override {
    if (h == tmp_handle && !probed) {
      probed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      TkxHandle other = TkxMemFileSystem::OpenFile("/db/x.nmbd", kxOpenReadWrite | kxShareDenyNone);
      other_could_write = LockFile(other, true, kxcf::kLockStart + kxcf::kLockCount, kxcf::kLockStart);
      TkxMemFileSystem::CloseFile(other);  // drops its locks
    }
    return TkxMemFileSystem::FileWrite(h, buffer, count, position);
  }
  TkxHandle tmp_handle = -1;
  bool probed = false;
  bool other_could_write = false;
};

}  // namespace

TEST(CompoundFileCacheTest, OwnWriteDoesNotReloadTheCache) {
  auto mem = std::make_shared<TCountingFs>("/");
  TkxCompoundFileIntf::NewFile("/db.nmbd", 8192, mem.get());
  TkxCompoundFileIntf cf(mem);
  cf.Open("/db.nmbd", false, false);
  std::vector<uint8_t> d = Pattern(8192 * 4, 1);
  TkxHandle h = cf.CreateFile("/f");
  ASSERT_GE(h, 0);
  ASSERT_EQ(cf.FileWrite(h, d.data(), static_cast<int64_t>(d.size()), 0), static_cast<int64_t>(d.size()));
  cf.Idle();
  uint8_t b[100];
  for (int round = 0; round < 3; ++round) {
    uint8_t c = static_cast<uint8_t>(round);
    ASSERT_EQ(cf.FileWrite(h, &c, 1, 8192 * 2), 1);
    cf.Idle();
    ASSERT_EQ(cf.PhysicalLock(), pltNone);
    int before = mem->reads;
    // The tiles are cached; only the change counter is read.
    ASSERT_EQ(cf.FileRead(h, b, 100, 8192 * 2), 100);
    EXPECT_EQ(b[0], c);
    EXPECT_EQ(mem->reads - before, 1) << "round " << round;
    cf.Idle();
  }
  cf.CloseFile(h);
  cf.Close();
}

TEST_F(CompoundFileTest, CloseReportsAFailedCommitWhileOthersStay) {
  const std::vector<uint8_t> old = Pattern(3 * 8192, 1), fresh = Pattern(3 * 8192, 2);
  Put("/t", old);
  cf_->Idle();
  TkxCompoundFileIntf other(mem_);
  other.Open("/db/x.nmbd", false, false);
  TkxHandle h = other.OpenFile("/t", kxOpenReadWrite);
  ASSERT_GE(h, 0);
  ASSERT_EQ(other.FileWrite(h, fresh.data(), static_cast<int64_t>(fresh.size()), 0),
            static_cast<int64_t>(fresh.size()));
  mem_->InjectWriteFault(mfFailWrite);
  EXPECT_THROW(other.Close(), EkxCompoundFile);  // its open file commits and fails
  mem_->InjectWriteFault(mfNone);
  EXPECT_FALSE(other.IsOpen());
  // The remaining client sees what the host holds and can still write.
  EXPECT_EQ(Get("/t"), old);
  Put("/t", fresh);
  EXPECT_EQ(Get("/t"), fresh);
  cf_.reset();
  EXPECT_EQ(Check(), 0);
}

TEST(CompoundFileCompressTest, CopyRunsUnderTheReadLock) {
  auto mem = std::make_shared<TCompressProbeFs>("/db");
  TkxCompoundFileIntf::NewFile("/db/x.nmbd", 8192, mem.get());
  TkxCompoundFileIntf cf(mem);
  cf.Open("/db/x.nmbd", false, false);
  for (int i = 0; i < 3; ++i) {
    TkxHandle h = cf.CreateFile("/f" + std::to_string(i));
    ASSERT_GE(h, 0);
    std::vector<uint8_t> d = Pattern(9000, i);
    ASSERT_EQ(cf.FileWrite(h, d.data(), 9000, 0), 9000);
    cf.CloseFile(h);
  }
  cf.Idle();
  cf.Compress();
  ASSERT_TRUE(mem->probed);
  EXPECT_FALSE(mem->other_could_write);
  TkxHandle h = cf.OpenFile("/f2", kxOpenRead);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> back(9000);
  EXPECT_EQ(cf.FileRead(h, back.data(), 9000, 0), 9000);
  EXPECT_EQ(back, Pattern(9000, 2));
  cf.CloseFile(h);
  cf.Close();
}

TEST_F(CompoundFileTest, CompressThatCannotCloseKeepsTheOriginalOpen) {
  const std::vector<uint8_t> old = Pattern(3 * 8192, 1);
  Put("/a", old);
  cf_->Idle();
  // A background commit fails, so closing the original reports it.
  TkxHandle h = cf_->OpenFile("/a", kxOpenReadWrite);
  ASSERT_GE(h, 0);
  mem_->InjectWriteFault(mfFailWrite);
  ASSERT_EQ(cf_->FileWrite(h, "lost", 4, 0), 4);
  ASSERT_TRUE(WaitForRelease(*cf_));
  mem_->InjectWriteFault(mfNone);
  cf_->CloseFile(h);
  const std::vector<uint8_t> before = Host();
  EXPECT_THROW(cf_->Compress(), EkxCompoundFile);
  EXPECT_FALSE(mem_->FileExists("/db/x.tmp.nmbd"));
  EXPECT_TRUE(cf_->IsOpen());
  EXPECT_EQ(Get("/a"), old);
  EXPECT_EQ(Host(), before);
  Put("/b", Pattern(10, 2));  // reopened afresh: writable again
  EXPECT_EQ(Get("/b"), Pattern(10, 2));
}

TEST(CompoundFileCompressTest, HostSystemFileIsCompressedInPlace) {
  fs::path dir = fs::temp_directory_path() / ("kxcfc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string name = (dir / "db.nmbd").string();
  TkxCompoundFileIntf::NewFile(name);
  {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    for (const char* n : {"/a", "/b"}) {
      TkxHandle h = cf.CreateFile(n);
      ASSERT_GE(h, 0);
      std::vector<uint8_t> d = Pattern(3 * 8192, n[1]);
      ASSERT_EQ(cf.FileWrite(h, d.data(), static_cast<int64_t>(d.size()), 0), static_cast<int64_t>(d.size()));
      cf.CloseFile(h);
    }
    ASSERT_TRUE(cf.DeleteFile("/a"));
    cf.Compress();
    EXPECT_EQ(cf.FreePagesCount(), 0);
    EXPECT_EQ(cf.PageCount(), 5);
    TkxHandle h = cf.OpenFile("/b", kxOpenRead);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> back(3 * 8192);
    EXPECT_EQ(cf.FileRead(h, back.data(), static_cast<int64_t>(back.size()), 0), static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, Pattern(3 * 8192, 'b'));
    cf.CloseFile(h);
  }
  EXPECT_FALSE(fs::exists(dir / "db.tmp.nmbd"));
  EXPECT_TRUE(fs::exists(dir / "db.bak.nmbd"));
  fs::remove_all(dir);
}

TEST_F(CompoundFileTest, ChainsThroughTheTableOrTheRootAreDamage) {
  Put("/a", Pattern(100, 1));  // tile 2
  Put("/b", Pattern(100, 2));  // tile 3
  cf_->Close();
  cf_.reset();
  const std::vector<uint8_t> good = Host();
  ASSERT_EQ(At32(good, 8192 + 105), 2);
  ASSERT_EQ(At32(good, 8192 + 109 + 105), 3);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> craft;
    const char* victim;  // the stored file whose chain is bad
  };
  const std::vector<Case> cases = {
      {"file on the root directory's tile", [](std::vector<uint8_t>& b) { Poke32(b, 8192 + 105, 1); }, "/a"},
      {"file on an allocation table tile",
       [](std::vector<uint8_t>& b) {
         Poke32(b, 1024, 3);  // the table continues in tile 3, /b's tile
         Poke32(b, 1024 + 4 * 3, -1);
       },
       "/b"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.craft(bad);
    mem_->SetContents("/db/x.nmbd", bad);
    TkxCompoundFileIntf cf(mem_);
    ASSERT_NO_THROW(cf.Open("/db/x.nmbd", false, false)) << c.what;
    EXPECT_LT(cf.OpenFile(c.victim, kxOpenReadWrite), 0) << c.what;
    EXPECT_TRUE(cf.Damaged()) << c.what;
    EXPECT_NE(cf.LastErrorMessage().find("damaged"), std::string::npos) << c.what;
    EXPECT_LT(cf.CreateFile(c.victim), 0) << c.what;
    cf.Close();
    EXPECT_EQ(mem_->Contents("/db/x.nmbd"), bad) << c.what;
  }
  mem_->SetContents("/db/x.nmbd", good);
}

// Deleting a file in the middle puts its tiles on an empty free list: the
// last freed tile then holds the value that also means "empty list" (and,
// elsewhere, "unlinked tile"). Growing a file afterwards must reuse those
// tiles, larger or smaller than what was freed, and leave a healthy file.
TEST_F(CompoundFileTest, DeleteInTheMiddleThenGrowReusesTheFreedTiles) {
  struct Case {
    const char* what;
    size_t size;
    int freeAfter;  // tiles left on the free list after /C
  };
  const Case cases[] = {
      {"larger than freed", 30000, 0},
      {"as large as freed", 3 * 8192, 0},
      {"smaller than freed", 10000, 1},
  };
  for (const Case& c : cases) {
    cf_->Close();
    TkxCompoundFileIntf::NewFile("/db/x.nmbd", 8192, mem_.get());
    cf_ = std::make_unique<TkxCompoundFileIntf>(mem_);
    cf_->Open("/db/x.nmbd", false, false);
    Put("/A", Pattern(20000, 1));
    Put("/B", Pattern(20000, 2));
    ASSERT_TRUE(cf_->DeleteFile("/A")) << c.what;
    ASSERT_EQ(cf_->FreePagesCount(), 3) << c.what;
    Put("/C", Pattern(c.size, 3));
    EXPECT_EQ(cf_->FreePagesCount(), c.freeAfter) << c.what;
    EXPECT_EQ(Get("/C"), Pattern(c.size, 3)) << c.what;
    Reopen();
    EXPECT_EQ(Get("/C"), Pattern(c.size, 3)) << c.what;
    EXPECT_EQ(Get("/B"), Pattern(20000, 2)) << c.what;
    EXPECT_FALSE(cf_->FileExists("/A")) << c.what;
    EXPECT_EQ(Check(), 0) << c.what;
    // What is left of the free list is used up next, then the host grows.
    Put("/D", Pattern(50000, 4));
    EXPECT_EQ(cf_->FreePagesCount(), 0) << c.what;
    Reopen();
    EXPECT_EQ(Get("/D"), Pattern(50000, 4)) << c.what;
    EXPECT_EQ(Get("/C"), Pattern(c.size, 3)) << c.what;
    EXPECT_EQ(Check(), 0) << c.what;
  }
}

// A stored file or subdirectory whose first tile is that of a directory
// above it: a listing would descend forever and a write would overwrite the
// directory. Both are damage, and every tree walk stops.
TEST_F(CompoundFileTest, ChainOfAnAncestorDirectoryIsDamage) {
  ASSERT_TRUE(cf_->CreateDir("/d"));
  ASSERT_TRUE(cf_->CreateDir("/d/e"));
  Put("/d/e/f", Pattern(10, 1));
  Put("/d/g", Pattern(10, 2));
  const int32_t dTile = cf_->GetFirstPageNo("/d");
  ASSERT_GE(dTile, 2);
  cf_->Close();
  cf_.reset();
  const std::vector<uint8_t> good = Host();
  const size_t dEntries = static_cast<size_t>(dTile) * 8192;
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(good.data() + dEntries)), "e");
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(good.data() + dEntries + 109)), "g");
  struct Case {
    const char* what;
    size_t entry;       // of the bad entry in /d
    const char* probe;  // a path through the bad entry
    bool isDir;
  };
  const Case cases[] = {
      {"subdirectory on its parent's chain", dEntries, "/d/e/*", true},
      {"file on its directory's chain", dEntries + 109, "/d/g", false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    Poke32(bad, c.entry + 105, dTile);
    int64_t dSize = 2 * 109;
    std::memcpy(bad.data() + c.entry + 81, &dSize, 8);
    mem_->SetContents("/db/x.nmbd", bad);
    {
      TkxCompoundFileIntf cf(mem_);
      cf.Open("/db/x.nmbd", false, false);
      if (c.isDir) {
        TkxFindFileRec rec;
        EXPECT_FALSE(cf.FindFirstFile(c.probe, kxAttrDirectory, rec)) << c.what;
      } else {
        EXPECT_LT(cf.OpenFile(c.probe, kxOpenReadWrite), 0) << c.what;
      }
      EXPECT_TRUE(cf.Damaged()) << c.what;
      EXPECT_NE(cf.LastErrorMessage().find("damaged"), std::string::npos) << c.what;
      cf.Close();
    }
    {
      // Copying the tree (what compress does) stops with the damage.
      TkxCompoundFileIntf cf(mem_);
      cf.Open("/db/x.nmbd", false, false);
      TkxCompoundFileIntf::NewFile("/db/copy.nmbd", 8192, mem_.get());
      TkxCompoundFileIntf copy(mem_);
      copy.Open("/db/copy.nmbd", false, true);
      EXPECT_THROW(kxCopyTree(cf, "/", copy, "/"), EkxCompoundFile) << c.what;
      copy.Close();
      cf.Close();
    }
    std::vector<std::string> findings;
    TkxCompoundFileIntf checker(mem_);
    checker.SetFileName("/db/x.nmbd");
    EXPECT_GT(
        checker.PerformCheck(
            [&](void*, const std::string& f, const std::string& m) { findings.push_back(f + ": " + m); }, nullptr),
        0)
        << c.what;
    EXPECT_EQ(mem_->Contents("/db/x.nmbd"), bad) << c.what;
  }
  mem_->SetContents("/db/x.nmbd", good);
}

// The check reports every successor that is neither -1 nor a tile a chain
// can continue with, each value the engine itself refuses.
TEST_F(CompoundFileTest, CheckReportsEverySuccessorTheEngineRefuses) {
  Put("/a", Pattern(3 * 8192, 1));  // tiles 2, 3, 4
  cf_->Close();
  cf_.reset();
  const std::vector<uint8_t> good = Host();
  ASSERT_EQ(At32(good, 1024 + 4 * 2), 3);
  struct Case {
    const char* what;
    size_t tile;
    int32_t value;
  };
  const Case cases[] = {
      {"negative other than -1", 2, -7},
      {"tile 0", 2, 0},
      {"past the end", 3, 1000},
      {"0x80000000 inside a file's chain", 4, static_cast<int32_t>(0x80000000u)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    Poke32(bad, 1024 + 4 * c.tile, c.value);
    mem_->SetContents("/db/x.nmbd", bad);
    std::vector<std::string> findings;
    TkxCompoundFileIntf checker(mem_);
    checker.SetFileName("/db/x.nmbd");
    EXPECT_GT(
        checker.PerformCheck(
            [&](void*, const std::string& f, const std::string& m) { findings.push_back(f + ": " + m); }, nullptr),
        0)
        << c.what;
    bool named = false;
    for (const std::string& f : findings)
      named = named || f.find("tile " + std::to_string(c.tile)) != std::string::npos ||
              f.find("Tile " + std::to_string(c.tile)) != std::string::npos;
    EXPECT_TRUE(named) << c.what;
    // The engine refuses the same value, and export says why.
    TkxCompoundFileIntf cf(mem_);
    cf.Open("/db/x.nmbd", false, false);
    try {
      cf.ExportFile("/a", "/db/out.bin");
      ADD_FAILURE() << c.what << ": exported a damaged file";
    } catch (const EkxCompoundFile& e) {
      EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << c.what << ": " << e.what();
    }
    cf.Close();
  }
  mem_->SetContents("/db/x.nmbd", good);
}

// The change counter is raised by every writer and wraps past 0x7fffffff.
TEST_F(CompoundFileTest, ChangeCounterWrapsAround) {
  cf_->Close();
  cf_.reset();
  std::vector<uint8_t> b = Host();
  Poke32(b, 24, 0x7fffffff);
  mem_->SetContents("/db/x.nmbd", b);
  cf_ = std::make_unique<TkxCompoundFileIntf>(mem_);
  cf_->Open("/db/x.nmbd", false, false);
  Put("/a", Pattern(10, 1));
  cf_->Idle();
  EXPECT_EQ(static_cast<uint32_t>(At32(Host(), 24)), 0x80000000u);
  Put("/b", Pattern(10, 2));
  cf_->Idle();
  EXPECT_EQ(static_cast<uint32_t>(At32(Host(), 24)), 0x80000001u);
  Reopen();
  EXPECT_EQ(Get("/a"), Pattern(10, 1));
}
