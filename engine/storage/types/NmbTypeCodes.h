// Column type codes: the 16-bit code of every column, parameter, variable
// and expression result type. Codes 14 and 15 are unused.
#pragma once

#include <cstdint>

namespace nmb {

enum TNmbColumnType : int16_t {
  nmbNullType = -1,  // type of the NULL literal
  nmbChar = 0,
  nmbString = 1,
  nmbInt16 = 2,
  nmbFloat = 3,
  nmbByte = 4,
  nmbBoolean = 5,
  nmbDate = 6,
  nmbMemo = 7,
  nmbEnum = 8,
  nmbRecordId = 9,
  nmbLink = 10,
  nmbBlob = 11,
  nmbRelation = 12,
  nmbTime = 13,
  nmbLongInt = 16,
  nmbDateTime = 17,
  nmbWideString = 18,
  nmbWideMemo = 19,
  nmbInt64 = 20,
  nmbGuid = 21,
};

}  // namespace nmb
