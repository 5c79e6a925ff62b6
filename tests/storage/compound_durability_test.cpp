// What reaches the disk, and in which order: syncs of compound commits, the
// order of a deep-flush commit, a process killed in the middle of a write,
// and changes made by two processes one after the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "NmbPageMan.h"
#include "TempDir.h"
#include "kxCompoundFile.h"
#include "kxMemFileSystem.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 151 + seed * 11 + i / 8192) & 0xff);
  return v;
}

bool Put(TkxCompoundFileIntf& cf, const std::string& path, const std::vector<uint8_t>& data) {
  TkxHandle h = cf.CreateFile(path);
  if (h < 0) return false;
  bool ok = cf.FileWrite(h, data.data(), static_cast<int64_t>(data.size()), 0) == static_cast<int64_t>(data.size());
  return cf.CloseFile(h) && ok;
}

std::vector<uint8_t> Get(TkxCompoundFileIntf& cf, const std::string& path) {
  TkxHandle h = cf.OpenFile(path, kxOpenRead);
  if (h < 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(cf.GetFileSize(h)));
  if (cf.FileRead(h, out.data(), static_cast<int64_t>(out.size()), 0) != static_cast<int64_t>(out.size())) out.clear();
  cf.CloseFile(h);
  return out;
}

std::vector<std::string> CheckFindings(std::shared_ptr<TkxFileSystem> host, const std::string& name) {
  std::vector<std::string> findings;
  TkxCompoundFileIntf checker(std::move(host));
  checker.SetFileName(name);
  checker.PerformCheck([&](void*, const std::string& f, const std::string& m) { findings.push_back(f + ": " + m); },
                       nullptr);
  return findings;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

// Runs `body` in a child process; true when it exited with status 0.
template <typename F>
bool InChild(F&& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body() ? 0 : 1;
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Records, in order, the tile of every write to the host file and every sync.
class TRecordingFs : public TkxMemFileSystem {
 public:
  using TkxMemFileSystem::TkxMemFileSystem;
  int64_t FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) override {
    int64_t n = TkxMemFileSystem::FileWrite(h, buffer, count, position);
    if (recording) events.push_back(position / 8192);
    return n;
  }
  bool FileSync(TkxHandle h) override {
    if (recording) events.push_back(kSync);
    return TkxMemFileSystem::FileSync(h);
  }
  static constexpr int64_t kSync = -1;
  bool recording = false;
  std::vector<int64_t> events;  // tile written, or kSync
};

}  // namespace

// A compound commit through the page manager's UpdateDir is on the disk when
// UpdateDir returns: a power loss right after it keeps the flushed pages. A
// new compound file is on the disk when NewFile returns.
TEST(CompoundDurabilityTest, UpdateDirSurvivesAPowerLoss) {
  auto mem = std::make_shared<TkxMemFileSystem>("/");
  TkxCompoundFileIntf::NewFile("/x.nmbd", 8192, mem.get());
  mem->SimulatePowerLoss();
  auto cf = std::make_shared<TkxCompoundFileIntf>(mem);
  ASSERT_NO_THROW(cf->Open("/x.nmbd", false, false));
  TNmbPageManager& pm = TNmbPageManager::Instance();
  pm.RegisterClient(1, 1024);
  {
    TNmbClientStorage c(pm, nullptr, 1, cf.get());
    c.SetFileName("/t.nmbt");
    c.SetPageSize(4096);
    c.NewStorage();
    for (int page = 0; page < 5; ++page) c.NewPage(page)->WriteInt32(8, 1000 + page);
    c.Flush();
    c.UpdateDir();
    c.Close();
  }
  pm.UnregisterClient(1, 1024);
  mem->SimulatePowerLoss();  // the background commit and the close came later
  cf->Close();
  mem->SimulatePowerLoss();
  TkxCompoundFileIntf back(mem);
  ASSERT_NO_THROW(back.Open("/x.nmbd", true, false));
  std::vector<uint8_t> t = Get(back, "/t.nmbt");
  ASSERT_EQ(t.size(), 3u * 8192);
  for (int page = 0; page < 5; ++page) {
    int32_t v;
    std::memcpy(&v, t.data() + page * 4096 + 8, 4);
    EXPECT_EQ(v, 1000 + page) << page;
  }
  back.Close();
  EXPECT_EQ(Joined(CheckFindings(mem, "/x.nmbd")), "");
}

