// Families of column types that convert, compare and calculate alike; used
// by the conversion and arithmetic rules of the type objects.
#pragma once

#include "NmbTypeCodes.h"

namespace nmb {

enum TNmbTypeKind {
  tkNull,
  tkInteger,  // Int16, Byte, RecordId, Link, LongInt, Int64
  tkBoolean,
  tkFloat,
  tkDate,
  tkTime,
  tkDateTime,
  tkChar,
  tkText,  // String, Memo, WideString, WideMemo
  tkEnum,
  tkGuid,
  tkBlob,
  tkRelation,
  tkUnknown,
};

constexpr TNmbTypeKind NmbTypeKind(int code) {
  switch (code) {
    case nmbNullType:
      return tkNull;
    case nmbInt16:
    case nmbByte:
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
    case nmbInt64:
      return tkInteger;
    case nmbBoolean:
      return tkBoolean;
    case nmbFloat:
      return tkFloat;
    case nmbDate:
      return tkDate;
    case nmbTime:
      return tkTime;
    case nmbDateTime:
      return tkDateTime;
    case nmbChar:
      return tkChar;
    case nmbString:
    case nmbMemo:
    case nmbWideString:
    case nmbWideMemo:
      return tkText;
    case nmbEnum:
      return tkEnum;
    case nmbGuid:
      return tkGuid;
    case nmbBlob:
      return tkBlob;
    case nmbRelation:
      return tkRelation;
    default:
      return tkUnknown;
  }
}

constexpr bool NmbIsWideText(int code) { return code == nmbWideString || code == nmbWideMemo; }

}  // namespace nmb
