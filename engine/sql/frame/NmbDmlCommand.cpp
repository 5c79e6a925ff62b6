/*
 * Records a not-supported error naming the unbuilt feature as the last error, then returns the
 * engine-error result code.
 */
#include "NmbDmlCommand.h"

#include "NmbMessages.h"
#include "NmbServices.h"

namespace nmb {

int32_t TNmbDmlCommand::NotBuiltYet(const char* what) const {
  FServices.LastError.SetLastError(nmbErrNotSupported, {std::string(what) + " (not built yet)"});
  return nmbApiEngineError;
}

}  // namespace nmb
