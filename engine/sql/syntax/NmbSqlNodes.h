// Syntax tree of NimbraSQL: expressions, conditions, query bodies and the
// query statement. Data-definition and data-manipulation statements are in
// NmbSqlCommands.h.
//
// Every node owns its children through std::unique_ptr, so a partial tree is
// freed whatever path leaves the parser. Chains of "+"/"-", "*"/"/", AND and
// OR are kept as flat lists evaluated from left to right: `8 / 4 / 2` is the
// list 8, (/ 4), (/ 2), which can only mean (8 / 4) / 2, and a long chain
// never turns into a deep tree. Nodes that may appear inside an expression can
// be cloned (the simple CASE form compares a copy of its operand per WHEN).
//
// Fields are named as the later phases (preparation, planning, execution)
// read them; the parser fills only the ones that come from the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NmbSqlNames.h"
#include "NmbTypeCodes.h"

namespace nmb {

class TNmbCatalog;
class TNmbExpression;
class TNmbSearchCondition;
class TNmbSqlQuery;
class TNmbSqlColumnDefinition;

// Operators of the expression chains; numbered like the data types' binary
// operators (plus 0, minus 1, multiply 2, divide 3, DIV 4, MOD 5).
enum TNmbSqlOperator : uint8_t { sqoPlus, sqoMinus, sqoMultiply, sqoDivide, sqoDiv, sqoMod };

enum TSqlFactorSign : uint8_t { sfsNone, sfsMinus, sfsPlus };

enum TNmbSimpleFactorType : uint8_t {
  sftUnknown,
  sftFunction,
  sftExpression,
  sftLiteral,
  sftColumn,
  sftParameter,
  sftOuterReference,
};

enum TNmbJoinType : uint8_t {
  tjtNone,
  tjtCrossJoin,
  tjtInnerJoin,
  tjtLeftOuterJoin,
  tjtRightOuterJoin,
  tjtFullOuterJoin,
};

// ---------------------------------------------------------------- functions

// A function call: its arguments in order.
class TNmbFunction {
 public:
  virtual ~TNmbFunction();
  virtual std::unique_ptr<TNmbFunction> Clone() const = 0;

  std::vector<std::unique_ptr<TNmbExpression>> FArgumentList;
  TNmbColumnType FResultType = nmbNullType;  // set by preparation

 protected:
  void CopyArguments(const TNmbFunction& from);
};

// A built-in SQL function (also EXTRACT, SUBSTRING and TRIM).
class TSqlStdFunction : public TNmbFunction {
 public:
  explicit TSqlStdFunction(TFunctionId id) : FSqlFunction(id) {}
  std::unique_ptr<TNmbFunction> Clone() const override;
  TFunctionId FSqlFunction;
};

// CAST(argument AS type).
class TSqlCastFunction : public TNmbFunction {
 public:
  TSqlCastFunction();
  ~TSqlCastFunction() override;
  std::unique_ptr<TNmbFunction> Clone() const override;
  std::unique_ptr<TNmbSqlColumnDefinition> FTargetType;
};

// A value chosen by a condition; no SQL text produces it, the expression
// layer builds it.
class TSqlPickFunction : public TNmbFunction {
 public:
  TSqlPickFunction();
  ~TSqlPickFunction() override;
  std::unique_ptr<TNmbFunction> Clone() const override;
  std::unique_ptr<TNmbSearchCondition> FPickCondition;
};

// CURRENTRECORDID(table): one argument, a bare table name.
class TSqlCurrentRecordIdFunction : public TNmbFunction {
 public:
  std::unique_ptr<TNmbFunction> Clone() const override;
};

// A call of one of the engine's data functions.
class TNimbraPlFunction : public TNmbFunction {
 public:
  explicit TNimbraPlFunction(const TNmbDataFunctionDef* f) : FDataFunc(f) {}
  std::unique_ptr<TNmbFunction> Clone() const override;
  const TNmbDataFunctionDef* FDataFunc;
};

// -------------------------------------------------------------- expressions

// One operand of a term, with its optional sign.
class TNmbFactor {
 public:
  virtual ~TNmbFactor();
  virtual std::unique_ptr<TNmbFactor> Clone() const = 0;
  TSqlFactorSign FSign = sfsNone;
};

// A literal, a column, a parameter, a parenthesised expression or a call.
//
// Literal values: FLiteralType is the column type code (nmbNullType for
// NULL); integers and booleans in FLiteralInt, floats in FLiteralFloat,
// dates, times and timestamps in FLiteralFloat as days since 1899-12-30 with
// the time of day as fraction; strings in FColumnNameOrLiteral, which for
// every other literal keeps the text as written.
class TNmbSimpleFactor : public TNmbFactor {
 public:
  TNmbSimpleFactor();
  ~TNmbSimpleFactor() override;
  std::unique_ptr<TNmbFactor> Clone() const override;

