// The millisecond clock of the table locks' deferred unlock: monotonic and
// coarse (a few milliseconds of resolution), since a lock's last release
// stamps it and a stamp must cost next to nothing.
#pragma once

#include <time.h>

#include <cstdint>

namespace nmb {

inline uint64_t NmbCoarseMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace nmb
