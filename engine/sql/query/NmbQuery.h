// TNmbQuery: the command that runs a query (SELECTs joined by UNION, EXCEPT
// or INTERSECT, parenthesised operands nesting, with an optional ORDER BY) and
// leaves its rows in a temporary result table of the catalog, on which the
// statement opens its result cursor.
//
// Phases (see NmbCommand.h):
//  1. Split: nothing to split; a query that is only a parenthesised body is
//     refused with code 187 at setup.
//  2. Setup: every SELECT block opens its tables, binds them into an
//     evaluation context of its own, prepares its result columns, WHERE, ON,
//     GROUP BY and HAVING against it and checks the grouping rules (172) and
//     ambiguous names (174). The result columns and the ORDER BY keys are
//     fixed here.
//  3. Execute: each block runs its join loops (inner and cross joins in the
//     planned order, NmbQueryPlan.h; outer joins as nested loops in written
//     order, a RIGHT OUTER JOIN as the swapped LEFT OUTER JOIN, ON conditions
//     deciding only which rows of the NULL-supplying side pair up; each table
//     read through an index range when a condition bounds an indexed column),
//     filters by WHERE, groups and aggregates, and the rows
//     are sorted, made distinct, cut to TOP and written into a fresh
//     temporary result table, in result order. UNION, EXCEPT and INTERSECT
//     combine the rows of their operands, paired by position or, with
//     CORRESPONDING [BY], by column name; TABLE name reads as SELECT *.
//
// Grouping, DISTINCT and the set operations compare values as index keys do: NULL equals
// NULL there, so all NULLs form one group and one distinct row.
//
// A plain SELECT over one table gives a live result unless a static one is
// asked for: appends, edits and deletions of its rows are written through to
// the stored table first (TNmbWriteThrough). Every other result is a copy of
// values that cannot be changed. A live result that shows every column of
// its table as it is, asked for as live or key set, is no copy at all but a
// view: the record numbers of its rows (none for the whole table), on which
// the result cursor opens over the stored table itself (no result table, no
// file).
#pragma once

#include <memory>
#include <vector>

#include "NmbDmlCommand.h"

namespace nmb {

// The subqueries of expressions prepared outside a query (the conditions and
// values of INSERT, UPDATE and DELETE) run through the query layer too.
TNmbSubQueryFactory NmbQuerySubQueryFactory(TNmbCatalog& catalog, TNmbServices& services,
                                            TNmbSqlVariableList* parameters);

class TNmbQuery : public TNmbDmlCommand {
 public:
  TNmbQuery(TNmbCatalog& catalog, TNmbServices& services, std::unique_ptr<TNmbSqlCommand> node);
  ~TNmbQuery() override;

  int32_t Split() override;
  // The number of rows of the result, or a negated code.
  int32_t Execute() override;
  void Unprepare() override;
  void GetTouchedTables(TNmbTouchedTables& touched) const override;

  void SetRequestedCursorType(TNmbCursorType t) { FRequestedCursorType = t; }
  TNmbCursorType RequestedCursorType() const { return FRequestedCursorType; }
  // The relation index of the result table after execution, 0 while there
  // is none (also for a view).
  virtual int16_t ResultRelIdx() const;
  // After an execution that made a view: the stored table's relation index
  // and the record numbers of the rows, in result order, or null when the
  // rows are every record of the table as it stands (no WHERE, TOP or ORDER
  // BY). Else 0 and null.
  int16_t ViewRelIdx() const;
  const std::vector<int32_t>* ViewRows() const;
  // The index of the result that gives its order, 255 for none (the rows
  // are stored in result order).
  virtual int ResultIndexNo() const { return 255; }

  struct TImpl;
  struct TView;

 protected:
  int32_t BeforeSetupTables() override;
  int32_t DoSetupTables() override;
  void PrepareSyntax(int phase, TNmbPrepareOptions options) override;

 private:
  void DropResult();
  void DropView();
  // The catalog slot of the stored table a view of this execution would
  // show, 0 when the result must be a table of its own.
  int16_t ViewTable() const;
  // Whether the result may be live: any cursor kind but a static one.
  bool WantsLive() const { return FRequestedCursorType != tctStatic && FRequestedCursorType != tctFirehouse; }
  // After a fill: a result whose rows are the records `rows` of the one
  // stored table of a plain SELECT (null: rows of values) is live unless a
  // static result was asked for or the table cannot be changed; its changes
  // then pass through to the table. Any other result is read-only.
  void SetResultAccess(class TNmbBaseTable& result, const std::vector<int32_t>* rows);

  TNmbCursorType FRequestedCursorType = tctUnspecified;
  std::unique_ptr<TImpl> FImpl;
  int16_t FResultRelIdx = 0;
  std::unique_ptr<TView> FView;
};

}  // namespace nmb
