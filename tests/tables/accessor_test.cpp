// Field accessors: text conversions of every column type in both directions,
// NULL-like dates, memo and blob values, the edit protocol with edit locks
// across accessors, sessions and processes, ranges over descending and
// composite indexes, bookmarks, filters and the type mappings.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "NmbAccessor.h"
#include "NmbBaseTable.h"
#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbPageMan.h"
#include "NmbServices.h"
#include "NmbSessionApi.h"
#include "TempDir.h"

using namespace nmb;

namespace {

// Client number under which SetUp registers with the page manager, TearDown unregisters and the
// services are built; all three must use the same value.
constexpr int16_t kSess = 43;

// The text of a column of the accessor's record.
std::string Text(TNmbAccessor& a, int field) {
  std::string s;
  // A failed read is reported as a test failure here and yields empty text, so callers can compare
  // the result directly.
  EXPECT_GE(a.GetAsString(field, s), 0);
  return s;
}

// Runs `f` in a child process; its exit code (or 100 + signal).
template <typename F>
int InChild(F&& f) {
  // The child gets a copy of the parent's memory, so `f` may use the fixture and its tables, but
  // nothing it changes in memory reaches the parent; only the exit code returns.
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = f();
    } catch (...) {
      // An exception in the child becomes exit code 99 instead of unwinding into the child's copy
      // of the test framework.
      rc = 99;
    }
    // _exit skips static destructors and atexit handlers, so the child does not run gtest's
    // shutdown or flush output buffered before the fork a second time.
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit gives its code; a child killed by a signal gives 100 plus the signal number,
  // e.g. 111 for SIGSEGV (11).
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class AccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before any table is created or opened; TearDown unregisters with the same size.
    TNmbPageManager::Instance().RegisterClient(kSess, 8192);
    InitServices();
  }
  void TearDown() override {
    // Tables are destroyed first, while the page manager client they were opened under is still
    // registered.
    tables_.clear();
    TNmbPageManager::Instance().UnregisterClient(kSess, 8192);
  }

  // Also called in forked children, so a child works through services of its own over the same
  // folder.
  void InitServices() {
    sv_ = std::make_unique<TNmbServices>(kSess);
    sv_->OSFileSystem = std::make_shared<TkxOSFileSystem>(dir_.Path());
    sv_->DataFileSystem = sv_->OSFileSystem;
    sv_->LockFileSystem = std::make_shared<TkxOSFileSystem>(dir_.Path());
    sv_->SetPrivateDir(dir_ / "priv");
    sv_->DrawStationNo();
    // Lock waits end after this many milliseconds (the tests compare it with
    // std::chrono::milliseconds), which keeps refused edits short.
    sv_->LockingTimeout = 200;
  }

  void Create(std::unique_ptr<TNmbTableSchema> s, const std::vector<TNmbNewIndexDef>& ix = {}) {
    // A short-lived table object only creates the files; tests then open the table again through
    // Open.
    TNmbBaseTable t(*sv_, 1);
    ASSERT_EQ(t.CreateFiles(dir_ / "t.nmbt", std::move(s), 1000, 1, ix), 0) << Msg();
  }

  TNmbBaseTable& Open(uint16_t rights = kNmbRightsWrite) {
    // Each call makes a separate table object on the same file, kept in tables_ so the returned
    // reference stays valid until TearDown or tables_.clear().
    auto t = std::make_unique<TNmbBaseTable>(*sv_, 1);
    t->SetFileName(dir_ / "t.nmbt");
    t->SetRights(rights);
    EXPECT_EQ(t->Open(false), 0) << Msg();
    // Open and Setup must both succeed before accessors are attached; a failure is reported with
    // the services' last error text.
    EXPECT_EQ(t->Setup(false), 0) << Msg();
    tables_.push_back(std::move(t));
    return *tables_.back();
  }

  // Lets other processes lock the table (what the session's unlock thread does).
  static void Idle(TNmbBaseTable& t) { t.CheckDeferredUnlock(UINT64_MAX); }

  std::string Msg() const { return sv_->LastError.Get().Msg; }
  int Code() const { return sv_->LastError.Get().Code; }

  // Appends a record whose listed columns are set from text; its number.
  static int32_t Add(TNmbAccessor& a, const std::vector<std::pair<int, std::string>>& values) {
    EXPECT_EQ(a.Append(), 0);
    // Every failed set is reported with its column number and value, and Post must return the new
    // record's number, which is greater than 0.
    for (auto& [f, v] : values) EXPECT_EQ(a.SetAsStringA(f, v), 0) << f << " " << v;
    int32_t n = a.Post();
    EXPECT_GT(n, 0);
    return n;
  }

  nmbtest::TempDir dir_;
  std::unique_ptr<TNmbServices> sv_;
  std::vector<std::unique_ptr<TNmbBaseTable>> tables_;
};

// id RecordId, code LongInt, name String(30), note Memo, pic Blob, wnote WideMemo.
std::unique_ptr<TNmbTableSchema> PeopleSchema() {
  auto s = std::make_unique<TNmbTableSchema>(6);
  TNmbLastError err;
  EXPECT_EQ(s->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "code", nmbLongInt, "", "", cdoNullable, 0), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "name", nmbString, "", "", cdoNullable, 30), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "note", nmbMemo, "", "", cdoNullable, 0), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "pic", nmbBlob, "", "", cdoNullable, 0), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "wnote", nmbWideMemo, "", "", cdoNullable, 0), 0) << err.Get().Msg;
  return s;
}
// Field numbers count from 1 in the order the columns were added above, which is why the column
// definition of field f is read with GetColumnDef(f - 1).
enum { kId = 1, kCode, kName, kNote, kPic, kWNote };

