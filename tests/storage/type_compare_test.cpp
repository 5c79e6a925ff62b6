// Comparison, collations, conversion and arithmetic of values.
#include <gtest/gtest.h>

#include "NmbCollation.h"
#include "NmbTypeDateTime.h"
#include "NmbTypeMisc.h"
#include "NmbTypeNumeric.h"
#include "NmbTypeString.h"
#include "NmbTypes.h"

using namespace nmb;

namespace {

// Holds a value of a type, set from text.
struct TVal {
  // Passing std::nullopt gives a NULL value, which the null and conversion tests rely on.
  TVal(const TNmbDataType* t, std::optional<std::string_view> text) : Type(t) { t->ConvertFromString(V, text); }
  const TNmbDataType* Type;
  TNmbDataValue V;
};

// Each value is passed with its own type, so values of mixed types are compared in one call.
int Cmp(const TVal& a, const TVal& b) { return TNmbDataType::Compare(a.V, b.V, a.Type, b.Type); }

const TNmbDataType* Str(std::string_view collation) {
  return TNmbDataType::GetStringType(nmbString, true, 6, 40, collation);
}
const TNmbDataType* Wide(std::string_view collation) {
  return TNmbDataType::GetStringType(nmbWideString, true, 6, 40, collation);
}
// These overloads pass no collation name; the engine collation test checks them against the
// engine's rules.
const TNmbDataType* Str() { return Str({}); }
const TNmbDataType* Wide() { return Wide({}); }
const TNmbDataType* I16() { return TNmbDataType::GetDataType(nmbInt16, true, 6); }
const TNmbDataType* I64() { return TNmbDataType::GetDataType(nmbInt64, true, 6); }
const TNmbDataType* LInt() { return TNmbDataType::GetDataType(nmbLongInt, true, 6); }
const TNmbDataType* Flt() { return TNmbDataType::GetFloatType(true, 6); }
const TNmbDataType* Date() { return TNmbDataType::GetDataType(nmbDate, true, 6); }
const TNmbDataType* Time() { return TNmbDataType::GetDataType(nmbTime, true, 6); }
const TNmbDataType* Stamp() { return TNmbDataType::GetDataType(nmbDateTime, true, 6); }
const TNmbDataType* Guid() { return TNmbDataType::GetDataType(nmbGuid, true, 6); }

constexpr int L = kNmbCmpLess, E = kNmbCmpEqual, G = kNmbCmpGreater, N = kNmbCmpNull;

}  // namespace

// Each case holds type factories rather than types, so every type is built only when the loop
// runs.
TEST(NmbTypeCompare, ValuesOfEveryKind) {
  struct TCase {
    const TNmbDataType* (*TypeA)();
    const char* A;
    const TNmbDataType* (*TypeB)();
    const char* B;
    int Expected;
  };
  const TCase cases[] = {
      {I16, "-5", I64, "3", L},
      {I64, "3", I16, "3", E},
      {Flt, "1.0", Flt, "1.000000000000001", E},  // relative difference ~5.6e-16
      {Flt, "1.0", Flt, "1.00000000000001", L},
      {Flt, "0", Flt, "1e-16", E},  // |a|+|b| <= 1e-15
      {I16, "2", Flt, "2.5", L},    // the Float side compares, mirrored
      {Flt, "-3", LInt, "-3", E},
      {Date, "28.02.2024", Date, "29.02.2024", L},
      {Stamp, "29.02.2024_10:00", Date, "29.02.2024", G},
      {Date, "29.02.2024", Stamp, "29.02.2024_00:00", E},
      {Time, "10:00", Time, "09:59:59.999", G},
      {Guid, "{00000002-0000-0000-0000-000000000000}", Guid, "{00000001-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", G},
      // After Data1..Data3: bytes 8-9 as a little-endian number, then 15 down to 10.
      {Guid, "{00000000-0000-0000-0100-000000000000}", Guid, "{00000000-0000-0000-0001-000000000000}", L},
      {Guid, "{00000000-0000-0000-0000-000000000001}", Guid, "{00000000-0000-0000-0000-010000000000}", G},
      {Str, "abc", Str, "ABC", E},
      {Str, "abc", Wide, "abd", L},
      {Str, "ab", Str, "abc", L},
  };
  // Each pair is compared in both orders.
  for (const TCase& c : cases) {
    TVal a(c.TypeA(), c.A), b(c.TypeB(), c.B);
    EXPECT_EQ(Cmp(a, b), c.Expected) << c.A << " vs " << c.B;
    // The swapped order expects 4 minus the code. This holds only if equal is 2 and less plus
    // greater is 4, so equal stays equal while less and greater trade places.
    EXPECT_EQ(Cmp(b, a), 4 - c.Expected) << c.B << " vs " << c.A;
  }
}

