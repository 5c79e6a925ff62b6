// nimbradb parse: shows how the SQL parser reads a text.
//
//   nimbradb parse [--condition | --expression] [--odbc] TEXT
//
// Prints the syntax tree of every statement (or of the one condition or
// expression) and exits 0, or prints "error CODE at ROW:COL: MESSAGE" on one
// line and exits 1. Any other failure prints its message and exits 1.
#include <cstdio>
#include <exception>
#include <string>

#include "NmbSqlParser.h"
#include "NmbSqlTreePrinter.h"
#include "NmbTool.h"

using namespace nmb;

int NmbToolParse(const TNmbToolArgs& args) {
  enum { kStatements, kCondition, kExpression } mode = kStatements;
  bool odbc = false;
  const std::string* text = nullptr;
  for (const std::string& a : args) {
    if (a == "--condition") {
      mode = kCondition;
    } else if (a == "--expression") {
      mode = kExpression;
    } else if (a == "--odbc") {
      odbc = true;
    } else if (!text) {
      text = &a;
    } else {
      text = nullptr;
      break;
    }
  }
  if (!text) {
    std::fprintf(stderr, "usage: nimbradb parse [--condition | --expression] [--odbc] TEXT\n");
    return 1;
  }
  TSqlParser parser;
  parser.FIsOdbcCompatible = odbc;
  parser.SetStatementText(*text);
  std::string out;
  try {
    if (mode == kCondition) {
      out = NmbSqlPrintCondition(*parser.ParseCondition(nullptr));
    } else if (mode == kExpression) {
      parser.InitParsing(nullptr);
      auto e = parser.ParseExpression();
      parser.ParseEnd();
      out = NmbSqlPrintExpression(*e);
    } else {
      for (auto cmd = parser.ParseFirstStatement(nullptr); cmd; cmd = parser.ParseNextStatement(nullptr)) {
        if (!out.empty()) out += "\n";
        out += NmbSqlPrintCommand(*cmd);
      }
    }
  } catch (const ESqlParser& e) {
    std::fprintf(stderr, "error %d at %d:%d: %s\n", e.Code(), e.ErrorLineNo, e.ErrorCharNo, e.what());
    return 1;
  } catch (const std::exception& e) {
    // Engine errors outside the grammar, conversion errors, a failed allocation.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