// With deep flush the host file is synced between every two kinds of write
// of a commit (data tiles, allocation table, directory entries) and at its
// end, so that the order of the writes is also their order after a power
// loss. Exercised on a growth into freed tiles and on a delete.
TEST(CompoundDurabilityTest, DeepFlushSyncsBetweenDataTableAndEntries) {
  auto rec = std::make_shared<TRecordingFs>("/");
  TkxCompoundFileIntf::NewFile("/x.nmbd", 8192, rec.get());
  TkxCompoundFileIntf cf(rec);
  cf.Open("/x.nmbd", false, false);
  ASSERT_TRUE(Put(cf, "/A", Pattern(20000, 1)));
  ASSERT_TRUE(Put(cf, "/B", Pattern(20000, 2)));
  ASSERT_TRUE(cf.DeleteFile("/A"));
  cf.Sync();
  cf.SetDeepFlush(true);
  ASSERT_TRUE(cf.DeepFlush());

  auto classify = [&](int64_t tile, const std::vector<int32_t>& data) {
    if (tile == 0) return 'T';  // header and allocation table
    if (tile == 1) return 'D';  // root directory
    return std::find(data.begin(), data.end(), tile) != data.end() ? 'F' : '?';
  };
  auto chainOf = [&](const std::string& path) {
    std::vector<int32_t> chain;
    for (int32_t t = cf.GetFirstPageNo(path); t >= 0; t = cf.GetSuccessorPage(t)) chain.push_back(t);
    return chain;
  };
  auto expectOrdered = [&](const std::vector<int32_t>& data, const char* what) {
    std::string seq;
    for (int64_t e : rec->events) seq += e == TRecordingFs::kSync ? '|' : classify(e, data);
    SCOPED_TRACE(std::string(what) + ": " + seq);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.find('?'), std::string::npos);
    EXPECT_EQ(seq.back(), '|');
    for (size_t i = 1; i < seq.size(); ++i)
      if (seq[i] != '|' && seq[i - 1] != '|') {
        EXPECT_EQ(seq[i], seq[i - 1]) << "no sync before write " << i;
      }
  };

  rec->events.clear();
  rec->recording = true;
  ASSERT_TRUE(Put(cf, "/C", Pattern(30000, 3)));
  cf.Sync();
  rec->recording = false;
  std::vector<int32_t> freedB = chainOf("/B");
  expectOrdered(chainOf("/C"), "growth into freed tiles");

  rec->events.clear();
  rec->recording = true;
  ASSERT_TRUE(cf.DeleteFile("/B"));
  cf.Sync();
  rec->recording = false;
  expectOrdered(freedB, "delete");
  EXPECT_EQ(Get(cf, "/C"), Pattern(30000, 3));
  cf.Close();
  EXPECT_EQ(Joined(CheckFindings(rec, "/x.nmbd")), "");
}

// Delete in the middle in one process, then grow another file in a second
// process, then go on in the first: the free list written by one process is
// read correctly by the other.
TEST(CompoundDurabilityTest, DeleteInOneProcessGrowInAnother) {
  nmbtest::TempDir dir;
  const std::string name = dir / "db.nmbd";
  TkxCompoundFileIntf::NewFile(name);
  {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    ASSERT_TRUE(Put(cf, "/A", Pattern(20000, 1)));
    ASSERT_TRUE(Put(cf, "/B", Pattern(20000, 2)));
    ASSERT_TRUE(cf.DeleteFile("/A"));
    cf.Close();
  }
  ASSERT_TRUE(InChild([&] {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    bool ok = Put(cf, "/C", Pattern(30000, 3));
    cf.Close();
    return ok;
  }));
  TkxCompoundFileIntf cf;
  cf.Open(name, false, false);
  EXPECT_EQ(Get(cf, "/C"), Pattern(30000, 3));
  EXPECT_EQ(Get(cf, "/B"), Pattern(20000, 2));
  ASSERT_TRUE(cf.DeleteFile("/C"));  // in the middle again, in this process
  cf.Close();
  ASSERT_TRUE(InChild([&] {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    bool ok = Put(cf, "/D", Pattern(10000, 4)) && Put(cf, "/E", Pattern(40000, 5));
    cf.Close();
    return ok;
  }));
  cf.Open(name, true, false);
  EXPECT_EQ(Get(cf, "/D"), Pattern(10000, 4));
  EXPECT_EQ(Get(cf, "/E"), Pattern(40000, 5));
  EXPECT_EQ(Get(cf, "/B"), Pattern(20000, 2));
  cf.Close();
  EXPECT_EQ(Joined(CheckFindings(nullptr, name)), "");
}

