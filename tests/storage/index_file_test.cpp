// Index definitions, keys and item order, and the index file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "NmbCollation.h"
#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbSortDef.h"
#include "NmbTypes.h"

using namespace nmb;

namespace {

TNmbStoredColumn Col(int type, const char* name, bool nullable, int maxLength = 0, int level = 6) {
  TNmbStoredColumn c;
  c.Type = static_cast<int16_t>(type);
  c.Name = name;
  bool nullByte = nullable && NmbTypeHasNullByte(type);
  c.Options = (nullable ? kNmbColNullable : 0) | (nullByte ? kNmbColNullByte : 0);
  c.MaxLength = static_cast<int16_t>(maxLength);
  c.Size = static_cast<int16_t>(NmbStoredColumnSize(type, maxLength, 4, nullByte));
  (void)level;
  return c;
}

// A record image of a schema, written through the type objects.
struct TRecord {
  const TNmbStoredSchema& Schema;
  int Level;
  std::vector<uint8_t> Bytes;
  TRecord(const TNmbStoredSchema& s, int level) : Schema(s), Level(level) {
    int size = 0;
    for (auto& c : s.Columns) size += c.Size;
    Bytes.assign(size, 0);
  }
  const TNmbDataType* Type(size_t i) { return NmbStoredColumnType(Schema.Columns[i], Level); }
  TRecord& Null(size_t i) {
    TNmbDataValue v;
    Type(i)->WriteField(v, Bytes, Schema.ColumnOffset(i), Schema.Columns[i].Size);
    return *this;
  }
  TRecord& Int(size_t i, int64_t x) {
    TNmbDataValue v;
    Type(i)->SetInteger(v, x);
    Type(i)->WriteField(v, Bytes, Schema.ColumnOffset(i), Schema.Columns[i].Size);
    return *this;
  }
  TRecord& Str(size_t i, const std::string& x) {
    TNmbDataValue v;
    Type(i)->SetAnsiString(v, x);
    Type(i)->WriteField(v, Bytes, Schema.ColumnOffset(i), Schema.Columns[i].Size);
    return *this;
  }
};

TNmbStoredSchema People(int level = 6) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbLongInt, "Id", level >= 4, 0, level), Col(nmbString, "Name", level >= 4, 40, level),
               Col(nmbInt16, "Age", level >= 4, 0, level), Col(nmbString, "Note", false, 300, level)};
  return s;
}

// ---- Definitions and their textual forms ----

TEST(SortDef, ParseAndRenderSpecificationForms) {
  TNmbStoredSchema s = People();
  TNmbSortDef d = NmbParseSortSpecification("name, -Age,1", s, 6);
  ASSERT_EQ(d.Levels.size(), 3u);
  EXPECT_EQ(d.Levels[0], (TNmbSortLevel{2, 42, nmbString, false}));
  EXPECT_EQ(d.Levels[1], (TNmbSortLevel{3, 3, nmbInt16, true}));
  EXPECT_EQ(d.Levels[2].Column, 1);
  EXPECT_TRUE(d.VarSize);
  EXPECT_EQ(d.ItemSize(), 4 + 42 + 3 + 5);

  struct Case {
    TNmbSpecForm form;
    const char* text;
  };
  for (const Case& c : {Case{sfNames, "Name, -Age, Id"}, Case{sfStoredNames, "${Name}, -${Age}, ${Id}"},
                        Case{sfNumbers, "2, -3, 1"}, Case{sfStoredNumbers, "$2, -$3, $1"}}) {
    EXPECT_EQ(d.CalcSpecification(&s, c.form, 6), c.text);
    // Every rendered form parses back to the same definition.
    EXPECT_EQ(NmbParseSortSpecification(c.text, s, 6), d) << c.text;
  }
  EXPECT_EQ(d.CalcSpecification(nullptr, sfNames, 6), "2, -3, 1") << "without columns levels go by number";
}

TEST(SortDef, ExpressionSpecifications) {
  TNmbStoredSchema s = People();
  TNmbSortDef e = NmbParseSortSpecification("( @UPPER(Name) )", s, 6);
  EXPECT_TRUE(e.Calculated);
  EXPECT_TRUE(e.FirstCalcKind);
  EXPECT_EQ(e.Expression, "UPPER(Name)");
  EXPECT_EQ(e.CalcSpecification(&s, sfStoredNames, 6), "(@UPPER(Name))");
  EXPECT_EQ(e.CalcSpecification(&s, sfStoredNames, 4), "(UPPER(Name))") << "no @ up to level 4";
  TNmbSortDef f = NmbParseSortSpecification("(Age * 2)", s, 6);
  EXPECT_FALSE(f.FirstCalcKind);
  EXPECT_EQ(f.CalcSpecification(&s, sfNames, 6), "(Age * 2)");
}

