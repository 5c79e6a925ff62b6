/*
 * Checks the schema rules: which column, table and index names each table level from 1 to 6
 * accepts, and how index names are classified. It also covers the codes that AddColumn and AddKey
 * record for unsupported features and limits, the byte sizes and positions in column layouts,
 * constraint naming, calculation kinds and stored forms, and copying columns through field specs.
 * AddColumn reports failure through a TNmbLastError, whose code the Add helper returns. Key,
 * constraint and field-spec paths return negative codes or throw ENmbEngine. The last test
 * installs a recording compiler in the global NmbExpressionCompiler slot and clears it again when
 * each case ends.
 */
#include <gtest/gtest.h>

#include "NmbDefinitions.h"
#include "NmbError.h"
#include "NmbIdentifiers.h"
#include "NmbTypeCharset.h"

using namespace nmb;

TEST(Identifiers, ColumnNames) {
  struct Case {
    std::string name;
    // valid[level - 1] holds the expected answer for each level.
    bool valid[6];  // levels 1..6
  };
  // Spaces and a leading digit pass only from level 4. Forty characters pass at every level and 41
  // at none. A 40-character name that holds one two-byte character passes only from level 4.
  const Case cases[] = {
      {"Größe", {true, true, true, true, true, true}},
      {"Net Sales", {false, false, false, true, true, true}},
      {"d1_fispoints", {true, true, true, true, true, true}},
      {"a-b@c", {true, true, true, true, true, true}},
      {"1abc", {false, false, false, true, true, true}},
      {"ßeta", {true, true, true, true, true, true}},
      {"", {false, false, false, false, false, false}},
      {std::string(40, 'x'), {true, true, true, true, true, true}},
      {std::string(41, 'x'), {false, false, false, false, false, false}},
      {std::string(20, 'x') + "\xC3\xA9" + std::string(19, 'x'), {false, false, false, true, true, true}},  // 40 units
      {"tab\there", {false, false, false, false, false, false}},
      {"\xE2\x82\xACuro", {false, false, false, false, false, false}},  // U+20AC is above 255
      {"bad\xC3", {false, false, false, false, false, false}},          // cut UTF-8
  };
  for (const Case& c : cases)
    for (int level = 1; level <= 6; ++level)
      EXPECT_EQ(NmbIsValidColumnName(c.name, level), c.valid[level - 1]) << c.name << " at level " << level;
  // The four-byte UTF-8 character lies outside the 16-bit range, so in UTF-16 it becomes a
  // surrogate pair.
  EXPECT_EQ(NmbUtf16Length("\xF0\x9F\x98\x80"), 2);  // one character, two units
}

TEST(Identifiers, TableAndIndexNames) {
  // Level 3 refuses a leading digit but accepts a leading "~" and a space, while ".nmbt", "/" and
  // the empty name are refused at level 6.
  EXPECT_TRUE(NmbIsValidTableName("A_listdef", 3));
  EXPECT_FALSE(NmbIsValidTableName("1list", 3));
  EXPECT_TRUE(NmbIsValidTableName("~tmp 1", 3));
  EXPECT_TRUE(NmbIsValidTableName("my list", 6));
  EXPECT_FALSE(NmbIsValidTableName("list.nmbt", 6));
  EXPECT_FALSE(NmbIsValidTableName("", 6));
  EXPECT_FALSE(NmbIsValidTableName("dir/list", 6));

  struct Case {
    const char* name;
    int level;
    TNmbIndexKind kind;
  };
  // At levels 5 and 6 the prefix decides: sys_Id, sys_In3 and SYS_INR are tikAdl, other sys_ names
  // are tikConstraint, and lowercase "tmp" is tikTemporary but "Tmp" is not. At levels 1 to 3 the
  // extension decides, so ".in7" and ".id" are tikAdl while ".in0" is tikUser.
  const Case cases[] = {
      {"sys_Custom", 6, tikConstraint},
      {"tmpOrders", 6, tikTemporary},
      {"TmpOrders", 6, tikUser},
      {"sys_Id", 6, tikAdl},
      {"sys_In3", 6, tikAdl},
      {"SYS_INR", 5, tikAdl},
      {"byName.ind", 6, tikUser},
      {"byName", 3, tikUser},
      {"byName.ind", 2, tikUser},
      {"x.$$i", 1, tikUser},
      {"x.$ab", 3, tikTemporary},
      {"x.inr", 3, tikAdl},
      {"x.in7", 3, tikAdl},
      {"x.id", 2, tikAdl},
      {"x.in0", 3, tikUser},
  };
  for (const Case& c : cases) EXPECT_EQ(NmbClassifyIndexName(c.name, c.level), c.kind) << c.name;
  EXPECT_FALSE(NmbIsValidUserIndexName("sys_Custom", 6));
  EXPECT_FALSE(NmbIsValidUserIndexName("tmpOrders", 6));
  EXPECT_TRUE(NmbIsValidUserIndexName("TmpOrders.nmbi", 6));
  EXPECT_EQ(NmbStripIndexExtension("Orders.NMBI"), "Orders");
}

