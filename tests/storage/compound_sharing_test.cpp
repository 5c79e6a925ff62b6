// One compound file shared by several processes: readers and a writer at the
// same time, many readers at once, a writer killed while it holds the write
// lock, and the open mode (shared or exclusive) of the host file.
//
// Every child is forked, reports through a pipe and is waited for with a
// deadline; a child still running at the deadline is killed and the test
// fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NmbError.h"
#include "TempDir.h"
#include "compound_test_util.h"
#include "kxCompoundFile.h"

using namespace nmb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> CheckFindings(const std::string& name) {
  std::vector<std::string> findings;
  TkxCompoundFileIntf checker;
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

// The stored files of one version: every file starts with the version and
// its own number, its size depends on both (so versions grow and shrink the
// chains and reuse freed tiles), and every byte after the start is derived
// from them, so a mix of two versions never passes.
const char* const kFiles[] = {"/a.nmbt", "/b.nmbt", "/sub/c.nmbt"};
constexpr int kFileCount = 3;

size_t VersionSize(int version, int file) { return 3000 + size_t((version * 7 + file * 3) % 11) * 4100; }

std::vector<uint8_t> VersionData(int version, int file) {
  std::vector<uint8_t> v(VersionSize(version, file));
  std::memcpy(v.data(), &version, 4);
  std::memcpy(v.data() + 4, &file, 4);
  for (size_t i = 8; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>((i * 29 + size_t(version) * 13 + size_t(file)) & 0xff);
  return v;
}

// Writes every file of `version` inside the client write lock the caller holds.
bool WriteVersion(TkxCompoundFileIntf& cf, int version) {
  for (int f = 0; f < kFileCount; ++f) {
    TkxHandle h = cf.OpenFile(kFiles[f], kxOpenReadWrite);
    if (h < 0) h = cf.CreateFile(kFiles[f]);
    if (h < 0) return false;
    std::vector<uint8_t> d = VersionData(version, f);
    bool ok = cf.SetFileSize(h, static_cast<int64_t>(d.size())) &&
              cf.FileWrite(h, d.data(), static_cast<int64_t>(d.size()), 0) == static_cast<int64_t>(d.size());
    ok = cf.CloseFile(h) && ok;
    if (!ok) return false;
  }
  return true;
}

// Reads the file behind `h` whole; returns the version it holds, or an
// error text in `why` when the bytes are not exactly one version's.
int ReadVersion(TkxCompoundFileIntf& cf, TkxHandle h, int file, std::string& why) {
  int64_t size = cf.GetFileSize(h);
  if (size < 8 || size > (1 << 20)) {
    why = "size " + std::to_string(size);
    return -1;
  }
  std::vector<uint8_t> got(static_cast<size_t>(size));
  if (cf.FileRead(h, got.data(), size, 0) != size) {
    why = "short read: " + cf.LastErrorMessage();
    return -1;
  }
  int version, number;
  std::memcpy(&version, got.data(), 4);
  std::memcpy(&number, got.data() + 4, 4);
  if (number != file || got != VersionData(version, file)) {
    why = "file " + std::to_string(file) + " is no whole version (starts as version " + std::to_string(version) + ")";
    return -1;
  }
  return version;
}

// A child process with a pipe for its report.
struct TChild {
  pid_t Pid = -1;
  int Out = -1;  // read end of the report pipe
  std::string Report;
  int Status = -1;
  bool Done = false;
};

// Forks `body`, which writes its report to the fd it gets and returns the
// exit code.
TChild Spawn(const std::function<int(int)>& body) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    int rc = 99;
    try {
      rc = body(p[1]);
    } catch (const std::exception& e) {
      std::string s = std::string("exception: ") + e.what();
      (void)!::write(p[1], s.data(), s.size());
    }
    ::_exit(rc);
  }
  ::close(p[1]);
  TChild c;
  c.Pid = pid;
  c.Out = p[0];
  return c;
}

void Say(int fd, const std::string& s) { (void)!::write(fd, s.data(), s.size()); }

