// The flat session and relation operations the components call: tables by
// name and handle, their indexes, restructuring, transactions, backup and
// deleting a database with its tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbRecordValues.h"
#include "NmbRelationApi.h"
#include "NmbSessionApi.h"
#include "TempDir.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

// Opens a database at a location for one test and closes it at scope end. The result of the create
// call is not checked, only the open result is.
struct Session {
  int16_t hdl;
  // hdl is set in the initializer list, so the body can already use the new session handle.
  explicit Session(const std::string& loc) : hdl(NmbSessCreate(loc)) {
    NmbSessCreateDatabase(hdl, dbtDirectory, loc, tmlUnmanaged, temNone, "");
    EXPECT_EQ(NmbSessOpenDb(hdl, loc, "", "", 0, 40960), 0);
  }
  // The database is closed while the handle still names a live session, and only then is the
  // session deleted.
  ~Session() {
    NmbSessCloseDb(hdl);
    NmbSessDelete(hdl);
  }
  // Looks the handle up in the TSessionList singleton and casts it by reference, so a session that
  // is not a TNmbLocalSession throws std::bad_cast.
  TNmbCatalog& Cat() { return dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(hdl)).Catalog(); }
  // Drops the error code and returns only the message, which the assertions print when they fail.
  std::string Error() {
    int16_t code;
    std::string msg;
    NmbSessGetLastError(hdl, code, msg);
    return msg;
  }
};

// A No of 0 adds a new column, while a nonzero No maps the spec to an existing column during a
// restructure.
TNmbFieldSpec Field(int16_t no, const std::string& name, int16_t type, int32_t param, uint8_t options = 0) {
  TNmbFieldSpec f;
  f.No = no;
  f.Name = name;
  f.FldType = type;
  f.Param = param;
  f.Options = options;
  return f;
}

// Writes rows straight into the base table, not through the relation handle, and puts "row<i>"
// into column index 1, the name column.
void AppendRows(TNmbBaseTable& t, int n) {
  // One buffer of the table's record size is reused, and InitRecord resets it before each row.
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (int i = 0; i < n; ++i) {
    ASSERT_GE(t.InitRecord(rec.data(), true), 0);
    TNmbPendingBlobs blobs;
    NmbSetFieldText(t, rec.data(), 1, "row" + std::to_string(i), blobs);
    ASSERT_GT(t.AppendRecord(rec.data(), blobs), 0);
  }
}

}  // namespace

