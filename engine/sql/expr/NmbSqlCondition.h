// SQL conditions and calculations: NimbraSQL text that the engine evaluates
// outside a statement (filters, check constraints, UPDATE and DELETE
// conditions; default and computed column values), and the choice of an
// index for a condition.
//
// Both objects keep their source text, parse it once (a condition is also
// optimised), and are prepared against a context (NmbExprContext.h) before
// they are evaluated. They are the compiled form the table layer keeps in
// its calculations (TNmbCompiledExpression): NmbInstallSqlExpressions puts
// the SQL compiler and the table evaluator in place, after which check
// constraints, defaults and computed columns of stored tables take effect.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NmbCalculation.h"
#include "NmbExpression.h"

namespace nmb {

class TNmbBaseTable;

// Installs the SQL expression compiler (NmbExpressionCompiler) and the
// table evaluator (NmbTableEvaluator); idempotent and thread-safe.
void NmbInstallSqlExpressions();

// The key range of one index that holds every row a condition can accept:
// bounds on the index's first column, in that column's type. A missing bound
// is open; `Empty` means no row can match at all.
struct TNmbIndexBounds {
  int IndexNo = -1;
  int Column = -1;  // 0-based column of the index's first level
  const TNmbDataType* KeyType = nullptr;
  bool Empty = false;
  bool HasLower = false, LowerInclusive = true;
  bool HasUpper = false, UpperInclusive = true;
  TNmbDataValue Lower, Upper;
};

// The best index of `table` (context table `tableNo`) for `cond` and its
// bounds, evaluated for the current values of parameters and outer
// references; -1 when no index helps. Only the condition's top-level AND
// parts are used, each a comparison, BETWEEN or LIKE 'prefix%' between a
// column of the table and a value that does not depend on the table's
// records. Ratings: = 4, both bounds (or LIKE prefix) 3, <= and >= 2, < and
// > 1. Bounds are always a superset: a value that is no value of the column
// type (30.5 for an integer column, a text longer than the column) is moved
// outwards, never narrowed inwards. Only values that read no other tables
// than `knownTables` (bit per context table, as UsedTables) count: a join
// uses the tables its outer loops have positioned.
int NmbFindBestIndexAndBounds(TNmbCondNode& cond, TNmbExprContext& ctx, int tableNo, TNmbBaseTable& table,
                              TNmbIndexBounds& bounds, uint64_t knownTables = ~uint64_t{0});

// A part of a condition that bounds a column of one table: `column Op
// Value`, the operator as seen from the column, the value reading no record
// of that table.
struct TNmbBoundTerm {
  int Column = -1;                       // 0-based
  TNmbComparisonOperator Op = tcoEqual;  // tcoEqual, tcoLess, tcoLessOrEqual, tcoGreater or tcoGreaterOrEqual
  bool NullSafe = false;                 // `=` that holds for NULL = NULL
  TNmbExprNode* Value = nullptr;
};

// The operator that compares the same when the two sides change places
// (a < b is b > a).
TNmbComparisonOperator NmbFlipComparison(TNmbComparisonOperator op);

// The bound terms among the top-level AND parts of `cond` (a BETWEEN gives
// two) for context table `tableNo`, whose values read no other tables than
// `knownTables`. The same parts NmbFindBestIndexAndBounds rates.
void NmbCollectBoundTerms(TNmbCondNode& cond, int tableNo, uint64_t knownTables, std::vector<TNmbBoundTerm>& out);

// Key bounds of one column, in the column's type; a missing bound is open.
struct TNmbKeyRange {
  bool Empty = false;  // no value can pass
  bool HasLower = false, HasUpper = false;
  bool LowerInclusive = true, UpperInclusive = true;
  TNmbDataValue Lower, Upper;
};

// Narrows `range` of a column of type `ct` by `column op v` (`v` of type
// `vt`, computed): never inwards beyond what the comparison accepts. A NULL
// value empties the range unless `nullSafe`; a value that gives no usable
// bound leaves the range as it was.
void NmbNarrowKeyRange(TNmbKeyRange& range, const TNmbDataType* ct, TNmbComparisonOperator op, bool nullSafe,
                       const TNmbDataValue& v, const TNmbDataType* vt);

class TNmbSqlCondition : public TNmbCompiledExpression {
 public:
  explicit TNmbSqlCondition(std::string source) : FSource(std::move(source)) {}
  std::unique_ptr<TNmbSqlCondition> Clone() const { return std::make_unique<TNmbSqlCondition>(FSource); }
  const std::string& Source() const { return FSource; }