// Waits for every child until `deadline`, collecting reports; kills what is
// still running then. True when every child exited with code 0.
bool WaitAll(std::vector<TChild>& children, Clock::time_point deadline) {
  for (;;) {
    bool running = false;
    for (TChild& c : children) {
      if (c.Done) continue;
      char buf[512];
      ssize_t n;
      while ((n = ::read(c.Out, buf, sizeof buf)) > 0) c.Report.append(buf, static_cast<size_t>(n));
      int st = 0;
      if (::waitpid(c.Pid, &st, WNOHANG) == c.Pid) {
        while ((n = ::read(c.Out, buf, sizeof buf)) > 0) c.Report.append(buf, static_cast<size_t>(n));
        ::close(c.Out);
        c.Status = st;
        c.Done = true;
      } else {
        running = true;
      }
    }
    if (!running) break;
    if (Clock::now() > deadline) {
      for (TChild& c : children)
        if (!c.Done) {
          ::kill(c.Pid, SIGKILL);
          int st = 0;
          ::waitpid(c.Pid, &st, 0);
          ::close(c.Out);
          c.Report += " [killed at the deadline]";
          c.Done = true;
        }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool ok = true;
  for (const TChild& c : children) ok = ok && WIFEXITED(c.Status) && WEXITSTATUS(c.Status) == 0;
  return ok;
}

std::string Reports(const std::vector<TChild>& children) {
  std::string s;
  for (size_t i = 0; i < children.size(); ++i)
    s += "child " + std::to_string(i) + " (status " + std::to_string(children[i].Status) + "): " + children[i].Report +
         "\n";
  return s;
}

void SetNonBlocking(const std::vector<TChild>& children) {
  for (const TChild& c : children) ::fcntl(c.Out, F_SETFL, ::fcntl(c.Out, F_GETFL) | O_NONBLOCK);
}

// Reads one byte from `fd` within `ms` milliseconds.
bool ReadByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c;
  return ::read(fd, &c, 1) == 1;
}

}  // namespace

