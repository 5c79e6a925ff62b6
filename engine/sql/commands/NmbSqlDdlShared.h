// Steps that CREATE TABLE and ALTER TABLE share when they build a schema
// (NmbSqlDdl.cpp). Internal to the SQL layer.
#pragma once

#include <string>
#include <vector>

#include "NmbSortDef.h"
#include "NmbSqlDdl.h"

namespace nmb::ddl {

std::string JoinNames(const std::vector<std::string>& names);

// Raises 187 naming `what` when the schema's level keeps no SQL expressions.
void RequireSqlLevel(const TNmbTableSchema& schema, const std::string& what);

// Adds the column a statement defines, under `name`; 0 or the negated code.
int16_t AddSqlColumn(TNmbLastError& err, TNmbTableSchema& schema, const TNmbSqlColumnDefinition& d,
                     const std::string& name);

// The refusals that concern the whole column list: no columns (117), more
// than one record-id column (76), too many relation columns (73), relation
// columns without a record-id column (64).
int16_t CheckColumnSet(TNmbLastError& err, const std::string& tableName, const TNmbTableSchema& schema);

// Keys, checks and foreign keys on a table of level 1 to 3: 117 "Checks".
int16_t RefuseConstraintsBelowLevel4(TNmbLastError& err, const std::string& tableName, const TNmbTableSchema& schema,
                                     bool anyConstraint);

void AddSqlCheck(TNmbTableSchema& schema, const TNmbSqlCheckConstraint& c);
void AddSqlForeignKey(TNmbTableSchema& schema, const TNmbSqlForeignKeyDef& f);

// The name of a key's index: its own, else "sys_Primary" or "sys_Unique"
// followed by its 0-based position among the keys.
std::string KeyIndexName(const TNmbCandidateKeyDef& key, int position);

}  // namespace nmb::ddl
