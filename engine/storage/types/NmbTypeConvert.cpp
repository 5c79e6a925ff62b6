// Conversions between types: which pairs convert, and how.
//
// The target type does the work (ConvertFrom); a NULL source gives NULL.
// Text sources go through the target's text conversion, so a text that is no
// value of the target raises ENmbConvertError; any type converts to text by
// its canonical text form.
#include <cmath>

#include "NmbTypeDateTime.h"
#include "NmbTypeKinds.h"
#include "NmbTypeMisc.h"
#include "NmbTypeString.h"
#include "NmbTypes.h"

namespace nmb {

// A NULL-kind source converts to any target. Otherwise the target's kind decides which source
// kinds it accepts: relations accept only relations, and text accepts every kind except relations
// and unknown kinds.
bool TNmbDataType::CanConvertFrom(const TNmbDataType* from) const {
  TNmbTypeKind f = NmbTypeKind(from->ColumnType());
  if (f == tkNull) return true;
  switch (NmbTypeKind(FColumnType)) {
    case tkNull:
      return true;
    case tkText:
      return f != tkRelation && f != tkUnknown;
    case tkInteger:
      return f == tkInteger || f == tkBoolean || f == tkFloat || f == tkEnum || f == tkText || f == tkChar;
    case tkBoolean:
      return f == tkInteger || f == tkBoolean || f == tkFloat || f == tkText;
    case tkFloat:
      return f == tkInteger || f == tkBoolean || f == tkFloat || f == tkEnum || f == tkText;
    case tkDate:
      return f == tkDate || f == tkDateTime || f == tkText;
    case tkTime:
      return f == tkTime || f == tkDateTime || f == tkText;
    case tkDateTime:
      return f == tkDate || f == tkTime || f == tkDateTime || f == tkText;
    case tkChar:
      return f == tkChar || f == tkText;
    case tkEnum:
      return f == tkEnum || f == tkInteger || f == tkText;
    case tkGuid:
      return f == tkGuid || f == tkText;
    case tkBlob:
      return f == tkBlob || f == tkText;
    case tkRelation:
      return f == tkRelation;
    default:
      return false;
  }
}

// Only the NULL type converts outward on its own; for every other pair, the target's
// CanConvertFrom decides.
bool TNmbDataType::CanConvertTo(const TNmbDataType* to) const { return FColumnType == nmbNullType; }

bool TNmbDataType::CanConvert(const TNmbDataType* from, const TNmbDataType* to) {
  return to->CanConvertFrom(from) || from->CanConvertTo(to);
}

void TNmbDataType::Convert(const TNmbDataValue& src, const TNmbDataType* srcType, TNmbDataValue& dst,
                           const TNmbDataType* dstType) {
  // The target is tried first, so the source's ConvertTo runs only for pairs the target rejects.
  if (dstType->CanConvertFrom(srcType))
    dstType->ConvertFrom(dst, src, srcType);
  else if (srcType->CanConvertTo(dstType))
    srcType->ConvertTo(src, dst, dstType);
  else
    NmbRaiseTypeMismatch(srcType->SqlName(), dstType->SqlName());
}

void TNmbDataType::ConvertTo(const TNmbDataValue& src, TNmbDataValue& dst, const TNmbDataType* dstType) const {
  // A NULL-typed source or a NULL value gives NULL in the target's own form, without checking
  // whether the pair converts.
  if (FColumnType == nmbNullType || IsNull(src)) {
    dstType->SetNull(dst);
    return;
  }
  if (!dstType->CanConvertFrom(this)) NmbRaiseTypeMismatch(SqlName(), dstType->SqlName());
  dstType->ConvertFrom(dst, src, this);
}

void TNmbDataType::ConvertFrom(TNmbDataValue& dst, const TNmbDataValue& src, const TNmbDataType* srcType) const {
  // The pair is checked before the NULL test, so an unconvertible pair raises a mismatch even for
  // a NULL value.
  if (!CanConvertFrom(srcType)) NmbRaiseTypeMismatch(srcType->SqlName(), SqlName());
  if (srcType->IsNull(src)) {
    SetNull(dst);
    return;
  }
  TNmbTypeKind f = NmbTypeKind(srcType->ColumnType());
  bool textSource = f == tkText || f == tkChar;
  switch (NmbTypeKind(FColumnType)) {
    case tkNull:
      SetNull(dst);
      return;
    case tkText:
      // Wide text to wide text keeps the UTF-16 units. Text, Char and Blob sources pass their text
      // through, and any other kind goes through the source's ConvertToString.
      if (f == tkText && NmbIsWideText(srcType->ColumnType()) && NmbIsWideText(FColumnType))
        SetWideString(dst, srcType->GetWideString(src));
      else if (textSource || f == tkBlob)
        SetAnsiString(dst, srcType->GetAnsiString(src));
      else
        SetAnsiString(dst, srcType->ConvertToString(src));
      return;
    case tkInteger:
    case tkBoolean:
      // Text is parsed by the target. A Float source goes through SetDouble, so the target's
      // setter decides what happens to a fraction; other kinds go through integers.
      if (textSource)
        ConvertFromString(dst, srcType->GetAnsiString(src));
      else if (f == tkFloat)
        SetDouble(dst, srcType->GetDouble(src));
      else
        SetInteger(dst, srcType->GetInteger(src));
      return;
    case tkFloat:
      if (textSource)
        ConvertFromString(dst, srcType->GetAnsiString(src));
      else
        SetDouble(dst, srcType->GetDouble(src));
      return;
    case tkDate:
      if (textSource)
        ConvertFromString(dst, srcType->GetAnsiString(src));
      else
        SetDate(dst, srcType->GetDate(src));
      return;
    case tkTime:
      if (textSource)
        ConvertFromString(dst, srcType->GetAnsiString(src));
      else
        SetTime(dst, srcType->GetTime(src));
      return;
    case tkDateTime:
      if (textSource) {
        ConvertFromString(dst, srcType->GetAnsiString(src));
      } else if (f == tkTime) {
        // A time alone lies on 0001-01-01.
        int64_t ticks = srcType->GetTime(src);
        // The time must lie within one day. A negative time, or one of 24 hours or more, raises
        // out-of-range instead of moving to another date.
        if (ticks < 0 || ticks >= kNmbTicksPerDay)
          throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {srcType->ConvertToString(src)});
        // Ticks are truncated to whole milliseconds, the unit of a time stamp's time half.
        SetTimeStamp(dst, {kNmbPackedDateMin, static_cast<int32_t>(ticks / kNmbTicksPerMilli)});
      } else {
        // Date and DateTime sources are both read through the source's GetTimeStamp.
        SetTimeStamp(dst, srcType->GetTimeStamp(src));
      }
      return;
    case tkChar:
      // CanConvertFrom lets only Char and text reach here, and both give their text.
      SetAnsiString(dst, srcType->GetAnsiString(src));
      return;
    case tkEnum:
      // Enum to enum goes by item name, not by number, so two enums with the same numbers but
      // different names do not map onto each other.
      if (f == tkEnum)
        ConvertFromString(dst, srcType->ConvertToString(src));  // by item name
      else if (textSource)
        ConvertFromString(dst, srcType->GetAnsiString(src));
      else
        SetInteger(dst, srcType->GetInteger(src));
      return;
    case tkGuid:
      if (textSource)
        ConvertFromString(dst, srcType->GetAnsiString(src));
      else
        SetGuid(dst, srcType->GetGuid(src));
      return;
    case tkBlob:
      if (f == tkBlob) {
        // Blob to Blob copies the bytes; a text source stores its text.
        std::vector<uint8_t> bytes = srcType->GetBytes(src);
        SetBytes(dst, bytes);
      } else {
        SetAnsiString(dst, srcType->GetAnsiString(src));
      }
      return;
    case tkRelation:
      // A relation passes its object through as it is.
      SetObject(dst, srcType->GetObject(src));
      return;
    default:
      // A kind that reaches here raises a type mismatch.
      NmbRaiseTypeMismatch(srcType->SqlName(), SqlName());
  }
}

}  // namespace nmb
