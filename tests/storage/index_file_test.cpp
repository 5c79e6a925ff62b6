// Index definitions, keys and item order, and the index file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "NmbCollation.h"
#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbIndexFile.h"
#include "NmbSortDef.h"
#include "NmbTypes.h"
#include "kxFileSystem.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

// Marks the column nullable when asked, but sets the null-byte option only when the type also
// keeps a null byte. Size comes from NmbStoredColumnSize with that same null-byte choice, so the
// schema's column offsets follow from these sizes.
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
  // Held by reference: the schema handed in must outlive the record.
  const TNmbStoredSchema& Schema;
  int Level;
  std::vector<uint8_t> Bytes;
  TRecord(const TNmbStoredSchema& s, int level) : Schema(s), Level(level) {
    int size = 0;
    for (auto& c : s.Columns) size += c.Size;
    // The image is the sum of the column sizes, zero-filled, and columns lie at
    // Schema.ColumnOffset(i).
    Bytes.assign(size, 0);
  }
  // Returns the type object for column i at the record's level. Every writer below goes through
  // it, so bytes are laid out the way that level stores them.
  const TNmbDataType* Type(size_t i) { return NmbStoredColumnType(Schema.Columns[i], Level); }
  // Writes a default-constructed value, which these tests use as NULL. It returns the record so
  // calls can be chained.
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

// Columns 1 to 4 are Id (LongInt), Name (String(40)), Age (Int16) and Note (String(300)). The
// first three are nullable only from level 4 on, and Note never is.
TNmbStoredSchema People(int level = 6) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbLongInt, "Id", level >= 4, 0, level), Col(nmbString, "Name", level >= 4, 40, level),
               Col(nmbInt16, "Age", level >= 4, 0, level), Col(nmbString, "Note", false, 300, level)};
  return s;
}

// ---- Definitions and their textual forms ----

TEST(SortDef, ParseAndRenderSpecificationForms) {
  TNmbStoredSchema s = People();
  // "name" matches Name regardless of case, "-" makes a level descending, and "1" is column 1
  // (Id).
  TNmbSortDef d = NmbParseSortSpecification("name, -Age,1", s, 6);
  ASSERT_EQ(d.Levels.size(), 3u);
  // Nullable String(40) takes 42 bytes.
  EXPECT_EQ(d.Levels[0], (TNmbSortLevel{2, 42, nmbString, false}));
  // Nullable Int16 takes 2 + 1 = 3 bytes and is descending.
  EXPECT_EQ(d.Levels[1], (TNmbSortLevel{3, 3, nmbInt16, true}));
  EXPECT_EQ(d.Levels[2].Column, 1);
  EXPECT_TRUE(d.VarSize);
  // Record reference 4, Name 42, Age 3 and nullable LongInt Id 5 give 54 bytes.
  EXPECT_EQ(d.ItemSize(), 4 + 42 + 3 + 5);

  struct Case {
    TNmbSpecForm form;
    const char* text;
  };
  for (const Case& c : {Case{sfNames, "Name, -Age, Id"}, Case{sfStoredNames, "${Name}, -${Age}, ${Id}"},
                        Case{sfNumbers, "2, -3, 1"}, Case{sfStoredNumbers, "$2, -$3, $1"}}) {
    // Each form renders the same three levels in its own notation.
    EXPECT_EQ(d.CalcSpecification(&s, c.form, 6), c.text);
    // Every rendered form parses back to the same definition.
    EXPECT_EQ(NmbParseSortSpecification(c.text, s, 6), d) << c.text;
  }
  EXPECT_EQ(d.CalcSpecification(nullptr, sfNames, 6), "2, -3, 1") << "without columns levels go by number";
  EXPECT_EQ(NmbParseSortSpecification("{Name},-{age},{Id}", s, 6), d) << "names in braces without the $";
}

