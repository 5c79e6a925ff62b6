// The prepared node classes and the preparer that builds them; shared by the
// files of the expression layer (not part of its interface: NmbExpression.h
// is). Index selection inspects the condition nodes declared here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NmbCollation.h"
#include "NmbExpression.h"
#include "NmbSqlNames.h"

namespace nmb {

using TNmbExprNodes = std::vector<std::unique_ptr<TNmbExprNode>>;

// Compares values of two operand types: kNmbCmpLess/Equal/Greater or
// kNmbCmpNull. Integers and narrow texts of one collation whose holders are
// inline compare directly; everything else goes through the types, through
// the right one when only it can compare with the left.
class TNmbComparer {
 public:
  // Raises 44 ("right->left") when neither type compares with the other.
  void Init(const TNmbDataType* ta, const TNmbDataType* tb);
  int Compare(const TNmbDataValue& a, const TNmbDataValue& b) const {
    if (FMode != kGeneric && !a.IsReference() && !b.IsReference()) {
      if (a.IsEmpty() || a.NullFlag() || b.IsEmpty() || b.NullFlag()) return kNmbCmpNull;
      if (FMode == kIntegers)
        return a.Int() < b.Int() ? kNmbCmpLess : a.Int() > b.Int() ? kNmbCmpGreater : kNmbCmpEqual;
      if (a.HasBytes() && b.HasBytes()) {
        std::string_view x = a.Bytes(), y = b.Bytes();
        if ((x.empty() || x.back() != 0) && (y.empty() || y.back() != 0)) {
          int r = FCollation->Compare(x, y);
          return r < 0 ? kNmbCmpLess : r > 0 ? kNmbCmpGreater : kNmbCmpEqual;
        }
      }
    }
    return Slow(a, b);
  }
  bool Swap() const { return FSwap; }

 private:
  enum : uint8_t { kGeneric, kIntegers, kTexts };
  int Slow(const TNmbDataValue& a, const TNmbDataValue& b) const;
  const TNmbDataType* FA = nullptr;
  const TNmbDataType* FB = nullptr;
  bool FSwap = false;
  uint8_t FMode = kGeneric;
  const TNmbCollation* FCollation = nullptr;
};

// ------------------------------------------------------------ value nodes

// A value fixed at preparation: a literal, or a folded constant.
class TNmbLiteralNode : public TNmbExprNode {
 public:
  // Takes `value` of `type` (copied).
  TNmbLiteralNode(const TNmbDataType* type, const TNmbDataValue& value);
  const TNmbDataValue& Calculate(TNmbExprContext&) override { return FValue; }
  bool IsConstant() const override { return true; }
  const TNmbDataValue& Value() const { return FValue; }
};

// A column of a context table, read from its current record.
class TNmbColumnNode : public TNmbExprNode {
 public:
  TNmbColumnNode(int tableNo, int columnNo, const TNmbDataType* type, int offset, int size);
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;
  int TableNo() const { return FTableNo; }
  int ColumnNo() const { return FColumnNo; }  // 0-based
  int Offset() const { return FOffset; }      // the field's bytes in the record
  int Size() const { return FSize; }
  int End() const { return FOffset + FSize; }  // the record bytes the value reads end here

 protected:
  uint64_t OwnTables() const override { return FTableNo < 63 ? uint64_t{1} << FTableNo : uint64_t{1} << 63; }

 private:
  int FTableNo, FColumnNo, FOffset, FSize;
  bool FIsBlob;
  std::string FBlob;
};

// A parameter or an outer reference: the current value of a variable.
class TNmbVariableNode : public TNmbExprNode {
 public:
  explicit TNmbVariableNode(TNmbSqlVariable& var);
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;
  TNmbSqlVariable& Variable() const { return FVar; }

 private:
  TNmbSqlVariable& FVar;
};

// Unary minus.
class TNmbNegateNode : public TNmbExprNode {
 public:
  TNmbNegateNode(std::unique_ptr<TNmbExprNode> arg, const TNmbDataType* type, std::string text);
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override { f(*FArg); }
  bool IsConstant() const override { return FArg->IsConstant(); }