  TNmbSimpleFactorType FType = sftUnknown;
  std::string FColumnNameOrLiteral;
  TNmbColumnType FLiteralType = nmbNullType;
  int64_t FLiteralInt = 0;
  double FLiteralFloat = 0;
  std::string FParameterName;
  std::unique_ptr<TNmbExpression> FExpression;
  std::unique_ptr<TNmbFunction> FSqlFunction;
};

// CASE: the value of the first THEN whose WHEN condition holds; the ELSE
// value, when given, is the extra last entry of FThenExpressions.
class TNmbSqlCaseOperation : public TNmbFactor {
 public:
  TNmbSqlCaseOperation();
  ~TNmbSqlCaseOperation() override;
  std::unique_ptr<TNmbFactor> Clone() const override;

  std::vector<std::unique_ptr<TNmbSearchCondition>> FWhenConditions;
  std::vector<std::unique_ptr<TNmbExpression>> FThenExpressions;
};

// factor { ("*" | "/" | DIV | MOD) factor }, evaluated from left to right.
class TNmbTerm {
 public:
  struct TItem {
    TNmbSqlOperator FOperator;
    std::unique_ptr<TNmbFactor> FFactor;
  };
  TNmbTerm();
  ~TNmbTerm();
  std::unique_ptr<TNmbTerm> Clone() const;

  std::unique_ptr<TNmbFactor> FFactor;
  std::vector<TItem> FRest;
};

// term { ("+" | "-") term }, evaluated from left to right.
class TNmbExpression {
 public:
  struct TItem {
    TNmbSqlOperator FOperator;
    std::unique_ptr<TNmbTerm> FTerm;
  };
  TNmbExpression();
  ~TNmbExpression();
  std::unique_ptr<TNmbExpression> Clone() const;

  // The factor when the expression is one unsigned factor, else null.
  const TNmbFactor* SingleFactor() const;
  // The column name when the expression is a bare column reference, else null.
  const std::string* BareColumnName() const;

  std::unique_ptr<TNmbTerm> FTerm;
  std::vector<TItem> FRest;
};

// --------------------------------------------------------------- conditions

// The value list of IN (a, b, ...).
class TNmbSqlValueSet {
 public:
  TNmbSqlValueSet();
  ~TNmbSqlValueSet();
  std::unique_ptr<TNmbSqlValueSet> Clone() const;
  std::vector<std::unique_ptr<TNmbExpression>> FExpressions;
};

// A predicate or a parenthesised condition, possibly negated.
//   comparison, LIKE, HAS: FExpressionLeft op FExpressionRight
//   BETWEEN: FExpressionLeft BETWEEN FExpressionRightEx AND FExpressionRight
//   IN (list): FExpressionLeft and FValueSet
//   IS [NOT] NULL: FExpressionLeft only
//   "(" condition ")": FSearchCondition, operator tcoNone
class TNmbBooleanFactor {
 public:
  TNmbBooleanFactor();
  virtual ~TNmbBooleanFactor();
  virtual std::unique_ptr<TNmbBooleanFactor> Clone() const;

