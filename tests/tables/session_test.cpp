#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "NmbLocSess.h"
#include "NmbPageMan.h"
#include "NmbRelation.h"
#include "NmbSession.h"
#include "NmbSessionApi.h"
#include "TempDir.h"

using namespace nmb;
using nmbtest::TempDir;

namespace {

// A session opened on `location`, deleted at the end of the scope.
struct Session {
  int16_t hdl;
  explicit Session(const std::string& location = "") : hdl(NmbSessCreate(location)) {}
  ~Session() { NmbSessDelete(hdl); }
  TNmbLastErrorInfo LastError() { return TSessionList::Instance().Get(hdl)->Services().LastError.Get(); }
  TNmbLocalSession& Local() { return dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(hdl)); }
};

// Installs session hooks for one test and removes them again on every path.
struct HooksInstalled {
  explicit HooksInstalled(std::function<void(int16_t)> disposeCursors) {
    NmbSessionHooks().DisposeCursors = std::move(disposeCursors);
  }
  ~HooksInstalled() {
    NmbSessionHooks().DisposeCursors = nullptr;
    NmbSessionHooks().DisposeStatements = nullptr;
  }
};

}  // namespace

TEST(SessionList, HandlesAreSlotsAndTheListIsBounded) {
  std::vector<int16_t> handles;
  for (int i = 0; i < 100; ++i) {
    int16_t h = NmbSessCreate("");
    if (h < 0) break;
    handles.push_back(h);
  }
  ASSERT_EQ(handles.size(), 100u);  // no other session is open in this binary
  EXPECT_EQ(std::set<int16_t>(handles.begin(), handles.end()).size(), 100u);
  EXPECT_EQ(*std::min_element(handles.begin(), handles.end()), 1);
  EXPECT_EQ(*std::max_element(handles.begin(), handles.end()), 100);
  EXPECT_EQ(NmbSessCreate(""), nmbApiCouldNotCreateSession);
  // A freed slot is taken by the next session.
  EXPECT_EQ(NmbSessDelete(handles[41]), 0);
  EXPECT_EQ(NmbSessCreate(""), handles[41]);
  for (int16_t h : handles) NmbSessDelete(h);
  EXPECT_EQ(TSessionList::Instance().Count(), 0);
  EXPECT_EQ(NmbSessDelete(5), nmbApiInvalidSession);
  TNmbDatabaseInfo info;
  EXPECT_EQ(NmbSessGetDbInfo(0, info), nmbApiInvalidSession);
  EXPECT_EQ(NmbSessGetDbInfo(101, info), nmbApiInvalidSession);
}

TEST(RelationHandles, RangeCoversEverySessionAndSlot) {
  EXPECT_EQ(NmbRelationHandle(1, 1), 1);
  EXPECT_EQ(NmbRelationHandle(100, 254), 254 + 256 * 99);
  for (int s : {1, 2, 50, 100})
    for (int r : {1, 64, 200, 254}) {
      int32_t h = NmbRelationHandle(static_cast<int16_t>(s), static_cast<int16_t>(r));
      EXPECT_TRUE(NmbIsRelationHandleInRange(h)) << s << "/" << r;
      EXPECT_EQ(NmbRelationSession(h), s);
      EXPECT_EQ(NmbRelationIndex(h), r);
    }
  for (int32_t h : {0, -1, 255, 256, 256 * 100 + 1}) EXPECT_FALSE(NmbIsRelationHandleInRange(h)) << h;
}

