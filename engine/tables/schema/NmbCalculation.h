// Calculations (default and computed column values) and conditions (check
// constraints) of a table schema.
//
// The schema keeps each as its kind and source text. Compiling and
// evaluating them is the SQL layer's work: it installs an expression
// compiler here (TNmbExpressionCompiler), so this layer never includes it.
#pragma once

#include <memory>
#include <string>

namespace nmb {

enum TNmbCalculationKind { tckProcedure = 0, tckSql = 1 };

// A compiled expression the SQL layer hands back.
class TNmbCompiledExpression {
 public:
  virtual ~TNmbCompiledExpression() = default;
};

// Implemented by the SQL layer.
class TNmbExpressionCompiler {
 public:
  virtual ~TNmbExpressionCompiler() = default;
  // Compiles `source` (an SQL expression, or a search condition when
  // `condition`); raises ENmbEngine on a bad text.
  virtual std::unique_ptr<TNmbCompiledExpression> Compile(const std::string& source, bool condition) = 0;
};

// The compiler in use; null until the SQL layer installs one.
TNmbExpressionCompiler*& NmbExpressionCompiler();

class TNmbCalculation {
 public:
  TNmbCalculation(TNmbCalculationKind kind, std::string source, bool condition = false)
      : Kind(kind), Source(std::move(source)), IsCondition(condition) {}

  // A source as given for a table of `level`: levels 1 to 4 procedure
  // language; levels 5 and 6 procedure language when it begins with "@"
  // (which is dropped), SQL otherwise.
  static std::unique_ptr<TNmbCalculation> FromSource(const std::string& source, int level, bool condition = false);
  // The form kept in the table header: levels 5 and 6 prefix procedure
  // language with "@"; levels 1 to 4 the source as it is.
  std::string StoredForm(int level) const;

  std::unique_ptr<TNmbCalculation> Clone() const;
  bool IsSame(const TNmbCalculation& other) const { return Kind == other.Kind && Source == other.Source; }
  // Compiles with the installed compiler. Procedure-language expressions
  // raise code 187: that language is not available.
  void Prepare();
  bool Prepared() const { return compiled_ != nullptr; }
  // The compiled form (the SQL layer's object); null until prepared.
  TNmbCompiledExpression* Compiled() const { return compiled_.get(); }

  TNmbCalculationKind Kind;
  std::string Source;
  bool IsCondition;

 private:
  std::unique_ptr<TNmbCompiledExpression> compiled_;
};

using TNmbCondition = TNmbCalculation;

}  // namespace nmb
