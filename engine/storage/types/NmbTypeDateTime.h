// Date (6), Time (13) and DateTime (17).
//
// A Date value is a packed date (0 is NULL), a Time value a signed count of
// 100-ns units since midnight, a DateTime value a TNmbTimeStamp (both halves
// 0 is NULL). The precision (1 hours, 2 minutes, 3 seconds, 4 milliseconds)
// decides the text form and, for Time, the stored width: 2 bytes of minutes
// for precision 1-2, 4 bytes of milliseconds for 3-4; an 8-byte Time field
// holds 100-ns units.
#pragma once

#include "NmbTypes.h"

namespace nmb {

class TNmbDateTimeType : public TNmbDataType {
 public:
  TNmbDateTimeType(int code, int level, bool nullable, int precision);

  int Precision() const { return FPrecision; }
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
  void CheckFieldSize(size_t valueSize) const override;
  bool HasOneFieldSize() const override { return ColumnType() != nmbTime; }
  void DoSetTime(TNmbDataValue& v, int64_t x) const override;
  int64_t DoGetTime(const TNmbDataValue& v) const override;
  void DoSetDate(TNmbDataValue& v, int32_t x) const override;
  int32_t DoGetDate(const TNmbDataValue& v) const override;
  void DoSetTimeStamp(TNmbDataValue& v, TNmbTimeStamp x) const override;
  TNmbTimeStamp DoGetTimeStamp(const TNmbDataValue& v) const override;
  int DoCompare(const TNmbDataValue& self, const TNmbDataValue& other, const TNmbDataType* otherType) const override;
  std::string DoToString(const TNmbDataValue& v) const override;
  void DoFromString(TNmbDataValue& v, std::string_view text) const override;

 private:
  int16_t FPrecision;
};

// Compares two time stamps; a millisecond part outside 0..86399999 raises
// "Invalid time stamp in CompareTimeStamps".
int NmbCompareTimeStamps(TNmbTimeStamp a, TNmbTimeStamp b);

}  // namespace nmb