namespace {

// Adds a column and returns the recorded engine code (0 on success).
int Add(TNmbTableSchema& s, TNmbLastError& err, const std::string& name, int type, uint16_t options = 0,
        int32_t param = 0, const std::string& collation = {}, const std::string& source = {}) {
  // AddColumn takes source before collation, the reverse of the helper's order. For links and
  // enums the collation slot carries the target or the item list.
  int16_t rc = s.AddColumn(err, name, type, source, collation, options, param);
  // rc only signals failure. The recorded code is what the cases compare, and it is positive where
  // AddKey and AddFieldSpec return negative values.
  return rc == 0 ? 0 : err.Get().Code;
}

}  // namespace

TEST(AddColumn, RulesAndTheirCodes) {
  struct Case {
    int level;
    std::string name;
    int type;
    uint16_t options;
    int32_t param;
    std::string collation;
    std::string source;
    int code;
    std::string message;
  };
  // Nullability, collation, Int64 and Guid columns, default values and time precision are each
  // refused below some level with 117. A memo with a source needs cdoUncompiledSource, and a link
  // with no target gets 65. A string of 32764 passes at level 6 while 32765 is refused, and
  // nmbChar as well as the raw types 14 and 22 get 144.
  const Case cases[] = {
      {6, "ok", nmbLongInt, cdoNullable, 0, "", "", 0, ""},
      {6, "bad\x01", nmbLongInt, 0, 0, "", "", 173, ""},
      {3, "s", nmbString, cdoNullable, 10, "", "", 117,
       "\"s\" uses a feature that is not supported by tables of this "
       "level: Nullable"},
      {6, "r", nmbRecordId, cdoNullable, 1, "", "", 117, ""},
      {5, "s", nmbString, 0, 10, "DE_DE", "", 117,
       "\"s\" uses a feature that is not supported by tables of this "
       "level: Collation"},
      {6, "s", nmbString, 0, 10, "NoSuchCollation", "", 138, ""},
      {2, "i", nmbInt64, 0, 0, "", "", 117, ""},
      {2, "g", nmbGuid, 0, 0, "", "", 117, ""},
      {3, "i", nmbInt64, 0, 0, "", "", 0, ""},
      {3, "d", nmbLongInt, 0, 0, "", "1", 117, ""},          // a default value below level 4
      {3, "d", nmbLongInt, cdoComputed, 0, "", "1", 0, ""},  // a computed value is fine
      {6, "m", nmbMemo, 0, 0, "", "'x'", 117, ""},
      {6, "m", nmbMemo, cdoUncompiledSource, 0, "", "'x'", 0, ""},
      {6, "s", nmbString, 0, 0, "", "", 143, "Field size of field \"s\" is zero"},
      {3, "s", nmbString, 0, 256, "", "", 117, ""},
      {6, "s", nmbString, 0, 32765, "", "", 117, ""},
      {6, "s", nmbString, 0, 32764, "", "", 0, ""},
      {6, "w", nmbWideString, 0, 16383, "", "", 117, ""},
      {6, "w", nmbWideString, 0, -1, "", "", 143, ""},
      {6, "r", nmbRecordId, 0, 0, "", "", 117, ""},
      {6, "l", nmbLink, 0, 0, "", "", 65, ""},
      {6, "l", nmbLink, 0, 0, "Other", "", 0, ""},
      {3, "t", nmbTime, 0, 3, "", "", 117, ""},
      {3, "t", nmbTime, 0, 0, "", "", 0, ""},
      {6, "c", nmbChar, 0, 0, "", "", 144, ""},
      {6, "x", 14, 0, 0, "", "", 144, ""},
      {6, "x", 22, 0, 0, "", "", 144, ""},
  };
  for (const Case& c : cases) {
    TNmbTableSchema s(c.level);
    TNmbLastError err;
    EXPECT_EQ(Add(s, err, c.name, c.type, c.options, c.param, c.collation, c.source), c.code)
        << c.name << " type " << c.type << " level " << c.level << ": " << err.Get().Msg;
    // An empty message means only the code is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(err.Get().Msg, c.message);
    }
    // A refused column is never left behind in the schema.
    EXPECT_EQ(s.Columns.GetCount(), c.code == 0 ? 1 : 0);
  }
}