TEST(SortDef, ExpressionSpecifications) {
  TNmbStoredSchema s = People();
  // Blanks and the outer parentheses are dropped. A leading "@" sets FirstCalcKind and is not kept
  // in Expression.
  TNmbSortDef e = NmbParseSortSpecification("( @UPPER(Name) )", s, 6);
  EXPECT_TRUE(e.Calculated);
  EXPECT_TRUE(e.FirstCalcKind);
  EXPECT_EQ(e.Expression, "UPPER(Name)");
  EXPECT_EQ(e.CalcSpecification(&s, sfStoredNames, 6), "(@UPPER(Name))");
  EXPECT_EQ(e.CalcSpecification(&s, sfStoredNames, 4), "(UPPER(Name))") << "no @ up to level 4";
  // With no "@", FirstCalcKind stays false and the expression is rendered as written.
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
  // Code 98 covers an unknown name, an empty level, column 0, column 5 of a four-column table, a
  // bad "$" name and an empty expression. Code 61 covers too many levels.
  for (const Case& c : {Case{"Missing", 98}, Case{"Name,,Age", 98}, Case{"", 98}, Case{"0", 98}, Case{"5", 98},
                        Case{"$x", 98}, Case{"()", 98}, Case{eleven, 61}}) {
    try {
      // Parsed at level 3, where eleven levels are already too many.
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
  // Check returns an empty string for a consistent definition and a description of the problem
  // otherwise.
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
         // Int64 with its null byte is 9 bytes, but column 1 is a LongInt.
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
  // Every copied level is the fixed-size Id level.
  many.VarSize = false;
  many.Levels.assign(257, good.Levels[0]);
  // Without a schema, only the level count and the level are checked: 257 is refused, 256 passes
  // at level 6 and 11 is refused at level 3.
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
  // The item is the little-endian reference 17, the indicator 1, the length 2 and the two
  // characters. CheckItem gives back its full length of 8.
  std::vector<uint8_t> item = k.BuildItem(r.Bytes, 17);
  EXPECT_EQ(item, (std::vector<uint8_t>{17, 0, 0, 0, 1, 2, 'a', 'b'}));
  EXPECT_EQ(k.CheckItem(item), 8);
  r.Null(0);
  // NULL keeps the indicator and length bytes, both 0, and no characters.
  EXPECT_EQ(k.BuildItem(r.Bytes, 1), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));

  TNmbStoredSchema n;
  n.Columns = {Col(nmbString, "S", false, 40)};
  TNmbIndexKeyInfo kn(NmbParseSortSpecification("S", n, 6), n, 6);
  TRecord rn(n, 6);
  rn.Str(0, "ab");
  // A non-nullable column has no indicator, so the key is just the length byte and the characters.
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
    // Shrinking the level to 6 bytes and clearing VarSize gives a fixed-size prefix key, which
    // Check must still accept at each level.
    d.Levels[0].Size = 6;
    d.VarSize = false;
    ASSERT_EQ(d.Check(c.level, &s), "");
    TNmbIndexKeyInfo k(d, s, c.level);
    TRecord r(s, c.level);
    r.Str(0, "abcdefg");
    std::vector<uint8_t> item = k.BuildItem(r.Bytes, 1);
    // The first four bytes are the record reference.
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
  // item[4] is the indicator and item[5] the lowered length.
  EXPECT_EQ(item[5], 3) << "length lowered to the 3 whole characters";
}

TEST(IndexKey, Levels1To3ZeroTheIndicator) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbLongInt, "N", true)};
  TNmbIndexKeyInfo k(NmbParseSortSpecification("N", s, 3), s, 3);
  TRecord r(s, 3);
  r.Int(0, 7);
  // After reference 1 come the four little-endian bytes of 7 and then a zero indicator byte, even
  // though a value is present.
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
    // stable_sort keeps the build order among items that Compare calls equal.
    std::stable_sort(items.begin(), items.end(), [&](auto& a, auto& b) { return Keys->Compare(a, b) < 0; });
    std::vector<int32_t> refs;
    for (auto& it : items) refs.push_back(LoadLE<int32_t>(it));
    return refs;
  }
};

TEST(IndexOrder, DescendingIntegerLevel) {
  TOrderFixture f({Col(nmbLongInt, "N", true)}, "-N", 6);
  // Values 1, 2, 3 come back as references 3, 2, 1.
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
    // Ascending gives the NULLs 2 and 4 first, then -3 (record 3) and 5 (record 1). Descending
    // gives 5, -3 and then the NULLs.
    TOrderFixture asc({Col(nmbLongInt, "N", true)}, "N", level);
    EXPECT_EQ(asc.Order(4, fill), (std::vector<int32_t>{2, 4, 3, 1})) << level;
    TOrderFixture desc({Col(nmbLongInt, "N", true)}, "-N", level);
    EXPECT_EQ(desc.Order(4, fill), (std::vector<int32_t>{1, 3, 2, 4})) << level;
  }
  TOrderFixture str({Col(nmbString, "S", true, 10)}, "S", 6);
  // Records hold "a", NULL and "b", so NULL (record 2) comes first.
  EXPECT_EQ(str.Order(3, [](TRecord& r, int i) { i == 1 ? r.Null(0) : r.Str(0, i ? "b" : "a"); }),
            (std::vector<int32_t>{2, 1, 3}));
}

// Keys of several integer levels (compared the short way) order level by
// level: NULL first, a descending level reversed, then by record. A search
// key of leading levels (kNmbCmpPrefix) sorts just below the items it
// begins and reports them as equal, in that form and in the general one.
TEST(IndexOrder, CompositeKeysAndLeadingLevelSearchKeys) {
  // Twelve records: record i (from 0) takes A from as[i / 3] and B from bs[i % 3].
  const std::vector<std::optional<int>> as = {std::nullopt, 7, -2, 0}, bs = {3, std::nullopt, -1};
  for (int level : {6, 5}) {
    TOrderFixture f({Col(nmbLongInt, "A", true), Col(nmbLongInt, "B", true)}, "A, -B", level);
    auto fill = [&](TRecord& r, int i) {
      auto a = as[static_cast<size_t>(i) / bs.size()], b = bs[static_cast<size_t>(i) % bs.size()];
      a ? r.Int(0, *a) : r.Null(0);
      b ? r.Int(1, *b) : r.Null(1);
    };
    const int n = static_cast<int>(as.size() * bs.size());
    // What the level rules give, as plain tuples.
    std::vector<int32_t> expected;
    for (int i = 0; i < n; ++i) expected.push_back(i + 1);
    auto key = [&](int32_t ref) {
      auto a = as[static_cast<size_t>(ref - 1) / bs.size()], b = bs[static_cast<size_t>(ref - 1) % bs.size()];
      // A NULL A sorts first. For the descending B, negating the value reverses it, and !has_value
      // puts NULL last. The reference decides among ties.
      return std::make_tuple(a.has_value(), a.value_or(0), !b.has_value(), -b.value_or(0), ref);
    };
    std::sort(expected.begin(), expected.end(), [&](int32_t x, int32_t y) { return key(x) < key(y); });
    EXPECT_EQ(f.Order(n, fill), expected) << "level " << level;

    // A search key of level A = 0 (record 10's key cut after its first level).
    TRecord probe(f.Schema, level);
    fill(probe, 9);
    // Record 10 has A = 0 and B = 3. Building with reference INT32_MIN and cutting after the first
    // level leaves a search for A = 0 alone.
    std::vector<uint8_t> search = f.Keys->BuildItem(probe.Bytes, INT32_MIN);
    search.resize(kNmbRecordRefSize + static_cast<size_t>(f.Keys->Levels()[0].KeySize));
    for (int i = 0; i < n; ++i) {
      TRecord r(f.Schema, level);
      fill(r, i);
      auto a = as[static_cast<size_t>(i) / bs.size()];
      bool equal = false;
      int c = f.Keys->Compare(search, f.Keys->BuildItem(r.Bytes, i + 1), kNmbCmpPrefix, &equal);
      // Only records 10 to 12 (A = 0) match.
      EXPECT_EQ(equal, a == 0) << "level " << level << " record " << i + 1;
      // The search sorts below every item with A ≥ 0, including the equal ones, and above the NULL
      // and -2 items.
      EXPECT_EQ(c < 0, a.has_value() && *a >= 0) << "level " << level << " record " << i + 1;
    }
  }
  // The general form: a string level, then an integer.
  TOrderFixture g({Col(nmbString, "S", true, 10), Col(nmbLongInt, "N", true)}, "S, N", 6);
  const std::vector<std::string> texts = {"b", "a", "bb", "B"};
  std::vector<std::vector<uint8_t>> items;
  for (size_t i = 0; i < texts.size(); ++i) {
    TRecord r(g.Schema, 6);
    r.Str(0, texts[i]).Int(1, static_cast<int>(i));
    items.push_back(g.Keys->BuildItem(r.Bytes, static_cast<int32_t>(i + 1)));
  }
  std::vector<uint8_t> search = items[0];
  auto levels = g.Keys->SplitLevels(search);
  // SplitLevels returns spans into the item. Cutting at the end of level 0 leaves the reference
  // and the "b" string level.
  search.resize(static_cast<size_t>(levels[0].data() + levels[0].size() - search.data()));
  for (size_t i = 0; i < items.size(); ++i) {
    bool equal = false;
    int c = g.Keys->Compare(search, items[i], kNmbCmpPrefix, &equal);
    const bool sameText = texts[i] == "b" || texts[i] == "B";  // the engine's collation ignores case
    EXPECT_EQ(equal, sameText) << texts[i];
    // "bb" sorts above the "b" search key as well, so only "a" is below it.
    EXPECT_EQ(c < 0, texts[i] != "a") << texts[i];
  }
}

