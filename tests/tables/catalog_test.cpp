// The catalog's table operations on directory and single-file databases:
// creating, finding, deleting, renaming, restructuring, copying, temporary
// and computed tables, transactions and checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "MemCatalog.h"
#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbRecordValues.h"
#include "NmbServices.h"
#include "NmbSessionApi.h"
#include "TempDir.h"
#include "kxMemFileSystem.h"

using namespace nmb;
using nmbtest::Append;
using nmbtest::MemFiles;
using nmbtest::MemSession;
using nmbtest::Rows;
using nmbtest::Severe;
using nmbtest::TDyingFs;
using nmbtest::TempDir;
namespace fs = std::filesystem;

namespace {

// A session with a database open at `location` (created first).
class Db {
 public:
  // Creates a session on `location`, tries to create a database there of the chosen kind, then
  // opens it. Problems are recorded with EXPECT so the test keeps running. The open's message
  // comes from Error(), the session's last error.
  Db(const std::string& location, bool singleFile = false) {
    hdl_ = NmbSessCreate(location);
    EXPECT_GT(hdl_, 0);
    // A negative result is ignored on purpose: the open below decides whether the database is
    // usable. `singleFile` picks dbtSingleFile, otherwise a directory database at the same path.
    if (NmbSessCreateDatabase(hdl_, singleFile ? dbtSingleFile : dbtDirectory, location, tmlUnmanaged, temNone, "") <
        0) {
      // Already there: opened below.
    }
    EXPECT_EQ(NmbSessOpenDb(hdl_, location, "", "", 0, 40960), 0) << Error();
  }
  // Closes the database before deleting the session, because NmbSessCloseDb still needs `hdl_` to
  // name a live session.
  ~Db() {
    NmbSessCloseDb(hdl_);
    NmbSessDelete(hdl_);
  }
  // Looks the session up by handle in the process-wide list and casts it to the local kind.
  // dynamic_cast on a reference throws std::bad_cast if the session is of another kind.
  TNmbLocalSession& Local() { return dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(hdl_)); }
  TNmbCatalog& Cat() { return Local().Catalog(); }
  // Error and ErrorCode both read the session's LastError, so they reflect only the most recent
  // failing call.
  std::string Error() { return TSessionList::Instance().Get(hdl_)->Services().LastError.Get().Msg; }
  int16_t ErrorCode() { return TSessionList::Instance().Get(hdl_)->Services().LastError.Get().Code; }

 private:
  // Handle returned by NmbSessCreate; the constructor expects it to be positive.
  int16_t hdl_;
};

// id autoinc, name char(30), points float: the shape most tests use.
std::unique_ptr<TNmbTableSchema> PeopleSchema(TNmbLastError& err) {
  // Columns are id, name and points. The unnamed key over id gets an index file of its own at
  // CreateTable, which the first test accepts as People!sys_Primary.nmbi or People!sys_Inr.nmbi.
  auto s = std::make_unique<TNmbTableSchema>(6);
  EXPECT_EQ(s->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0);
  EXPECT_EQ(s->AddColumn(err, "name", nmbString, "", "", cdoNullable, 30), 0);
  EXPECT_EQ(s->AddColumn(err, "points", nmbFloat, "", "", cdoNullable, 2), 0);
  EXPECT_EQ(s->AddKey(err, "", true, "id"), 0);
  return s;
}

// Gives file names only, not recursive, as a sorted set so whole directories compare with ==.
// directory_iterator throws if `dir` does not exist.
std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

// Snapshots the folder before and after creating the table, so the delete can be checked to remove
// exactly what the create added, no more and no less.
TEST(Catalog, CreateFindInAnotherCaseAndDeleteExactlyTheTablesFiles) {
  TempDir dir;
  std::string loc = dir / "db";
  Db db(loc);
  TNmbCatalog& c = db.Cat();
  std::set<std::string> before = Files(loc);
  ASSERT_EQ(c.CreateTable("People", PeopleSchema(db.Local().Services().LastError), temDefault, "", 1000, {}, rfmAll), 0)
      << db.Error();
  std::set<std::string> after = Files(loc);
  EXPECT_TRUE(after.count("People.nmbt"));
  // Either index file name counts, so the test does not depend on which name the primary key's
  // file gets.
  EXPECT_TRUE(after.count("People!sys_Primary.nmbi") || after.count("People!sys_Inr.nmbi"));

  // Found in another case, once; a second name in another case is refused.
  int16_t idx = c.OpenTable("PEOPLE", "", kNmbRightsWrite, true, false);
  // The table was created as "People" but opens as "PEOPLE", so lookup ignores case.
  ASSERT_GT(idx, 0) << db.Error();
  EXPECT_EQ(c.FindRltnIdx("people"), idx);
  // While the table is open, a second open or a create under yet another case returns -35. Once it
  // is closed, the same create returns -72 instead, because the table still exists on disk.
  EXPECT_EQ(c.OpenTable("people", "", kNmbRightsWrite, true, false), -35);
  EXPECT_EQ(c.CreateTable("pEOPLE", PeopleSchema(db.Local().Services().LastError), temDefault, "", 1000, {}, rfmAll),
            -35);
  ASSERT_EQ(c.CloseRelation(idx, true, true), 0);
  EXPECT_EQ(c.CreateTable("pEOPLE", PeopleSchema(db.Local().Services().LastError), temDefault, "", 1000, {}, rfmAll),
            -72);
  EXPECT_TRUE(c.ExistsTable("people"));

  // A second table stays when the first goes.
  ASSERT_EQ(c.CreateTable("Other", PeopleSchema(db.Local().Services().LastError), temDefault, "", 1000, {}, rfmAll), 0);
  std::set<std::string> withOther = Files(loc);
  ASSERT_EQ(c.DeleteTable("people", "", rfmAll), 0) << db.Error();
  std::set<std::string> expected;
  // Keeps each file that People's creation did not add, plus any that existed before. For example,
  // Other.nmbt and the database's own files stay, while People.nmbt and its index drop out.
  for (const std::string& f : withOther)
    if (!after.count(f) || before.count(f)) expected.insert(f);
  EXPECT_EQ(Files(loc), expected);
  EXPECT_FALSE(c.ExistsTable("People"));
  // Only Other remains, showing that the delete removed People's catalog entry as well as its
  // files.
  EXPECT_EQ(c.GetTableNames(), std::vector<std::string>{"Other"});
}

