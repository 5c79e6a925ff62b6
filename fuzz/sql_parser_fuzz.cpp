// Feeds arbitrary text to the SQL parser's three entry points, in both
// parameter modes, and prints every tree it accepts. Any outcome but a tree
// or an ESqlParser is a failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "NmbSqlParser.h"
#include "NmbSqlTreePrinter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nmb;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool odbc : {false, true}) {
    TSqlParser p;
    p.FIsOdbcCompatible = odbc;
    p.SetStatementText(text);
    try {
      for (auto c = p.ParseFirstStatement(nullptr); c; c = p.ParseNextStatement(nullptr)) NmbSqlPrintCommand(*c);
    } catch (const ESqlParser&) {
    }
    try {
      NmbSqlPrintCondition(*p.ParseCondition(nullptr));
    } catch (const ESqlParser&) {
    }
    try {
      p.InitParsing(nullptr);
      auto e = p.ParseExpression();
      p.ParseEnd();
      NmbSqlPrintExpression(*e);
    } catch (const ESqlParser&) {
    }
  }
  return 0;
}