TEST(IndexOrder, EqualKeysAreReportedAndOrderedByRecord) {
  TOrderFixture f({Col(nmbLongInt, "N", true), Col(nmbString, "S", true, 20)}, "S, N", 6);
  TRecord a(f.Schema, 6), b(f.Schema, 6);
  a.Int(0, 4).Str(1, "same");
  b.Int(0, 4).Str(1, "SAME");  // the engine's collation ignores case
  auto ia = f.Keys->BuildItem(a.Bytes, 9), ib = f.Keys->BuildItem(b.Bytes, 2);
  bool equal = false;
  // With equal keys, the references 9 and 2 decide the order, so the result is positive while
  // equal is set.
  EXPECT_GT(f.Keys->Compare(ia, ib, 0, &equal), 0);
  EXPECT_TRUE(equal);
  // kNmbCmpKeysOnly leaves the reference out, so the result is 0.
  EXPECT_EQ(f.Keys->Compare(ia, ib, kNmbCmpKeysOnly), 0);
  // The options byte of a search is OR-ed into the string comparison.
  EXPECT_NE(f.Keys->Compare(ia, ib, tcsCaseSensitive | kNmbCmpKeysOnly, &equal), 0);
  EXPECT_FALSE(equal);
}

// Plain ASCII keys take a shorter way through the engine's collation: every
// pair must still order as the collation orders it, with and without the
// case-sensitive option, also where a character beyond ASCII sends the
// comparison the long way.
TEST(IndexOrder, StringKeysOrderAsTheEngineCollation) {
  TOrderFixture f({Col(nmbString, "S", true, 20)}, "S", 6);
  // Split at "|"; the first text is empty. \x7f is DEL, \xc3\xa4 "ae" with
  // dots, \xc3\x9f the sharp s, \xc3\xa9 "e" with an accent.
  std::vector<std::string> texts;
  std::string all =
      "|a|A|ab|aB|abc|b|Z|[|^| |~|\x7f|a\x7f|a^|a |_|`|{|09|\xc3\xa4|\xc3\x84|ae|\xc3\x9f|ss|Stra\xc3\x9f"
      "e|STRASSE|a\xc3\xa9|aE|x\xc3\xa4y|X\xc3\xa4Y"
      // Runs of eight and more equal characters before the difference.
      "|abcdefghij|ABCDEFGHIj|abcdefgh^|abcdefgh |abcdefgh\xc3\xa4|abcdefghijklmnop|abcdefghijklmnoP"
      "|abcdefghijklmnop\x7f";
  // The string starts with "|", so the first piece is empty. When no further "|" is found, min
  // clamps to the end, the last piece is taken, and `at` moves past the size to end the loop.
  for (size_t at = 0, bar; at <= all.size(); at = bar + 1) {
    bar = std::min(all.find('|', at), all.size());
    texts.push_back(all.substr(at, bar - at));
  }
  // Only the signs have to agree, not the magnitudes.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (uint8_t options : {uint8_t(0), uint8_t(tcsCaseSensitive)})
    for (const std::string& x : texts)
      for (const std::string& y : texts) {
        TRecord a(f.Schema, 6), b(f.Schema, 6);
        a.Str(0, x);
        b.Str(0, y);
        auto ia = f.Keys->BuildItem(a.Bytes, 1), ib = f.Keys->BuildItem(b.Bytes, 1);
        // Both items carry reference 1, and kNmbCmpKeysOnly compares the keys alone, the same way
        // the collation compares the texts.
        EXPECT_EQ(sign(f.Keys->Compare(ia, ib, options | kNmbCmpKeysOnly)),
                  sign(TNmbCollation::Engine()->Compare(x, y, options)))
            << "\"" << x << "\" vs \"" << y << "\" options " << int(options);
      }
}

