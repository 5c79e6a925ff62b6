// Runs the parser the way `nimbradb parse` does and returns the printed
// trees, or "error CODE at ROW:COL: MESSAGE".
#pragma once

#include <string>

namespace nmb::test {

enum TParseMode { kStatements, kCondition, kExpression };

std::string ParseToText(TParseMode mode, const std::string& text, bool odbc = false);

}  // namespace nmb::test