TEST(SortDef, RefusedSpecifications) {
  TNmbStoredSchema s = People();
  struct Case {
    std::string text;
    int code;
  };
  std::string eleven = "1,2,3,4,1,2,3,4,1,2,3";
  for (const Case& c : {Case{"Missing", 98}, Case{"Name,,Age", 98}, Case{"", 98}, Case{"0", 98}, Case{"5", 98},
                        Case{"$x", 98}, Case{"()", 98}, Case{eleven, 61}}) {
    try {
      NmbParseSortSpecification(c.text, s, 3);
      ADD_FAILURE() << "accepted \"" << c.text << "\"";
    } catch (const ENmbEngine& e) {
      EXPECT_EQ(e.Code(), c.code) << c.text << ": " << e.what();
    }
  }
  EXPECT_NO_THROW(NmbParseSortSpecification(eleven, s, 5)) << "from level 4 on up to 256 levels";
}

TEST(SortDef, CheckRefusesInconsistentDefinitions) {
  TNmbStoredSchema s = People();
  TNmbSortDef good = NmbParseSortSpecification("Id, Name", s, 6);
  EXPECT_EQ(good.Check(6, &s), "");
  struct Case {
    const char* name;
    std::function<void(TNmbSortDef&)> damage;
  };
  std::vector<Case> cases = {
      {"no levels", [](auto& d) { d.Levels.clear(); }},
      {"column 0", [](auto& d) { d.Levels[0].Column = 0; }},
      {"column beyond the table", [](auto& d) { d.Levels[0].Column = 9; }},
      {"LongInt of 3 bytes", [](auto& d) { d.Levels[0].Size = 3; }},
      {"type differs from the column",
       [](auto& d) {
         d.Levels[0].Type = nmbInt64;
         d.Levels[0].Size = 9;
       }},
      {"string wider than its column", [](auto& d) { d.Levels[1].Size = 43; }},
      {"unknown type", [](auto& d) { d.Levels[0].Type = 14; }},
      {"item above 32767", [](auto& d) { d.Levels[1].Size = 32764; }},
      {"variable size below level 6",
       [](auto& d) {
         d.VarSize = true;
         d.Levels[1].Type = nmbLongInt;
         d.Levels[1].Size = 5;
       }},
  };
  for (const auto& c : cases) {
    TNmbSortDef d = good;
    c.damage(d);
    EXPECT_NE(d.Check(6, &s), "") << c.name;
  }
  TNmbSortDef many = good;
  many.VarSize = false;
  many.Levels.assign(257, good.Levels[0]);
  EXPECT_NE(many.Check(6), "");
  many.Levels.resize(256);
  EXPECT_EQ(many.Check(6), "");
  many.Levels.resize(11);
  EXPECT_NE(many.Check(3), "");
}

// ---- Keys ----

TEST(IndexKey, NullableStringAtLevel6IsIndicatorLengthAndCharacters) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbString, "S", true, 40)};
  TNmbSortDef d = NmbParseSortSpecification("S", s, 6);
  ASSERT_TRUE(d.VarSize);
  TNmbIndexKeyInfo k(d, s, 6);
  TRecord r(s, 6);
  r.Str(0, "ab");
  std::vector<uint8_t> item = k.BuildItem(r.Bytes, 17);
  EXPECT_EQ(item, (std::vector<uint8_t>{17, 0, 0, 0, 1, 2, 'a', 'b'}));
  EXPECT_EQ(k.CheckItem(item), 8);
  r.Null(0);
  EXPECT_EQ(k.BuildItem(r.Bytes, 1), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));

  TNmbStoredSchema n;
  n.Columns = {Col(nmbString, "S", false, 40)};
  TNmbIndexKeyInfo kn(NmbParseSortSpecification("S", n, 6), n, 6);
  TRecord rn(n, 6);
  rn.Str(0, "ab");
  EXPECT_EQ(kn.BuildItem(rn.Bytes, 2), (std::vector<uint8_t>{2, 0, 0, 0, 2, 'a', 'b'})) << "3 key bytes";
}