// A process killed (SIGKILL) in the middle of a large put leaves data tiles
// past the tile count of the header. The check reports them, the next write
// open cuts them off, and the files committed before stay intact.
TEST(CompoundDurabilityTest, KilledDuringALargePutIsReportedAndReclaimed) {
  nmbtest::TempDir dir;
  const std::string name = dir / "db.nmbd";
  bool sawExtraTiles = false;
  for (int attempt = 0; attempt < 5 && !sawExtraTiles; ++attempt) {
    TkxCompoundFileIntf::NewFile(name);
    {
      TkxCompoundFileIntf cf;
      cf.Open(name, false, false);
      ASSERT_TRUE(Put(cf, "/small", Pattern(12345, 1)));
      cf.Close();
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      TkxCompoundFileIntf cf;
      cf.Open(name, false, false);
      TkxHandle h = cf.CreateFile("/big");
      std::vector<uint8_t> chunk = Pattern(1 << 20, 2);
      for (int64_t pos = 0; h >= 0 && pos < (int64_t(1) << 30); pos += int64_t(chunk.size()))
        cf.FileWrite(h, chunk.data(), static_cast<int64_t>(chunk.size()), pos);
      ::_exit(3);
    }
    ASSERT_GT(pid, 0);
    // Kill it while it writes, past its first commits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      const auto size = fs::file_size(name, ec);
      if (!ec && static_cast<int64_t>(size) > (int64_t(40) << 20) + attempt * (int64_t(3) << 20)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<uint8_t> header(16);
    {
      std::ifstream in(name, std::ios::binary);
      in.read(reinterpret_cast<char*>(header.data()), 16);
    }
    int32_t count;
    std::memcpy(&count, header.data() + 12, 4);
    const int64_t hostSize = static_cast<int64_t>(fs::file_size(name));
    std::vector<std::string> findings = CheckFindings(nullptr, name);
    if (hostSize > int64_t(count) * 8192) {
      sawExtraTiles = true;
      // A kill after the table tiles and before tile 0 also leaves /big's
      // chain linked on into the tiles past the count.
      ASSERT_GE(findings.size(), 1u);
      ASSERT_LE(findings.size(), 2u) << Joined(findings);
      EXPECT_NE(findings[0].find("longer than its " + std::to_string(count) + " tiles"), std::string::npos)
          << findings[0];
      if (findings.size() == 2) {
        long long tile = -1, next = -1;
        ASSERT_EQ(std::sscanf(findings[1].c_str(), "<FAT>: Tile %lld has the successor %lld", &tile, &next), 2)
            << findings[1];
        EXPECT_GE(next, count) << findings[1];
      }
    }
    {
      TkxCompoundFileIntf cf;
      cf.Open(name, false, false);
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(name)), int64_t(count) * 8192);
      EXPECT_EQ(Get(cf, "/small"), Pattern(12345, 1));
      ASSERT_TRUE(Put(cf, "/after", Pattern(50000, 3)));
      cf.Close();
    }
    // A kill between the table write and the entry write of one commit
    // leaves /big's chain longer than its entry's size: reported, harmless
    // to every other file, and the only finding allowed here (a link past
    // the tile count was ended when the tail was cut off).
    findings = CheckFindings(nullptr, name);
    if (!findings.empty()) {
      ASSERT_EQ(findings.size(), 1u) << Joined(findings);
      long long dirSize = -1, fatSize = -1;
      ASSERT_EQ(std::sscanf(findings[0].c_str(), "/big: File size is different for directory (%lld) and FAT (%lld).",
                            &dirSize, &fatSize),
                2)
          << findings[0];
      EXPECT_GT(fatSize, dirSize) << findings[0];
    }
    TkxCompoundFileIntf cf;
    cf.Open(name, true, false);
    EXPECT_EQ(Get(cf, "/after"), Pattern(50000, 3));
    cf.Close();
  }
  EXPECT_TRUE(sawExtraTiles) << "no kill landed while data tiles were written past the tile count";
}