 private:
  std::unique_ptr<TNmbExprNode> FArg;
  std::string FText;
};

// One step of an operator chain: left op right.
class TNmbArithNode : public TNmbExprNode {
 public:
  TNmbArithNode(TNmbDataBinaryOperator op, std::unique_ptr<TNmbExprNode> left, std::unique_ptr<TNmbExprNode> right,
                const TNmbDataType* type, std::string text);
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override {
    f(*FLeft);
    f(*FRight);
  }
  bool IsConstant() const override { return FLeft->IsConstant() && FRight->IsConstant(); }

 private:
  TNmbDataBinaryOperator FOp;
  std::unique_ptr<TNmbExprNode> FLeft, FRight;
  std::string FText;
};

class TNmbCaseNode : public TNmbExprNode {
 public:
  TNmbCaseNode(std::vector<std::unique_ptr<TNmbCondNode>> whens, TNmbExprNodes thens,
               std::unique_ptr<TNmbExprNode> otherwise, const TNmbDataType* type);
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override;

 private:
  std::vector<std::unique_ptr<TNmbCondNode>> FWhens;
  TNmbExprNodes FThens;
  std::unique_ptr<TNmbExprNode> FElse;  // null: no ELSE
};

class TNmbCastNode : public TNmbExprNode {
 public:
  TNmbCastNode(std::unique_ptr<TNmbExprNode> arg, const TNmbDataType* target);
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override { f(*FArg); }
  bool IsConstant() const override { return FArg->IsConstant(); }

 private:
  std::unique_ptr<TNmbExprNode> FArg;
};

// The value of the first argument when the condition holds, else of the
// second (NULL without one).
class TNmbPickNode : public TNmbExprNode {
 public:
  TNmbPickNode(std::unique_ptr<TNmbCondNode> cond, TNmbExprNodes args, const TNmbDataType* type);
  const TNmbDataValue& Calculate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override;

 private:
  std::unique_ptr<TNmbCondNode> FCond;
  TNmbExprNodes FArgs;
};

// A built-in scalar function (NmbSqlFunctions.cpp) or data function
// (NmbDataFuncs.cpp): the arguments are evaluated first, and a NULL
// argument gives NULL unless the function says otherwise.
class TNmbCallNode : public TNmbExprNode {
 public:
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override {
    for (auto& a : FArgs) f(*a);
  }
  bool IsConstant() const override;
  TNmbExprNodes FArgs;
  bool FVolatile = false;  // random values and the clock
};

// An aggregate (NmbExprAggregates.cpp).
class TNmbAggregateNode : public TNmbExprNode {
 public:
  bool IsAggregate() const override { return true; }
};

// ------------------------------------------------------------ conditions

class TNmbCompareNode : public TNmbCondNode {
 public:
  TNmbCompareNode(TNmbComparisonOperator op, std::unique_ptr<TNmbExprNode> left, std::unique_ptr<TNmbExprNode> right);
  TNmbTruth DoEvaluate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override {
    f(*FLeft);
    f(*FRight);
  }
  TNmbComparisonOperator FOp;
  std::unique_ptr<TNmbExprNode> FLeft, FRight;

 private:
  TNmbComparer FComparer;
};

class TNmbBetweenNode : public TNmbCondNode {
 public:
  TNmbBetweenNode(std::unique_ptr<TNmbCompareNode> lower, std::unique_ptr<TNmbCompareNode> upper)
      : FLower(std::move(lower)), FUpper(std::move(upper)) {}
  TNmbTruth DoEvaluate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override {
    f(*FLower);
    f(*FUpper);
  }
  // left >= lower and left <= upper; the left operand is evaluated twice.
  std::unique_ptr<TNmbCompareNode> FLower, FUpper;
};

class TNmbInListNode : public TNmbCondNode {
 public:
  TNmbInListNode(std::unique_ptr<TNmbExprNode> left, TNmbExprNodes values);
  TNmbTruth DoEvaluate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override;
  std::unique_ptr<TNmbExprNode> FLeft;
  TNmbExprNodes FValues;