// Two NULLs of the same type are not equal; they give the null result.
TEST(NmbTypeCompare, NullComparesWithNothing) {
  for (auto type : {I16, Flt, Date, Stamp, Guid}) {
    TVal null(type(), std::nullopt), other(type(), std::nullopt);
    EXPECT_EQ(Cmp(null, other), N);
  }
  TVal a(I16(), "1"), null(I16(), std::nullopt), s(Str(), "x"), ns(Str(), std::nullopt);
  EXPECT_EQ(Cmp(a, null), N);
  EXPECT_EQ(Cmp(null, a), N);
  EXPECT_EQ(Cmp(s, ns), N);
  // A default value paired with the null type also compares as NULL against a present value.
  TNmbDataValue lit;
  EXPECT_EQ(TNmbDataType::Compare(a.V, lit, a.Type, TNmbDataType::GetNullType()), N);
  // Types that cannot be compared are a type mismatch.
  TVal d(Date(), "1.1.2020");
  // An integer against a date is refused by throwing, not answered with a comparison code.
  EXPECT_THROW(Cmp(a, d), ENmbEngine);
}

// Every case is run with narrow and with wide strings, and both kinds must give the same result.
TEST(NmbTypeCompare, EngineCollation) {
  struct TCase {
    const char *A, *B;
    int Expected;
  };
  const TCase cases[] = {
      {"Müller", "MÜLLER", E},  // case-insensitive
      {"Ä", "A", G},            // accents decide only between otherwise equal texts
      {"Äb", "Ac", L},
      {"Ab", "Äb", L},
      {"bÄ", "Äb", G},
      {"xÄa", "xaÄ", G},         // the earlier accented character is greater
      {"Straße", "Strasse", L},  // ligature-sensitive: ß is one "s" (accented)
      {"Straße", "Strase", G},
      {"a^b", "a b", E},      // ^ counts as a blank
      {"a\x7f", "aÿ", G},     // DEL sorts after everything
      {"Šx", "Sx", G},        // Windows-1252 positions apply to code points
      {"Ωmega", "ωMEGA", E},  // outside Windows-1252: Unicode upper case
  };
  for (const TCase& c : cases) {
    TVal a(Str(), c.A), b(Str(), c.B), wa(Wide(), c.A), wb(Wide(), c.B);
    EXPECT_EQ(Cmp(a, b), c.Expected) << c.A << " vs " << c.B;
    EXPECT_EQ(Cmp(wa, wb), c.Expected) << "wide " << c.A << " vs " << c.B;
  }
  // Asking by the empty name and by the engine's own name returns the same collation object.
  const TNmbCollation* engine = TNmbCollation::Get("");
  EXPECT_EQ(engine, TNmbCollation::Get("NIMBRADB"));
  EXPECT_EQ(engine->LocaleId(), 512);
  // Case sensitivity is not among the options, which matches the case-insensitive results above.
  EXPECT_EQ(engine->Options(), tcsLigatureSensitive | tcsAccentSensitive);
}

