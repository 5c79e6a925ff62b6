// Names the SQL parser recognises by position rather than as keywords: the
// SQL type names, the built-in function names and the data functions that a
// query may call, plus the spellings of the comparison operators.
//
// Type and function names are ordinary identifiers to the lexer; the parser
// looks them up, case-insensitively, where a type or a call may stand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "NmbTypeCodes.h"

namespace nmb {

// The SQL types a column definition or CAST can name.
enum TNmbSqlType : uint8_t {
  sqlNone,
  sqlInteger,
  sqlSmallInt,
  sqlByte,
  sqlDouble,
  sqlChar,
  sqlVarChar,
  sqlTime,
  sqlDate,
  sqlTimeStamp,
  sqlBoolean,
  sqlAutoInc,
  sqlLongVarChar,
  sqlLongVarBinary,
  sqlWChar,
  sqlVarWChar,
  sqlLongVarWChar,
  sqlBigInt,
  sqlLink,
  sqlRelation,
  sqlEnum,
  sqlGuid,
};

// Built-in SQL functions. The EXTRACT parts and the TRIM directions have
// their own identifiers; the expression layer gives each its meaning.
enum TFunctionId : uint8_t {
  sftAbs,
  sftAvg,
  sftCast,
  sftCeiling,
  sftChar_Length,
  sftChr,
  sftCount,
  sftCurrent_Date,
  sftCurrent_Time,
  sftCurrent_Timestamp,
  sftCurrentRecordId,
  sftDigitStr,
  sftExchange,
  sftExp,
  sftExtract,
  sftFillStr,
  sftFirst,
  sftFloor,
  sftFrac,
  sftInt,
  sftLast,
  sftLen,
  sftLog,
  sftLower,
  sftTrimLeading,
  sftMax,
  sftMin,
  sftNTimes,
  sftRandom,
  sftRealVal,
  sftRound,
  sftTrimTrailing,
  sftSqrt,
  sftStr,
  sftSum,
  sftSubString,
  sftTrim,
  sftUpper,
  sftExtractYear,
  sftExtractMonth,
  sftExtractDay,
  sftExtractWeekday,
  sftExtractWeekdayName,
  sftExtractWeek,
  sftExtractHour,
  sftExtractMinute,
  sftExtractSecond,
  sftExtractMillisecond,
};

// Comparison operators of a boolean factor.
enum TNmbComparisonOperator : uint8_t {
  tcoNone,
  tcoIsNull,
  tcoIsNotNull,
  tcoEqual,
  tcoEqualNull,
  tcoUnequal,
  tcoLess,
  tcoLessOrEqual,
  tcoGreater,
  tcoGreaterOrEqual,
  tcoIn,
  tcoBetween,
  tcoLike,
  tcoHas,
  tcoContains,
  tcoFullTextRank,
  tcoExists,
};

// One entry of the built-in function table. Min/Max are -1 for the
// functions with their own syntax (CAST, EXTRACT, SUBSTRING, TRIM,
// CURRENTRECORDID).
struct TNmbSqlFunctionDef {
  const char* Name;
  TFunctionId Id;
  int8_t MinArgs;
  int8_t MaxArgs;
};

// A data function callable from SQL: its name, argument count range, the
// column types its arguments are converted to and its result type.
struct TNmbDataFunctionDef {
  const char* Name;
  int8_t MinArgs;
  int8_t MaxArgs;
  TNmbColumnType ArgTypes[7];
  TNmbColumnType ResultType;
};

// The type named `name` (any case); false when it names none.
bool NmbFindSqlType(std::string_view name, TNmbSqlType& type);
// The first type name of the table that has `type` (sqlDouble gives DECIMAL);
// empty for sqlNone.
std::string GetSqlTypeName(TNmbSqlType type);
// The column type code of `type`; nmbNullType for sqlNone.
TNmbColumnType GetNmbType(TNmbSqlType type);

// The built-in function named `name` (any case), or null.
const TNmbSqlFunctionDef* NmbFindSqlFunction(std::string_view name);
// The position of `id` in the built-in function table, or -1.
int FindFunction(TFunctionId id);
// The name of a built-in function id (EXTRACT parts as EXTRACT(YEAR) ...).
std::string NmbSqlFunctionName(TFunctionId id);

// The EXTRACT part named `name` (any case): sftExtractYear ...; false for none.
bool NmbFindExtractPart(std::string_view name, TFunctionId& id);

// The data function named `name` (any case), or null.
const TNmbDataFunctionDef* NmbFindDataFunction(std::string_view name);

// The SQL spelling of a comparison operator; empty for tcoNone, tcoEqualNull,
// tcoIn and tcoExists.
std::string FindComparisonString(TNmbComparisonOperator op);

// ASCII case-insensitive equality.
bool NmbSqlSameText(std::string_view a, std::string_view b);

}  // namespace nmb
