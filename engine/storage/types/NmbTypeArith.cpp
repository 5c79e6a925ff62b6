// Common types and arithmetic.
//
// Numbers: integer operands compute in Int64 (overflow raises 43), "/" and
// any Float operand in Float; DIV is integer division, MOD the remainder.
// Texts: "+" concatenates. Dates and times:
//   Date, Time, DateTime  +/- integer   -> the left type (days; Time: milliseconds)
//   Date, DateTime        +/- Float     -> DateTime (days with fraction)
//   Time                  +/- Float     -> Time (days with fraction)
//   Date                  -   Date      -> LongInt (days)
//   Date, DateTime        -   Date, DateTime -> Float (days)
//   Time                  -   Time      -> Float (days)
// A NULL operand gives NULL.
#include <cmath>
#include <limits>

#include "NmbTypeDateTime.h"
#include "NmbTypeDates.h"
#include "NmbTypeKinds.h"
#include "NmbTypeNumeric.h"
#include "NmbTypeString.h"
#include "NmbTypes.h"

namespace nmb {

namespace {

// Rank of a numeric type: a type converts without loss to every higher rank.
int NumericRank(int code) {
  // Maps each numeric code to a rank, and GetSuperType picks the operand with the higher rank.
  // RecordId, Link and LongInt share rank 3. Any non-numeric code gives -1, which keeps the
  // numeric branch from being taken. For example, Byte against Int64 gives ranks 1 and 4, so Int64
  // wins.
  switch (code) {
    case nmbBoolean:
      return 0;
    case nmbByte:
      return 1;
    case nmbInt16:
      return 2;
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
      return 3;
    case nmbInt64:
      return 4;
    case nmbFloat:
      return 5;
    default:
      return -1;
  }
}

// Only integer and float kinds count here. Text, dates and times go through the separate branches
// of the callers.
bool IsArithmeticNumber(int code) {
  TNmbTypeKind k = NmbTypeKind(code);
  return k == tkInteger || k == tkFloat;
}

// Any type that is not a TNmbDateTimeType counts as precision 4. So a Date combined with a
// DateTime of precision 2 gives precision 4 through the std::max in GetSuperType.
int Precision(const TNmbDataType* t) {
  auto* dt = dynamic_cast<const TNmbDateTimeType*>(t);
  return dt ? dt->Precision() : 4;
}

// Length of a text type for concatenation; Char counts 1.
int64_t TextLength(const TNmbDataType* t) {
  // Relies on every non-string text operand being a single character.
  auto* st = dynamic_cast<const TNmbStringType*>(t);
  return st ? st->MaxLength() : 1;
}

// Takes the collation from `like` when it is a string type. A length above the wide or narrow
// limit turns the result into the matching memo type with length 0.
const TNmbDataType* TextType(bool wide, bool nullable, int level, int64_t length, const TNmbDataType* like) {
  auto* st = dynamic_cast<const TNmbStringType*>(like);
  std::string collation = st ? st->CollationName() : std::string();
  int64_t limit = wide ? kNmbWideStringMaxLength : kNmbStringMaxLength;
  if (length > limit) return TNmbDataType::GetStringType(wide ? nmbWideMemo : nmbMemo, nullable, level, 0, collation);
  return TNmbDataType::GetStringType(wide ? nmbWideString : nmbString, nullable, level, static_cast<int32_t>(length),
                                     collation);
}

[[noreturn]] void Overflow(const std::string& what) { throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {what}); }
[[noreturn]] void DivisionByZero() { throw ENmbEngine::Fmt(nmbErrDivisionByZero, {}); }

// Overflow is detected with the compiler builtins instead of being checked after the fact.
// INT64_MIN with -1 is handled before the division: its remainder is 0, but its quotient does not
// fit in Int64. Any other operator, including "/", ends in the default branch and raises.
int64_t IntegerOp(TNmbDataBinaryOperator op, int64_t a, int64_t b) {
  int64_t r = 0;
  switch (op) {
    case dboPlus:
      if (__builtin_add_overflow(a, b, &r)) Overflow(std::to_string(a) + " + " + std::to_string(b));
      return r;
    case dboMinus:
      if (__builtin_sub_overflow(a, b, &r)) Overflow(std::to_string(a) + " - " + std::to_string(b));
      return r;
    case dboMultiply:
      if (__builtin_mul_overflow(a, b, &r)) Overflow(std::to_string(a) + " * " + std::to_string(b));
      return r;
    case dboDiv:
    case dboMod:
      if (b == 0) DivisionByZero();
      if (a == std::numeric_limits<int64_t>::min() && b == -1) {
        if (op == dboMod) return 0;
        Overflow(std::to_string(a) + " DIV -1");
      }
      return op == dboDiv ? a / b : a % b;
    default:
      Overflow("integer /");
  }
}

// Every division-like operator rejects a zero divisor before dividing. Any result that is not
// finite raises out-of-range, for example 1e308 * 10 giving infinity.
double FloatOp(TNmbDataBinaryOperator op, double a, double b) {
  double r = 0;
  switch (op) {
    case dboPlus:
      r = a + b;
      break;
    case dboMinus:
      r = a - b;
      break;
    case dboMultiply:
      r = a * b;
      break;
    case dboDivide:
      if (b == 0) DivisionByZero();
      r = a / b;
      break;
    case dboMod:
      if (b == 0) DivisionByZero();
      r = std::fmod(a, b);
      break;
    case dboDiv:
      if (b == 0) DivisionByZero();
      r = std::trunc(a / b);
      break;
  }
  if (!std::isfinite(r)) Overflow(NmbFloatToText(a) + " and " + NmbFloatToText(b));
  return r;
}

}  // namespace

