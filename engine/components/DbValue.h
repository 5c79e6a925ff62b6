// TVariant: the value a field, a parameter or a Locate key exchanges with
// the application.
//
// A variant holds nothing (null) or one value of a variant type. The type
// matters beyond the stored C++ value: a parameter is sent to the engine by
// it (a date-time as a date, a time or a time stamp; a byte array as raw
// bytes), and the unsigned integer types are accepted here but refused by
// the parameter binding. Texts are UTF-8 (varString) or UTF-16 (varOleStr);
// date-times are days since 1899-12-30 with the time as the fraction.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace nmb::components {

enum TVarType {
  varNull,
  varBoolean,
  varShortInt,  // 8-bit signed
  varByte,      // 8-bit unsigned
  varSmallint,  // 16-bit signed
  varInteger,   // 32-bit signed
  varInt64,
  varWord,      // 16-bit unsigned
  varLongWord,  // 32-bit unsigned
  varUInt64,
  varSingle,
  varDouble,
  varCurrency,
  varDate,
  varString,  // UTF-8 text
  varOleStr,  // UTF-16 text
  varBytes,   // a byte array
};

class TVariant {
 public:
  TVariant() = default;
  TVariant(bool v) : type_(varBoolean), value_(static_cast<int64_t>(v)) {}
  TVariant(int v) : type_(varInteger), value_(static_cast<int64_t>(v)) {}
  TVariant(int64_t v) : type_(varInt64), value_(v) {}
  TVariant(double v) : type_(varDouble), value_(v) {}
  TVariant(const char* v) : type_(varString), value_(std::string(v)) {}
  TVariant(std::string v) : type_(varString), value_(std::move(v)) {}
  TVariant(std::u16string v) : type_(varOleStr), value_(std::move(v)) {}

  // A value of an explicit variant type.
  static TVariant Integer(TVarType type, int64_t v);
  static TVariant Float(TVarType type, double v);
  static TVariant Date(double days);
  static TVariant Bytes(std::string bytes);

  TVarType Type() const { return type_; }
  bool IsNull() const { return type_ == varNull; }
  bool IsText() const { return type_ == varString || type_ == varOleStr; }
  bool IsInteger() const { return type_ >= varBoolean && type_ <= varUInt64; }
  bool IsFloat() const { return type_ >= varSingle && type_ <= varDate; }

  // Conversions; a text that is not a number raises EDatabaseError.
  int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;
  // The text form: numbers with "." as decimal point, booleans "True" and
  // "False", dates "dd.mm.yyyy", date-times "dd.mm.yyyy hh:nn:ss".
  std::string AsString() const&;
  // The same, taking the text of a string value instead of copying it.
  std::string AsString() &&;
  std::u16string AsWide() const;
  // The raw bytes of a text or byte array (UTF-8 for a UTF-16 text).
  const std::string& RawBytes() const;

  bool operator==(const TVariant& other) const = default;

 private:
  TVarType type_ = varNull;
  std::variant<std::monostate, int64_t, double, std::string, std::u16string> value_;
};

// Texts between UTF-8 and UTF-16.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

// A date-time value (days since 1899-12-30) split and joined.
struct TDateParts {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};
TDateParts DecodeDateTime(double value);
double EncodeDateTime(const TDateParts& parts);

}  // namespace nmb::components