// One nullable column of every type that a record stores, plus NOT NULL
// Date and DateTime columns.
std::unique_ptr<TNmbTableSchema> AllTypesSchema() {
  auto s = std::make_unique<TNmbTableSchema>(6);
  TNmbLastError err;
  // Reports a refused column with its name, so a failure shows which type could not be added.
  auto add = [&](const char* name, int type, const char* extra, uint16_t opt, int32_t param) {
    EXPECT_EQ(s->AddColumn(err, name, type, "", extra, opt, param), 0) << name << ": " << err.Get().Msg;
  };
  // The parameter is the string length here (5 characters, as the cut to "abcde" shows); for "ws"
  // it is 3 and for "f" the scale 2.
  add("s", nmbString, "", cdoNullable, 5);
  add("i16", nmbInt16, "", cdoNullable, 0);
  add("b", nmbByte, "", cdoNullable, 0);
  add("bo", nmbBoolean, "", cdoNullable, 0);
  add("li", nmbLongInt, "", cdoNullable, 0);
  add("i64", nmbInt64, "", cdoNullable, 0);
  add("f", nmbFloat, "", cdoNullable, 2);
  add("d", nmbDate, "", cdoNullable, 0);
  add("t", nmbTime, "", cdoNullable, 4);
  add("ts", nmbDateTime, "", cdoNullable, 0);
  add("e", nmbEnum, "Red,Green,Blue", cdoNullable, 0);
  add("ws", nmbWideString, "", cdoNullable, 3);
  add("g", nmbGuid, "", cdoNullable, 0);
  // Without cdoNullable these two columns are NOT NULL, used by the zero-date test.
  add("dn", nmbDate, "", 0, 0);
  add("tsn", nmbDateTime, "", 0, 0);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text conversions.

TEST_F(AccessorTest, TextConversionsOfEveryTypeBothWays) {
  Create(AllTypesSchema());
  TNmbAccessor a(Open(), "test");
  // One input text per case, with the text expected back or a refusal.
  struct Case {
    const char* Field;
    std::string In;
    std::string Out;  // the text read back; ignored when refused
    bool Refused;
  };
  const std::string kGuid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  // Each refused input must leave the column NULL; for example "31.12.9999 13:00" is refused
  // because a time after noon moves the date one day on, past the calendar's last day.
  const std::vector<Case> cases = {
      // Int16: a number with "." rounded, then the type's range.
      {"i16", "123", "123", false},
      {"i16", "12.5", "13", false},
      {"i16", "-32768", "-32768", false},
      {"i16", "32767", "32767", false},
      {"i16", "32768", "", true},
      {"i16", "1,5", "", true},
      {"i16", "abc", "", true},
      {"i16", "", "", true},
      // Byte.
      {"b", "255", "255", false},
      {"b", "0", "0", false},
      {"b", "256", "", true},
      {"b", "-1", "", true},
      // LongInt: limited to +-2147483647 as text.
      {"li", "2147483647", "2147483647", false},
      {"li", "-2147483647", "-2147483647", false},
      {"li", "-2147483648", "", true},
      {"li", "2147483648", "", true},
      {"li", " 42 ", "42", false},
      // Int64: a 64-bit decimal integer.
      {"i64", "9223372036854775807", "9223372036854775807", false},
      {"i64", "-9223372036854775808", "-9223372036854775808", false},
      {"i64", "9223372036854775808", "", true},
      {"i64", "1.5", "", true},
      // Float with scale 2.
      {"f", "3", "3.00", false},
      {"f", "1.5", "1.50", false},
      {"f", "1e3", "1000.00", false},
      {"f", "-2.25", "-2.25", false},
      {"f", "1,5", "", true},
      {"f", "nan", "", true},
      // Boolean: only "True" and "Ja" are true.
      {"bo", "True", "True", false},
      {"bo", "Ja", "True", false},
      {"bo", "true", "False", false},
      {"bo", "False", "False", false},
      // Date: a time after noon is the next day; the limits of the calendar.
      {"d", "31.12.2024", "31.12.2024", false},
      {"d", "31.12.2024 18:00", "01.01.2025", false},
      {"d", "31.12.2024 12:00", "31.12.2024", false},
      {"d", "01.01.0001", "01.01.0001", false},
      {"d", "31.12.9999", "31.12.9999", false},
      {"d", "31.12.9999 13:00", "", true},
      {"d", "29.02.2023", "", true},
      {"d", "32.01.2024", "", true},
      // Time: milliseconds kept; "hh:nn:ss.zzz" whatever was given.
      {"t", "12:34:56.789", "12:34:56.789", false},
      {"t", "00:00", "00:00:00.000", false},
      {"t", "23:59:59.999", "23:59:59.999", false},
      {"t", "24:00:01", "", true},
      {"t", "noon", "", true},
      // DateTime.
      {"ts", "01.02.2024_10:11:12.013", "01.02.2024_10:11:12.013", false},
      {"ts", "9999-12-31 23:59:59.999", "31.12.9999_23:59:59.999", false},
      {"ts", "01.01.0001_00:00:00.000", "01.01.0001_00:00:00.000", false},
      {"ts", "31.02.2024_10:00", "", true},
      // Enum: an item name, or a one-character ordinal within the items.
      {"e", "Green", "Green", false},
      {"e", "blue", "Blue", false},
      {"e", "\x02", "Green", false},
      {"e", "\x03", "Blue", false},
      {"e", "\x04", "", true},
      {"e", "\xFF", "", true},
      {"e", "Purple", "", true},
      // Strings are cut to their length at a character boundary.
      {"s", "abc", "abc", false},
      {"s", "abcdefgh", "abcde", false},
      {"s", "abcd\xC3\xA9", "abcd", false},
      {"ws", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "\xC3\xA4\xC3\xB6\xC3\xBC", false},
      {"ws", "ab", "ab", false},
      // Guid in its braced form.
      {"g", kGuid, kGuid, false},
      {"g", "{0123}", "", true},
      {"g", "01234567-89AB-CDEF-0123-456789ABCDEF", "", true},
  };
  // Each case starts a fresh append: refused cases cancel it and accepted ones post it, so cases
  // never see each other's values.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Field) + " <- \"" + c.In + "\"");
    int f = a.FieldNo(c.Field);
    ASSERT_GT(f, 0);
    ASSERT_EQ(a.Append(), 0);
    int16_t rc = a.SetAsStringA(f, c.In);
    if (c.Refused) {
      // A refusal returns -55, stores error code 55 and quotes the input in the message.
      EXPECT_EQ(rc, -55);
      EXPECT_EQ(Code(), 55);
      EXPECT_NE(Msg().find(c.In), std::string::npos) << Msg();
      // The record is unchanged: the column is still NULL.
      bool isNull = false;
      EXPECT_EQ(a.IsNull(f, isNull), 0);
      EXPECT_TRUE(isNull);
      EXPECT_EQ(a.Cancel(), 0);
      continue;
    }
    ASSERT_EQ(rc, 0) << Msg();
    int32_t n = a.Post();
    ASSERT_GT(n, 0) << Msg();
    // Moving before the first record and back to n makes the check read the posted record again
    // instead of trusting the buffer left by Post.
    ASSERT_EQ(a.GotoRecord(-1), 0);
    ASSERT_EQ(a.GotoRecord(n), n);
    std::string got;
    // 1 means a non-NULL value; NULL columns return 0, as the next test shows.
    EXPECT_EQ(a.GetAsString(f, got), 1);
    EXPECT_EQ(got, c.Out);
    // What was read sets the same value again.
    ASSERT_EQ(a.Edit(), 0) << Msg();
    EXPECT_EQ(a.SetAsStringA(f, got), 0) << Msg();
    EXPECT_EQ(Text(a, f), c.Out);
    EXPECT_EQ(a.Cancel(), 0);
  }
}

