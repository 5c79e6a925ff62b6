// Runs the parser the way `nimbradb parse` does and returns the printed
// trees, or "error CODE at ROW:COL: MESSAGE".
#pragma once

#include <string>
#include <vector>

namespace nmb::test {

enum TParseMode { kStatements, kCondition, kExpression };

std::string ParseToText(TParseMode mode, const std::string& text, bool odbc = false);

// One SQL text of the application, as the lines its query component joins.
struct TAppText {
  std::string Name;
  std::vector<std::string> Lines;
};

// The application's texts in data/app_sql.txt: blocks of lines, each headed
// by "# name" and ended by "====".
std::vector<TAppText> LoadAppTexts();
std::string JoinLines(const std::vector<std::string>& lines, const char* sep);

}  // namespace nmb::test