TEST(Catalog, RefusesNamesThatLeaveTheDatabaseFolder) {
  TempDir dir;
  std::string loc = dir / "db";
  Db db(loc);
  TNmbCatalog& c = db.Cat();
  TNmbLastError& err = db.Local().Services().LastError;
  // Each name reaches outside or below the folder, either with "..", "/" or a backslash. Both
  // create and delete must refuse every one of them.
  for (const char* name : {"../outside", "sub/inner", "..", "a\\b"}) {
    SCOPED_TRACE(name);
    int16_t r = c.CreateTable(name, PeopleSchema(err), temDefault, "", 1000, {}, rfmAll);
    EXPECT_LT(r, 0);
    EXPECT_EQ(c.DeleteTable(name, "", rfmAll) < 0, true);
  }
  // Where "../outside" would have landed had the name not been refused.
  EXPECT_FALSE(fs::exists(dir / "outside.nmbt"));
  EXPECT_EQ(Files(loc).count("outside.nmbt"), 0u);
}

TEST(Catalog, RenameMovesEveryFileAndKeepsTheRows) {
  TempDir dir;
  std::string loc = dir / "db";
  Db db(loc);
  TNmbCatalog& c = db.Cat();
  ASSERT_EQ(c.CreateTable("Old", PeopleSchema(db.Local().Services().LastError), temDefault, "", 1000, {}, rfmAll), 0);
  int16_t idx = c.OpenTable("Old", "", kNmbRightsWrite, true, false);
  ASSERT_GT(idx, 0) << db.Error();
  // The id column is not given, so the autoinc assigns 1 and then 2. A nullopt value is stored as
  // NULL.
  Append(*c.GetBaseTable(idx), {"Anna", "12.5"});
  Append(*c.GetBaseTable(idx), {"Bo", std::nullopt});
  ASSERT_EQ(c.RenameTable("Old", "New", ""), 0) << db.Error();
  // rfind with position 0 tests for a prefix, so this fails for any file name still starting with
  // "Old".
  for (const std::string& f : Files(loc)) EXPECT_EQ(f.rfind("Old", 0), std::string::npos) << f;
  int16_t n = c.FindRltnIdx("New");
  ASSERT_GT(n, 0);  // it was open, so it is open again under the new name
  // Rows renders each record as columns joined by "|", with NULL for an empty field. This is the
  // format the later tests compare against.
  EXPECT_EQ(Rows(*c.GetBaseTable(n)), (std::vector<std::string>{"1|Anna|12.5", "2|Bo|NULL"}));
}