// Follows one table from creation through its indexes, a restructure, a cancelled transaction, a
// backup, a rename and its deletion.
TEST(RelationApi, TablesIndexesAndRestructuringThroughHandles) {
  nmbtest::TempDir dir;
  std::string loc = dir / "db";
  Session s(loc);
  TNmbTableInfo info;
  info.FileName = "Comp";
  info.Capacity = 1000;
  std::vector<TNmbFieldSpec> fields{Field(0, "id", nmbRecordId, 1), Field(0, "name", nmbString, 20, cdoNullable)};
  std::vector<TNmbKeySpec> keys{{true, "", "id"}};
  ASSERT_EQ(NmbSessCreateTable(s.hdl, info, "", fields, keys), 0) << s.Error();
  // Names match without regard to case, so "comp" and "COMP" find "Comp".
  EXPECT_EQ(NmbSessExistsTable(s.hdl, "comp"), 1);
  EXPECT_EQ(NmbSessFindRltnHdl(s.hdl, "Comp"), 0);  // created closed

  int16_t h = NmbSessOpenTable(s.hdl, "Comp", "", kNmbRightsWrite, true, false);
  ASSERT_GT(h, 0) << s.Error();
  EXPECT_EQ(NmbSessFindRltnHdl(s.hdl, "COMP"), h);
  // NmbRelationIndex turns the relation handle into the catalog slot that GetBaseTable expects.
  AppendRows(*s.Cat().GetBaseTable(NmbRelationIndex(h)), 40);
  EXPECT_EQ(NmbRltnRecordCount(h), 40);
  // h + 1 has never been opened, so it serves as an invalid handle.
  EXPECT_EQ(NmbRltnRecordCount(h + 1), nmbApiInvalidTableHandle);
  std::string text;
  EXPECT_EQ(NmbRltnGetName(h + 1, text, 100, false), -17);

  ASSERT_EQ(NmbRltnCreateIndex(h, "byname", "name", false, 0), 0) << s.Error();
  EXPECT_EQ(NmbRltnCreateIndex(h, "bad", "nothere", false, 0), -18);
  // The primary key was created unnamed and is listed as sys_Primary, ahead of the user index.
  ASSERT_EQ(NmbRltnGetIndexNames(h, text, 1000), 0);
  EXPECT_EQ(text, "sys_Primary,byname");
  EXPECT_EQ(NmbRltnGetIndexDesc(h, "sys_Primary", text, 255, true, false), 2);
  EXPECT_EQ(NmbRltnGetIndexDesc(h, "byname", text, 255, true, false), 0);
  EXPECT_EQ(NmbRltnGetIndexDesc(h, "nothing", text, 255, true, false), -16);
  EXPECT_EQ(NmbRltnDeleteIndex(h, "nothing"), -16);
  EXPECT_EQ(NmbRltnRefreshIndex(h, ""), 0) << s.Error();
  // The temporary spec lives until the end of the full expression, which is long enough for the
  // call.
  EXPECT_EQ(NmbRltnGetIntegrityRuleSpec(h, 1, *std::make_unique<TNmbIntegrityRuleSpec>()), -10);

  // Restructure: a new column at the end, the old ones mapped by number.
  std::vector<TNmbFieldSpec> wider{Field(1, "id", nmbRecordId, 1), Field(2, "name", nmbString, 40, cdoNullable),
                                   Field(0, "points", nmbLongInt, 0, cdoNullable)};
  // The restructure keeps id and name by their numbers 1 and 2, widens name from 20 to 40, and
  // appends points with No 0.
  info.Level = 6;
  ASSERT_EQ(NmbRltnRestructure(h, info, "", wider, keys, {}, {}), 0) << s.Error();
  EXPECT_EQ(NmbRltnRecordCount(h), 40);
  TNmbBaseTable& t = *s.Cat().GetBaseTable(NmbRelationIndex(h));
  ASSERT_EQ(t.Schema().Columns.GetCount(), 3);
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  ASSERT_GE(t.ReadRecord(t.GetLastRecordNo(), rec.data()), 0);
  // value_or turns a NULL into a text that fails the check, and only the "row" prefix is compared.
  EXPECT_EQ(NmbGetFieldText(t, rec.data(), 1).value_or("NULL").substr(0, 3), "row");
  // Column 2 is the new points column, which the existing rows get as NULL.
  EXPECT_FALSE(NmbGetFieldText(t, rec.data(), 2).has_value());

  // Transactions: a cancelled one takes the rows back.
  ASSERT_EQ(NmbSessBeginTransaction(s.hdl), 0);
  // A second begin while one is open is refused with nmbApiTransaction.
  EXPECT_EQ(NmbSessBeginTransaction(s.hdl), nmbApiTransaction);
  AppendRows(t, 5);
  // The count already includes the 5 rows that were not yet committed.
  EXPECT_EQ(NmbRltnRecordCount(h), 45);
  ASSERT_EQ(NmbSessCancelTransaction(s.hdl), 0) << s.Error();
  EXPECT_EQ(NmbRltnRecordCount(h), 40);

  // Backup into a directory, which opens as a database of its own.
  ASSERT_EQ(NmbSessBackupDatabase(s.hdl, dbtDirectory, dir / "backup"), 0) << s.Error();
  // Backing up again into the same directory fails.
  EXPECT_EQ(NmbSessBackupDatabase(s.hdl, dbtDirectory, dir / "backup"), nmbApiEngineError);
  {
    // The inner scope closes the backup database before the original table is closed and renamed.
    Session b(dir / "backup");
    int16_t bh = NmbSessOpenTable(b.hdl, "Comp", "", 0, true, false);
    ASSERT_GT(bh, 0) << b.Error();
    EXPECT_EQ(NmbRltnRecordCount(bh), 40);
  }

  // The handle is closed before the table is renamed and deleted by name.
  EXPECT_EQ(NmbRltnClose(h), 0);
  ASSERT_EQ(NmbSessRenameTable(s.hdl, "Comp", "Renamed", ""), 0) << s.Error();
  EXPECT_EQ(NmbSessExistsTable(s.hdl, "Comp"), 0);
  ASSERT_EQ(NmbSessDeleteTable(s.hdl, "Renamed", ""), 0) << s.Error();
  EXPECT_EQ(NmbSessExistsTable(s.hdl, "Renamed"), 0);
}

TEST(RelationApi, DeletingADatabaseDeletesItsTables) {
  nmbtest::TempDir dir;
  std::string loc = dir / "db";
  {
    Session s(loc);
    TNmbTableInfo info;
    info.FileName = "T";
    ASSERT_EQ(NmbSessCreateTable(s.hdl, info, "", {Field(0, "a", nmbLongInt, 0)}, {}), 0) << s.Error();
  }
  // A session created with an empty location is enough to delete a database by its location.
  int16_t hdl = NmbSessCreate("");
  ASSERT_EQ(NmbSessDeleteDatabase(hdl, loc, ""), 0);
  NmbSessDelete(hdl);
  EXPECT_FALSE(fs::exists(loc));
}
