// Failures of value handling.
//
// Two classes travel out of the type objects, as the rest of the engine
// expects: a text that is no valid value of its type raises ENmbConvertError
// (callers such as the parser or the parameter binding re-raise it under
// their own code); a range, NULL, length or type violation, or a damaged
// stored value, raises ENmbEngine with its engine code.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "NmbError.h"

namespace nmb {

// Engine codes raised by the value layer.
enum TNmbTypeErrorCode : int16_t {
  nmbErrValueOutOfRange = 43,  // "The value is outside the allowed range: \"%s\""
  nmbErrTypeMismatch = 44,     // "Type mismatch: %s"
  nmbErrNotANumber = 46,       // "\"%s\" is not a valid number"
  nmbErrNoNullValues = 47,     // "\"%s\" does not accept NULL values"
  nmbErrRangeExceeded = 81,    // "Value %s of type %s exceeds the allowed range from %s to %s"
  nmbErrText = 135,            // "%s"
  nmbErrInvalidDate = 137,     // "\"%s\" is not a valid date"
  nmbErrNoCollation = 138,     // "Collation \"%s\" does not exist"
  nmbErrInvalidTime = 140,     // "\"%s\" is not a valid time"
  nmbErrInvalidTimeStamp = 158,
  nmbErrDivisionByZero = 178,  // "Division by zero"
  nmbErrStringLength = 189,    // "String type has a length of %d, ..."
};

// A text that does not spell a value of the target type. Code() names the
// engine code closest to the failure (date 137, time 140, time stamp 158,
// number 46, anything else 44) for callers that record it.
class ENmbConvertError : public std::runtime_error {
 public:
  ENmbConvertError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// "Type mismatch: <from>-><to>".
[[noreturn]] void NmbRaiseTypeMismatch(std::string_view from, std::string_view to);
// A stored value that cannot be what a writer put there: a length beyond its
// field, a month 13, an ordinal above the item count. `what` describes it.
[[noreturn]] void NmbRaiseDamagedValue(const std::string& what);

}  // namespace nmb
