#include "NmbDmlCommand.h"

#include "NmbMessages.h"
#include "NmbServices.h"

namespace nmb {

int32_t TNmbDmlCommand::NotBuiltYet(const char* what) const {
  FServices.LastError.SetLastError(nmbErrNotSupported, {std::string(what) + " (not built yet)"});
  return nmbApiEngineError;
}

int32_t TNmbQuery::Split() { return NotBuiltYet("queries"); }
int32_t TNmbQuery::BeforeSetupTables() { return NotBuiltYet("queries"); }

}  // namespace nmb
