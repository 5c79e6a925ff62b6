// TNmbExprContext: everything an expression or condition can name, and the
// current records it is evaluated over.
//
// This is the seam between the expression layer and whatever positions over
// tables (the field accessors, a query's execution plan, a base table's
// check of one record):
//
//  1. The owner adds its tables once (AddTable), each with its name, an
//     optional alias and its schema, and optionally the base table that
//     stores its memo and blob values. Expressions are then prepared against
//     the context; a prepared expression keeps table numbers and column
//     positions, never pointers into records.
//  2. Before each evaluation the owner binds every table's current record
//     image (SetRecord, the table's record layout). A table without a record
//     (null) reads every column as NULL, as an outer join's missing side.
//  3. Parameters are variables of a TNmbSqlVariableList the owner keeps;
//     outer references are variables too: when a column name is found in no
//     table, the outer-reference resolver may bind it to a variable that the
//     enclosing query updates per row.
//  4. Subqueries are produced by the query layer through the subquery
//     factory; without one, a subquery predicate is refused when prepared.
//
// REQUIRES: the schemas, base tables, record images, variables and the
// factory outlive every expression prepared against the context (the records
// only while an evaluation runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NmbSqlVariables.h"

namespace nmb {

class TNmbTableSchema;
class TNmbBaseTable;
class TNmbSqlQuery;
class TNmbExprContext;

// One column of values a subquery yields, as the query layer provides it.
class TNmbSubQueryValues {
 public:
  virtual ~TNmbSubQueryValues() = default;
  // The type of the subquery's first column (nullable).
  virtual const TNmbDataType* ColumnType() const = 0;
  // Runs (or reruns, for a correlated subquery) the subquery for the current
  // records of `outer` and positions before its first row. One that reads
  // nothing of `outer` may keep its rows for the rest of the outer run
  // (TNmbExprContext::Runs), not longer.
  virtual void Open(TNmbExprContext& outer) = 0;
  // The first column of the next row into `value` (of ColumnType());
  // false after the last row.
  virtual bool Next(TNmbDataValue& value) = 0;
};

// Makes the value source of a subquery of an expression prepared against
// `outer`; raises ENmbEngine when the query cannot be prepared.
using TNmbSubQueryFactory =
    std::function<std::unique_ptr<TNmbSubQueryValues>(const TNmbSqlQuery& query, TNmbExprContext& outer)>;

// Binds an unknown column name to a variable of an enclosing query; null
// when the name is no column there either. With `knownNamesOnly` a
// qualifier names only a table known by it in a FROM clause (its alias, or
// its name when it has none); otherwise also a table by its own name.
using TNmbOuterReferenceResolver = std::function<TNmbSqlVariable*(const std::string& name, bool knownNamesOnly)>;

// Reads the memo or blob value of column `columnNo` (1-based) of `record`
// into `value`; 0 or a negated engine code (recorded).
using TNmbBlobReader = std::function<int16_t(const uint8_t* record, int columnNo, std::string& value)>;

struct TNmbExprTable {
  std::string Name;
  std::string Alias;
  const TNmbTableSchema* Schema = nullptr;
  TNmbBlobReader BlobReader;           // empty: memo and blob columns read as NULL
  TNmbBaseTable* BaseTable = nullptr;  // when the table is a stored one
  const uint8_t* Record = nullptr;     // the current record image, or null
};

class TNmbExprContext {
 public:
  // Adds a table and returns its number (0-based). `schema` must outlive the
  // context.
  int AddTable(std::string name, std::string alias, const TNmbTableSchema& schema, TNmbBlobReader blobs = {});
  // Adds a stored table under its own name (or `alias`); its memo and blob
  // values are read through the table.
  int AddBaseTable(TNmbBaseTable& table, std::string alias = {});
  int TableCount() const { return static_cast<int>(FTables.size()); }
  const TNmbExprTable& Table(int no) const { return FTables[static_cast<size_t>(no)]; }
  // Binds the current record of table `no`; null for none.
  void SetRecord(int no, const uint8_t* record) { FTables[static_cast<size_t>(no)].Record = record; }
  const uint8_t* Record(int no) const { return FTables[static_cast<size_t>(no)].Record; }
  // The number of the table a qualifier names, ignoring case, or -1: the
  // table known by it (its alias, or its name when it has no alias), else
  // a table whose own name it is.
  int FindTable(const std::string& qualifier) const;
  // Only the table known by the qualifier (its alias, or its name when it
  // has no alias), or -1.
  int FindKnownTable(const std::string& qualifier) const;

  // Parameters; null: a parameter is refused with code 50.
  TNmbSqlVariableList* Variables = nullptr;
  // Qualifiers look up tables from this context outward: first every scope
  // by the names its tables are known by, then every scope by the tables'
  // own names. While an inner scope asks for the first kind only, this is
  // set.
  bool KnownNamesOnly = false;
  TNmbOuterReferenceResolver OuterReferences;
  TNmbSubQueryFactory SubQueries;
  // Table level of the types made for literals and results (5 or 6).
  int Level = 6;
  // Counts the runs of what evaluates against this context (a command's
  // execution, a SELECT block's run): the rows of a subquery that reads no
  // outer column are taken once per run, with that run's parameter values
  // and table contents.
  uint64_t Runs = 0;

 private:
  std::vector<TNmbExprTable> FTables;
};

}  // namespace nmb
