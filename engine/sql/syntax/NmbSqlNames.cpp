/*
 * Maps the names the parser meets to SQL types, built-in function ids, EXTRACT parts and data
 * functions, and maps ids back to names. Lookups by name go through FindByName, which indexes a
 * table by upper-cased name on its first call and reuses that index afterwards. Lookups by id scan
 * a table in order, so where several names share one id the earliest entry's name is given. Case
 * folding touches only ASCII letters.
 */
#include "NmbSqlNames.h"

#include <iterator>
#include <string>
#include <unordered_map>

namespace nmb {

namespace {

// One spelling of a SQL type; DECIMAL, DOUBLE, FLOAT and REAL all map to sqlDouble.
struct TTypeName {
  const char* Name;
  TNmbSqlType Type;
};

// Sorted by name; the order also decides which name GetSqlTypeName gives.
const TTypeName kTypeNames[] = {
    {"AUTOINC", sqlAutoInc},
    {"BIGINT", sqlBigInt},
    {"BOOLEAN", sqlBoolean},
    {"BYTE", sqlByte},
    {"CHAR", sqlChar},
    {"DATE", sqlDate},
    {"DECIMAL", sqlDouble},
    {"DOUBLE", sqlDouble},
    {"ENUM", sqlEnum},
    {"FLOAT", sqlDouble},
    {"GUID", sqlGuid},
    {"INTEGER", sqlInteger},
    {"LINK", sqlLink},
    {"LONGVARBINARY", sqlLongVarBinary},
    {"LONGVARCHAR", sqlLongVarChar},
    {"LONGVARWCHAR", sqlLongVarWChar},
    {"REAL", sqlDouble},
    {"RELATION", sqlRelation},
    {"SMALLINT", sqlSmallInt},
    {"TIME", sqlTime},
    {"TIMESTAMP", sqlTimeStamp},
    {"VARCHAR", sqlVarChar},
    {"VARWCHAR", sqlVarWChar},
    {"WCHAR", sqlWChar},
};

// Built-in functions with their argument count range. Some ids have two names (LEN and LENGTH, NOW
// and CURRENT_TIME, TODAY and CURRENT_DATE), and the id-to-name direction gives the earlier one.
// The EXTRACT part ids have no entry here.
const TNmbSqlFunctionDef kFunctions[] = {
    {"ABS", sftAbs, 1, 1},
    {"AVG", sftAvg, 1, 1},
    {"CAST", sftCast, -1, -1},
    {"CEILING", sftCeiling, 1, 1},
    {"CHAR_LENGTH", sftChar_Length, 1, 1},
    {"CHR", sftChr, 1, 1},
    {"COUNT", sftCount, 1, 1},
    {"CURRENT_DATE", sftCurrent_Date, 0, 0},
    {"CURRENT_TIME", sftCurrent_Time, 0, 0},
    {"CURRENT_TIMESTAMP", sftCurrent_Timestamp, 0, 0},
    {"CURRENTRECORDID", sftCurrentRecordId, -1, -1},
    {"DIGITSTR", sftDigitStr, 1, 1},
    {"EXCHANGE", sftExchange, 3, 3},
    {"EXP", sftExp, 1, 1},
    {"EXTRACT", sftExtract, -1, -1},
    {"FILLSTR", sftFillStr, 3, 3},
    {"FIRST", sftFirst, 1, 1},
    {"FLOOR", sftFloor, 1, 1},
    {"FRAC", sftFrac, 1, 1},
    {"INT", sftInt, 1, 1},
    {"LAST", sftLast, 1, 1},
    {"LEN", sftLen, 1, 1},
    {"LENGTH", sftLen, 1, 1},
    {"LOG", sftLog, 1, 1},
    {"LOWER", sftLower, 1, 1},
    {"LTRIM", sftTrimLeading, 1, 2},
    {"MAX", sftMax, 1, 1},
    {"MIN", sftMin, 1, 1},
    {"NOW", sftCurrent_Time, 0, 0},
    {"NTIMES", sftNTimes, 2, 2},
    {"RANDOM", sftRandom, 1, 1},
    {"REALVAL", sftRealVal, 1, 1},
    {"ROUND", sftRound, 2, 2},
    {"RTRIM", sftTrimTrailing, 1, 1},
    {"SQRT", sftSqrt, 1, 1},
    {"STR", sftStr, 1, 6},
    {"SUM", sftSum, 1, 1},
    {"SUBSTRING", sftSubString, -1, -1},
    {"TODAY", sftCurrent_Date, 0, 0},
    {"TRIM", sftTrim, -1, -1},
    {"UPPER", sftUpper, 1, 1},
};

// Indexed by id minus sftExtractYear in both directions, so the order must stay that of
// sftExtractYear to sftExtractMillisecond, with one entry per id.
const char* const kExtractParts[] = {"YEAR", "MONTH", "DAY",    "WEEKDAY", "WEEKDAYNAME",
                                     "WEEK", "HOUR",  "MINUTE", "SECOND",  "MILLISECOND"};

// Fills the unused slots of the seven-entry ArgTypes arrays; only MakeDateTime uses all seven.
constexpr TNmbColumnType N = nmbNullType;  // no argument at this position
// A name such as FillStr may appear both here and in kFunctions; each lookup reads only its own
// table.
const TNmbDataFunctionDef kDataFunctions[] = {
    {"Sin", 1, 1, {nmbFloat, N, N, N, N, N, N}, nmbFloat},
    {"Cos", 1, 1, {nmbFloat, N, N, N, N, N, N}, nmbFloat},
    {"ArcTan", 1, 1, {nmbFloat, N, N, N, N, N, N}, nmbFloat},
    {"Ascii", 1, 1, {nmbWideString, N, N, N, N, N, N}, nmbLongInt},
    {"Pos", 2, 2, {nmbWideString, nmbWideString, N, N, N, N, N}, nmbLongInt},
    {"Scan", 2, 2, {nmbWideString, nmbWideString, N, N, N, N, N}, nmbLongInt},
    {"LeftStr", 2, 2, {nmbWideString, nmbLongInt, N, N, N, N, N}, nmbWideString},
    {"RightStr", 2, 2, {nmbWideString, nmbLongInt, N, N, N, N, N}, nmbWideString},
    {"FillStr", 2, 2, {nmbWideString, nmbLongInt, N, N, N, N, N}, nmbWideString},
    {"HexStr", 1, 2, {nmbLongInt, nmbInt64, N, N, N, N, N}, nmbWideString},
    {"Year", 1, 1, {nmbDate, N, N, N, N, N, N}, nmbInt16},
    {"Month", 1, 1, {nmbDate, N, N, N, N, N, N}, nmbByte},
    {"Week", 1, 1, {nmbDate, N, N, N, N, N, N}, nmbByte},
    {"Day", 1, 1, {nmbDate, N, N, N, N, N, N}, nmbByte},
    {"WeekDayNo", 1, 1, {nmbDate, N, N, N, N, N, N}, nmbByte},
    {"DayOfWeek", 1, 1, {nmbDate, N, N, N, N, N, N}, nmbString},
    {"Hour", 1, 1, {nmbDateTime, N, N, N, N, N, N}, nmbByte},
    {"Minute", 1, 1, {nmbDateTime, N, N, N, N, N, N}, nmbByte},
    {"Second", 1, 1, {nmbDateTime, N, N, N, N, N, N}, nmbByte},
    {"Millisecond", 1, 1, {nmbDateTime, N, N, N, N, N, N}, nmbInt16},
    {"CombineDateTime", 2, 2, {nmbDate, nmbTime, N, N, N, N, N}, nmbDateTime},
    {"MakeTime", 2, 4, {nmbByte, nmbByte, nmbByte, nmbInt16, N, N, N}, nmbTime},
    {"MakeDate", 3, 3, {nmbInt16, nmbByte, nmbByte, N, N, N, N}, nmbDate},
    {"MakeDateTime", 5, 7, {nmbInt16, nmbByte, nmbByte, nmbByte, nmbByte, nmbByte, nmbInt16}, nmbDateTime},
    {"TimeStr", 1, 2, {nmbTime, nmbByte, N, N, N, N, N}, nmbString},
    {"DateStr", 1, 1, {nmbDate, N, N, N, N, N, N}, nmbString},
    {"DateTimeStr", 1, 2, {nmbDateTime, nmbByte, N, N, N, N, N}, nmbString},
    {"NewGuid", 0, 0, {N, N, N, N, N, N, N}, nmbGuid},
};

// ASCII only: 'a' (97) becomes 'A' (65), while other bytes, including those of multi-byte UTF-8
// characters, pass unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string UpperText(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Upper(c);
  return r;
}

// The entry of `table` whose name is `name`, ignoring case: every name the
// parser reads is looked up here, so the table is indexed by upper-cased
// name once (the first of equal names wins, as a search in order would).
template <class T, size_t N>
const T* FindByName(const T (&table)[N], std::string_view name) {
  // The function-local static is built once per instantiation, that is per element type and table
  // length, not per table passed. A second table with the same T and N would therefore be looked
  // up in the first table's index. C++ makes this initialisation thread-safe.
  static const auto* index = [&] {
    auto* m = new std::unordered_map<std::string, const T*>();
    for (const T& e : table) m->emplace(UpperText(e.Name), &e);
    return m;
  }();
  // The queried name is folded the same way as the keys, so "avg" finds "AVG".
  auto it = index->find(UpperText(name));
  return it == index->end() ? nullptr : it->second;
}

}  // namespace

