// Conversion between a table's schema (column definitions, keys, check
// constraints, foreign keys) and the stored schema its data file writes and
// reads (NmbSchemaBlock.h in the storage layer, which knows nothing of the
// definition classes).
#pragma once

#include <string>

#include "NmbDefinitions.h"
#include "NmbSchemaBlock.h"

namespace nmb {

// The stored form of `schema`. `tableFileName` is the table's own file name;
// a Link or Relation column linked to that file (with ".nmbt" or ".dat") is
// stored without the extension.
TNmbStoredSchema NmbToStoredSchema(const TNmbTableSchema& schema, int32_t capacity = 10000000,
                                   const std::string& tableFileName = {});

// Fills `out` (a schema of the file's level, empty) from a stored schema;
// 0, or a negated engine code recorded in `err` when a column's definition
// does not give its stored size or type (134).
int16_t NmbFromStoredSchema(TNmbLastError& err, const TNmbStoredSchema& stored, TNmbTableSchema& out);

}  // namespace nmb