TEST(Catalog, AlterTableAddsAndDropsAColumnKeepingEveryRow) {
  TempDir dir;
  std::string loc = dir / "db";
  Db db(loc);
  TNmbCatalog& c = db.Cat();
  TNmbLastError& err = db.Local().Services().LastError;
  ASSERT_EQ(c.CreateTable("T", PeopleSchema(err), temDefault, "", 1000, {}, rfmAll), 0);
  int16_t idx = c.OpenTable("T", "", kNmbRightsWrite, true, false);
  ASSERT_GT(idx, 0) << db.Error();
  TNmbBaseTable& t = *c.GetBaseTable(idx);
  // The user index is made before the restructuring, so AlterTable has to carry it over to the new
  // table.
  ASSERT_EQ(t.CreateUserIndex("byname", "name", false), 0) << db.Error();
  for (int i = 0; i < 250; ++i) Append(t, {"n" + std::to_string(i), std::to_string(i) + ".25"});

  // Add "nation" at the end: every old column maps to itself.
  auto added = NmbCloneSchema(t.Schema());
  ASSERT_EQ(added->AddColumn(err, "nation", nmbString, "", "", cdoNullable, 3), 0);
  TNmbTransferVector same;
  // Pairs map an old column position to a new one, counting from 1. Here id, name and points keep
  // their places, and the added fourth column has no source.
  for (int16_t i = 1; i <= 3; ++i) same.AddPair(i, i);
  // The 6 and 1000 repeat the values given to CreateTable and TNmbTableSchema.
  ASSERT_EQ(c.AlterTable(idx, "", temNone, "", 6, 1000, std::move(added), same), 0) << db.Error();
  ASSERT_EQ(c.GetBaseTable(idx), &t);  // the relation keeps its slot
  ASSERT_EQ(t.Schema().Columns.GetCount(), 4);
  std::vector<std::string> rows = Rows(t);
  ASSERT_EQ(rows.size(), 250u);
  // Captures `rows` by reference, so it also checks the list reassigned after the second
  // AlterTable.
  auto has = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  // Every copied row gets NULL in the new column, because no old column maps to it.
  EXPECT_TRUE(has("1|n0|0.25|NULL"));
  EXPECT_TRUE(has("250|n249|249.25|NULL"));
  EXPECT_GE(t.FindIndex("byname"), 0);  // the user index came along

  // Drop "points": id and name move, nation moves to position 3.
  auto dropped = std::make_unique<TNmbTableSchema>(6);
  ASSERT_EQ(dropped->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0);
  ASSERT_EQ(dropped->AddColumn(err, "name", nmbString, "", "", cdoNullable, 30), 0);
  ASSERT_EQ(dropped->AddColumn(err, "nation", nmbString, "", "", cdoNullable, 3), 0);
  ASSERT_EQ(dropped->AddKey(err, "", true, "id"), 0);
  TNmbTransferVector map;
  map.AddPair(1, 1);
  map.AddPair(2, 2);
  // Old column 4 (nation) moves to position 3. Old column 3 (points) has no pair and is dropped.
  map.AddPair(4, 3);
  ASSERT_EQ(c.AlterTable(idx, "", temNone, "", 6, 1000, std::move(dropped), map), 0) << db.Error();
  rows = Rows(t);
  ASSERT_EQ(rows.size(), 250u);
  EXPECT_TRUE(has("1|n0|NULL"));
  EXPECT_TRUE(has("250|n249|NULL"));
  // Nothing of the temporary table is left behind.
  for (const std::string& f : Files(loc)) EXPECT_NE(f[0], '~') << f;
  // New records continue after the copied ids.
  Append(t, {"new", "XYZ"});
  EXPECT_EQ(Rows(t).size(), 251u);
  // The copied ids run from 1 to 250 and the appended row takes 251, so the next id handed out
  // must be 252.
  EXPECT_EQ(t.ReadNextRecordId(), 252);
}

TEST(Catalog, TransactionsTemporaryAndComputedTables) {
  TempDir dir;
  std::string loc = dir / "db";
  Db db(loc);
  TNmbCatalog& c = db.Cat();
  // Ending when no transaction runs returns 0. A second begin while one runs is refused with -183,
  // and the first transaction can still be ended after that.
  EXPECT_EQ(c.EndTransaction(true), 0);  // none running
  EXPECT_EQ(c.BeginTransaction(), 0);
  EXPECT_EQ(c.BeginTransaction(), -183);
  EXPECT_EQ(c.EndTransaction(true), 0);

  ASSERT_EQ(c.CreateTable("Alpha", PeopleSchema(db.Local().Services().LastError), temDefault, "", 1000, {}, rfmAll), 0);
  // The computed table lists the tables; another sys_ name does not exist.
  int16_t sys = c.OpenTable("sys_UserTables", "", 0, false, false);
  ASSERT_GT(sys, 0) << db.Error();
  std::vector<std::string> rows = Rows(*c.GetBaseTable(sys));
  // One row, because Alpha is the only user table. The row starts with its name.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 6), "Alpha|");
  std::string tempFile = c.GetBaseTable(sys)->FileName();
  EXPECT_TRUE(fs::exists(tempFile));
  ASSERT_EQ(c.CloseRelation(sys, true, true), 0);
  EXPECT_FALSE(fs::exists(tempFile));  // a temporary table goes with its close
  // An unknown sys_ name is not created on demand and gives -37.
  EXPECT_EQ(c.OpenTable("sys_Nothing", "", 0, false, false), -37);

  int16_t cols = c.OpenTable("sys_UserColumns", "", 0, false, false);
  ASSERT_GT(cols, 0) << db.Error();
  // Three rows, the same as the number of Alpha's columns.
  EXPECT_EQ(Rows(*c.GetBaseTable(cols)).size(), 3u);
}

TEST(Catalog, CheckReportsACleanTableWithoutRows) {
  // The same check runs on a directory database and on a single-file database, which is named
  // db.nmbd.
  for (bool singleFile : {false, true}) {
    SCOPED_TRACE(singleFile ? "single file" : "directory");
    TempDir dir;
    std::string loc = singleFile ? dir / "db.nmbd" : dir / "db";
    Db db(loc, singleFile);
    TNmbCatalog& c = db.Cat();
    ASSERT_EQ(c.CreateTable("T", PeopleSchema(db.Local().Services().LastError), temDefault, "", 1000, {}, rfmAll), 0)
        << db.Error();
    int16_t idx = c.OpenTable("T", "", kNmbRightsWrite, true, false);
    ASSERT_GT(idx, 0) << db.Error();
    for (int i = 0; i < 20; ++i) Append(*c.GetBaseTable(idx), {"x", "1"});
    // CheckTable returns the index of a report relation. An empty report means the check found
    // nothing to report.
    int16_t report = c.CheckTable(idx);
    ASSERT_GT(report, 0) << db.Error();
    EXPECT_EQ(Rows(*c.GetBaseTable(report)), std::vector<std::string>{});
    // The report relation is not listed among the user tables; only T is.
    EXPECT_EQ(c.GetTableNames(), std::vector<std::string>{"T"});
  }
}