// Equal lengths are required first, so "abc" and "abcd" differ without any character being
// compared.
bool NmbSqlSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// `type` is left untouched when the name is unknown.
bool NmbFindSqlType(std::string_view name, TNmbSqlType& type) {
  const TTypeName* t = FindByName(kTypeNames, name);
  if (t) type = t->Type;
  return t != nullptr;
}

std::string GetSqlTypeName(TNmbSqlType type) {
  for (const TTypeName& t : kTypeNames) {
    if (t.Type == type) return t.Name;
  }
  return "";
}

// Every enumerator has a case, and the final return covers values outside the enumeration. CHAR
// and VARCHAR share nmbString, and WCHAR and VARWCHAR share nmbWideString.
TNmbColumnType GetNmbType(TNmbSqlType type) {
  switch (type) {
    case sqlNone:
      return nmbNullType;
    case sqlInteger:
      return nmbLongInt;
    case sqlSmallInt:
      return nmbInt16;
    case sqlByte:
      return nmbByte;
    case sqlDouble:
      return nmbFloat;
    case sqlChar:
    case sqlVarChar:
      return nmbString;
    case sqlTime:
      return nmbTime;
    case sqlDate:
      return nmbDate;
    case sqlTimeStamp:
      return nmbDateTime;
    case sqlBoolean:
      return nmbBoolean;
    case sqlAutoInc:
      return nmbRecordId;
    case sqlLongVarChar:
      return nmbMemo;
    case sqlLongVarBinary:
      return nmbBlob;
    case sqlWChar:
    case sqlVarWChar:
      return nmbWideString;
    case sqlLongVarWChar:
      return nmbWideMemo;
    case sqlBigInt:
      return nmbInt64;
    case sqlLink:
      return nmbLink;
    case sqlRelation:
      return nmbRelation;
    case sqlEnum:
      return nmbEnum;
    case sqlGuid:
      return nmbGuid;
  }
  return nmbNullType;
}

