// Text forms of values, calendar arithmetic and display formats.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "NmbTypeDateTime.h"
#include "NmbTypeDates.h"
#include "NmbTypeMisc.h"
#include "NmbTypeNumeric.h"
#include "NmbTypes.h"

using namespace nmb;

namespace {

// The canonical text after reading `text`, or "!<code> <message>" for the
// failure it raised ("!C" conversion error, "!E" engine error).
std::string Read(const TNmbDataType* t, std::string_view text) {
  // Each read starts from a fresh holder and, on success, writes the value back out as text, which
  // is how normalisation such as "1.2.29" becoming "01.02.2029" shows up in the tables.
  TNmbDataValue v;
  try {
    t->ConvertFromString(v, text);
  } catch (const ENmbConvertError& e) {
    // The prefix tells the two exception types apart, so a table row fixes both code and message:
    // a SmallInt range failure is "!E81" while bad digits are "!C46".
    return "!C" + std::to_string(e.Code()) + " " + e.what();
  } catch (const ENmbEngine& e) {
    return "!E" + std::to_string(e.Code()) + " " + e.what();
  }
  return t->ConvertToString(v);
}

// All three are nullable level-6 types; Time asks for precision 4, which is why its texts carry
// milliseconds such as "24:00:00.000".
const TNmbDataType* Date() { return TNmbDataType::GetDataType(nmbDate, true, 6); }
const TNmbDataType* Time() { return TNmbDataType::GetDateTimeType(nmbTime, true, 6, 4); }
const TNmbDataType* Stamp() { return TNmbDataType::GetDataType(nmbDateTime, true, 6); }

struct TTextCase {
  // A function pointer, so the table can name the getters directly; the captureless lambdas in the
  // Numbers test convert to it as well.
  const TNmbDataType* (*Type)();
  const char* Text;
  const char* Expected;
};

}  // namespace

TEST(NmbTypeText, DatesTimesAndTimeStamps) {
  // The rows pin the parsing rules. A two-digit year below 30 lands in the 2000s and 30 or above
  // in the 1900s, while a four-digit "0029" stays year 29. "2/1/2024" is read month first.
  // 24:00:00 is accepted only without a fraction. A fraction counts milliseconds, so ".5" reads as
  // 5 ms. A time stamp with only a date gets midnight, one with only a time gets 01.01.0001, and
  // 24:00 rolls into the next day.
  const TTextCase cases[] = {
      {Date, "29.02.2024", "29.02.2024"},
      {Date, "29.02.2023", "!C137 \"29.02.2023\" is not a valid date"},
      {Date, "31.02.2025", "!C137 \"31.02.2025\" is not a valid date"},
      {Date, "31.04.2025", "!C137 \"31.04.2025\" is not a valid date"},
      {Date, "31.05.2025", "31.05.2025"},
      {Date, "29.02.1900", "!C137 \"29.02.1900\" is not a valid date"},
      {Date, "29.02.2000", "29.02.2000"},
      {Date, "1.2.29", "01.02.2029"},
      {Date, "1.2.30", "01.02.1930"},
      {Date, "1.2.0029", "01.02.0029"},
      {Date, "2/1/2024", "01.02.2024"},
      {Date, "2024-02-01", "01.02.2024"},
      {Date, "13.13.2020", "!C137 \"13.13.2020\" is not a valid date"},
      {Date, "0.1.2020", "!C137 \"0.1.2020\" is not a valid date"},
      {Date, "1.1.10000", "!C137 \"1.1.10000\" is not a valid date"},
      {Date, "1.1.2020x", "!C137 \"1.1.2020x\" is not a valid date"},
      {Date, "123456.1.2020", "!C137 \"123456.1.2020\" is not a valid date"},
      {Date, "1.1", "!C137 \"1.1\" is not a valid date"},
      {Date, "", "!C137 \"\" is not a valid date"},
      {Date, "1.1.2020-", "!C137 \"1.1.2020-\" is not a valid date"},
      {Time, "24:00:00", "24:00:00.000"},
      {Time, "24:00:01", "!C140 \"24:00:01\" is not a valid time"},
      {Time, "24:00:00.000", "!C140 \"24:00:00.000\" is not a valid time"},
      {Time, "12:30 AM", "00:30:00.000"},
      {Time, "12:30 pm", "12:30:00.000"},
      {Time, "1:05:09 PM", "13:05:09.000"},
      {Time, "13:00 PM", "!C140 \"13:00 PM\" is not a valid time"},
      {Time, "0:10 AM", "!C140 \"0:10 AM\" is not a valid time"},
      {Time, "10:00:00.5", "10:00:00.005"},
      {Time, "10:00:00.1000", "!C140 \"10:00:00.1000\" is not a valid time"},
      {Time, "10:60", "!C140 \"10:60\" is not a valid time"},
      {Time, "7", "07:00:00.000"},
      {Time, "7:", "!C140 \"7:\" is not a valid time"},
      {Time, "12:30  AM", "!C140 \"12:30  AM\" is not a valid time"},
      {Stamp, "31.12.2024_23:59:59.999", "31.12.2024_23:59:59.999"},
      {Stamp, "31.12.2024 12:30 PM", "31.12.2024_12:30:00.000"},
      {Stamp, "31.12.2024", "31.12.2024_00:00:00.000"},
      {Stamp, "12:30", "01.01.0001_12:30:00.000"},
      {Stamp, "31.12.2024_24:00:00", "01.01.2025_00:00:00.000"},
      {Stamp, "_12:30", "!C158 \"_12:30\" is not a valid time stamp"},
      {Stamp, "31.12.2024_", "!C158 \"31.12.2024_\" is not a valid time stamp"},
      {Stamp, "31.13.2024_10:00", "!C158 \"31.13.2024_10:00\" is not a valid time stamp"},
  };
  // Streaming the input text names the failing row, since every row is checked on this one line.
  for (const TTextCase& c : cases) EXPECT_EQ(Read(c.Type(), c.Text), c.Expected) << c.Text;

  // The precision decides the text of a time.
  TNmbDataValue v;
  Time()->ConvertFromString(v, "09:08:07.654");
  int64_t ticks = Time()->GetTime(v);
  // Ticks are 100-ns units: 9:08:07 is 32887 s, which gives 328870000000 ticks, and 654 ms adds
  // 6540000, for 328876540000.
  EXPECT_EQ(ticks, ((9 * 60 + 8) * 60 + 7) * 10000000LL + 654 * 10000LL);
  const char* expected[] = {"09", "09:08", "09:08:07", "09:08:07.654"};
  // Precision 1 shows hours only, and each step up adds minutes, seconds and then milliseconds.
  for (int p = 1; p <= 4; ++p) EXPECT_EQ(NmbTimeToText(ticks, p), expected[p - 1]);
  // -600000000 ticks is minus 60 s, so at minute precision the sign stands in front of "00:01".
  EXPECT_EQ(NmbTimeToText(-600000000, 2), "-00:01");
}