// Ten reader processes and one writer on one compound file. The writer
// rewrites every file once per version under one write lock; each reader
// reads all files under one read lock, keeping two of them open (and their
// tiles cached) for its whole life. Every read round must see one whole
// version in every file, versions never go back, and every reader must come
// to see the last version: the change counter makes it drop what it cached.
TEST(CompoundSharingTest, TenReadersAndAWriterSeeWholeVersionsOnly) {
  nmbtest::TempDir dir;
  const std::string name = dir / "db.nmbd";
  TkxCompoundFileIntf::NewFile(name);
  {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    ASSERT_TRUE(cf.CreateDir("/sub"));
    ASSERT_TRUE(cf.BeginWrite());
    ASSERT_TRUE(WriteVersion(cf, 0));
    cf.EndWrite();
    cf.Close();
  }
  constexpr int kReaders = 10;
  constexpr int kLastVersion = 20;
  const auto deadline = Clock::now() + std::chrono::seconds(9);
  const auto childDeadline = deadline - std::chrono::seconds(1);

  std::vector<TChild> children;
  for (int r = 0; r < kReaders; ++r)
    children.push_back(Spawn([&, r](int out) {
      std::mt19937 rng(static_cast<unsigned>(::getpid()));
      TkxCompoundFileIntf cf;
      cf.Open(name, true, false);
      if (!cf.BeginRead()) return Say(out, "first read lock: " + cf.LastErrorMessage()), 1;
      TkxHandle kept[2] = {cf.OpenFile(kFiles[0], kxOpenRead), cf.OpenFile(kFiles[1], kxOpenRead)};
      cf.EndRead();
      if (kept[0] < 0 || kept[1] < 0) return Say(out, "open: " + cf.LastErrorMessage()), 1;
      int last = -1, rounds = 0, refused = 0, distinct = 0;
      while (last != kLastVersion) {
        if (Clock::now() > childDeadline)
          return Say(out, "reader " + std::to_string(r) + " saw version " + std::to_string(last) + " last after " +
                              std::to_string(rounds) + " rounds"),
                 2;
        if (!cf.BeginRead()) {
          if (cf.GetLastError() != kxErrSharingViolation) return Say(out, "lock: " + cf.LastErrorMessage()), 1;
          ++refused;
          continue;
        }
        std::string why;
        int v[kFileCount];
        v[0] = ReadVersion(cf, kept[0], 0, why);
        v[1] = v[0] < 0 ? -1 : ReadVersion(cf, kept[1], 1, why);
        v[2] = -1;
        if (v[1] >= 0) {
          TkxHandle h = cf.OpenFile(kFiles[2], kxOpenRead);
          v[2] = h < 0 ? (why = "open c: " + cf.LastErrorMessage(), -1) : ReadVersion(cf, h, 2, why);
          if (h >= 0) cf.CloseFile(h);
        }
        cf.EndRead();
        if (v[0] < 0 || v[1] < 0 || v[2] < 0) return Say(out, "torn read: " + why), 3;
        if (v[0] != v[1] || v[1] != v[2])
          return Say(out, "mixed versions " + std::to_string(v[0]) + "/" + std::to_string(v[1]) + "/" +
                              std::to_string(v[2])),
                 3;
        if (v[0] < last) return Say(out, "version went back from " + std::to_string(last)), 3;
        distinct += v[0] != last;
        last = v[0];
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 25)(rng)));
      }
      cf.CloseFile(kept[0]);
      cf.CloseFile(kept[1]);
      cf.Close();
      Say(out, std::to_string(distinct) + " versions in " + std::to_string(rounds) + " rounds, " +
                   std::to_string(refused) + " refused");
      return 0;
    }));
  children.push_back(Spawn([&](int out) {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    int refused = 0;
    for (int version = 1; version <= kLastVersion; ++version) {
      while (!cf.BeginWrite()) {
        if (cf.GetLastError() != kxErrSharingViolation) return Say(out, "lock: " + cf.LastErrorMessage()), 1;
        if (Clock::now() > childDeadline)
          return Say(out, "writer starved at version " + std::to_string(version) + " after " + std::to_string(refused) +
                              " refusals"),
                 2;
        ++refused;
      }
      bool ok = WriteVersion(cf, version);
      cf.EndWrite();
      if (!ok) return Say(out, "write: " + cf.LastErrorMessage()), 1;
      // Commit and give the lock up now, as the background thread would
      // within 50 ms.
      cf.Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cf.Close();
    Say(out, std::to_string(refused) + " refusals");
    return 0;
  }));
  SetNonBlocking(children);
  EXPECT_TRUE(WaitAll(children, deadline)) << Reports(children);
  // The reads ran while the writer wrote: readers met versions between
  // the first and the last, not only the two ends.
  int middle = 0;
  for (int r = 0; r < kReaders; ++r) middle += std::atoi(children[static_cast<size_t>(r)].Report.c_str()) > 2;
  EXPECT_GT(middle, 0) << Reports(children);

  EXPECT_EQ(Joined(CheckFindings(name)), "");
  TkxCompoundFileIntf cf;
  cf.Open(name, true, false);
  ASSERT_TRUE(cf.BeginRead());
  for (int f = 0; f < kFileCount; ++f) {
    TkxHandle h = cf.OpenFile(kFiles[f], kxOpenRead);
    ASSERT_GE(h, 0);
    std::string why;
    EXPECT_EQ(ReadVersion(cf, h, f, why), kLastVersion) << why;
    cf.CloseFile(h);
  }
  cf.EndRead();
  cf.Close();
}

