// From data-definition syntax trees to table definitions: the layer between
// the parser and the catalog, with no table opened and nothing written.
//
// CREATE TABLE becomes a TNmbTableDefinition: the table options, a schema
// whose columns went through the schema's own validation (AddColumn,
// AddKey), its checks and foreign keys, and the system indexes the schema
// implies. CREATE INDEX becomes an index definition over a given schema.
// ALTER TABLE, given the definition of the table as it is, becomes the new
// definition plus the column map that says which old column feeds which new
// one.
//
// Column definitions map as follows: the SQL type gives the column type
// (CHAR and VARCHAR make String, WCHAR and VARWCHAR WideString, the float
// names Float with FPrecision as scale); NULL/NOT NULL gives option 32,
// except for AUTOINC, where UNIQUE gives option 64; SET adds option 1.
// DEFAULT and SET expressions are stored as their SQL text (GetSqlText) and
// kept as SQL calculations; an AUTOINC indication has "[" and "]" replaced
// by "{" and "}"; LINK and RELATION keep the linked table.
//
// Every refusal is recorded in the TNmbLastError given (engine code and
// message) and its negated code is returned; 0 is success, and `out` is set
// only then. The one exception is the result of ALTER TABLE naming a column
// the table does not have: code 14 is recorded and -60 returned, as the
// statement reports it.
//
// SQL expressions can only be kept at table levels 5 and 6 (below, a
// calculation or condition is procedure language), so defaults, computed
// columns and checks written in SQL are refused with 187 at level 4 (and
// computed columns and checks at levels 1 to 3, where defaults and
// constraints are refused with 117 as the schema rules say).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NmbCatalog.h"
#include "NmbDefinitions.h"
#include "NmbSqlCommands.h"
#include "NmbTransferVector.h"

namespace nmb {

class TNmbLastError;

// One index of a table: its name, its specification in stored form
// ("${a}, -${b}", or "(expression)" for an expression index) and whether
// its keys are unique.
struct TNmbIndexDefinition {
  std::string Name;
  std::string Specification;
  bool Unique = false;
  bool operator==(const TNmbIndexDefinition&) const = default;
};

// Everything the catalog needs to create (or restructure into) a table.
struct TNmbTableDefinition {
  explicit TNmbTableDefinition(int level = 6, std::string collation = {}) : Schema(level, std::move(collation)) {}

  std::string TableName;
  TNmbEncryptionMethod EncryptionMethod = temDefault;
  std::string Key;
  int32_t Capacity = 1000000;
  // Columns, candidate keys, checks and foreign keys; also the level
  // (Schema.Level()) and the collation name (Schema.Collation()).
  TNmbTableSchema Schema;
  // The system indexes the schema implies, in the order the table sets them
  // up: one per candidate key ("sys_Primary", "sys_Unique" + position, or
  // the key's name), the record-id index "sys_Inr", the id index "sys_Id"
  // over the record-id column's indication, "sys_In1".."sys_In9" for link
  // columns, and "sys_FK" + name for a foreign key without an index of its
  // own. An index whose levels equal one listed before it is not repeated.
  std::vector<TNmbIndexDefinition> Indexes;
};

// CREATE TABLE.
int16_t NmbSqlTableDefinition(TNmbLastError& err, const TNmbSqlCreateTableCommand& cmd,
                              std::unique_ptr<TNmbTableDefinition>& out);

// CREATE [UNIQUE] INDEX on a table with `schema`. The name loses an
// extension ".ind" or ".nmbi" and must be a user index name (code 176);
// each sort item names a column ("table.column" and column numbers are
// accepted); an unknown column or an index the table cannot hold gives 98
// (61 for too many levels, 11 for too large a key).
int16_t NmbSqlIndexDefinition(TNmbLastError& err, const TNmbSqlCreateIndexCommand& cmd, const TNmbTableSchema& schema,
                              TNmbIndexDefinition& out);

// CREATE FULLTEXTINDEX: full-text indexes are not built; always 187.
int16_t NmbSqlFulltextIndexDefinition(TNmbLastError& err, const TNmbSqlCreateFulltextIndexCommand& cmd);

// ALTER TABLE applied to the table `old` describes. Level, collation and
// capacity default to the old table's; without an ENCRYPTION option the
// table keeps its method and key. Column actions apply in statement order,
// old names found ignoring case: ADD appends, MODIFY replaces the definition
// in place but keeps the name, RENAME renames (and the renamed column is
// renamed wherever the old table refers to it: AutoInc indications, keys,
// foreign keys, checks, default and computed values), DROP removes.
// Constraints are the old ones minus those dropped (an unknown name gives
// code 50) plus those added; a kept constraint or calculation that uses a
// dropped column gives code 83. `transfer` pairs every old column with its
// new position when its values convert to the new type.
int16_t NmbSqlAlterTableDefinition(TNmbLastError& err, const TNmbSqlAlterTableCommand& cmd,
                                   const TNmbTableDefinition& old, std::unique_ptr<TNmbTableDefinition>& out,
                                   TNmbTransferVector& transfer);

// The system indexes `schema` implies (see TNmbTableDefinition::Indexes).
// Raises ENmbEngine 98 when a key, the record-id indication or a foreign
// key does not make a valid index of the table.
std::vector<TNmbIndexDefinition> NmbImpliedIndexes(const TNmbTableSchema& schema);

// `spec` (names, "${name}", numbers, "$n", "-" for descending, or
// "(expression)") checked against `schema` and written in stored form.
// Raises ENmbEngine 98, 61 or 11 as the index definition rules do.
std::string NmbStoredIndexSpecification(const TNmbTableSchema& schema, const std::string& spec, bool unique);

}  // namespace nmb
