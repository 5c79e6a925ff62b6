// The column map of a restructuring or a copy between tables: which source
// column feeds which target column.
//
// Layout (kept as it is exchanged with the catalog): `Size` pairs, at most
// 1000; FieldNos[0..999] hold the source column numbers and
// FieldNos[1000..1999] the target column numbers, both 1-based. Pair i is
// FieldNos[i] with FieldNos[1000 + i].
#pragma once

#include <cstdint>

namespace nmb {

struct TNmbTransferVector {
  static constexpr int kMaxPairs = 1000;

  uint16_t Size = 0;
  int16_t FieldNos[2 * kMaxPairs] = {};

  // Appends the pair (source, target); false, and nothing changed, when the
  // map is full.
  bool AddPair(int16_t source, int16_t target) {
    if (Size >= kMaxPairs) return false;
    FieldNos[Size] = source;
    FieldNos[kMaxPairs + Size] = target;
    ++Size;
    return true;
  }
  // REQUIRES: 0 <= i < Size.
  int16_t SourceOf(int i) const { return FieldNos[i]; }
  int16_t TargetOf(int i) const { return FieldNos[kMaxPairs + i]; }
  // The source column that feeds `target`, or 0 when none does.
  int16_t SourceFor(int16_t target) const {
    for (int i = 0; i < Size; ++i)
      if (TargetOf(i) == target) return SourceOf(i);
    return 0;
  }
};

}  // namespace nmb