// Two single-file databases in two folders, each with a table of the same
// name, used at once: each table's lock and move files lie beside its own
// compound file (its name without extension, "!" and the table's name), and
// nothing is written at the file system's root.
TEST(Catalog, SingleFileDatabasesKeepLockFilesBesideTheirCompoundFile) {
  // Uses a distinctive table name so that stray files at the root can be told apart. The test
  // refuses to start if such files already exist there, since it could not then tell whether this
  // run made them.
  const std::string table = "LockBesideHost";
  const std::vector<std::string> atRoot = {"/" + table + ".nmbl", "/" + table + ".nmbv"};
  for (const std::string& f : atRoot) ASSERT_FALSE(fs::exists(f)) << f << " is in the way";
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  {
    // Both databases stay open together and use the same table name, so their lock files would
    // collide if they did not sit beside each database's own compound file.
    Db a(dir / "a/db.nmbd", true), b(dir / "b/db.nmbd", true);
    int16_t ta = 0, tb = 0;
    // Each pair binds a database to the slot that receives its table index, ta or tb.
    for (auto [db, idx] : {std::pair<Db*, int16_t*>{&a, &ta}, {&b, &tb}}) {
      TNmbCatalog& c = db->Cat();
      ASSERT_EQ(c.CreateTable(table, PeopleSchema(db->Local().Services().LastError), temDefault, "", 1000, {}, rfmAll),
                0)
          << db->Error();
      *idx = c.OpenTable(table, "", kNmbRightsWrite, true, false);
      ASSERT_GT(*idx, 0) << db->Error();
    }
    Append(*a.Cat().GetBaseTable(ta), {"in a", "1"});
    Append(*b.Cat().GetBaseTable(tb), {"in b", "2"});
    for (const char* sub : {"a", "b"}) {
      // Expected name: the compound file's name without ".nmbd" ("db"), then "!", then the table
      // name, then .nmbl or .nmbv.
      EXPECT_TRUE(fs::exists(dir / (std::string(sub) + "/db!" + table + ".nmbl"))) << sub;
      EXPECT_TRUE(fs::exists(dir / (std::string(sub) + "/db!" + table + ".nmbv"))) << sub;
    }
    for (const std::string& f : atRoot) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(Rows(*a.Cat().GetBaseTable(ta)), std::vector<std::string>{"1|in a|1"});
    EXPECT_EQ(Rows(*b.Cat().GetBaseTable(tb)), std::vector<std::string>{"1|in b|2"});
  }
  for (const std::string& f : atRoot) fs::remove(f);  // left by a failing run
}

TEST(Catalog, AnIndexNameThatLeavesTheFolderIsDamage) {
  TempDir dir;
  std::string loc = dir / "db";
  {
    Db db(loc);
    ASSERT_EQ(
        db.Cat().CreateTable("T", PeopleSchema(db.Local().Services().LastError), temDefault, "", 1000, {}, rfmAll), 0);
  }
  // Replace the stored index name "sys_Primary" (int16 length, UTF-16) by
  // "../evil" of the same slot.
  std::string file = loc + "/T.nmbt";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto utf16 = [](const std::string& s) {
    std::string out;
    // Brace-initialising a string with two chars gives those two bytes, here the character and a
    // zero. This is UTF-16LE, but only for ASCII text.
    for (char ch : s) out += std::string{ch, '\0'};
    return out;
  };
  // std::string{11, 0} holds the two bytes 11 and 0, the int16 length 11 in little-endian order,
  // and not eleven zeros.
  size_t at = bytes.find(std::string{11, 0} + utf16("sys_Primary"));
  ASSERT_NE(at, std::string::npos);
  // The stored name takes 24 bytes (2 for the length, 22 for the text). Only the first 16 are
  // replaced, by 16 new bytes, so the file size and all later offsets stay the same. The last 8
  // old bytes remain, beyond the new length of 7.
  bytes.replace(at, 2 + 14, std::string{7, 0} + utf16("../evil"));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Snapshots the parent folder so the test can show that opening the damaged table creates
  // nothing outside the database.
  std::set<std::string> outside = Files(dir.Path());
  Db db(loc);
  // The open fails with -134, and LastError then holds the positive code 134.
  EXPECT_EQ(db.Cat().OpenTable("T", "", kNmbRightsWrite, true, false), -134);
  EXPECT_EQ(db.ErrorCode(), 134);
  EXPECT_EQ(Files(dir.Path()), outside);
  EXPECT_FALSE(fs::exists(dir / "evil.nmbi"));
}

