// Shared by the cursor's source files: the API result codes its operations
// give and the helper that turns a recorded failure into an exception.
#pragma once

#include <cstdint>

#include "NmbError.h"

namespace nmb::cursor {

constexpr int32_t kApiUnknownColumn = -10;  // "Unknown table column"
constexpr int32_t kApiNoRecord = -11;       // "The record does not exist"
constexpr int32_t kApiInvalidAccess = -15;  // "Invalid access"
constexpr int32_t kApiNoIndex = -16;        // "The index does not exist"
constexpr int32_t kApiBadRelation = -17;
constexpr int32_t kApiBadIndexDef = -18;   // "Invalid index definition"
constexpr int32_t kApiNotHere = -19;       // "Function can not be called in this context"
constexpr int32_t kApiCannotDelete = -20;  // "Cannot delete record"
constexpr int32_t kApiCannotWrite = -25;   // "Could not write record to table"
constexpr int32_t kApiNotNow = -31;        // "Table access not possible at this time"
constexpr int32_t kApiBadCondition = -44;  // "Search-condition is invalid"
constexpr int32_t kApiNotEditing = -57;    // "Record is not in edit mode"
constexpr int32_t kApiReadError = -201;    // "Error while reading from table"

constexpr int kErrNoSuitableIndex = 6;  // "No suitable index found for \"%s\""
constexpr int kErrDifferentDatabases = 16;
constexpr int kErrInvalidParameter = 49;  // "Parameter \"%s\" has an invalid value"
constexpr int kErrCanceled = 114;         // "Operation canceled"

// A negated code (already recorded) becomes an exception that records
// nothing more; other values pass.
inline int64_t Must(int64_t rc) {
  if (rc < 0) throw ENmbEngine::AlreadyRecorded();
  return rc;
}

}  // namespace nmb::cursor
