// Type objects and the stored encoding of every column type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "NmbTypeCharset.h"
#include "NmbTypeDateTime.h"
#include "NmbTypeMisc.h"
#include "NmbTypeNumeric.h"
#include "NmbTypeString.h"
#include "NmbTypes.h"

using namespace nmb;

namespace {

using TBytes = std::vector<uint8_t>;

TBytes Encode(const TNmbDataType* t, std::optional<std::string_view> text) {
  TNmbDataValue v;
  t->ConvertFromString(v, text);
  TBytes field(static_cast<size_t>(t->GetDataSize()), 0xEE);
  t->WriteField(v, field);
  return field;
}

std::string Decode(const TNmbDataType* t, const TBytes& field, bool* isNull = nullptr) {
  TNmbDataValue v;
  t->ReadField(field, v);
  if (isNull) *isNull = t->IsNull(v);
  return t->ConvertToString(v);
}

int EngineCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const ENmbEngine& e) {
    return e.Code();
  }
  return 0;
}

const std::vector<TNmbEnumItem> kColors = {{"red", 1}, {"green", 2}, {"blue", 3}};

struct TRoundTrip {
  const char* Name;
  std::function<const TNmbDataType*(int level, bool nullable)> Type;
  const char* Text;
  const char* Canonical;
};

const TRoundTrip kRoundTrips[] = {
    {"Char", [](int l, bool n) { return TNmbDataType::GetDataType(nmbChar, n, l); }, "A", "A"},
    {"String", [](int l, bool n) { return TNmbDataType::GetStringType(nmbString, n, l, 20); }, "Grüße, Zoë",
     "Grüße, Zoë"},
    {"StringLong", [](int l, bool n) { return TNmbDataType::GetStringType(nmbString, n, l, 300); }, "x", "x"},
    {"Int16", [](int l, bool n) { return TNmbDataType::GetDataType(nmbInt16, n, l); }, "-32768", "-32768"},
    {"Byte", [](int l, bool n) { return TNmbDataType::GetDataType(nmbByte, n, l); }, "255", "255"},
    {"Boolean", [](int l, bool n) { return TNmbDataType::GetDataType(nmbBoolean, n, l); }, "true", "True"},
    {"LongInt", [](int l, bool n) { return TNmbDataType::GetDataType(nmbLongInt, n, l); }, "-2147483648",
     "-2147483648"},
    {"Int64", [](int l, bool n) { return TNmbDataType::GetDataType(nmbInt64, n, l); }, "9223372036854775807",
     "9223372036854775807"},
    {"RecordId", [](int l, bool n) { return TNmbDataType::GetDataType(nmbRecordId, n, l); }, "42", "42"},
    {"Link", [](int l, bool n) { return TNmbDataType::GetDataType(nmbLink, n, l); }, "7", "7"},
    {"Float", [](int l, bool n) { return TNmbDataType::GetFloatType(n, l); }, "-1.25e-5", "-1.25E-5"},
    {"Date", [](int l, bool n) { return TNmbDataType::GetDataType(nmbDate, n, l); }, "29.2.2024", "29.02.2024"},
    {"TimeMinutes", [](int l, bool n) { return TNmbDataType::GetDateTimeType(nmbTime, n, l, 2); }, "7:05:59", "07:05"},
    {"TimeMillis", [](int l, bool n) { return TNmbDataType::GetDataType(nmbTime, n, l); }, "23:59:59.999",
     "23:59:59.999"},
    {"DateTime", [](int l, bool n) { return TNmbDataType::GetDataType(nmbDateTime, n, l); }, "1.2.2003_04:05:06.7",
     "01.02.2003_04:05:06.007"},
    {"WideString", [](int l, bool n) { return TNmbDataType::GetStringType(nmbWideString, n, l, 8); }, "Ωμέγα 😀",
     "Ωμέγα 😀"},
    {"Enum", [](int l, bool n) { return TNmbDataType::GetEnumType(kColors, n, l); }, "Green", "green"},
    {"Guid", [](int l, bool n) { return TNmbDataType::GetDataType(nmbGuid, n, l); },
     "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
};

}  // namespace