TEST(NmbTypeText, Numbers) {
  auto i16 = [] { return TNmbDataType::GetDataType(nmbInt16, true, 6); };
  auto byte = [] { return TNmbDataType::GetDataType(nmbByte, true, 6); };
  auto i64 = [] { return TNmbDataType::GetDataType(nmbInt64, true, 6); };
  auto boolean = [] { return TNmbDataType::GetDataType(nmbBoolean, true, 6); };
  // The cast fixes the lambda's return type to the base pointer that TTextCase::Type expects.
  auto flt = [] { return static_cast<const TNmbDataType*>(TNmbDataType::GetFloatType(true, 6)); };
  // Integers out of range fail with engine code 81 after parsing, while malformed text fails with
  // conversion code 46. Boolean text accepts only the words, not "1". Floats print with an
  // uppercase E and switch to exponent form below 0.0001. They keep 15 significant digits, so
  // 123456789012345678 becomes 1.23456789012346E17. NaN, infinities, overflow and a decimal comma
  // are refused.
  const TTextCase cases[] = {
      {i16, "-32768", "-32768"},
      {i16, "+12", "12"},
      {i16, "70000", "!E81 Value 70000 of type SmallInt exceeds the allowed range from -32768 to 32767"},
      {byte, "-1", "!E81 Value -1 of type Byte exceeds the allowed range from 0 to 255"},
      {i64, "99999999999999999999",
       "!E81 Value 99999999999999999999 of type BigInt exceeds the allowed range from -9223372036854775808 to "
       "9223372036854775807"},
      {i64, "12a", "!C46 \"12a\" is not a valid number"},
      {i64, "1.0", "!C46 \"1.0\" is not a valid number"},
      {i64, "", "!C46 \"\" is not a valid number"},
      {boolean, "FALSE", "False"},
      {boolean, "yes", "!E81 Value yes of type Boolean exceeds the allowed range from 0 to 1"},
      {boolean, "1", "!E81 Value 1 of type Boolean exceeds the allowed range from 0 to 1"},
      {flt, "1.5", "1.5"},
      {flt, "1e20", "1E20"},
      {flt, "0.0001", "0.0001"},
      {flt, "0.00001", "1E-5"},
      {flt, "123456789012345678", "1.23456789012346E17"},
      {flt, "-0", "0"},
      {flt, "1,5", "!C46 Invalid double: \"1,5\""},
      {flt, "NaN", "!C46 Invalid double: \"NaN\""},
      {flt, "inf", "!C46 Invalid double: \"inf\""},
      {flt, "1e999", "!C46 Invalid double: \"1e999\""},
      {flt, "1.2.3", "!C46 Invalid double: \"1.2.3\""},
  };
  for (const TTextCase& c : cases) EXPECT_EQ(Read(c.Type(), c.Text), c.Expected) << c.Text;

  // A failed conversion writes nothing.
  TNmbDataValue v;
  i16()->SetInteger(v, 11);
  // The text and the double 1e300 are both outside SmallInt's range, and the holder is not
  // written, so 11 survives both failures.
  EXPECT_ANY_THROW(i16()->ConvertFromString(v, "70000"));
  EXPECT_ANY_THROW(i16()->SetDouble(v, 1e300));
  EXPECT_EQ(i16()->GetInteger(v), 11);
  // Any non-zero integer written to a Boolean is true.
  boolean()->SetInteger(v, 5);
  EXPECT_EQ(boolean()->GetInteger(v), 1);
  // A double written to an integer is rounded; NaN is no value.
  i16()->SetDouble(v, 2.5);
  // 2.5 becomes 3 here, not the even 2.
  EXPECT_EQ(i16()->GetInteger(v), 3);
  EXPECT_ANY_THROW(flt()->SetDouble(v, std::numeric_limits<double>::quiet_NaN()));
}