// Eleven processes hold the read lock at the same time: readers share one
// read lock over the ten lock bytes, so there is no limit of ten readers.
// While they hold it a writer is refused (32) after its retries, and a
// twelfth reader still gets in; once they are gone the writer gets it.
TEST(CompoundSharingTest, ElevenReadersReadAtOnceAndKeepTheWriterOut) {
  nmbtest::TempDir dir;
  const std::string name = dir / "db.nmbd";
  TkxCompoundFileIntf::NewFile(name);
  {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    ASSERT_TRUE(cf.CreateDir("/sub"));
    ASSERT_TRUE(cf.BeginWrite());
    ASSERT_TRUE(WriteVersion(cf, 5));
    cf.EndWrite();
    cf.Close();
  }
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  constexpr int kReaders = 11;
  std::vector<TChild> children;
  for (int r = 0; r < kReaders; ++r)
    children.push_back(Spawn([&](int out) {
      ::close(go[1]);
      TkxCompoundFileIntf cf;
      cf.Open(name, true, false);
      if (!cf.BeginRead()) return Say(out, "read lock refused: " + cf.LastErrorMessage()), 1;
      if (cf.PhysicalLock() != pltRead) return Say(out, "no physical read lock"), 1;
      std::string why;
      TkxHandle h = cf.OpenFile(kFiles[0], kxOpenRead);
      if (h < 0 || ReadVersion(cf, h, 0, why) != 5) return Say(out, "read: " + why + cf.LastErrorMessage()), 1;
      cf.CloseFile(h);
      Say(out, "R");
      // Hold the read lock until the parent lets go (end of file on `go`).
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      cf.EndRead();
      cf.Close();
      return 0;
    }));
  ::close(go[0]);
  const auto deadline = Clock::now() + std::chrono::seconds(9);
  int holding = 0;
  for (TChild& c : children) holding += ReadByte(c.Out, 4000) ? 1 : 0;
  EXPECT_EQ(holding, kReaders);
  if (holding == kReaders) {
    // All eleven hold the read lock now (none lets go before `go` closes).
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    const auto t0 = Clock::now();
    EXPECT_FALSE(cf.BeginWrite());
    EXPECT_EQ(cf.GetLastError(), kxErrSharingViolation);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(500));  // it retried before giving up
    EXPECT_TRUE(cf.BeginRead()) << cf.LastErrorMessage();
    cf.EndRead();
    cf.Idle();
    cf.Close();
  }
  ::close(go[1]);
  SetNonBlocking(children);
  EXPECT_TRUE(WaitAll(children, deadline)) << Reports(children);

  TkxCompoundFileIntf cf;
  cf.Open(name, false, false);
  EXPECT_TRUE(cf.BeginWrite()) << cf.LastErrorMessage();
  EXPECT_TRUE(WriteVersion(cf, 6));
  cf.EndWrite();
  cf.Close();
  EXPECT_EQ(Joined(CheckFindings(name)), "");
}

// A writer killed (SIGKILL) while it holds the write lock, with changes
// committed and changes still in memory: the lock goes with the process, a
// reader that waited for it gets it, the file checks clean, each file holds
// one whole version, and the next writer gets the lock at once.
TEST(CompoundSharingTest, WriterKilledWhileHoldingTheLockBlocksNobody) {
  nmbtest::TempDir dir;
  const std::string name = dir / "db.nmbd";
  TkxCompoundFileIntf::NewFile(name);
  {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    ASSERT_TRUE(cf.CreateDir("/sub"));
    ASSERT_TRUE(cf.BeginWrite());
    ASSERT_TRUE(WriteVersion(cf, 0));
    cf.EndWrite();
    cf.Close();
  }
  std::vector<TChild> writer;
  writer.push_back(Spawn([&](int out) {
    TkxCompoundFileIntf cf;
    cf.Open(name, false, false);
    if (!cf.BeginWrite()) return Say(out, "lock: " + cf.LastErrorMessage()), 1;
    // Closing a written file commits it (under the write lock).
    if (!WriteVersion(cf, 1)) return Say(out, "write: " + cf.LastErrorMessage()), 1;
    // Uncommitted: a rewrite of a's first tiles and growth into new tiles.
    TkxHandle h = cf.OpenFile(kFiles[0], kxOpenReadWrite);
    std::vector<uint8_t> d = VersionData(2, 0);
    d.resize(d.size() + 5 * 8192, 0x5A);
    if (h < 0 || cf.FileWrite(h, d.data(), static_cast<int64_t>(d.size()), 0) != static_cast<int64_t>(d.size()))
      return Say(out, "write a: " + cf.LastErrorMessage()), 1;
    Say(out, "H");
    for (;;) ::pause();
  }));
  ASSERT_TRUE(ReadByte(writer[0].Out, 5000)) << "the writer did not take the lock";

  std::vector<TChild> others;
  others.push_back(Spawn([&](int out) {
    // Opening takes the read lock too: the wait starts before it.
    const auto t0 = Clock::now();
    TkxCompoundFileIntf cf;
    cf.Open(name, true, false);
    while (!cf.BeginRead())
      if (Clock::now() - t0 > std::chrono::seconds(6)) return Say(out, "never got the read lock"), 1;
    const long waited =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    for (int f = 0; f < kFileCount; ++f) {
      TkxHandle h = cf.OpenFile(kFiles[f], kxOpenRead);
      std::string why;
      int v = h < 0 ? -1 : ReadVersion(cf, h, f, why);
      if (v != 1) return Say(out, std::string(kFiles[f]) + ": version " + std::to_string(v) + " " + why), 1;
      cf.CloseFile(h);
    }
    cf.EndRead();
    cf.Close();
    Say(out, std::to_string(waited));
    return 0;
  }));
  // The reader is refused while the writer lives.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::kill(writer[0].Pid, SIGKILL), 0);
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  WaitAll(writer, deadline);
  ASSERT_TRUE(WIFSIGNALED(writer[0].Status));
  SetNonBlocking(others);
  ASSERT_TRUE(WaitAll(others, deadline)) << Reports(others);
  EXPECT_GE(std::stol(others[0].Report), 300) << "the reader was not kept out by the writer";

  // What the killed writer left checks clean.
  EXPECT_EQ(Joined(CheckFindings(name)), "");
  TkxCompoundFileIntf cf;
  cf.Open(name, false, false);
  const auto t0 = Clock::now();
  ASSERT_TRUE(cf.BeginWrite()) << cf.LastErrorMessage();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(WriteVersion(cf, 3));
  cf.EndWrite();
  cf.Close();
  EXPECT_EQ(Joined(CheckFindings(name)), "");
}