TEST(IndexKey, ShortenedStringLevelsLowerTheLengthByLevel) {
  // Name is String(40), nullable: 42 bytes; the level keeps 6 of them.
  struct Case {
    int level;
    std::vector<uint8_t> key;  // after the record reference
  };
  // Level 6: indicator first, prefix lowered to the 4 characters that fit.
  // Levels 4-5: prefix first, indicator moved into the level's last byte.
  for (const Case& c : {Case{6, {1, 4, 'a', 'b', 'c', 'd'}}, Case{5, {4, 'a', 'b', 'c', 'd', 1}},
                        Case{4, {4, 'a', 'b', 'c', 'd', 1}}}) {
    TNmbStoredSchema s;
    s.Columns = {Col(nmbString, "Name", true, 40)};
    TNmbSortDef d = NmbParseSortSpecification("Name", s, c.level);
    d.Levels[0].Size = 6;
    d.VarSize = false;
    ASSERT_EQ(d.Check(c.level, &s), "");
    TNmbIndexKeyInfo k(d, s, c.level);
    TRecord r(s, c.level);
    r.Str(0, "abcdefg");
    std::vector<uint8_t> item = k.BuildItem(r.Bytes, 1);
    EXPECT_EQ(std::vector<uint8_t>(item.begin() + 4, item.end()), c.key) << "level " << c.level;
  }
}

TEST(IndexKey, ShortenedKeyNeverCutsInsideACharacter) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbString, "Name", true, 40)};
  TNmbSortDef d = NmbParseSortSpecification("Name", s, 6);
  d.Levels[0].Size = 6;  // room for 4 bytes
  TNmbIndexKeyInfo k(d, s, 6);
  TRecord r(s, 6);
  r.Str(0, "abc\xC3\xA4x");  // "abcäx": the 2-byte "ä" would straddle byte 4
  std::vector<uint8_t> item = k.BuildItem(r.Bytes, 1);
  ASSERT_GE(item.size(), 7u);
  EXPECT_EQ(item[5], 3) << "length lowered to the 3 whole characters";
}

TEST(IndexKey, Levels1To3ZeroTheIndicator) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbLongInt, "N", true)};
  TNmbIndexKeyInfo k(NmbParseSortSpecification("N", s, 3), s, 3);
  TRecord r(s, 3);
  r.Int(0, 7);
  EXPECT_EQ(k.BuildItem(r.Bytes, 1), (std::vector<uint8_t>{1, 0, 0, 0, 7, 0, 0, 0, 0}));
}

// ---- Order of items ----

struct TOrderFixture {
  TNmbStoredSchema Schema;
  int Level;
  TNmbSortDef Def;
  std::unique_ptr<TNmbIndexKeyInfo> Keys;
  TOrderFixture(std::vector<TNmbStoredColumn> cols, const char* spec, int level) : Level(level) {
    Schema.Columns = std::move(cols);
    Def = NmbParseSortSpecification(spec, Schema, level);
    Keys = std::make_unique<TNmbIndexKeyInfo>(Def, Schema, level);
  }
  // Items of records filled by `fill(record, i)`, sorted by the comparison;
  // returns the record references in order.
  std::vector<int32_t> Order(int n, const std::function<void(TRecord&, int)>& fill) {
    std::vector<std::vector<uint8_t>> items;
    for (int i = 0; i < n; ++i) {
      TRecord r(Schema, Level);
      fill(r, i);
      items.push_back(Keys->BuildItem(r.Bytes, i + 1));
    }
    std::stable_sort(items.begin(), items.end(), [&](auto& a, auto& b) { return Keys->Compare(a, b) < 0; });
    std::vector<int32_t> refs;
    for (auto& it : items) refs.push_back(LoadLE<int32_t>(it));
    return refs;
  }
};

TEST(IndexOrder, DescendingIntegerLevel) {
  TOrderFixture f({Col(nmbLongInt, "N", true)}, "-N", 6);
  EXPECT_EQ(f.Order(3, [](TRecord& r, int i) { r.Int(0, i + 1); }), (std::vector<int32_t>{3, 2, 1}));
}