  // Parses and optimises the source (once); a text that does not parse
  // raises 25 with the parser's message. An empty source is always true.
  void Parse(TNmbPrepareOptions options = 0);
  // Parses when needed and prepares against `ctx`, which must outlive the
  // prepared state.
  void Prepare(TNmbExprContext& ctx, TNmbPrepareOptions options = 0);
  void Unprepare();
  bool IsPrepared() const { return FContext != nullptr; }
  // REQUIRES: prepared.
  TNmbTruth Evaluate();
  // The context tables the condition reads (bit per table number).
  uint64_t UsedTables();
  // Binds `record` as the current record of table `tableNo`, then evaluates.
  TNmbTruth Evaluate(int tableNo, const uint8_t* record);
  int FindBestIndexAndBounds(int tableNo, TNmbBaseTable& table, TNmbIndexBounds& bounds);
  // For one stored table on its own (check constraints): prepared once per
  // schema, then evaluated for `record`.
  TNmbTruth EvaluateForTable(TNmbBaseTable& table, const uint8_t* record);

 private:
  std::string FSource;
  std::unique_ptr<TNmbSearchCondition> FTree;  // null for an empty source
  bool FParsed = false;
  TNmbExprContext* FContext = nullptr;
  std::unique_ptr<TNmbCondNode> FRoot;
  std::unique_ptr<TNmbExprContext> FOwnContext;
  const void* FPreparedSchema = nullptr;
};

class TNmbSqlCalculation : public TNmbCompiledExpression {
 public:
  explicit TNmbSqlCalculation(std::string source) : FSource(std::move(source)) {}
  std::unique_ptr<TNmbSqlCalculation> Clone() const { return std::make_unique<TNmbSqlCalculation>(FSource); }
  const std::string& Source() const { return FSource; }
  bool IsSame(const TNmbSqlCalculation& other) const { return FSource == other.FSource; }

  // Parses the source (once) as one expression; code 25 when it does not.
  void Parse();
  // Parses when needed and prepares against `ctx`; parameters bind to
  // `variables` (the context's own list when null).
  void Prepare(TNmbExprContext& ctx, TNmbPrepareOptions options = 0, TNmbSqlVariableList* variables = nullptr);
  void Unprepare();
  bool IsPrepared() const { return FContext != nullptr; }
  // The type of the results; REQUIRES: prepared.
  const TNmbDataType* ResultType() const { return FForced ? FForced : FRoot->DataType(); }
  // Results are converted to `type` from now on (null: the expression's own).
  void ForceResultType(const TNmbDataType* type) { FForced = type; }
  // Computes the value for the current records into `result` (a copy of
  // ResultType()); 161 when the expression yields no value.
  void Calculate(TNmbDataValue& result);
  void Calculate(int tableNo, const uint8_t* record, TNmbDataValue& result);
  // For one stored table on its own (default and computed columns).
  void PrepareForTable(TNmbBaseTable& table);
  TNmbExprContext* Context() const { return FContext; }

 private:
  std::string FSource;
  std::unique_ptr<TNmbExpression> FTree;
  TNmbExprContext* FContext = nullptr;
  std::unique_ptr<TNmbExprNode> FRoot;
  const TNmbDataType* FForced = nullptr;
  std::unique_ptr<TNmbExprContext> FOwnContext;
  const void* FPreparedSchema = nullptr;
};

}  // namespace nmb
