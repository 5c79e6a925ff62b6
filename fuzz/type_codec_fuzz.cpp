// Reads arbitrary bytes as a stored field of every column type and level,
// converts what it read to text and writes it back. Nothing may crash or
// read outside the field; damaged bytes must be refused with an engine error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "NmbError.h"
#include "NmbTypes.h"

using namespace nmb;

namespace {

const TNmbDataType* PickType(uint8_t code, uint8_t level, bool nullable, uint16_t length) {
  switch (code % 12) {
    case 0:
      return TNmbDataType::GetStringType(nmbString, nullable, level, 1 + length % 400);
    case 1:
      return TNmbDataType::GetStringType(nmbWideString, nullable, level, 1 + length % 200);
    case 2:
      return TNmbDataType::GetEnumType("alpha,beta,gamma", nullable, level);
    case 3:
      return TNmbDataType::GetDateTimeType(nmbTime, nullable, level, 1 + length % 4);
    case 4:
      return TNmbDataType::GetFloatType(nullable, level, length % 5);
    default: {
      static const int kPlain[] = {nmbChar,     nmbInt16, nmbByte, nmbBoolean, nmbDate,    nmbLongInt,
                                   nmbDateTime, nmbInt64, nmbGuid, nmbLink,    nmbRecordId};
      return TNmbDataType::GetDataType(kPlain[(code / 12 + length) % 11], nullable, level);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t level = 1 + data[1] % 6;
  const uint16_t length = static_cast<uint16_t>(data[2] | data[3] << 8);
  const TNmbDataType* type = nullptr;
  try {
    type = PickType(data[0], level, data[1] & 0x80, length);
  } catch (const ENmbEngine&) {
    return 0;
  }
  if (!type) return 0;
  // The field is exactly as wide as the type says; the rest of the input fills it.
  std::vector<uint8_t> field(static_cast<size_t>(type->GetDataSize()));
  for (size_t i = 0; i < field.size() && 4 + i < size; ++i) field[i] = data[4 + i];
  TNmbDataValue value;
  try {
    type->ReadField(std::span<const uint8_t>(field), value);
    std::string text = type->ConvertToString(value);
    std::vector<uint8_t> out(field.size());
    type->WriteField(value, std::span<uint8_t>(out));
    // The text form reads back (NULL has no text form).
    if (!type->IsNull(value)) {
      TNmbDataValue again;
      type->ConvertFromString(again, text);
    }
  } catch (const ENmbEngine&) {
    // Refused: the expected answer for damaged bytes.
  } catch (const ENmbConvertError&) {
    // A text form that does not read back: only for values no writer makes.
  }
  return 0;
}