TEST_F(AccessorTest, NullReadsAsEmptyTextAndSetsFromMissingText) {
  Create(AllTypesSchema());
  TNmbAccessor a(Open(), "test");
  ASSERT_EQ(a.Append(), 0);
  // Passing std::nullopt sets NULL; the other columns are left unset by the append and are NULL
  // too.
  for (const char* f : {"s", "i16", "f", "d", "e", "g", "ws"}) EXPECT_EQ(a.SetAsStringA(f, std::nullopt), 0) << f;
  int32_t n = a.Post();
  ASSERT_GT(n, 0) << Msg();
  for (const char* f : {"s", "i16", "b", "bo", "li", "i64", "f", "d", "t", "ts", "e", "ws", "g"}) {
    // Starts non-empty so the check proves a NULL read clears the text.
    std::string s = "x";
    EXPECT_EQ(a.GetAsString(f, s), 0) << f;
    EXPECT_EQ(s, "") << f;
  }
  // A negative time has no text.
  ASSERT_EQ(a.Edit(), 0);
  // The setter takes a negative time, but its text is empty like a NULL.
  ASSERT_EQ(a.SetTime(a.FieldNo("t"), -10000), 0) << Msg();
  EXPECT_EQ(Text(a, a.FieldNo("t")), "");
  EXPECT_EQ(a.Cancel(), 0);
}

// A NOT NULL Date or DateTime holding 0 (a record filled with zeros) reads as
// NULL in every form and writes back as it was.
TEST_F(AccessorTest, NotNullDateHoldingZeroReadsAsNullEverywhereAndWritesBack) {
  Create(AllTypesSchema());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "test");
  int dn = a.FieldNo("dn"), tsn = a.FieldNo("tsn"), s = a.FieldNo("s");
  ASSERT_EQ(a.Append(), 0);
  // A copy of the append buffer in which the two NOT NULL columns are zeroed at their offset and
  // size, as a record filled with zeros would hold them.
  std::vector<uint8_t> rec(a.GetRecord(), a.GetRecord() + a.RecordSize());
  const TNmbColumnDef& cd = t.Schema().Columns.GetColumnDef(dn - 1);
  const TNmbColumnDef& cts = t.Schema().Columns.GetColumnDef(tsn - 1);
  std::memset(rec.data() + cd.Position, 0, static_cast<size_t>(cd.Size));
  std::memset(rec.data() + cts.Position, 0, static_cast<size_t>(cts.Size));
  // SetRecord puts the whole edited buffer back into the pending append.
  ASSERT_EQ(a.SetRecord(rec.data()), 0);
  int32_t n = a.Post();
  ASSERT_GT(n, 0) << Msg();

  // Every read form must report NULL for the zero value: text, IsNull, a value, a timestamp and a
  // date.
  for (int f : {dn, tsn}) {
    SCOPED_TRACE(f);
    std::string text = "x";
    EXPECT_EQ(a.GetAsString(f, text), 0);
    EXPECT_EQ(text, "");
    bool isNull = false;
    EXPECT_EQ(a.IsNull(f, isNull), 0);
    EXPECT_TRUE(isNull);
    TNmbDataValue v;
    EXPECT_EQ(a.GetValue(f, v), 0);
    EXPECT_TRUE(v.IsEmpty());
    TNmbTimeStamp ts;
    EXPECT_EQ(a.GetTimeStamp(f, ts, isNull), 0);
    EXPECT_TRUE(isNull);
    // Starts non-zero so the check shows the date read does not report a zero date as a value.
    int32_t d = 1;
    EXPECT_EQ(a.GetDate(f, d, isNull), 0);
    EXPECT_TRUE(isNull);
  }
  // Edited elsewhere and written back as read: the zeros stay.
  ASSERT_EQ(a.Edit(), 0) << Msg();
  // The empty text read back is written to a NOT NULL column; this must be accepted and must keep
  // the zero bytes.
  EXPECT_EQ(a.SetAsStringA(dn, Text(a, dn)), 0) << Msg();
  EXPECT_EQ(a.SetAsStringA(tsn, Text(a, tsn)), 0) << Msg();
  EXPECT_EQ(a.SetAsStringA(s, "after"), 0);
  ASSERT_EQ(a.Post(), 0) << Msg();
  // Reads the stored record directly from the table, so the check sees the bytes on file and not
  // the accessor's buffer.
  std::vector<uint8_t> back(static_cast<size_t>(t.GetRecordSize()));
  ASSERT_EQ(t.ReadRecord(n, back.data()), 0);
  EXPECT_TRUE(
      std::all_of(back.begin() + cd.Position, back.begin() + cd.Position + cd.Size, [](uint8_t b) { return !b; }));
  EXPECT_TRUE(
      std::all_of(back.begin() + cts.Position, back.begin() + cts.Position + cts.Size, [](uint8_t b) { return !b; }));
  EXPECT_EQ(Text(a, s), "after");
}

