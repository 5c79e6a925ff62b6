// Running statements that need no cursor: the data-definition statements
// (CREATE TABLE, CREATE [UNIQUE] INDEX, ALTER TABLE, DROP TABLE, DROP INDEX,
// UPDATE INDEX). Running a statement installs the SQL expression layer
// (NmbInstallSqlExpressions), so that the tables it writes enforce their
// checks and compute their columns. Queries and data manipulation come with the cursor layer;
// until then they are refused with an engine error that says so.
#pragma once

#include <cstdint>
#include <string>

namespace nmb {

class TNmbCatalog;
class TNmbServices;
class TNmbSqlCommand;

// Runs one parsed statement. The result is 0 or a positive count on
// success, a negative API result code on failure, with the reason recorded
// as the session's last engine error.
int32_t NmbSqlExecuteCommand(TNmbCatalog& catalog, TNmbServices& services, TNmbSqlCommand& command);

// Parses and runs every statement of `text` in order, stopping at the first
// failure; a syntax error gives -59 with the parser's message recorded.
int32_t NmbSqlExecuteText(TNmbCatalog& catalog, TNmbServices& services, const std::string& text);

// The SQL texts that make table `tableName` (open or not) again: one CREATE
// TABLE and one CREATE INDEX per user index, each ended by ";" and a line
// break. 0 or a negative API code with the reason recorded.
int32_t NmbSqlTableSchemaText(TNmbCatalog& catalog, TNmbServices& services, const std::string& tableName,
                              std::string& out);

}  // namespace nmb
