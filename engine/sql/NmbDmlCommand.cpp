/*
 * Gives INSERT, UPDATE and DELETE a split phase and a table setup phase that both fail with a
 * not-supported engine error, and reports a write command's target table as written on top of
 * whatever the base command reports.
 */
#include "NmbDmlCommand.h"

#include "NmbMessages.h"
#include "NmbServices.h"

namespace nmb {

int32_t TNmbDmlCommand::NotBuiltYet(const char* what) const {
  // The recorded text is the statement kind followed by " (not built yet)", for example "INSERT
  // (not built yet)"; the caller always gets nmbApiEngineError.
  FServices.LastError.SetLastError(nmbErrNotSupported, {std::string(what) + " (not built yet)"});
  return nmbApiEngineError;
}

void TNmbWriteCommand::GetTouchedTables(TNmbTouchedTables& touched) const {
  TNmbDmlCommand::GetTouchedTables(touched);
  TNmbTouchedTables::Add(touched.Written, FTargetRelIdx);
}

int32_t TNmbInsertCommand::Split() { return NotBuiltYet("INSERT"); }
int32_t TNmbInsertCommand::BeforeSetupTables() { return NotBuiltYet("INSERT"); }
int32_t TNmbUpdateCommand::Split() { return NotBuiltYet("UPDATE"); }
int32_t TNmbUpdateCommand::BeforeSetupTables() { return NotBuiltYet("UPDATE"); }
int32_t TNmbDeleteCommand::Split() { return NotBuiltYet("DELETE"); }
int32_t TNmbDeleteCommand::BeforeSetupTables() { return NotBuiltYet("DELETE"); }

}  // namespace nmb