namespace {

// Counts the child table's record-replaced notifications, to show that a cascade replaces each
// child exactly once.
struct ReplaceCounter : TNmbTableListener {
  int Replaced = 0;
  void RecordReplaced(int32_t) override { ++Replaced; }
};

// Reads record `recNo` and returns the text of `column`, counting from 0 (column 1 is the second
// column), or "NULL" when the field is empty.
std::string CodeOf(TNmbBaseTable& t, int32_t recNo, int column) {
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  EXPECT_GE(t.ReadRecord(recNo, rec.data()), 0);
  return NmbGetFieldText(t, rec.data(), column).value_or("NULL");
}

}  // namespace

// The engine collation ignores case: "abc" to "ABC" leaves the key as the
// index sees it, so no rule fires for it, and a cascade that changes the key
// updates every child once.
TEST(Catalog, UpdateRulesCompareKeysAsTheIndexDoes) {
  // Runs the whole scenario twice, once with the foreign key's first rule set to no action and
  // once set to cascade. The second rule is always traNone.
  for (auto action : {traNone, traCascade}) {
    SCOPED_TRACE(action == traNone ? "no action" : "cascade");
    TempDir dir;
    Db db(dir / "db");
    TNmbCatalog& c = db.Cat();
    TNmbLastError& err = db.Local().Services().LastError;
    auto ps = std::make_unique<TNmbTableSchema>(6);
    ASSERT_EQ(ps->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0);
    ASSERT_EQ(ps->AddColumn(err, "code", nmbString, "", "", 0, 10), 0);
    // A key over `code`, which the foreign key below names as its target.
    ASSERT_EQ(ps->AddKey(err, "ucode", false, "code"), 0);
    ASSERT_EQ(c.CreateTable("P", std::move(ps), temDefault, "", 1000, {}, rfmAll), 0) << db.Error();
    auto cs = std::make_unique<TNmbTableSchema>(6);
    ASSERT_EQ(cs->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0);
    ASSERT_EQ(cs->AddColumn(err, "pcode", nmbString, "", "", cdoNullable, 10), 0);
    // C.pcode refers to P.code.
    cs->ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>("fk", "pcode", "P", "code", action, traNone));
    ASSERT_EQ(c.CreateTable("C", std::move(cs), temDefault, "", 1000, {}, rfmAll), 0) << db.Error();
    int16_t pi = c.TryOpenTable("P", "", kNmbRightsWrite, true, true);
    int16_t ci = c.OpenTable("C", "", kNmbRightsWrite, true, false);
    ASSERT_GT(pi, 0) << db.Error();
    ASSERT_GT(ci, 0) << db.Error();
    TNmbBaseTable& p = *c.GetBaseTable(pi);
    TNmbBaseTable& ch = *c.GetBaseTable(ci);
    // Parent record 1 holds "abc" and record 2 holds "zzz". Child records 1 to 3 refer to "abc"
    // and record 4 refers to "zzz".
    Append(p, {"abc"});
    Append(p, {"zzz"});
    for (int i = 0; i < 3; ++i) Append(ch, {"abc"});
    Append(ch, {"zzz"});

    // Another case only: the same key, whatever the rule.
    std::vector<uint8_t> rec(static_cast<size_t>(p.GetRecordSize()));
    ASSERT_GE(p.ReadRecord(1, rec.data()), 0);
    std::vector<uint8_t> orig = rec;
    TNmbPendingBlobs none;
    NmbSetFieldText(p, rec.data(), 1, "ABC", none);
    ASSERT_EQ(p.ReplaceRecord(rec.data(), orig.data(), none, 1), 0) << db.Error();
    // Changing only the case leaves the child untouched under either rule, because the collation
    // sees the same key.
    EXPECT_EQ(CodeOf(ch, 1, 1), "abc");

    // A changed key: refused under no action, every child once under cascade.
    ReplaceCounter counter;
    // Attached only now, so the case-only replacement above is not counted.
    ch.AddListener(&counter);
    // The new original is the "ABC" image just stored, not the one read first.
    orig = rec;
    NmbSetFieldText(p, rec.data(), 1, "new", none);
    int16_t r = p.ReplaceRecord(rec.data(), orig.data(), none, 1);
    if (action == traNone) {
      EXPECT_EQ(r, -180);
      // The refused replacement leaves the parent's stored key as "ABC".
      EXPECT_EQ(CodeOf(p, 1, 1), "ABC");
    } else {
      EXPECT_EQ(r, 0) << db.Error();
      // Only the three children of record 1 follow the new key; the child pointing at "zzz" is
      // left alone.
      for (int32_t n = 1; n <= 3; ++n) EXPECT_EQ(CodeOf(ch, n, 1), "new") << n;
      EXPECT_EQ(CodeOf(ch, 4, 1), "zzz");
      EXPECT_EQ(counter.Replaced, 3);
    }
    // `counter` is destroyed at the end of each pass, before the table, so it has to be detached
    // here.
    ch.RemoveListener(&counter);
  }
}

