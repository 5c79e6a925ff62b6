// Conditions: preparation of predicates and their evaluation in SQL's
// three-valued logic, and the rewrites of condition trees (optimisation,
// alias replacement).
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "NmbExprNodes.h"
#include "NmbSqlText.h"
#include "NmbSqlTreeWalk.h"
#include "NmbText.h"
#include "NmbTypeCharset.h"
#include "NmbTypeKinds.h"

namespace nmb {

namespace {

// A literal or parameter standing alone: it takes the other operand's type.
bool IsBareValue(const TNmbExpression& e) {
  // Only an unsigned literal or parameter counts, so "-5" is not bare and gets its own type.
  auto* f = dynamic_cast<const TNmbSimpleFactor*>(e.SingleFactor());
  return f && f->FSign == sfsNone && (f->FType == sftLiteral || f->FType == sftParameter);
}

// Returns the factor only for an unsigned string literal (ANSI or wide), else null.
const TNmbSimpleFactor* BareStringLiteral(const TNmbExpression& e) {
  auto* f = dynamic_cast<const TNmbSimpleFactor*>(e.SingleFactor());
  if (!f || f->FSign != sfsNone || f->FType != sftLiteral) return nullptr;
  return f->FLiteralType == nmbString || f->FLiteralType == nmbWideString ? f : nullptr;
}

// A NULL-kind operand is let through, so LIKE NULL prepares and later evaluates to unknown.
void RequireText(const TNmbExprNode& n) {
  if (!NmbIsTextType(n.DataType()) && NmbTypeKind(n.DataType()->ColumnType()) != tkNull)
    throw ENmbEngine::Fmt(nmbErrTypeMismatch, {n.DataType()->SqlName() + "-> String"});
}

}  // namespace

// ---------------------------------------------------------------- helpers

bool NmbIsTextType(const TNmbDataType* t) {
  if (!t) return false;
  TNmbTypeKind k = NmbTypeKind(t->ColumnType());
  return k == tkText || k == tkChar;
}

// An empty value is NULL whatever the type. Without a type, the value's own NULL flag decides.
bool NmbIsNullValue(const TNmbDataValue& v, const TNmbDataType* t) {
  if (v.IsEmpty()) return true;
  return t ? t->IsNull(v) : v.NullFlag();
}

// Returns whether the comparison must be run from b's side because only tb can compare with ta.
// When neither side can compare with the other, a type mismatch is raised.
bool NmbCompareSwap(const TNmbDataType* ta, const TNmbDataType* tb) {
  if (ta->CanCompareTo(tb)) return false;
  if (tb->CanCompareTo(ta)) return true;
  NmbRaiseTypeMismatch(tb->SqlName(), ta->SqlName());
}

int NmbCompareValues(const TNmbDataValue& a, const TNmbDataType* ta, const TNmbDataValue& b, const TNmbDataType* tb,
                     bool swap) {
  // When swapped, b is compared with a and the result is mirrored so callers always read it as a
  // against b; a NULL result passes unchanged.
  if (!swap) return ta->CompareTo(a, b, tb);
  int r = tb->CompareTo(b, a, ta);
  return r == kNmbCmpNull ? r : 4 - r;
}

// Picks a fast mode for two integer kinds or for two ANSI strings of one collation. Any other pair
// leaves FMode as it was and goes through Slow.
void TNmbComparer::Init(const TNmbDataType* ta, const TNmbDataType* tb) {
  FA = ta;
  FB = tb;
  FSwap = NmbCompareSwap(ta, tb);
  TNmbTypeKind ka = NmbTypeKind(ta->ColumnType()), kb = NmbTypeKind(tb->ColumnType());
  auto* sa = dynamic_cast<const TNmbStringType*>(ta);
  auto* sb = dynamic_cast<const TNmbStringType*>(tb);
  if (ka == tkInteger && kb == tkInteger) {
    FMode = kIntegers;
  } else if (sa && sb && ta->ColumnType() == nmbString && tb->ColumnType() == nmbString &&
             sa->Collation() == sb->Collation()) {
    // Both compare under one collation whichever side leads.
    FMode = kTexts;
    FCollation = sa->Collation();
  }
}

// The general path through NmbCompareValues, using the swap decided in Init.
int TNmbComparer::Slow(const TNmbDataValue& a, const TNmbDataValue& b) const {
  return NmbCompareValues(a, FA, b, FB, FSwap);
}

// ---------------------------------------------------------------- nodes

TNmbCompareNode::TNmbCompareNode(TNmbComparisonOperator op, std::unique_ptr<TNmbExprNode> left,
                                 std::unique_ptr<TNmbExprNode> right)
    : FOp(op), FLeft(std::move(left)), FRight(std::move(right)) {
  // The comparer is set up once from the operands' prepared types, not per row.
  FComparer.Init(FLeft->DataType(), FRight->DataType());
}

TNmbTruth TNmbCompareNode::DoEvaluate(TNmbExprContext& ctx) {
  const TNmbDataValue& a = FLeft->Calculate(ctx);
  const TNmbDataValue& b = FRight->Calculate(ctx);
  int cmp = FComparer.Compare(a, b);
  // For =null, a NULL comparison is true only when both sides are NULL. For example, NULL =null 5
  // is false, not unknown.
  if (FOp == tcoEqualNull && cmp == kNmbCmpNull)
    return NmbTruth(NmbIsNullValue(a, FLeft->DataType()) && NmbIsNullValue(b, FRight->DataType()));
  return NmbTruthOf(FOp, cmp);
}

// Both halves are compare nodes. A false upper bound returns before the lower bound is evaluated,
// and any unknown without a false gives unknown.
TNmbTruth TNmbBetweenNode::DoEvaluate(TNmbExprContext& ctx) {
  TNmbTruth upper = FUpper->Evaluate(ctx);
  if (upper == tbvFalse) return tbvFalse;
  TNmbTruth lower = FLower->Evaluate(ctx);
  if (lower == tbvFalse) return tbvFalse;
  return upper == tbvTrue && lower == tbvTrue ? tbvTrue : tbvUnknown;
}

TNmbInListNode::TNmbInListNode(std::unique_ptr<TNmbExprNode> left, TNmbExprNodes values)
    : FLeft(std::move(left)), FValues(std::move(values)) {
  // Each entry gets its own comparer because each entry may have a different type.
  FComparers.resize(FValues.size());
  for (size_t i = 0; i < FValues.size(); ++i) FComparers[i].Init(FLeft->DataType(), FValues[i]->DataType());
}

void TNmbInListNode::ForEachChild(const std::function<void(TNmbExprItem&)>& f) {
  f(*FLeft);
  for (auto& v : FValues) f(*v);
}

TNmbTruth TNmbInListNode::DoEvaluate(TNmbExprContext& ctx) {
  // True when found; otherwise unknown when the value or any list entry is
  // NULL (it might have been equal), else false. An empty list is false.
  if (FValues.empty()) return tbvFalse;
  const TNmbDataValue& a = FLeft->Calculate(ctx);
  const TNmbDataType* ta = FLeft->DataType();
  // A NULL left value gives unknown without evaluating any list entry.
  if (NmbIsNullValue(a, ta)) return tbvUnknown;
  TNmbTruth result = tbvFalse;
  for (size_t i = 0; i < FValues.size(); ++i) {
    const TNmbDataValue& b = FValues[i]->Calculate(ctx);
    int cmp = FComparers[i].Compare(a, b);
    // The first equal entry decides, and the entries after it are not evaluated.
    if (cmp == kNmbCmpEqual) return tbvTrue;
    if (cmp == kNmbCmpNull) result = tbvUnknown;
  }
  return result;
}

TNmbLikeNode::TNmbLikeNode(std::unique_ptr<TNmbExprNode> left, std::unique_ptr<TNmbExprNode> pattern, char16_t escape)
    : FLeft(std::move(left)), FPattern(std::move(pattern)), FEscape(escape) {
  // Matching uses the left side's string type when it has one. Otherwise it uses a nullable ANSI
  // string type at the left side's level, and the left text is converted into it on every row.
  FMatchType = dynamic_cast<const TNmbStringType*>(FLeft->DataType());
  if (!FMatchType) FMatchType = TNmbDataType::GetStringType(nmbString, true, FLeft->DataType()->Level(), 0);
}

TNmbTruth TNmbLikeNode::DoEvaluate(TNmbExprContext& ctx) {
  const TNmbDataValue& a = FLeft->Calculate(ctx);
  const TNmbDataValue& p = FPattern->Calculate(ctx);
  if (NmbIsNullValue(a, FLeft->DataType()) || NmbIsNullValue(p, FPattern->DataType())) return tbvUnknown;
  // The pattern is read as UTF-16 on every row, whatever its own type.
  std::u16string pattern = FPattern->DataType()->GetWideString(p);
  if (FMatchType == FLeft->DataType()) return NmbTruth(FMatchType->Matches(a, pattern, FEscape));
  TNmbDataValue text;
  FMatchType->SetAnsiString(text, FLeft->DataType()->GetAnsiString(a));
  return NmbTruth(FMatchType->Matches(text, pattern, FEscape));
}

TNmbTruth TNmbHasNode::DoEvaluate(TNmbExprContext& ctx) {
  const TNmbDataValue& a = FLeft->Calculate(ctx);
  const TNmbDataValue& b = FRight->Calculate(ctx);
  if (NmbIsNullValue(a, FLeft->DataType()) || NmbIsNullValue(b, FRight->DataType())) return tbvUnknown;
  // HAS is a plain byte substring search on the ANSI texts, so an empty part is always found and
  // gives true.
  std::string text = FLeft->DataType()->GetAnsiString(a);
  std::string part = FRight->DataType()->GetAnsiString(b);
  return NmbTruth(text.find(part) != std::string::npos);
}

TNmbTruth TNmbIsNullNode::DoEvaluate(TNmbExprContext& ctx) {
  bool isNull = NmbIsNullValue(FArg->Calculate(ctx), FArg->DataType());
  // IS NOT NULL inverts the test through FNotNull.
  return NmbTruth(isNull != FNotNull);
}

TNmbTruth TNmbLogicNode::DoEvaluate(TNmbExprContext& ctx) {
  // AND: false decides; OR: true decides. Otherwise unknown wins over the
  // neutral value.
  const TNmbTruth decisive = FIsOr ? tbvTrue : tbvFalse;
  // The result starts at the neutral value, so an empty AND is true and an empty OR is false.
  TNmbTruth result = FIsOr ? tbvFalse : tbvTrue;
  for (auto& p : FParts) {
    TNmbTruth t = p->Evaluate(ctx);
    if (t == decisive) return t;
    if (t == tbvUnknown) result = tbvUnknown;
  }
  return result;
}

TNmbSubQueryNode::TNmbSubQueryNode(TNmbComparisonOperator op, bool isAll, std::unique_ptr<TNmbExprNode> left,
                                   std::unique_ptr<TNmbSubQueryValues> values)
    : FOp(op), FIsAll(isAll), FLeft(std::move(left)), FValues(std::move(values)) {
  // Checks at prepare time that the left side and the sub-query column can be compared, raising a
  // type mismatch otherwise. EXISTS has no left side.
  if (FLeft) NmbCompareSwap(FLeft->DataType(), FValues->ColumnType());
}

TNmbTruth TNmbSubQueryNode::DoEvaluate(TNmbExprContext& ctx) {
  TNmbDataValue left;
  const TNmbDataType* ta = FLeft ? FLeft->DataType() : nullptr;
  // The left value is copied once before the sub-query is opened, so every row is compared with
  // the same value.
  if (FLeft) ta->CopyTo(FLeft->Calculate(ctx), left);
  FValues->Open(ctx);
  // EXISTS is true when the sub-query yields at least one row.
  if (FOp == tcoExists) return NmbTruth(FValues->Next(FRow));
  const TNmbDataType* tb = FValues->ColumnType();
  const bool swap = NmbCompareSwap(ta, tb);
  // IN is evaluated as = ANY.
  const TNmbComparisonOperator op = FOp == tcoIn ? tcoEqual : FOp;
  // ANY (and IN): true when some row compares true, else unknown when some
  // comparison was unknown, else false (no rows: false). ALL: false when
  // some row compares false, else unknown when some was unknown, else true
  // (no rows: true).
  const TNmbTruth decisive = FIsAll ? tbvFalse : tbvTrue;
  TNmbTruth result = FIsAll ? tbvTrue : tbvFalse;
  while (FValues->Next(FRow)) {
    TNmbTruth t = NmbTruthOf(op, NmbCompareValues(left, ta, FRow, tb, swap));
    if (t == decisive) return t;
    if (t == tbvUnknown) result = tbvUnknown;
  }
  return result;
}

// ---------------------------------------------------------------- preparation

std::unique_ptr<TNmbCondNode> TNmbExprPreparer::Condition(const TNmbSearchCondition& c) {
  // A condition is an OR of its terms; a single term is returned without a logic node.
  std::vector<std::unique_ptr<TNmbCondNode>> terms;
  for (auto& t : c.FBooleanTerms) terms.push_back(Term(*t));
  if (terms.size() == 1) return std::move(terms[0]);
  return std::make_unique<TNmbLogicNode>(true, std::move(terms));
}

// A term is an AND of its factors; a single factor is returned without a logic node.
std::unique_ptr<TNmbCondNode> TNmbExprPreparer::Term(const TNmbBooleanTerm& t) {
  std::vector<std::unique_ptr<TNmbCondNode>> factors;
  for (auto& f : t.FBooleanFactors) factors.push_back(BooleanFactor(*f));
  if (factors.size() == 1) return std::move(factors[0]);
  return std::make_unique<TNmbLogicNode>(false, std::move(factors));
}

// A bare literal or parameter takes the other side's type. For `5 = col`, col is prepared first
// and 5 gets col's type. When both sides are bare, the left is typed on its own and the right
// follows it.
void TNmbExprPreparer::Pair(const TNmbExpression& left, const TNmbExpression& right, std::unique_ptr<TNmbExprNode>& l,
                            std::unique_ptr<TNmbExprNode>& r) {
  if (IsBareValue(left) && !IsBareValue(right)) {
    r = Expression(right);
    l = Expression(left, r->DataType());
  } else {
    l = Expression(left);
    r = Expression(right, IsBareValue(right) ? l->DataType() : nullptr);
  }
  RequireType(*l, left);
  RequireType(*r, right);
}

std::unique_ptr<TNmbCondNode> TNmbExprPreparer::Comparison(TNmbComparisonOperator op, const TNmbExpression& left,
                                                           const TNmbExpression& right) {
  std::unique_ptr<TNmbExprNode> l, r;
  Pair(left, right, l, r);
  return std::make_unique<TNmbCompareNode>(op, std::move(l), std::move(r));
}

std::unique_ptr<TNmbCondNode> TNmbExprPreparer::BooleanFactor(const TNmbBooleanFactor& f) {
  std::unique_ptr<TNmbCondNode> node;
  if (auto* sub = dynamic_cast<const TNmbSqlSubQueryComparison*>(&f)) {
    node = SubQuery(*sub);
  } else {
    switch (f.FComparisonOperator) {
      case tcoNone:
        node = Condition(*f.FSearchCondition);
        break;
      case tcoIsNull:
      case tcoIsNotNull:
        node = std::make_unique<TNmbIsNullNode>(Expression(*f.FExpressionLeft), f.FComparisonOperator == tcoIsNotNull);
        break;
      case tcoEqual: {
        // With tpoUseJokers, an equality with a string literal ending in '*' may become LIKE. This
        // happens only when the left side is a non-constant text; otherwise it stays a plain
        // equality.
        const TNmbSimpleFactor* lit = BareStringLiteral(*f.FExpressionRight);
        if ((Options & tpoUseJokers) && lit && !lit->FColumnNameOrLiteral.empty() &&
            lit->FColumnNameOrLiteral.back() == '*') {
          auto left = Expression(*f.FExpressionLeft);
          if (NmbIsTextType(left->DataType()) && !left->IsConstant()) {
            // column = 'SMI*' selects what starts with SMI.
            std::string pattern = lit->FColumnNameOrLiteral;
            pattern.back() = '%';
            TNmbDataValue v;
            // The literal's type has the pattern's length and follows the literal's width (wide or
            // ANSI).
            const TNmbDataType* t =
                TextType(lit->FLiteralType == nmbWideString, static_cast<int64_t>(pattern.size()), false);
            t->SetAnsiString(v, pattern);
            node = std::make_unique<TNmbLikeNode>(std::move(left), std::make_unique<TNmbLiteralNode>(t, v), 0);
            break;
          }
        }
        node = Comparison(tcoEqual, *f.FExpressionLeft, *f.FExpressionRight);
        break;
      }
      case tcoEqualNull:
      case tcoUnequal:
      case tcoLess:
      case tcoLessOrEqual:
      case tcoGreater:
      case tcoGreaterOrEqual:
        node = Comparison(f.FComparisonOperator, *f.FExpressionLeft, *f.FExpressionRight);
        break;
      case tcoBetween: {
        // BETWEEN prepares its left expression twice, once for each bound. Each comparison then
        // owns its own left node, typed against that bound by Pair.
        std::unique_ptr<TNmbExprNode> l1, lower, l2, upper;
        Pair(*f.FExpressionLeft, *f.FExpressionRightEx, l1, lower);
        Pair(*f.FExpressionLeft, *f.FExpressionRight, l2, upper);
        node = std::make_unique<TNmbBetweenNode>(
            std::make_unique<TNmbCompareNode>(tcoGreaterOrEqual, std::move(l1), std::move(lower)),
            std::make_unique<TNmbCompareNode>(tcoLessOrEqual, std::move(l2), std::move(upper)));
        break;
      }
      case tcoIn: {
        auto left = Expression(*f.FExpressionLeft);
        RequireType(*left, *f.FExpressionLeft);
        TNmbExprNodes values;
        for (auto& e : f.FValueSet->FExpressions) {
          // Each bare list entry takes the left side's type, e.g. `col IN (1, 2)` types 1 and 2 as
          // col.
          values.push_back(Expression(*e, IsBareValue(*e) ? left->DataType() : nullptr));
          RequireType(*values.back(), *e);
        }
        node = std::make_unique<TNmbInListNode>(std::move(left), std::move(values));
        break;
      }
      case tcoLike:
      case tcoHas: {
        // The pattern is typed by the left side only when that is a text.
        auto l = Expression(*f.FExpressionLeft);
        RequireType(*l, *f.FExpressionLeft);
        bool typed = NmbIsTextType(l->DataType()) && IsBareValue(*f.FExpressionRight);
        auto r = Expression(*f.FExpressionRight, typed ? l->DataType() : nullptr);
        RequireType(*r, *f.FExpressionRight);
        RequireText(*l);
        RequireText(*r);
        if (f.FComparisonOperator == tcoHas) {
          node = std::make_unique<TNmbHasNode>(std::move(l), std::move(r));
        } else {
          std::u16string esc = NmbUtf8ToUtf16(f.FLikeEscapeChar);
          // The escape is the first UTF-16 unit of the escape text, or 0 when that text is empty.
          node = std::make_unique<TNmbLikeNode>(std::move(l), std::move(r), esc.empty() ? char16_t{0} : esc[0]);
        }
        break;
      }
      default:
        // Every operator not handled above ends here.
        throw ENmbEngine::Fmt(nmbErrNotSupported, {"full-text search"});
    }
  }
  // The factor's NOT is combined with any negation the built node already has, so a double
  // negation cancels.
  node->FIsNot = node->FIsNot != f.FIsNot;
  return node;
}

std::unique_ptr<TNmbCondNode> TNmbExprPreparer::SubQuery(const TNmbSqlSubQueryComparison& f) {
  // Sub-queries need the context's SubQueries callback; without it they are not supported.
  if (!Ctx.SubQueries || !f.FSubQuery) throw ENmbEngine::Fmt(nmbErrNotSupported, {"sub-query"});
  if (f.FComparisonOperator == tcoIn) {
    // The loop body runs at most once, since b is set to null after the first pass. It only scopes
    // the lookup of the select. TOP together with ORDER BY is rejected in an IN sub-query.
    for (auto* b = f.FSubQuery->FTableExpression.get(); b; b = nullptr) {
      auto* sel =
          b->FTableTerm ? dynamic_cast<const TNmbSqlSelectExpression*>(b->FTableTerm->FTablePrimitive.get()) : nullptr;
      if (sel && sel->FTopCount >= 0 && !f.FSubQuery->FSortSpecificationList.empty())
        throw ENmbEngine::Fmt(nmbErrNotSupported, {"TOP in sub-query"});
    }
  }
  std::unique_ptr<TNmbExprNode> left;
  if (f.FComparisonOperator != tcoExists) {
    left = Expression(*f.FExpressionLeft);
    RequireType(*left, *f.FExpressionLeft);
  }
  // The callback builds the row source of the sub-query; a null result means it cannot be run
  // here.
  auto values = Ctx.SubQueries(*f.FSubQuery, Ctx);
  if (!values) throw ENmbEngine::Fmt(nmbErrNotSupported, {"sub-query"});
  return std::make_unique<TNmbSubQueryNode>(f.FComparisonOperator, f.FIsAll, std::move(left), std::move(values));
}

// ---------------------------------------------------------------- rewrites

namespace {

// `a = b` or `NOT a != b`, as a plain predicate.
bool IsEquality(const TNmbBooleanFactor& f) {
  // The exact type check leaves out derived factors such as sub-query comparisons.
  if (typeid(f) != typeid(TNmbBooleanFactor) || !f.FExpressionLeft || !f.FExpressionRight) return false;
  return (!f.FIsNot && f.FComparisonOperator == tcoEqual) || (f.FIsNot && f.FComparisonOperator == tcoUnequal);
}

// A plain `e IS NULL`.
bool IsNullTest(const TNmbBooleanFactor& f) {
  return !f.FIsNot && f.FComparisonOperator == tcoIsNull && f.FExpressionLeft && typeid(f) == typeid(TNmbBooleanFactor);
}

// The two operands of the term `(a IS NULL AND b IS NULL)`, or null.
const TNmbBooleanTerm* BothNullTests(const TNmbBooleanTerm& term) {
  // Recognises only the shape ( x IS NULL AND y IS NULL ): one parenthesised factor without NOT,
  // holding one term of exactly two plain IS NULL factors.
  if (term.FBooleanFactors.size() != 1) return nullptr;
  const TNmbBooleanFactor& p = *term.FBooleanFactors[0];
  if (p.FIsNot || p.FComparisonOperator != tcoNone || !p.FSearchCondition) return nullptr;
  const auto& terms = p.FSearchCondition->FBooleanTerms;
  if (terms.size() != 1 || terms[0]->FBooleanFactors.size() != 2) return nullptr;
  const TNmbBooleanTerm& inner = *terms[0];
  return IsNullTest(*inner.FBooleanFactors[0]) && IsNullTest(*inner.FBooleanFactors[1]) ? &inner : nullptr;
}

// The operands of a pair as one key that does not depend on their order:
// their texts (names upper-cased, as NmbIsSyntacticallyEqual compares them)
// sorted; empty when a text cannot be made.
std::string PairKey(const TNmbExpression& a, const TNmbExpression& b) {
  // Upper-cases ASCII letters only; other bytes stay unchanged.
  auto upper = [](const std::string& ref) {
    std::string s = ref;
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return s;
  };
  try {
    std::string x = GetSqlText(a, upper), y = GetSqlText(b, upper);
    // Sorting makes (a, b) and (b, a) give one key.
    if (y < x) std::swap(x, y);
    // The length first keeps the split between the two texts unambiguous.
    return std::to_string(x.size()) + ":" + x + y;
  } catch (const ENmbEngine&) {
    // An empty key is never stored in the map, so that pair is never merged.
    return {};
  }
}

}  // namespace

// First flattens, bottom-up, each parenthesised factor holding a single factor, folding the outer
// NOT into it. The pairing below then sees plain equalities.
void NmbOptimizeCondition(TNmbSearchCondition& cond) {
  for (auto& term : cond.FBooleanTerms) {
    for (auto& f : term->FBooleanFactors) {
      if (f->FComparisonOperator != tcoNone || !f->FSearchCondition) continue;
      NmbOptimizeCondition(*f->FSearchCondition);
      auto& inner = f->FSearchCondition->FBooleanTerms;
      if (inner.size() == 1 && inner[0]->FBooleanFactors.size() == 1) {
        std::unique_ptr<TNmbBooleanFactor> only = std::move(inner[0]->FBooleanFactors[0]);
        // NOT NOT cancels.
        only->FIsNot = only->FIsNot != f->FIsNot;
        f = std::move(only);
      }
    }
  }
  // `a = b OR (a IS NULL AND b IS NULL)` becomes `a =null b`: each
  // equality, in written order, takes the first unused both-NULL term of its
  // two operands (in either order). The both-NULL terms are found by key, so
  // a condition of many OR terms is rewritten in linear time.
  auto& terms = cond.FBooleanTerms;
  // Maps each operand key to the indices of its both-NULL terms, in written order, so each
  // equality takes the earliest unused one.
  std::unordered_map<std::string, std::deque<size_t>> bothNull;
  for (size_t j = 0; j < terms.size(); ++j)
    if (const TNmbBooleanTerm* t = BothNullTests(*terms[j])) {
      std::string key = PairKey(*t->FBooleanFactors[0]->FExpressionLeft, *t->FBooleanFactors[1]->FExpressionLeft);
      if (!key.empty()) bothNull[key].push_back(j);
    }
  if (!bothNull.empty()) {
    std::vector<bool> merged(terms.size(), false);
    for (size_t i = 0; i < terms.size(); ++i) {
      // An equality must be the only factor of its term, and a term already taken as a both-NULL
      // partner is skipped.
      if (merged[i] || terms[i]->FBooleanFactors.size() != 1 || !IsEquality(*terms[i]->FBooleanFactors[0])) continue;
      TNmbBooleanFactor& eq = *terms[i]->FBooleanFactors[0];
      auto it = bothNull.find(PairKey(*eq.FExpressionLeft, *eq.FExpressionRight));
      if (it == bothNull.end() || it->second.empty()) continue;
      merged[it->second.front()] = true;
      it->second.pop_front();
      // Both `a = b` and `NOT a <> b` become a plain `a =null b`.
      eq.FComparisonOperator = tcoEqualNull;
      eq.FIsNot = false;
    }
    // Removes the merged both-NULL terms in place and keeps the order of the rest.
    size_t kept = 0;
    for (size_t j = 0; j < terms.size(); ++j)
      if (!merged[j]) terms[kept++] = std::move(terms[j]);
    terms.resize(kept);
  }
  // When the whole condition is one plain parenthesised factor, its terms replace the condition's
  // own. A negated or derived factor stays as it is.
  if (terms.size() == 1 && terms[0]->FBooleanFactors.size() == 1) {
    TNmbBooleanFactor& only = *terms[0]->FBooleanFactors[0];
    if (!only.FIsNot && only.FComparisonOperator == tcoNone && only.FSearchCondition &&
        typeid(only) == typeid(TNmbBooleanFactor)) {
      std::unique_ptr<TNmbSearchCondition> content = std::move(only.FSearchCondition);
      cond.FBooleanTerms = std::move(content->FBooleanTerms);
    }
  }
}

namespace {

// Any command other than a query, INSERT, UPDATE or DELETE counts as data definition and is left
// unchanged.
bool IsDataDefinition(TNmbSqlCommand& cmd) {
  return !dynamic_cast<TNmbSqlQuery*>(&cmd) && !dynamic_cast<TNmbSqlInsertCommand*>(&cmd) &&
         !dynamic_cast<TNmbSqlUpdateCommand*>(&cmd) && !dynamic_cast<TNmbSqlDeleteCommand*>(&cmd);
}

}  // namespace

void NmbOptimizeSqlCommand(TNmbSqlCommand& cmd) {
  if (IsDataDefinition(cmd)) return;
  TNmbSqlTreeVisitor v;
  v.OnCondition = [](TNmbSearchCondition& c) { NmbOptimizeCondition(c); };
  NmbWalkSqlCommand(cmd, v);
}

// Two expressions are equal when their SQL texts match with names upper-cased. A text that cannot
// be made counts as unequal.
bool NmbIsSyntacticallyEqual(const TNmbExpression& a, const TNmbExpression& b) {
  auto upper = [](const std::string& ref) {
    std::string s = ref;
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return s;
  };
  try {
    return GetSqlText(a, upper) == GetSqlText(b, upper);
  } catch (const ENmbEngine&) {
    return false;
  }
}

namespace {

// Declared first because expressions, factors and conditions contain each other.
void ReplaceIn(TNmbExpression& e, const std::function<void(std::string&)>& f);
void ReplaceIn(TNmbSearchCondition& c, const std::function<void(std::string&)>& f);

void ReplaceIn(TNmbFactor& factor, const std::function<void(std::string&)>& f) {
  // CASE is walked through its WHEN conditions and THEN results.
  if (auto* c = dynamic_cast<TNmbSqlCaseOperation*>(&factor)) {
    for (auto& w : c->FWhenConditions) ReplaceIn(*w, f);
    for (auto& t : c->FThenExpressions) ReplaceIn(*t, f);
    return;
  }
  // Every factor that is not a CASE must be a TNmbSimpleFactor, or the reference cast throws
  // std::bad_cast.
  auto& s = dynamic_cast<TNmbSimpleFactor&>(factor);
  if (s.FType == sftColumn) f(s.FColumnNameOrLiteral);
  if (s.FExpression) ReplaceIn(*s.FExpression, f);
  if (s.FSqlFunction) {
    for (auto& a : s.FSqlFunction->FArgumentList)
      if (!dynamic_cast<TSqlCurrentRecordIdFunction*>(s.FSqlFunction.get())) ReplaceIn(*a, f);
    if (auto* p = dynamic_cast<TSqlPickFunction*>(s.FSqlFunction.get()))
      if (p->FPickCondition) ReplaceIn(*p->FPickCondition, f);
  }
}

void ReplaceIn(TNmbExpression& e, const std::function<void(std::string&)>& f) {
  // Visits the first factor of every term and the factors after it, across all terms of the
  // expression.
  ReplaceIn(*e.FTerm->FFactor, f);
  for (auto& i : e.FTerm->FRest) ReplaceIn(*i.FFactor, f);
  for (auto& t : e.FRest) {
    ReplaceIn(*t.FTerm->FFactor, f);
    for (auto& i : t.FTerm->FRest) ReplaceIn(*i.FFactor, f);
  }
}

void ReplaceIn(TNmbSearchCondition& c, const std::function<void(std::string&)>& f) {
  for (auto& t : c.FBooleanTerms) {
    for (auto& b : t->FBooleanFactors) {
      // All three operand slots are visited; the third holds BETWEEN's second bound.
      for (auto* e : {b->FExpressionLeft.get(), b->FExpressionRight.get(), b->FExpressionRightEx.get()})
        if (e) ReplaceIn(*e, f);
      if (b->FValueSet)
        for (auto& e : b->FValueSet->FExpressions) ReplaceIn(*e, f);
      if (b->FSearchCondition) ReplaceIn(*b->FSearchCondition, f);
    }
  }
}

std::function<void(std::string&)> AliasRewriter(const std::string& alias, const std::string& internalName) {
  return [alias, internalName](std::string& ref) {
    // Rewrites only a reference that starts with the alias, compared without case, followed by
    // '.'. With alias "c" and internal name "T1", "c.Name" becomes "T1.Name", while "cust.Name"
    // and "c" stay unchanged.
    if (ref.size() > alias.size() && ref[alias.size()] == '.' && NmbSameText(ref.substr(0, alias.size()), alias))
      ref = internalName + ref.substr(alias.size());
  };
}

}  // namespace

// Rewrites every column reference in the condition, including those in nested conditions, value
// lists, CASE branches and function arguments.
void NmbReplaceAlias(TNmbSearchCondition& cond, const std::string& alias, const std::string& internalName) {
  ReplaceIn(cond, AliasRewriter(alias, internalName));
}

void NmbReplaceAlias(TNmbExpression& expr, const std::string& alias, const std::string& internalName) {
  ReplaceIn(expr, AliasRewriter(alias, internalName));
}

}  // namespace nmb
