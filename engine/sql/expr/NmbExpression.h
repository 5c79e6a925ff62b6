// Prepared expressions and conditions: the parser's trees bound to a context
// (NmbExprContext.h), typed and checked, ready to be evaluated row by row.
//
// Preparing walks a syntax tree once: column names become table numbers and
// record positions, parameters and outer references become variables,
// literals get their values, every node gets its result type, and the type
// checks run (codes 44, 50, 144). The prepared tree is independent of the
// syntax tree afterwards. Evaluation reads the current records the context
// holds; it allocates only for values that need it (texts built by
// functions, memo contents).
//
// Truth values are SQL's three: a comparison with NULL is unknown, NOT
// keeps unknown, AND is false when either side is false, OR true when
// either side is true. Only true lets a row pass.
//
// Errors travel as ENmbEngine. A text that is no value of its target type
// (ENmbConvertError from the value layer) becomes the engine error it names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "NmbExprContext.h"
#include "NmbSqlNodes.h"
#include "NmbTypes.h"

namespace nmb {

enum TNmbTruth : uint8_t { tbvTrue = 0, tbvFalse = 1, tbvUnknown = 2 };

// Options of preparation (a set of bits).
enum TNmbPrepareOption : uint8_t {
  tpoLocalFormats = 1,     // literal numbers and dates may use the local formats
  tpoCaseInsensitive = 2,  // texts compare ignoring case whatever their collation
  tpoUseJokers = 4,        // string column = 'abc*' means LIKE 'abc%'
  tpoNativeJokers = 8,     // accepted; patterns use % and _ in any case
};
using TNmbPrepareOptions = uint8_t;

// Common part of prepared value and condition nodes.
class TNmbExprItem {
 public:
  virtual ~TNmbExprItem() = default;
  // Calls `f` for every direct child (values and conditions alike).
  virtual void ForEachChild(const std::function<void(TNmbExprItem&)>& f) {}
  // Aggregates: start a new group / take the current row into the group.
  virtual void ResetAggregation() {}
  virtual void AccumulateAggregation(TNmbExprContext& ctx) {}
  virtual bool IsAggregate() const { return false; }
  // Whether the item is an aggregate that needs only the number of rows
  // (COUNT(*)); such an aggregate takes `rows` rows at once.
  virtual bool CountsRowsOnly() const { return false; }
  virtual void AccumulateRows(int64_t rows) {}
  // The set of context tables (bit per table number, bit 63 for any beyond)
  // whose current record the node reads, children included.
  uint64_t UsedTables();

 protected:
  virtual uint64_t OwnTables() const { return 0; }
};

// A value node.
class TNmbExprNode : public TNmbExprItem {
 public:
  const TNmbDataType* DataType() const { return FDataType; }
  // Computes the value for the current records. The holder returned stays
  // valid until the next Calculate of this node or until the records change.
  virtual const TNmbDataValue& Calculate(TNmbExprContext& ctx) = 0;
  // Whether the value is the same for every row (no column, aggregate,
  // variable, random value or clock inside).
  virtual bool IsConstant() const { return false; }

 protected:
  const TNmbDataType* FDataType = nullptr;
  TNmbDataValue FValue;
};

// A condition node.
class TNmbCondNode : public TNmbExprItem {
 public:
  TNmbTruth Evaluate(TNmbExprContext& ctx) {
    TNmbTruth t = DoEvaluate(ctx);
    return FIsNot && t != tbvUnknown ? static_cast<TNmbTruth>(t ^ 1) : t;
  }
  bool FIsNot = false;

 protected:
  virtual TNmbTruth DoEvaluate(TNmbExprContext& ctx) = 0;
};

// Prepares `expr` against `ctx`. `reference`, when given, types bare
// literals and parameters (a value assigned to a column, for instance).
std::unique_ptr<TNmbExprNode> NmbPrepareExpression(const TNmbExpression& expr, TNmbExprContext& ctx,
                                                   TNmbPrepareOptions options, const TNmbDataType* reference = nullptr);
// Prepares a search condition against `ctx`. REQUIRES: optimised
// (NmbOptimizeCondition) when the NULL-safe rewrite is wanted.
std::unique_ptr<TNmbCondNode> NmbPrepareCondition(const TNmbSearchCondition& cond, TNmbExprContext& ctx,
                                                  TNmbPrepareOptions options);

// Once after parsing: parentheses around a single factor are dropped (NOT
// flags combine by exclusive or), a condition that is one plain
// parenthesised condition becomes its content, and
// `a = b OR (a IS NULL AND b IS NULL)` becomes the NULL-safe a = b.
// Parenthesised conditions inside are optimised too.
void NmbOptimizeCondition(TNmbSearchCondition& cond);
// Optimises every search condition of a query or data-manipulation statement
// (NmbOptimizeCondition); data-definition statements are left as written.
void NmbOptimizeSqlCommand(TNmbSqlCommand& cmd);

// Whether two expressions are the same text up to the case of names.
bool NmbIsSyntacticallyEqual(const TNmbExpression& a, const TNmbExpression& b);

// Rewrites every column reference qualified by `alias` (ignoring case) to
// be qualified by `internalName`.
void NmbReplaceAlias(TNmbSearchCondition& cond, const std::string& alias, const std::string& internalName);
void NmbReplaceAlias(TNmbExpression& expr, const std::string& alias, const std::string& internalName);

// Visits `item` and then its children in order, depth first.
void NmbTraverseDepthFirst(TNmbExprItem& item, const std::function<void(TNmbExprItem&)>& visit);
// Aggregates of a prepared tree, as the grouping of a query drives them.
void NmbResetAggregations(TNmbExprItem& item);
void NmbCalcAggregations(TNmbExprItem& item, TNmbExprContext& ctx);
// Whether every aggregate of `item` needs only the number of rows.
bool NmbAggregatesCountRowsOnly(TNmbExprItem& item);
// Takes `rows` rows into every aggregate of `item`; REQUIRES:
// NmbAggregatesCountRowsOnly(item).
void NmbAccumulateRows(TNmbExprItem& item, int64_t rows);

// Runs `f`, turning a conversion error of the value layer into the engine
// error it names.
template <typename F>
decltype(auto) NmbWithEngineErrors(F&& f);

}  // namespace nmb

// ---- Inline definitions. ----

#include "NmbError.h"

namespace nmb {

template <typename F>
decltype(auto) NmbWithEngineErrors(F&& f) {
  try {
    return f();
  } catch (const ENmbConvertError& e) {
    throw ENmbEngine(e.Code(), e.what());
  }
}

}  // namespace nmb