TEST(NmbTypeText, CharEnumGuid) {
  // c6 is nullable at level 6, c1 not nullable at level 1. A Char takes text only if it maps to
  // one byte of the level's code page, so "Ω" fails at level 6 and "€" at level 1.
  const TNmbDataType* c6 = TNmbDataType::GetDataType(nmbChar, true, 6);
  const TNmbDataType* c1 = TNmbDataType::GetDataType(nmbChar, false, 1);
  const TNmbDataType* en = TNmbDataType::GetEnumType("red,green,blue", true, 6);
  const TNmbDataType* guid = TNmbDataType::GetDataType(nmbGuid, true, 6);
  EXPECT_EQ(Read(c6, "x"), "x");
  EXPECT_EQ(Read(c6, "xy"), "!C44 String too long");
  EXPECT_EQ(Read(c6, "é"), "é");  // one byte of Windows-1252
  EXPECT_EQ(Read(c6, "Ω"), "!C44 Type mismatch: \"Ω\"->CHAR(1)");
  EXPECT_EQ(Read(c1, "é"), "é");  // one byte of code page 437
  EXPECT_EQ(Read(c1, "€"), "!C44 Type mismatch: \"€\"->CHAR(1) NOT NULL");
  // No text: NULL where the type allows it, else the default.
  TNmbDataValue v;
  // std::nullopt stands for absent text, which is not the same as an empty string.
  c6->ConvertFromString(v, std::nullopt);
  EXPECT_TRUE(c6->IsNull(v));
  c1->ConvertFromString(v, std::nullopt);
  // The non-nullable c1 falls back to its default, a single space.
  EXPECT_EQ(c1->ConvertToString(v), " ");

  // Enum items match case-insensitively and print in their declared spelling.
  EXPECT_EQ(Read(en, "BLUE"), "blue");
  EXPECT_EQ(Read(en, "purple"), "!C44 \"purple\" is not a valid enumeration value for <enumeration>.");
  // A Guid needs its braces. Hex digits may be in either case and print in upper case, and a
  // non-hex G is refused just like missing braces.
  EXPECT_EQ(Read(guid, "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  EXPECT_EQ(Read(guid, "6F9619FF-8B86-D011-B42D-00C04FC964FF"), "!C44 Type mismatch: String->Guid");
  EXPECT_EQ(Read(guid, "{6F9619FF-8B86-D011-B42D-00C04FC964FG}"), "!C44 Type mismatch: String->Guid");
  // Enum ordinals outside the items are refused.
  try {
    // There are three items, so ordinal 4 lies beyond them and fails with the same code 81 as an
    // oversized integer.
    en->SetInteger(v, 4);
    FAIL();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 81);
  }
}

TEST(NmbTypeText, DayNumbers) {
  EXPECT_EQ(NmbPackDate(2024, 2, 29), 1036381);
  // Packed 0 maps to 0 in both counts, so it cannot collide with 1.1.0001, which is day 367 in one
  // numbering and day 1 in the other.
  EXPECT_EQ(NmbDayNumber(NmbPackDate(1, 1, 1)), 367);
  EXPECT_EQ(NmbDayNumber(0), 0);
  EXPECT_EQ(NmbTimeStampDays(NmbPackDate(1, 1, 1)), 1);
  EXPECT_EQ(NmbTimeStampDays(0), 0);
  // Every day of a few centuries maps back to its date, one day apart.
  int32_t prev = NmbDayNumber(NmbPackDate(1899, 12, 31));
  for (int year = 1900; year <= 2101; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= NmbDaysInMonth(year, month); ++day) {
        int32_t packed = NmbPackDate(year, month, day);
        int32_t n = NmbDayNumber(packed);
        // ASSERT stops at the first broken day instead of flooding the log over about 74000
        // iterations.
        ASSERT_EQ(n, prev + 1) << year << "-" << month << "-" << day;
        ASSERT_EQ(NmbDateFromDayNumber(n), packed);
        prev = n;
      }
    }
  }
  // 366 is one below the number of 1.1.0001, so a day number outside the calendar gives nullopt
  // rather than a date.
  EXPECT_EQ(NmbDateFromDayNumber(366), std::nullopt);
  EXPECT_EQ(NmbDateFromDayNumber(NmbDayNumber(NmbPackDate(9999, 12, 31)) + 1), std::nullopt);
  // The platform's floating date-time value counts from 1899-12-30.
  EXPECT_EQ(NmbTimeStampToDateTime({NmbPackDate(1899, 12, 30), 0}), 0.0);
  // 43200000 ms is 12 hours, half a day, and 1.1.2000 is 36526 days after 30.12.1899, giving
  // 36526.5.
  EXPECT_EQ(NmbTimeStampToDateTime({NmbPackDate(2000, 1, 1), 43200000}), 36526.5);
  // The reverse turns the quarter day 0.25 into 21600000 ms, six hours.
  EXPECT_EQ(NmbDateTimeToTimeStamp(36526.25), (TNmbTimeStamp{NmbPackDate(2000, 1, 1), 21600000}));
  // Milliseconds carry into the date; a negative remainder borrows a day.
  EXPECT_EQ(NmbAddMilliseconds({NmbPackDate(2024, 12, 31), 86399999}, 1), (TNmbTimeStamp{NmbPackDate(2025, 1, 1), 0}));
  // Borrowing from 1 March 2024 lands on 29 February because 2024 is a leap year.
  EXPECT_EQ(NmbAddMilliseconds({NmbPackDate(2024, 3, 1), 0}, -1), (TNmbTimeStamp{NmbPackDate(2024, 2, 29), 86399999}));
  // No day precedes 1.1.0001, so the borrow has nowhere to go and gives nullopt.
  EXPECT_EQ(NmbAddMilliseconds({NmbPackDate(1, 1, 1), 0}, -1), std::nullopt);
}

