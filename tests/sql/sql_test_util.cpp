/*
 * Turns SQL text into printed syntax trees for the tests and loads the application's sample SQL
 * texts. ParseToText picks one of three parse paths by mode and turns any parser error into a
 * one-line message, so tests can compare every outcome as a plain string. LoadAppTexts splits the
 * data file into named blocks, and JoinLines reassembles a block's lines. Each call builds its own
 * parser and keeps no state.
 */
#include "sql_test_util.h"

#include <fstream>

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
      // Expression mode drives the parser step by step: InitParsing, then one expression, then
      // ParseEnd.
      parser.InitParsing(nullptr);
      auto e = parser.ParseExpression();
      parser.ParseEnd();
      return NmbSqlPrintExpression(*e);
    }
    std::string out;
    for (auto cmd = parser.ParseFirstStatement(nullptr); cmd; cmd = parser.ParseNextStatement(nullptr)) {
      // Statements are separated by a newline, with none before the first or after the last.
      if (!out.empty()) out += "\n";
      out += NmbSqlPrintCommand(*cmd);
    }
    return out;
  } catch (const ESqlParser& e) {
    return "error " + std::to_string(e.Code()) + " at " + std::to_string(e.ErrorLineNo) + ":" +
           std::to_string(e.ErrorCharNo) + ": " + e.what();
  }
}

std::vector<TAppText> LoadAppTexts() {
  // If the file cannot be opened, the loop reads nothing and an empty vector is returned.
  std::ifstream in(std::string(NMB_SQL_TEST_DATA) + "/app_sql.txt");
  std::vector<TAppText> r;
  TAppText cur;
  for (std::string line; std::getline(in, line);) {
    if (line == "====") {
      // A block is stored only when its "====" line is read, so lines after the last separator are
      // not returned.
      r.push_back(std::move(cur));
      cur = TAppText();
    } else if (cur.Name.empty() && line.rfind("# ", 0) == 0) {
      cur.Name = line.substr(2);
    } else {
      cur.Lines.push_back(line);
    }
  }
  return r;
}

std::string JoinLines(const std::vector<std::string>& lines, const char* sep) {
  std::string r;
  // The separator goes before every line but the first: {"a", "b"} with "\n" gives "a\nb", and an
  // empty vector gives "".
  for (size_t i = 0; i < lines.size(); ++i) r += (i ? sep : "") + lines[i];
  return r;
}

}  // namespace nmb::test