// Wide-string items order by UTF-16 code units: a character beyond U+FFFF
// (a surrogate pair, D800-DBFF first) sorts before U+E000 to U+FFFF, though
// its code point is larger.
TEST(IndexOrder, WideStringKeysOrderByUtf16CodeUnits) {
  TOrderFixture f({Col(nmbWideString, "W", true, 10)}, "W", 6);
  // In the expected order: letters, then U+D7FF, U+10000, U+1F600, U+E000,
  // U+FF21 (fullwidth A), U+FFFD; a pair behind a common first letter too.
  const std::vector<std::string> texts = {"a",
                                          "x\xf0\x9f\x98\x80",
                                          "x\xee\x80\x80",
                                          "z",
                                          "\xed\x9f\xbf",
                                          "\xf0\x90\x80\x80",
                                          "\xf0\x9f\x98\x80",
                                          "\xee\x80\x80",
                                          "\xef\xbc\xa1",
                                          "\xef\xbf\xbd"};
  for (uint8_t options : {uint8_t(0), uint8_t(tcsCaseSensitive)}) {
    SCOPED_TRACE(int(options));
    std::vector<std::vector<uint8_t>> items;
    for (size_t i = 0; i < texts.size(); ++i) {
      TRecord r(f.Schema, 6);
      r.Str(0, texts[i]);
      items.push_back(f.Keys->BuildItem(r.Bytes, static_cast<int32_t>(i + 1)));
    }
    for (size_t i = 0; i < items.size(); ++i)
      for (size_t j = 0; j < items.size(); ++j) {
        int c = f.Keys->Compare(items[i], items[j], options | kNmbCmpKeysOnly);
        // The texts are listed in the expected order, so every comparison's sign must match that
        // of their positions.
        EXPECT_EQ((c > 0) - (c < 0), (i > j) - (i < j)) << texts[i] << " vs " << texts[j];
      }
  }
  const TNmbCollation* engine = TNmbCollation::Engine();
  // The collation itself compares UTF-16 units, so the pair for U+1F600 sorts below U+E000.
  EXPECT_LT(engine->Compare(std::u16string_view(u"\U0001F600"), std::u16string_view(u"\uE000")), 0);
  EXPECT_LT(engine->Compare(std::u16string_view(u"\U00010428x"), std::u16string_view(u"\uFFFD")), 0);
  // Case still folds beyond U+FFFF (Deseret small and capital letter).
  EXPECT_EQ(engine->Compare(std::u16string_view(u"\U00010428"), std::u16string_view(u"\U00010400")), 0);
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
         // Int16 values 5, -2 and 300 give 2, 1, 3, which needs a signed comparison.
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
         // 200 ranks above 100 only if the byte is compared as unsigned.
         r.Int(0, i == 0 ? 200 : i == 1 ? 1 : 100);
       },
       {2, 3, 1}},
      {"Float",
       Col(nmbFloat, "C", true),
       [](TRecord& r, int i) {
         // TRecord has no helper for doubles, so the field is written directly. With a single
         // column its offset is 0.
         TNmbDataValue v;
         r.Type(0)->SetDouble(v, i == 0 ? 0.5 : i == 1 ? -1e10 : 0.25);
         r.Type(0)->WriteField(v, r.Bytes, 0, r.Schema.Columns[0].Size);
       },
       {2, 3, 1}},
      {"String by collation",
       Col(nmbString, "C", true, 10),
       [](TRecord& r, int i) {
         // "A" and "a" are equal under the collation, so record order puts 2 before 3.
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
  // The reference is followed by an indicator and a length byte that claims 250 characters, with
  // no characters after it.
  std::vector<uint8_t> huge = {1, 0, 0, 0, 1, 250};  // claims 250 characters
  std::vector<uint8_t> tiny = {1, 0};
  std::vector<uint8_t> empty;
  for (auto* a : {&huge, &tiny, &empty})
    for (auto* b : {&huge, &tiny, &empty}) (void)f.Keys->Compare(*a, *b);
  EXPECT_EQ(f.Keys->CheckItem(huge), -1);
  // SplitLevels clamps level 0 to the two bytes that are actually present.
  EXPECT_EQ(f.Keys->SplitLevels(huge)[0].size(), 2u);
}

// ---- The index file ----

TEST(IndexFilePageSize, FromItemSizeAndCapacity) {
  struct Case {
    int itemSize, level;
    bool bplus;
    int64_t capacity;
    int want;
  };
  for (const Case& c : {
           // The page size follows from item size, level, tree kind and expected capacity. The
           // comments on the cases give the item counts involved.
           Case{100, 6, false, 10000000, 4096},  // tree item 104: 39 fit
           Case{200, 6, false, 10000000, 8192},  // tree item 204: 20 in 4096, 40 in 8192
           Case{200, 6, true, 10000000, 8192},
           Case{5000, 6, false, 1000, 262144},    // 39 items of 5004 bytes
           Case{5000, 6, true, 1000, 65536},      // B+ pages stop at 65536
           Case{100, 3, false, 10000000, 16384},  // levels 1-3: capacity doubles up to 16384
           Case{20, 3, false, 100, 4096},
       }) {
    EXPECT_EQ(TNmbIndexFile::CalcPageSize(c.itemSize, c.level, c.bplus, c.capacity), c.want)
        << c.itemSize << " at level " << c.level;
  }
}

class IndexFileTest : public ::testing::Test {
 protected:
  // Each test registers client 1 with the page-manager singleton and unregisters it in TearDown.
  void SetUp() override { pm_.RegisterClient(1, 8192); }
  void TearDown() override {
    // The index holds a reference to the storage, so it is destroyed first. The storage count must
    // then be back to 0, meaning every storage was released.
    index_.reset();
    storage_.reset();
    pm_.UnregisterClient(1, 8192);
    EXPECT_EQ(pm_.StorageCount(), 0);
  }
  // A new index over `spec` of `schema` at `level`.
  void Create(TNmbStoredSchema schema, const char* spec, int level, bool unique = false) {
    schema_ = std::move(schema);
    level_ = level;
    storage_ = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &mem_);
    storage_->SetFileName("/people!ix.nmbi");
    index_ = std::make_unique<TNmbIndexFile>(*storage_, level);
    index_->SetName("ix");
    index_->SetIndexDefinition(NmbParseSortSpecification(spec, schema_, level, unique), &schema_);
    // The page size is chosen from the schema's Capacity.
    index_->NewStorage(index_->CalcPageSizeForCapacity(schema_.Capacity));
  }
  void Reopen(bool withSchema = true) {
    index_->Flush();
    index_->Close();
    index_ = std::make_unique<TNmbIndexFile>(*storage_, level_);
    index_->SetName("ix");
    // Reopen passes a placeholder definition of "1". The definition stored in the file is the one
    // in force after Open, as the "-Id" check below shows.
    if (withSchema) index_->SetIndexDefinition(NmbParseSortSpecification("1", schema_, level_), &schema_);
    index_->Open();
  }
  std::vector<uint8_t> Item(TRecord& r, int32_t ref) { return index_->Keys().BuildItem(r.Bytes, ref); }
  // Erster_Index or Letzter_Index starts the walk, and the step calls continue it while they
  // return 0. A walk that ends normally stops at 1. Swapping reuses the two buffers.
  std::vector<int32_t> Refs(bool backwards = false) {
    std::vector<int32_t> out;
    std::vector<uint8_t> it, next;
    int rc = backwards ? index_->Letzter_Index(it) : index_->Erster_Index(it);
    while (rc == 0) {
      out.push_back(LoadLE<int32_t>(it));
      rc = backwards ? index_->Vorheriger_Index(it, next) : index_->Naechster_Index(it, next);
      it.swap(next);
    }
    EXPECT_EQ(rc, 1);
    return out;
  }
  // Reads and writes the index file straight through the in-memory file system, bypassing the
  // index.
  std::vector<uint8_t> ReadFile() {
    TkxHandle h = mem_.OpenFile("/people!ix.nmbi", kxOpenRead | kxShareDenyNone);
    std::vector<uint8_t> b(mem_.GetFileSize(h));
    mem_.FileRead(h, b.data(), b.size(), 0);
    mem_.CloseFile(h);
    return b;
  }
  void WriteFile(const std::vector<uint8_t>& b) {
    TkxHandle h = mem_.OpenFile("/people!ix.nmbi", kxOpenReadWrite | kxShareDenyNone);
    mem_.SetFileSize(h, b.size());
    mem_.FileWrite(h, b.data(), b.size(), 0);
    mem_.CloseFile(h);
  }

  TNmbPageManager& pm_ = TNmbPageManager::Instance();
  TkxMemFileSystem mem_;
  TNmbStoredSchema schema_;
  int level_ = 6;
  std::unique_ptr<TNmbClientStorage> storage_;
  std::unique_ptr<TNmbIndexFile> index_;
};

