#include "sql_test_util.h"

#include "NmbSqlParser.h"
#include "NmbSqlTreePrinter.h"

namespace nmb::test {

std::string ParseToText(TParseMode mode, const std::string& text, bool odbc) {
  TSqlParser parser;
  parser.FIsOdbcCompatible = odbc;
  parser.SetStatementText(text);
  try {
    if (mode == kCondition) return NmbSqlPrintCondition(*parser.ParseCondition(nullptr));
    if (mode == kExpression) {
      parser.InitParsing(nullptr);
      auto e = parser.ParseExpression();
      parser.ParseEnd();
      return NmbSqlPrintExpression(*e);
    }
    std::string out;
    for (auto cmd = parser.ParseFirstStatement(nullptr); cmd; cmd = parser.ParseNextStatement(nullptr)) {
      if (!out.empty()) out += "\n";
      out += NmbSqlPrintCommand(*cmd);
    }
    return out;
  } catch (const ESqlParser& e) {
    return "error " + std::to_string(e.Code()) + " at " + std::to_string(e.ErrorLineNo) + ":" +
           std::to_string(e.ErrorCharNo) + ": " + e.what();
  }
}

}  // namespace nmb::test