TEST(Catalog, AFailedRestructuringLeavesTheTableAsItWas) {
  TempDir dir;
  std::string loc = dir / "db";
  Db db(loc);
  TNmbCatalog& c = db.Cat();
  TNmbLastError& err = db.Local().Services().LastError;
  ASSERT_EQ(c.CreateTable("T", PeopleSchema(err), temDefault, "", 1000, {}, rfmAll), 0);
  int16_t idx = c.OpenTable("T", "", kNmbRightsWrite, true, false);
  ASSERT_GT(idx, 0) << db.Error();
  TNmbBaseTable& t = *c.GetBaseTable(idx);
  // Odd rows are all named "same", giving ten duplicates of the name. Even rows are n0, n2 and so
  // on, up to n18.
  for (int i = 0; i < 20; ++i) Append(t, {i % 2 ? "same" : "n" + std::to_string(i), "1"});
  // Flushed so the file snapshot below matches what a failed restructuring must restore.
  ASSERT_EQ(t.Flush(), 0);
  std::vector<std::string> before = Rows(t);
  std::set<std::string> files = Files(loc);

  // A unique key the rows break: the copy fails with 30.
  auto unique = NmbCloneSchema(t.Schema());
  ASSERT_EQ(unique->AddKey(err, "uname", false, "name"), 0);
  TNmbTransferVector same;
  for (int16_t i = 1; i <= 3; ++i) same.AddPair(i, i);
  EXPECT_EQ(c.AlterTable(idx, "", temNone, "", 6, 1000, std::move(unique), same), -30);
  // The failed AlterTable keeps the relation in its slot, active, with its rows and with the same
  // set of files.
  EXPECT_EQ(c.GetBaseTable(idx), &t);
  EXPECT_TRUE(t.GetActive());
  EXPECT_EQ(Rows(t), before);
  EXPECT_EQ(Files(loc), files);

  // Leftovers of an attempt cut short are cleared by the next one.
  ASSERT_EQ(c.CreateTable("~T", PeopleSchema(err), temDefault, "", 1000, {}, rfmAll), 0);
  ASSERT_EQ(c.CreateTable("~~T", PeopleSchema(err), temDefault, "", 1000, {}, rfmAll), 0);
  auto added = NmbCloneSchema(t.Schema());
  ASSERT_EQ(added->AddColumn(err, "extra", nmbLongInt, "", "", cdoNullable, 0), 0);
  ASSERT_EQ(c.AlterTable(idx, "", temNone, "", 6, 1000, std::move(added), same), 0) << db.Error();
  EXPECT_EQ(Rows(t).size(), before.size());
  for (const std::string& f : Files(loc)) EXPECT_NE(f[0], '~') << f;
}

TEST(Catalog, FiftyThousandRowsChangedAndDeletedCheckCleanAndReadBack) {
  TempDir dir;
  Db db(dir / "db");
  TNmbCatalog& c = db.Cat();
  TNmbLastError& err = db.Local().Services().LastError;
  auto s = std::make_unique<TNmbTableSchema>(6);
  ASSERT_EQ(s->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0);
  ASSERT_EQ(s->AddColumn(err, "code", nmbString, "", "", 0, 12), 0);
  ASSERT_EQ(s->AddColumn(err, "name", nmbString, "", "", cdoNullable, 30), 0);
  ASSERT_EQ(s->AddColumn(err, "note", nmbMemo, "", "", cdoNullable, 0), 0);
  ASSERT_EQ(s->AddKey(err, "", true, "id"), 0);
  ASSERT_EQ(s->AddKey(err, "ucode", false, "code"), 0);
  ASSERT_EQ(c.CreateTable("Big", std::move(s), temDefault, "", 50000, {}, rfmAll), 0) << db.Error();
  int16_t idx = c.OpenTable("Big", "", kNmbRightsWrite, true, false);
  ASSERT_GT(idx, 0) << db.Error();
  TNmbBaseTable& t = *c.GetBaseTable(idx);
  ASSERT_EQ(t.CreateUserIndex("byname", "name", false), 0) << db.Error();
  // Takes the unique index that is not primary, which is ucode. If there were several, the last
  // one found would be used.
  int codeIndex = -1;
  for (int k = 0; k < t.IndexCount(); ++k)
    if (t.IndexIsUnique(k) && !t.IndexIsPrimary(k)) codeIndex = k;
  ASSERT_GE(codeIndex, 0);

  constexpr int kRows = 50000;
  // Maps each code to its expected name and memo. Deleted and changed rows are mirrored here so
  // the read-back can be compared.
  std::map<std::string, std::pair<std::string, std::string>> model;
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  std::vector<uint8_t> orig(rec.size());
  // Memo text grows by i % 700 extra characters, so the memo sizes vary from row to row.
  auto note = [](int i, const char* what) { return std::string(what) + std::to_string(i) + std::string(i % 700, 'x'); };
  for (int i = 0; i < kRows; ++i) {
    TNmbPendingBlobs blobs;
    ASSERT_GE(t.InitRecord(rec.data(), true), 0);
    std::string code = "c" + std::to_string(i);
    NmbSetFieldText(t, rec.data(), 1, code, blobs);
    NmbSetFieldText(t, rec.data(), 2, "n" + std::to_string(i), blobs);
    NmbSetFieldText(t, rec.data(), 3, note(i, "memo"), blobs);
    ASSERT_GT(t.AppendRecord(rec.data(), blobs), 0) << db.Error();
    model[code] = {"n" + std::to_string(i), note(i, "memo")};
  }
  // Builds a probe with only `code` set and looks it up through the ucode index, returning the
  // record number.
  auto find = [&](const std::string& code) {
    std::vector<uint8_t> probe(rec.size());
    TNmbPendingBlobs none;
    t.InitRecord(probe.data(), false);
    NmbSetFieldText(t, probe.data(), 1, code, none);
    return t.LookupKey(codeIndex, probe.data());
  };
  for (int i = 0; i < kRows; ++i) {
    std::string code = "c" + std::to_string(i);
    int32_t recNo = find(code);
    ASSERT_GT(recNo, 0) << code;
    ASSERT_GE(t.ReadRecord(recNo, rec.data()), 0);
    // Rows with i % 3 == 0 are deleted (16,667 of them), rows with i % 3 == 1 are replaced with a
    // new name and a memo of a different length, and the rest stay as they were. That leaves
    // 33,333 rows.
    if (i % 3 == 0) {
      ASSERT_EQ(t.DeleteRecord(rec.data(), recNo), 0) << db.Error();
      model.erase(code);
    } else if (i % 3 == 1) {
      orig = rec;
      TNmbPendingBlobs blobs;
      NmbSetFieldText(t, rec.data(), 2, "changed" + std::to_string(i), blobs);
      NmbSetFieldText(t, rec.data(), 3, note(i * 7, "other"), blobs);
      ASSERT_EQ(t.ReplaceRecord(rec.data(), orig.data(), blobs, recNo), 0) << db.Error();
      model[code] = {"changed" + std::to_string(i), note(i * 7, "other")};
    }
  }
  ASSERT_EQ(t.Flush(), 0);
  int16_t report = c.CheckTable(idx);
  ASSERT_GT(report, 0) << db.Error();
  EXPECT_EQ(Rows(*c.GetBaseTable(report)), std::vector<std::string>{});
  // RecordCount must equal the model's size, which is 33,333.
  ASSERT_EQ(t.RecordCount(), static_cast<int32_t>(model.size()));
  size_t seen = 0;
  // Walks every live record. Each row's code must be found in the model, and the count of rows
  // seen must match the model's size.
  for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
    ASSERT_GE(t.ReadRecord(n, rec.data()), 0);
    std::string code = NmbGetFieldText(t, rec.data(), 1).value_or("");
    auto it = model.find(code);
    ASSERT_NE(it, model.end()) << code;
    EXPECT_EQ(NmbGetFieldText(t, rec.data(), 2).value_or("NULL"), it->second.first) << code;
    EXPECT_EQ(NmbGetFieldText(t, rec.data(), 3).value_or("NULL"), it->second.second) << code;
    ++seen;
  }
  EXPECT_EQ(seen, model.size());
}