 private:
  std::vector<TNmbComparer> FComparers;
};

class TNmbLikeNode : public TNmbCondNode {
 public:
  TNmbLikeNode(std::unique_ptr<TNmbExprNode> left, std::unique_ptr<TNmbExprNode> pattern, char16_t escape);
  TNmbTruth DoEvaluate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override {
    f(*FLeft);
    f(*FPattern);
  }
  std::unique_ptr<TNmbExprNode> FLeft, FPattern;
  char16_t FEscape;

 private:
  const TNmbStringType* FMatchType;  // the left type, or a String type for a Char left side
};

class TNmbHasNode : public TNmbCondNode {
 public:
  TNmbHasNode(std::unique_ptr<TNmbExprNode> left, std::unique_ptr<TNmbExprNode> right)
      : FLeft(std::move(left)), FRight(std::move(right)) {}
  TNmbTruth DoEvaluate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override {
    f(*FLeft);
    f(*FRight);
  }
  std::unique_ptr<TNmbExprNode> FLeft, FRight;
};

class TNmbIsNullNode : public TNmbCondNode {
 public:
  TNmbIsNullNode(std::unique_ptr<TNmbExprNode> arg, bool notNull) : FArg(std::move(arg)), FNotNull(notNull) {}
  TNmbTruth DoEvaluate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override { f(*FArg); }
  std::unique_ptr<TNmbExprNode> FArg;
  bool FNotNull;
};

// AND (FIsOr false) or OR of its parts, left to right with short cut.
class TNmbLogicNode : public TNmbCondNode {
 public:
  TNmbLogicNode(bool isOr, std::vector<std::unique_ptr<TNmbCondNode>> parts) : FIsOr(isOr), FParts(std::move(parts)) {}
  TNmbTruth DoEvaluate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override {
    for (auto& p : FParts) f(*p);
  }
  bool FIsOr;
  std::vector<std::unique_ptr<TNmbCondNode>> FParts;
};

// EXISTS, IN and the comparisons with ALL, ANY and SOME over a subquery.
class TNmbSubQueryNode : public TNmbCondNode {
 public:
  TNmbSubQueryNode(TNmbComparisonOperator op, bool isAll, std::unique_ptr<TNmbExprNode> left,
                   std::unique_ptr<TNmbSubQueryValues> values);
  TNmbTruth DoEvaluate(TNmbExprContext& ctx) override;
  void ForEachChild(const std::function<void(TNmbExprItem&)>& f) override {
    if (FLeft) f(*FLeft);
  }

 private:
  TNmbComparisonOperator FOp;  // tcoExists, tcoIn or a comparison
  bool FIsAll;
  std::unique_ptr<TNmbExprNode> FLeft;
  std::unique_ptr<TNmbSubQueryValues> FValues;
  TNmbDataValue FRow;
};

// ------------------------------------------------------------ helpers

// Compares two values: kNmbCmpLess/Equal/Greater or kNmbCmpNull. `swap`
// compares through the right type (see NmbCompareSwap).
int NmbCompareValues(const TNmbDataValue& a, const TNmbDataType* ta, const TNmbDataValue& b, const TNmbDataType* tb,
                     bool swap);
// Whether values of `ta` and `tb` compare through the right type; raises 44
// ("right->left") when neither can compare with the other.
bool NmbCompareSwap(const TNmbDataType* ta, const TNmbDataType* tb);
// The truth of `op` for a comparison result (inline: a query loop asks it
// for every record it tests).
inline TNmbTruth NmbTruth(bool b) { return b ? tbvTrue : tbvFalse; }
inline TNmbTruth NmbTruthOf(TNmbComparisonOperator op, int cmp) {
  if (cmp == kNmbCmpNull) return tbvUnknown;
  switch (op) {
    case tcoEqual:
    case tcoEqualNull:
      return NmbTruth(cmp == kNmbCmpEqual);
    case tcoUnequal:
      return NmbTruth(cmp != kNmbCmpEqual);
    case tcoLess:
      return NmbTruth(cmp == kNmbCmpLess);
    case tcoLessOrEqual:
      return NmbTruth(cmp != kNmbCmpGreater);
    case tcoGreater:
      return NmbTruth(cmp == kNmbCmpGreater);
    case tcoGreaterOrEqual:
      return NmbTruth(cmp != kNmbCmpLess);
    default:
      return tbvUnknown;
  }
}
bool NmbIsTextType(const TNmbDataType* t);
bool NmbIsNullValue(const TNmbDataValue& v, const TNmbDataType* t);

// ------------------------------------------------------------ preparation

// Builds prepared nodes from syntax trees against one context.
class TNmbExprPreparer {
 public:
  TNmbExprPreparer(TNmbExprContext& ctx, TNmbPrepareOptions options) : Ctx(ctx), Options(options) {}