TEST(OpenDb, LocationDecidesTheKindOfDatabase) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "dir");
  nmbtest::WriteFile(tmp / "dir/t.nmbt", "table bytes");
  ASSERT_EQ(::symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
  struct Case {
    std::string location;
    int16_t result;      // of NmbSessOpenDb
    int16_t reason;      // recorded engine code, negated
    std::string opened;  // location the catalog ends with
  };
  const Case cases[] = {
      {tmp / "dir", 0, 0, tmp / "dir"},
      {tmp / "dir/", 0, 0, tmp / "dir/"},
      {tmp / "dir/t.nmbt", 0, 0, tmp / "dir"},  // a table file names its directory
      {tmp / "lists", nmbApiDatabaseNotFound, -37, tmp / "lists.nmbd"},
      {tmp / "lists.xyz", nmbApiDatabaseNotFound, -37, tmp / "lists.xyz"},
      {tmp / "dangling", nmbApiDatabaseNotFound, -37, tmp / "dangling"},  // not taken for "dangling.nmbd"
      {"rel/dir", nmbApiCouldNotCreateSession, -191, ""},
      {"  ", nmbApiDatabaseNotFound, -37, ""},
      {"server@host:db", nmbApiCouldNotCreateSession, -187, ""},
  };
  for (const Case& c : cases) {
    Session s;
    int16_t rc = NmbSessOpenDb(s.hdl, c.location, "", "", 0);
    EXPECT_EQ(rc, c.result) << c.location;
    int16_t reason = 0;
    std::string msg;
    NmbSessGetLastError(s.hdl, reason, msg);
    EXPECT_EQ(reason, c.reason) << c.location << ": " << msg;
    EXPECT_EQ(s.Local().Catalog().Location(), c.opened) << c.location;
    EXPECT_EQ(TSessionList::Instance().ValidSessionHdl(s.hdl), rc == 0);
    NmbSessCloseDb(s.hdl);
  }
}

TEST(OpenDb, ControlFileIsWrittenOnlyWhenMissing) {
  TempDir tmp;
  std::string db = tmp / "AL";
  {
    Session s;
    ASSERT_EQ(NmbSessCreateDatabase(s.hdl, dbtDirectory, db, tmlUnmanaged, temNone, ""), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(db + "/AL.nmbd"));  // creating writes nothing
  {
    Session s;
    ASSERT_EQ(NmbSessOpenDb(s.hdl, db, "", "", 0), 0);
  }
  EXPECT_EQ(nmbtest::ReadFile(db + "/AL.nmbd"), "NimbraDB database control file for directory-based database");
  nmbtest::WriteFile(db + "/AL.nmbd", "kept");
  nmbtest::WriteFile(db + "/A_listdef.nmbt", "x");
  {
    Session s;
    ASSERT_EQ(NmbSessCreateDatabase(s.hdl, dbtDirectory, db, tmlUnmanaged, temNone, ""), 0);
    ASSERT_EQ(NmbSessOpenDb(s.hdl, db, "", "", 0), 0);
  }
  EXPECT_EQ(nmbtest::ReadFile(db + "/AL.nmbd"), "kept");
  EXPECT_EQ(nmbtest::ReadFile(db + "/A_listdef.nmbt"), "x");
}

TEST(CreateDatabase, Failures) {
  TempDir tmp;
  nmbtest::WriteFile(tmp / "file", "");
  nmbtest::WriteFile(tmp / "single.nmbd", "");
  struct Case {
    TNmbDatabaseType type;
    std::string name;
    int16_t result;
    int16_t reason;
  };
  const Case cases[] = {
      {dbtDirectory, tmp / "file/sub", nmbApiFileExists, 0},
      {dbtDirectory, "relative/db", nmbApiFileExists, -191},
      {dbtSingleFile, tmp / "single", nmbApiFileExists, 0},  // the .nmbd file exists
      {dbtSingleFile, tmp / "single.nmbd", nmbApiFileExists, 0},
  };
  for (const Case& c : cases) {
    Session s;
    EXPECT_EQ(NmbSessCreateDatabase(s.hdl, c.type, c.name, tmlUnmanaged, temNone, ""), c.result) << c.name;
    int16_t reason = 0;
    std::string msg;
    NmbSessGetLastError(s.hdl, reason, msg);
    EXPECT_EQ(reason, c.reason) << c.name << ": " << msg;
  }
  // An open session refuses to create.
  Session open;
  ASSERT_EQ(NmbSessOpenDb(open.hdl, tmp.Path(), "", "", 0), 0);
  EXPECT_EQ(NmbSessCreateDatabase(open.hdl, dbtDirectory, tmp / "x", tmlUnmanaged, temNone, ""), nmbApiFileExists);
  EXPECT_EQ(open.LastError().Msg, "Session must not be open to create a new database.");
}

TEST(DeleteDatabase, RemovesOnlyWhatIsItsOwn) {
  TempDir tmp;
  std::string db = tmp / "CC";
  Session s;
  ASSERT_EQ(NmbSessCreateDatabase(s.hdl, dbtDirectory, db, tmlUnmanaged, temNone, ""), 0);
  nmbtest::WriteFile(db + "/CC.nmbd", "control");
  ASSERT_EQ(NmbSessDeleteDatabase(s.hdl, db, ""), 0);
  EXPECT_FALSE(std::filesystem::exists(db));

  // A folder holding anything else stays, with that content.
  std::filesystem::create_directories(db);
  nmbtest::WriteFile(db + "/CC.nmbd", "control");
  nmbtest::WriteFile(db + "/notes.txt", "mine");
  ASSERT_EQ(NmbSessDeleteDatabase(s.hdl, db, ""), 0);
  EXPECT_EQ(nmbtest::ReadFile(db + "/notes.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(db + "/CC.nmbd"));

  // Tables go through the table layer, never by a bare file sweep: a file
  // that is no table stays, and so does the database.
  nmbtest::WriteFile(db + "/t.nmbt", "table");
  EXPECT_EQ(NmbSessDeleteDatabase(s.hdl, db, ""), nmbApiCouldNotDeleteTable);
  EXPECT_EQ(s.LastError().Code, 124);
  EXPECT_EQ(nmbtest::ReadFile(db + "/t.nmbt"), "table");
  EXPECT_EQ(NmbSessDeleteDatabase(s.hdl, tmp / "missing", ""), nmbApiCouldNotDeleteTable);
  EXPECT_EQ(s.LastError().Code, 37);
}

TEST(Catalog, TableNamesOfAnUnmanagedDirectory) {
  TempDir tmp;
  for (const char* f : {"x.rel", "y.dat", "Z.NMBT", "sys_a.nmbt", "other.txt", "t!i.nmbi", "my list.nmbt"})
    nmbtest::WriteFile(tmp / f, "");
  Session s;
  ASSERT_EQ(NmbSessOpenDb(s.hdl, tmp.Path(), "", "", 0), 0);
  std::vector<std::string> names = s.Local().Catalog().GetTableNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"x.rel", "y", "Z", "my list"}));
  std::string text;
  int32_t len = NmbSessGetTableNames(s.hdl, text, 3);
  EXPECT_EQ(text.size(), 3u);
  EXPECT_GT(len, 3);
  EXPECT_EQ(NmbSessGetTableNames(s.hdl, text, 0), len);
  EXPECT_EQ(text, "");
}

