// A small in-memory table for expression tests: one schema, one record per
// row, and a context that names the table "A_fispoints" with alias "a".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NmbDefinitions.h"
#include "NmbExprContext.h"
#include "NmbExpression.h"

namespace nmb::test {

// Columns: Name String(20), Gender String(1), Rank Int16, P LongInt,
// Birth Date, Pts Float, Nothing LongInt, W WideString(10), Big Int64.
// Every column is nullable.
class TExprTable {
 public:
  TExprTable();
  // Appends a row from texts (none: NULL), one per column.
  void AddRow(const std::vector<std::optional<std::string>>& values);
  size_t RowCount() const { return rows_.size(); }
  void Select(size_t row) { ctx.SetRecord(0, rows_[row].data()); }

  TNmbTableSchema schema{6};
  TNmbSqlVariableList vars;
  TNmbExprContext ctx;

 private:
  std::vector<std::vector<uint8_t>> rows_;
};

// Parses, prepares and evaluates over the selected row: the value as text
// ("NULL" for NULL), or "error CODE".
std::string EvalExpr(TExprTable& t, const std::string& text, TNmbPrepareOptions options = 0);
// "true", "false", "unknown" or "error CODE".
std::string EvalCond(TExprTable& t, const std::string& text, TNmbPrepareOptions options = 0);

}  // namespace nmb::test