TEST_F(AccessorTest, TypedValuesAndTheirMismatches) {
  Create(AllTypesSchema());
  TNmbAccessor a(Open(), "test");
  ASSERT_EQ(a.Append(), 0);
  int li = a.FieldNo("li"), f = a.FieldNo("f"), d = a.FieldNo("d"), g = a.FieldNo("g"), bo = a.FieldNo("bo");
  EXPECT_EQ(a.SetInteger(li, 77), 0);
  EXPECT_EQ(a.SetDouble(f, 2.5), 0);
  // The date is given as year * 512 + month * 32 + day: 2024 * 512 + 2 * 32 + 29 = 1036381, read
  // back below as "29.02.2024".
  EXPECT_EQ(a.SetDate(d, 2024 * 512 + 2 * 32 + 29), 0);
  EXPECT_EQ(a.SetBoolean(bo, true), 0);
  TNmbGuid guid;
  // Only the first part is set; the rest stays zero, as the text read back shows.
  guid.Data1 = 0xDEADBEEF;
  EXPECT_EQ(a.SetGuid(g, guid), 0);
  // -43 for a date that does not exist; the earlier valid value remains.
  EXPECT_EQ(a.SetDate(d, 2023 * 512 + 2 * 32 + 29), -43);  // no 29 February in 2023
  // -44 when the setter's type does not fit the column: a GUID into a LongInt, a 32-bit integer
  // into a Float.
  EXPECT_EQ(a.SetGuid(li, guid), -44);
  EXPECT_EQ(a.WriteInt32(f, 1), -44);
  ASSERT_GT(a.Post(), 0) << Msg();
  int64_t i = 0;
  double x = 0;
  bool isNull = true, b = false;
  int32_t i32 = 0;
  EXPECT_EQ(a.GetInteger(li, i, isNull), 0);
  EXPECT_EQ(i, 77);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(a.ReadInt32(li, i32, isNull), 0);
  EXPECT_EQ(i32, 77);
  EXPECT_EQ(a.GetDouble(f, x, isNull), 0);
  EXPECT_EQ(x, 2.5);
  EXPECT_EQ(a.GetBoolean(bo, b, isNull), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(Text(a, d), "29.02.2024");
  EXPECT_EQ(Text(a, g), "{DEADBEEF-0000-0000-0000-000000000000}");
  // Converted on the way out.
  TNmbDataValue v;
  // The stored LongInt 77 is read out converted into the requested float type.
  EXPECT_EQ(a.GetFieldValue(li, v, TNmbDataType::GetFloatType(true, 6)), 0);
  EXPECT_EQ(TNmbDataType::GetFloatType(true, 6)->GetDouble(v), 77.0);
  // Writing needs an append or edit.
  EXPECT_EQ(a.SetInteger(li, 1), -181);
  // An unknown name and an out-of-range field number both give -14.
  EXPECT_EQ(a.FieldNo("nothere"), -14);
  std::string s;
  EXPECT_EQ(a.GetAsString(99, s), -14);
}

TEST_F(AccessorTest, TypeMappingsOfTheDataSetLayer) {
  struct Row {
    int Column;
    TNmbFieldDataType Dt;
    TNmbPlatformFieldType Platform;
  };
  // Each column type must map to its field data type and back, and each field data type to its
  // platform type; Enum, Link and Relation share the wide-string platform type.
  const Row rows[] = {
      {nmbString, dtString, pftString},
      {nmbLongInt, dtInteger, pftInteger},
      {nmbInt16, dtSmallInt, pftSmallInt},
      {nmbFloat, dtFloat, pftFloat},
      {nmbByte, dtByte, pftByte},
      {nmbBoolean, dtBoolean, pftBoolean},
      {nmbDate, dtDate, pftDate},
      {nmbMemo, dtMemo, pftMemo},
      {nmbEnum, dtEnum, pftWideString},
      {nmbRecordId, dtAutoInc, pftAutoInc},
      {nmbLink, dtLink, pftWideString},
      {nmbBlob, dtBlob, pftBlob},
      {nmbTime, dtTime, pftTime},
      {nmbRelation, dtRelation, pftWideString},
      {nmbDateTime, dtDateTime, pftDateTime},
      {nmbWideString, dtWideString, pftWideString},
      {nmbWideMemo, dtWideMemo, pftWideMemo},
      {nmbInt64, dtLargeInt, pftLargeInt},
      {nmbGuid, dtGuid, pftGuid},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(NmbColumnTypeToFieldDataType(r.Column), r.Dt) << r.Column;
    EXPECT_EQ(NmbFieldDataTypeToColumnType(r.Dt), r.Column) << r.Column;
    EXPECT_EQ(NmbFieldDataTypeToPlatform(r.Dt), r.Platform) << r.Column;
  }
  // Char reads as a String field, but the reverse mapping of dtString gives nmbString, so Char has
  // no row above.
  EXPECT_EQ(NmbColumnTypeToFieldDataType(nmbChar), dtString);
  // Type 14 has no field type: dtUnknown, and dtUnknown maps back to -1.
  EXPECT_EQ(NmbColumnTypeToFieldDataType(14), dtUnknown);
  EXPECT_EQ(NmbFieldDataTypeToColumnType(dtUnknown), -1);
  // Platform types without their own column take the nearest one; variant and unknown give -99.
  const std::pair<TNmbPlatformFieldType, int> platform[] = {
      {pftWord, nmbInt16},      {pftCurrency, nmbFloat}, {pftBCD, nmbFloat},
      {pftBytes, nmbBlob},      {pftVarBytes, nmbBlob},  {pftGraphic, nmbBlob},
      {pftParadoxOle, nmbBlob}, {pftFmtMemo, nmbBlob},   {pftWideString, nmbWideString},
      {pftVariant, -99},        {pftUnknown, -99},
  };
  for (auto& [ft, col] : platform) EXPECT_EQ(NmbPlatformToColumnType(ft), col) << ft;
}

// ---------------------------------------------------------------------------
// Memo and blob values.

TEST_F(AccessorTest, MemoAndBlobValuesArePendingUntilPost) {
  Create(PeopleSchema());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "test");
  ASSERT_EQ(a.Append(), 0);
  EXPECT_EQ(a.SetMemo(kNote, "hello memo"), 0);
  // Memo and blob values are held in the accessor until Post writes them.
  EXPECT_TRUE(a.HasPendingBlob(kNote));
  std::string memo;
  // Before the post the pending value is what is read.
  EXPECT_EQ(a.GetMemo(kNote, memo), 1);  // before the post: the new value
  EXPECT_EQ(memo, "hello memo");
  // A blob in chunks.
  std::vector<uint8_t> pic(3000);
  for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 7);
  // The size is announced first, then chunks are written at offsets; DoneSetBlob ends the
  // sequence.
  ASSERT_EQ(a.InitSetBlob(kPic, 3000), 0);
  ASSERT_EQ(a.SetBlobChunk(0, 1000, pic.data()), 0);
  ASSERT_EQ(a.SetBlobChunk(1000, 2000, pic.data() + 1000), 0);
  // 2999 + 2 = 3001 passes the announced 3000 bytes, so the chunk is refused with -43.
  EXPECT_EQ(a.SetBlobChunk(2999, 2, pic.data()), -43);
  ASSERT_EQ(a.DoneSetBlob(), 0);
  EXPECT_EQ(a.SetWideMemo(kWNote, u"wide \u00e4\u20ac"), 0);
  EXPECT_EQ(a.SetAsStringA(kCode, "1"), 0);
  int32_t n = a.Post();
  ASSERT_GT(n, 0) << Msg();
  EXPECT_FALSE(a.HasPendingBlob(kNote));

  // A second accessor on the same table object sees the posted values.
  TNmbAccessor b(t, "reader");
  ASSERT_EQ(b.GotoRecord(n), n);
  EXPECT_EQ(b.GetMemo(kNote, memo), 1);
  EXPECT_EQ(memo, "hello memo");
  // The third argument limits the length read: 5 gives "hello".
  EXPECT_EQ(b.GetMemo(kNote, memo, 5), 1);
  EXPECT_EQ(memo, "hello");
  std::vector<uint8_t> got;
  EXPECT_EQ(b.GetBlob(kPic, got), 1);
  EXPECT_EQ(got, pic);
  int16_t type = -1;
  // Returns the blob's size; the chunk read below starting at 2995 gets only the last 5 of its 10
  // bytes.
  EXPECT_EQ(b.InitGetBlob(kPic, -1, type), 3000);
  EXPECT_EQ(type, 0);
  uint8_t chunk[10];
  EXPECT_EQ(b.GetBlobChunk(2995, 10, chunk), 5);
  EXPECT_EQ(std::memcmp(chunk, pic.data() + 2995, 5), 0);
  EXPECT_EQ(b.DoneGetBlob(), 0);
  std::u16string w;
  EXPECT_EQ(b.GetWideMemo(kWNote, w), 1);
  EXPECT_EQ(w, u"wide \u00e4\u20ac");
  EXPECT_EQ(b.GetBlobSize(kWNote), static_cast<int32_t>(2 * w.size()));
  std::string text;
  EXPECT_EQ(b.GetAsString(kWNote, text), 1);
  // As text the wide memo comes out as UTF-8.
  EXPECT_EQ(text, "wide \xC3\xA4\xE2\x82\xAC");
  // -168 for a blob read on a String column.
  EXPECT_EQ(b.InitGetBlob(kName, -1, type), -168);

  // Emptied by an empty value; the other columns keep theirs.
  ASSERT_EQ(b.Edit(), 0) << Msg();
  // An empty memo makes the column NULL: GetMemo returns 0 and IsNull reports true below.
  EXPECT_EQ(b.SetMemo(kNote, ""), 0);
  ASSERT_EQ(b.Post(), 0) << Msg();
  // The first accessor sees the second's post after moving to the record again.
  EXPECT_EQ(a.GotoRecord(n), n);
  EXPECT_EQ(a.GetMemo(kNote, memo), 0);
  EXPECT_EQ(memo, "");
  EXPECT_EQ(a.GetBlob(kPic, got), 1);
  EXPECT_EQ(got, pic);
  bool isNull = false;
  EXPECT_EQ(a.IsNull(kNote, isNull), 0);
  EXPECT_TRUE(isNull);
}