TEST(Catalog, UnlockThreadRunsWhileOpen) {
  TempDir tmp;
  Session s;
  ASSERT_EQ(NmbSessOpenDb(s.hdl, tmp.Path(), "", "", 0), 0);
  TNmbCatalog& c = s.Local().Catalog();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.UnlockPasses() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(c.UnlockPasses(), 3u);
  NmbSessCloseDb(s.hdl);
  EXPECT_FALSE(c.IsOpen());
  uint64_t after = c.UnlockPasses();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.UnlockPasses(), after);
}

TEST(SessionBoundary, NoExceptionEscapes) {
  TempDir tmp;
  Session s;
  ASSERT_EQ(NmbSessOpenDb(s.hdl, tmp.Path(), "", "", 0), 0);
  NmbSessionHooks().DisposeStatements = [](int16_t) { throw std::runtime_error("statement list broken"); };
  EXPECT_EQ(NmbSessCloseDb(s.hdl), nmbApiException);
  NmbSessionHooks().DisposeStatements = nullptr;
  EXPECT_EQ(s.LastError().Code, 123);
  EXPECT_EQ(s.LastError().Msg, "Exception: statement list broken");
  // A failed table operation is a recorded engine error, not an exception.
  EXPECT_EQ(NmbSessOpenTable(s.hdl, "A_listdef", "", 15, true, false), nmbApiCannotOpenTable);
  EXPECT_EQ(s.LastError().Code, 37);
  EXPECT_EQ(NmbSessFindRltnHdl(s.hdl, "A_listdef"), 0);
}

