// Feeds arbitrary text to the SQL parser's three entry points, in both
// parameter modes, and prints every tree it accepts. Any outcome but a tree
// or an ESqlParser is a failure, and so is an error without an engine code
// (code 0 would be recorded as "no error").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "NmbSqlParser.h"
#include "NmbSqlTreePrinter.h"

namespace {

void CheckCode(const nmb::ESqlParser& e) {
  if (e.Code() <= 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nmb;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool odbc : {false, true}) {
    TSqlParser p;
    p.FIsOdbcCompatible = odbc;
    p.SetStatementText(text);
    try {
      for (auto c = p.ParseFirstStatement(nullptr); c; c = p.ParseNextStatement(nullptr)) NmbSqlPrintCommand(*c);
    } catch (const ESqlParser& e) {
      CheckCode(e);
    }
    try {
      NmbSqlPrintCondition(*p.ParseCondition(nullptr));
    } catch (const ESqlParser& e) {
      CheckCode(e);
    }
    try {
      p.InitParsing(nullptr);
      auto e = p.ParseExpression();
      p.ParseEnd();
      NmbSqlPrintExpression(*e);
    } catch (const ESqlParser& e) {
      CheckCode(e);
    }
  }
  return 0;
}
