// A column map between two tables: pair i takes source column
// FieldNos[i] (1-based) to target column FieldNos[1000 + i]. Restructuring
// and record copying use it to say which old column feeds which new one.
#pragma once

#include <cstdint>

namespace nmb {

constexpr int kNmbMaxTransferPairs = 1000;

struct TNmbTransferVector {
  uint16_t Size = 0;
  int16_t FieldNos[2 * kNmbMaxTransferPairs] = {};

  // Appends a pair; false when the map is full.
  bool AddPair(int16_t source, int16_t target) {
    if (Size >= kNmbMaxTransferPairs) return false;
    FieldNos[Size] = source;
    FieldNos[kNmbMaxTransferPairs + Size] = target;
    ++Size;
    return true;
  }
  int16_t Source(int i) const { return FieldNos[i]; }
  int16_t Target(int i) const { return FieldNos[kNmbMaxTransferPairs + i]; }
};

}  // namespace nmb