TEST(SingleFile, CreateOpenShareAndDelete) {
  TempDir tmp;
  std::string base = tmp / "lists";
  {
    Session s;
    ASSERT_EQ(NmbSessCreateDatabase(s.hdl, dbtSingleFile, base, tmlUnmanaged, temNone, ""), 0);
    EXPECT_EQ(NmbSessCreateDatabase(s.hdl, dbtSingleFile, base, tmlUnmanaged, temNone, ""), nmbApiFileExists);
  }
  EXPECT_EQ(std::filesystem::file_size(base + ".nmbd"), 16384u);

  Session a, b, c;
  // The location without extension and the file itself name the same database.
  ASSERT_EQ(NmbSessOpenDb(a.hdl, base, "", "", 0), 0);
  EXPECT_EQ(NmbSessIsSingleFile(a.hdl), 1);
  EXPECT_EQ(a.Local().Catalog().Location(), base + ".nmbd");
  ASSERT_EQ(NmbSessOpenDb(b.hdl, base + ".nmbd", "", "", 0), 0);
  // An exclusive open while this process has it open is refused (130).
  EXPECT_EQ(NmbSessOpenDb(c.hdl, base, "", "", nmbOpenExclusive), nmbApiCouldNotCreateSession);
  EXPECT_EQ(c.LastError().Code, 130);
  // So is deleting it.
  EXPECT_EQ(NmbSessDeleteDatabase(c.hdl, base, ""), nmbApiCouldNotDeleteTable);
  EXPECT_EQ(c.LastError().Code, 130);
  NmbSessCloseDb(a.hdl);
  NmbSessCloseDb(b.hdl);
  ASSERT_EQ(NmbSessOpenDb(c.hdl, base, "", "", nmbOpenExclusive), 0);
  EXPECT_EQ(NmbSessCompressDatabase(c.hdl), 0);
  NmbSessCloseDb(c.hdl);
  EXPECT_EQ(NmbSessDeleteDatabase(c.hdl, base, ""), 0);
  EXPECT_FALSE(std::filesystem::exists(base + ".nmbd"));
}

TEST(SingleFile, DamagedOrForeignFiles) {
  TempDir tmp;
  // A file with the magic but a broken header: reported as not found, never opened.
  std::string broken = tmp / "broken.nmbd";
  nmbtest::WriteFile(broken, std::string("\x81\x75\xE4\x39", 4) + std::string(100, '\xFF'));
  Session s;
  EXPECT_EQ(NmbSessOpenDb(s.hdl, broken, "", "", 0), nmbApiDatabaseNotFound);
  EXPECT_EQ(s.LastError().Code, 37);
  // A file that is not a compound file is never deleted as a database.
  std::string text = tmp / "notes.nmbd";
  nmbtest::WriteFile(text, "my notes");
  EXPECT_EQ(NmbSessDeleteDatabase(s.hdl, text, ""), nmbApiCouldNotDeleteTable);
  EXPECT_EQ(nmbtest::ReadFile(text), "my notes");
}

TEST(OpenDb, ReopeningReleasesWhatWasOpenAndTheCacheShare) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "one");
  std::filesystem::create_directories(tmp / "two");
  int64_t before = TNmbPageManager::Instance().CacheLimit();
  {
    Session s;
    ASSERT_EQ(NmbSessOpenDb(s.hdl, tmp / "one", "", "", 0, 1000), 0);
    ASSERT_EQ(NmbSessOpenDb(s.hdl, tmp / "two", "", "", 0, 3000), 0);
    EXPECT_EQ(TNmbPageManager::Instance().FileSystemRefCount(tmp / "one"), -1);
    EXPECT_EQ(TNmbPageManager::Instance().FileSystemRefCount(tmp / "two"), 1);
    EXPECT_EQ(TNmbPageManager::Instance().CacheLimit(), before + 3000 * 1024);
    // Changing the figure while open does not change what is given back.
    s.Local().Catalog().CacheSizeKB = 5;
  }
  EXPECT_EQ(TNmbPageManager::Instance().CacheLimit(), before);
}