// ---------------------------------------------------------------------------
// The edit protocol.

TEST_F(AccessorTest, AppendEditCancelAndDeleteDriveTheTable) {
  Create(PeopleSchema());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "test");
  for (int i = 1; i <= 5; ++i) Add(a, {{kCode, std::to_string(i)}, {kName, "n" + std::to_string(i)}});
  EXPECT_EQ(t.RecordCount(), 5);
  // -19 when no append or edit is pending.
  EXPECT_EQ(a.Post(), -19);  // nothing pending

  // A cancelled append gives its record id back and returns to the record.
  ASSERT_EQ(a.GotoRecord(3), 3);
  // The id an append would take; a cancelled append must give it back.
  int32_t next = t.ReadNextRecordId();
  ASSERT_EQ(a.Append(), 0);
  EXPECT_EQ(a.State(), esAppend);
  // An appended record has no number until it is posted.
  EXPECT_EQ(a.RecordNo(), 0);
  EXPECT_EQ(a.Cancel(), 0);
  EXPECT_EQ(a.RecordNo(), 3);
  EXPECT_EQ(t.ReadNextRecordId(), next);

  // An edit that is cancelled changes nothing; one that is posted does.
  ASSERT_EQ(a.Edit(), 0);
  EXPECT_EQ(a.SetAsStringA(kName, "gone"), 0);
  EXPECT_EQ(a.Cancel(), 0);
  EXPECT_EQ(Text(a, kName), "n3");
  ASSERT_EQ(a.Edit(), 0);
  EXPECT_EQ(a.SetAsStringA("name", "three"), 0);
  EXPECT_EQ(a.Post(), 0);
  EXPECT_EQ(Text(a, kName), "three");

  // Deleting record 2 moves the last record into its number.
  ASSERT_EQ(a.GotoRecord(2), 2);
  ASSERT_EQ(a.DeleteRecord(), 0) << Msg();
  EXPECT_TRUE(a.RecordDeleted());
  // Deleting the same record again is refused with -19.
  EXPECT_EQ(a.DeleteRecord(), -19);
  // Next from the deleted position lands on number 2, now holding the record whose code is 5.
  EXPECT_EQ(a.Next(), 2);  // the record that took the number
  EXPECT_EQ(Text(a, kCode), "5");
  std::vector<std::string> codes;
  for (int32_t r = a.First(); r > 0; r = a.Next()) codes.push_back(Text(a, kCode));
  EXPECT_EQ(codes, (std::vector<std::string>{"1", "5", "3", "4"}));
  // After walking past the last record the number is 0 and Eof holds.
  EXPECT_EQ(a.RecordNo(), 0);
  EXPECT_TRUE(a.Eof());
  EXPECT_EQ(a.RecordCount(), 4);
}

TEST_F(AccessorTest, AppendWithoutTheRightIsRefusedAndChangesNothing) {
  Create(PeopleSchema());
  {
    TNmbAccessor w(Open(), "writer");
    Add(w, {{kCode, "1"}});
  }
  tables_.clear();
  // Rights 0: the table is opened without the right to write.
  TNmbAccessor a(Open(0), "reader");
  ASSERT_EQ(a.First(), 1);
  // Refusals (-34 for Append, -160 for Edit) leave the state and position unchanged.
  EXPECT_EQ(a.Append(), -34);
  EXPECT_EQ(a.State(), esBrowse);
  EXPECT_EQ(a.RecordNo(), 1);
  EXPECT_EQ(a.Edit(), -160);
  EXPECT_EQ(a.State(), esBrowse);
}

TEST_F(AccessorTest, AnEditIsSeenByASecondAccessorOfTheSameTable) {
  Create(PeopleSchema());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "a"), b(t, "b");
  Add(a, {{kCode, "1"}, {kName, "before"}});
  ASSERT_EQ(b.First(), 1);
  EXPECT_EQ(Text(b, kName), "before");
  ASSERT_EQ(a.GotoRecord(1), 1);
  ASSERT_EQ(a.Edit(), 0);
  EXPECT_EQ(a.SetAsStringA(kName, "after"), 0);
  // While a edits, b may not: the record is being edited (after the timeout).
  auto start = std::chrono::steady_clock::now();
  // b waits LockingTimeout for a's edit lock on the record, then gives up with -105.
  EXPECT_EQ(b.Edit(), -105);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(sv_->LockingTimeout));
  // a's change is pending in a's buffer, so b still reads the stored value.
  EXPECT_EQ(Text(b, kName), "before");
  ASSERT_EQ(a.Post(), 0) << Msg();
  // After a's post b reads the new value without moving.
  EXPECT_EQ(Text(b, kName), "after");
  EXPECT_EQ(b.Edit(), 0) << Msg();
  EXPECT_EQ(b.Cancel(), 0);
}

TEST_F(AccessorTest, AnEditIsSeenByAnAccessorInAnotherProcess) {
  Create(PeopleSchema());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "a");
  Add(a, {{kCode, "1"}, {kName, "one"}});
  Add(a, {{kCode, "2"}, {kName, "two"}});
  ASSERT_EQ(a.GotoRecord(2), 2);
  EXPECT_EQ(Text(a, kName), "two");
  // Done before the fork so the child is able to lock the table.
  Idle(t);
  int rc = InChild([&] {
    // Fresh services in the child; Open adds to the child's own copy of tables_.
    InitServices();
    TNmbBaseTable& ct = Open();
    TNmbAccessor c(ct, "child");
    if (c.GotoRecord(2) != 2 || c.Edit() != 0) return 2;
    if (c.SetAsStringA(kName, "changed by the child") != 0 || c.SetMemo(kNote, "child memo") != 0) return 3;
    if (c.Post() != 0) return 4;
    // Exit codes 2 to 5 tell the parent which step failed in the child.
    return ct.Close() == 0 ? 0 : 5;
  });
  ASSERT_EQ(rc, 0);
  // The parent's accessor, without moving, reads what the child posted, memo included.
  EXPECT_EQ(Text(a, kName), "changed by the child");
  std::string memo;
  EXPECT_EQ(a.GetMemo(kNote, memo), 1);
  EXPECT_EQ(memo, "child memo");
}