// Returns the same object for identical types. A NULL-kind side takes the other side's type, made
// nullable, at this level.
const TNmbDataType* TNmbDataType::GetSuperType(const TNmbDataType* other) const {
  if (other == this) return this;
  bool nullable = FNullable || other->Nullable();
  TNmbTypeKind a = NmbTypeKind(FColumnType), b = NmbTypeKind(other->ColumnType());
  if (b == tkNull) return GetNullableType(true);
  if (a == tkNull) return other->GetNullableType(true)->GetLevelType(FLevel);
  int ra = NumericRank(FColumnType), rb = NumericRank(other->ColumnType());
  if (ra >= 0 && rb >= 0) {
    // Ties go to `this`. A Float winner keeps its own type object, changed only in nullability and
    // level.
    const TNmbDataType* higher = ra >= rb ? this : other;
    int code = higher->ColumnType();
    if (code == nmbRecordId || code == nmbLink) code = nmbLongInt;
    if (code == nmbFloat) return higher->GetNullableType(nullable)->GetLevelType(FLevel);
    return GetDataType(code, nullable, FLevel);
  }
  // Two Chars stay Char. Otherwise the result is wide if either side is wide. A memo on either
  // side forces the length to 2^40, which is above both limits, so TextType returns a memo.
  if ((a == tkText || a == tkChar) && (b == tkText || b == tkChar)) {
    if (a == tkChar && b == tkChar) return GetNullableType(nullable);
    bool wide = NmbIsWideText(FColumnType) || NmbIsWideText(other->ColumnType());
    bool memo = FColumnType == nmbMemo || FColumnType == nmbWideMemo || other->ColumnType() == nmbMemo ||
                other->ColumnType() == nmbWideMemo;
    int64_t len = std::max(TextLength(this), TextLength(other));
    return TextType(wide, nullable, FLevel, memo ? int64_t{1} << 40 : len, a == tkText ? this : other);
  }
  // The Time with the higher precision wins.
  if (a == tkTime && b == tkTime)
    return Precision(this) >= Precision(other) ? GetNullableType(nullable)
                                               : other->GetNullableType(nullable)->GetLevelType(FLevel);
  if (a == tkDate && b == tkDate) return GetNullableType(nullable);
  // Mixed Date, Time and DateTime operands meet in a DateTime of the larger precision.
  bool dateA = a == tkDate || a == tkTime || a == tkDateTime, dateB = b == tkDate || b == tkTime || b == tkDateTime;
  if (dateA && dateB)
    return GetDateTimeType(nmbDateTime, nullable, FLevel, std::max(Precision(this), Precision(other)));
  // These kinds only combine when their keys match; otherwise the result is null, meaning no
  // common type.
  if (a == b && (a == tkEnum || a == tkGuid || a == tkBlob || a == tkRelation) && Key() == other->Key())
    return GetNullableType(nullable);
  return nullptr;
}

// Integer negation widens to Int64, so an Int16 operand gives an Int64 result.
const TNmbDataType* TNmbDataType::GetResultDataType(TNmbDataUnaryOperator) const {
  TNmbTypeKind k = NmbTypeKind(FColumnType);
  if (k == tkInteger) return GetDataType(nmbInt64, FNullable, FLevel);
  if (k == tkFloat || k == tkTime || k == tkNull) return this;
  return nullptr;
}