TEST(SessionBoundary, FailingCursorHookStillFreesTheSession) {
  struct Case {
    std::function<void(int16_t)> hook;
    std::string logged;
  };
  const Case cases[] = {
      {[](int16_t) { throw std::runtime_error("cursor list broken"); }, "Exception: cursor list broken"},
      {[](int16_t) { throw 42; }, "Exception: unknown exception"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    int16_t hdl = NmbSessCreate("");
    ASSERT_GT(hdl, 0);
    TNmbNetParams np;
    np.PrivateDir = tmp / "priv";
    ASSERT_EQ(NmbSessSetNetParams(hdl, np), 0);
    ASSERT_EQ(NmbSessSetLogLevel(hdl, 2), 0);
    std::string log = TSessionList::Instance().Get(hdl)->Services().LogFileName(1);
    {
      HooksInstalled hooks(c.hook);
      EXPECT_EQ(NmbSessDelete(hdl), nmbApiException);
    }
    // The slot is free again, and the failure reached the session's log.
    EXPECT_FALSE(TSessionList::Instance().ExistsSessionHdl(hdl));
    EXPECT_EQ(TSessionList::Instance().Count(), 0);
    EXPECT_NE(nmbtest::ReadFile(log).find(c.logged), std::string::npos) << nmbtest::ReadFile(log);
  }
}

TEST(SingleFile, ExclusiveOpenKeepsOtherSessionsOfThisProcessOut) {
  TempDir tmp;
  std::string base = tmp / "lists";
  {
    Session s;
    ASSERT_EQ(NmbSessCreateDatabase(s.hdl, dbtSingleFile, base, tmlUnmanaged, temNone, ""), 0);
  }
  Session a, b;
  ASSERT_EQ(NmbSessOpenDb(a.hdl, base, "", "", nmbOpenExclusive), 0);
  for (int32_t flags : {int32_t{0}, int32_t{nmbOpenReadOnly}, int32_t{nmbOpenSharedReadOnly | nmbOpenReadOnly},
                        int32_t{nmbOpenExclusive}}) {
    EXPECT_EQ(NmbSessOpenDb(b.hdl, base + ".nmbd", "", "", flags), nmbApiCouldNotCreateSession) << flags;
    EXPECT_EQ(b.LastError().Code, 130) << flags;
  }
  // The refused opens took nothing away from the holder.
  EXPECT_TRUE(TSessionList::Instance().ValidSessionHdl(a.hdl));
  EXPECT_EQ(NmbSessOpenDb(b.hdl, base, "", "", 0), nmbApiCouldNotCreateSession);

  // Closing gives the database free; so does a session that goes without closing.
  NmbSessCloseDb(a.hdl);
  ASSERT_EQ(NmbSessOpenDb(b.hdl, base, "", "", 0), 0);
  NmbSessCloseDb(b.hdl);
  {
    Session holder;
    ASSERT_EQ(NmbSessOpenDb(holder.hdl, base, "", "", nmbOpenExclusive), 0);
    EXPECT_EQ(NmbSessOpenDb(b.hdl, base, "", "", 0), nmbApiCouldNotCreateSession);
  }
  EXPECT_EQ(NmbSessOpenDb(b.hdl, base, "", "", 0), 0);
  EXPECT_EQ(NmbSessOpenDb(a.hdl, base, "", "", 0), 0);  // shared opens share
}

TEST(CreateDatabase, NothingIsMadeForARefusedOrMisplacedDatabase) {
  TempDir tmp;
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "DATA").c_str()), 0);
  // A folder that is a dangling link is not a database folder.
  {
    Session s;
    EXPECT_EQ(NmbSessCreateDatabase(s.hdl, dbtDirectory, tmp / "DATA", tmlUnmanaged, temNone, ""), nmbApiFileExists);
    EXPECT_EQ(s.LastError().Code, 135);
    EXPECT_EQ(s.LastError().Msg, "\"" + tmp / "DATA" + "\" is not a directory");
    EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
  }
  // Managed databases are refused before anything is created.
  struct Case {
    TNmbDatabaseType type;
    std::string name;
    std::string made;
  };
  const Case cases[] = {
      {dbtDirectory, tmp / "managed/db", tmp / "managed"},
      {dbtSingleFile, tmp / "managed", tmp / "managed.nmbd"},
  };
  for (const Case& c : cases) {
    Session s;
    EXPECT_EQ(NmbSessCreateDatabase(s.hdl, c.type, c.name, tmlManaged, temNone, ""), nmbApiFileExists) << c.name;
    EXPECT_EQ(s.LastError().Code, 187);
    EXPECT_FALSE(std::filesystem::exists(c.made)) << c.made;
  }
}