// Another process deletes record 2 of 5, so the last record (this
// accessor's) becomes record 2; Edit and Post must act on it under its new
// number, which the table learns only when it takes its lock.
TEST_F(AccessorTest, EditAndPostUseTheRecordNumberAfterTheLockReplaysMoves) {
  Create(PeopleSchema());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "a");
  for (int i = 1; i <= 5; ++i) Add(a, {{kCode, std::to_string(i)}, {kName, "n" + std::to_string(i)}});
  ASSERT_EQ(a.GotoRecord(5), 5);
  EXPECT_EQ(Text(a, kCode), "5");
  Idle(t);
  int rc = InChild([&] {
    InitServices();
    TNmbBaseTable& ct = Open();
    TNmbAccessor c(ct, "child");
    // Deleting record 2 moves record 5, the parent's current record, to number 2.
    if (c.GotoRecord(2) != 2 || c.DeleteRecord() != 0) return 2;
    return ct.Close() == 0 ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  // The edit takes the lock, learns of the move and must then work on number 2.
  ASSERT_EQ(a.Edit(), 0) << Msg();
  EXPECT_EQ(a.RecordNo(), 2);
  EXPECT_EQ(Text(a, kCode), "5");
  EXPECT_EQ(a.SetAsStringA(kName, "five"), 0);
  ASSERT_EQ(a.Post(), 0) << Msg();
  EXPECT_EQ(t.RecordCount(), 4);
  TNmbAccessor b(t, "b");
  std::vector<std::string> rows;
  for (int32_t r = b.First(); r > 0; r = b.Next()) rows.push_back(Text(b, kCode) + ":" + Text(b, kName));
  // Record 5's row is edited under its new number, and no other row is changed.
  EXPECT_EQ(rows, (std::vector<std::string>{"1:n1", "5:five", "3:n3", "4:n4"}));
}

TEST_F(AccessorTest, AnEditLockOfAnotherSessionRefusesTheEditAfterTheTimeout) {
  Create(PeopleSchema());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "a");
  Add(a, {{kCode, "1"}});
  Idle(t);
  // Two pipes order the processes: the child reports through `locked` whether it holds the edit,
  // the parent allows it to finish through `release`.
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    InitServices();
    TNmbBaseTable& ct = Open();
    TNmbAccessor c(ct, "child");
    char ok = (c.GotoRecord(1) == 1 && c.Edit() == 0) ? 'y' : 'n';
    // The child lets go of the table through Idle but stays in its edit, so the parent is refused
    // by the edit lock on record 1.
    Idle(ct);
    if (write(locked[1], &ok, 1) != 1) _exit(2);
    char go = 0;
    // The child blocks here until the parent has checked the refusal.
    if (read(release[0], &go, 1) != 1) _exit(3);
    c.Cancel();
    _exit(ct.Close() == 0 ? 0 : 4);
  }
  char ok = 0;
  ASSERT_EQ(read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  // A longer timeout makes the measured wait distinct; the upper bound shows Edit gives up instead
  // of waiting for the child.
  sv_->LockingTimeout = 400;
  ASSERT_EQ(a.GotoRecord(1), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Edit(), -105);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_EQ(Code(), 105);
  EXPECT_EQ(a.State(), esBrowse);
  char go = 'g';
  ASSERT_EQ(write(release[1], &go, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Once the child has cancelled and exited, the edit lock is free.
  EXPECT_EQ(a.Edit(), 0) << Msg();
  EXPECT_EQ(a.Cancel(), 0);
  // Both processes hold copies of all four ends; the parent closes its own.
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

// ---------------------------------------------------------------------------
// Access paths.

namespace {

// grp String(10), pts LongInt, name String(10); indexes by descending points
// and by group then descending points.
std::unique_ptr<TNmbTableSchema> ScoreSchema() {
  auto s = std::make_unique<TNmbTableSchema>(6);
  TNmbLastError err;
  EXPECT_EQ(s->AddColumn(err, "grp", nmbString, "", "", cdoNullable, 10), 0);
  EXPECT_EQ(s->AddColumn(err, "pts", nmbLongInt, "", "", cdoNullable, 0), 0);
  EXPECT_EQ(s->AddColumn(err, "name", nmbString, "", "", cdoNullable, 10), 0);
  return s;
}

std::vector<TNmbNewIndexDef> ScoreIndexes() {
  TNmbNewIndexDef byPts, byGrpPts;
  byPts.Name = "bypts";
  // A leading '-' sorts that column in descending order; the second index sorts by group first.
  byPts.Spec = "-pts";
  byGrpPts.Name = "bygrppts";
  byGrpPts.Spec = "grp, -pts";
  return {byPts, byGrpPts};
}

struct Score {
  std::string Grp;
  int Pts;
};

}  // namespace

TEST_F(AccessorTest, RangesOverDescendingAndCompositeIndexesReturnExactlyTheRowsBetweenTheBounds) {
  Create(ScoreSchema(), ScoreIndexes());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "a");
  std::vector<Score> rows;
  const char* groups[] = {"B", "A", "C"};
  // 37 and 100 have no common factor, so the 30 points are all different; groups go B, A, C, e.g.
  // i = 1 gives A37 and i = 10 gives A70.
  for (int i = 0; i < 30; ++i) rows.push_back({groups[i % 3], (i * 37) % 100});
  // With A70 already present the points index holds 70 twice.
  rows.push_back({"B", 70});  // an equal key in both indexes
  // The name column holds group and points, e.g. "A37", and identifies a row in the results.
  for (auto& r : rows) Add(a, {{1, r.Grp}, {2, std::to_string(r.Pts)}, {3, r.Grp + std::to_string(r.Pts)}});
  int byPts = t.FindIndex("bypts"), byGrpPts = t.FindIndex("bygrppts");
  ASSERT_GE(byPts, 0);
  ASSERT_GE(byGrpPts, 0);

  // Index order: points descending; group ascending, then points descending.
  auto before = [](const Score& x, const Score& y, bool composite) {
    if (composite && x.Grp != y.Grp) return x.Grp < y.Grp;
    return x.Pts > y.Pts;
  };
  struct Case {
    bool Composite;
    std::string Lower, Upper;
    bool LowerIncl, UpperIncl, Reverse;
  };
  // An empty bound leaves that side open; "B;70" is group B with 70 points, and "B" alone bounds
  // the group with all its points.
  const Case cases[] = {
      {false, "80", "30", true, true, false},     {false, "80", "30", false, false, false},
      {false, "70", "70", true, true, false},     {false, "70", "70", false, true, false},
      {false, "80", "30", true, true, true},      {false, "", "50", true, true, false},
      {false, "50", "", true, false, false},      {false, "5", "90", true, true, false},
      {true, "B", "B", true, true, false},        {true, "B;70", "B;20", true, true, false},
      {true, "B;70", "B;20", false, false, true}, {true, "A;50", "C;50", true, true, false},
      {true, "", "B", true, true, false},         {true, "B", "", false, true, false},
      {true, "B;71", "B;69", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.Composite ? "grp,-pts " : "-pts ") + c.Lower + " .. " + c.Upper + (c.LowerIncl ? " [" : " (") +
                 (c.UpperIncl ? "]" : ")") + (c.Reverse ? " reversed" : ""));
    // The expected rows: those between the bounds in index order.
    auto key = [&](const std::string& b, Score& s) {
      // Returns how many key levels the bound gives: 2 for "B;70", 1 for "B" or any points bound.
      size_t p = b.find(';');
      if (c.Composite) {
        s.Grp = b.substr(0, p);
        return p == std::string::npos ? 1 : 2;
      }
      s.Pts = std::stoi(b);
      return 1;
    };
    // -1 when the row comes before the bound in index order: row B75 against "B;70" has equal
    // groups and 75 > 70, so -1, and it falls outside a lower bound of "B;70".
    auto cmp = [&](const Score& r, const std::string& b) {
      Score s;
      int levels = key(b, s);
      if (c.Composite) {
        if (r.Grp != s.Grp) return r.Grp < s.Grp ? -1 : 1;
        if (levels == 1) return 0;
        s.Pts = std::stoi(b.substr(b.find(';') + 1));
      }
      return r.Pts == s.Pts ? 0 : (r.Pts > s.Pts ? -1 : 1);
    };
    std::vector<Score> expected;
    for (auto& r : rows) {
      if (!c.Lower.empty()) {
        int k = cmp(r, c.Lower);
        // A row equal to an exclusive bound is dropped, as is one beyond an inclusive bound.
        if (k < 0 || (k == 0 && !c.LowerIncl)) continue;
      }
      if (!c.Upper.empty()) {
        int k = cmp(r, c.Upper);
        if (k > 0 || (k == 0 && !c.UpperIncl)) continue;
      }
      expected.push_back(r);
    }
    // stable_sort keeps equal keys in insertion order; the accessor orders them by record number.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const Score& x, const Score& y) { return before(x, y, c.Composite); });
    if (c.Reverse) std::reverse(expected.begin(), expected.end());
    std::vector<std::string> want;
    for (auto& r : expected) want.push_back(r.Grp + std::to_string(r.Pts));

    int ix = c.Composite ? byGrpPts : byPts;
    ASSERT_EQ(a.SetAccess(ix, c.Reverse), 0) << Msg();
    // Bounds are parsed as text, with ';' separating the key levels.
    ASSERT_EQ(a.SetRange(ix, c.Lower, c.Upper, ';', c.LowerIncl, c.UpperIncl), 0) << Msg();
    std::vector<std::string> got;
    for (int32_t r = a.First(); r > 0; r = a.Next()) got.push_back(Text(a, 3));
    // Equal keys are ordered by record number; compare as multisets per key.
    std::vector<std::string> gs = got, ws = want;
    std::sort(gs.begin(), gs.end());
    std::sort(ws.begin(), ws.end());
    EXPECT_EQ(gs, ws);
    // And in order of the keys.
    std::vector<int> gotPts, wantPts;
    for (auto& r : expected) wantPts.push_back(r.Pts);
    // substr(1) skips the one-letter group in the name.
    for (auto& g : got) gotPts.push_back(std::stoi(g.substr(1)));
    EXPECT_EQ(gotPts, wantPts);
    // The record count covers only the range.
    EXPECT_EQ(a.RecordCount(), static_cast<int32_t>(want.size()));
    // Backwards from the end gives the same rows reversed.
    std::vector<std::string> back;
    for (int32_t r = a.Last(); r > 0; r = a.Prior()) back.push_back(Text(a, 3));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, got);
  }
  // A bound that does not convert is refused.
  EXPECT_EQ(a.SetRange(byPts, "x", "", ';'), -55);
  a.ClearRange();
  EXPECT_FALSE(a.HasRange());
  // With the range cleared every one of the 31 rows counts again.
  EXPECT_EQ(a.RecordCount(), static_cast<int32_t>(rows.size()));
}