TEST(AddColumn, DuplicatesLinksAndLimits) {
  TNmbLastError err;
  TNmbTableSchema s(6);
  EXPECT_EQ(Add(s, err, "Name", nmbLongInt), 0);
  // Column names collide without regard to case.
  EXPECT_EQ(Add(s, err, "NAME", nmbLongInt), 71);
  // Nine links fit, and the tenth link column is refused with 73.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Add(s, err, "l" + std::to_string(i), nmbLink, 0, 0, "@"), 0);
  EXPECT_EQ(Add(s, err, "l9", nmbLink, 0, 0, "@"), 73);

  TNmbTableSchema many(6);
  // A thousand columns fit, and the 1001st is refused with 59.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Add(many, err, "c" + std::to_string(i), nmbByte), 0) << i;
  EXPECT_EQ(Add(many, err, "c1000", nmbByte), 59);

  // 32767 bytes fit, the byte that reaches 32768 does not.
  TNmbTableSchema wide(6);
  // A string of more than 255 characters takes two extra bytes, so 32764 + 2 = 32766.
  ASSERT_EQ(Add(wide, err, "a", nmbString, 0, 32764), 0);  // 32766 bytes
  EXPECT_EQ(wide.Columns.RecordSize(), 32766);
  // An Int16 needs 2 bytes and would reach 32768, while a Byte brings the record to exactly 32767.
  EXPECT_EQ(Add(wide, err, "b", nmbInt16), 59);
  EXPECT_EQ(Add(wide, err, "b", nmbByte), 0);
  EXPECT_EQ(wide.Columns.RecordSize(), 32767);
}

// The source argument carries the enum's comma-separated items.
TEST(AddColumn, EnumItems) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + std::string("v") + std::to_string(i);
  TNmbLastError err;
  TNmbTableSchema old(5), cur(6);
  EXPECT_EQ(Add(old, err, "e", nmbEnum, 0, 0, sixteen), 117);
  EXPECT_EQ(err.Get().Msg, "\"e\" uses a feature that is not supported by tables of this level: Enum value count");
  EXPECT_EQ(Add(old, err, "e", nmbEnum, 0, 0, "short," + std::string(21, 'n')), 117);
  EXPECT_EQ(Add(cur, err, "e", nmbEnum, 0, 0, sixteen), 0);
  EXPECT_EQ(Add(cur, err, "f", nmbEnum, 0, 0, "a," + std::string(41, 'n')), 173);
  // Column 0 was added as an enum, so the static downcast matches its real type.
  auto& e = static_cast<TNmbEnumColumnDef&>(cur.Columns.GetColumnDef(0));
  EXPECT_EQ(e.Size, 1);
  EXPECT_EQ(e.CalcEnumValueList(';').substr(0, 6), "v0;v1;");
  // Items are found by name without regard to case: "V3" finds v3.
  EXPECT_EQ(e.GetEnumValue("V3"), e.Items()[3].Value);
  // A one-character text with code 5 yields 5, and an unknown name yields -1.
  EXPECT_EQ(e.GetEnumValue(std::string(1, '\x05')), 5);
  EXPECT_EQ(e.GetEnumValue("none"), -1);
}

