// Helpers of the built-in and data functions that are worth testing on
// their own: the STR formatting rule, calendar parts and texts cut by
// characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nmb {

// Results of text-building functions are capped: a longer one raises 43.
constexpr size_t kNmbMaxFunctionText = 1 << 20;

// STR(x, width, decimals, thousands, fill, point) of a number: fixed
// notation with min(decimals, 11) decimals and "." (or the first character
// of `point`) as decimal point; the first character of `thousands` between
// groups of three integer digits; padded on the left with the first
// character of `fill` to `width` (at most 80) characters. Never uses the
// locale. nullopt for negative decimals; raises 43 when the number needs
// more than 40 characters.
std::optional<std::string> NmbStrText(double x, int64_t width, int64_t decimals, std::string_view thousands,
                                      std::string_view fill, std::string_view point);

// ISO weekday (Monday 1 to Sunday 7) and ISO week number (1 to 53) of a
// packed date; its English day name.
int NmbIsoWeekday(int32_t packedDate);
int NmbIsoWeek(int32_t packedDate);
const char* NmbWeekdayName(int isoWeekday);

// Counts and cuts UTF-8 texts by characters.
size_t NmbCharCount(std::string_view s);
// The byte offset of character `index` (0-based; the size at or past the end).
size_t NmbCharOffset(std::string_view s, size_t index);

}  // namespace nmb
