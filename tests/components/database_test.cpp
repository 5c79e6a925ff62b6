/*
 * Tests the database component. The checks cover its defaults, the rules for connecting, creating
 * and changing state (with the order of its events), what a failed connect leaves behind, and the
 * rules for unique aliases. Other tests cover the automatic components that data sets create,
 * automatic names, table listing and the access word, and disconnects or destruction while the
 * cursor-disposal hook throws. A probe data set creates its own table the first time it fails to
 * open. Helpers install a throwing hook for one scope and capture the engine reason and message of
 * an error. Most tests end by checking that TSessionList holds no session.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "DbDataSet.h"
#include "DbError.h"
#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "NmbSession.h"
#include "NmbSessionApi.h"
#include "TempDir.h"
#include "TestErrors.h"

using namespace nmb;
using namespace nmb::components;
using nmbtest::MessageOf;
using nmbtest::TempDir;

namespace {

// A query over a one-row table it makes when needed, for the tests of how
// data sets find and hold their database.
class TTestDataSet : public TNmbQuery {
 public:
  explicit TTestDataSet(TComponent* owner = nullptr) : TNmbQuery(owner) { SetText("select * from probe"); }
  void Open() {
    try {
      // The first open fails when the probe table is missing; a second failure after the table is
      // made propagates to the caller.
      TNmbQuery::Open();
    } catch (const ENimbraDBError&) {
      // No table yet: make it, then open.
      TNmbQuery make;
      // The table is made through a separate query on the same database name, so it lands in
      // whichever database this data set resolves to.
      make.SetDatabaseName(DatabaseName());
      make.SetText("create table probe (n integer)");
      make.ExecSQL();
      TNmbQuery::Open();
    }
  }
};

// Installs a cursor-disposal hook that fails, and removes it again.
struct FailingCursorHook {
  FailingCursorHook() {
    // The lambda ignores its argument and always throws, which forces every cursor disposal to
    // fail while the hook is installed.
    NmbSessionHooks().DisposeCursors = [](int16_t) { throw std::runtime_error("cursor list broken"); };
  }
  // Clearing the hook in the destructor keeps the failure confined to the scope that owns the
  // object.
  ~FailingCursorHook() { NmbSessionHooks().DisposeCursors = nullptr; }
};

// The engine reason of the ENimbraDBError `f` raises, with its message.
std::pair<int16_t, std::string> ReasonOf(const std::function<void()>& f) {
  // A reason of 0 means either a non-engine exception or no exception; an empty message separates
  // the second case.
  try {
    f();
  } catch (const ENimbraDBError& e) {
    return {e.Reason, e.what()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
  return {0, ""};
}

}  // namespace

TEST(NmbDatabase, InitialValues) {
  TNmbDatabase db;
  EXPECT_TRUE(db.AutoCreateIndexes());
  EXPECT_FALSE(db.AutoDatabaseName());
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.DatabaseName(), "");
  EXPECT_EQ(db.DatabaseType(), dbtDirectory);
  EXPECT_EQ(db.FlushMode(), tfmDefault);
  EXPECT_EQ(db.IndexPageSize(), 4096);
  EXPECT_EQ(db.BlobBlockSize(), 512);
  EXPECT_EQ(db.Handle(), 0);
  EXPECT_EQ(db.CacheSizeKB, 40960);
  EXPECT_EQ(db.LockingTimeout, 20000);
  EXPECT_EQ(db.ServerTimeout, 0);
  EXPECT_FALSE(db.InTransaction());
  db.SetName("Pistorae");
  // SetName fills the alias only while it is empty, so the second SetName leaves "Pistorae".
  EXPECT_EQ(db.DatabaseName(), "Pistorae");  // an empty alias takes the name
  db.SetName("Other");
  EXPECT_EQ(db.DatabaseName(), "Pistorae");
}

TEST(NmbDatabase, ConnectCreateAndStateRules) {
  TempDir tmp;
  TNmbDatabase db;
  db.SetDatabaseName("Devuruvuvo");
  db.SetLocation(tmp / "DATA");
  std::vector<std::string> events;
  db.BeforeConnect = [&](TComponent*) { events.push_back("before connect"); };
  db.AfterConnect = [&](TComponent*) { events.push_back("after connect"); };
  db.BeforeDisconnect = [&](TComponent*) { events.push_back("before disconnect"); };
  db.AfterDisconnect = [&](TComponent*) { events.push_back("after disconnect"); };
  db.CreateDatabase();
  db.CreateDatabase();  // an existing directory is accepted
  db.SetConnected(true);
  EXPECT_GT(db.Handle(), 0);
  // ServerTimeout is 0 before the connect and 20000 after it.
  EXPECT_EQ(db.ServerTimeout, 20000);
  EXPECT_NE(db.ConnectionId(), 0);
  EXPECT_EQ(nmbtest::ReadFile(tmp / "DATA/DATA.nmbd"), "NimbraDB database control file for directory-based database");
  EXPECT_EQ(MessageOf([&] { db.SetLocation("/elsewhere"); }), "Cannot change location while database is open");
  EXPECT_EQ(MessageOf([&] { db.SetPrivateDir("/elsewhere"); }),
            "Cannot change private directory while database is open");
  EXPECT_EQ(MessageOf([&] { db.SetDatabaseName("x"); }), "Cannot change the database name when connected");
  // CreateDatabase while connected fails with the same message as renaming the database.
  EXPECT_EQ(MessageOf([&] { db.CreateDatabase(); }), "Cannot change the database name when connected");
  db.SetExclusive(false);  // same value: stays connected
  EXPECT_TRUE(db.Connected());
  // Unlike SetExclusive, SetReadOnly disconnects even when the value does not change, which
  // produces the two disconnect events.
  db.SetReadOnly(false);  // any value disconnects
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(events,
            (std::vector<std::string>{"before connect", "after connect", "before disconnect", "after disconnect"}));
  // Transactions need a connection, and the component is disconnected at this point.
  EXPECT_EQ(MessageOf([&] { db.StartTransaction(); }), "Cannot perform this action on a disconnected database");
  EXPECT_EQ(TSessionList::Instance().Count(), 0);
}

TEST(NmbDatabase, FailedConnectLeavesNoSession) {
  struct Case {
    std::string location;
    std::string message;
  };
  // One case is an absolute path that does not exist; the other is a relative path, which is
  // refused before any session is made.
  const Case cases[] = {
      {"/no/such/place.xyz",
       "Opening database \"/no/such/place.xyz\": Database not found. File not found or access denied: "
       "\"/no/such/place.xyz\""},
      {"rel/db",
       "Opening database \"rel/db\": Could not create session. Invalid database name \"rel/db\". Using a relative "
       "file path is not allowed"},
  };
  for (const Case& c : cases) {
    TNmbDatabase db;
    db.SetDatabaseName("x");
    db.SetLocation(c.location);
    try {
      db.SetConnected(true);
      FAIL() << c.location;
    } catch (const ENimbraDBError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // After a failed connect the handle is 0, the flags are not set and no session remains.
    EXPECT_EQ(db.Handle(), 0);
    EXPECT_FALSE(db.ReadOnly());
    EXPECT_FALSE(db.Exclusive());
    EXPECT_EQ(TSessionList::Instance().Count(), 0);
  }
}

TEST(NmbDatabase, AliasRules) {
  TempDir tmp;
  TNmbDatabase a, b;
  a.SetName("first");
  b.SetName("second");
  a.SetDatabaseName("Pistorae");
  b.SetDatabaseName("Pistorae");
  a.SetLocation(tmp.Path());
  b.SetLocation(tmp.Path());
  a.SetConnected(true);
  // The same alias at the same location cannot connect twice; the error names the second
  // component, not the alias.
  EXPECT_EQ(MessageOf([&] { b.SetConnected(true); }), "Duplicate database name: \"second\"");
  EXPECT_FALSE(b.Connected());

  // Differing only in case: both connect, but a data set cannot choose.
  b.SetDatabaseName("PISTORAE");
  b.SetConnected(true);
  TTestDataSet ds;
  ds.SetDatabaseName("pistorae");
  EXPECT_EQ(MessageOf([&] { ds.Open(); }), "Database name \"pistorae\" is not unique");
  EXPECT_EQ(MessageOf([&] { b.SetDatabaseName("x"); }), "Cannot change the database name when connected");
  b.SetConnected(false);
  b.SetDatabaseName("Other");
  // Once b is disconnected and renamed, the name matches only a, and the data set opens there.
  ds.Open();
  EXPECT_EQ(ds.Database(), &a);
  EXPECT_EQ(a.DataSetCount(), 1);
  EXPECT_EQ(TNmbDatabase::DataSetDirectory(ds), tmp.Path());
  // Disconnecting a closes the data sets attached to it and empties its data-set count.
  a.SetConnected(false);  // closes its data sets
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(a.DataSetCount(), 0);
}

TEST(NmbDatabase, AutomaticComponentLivesWithItsDataSets) {
  TempDir tmp;
  {
    TTestDataSet ds1, ds2;
    // A data set whose database name is a directory path gets an automatic component, and both
    // data sets share it.
    ds1.SetDatabaseName(tmp.Path());
    ds2.SetDatabaseName(tmp.Path());
    ds1.Open();
    ds2.Open();
    TNmbDatabase* db = ds1.Database();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(db->Automatic());
    EXPECT_EQ(ds2.Database(), db);
    EXPECT_EQ(db->Location(), tmp.Path());
    EXPECT_TRUE(db->Connected());
    ds1.Close();
    // One session stays open while any data set still uses the automatic component.
    EXPECT_EQ(TSessionList::Instance().Count(), 1);
    ds2.Close();  // the last one frees the component and its session
    EXPECT_EQ(TSessionList::Instance().Count(), 0);
  }
  {
    // Disconnecting the component closes its data sets; it is freed only
    // once the disconnect has returned (AddressSanitizer watches this path).
    TTestDataSet ds;
    ds.SetDatabaseName(tmp.Path());
    ds.Open();
    int afterDisconnect = 0;
    // The handler is set on the automatic component itself; it must run exactly once, and the data
    // set then reports no database.
    ds.Database()->AfterDisconnect = [&](TComponent*) { ++afterDisconnect; };
    ds.Database()->SetConnected(false);
    EXPECT_EQ(afterDisconnect, 1);
    EXPECT_EQ(ds.Database(), nullptr);
    EXPECT_EQ(TSessionList::Instance().Count(), 0);
  }
  {
    // An automatic component that cannot connect is not kept.
    TTestDataSet ds;
    // A missing path makes the open fail, and no component is kept.
    ds.SetDatabaseName(tmp / "missing.xyz");
    EXPECT_NE(MessageOf([&] { ds.Open(); }), "");
    EXPECT_EQ(ds.Database(), nullptr);
  }
}

TEST(NmbDatabase, AutoDatabaseName) {
  TComponent form;
  TNmbDatabase db(&form);
  TTestDataSet ds(&form);
  db.SetDatabaseName("Pistorae");
  db.SetAutoDatabaseName(true);
  // An automatic name is the given alias plus "_" and the session number, and a data set with the
  // same owner follows it.
  EXPECT_EQ(db.DatabaseName(), "Pistorae_" + std::to_string(db.SessionNumber()));
  EXPECT_GE(db.SessionNumber(), 1);
  EXPECT_EQ(ds.DatabaseName(), db.DatabaseName());
  // While one component on an owner has an automatic name, adding a second component to that owner
  // fails.
  EXPECT_EQ(MessageOf([&] { TNmbDatabase second(&form); }),
            "Cannot add a session to the form or data-module while session '' has AutoSessionName enabled");
  TComponent other;
  TNmbDatabase d1(&other), d2(&other);
  // Enabling an automatic name fails when the owner already has two components.
  EXPECT_EQ(MessageOf([&] { d1.SetAutoDatabaseName(true); }),
            "Cannot enable AutoSessionName property with more than one session on a form or data-module");
}

TEST(NmbDatabase, TableNamesAndAccessWord) {
  TempDir tmp;
  nmbtest::WriteFile(tmp / "A_listdef.nmbt", "");
  nmbtest::WriteFile(tmp / "A_fispoints.nmbt", "");
  TNmbDatabase db;
  db.SetDatabaseName("names");
  db.SetLocation(tmp.Path());
  int connects = 0;
  db.BeforeConnect = [&](TComponent*) { ++connects; };
  std::vector<std::string> names{"stale"};
  // With true, the stale entry is replaced by an empty list; with false, both table files are
  // listed without their extension.
  db.GetTableNames(names, true);
  EXPECT_TRUE(names.empty());
  db.GetTableNames(names, false);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A_fispoints", "A_listdef"}));
  // GetTableNames connects only for the call and fires no BeforeConnect.
  EXPECT_FALSE(db.Connected());  // connected for the call only, without events
  EXPECT_EQ(connects, 0);

  struct Case {
    bool exclusive;
    TNmbAccessRights rights;
    TNmbFlushMode mode;
    bool dbExclusive;
    TNmbFlushMode dbMode;
    uint16_t word;
  };
  // Each case sets Exclusive and FlushMode on a fresh component, then asks for a word with the
  // call's own settings. Exclusive on either side changes 0xF8FF to 0xF9FF, and secure on either
  // side changes 0xF8F0 to 0xFAF0. A fast call over a secure database gives the word for the
  // default mode.
  const Case cases[] = {
      {false, 0, tfmDefault, false, tfmDefault, 0xF8F0},
      {false, NmbRight(tarAppend), tfmDefault, false, tfmDefault, 0xF8F1},
      {false, kNmbAllRights, tfmDefault, false, tfmDefault, 0xF8FF},
      {true, kNmbAllRights, tfmDefault, false, tfmDefault, 0xF9FF},
      {false, NmbRight(tarEdit), tfmDefault, true, tfmDefault, 0xF9F2},
      {false, 0, tfmSecure, false, tfmDefault, 0xFAF0},
      {false, 0, tfmDefault, false, tfmSecure, 0xFAF0},
      {false, 0, tfmFast, false, tfmSecure, 0xF8F0},
  };
  for (const Case& c : cases) {
    TNmbDatabase d;
    d.SetExclusive(c.dbExclusive);
    d.SetFlushMode(c.dbMode);
    EXPECT_EQ(d.AccessWord(c.exclusive, c.rights, c.mode), c.word);
  }
}

TEST(NmbDatabase, DisconnectWithAFailingCursorHookStillReleasesTheSession) {
  TempDir tmp;
  TNmbDatabase db;
  db.SetDatabaseName("hooked");
  db.SetLocation(tmp.Path());
  db.SetConnected(true);
  {
    FailingCursorHook hook;
    // The throwing hook turns the disconnect into this generic engine error.
    EXPECT_EQ(MessageOf([&] { db.SetConnected(false); }),
              "Closing database: An error occured in the database engine. Please save your work and re-start the "
              "application");
  }
  // Despite the error, the disconnect completes: the handle is cleared and the session is
  // released.
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.Handle(), 0);
  EXPECT_EQ(TSessionList::Instance().Count(), 0);
  // The hook scope has ended, so this reconnect runs without the throwing hook.
  db.SetConnected(true);  // and the component can connect again
  EXPECT_TRUE(db.Connected());
}

TEST(NmbDatabaseDeathTest, DestroyingWithAFailingCursorHookDoesNotAbort) {
  // The threadsafe style re-runs the test binary for the child, so the child starts from a clean
  // state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  EXPECT_EXIT(
      {
        FailingCursorHook hook;
        {
          TNmbDatabase db;
          db.SetDatabaseName("dying");
          db.SetLocation(tmp.Path());
          db.SetConnected(true);
        }
        int sessions = TSessionList::Instance().Count();
        std::filesystem::remove_all(tmp.Path());  // the child's own folder: exit skips destructors
        std::exit(sessions == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NmbDatabase, CreateDatabaseOnADanglingLinkNamesTheRealProblem) {
  TempDir tmp;
  std::string data = tmp / "DATA";
  // DATA is a link to a target that does not exist, so the path exists as a name but is not a
  // directory.
  ASSERT_EQ(::symlink((tmp / "gone").c_str(), data.c_str()), 0);
  TNmbDatabase db;
  db.SetLocation(data);
  auto [reason, message] = ReasonOf([&] { db.CreateDatabase(); });
  // The failure carries engine reason -135, and its message is the same one start-up reports for a
  // blocked sector folder.
  EXPECT_EQ(reason, -135);
  EXPECT_EQ(message, "Creating database \"" + data +
                         "\": File already exists, directory not found or no write access. \"" + data +
                         "\" is not a directory");
  EXPECT_EQ(TSessionList::Instance().Count(), 0);
}

TEST(NmbDatabase, OperationsNeedAConnectionAndTableDefsOpenAtConnect) {
  TempDir tmp;
  TNmbDatabase db;
  db.SetDatabaseName("steps");
  db.SetLocation(tmp.Path());
  TNmbBaseTableDef& def = db.TableDefs().AddTableDef("A_listdef");
  // While disconnected, the setting is only stored on the definition.
  def.SetUseEditLocks(false);  // disconnected: kept for the next connect
  EXPECT_FALSE(def.UseEditLocks());
  def.SetUseEditLocks(true);
  // RemoveTable and RefreshDataSets both need a connection.
  EXPECT_EQ(MessageOf([&] { db.RemoveTable("A_listdef"); }), "Cannot perform this action on a disconnected database");
  EXPECT_EQ(MessageOf([&] { db.RefreshDataSets(); }), "Cannot perform this action on a disconnected database");
  // The definitions are cleared before the first connect, when A_listdef does not exist yet;
  // connecting opens every listed definition.
  db.TableDefs().Clear();

  db.SetConnected(true);
  db.RemoveTable("A_listdef");  // not open: nothing to remove, and no error
  db.RefreshDataSets();         // nothing open: nothing changed
  EXPECT_EQ(db.Execute("create table A_listdef (fisid integer)"), 0);
  db.SetConnected(false);
  // A database with table definitions connects, opens them and passes their
  // edit-lock setting on; a later change reaches the open table at once.
  TNmbBaseTableDef& open = db.TableDefs().AddTableDef("A_listdef");
  open.SetUseEditLocks(false);
  db.SetConnected(true);
  // A positive relation handle shows the connect opened A_listdef in the session.
  EXPECT_GT(NmbSessFindRltnHdl(db.Handle(), "A_listdef"), 0);
  open.SetUseEditLocks(true);
  EXPECT_TRUE(open.UseEditLocks());
  db.SetConnected(false);
  db.TableDefs().Clear();
  // Managed databases are refused before a folder is made.
  TNmbDatabase managed;
  managed.SetLocation(tmp / "managed");
  managed.ManagementLevel = tmlManaged;
  // A managed database is refused with reason -187 before any folder is made.
  EXPECT_EQ(ReasonOf([&] { managed.CreateDatabase(); }).first, -187);
  EXPECT_FALSE(std::filesystem::exists(tmp / "managed"));
}
