/*
 * Builds the two engine errors the value layer raises for mismatched types and damaged stored
 * values.
 */
#include "NmbTypeErrors.h"

namespace nmb {

void NmbRaiseTypeMismatch(std::string_view from, std::string_view to) {
  throw ENmbEngine::Fmt(nmbErrTypeMismatch, {std::string(from) + "->" + std::string(to)});
}

void NmbRaiseDamagedValue(const std::string& what) { throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {"stored " + what}); }

}  // namespace nmb