TEST(ColumnLayout, SizesAndPositions) {
  struct Col {
    const char* name;
    int type;
    uint16_t options;
    int32_t param;
    int size;
  };
  struct Case {
    int level;
    std::vector<Col> cols;
  };
  // Strings take param + 1 bytes up to 255 and param + 2 beyond. Nullable adds one byte, except
  // for dates (4) and memos (4). Wide strings take 2 * 10 + 2 = 22 bytes and relations none. At
  // level 3 a time with param 2 takes 2 bytes and a nullable boolean 2.
  const Case cases[] = {
      {6,
       {{"s255", nmbString, 0, 255, 256},
        {"s256", nmbString, 0, 256, 258},
        {"n255", nmbString, cdoNullable, 255, 257},
        {"n256", nmbString, cdoNullable, 256, 259},
        {"i", nmbLongInt, cdoNullable, 0, 5},
        {"d", nmbDate, cdoNullable, 0, 4},  // NULL lives in the value
        {"t4", nmbTime, cdoNullable, 3, 5},
        {"f", nmbFloat, 0, 2, 8},
        {"m", nmbMemo, cdoNullable, 0, 4},
        {"w", nmbWideString, 0, 10, 22},
        {"g", nmbGuid, cdoNullable, 0, 17},
        {"r", nmbRecordId, 0, 1, 4},
        {"rel", nmbRelation, 0, 0, 0}}},
      {3,
       {{"s", nmbString, 0, 20, 21},
        {"t", nmbTime, 0, 2, 2},
        {"b", nmbBoolean, cdoNullable, 0, 2},
        {"l", nmbLink, 0, 0, 4}}},
  };
  for (const Case& c : cases) {
    TNmbTableSchema s(c.level);
    TNmbLastError err;
    int position = 0;
    for (const Col& col : c.cols) {
      // Link and relation columns are refused without a target, which travels in the collation
      // slot.
      std::string coll = (col.type == nmbLink || col.type == nmbRelation) ? "Other" : "";
      ASSERT_EQ(Add(s, err, col.name, col.type, col.options, col.param, coll), 0) << col.name << err.Get().Msg;
      const TNmbColumnDef& d = s.Columns.GetColumnDef(s.Columns.GetCount() - 1);
      EXPECT_EQ(d.Size, col.size) << col.name << " at level " << c.level;
      // Each position is the running sum of the sizes before it.
      EXPECT_EQ(d.Position, position) << col.name;
      position += col.size;
    }
    EXPECT_EQ(s.Columns.RecordSize(), position);
  }
  // Replacing a column moves every later one.
  TNmbTableSchema s(6);
  TNmbLastError err;
  Add(s, err, "a", nmbString, 0, 10);
  Add(s, err, "b", nmbLongInt);
  // "a" is a 10-character string of 11 bytes, so "b" starts at 11.
  EXPECT_EQ(s.Columns.GetColumnDef(1).Position, 11);
  // Replacing "a" with a 3-byte Int16 moves "b" from 11 to 3.
  s.Columns.Replace(0, CreateColumnDef("a", TNmbDataType::GetDataType(nmbInt16, true, 6), cdoNullable));
  EXPECT_EQ(s.Columns.GetColumnDef(0).Size, 3);
  EXPECT_EQ(s.Columns.GetColumnDef(1).Position, 3);
}

TEST(Keys, PrimaryKeyMakesColumnsNotNull) {
  TNmbTableSchema s(6);
  TNmbLastError err;
  // The nullable longint takes 5 bytes and the nullable 10-character string 12, so "b" starts at
  // 5.
  Add(s, err, "a", nmbLongInt, cdoNullable);
  Add(s, err, "b", nmbString, cdoNullable, 10);
  Add(s, err, "c", nmbLongInt, cdoNullable);
  EXPECT_EQ(s.Columns.GetColumnDef(1).Position, 5);
  // The column list accepts both ${a} and $b, with spaces, and is stored in a normal form.
  ASSERT_EQ(s.AddKey(err, "pk", true, "${a}, $b"), 0);
  const auto& key = s.Keys.GetNamedDef(0);
  EXPECT_EQ(key.ColumnNamesStr(), "a,b");
  EXPECT_EQ(key.ColumnNamesNmb(), "${a},${b}");
  for (int i : {0, 1}) {
    EXPECT_FALSE(s.Columns.GetColumnDef(i).GetNullable());
    EXPECT_FALSE(s.Columns.GetColumnDef(i).DataType->Nullable());
  }
  // A key column loses its NULL byte: "a" shrinks from 5 to 4, "b" moves to 4 and shrinks from 12
  // to 11, so "c" starts at 4 + 11 = 15.
  EXPECT_EQ(s.Columns.GetColumnDef(0).Size, 4);
  EXPECT_EQ(s.Columns.GetColumnDef(1).Position, 4);  // positions follow the smaller size
  EXPECT_EQ(s.Columns.GetColumnDef(2).Position, 15);
  EXPECT_TRUE(s.Columns.GetColumnDef(2).GetNullable());
  // Missing columns give -83, a second primary key -80, and a key name equal to "pk" apart from
  // case -71.
  EXPECT_EQ(s.AddKey(err, "u", false, "a,missing"), -83);
  EXPECT_EQ(err.Get().Msg, "Data field not found: missing");
  EXPECT_EQ(s.AddKey(err, "pk2", true, "c"), -80);
  EXPECT_EQ(s.AddKey(err, "PK", false, "c"), -71);
}

