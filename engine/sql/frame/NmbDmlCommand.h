// The base of the data-manipulation commands: the query (NmbQuery.h) and the
// write commands INSERT, UPDATE and DELETE (NmbWriteCommand.h).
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

}  // namespace nmb