// Every type round-trips text -> stored bytes -> text at every level, and
// NULL round-trips wherever the type may be NULL at that level.
TEST(NmbTypes, RoundTripEveryTypeAtEveryLevel) {
  for (const TRoundTrip& rt : kRoundTrips) {
    for (int level = 1; level <= 6; ++level) {
      for (bool nullable : {false, true}) {
        SCOPED_TRACE(std::string(rt.Name) + " level " + std::to_string(level) + (nullable ? " nullable" : ""));
        const TNmbDataType* t = rt.Type(level, nullable);
        TBytes field = Encode(t, rt.Text);
        bool isNull = true;
        EXPECT_EQ(Decode(t, field, &isNull), rt.Canonical);
        EXPECT_FALSE(isNull);
        if (t->Nullable()) {
          TBytes nullField = Encode(t, std::nullopt);
          EXPECT_EQ(Decode(t, nullField, &isNull), "");
          EXPECT_TRUE(isNull);
        }
      }
    }
  }
}

TEST(NmbTypes, NullIndicatorFirstAtLevel6LastBelow) {
  const TNmbDataType* l5 = TNmbDataType::GetDataType(nmbInt16, true, 5);
  const TNmbDataType* l6 = TNmbDataType::GetDataType(nmbInt16, true, 6);
  EXPECT_EQ(Encode(l5, "5"), (TBytes{0x05, 0x00, 0x01}));
  EXPECT_EQ(Encode(l6, "5"), (TBytes{0x01, 0x05, 0x00}));
  // NULL: only the indicator matters; the value bytes may hold anything.
  bool isNull = false;
  EXPECT_EQ(Encode(l5, std::nullopt).back(), 0x00);
  EXPECT_EQ(Encode(l6, std::nullopt).front(), 0x00);
  Decode(l5, TBytes{0x12, 0x34, 0x00}, &isNull);
  EXPECT_TRUE(isNull);
  Decode(l6, TBytes{0x00, 0x12, 0x34}, &isNull);
  EXPECT_TRUE(isNull);
  // A non-nullable column has no indicator at all.
  EXPECT_EQ(Encode(TNmbDataType::GetDataType(nmbInt16, false, 6), "5"), (TBytes{0x05, 0x00}));
  // A nullable string at level 6: indicator, prefix, text.
  EXPECT_EQ(Encode(TNmbDataType::GetStringType(nmbString, true, 6, 3), "ab"), (TBytes{0x01, 0x02, 'a', 'b', 0x00}));
  EXPECT_EQ(Encode(TNmbDataType::GetStringType(nmbString, true, 4, 3), "ab"), (TBytes{0x02, 'a', 'b', 0x00, 0x01}));
}