TEST(Constraints, NamingAndUniqueness) {
  TNmbNamedDefs<TNmbCheckDef> checks;
  TNmbNamedDefs<TNmbForeignKeyDef> fks;
  // Unnamed constraints get "Check" or "FK" plus their 1-based position in their own list, so the
  // third check becomes Check3 even though the second was named.
  checks.Add(std::make_unique<TNmbCheckDef>("", TNmbCalculation::FromSource("a > 0", 6, true)));
  checks.Add(std::make_unique<TNmbCheckDef>("positive", TNmbCalculation::FromSource("b > 0", 6, true)));
  // A check with no calculation is still named.
  checks.Add(std::make_unique<TNmbCheckDef>("", nullptr));
  fks.Add(std::make_unique<TNmbForeignKeyDef>("", "listid", "A_listdef", "$Fisid", traCascade, traNone));
  NmbNameConstraints(checks, fks);
  EXPECT_EQ(checks.GetNamedDef(0).Name, "Check1");
  EXPECT_EQ(checks.GetNamedDef(2).Name, "Check3");
  EXPECT_EQ(fks.GetNamedDef(0).Name, "FK1");
  // FK column names are stored with a "$" prefix, and the Str forms drop it.
  EXPECT_EQ(fks.GetNamedDef(0).ColumnNames[0], "$listid");
  EXPECT_EQ(fks.GetNamedDef(0).ColumnNamesStr(), "listid");
  EXPECT_EQ(fks.GetNamedDef(0).ParentColumnNamesStr(), "Fisid");
  // "CHECK1" clashes with the generated Check1 without regard to case, so naming throws with code
  // 71.
  checks.Add(std::make_unique<TNmbCheckDef>("CHECK1", nullptr));
  try {
    NmbNameConstraints(checks, fks);
    FAIL();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 71);
  }
}

TEST(Calculations, KindAndStoredFormByLevel) {
  struct Case {
    std::string source;
    int level;
    TNmbCalculationKind kind;
    std::string kept, stored;
  };
  // From level 5 a leading "@" marks a procedure: Source drops it and StoredForm restores it. At
  // level 4 "Today()" is a procedure without it, and at level 3 "@x" is kept whole.
  const Case cases[] = {
      {"CURRENT_DATE", 6, tckSql, "CURRENT_DATE", "CURRENT_DATE"},
      {"@Today()", 6, tckProcedure, "Today()", "@Today()"},
      {"@Today()", 5, tckProcedure, "Today()", "@Today()"},
      {"Today()", 4, tckProcedure, "Today()", "Today()"},
      {"@x", 3, tckProcedure, "@x", "@x"},
  };
  for (const Case& c : cases) {
    auto calc = TNmbCalculation::FromSource(c.source, c.level);
    EXPECT_EQ(calc->Kind, c.kind) << c.source;
    EXPECT_EQ(calc->Source, c.kept);
    EXPECT_EQ(calc->StoredForm(c.level), c.stored);
  }
  // Procedure-language expressions cannot be compiled here.
  auto pl = TNmbCalculation::FromSource("@Today()", 6);
  try {
    // A procedure calculation throws 187 on Prepare.
    pl->Prepare();
    FAIL();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 187);
  }
}

