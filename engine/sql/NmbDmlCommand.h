// The data-manipulation commands: the write commands INSERT, UPDATE and
// DELETE (the query command is in NmbQuery.h).
//
// The write commands are not built yet: their split phase records engine
// code 187 (a message saying which statement is not built yet) and fails, so
// that a statement holding one cannot be prepared.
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

// A command that changes the rows of its target table: the statement takes a
// write lock on it around each execution.
class TNmbWriteCommand : public TNmbDmlCommand {
 public:
  using TNmbDmlCommand::TNmbDmlCommand;
  void GetTouchedTables(TNmbTouchedTables& touched) const override;

 protected:
  // The relation index of the target table once set up, else 0.
  int16_t FTargetRelIdx = 0;
};

class TNmbInsertCommand : public TNmbWriteCommand {
 public:
  using TNmbWriteCommand::TNmbWriteCommand;
  int32_t Split() override;

 protected:
  int32_t BeforeSetupTables() override;
};

class TNmbUpdateCommand : public TNmbWriteCommand {
 public:
  using TNmbWriteCommand::TNmbWriteCommand;
  int32_t Split() override;

 protected:
  int32_t BeforeSetupTables() override;
};

class TNmbDeleteCommand : public TNmbWriteCommand {
 public:
  using TNmbWriteCommand::TNmbWriteCommand;
  int32_t Split() override;

 protected:
  int32_t BeforeSetupTables() override;
};

}  // namespace nmb
