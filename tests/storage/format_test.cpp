/*
 * Checks NmbFormat, a printf-style formatter over typed arguments. It handles %s and %d, width,
 * the "-" flag, precision that pads with zeros, and "%%". Arguments beyond the placeholders are
 * ignored. Too few arguments, a wrong argument kind, an unknown conversion, a lone trailing "%" or
 * an excessive width raise EFormatError.
 */
#include <gtest/gtest.h>

#include "NmbFormat.h"

using namespace nmb;

TEST(NmbFormat, PlaceholdersAndFlags) {
  struct Case {
    const char* tmpl;
    std::vector<TNmbArg> args;
    const char* expected;
  };
  const Case cases[] = {
      {"Cannot open file \"%s\"", {"a.nmbt"}, "Cannot open file \"a.nmbt\""},
      {"row %d, column %d", {3, 14}, "row 3, column 14"},
      {"NmbLog%d_%.2d.txt", {42, 5}, "NmbLog42_05.txt"},
      {"%-6s|%4d|", {"ab", -7}, "ab    |  -7|"},
      {"100%% %s", {"done"}, "100% done"},
      {"no placeholders", {"surplus", 1}, "no placeholders"},
      {"%s", {std::string("\xC3\xA4")}, "\xC3\xA4"},
  };
  for (const Case& c : cases) EXPECT_EQ(NmbFormat(c.tmpl, c.args), c.expected) << c.tmpl;
}

TEST(NmbFormat, MisfitsRaise) {
  struct Case {
    const char* tmpl;
    std::vector<TNmbArg> args;
  };
  const Case cases[] = {
      {"%s and %s", {"one"}},  // too few
      {"%d", {"text"}},        // kind mismatch
      {"%s", {5}},
      {"%x", {5}},  // unknown conversion
      {"trailing %", {}},
      {"%99999d", {1}},  // absurd width
  };
  // Each template has to throw EFormatError specifically, not any other exception.
  for (const Case& c : cases) EXPECT_THROW(NmbFormat(c.tmpl, c.args), EFormatError) << c.tmpl;
}
