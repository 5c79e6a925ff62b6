// The comparison of the current list with an older one without the window:
// the competitors whose points or rank in one discipline improved, largest
// improvement first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upointslogic.h"

namespace olm {

// What a comparison compares.
struct TOlmCompareParams {
  int slot = 0;               // 1 to 4 (DH, SL, GS, SG); 0 while none is chosen
  bool rank = false;          // compare ranks, else points
  TOlmGender gender = ogAll;  // ogLadies counts "L" and "W"
  std::string nation;         // empty: every nation
  int64_t limit = 0;          // current points in hundredths or rank at most this; 0: no limit
  int listid = 0;             // the current list
  int olderid = 0;            // the older list
};

// The events the comparison offers, as slot captions in slot order.
inline constexpr const char* kOlmCompareEvents[4] = {"DH", "SL", "GS", "SG"};

// The limit field's text read as a clean decimal integer, times 100 for
// points (a limit of 0 or less limits nothing). Nothing for any other text:
// then no limit applies and the field is emptied.
std::optional<int64_t> olmCompareLimit(const std::string& text, bool points);

// The SQL lines of the comparison. The nation goes in as a quoted literal,
// numbers as the numbers they are.
std::vector<std::string> olmCompareSql(const TOlmCompareParams& p);

// A list's column caption: "base 2025" for a base list, "2025 / 3" else.
std::string olmCompareCaption(int season, int listnumber);

// The result grid's fields in order and their captions; the two list
// columns are captioned by the caller.
std::vector<std::string> olmCompareColumns();
std::vector<std::string> olmCompareCaptions(const std::string& older, const std::string& current);

}  // namespace olm