TEST_F(IndexFileTest, DescendingIntegerIndexSurvivesReopening) {
  Create(People(), "-Id", 6);
  // A descending LongInt key gives a tree that is not B+, while the Name index below gives a B+
  // tree.
  EXPECT_FALSE(index_->IsBPlus());
  for (int i = 1; i <= 3; ++i) {
    TRecord r(schema_, 6);
    r.Int(0, i);
    EXPECT_TRUE(index_->Add_Index(Item(r, i)));
  }
  EXPECT_EQ(Refs(), (std::vector<int32_t>{3, 2, 1}));
  Reopen();
  EXPECT_EQ(index_->Definition().CalcSpecification(&schema_, sfNames, 6), "-Id");
  EXPECT_EQ(index_->ItemCount(), 3);
  EXPECT_EQ(Refs(), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(Refs(true), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(IndexFileTest, StringIndexKeepsEqualKeysNullsFirstAndFindsByKey) {
  Create(People(), "Name", 6);
  ASSERT_TRUE(index_->IsBPlus());
  // References 10 down to 5 get "cy", "ab", NULL, "ab", "Ab" and NULL.
  const char* names[] = {"cy", "ab", nullptr, "ab", "Ab", nullptr};
  for (int i = 0; i < 6; ++i) {
    TRecord r(schema_, 6);
    names[i] ? r.Str(1, names[i]) : r.Null(1);
    EXPECT_TRUE(index_->Add_Index(Item(r, 10 - i)));
  }
  // The NULLs 5 and 8 come first. The three case-equal "ab" keys follow in reference order as 6,
  // 7, 9, and "cy" (10) comes last.
  EXPECT_EQ(Refs(), (std::vector<int32_t>{5, 8, 6, 7, 9, 10}));
  Reopen();
  EXPECT_EQ(Refs(), (std::vector<int32_t>{5, 8, 6, 7, 9, 10}));
  // Searching with reference 0 lands on the first of the equal keys.
  TRecord probe(schema_, 6);
  probe.Str(1, "AB");
  std::vector<uint8_t> found;
  ASSERT_EQ(index_->Suche_Index(Item(probe, 0), found), 0);
  // Reference 6 is the smallest among the equal keys.
  EXPECT_EQ(LoadLE<int32_t>(found), 6);
  EXPECT_EQ(found.size(), 4u + 1 + 1 + 2) << "indicator, length byte and two characters";
  EXPECT_TRUE(index_->Loesche_Index(found));
  // The item is already gone, so the second delete reports false.
  EXPECT_FALSE(index_->Loesche_Index(found));
  EXPECT_EQ(index_->ItemCount(), 5);
}

TEST_F(IndexFileTest, UniqueIndexRefusesEqualKeys) {
  Create(People(), "Age", 6, true);
  TRecord r(schema_, 6);
  r.Int(2, 40);
  EXPECT_TRUE(index_->Add_Index(Item(r, 1)));
  // The key 40 is refused although the reference differs.
  EXPECT_FALSE(index_->Add_Index(Item(r, 2)));
  r.Int(2, 41);
  EXPECT_TRUE(index_->Add_Index(Item(r, 2)));
  EXPECT_EQ(index_->ItemCount(), 2);
}

TEST_F(IndexFileTest, ManyItemsBothTreesAgreeWithASortedCopy) {
  for (const char* spec : {"Age, Id", "Name, Id"}) {
    SCOPED_TRACE(spec);
    Create(People(), spec, 6);
    std::mt19937 rng(3);
    std::vector<std::pair<std::string, int>> want;
    for (int i = 1; i <= 3000; ++i) {
      TRecord r(schema_, 6);
      int age = rng() % 90;
      std::string name = "n" + std::to_string(rng() % 500);
      r.Int(0, i).Str(1, name).Int(2, age);
      ASSERT_TRUE(index_->Add_Index(Item(r, i)));
      // For the Age spec, the expected key is the text "1000 + age", for example 5 → "1005". These
      // four-digit texts order as the numbers do, and the reference breaks ties.
      want.push_back({std::string(spec)[0] == 'A' ? std::to_string(1000 + age) : name, i});
    }
    std::sort(want.begin(), want.end(), [](auto& a, auto& b) {
      int c = TNmbCollation::Engine()->Compare(a.first, b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    });
    std::vector<int32_t> refs;
    for (auto& w : want) refs.push_back(w.second);
    Reopen();
    EXPECT_EQ(Refs(), refs);
    int64_t items = 0, wrong = 0;
    // Check walks the whole tree, counting items and wrongly placed ones.
    index_->Tree().Check(items, wrong);
    EXPECT_EQ(items, 3000);
    EXPECT_EQ(wrong, 0);
    index_->Clear_Index();
    EXPECT_EQ(index_->ItemCount(), 0);
    std::vector<uint8_t> it;
    // An empty index reports 1 at once.
    EXPECT_EQ(index_->Erster_Index(it), 1);
    // Reset before the next Create replaces the storage.
    index_.reset();
  }
}

TEST_F(IndexFileTest, KeyTooLargeForTheTreeFailsWithCode11) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbString, "Big", true, 30000)};
  Create(s, "Big", 6);
  TRecord r(schema_, 6);
  // A key of 29000 characters does not fit a tree item and raises code 11.
  r.Str(0, std::string(29000, 'x'));
  try {
    index_->Add_Index(Item(r, 1));
    ADD_FAILURE() << "accepted";
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 11);
  }
  r.Str(0, "short");
  // After the refused key, the same reference 1 is still accepted with a short key.
  EXPECT_TRUE(index_->Add_Index(Item(r, 1)));
}

