// Identifier rules for columns, tables, indexes and constraints.
//
// Names are UTF-8 in memory. Rules apply per character (code point), and
// lengths count the UTF-16 units in which names are stored.
#pragma once

#include <string>
#include <string_view>

#include "NmbIndexFile.h"  // TNmbIndexKind

namespace nmb {

// The longest column, index, key and constraint name, in UTF-16 units.
constexpr int kNmbMaxIdentifierLength = 40;

// Number of UTF-16 units of a UTF-8 text; -1 when it is not valid UTF-8.
int NmbUtf16Length(std::string_view utf8);

// Column names: 1 to 40 units, every character from U+0020 to U+00FF; at
// levels 1 to 3 a letter (A-Z, a-z, Ä Ö Ü ä ö ü ß) first and then letters,
// digits, "-", "_" or "@".
bool NmbIsValidColumnName(std::string_view name, int level);

// Table names: levels 1 to 3 a letter (A-Z, a-z, Ä Ö Ü ä ö ü) first, then
// letters, digits, "-", "_" or "ß", 1 to 40 units (names beginning with "~"
// are temporary tables and exempt); levels 4 to 6 any non-empty file name
// without extension and without a path delimiter.
bool NmbIsValidTableName(std::string_view name, int level);

// Classifies an index name at a table level: system indexes of record ids
// and link columns are tikAdl, of keys and foreign keys tikConstraint.
TNmbIndexKind NmbClassifyIndexName(std::string_view name, int level);
// Removes an extension ".ind" or ".nmbi" (ignoring case).
std::string NmbStripIndexExtension(std::string_view name);
// Whether a user index may be created under `name` (else engine code 176).
bool NmbIsValidUserIndexName(std::string_view name, int level);

}  // namespace nmb
