// The write commands INSERT, UPDATE and DELETE.
//
// Each opens its target table writable (with the tables it relates to) at
// setup, puts it into the command's context as table 0 with an accessor of
// its own, and prepares its value expressions and its condition against
// that context; the statement write-locks the target around each execution.
//
// Rows to change or delete are fixed before the first change: the matching
// record numbers are collected through the condition's best index (or the
// record-number order) first, so that a changed row that matches again is
// not visited twice, and deletions run from the highest record number down,
// because the data file moves its last record into a freed number.
//
// Query sources (INSERT ... SELECT, a subquery on the right of SET) are
// query sub-commands whose result relation is read through an accessor; a
// subquery inside a condition or value comes from the context's subquery
// factory.
#pragma once

#include <memory>
#include <vector>

#include "NmbDmlCommand.h"
#include "NmbQuery.h"

namespace nmb {

class TNmbAccessor;
class TNmbBaseTable;

// A command that changes the rows of its target table: the statement takes a
// write lock on it around each execution.
class TNmbWriteCommand : public TNmbDmlCommand {
 public:
  using TNmbDmlCommand::TNmbDmlCommand;
  void GetTouchedTables(TNmbTouchedTables& touched) const override;
  // Runs the sub-commands, then DoExecute; an engine error is recorded and
  // its negated code returned.
  int32_t Execute() final;
  void Unprepare() override;

 protected:
  // Opens the target and makes its accessor and context entry.
  int32_t DoSetupTables() override;
  virtual int32_t DoExecute() = 0;

  // Prepares `cond` (a copy, optimised) against the context; null for none.
  void PrepareCondition(const TNmbSearchCondition* cond, TNmbPrepareOptions options);
  // The record numbers to work on, in the order of the access path used:
  // those the condition accepts (through its best index when one helps), or
  // every record without a condition.
  std::vector<int32_t> CollectRecords();
  // Fills FFieldNos with the 1-based target column of each bare column
  // reference; false after recording code 50 with the first unknown name.
  bool TargetColumns(const std::vector<std::unique_ptr<TNmbExpression>>& columns);
  // Makes a copy of `query` a new sub-command (`sub`) and splits it; `use`
  // names the statement form in a failure.
  int32_t AddQuerySource(const TNmbSqlQuery& query, const char* use, TNmbQuery*& sub);

  // The relation index of the target table once set up, else 0.
  int16_t FTargetRelIdx = 0;
  TNmbBaseTable* FTable = nullptr;
  TNmbAccessor* FAccessor = nullptr;
  int FTableNo = 0;  // the target's number in the context
  std::unique_ptr<TNmbSearchCondition> FCondTree;
  std::unique_ptr<TNmbCondNode> FCondition;
  std::vector<int> FFieldNos;  // target column per value or SET item (0: ignored)
};

class TNmbInsertCommand : public TNmbWriteCommand {
 public:
  using TNmbWriteCommand::TNmbWriteCommand;
  int32_t Split() override;
  void Unprepare() override;

 protected:
  int32_t DoSetupTables() override;
  void PrepareSyntax(int phase, TNmbPrepareOptions options) override;
  int32_t DoExecute() override;

 private:
  int32_t CopyFromSource();

  TNmbQuery* FSource = nullptr;  // the sub-command of a query source
  std::vector<std::unique_ptr<TNmbExprNode>> FValues;
};

class TNmbUpdateCommand : public TNmbWriteCommand {
 public:
  using TNmbWriteCommand::TNmbWriteCommand;
  int32_t Split() override;
  void Unprepare() override;

 protected:
  int32_t DoSetupTables() override;
  void PrepareSyntax(int phase, TNmbPrepareOptions options) override;
  int32_t DoExecute() override;

 private:
  // The value of SET item `i` (of `type`) for the record bound in the
  // context, held by the item's node or by `holder`; null for NULL.
  const TNmbDataValue* ItemValue(size_t i, TNmbDataValue& holder, const TNmbDataType*& type);

  std::vector<std::unique_ptr<TNmbExprNode>> FValues;  // null for a subquery item
  // Per item: the values of its subquery, or null. They run through the
  // context's subquery factory, so a subquery may read the updated record's
  // columns (by the table's name); it runs again for each record.
  std::vector<std::unique_ptr<TNmbSubQueryValues>> FSources;
};

class TNmbDeleteCommand : public TNmbWriteCommand {
 public:
  using TNmbWriteCommand::TNmbWriteCommand;
  // Whether this DELETE empties its table as a whole (no condition, no
  // foreign key of or to it) outside a transaction. REQUIRES: set up.
  bool EmptiesWholeTable();

 protected:
  void PrepareSyntax(int phase, TNmbPrepareOptions options) override;
  int32_t DoExecute() override;

 private:
  // Whether emptying must go row by row: a foreign key of the table or of
  // a table referring to it must see every deletion, and a transaction
  // must be able to undo them.
  bool MustDeleteRowByRow();
  bool HasForeignKeys();
  // Deletes `records` from the highest number down; the count deleted, or
  // -60 when none was and a deletion failed.
  int32_t DeleteRecords(std::vector<int32_t> records);
};

}  // namespace nmb