TEST_F(IndexFileTest, DamagedHeadersAreInconsistentDefinitions) {
  Create(People(), "Id, -Name", 6);
  TRecord r(schema_, 6);
  r.Int(0, 1).Str(1, "x");
  index_->Add_Index(Item(r, 1));
  index_->Flush();
  index_->Close();
  const std::vector<uint8_t> good = ReadFile();
  // Offsets below are relative to the end of the tree header, which comes after the six-byte table
  // header.
  const int base = 6 + 22;  // B+ tree header
  struct Case {
    const char* name;
    int offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"magic", 0, {1, 2, 3, 4}},
      {"table level", 4, {9, 0}},
      {"level 5 with a B+ tree", 4, {5, 0}},
      {"negative item count", base, {0, 0, 0, 0x80}},
      {"calculated flag", base + 5, {7}},
      {"level count 0", base + 7, {0, 0}},
      {"level count 300", base + 7, {0x2c, 1}},
      {"column 0", base + 9, {0, 0}},
      {"LongInt key of 2 bytes", base + 11, {2, 0}},
      {"unknown type", base + 13, {14}},
      {"string key larger than an item may be", base + 16, {0xff, 0x7f}},
      {"item size", base + 19, {99, 0}},
      {"short file", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    if (c.offset < 0)
      bad.resize(10);
    else
      std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.offset);
    WriteFile(bad);
    // No definition is set, so Open has to take everything from the damaged header.
    TNmbIndexFile f(*storage_, 6);
    f.SetName("ix");
    try {
      f.Open();
      ADD_FAILURE() << "opened";
    } catch (const ENmbEngine& e) {
      EXPECT_EQ(e.Code(), 28);
      EXPECT_STREQ(e.what(), "Inconsistent definition for index \"ix\"");
    }
    // Every refused header also marks the index as lost.
    EXPECT_TRUE(f.IsLost());
  }
  WriteFile(good);
  TNmbIndexFile f(*storage_, 6);
  EXPECT_NO_THROW(f.Open());
  EXPECT_EQ(f.ItemCount(), 1);
}

TEST_F(IndexFileTest, MissingFile) {
  // Create is not called, so no file exists and Open fails with code 37.
  storage_ = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &mem_);
  storage_->SetFileName("/none.nmbi");
  TNmbIndexFile f(*storage_, 6);
  try {
    f.Open();
    ADD_FAILURE();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 37);
  }
}

