// Column values of a record image as text, for the catalog's own tables
// (check reports, computed system tables) and for copying records between
// tables of different layouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NmbBaseTable.h"

namespace nmb {

// Whether a column type keeps its value in the memo or blob file.
bool NmbIsBlobColumn(int columnType);

// The value of column `c` (0-based) of `record` as text; none for NULL.
// Memo and blob values are read through the table.
std::optional<std::string> NmbGetFieldText(TNmbBaseTable& table, const uint8_t* record, int c);

// Sets column `c` of `record` from text (none: NULL). Memo and blob values
// go into `blobs`, to be written with the record. Raises ENmbEngine when the
// text does not convert.
void NmbSetFieldText(TNmbBaseTable& table, uint8_t* record, int c, const std::optional<std::string>& text,
                     TNmbPendingBlobs& blobs);

}  // namespace nmb