// A NULL operand is typed as if the other operand met itself, then made nullable. For example,
// NULL + Int16 is typed like Int16 + Int16, which gives nullable Int64.
const TNmbDataType* TNmbDataType::GetResultDataTypeWith(TNmbDataBinaryOperator op, const TNmbDataType* other) const {
  bool nullable = FNullable || other->Nullable();
  TNmbTypeKind a = NmbTypeKind(FColumnType), b = NmbTypeKind(other->ColumnType());
  if (a == tkNull && b == tkNull) return this;
  if (a == tkNull) {
    const TNmbDataType* r = other->GetResultDataTypeWith(op, other);
    return r ? r->GetNullableType(true) : nullptr;
  }
  if (b == tkNull) {
    const TNmbDataType* r = GetResultDataTypeWith(op, this);
    return r ? r->GetNullableType(true) : nullptr;
  }
  bool plusMinus = op == dboPlus || op == dboMinus;
  if (IsArithmeticNumber(FColumnType) && IsArithmeticNumber(other->ColumnType())) {
    bool anyFloat = a == tkFloat || b == tkFloat;
    // DIV yields Int64 even for Float operands. CalculateWith then truncates the Float quotient.
    if (op == dboDiv) return GetDataType(nmbInt64, nullable, FLevel);
    if (op == dboDivide || anyFloat) return GetFloatType(nullable, FLevel);
    return GetDataType(nmbInt64, nullable, FLevel);
  }
  if (op == dboPlus && (a == tkText || a == tkChar) && (b == tkText || b == tkChar)) {
    bool wide = NmbIsWideText(FColumnType) || NmbIsWideText(other->ColumnType());
    // The concatenated length is the sum of both lengths, so two Strings of the largest length
    // become a memo.
    return TextType(wide, nullable, FLevel, TextLength(this) + TextLength(other), a == tkText ? this : other);
  }
  if (!plusMinus) return nullptr;
  bool dateLike = a == tkDate || a == tkTime || a == tkDateTime;
  // Adding or subtracting an integer keeps the left type. The integer counts days, or milliseconds
  // for Time.
  if (dateLike && b == tkInteger) return GetNullableType(nullable);
  if ((a == tkDate || a == tkDateTime) && b == tkFloat) return GetDateTimeType(nmbDateTime, nullable, FLevel, 4);
  if (a == tkTime && b == tkFloat) return GetNullableType(nullable);
  if (op == dboMinus) {
    if (a == tkDate && b == tkDate) return GetDataType(nmbLongInt, nullable, FLevel);
    if ((a == tkDate || a == tkDateTime) && (b == tkDate || b == tkDateTime)) return GetFloatType(nullable, FLevel);
    if (a == tkTime && b == tkTime) return GetFloatType(nullable, FLevel);
  }
  return nullptr;
}