// The suffix pairs CI/CS and AI/AS set case and accent sensitivity. Plain language or locale names
// are also accepted, and Swedish and German order ö differently.
TEST(NmbTypeCompare, LocaleCollations) {
  struct TCase {
    const char* Collation;
    const char *A, *B;
    int Expected;
  };
  const TCase cases[] = {
      {"German_CI_AI", "Ä", "a", E},
      {"German_CI_AS", "Ä", "a", G},
      {"German_CI_AS", "Müller", "MÜLLER", E},
      {"German_CS_AS", "müller", "Müller", L},
      {"German_CS_AI", "Müller", "Muller", E},
      {"German_CS_AI", "müller", "Muller", L},
      {"German_CS_AI", "muller", "Muller", L},
      {"Swedish", "ö", "z", G},  // Swedish sorts ö after z
      {"German", "ö", "z", L},
      {"de_DE", "ö", "z", L},
      {"English (United States)", "apple", "Banana", L},
  };
  for (const TCase& c : cases) {
    TVal a(Str(c.Collation), c.A), b(Str(c.Collation), c.B), wa(Wide(c.Collation), c.A);
    EXPECT_EQ(Cmp(a, b), c.Expected) << c.Collation << ": " << c.A << " vs " << c.B;
    // A wide value is compared against a narrow one of the same collation, so mixed string kinds
    // must follow the same rules.
    EXPECT_EQ(Cmp(wa, b), c.Expected) << c.Collation << ": wide " << c.A << " vs " << c.B;
  }
  const TNmbCollation* german = TNmbCollation::Get("German_CS_AI");
  EXPECT_EQ(german->LocaleId(), 1031);
  // German_CS_AI carries only the case-sensitive option, matching its cases, where accents are
  // ignored and lower case sorts first.
  EXPECT_EQ(german->Options(), tcsCaseSensitive);
  // An unknown collation throws engine error 138, and the message quotes the requested name.
  try {
    TNmbCollation::Get("Klingon_CI");
    FAIL();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 138);
    EXPECT_STREQ(e.what(), "Collation \"Klingon_CI\" does not exist");
  }
}

// Against MUELLER, the prefix Mül compares ü with U as the same base letter, then finds l above E,
// so the prefix is greater whatever its trailing zero.
TEST(NmbTypeCompare, PatternPrefixAndLike) {
  // A text ending in a zero character matches every text it begins.
  const std::string pattern = std::string("Mül") + '\0';
  TVal prefix(Str(), pattern), full(Str(), "MUELLER"), other(Str(), "Mülheim");
  EXPECT_EQ(Cmp(prefix, other), E);
  EXPECT_EQ(Cmp(other, prefix), E);
  EXPECT_EQ(Cmp(prefix, full), G);

  // The type is cast to the string type to call Matches. The pattern is UTF-16, and the escape
  // defaults to 0 for the cases that use none.
  auto like = [](const TNmbDataType* t, const char* value, std::u16string_view pattern, char16_t escape = 0) {
    TVal v(t, value);
    return static_cast<const TNmbStringType*>(t)->Matches(v.V, pattern, escape);
  };
  // Here % matches any run of characters and _ matches exactly one. Case follows the collation, so
  // a lower-case m matches.
  EXPECT_TRUE(like(Str(), "Müller", u"m%R"));
  EXPECT_TRUE(like(Str(), "Müller", u"M_ller"));
  EXPECT_FALSE(like(Str(), "Müller", u"Mu%"));  // accent-sensitive
  EXPECT_TRUE(like(Str("German_CI_AI"), "Müller", u"Mu%"));
  // With ! as the escape, !% matches only a literal percent sign.
  EXPECT_TRUE(like(Str(), "50%", u"50!%", u'!'));
  EXPECT_FALSE(like(Str(), "500", u"50!%", u'!'));
  EXPECT_TRUE(like(Wide(), "abcabc", u"%b%c"));
  // The pattern must match the whole text, so a pattern ending in b fails on a text ending in c.
  EXPECT_FALSE(like(Wide(), "abc", u"%b"));
}