TEST(FieldSpecs, RoundTrip) {
  TNmbTableSchema s(6, "");
  TNmbLastError err;
  ASSERT_EQ(Add(s, err, "Lastname", nmbString, cdoNullable, 30), 0);
  ASSERT_EQ(Add(s, err, "pts", nmbFloat, 0, 2), 0);
  ASSERT_EQ(Add(s, err, "kind", nmbEnum, 0, 0, "A,B,C"), 0);
  ASSERT_EQ(Add(s, err, "id", nmbRecordId, 0, 1, "$id"), 0);
  ASSERT_EQ(Add(s, err, "at", nmbTime, cdoNullable, 3), 0);
  ASSERT_EQ(Add(s, err, "born", nmbDate, cdoNullable, 0, "", "CURRENT_DATE"), 0);
  ASSERT_EQ(Add(s, err, "parent", nmbLink, 0, 0, "Other"), 0);

  TNmbTableSchema copy(6, "");
  // Field specs are numbered from 1, and each one rebuilds its column in the copy.
  for (int i = 0; i < s.Columns.GetCount(); ++i) {
    TNmbFieldSpec spec = s.ToFieldSpec(i);
    EXPECT_EQ(spec.No, i + 1);
    ASSERT_EQ(copy.AddFieldSpec(err, spec), 0) << spec.Name << ": " << err.Get().Msg;
  }
  TNmbFieldSpec name = s.ToFieldSpec(0);
  EXPECT_EQ(name.FldType, nmbString);
  EXPECT_EQ(name.Param, 30);
  // Enum items, the record id's "$id" text and the link target all travel in SelectOrLink. Time
  // precision and the record id's 1 travel in Param, and the default in RangeOrFormula.
  EXPECT_EQ(s.ToFieldSpec(2).SelectOrLink, "A,B,C");
  EXPECT_EQ(s.ToFieldSpec(3).SelectOrLink, "$id");
  EXPECT_EQ(s.ToFieldSpec(3).Param, 1);
  EXPECT_EQ(s.ToFieldSpec(4).Param, 3);
  EXPECT_EQ(s.ToFieldSpec(5).RangeOrFormula, "CURRENT_DATE");
  EXPECT_EQ(s.ToFieldSpec(6).SelectOrLink, "Other");
  ASSERT_EQ(copy.Columns.GetCount(), s.Columns.GetCount());
  for (int i = 0; i < s.Columns.GetCount(); ++i) {
    EXPECT_EQ(copy.Columns.GetColumnDef(i).DataType, s.Columns.GetColumnDef(i).DataType) << i;
    EXPECT_EQ(copy.Columns.GetColumnDef(i).Position, s.Columns.GetColumnDef(i).Position) << i;
    EXPECT_EQ(copy.Columns.GetColumnDef(i).Options, s.Columns.GetColumnDef(i).Options) << i;
  }
  TNmbFieldSpec charSpec;
  charSpec.Name = "c";
  charSpec.FldType = nmbChar;
  // The field-spec path returns -144 for nmbChar, where AddColumn records 144.
  EXPECT_EQ(copy.AddFieldSpec(err, charSpec), -144);
}

TEST(FieldSpecs, LongTextsAreCutAtACharacterBoundary) {
  // "é" is two bytes; each text has it straddling the limit of its field.
  const std::string e = "\xC3\xA9";
  TNmbTableSchema s(6, "");
  TNmbLastError err;
  // 254 + 2 = 256 bytes, one past the formula limit of 255, so the "é" is dropped whole.
  ASSERT_EQ(Add(s, err, "f", nmbLongInt, cdoComputed, 0, "", std::string(254, 'x') + e), 0) << err.Get().Msg;
  ASSERT_EQ(Add(s, err, "p", nmbLongInt, cdoComputed, 0, "", "@" + std::string(253, 'y') + e), 0) << err.Get().Msg;
  // The link text is 1999 + 2 = 2001 bytes, one past 2000, so 1999 bytes are kept.
  ASSERT_EQ(Add(s, err, "l", nmbLink, 0, 0, std::string(1999, 'z') + e), 0) << err.Get().Msg;
  // 1998 + 2 = 2000 bytes end exactly at the limit, so only the trailing "w" is cut.
  ASSERT_EQ(Add(s, err, "r", nmbRecordId, 0, 1, std::string(1998, 'w') + e + "w"), 0) << err.Get().Msg;
  struct Case {
    int column;
    std::string rangeOrFormula;
    std::string selectOrLink;
  };
  const Case cases[] = {
      {0, std::string(254, 'x'), ""},
      {1, "@" + std::string(253, 'y'), ""},  // the stored form, "@" included
      {2, "", std::string(1999, 'z')},
      {3, "", std::string(1998, 'w') + e},  // "é" ends at the limit and stays whole
  };
  for (const Case& c : cases) {
    TNmbFieldSpec spec = s.ToFieldSpec(c.column);
    EXPECT_EQ(spec.RangeOrFormula, c.rangeOrFormula) << c.column;
    EXPECT_EQ(spec.SelectOrLink, c.selectOrLink) << c.column;
    EXPECT_GE(NmbUtf16Length(spec.RangeOrFormula), 0) << c.column;  // valid UTF-8
    EXPECT_GE(NmbUtf16Length(spec.SelectOrLink), 0) << c.column;
  }
}