  bool FIsNot = false;
  TNmbComparisonOperator FComparisonOperator = tcoNone;
  std::unique_ptr<TNmbExpression> FExpressionLeft;
  std::unique_ptr<TNmbExpression> FExpressionRight;
  std::unique_ptr<TNmbExpression> FExpressionRightEx;
  std::unique_ptr<TNmbSqlValueSet> FValueSet;
  std::unique_ptr<TNmbSearchCondition> FSearchCondition;
  std::string FLikeEscapeChar;  // empty: no ESCAPE

 protected:
  void CopyFrom(const TNmbBooleanFactor& from);
};

// A predicate on a subquery: op ALL/ANY/SOME (query), IN (query), EXISTS (query).
class TNmbSqlSubQueryComparison : public TNmbBooleanFactor {
 public:
  TNmbSqlSubQueryComparison();
  ~TNmbSqlSubQueryComparison() override;
  std::unique_ptr<TNmbBooleanFactor> Clone() const override;

  bool FIsAll = false;
  std::unique_ptr<TNmbSqlQuery> FSubQuery;
};

// CONTAINS (text IN (columns)): FExpressionLeft holds the string literal or
// parameter with the search text.
class TNmbSqlFulltextPredicate : public TNmbBooleanFactor {
 public:
  std::unique_ptr<TNmbBooleanFactor> Clone() const override;

  std::string FFulltextTable;  // set by preparation
  std::vector<std::string> FSearchColumnNames;
};

// boolean-factor { AND boolean-factor }.
class TNmbBooleanTerm {
 public:
  TNmbBooleanTerm();
  ~TNmbBooleanTerm();
  std::unique_ptr<TNmbBooleanTerm> Clone() const;
  std::vector<std::unique_ptr<TNmbBooleanFactor>> FBooleanFactors;
};

// boolean-term { OR boolean-term }.
class TNmbSearchCondition {
 public:
  TNmbSearchCondition();
  ~TNmbSearchCondition();
  std::unique_ptr<TNmbSearchCondition> Clone() const;
  std::vector<std::unique_ptr<TNmbBooleanTerm>> FBooleanTerms;
};

// ------------------------------------------------------- column definitions

// A column's type and options, as CREATE TABLE, ALTER TABLE and CAST give them.
// FStringParam holds, by type, the collation, the link or relation target,
// the enumeration values joined by "," or the AutoInc indication.
class TNmbSqlColumnDefinition {
 public:
  TNmbSqlColumnDefinition();
  ~TNmbSqlColumnDefinition();
  std::unique_ptr<TNmbSqlColumnDefinition> Clone() const;

  std::string FColumnName;
  TNmbSqlType FSqlType = sqlNone;
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  std::string FStringParam;
  bool FMayBeNull = true;
  std::unique_ptr<TNmbExpression> FExpression;
  bool FExpressionIsDefault = true;
};

// ------------------------------------------------------------- query bodies

class TNmbSqlTableExpression;
class TNmbSqlTableTerm;

// Abstract operand of UNION, EXCEPT and INTERSECT.
class TNmbSqlTablePrimitive {
 public:
  virtual ~TNmbSqlTablePrimitive();
  virtual std::unique_ptr<TNmbSqlTablePrimitive> Clone() const = 0;
  std::string FInternalName;  // set by preparation
};

// table-term [ (UNION | EXCEPT) [ALL] [CORRESPONDING [BY (columns)]] table-expression ]
class TNmbSqlTableExpression : public TNmbSqlTablePrimitive {
 public:
  TNmbSqlTableExpression();
  ~TNmbSqlTableExpression() override;
  std::unique_ptr<TNmbSqlTablePrimitive> Clone() const override;
  std::unique_ptr<TNmbSqlTableExpression> CloneExpression() const;

  std::unique_ptr<TNmbSqlTableTerm> FTableTerm;
  std::unique_ptr<TNmbSqlTableExpression> FTableExpression;
  bool FIsUnion = false;
  bool FAll = false;
  bool FCorresponding = false;
  std::vector<std::string> FCorrespondingFields;
};

// table-primitive [ INTERSECT [ALL] [CORRESPONDING [BY (columns)]] table-term ]
class TNmbSqlTableTerm {
 public:
  TNmbSqlTableTerm();
  ~TNmbSqlTableTerm();
  std::unique_ptr<TNmbSqlTableTerm> Clone() const;

