/*
 * Tests the heap data file over an in-memory file system: where the first record lies, deletion,
 * undo, record number bounds, the record id counter, index names, schema round trips, refusal of
 * damaged or unbuilt files, the choice of data file class, records spanning pages, survival of a
 * killed process, and reading level 2 to 4 files that TOldFile builds byte by byte. The fixture
 * registers client 1 with the page manager singleton and, after unregistering it, expects no
 * storage left, so every file object must be gone by the end of a test. Make creates and flushes a
 * table; File makes a fresh object over the same in-memory file, so reopening sees only what was
 * flushed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "NmbEndian.h"
#include "NmbHeapDataFile.h"
#include "NmbOldHeaderFormat.h"
#include "NmbTypes.h"
#include "TempDir.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

// Size is always computed by NmbStoredColumnSize from type, length, precision and the null byte
// option, so a column built here is consistent; tests that need a wrong size overwrite Size
// afterwards.
TNmbStoredColumn Col(int type, std::string name, uint32_t options = 0, int maxLength = 0, int precision = 0) {
  TNmbStoredColumn c;
  c.Type = static_cast<int16_t>(type);
  c.Name = std::move(name);
  c.Options = options;
  c.MaxLength = static_cast<int16_t>(maxLength);
  c.Precision = static_cast<uint8_t>(precision);
  c.Size = static_cast<int16_t>(NmbStoredColumnSize(type, maxLength, precision, (options & kNmbColNullByte) != 0));
  return c;
}

// id (RecordId), n (LongInt, nullable), name (String 30), born (Date): 4 + 5 + 32 + 4 = 45 bytes.
TNmbStoredSchema SmallSchema() {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbRecordId, "id"), Col(nmbLongInt, "n", kNmbColNullable | kNmbColNullByte),
               Col(nmbString, "name", kNmbColNullable | kNmbColNullByte, 30), Col(nmbDate, "born", kNmbColNullable)};
  return s;
}

// Every byte is tag*7+i cut to a byte, then the first four bytes are overwritten with the tag in
// little-endian, so the id field holds the tag and Tag() can rebuild the whole expected record
// from it. Example: tag 2 gives bytes 2,0,0,0 then 18,19,20 from index 4 on.
std::vector<uint8_t> Rec(int32_t tag, int size = 45) {
  std::vector<uint8_t> r(static_cast<size_t>(size), 0);
  for (int i = 0; i < size; ++i) r[static_cast<size_t>(i)] = static_cast<uint8_t>(tag * 7 + i);
  StoreLE<int32_t>(r, tag);
  return r;
}

class DataFileTest : public ::testing::Test {
 protected:
  // TearDown unregisters with the same arguments and then expects StorageCount 0, so a data file
  // still alive at the end of a test shows up as a failure.
  void SetUp() override { pm_.RegisterClient(1, 4096); }
  void TearDown() override {
    pm_.UnregisterClient(1, 4096);
    EXPECT_EQ(pm_.StorageCount(), 0);
  }
  // Each call builds a new object with client 1 over mem_; callers replace the old one (f =
  // File()) to reopen and read what the previous object flushed.
  std::unique_ptr<TNmbHeapDataFile> File(const std::string& name = "/t.nmbt") {
    return std::make_unique<TNmbHeapDataFile>(err_, &mem_, 1, name);
  }
  // A new level-`level` table holding `records` records tagged 1..records, flushed and closed.
  void Make(const TNmbStoredSchema& s, int records = 0, int level = 6, const std::string& name = "/t.nmbt") {
    // The two index names and the trailing 1 are written into every table Make creates, which is
    // why IndexNames later starts as sys_Id, byname.
    auto f = File(name);
    ASSERT_EQ(f->NewFile(level, nmbEncNone, s, {"sys_Id", "byname"}, 1), 0) << err_.Get().Msg;
    // Records are sized by RecordSize, so Make works for any schema; InsertRecord must return the
    // numbers 1..records in order.
    for (int i = 1; i <= records; ++i) ASSERT_EQ(f->InsertRecord(Rec(i, f->RecordSize()).data()), i);
    ASSERT_EQ(f->Flush(), 0);
  }
  // Returns Open's code, 0 or a negative error code, and copies out whatever schema Open left,
  // even on failure.
  int16_t OpenCode(TNmbStoredSchema* out = nullptr, const std::string& password = "") {
    auto f = File();
    TNmbStoredSchema s;
    int16_t rc = f->Open(false, false, password, s);
    if (out) *out = s;
    return rc;
  }
  // Checks every byte against Rec of the tag it finds, so a record moved whole passes while one
  // partly overwritten fails; the tag returned tells which record sits in the slot.
  int32_t Tag(TNmbDataFile& f, int32_t recNo) {
    std::vector<uint8_t> r(static_cast<size_t>(f.RecordSize()));
    EXPECT_EQ(f.ReadRecord(recNo, r.data()), 0) << err_.Get().Msg;
    EXPECT_EQ(r, Rec(LoadLE<int32_t>(r), f.RecordSize())) << "record " << recNo << " damaged";
    return LoadLE<int32_t>(r);
  }

  // A reference to the process-wide singleton, shared by every test in this binary.
  TNmbPageManager& pm_ = TNmbPageManager::Instance();
  TkxMemFileSystem mem_;
  TNmbLastError err_;
};

}  // namespace

TEST_F(DataFileTest, FirstRecordLiesWhereTheLayoutRulePutsIt) {
  // Schema blocks of a few hundred bytes and of exactly 20000 bytes.
  TNmbStoredSchema shortSchema = SmallSchema();
  TNmbStoredSchema longSchema = SmallSchema();
  longSchema.Checks.push_back({"big", ""});
  // The block is measured with an empty condition first; the assertion below shows each condition
  // character adds two bytes, so an even base can be padded to exactly 20000 bytes, e.g. base 600
  // needs 9700 characters.
  size_t base = NmbWriteSchemaBlock(longSchema, 6, NmbNewCheckString()).size();
  ASSERT_EQ(base % 2, 0u);
  longSchema.Checks[0].Condition = std::string((20000 - base) / 2, 'x');
  ASSERT_EQ(NmbWriteSchemaBlock(longSchema, 6, NmbNewCheckString()).size(), 20000u);

  // The small block puts the first record at 16384, the 20000-byte block pushes it to 32768.
  for (auto [schema, first] : {std::pair{shortSchema, 16384}, std::pair{longSchema, 32768}}) {
    // Make refuses an existing file, so the previous round's table is removed first.
    mem_.DeleteFile("/t.nmbt");
    Make(schema, 2);
    std::vector<uint8_t> bytes = mem_.Contents("/t.nmbt");
    ASSERT_GE(bytes.size(), static_cast<size_t>(first + 2 * 45));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0x64, 0xAA, 0x57, 0xFF}));
    EXPECT_EQ(LoadLE<int16_t>(std::span(bytes).subspan(4)), 6);
    EXPECT_EQ(bytes[6], 1);                                                    // no encryption
    EXPECT_EQ(LoadLE<int32_t>(std::span(bytes).subspan(7)), 2);                // record count
    // The schema length L at offset 4525 is such that 4529 + L reaches the first record, for both
    // block sizes.
    EXPECT_EQ(LoadLE<int32_t>(std::span(bytes).subspan(4525)), first - 4529);  // schema length L
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + first, bytes.begin() + first + 45), Rec(1));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + first + 45, bytes.begin() + first + 90), Rec(2));
    TNmbStoredSchema back;
    auto f = File();
    ASSERT_EQ(f->Open(true, false, "", back), 0) << err_.Get().Msg;
    // FirstRecordOffset read back on open must agree with the offset found in the raw bytes.
    EXPECT_EQ(f->FirstRecordOffset(), first);
    EXPECT_EQ(back.Checks, schema.Checks);
  }
}

TEST_F(DataFileTest, DeletingMovesTheLastRecordIntoTheGapOrNothing) {
  Make(SmallSchema(), 5);
  auto f = File();
  TNmbStoredSchema s;
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  // The file reports it cannot delete an arbitrary record; DeleteRecord below only drops a slot,
  // with the table layer first copying the last record into the gap.
  EXPECT_FALSE(f->CanDelete());
  // Delete record 3: the table layer copies record 5 over it, then deletes.
  std::vector<uint8_t> last(45);
  ASSERT_EQ(f->ReadRecord(5, last.data()), 0);
  ASSERT_EQ(f->WriteRecord(3, last.data()), 0);
  // After this, slot 3 holds tag 5 and slot 4 still holds tag 4: the count shrinks from 5 to 4 and
  // the old last slot is what goes.
  ASSERT_EQ(f->DeleteRecord(3), 0);
  ASSERT_EQ(f->RecordCount(), 4);
  EXPECT_EQ(Tag(*f, 1), 1);
  EXPECT_EQ(Tag(*f, 2), 2);
  EXPECT_EQ(Tag(*f, 3), 5);
  EXPECT_EQ(Tag(*f, 4), 4);
  // Delete the last record: nothing moves.
  ASSERT_EQ(f->DeleteRecord(4), 0);
  ASSERT_EQ(f->RecordCount(), 3);
  EXPECT_EQ(Tag(*f, 3), 5);
  std::vector<uint8_t> r(45);
  EXPECT_EQ(f->ReadRecord(4, r.data()), -nmbErrRecordNotFound);
  ASSERT_EQ(f->Flush(), 0);
  // Reopening from the flushed bytes must give the same three records in the same slots.
  f = File();
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  ASSERT_EQ(f->RecordCount(), 3);
  EXPECT_EQ(Tag(*f, 1), 1);
  EXPECT_EQ(Tag(*f, 2), 2);
  EXPECT_EQ(Tag(*f, 3), 5);
}

TEST_F(DataFileTest, UndoDropsUnflushedRecordsAndTheirCount) {
  Make(SmallSchema(), 3);
  auto f = File();
  TNmbStoredSchema s;
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  // 197 records inserted and one id obtained, none of them flushed.
  for (int i = 4; i <= 200; ++i) ASSERT_EQ(f->InsertRecord(Rec(i).data()), i);
  ASSERT_GT(f->ObtainNewRecordId(), 0);
  // Undo returns the count to the flushed 3 and the id counter to 1, its flushed value, since Make
  // inserted without obtaining ids.
  f->Undo();
  EXPECT_EQ(f->RecordCount(), 3);
  EXPECT_EQ(f->ReadNextRecordId(), 1);
  EXPECT_EQ(f->InsertRecord(Rec(4).data()), 4);  // the array grows again from the flushed count
  ASSERT_EQ(f->Flush(), 0);
  f = File();
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  ASSERT_EQ(f->RecordCount(), 4);
  EXPECT_EQ(Tag(*f, 4), 4);
  // 16384 + 4 * 45 = 16564, rounded up to 8192-byte steps gives 24576, so the undone records left
  // no storage behind.
  EXPECT_EQ(f->StorageSize(), 24576);
}

TEST_F(DataFileTest, RecordNumbersOutsideTheArrayAreRefused) {
  Make(SmallSchema(), 3);
  auto f = File();
  TNmbStoredSchema s;
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  std::vector<uint8_t> r(45);
  // Zero, negatives, one past the count of 3, and both ends of the 32-bit range are all refused
  // the same way.
  for (int32_t n : {0, -1, -19, 4, 2147483647, int32_t(-2147483647 - 1)}) {
    EXPECT_EQ(f->ReadRecord(n, r.data()), -nmbErrRecordNotFound) << n;
    EXPECT_EQ(f->WriteRecord(n, r.data()), -nmbErrRecordNotFound) << n;
    EXPECT_EQ(f->DeleteRecord(n), -nmbErrRecordNotFound) << n;
  }
  EXPECT_EQ(err_.Get().Msg, "Record not found");
  EXPECT_EQ(f->GetFirstRecordNo(), 1);
  // Stepping past the last record or before the first gives kNmbNoRecord rather than an error.
  EXPECT_EQ(f->GetNextRecordNo(3), kNmbNoRecord);
  EXPECT_EQ(f->GetPrevRecordNo(1), kNmbNoRecord);
  EXPECT_EQ(f->GetLastRecordNo(), 3);
  // After Clear there is neither a first nor a last record.
  ASSERT_EQ(f->Clear(), 0);
  EXPECT_EQ(f->GetFirstRecordNo(), kNmbNoRecord);
  EXPECT_EQ(f->GetLastRecordNo(), kNmbNoRecord);
}

TEST_F(DataFileTest, RecordIdsAreGivenOutRevokedAndStopAtTheLimit) {
  Make(SmallSchema());
  auto f = File();
  TNmbStoredSchema s;
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  int32_t first = f->ObtainNewRecordId(), second = f->ObtainNewRecordId();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // Revoking the most recent id rolls the counter back, so the next id is 2 again.
  ASSERT_EQ(f->RevokeRecordId(second), 0);
  EXPECT_EQ(f->ReadNextRecordId(), first + 1);
  ASSERT_EQ(f->RevokeRecordId(first), 0);  // not the most recent any more: nothing changes
  EXPECT_EQ(f->ReadNextRecordId(), first + 1);

  // 2147483646 is the last id given out; obtaining the next one fails, so 2147483647 itself is
  // never handed out.
  ASSERT_EQ(f->SetNextRecordId(2147483646), 0);
  EXPECT_EQ(f->ObtainNewRecordId(), 2147483646);
  EXPECT_EQ(f->ObtainNewRecordId(), -nmbErrCapacityReached);
  EXPECT_EQ(err_.Get().Msg, "The maximimum capacity for \"/t.nmbt\" is reached");
  // The counter stays at 2147483647 after the refusal instead of wrapping to a negative value.
  EXPECT_EQ(f->ReadNextRecordId(), 2147483647);  // the counter did not wrap
  ASSERT_EQ(f->Flush(), 0);
  f = File();
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  // The exhausted counter is flushed and stays exhausted after reopening.
  EXPECT_EQ(f->ObtainNewRecordId(), -nmbErrCapacityReached);
}

TEST_F(DataFileTest, IndexNamesRoundTripWithinTheirLimits) {
  Make(SmallSchema());
  auto f = File();
  TNmbStoredSchema s;
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  EXPECT_EQ(f->IndexNames(), (std::vector<std::string>{"sys_Id", "byname"}));
  std::vector<std::string> names;
  // 49 short names plus the 44-character one make 50, the most WriteIndexNames accepts.
  for (int i = 0; i < 49; ++i) names.push_back("index" + std::to_string(i));
  names.push_back(std::string(42, 'x') + "äß");  // 44 characters, 46 UTF-8 bytes
  ASSERT_EQ(f->WriteIndexNames(names), 0) << err_.Get().Msg;
  std::vector<std::string> tooMany = names;
  tooMany.push_back("one more");
  // A 51st name is refused with -67; a 45-character name with -58, so the limit counts characters,
  // not UTF-8 bytes.
  EXPECT_EQ(f->WriteIndexNames(tooMany), -67);
  EXPECT_EQ(f->WriteIndexNames({std::string(45, 'y')}), -58);
  // Removes "index3" although the case differs, so the lookup ignores case; the count drops from
  // 50 to 49.
  f->DeleteIndexName("INDEX3");
  EXPECT_EQ(f->IndexNames().size(), 49u);
  ASSERT_EQ(f->Flush(), 0);
  f = File();
  ASSERT_EQ(f->Open(false, false, "", s), 0);
  // Flush did not write the deletion: the reopened file still lists all 50 names.
  EXPECT_EQ(f->IndexNames(), names);  // the deletion was not written
}

TEST_F(DataFileTest, SchemaWithEveryColumnTypeAndItemRoundTrips) {
  TNmbStoredSchema s;
  s.Collation = "German_CI";
  s.Capacity = 123456;
  s.RecordIdSpec = "${id}";
  s.RecordIdInfo = 1;
  s.UserTypes = {{"Money", nmbFloat, nmbFloat}, {"Code", nmbString, nmbString}};
  // Nullable with a null byte, which adds to the column size computed by Col.
  uint32_t nb = kNmbColNullable | kNmbColNullByte;
  s.Columns = {Col(nmbRecordId, "id", 64),
               Col(nmbChar, "c", nb),
               Col(nmbString, "short", nb, 255),
               Col(nmbString, "long", 0, 256),
               Col(nmbInt16, "i16", nb),
               Col(nmbFloat, "f", nb),
               Col(nmbByte, "b", nb),
               Col(nmbBoolean, "ok", 0),
               Col(nmbDate, "d", kNmbColNullable),
               Col(nmbMemo, "m", kNmbColNullable),
               Col(nmbEnum, "e", kNmbColNullable),
               Col(nmbLink, "l", 0),
               Col(nmbBlob, "bl", kNmbColNullable),
               Col(nmbRelation, "r", 0),
               Col(nmbTime, "t2", nb, 0, 2),
               Col(nmbTime, "t4", nb, 0, 4),
               Col(nmbLongInt, "li", nb | kNmbColComputed | kNmbColOnAppend),
               Col(nmbDateTime, "dt", kNmbColNullable),
               Col(nmbWideString, "ws", nb, 20),
               Col(nmbWideMemo, "wm", kNmbColNullable),
               Col(nmbInt64, "i64", nb),
               Col(nmbGuid, "g", nb)};
  // Per-type items set by index into Columns: computed expressions, collations, scale, enumeration
  // items and linked tables, all of which must come back unchanged.
  s.Columns[1].Computed = "'A'";
  s.Columns[2].Collation = "French_CS_AI";
  s.Columns[3].Collation = "NimbraDB";
  s.Columns[5].Scale = 4;
  s.Columns[9].Collation = "German";
  s.Columns[10].EnumItems = "rot,grün,blau";
  s.Columns[11].LinkedTable = "Kunden";
  s.Columns[13].LinkedTable = "@";
  s.Columns[16].Computed = "@Now()";
  s.Columns[18].Collation = "Greek";
  s.Columns[19].Collation = "NimbraDB";
  s.Keys = {{true, "pk", "id"}, {false, "u_name", "short,long"}};
  s.Checks = {{"Check1", "i16 > 0"}, {"positive", "f >= 0.5"}};
  s.ForeignKeys = {{"FK1", "$l", "Kunden", "$id", 3, 1}, {"fk_self", "$li,$i16", "t", "$li,$i16", 0, 2}};

  // Both levels NewFile accepts are written and read back.
  for (int level : {5, 6}) {
    mem_.DeleteFile("/t.nmbt");
    Make(s, 1, level);
    TNmbStoredSchema back;
    ASSERT_EQ(OpenCode(&back), 0) << level << ": " << err_.Get().Msg;
    TNmbStoredSchema want = s;
    // RecordSize and CheckString are filled in on write, so the expected schema takes the computed
    // end offset and the check string actually stored.
    want.RecordSize = static_cast<int16_t>(want.ColumnOffset(want.Columns.size()));
    want.CheckString = back.CheckString;
    // Level 5 does not store user types, so they come back empty there.
    if (level == 5) want.UserTypes.clear();  // stored from level 6 on
    EXPECT_TRUE(NmbValidCheckString(back.CheckString));
    EXPECT_EQ(back, want) << level;
    // Every column's type object gives the stored size.
    for (const auto& c : back.Columns) EXPECT_EQ(NmbStoredColumnType(c, level)->GetDataSize(), c.Size) << c.Name;
  }
}

// Offsets inside the block of SmallSchema(): 82 check string, 82 password,
// 2 collation, 4 capacity, 4 reserved, then the record size.
constexpr int kBlock = 4529;
// 82 + 82 bytes of check string and password put the collation at 164; with an empty collation
// only its 2-byte length is stored, so capacity follows at 166 and the record size at 174.
constexpr int kBlockCollation = kBlock + 164;
constexpr int kBlockCapacity = kBlock + 166;
constexpr int kBlockRecordSize = kBlock + 174;
// 4529 + 178 + 4 = 4711.
constexpr int kBlockColumnCount = kBlock + 178 + 2 + 2;  // after record-id spec and user-type count
// After the 2-byte count come the 1-byte type and "id" as a 2-byte length with two 2-byte
// characters, then 4 option bytes: 4711 + 13 = 4724.
constexpr int kBlockFirstColumnSize = kBlockColumnCount + 2 + 1 + 2 + 2 * 2 + 4;  // type, "id", options

TEST_F(DataFileTest, DamagedHeadersAndSchemasAreRefused) {
  Make(SmallSchema(), 3);
  const std::vector<uint8_t> good = mem_.Contents("/t.nmbt");
  // Confirms the offsets above match the file Make wrote before any case relies on them.
  ASSERT_EQ(LoadLE<int16_t>(std::span(good).subspan(kBlockColumnCount)), 4);
  ASSERT_EQ(LoadLE<int16_t>(std::span(good).subspan(kBlockFirstColumnSize)), 4);
  const std::string corrupt = "Table is of an unknown version (level > 6) or table file header is corrupt";
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int code;
    std::string message;
  };
  // Each factory returns a damage step that writes one little-endian value at a fixed offset of a
  // copy.
  auto put16 = [](int at, int16_t v) {
    return [=](std::vector<uint8_t>& b) { StoreLE<int16_t>(std::span(b).subspan(at), v); };
  };
  auto put32 = [](int at, int32_t v) {
    return [=](std::vector<uint8_t>& b) { StoreLE<int32_t>(std::span(b).subspan(at), v); };
  };
  const std::vector<Case> cases = {
      {"magic", put32(0, 0x12345678), 124,
       "Old version of table file. Please repair/upgrade with a current version of NimbraDB Viewer and try again"},
      {"level 7", put16(4, 7), 134, corrupt},
      {"level 0", put16(4, 0), 134, corrupt},
      {"level 1", put16(4, 1), 187, "This feature is not supported: Reading tables of level 1"},
      {"level 3", put16(4, 3), 134, corrupt},  // read as a level-3 header, which this is not
      {"cipher", [](auto& b) { b[6] = 5; }, 187, "This feature is not supported: Blowfish encryption"},
      {"negative count", put32(7, -1), 134, corrupt},
      {"count beyond the file", put32(7, 1000), 134, corrupt},
      {"negative next id", put32(15, -5), 134, corrupt},
      {"51 index names", put16(23, 51), 134, corrupt},
      {"index name of 45", put16(25, 45), 134, corrupt},
      {"negative schema length", put32(4525, -1), 134, corrupt},
      {"schema beyond the file", put32(4525, 1 << 30), 134, corrupt},
      {"short schema", put32(4525, 100), 134, corrupt},
      {"wrong check string", [](auto& b) { b[kBlock + 2 + 7 * 2] = 'x'; }, 38,
       "The supplied user credentials are invalid"},
      {"password stored", put16(kBlock + 82, 3), 187, "This feature is not supported: Table passwords"},
      {"password over 40", put16(kBlock + 82, 41), 134, corrupt},
      {"string beyond the block", put16(kBlockCollation, 30000), 134, corrupt},
      {"capacity 0", put32(kBlockCapacity, 0), 134, corrupt},
      {"record size", put16(kBlockRecordSize, 44), 134, corrupt},
      {"record size 0", put16(kBlockRecordSize, 0), 134, corrupt},
      {"column count 0", put16(kBlockColumnCount, 0), 134, corrupt},
      {"column count 1001", put16(kBlockColumnCount, 1001), 134, corrupt},
      // The sizes still add up, but the RecordId column is not 4 bytes.
      {"column size",
       [&](auto& b) {
         // The record size is raised by the same byte so the column sizes still sum up; only the
         // RecordId size check can refuse this file.
         StoreLE<int16_t>(std::span(b).subspan(kBlockFirstColumnSize), 5);
         StoreLE<int16_t>(std::span(b).subspan(kBlockRecordSize), 46);
       },
       134, corrupt},
      {"type code 14", [](auto& b) { b[kBlockColumnCount + 2] = 14; }, 134, corrupt},
      {"truncated header", [](auto& b) { b.resize(100); }, 134, corrupt},
      {"empty file", [](auto& b) { b.clear(); }, 134, corrupt},
  };
  // Every case damages a fresh copy of the good bytes, and the last error is cleared so the
  // message compared comes from this open.
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    mem_.SetContents("/t.nmbt", bytes);
    err_.ClearLastError();
    EXPECT_EQ(OpenCode(), -c.code) << c.what;
    EXPECT_EQ(err_.Get().Msg, c.message) << c.what;
  }
  // The undamaged bytes still open, but a password given for a table that stores none is refused
  // as invalid credentials.
  mem_.SetContents("/t.nmbt", good);
  EXPECT_EQ(OpenCode(), 0);
  EXPECT_EQ(OpenCode(nullptr, "secret"), -nmbErrInvalidCredentials);
}

TEST_F(DataFileTest, CreationIsRefusedForUnbuiltLevelsAndCiphers) {
  struct Case {
    int level;
    uint8_t encryption;
    int code;
    std::string message;
  };
  for (const Case& c : {Case{3, nmbEncNone, 117,
                             "\"/t.nmbt\" uses a feature that is not supported by tables of this level: Table level"},
                        Case{1, nmbEncNone, 117,
                             "\"/t.nmbt\" uses a feature that is not supported by tables of this level: Table level"},
                        Case{6, nmbEncRijndael, 187, "This feature is not supported: Rijndael encryption"},
                        Case{5, nmbEncProtection, 187, "This feature is not supported: Protection encryption"}}) {
    // Each refused creation must leave no file behind in mem_.
    auto f = File();
    EXPECT_EQ(f->NewFile(c.level, c.encryption, SmallSchema(), {}, 1), -c.code);
    EXPECT_EQ(err_.Get().Msg, c.message);
    EXPECT_FALSE(mem_.FileExists("/t.nmbt"));
  }
  Make(SmallSchema());
  auto f = File();
  // Creating over an existing table is refused before anything is written.
  EXPECT_EQ(f->NewFile(6, nmbEncNone, SmallSchema(), {}, 1), -nmbErrAlreadyExists);
  TNmbStoredSchema bad = SmallSchema();
  // A column whose size disagrees with its type makes NewFile fail and leaves no file.
  bad.Columns[2].Size = 3;
  EXPECT_LT(File("/u.nmbt")->NewFile(6, nmbEncNone, bad, {}, 1), 0);
  EXPECT_FALSE(mem_.FileExists("/u.nmbt"));
  TNmbStoredSchema wide = SmallSchema();
  // Adding a 32764-character String makes the record too large, and this is reported with
  // nmbErrTooManyColumns.
  wide.Columns.push_back(Col(nmbString, "big", 0, 32764));
  EXPECT_EQ(File("/u.nmbt")->NewFile(6, nmbEncNone, wide, {}, 1), -nmbErrTooManyColumns);
}

TEST_F(DataFileTest, AFailedWriteDuringCreationLeavesNoFile) {
  // Writes to mem_ fail from here on, so NewFile fails while writing and must remove what it
  // began.
  mem_.InjectWriteFault(mfFailWrite);
  auto f = File();
  EXPECT_EQ(f->NewFile(6, nmbEncNone, SmallSchema(), {}, 1), -nmbErrWriteFile);
  EXPECT_EQ(err_.Get().Msg, "Error while writing to file \"/t.nmbt\"");
  EXPECT_FALSE(mem_.FileExists("/t.nmbt"));
}

TEST_F(DataFileTest, ChoiceOfDataFileClass) {
  // Builds a two-column schema whose first column's name and type vary and whose second is a
  // String of the given length.
  auto schema = [](std::string firstName, int firstType, int stringLength) {
    TNmbStoredSchema s;
    s.Columns = {Col(firstType, std::move(firstName)), Col(nmbString, "s", 0, stringLength)};
    return s;
  };
  struct Case {
    int level;
    TNmbStoredSchema schema;
    TNmbDataFileClass want;
  };
  // 4 + 1352 bytes (a String of 1350 with its 2-byte prefix) are the longest
  // item a tree of 4096-byte pages takes; one byte more goes to the heap.
  for (const Case& c :
       {Case{6, schema("_XXX", nmbRecordId, 1350), dfcBPlus}, Case{6, schema("_XXX", nmbRecordId, 1351), dfcHeap},
        Case{6, schema("_XXX", nmbRecordId, 10), dfcBPlus}, Case{5, schema("_XXX", nmbRecordId, 10), dfcHeap},
        Case{6, schema("_xxx", nmbRecordId, 10), dfcHeap}, Case{6, schema("_XXX", nmbLongInt, 10), dfcHeap}}) {
    // The class depends on the level, the first column's type and exact name (case counts: "_xxx"
    // goes to the heap), and the record length.
    EXPECT_EQ(NmbChooseDataFileClass(c.level, c.schema), c.want)
        << c.level << " " << c.schema.Columns[0].Name << " " << c.schema.Columns[1].Size;
  }
}

TEST_F(DataFileTest, RecordsSpanningPagesSurviveReopen) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbLongInt, "n"), Col(nmbString, "text", 0, 5000)};  // 5006 bytes: every record spans pages
  Make(s, 30);
  auto f = File();
  TNmbStoredSchema back;
  ASSERT_EQ(f->Open(true, false, "", back), 0);
  ASSERT_EQ(f->RecordCount(), 30);
  // Reading backwards from record 30 checks each spanning record independently of read order.
  for (int32_t n = 30; n >= 1; --n) EXPECT_EQ(Tag(*f, n), n);
  // 16384 + 30 * 5006 = 166564, rounded up to 8192-byte steps gives 172032.
  EXPECT_EQ(f->StorageSize(), (16384 + 30 * 5006 + 8191) / 8192 * 8192);
}

// A child process writes records, flushes, writes more without flushing and
// is killed; the parent finds exactly the flushed records.
TEST_F(DataFileTest, FlushedRecordsSurviveAKilledProcess) {
  nmbtest::TempDir dir;
  // The child works on a real directory through TkxOSFileSystem, because mem_ would not outlive
  // the killed process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TkxOSFileSystem os(dir.Path());
    TNmbLastError err;
    TNmbHeapDataFile f(err, &os, 1, "k.nmbt");
    // Distinct exit codes 3 to 5 name the step that failed; the parent sees them through
    // WEXITSTATUS when the child was not killed.
    if (f.NewFile(6, nmbEncNone, SmallSchema(), {}, 1) != 0) ::_exit(3);
    for (int i = 1; i <= 500; ++i)
      if (f.InsertRecord(Rec(i).data()) != i) ::_exit(4);
    if (f.Flush() != 0) ::_exit(5);
    // Two hundred unflushed inserts and an overwrite of record 7 with tag -1 must all be lost.
    for (int i = 501; i <= 700; ++i) f.InsertRecord(Rec(i).data());
    std::vector<uint8_t> r = Rec(-1);
    f.WriteRecord(7, r.data());
    ::kill(::getpid(), SIGKILL);
    ::_exit(6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only a death by signal means the child reached the kill after its flush.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  TkxOSFileSystem os(dir.Path());
  TNmbHeapDataFile f(err_, &os, 1, "k.nmbt");
  TNmbStoredSchema s;
  ASSERT_EQ(f.Open(false, false, "", s), 0) << err_.Get().Msg;
  ASSERT_EQ(f.RecordCount(), 500);
  // Tag also checks record 7, so the unflushed overwrite must not have reached the file.
  for (int32_t n = 1; n <= 500; ++n) ASSERT_EQ(Tag(f, n), n);
}

namespace {

// A heap file of level 2, 3 or 4 written field by field as its layout gives
// it: id (RecordId), n (LongInt, nullable, computed "10"), name (String 20),
// color (Enum red/green/blue), day (Date), three records and the index name
// "byname".
struct TOldFile {
  int Level;
  std::vector<uint8_t> B;
  // Offsets of the descriptor, password, check string, enumeration and expression sections,
  // recorded while building so damage cases can hit them.
  size_t DescriptorsAt = 0, PasswordAt = 0, CheckAt = 0, EnumAt = 0, ExpressionsAt = 0;
  std::vector<TNmbStoredColumn> Columns;
  // All multi-byte values are appended little-endian, low byte first.
  void U8(uint8_t v) { B.push_back(v); }
  void I16(int16_t v) { U8(uint8_t(v)), U8(uint8_t(v >> 8)); }
  void I32(int32_t v) { I16(int16_t(v)), I16(int16_t(v >> 16)); }
  // A fixed field whose size counts the length byte: a field of 8 holding "DEU" takes 1 + 3 + 4
  // zero bytes; the text must be shorter than the field.
  void Short(int field, const std::string& t) {
    U8(uint8_t(t.size()));
    B.insert(B.end(), t.begin(), t.end());
    B.insert(B.end(), size_t(field) - 1 - t.size(), 0);
  }
  // A 16-bit length then the raw bytes, with no padding.
  void Ansi(const std::string& t) {
    I16(int16_t(t.size()));
    B.insert(B.end(), t.begin(), t.end());
  }
  // Each field goes through the column's type for this level, so the null indicator lands where
  // that level puts it. Record 1 gets id and n 100, name "rider 1", color 2 and day 2001*512+96+1
  // = 1024609; record 2 gets a null n.
  std::vector<uint8_t> Record(int i) const {
    std::vector<uint8_t> r;
    for (const TNmbStoredColumn& c : Columns) {
      std::vector<uint8_t> f(size_t(c.Size));
      const TNmbDataType* t = NmbStoredColumnType(c, Level);
      TNmbDataValue v;
      if (c.Name == "name")
        t->SetAnsiString(v, "rider " + std::to_string(i));
      else if (c.Name == "day")
        t->SetDate(v, (2000 + i) * 512 + 3 * 32 + i);
      else if (c.Name == "n" && i == 2)
        t->SetNull(v);
      else
        t->SetInteger(v, c.Name == "color" ? i % 3 + 1 : i * 100);
      t->WriteField(v, f);
      r.insert(r.end(), f.begin(), f.end());
    }
    return r;
  }
  // For level 4 the header lays out as level at 4, a 4-byte collation field at 6, record count at
  // 10, record size at 14, column count at 16, capacity at 18, index name count at 22 and the
  // first index slot at 24; the damage cases rely on these offsets.
  explicit TOldFile(int level) : Level(level) {
    auto col = [](int type, const char* name, uint32_t options, int maxLength = 0) {
      TNmbStoredColumn c;
      c.Type = int16_t(type);
      c.Name = name;
      c.Options = options;
      c.MaxLength = int16_t(maxLength);
      c.Size = int16_t(NmbStoredColumnSize(type, maxLength, 0, (options & kNmbColNullByte) != 0));
      return c;
    };
    Columns = {col(nmbRecordId, "id", 0), col(nmbLongInt, "n", kNmbColNullable | kNmbColNullByte),
               col(nmbString, "name", 0, 20), col(nmbEnum, "color", kNmbColNullable),
               col(nmbDate, "day", kNmbColNullable)};
    Columns[3].EnumItems = "red,green,blue";
    int recordSize = 0;
    for (auto& c : Columns) recordSize += c.Size;
    I32(int32_t(0xFF57AA64u));
    I16(int16_t(level));
    // Levels below 3 have no collation field, and levels below 4 no capacity, so later offsets
    // shift.
    if (level >= 3) Short(kNmbOldCollationField, "DEU");
    I32(3);
    I16(int16_t(recordSize));
    I16(int16_t(Columns.size()));
    if (level >= 4) I32(5000);
    // Level 4 keeps 50 index slots, lower levels 15; only the first holds a name.
    const int slots = level >= 4 ? 50 : 15;
    I16(1);
    for (int i = 0; i < slots; ++i) Short(kNmbOldIndexSlotSize, i == 0 ? "byname" : "");
    DescriptorsAt = B.size();
    for (const TNmbStoredColumn& c : Columns) {
      const int16_t parameter = c.Type == nmbEnum ? 3 : 0;
      // Level 4 stores a length-prefixed name, then size minus one, type, options with the level-4
      // mark and an enum parameter only for enums; lower levels store a fixed name field, type,
      // size minus one, options, the parameter for every column and five zero bytes.
      if (level >= 4) {
        Ansi(c.Name);
        I16(int16_t(c.Size - 1));
        U8(uint8_t(c.Type));
        I32(int32_t(c.Options | kNmbOldOptionMark));
        if (c.Type == nmbEnum) I16(parameter);
      } else {
        Short(level == 2 ? kNmbOldNameFieldLevel2 : kNmbOldNameFieldLevel3, c.Name);
        U8(uint8_t(c.Type));
        I16(int16_t(c.Size - 1));
        I32(int32_t(c.Options));
        I16(parameter);
        B.insert(B.end(), 5, 0);
      }
    }
    PasswordAt = B.size();
    Short(kNmbOldPasswordField, "");
    CheckAt = B.size();
    // At level 4 a 40-character check string carries the record size at character 7 and the column
    // count at character 31; changing either value elsewhere then fails the credentials check.
    if (level >= 4) {
      I16(40);
      for (int i = 0; i < 40; ++i) I16(i == 7 ? int16_t(recordSize) : i == 31 ? int16_t(Columns.size()) : 'q');
    }
    EnumAt = B.size();
    for (const char* item : {"red", "green", "blue"}) Short(kNmbOldEnumItemField, item);
    ExpressionsAt = B.size();
    // Column numbers count from 1, so 2 names n, whose Computed reads back as "10".
    I16(1);  // one expression, for column 2
    I16(2);
    if (level >= 4) {
      // Level 4 stores the expression as a 16-bit length and 16-bit characters, lower levels as a
      // fixed field.
      I16(2);
      I16('1'), I16('0');
    } else {
      Short(kNmbOldExpressionField, "10");
    }
    I16(1);  // one value range, skipped
    // The value range bytes are filled with 0xEE and must be skipped, not read as data.
    B.insert(B.end(), kNmbOldValueRangeEntry, 0xEE);
    if (level >= 4) {
      I16(1);  // a key, no checks, a foreign key
      U8(1);
      Ansi("pk");
      Ansi("id");
      I16(0);
      I16(1);
      for (const char* t : {"fk", "n", "nations", "code"}) Ansi(t);
      // The foreign key's actions; the second byte comes back as DeleteAction 2.
      U8(1), U8(2);
    }
    B.insert(B.end(), kNmbOldRecordIdIndexDef, 0);
    // The next record id, read back as 4; the three records follow directly, so they end the file.
    I32(4);  // next record id
    for (int i = 1; i <= 3; ++i) {
      std::vector<uint8_t> r = Record(i);
      B.insert(B.end(), r.begin(), r.end());
    }
  }
};

}  // namespace

// Tables of levels 2 to 4 are read: header fields, columns with their
// per-type items, index names, expressions, keys, counters and records (with
// the null indicator after the value below level 6); nothing changes them.
TEST_F(DataFileTest, OlderLevelsAreReadAndNotChanged) {
  for (int level : {2, 3, 4}) {
    SCOPED_TRACE("level " + std::to_string(level));
    TOldFile old(level);
    mem_.SetContents("/t.nmbt", old.B);
    auto f = File();
    TNmbStoredSchema s;
    ASSERT_EQ(f->Open(false, false, "", s), 0) << err_.Get().Msg;
    EXPECT_EQ(f->Level(), level);
    EXPECT_EQ(f->RecordCount(), 3);
    EXPECT_EQ(s.Collation, level >= 3 ? "DEU" : "");
    // Below level 4 there is no capacity field and 10000000 is taken instead.
    EXPECT_EQ(s.Capacity, level >= 4 ? 5000 : 10000000);
    ASSERT_EQ(s.Columns.size(), 5u);
    EXPECT_EQ(s.Columns[2].MaxLength, 20);
    EXPECT_EQ(s.Columns[3].EnumItems, "red,green,blue");
    EXPECT_EQ(s.Columns[1].Computed, "10");
    // The mark OR-ed into level-4 options is stripped on reading.
    EXPECT_EQ(s.Columns[4].Options, kNmbColNullable);  // the level-4 mark is not an option
    EXPECT_EQ(f->IndexNames(), std::vector<std::string>{"byname"});
    EXPECT_EQ(s.Keys.size(), level >= 4 ? 1u : 0u);
    if (level >= 4) {
      ASSERT_EQ(s.ForeignKeys.size(), 1u);
      EXPECT_EQ(s.ForeignKeys[0].ParentTable, "nations");
      EXPECT_EQ(s.ForeignKeys[0].DeleteAction, 2);
    }
    EXPECT_EQ(f->ReadNextRecordId(), 4);
    // The records are the last 3 * RecordSize bytes of the file, right after the header.
    EXPECT_EQ(f->FirstRecordOffset(), int64_t(old.B.size()) - 3 * f->RecordSize());
    for (int i = 1; i <= 3; ++i) {
      std::vector<uint8_t> r(size_t(f->RecordSize()));
      ASSERT_EQ(f->ReadRecord(i, r.data()), 0);
      EXPECT_EQ(r, old.Record(i));
      const TNmbDataType* n = NmbStoredColumnType(s.Columns[1], level);
      TNmbDataValue v;
      // n is read through its type at this level, which finds the null indicator after the value,
      // so record 2 reads as null.
      n->ReadField(r, size_t(s.ColumnOffset(1)), size_t(s.Columns[1].Size), v);
      if (i == 2)
        EXPECT_TRUE(n->IsNull(v));
      else
        EXPECT_EQ(n->GetInteger(v), i * 100);
    }
    // Every change is refused with the same message naming the level.
    const std::string refused = "This feature is not supported: Changing tables of level " + std::to_string(level);
    const std::vector<uint8_t> rec = old.Record(1);
    EXPECT_EQ(f->InsertRecord(rec.data()), -nmbErrNotSupported);
    EXPECT_EQ(err_.Get().Msg, refused);
    EXPECT_EQ(f->WriteRecord(1, rec.data()), -nmbErrNotSupported);
    EXPECT_EQ(f->DeleteRecord(3), -nmbErrNotSupported);
    EXPECT_EQ(f->ObtainNewRecordId(), -nmbErrNotSupported);
    EXPECT_EQ(f->WriteIndexNames({"other"}), -nmbErrNotSupported);
    EXPECT_EQ(f->Clear(), -nmbErrNotSupported);
    // Flush and Close succeed and must leave the bytes exactly as built, not even resized.
    EXPECT_EQ(f->Flush(), 0);
    f->Close();
    EXPECT_EQ(mem_.Contents("/t.nmbt").size(), old.B.size());
    EXPECT_EQ(mem_.Contents("/t.nmbt"), old.B);
  }
}

TEST_F(DataFileTest, DamagedOlderLevelsAreRefused) {
  const std::string corrupt = "Table is of an unknown version (level > 6) or table file header is corrupt";
  // The damage cases use the level 4 layout; their offsets follow the header order laid out in
  // TOldFile.
  const TOldFile good(4);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int code;
    std::string message;
  };
  auto at16 = [](size_t at, int16_t v) {
    return [=](std::vector<uint8_t>& b) { StoreLE<int16_t>(std::span(b).subspan(at), v); };
  };
  auto at32 = [](size_t at, int32_t v) {
    return [=](std::vector<uint8_t>& b) { StoreLE<int32_t>(std::span(b).subspan(at), v); };
  };
  const std::vector<Case> cases = {
      {"records beyond the file", at32(10, 1000), 134, corrupt},
      {"negative count", at32(10, -1), 134, corrupt},
      {"record size", at16(14, 40), 38, "The supplied user credentials are invalid"},  // the check holds it
      {"no columns", at16(16, 0), 134, corrupt},
      {"capacity 0", at32(18, 0), 134, corrupt},
      {"51 index names", at16(22, 51), 134, corrupt},
      {"read as level 3", at16(4, 3), 134, corrupt},
      {"index name of 45", [](auto& b) { b[24] = 45; }, 134, corrupt},
      {"index name with a slash", [](auto& b) { b[26] = '/'; }, 134, corrupt},
      {"column name beyond the file", at16(good.DescriptorsAt, 30000), 134, corrupt},
      {"unknown type code", [&](auto& b) { b[good.DescriptorsAt + 2 + 2 + 2] = 14; }, 134, corrupt},
      {"password stored", [&](auto& b) { b[good.PasswordAt] = 3; }, 187,
       "This feature is not supported: Table passwords"},
      {"password over 10", [&](auto& b) { b[good.PasswordAt] = 11; }, 134, corrupt},
      {"check string", at16(good.CheckAt + 2 + 2 * 7, 99), 38, "The supplied user credentials are invalid"},
      {"empty enumeration item", [&](auto& b) { b[good.EnumAt] = 0; }, 134, corrupt},
      {"expression for column 9", at16(good.ExpressionsAt + 2, 9), 134, corrupt},
      {"truncated header", [](auto& b) { b.resize(2000); }, 134, corrupt},
      {"empty file", [](auto& b) { b.clear(); }, 134, corrupt},
  };
  // As with the current level, each case damages a fresh copy and clears the last error before
  // opening.
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good.B;
    c.damage(bytes);
    mem_.SetContents("/t.nmbt", bytes);
    err_.ClearLastError();
    EXPECT_EQ(OpenCode(), -c.code) << c.what;
    EXPECT_EQ(err_.Get().Msg, c.message) << c.what;
  }
}
