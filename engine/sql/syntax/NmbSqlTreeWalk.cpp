/*
 * Walks a statement's syntax tree depth first and reports table names, search conditions and
 * parameter factors to whichever TNmbSqlTreeVisitor callbacks are set. TWalker dispatches on node
 * kind with dynamic_cast, going from commands through table expressions, select clauses, join
 * references and conditions down to terms, factors, CASE operations and function arguments. The
 * two collectors each run one walk and keep every name once, ignoring case, in first-seen order.
 */
#include "NmbSqlTreeWalk.h"

#include <algorithm>

#include "NmbText.h"

namespace nmb {

namespace {

class TWalker {
 public:
  explicit TWalker(const TNmbSqlTreeVisitor& v) : V(v) {}

  void Command(TNmbSqlCommand& cmd) {
    // A query's own FTableName is not reported; only the names inside its table expression are.
    if (auto* q = dynamic_cast<TNmbSqlQuery*>(&cmd)) return Query(*q);
    // The target is reported before columns, values and conditions, so it leads NmbGetTableList's
    // result.
    Table(cmd.FTableName);
    if (auto* c = dynamic_cast<TNmbSqlInsertCommand*>(&cmd)) {
      for (auto& e : c->FColumns) Expr(e.get());
      for (auto& e : c->FValues) Expr(e.get());
      if (c->FSourceQuery) Query(*c->FSourceQuery);
    } else if (auto* c = dynamic_cast<TNmbSqlUpdateCommand*>(&cmd)) {
      for (auto& e : c->FColumns) Expr(e.get());
      for (auto& e : c->FExpressions) Expr(e.get());
      for (auto& q : c->FSubQueries)
        if (q) Query(*q);
      Condition(c->FSearchCondition.get());
    } else if (auto* c = dynamic_cast<TNmbSqlDeleteCommand*>(&cmd)) {
      Condition(c->FSearchCondition.get());
    }
  }

  void Query(TNmbSqlQuery& q) { TableExpression(q.FTableExpression.get()); }

 private:
  void Table(const std::string& name) {
    // An empty name is never reported, even when OnTable is set.
    if (!name.empty() && V.OnTable) V.OnTable(name);
  }

  void TableExpression(TNmbSqlTableExpression* e) {
    // Follows the FTableExpression chain link by link; a null pointer ends it at once.
    for (; e; e = e->FTableExpression.get()) TableTerm(e->FTableTerm.get());
  }

  void TableTerm(TNmbSqlTableTerm* t) {
    for (; t; t = t->FTableTerm.get()) Primitive(t->FTablePrimitive.get());
  }

  void Primitive(TNmbSqlTablePrimitive* p) {
    if (!p) return;
    if (auto* e = dynamic_cast<TNmbSqlTableExpression*>(p)) return TableExpression(e);
    if (auto* s = dynamic_cast<TNmbSqlTableSimplePrimitive*>(p)) {
      Table(s->FTableName);
      return TableExpression(s->FTableExpression.get());
    }
    if (auto* s = dynamic_cast<TNmbSqlSelectExpression*>(p)) {
      // Visit order is select list, FROM references, WHERE, GROUP BY, HAVING, and this fixes the
      // order of the collected names.
      for (auto& el : s->FSelectElements) Expr(el->FScalarExpression.get());
      for (auto& r : s->FTableReferences) Reference(r.get());
      Condition(s->FSearchCondition.get());
      for (auto& g : s->FGroupByExpressions) Expr(g.get());
      Condition(s->FHavingCondition.get());
    }
  }

  void Reference(TNmbSqlTableReference* r) {
    if (!r) return;
    // A joined-table node reports no name itself; its sides are reported by recursion, and then
    // its ON condition is walked.
    if (!r->FIsJoinedTable) Table(r->FTableName);
    Reference(r->FSqlTableReferenceLeft.get());
    Reference(r->FSqlTableReferenceRight.get());
    Condition(r->FSearchCondition.get());
  }

