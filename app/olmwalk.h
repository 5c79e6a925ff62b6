// Walking a data set without disturbing its views: the controls are off
// for the walk, and the record that was current is made current again
// however the walk ends (unless the walk keeps the record it found).
#pragma once

#include <cstdint>

#include "DbDataSet.h"

namespace olm {

class TOlmWalk {
 public:
  explicit TOlmWalk(nmb::components::TDataSet& ds) : ds_(ds), bookmark_(ds.IsEmpty() ? 0 : ds.GetBookmark()) {
    ds_.DisableControls();
  }
  ~TOlmWalk() {
    try {
      if (restore_ && bookmark_) ds_.GotoBookmark(bookmark_);
    } catch (...) {
    }
    ds_.EnableControls();
  }
  TOlmWalk(const TOlmWalk&) = delete;
  TOlmWalk& operator=(const TOlmWalk&) = delete;
  // The walk ends on the record it is on now.
  void keep() { restore_ = false; }

 private:
  nmb::components::TDataSet& ds_;
  int32_t bookmark_;
  bool restore_ = true;
};

}  // namespace olm