// A refusal may come as either an engine error or a conversion error. The loop catches both and
// records them as "!".
TEST(NmbTypeCompare, Conversions) {
  struct TCase {
    const TNmbDataType* (*From)();
    const char* Text;
    const TNmbDataType* (*To)();
    const char* Expected;  // "!" for a refused conversion
  };
  const TCase cases[] = {
      {I16, "42", Flt, "42"},
      {Flt, "2.5", I64, "3"},
      {Flt, "1e300", I16, "!"},
      {Str, "123", LInt, "123"},
      {Str, "12x", LInt, "!"},
      {Str, "29.02.2024", Date, "29.02.2024"},
      {Str, "31.02.2024", Date, "!"},
      {Stamp, "29.02.2024_13:14", Date, "29.02.2024"},
      {Stamp, "29.02.2024_13:14", Time, "13:14:00.000"},
      {Date, "29.02.2024", Stamp, "29.02.2024_00:00:00.000"},
      {Time, "13:14", Stamp, "01.01.0001_13:14:00.000"},
      {Date, "29.02.2024", Str, "29.02.2024"},
      {Flt, "0.1", Wide, "0.1"},
      {Wide, "Grüße", Str, "Grüße"},
      {Str, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", Guid, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
  };
  for (const TCase& c : cases) {
    TVal src(c.From(), c.Text);
    TNmbDataValue dst;
    std::string got;
    try {
      TNmbDataType::Convert(src.V, src.Type, dst, c.To());
      got = c.To()->ConvertToString(dst);
    } catch (const ENmbEngine&) {
      got = "!";
    } catch (const ENmbConvertError&) {
      got = "!";
    }
    EXPECT_EQ(got, c.Expected) << c.Text << " -> " << c.To()->SqlName();
  }
  EXPECT_TRUE(TNmbDataType::CanConvert(I16(), Str()));
  // A date does not convert to an integer, even though integers can be added to dates.
  EXPECT_FALSE(TNmbDataType::CanConvert(Date(), I16()));
  EXPECT_FALSE(TNmbDataType::CanConvert(Guid(), Date()));
  // The null type converts to any type, here a GUID.
  EXPECT_TRUE(TNmbDataType::CanConvert(TNmbDataType::GetNullType(), Guid()));
  // NULL converts to NULL.
  TVal null(I16(), std::nullopt);
  TNmbDataValue dst;
  TNmbDataType::Convert(null.V, null.Type, dst, Str());
  EXPECT_TRUE(Str()->IsNull(dst));
}

// Each case checks the result type chosen for the operator and the value computed into it.
TEST(NmbTypeCompare, ResultTypesAndArithmetic) {
  struct TCase {
    const TNmbDataType* (*A)();
    const char* TextA;
    TNmbDataBinaryOperator Op;
    const TNmbDataType* (*B)();
    const char* TextB;
    int ResultCode;
    const char* Result;
  };
  const TCase cases[] = {
      {I16, "30000", dboPlus, I16, "30000", nmbInt64, "60000"},
      {I16, "7", dboDivide, I16, "2", nmbFloat, "3.5"},
      {I64, "7", dboDiv, I16, "2", nmbInt64, "3"},
      {I64, "-7", dboMod, I16, "2", nmbInt64, "-1"},
      {I64, "2", dboMultiply, Flt, "0.25", nmbFloat, "0.5"},
      {Str, "ab", dboPlus, Wide, "Ω", nmbWideString, "abΩ"},
      {Date, "28.02.2024", dboPlus, I16, "2", nmbDate, "01.03.2024"},
      {Date, "01.03.2024", dboMinus, I16, "1", nmbDate, "29.02.2024"},
      {Date, "01.03.2024", dboPlus, Flt, "0.5", nmbDateTime, "01.03.2024_12:00:00.000"},
      {Stamp, "31.12.2024_18:00", dboPlus, Flt, "0.25", nmbDateTime, "01.01.2025_00:00:00.000"},
      {Stamp, "01.01.2025_06:00", dboMinus, Flt, "0.5", nmbDateTime, "31.12.2024_18:00:00.000"},
      {Date, "01.03.2024", dboMinus, Date, "01.02.2024", nmbLongInt, "29"},
      {Stamp, "02.01.2024_12:00", dboMinus, Date, "01.01.2024", nmbFloat, "1.5"},
      {Time, "12:00", dboMinus, Time, "06:00", nmbFloat, "0.25"},
      {Time, "12:00", dboPlus, I16, "1500", nmbTime, "12:00:01.500"},
  };
  for (const TCase& c : cases) {
    TVal a(c.A(), c.TextA), b(c.B(), c.TextB);
    const TNmbDataType* rt = a.Type->GetResultDataTypeWith(c.Op, b.Type);
    ASSERT_NE(rt, nullptr) << c.TextA << " op " << c.TextB;
    EXPECT_EQ(rt->ColumnType(), c.ResultCode) << c.TextA << " op " << c.TextB;
    TNmbDataValue r;
    a.Type->CalculateWith(c.Op, a.V, b.Type, b.V, rt, r);
    EXPECT_EQ(rt->ConvertToString(r), c.Result) << c.TextA << " op " << c.TextB;
  }
  // No result type: the operator does not apply.
  EXPECT_EQ(Date()->GetResultDataTypeWith(dboMultiply, I16()), nullptr);
  EXPECT_EQ(Guid()->GetResultDataTypeWith(dboPlus, Guid()), nullptr);
  // The lookup depends on operand order: a date plus an integer works, but an integer plus a date
  // does not.
  EXPECT_EQ(I16()->GetResultDataTypeWith(dboPlus, Date()), nullptr);

  // Overflow and division by zero are engine errors; NULL gives NULL.
  auto code = [](const TNmbDataType* (*ta)(), const char* x, TNmbDataBinaryOperator op, const TNmbDataType* (*tb)(),
                 const char* y) {
    TVal a(ta(), x), b(tb(), y);
    TNmbDataValue r;
    try {
      a.Type->CalculateWith(op, a.V, b.Type, b.V, a.Type->GetResultDataTypeWith(op, b.Type), r);
    } catch (const ENmbEngine& e) {
      return static_cast<int>(e.Code());
    }
    return 0;
  };
  // Int64 overflow and a date beyond 31.12.9999 give the same code, 43.
  EXPECT_EQ(code(I64, "9223372036854775807", dboPlus, I16, "1"), 43);
  EXPECT_EQ(code(I64, "5", dboDiv, I16, "0"), 178);
  // Division by zero gives code 178 for both integer div and float division.
  EXPECT_EQ(code(Flt, "5", dboDivide, Flt, "0"), 178);
  EXPECT_EQ(code(Date, "31.12.9999", dboPlus, I16, "1"), 43);
  TVal a(I16(), "5"), null(I16(), std::nullopt);
  TNmbDataValue r;
  const TNmbDataType* rt = I16()->GetResultDataTypeWith(dboPlus, I16());
  // A NULL operand makes the sum NULL instead of throwing.
  I16()->CalculateWith(dboPlus, a.V, I16(), null.V, rt, r);
  EXPECT_TRUE(rt->IsNull(r));
  // Unary minus.
  const TNmbDataType* neg = I16()->GetResultDataType(duoMinus);
  I16()->CalculateWith(duoMinus, a.V, neg, r);
  EXPECT_EQ(neg->GetInteger(r), -5);
}

TEST(NmbTypeCompare, SuperTypes) {
  // The common type of Byte and Int16 is the same Int16 object, compared by pointer.
  EXPECT_EQ(I16()->GetSuperType(TNmbDataType::GetDataType(nmbByte, false, 6)), I16());
  EXPECT_EQ(I16()->GetSuperType(Flt())->ColumnType(), nmbFloat);
  // A link combined with Int16 widens to the long integer type.
  EXPECT_EQ(TNmbDataType::GetDataType(nmbLink, false, 6)->GetSuperType(I16()), LInt());
  const TNmbDataType* t2 = TNmbDataType::GetDateTimeType(nmbTime, false, 6, 2);
  EXPECT_EQ(t2->GetSuperType(Time()), Time());
  EXPECT_EQ(Date()->GetSuperType(Date()), Date());
  // Date combined with a precision-2 time gives a timestamp of precision 4. It is nullable because
  // the Date side is, even though t2 is not.
  const TNmbDataType* mix = Date()->GetSuperType(t2);
  EXPECT_EQ(mix->ColumnType(), nmbDateTime);
  // Precision is read through the date-time type, so the cast is needed.
  EXPECT_EQ(static_cast<const TNmbDateTimeType*>(mix)->Precision(), 4);
  EXPECT_TRUE(mix->Nullable());
  EXPECT_EQ(Str()->GetSuperType(Wide())->ColumnType(), nmbWideString);
  // A string and a GUID have no common type, so nullptr is returned.
  EXPECT_EQ(Str()->GetSuperType(Guid()), nullptr);
}
