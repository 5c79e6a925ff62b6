// Running SQL texts directly, for the shell and tools: a statement
// (TNmbStatement) without parameters is given the text, prepared and
// executed once. Running a statement installs the SQL expression layer
// (NmbInstallSqlExpressions), so that the tables it writes enforce their
// checks and compute their columns.
#pragma once

#include <cstdint>
#include <string>

namespace nmb {

class TNmbCatalog;
class TNmbServices;

// Parses every statement of `text`, prepares them all, then runs them in
// order, stopping at the first failure. The result is the sum of the
// statements' results, or the failing command's own negative code (-59 for a
// syntax error), with the reason recorded as the session's last engine error.
int32_t NmbSqlExecuteText(TNmbCatalog& catalog, TNmbServices& services, const std::string& text);

// The SQL texts that make table `tableName` (open or not) again: one CREATE
// TABLE and one CREATE INDEX per user index, each ended by ";" and a line
// break. 0 or a negative API code with the reason recorded.
int32_t NmbSqlTableSchemaText(TNmbCatalog& catalog, TNmbServices& services, const std::string& tableName,
                              std::string& out);

}  // namespace nmb