TEST_F(AccessorTest, IndexOrderFollowsChangesAndLocateFindsAKey) {
  Create(ScoreSchema(), ScoreIndexes());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "a");
  // Records 1 to 4 hold points 30, 10, 20 and 40; by descending points the order is 40, 30, 20,
  // 10.
  for (int p : {30, 10, 20, 40}) Add(a, {{1, "A"}, {2, std::to_string(p)}, {3, std::to_string(p)}});
  int byPts = t.FindIndex("bypts");
  ASSERT_EQ(a.SetAccess(byPts), 0);
  ASSERT_GT(a.First(), 0);
  EXPECT_EQ(Text(a, 2), "40");
  // The position within the index's order, counting from 1.
  EXPECT_EQ(a.SequenceNo(), 1);
  ASSERT_GT(a.Next(), 0);
  EXPECT_EQ(Text(a, 2), "30");
  EXPECT_EQ(a.SequenceNo(), 2);
  // The current record's key changes: the walk goes on from its new place.
  ASSERT_EQ(a.Edit(), 0);
  // 30 becomes 15: the order is now 40, 20, 15, 10, so Next from 15 gives 10.
  EXPECT_EQ(a.SetAsStringA(2, "15"), 0);
  ASSERT_EQ(a.Post(), 0) << Msg();
  ASSERT_GT(a.Next(), 0);
  EXPECT_EQ(Text(a, 2), "10");
  // -19 past the end.
  EXPECT_EQ(a.Next(), -19);
  // Returns the record number: 20 is in record 3.
  EXPECT_EQ(a.LocateRecord(byPts, "20", ';'), 3);
  EXPECT_EQ(Text(a, 2), "20");
  // Locating moves the position but sets no range.
  EXPECT_FALSE(a.HasRange());
  ASSERT_GT(a.Next(), 0);
  EXPECT_EQ(Text(a, 2), "15");
  // A cancelled append returns to its record, from where the walk goes on.
  ASSERT_EQ(a.Append(), 0);
  ASSERT_EQ(a.Cancel(), 0);
  // The cancelled append returned to 15, so Prior gives 20.
  ASSERT_GT(a.Prior(), 0);
  EXPECT_EQ(Text(a, 2), "20");
  ASSERT_GT(a.Next(), 0);
  // A key not present gives -19 and leaves the position on 15.
  EXPECT_EQ(a.LocateRecord(byPts, "99", ';'), -19);
  EXPECT_EQ(Text(a, 2), "15");
  // -36 for an index number that does not exist.
  EXPECT_EQ(a.SetAccess(42), -36);
}