namespace {

// An in-memory compound file "/x.nmbd" holding "/a" (20000 bytes).
std::shared_ptr<TkxMemFileSystem> FileWithA() {
  auto mem = std::make_shared<TkxMemFileSystem>("/");
  TkxCompoundFileIntf::NewFile("/x.nmbd", 8192, mem.get());
  TkxCompoundFileIntf cf(mem);
  cf.Open("/x.nmbd", false, false);
  EXPECT_TRUE(Put(cf, "/a", Pattern(20000, 1)));
  cf.Close();
  return mem;
}

}  // namespace

// What a commit cut short while the allocation table grew leaves: tiles
// past the header's tile count, one of them already linked into the table's
// chain. Reading works, the check reports both, and the next write open
// gives them back.
TEST(CompoundDurabilityTest, InterruptedTableGrowthIsReportedAndReclaimed) {
  auto mem = FileWithA();
  std::vector<uint8_t> good = mem->Contents("/x.nmbd");
  int32_t count;
  std::memcpy(&count, good.data() + 12, 4);
  std::vector<uint8_t> bad = good;
  bad.resize(bad.size() + 3 * 8192, 0xEE);    // data and table tiles written past the count
  std::memcpy(bad.data() + 1024, &count, 4);  // tile 0 continues the table in the first of them
  mem->SetContents("/x.nmbd", bad);

  {
    TkxCompoundFileIntf cf(mem);
    cf.Open("/x.nmbd", true, false);
    EXPECT_EQ(Get(cf, "/a"), Pattern(20000, 1));
    EXPECT_FALSE(cf.Damaged());
    cf.Close();
  }
  EXPECT_EQ(mem->Contents("/x.nmbd"), bad);  // a read-only open changes nothing
  std::vector<std::string> findings = CheckFindings(mem, "/x.nmbd");
  std::string all = Joined(findings);
  EXPECT_EQ(findings.size(), 2u) << all;
  EXPECT_NE(all.find("longer than its " + std::to_string(count) + " tiles: 3 tile(s)"), std::string::npos) << all;
  EXPECT_NE(all.find("Tile 0 has the successor " + std::to_string(count)), std::string::npos) << all;

  TkxCompoundFileIntf cf(mem);
  cf.Open("/x.nmbd", false, false);
  ASSERT_TRUE(Put(cf, "/b", Pattern(100, 2)));
  cf.Close();
  EXPECT_EQ(Joined(CheckFindings(mem, "/x.nmbd")), "");
  cf.Open("/x.nmbd", true, false);
  EXPECT_EQ(Get(cf, "/a"), Pattern(20000, 1));
  EXPECT_EQ(Get(cf, "/b"), Pattern(100, 2));
  cf.Close();
}

// A commit cut short after the table tiles and before tile 0 leaves a file's
// chain linked on into a tile past the tile count. The next write open ends
// the chain there: the tile it named is cut off with the tail, and a file
// that grows into that tile later shares it with nobody.
TEST(CompoundDurabilityTest, AChainLinkedPastTheTileCountIsEndedWhenTheTailIsCut) {
  auto mem = FileWithA();
  std::vector<uint8_t> bad = mem->Contents("/x.nmbd");
  int32_t count;
  std::memcpy(&count, bad.data() + 12, 4);
  // The last tile of /a (the highest tile that ends a chain) links on to a
  // tile past the count, which the host file holds.
  int32_t last = -1;
  for (int32_t t = 1; t < count; ++t) {
    int32_t next;
    std::memcpy(&next, bad.data() + 1024 + 4 * t, 4);
    if (next == -1) last = t;
  }
  ASSERT_GT(last, 1);
  std::memcpy(bad.data() + 1024 + 4 * last, &count, 4);
  bad.resize(bad.size() + 2 * 8192, 0xEE);
  mem->SetContents("/x.nmbd", bad);
  EXPECT_NE(Joined(CheckFindings(mem, "/x.nmbd")).find("has the successor " + std::to_string(count)),
            std::string::npos);

  TkxCompoundFileIntf cf(mem);
  cf.Open("/x.nmbd", false, false);
  ASSERT_TRUE(Put(cf, "/b", Pattern(30000, 2)));  // grows the file past the old count
  cf.Close();
  EXPECT_EQ(Joined(CheckFindings(mem, "/x.nmbd")), "");
  cf.Open("/x.nmbd", true, false);
  EXPECT_EQ(Get(cf, "/a"), Pattern(20000, 1));
  EXPECT_EQ(Get(cf, "/b"), Pattern(30000, 2));
  cf.Close();
}