// Shared and exclusive opens between processes: an exclusive open fails at
// once while another process has the file open (shared or exclusive), and
// keeps every other process out until it is closed. Shared opens share.
TEST(CompoundSharingTest, ExclusiveOpenExcludesOtherProcesses) {
  nmbtest::TempDir dir;
  const std::string name = dir / "db.nmbd";
  TkxCompoundFileIntf::NewFile(name);
  struct Case {
    bool holderShared;
    bool otherShared;
    bool otherOpens;
  };
  const Case cases[] = {
      {true, true, true},
      {true, false, false},
      {false, true, false},
      {false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("holder ") + (c.holderShared ? "shared" : "exclusive") + ", other " +
                 (c.otherShared ? "shared" : "exclusive"));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<TChild> holder;
    holder.push_back(Spawn([&](int out) {
      ::close(go[1]);
      TkxCompoundFileIntf cf;
      cf.SetFileName(name);
      cf.SetSharedAccess(c.holderShared);
      cf.Open();
      Say(out, "O");
      char ch;
      while (::read(go[0], &ch, 1) > 0) {
      }
      // A change made while the other had it open too.
      TkxHandle h = cf.CreateFile("/from-holder");
      bool ok = h >= 0 && cf.FileWrite(h, "xyz", 3, 0) == 3 && cf.CloseFile(h);
      cf.Close();
      return ok ? 0 : 1;
    }));
    ::close(go[0]);
    ASSERT_TRUE(ReadByte(holder[0].Out, 5000));
    TkxCompoundFileIntf other;
    other.SetFileName(name);
    other.SetSharedAccess(c.otherShared);
    const auto t0 = Clock::now();
    bool opened = true;
    try {
      other.Open();
    } catch (const EkxCompoundFile& e) {
      opened = false;
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + name + ".");
    }
    EXPECT_EQ(opened, c.otherOpens);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));  // refused at once, not after retries
    ::close(go[1]);
    SetNonBlocking(holder);
    ASSERT_TRUE(WaitAll(holder, Clock::now() + std::chrono::seconds(5))) << Reports(holder);
    if (opened) {
      // The holder's change is seen at the next lock (the caches are dropped).
      EXPECT_TRUE(other.FileExists("/from-holder"));
      other.Close();
    } else {
      // Free again once the holder is gone.
      other.Open();
      EXPECT_TRUE(other.FileExists("/from-holder"));
      other.Close();
    }
    TkxCompoundFileIntf clean;
    clean.Open(name, false, false);
    EXPECT_TRUE(clean.DeleteFile("/from-holder"));
    clean.Close();
  }
  EXPECT_EQ(Joined(CheckFindings(name)), "");
}