TEST_F(AccessorTest, BookmarksFiltersAndPositions) {
  Create(ScoreSchema(), ScoreIndexes());
  TNmbBaseTable& t = Open();
  TNmbAccessor a(t, "a");
  // Records 1 to 10 hold points 10 to 100, so the filter below keeps 30, 60 and 90: records 3, 6
  // and 9.
  for (int p = 1; p <= 10; ++p) Add(a, {{1, "A"}, {2, std::to_string(p * 10)}, {3, std::to_string(p)}});
  // A filter the expression layer would supply.
  const TNmbColumnDef& pts = t.Schema().Columns.GetColumnDef(1);
  // The filter gets the raw record and reads pts through its column's data type; column 1 (from 0)
  // is pts.
  a.SetFilter([&](const uint8_t* rec) {
    TNmbDataValue v;
    pts.DataType->ReadField(std::span<const uint8_t>(rec, static_cast<size_t>(t.GetRecordSize())),
                            static_cast<size_t>(pts.Position), static_cast<size_t>(pts.Size), v);
    return pts.DataType->GetInteger(v) % 30 == 0;
  });
  std::vector<int32_t> seen;
  for (int32_t r = a.First(); r > 0; r = a.Next()) seen.push_back(r);
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 6, 9}));
  EXPECT_EQ(a.RecordCount(), 3);
  // Going to a record the filter rejects still works, but IsValidRecord reports it as outside the
  // filter.
  ASSERT_EQ(a.GotoRecord(4), 4);
  EXPECT_FALSE(a.IsValidRecord());
  ASSERT_EQ(a.GotoRecord(6), 6);
  EXPECT_TRUE(a.IsValidRecord());
  // Adds the filtered records to the bookmark list and returns how many, 3.
  EXPECT_EQ(a.AppendBookmarks(), 3);
  a.SetFilter(nullptr);
  // Bookmark access keeps the current record, 6.
  ASSERT_EQ(a.SetAccess(kNmbAccessBookmarks), 0);
  EXPECT_EQ(a.RecordNo(), 6);
  EXPECT_EQ(a.RecordCount(), 3);
  seen.clear();
  for (int32_t r = a.Last(); r > 0; r = a.Prior()) seen.push_back(r);
  EXPECT_EQ(seen, (std::vector<int32_t>{9, 6, 3}));
  EXPECT_TRUE(a.Bof());
  // Deleting record 3 moves record 10 into its number; the list follows.
  ASSERT_EQ(a.GotoRecord(3), 3);
  // Record 10 moves into number 3; the list drops 3 and does not take in the moved record, leaving
  // 6 and 9.
  ASSERT_EQ(a.DeleteRecord(), 0) << Msg();
  seen.clear();
  for (int32_t r = a.First(); r > 0; r = a.Next()) seen.push_back(r);
  EXPECT_EQ(seen, (std::vector<int32_t>{6, 9}));
  // Saved and restored positions.
  ASSERT_EQ(a.SetAccess(kNmbAccessRecordNo), 0);
  ASSERT_EQ(a.GotoRecord(5), 5);
  // Push saves the position and Pop restores it, whatever moves came between.
  a.Push();
  EXPECT_EQ(a.Last(), 9);
  EXPECT_EQ(a.Pop(), 0);
  EXPECT_EQ(a.RecordNo(), 5);
  // MoveBy goes relative to record 5: 5 + 2 = 7, then 7 - 3 = 4.
  EXPECT_EQ(a.MoveBy(2), 7);
  EXPECT_EQ(a.MoveBy(-3), 4);
  // 9 records remain after the delete, so 42 is refused with -19.
  EXPECT_EQ(a.GotoRecord(42), -19);
  // -1 moves before the first record; Prior from there is -19.
  EXPECT_EQ(a.GotoRecord(-1), 0);
  EXPECT_TRUE(a.Bof());
  EXPECT_EQ(a.Prior(), -19);
  EXPECT_EQ(a.GotoSequenceNo(2), 2);
  // The clone starts at the original's position, record 2, and walks from there.
  auto clone = a.CreateClone("clone");
  EXPECT_EQ(clone->RecordNo(), 2);
  EXPECT_EQ(clone->Next(), 3);
}

// ---------------------------------------------------------------------------
// The catalog's accessors.

TEST(AccessorCatalog, DefaultAccessorPerRelationAndOtherAccessorsKeepTheRelationInUse) {
  nmbtest::TempDir dir;
  std::string loc = dir / "db";
  int16_t hdl = NmbSessCreate(loc);
  ASSERT_GT(hdl, 0);
  NmbSessCreateDatabase(hdl, dbtDirectory, loc, tmlUnmanaged, temNone, "");
  ASSERT_EQ(NmbSessOpenDb(hdl, loc, "", "", 0, 40960), 0);
  {
    auto& sess = dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(hdl));
    TNmbCatalog& c = sess.Catalog();
    ASSERT_EQ(c.CreateTable("People", PeopleSchema(), temDefault, "", 1000, {}, rfmAll), 0);
    int16_t idx = c.OpenTable("People", "", kNmbRightsWrite, true, false);
    ASSERT_GT(idx, 0);
    // The catalog's default accessor for the relation, the same object on every call.
    TNmbAccessor* def = c.GetAccessor(idx);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->Tag(), "Session_Default");
    EXPECT_EQ(c.GetAccessor(idx), def);
    // The default accessor alone does not count as use.
    EXPECT_FALSE(c.RelationInUse(idx));
    ASSERT_EQ(def->Append(), 0);
    EXPECT_EQ(def->SetAsStringA(kName, "first"), 0);
    ASSERT_EQ(def->Post(), 1);
    {
      // Passing the catalog registers this accessor with it, so the relation is in use and closing
      // it is refused with -175.
      TNmbAccessor other(*c.GetBaseTable(idx), "statement", &c);
      EXPECT_TRUE(c.RelationInUse(idx));
      EXPECT_EQ(c.TryCloseRelation(idx, true, true), -175);
      ASSERT_EQ(other.First(), 1);
      EXPECT_EQ(Text(other, kName), "first");
    }
    // Destroying the accessor ends the use.
    EXPECT_FALSE(c.RelationInUse(idx));
    // An accessor set finds columns by plain and qualified name.
    TNmbAccessorSet set(&c);
    // Adds one accessor for the relation, which again puts the relation in use.
    EXPECT_EQ(set.Populate(idx, "statement"), 1);
    EXPECT_TRUE(c.RelationInUse(idx));
    int16_t rel = 0;
    int field = 0;
    // Names are found regardless of case, plain or qualified by the table name.
    EXPECT_TRUE(set.FindField("NAME", false, false, rel, field));
    EXPECT_EQ(rel, idx);
    EXPECT_EQ(field, kName);
    EXPECT_TRUE(set.FindField("people.note", false, false, rel, field));
    EXPECT_EQ(field, kNote);
    // With the third flag set the plain name is not found, and with the second set an unknown
    // qualifier fails.
    EXPECT_FALSE(set.FindField("NAME", false, true, rel, field));
    EXPECT_FALSE(set.FindField("other.name", true, false, rel, field));
    set.Clear();
    // After Clear the relation can be closed, and its default accessor is gone.
    EXPECT_EQ(c.TryCloseRelation(idx, true, true), 0);
    EXPECT_EQ(c.GetAccessor(idx), nullptr);
  }
  // The database is closed before its session is deleted.
  NmbSessCloseDb(hdl);
  NmbSessDelete(hdl);
}
