// Helpers shared by the tests that run over a compound file.
#pragma once

#include <chrono>
#include <thread>

#include "kxCompoundFile.h"

namespace nmbtest {

// Waits (at most two seconds) until the background thread gave the
// physical lock up.
inline bool WaitForRelease(nmb::TkxCompoundFileIntf& cf) {
  for (int i = 0; i < 200; ++i) {
    if (cf.PhysicalLock() == nmb::pltNone) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace nmbtest
