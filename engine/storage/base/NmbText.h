// Text helpers shared by every layer: comparisons that ignore ASCII case,
// as names of tables, columns, files and keywords are compared.
#pragma once

#include <string_view>

namespace nmb {

constexpr char NmbLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal ignoring the case of ASCII letters.
constexpr bool NmbSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (NmbLowerAscii(a[i]) != NmbLowerAscii(b[i])) return false;
  return true;
}

constexpr bool NmbStartsWithText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && NmbSameText(s.substr(0, prefix.size()), prefix);
}

// The value of a hexadecimal digit, or -1.
constexpr int NmbHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace nmb
