// Column values of a record image as text, for the catalog's own tables
// (check reports, computed system tables) and for copying records between
// tables of different layouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "NmbBaseTable.h"

namespace nmb {

// Whether a column type keeps its value in the memo or blob file.
bool NmbIsBlobColumn(int columnType);

// `text` with every byte that starts no valid UTF-8 sequence replaced by
// its Windows-1252 character: the one rule for text given as bytes.
std::string NmbValidUtf8(std::string_view text);

// Raises ENmbEngine when `text` holds a byte a memo cannot keep (0 or 26,
// which end a memo's text), naming the column.
void NmbCheckMemoText(const std::string& columnName, std::string_view text);

// The value of column `c` (0-based) of `record` as text; none for NULL.
// Memo and blob values are read through the table: a WideMemo value as
// UTF-8, a Blob value without its 2-byte format code.
std::optional<std::string> NmbGetFieldText(TNmbBaseTable& table, const uint8_t* record, int c);

// Sets column `c` of `record` from text (none: NULL). Memo and blob values
// go into `blobs`, to be written with the record, as the field layer writes
// them (a WideMemo value as UTF-16, a Blob value after its column's format
// code). Raises ENmbEngine when the text does not convert or a memo cannot
// hold it.
void NmbSetFieldText(TNmbBaseTable& table, uint8_t* record, int c, const std::optional<std::string>& text,
                     TNmbPendingBlobs& blobs);

}  // namespace nmb
