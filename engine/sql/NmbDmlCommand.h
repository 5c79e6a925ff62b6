// The query and data-manipulation commands: a query (SELECT ...) here, the
// write commands INSERT, UPDATE and DELETE in NmbWriteCommand.h.
//
// Queries are not built yet: planning and running them comes with the query
// layer. Until then their split phase records engine code 187 (a message
// saying what is not built yet) and fails, so that a statement holding one
// cannot be prepared. What exists here is what the command list and the
// statement need of them: their kinds, the cursor kind a query is prepared
// for, and the seams the query layer fills (the result relation a cursor is
// opened on, correlation).
#pragma once

#include "NmbCommand.h"

namespace nmb {

class TNmbDmlCommand : public TNmbCommand {
 public:
  using TNmbCommand::TNmbCommand;

 protected:
  // Records 187 naming `what` as not built yet; the result for a phase.
  int32_t NotBuiltYet(const char* what) const;
};

class TNmbQuery : public TNmbDmlCommand {
 public:
  using TNmbDmlCommand::TNmbDmlCommand;
  int32_t Split() override;

  void SetRequestedCursorType(TNmbCursorType t) { FRequestedCursorType = t; }
  TNmbCursorType RequestedCursorType() const { return FRequestedCursorType; }
  // Whether the query refers to columns of an outer query; its parent then
  // runs it, the command list skips it.
  virtual bool IsCorrelated() const { return false; }
  // The relation index of the result after execution, 0 while there is none.
  virtual int16_t ResultRelIdx() const { return 0; }
  // The index of the result that gives its order, 255 for none.
  virtual int ResultIndexNo() const { return 255; }

 protected:
  int32_t BeforeSetupTables() override;

 private:
  TNmbCursorType FRequestedCursorType = tctUnspecified;
};

}  // namespace nmb
