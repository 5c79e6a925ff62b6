// Commands: one parsed statement wrapped for execution, and the ordered list
// of them that one SQL text makes.
//
// A command goes through four phases before and during execution, each
// returning 0 (or a positive count) for success and a negative result code
// for failure, with the reason recorded as the session's last error:
//
//  1. Split: subqueries that must run on their own become sub-commands.
//  2. Setup tables: the sub-commands are set up first; then the hook before
//     table setup, the table setup proper (the evaluation context and the
//     accessors of the command's tables), the binding of the statement's
//     parameters to the command's own copies of them, the first preparation
//     phase of the syntax tree and the hook after parameter binding.
//  3. Init execution: the second preparation phase, then the sub-commands.
//  4. Execute: any number of times; before each run the statement copies its
//     parameter values in (UpdateParameterValues).
//
// Unprepare undoes phases 1 to 3 and may be called in any state; destroying a
// command unprepares it. The syntax node lives as long as its command.
//
// Touched tables: what a command reads, writes or restructures ("manages"),
// as relation indexes of the catalog, so that the statement can lock them as
// a group around each execution. Managed tables are not locked by the
// statement: the restructuring operations lock them themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NmbCatalog.h"
#include "NmbCursorType.h"
#include "NmbExprContext.h"
#include "NmbExpression.h"
#include "NmbSqlCommands.h"
#include "NmbSqlVariables.h"

namespace nmb {

class TNmbServices;
class TNmbAccessorSet;
class TNmbCommandList;

// Relation indexes a command touches, by kind; each index at most once per
// vector and at most kNmbMaxTouched of them.
struct TNmbTouchedTables {
  static constexpr size_t kNmbMaxTouched = 254;
  TNmbRelationVector Read;
  TNmbRelationVector Written;
  TNmbRelationVector Managed;
  static void Add(TNmbRelationVector& v, int16_t relIdx);
};

class TNmbCommand {
 public:
  TNmbCommand(TNmbCatalog& catalog, TNmbServices& services, std::unique_ptr<TNmbSqlCommand> node);
  virtual ~TNmbCommand();
  TNmbCommand(const TNmbCommand&) = delete;
  TNmbCommand& operator=(const TNmbCommand&) = delete;

  TNmbSqlCommand& SqlCommand() const { return *FSqlCommand; }
  TNmbCatalog& Catalog() const { return FCatalog; }
  // The command's copies of the statement parameters it uses.
  const TNmbSqlVariableList& Parameters() const { return FParameters; }

  // The evaluation context and the accessor set of the command's tables;
  // null outside the prepared state.
  virtual TNmbExprContext* Context() { return FContext.get(); }
  virtual TNmbAccessorSet* AccessorSet() { return FAccessors.get(); }
  virtual int32_t Split() { return 0; }
  // Drives phase 2 (see the file comment) with the statement's parameters.
  int32_t SetupTables(const TNmbSqlVariableList& parameters);
  virtual int32_t InitExecution();
  virtual int32_t Execute();
  virtual void Unprepare();
  // Adds the relations the command touches (the base: its sub-commands').
  virtual void GetTouchedTables(TNmbTouchedTables& touched) const;
  // Copies the values of the statement's parameters into the command's
  // copies (and the sub-commands').
  virtual void UpdateParameterValues(const TNmbSqlVariableList& parameters);
  // Whether the command (a query) refers to columns of an outer query; its
  // parent then runs it, the command list skips it.
  virtual bool IsCorrelated() const { return false; }

 protected:
  virtual int32_t BeforeSetupTables() { return 0; }
  // The table setup proper; the base makes an empty context and accessor set.
  virtual int32_t DoSetupTables();
  virtual int32_t AfterBindParameters() { return 0; }
  // Preparation of the syntax tree against the context: phase 1 during
  // setup (with `options`), phase 2 in init execution. Raises ENmbEngine.
  virtual void PrepareSyntax(int phase, TNmbPrepareOptions options) {}

  // Records `e` as the last error; its negated code.
  int32_t Recorded(const ENmbEngine& e) const;
  TNmbCommandList& SubCommands();

  TNmbCatalog& FCatalog;
  TNmbServices& FServices;
  std::unique_ptr<TNmbSqlCommand> FSqlCommand;
  std::unique_ptr<TNmbExprContext> FContext;
  std::unique_ptr<TNmbAccessorSet> FAccessors;
  std::unique_ptr<TNmbCommandList> FSubCommands;
  TNmbSqlVariableList FParameters;

 private:
  void BindParameters(const TNmbSqlVariableList& parameters);
};

// The commands of one SQL text (or a command's sub-commands), owned, in
// statement order.
class TNmbCommandList {
 public:
  TNmbCommandList(TNmbCatalog& catalog, TNmbServices& services) : FCatalog(catalog), FServices(services) {}

  void Add(std::unique_ptr<TNmbCommand> cmd) { FItems.push_back(std::move(cmd)); }
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  TNmbCommand& Item(int i) const { return *FItems[static_cast<size_t>(i)]; }

  // Each phase runs over the commands in order and stops at the first
  // negative result, which it returns.
  int32_t Split();
  int32_t SetupTables(const TNmbSqlVariableList& parameters);
  int32_t InitExecution();
  // Runs the commands in order, skipping correlated queries (their parent
  // evaluates them); the first negative result stops the list and is
  // returned, otherwise the sum of the results.
  int32_t Execute();
  void Unprepare();
  void GetTouchedTables(TNmbTouchedTables& touched) const;
  void UpdateParameterValues(const TNmbSqlVariableList& parameters);

 private:
  TNmbCatalog& FCatalog;
  TNmbServices& FServices;
  std::vector<std::unique_ptr<TNmbCommand>> FItems;
};

}  // namespace nmb