namespace {

// T: id, name, points, note (a memo), user index byname, `rows` rows.
int16_t MakeMemTable(MemSession& s, int rows) {
  TNmbLastError& err = s.Err();
  auto schema = PeopleSchema(err);
  EXPECT_EQ(schema->AddColumn(err, "note", nmbMemo, "", "", cdoNullable, 0), 0);
  EXPECT_EQ(s.Cat().CreateTable("T", std::move(schema), temDefault, "", 1000, {}, rfmAll), 0) << err.Get().Msg;
  int16_t idx = s.Cat().OpenTable("T", "", kNmbRightsWrite, true, false);
  EXPECT_GT(idx, 0) << err.Get().Msg;
  if (idx <= 0) return idx;
  TNmbBaseTable& t = *s.Cat().GetBaseTable(idx);
  EXPECT_EQ(t.CreateUserIndex("byname", "name", false), 0) << err.Get().Msg;
  // Ids run from 1 to `rows`; points is i.5 and the memo is "memo i".
  for (int i = 0; i < rows; ++i)
    Append(t, {"n" + std::to_string(i), std::to_string(i) + ".5", "memo " + std::to_string(i)});
  EXPECT_EQ(t.Flush(), 0);
  return idx;
}

}  // namespace

// A restructuring whose process dies at any change of a file leaves "~T"
// and "~~T" files that the next open of the database settles: removed while
// the old table is whole, finished once the old table was moving aside.
// Either way T holds every row with its index, the check is clean, no "~"
// file is left and the table list names T alone. While a session holds one
// of the family's data files (a restructuring still running), the open
// leaves every file as it is.
TEST(CatalogMem, ARestructuringThatDiesAnywhereIsSettledByTheNextOpen) {
  constexpr int kRows = 30;
  int points = 0;
  int deaths = 0;
  // Death point k is the k-th file change. The loop stops at the first k that the restructuring
  // finishes before reaching.
  for (int k = 0;; ++k) {
    SCOPED_TRACE("death at change " + std::to_string(k));
    auto fs = std::make_shared<TDyingFs>("/db");
    fs->ForcePath("/db");
    bool died = false;
    {
      MemSession s(fs, 71);
      int16_t idx = MakeMemTable(s, kRows);
      ASSERT_GT(idx, 0);
      TNmbBaseTable& t = *s.Cat().GetBaseTable(idx);
      auto added = NmbCloneSchema(t.Schema());
      ASSERT_EQ(added->AddColumn(s.Err(), "nation", nmbString, "", "", cdoNullable, 3), 0);
      TNmbTransferVector same;
      // Four mapped columns this time, because MakeMemTable's table also has the note memo.
      for (int16_t i = 1; i <= 4; ++i) same.AddPair(i, i);
      fs->DieAtChange(k);
      int16_t rc = s.Cat().AlterTable(idx, "", temNone, "", 6, 1000, std::move(added), same);
      // Records whether the process "died"; only a run that survived has to report success.
      died = fs->Dead();
      if (!died) ASSERT_EQ(rc, 0) << s.Err().Get().Msg;
    }
    if (!died) break;  // every change of the restructuring was a death point
    ++deaths;
    // The files as the dead process left them.
    auto after = nmbtest::MemCopy(*fs);
    std::set<std::string> left = MemFiles(*after);
    bool leftovers = std::any_of(left.begin(), left.end(), [](const std::string& f) { return f[0] == '~'; });

    // A holder of a data file of the family: nothing is touched.
    std::string held;
    // Picks the first data file of the family that exists.
    for (const char* d : {"T.nmbt", "~T.nmbt", "~~T.nmbt"})
      if (held.empty() && left.count(d)) held = d;
    ASSERT_FALSE(held.empty());
    // Holding the file open read-write with sharing stands for a restructuring that is still
    // running.
    TkxHandle h = after->OpenFile("/db/" + held, kxOpenReadWrite | kxShareDenyNone);
    ASSERT_GE(h, 0);
    { MemSession busy(after, 72); }
    EXPECT_EQ(MemFiles(*after), left);
    after->CloseFile(h);

    MemSession s(after, 73);
    EXPECT_EQ(s.Cat().GetTableNames(), std::vector<std::string>{"T"});
    for (const std::string& f : MemFiles(*after)) EXPECT_NE(f[0], '~') << f;
    int16_t idx = s.Cat().OpenTable("T", "", kNmbRightsWrite, true, false);
    ASSERT_GT(idx, 0) << s.Err().Get().Msg;
    TNmbBaseTable& t = *s.Cat().GetBaseTable(idx);
    int cols = t.Schema().Columns.GetCount();
    // Four columns if the old table was kept, five if the restructuring was finished.
    EXPECT_TRUE(cols == 4 || cols == 5) << cols;
    std::vector<std::string> rows = Rows(t);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
    std::vector<std::string> want;
    for (int i = 0; i < kRows; ++i)
      want.push_back(std::to_string(i + 1) + "|n" + std::to_string(i) + "|" + std::to_string(i) + ".5|memo " +
                     std::to_string(i) + (cols == 5 ? "|NULL" : ""));
    // Sorted as strings, so "10|..." comes before "2|..."; the comparison expects Rows in that
    // order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows, want);
    EXPECT_GE(t.FindIndex("byname"), 0);
    EXPECT_EQ(Severe(t), "");
    points += leftovers ? 1 : 0;
  }
  // The deaths that left "~" files behind.
  std::printf("restructuring deaths: %d, with leftovers: %d\n", deaths, points);
  // Requires more than ten deaths that left "~" files, so the settling path is really exercised.
  EXPECT_GT(points, 10);
}