namespace {

// Runs `body` in a child process that reports one byte on `ready` once it
// holds the database and goes on when `go` reaches its end; returns the pid.
pid_t SessionChild(const std::function<bool()>& open, const std::function<bool()>& after, int ready, int go[2]) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    bool ok = open();
    (void)!::write(ready, ok ? "O" : "F", 1);
    char c;
    while (::read(go[0], &c, 1) > 0) {
    }
    ok = ok && after();
    ::_exit(ok ? 0 : 1);
  }
  ::close(go[0]);
  return pid;
}

// Waits at most `ms` for the child; true when it exited with 0.
bool ChildSucceeded(pid_t pid, int ms) {
  for (int i = 0; i < ms / 5; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

bool ReadyWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1 && c == 'O';
}

}  // namespace

// Sessions of two processes on one single-file database: opened shared both
// have it at once and see each other's stored files; opened exclusively in
// one, the other's open fails (code 37) until it is closed, and an
// exclusive open is refused while the other process has it open shared.
TEST(SingleFile, SessionsOfTwoProcessesShareOrExclude) {
  TempDir tmp;
  const std::string base = tmp / "lists";
  {
    Session s;
    ASSERT_EQ(NmbSessCreateDatabase(s.hdl, dbtSingleFile, base, tmlUnmanaged, temNone, ""), 0);
  }
  auto writeStored = [](int16_t hdl, const std::string& path) {
    TkxFileSystem& fs = *TSessionList::Instance().Get(hdl)->Services().DataFileSystem;
    TkxHandle h = fs.CreateFile(path);
    bool ok = h >= 0 && fs.FileWrite(h, "data", 4, 0) == 4;
    return fs.CloseFile(h) && ok;
  };
  auto hasStored = [](int16_t hdl, const std::string& path) {
    return TSessionList::Instance().Get(hdl)->Services().DataFileSystem->FileExists(path);
  };
  struct Case {
    int32_t childFlags;
    int32_t parentFlags;
    bool parentOpens;
  };
  const Case cases[] = {
      {0, 0, true},
      {0, nmbOpenReadOnly, true},
      {0, nmbOpenExclusive, false},
      {nmbOpenExclusive, 0, false},
      {nmbOpenExclusive, nmbOpenReadOnly, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("child " + std::to_string(c.childFlags) + ", parent " + std::to_string(c.parentFlags));
    const std::string stored = "/child" + std::to_string(n++) + ".dat";
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    int16_t childHdl = 0;
    pid_t pid = SessionChild(
        [&] {
          childHdl = NmbSessCreate("");
          return NmbSessOpenDb(childHdl, base, "", "", c.childFlags) == 0;
        },
        [&] {
          bool ok = writeStored(childHdl, stored);
          NmbSessCloseDb(childHdl);
          NmbSessDelete(childHdl);
          return ok;
        },
        ready[1], go);
    ::close(ready[1]);
    ASSERT_TRUE(ReadyWithin(ready[0], 5000));
    Session s;
    int16_t rc = NmbSessOpenDb(s.hdl, base, "", "", c.parentFlags);
    if (c.parentOpens) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, nmbApiDatabaseNotFound);
      EXPECT_EQ(s.LastError().Code, 37);
    }
    ::close(go[1]);
    EXPECT_TRUE(ChildSucceeded(pid, 5000));
    ::close(ready[0]);
    if (rc != 0) {
      EXPECT_EQ(NmbSessOpenDb(s.hdl, base, "", "", c.parentFlags), 0);
    }
    // The child's change, made while this process had the file open too,
    // is seen at the next lock.
    EXPECT_TRUE(hasStored(s.hdl, stored));
    NmbSessCloseDb(s.hdl);
  }
}