TEST(NmbTypeText, DisplayFormats) {
  int32_t d = NmbPackDate(2024, 2, 5);
  // 14:07:09.045 expressed in 100-ns ticks.
  int64_t t = (14LL * 3600 + 7 * 60 + 9) * 10000000 + 45 * 10000;
  struct TCase {
    int DateFormat, TimeFormat;
    const char *Date, *Time2, *Time4, *Stamp;
  };
  // Format 1 drops the day's leading zero, shortens the year and puts a comma before milliseconds.
  // Format 2 puts the month first and uses a 12-hour clock. Format 3 uses ISO order with a space
  // before the time.
  const TCase cases[] = {
      {0, 0, "05.02.2024", "14:07", "14:07:09.045", "05.02.2024_14:07:09.045"},
      {1, 1, "5.02.24", "14:07", "14:07:09,045", "5.02.24 14:07:09,045"},
      {2, 2, "2/5/24", "2:07 pm", "2:07:09.045 pm", "2/5/24 2:07:09.045 pm"},
      {3, 3, "2024-02-05", "14:07", "14:07:09.045", "2024-02-05 14:07:09.045"},
  };
  for (const TCase& c : cases) {
    // The display formats are process-wide state, which is why the test sets format 0 again at its
    // end.
    NmbSetDisplayFormats(c.DateFormat, c.TimeFormat);
    EXPECT_EQ(NmbDisplayDate(d), c.Date);
    EXPECT_EQ(NmbDisplayTime(t, 2), c.Time2);
    EXPECT_EQ(NmbDisplayTime(t, 4), c.Time4);
    // Dividing ticks by 10000 gives milliseconds: 50829045 for 14:07:09.045.
    EXPECT_EQ(NmbDisplayTimeStamp({d, static_cast<int32_t>(t / 10000)}, 4), c.Stamp);
    // Packed 0 displays as empty in every format.
    EXPECT_EQ(NmbDisplayDate(0), "");
  }
  NmbSetDisplayFormats(2, 2);
  // Midnight at hour precision on the 12-hour clock reads "12 am", not "0 am".
  EXPECT_EQ(NmbDisplayTime(0, 1), "12 am");
  // The system's formats come from the locale; they show the year at least.
  NmbSetDisplayFormats(-1, -1);
  // Locale output varies, so the checks look only for the year's last digits and the minutes.
  EXPECT_NE(NmbDisplayDate(d).find("24"), std::string::npos);
  EXPECT_NE(NmbDisplayTime(t, 3).find("07"), std::string::npos);
  // Format 0 is set again so that later tests see the default texts.
  NmbSetDisplayFormats(0, 0);
}
