// Numeric types: the integer-like codes (Int16, Byte, Boolean, RecordId,
// Link, LongInt, Int64) and Float.
#pragma once

#include "NmbTypes.h"

namespace nmb {

// Base of the numeric types; numeric values compare and convert as numbers.
class TNmbNumericType : public TNmbDataType {
 protected:
  using TNmbDataType::TNmbDataType;
};

// Int16 (2), Byte (4), Boolean (5), RecordId (9), Link (10), LongInt (16) and
// Int64 (20). Values are held as 64-bit integers and range-checked on write
// against the type's minimum and maximum. Boolean stores any non-zero value
// as 1; Link stores NULL as record id 0.
class TNmbIntegerType : public TNmbNumericType {
 public:
  TNmbIntegerType(int code, int level, bool nullable);

  int64_t GetDataSize() const override;
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  void GetDefault(TNmbDataValue& v) const override;
  void GetMaximum(TNmbDataValue& v) const override;
  void GetMinimum(TNmbDataValue& v) const override;
  bool CanCompareTo(const TNmbDataType* other) const override;
  int64_t MinValue() const;
  int64_t MaxValue() const;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override;
  void DoSetInteger(TNmbDataValue& v, int64_t x) const override;
  int64_t DoGetInteger(const TNmbDataValue& v) const override;
  void DoSetDouble(TNmbDataValue& v, double x) const override;
  double DoGetDouble(const TNmbDataValue& v) const override;
  int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;

 private:
  int Width() const;
};

// Float (3): an IEEE double with precision 15 and a display scale (decimal
// places, default 2). Two values are equal when they agree to 15 digits.
class TNmbFloatType : public TNmbNumericType {
 public:
  static constexpr int kPrecision = 15;

  TNmbFloatType(int level, bool nullable, int scale);

  int Precision() const { return kPrecision; }
  int Scale() const { return FScale; }
  int64_t GetDataSize() const override;
  std::unique_ptr<TNmbDataType> Create(int level, bool nullable) const override;
  void GetDefault(TNmbDataValue& v) const override;
  void GetMaximum(TNmbDataValue& v) const override;
  void GetMinimum(TNmbDataValue& v) const override;
  bool CanCompareTo(const TNmbDataType* other) const override;
  std::string Key() const override;

 protected:
  void DecodeValue(std::span<const uint8_t> bytes, TNmbDataValue& out) const override;
  void EncodeValue(const TNmbDataValue& v, std::span<uint8_t> bytes) const override;
  void DoSetInteger(TNmbDataValue& v, int64_t x) const override;
  int64_t DoGetInteger(const TNmbDataValue& v) const override;
  void DoSetDouble(TNmbDataValue& v, double x) const override;
  double DoGetDouble(const TNmbDataValue& v) const override;
  int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;

 private:
  int16_t FScale;
};

// Text of a double in general format with 15 significant digits and "." as
// decimal point ("1.5", "1E20", "1.5E-5").
std::string NmbFloatToText(double d);
// Parses a decimal floating-point text ("." as decimal point, optional
// exponent); nullopt for anything else, including NaN, infinities and
// values beyond the double range.
std::optional<double> NmbParseFloat(std::string_view text);
// Parses a decimal 64-bit integer with an optional sign; nullopt otherwise.
std::optional<int64_t> NmbParseInt64(std::string_view text);
// The equality rule of Float: |a|+|b| <= 1e-15 or |a-b|/(|a|+|b|) <= 1e-15.
int NmbCompareDoubles(double a, double b);

}  // namespace nmb