// A drop of an index whose name area cannot be written fails and leaves the
// index registered, open and kept up; one that succeeds takes its file along.
TEST(CatalogMem, AnIndexDropThatCannotWriteTheNamesChangesNothing) {
  int failures = 0;
  for (int cut = 0; cut < 8; ++cut) {
    SCOPED_TRACE("write fault after " + std::to_string(cut) + " writes");
    auto fs = std::make_shared<TkxMemFileSystem>("/db");
    fs->ForcePath("/db");
    MemSession s(fs, 74);
    int16_t idx = MakeMemTable(s, 20);
    ASSERT_GT(idx, 0);
    TNmbBaseTable* t = s.Cat().GetBaseTable(idx);
    // Writes fail after `cut` successful ones, and the fault is cleared straight after the drop.
    fs->InjectWriteFault(mfFailWrite, cut);
    int16_t rc = t->DeleteIndex("byname");
    fs->InjectWriteFault(mfNone);
    // After a failed drop the index must still work: a flush, one more append and a clean check.
    if (rc < 0) {
      ++failures;
      ASSERT_GE(t->FindIndex("byname"), 0);
      ASSERT_EQ(t->Flush(), 0) << s.Err().Get().Msg;
      Append(*t, {"late", "1", "x"});
      EXPECT_EQ(Severe(*t), "");
    }
    // Closing and reopening shows what reached the files, not just what is held in memory.
    ASSERT_EQ(s.Cat().CloseRelation(idx, true, true), 0);
    idx = s.Cat().OpenTable("T", "", kNmbRightsWrite, true, false);
    ASSERT_GT(idx, 0) << s.Err().Get().Msg;
    t = s.Cat().GetBaseTable(idx);
    // The index, its file and the extra "late" row (21 rows instead of 20) are all present exactly
    // when the drop failed.
    EXPECT_EQ(t->FindIndex("byname") >= 0, rc < 0);
    EXPECT_EQ(MemFiles(*fs).count("T!byname.nmbi") == 1, rc < 0);
    EXPECT_EQ(t->RecordCount(), rc < 0 ? 21 : 20);
    EXPECT_EQ(Severe(*t), "");
  }
  // At least one cut must make the drop fail, or the failure path was never tested.
  EXPECT_GT(failures, 0);
}