namespace {

// A compiler standing in for the SQL layer: it remembers what it was given
// and refuses any text that contains "((".
class TRecordingCompiler : public TNmbExpressionCompiler {
 public:
  // The source is recorded before the "((" check, so refused texts also show up in Compiled.
  std::unique_ptr<TNmbCompiledExpression> Compile(const std::string& source, bool condition) override {
    Compiled.push_back(source);
    if (source.find("((") != std::string::npos) throw ENmbEngine::Fmt(25, {source});
    return std::make_unique<TNmbCompiledExpression>();
  }
  std::vector<std::string> Compiled;
};

// Installs a compiler for one scope.
struct CompilerInstalled {
  // NmbExpressionCompiler returns a reference to a global slot. Resetting it to nullptr keeps
  // later tests from using a compiler that no longer exists.
  explicit CompilerInstalled(TNmbExpressionCompiler& c) { NmbExpressionCompiler() = &c; }
  ~CompilerInstalled() { NmbExpressionCompiler() = nullptr; }
};

}  // namespace

TEST(AddColumn, CalculationIsPreparedThroughTheInstalledCompiler) {
  struct Case {
    std::string source;
    uint16_t options;
    int code;                           // recorded by AddColumn
    std::vector<std::string> compiled;  // what reached the compiler
    bool prepared;
  };
  // Valid SQL and computed texts compile and are prepared. "((" refuses the column with the
  // compiler's code 25. "@Today()" never reaches the compiler and gets 187, and
  // cdoUncompiledSource skips the compiler yet keeps the column.
  const Case cases[] = {
      {"CURRENT_DATE", 0, 0, {"CURRENT_DATE"}, true},
      {"a + 1", cdoComputed, 0, {"a + 1"}, true},
      {"f((1", 0, 25, {"f((1"}, false},             // a bad text refuses the column
      {"@Today()", 0, 187, {}, false},              // no procedure language here
      {"f((1", cdoUncompiledSource, 0, {}, false},  // kept as text on request
  };
  for (const Case& c : cases) {
    TRecordingCompiler compiler;
    // The installer is declared after the compiler, so it clears the slot before the compiler is
    // destroyed.
    CompilerInstalled installed(compiler);
    TNmbTableSchema s(6);
    TNmbLastError err;
    EXPECT_EQ(Add(s, err, "c", nmbLongInt, c.options, 0, "", c.source), c.code) << c.source << ": " << err.Get().Msg;
    EXPECT_EQ(compiler.Compiled, c.compiled) << c.source;
    ASSERT_EQ(s.Columns.GetCount(), c.code == 0 ? 1 : 0) << c.source;
    if (c.code == 0) {
      const TNmbColumnDef& d = s.Columns.GetColumnDef(0);
      // && keeps a column without a calculation from being dereferenced.
      EXPECT_EQ(d.Calculation && d.Calculation->Prepared(), c.prepared) << c.source;
    }
  }
  // Without a compiler the source is kept for the SQL layer to compile later.
  TNmbTableSchema s(6);
  TNmbLastError err;
  ASSERT_EQ(Add(s, err, "c", nmbLongInt, 0, 0, "", "CURRENT_DATE"), 0);
  ASSERT_NE(s.Columns.GetColumnDef(0).Calculation, nullptr);
  EXPECT_FALSE(s.Columns.GetColumnDef(0).Calculation->Prepared());
}