const TNmbSqlFunctionDef* NmbFindSqlFunction(std::string_view name) { return FindByName(kFunctions, name); }

// Linear scan returning the first position, so sftLen gives the position of LEN rather than
// LENGTH; EXTRACT part ids give -1.
int FindFunction(TFunctionId id) {
  for (size_t i = 0; i < std::size(kFunctions); ++i) {
    if (kFunctions[i].Id == id) return static_cast<int>(i);
  }
  return -1;
}

std::string NmbSqlFunctionName(TFunctionId id) {
  // EXTRACT part ids follow sftExtractYear, so the offset indexes kExtractParts: sftExtractHour is
  // 6 past it and gives "EXTRACT(HOUR)". The id must be a declared enumerator, or the index runs
  // past the array.
  if (id >= sftExtractYear) return std::string("EXTRACT(") + kExtractParts[id - sftExtractYear] + ")";
  if (id == sftTrim) return "TRIM";
  int i = FindFunction(id);
  return i < 0 ? "?" : kFunctions[i].Name;
}

// Compares the name with each part in turn; `id` is set from the matching position and left
// untouched when none matches.
bool NmbFindExtractPart(std::string_view name, TFunctionId& id) {
  for (size_t i = 0; i < std::size(kExtractParts); ++i) {
    if (NmbSqlSameText(name, kExtractParts[i])) {
      id = static_cast<TFunctionId>(sftExtractYear + i);
      return true;
    }
  }
  return false;
}

const TNmbDataFunctionDef* NmbFindDataFunction(std::string_view name) { return FindByName(kDataFunctions, name); }

std::string FindComparisonString(TNmbComparisonOperator op) {
  switch (op) {
    case tcoIsNull:
      return "IS NULL";
    case tcoIsNotNull:
      return "IS NOT NULL";
    case tcoEqual:
      return "=";
    case tcoUnequal:
      return "!=";
    case tcoLess:
      return "<";
    case tcoLessOrEqual:
      return "<=";
    case tcoGreater:
      return ">";
    case tcoGreaterOrEqual:
      return ">=";
    case tcoBetween:
      return "BETWEEN";
    case tcoLike:
      return "LIKE";
    case tcoHas:
      return "HAS";
    case tcoContains:
      return "CONTAINS";
    case tcoFullTextRank:
      return "FULL";
    default:
      return "";
  }
}

}  // namespace nmb