  void Condition(TNmbSearchCondition* c) {
    if (!c) return;
    // Announced before its factors are walked, so an outer condition comes before any condition
    // nested in its CASE, functions or subqueries.
    if (V.OnCondition) V.OnCondition(*c);
    for (auto& t : c->FBooleanTerms)
      for (auto& f : t->FBooleanFactors) BooleanFactor(*f);
  }

  void BooleanFactor(TNmbBooleanFactor& f) {
    Expr(f.FExpressionLeft.get());
    Expr(f.FExpressionRightEx.get());
    Expr(f.FExpressionRight.get());
    if (f.FValueSet)
      for (auto& e : f.FValueSet->FExpressions) Expr(e.get());
    if (auto* s = dynamic_cast<TNmbSqlSubQueryComparison*>(&f); s && s->FSubQuery) Query(*s->FSubQuery);
    // A parenthesised condition is walked without being announced again:
    // the condition that holds it already was.
    if (f.FSearchCondition)
      for (auto& t : f.FSearchCondition->FBooleanTerms)
        for (auto& bf : t->FBooleanFactors) BooleanFactor(*bf);
  }

  void Expr(TNmbExpression* e) {
    if (!e) return;
    Term(e->FTerm.get());
    for (auto& item : e->FRest) Term(item.FTerm.get());
  }

  void Term(TNmbTerm* t) {
    if (!t) return;
    Factor(t->FFactor.get());
    for (auto& item : t->FRest) Factor(item.FFactor.get());
  }

  // Factors other than simple factors and CASE operations are not descended into, and a null
  // factor fails both casts.
  void Factor(TNmbFactor* f) {
    if (auto* s = dynamic_cast<TNmbSimpleFactor*>(f)) {
      if (s->FType == sftParameter && V.OnParameter) V.OnParameter(*s);
      Expr(s->FExpression.get());
      if (s->FSqlFunction) Function(*s->FSqlFunction);
    } else if (auto* c = dynamic_cast<TNmbSqlCaseOperation*>(f)) {
      for (auto& w : c->FWhenConditions) Condition(w.get());
      for (auto& t : c->FThenExpressions) Expr(t.get());
    }
  }

  void Function(TNmbFunction& fn) {
    for (auto& a : fn.FArgumentList) Expr(a.get());
    if (auto* p = dynamic_cast<TSqlPickFunction*>(&fn)) Condition(p->FPickCondition.get());
  }

  // Borrowed reference; each entry point builds a temporary TWalker, so it never outlives the
  // visitor.
  const TNmbSqlTreeVisitor& V;
};

// Linear case-insensitive search: `Orders` after `ORDERS` is dropped and the first spelling is
// kept.
void AddOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return NmbSameText(n, name); }))
    names.push_back(name);
}

}  // namespace

void NmbWalkSqlCommand(TNmbSqlCommand& cmd, const TNmbSqlTreeVisitor& v) { TWalker(v).Command(cmd); }

void NmbWalkSqlQuery(TNmbSqlQuery& query, const TNmbSqlTreeVisitor& v) { TWalker(v).Query(query); }

std::vector<std::string> NmbGetTableList(TNmbSqlCommand& cmd) {
  std::vector<std::string> names;
  TNmbSqlTreeVisitor v;
  // Captures names by reference; it only runs during the walk on the next line.
  v.OnTable = [&](const std::string& name) { AddOnce(names, name); };
  NmbWalkSqlCommand(cmd, v);
  return names;
}

std::vector<std::string> NmbGetParameterNames(TNmbSqlCommand& cmd) {
  std::vector<std::string> names;
  TNmbSqlTreeVisitor v;
  v.OnParameter = [&](TNmbSimpleFactor& f) { AddOnce(names, f.FParameterName); };
  NmbWalkSqlCommand(cmd, v);
  return names;
}

}  // namespace nmb
