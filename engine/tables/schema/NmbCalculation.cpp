/*
 * Turns calculation source text into a procedure-language or SQL calculation according to the
 * table level, and renders it back to the form kept in the table header. SQL calculations are
 * compiled through one process-wide compiler slot, which the SQL layer fills.
 */
#include "NmbCalculation.h"

#include "NmbError.h"

namespace nmb {

// A function-local static gives a single slot, created on first use. Returning the pointer by
// reference lets the SQL layer install a compiler by assigning to the result.
TNmbExpressionCompiler*& NmbExpressionCompiler() {
  static TNmbExpressionCompiler* compiler = nullptr;
  return compiler;
}

std::unique_ptr<TNmbCalculation> TNmbCalculation::FromSource(const std::string& source, int level, bool condition) {
  // Below level 5 a leading "@" stays part of the text, so StoredForm at those levels returns the
  // source unchanged.
  if (level <= 4) return std::make_unique<TNmbCalculation>(tckProcedure, source, condition);
  if (!source.empty() && source[0] == '@')
    return std::make_unique<TNmbCalculation>(tckProcedure, source.substr(1), condition);
  return std::make_unique<TNmbCalculation>(tckSql, source, condition);
}

std::string TNmbCalculation::StoredForm(int level) const {
  if (level <= 4) return Source;
  return Kind == tckProcedure ? "@" + Source : Source;
}

// The compiled form is not carried over, so a clone must be prepared again before use.
std::unique_ptr<TNmbCalculation> TNmbCalculation::Clone() const {
  return std::make_unique<TNmbCalculation>(Kind, Source, IsCondition);
}

void TNmbCalculation::Prepare() {
  if (compiled_) return;
  if (Kind == tckProcedure)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"procedure-language expression \"" + Source + "\""});
  TNmbExpressionCompiler* c = NmbExpressionCompiler();
  if (!c) throw ENmbEngine::Fmt(nmbErrNotSupported, {"SQL expression \"" + Source + "\""});
  compiled_ = c->Compile(Source, IsCondition);
}

}  // namespace nmb