TEST_F(IndexFileTest, BulkInsertReportsProgress) {
  Create(People(), "Age, Id", 6);
  std::vector<std::pair<int64_t, int64_t>> calls;
  // The getter builds each item straight into the buffer it is handed and returns its size. The
  // progress callback receives done and total counts.
  int64_t added = index_->BulkInsert(
      2500,
      [&](int64_t d, int64_t t) {
        calls.push_back({d, t});
      },
      [&](int64_t i, uint8_t* out) {
        TRecord r(schema_, 6);
        r.Int(0, int(i)).Int(2, int(i % 7));
        return index_->Keys().BuildItem(r.Bytes, int32_t(i + 1), out);
      });
  EXPECT_EQ(added, 2500);
  // Progress calls come at 0, every 1000 items and once at the end.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));
}

// Built by sorting into an empty B-tree, a unique index keeps the first
// record of each key and skips the others, as inserting one by one does, and
// progress is reported at the start, every 1000 items and at the end.
TEST_F(IndexFileTest, BuildBySortKeepsTheFirstOfEqualKeysInAUniqueIndex) {
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique);
    Create(People(), "Age", 6, unique);
    ASSERT_FALSE(index_->IsBPlus());
    std::vector<std::pair<int64_t, int64_t>> calls;
    auto get = [&](int64_t i, uint8_t* out) {
      TRecord r(schema_, 6);
      r.Int(0, int(i)).Int(2, int((i * 7919) % 500));
      return index_->Keys().BuildItem(r.Bytes, int32_t(i + 1), out);
    };
    auto progress = [&](int64_t d, int64_t t) { calls.push_back({d, t}); };
    // Arguments are count, progress, getter, file system for spill files (none here) and a 1 MiB
    // memory limit. Ages repeat every 500 records, so a unique index keeps 500 of the 2500.
    EXPECT_EQ(index_->BuildBySort(2500, progress, get, nullptr, size_t(1) << 20), unique ? 500 : 2500);
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));
    std::vector<int32_t> got = Refs();
    ASSERT_EQ(got.size(), unique ? 500u : 2500u);
    if (unique)
      for (int32_t age = 0; age < 500; ++age) {
        // The records of age a are i = a * 7919^-1 mod 500 + 500 j; the first is the smallest.
        int32_t first = 0;
        while ((int64_t(first) * 7919) % 500 != age) ++first;
        // Refs come in Age order, so position age holds the record kept for that age.
        EXPECT_EQ(got[size_t(age)], first + 1) << age;
      }
    int64_t items = -1, wrong = -1;
    index_->Tree().Check(items, wrong);
    EXPECT_EQ(items, int64_t(got.size()));
    EXPECT_EQ(wrong, 0);
    index_.reset();
  }
}

