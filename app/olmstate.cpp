/*
 * Provides the one shared state object, created on first call.
 */
#include "olmstate.h"

namespace olm {

TOlmState& olmstate() {
  static TOlmState state;
  return state;
}

}  // namespace olm
