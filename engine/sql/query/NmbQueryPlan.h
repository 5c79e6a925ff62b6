// The plan of an inner join: the order in which the nested loops of a
// SELECT visit its tables, the index range each loop reads, and the
// conditions tested as soon as a loop has positioned its table.
//
// The planner sees the FROM tables and the AND parts of WHERE and of the ON
// conditions of inner joins. Each order of the tables (every order for up to
// kNmbMaxOrderedTables tables, the written order beyond) is costed from the
// record counts: a loop reads every record, or an index range when AND parts
// bound the leading levels of an index by values of tables positioned before
// it (equality on the leading levels, then a range on the next one); the AND
// parts tested at a loop cut the rows passed on by a guessed share (an
// equality to a tenth, a range to a third, anything else to a half). The
// cheapest order wins; ties keep the written order.
//
// Every AND part is still tested at its loop, the ones that gave the range
// included: a range only saves reading records, it never decides a row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NmbExpression.h"
#include "NmbSqlCondition.h"

namespace nmb {

class TNmbBaseTable;
class TNmbIndexFile;

constexpr int kNmbMaxOrderedTables = 7;

class TNmbCollation;

// A comparison of a stored field with a constant, made on the field's bytes
// without decoding the value: an integer field with an integer constant, or
// a text field with a text of the same collation. NULL passes no comparison,
// as in the general evaluation.
struct TNmbRawTest {
  enum TKind : uint8_t { rtInteger, rtText };
  // What a test says of a record: the text test leaves a field it cannot
  // read the short way (a damaged length, a trailing zero byte) to the
  // general evaluation of its condition.
  enum TResult : uint8_t { rrFail, rrPass, rrUndecided };
  TKind Kind = rtInteger;
  int ValueAt = 0;       // the value's bytes in the record
  int Width = 0;         // integers: 1 (unsigned), 2, 4 or 8 (signed); texts: the value's bytes
  int IndicatorAt = -1;  // the null indicator's byte, -1 for a field without one
  TNmbComparisonOperator Op = tcoEqual;
  int64_t Value = 0;
  // Texts: the constant, the collation and the longest text the field holds
  // (-1: any).
  std::string Text;
  const TNmbCollation* Collation = nullptr;
  int32_t MaxLength = -1;
  TNmbCondNode* Condition = nullptr;  // the condition the test stands for
  TResult Test(const uint8_t* record) const;
};

struct TNmbPlanStep {
  int Table = -1;  // context table number
  TNmbBaseTable* Base = nullptr;
  // The AND parts whose tables are all positioned once this loop has
  // positioned its own, in written order.
  std::vector<TNmbCondNode*> Filters;
  // The leading bytes of the record the filters read (the rest is read for
  // a record that passes); -1: the whole record is read at once.
  int FilterBytes = -1;
  // The filters of the form "column <op> constant" on this loop's table
  // that the loop tests first, on the record's bytes, then the others
  // (Rest), in written order. A raw test runs ahead of a filter written
  // before it only when that filter compares plain columns and constants,
  // which cannot fail: no condition that could raise an error is skipped
  // for a row it would have been evaluated on.
  std::vector<TNmbRawTest> RawTests;
  std::vector<TNmbCondNode*> Rest;
  int IndexNo = -1;       // -1: every record, in record-number order
  std::string IndexName;  // the index's name when the plan was made
  // The leading index levels, each bounded by one equality, then the bounds
  // of the level after them.
  std::vector<TNmbBoundTerm> Equal;
  std::vector<TNmbBoundTerm> Range;
  // A temporary index the loop wants over these columns (0-based), bounded
  // by Equal; IndexNo is -1 until it is made (NmbMakeTemporaryIndexes).
  std::vector<int> NewIndexColumns;
};

// The top-level AND parts of `cond`.
void NmbSplitConjuncts(TNmbCondNode& cond, std::vector<TNmbCondNode*>& out);

// Plans the loops over `tables` (context table numbers 0..n-1 of `ctx`, in
// written order) under the AND parts `conds`. A part that holds a subquery
// is tested after the last loop. With `temporaryIndexes`, an inner loop
// whose equalities no index serves may ask for a temporary index over their
// columns (at most two) when building it costs less than the reads it
// saves.
std::vector<TNmbPlanStep> NmbPlanInnerJoin(TNmbExprContext& ctx, const std::vector<TNmbBaseTable*>& tables,
                                           const std::vector<TNmbCondNode*>& conds, bool temporaryIndexes = false);

// Makes (or finds) the temporary indexes the steps ask for ("tmpJoin"
// names, kept with the table like any index), on tables held with the index
// right; a step whose index cannot be had reads every record. A failure to
// make one is recorded as the session's last error.
void NmbMakeTemporaryIndexes(std::vector<TNmbPlanStep>& steps);

// Whether every index the steps read still has the number it had when the
// plan was made.
bool NmbPlanIndexesValid(const std::vector<TNmbPlanStep>& steps);

// Reads the records of one plan step for the current records of the steps
// before it: an index range computed from the bound values, or every record.
class TNmbStepReader {
 public:
  // Positions before the first record. REQUIRES: the records of the tables
  // the bound values read are bound in `ctx`.
  void Open(const TNmbPlanStep& step, TNmbExprContext& ctx);
  // The next record number, 0 after the last.
  int32_t Next();
  // Whether the records come in file order (no index range), so that a run
  // of them can be read at once; Next then goes on after `recNo`.
  bool InFileOrder() const { return !FIndex && !FDone; }
  void ContinueAfter(int32_t recNo) {
    FFirst = false;
    FRecNo = recNo;
  }

 private:
  bool InRange();

  const TNmbPlanStep* FStep = nullptr;
  TNmbIndexFile* FIndex = nullptr;
  bool FDone = true;
  bool FFirst = false;
  int32_t FRecNo = 0;
  // Index ranges: the key of the equal levels (then the range level's
  // bounds), as items of leading levels.
  std::vector<uint8_t> FScratch;  // a record image the keys are built from
  std::vector<uint8_t> FPrefix, FLower, FUpper;
  bool FHasLower = false, FHasUpper = false, FLowerInclusive = true, FUpperInclusive = true;
  std::vector<uint8_t> FItem, FNext;
  TNmbDataValue FKeyValue;  // an integer key value in its column's type
};

}  // namespace nmb