TEST(NmbTypes, StoredBytesOfEachEncoding) {
  struct TCase {
    const TNmbDataType* Type;
    const char* Text;
    TBytes Bytes;
  };
  const TCase cases[] = {
      {TNmbDataType::GetDataType(nmbDate, true, 6), "30.06.2025", {0xDE, 0xD2, 0x0F, 0x00}},
      {TNmbDataType::GetDataType(nmbDate, true, 6), "29.02.2024", {0x5D, 0xD0, 0x0F, 0x00}},  // 1036381
      {TNmbDataType::GetDataType(nmbLongInt, false, 6), "-2", {0xFE, 0xFF, 0xFF, 0xFF}},
      {TNmbDataType::GetDataType(nmbBoolean, false, 6), "True", {0x01}},
      {TNmbDataType::GetDateTimeType(nmbTime, false, 6, 2), "01:02", {62, 0}},
      {TNmbDataType::GetDateTimeType(nmbTime, false, 6, 4), "00:00:01.5", {0xED, 0x03, 0, 0}},  // 1005 ms
      {TNmbDataType::GetDataType(nmbDateTime, false, 6), "1.1.0001_00:00:00.001", {0x21, 0x02, 0, 0, 1, 0, 0, 0}},
      {TNmbDataType::GetStringType(nmbWideString, false, 6, 2), "é", {1, 0, 0xE9, 0, 0, 0}},
      {TNmbDataType::GetDataType(nmbGuid, false, 6),
       "{00112233-4455-6677-8899-AABBCCDDEEFF}",
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {TNmbDataType::GetEnumType(kColors, true, 6), "blue", {3}},
      {TNmbDataType::GetFloatType(false, 6), "1", {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      // Level 1 Char is code page 437: "é" is 0x82.
      {TNmbDataType::GetDataType(nmbChar, false, 1), "é", {0x82}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type->SqlName() + " " + c.Text);
    EXPECT_EQ(Encode(c.Type, c.Text), c.Bytes);
    EXPECT_EQ(Decode(c.Type, c.Bytes), c.Type->ConvertToString([&] {
      TNmbDataValue v;
      c.Type->ConvertFromString(v, c.Text);
      return v;
    }()));
  }
}

TEST(NmbTypes, NullValuesOfIndicatorlessTypes) {
  bool isNull = false;
  Decode(TNmbDataType::GetDataType(nmbDate, true, 6), TBytes(4, 0), &isNull);
  EXPECT_TRUE(isNull);
  Decode(TNmbDataType::GetDataType(nmbDateTime, true, 6), TBytes(8, 0), &isNull);
  EXPECT_TRUE(isNull);
  Decode(TNmbDataType::GetEnumType(kColors, true, 6), TBytes{0}, &isNull);
  EXPECT_TRUE(isNull);
  Decode(TNmbDataType::GetDataType(nmbLink, true, 6), TBytes(4, 0), &isNull);
  EXPECT_TRUE(isNull);
  // Writing NULL writes the NULL value.
  EXPECT_EQ(Encode(TNmbDataType::GetDataType(nmbDateTime, true, 6), std::nullopt), TBytes(8, 0));
  EXPECT_EQ(Encode(TNmbDataType::GetEnumType(kColors, true, 3), std::nullopt), TBytes{0});
  // Width without indicator for these types.
  EXPECT_EQ(TNmbDataType::GetDataType(nmbDate, true, 6)->GetDataSize(), 4);
  EXPECT_EQ(TNmbDataType::GetDataType(nmbMemo, true, 6)->GetDataSize(), 4);
  EXPECT_EQ(TNmbDataType::GetDataType(nmbRelation, true, 6)->GetDataSize(), 0);
}

TEST(NmbTypes, NullabilityByLevel) {
  for (int code : {nmbChar, nmbRecordId}) {
    EXPECT_FALSE(TNmbDataType::GetDataType(code, true, 3)->Nullable()) << code;
  }
  EXPECT_FALSE(TNmbDataType::GetStringType(nmbString, true, 3, 10)->Nullable());
  EXPECT_FALSE(TNmbDataType::GetStringType(nmbWideString, true, 2, 10)->Nullable());
  EXPECT_TRUE(TNmbDataType::GetStringType(nmbString, true, 4, 10)->Nullable());
  EXPECT_TRUE(TNmbDataType::GetDataType(nmbInt16, true, 1)->Nullable());
  EXPECT_FALSE(TNmbDataType::GetDataType(nmbRecordId, true, 6)->Nullable());
  // SetNull on a type that may not be NULL: engine error 47, holder unchanged.
  const TNmbDataType* t = TNmbDataType::GetDataType(nmbInt16, false, 6);
  TNmbDataValue v;
  t->SetInteger(v, 9);
  try {
    t->SetNull(v);
    FAIL();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 47);
    EXPECT_STREQ(e.what(), "\"SmallInt\" does not accept NULL values");
  }
  EXPECT_EQ(t->GetInteger(v), 9);
}

TEST(NmbTypes, TypeObjectsAreShared) {
  EXPECT_EQ(TNmbDataType::GetDataType(nmbInt16, true, 6), TNmbDataType::GetDataType(nmbInt16, true, 6));
  EXPECT_NE(TNmbDataType::GetDataType(nmbInt16, true, 6), TNmbDataType::GetDataType(nmbInt16, false, 6));
  EXPECT_EQ(TNmbDataType::GetStringType(nmbString, true, 6, 30),
            TNmbDataType::GetStringType(nmbString, true, 6, 30, "nimbradb"));
  EXPECT_NE(TNmbDataType::GetStringType(nmbString, true, 6, 30), TNmbDataType::GetStringType(nmbString, true, 6, 31));
  EXPECT_EQ(TNmbDataType::GetDataType(nmbDate, true, 6), TNmbDataType::GetDateTimeType(nmbDate, true, 6, 4));
  EXPECT_NE(TNmbDataType::GetDateTimeType(nmbTime, true, 6, 2), TNmbDataType::GetDateTimeType(nmbTime, true, 6, 4));
  EXPECT_EQ(TNmbDataType::GetEnumType("red, green,blue", true, 6), TNmbDataType::GetEnumType(kColors, true, 6));

  const TNmbDataType* t = TNmbDataType::GetDataType(nmbLongInt, true, 6);
  EXPECT_EQ(t->GetLevelType(6), t);
  EXPECT_EQ(t->GetLevelType(3), TNmbDataType::GetDataType(nmbLongInt, true, 3));
  EXPECT_EQ(t->GetNullableType(false), TNmbDataType::GetDataType(nmbLongInt, false, 6));
  const TNmbDataType* s = TNmbDataType::GetStringType(nmbString, true, 6, 12, "German_CI");
  EXPECT_EQ(s->GetLevelType(5)->GetLevelType(6), s);

  // Codes that need more parameters, and codes without a type.
  for (int code : {1, 8, 18, 14, 15, 22}) EXPECT_EQ(TNmbDataType::GetDataType(code, true, 6), nullptr);
  EXPECT_EQ(EngineCode([] { TNmbDataType::GetDataType(nmbInt16, true, 7); }), 43);
}

TEST(NmbTypes, StringLengthsAndFieldSizes) {
  EXPECT_EQ(TNmbDataType::GetStringType(nmbString, false, 6, 255)->GetDataSize(), 256);
  EXPECT_EQ(TNmbDataType::GetStringType(nmbString, false, 6, 256)->GetDataSize(), 258);
  EXPECT_EQ(TNmbDataType::GetStringType(nmbString, true, 6, 255)->GetDataSize(), 257);
  EXPECT_EQ(TNmbDataType::GetStringType(nmbWideString, true, 6, 10)->GetDataSize(), 23);
  // The maximum length of a field is taken on its size without indicator.
  EXPECT_EQ(NmbStringMaxLengthForFieldSize(nmbString, 257, true), 255);
  EXPECT_EQ(NmbStringMaxLengthForFieldSize(nmbString, 256, false), 255);
  EXPECT_EQ(NmbStringMaxLengthForFieldSize(nmbString, 258, false), 256);
  EXPECT_EQ(NmbStringMaxLengthForFieldSize(nmbWideString, 23, true), 10);

  for (auto [code, len] : {std::pair{nmbString, 0}, {nmbString, 32765}, {nmbWideString, 16383}, {nmbString, -3}}) {
    if (len == 0) continue;  // 0 means no limit
    try {
      TNmbDataType::GetStringType(code, true, 6, len);
      FAIL() << len;
    } catch (const ENmbEngine& e) {
      EXPECT_EQ(e.Code(), 189);
    }
  }
  EXPECT_TRUE(TNmbDataType::GetStringType(nmbString, true, 6, 0)->IsUnlimited());

  // A 2-byte prefix round-trips a text longer than 255 bytes.
  const TNmbDataType* big = TNmbDataType::GetStringType(nmbString, false, 6, 400);
  std::string text(300, 'q');
  EXPECT_EQ(Decode(big, Encode(big, text)), text);
  TBytes f = Encode(big, text);
  EXPECT_EQ(f[0] | (f[1] << 8), 300);
}

// A String or WideString of length 0 has no length limit: it types values
// (expression results, parameters) but can have no record field.
TEST(NmbTypes, UnlimitedStringsHaveNoStoredField) {
  struct TCase {
    int Code;
    int32_t Limit;
  };
  for (TCase c : {TCase{nmbString, 32764}, TCase{nmbWideString, 16382}}) {
    for (int level : {1, 6}) {
      const TNmbStringType* t = TNmbDataType::GetStringType(c.Code, level >= 4, level, 0);
      SCOPED_TRACE(std::to_string(c.Code) + " level " + std::to_string(level));
      const std::string refused =
          "String type has a length of 0, which is outside the allowed range of 1 to " + std::to_string(c.Limit);
      try {
        t->GetDataSize();
        ADD_FAILURE() << "a size for an unlimited type";
      } catch (const ENmbEngine& e) {
        EXPECT_EQ(e.Code(), 189);
        EXPECT_EQ(e.Message(), refused);
      }
      uint8_t record[16] = {};
      TNmbDataValue ref;
      EXPECT_EQ(EngineCode([&] { t->SetReference(ref, record); }), 189);

      // Values of the type still work: size, maximum, and a field whose size
      // the caller gives.
      std::string text(300, 'x');
      TNmbDataValue v;
      t->SetAnsiString(v, text);
      const size_t prefix = 2;  // a u16 length or count: the value may exceed 255 bytes
      const size_t unit = c.Code == nmbString ? 1 : 2;
      EXPECT_EQ(t->GetSize(v), prefix + unit * text.size() + (t->GetHasNullByte() ? 1 : 0));
      t->GetMaximum(v);
      EXPECT_EQ(NmbUtf8CharCount(t->GetAnsiString(v)), 255u);
      TBytes field(prefix + unit * text.size() + (t->GetHasNullByte() ? 1 : 0));
      t->SetAnsiString(v, text);
      t->WriteField(v, field);
      EXPECT_EQ(Decode(t, field), text);
    }
  }
  // Memo and WideMemo are unlimited too, but store a block reference.
  EXPECT_EQ(TNmbDataType::GetStringType(nmbMemo, true, 6, 0)->GetDataSize(), 4);
  EXPECT_EQ(TNmbDataType::GetStringType(nmbWideMemo, true, 6, 0)->GetDataSize(), 4);
  // The largest bounded fields.
  EXPECT_EQ(TNmbDataType::GetStringType(nmbString, true, 6, 32764)->GetDataSize(), 32767);
  EXPECT_EQ(TNmbDataType::GetStringType(nmbWideString, true, 6, 16382)->GetDataSize(), 32767);
}

// A Char field holds one byte of the level's code page. Every byte reads as
// a character that the setters accept and that writes back to that byte; a
// character without a byte is refused, not stored as something else.
TEST(NmbTypes, CharBytesReadAndWriteBack) {
  for (int level = 1; level <= 6; ++level) {
    const TNmbDataType* t = TNmbDataType::GetDataType(nmbChar, false, level);
    for (int b = 1; b < 256; ++b) {
      SCOPED_TRACE("level " + std::to_string(level) + " byte " + std::to_string(b));
      std::string text = Decode(t, {static_cast<uint8_t>(b)});
      TNmbDataValue v;
      ASSERT_NO_THROW(t->ConvertFromString(v, text)) << text;
      TBytes field(1);
      t->WriteField(v, field);
      EXPECT_EQ(field[0], b) << text;
      ASSERT_NO_THROW(t->SetWideString(v, t->GetWideString(v)));
      t->WriteField(v, field);
      EXPECT_EQ(field[0], b) << text;
    }
    // Ω is in code page 437 only, the euro sign in Windows-1252 only.
    TNmbDataValue v;
    EXPECT_EQ(Encode(t, level == 1 ? "\u03A9" : "\u20AC"), TBytes{level == 1 ? uint8_t{0xEA} : uint8_t{0x80}});
    EXPECT_THROW(t->ConvertFromString(v, level == 1 ? "\u20AC" : "\u03A9"), ENmbConvertError);
    EXPECT_THROW(t->ConvertFromString(v, "\u4E00"), ENmbConvertError);
    // Chars order by their byte, and the maximum is the character of byte 255.
    TNmbDataValue lo, hi, max;
    t->ConvertFromString(lo, Decode(t, {0x80}));
    t->ConvertFromString(hi, Decode(t, {0xFE}));
    t->GetMaximum(max);
    EXPECT_EQ(t->CompareTo(lo, hi, t), kNmbCmpLess);
    EXPECT_EQ(t->CompareTo(hi, max, t), kNmbCmpLess);
    EXPECT_EQ(t->ConvertToString(max), Decode(t, {0xFF}));
  }
}

TEST(NmbTypes, LongTextIsCutAtACharacterBoundary) {
  const TNmbDataType* t = TNmbDataType::GetStringType(nmbString, true, 6, 5);
  TNmbDataValue v;
  t->ConvertFromString(v, "abcdé");  // 6 bytes: "é" would be split at 5
  EXPECT_EQ(t->GetAnsiString(v), "abcd");
  t->ConvertFromString(v, "ab€cd");  // "€" is 3 bytes
  EXPECT_EQ(t->GetAnsiString(v), "ab€");
  const TNmbDataType* w = TNmbDataType::GetStringType(nmbWideString, true, 6, 3);
  w->ConvertFromString(v, "ab😀");  // the surrogate pair does not fit
  EXPECT_EQ(w->GetAnsiString(v), "ab");
}

// The cut of long texts: ASCII runs longer than a word before the limit,
// multi-byte characters at, before and across it, and bytes that are no UTF-8.
TEST(NmbTypes, Utf8CutKeepsWholeCharacters) {
  struct TCase {
    std::string Text;
    size_t Max;
    size_t Cut;
  };
  const std::string a20(20, 'a');
  const TCase cases[] = {
      {a20 + "bcd", 21, 21},                 // all ASCII up to the limit
      {a20 + "é" + "x", 21, 20},             // "é" (2 bytes) would be split
      {a20 + "é" + "x", 22, 22},             // "é" ends at the limit
      {"é" + a20, 10, 10},                   // a multi-byte character before an ASCII run
      {a20 + "\xE2\x82\xAC" + "x", 22, 20},  // "€" (3 bytes) split after 2
      {a20 + "\xFF" + "xyz", 22, 22},        // an invalid byte counts as one
      {"abc", 2, 2},
      {"abc", 5, 3},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(NmbUtf8Cut(c.Text, c.Max), c.Cut) << c.Text.size() << " bytes cut at " << c.Max;
}

TEST(NmbTypes, DamagedStoredBytesAreRefused) {
  const TNmbDataType* str = TNmbDataType::GetStringType(nmbString, false, 6, 9);
  const TNmbDataType* wide = TNmbDataType::GetStringType(nmbWideString, false, 6, 3);
  const TNmbDataType* date = TNmbDataType::GetDataType(nmbDate, true, 6);
  const TNmbDataType* stamp = TNmbDataType::GetDataType(nmbDateTime, true, 6);
  const TNmbDataType* en = TNmbDataType::GetEnumType(kColors, true, 6);
  const TNmbDataType* flt = TNmbDataType::GetFloatType(false, 6);
  TBytes nan(8);
  double d = std::nan("");
  std::memcpy(nan.data(), &d, 8);
  struct TCase {
    const TNmbDataType* Type;
    TBytes Field;
  };
  const TCase cases[] = {
      {str, TBytes{200, 'a', 'b', 0, 0, 0, 0, 0, 0, 0}},                // length beyond the field
      {wide, TBytes{9, 0, 'a', 0, 0, 0, 0, 0}},                         // count beyond the field
      {date, TBytes{0xAD, 0xD1, 0x0F, 0x00}},                           // month 13
      {date, TBytes{0x5E, 0xD0, 0x0F, 0x00}},                           // 30.02.2024
      {stamp, TBytes{0x5D, 0xD0, 0x0F, 0x00, 0x00, 0x5C, 0x26, 0x05}},  // 86400000 ms
      {stamp, TBytes{0, 0, 0, 0, 1, 0, 0, 0}},                          // time without a date
      {en, TBytes{4}},                                                  // ordinal above the item count
      {flt, nan},
      {TNmbDataType::GetDataType(nmbInt16, true, 6), TBytes{1, 2}},  // field too short
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type->SqlName());
    TNmbDataValue v;
    EXPECT_EQ(EngineCode([&] { c.Type->ReadField(c.Field, v); }), 43);
  }
  // A field beyond the record buffer.
  TBytes record(10);
  TNmbDataValue v;
  EXPECT_EQ(EngineCode([&] { str->ReadField(record, 5, 10, v); }), 43);
  EXPECT_EQ(EngineCode([&] { str->ReadField(record, SIZE_MAX, 10, v); }), 43);
}

TEST(NmbTypes, ReferencesReadAndWriteTheRecordInPlace) {
  const TNmbDataType* i16 = TNmbDataType::GetDataType(nmbInt16, true, 6);
  const TNmbDataType* str = TNmbDataType::GetStringType(nmbString, true, 6, 10);
  TBytes record(3 + 12, 0);
  TNmbDataValue a, s;
  i16->SetReference(a, record.data());
  str->SetReference(s, record.data() + 3);
  EXPECT_TRUE(i16->IsNull(a));
  i16->SetInteger(a, -2);
  str->SetAnsiString(s, "hello");
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(record[1], 0xFE);
  EXPECT_EQ(record[4], 5);
  // The string is read in place, without a copy.
  EXPECT_EQ(str->GetPAnsiChar(s).data(), reinterpret_cast<const char*>(record.data() + 5));
  EXPECT_EQ(str->GetAnsiString(s), "hello");
  // A failed check leaves the record untouched.
  EXPECT_EQ(EngineCode([&] { i16->SetInteger(a, 40000); }), 81);
  EXPECT_EQ(i16->GetInteger(a), -2);
  // A reference to another holder reads and writes that holder.
  TNmbDataValue b;
  i16->SetReference(b, a);
  i16->SetInteger(b, 300);
  EXPECT_EQ(record[1] | (record[2] << 8), 300);
  // Copying a reference gives an independent value.
  TNmbDataValue copy;
  str->CopyTo(s, copy);
  str->SetAnsiString(s, "changed");
  EXPECT_EQ(str->GetAnsiString(copy), "hello");
}

TEST(NmbTypes, UnsupportedAccessIsATypeMismatch) {
  TNmbDataValue v;
  const TNmbDataType* date = TNmbDataType::GetDataType(nmbDate, true, 6);
  try {
    date->SetDouble(v, 1.5);
    FAIL();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 44);
    EXPECT_STREQ(e.what(), "Type mismatch: Double->Date");
  }
  // A holder stamped by one type is not read as another.
  TNmbDataType::GetStringType(nmbString, true, 6, 5)->SetAnsiString(v, "x");
  EXPECT_EQ(EngineCode([&] { TNmbDataType::GetDataType(nmbInt64, true, 6)->GetInteger(v); }), 44);
  // Memo text does not go into the record; its block reference does.
  const TNmbDataType* memo = TNmbDataType::GetDataType(nmbMemo, true, 6);
  TBytes field(4);
  memo->SetAnsiString(v, "long text");
  EXPECT_EQ(EngineCode([&] { memo->WriteField(v, field); }), 44);
  memo->SetInteger(v, 17);
  memo->WriteField(v, field);
  EXPECT_EQ(field, (TBytes{17, 0, 0, 0}));
  EXPECT_EQ(Decode(memo, field), "17");
}

TEST(NmbTypes, DefaultsMinimaMaxima) {
  struct TCase {
    const TNmbDataType* Type;
    const char *Default, *Min, *Max;
  };
  const TCase cases[] = {
      {TNmbDataType::GetDataType(nmbInt16, true, 6), "0", "-32768", "32767"},
      {TNmbDataType::GetDataType(nmbByte, true, 6), "0", "0", "255"},
      {TNmbDataType::GetDataType(nmbBoolean, true, 6), "False", "False", "True"},
      {TNmbDataType::GetDataType(nmbLink, false, 6), "0", "0", "2147483647"},
      {TNmbDataType::GetDataType(nmbInt64, true, 6), "0", "-9223372036854775808", "9223372036854775807"},
      {TNmbDataType::GetDataType(nmbDate, false, 6), "01.01.0001", "", "31.12.9999"},
      {TNmbDataType::GetDataType(nmbTime, false, 3), "00:00:00.000", "00:00:00.000", "23:59:59.999"},
      {TNmbDataType::GetDataType(nmbDateTime, false, 6), "01.01.0001_00:00:00.000", "", "31.12.9999_23:59:59.999"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type->SqlName());
    TNmbDataValue v;
    c.Type->GetDefault(v);
    EXPECT_EQ(c.Type->ConvertToString(v), c.Default);
    c.Type->GetMinimum(v);
    EXPECT_EQ(c.Type->ConvertToString(v), c.Min);
    c.Type->GetMaximum(v);
    EXPECT_EQ(c.Type->ConvertToString(v), c.Max);
  }
  // The minimum of a nullable date is NULL from level 4 on, the packed 0 below.
  TNmbDataValue v;
  TNmbDataType::GetDataType(nmbDate, true, 4)->GetMinimum(v);
  EXPECT_TRUE(TNmbDataType::GetDataType(nmbDate, true, 4)->IsNull(v));
  TNmbDataType::GetDataType(nmbDate, true, 3)->GetMinimum(v);
  EXPECT_EQ(TNmbDataType::GetDataType(nmbDate, true, 3)->GetDate(v), 0);
  TNmbDataType::GetDataType(nmbTime, false, 6)->GetMaximum(v);
  EXPECT_EQ(TNmbDataType::GetDataType(nmbTime, false, 6)->GetTime(v), 863999999999);
}

TEST(NmbTypes, NamesOfTheTypes) {
  EXPECT_EQ(NmbColumnTypeName(nmbDateTime), "DateTime");
  EXPECT_EQ(NmbColumnTypeName(14), "");
  EXPECT_EQ(TNmbDataType::GetDataType(nmbChar, false, 6)->SqlName(), "CHAR(1) NOT NULL");
  EXPECT_EQ(TNmbDataType::GetDataType(nmbChar, true, 6)->SqlName(), "CHAR(1)");
  EXPECT_EQ(TNmbDataType::GetStringType(nmbString, true, 6, 30)->SqlName(), "VARCHAR(30)");
  EXPECT_EQ(TNmbDataType::GetStringType(nmbString, true, 6, 30, "German_CI")->SqlName(),
            "VARCHAR(30) COLLATE German_CI");
  EXPECT_EQ(TNmbDataType::GetStringType(nmbWideString, true, 6, 9)->SqlName(), "VARWCHAR(9)");
  EXPECT_EQ(TNmbDataType::GetDataType(nmbLongInt, true, 6)->SqlName(), "Integer");
  EXPECT_EQ(TNmbDataType::GetDataType(nmbDateTime, true, 6)->SqlName(), "TimeStamp");
  EXPECT_EQ(TNmbDataType::GetDataType(nmbFloat, true, 6)->NmpName(), "Real");
  EXPECT_EQ(TNmbDataType::GetNullType()->SqlName(), "<null type>");
  EXPECT_EQ(TNmbDataType::GetEnumType(kColors, true, 6)->SqlName(), "<enumeration>");
}

// Arbitrary bytes in a field either read as a value that writes back to the
// same value, or are refused with code 43; nothing is read beyond the field.
TEST(NmbTypes, ArbitraryStoredBytes) {
  std::vector<const TNmbDataType*> types;
  for (int level : {1, 5, 6}) {
    for (int code : {nmbChar, nmbInt16, nmbByte, nmbBoolean, nmbRecordId, nmbLink, nmbLongInt, nmbInt64, nmbGuid,
                     nmbDate, nmbTime, nmbDateTime, nmbMemo, nmbWideMemo, nmbBlob, nmbFloat})
      types.push_back(TNmbDataType::GetDataType(code, true, level));
    types.push_back(TNmbDataType::GetStringType(nmbString, true, level, 5));
    types.push_back(TNmbDataType::GetStringType(nmbString, true, level, 300));
    types.push_back(TNmbDataType::GetStringType(nmbWideString, true, level, 4));
    types.push_back(TNmbDataType::GetEnumType(kColors, true, level));
    types.push_back(TNmbDataType::GetDateTimeType(nmbTime, true, level, 2));
  }
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (const TNmbDataType* t : types) {
    SCOPED_TRACE(t->SqlName() + " level " + std::to_string(t->Level()));
    for (int round = 0; round < 500; ++round) {
      // Mostly the type's own size, sometimes another one.
      size_t size = static_cast<size_t>(t->GetDataSize());
      if (round % 10 == 9) size = next() % 12;
      TBytes field(size);
      for (uint8_t& b : field) b = round % 3 == 0 ? static_cast<uint8_t>(next() % 4) : next();
      TNmbDataValue v;
      try {
        t->ReadField(field, v);
      } catch (const ENmbEngine& e) {
        ASSERT_EQ(e.Code(), 43) << e.what();
        continue;
      }
      std::string text = t->ConvertToString(v);
      TBytes again(size);
      t->WriteField(v, again);
      TNmbDataValue w;
      t->ReadField(again, w);
      ASSERT_EQ(t->ConvertToString(w), text);
      ASSERT_EQ(t->IsNull(w), t->IsNull(v));
    }
  }
}

// A Time field is 2 bytes of minutes, 4 of milliseconds or 8 of 100-ns units.
TEST(NmbTypes, TimeFieldWidths) {
  const TNmbDataType* t = TNmbDataType::GetDateTimeType(nmbTime, true, 6, 4);
  const int64_t ticks = 3 * 36000000000LL + 4 * 600000000LL + 5 * 10000000LL + 6 * 10000LL + 7;
  struct TCase {
    size_t Size;
    int64_t Read;
  };
  const TCase cases[] = {
      {3, (3 * 60 + 4) * 600000000LL},  // minutes: seconds and below are cut
      {5, ticks - 7},                   // milliseconds
      {9, ticks},                       // 100-ns units
  };
  for (const TCase& c : cases) {
    TNmbDataValue v, w;
    t->SetTime(v, ticks);
    TBytes field(c.Size);
    t->WriteField(v, field);
    EXPECT_EQ(field[0], 1);
    t->ReadField(field, w);
    EXPECT_EQ(t->GetTime(w), c.Read) << c.Size;
  }
  TBytes odd(4);
  TNmbDataValue v;
  EXPECT_EQ(EngineCode([&] { t->ReadField(odd, v); }), 43);
}

// An 8-byte time field holding the most negative value (a damaged file)
// still converts to text without overflowing.
TEST(NmbTypes, DamagedEightByteTimeField) {
  const TNmbDataType* t = TNmbDataType::GetDateTimeType(nmbTime, false, 6, 4);
  uint8_t field[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  TNmbDataValue out;
  t->ReadField(std::span<const uint8_t>(field, 8), out);
  std::string text = t->ConvertToString(out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], '-');
}