// A NULL on either side gives a NULL of the result type before any value is read.
void TNmbDataType::CalculateWith(TNmbDataBinaryOperator op, const TNmbDataValue& self, const TNmbDataType* otherType,
                                 const TNmbDataValue& other, const TNmbDataType* resultType,
                                 TNmbDataValue& result) const {
  if (IsNull(self) || otherType->IsNull(other)) {
    resultType->SetNull(result);
    return;
  }
  TNmbTypeKind a = NmbTypeKind(FColumnType), b = NmbTypeKind(otherType->ColumnType());
  TNmbTypeKind r = NmbTypeKind(resultType->ColumnType());
  if (IsArithmeticNumber(FColumnType) && IsArithmeticNumber(otherType->ColumnType())) {
    // An integer result with a Float operand only comes from DIV. The quotient is range-checked
    // against 2^63 before the cast, because an out-of-range cast is undefined. For example, 7.5
    // DIV 2 gives trunc(3.75), which is 3.
    if (r == tkInteger) {
      if (a == tkFloat || b == tkFloat) {
        double q = FloatOp(op, GetDouble(self), otherType->GetDouble(other));
        if (q < -9.2233720368547758e18 || q >= 9.2233720368547758e18) Overflow(NmbFloatToText(q));
        resultType->SetInteger(result, static_cast<int64_t>(q));
      } else {
        resultType->SetInteger(result, IntegerOp(op, GetInteger(self), otherType->GetInteger(other)));
      }
    } else {
      resultType->SetDouble(result, FloatOp(op, GetDouble(self), otherType->GetDouble(other)));
    }
    return;
  }
  // The values are converted to the result's width, wide or narrow, before they are joined.
  if (r == tkText) {
    if (NmbIsWideText(resultType->ColumnType()))
      resultType->SetWideString(result, GetWideString(self) + otherType->GetWideString(other));
    else
      resultType->SetAnsiString(result, GetAnsiString(self) + otherType->GetAnsiString(other));
    return;
  }
  // Subtraction becomes addition of the negated amount.
  int sign = op == dboMinus ? -1 : 1;
  if ((op == dboPlus || op == dboMinus) && b == tkInteger) {
    int64_t n = otherType->GetInteger(other);
    if (a == tkTime) {
      // The integer counts milliseconds, scaled to ticks. Both the scaling and the sum are
      // overflow-checked.
      int64_t ticks = GetTime(self), delta = 0, sum = 0;
      if (__builtin_mul_overflow(n, sign * kNmbTicksPerMilli, &delta) || __builtin_add_overflow(ticks, delta, &sum))
        Overflow(ConvertToString(self));
      resultType->SetTime(result, sum);
      return;
    }
    if (a == tkDate || a == tkDateTime) {
      TNmbTimeStamp ts = GetTimeStamp(self);
      // The bound keeps the day arithmetic far from overflow. NmbDateFromDayNumber returning
      // nothing means the resulting date is out of range. The time of day is kept unchanged.
      if (n > 4000000 || n < -4000000) Overflow(ConvertToString(self));
      std::optional<int32_t> d = NmbDateFromDayNumber(NmbDayNumber(ts.Date) + sign * n);
      if (!d) Overflow(ConvertToString(self));
      resultType->SetTimeStamp(result, {*d, ts.Time});
      return;
    }
  }
  if ((op == dboPlus || op == dboMinus) && b == tkFloat) {
    // Fractional days are converted to ticks for Time and rounded to the nearest tick. The 9e18
    // limit stays below the Int64 maximum.
    double days = otherType->GetDouble(other) * sign;
    if (a == tkTime) {
      double ticks = static_cast<double>(GetTime(self)) + days * static_cast<double>(kNmbTicksPerDay);
      if (!std::isfinite(ticks) || std::fabs(ticks) > 9e18) Overflow(ConvertToString(self));
      resultType->SetTime(result, std::llround(ticks));
      return;
    }
    if (a == tkDate || a == tkDateTime) {
      // For dates the fraction becomes milliseconds. For example, 0.5 days is half of
      // kNmbMillisPerDay, and NmbAddMilliseconds carries it across midnight.
      double ms = days * kNmbMillisPerDay;
      if (!std::isfinite(ms) || std::fabs(ms) > 9e18) Overflow(ConvertToString(self));
      std::optional<TNmbTimeStamp> ts = NmbAddMilliseconds(GetTimeStamp(self), std::llround(ms));
      if (!ts) Overflow(ConvertToString(self));
      resultType->SetTimeStamp(result, *ts);
      return;
    }
  }
  if (op == dboMinus) {
    if ((a == tkDate || a == tkDateTime) && (b == tkDate || b == tkDateTime)) {
      TNmbTimeStamp x = GetTimeStamp(self), y = otherType->GetTimeStamp(other);
      // The whole days come from day numbers. A LongInt result only needs this value. A Float
      // result adds the time-of-day difference as a fraction, so 06:00 two days later minus
      // midnight gives 2.25.
      int64_t days = static_cast<int64_t>(NmbDayNumber(x.Date)) - NmbDayNumber(y.Date);
      if (r == tkInteger) {
        resultType->SetInteger(result, days);
      } else {
        double ms = static_cast<double>(x.Time) - static_cast<double>(y.Time);
        resultType->SetDouble(result, static_cast<double>(days) + ms / kNmbMillisPerDay);
      }
      return;
    }
    if (a == tkTime && b == tkTime) {
      // The tick difference is expressed in days.
      double diff = static_cast<double>(GetTime(self)) - static_cast<double>(otherType->GetTime(other));
      resultType->SetDouble(result, diff / static_cast<double>(kNmbTicksPerDay));
      return;
    }
  }
  // Any operator and kind combination not handled above raises a type mismatch.
  NmbRaiseTypeMismatch(SqlName(), otherType->SqlName());
}

// INT64_MIN has no Int64 negation, so it raises instead. A Time negates its tick count.
void TNmbDataType::CalculateWith(TNmbDataUnaryOperator, const TNmbDataValue& self, const TNmbDataType* resultType,
                                 TNmbDataValue& result) const {
  if (IsNull(self)) {
    resultType->SetNull(result);
    return;
  }
  switch (NmbTypeKind(FColumnType)) {
    case tkInteger: {
      int64_t x = GetInteger(self);
      if (x == std::numeric_limits<int64_t>::min()) Overflow("-" + std::to_string(x));
      resultType->SetInteger(result, -x);
      return;
    }
    case tkFloat:
      resultType->SetDouble(result, -GetDouble(self));
      return;
    case tkTime:
      resultType->SetTime(result, -GetTime(self));
      return;
    default:
      NmbRaiseTypeMismatch(SqlName(), "-");
  }
}

}  // namespace nmb