  std::unique_ptr<TNmbSqlTablePrimitive> FTablePrimitive;
  std::unique_ptr<TNmbSqlTableTerm> FTableTerm;
  bool FAll = false;
  bool FCorresponding = false;
  std::vector<std::string> FCorrespondingFields;
};

// TABLE name, or a parenthesised query body.
class TNmbSqlTableSimplePrimitive : public TNmbSqlTablePrimitive {
 public:
  TNmbSqlTableSimplePrimitive();
  ~TNmbSqlTableSimplePrimitive() override;
  std::unique_ptr<TNmbSqlTablePrimitive> Clone() const override;

  std::string FTableName;
  std::unique_ptr<TNmbSqlTableExpression> FTableExpression;
  std::string FAliasName;
};

// One entry of a select list: "*" (both empty), "t.*" (table name only) or
// an expression.
class TNmbSqlSelectElement {
 public:
  TNmbSqlSelectElement();
  ~TNmbSqlSelectElement();
  std::unique_ptr<TNmbSqlSelectElement> Clone() const;

  std::string FTableName;
  std::unique_ptr<TNmbExpression> FScalarExpression;
};

// A table in FROM, or a join of two references.
class TNmbSqlTableReference {
 public:
  TNmbSqlTableReference();
  ~TNmbSqlTableReference();
  std::unique_ptr<TNmbSqlTableReference> Clone() const;

  std::string FTableName;
  std::string FTableAlias;
  bool FIsJoinedTable = false;
  TNmbJoinType FJoinType = tjtNone;
  std::unique_ptr<TNmbSqlTableReference> FSqlTableReferenceLeft;
  std::unique_ptr<TNmbSqlTableReference> FSqlTableReferenceRight;
  std::unique_ptr<TNmbSearchCondition> FSearchCondition;
};

using TNmbSqlTableReferenceList = std::vector<std::unique_ptr<TNmbSqlTableReference>>;

// SELECT [TOP n] [DISTINCT] elements FROM references [WHERE] [GROUP BY] [HAVING].
class TNmbSqlSelectExpression : public TNmbSqlTablePrimitive {
 public:
  TNmbSqlSelectExpression();
  ~TNmbSqlSelectExpression() override;
  std::unique_ptr<TNmbSqlTablePrimitive> Clone() const override;

  std::vector<std::unique_ptr<TNmbSqlSelectElement>> FSelectElements;
  std::vector<std::string> FLabelList;  // one per element, empty when unlabelled
  TNmbSqlTableReferenceList FTableReferences;
  std::unique_ptr<TNmbSearchCondition> FSearchCondition;
  std::vector<std::unique_ptr<TNmbExpression>> FGroupByExpressions;
  std::unique_ptr<TNmbSearchCondition> FHavingCondition;
  bool FDistinct = false;
  int64_t FTopCount = -1;  // -1: no TOP
};

// One ORDER BY or index column: a name, "qualifier.name" or a column number.
class TNmbSqlSortSpecification {
 public:
  std::string FColumnNameOrIdx;
  bool FAsc = true;
};

// --------------------------------------------------------------- statements

// Base of every statement node.
class TNmbSqlCommand {
 public:
  virtual ~TNmbSqlCommand();

  TNmbCatalog* FCatalog = nullptr;
  std::string FTableName;
  bool FIsPrepared = false;
};

// A query: its body and its ORDER BY list (possibly empty).
class TNmbSqlQuery : public TNmbSqlCommand {
 public:
  TNmbSqlQuery();
  ~TNmbSqlQuery() override;
  std::unique_ptr<TNmbSqlQuery> Clone() const;

  std::unique_ptr<TNmbSqlTableExpression> FTableExpression;
  std::vector<std::unique_ptr<TNmbSqlSortSpecification>> FSortSpecificationList;
};

}  // namespace nmb