  std::unique_ptr<TNmbExprNode> Expression(const TNmbExpression& e, const TNmbDataType* reference = nullptr);
  std::unique_ptr<TNmbCondNode> Condition(const TNmbSearchCondition& c);

  // Types made for literals and results at the context's level.
  const TNmbDataType* Type(TNmbColumnType code, bool nullable = true) const;
  const TNmbDataType* TextType(bool wide, int64_t length, bool nullable = true) const;
  // The data type of a CAST target or column definition.
  const TNmbDataType* DefinitionType(const TNmbSqlColumnDefinition& def) const;
  // Converts a prepared node to `type` when it is a literal of another type
  // (an argument of a function that takes `type`).
  std::unique_ptr<TNmbExprNode> Coerce(std::unique_ptr<TNmbExprNode> node, const TNmbDataType* type) const;
  // Raises 144 when `node` has no type yet.
  static void RequireType(const TNmbExprNode& node, const std::string& text);
  // The same, naming `source` as SQL text; the text is made only for the error.
  static void RequireType(const TNmbExprNode& node, const TNmbExpression& source);

  TNmbExprContext& Ctx;
  TNmbPrepareOptions Options;

 private:
  std::unique_ptr<TNmbExprNode> Term(const TNmbTerm& t, const TNmbDataType* reference);
  std::unique_ptr<TNmbExprNode> Factor(const TNmbFactor& f, const TNmbDataType* reference);
  std::unique_ptr<TNmbExprNode> SimpleFactor(const TNmbSimpleFactor& f, const TNmbDataType* reference);
  std::unique_ptr<TNmbExprNode> Literal(const TNmbSimpleFactor& f, const TNmbDataType* reference);
  std::unique_ptr<TNmbExprNode> Column(const std::string& name);
  std::unique_ptr<TNmbExprNode> Parameter(const std::string& name, const TNmbDataType* reference);
  std::unique_ptr<TNmbExprNode> Case(const TNmbSqlCaseOperation& c);
  std::unique_ptr<TNmbExprNode> Function(const TNmbSimpleFactor& f, const TNmbDataType* reference);
  std::unique_ptr<TNmbCondNode> Term(const TNmbBooleanTerm& t);
  std::unique_ptr<TNmbCondNode> BooleanFactor(const TNmbBooleanFactor& f);
  std::unique_ptr<TNmbCondNode> Comparison(TNmbComparisonOperator op, const TNmbExpression& left,
                                           const TNmbExpression& right);
  std::unique_ptr<TNmbCondNode> SubQuery(const TNmbSqlSubQueryComparison& f);
  // Prepares two operands, the bare literal or parameter one after the other
  // and typed by it.
  void Pair(const TNmbExpression& left, const TNmbExpression& right, std::unique_ptr<TNmbExprNode>& l,
            std::unique_ptr<TNmbExprNode>& r);
};

// Built-in functions, data functions and aggregates; `args` are prepared.
std::unique_ptr<TNmbExprNode> NmbPrepareStdFunction(TNmbExprPreparer& p, TFunctionId id, TNmbExprNodes args,
                                                    const std::vector<std::string>& argTexts);
std::unique_ptr<TNmbExprNode> NmbPrepareDataFunction(TNmbExprPreparer& p, const TNmbDataFunctionDef& def,
                                                     TNmbExprNodes args);
std::unique_ptr<TNmbExprNode> NmbPrepareAggregate(TNmbExprPreparer& p, TFunctionId id,
                                                  std::unique_ptr<TNmbExprNode> arg, bool star);
bool NmbIsAggregateFunction(TFunctionId id);

}  // namespace nmb