TEST(IndexOrder, NullsFirstAscendingLastDescending) {
  // Records 1..4 hold 5, NULL, -3, NULL; equal NULLs stay in record order.
  auto fill = [](TRecord& r, int i) {
    if (i % 2)
      r.Null(0);
    else
      r.Int(0, i == 0 ? 5 : -3);
  };
  for (int level : {6, 5}) {
    TOrderFixture asc({Col(nmbLongInt, "N", true)}, "N", level);
    EXPECT_EQ(asc.Order(4, fill), (std::vector<int32_t>{2, 4, 3, 1})) << level;
    TOrderFixture desc({Col(nmbLongInt, "N", true)}, "-N", level);
    EXPECT_EQ(desc.Order(4, fill), (std::vector<int32_t>{1, 3, 2, 4})) << level;
  }
  TOrderFixture str({Col(nmbString, "S", true, 10)}, "S", 6);
  EXPECT_EQ(str.Order(3, [](TRecord& r, int i) { i == 1 ? r.Null(0) : r.Str(0, i ? "b" : "a"); }),
            (std::vector<int32_t>{2, 1, 3}));
}

TEST(IndexOrder, EqualKeysAreReportedAndOrderedByRecord) {
  TOrderFixture f({Col(nmbLongInt, "N", true), Col(nmbString, "S", true, 20)}, "S, N", 6);
  TRecord a(f.Schema, 6), b(f.Schema, 6);
  a.Int(0, 4).Str(1, "same");
  b.Int(0, 4).Str(1, "SAME");  // the engine's collation ignores case
  auto ia = f.Keys->BuildItem(a.Bytes, 9), ib = f.Keys->BuildItem(b.Bytes, 2);
  bool equal = false;
  EXPECT_GT(f.Keys->Compare(ia, ib, 0, &equal), 0);
  EXPECT_TRUE(equal);
  EXPECT_EQ(f.Keys->Compare(ia, ib, kNmbCmpKeysOnly), 0);
  // The options byte of a search is OR-ed into the string comparison.
  EXPECT_NE(f.Keys->Compare(ia, ib, tcsCaseSensitive | kNmbCmpKeysOnly, &equal), 0);
  EXPECT_FALSE(equal);
}

TEST(IndexOrder, TypesCompareByValueNotBytes) {
  struct Case {
    const char* name;
    TNmbStoredColumn col;
    std::function<void(TRecord&, int)> fill;  // record i of 3
    std::vector<int32_t> want;
  };
  std::vector<Case> cases = {
      {"Int16 signed",
       Col(nmbInt16, "C", false),
       [](TRecord& r, int i) {
         r.Int(0, i == 0 ? 5 : i == 1 ? -2 : 300);
       },
       {2, 1, 3}},
      {"Int64 signed",
       Col(nmbInt64, "C", true),
       [](TRecord& r, int i) {
         r.Int(0, i == 0 ? 1LL << 40 : i == 1 ? -1 : 7);
       },
       {2, 3, 1}},
      {"Byte unsigned",
       Col(nmbByte, "C", true),
       [](TRecord& r, int i) {
         r.Int(0, i == 0 ? 200 : i == 1 ? 1 : 100);
       },
       {2, 3, 1}},
      {"Float",
       Col(nmbFloat, "C", true),
       [](TRecord& r, int i) {
         TNmbDataValue v;
         r.Type(0)->SetDouble(v, i == 0 ? 0.5 : i == 1 ? -1e10 : 0.25);
         r.Type(0)->WriteField(v, r.Bytes, 0, r.Schema.Columns[0].Size);
       },
       {2, 3, 1}},
      {"String by collation",
       Col(nmbString, "C", true, 10),
       [](TRecord& r, int i) {
         r.Str(0, i == 0 ? "b" : i == 1 ? "A" : "a");
       },
       {2, 3, 1}},
  };
  for (auto& c : cases) {
    TOrderFixture f({c.col}, "C", 6);
    EXPECT_EQ(f.Order(3, c.fill), c.want) << c.name;
  }
}

TEST(IndexOrder, DamagedItemsCompareWithoutReadingOutside) {
  TOrderFixture f({Col(nmbString, "S", true, 20), Col(nmbLongInt, "N", true)}, "S, N", 6);
  std::vector<uint8_t> huge = {1, 0, 0, 0, 1, 250};  // claims 250 characters
  std::vector<uint8_t> tiny = {1, 0};
  std::vector<uint8_t> empty;
  for (auto* a : {&huge, &tiny, &empty})
    for (auto* b : {&huge, &tiny, &empty}) (void)f.Keys->Compare(*a, *b);
  EXPECT_EQ(f.Keys->CheckItem(huge), -1);
  EXPECT_EQ(f.Keys->SplitLevels(huge)[0].size(), 2u);
}

}  // namespace
