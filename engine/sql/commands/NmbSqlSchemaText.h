// The SQL statements that would make a table again: the reverse of
// NmbSqlDdl. One CREATE TABLE with the columns, keys, checks and foreign
// keys of the schema, then one CREATE [UNIQUE] INDEX per user index. Every
// statement ends with ";" on its last line, so the texts can be fed to a
// shell that ends statements with ";" at the end of a line.
//
// The table options written are LEVEL (when not 6) and COLLATE (when the
// table has a collation); the encryption method and the key are never
// written. System indexes (those a key, the record-id column, a link column
// or a foreign key implies, and temporary ones) are left out: making the
// table makes them again.
//
// What the statements cannot express is refused with code 187 naming it,
// instead of being written as something else: a Char column, a Memo or
// WideMemo column with its own collation, a value computed once on append,
// a link column with the special flag, a procedure-language calculation or
// check, a foreign-key action other than NO ACTION and CASCADE, and an
// expression index. A stored SQL text that no longer parses gives the
// parser's error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NmbSqlDdl.h"

namespace nmb {

class TNmbLastError;

// The statements for table `tableName`: "CREATE TABLE ...;" first, then the
// user indexes in the order given. 0, or the negated code recorded in `err`
// (and `out` left empty).
int16_t NmbSqlSchemaText(TNmbLastError& err, const std::string& tableName, const TNmbTableSchema& schema,
                         const std::vector<TNmbIndexDefinition>& indexes, std::vector<std::string>& out);

// The same statements one at a time; they raise ENmbEngine.
std::string NmbSqlCreateTableText(const std::string& tableName, const TNmbTableSchema& schema);
std::string NmbSqlCreateIndexText(const std::string& tableName, const TNmbTableSchema& schema,
                                  const TNmbIndexDefinition& index);

}  // namespace nmb
