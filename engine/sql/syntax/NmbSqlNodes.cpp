/*
 * Implements deep copying of the syntax tree. Each Clone creates a fresh node of its own dynamic
 * type, copies plain fields by value and clones owned children through CloneOf and CloneAll, so
 * copy and source share no owned node. Base-class fields go through shared helpers, CopyArguments
 * for calls and CopyFrom for boolean factors, which subclasses call before copying their own
 * fields. Pointers the nodes do not own, FDataFunc and FCatalog, are copied as they are.
 * Destructors are defined here, where the forward-declared child types are complete, as
 * std::unique_ptr members require.
 */
#include "NmbSqlNodes.h"

#include "NmbSqlCommands.h"

namespace nmb {

namespace {

// A null child stays null, and a non-null one is copied through its own virtual Clone, so a
// subclass keeps its dynamic type. T::Clone must return a pointer convertible to
// std::unique_ptr<T>.
template <class T>
std::unique_ptr<T> CloneOf(const std::unique_ptr<T>& p) {
  return p ? p->Clone() : nullptr;
}

// Keeps order and length, null entries included, so each position keeps its meaning in the copy.
template <class T>
std::vector<std::unique_ptr<T>> CloneAll(const std::vector<std::unique_ptr<T>>& v) {
  std::vector<std::unique_ptr<T>> r;
  r.reserve(v.size());
  for (const auto& p : v) r.push_back(CloneOf(p));
  return r;
}

}  // namespace

// Functions.

TNmbFunction::~TNmbFunction() = default;

// Replaces any arguments already present. FResultType is copied too, so a clone of a prepared call
// keeps its result type.
void TNmbFunction::CopyArguments(const TNmbFunction& from) {
  FArgumentList = CloneAll(from.FArgumentList);
  FResultType = from.FResultType;
}

// The id goes to the constructor, the only one the class has.
std::unique_ptr<TNmbFunction> TSqlStdFunction::Clone() const {
  auto r = std::make_unique<TSqlStdFunction>(FSqlFunction);
  r->CopyArguments(*this);
  return r;
}

TSqlCastFunction::TSqlCastFunction() = default;
TSqlCastFunction::~TSqlCastFunction() = default;

// The target type is cloned as a whole column definition, including its size, precision and
// default expression.
std::unique_ptr<TNmbFunction> TSqlCastFunction::Clone() const {
  auto r = std::make_unique<TSqlCastFunction>();
  r->CopyArguments(*this);
  r->FTargetType = CloneOf(FTargetType);
  return r;
}

TSqlPickFunction::TSqlPickFunction() = default;
TSqlPickFunction::~TSqlPickFunction() = default;

std::unique_ptr<TNmbFunction> TSqlPickFunction::Clone() const {
  auto r = std::make_unique<TSqlPickFunction>();
  r->CopyArguments(*this);
  r->FPickCondition = CloneOf(FPickCondition);
  return r;
}

std::unique_ptr<TNmbFunction> TSqlCurrentRecordIdFunction::Clone() const {
  auto r = std::make_unique<TSqlCurrentRecordIdFunction>();
  r->CopyArguments(*this);
  return r;
}

std::unique_ptr<TNmbFunction> TNimbraPlFunction::Clone() const {
  auto r = std::make_unique<TNimbraPlFunction>(FDataFunc);
  r->CopyArguments(*this);
  return r;
}

// Expressions.

TNmbFactor::~TNmbFactor() = default;

TNmbSimpleFactor::TNmbSimpleFactor() = default;
TNmbSimpleFactor::~TNmbSimpleFactor() = default;

// Copies each field the class declares plus the inherited FSign; a field added to the class has to
// be added here as well, or clones lose it.
std::unique_ptr<TNmbFactor> TNmbSimpleFactor::Clone() const {
  auto r = std::make_unique<TNmbSimpleFactor>();
  r->FSign = FSign;
  r->FType = FType;
  r->FColumnNameOrLiteral = FColumnNameOrLiteral;
  r->FLiteralType = FLiteralType;
  r->FLiteralInt = FLiteralInt;
  r->FLiteralFloat = FLiteralFloat;
  r->FParameterName = FParameterName;
  r->FExpression = CloneOf(FExpression);
  r->FSqlFunction = CloneOf(FSqlFunction);
  return r;
}

TNmbSqlCaseOperation::TNmbSqlCaseOperation() = default;
TNmbSqlCaseOperation::~TNmbSqlCaseOperation() = default;

// Both lists are cloned whole, so when ELSE is present FThenExpressions stays one entry longer
// than FWhenConditions.
std::unique_ptr<TNmbFactor> TNmbSqlCaseOperation::Clone() const {
  auto r = std::make_unique<TNmbSqlCaseOperation>();
  r->FSign = FSign;
  r->FWhenConditions = CloneAll(FWhenConditions);
  r->FThenExpressions = CloneAll(FThenExpressions);
  return r;
}

TNmbTerm::TNmbTerm() = default;
TNmbTerm::~TNmbTerm() = default;

// TItem owns its factor, so the list is rebuilt item by item, keeping each operator with a clone
// of its factor, in order.
std::unique_ptr<TNmbTerm> TNmbTerm::Clone() const {
  auto r = std::make_unique<TNmbTerm>();
  r->FFactor = CloneOf(FFactor);
  for (const TItem& i : FRest) r->FRest.push_back({i.FOperator, CloneOf(i.FFactor)});
  return r;
}

TNmbExpression::TNmbExpression() = default;
TNmbExpression::~TNmbExpression() = default;

std::unique_ptr<TNmbExpression> TNmbExpression::Clone() const {
  auto r = std::make_unique<TNmbExpression>();
  r->FTerm = CloneOf(FTerm);
  for (const TItem& i : FRest) r->FRest.push_back({i.FOperator, CloneOf(i.FTerm)});
  return r;
}

// Non-null only for one term of one factor without sign: "a" gives its factor, while "-a", "a * 2"
// and "a + b" give null. "(a)" gives the parenthesised factor, not the column inside it.
const TNmbFactor* TNmbExpression::SingleFactor() const {
  if (!FRest.empty() || !FTerm || !FTerm->FRest.empty() || !FTerm->FFactor) return nullptr;
  if (FTerm->FFactor->FSign != sfsNone) return nullptr;
  return FTerm->FFactor.get();
}

const std::string* TNmbExpression::BareColumnName() const {
  // dynamic_cast yields null both for a null pointer and for a CASE factor, so either case ends in
  // null.
  auto f = dynamic_cast<const TNmbSimpleFactor*>(SingleFactor());
  return f && f->FType == sftColumn ? &f->FColumnNameOrLiteral : nullptr;
}

// Conditions.

TNmbSqlValueSet::TNmbSqlValueSet() = default;
TNmbSqlValueSet::~TNmbSqlValueSet() = default;

std::unique_ptr<TNmbSqlValueSet> TNmbSqlValueSet::Clone() const {
  auto r = std::make_unique<TNmbSqlValueSet>();
  r->FExpressions = CloneAll(FExpressions);
  return r;
}

TNmbBooleanFactor::TNmbBooleanFactor() = default;
TNmbBooleanFactor::~TNmbBooleanFactor() = default;

// Copies every field the base declares; subclasses call it first and then copy their own fields.
void TNmbBooleanFactor::CopyFrom(const TNmbBooleanFactor& from) {
  FIsNot = from.FIsNot;
  FComparisonOperator = from.FComparisonOperator;
  FExpressionLeft = CloneOf(from.FExpressionLeft);
  FExpressionRight = CloneOf(from.FExpressionRight);
  FExpressionRightEx = CloneOf(from.FExpressionRightEx);
  FValueSet = CloneOf(from.FValueSet);
  FSearchCondition = CloneOf(from.FSearchCondition);
  FLikeEscapeChar = from.FLikeEscapeChar;
}

std::unique_ptr<TNmbBooleanFactor> TNmbBooleanFactor::Clone() const {
  auto r = std::make_unique<TNmbBooleanFactor>();
  r->CopyFrom(*this);
  return r;
}

TNmbSqlSubQueryComparison::TNmbSqlSubQueryComparison() = default;
TNmbSqlSubQueryComparison::~TNmbSqlSubQueryComparison() = default;

std::unique_ptr<TNmbBooleanFactor> TNmbSqlSubQueryComparison::Clone() const {
  auto r = std::make_unique<TNmbSqlSubQueryComparison>();
  r->CopyFrom(*this);
  r->FIsAll = FIsAll;
  // The subquery is cloned with TNmbSqlQuery::Clone, which copies both its body and its ORDER BY
  // list.
  r->FSubQuery = CloneOf(FSubQuery);
  return r;
}

std::unique_ptr<TNmbBooleanFactor> TNmbSqlFulltextPredicate::Clone() const {
  auto r = std::make_unique<TNmbSqlFulltextPredicate>();
  r->CopyFrom(*this);
  // FFulltextTable is copied as well, so a clone made after preparation keeps the table
  // preparation resolved.
  r->FFulltextTable = FFulltextTable;
  r->FSearchColumnNames = FSearchColumnNames;
  return r;
}

TNmbBooleanTerm::TNmbBooleanTerm() = default;
TNmbBooleanTerm::~TNmbBooleanTerm() = default;

std::unique_ptr<TNmbBooleanTerm> TNmbBooleanTerm::Clone() const {
  auto r = std::make_unique<TNmbBooleanTerm>();
  r->FBooleanFactors = CloneAll(FBooleanFactors);
  return r;
}

TNmbSearchCondition::TNmbSearchCondition() = default;
TNmbSearchCondition::~TNmbSearchCondition() = default;

std::unique_ptr<TNmbSearchCondition> TNmbSearchCondition::Clone() const {
  auto r = std::make_unique<TNmbSearchCondition>();
  r->FBooleanTerms = CloneAll(FBooleanTerms);
  return r;
}

// Column definitions.

TNmbSqlColumnDefinition::TNmbSqlColumnDefinition() = default;
TNmbSqlColumnDefinition::~TNmbSqlColumnDefinition() = default;

std::unique_ptr<TNmbSqlColumnDefinition> TNmbSqlColumnDefinition::Clone() const {
  auto r = std::make_unique<TNmbSqlColumnDefinition>();
  r->FColumnName = FColumnName;
  r->FSqlType = FSqlType;
  r->FSize = FSize;
  r->FPrecision = FPrecision;
  r->FStringParam = FStringParam;
  r->FMayBeNull = FMayBeNull;
  r->FExpression = CloneOf(FExpression);
  r->FExpressionIsDefault = FExpressionIsDefault;
  return r;
}

// Query bodies.

TNmbSqlTablePrimitive::~TNmbSqlTablePrimitive() = default;

TNmbSqlTableExpression::TNmbSqlTableExpression() = default;
TNmbSqlTableExpression::~TNmbSqlTableExpression() = default;

// Delegates so that both entry points copy the same way. CloneExpression returns the derived type,
// which owners typed TNmbSqlTableExpression need, since a std::unique_ptr<TNmbSqlTablePrimitive>
// cannot be assigned to them without a cast.
std::unique_ptr<TNmbSqlTablePrimitive> TNmbSqlTableExpression::Clone() const { return CloneExpression(); }

std::unique_ptr<TNmbSqlTableExpression> TNmbSqlTableExpression::CloneExpression() const {
  auto r = std::make_unique<TNmbSqlTableExpression>();
  r->FInternalName = FInternalName;
  r->FTableTerm = CloneOf(FTableTerm);
  // The UNION/EXCEPT chain nests through FTableExpression, so copying recurses once per link of
  // the chain.
  r->FTableExpression = FTableExpression ? FTableExpression->CloneExpression() : nullptr;
  r->FIsUnion = FIsUnion;
  r->FAll = FAll;
  r->FCorresponding = FCorresponding;
  r->FCorrespondingFields = FCorrespondingFields;
  return r;
}

TNmbSqlTableTerm::TNmbSqlTableTerm() = default;
TNmbSqlTableTerm::~TNmbSqlTableTerm() = default;

std::unique_ptr<TNmbSqlTableTerm> TNmbSqlTableTerm::Clone() const {
  auto r = std::make_unique<TNmbSqlTableTerm>();
  // FTablePrimitive may be a select, a TABLE name or a nested query body; the virtual Clone copies
  // whichever it is.
  r->FTablePrimitive = CloneOf(FTablePrimitive);
  r->FTableTerm = CloneOf(FTableTerm);
  r->FAll = FAll;
  r->FCorresponding = FCorresponding;
  r->FCorrespondingFields = FCorrespondingFields;
  return r;
}

TNmbSqlTableSimplePrimitive::TNmbSqlTableSimplePrimitive() = default;
TNmbSqlTableSimplePrimitive::~TNmbSqlTableSimplePrimitive() = default;

std::unique_ptr<TNmbSqlTablePrimitive> TNmbSqlTableSimplePrimitive::Clone() const {
  auto r = std::make_unique<TNmbSqlTableSimplePrimitive>();
  r->FInternalName = FInternalName;
  r->FTableName = FTableName;
  r->FTableExpression = FTableExpression ? FTableExpression->CloneExpression() : nullptr;
  r->FAliasName = FAliasName;
  return r;
}

TNmbSqlSelectElement::TNmbSqlSelectElement() = default;
TNmbSqlSelectElement::~TNmbSqlSelectElement() = default;

std::unique_ptr<TNmbSqlSelectElement> TNmbSqlSelectElement::Clone() const {
  auto r = std::make_unique<TNmbSqlSelectElement>();
  r->FTableName = FTableName;
  r->FScalarExpression = CloneOf(FScalarExpression);
  return r;
}

TNmbSqlTableReference::TNmbSqlTableReference() = default;
TNmbSqlTableReference::~TNmbSqlTableReference() = default;

std::unique_ptr<TNmbSqlTableReference> TNmbSqlTableReference::Clone() const {
  auto r = std::make_unique<TNmbSqlTableReference>();
  r->FTableName = FTableName;
  r->FTableAlias = FTableAlias;
  r->FIsJoinedTable = FIsJoinedTable;
  r->FJoinType = FJoinType;
  // Joined references nest, so a chain of joins is copied by recursion on both sides.
  r->FSqlTableReferenceLeft = CloneOf(FSqlTableReferenceLeft);
  r->FSqlTableReferenceRight = CloneOf(FSqlTableReferenceRight);
  r->FSearchCondition = CloneOf(FSearchCondition);
  return r;
}

TNmbSqlSelectExpression::TNmbSqlSelectExpression() = default;
TNmbSqlSelectExpression::~TNmbSqlSelectExpression() = default;

std::unique_ptr<TNmbSqlTablePrimitive> TNmbSqlSelectExpression::Clone() const {
  auto r = std::make_unique<TNmbSqlSelectExpression>();
  r->FInternalName = FInternalName;
  r->FSelectElements = CloneAll(FSelectElements);
  // The label list is copied alongside the elements, keeping one label per element at the same
  // position.
  r->FLabelList = FLabelList;
  r->FTableReferences = CloneAll(FTableReferences);
  r->FSearchCondition = CloneOf(FSearchCondition);
  r->FGroupByExpressions = CloneAll(FGroupByExpressions);
  r->FHavingCondition = CloneOf(FHavingCondition);
  r->FDistinct = FDistinct;
  r->FTopCount = FTopCount;
  return r;
}

// Statements.

TNmbSqlCommand::~TNmbSqlCommand() = default;

TNmbSqlQuery::TNmbSqlQuery() = default;
TNmbSqlQuery::~TNmbSqlQuery() = default;

std::unique_ptr<TNmbSqlQuery> TNmbSqlQuery::Clone() const {
  auto r = std::make_unique<TNmbSqlQuery>();
  // Of the base fields only the catalog pointer and the table name are copied; FIsPrepared keeps
  // its default of false, so the clone starts unprepared.
  r->FCatalog = FCatalog;
  r->FTableName = FTableName;
  r->FTableExpression = FTableExpression ? FTableExpression->CloneExpression() : nullptr;
  // Sort specifications hold only values, so each is copy-constructed into a new owned node.
  for (const auto& s : FSortSpecificationList)
    r->FSortSpecificationList.push_back(std::make_unique<TNmbSqlSortSpecification>(*s));
  return r;
}

}  // namespace nmb
