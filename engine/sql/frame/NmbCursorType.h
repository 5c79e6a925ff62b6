// The kinds of result a query can give its cursor.
#pragma once

#include <cstdint>

namespace nmb {

enum TNmbCursorType : uint8_t { tctUnspecified, tctStatic, tctFirehouse, tctKeySet, tctLiveResult };

}  // namespace nmb