TEST_F(IndexFileTest, BuildBySortSpillsAndCleansUp) {
  namespace fs = std::filesystem;
  // The directory name includes the process id.
  fs::path dir = fs::temp_directory_path() / ("nmb_index_sort_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Spill files are created under this directory only.
  TkxOSFileSystem priv(dir.string());
  auto empty = [&] { return fs::directory_iterator(dir) == fs::directory_iterator(); };
  for (const char* spec : {"Name, Id", "-Age"}) {
    SCOPED_TRACE(spec);
    Create(People(), spec, 6);
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 4000; ++i) {
      TRecord r(schema_, 6);
      r.Int(0, i).Str(1, "k" + std::to_string(rng() % 1000)).Int(2, int(rng() % 100));
      records.push_back(r.Bytes);
    }
    bool sawFiles = false;
    auto get = [&](int64_t i, uint8_t* out) {
      // The check runs at the last item, while the spill files are expected to still exist.
      if (i == 3999) sawFiles = !empty();
      return index_->Keys().BuildItem(records[i], int32_t(i + 1), out);
    };
    // The 8192-byte memory limit forces the sort to spill for 4000 items.
    EXPECT_EQ(index_->BuildBySort(4000, nullptr, get, &priv, 8192), 4000);
    EXPECT_TRUE(sawFiles) << "the sort spilled";
    EXPECT_TRUE(empty());
    std::vector<int32_t> got = Refs();
    ASSERT_EQ(got.size(), 4000u);
    for (size_t k = 1; k < got.size(); ++k) {
      auto a = index_->Keys().BuildItem(records[got[k - 1] - 1], got[k - 1]);
      auto b = index_->Keys().BuildItem(records[got[k] - 1], got[k]);
      // Compare includes the reference, so even equal Age keys must be strictly increasing.
      ASSERT_LT(index_->Keys().Compare(a, b), 0) << k;
    }
    // A failure while the items are gathered leaves no file behind either.
    index_->Clear_Index();
    auto failing = [&](int64_t i, uint8_t* out) -> size_t {
      // The ENmbEngine caught below comes out of this runtime_error, and the spill files are
      // removed again.
      if (i == 3000) throw std::runtime_error("record read failed");
      return get(i, out);
    };
    EXPECT_THROW(index_->BuildBySort(4000, nullptr, failing, &priv, 8192), ENmbEngine);
    EXPECT_TRUE(empty());
    index_.reset();
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Items longer than about 206 bytes get 16384-byte pages, two tiles each:
// the header is read with 4096 bytes first and the tree then goes on with
// its own page size, also while a second open of the index shares the
// storage with changes of its own not yet written.
TEST_F(IndexFileTest, IndexesWithPagesOfTwoTilesOpenInsertAndSearch) {
  TNmbStoredSchema chars;
  chars.Columns = {Col(nmbString, "S", true, 250)};
  TNmbStoredSchema guids;
  std::string guidSpec;
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("G" + std::to_string(i));
  for (const std::string& n : names) {
    // Twelve nullable Guid columns make an item large enough to need 16384-byte pages without
    // being a string key.
    guids.Columns.push_back(Col(nmbGuid, n.c_str(), true));
    // Builds the spec "G1, G2, ..., G12".
    guidSpec += (guidSpec.empty() ? "" : ", ") + n;
  }
  struct Case {
    const char* what;
    TNmbStoredSchema schema;
    std::string spec;
    bool bplus;
  };
  for (const Case& c : {Case{"char(250)", chars, "S", true}, Case{"twelve Guids", guids, guidSpec, false}}) {
    SCOPED_TRACE(c.what);
    Create(c.schema, c.spec.c_str(), 6);
    ASSERT_EQ(index_->IsBPlus(), c.bplus);
    ASSERT_EQ(index_->Tree().GetPageSize(), 16384);
    // Record i holds the key of i; records are added in a scrambled order.
    auto record = [&](int i) {
      TRecord r(schema_, 6);
      char key[8];
      // Zero padding makes text order follow number order, for example 7 → "0007".
      std::snprintf(key, sizeof key, "%04d", i);
      if (c.bplus) {
        r.Str(0, std::string(key) + std::string(240, 'x'));
      } else {
        for (size_t col = 0; col < schema_.Columns.size(); ++col) {
          TNmbDataValue v;
          // Every column gets i in its first field and the column number in the third. The
          // expected order assumes the key follows i.
          v.SetGuidRaw(nmbGuid,
                       TNmbGuid{static_cast<uint32_t>(i), 0, static_cast<uint16_t>(col), {1, 2, 3, 4, 5, 6, 7, 8}});
          r.Type(col)->WriteField(v, r.Bytes, schema_.ColumnOffset(col), schema_.Columns[col].Size);
        }
      }
      return r;
    };
    const int n = 300;
    for (int k = 0; k < n; ++k) {
      // 7 and 300 share no factor, so k = 0 to 299 reaches every i from 1 to 300 exactly once: k =
      // 0 → 1, k = 1 → 8, k = 43 → 2.
      int i = 1 + (k * 7) % n;
      TRecord r = record(i);
      ASSERT_TRUE(index_->Add_Index(Item(r, i))) << i;
    }
    std::vector<int32_t> want(n);
    for (int i = 0; i < n; ++i) want[i] = i + 1;
    Reopen();
    EXPECT_EQ(index_->Tree().GetPageSize(), 16384);
    EXPECT_EQ(index_->ItemCount(), n);
    EXPECT_EQ(Refs(), want);
    TRecord extra = record(n + 1);
    // Record 301 is added without a flush, so it stays unwritten while the second open below runs.
    EXPECT_TRUE(index_->Add_Index(Item(extra, n + 1)));
    TRecord probe = record(123);
    std::vector<uint8_t> found;
    // Reference 0 lands on the item with key 123.
    ASSERT_EQ(index_->Suche_Index(Item(probe, 0), found), 0);
    EXPECT_EQ(LoadLE<int32_t>(found), 123);

    // A second open of the same file while this one holds unwritten changes.
    auto storage2 = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &mem_);
    storage2->SetFileName("/people!ix.nmbi");
    auto index2 = std::make_unique<TNmbIndexFile>(*storage2, 6);
    index2->SetName("ix");
    index2->SetIndexDefinition(NmbParseSortSpecification(c.spec, schema_, 6), &schema_);
    ASSERT_NO_THROW(index2->Open());
    EXPECT_EQ(index2->Tree().GetPageSize(), 16384);
    std::vector<uint8_t> first;
    ASSERT_EQ(index2->Erster_Index(first), 0);
    EXPECT_EQ(LoadLE<int32_t>(first), 1);
    // The second index goes before its storage, just as TearDown orders it.
    index2.reset();
    storage2.reset();

    int64_t items = 0, wrong = 0;
    index_->Tree().Check(items, wrong);
    EXPECT_EQ(items, n + 1);
    EXPECT_EQ(wrong, 0);
    index_.reset();
    storage_.reset();
  }
}

TEST_F(IndexFileTest, ExpressionIndexStoresItsResultAndDefinition) {
  schema_ = People();
  level_ = 6;
  storage_ = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &mem_);
  storage_->SetFileName("/people!ix.nmbi");
  index_ = std::make_unique<TNmbIndexFile>(*storage_, 6);
  TNmbSortDef d = NmbParseSortSpecification("(@UPPER(Name))", schema_, 6);
  // No expression is evaluated here, so the result's type and size are set by hand.
  d.ResultType = nmbString;
  d.ResultSize = 42;  // nullable String(40)
  index_->SetIndexDefinition(d, &schema_);
  index_->NewStorage();
  EXPECT_TRUE(index_->IsBPlus()) << "a string result at level 6";
  // The caller evaluates the expression and hands in the result field.
  std::vector<uint8_t> field(42, 0);
  // Same layout as a nullable string key at level 6: indicator 1, length 2, then "AB".
  field[0] = 1;
  field[1] = 2;
  field[2] = 'A';
  field[3] = 'B';
  EXPECT_TRUE(index_->Add_Index(index_->Keys().BuildItem(field, 5)));
  index_->Flush();
  index_->Close();
  index_ = std::make_unique<TNmbIndexFile>(*storage_, 6);
  // No definition is set before Open, so the expression, its "@" form and the calculated flag all
  // come from the file.
  index_->Open();
  EXPECT_TRUE(index_->Definition().Calculated);
  EXPECT_EQ(index_->Definition().CalcSpecification(nullptr, sfNames, 6), "(@UPPER(Name))");
  std::vector<uint8_t> it;
  ASSERT_EQ(index_->Erster_Index(it), 0);
  // The first item is reference 5 followed by the result field's key bytes.
  EXPECT_EQ(it, (std::vector<uint8_t>{5, 0, 0, 0, 1, 2, 'A', 'B'}));
}

}  // namespace
